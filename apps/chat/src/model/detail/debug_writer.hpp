/*
 * Builds the debug text of model values into a caller's string through one DebugWriter, and
 * declares the debug_into overloads that the model types supply. A value's debug_into calls open,
 * then field once per member with a callback that writes that member, then close. Callbacks can
 * nest further records, options and lists. The writer keeps a nesting level for indentation and a
 * stack of first-field flags, one per open record, so every close must follow a matching open.
 */
#pragma once

// The debug text of model values: `Name { a: 1, b: "x" }`, or in the
// alternate form one field a line, indented four spaces per level.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_quote.hpp"
#include "json/text.hpp"

namespace chat::detail {

class DebugWriter {
 public:
  // Holds a reference to out, so the string must outlive the writer; text is only ever appended to
  // it.
  DebugWriter(std::string& out, bool alternate) : out_(out), alt_(alternate) {}

  void open(std::string_view name) {
    out_ += name;
    out_ += " {";
    ++level_;
    first_.push_back(true);
  }
  // For example, open("A"), field "x" writing number 1, field "y" writing text z, then close gives
  // `A { x: 1, y: "z" }` in the compact form. In the alternate form each field sits on its own
  // line indented four spaces and ends with a comma.
  template <class F>
  void field(std::string_view name, F&& value) {
    if (alt_) {
      newline();
    } else {
      // first_.back() is the flag of the innermost open record, so a nested record starts its
      // first field with a space even when its parent already has fields.
      out_ += first_.back() ? " " : ", ";
    }
    first_.back() = false;
    out_ += name;
    out_ += ": ";
    value();
    if (alt_) out_ += ',';
  }
  // Lowers the level before the alternate newline, so the closing brace lines up with the line
  // that opened the record. An empty record gives `A { }` in the compact form and `A {` then `}`
  // on the next line in the alternate form.
  void close() {
    --level_;
    first_.pop_back();
    if (alt_) {
      newline();
      out_ += '}';
    } else {
      out_ += " }";
    }
  }
  void word(std::string_view w) { out_ += w; }
  void text(std::string_view s) { zarn::append_debug_quoted(out_, s); }
  void number(std::int64_t v) { out_ += std::to_string(v); }
  void unsigned_number(std::uint64_t v) { out_ += std::to_string(v); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  template <class T, class F>
  void option(const std::optional<T>& v, F&& each) {
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    // In the alternate form the inner value goes one level deeper between Some( and ), ending with
    // a comma like a field does.
    if (alt_) {
      ++level_;
      newline();
      each(*v);
      out_ += ',';
      --level_;
      newline();
    } else {
      each(*v);
    }
    out_ += ')';
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F&& each) {
    out_ += '[';
    // An empty list prints `[]` in both forms, because the alternate branch runs only for a
    // non-empty vector.
    if (alt_ && !v.empty()) {
      ++level_;
      for (const auto& e : v) {
        newline();
        each(e);
        out_ += ',';
      }
      --level_;
      newline();
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_ += ", ";
        each(v[i]);
      }
    }
    out_ += ']';
  }
  bool alternate() const { return alt_; }
  std::string& out() { return out_; }

 private:
  // Indents four spaces per level, so level 0 gives no indent.
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_) * 4, ' ');
  }

  std::string& out_;
  bool alt_;
  int level_ = 0;
  std::vector<bool> first_;
};

}  // namespace chat::detail

namespace chat {

struct SpanUnit;
struct ChannelKind;
struct Span;
struct ResourceRef;
struct Mention;
struct Attachment;
struct AgentRoute;
struct AgentWorkState;
struct AgentReasoning;
struct AgentStepOutcome;
struct AgentStep;
struct AgentWork;
struct StoredAgentTransition;
struct ChatAction;
struct ChatOperation;
struct RealtimeMediaFacets;
struct RealtimeControlIntent;
struct ChatCallContinuation;

// Each model value's debug form, written into an enclosing value's text.
void debug_into(detail::DebugWriter& d, const SpanUnit& v);
void debug_into(detail::DebugWriter& d, const ChannelKind& v);
void debug_into(detail::DebugWriter& d, const Span& v);
void debug_into(detail::DebugWriter& d, const ResourceRef& v);
void debug_into(detail::DebugWriter& d, const Mention& v);
void debug_into(detail::DebugWriter& d, const Attachment& v);
void debug_into(detail::DebugWriter& d, const AgentRoute& v);
void debug_into(detail::DebugWriter& d, const AgentWorkState& v);
void debug_into(detail::DebugWriter& d, const AgentReasoning& v);
void debug_into(detail::DebugWriter& d, const AgentStepOutcome& v);
void debug_into(detail::DebugWriter& d, const AgentStep& v);
void debug_into(detail::DebugWriter& d, const AgentWork& v);
void debug_into(detail::DebugWriter& d, const StoredAgentTransition& v);
void debug_into(detail::DebugWriter& d, const ChatAction& v);
void debug_into(detail::DebugWriter& d, const ChatOperation& v);
void debug_into(detail::DebugWriter& d, const RealtimeMediaFacets& v);
void debug_into(detail::DebugWriter& d, const RealtimeControlIntent& v);
void debug_into(detail::DebugWriter& d, const ChatCallContinuation& v);

}  // namespace chat

namespace chat::detail {

// The whole debug text of a model value.
template <class T>
void debug_text(std::string& sink, bool alternate, const T& v) {
  // Appends to sink rather than replacing its contents, using a writer that lives only for this
  // call.
  DebugWriter d(sink, alternate);
  debug_into(d, v);
}

}  // namespace chat::detail
