/*
 * Turns the agent-work model into JSON and back, and into debug text. The plain records list their
 * fields in a FieldDef table that feeds detail::write_record, detail::debug_record, and a Shape
 * built on first use for detail::read_record. The two tagged enums open an object with their tag
 * member, append their payload as string members and close it; they read back through
 * detail::read_tagged, whose variant position picks the alternative. AgentStep and AgentWork write
 * by hand so that their empty or absent members are skipped.
 */
#include "model/agent_work.hpp"

#include <array>

#include "model/detail/support.hpp"

namespace chat {

using detail::Dbg;
using detail::field;
using detail::FieldDef;
using detail::Presence;
namespace json = zarn::json;

// ---- AgentRoute

namespace {
// Spelled as AgentRoute::tag() writes them and in the enumerators' order; this list is what
// read_unit is given to accept.
constexpr std::array<std::string_view, 2> kRouteTags = {"model", "floor"};
}  // namespace

// A route's JSON comes from its lower-case tag, not from its display name.
void AgentRoute::write_json(std::string& out) const {
  detail::write_unit(out, tag());
}

JsonResult<AgentRoute> AgentRoute::read_json(json::Reader& r) {
  return detail::read_unit<AgentRoute>(r, kRouteTags);
}

JsonResult<AgentRoute> AgentRoute::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<AgentRoute>(bytes);
}

JsonResult<AgentRoute> AgentRoute::read_json_str(std::string_view text) {
  // Text and bytes take the same path; text gets no separate handling.
  return read_json_bytes(text);
}

// Debug text shows the capitalized name as a bare word, such as Floor.
void debug_into(Dbg& d, const AgentRoute& v) {
  d.word(v.name());
}

void AgentRoute::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- AgentWorkState

namespace {
// All four tables are indexed by variant position, so their order must follow the alternatives in
// agent_work.hpp; reordering either side makes tag(), variant_name() and the case numbers in
// read_json disagree with the value.
constexpr std::array<std::string_view, 5> kStateTags = {"taken", "waiting", "doing", "done",
                                                        "refused"};
constexpr std::array<std::string_view, 5> kStateNames = {"Taken", "Waiting", "Doing", "Done",
                                                         "Refused"};
constexpr std::array<std::string_view, 4> kOutcomeTags = {"asked", "applied", "no_change",
                                                          "refused"};
constexpr std::array<std::string_view, 4> kOutcomeNames = {"Asked", "Applied", "NoChange",
                                                           "Refused"};

// Leaves the object open so that text_member can append payload members and the caller closes it.
// Key and tag are appended unescaped, so only constant strings belong here. For example
// tag_open("state", "done"), text_member("did", "x") and '}' give {"state":"done","did":"x"}.
void tag_open(std::string& out, std::string_view key, std::string_view tag) {
  out += "{\"";
  out += key;
  out += "\":\"";
  out += tag;
  out += '"';
}

// Starts with a comma because a tag member always comes first; the value itself goes through
// json::write_string.
void text_member(std::string& out, std::string_view key, const std::string& v) {
  out += ",\"";
  out += key;
  out += "\":";
  json::write_string(out, v);
}
}  // namespace

// Five alternatives and five names, so every index has an entry.
std::string_view AgentWorkState::variant_name() const {
  return kStateNames[value.index()];
}
std::string_view AgentWorkState::tag() const {
  return kStateTags[value.index()];
}

// Doing{did "a", about "b"} becomes {"state":"doing","did":"a","about":"b"}, and Taken becomes
// just {"state":"taken"}.
void AgentWorkState::write_json(std::string& out) const {
  tag_open(out, "state", tag());
  if (auto* w = std::get_if<Waiting>(&value)) text_member(out, "app", w->app);
  if (auto* d = std::get_if<Doing>(&value)) {
    text_member(out, "did", d->did);
    text_member(out, "about", d->about);
  }
  if (auto* d = std::get_if<Done>(&value)) text_member(out, "did", d->did);
  out += '}';
}

