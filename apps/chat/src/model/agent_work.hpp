/*
 * Declares the agent-work model kept with a message: a two-value route, a five-state work variant,
 * a four-way step outcome, and the records built from them. Each type shares one surface:
 * equality, write_json appending to a string, static read_json from a reader or from bytes or
 * text, and debug_text, all defined in agent_work.cpp. The variant types wrap std::variant through
 * detail::VariantWrapper, and the order of their alternatives is the index that the tag and name
 * tables in agent_work.cpp follow.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/detail/variant_wrapper.hpp"
#include "model/records.hpp"

namespace chat {

// Which path an agent's decision took.
struct AgentRoute {
  // Model is 0 and the default for a route built without a value.
  enum Value : std::uint8_t { Model, Floor };
  Value value = Model;

  AgentRoute() = default;
  // Lets an enumerator stand wherever a route is expected, so AgentRoute r = AgentRoute::Floor
  // works.
  AgentRoute(Value v) : value(v) {}  // NOLINT: used like the enumeration itself
  friend bool operator==(AgentRoute, AgentRoute) = default;

  // Both ternaries test only for Model, so any other value reports as Floor.
  std::string_view name() const { return value == Model ? "Model" : "Floor"; }
  std::string_view tag() const { return value == Model ? "model" : "floor"; }
  void write_json(std::string& out) const;
  static JsonResult<AgentRoute> read_json(zarn::json::Reader& r);
  static JsonResult<AgentRoute> read_json_bytes(std::string_view bytes);
  static JsonResult<AgentRoute> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

namespace work_state {

// No payload: its JSON is just {"state":"taken"}.
struct Taken {
  friend bool operator==(const Taken&, const Taken&) = default;
};

// Written as the "app" member next to the tag.
struct Waiting {
  std::string app;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// Both strings are written, did before about.
struct Doing {
  std::string did;
  std::string about;
  friend bool operator==(const Doing&, const Doing&) = default;
};

struct Done {
  std::string did;
  friend bool operator==(const Done&, const Done&) = default;
};

// Unlike step_outcome::Refused, this one carries no reason.
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};

}  // namespace work_state

// The state an agent's work on a message is in; JSON tags it by "state".
struct AgentWorkState
    : detail::VariantWrapper<std::variant<work_state::Taken, work_state::Waiting, work_state::Doing,
                                          work_state::Done, work_state::Refused>> {
  using Taken = work_state::Taken;
  using Waiting = work_state::Waiting;
  using Doing = work_state::Doing;
  using Done = work_state::Done;
  using Refused = work_state::Refused;

  using VariantWrapper::VariantWrapper;
  // Compares through the VariantWrapper base, so two states are equal only when they hold the same
  // alternative with equal members.
  friend bool operator==(const AgentWorkState&, const AgentWorkState&) = default;

  // Both look up tables by variant position, so the alternatives above must not be reordered
  // without changing those tables.
  std::string_view variant_name() const;  // "Taken"
  std::string_view tag() const;           // "taken"

  void write_json(std::string& out) const;
  static JsonResult<AgentWorkState> read_json(zarn::json::Reader& r);
  static JsonResult<AgentWorkState> read_json_bytes(std::string_view bytes);
  static JsonResult<AgentWorkState> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// Why the agent chose what it did.
struct AgentReasoning {
  // Written as its tag, "model" or "floor".
  AgentRoute route;
  // Marked Presence::Default in the reader's field table, unlike route.
  std::string why;

  friend bool operator==(const AgentReasoning&, const AgentReasoning&) = default;
  void write_json(std::string& out) const;
  static JsonResult<AgentReasoning> read_json(zarn::json::Reader& r);
  static JsonResult<AgentReasoning> read_json_bytes(std::string_view bytes);
  static JsonResult<AgentReasoning> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

namespace step_outcome {

struct Asked {
  friend bool operator==(const Asked&, const Asked&) = default;
};

struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};

struct NoChange {
  friend bool operator==(const NoChange&, const NoChange&) = default;
};

// The only outcome with a payload; why is written as its own member beside the tag.
struct Refused {
  std::string why;
  friend bool operator==(const Refused&, const Refused&) = default;
};

}  // namespace step_outcome

// How one step of the agent's work ended; JSON tags it by "outcome".
struct AgentStepOutcome
    : detail::VariantWrapper<std::variant<step_outcome::Asked, step_outcome::Applied,
                                          step_outcome::NoChange, step_outcome::Refused>> {
  using Asked = step_outcome::Asked;
  using Applied = step_outcome::Applied;
  using NoChange = step_outcome::NoChange;
  using Refused = step_outcome::Refused;

  using VariantWrapper::VariantWrapper;
  friend bool operator==(const AgentStepOutcome&, const AgentStepOutcome&) = default;

  std::string_view variant_name() const;  // "NoChange"
  std::string_view tag() const;           // "no_change"

  void write_json(std::string& out) const;
  static JsonResult<AgentStepOutcome> read_json(zarn::json::Reader& r);
  static JsonResult<AgentStepOutcome> read_json_bytes(std::string_view bytes);
  static JsonResult<AgentStepOutcome> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// One step of the agent's work. `id` empty and `sequence` 0 are left out of the JSON.
struct AgentStep {
  std::string id;
  std::uint64_t sequence = 0;
  std::string resource;
  std::string label;
  // Written as a nested object, such as "outcome":{"outcome":"asked"}.
  AgentStepOutcome outcome;

  friend bool operator==(const AgentStep&, const AgentStep&) = default;
  void write_json(std::string& out) const;
  static JsonResult<AgentStep> read_json(zarn::json::Reader& r);
  static JsonResult<AgentStep> read_json_bytes(std::string_view bytes);
  static JsonResult<AgentStep> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// The agent-work status of a message. An absent reasoning and an empty trace
// are left out of the JSON.
struct AgentWork {
  AgentWorkState state;
  std::int64_t since = 0;  // unix seconds
  // When set, written under "reasoning"; when empty, the key is left out.
  std::optional<AgentReasoning> reasoning;
  // Steps are written in vector order, each through AgentStep::write_json.
  std::vector<AgentStep> trace;

  friend bool operator==(const AgentWork&, const AgentWork&) = default;
  void write_json(std::string& out) const;
  static JsonResult<AgentWork> read_json(zarn::json::Reader& r);
  static JsonResult<AgentWork> read_json_bytes(std::string_view bytes);
  static JsonResult<AgentWork> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// The current state of a message's work as the document keeps it.
struct StoredAgentTransition {
  // The same two leading members as AgentWork, without reasoning or trace.
  AgentWorkState state;
  std::int64_t since = 0;

  friend bool operator==(const StoredAgentTransition&, const StoredAgentTransition&) = default;
  void write_json(std::string& out) const;
  static JsonResult<StoredAgentTransition> read_json(zarn::json::Reader& r);
  static JsonResult<StoredAgentTransition> read_json_bytes(std::string_view bytes);
  static JsonResult<StoredAgentTransition> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

}  // namespace chat
