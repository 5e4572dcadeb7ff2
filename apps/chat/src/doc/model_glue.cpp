#include "doc/model_glue.hpp"

// TEMPORARY: written against the stand-in types; rewritten on the model's API.

namespace chat {

AttachmentFields attachment_fields(const Attachment& a) {
  AttachmentFields f;
  if (const auto* i = std::get_if<ImageAttachment>(&a)) {
    f.kind = AttachmentKind::Image, f.name = i->name, f.blob = i->blob, f.w = i->w, f.h = i->h;
  } else if (const auto* v = std::get_if<VideoAttachment>(&a)) {
    f.kind = AttachmentKind::Video, f.name = v->name, f.blob = v->blob, f.w = v->w, f.h = v->h;
    f.size = v->size;
  } else if (const auto* fl = std::get_if<FileAttachment>(&a)) {
    f.kind = AttachmentKind::File, f.name = fl->name, f.blob = fl->blob, f.size = fl->size;
  }
  return f;
}

Attachment make_image_attachment(std::string name, std::string blob, std::uint32_t w,
                                 std::uint32_t h) {
  return ImageAttachment{std::move(name), std::move(blob), w, h};
}
Attachment make_video_attachment(std::string name, std::string blob, std::uint32_t w,
                                 std::uint32_t h, std::uint64_t size) {
  return VideoAttachment{std::move(name), std::move(blob), w, h, size};
}
Attachment make_file_attachment(std::string name, std::string blob, std::uint64_t size) {
  return FileAttachment{std::move(name), std::move(blob), size};
}
Mention make_mention(std::string user, std::uint64_t start, std::uint64_t len, bool is_agent) {
  return Mention{std::move(user), start, len, is_agent};
}

std::string resource_ref_json(const ResourceRef&) { return "{}"; }
std::optional<ResourceRef> parse_resource_ref(std::string_view) { return std::nullopt; }
std::string transition_json(const AgentWorkState&, std::int64_t) { return "{}"; }
std::optional<StoredAgentTransition> parse_transition(std::string_view) { return std::nullopt; }
std::string reasoning_json(const std::optional<AgentReasoning>&) { return "null"; }
std::optional<std::optional<AgentReasoning>> parse_reasoning(std::string_view) {
  return std::nullopt;
}
std::string outcome_json(const AgentStepOutcome&) { return "{}"; }
std::optional<AgentStepOutcome> parse_outcome(std::string_view) { return std::nullopt; }
std::optional<AgentWork> parse_agent_work(std::string_view) { return std::nullopt; }

std::optional<AgentWorkState> make_work_state(std::string_view kind, std::string app,
                                              std::string did, std::string about) {
  if (kind == "taken") return WorkTaken{};
  if (kind == "waiting") return WorkWaiting{std::move(app)};
  if (kind == "doing") return WorkDoing{std::move(did), std::move(about)};
  if (kind == "done") return WorkDone{std::move(did)};
  if (kind == "refused") return WorkRefused{};
  return std::nullopt;
}

std::optional<AgentStepOutcome> make_outcome_word(std::string_view word, std::string why) {
  if (word == "asked") return OutcomeAsked{};
  if (word == "applied") return OutcomeApplied{};
  if (word == "no_change") return OutcomeNoChange{};
  if (word == "refused") return OutcomeRefused{std::move(why)};
  return std::nullopt;
}

}  // namespace chat
