/*
 * Declares the chat model's value types as plain structs. They cover channel kinds, span units,
 * resource references and mentions. They also cover the three attachment kinds joined in a
 * variant, five agent work states, reasoning with its route, four step outcomes, and the step and
 * work records that combine them. Every struct from Span to AgentWork defaults operator==, so
 * values compare member by member, and variants compare by which alternative is held and then by
 * its content. The empty structs carry their meaning only in which alternative is held.
 * new_message_id numbers ids from one function-local counter for the whole program, starting at
 * m_1.
 */
#pragma once
// TEMPORARY stand-in for the chat model's types until they land; removed then.
namespace chat { struct ChatAction {}; }
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <expected>

namespace chat {
enum class ChannelKind { Text, Voice };
enum class SpanUnit { Chars, Bytes };
// start and end are counted in the unit, which is characters by default.
struct Span { std::uint64_t start = 0, end = 0; SpanUnit unit = SpanUnit::Chars; bool operator==(const Span&) const = default; };
struct ResourceRef { std::string kind, id, label; std::optional<Span> span; bool operator==(const ResourceRef&) const = default; };
struct Mention { std::string user; std::uint64_t start = 0, len = 0; bool is_agent = false; bool operator==(const Mention&) const = default; };
// Only images and videos carry sides, and only videos and files carry a size. The document's
// attachment keys follow the same split.
struct ImageAttachment { std::string name, blob; std::uint32_t w = 0, h = 0; bool operator==(const ImageAttachment&) const = default; };
struct VideoAttachment { std::string name, blob; std::uint32_t w = 0, h = 0; std::uint64_t size = 0; bool operator==(const VideoAttachment&) const = default; };
struct FileAttachment { std::string name, blob; std::uint64_t size = 0; bool operator==(const FileAttachment&) const = default; };
using Attachment = std::variant<ImageAttachment, VideoAttachment, FileAttachment>;
struct WorkTaken { bool operator==(const WorkTaken&) const = default; };
struct WorkWaiting { std::string app; bool operator==(const WorkWaiting&) const = default; };
struct WorkDoing { std::string did, about; bool operator==(const WorkDoing&) const = default; };
struct WorkDone { std::string did; bool operator==(const WorkDone&) const = default; };
struct WorkRefused { bool operator==(const WorkRefused&) const = default; };
using AgentWorkState = std::variant<WorkTaken, WorkWaiting, WorkDoing, WorkDone, WorkRefused>;
enum class AgentRoute { Model, Floor };
struct AgentReasoning { AgentRoute route = AgentRoute::Model; std::string why; bool operator==(const AgentReasoning&) const = default; };
struct OutcomeAsked { bool operator==(const OutcomeAsked&) const = default; };
struct OutcomeApplied { bool operator==(const OutcomeApplied&) const = default; };
struct OutcomeNoChange { bool operator==(const OutcomeNoChange&) const = default; };
struct OutcomeRefused { std::string why; bool operator==(const OutcomeRefused&) const = default; };
using AgentStepOutcome = std::variant<OutcomeAsked, OutcomeApplied, OutcomeNoChange, OutcomeRefused>;
struct AgentStep { std::string id; std::uint64_t sequence = 0; std::string resource, label; AgentStepOutcome outcome; bool operator==(const AgentStep&) const = default; };
// state and since form the same pair StoredAgentTransition holds; reasoning may be absent, and
// trace lists the steps.
struct AgentWork { AgentWorkState state; std::int64_t since = 0; std::optional<AgentReasoning> reasoning; std::vector<AgentStep> trace; bool operator==(const AgentWork&) const = default; };
struct StoredAgentTransition { AgentWorkState state; std::int64_t since = 0; };
}
namespace chat { inline std::string new_message_id() { static int n = 0; return "m_" + std::to_string(++n); } }
