/*
 * Translates between the chat model's values and what the document layer stores. attachment_fields
 * flattens the attachment variant into one struct of views and numbers. The make_ functions wrap
 * the model constructors. The JSON pairs encode through each type's write_json and decode through
 * read_json_str, turning any read error into an empty optional. The two word-based makers map
 * older plain-text forms onto the variant alternatives.
 */
#include "doc/model_glue.hpp"

namespace chat {

namespace {

constexpr std::string_view kJsonWhitespace = " \t\n\r";

// Strips spaces, tabs and line breaks from both ends, and all-whitespace input gives an empty
// view. Example: "  null\n" becomes "null".
std::string_view trim_json(std::string_view s) {
  const auto b = s.find_first_not_of(kJsonWhitespace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kJsonWhitespace) - b + 1);
}

template <class T>
std::string json_of(const T& v) {
  std::string out;
  out.reserve(64);
  v.write_json(out);
  return out;
}

// The reader's error is dropped; callers see only whether a value came out.
template <class T>
std::optional<T> value_of(zarn::json::Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// The name and blob views point into `a`, so the result must not outlive it or see it changed. If
// none of the three alternatives is held, the defaults stay: File with an empty name and zeros.
AttachmentFields attachment_fields(const Attachment& a) {
  AttachmentFields f;
  if (const auto* i = std::get_if<Attachment::Image>(&a.value)) {
    f.kind = AttachmentKind::Image;
    f.name = i->name;
    f.blob = i->blob;
    f.w = i->w;
    f.h = i->h;
  } else if (const auto* v = std::get_if<Attachment::Video>(&a.value)) {
    f.kind = AttachmentKind::Video;
    f.name = v->name;
    f.blob = v->blob;
    f.w = v->w;
    f.h = v->h;
    f.size = v->size;
  } else if (const auto* file = std::get_if<Attachment::File>(&a.value)) {
    f.kind = AttachmentKind::File;
    f.name = file->name;
    f.blob = file->blob;
    f.size = file->size;
  }
  return f;
}

Attachment make_image_attachment(std::string name, std::string blob, std::uint32_t w,
                                 std::uint32_t h) {
  return Attachment::Image{std::move(name), std::move(blob), w, h};
}

Attachment make_video_attachment(std::string name, std::string blob, std::uint32_t w,
                                 std::uint32_t h, std::uint64_t size) {
  return Attachment::Video{std::move(name), std::move(blob), w, h, size};
}

Attachment make_file_attachment(std::string name, std::string blob, std::uint64_t size) {
  return Attachment::File{std::move(name), std::move(blob), size};
}

Mention make_mention(std::string user, std::uint64_t start, std::uint64_t len, bool is_agent) {
  return Mention{std::move(user), start, len, is_agent};
}

std::string resource_ref_json(const ResourceRef& r) {
  return json_of(r);
}

std::optional<ResourceRef> parse_resource_ref(std::string_view json) {
  return value_of(ResourceRef::read_json_str(json));
}

std::string transition_json(const AgentWorkState& state, std::int64_t since) {
  return json_of(StoredAgentTransition{state, since});
}

std::optional<StoredAgentTransition> parse_transition(std::string_view json) {
  // Empty text is refused before the reader is called, as in the other parse_ functions that test
  // for it.
  if (json.empty()) return std::nullopt;
  return value_of(StoredAgentTransition::read_json_str(json));
}

std::string reasoning_json(const std::optional<AgentReasoning>& r) {
  return r ? json_of(*r) : std::string("null");
}

// There are three outcomes. Text that trims to null reads as no reasoning, empty text does not
// read, and anything else is parsed. Example: " null " gives an engaged outer optional holding
// none, while "" gives none at all.
std::optional<std::optional<AgentReasoning>> parse_reasoning(std::string_view json) {
  if (trim_json(json) == "null") return std::optional<AgentReasoning>();
  if (json.empty()) return std::nullopt;
  auto r = AgentReasoning::read_json_str(json);
  if (!r) return std::nullopt;
  return std::optional<AgentReasoning>(std::move(*r));
}

std::string outcome_json(const AgentStepOutcome& o) {
  return json_of(o);
}

std::optional<AgentStepOutcome> parse_outcome(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return value_of(AgentStepOutcome::read_json_str(json));
}

std::optional<AgentWork> parse_agent_work(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return value_of(AgentWork::read_json_str(json));
}

// Arguments a kind does not use are ignored: "taken" and "refused" use none of them, and "done"
// uses only did.
std::optional<AgentWorkState> make_work_state(std::string_view kind, std::string app,
                                              std::string did, std::string about) {
  if (kind == "taken") return AgentWorkState::Taken{};
  if (kind == "waiting") return AgentWorkState::Waiting{std::move(app)};
  if (kind == "doing") return AgentWorkState::Doing{std::move(did), std::move(about)};
  if (kind == "done") return AgentWorkState::Done{std::move(did)};
  if (kind == "refused") return AgentWorkState::Refused{};
  return std::nullopt;
}

// why is used only for "refused".
std::optional<AgentStepOutcome> make_outcome_word(std::string_view word, std::string why) {
  if (word == "asked") return AgentStepOutcome::Asked{};
  if (word == "applied") return AgentStepOutcome::Applied{};
  if (word == "no_change") return AgentStepOutcome::NoChange{};
  if (word == "refused") return AgentStepOutcome::Refused{std::move(why)};
  return std::nullopt;
}

}  // namespace chat