JsonResult<AgentWorkState> AgentWorkState::read_json(json::Reader& r) {
  // t.variant is the tag's position in kStateTags, and t.rest holds what the text_fields_from
  // calls below check against the chosen alternative's member names.
  auto t = ZARN_TRY(
      detail::read_tagged(r, "state", "internally tagged enum AgentWorkState", kStateTags));
  const auto& rest = t.rest;
  switch (t.variant) {
    // Case numbers are positions in kStateTags: 1 waiting, 2 doing, 3 done.
    case 1: {
      Waiting w;
      // Each pointer in out is paired with the name at the same position, so both arrays must stay
      // in step.
      std::string* out[] = {&w.app};
      constexpr std::string_view names[] = {"app"};
      ZARN_TRY(detail::text_fields_from(
          rest, names, "struct variant AgentWorkState::Waiting with 1 element", out));
      return AgentWorkState(std::move(w));
    }
    case 2: {
      Doing d;
      std::string* out[] = {&d.did, &d.about};
      constexpr std::string_view names[] = {"did", "about"};
      ZARN_TRY(detail::text_fields_from(
          rest, names, "struct variant AgentWorkState::Doing with 2 elements", out));
      return AgentWorkState(std::move(d));
    }
    case 3: {
      Done d;
      std::string* out[] = {&d.did};
      constexpr std::string_view names[] = {"did"};
      ZARN_TRY(detail::text_fields_from(rest, names,
                                        "struct variant AgentWorkState::Done with 1 element", out));
      return AgentWorkState(std::move(d));
    }
    // Taken (0) and Refused (4) carry nothing, so both share one check with no member names; any
    // other index reaching here becomes Refused.
    default: {
      ZARN_TRY(detail::text_fields_from(rest, {}, {}, {}));
      if (t.variant == 0) return AgentWorkState(Taken{});
      return AgentWorkState(Refused{});
    }
  }
}

JsonResult<AgentWorkState> AgentWorkState::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<AgentWorkState>(bytes);
}

JsonResult<AgentWorkState> AgentWorkState::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

// Alternatives with members print as a named block of their fields; Taken and Refused print only
// their name.
void debug_into(Dbg& d, const AgentWorkState& v) {
  auto name = v.variant_name();
  // Each branch opens its block with the variant name, so Doing prints as Doing with did and about
  // inside.
  if (auto* w = std::get_if<AgentWorkState::Waiting>(&v.value)) {
    d.open(name);
    d.field("app", [&] { d.text(w->app); });
    d.close();
  } else if (auto* g = std::get_if<AgentWorkState::Doing>(&v.value)) {
    d.open(name);
    d.field("did", [&] { d.text(g->did); });
    d.field("about", [&] { d.text(g->about); });
    d.close();
  } else if (auto* n = std::get_if<AgentWorkState::Done>(&v.value)) {
    d.open(name);
    d.field("did", [&] { d.text(n->did); });
    d.close();
  } else {
    d.word(name);
  }
}

void AgentWorkState::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- AgentStepOutcome

std::string_view AgentStepOutcome::variant_name() const {
  // NoChange is at position 2, so it reports "NoChange" here and "no_change" from tag().
  return kOutcomeNames[value.index()];
}
std::string_view AgentStepOutcome::tag() const {
  return kOutcomeTags[value.index()];
}

// Refused{why "x"} becomes {"outcome":"refused","why":"x"}, and NoChange becomes
// {"outcome":"no_change"}.
void AgentStepOutcome::write_json(std::string& out) const {
  tag_open(out, "outcome", tag());
  if (auto* f = std::get_if<Refused>(&value)) text_member(out, "why", f->why);
  out += '}';
}

