#include "model/agent_work.hpp"

#include <array>

#include "model/detail/tagged_variants.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;
using detail::Presence;
using detail::TextField;

namespace {

struct AgentRouteDef {
  static constexpr std::array<std::string_view, 2> tags = {"model", "floor"};
  static constexpr std::array<std::string_view, 2> names = {"Model", "Floor"};
};

// The work states: debug name, JSON tag and text fields.
template <class T>
struct StateDef;
template <>
struct StateDef<AgentWorkState::Taken> {
  static constexpr std::string_view name = "Taken", tag = "taken";
  static constexpr std::array<TextField<AgentWorkState::Taken>, 0> fields{};
};
template <>
struct StateDef<AgentWorkState::Waiting> {
  using T = AgentWorkState::Waiting;
  static constexpr std::string_view name = "Waiting", tag = "waiting";
  static constexpr std::array<TextField<T>, 1> fields = {{{"app", &T::app}}};
};
template <>
struct StateDef<AgentWorkState::Doing> {
  using T = AgentWorkState::Doing;
  static constexpr std::string_view name = "Doing", tag = "doing";
  static constexpr std::array<TextField<T>, 2> fields = {{{"did", &T::did}, {"about", &T::about}}};
};
template <>
struct StateDef<AgentWorkState::Done> {
  using T = AgentWorkState::Done;
  static constexpr std::string_view name = "Done", tag = "done";
  static constexpr std::array<TextField<T>, 1> fields = {{{"did", &T::did}}};
};
template <>
struct StateDef<AgentWorkState::Refused> {
  static constexpr std::string_view name = "Refused", tag = "refused";
  static constexpr std::array<TextField<AgentWorkState::Refused>, 0> fields{};
};
constexpr detail::TagSpec kStateSpec{"state", "internally tagged enum AgentWorkState",
                                     "struct variant AgentWorkState::"};

// The step outcomes, likewise.
template <class T>
struct OutcomeDef;
template <>
struct OutcomeDef<AgentStepOutcome::Asked> {
  static constexpr std::string_view name = "Asked", tag = "asked";
  static constexpr std::array<TextField<AgentStepOutcome::Asked>, 0> fields{};
};
template <>
struct OutcomeDef<AgentStepOutcome::Applied> {
  static constexpr std::string_view name = "Applied", tag = "applied";
  static constexpr std::array<TextField<AgentStepOutcome::Applied>, 0> fields{};
};
template <>
struct OutcomeDef<AgentStepOutcome::NoChange> {
  static constexpr std::string_view name = "NoChange", tag = "no_change";
  static constexpr std::array<TextField<AgentStepOutcome::NoChange>, 0> fields{};
};
template <>
struct OutcomeDef<AgentStepOutcome::Refused> {
  using T = AgentStepOutcome::Refused;
  static constexpr std::string_view name = "Refused", tag = "refused";
  static constexpr std::array<TextField<T>, 1> fields = {{{"why", &T::why}}};
};
constexpr detail::TagSpec kOutcomeSpec{"outcome", "internally tagged enum AgentStepOutcome",
                                       "struct variant AgentStepOutcome::"};

struct ReasoningDef {
  static constexpr std::string_view name = "AgentReasoning";
  static constexpr FieldDef<AgentReasoning> fields[] = {
      field<&AgentReasoning::route>("route"),
      field<&AgentReasoning::why>("why", Presence::Default),
  };
};

struct StepDef {
  static constexpr std::string_view name = "AgentStep";
  static constexpr FieldDef<AgentStep> fields[] = {
      field<&AgentStep::id>("id", Presence::Omitted),
      field<&AgentStep::sequence>("sequence", Presence::Omitted),
      field<&AgentStep::resource>("resource"),
      field<&AgentStep::label>("label"),
      field<&AgentStep::outcome>("outcome"),
  };
};

struct WorkDef {
  static constexpr std::string_view name = "AgentWork";
  static constexpr FieldDef<AgentWork> fields[] = {
      field<&AgentWork::state>("state"),
      field<&AgentWork::since>("since"),
      field<&AgentWork::reasoning>("reasoning", Presence::Omitted),
      field<&AgentWork::trace>("trace", Presence::Omitted),
  };
};

struct TransitionDef {
  static constexpr std::string_view name = "StoredAgentTransition";
  static constexpr FieldDef<StoredAgentTransition> fields[] = {
      field<&StoredAgentTransition::state>("state"),
      field<&StoredAgentTransition::since>("since"),
  };
};

using AgentRouteCodec = detail::UnitEnumCodec<AgentRoute, AgentRouteDef>;
using StateCodec = detail::InternallyTagged<AgentWorkState, StateDef, kStateSpec>;
using OutcomeCodec = detail::InternallyTagged<AgentStepOutcome, OutcomeDef, kOutcomeSpec>;
using ReasoningCodec = detail::RecordCodec<AgentReasoning, ReasoningDef>;
using StepCodec = detail::RecordCodec<AgentStep, StepDef>;
using WorkCodec = detail::RecordCodec<AgentWork, WorkDef>;
using TransitionCodec = detail::RecordCodec<StoredAgentTransition, TransitionDef>;

}  // namespace

CHAT_MODEL_OPERATIONS(AgentRoute, AgentRouteCodec)
CHAT_MODEL_OPERATIONS(AgentWorkState, StateCodec)
CHAT_MODEL_OPERATIONS(AgentStepOutcome, OutcomeCodec)
CHAT_MODEL_OPERATIONS(AgentReasoning, ReasoningCodec)
CHAT_MODEL_OPERATIONS(AgentStep, StepCodec)
CHAT_MODEL_OPERATIONS(AgentWork, WorkCodec)
CHAT_MODEL_OPERATIONS(StoredAgentTransition, TransitionCodec)

std::string_view AgentWorkState::variant_name() const {
  return StateCodec::kNames[value.index()];
}
std::string_view AgentWorkState::tag() const {
  return StateCodec::kTags[value.index()];
}

std::string_view AgentStepOutcome::variant_name() const {
  return OutcomeCodec::kNames[value.index()];
}
std::string_view AgentStepOutcome::tag() const {
  return OutcomeCodec::kTags[value.index()];
}

}  // namespace chat
