#pragma once

// The few places where the document layer builds, inspects or encodes the chat
// model's values, gathered so the rest of the layer reads plain fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "doc/model_types.hpp"

namespace chat {

enum class AttachmentKind : std::uint8_t { Image, Video, File };

// The fields of an attachment, whatever its kind (w, h: 0 for files; size: 0
// for images).
struct AttachmentFields {
  AttachmentKind kind = AttachmentKind::File;
  std::string_view name;
  std::string_view blob;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint64_t size = 0;
};
AttachmentFields attachment_fields(const Attachment& a);

Attachment make_image_attachment(std::string name, std::string blob, std::uint32_t w,
                                 std::uint32_t h);
Attachment make_video_attachment(std::string name, std::string blob, std::uint32_t w,
                                 std::uint32_t h, std::uint64_t size);
Attachment make_file_attachment(std::string name, std::string blob, std::uint64_t size);
Mention make_mention(std::string user, std::uint64_t start, std::uint64_t len, bool is_agent);

// Compact JSON forms and their readers (none when the text does not read).
std::string resource_ref_json(const ResourceRef& r);
std::optional<ResourceRef> parse_resource_ref(std::string_view json);

std::string transition_json(const AgentWorkState& state, std::int64_t since);
std::optional<StoredAgentTransition> parse_transition(std::string_view json);
// "null" when there is no reasoning.
std::string reasoning_json(const std::optional<AgentReasoning>& r);
// The outer optional tells whether the text read; the inner one is the value.
std::optional<std::optional<AgentReasoning>> parse_reasoning(std::string_view json);
std::string outcome_json(const AgentStepOutcome& o);
std::optional<AgentStepOutcome> parse_outcome(std::string_view json);
std::optional<AgentWork> parse_agent_work(std::string_view json);

// The state of an older work map's "state" entry: "taken", "waiting" {app},
// "doing" {did, about}, "done" {did}, "refused"; any other kind gives none.
std::optional<AgentWorkState> make_work_state(std::string_view kind, std::string app,
                                              std::string did, std::string about);
// A step outcome stored as a plain word; any other word gives none.
std::optional<AgentStepOutcome> make_outcome_word(std::string_view word, std::string why);

}  // namespace chat