JsonResult<AgentStepOutcome> AgentStepOutcome::read_json(json::Reader& r) {
  auto t = ZARN_TRY(
      detail::read_tagged(r, "outcome", "internally tagged enum AgentStepOutcome", kOutcomeTags));
  // Position 3 is "refused" in kOutcomeTags, the only outcome that carries a member.
  if (t.variant == 3) {
    Refused f;
    std::string* out[] = {&f.why};
    constexpr std::string_view names[] = {"why"};
    ZARN_TRY(detail::text_fields_from(
        t.rest, names, "struct variant AgentStepOutcome::Refused with 1 element", out));
    return AgentStepOutcome(std::move(f));
  }
  // The three unit outcomes share one check with no member names.
  ZARN_TRY(detail::text_fields_from(t.rest, {}, {}, {}));
  if (t.variant == 0) return AgentStepOutcome(Asked{});
  if (t.variant == 1) return AgentStepOutcome(Applied{});
  // Any position other than 0, 1 and 3 is taken as NoChange.
  return AgentStepOutcome(NoChange{});
}

JsonResult<AgentStepOutcome> AgentStepOutcome::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<AgentStepOutcome>(bytes);
}

JsonResult<AgentStepOutcome> AgentStepOutcome::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const AgentStepOutcome& v) {
  if (auto* f = std::get_if<AgentStepOutcome::Refused>(&v.value)) {
    // The literal matches kOutcomeNames[3], the name variant_name() would give.
    d.open("Refused");
    d.field("why", [&] { d.text(f->why); });
    d.close();
  } else {
    d.word(v.variant_name());
  }
}

void AgentStepOutcome::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- AgentReasoning

namespace {
// One table drives writing, reading through reasoning_shape and debug text, so a field added here
// reaches all three.
constexpr FieldDef<AgentReasoning> kReasoningFields[] = {
    field<&AgentReasoning::route>("route"),
    field<&AgentReasoning::why>("why", Presence::Default),
};
// The static is built once, on the first call, with the thread-safe initialization the language
// gives function-local statics.
const detail::Shape<AgentReasoning>& reasoning_shape() {
  static const detail::ShapeStore<AgentReasoning> s("struct ", "AgentReasoning", kReasoningFields);
  return s.shape;
}
}  // namespace

void AgentReasoning::write_json(std::string& out) const {
  detail::write_record<AgentReasoning>(out, kReasoningFields, *this);
}

JsonResult<AgentReasoning> AgentReasoning::read_json(json::Reader& r) {
  AgentReasoning v;
  ZARN_TRY(detail::read_record(r, reasoning_shape(), v));
  return v;
}

JsonResult<AgentReasoning> AgentReasoning::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<AgentReasoning>(bytes);
}

JsonResult<AgentReasoning> AgentReasoning::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const AgentReasoning& v) {
  detail::debug_record<AgentReasoning>(d, "AgentReasoning", kReasoningFields, v);
}

void AgentReasoning::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- AgentStep

namespace {
// Reading and debug text follow this table, but AgentStep::write_json is written by hand, so a
// field added here must be added there too.
constexpr FieldDef<AgentStep> kStepFields[] = {
    field<&AgentStep::id>("id", Presence::Default),
    field<&AgentStep::sequence>("sequence", Presence::Default),
    field<&AgentStep::resource>("resource"),
    field<&AgentStep::label>("label"),
    field<&AgentStep::outcome>("outcome"),
};
const detail::Shape<AgentStep>& step_shape() {
  static const detail::ShapeStore<AgentStep> s("struct ", "AgentStep", kStepFields);
  return s.shape;
}
}  // namespace

// An optional member ends with its own comma because resource always follows it; with id empty and
// sequence 0 the output is {"resource":"r","label":"l","outcome":{"outcome":"applied"}}.
void AgentStep::write_json(std::string& out) const {
  out += '{';
  if (!id.empty()) {
    out += "\"id\":";
    json::write_string(out, id);
    out += ',';
  }
  if (sequence != 0) {
    out += "\"sequence\":";
    // Written as an unsigned 64-bit number, the field's own type.
    json::write_u64(out, sequence);
    out += ',';
  }
  out += "\"resource\":";
  json::write_string(out, resource);
  out += ",\"label\":";
  json::write_string(out, label);
  out += ",\"outcome\":";
  // The outcome is nested as its own tagged object under the "outcome" key.
  outcome.write_json(out);
  out += '}';
}

