/*
 * Reads and writes the agent work record kept under a message's "work" key, with each part under
 * its own key so that a write touches only what differs. Reading prefers the "transition" JSON and
 * falls back to a "state" map with a separate "since". Reasoning is read from a map or from JSON
 * text, and steps from a map keyed by step id, sorted by sequence and then id. Writing first reads
 * the old map, rewrites only the changed parts, then hides eight-digit step keys whose renamed
 * copy is present. set_agent_work writes only when the stored record differs, and it can fill an
 * empty message text.
 */
#include "doc/agent_work.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "doc/messages.hpp"
#include "doc/model_glue.hpp"

namespace chat {

namespace {

constexpr std::string_view kLegacyStepPrefix = "legacy_step_";

// The key a step is stored under. A key of exactly eight digits belongs to
// the older layout and is read back as "legacy_step_" and the digits, so a
// step with such an id is stored under that name.
std::string stored_step_id(std::string_view id) {
  // For example, "12345678" becomes "legacy_step_12345678", while "step_a" stays as it is.
  return is_digit_key(id) ? std::string(kLegacyStepPrefix) + std::string(id) : std::string(id);
}

// The work with every step id as it is stored.
AgentWork with_stored_step_ids(AgentWork work) {
  // Used only for comparison: a stored record read back under prefixed ids must equal a given
  // record that still uses eight-digit ids.
  for (auto& step : work.trace) step.id = stored_step_id(step.id);
  return work;
}

// The map form needs "present" to be true and a route of "model" or "floor"; any other route
// yields no reasoning. Without a map, the "reasoning" string is parsed, and unparsable text yields
// none.
std::optional<AgentReasoning> read_reasoning(const WorkspaceDoc& doc, ObjId work) {
  if (auto map = get_object(doc, work, "reasoning")) {
    if (!get_bool(doc, *map, "present")) return std::nullopt;
    const std::string route = get_str(doc, *map, "route");
    AgentReasoning r;
    if (route == "model") {
      r.route = AgentRoute::Model;
    } else if (route == "floor") {
      r.route = AgentRoute::Floor;
    } else {
      return std::nullopt;
    }
    r.why = get_str(doc, *map, "why");
    return r;
  }
  auto parsed = parse_reasoning(get_str(doc, work, "reasoning"));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<AgentStep> read_step(const WorkspaceDoc& doc, ObjId step, const std::string& key) {
  // A step whose "present" is false or missing is skipped. This is how legacy keys are hidden
  // after they move.
  if (!get_bool(doc, step, "present")) return std::nullopt;
  const std::string outcome_text = get_str(doc, step, "outcome");
  auto outcome = parse_outcome(outcome_text);
  // When the outcome is not JSON, it is read as a plain word paired with "why"; if both fail, the
  // whole step is dropped.
  if (!outcome) outcome = make_outcome_word(outcome_text, get_str(doc, step, "why"));
  if (!outcome) return std::nullopt;
  AgentStep s;
  s.id = stored_step_id(key);
  // A negative stored sequence is clamped, so -3 reads as 0.
  s.sequence =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, get_int(doc, step, "sequence")));
  s.resource = get_str(doc, step, "resource");
  s.label = get_str(doc, step, "label");
  s.outcome = std::move(*outcome);
  return s;
}

}  // namespace

std::optional<AgentWork> read_agent_work_map(const WorkspaceDoc& doc, ObjId work) {
  AgentWork out;
  // The transition JSON wins. The older "state" map is used only when that JSON is missing or
  // fails to parse, and having neither gives no record.
  if (auto t = parse_transition(get_str(doc, work, "transition"))) {
    out.state = std::move(t->state);
    out.since = t->since;
  } else {
    auto state_map = get_object(doc, work, "state");
    if (!state_map) return std::nullopt;
    auto state =
        make_work_state(get_str(doc, *state_map, "kind"), get_str(doc, *state_map, "app"),
                        get_str(doc, *state_map, "did"), get_str(doc, *state_map, "about"));
    if (!state) return std::nullopt;
    out.state = std::move(*state);
    out.since = get_int(doc, work, "since");
  }
  // Missing or invalid reasoning leaves the field empty and does not fail the record.
  out.reasoning = read_reasoning(doc, work);

  if (auto trace = get_object(doc, work, "trace")) {
    if (auto keys = doc.keys(*trace)) {
      for (const auto& key : *keys) {
        auto step = get_object(doc, *trace, key);
        // Trace entries that are not maps are ignored, and so are steps that read_step rejects.
        if (!step) continue;
        if (auto s = read_step(doc, *step, key)) out.trace.push_back(std::move(*s));
      }
    }
  }
  // A stable order that does not depend on key order: steps "b" and "a" with the same sequence
  // come out a, b.
  std::stable_sort(out.trace.begin(), out.trace.end(), [](const AgentStep& a, const AgentStep& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.id < b.id;
  });
  return out;
}

