// The commands that the per-frame sync and the refresh run themselves: the
// write-permission gate, entering and leaving the call state, the share
// announcement, the read mark and the text-field focus.

#include "app/chat_app.hpp"
#include "app/refresh_cache.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"

namespace chat {

// Asks the permission context for workspace-write permission; the ChatApp member below applies it
// to the window's current context.
bool can_edit_workspace(const zarn_ui::PermissionContext& permissions) {
  return permissions.check(zarn_ui::PermissionRequest::workspace_write());
}

bool ChatApp::can_edit_workspace() const {
  return chat::can_edit_workspace(permissions);
}

// Publishes the local user's screen-share flag for the call channel. Outside a call there is
// nothing to publish.
void ChatApp::publish_presenting(WorkspaceDoc& doc) {
  if (!call.joined) return;
  dispatch_chat_action(
      *this, doc,
      ChatAction{ChatAction::SetScreenShare{call.channel, local_person.id, call.sharing_screen}});
}

// Runs only while a channel is open and the view follows the newest message.
void ChatApp::mark_read_if_at_latest(WorkspaceDoc& doc) {
  if (current_channel.empty() || !follow_latest) return;
  // Not known while the channel's older messages are still being read: the
  // mark waits for them.
  const std::optional<std::size_t> roots = refresh_cache().root_count(*this, doc);
  if (!roots) return;
  const std::size_t count = *roots;
  // The mark only moves forward. Example: with a mark of 12 and 12 roots, nothing is sent; with 13
  // roots, a mark of 13 is dispatched.
  if (read_mark(doc, current_channel, local_person.id) >= static_cast<std::int64_t>(count)) {
    return;
  }
  dispatch_chat_action(
      *this, doc,
      mark_read_action(current_channel, local_person.id, static_cast<std::int64_t>(count)));
  // Zeroing the local unread count keeps the sidebar in step with the new mark before the next
  // rebuild.
  for (ChannelEntry& ch : channels) {
    if (ch.id == current_channel) ch.unread = 0;
  }
}

void StatusLine::set_refusal(std::string text, bool failure) {
  last_refusal = Entry{std::move(text), failure};
}

// An existing key is replaced in place so the warning keeps its first position; a new key goes at
// the end.
void StatusLine::set_standing(std::string_view key, std::string text, bool failure) {
  for (auto& [k, entry] : standing) {
    if (k != key) continue;
    entry = Entry{std::move(text), failure};
    return;
  }
  standing.emplace_back(std::string(key), Entry{std::move(text), failure});
}

void StatusLine::clear_standing(std::string_view key) {
  std::erase_if(standing, [&](const auto& item) { return item.first == key; });
}

// Example: the refusal "Read only" and the standing "Offline" give "Read only", the separator and
// "Offline", marked as a failure if either one is.
std::optional<StatusLine::Entry> StatusLine::shown() const {
  std::optional<Entry> out;
  const auto add = [&](const Entry& e) {
    if (!out) {
      out = e;
      return;
    }
    out->text += " \xC2\xB7 ";
    out->text += e.text;
    out->failure = out->failure || e.failure;
  };
  if (last_refusal) add(*last_refusal);
  for (const auto& [key, entry] : standing) add(entry);
  return out;
}

// An edit or rename takes the focus from both composers. Otherwise thread_focus picks the thread
// composer, but only while a thread is open; with no thread, thread_focus leaves both composers
// unfocused.
void ChatApp::refocus() {
  const bool editing = edit_target.has_value();
  const bool renaming = rename_target.has_value();
  composer.set_focused(!thread_focus && !editing && !renaming);
  thread_composer.set_focused(thread_focus && open_thread.has_value() && !editing && !renaming);
  edit_field.set_focused(editing);
  rename_field.set_focused(renaming);
}

}  // namespace chat