JsonResult<AgentStep> AgentStep::read_json(json::Reader& r) {
  AgentStep v;
  ZARN_TRY(detail::read_record(r, step_shape(), v));
  return v;
}

JsonResult<AgentStep> AgentStep::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<AgentStep>(bytes);
}

JsonResult<AgentStep> AgentStep::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const AgentStep& v) {
  detail::debug_record<AgentStep>(d, "AgentStep", kStepFields, v);
}

void AgentStep::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- AgentWork

namespace {
// As with AgentStep, reading and debug text use this table while AgentWork::write_json is
// hand-written, so both must change together.
constexpr FieldDef<AgentWork> kWorkFields[] = {
    field<&AgentWork::state>("state"),
    field<&AgentWork::since>("since"),
    field<&AgentWork::reasoning>("reasoning", Presence::Default),
    field<&AgentWork::trace>("trace", Presence::Default),
};
const detail::Shape<AgentWork>& work_shape() {
  static const detail::ShapeStore<AgentWork> s("struct ", "AgentWork", kWorkFields);
  return s.shape;
}
}  // namespace

// A Taken state at time 0 with no reasoning or trace writes {"state":{"state":"taken"},"since":0};
// the state object nests under a key of the same name.
void AgentWork::write_json(std::string& out) const {
  out += "{\"state\":";
  state.write_json(out);
  out += ",\"since\":";
  json::write_i64(out, since);
  // An absent reasoning writes nothing, not null.
  if (reasoning) {
    out += ",\"reasoning\":";
    reasoning->write_json(out);
  }
  // An empty trace writes nothing, not an empty array.
  if (!trace.empty()) {
    out += ",\"trace\":[";
    for (std::size_t i = 0; i < trace.size(); ++i) {
      // A comma goes before every element but the first.
      if (i) out += ',';
      trace[i].write_json(out);
    }
    out += ']';
  }
  out += '}';
}

JsonResult<AgentWork> AgentWork::read_json(json::Reader& r) {
  AgentWork v;
  ZARN_TRY(detail::read_record(r, work_shape(), v));
  return v;
}

JsonResult<AgentWork> AgentWork::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<AgentWork>(bytes);
}

JsonResult<AgentWork> AgentWork::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const AgentWork& v) {
  detail::debug_record<AgentWork>(d, "AgentWork", kWorkFields, v);
}

void AgentWork::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- StoredAgentTransition

namespace {
// Unlike AgentWork, this record writes through the table, so writing, reading and debug text share
// one field list.
constexpr FieldDef<StoredAgentTransition> kTransitionFields[] = {
    field<&StoredAgentTransition::state>("state"),
    field<&StoredAgentTransition::since>("since"),
};
const detail::Shape<StoredAgentTransition>& transition_shape() {
  static const detail::ShapeStore<StoredAgentTransition> s("struct ", "StoredAgentTransition",
                                                           kTransitionFields);
  return s.shape;
}
}  // namespace

void StoredAgentTransition::write_json(std::string& out) const {
  detail::write_record<StoredAgentTransition>(out, kTransitionFields, *this);
}

JsonResult<StoredAgentTransition> StoredAgentTransition::read_json(json::Reader& r) {
  StoredAgentTransition v;
  ZARN_TRY(detail::read_record(r, transition_shape(), v));
  return v;
}

// Goes straight to the byte reader rather than through read_json_bytes.
JsonResult<StoredAgentTransition> StoredAgentTransition::read_json_str(std::string_view text) {
  return detail::read_json_bytes<StoredAgentTransition>(text);
}

}  // namespace chat