std::optional<AgentWork> read_agent_work(const WorkspaceDoc& doc, ObjId message) {
  // The map form is tried first, then a whole JSON text. An empty string means the message has no
  // work.
  if (auto work = get_object(doc, message, "work")) return read_agent_work_map(doc, *work);
  const std::string text = get_str(doc, message, "work");
  if (text.empty()) return std::nullopt;
  return parse_agent_work(text);
}

void write_agent_work(WorkspaceDoc& doc, ObjId message, const AgentWork& work) {
  std::optional<AgentWork> old;
  // Only the map form counts as old. A record stored as one JSON text is treated as absent, so
  // every part is written.
  if (auto existing = get_object(doc, message, "work")) old = read_agent_work_map(doc, *existing);

  const ObjId map = ensure_map(doc, message, "work");
  // State and since are stored together in one transition text, so a change to either rewrites
  // that text.
  if (!old || !(old->state == work.state) || old->since != work.since) {
    put_str(doc, map, "transition", transition_json(work.state, work.since));
  }
  if (!old || !(old->reasoning == work.reasoning)) {
    put_str(doc, map, "reasoning", reasoning_json(work.reasoning));
  }

  const ObjId trace = ensure_map(doc, map, "trace");
  std::map<std::string, const AgentStep*, std::less<>> old_steps;
  if (old) {
    for (const auto& s : old->trace) old_steps.emplace(s.id, &s);
  }
  for (const auto& given : work.trace) {
    // A step with an empty id has no key to live under, so it is not stored.
    if (given.id.empty()) continue;
    AgentStep step = given;
    step.id = stored_step_id(given.id);
    // An old step counts as stored only under its own id: a step read from an
    // older eight-digit key is copied to its new id here.
    const bool existed = get_object(doc, trace, step.id).has_value();
    auto it = old_steps.find(step.id);
    const AgentStep* prev = !existed || it == old_steps.end() ? nullptr : it->second;
    // An unchanged step adds no change to the document.
    if (prev != nullptr && *prev == step) continue;
    const ObjId s = ensure_map(doc, trace, step.id);
    put_bool(doc, s, "present", true);
    // Sequence, resource and label are written only when the step map is first made. Later writes
    // touch only "present" and "outcome".
    if (!existed) {
      put_int(doc, s, "sequence", static_cast<std::int64_t>(step.sequence));
      put_str(doc, s, "resource", step.resource);
      put_str(doc, s, "label", step.label);
    }
    // The outcome is rewritten only when the step is new or its outcome differs.
    if (prev == nullptr || !(prev->outcome == step.outcome)) {
      put_str(doc, s, "outcome", outcome_json(step.outcome));
    }
  }

  // A step of the older layout is hidden once it is stored under its new id;
  // one the new trace does not name stays as it is, like any other step.
  if (auto keys = doc.keys(trace)) {
    for (const auto& key : *keys) {
      if (!is_digit_key(key)) continue;
      // Key "12345678" looks up "legacy_step_12345678". Only when that copy is present is the old
      // key marked not present.
      auto moved = get_object(doc, trace, stored_step_id(key));
      if (!moved || !get_bool(doc, *moved, "present")) continue;
      if (auto legacy = get_object(doc, trace, key)) put_bool(doc, *legacy, "present", false);
    }
  }
}

bool set_agent_work(WorkspaceDoc& doc, std::string_view conversation, std::string_view message,
                    const AgentWork& work, const std::optional<std::string>& say) {
  auto loc = locate_message(doc, conversation, message);
  // Returns false when the message cannot be found, and nothing is written.
  if (!loc) return false;
  bool wrote = false;
  auto current = read_agent_work(doc, loc->map);
  // Comparing against the stored-id form keeps a repeat of the same work with eight-digit ids from
  // rewriting anything.
  if (!current || !(*current == with_stored_step_ids(work))) {
    write_agent_work(doc, loc->map, work);
    wrote = true;
  }
  // The say text goes only into an existing text object that is still empty; text already there is
  // left alone. A failed splice does not count as a write.
  if (say && !say->empty()) {
    if (auto text = get_text_object(doc, loc->map, "text")) {
      auto content = doc.text(*text);
      if (content && content->empty() && doc.splice_text(*text, 0, 0, *say)) wrote = true;
    }
  }
  return wrote;
}

}  // namespace chat
