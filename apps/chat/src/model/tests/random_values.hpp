/*
 * Builds random model values from one seeded 64-bit Mersenne Twister, so a seed reproduces a run
 * exactly. A set of `fill` overloads, one per field type, writes a random value into a reference.
 * Struct overloads hand their fields to `fill_all`, which resolves each field to its overload, so
 * optionals, vectors and nested variants recurse down to texts, integers and booleans. Each draw
 * advances the one engine, so the order of fields and calls decides every later value for a given
 * seed.
 */
#pragma once

// Random model values for the round-trip and mutation tests: every variant,
// every optional present and absent, texts with quotes, backslashes, control
// characters, non-ASCII and astral characters.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/agent_work.hpp"
#include "model/call_continuation.hpp"
#include "model/chat_action.hpp"
#include "model/chat_operation.hpp"
#include "model/records.hpp"

namespace chat::testing {

class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  // The range is built as 0 to n - 1 inclusive, so n must be at least 1; below(8) gives 0 to 7.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 1; }
  // Gives callers the engine itself for raw draws or their own distributions.
  std::mt19937_64& rng() { return rng_; }

  std::string text() {
    // Pieces mix plain ASCII, characters JSON must escape, control bytes, multi-byte UTF-8 and
    // JSON punctuation and keywords, so a writer that forgets to quote or escape yields text that
    // fails to read or reads back different.
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "_",
                                          "m_1",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\r",
                                          "\b",
                                          "\f",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xC3\xA9",
                                          "\xD0\x96",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\xF0\x9D\x84\x9E",
                                          "\xEF\xBB\xBF",
                                          "\xCC\x81",
                                          "\xE2\x80\x8B",
                                          "{",
                                          "}",
                                          "[",
                                          "]",
                                          ":",
                                          ",",
                                          "null",
                                          "true"};
    std::string s;
    // One text in eight starts with an embedded NUL, which `std::string` keeps and a JSON writer
    // has to escape.
    if (below(8) == 0) s.push_back('\0');
    // Zero to nine pieces; with no pieces and no NUL the text is empty, about one time in eleven
    // (1/10 × 7/8).
    for (auto n = below(10); n > 0; --n) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  std::int64_t i64() {
    // A quarter each: zero, one of the two int64 limits, a small value from -1000 to 999, or the
    // whole 64-bit range.
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return coin() ? INT64_MIN : INT64_MAX;
      case 2:
        return static_cast<std::int64_t>(below(2000)) - 1000;
      default:
        // The raw draw spans the whole range, so negative values come as often as positive ones.
        return static_cast<std::int64_t>(rng_());
    }
  }
  std::uint64_t u64() {
    // A third each: zero or UINT64_MAX, a value below 1000, or a raw draw.
    switch (below(3)) {
      case 0:
        return coin() ? 0 : UINT64_MAX;
      case 1:
        return below(1000);
      default:
        return rng_();
    }
  }
  // Half the time a truncated raw draw, half the time the maximum, so the upper bound is tested
  // often.
  std::uint32_t u32() { return coin() ? static_cast<std::uint32_t>(rng_()) : UINT32_MAX; }

  void fill(std::string& v) { v = text(); }
  void fill(std::int64_t& v) { v = i64(); }
  void fill(std::uint64_t& v) { v = u64(); }
  void fill(std::uint32_t& v) { v = u32(); }
  void fill(bool& v) { v = coin(); }
  // A coin decides absent or present; a present value starts default-built and is filled through
  // its own overload, so nested types recurse.
  template <class T>
  void fill(std::optional<T>& v) {
    if (coin()) {
      v.reset();
    } else {
      T x{};
      fill(x);
      v = std::move(x);
    }
  }
  template <class T>
  void fill(std::vector<T>& v) {
    // Cleared first so a reused vector does not keep old elements; it then gets zero to three of
    // them.
    v.clear();
    for (auto n = below(4); n > 0; --n) {
      T x{};
      fill(x);
      v.push_back(std::move(x));
    }
  }
  // The comma fold calls `fill` left to right, so the order of the arguments fixes which draws
  // each field gets.
  template <class... T>
  void fill_all(T&... v) {
    (fill(v), ...);
  }

  // The two-valued enums each take one coin flip.
  void fill(SpanUnit& v) { v = coin() ? SpanUnit::Chars : SpanUnit::Bytes; }
  void fill(ChannelKind& v) { v = coin() ? ChannelKind::Text : ChannelKind::Voice; }
  void fill(AgentRoute& v) { v = coin() ? AgentRoute::Model : AgentRoute::Floor; }
  void fill(Span& v) { fill_all(v.start, v.end, v.unit); }
  void fill(ResourceRef& v) { fill_all(v.kind, v.id, v.label, v.span); }
  void fill(Mention& v) { fill_all(v.user, v.start, v.len, v.is_agent); }
  // One of three attachment kinds with equal odds; any draw of 2 lands in the default and gives a
  // File.
  void fill(Attachment& v) {
    switch (below(3)) {
      case 0: {
        attachment::Image x;
        fill_all(x.name, x.blob, x.w, x.h);
        v = x;
        break;
      }
      case 1: {
        attachment::Video x;
        fill_all(x.name, x.blob, x.w, x.h, x.size);
        v = x;
        break;
      }
      default: {
        attachment::File x;
        fill_all(x.name, x.blob, x.size);
        v = x;
      }
    }
  }
  void fill(AgentWorkState& v) {
    // Five states with equal odds; only Waiting, Doing and Done carry texts, drawn in the order
    // their arguments appear.
    switch (below(5)) {
      case 0:
        v = work_state::Taken{};
        break;
      case 1:
        v = work_state::Waiting{text()};
        break;
      case 2:
        v = work_state::Doing{text(), text()};
        break;
      case 3:
        v = work_state::Done{text()};
        break;
      default:
        v = work_state::Refused{};
    }
  }
  void fill(AgentStepOutcome& v) {
    // Four outcomes; only Refused carries a text.
    switch (below(4)) {
      case 0:
        v = step_outcome::Asked{};
        break;
      case 1:
        v = step_outcome::Applied{};
        break;
      case 2:
        v = step_outcome::NoChange{};
        break;
      default:
        v = step_outcome::Refused{text()};
    }
  }
  void fill(AgentReasoning& v) { fill_all(v.route, v.why); }
  void fill(AgentStep& v) {
    fill_all(v.id, v.sequence, v.resource, v.label, v.outcome);
    // The empty id and the zero sequence each come about half the time, far more often than the
    // plain draws give them.
    if (coin()) v.id.clear();
    if (coin()) v.sequence = 0;
  }
  void fill(AgentWork& v) { fill_all(v.state, v.since, v.reasoning, v.trace); }
  void fill(StoredAgentTransition& v) { fill_all(v.state, v.since); }
  void fill(RealtimeMediaFacets& v) {
    fill_all(v.microphone, v.camera, v.screen_share, v.share_audio);
  }
  void fill(RealtimeControlIntent& v) {
    fill_all(v.microphone_muted, v.camera_muted, v.screen_share_paused, v.share_audio_muted);
  }
  void fill(ChatCallContinuation& v) {
    fill_all(v.workspace_id, v.channel_id, v.media, v.controls);
  }

  // Picks a variant uniformly; `fill_action` is separate so a test can ask for one variant by its
  // index.
  void fill(ChatAction& a) { fill_action(a, below(ChatAction::kVariantCount)); }
  // Cases 0 to 20 build the shown variants and any higher index builds SetCallTicket; the
  // round-trip test checks that `index()` equals the index asked for, so this case order has to
  // follow ChatAction's variant order.
  void fill_action(ChatAction& a, std::size_t index) {
    using namespace action;
    switch (index) {
      case 0: {
        SendMessage v;
        fill_all(v.channel, v.id, v.author, v.ts, v.text, v.parent, v.attachment, v.mentions,
                 v.reference);
        a = v;
        break;
      }
      case 1: {
        EditMessage v;
        fill_all(v.channel, v.id, v.text, v.ts);
        a = v;
        break;
      }
      case 2: {
        DeleteMessage v;
        fill_all(v.channel, v.id);
        a = v;
        break;
      }
      case 3: {
        AddReaction v;
        fill_all(v.channel, v.msg, v.emoji, v.user);
        a = v;
        break;
      }
      case 4: {
        RemoveReaction v;
        fill_all(v.channel, v.msg, v.emoji, v.user);
        a = v;
        break;
      }
      case 5: {
        PinMessage v;
        fill_all(v.channel, v.msg, v.pinned);
        a = v;
        break;
      }
      case 6: {
        CreateChannel v;
        fill_all(v.workspace, v.category, v.id, v.name, v.kind);
        a = v;
        break;
      }
      case 7: {
        CreateCategory v;
        fill_all(v.workspace, v.id, v.name);
        a = v;
        break;
      }
      case 8: {
        RenameCategory v;
        fill_all(v.id, v.name);
        a = v;
        break;
      }
      case 9: {
        DeleteCategory v;
        fill_all(v.id);
        a = v;
        break;
      }
      case 10: {
        SetCategoryCollapsed v;
        fill_all(v.id, v.collapsed);
        a = v;
        break;
      }
      case 11: {
        ReorderChannel v;
        fill_all(v.id, v.up);
        a = v;
        break;
      }
      case 12: {
        RenameChannel v;
        fill_all(v.id, v.name);
        a = v;
        break;
      }
      case 13: {
        DeleteChannel v;
        fill_all(v.id);
        a = v;
        break;
      }
      case 14: {
        ArchiveChannel v;
        fill_all(v.id, v.archived);
        a = v;
        break;
      }
      case 15: {
        MarkRead v;
        fill_all(v.channel, v.user, v.count);
        a = v;
        break;
      }
      case 16: {
        SetAgentWork v;
        fill_all(v.channel, v.msg, v.work, v.say);
        a = v;
        break;
      }
      case 17: {
        JoinCall v;
        fill_all(v.channel, v.user);
        a = v;
        break;
      }
      case 18: {
        LeaveCall v;
        fill_all(v.channel, v.user);
        a = v;
        break;
      }
      case 19: {
        SetCallState v;
        fill_all(v.channel, v.user, v.talking, v.muted, v.deafened, v.audio_only);
        a = v;
        break;
      }
      case 20: {
        SetScreenShare v;
        fill_all(v.channel, v.user, v.sharing);
        a = v;
        break;
      }
      default: {
        SetCallTicket v;
        fill_all(v.channel, v.user, v.ticket);
        a = v;
        break;
      }
    }
  }
  void fill(ChatOperation& o) {
    using namespace operation;
    // Six operations; any draw of 5 or more builds ImportAttachment.
    switch (below(ChatOperation::kVariantCount)) {
      case 0: {
        OpenWorkspace v;
        fill_all(v.workspace);
        o = v;
        break;
      }
      case 1: {
        OpenChannel v;
        fill_all(v.workspace, v.channel);
        o = v;
        break;
      }
      case 2: {
        OpenCategory v;
        fill_all(v.workspace, v.category);
        o = v;
        break;
      }
      case 3: {
        RevealMessage v;
        fill_all(v.workspace, v.channel, v.message, v.parent);
        o = v;
        break;
      }
      case 4: {
        OpenPerson v;
        fill_all(v.user);
        o = v;
        break;
      }
      default: {
        ImportAttachment v;
        fill_all(v.channel, v.path);
        o = v;
        break;
      }
    }
  }

  // T must be default-constructible and have a `fill` overload; the value is value-initialised
  // before filling.
  template <class T>
  T make() {
    T v{};
    fill(v);
    return v;
  }

 private:
  // The only state; every draw from any member advances it.
  std::mt19937_64 rng_;
};

}  // namespace chat::testing
