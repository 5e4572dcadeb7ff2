// Commands: what each control does when it is clicked, activated from the
// keyboard or by assistive technology. View changes happen here; content
// changes go out as chat actions through dispatch, and the refresh at the end
// of every command shows what they did.

#include "app/commands.hpp"

#include <limits>

#include "app/chat_app.hpp"
#include "attachments/attachments.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "call/video_encode.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/mentions.hpp"
#include "doc/messages.hpp"
#include "doc/readers.hpp"
#include "doc/schema.hpp"
#include "media/call_peers.hpp"
#include "model/ids.hpp"
#include "ui/clock.hpp"

namespace chat {

namespace {

// Status text shown while an attachment scan is outstanding. It is set both when a new scan starts
// and when the picker is reopened while the previous scan has not answered.
constexpr std::string_view kLoadingAttachments = "Loading attachments\xE2\x80\xA6";
// Used only by unsent_reason to word a refusal, not to stop a send. A refused 70,000-byte text
// gets the length reason, while a refused 60,000-byte text gets the plain "Message not sent".
constexpr std::size_t kMaxMessageBytes = 65536;

}  // namespace

// Snapshots workspace, channel and open thread before a command runs, so apply_ui_command can
// compare them with the state afterwards.
SelectionMark SelectionMark::of(const ChatApp& app) {
  return SelectionMark{app.current_workspace, app.current_channel, app.open_thread};
}

// Compares the current state with the snapshot taken before the command and drops an edit in
// progress only when the workspace or channel changed.
void ChatApp::cancel_edit_if_moved(const SelectionMark& before) {
  if (!edit_target) return;
  // Opening or closing a thread keeps the edit: its message stays in the
  // list.
  const bool moved = current_workspace != before.workspace || current_channel != before.channel;
  if (moved) cancel_edit();
}

// Key for the draft and composer in use. It is the thread's draft key when the thread has focus
// and thread_draft_key yields one; otherwise it falls back to the channel id. send_composer and
// insert_emoji both use it, so they read and write the same draft.
std::string ChatApp::current_conversation_id() const {
  if (thread_focus && open_thread) {
    if (auto key = thread_draft_key()) return *key;
  }
  return current_channel;
}

namespace {

// The commands below are the steps of apply_ui_command that have a name of
// their own.

void close_thread(ChatApp& app) {
  // Closing a thread also hands focus back to the main composer, so a later send or emoji cannot
  // go to a thread that is no longer shown.
  app.open_thread.reset();
  app.thread_focus = false;
}

// Back from the inbox to the workspace the window was showing; another
// workspace starts at its latest message with no channel chosen.
void go_to_current_context(ChatApp& app) {
  // Inbox mode is left first, so returning to the same workspace still leaves the inbox while
  // keeping its channel, thread and scroll position.
  app.inbox_mode = false;
  if (app.current_workspace == app.context_workspace) return;
  app.current_workspace = app.context_workspace;
  close_thread(app);
  app.follow_latest = true;
  app.scroll_offset = 0.0;
  app.last_content_height = 0.0;
  app.older_wanted = false;
  // An empty channel id means no channel is chosen; send_composer then fails, and unsent_reason
  // reports that no channel is open.
  app.current_channel.clear();
}

// The id is made here, before dispatch, so the rename can target the channel just created. If the
// action was refused, find_channel finds nothing and the rename starts from an empty name.
void add_channel(ChatApp& app, const ctl::AddChannel& c, WorkspaceDoc& doc) {
  if (!app.can_edit_workspace()) return;
  std::string id = new_channel_id();
  dispatch_chat_action(
      app, doc,
      create_channel_action(c.workspace, c.category, id, "new-channel", ChannelKind::Text));
  // The rename starts from the name the new channel has in the view lists.
  app.sync_composer(doc);
  app.begin_rename(RenameTarget::channel(std::move(id)));
}

// Same steps as add_channel: create with a placeholder name, refresh the view lists, then start
// renaming the new category.
void add_category(ChatApp& app, const ctl::AddCategory& c, WorkspaceDoc& doc) {
  if (!app.can_edit_workspace()) return;
  std::string id = new_category_id();
  dispatch_chat_action(app, doc, create_category_action(c.workspace, id, "New Category"));
  app.sync_composer(doc);
  app.begin_rename(RenameTarget::category(std::move(id)));
}

// Activating the thread already open closes it. Any other message replaces the open thread, takes
// focus and marks the right flap as overridden by the user, which dismiss_one can undo.
void toggle_thread(ChatApp& app, std::string msg) {
  if (app.open_thread == msg) {
    close_thread(app);
    return;
  }
  app.open_thread = std::move(msg);
  app.thread_focus = true;
  app.right_flap.user_override = true;
}

// The picker opened on a message reacts with the emoji; the composer's
// picker types it.
void choose_emoji(ChatApp& app, const std::string& emoji, WorkspaceDoc& doc) {
  // std::exchange clears the target in the same step, so the next picker opened from the composer
  // does not react to an old message. An empty target means the composer's picker (ComposerEmoji
  // resets it).
  std::optional<std::string> target = std::exchange(app.emoji_picker_target, std::nullopt);
  if (!target) {
    app.insert_emoji(emoji, doc);
  } else if (app.can_edit_workspace()) {
    dispatch_chat_action(app, doc, app.reaction_toggle_action(*target, emoji));
  }
  // The picker closes in every case, even when reacting was not allowed.
  app.emoji_picker_open = false;
}

// Unmuting also undeafens, while muting leaves deafen as it was. For example, muted and deafened
// becomes unmuted and hearing; unmuted and hearing becomes muted and still hearing.
void toggle_mute(ChatApp& app, WorkspaceDoc& doc) {
  if (!app.can_edit_workspace()) return;
  const bool was_muted = app.call.muted;
  app.call.muted = !app.call.muted;
  if (was_muted) app.call.deafened = false;
  app.publish_call_state(doc);
}

// Deafening forces mute, but undeafening does not unmute. For example, deafening while unmuted
// gives deafened and muted, and a second toggle gives hearing but still muted.
void toggle_deafen(ChatApp& app, WorkspaceDoc& doc) {
  if (!app.can_edit_workspace()) return;
  app.call.deafened = !app.call.deafened;
  if (app.call.deafened) app.call.muted = true;
  app.publish_call_state(doc);
}

// Starting only asks the desktop for a screen and leaves sharing_screen unset; stopping clears the
// flag, stops the capture, announces it and asks for a new layout in the same command.
void toggle_screen_share(ChatApp& app, WorkspaceDoc& doc) {
  if (!app.call.joined) return;
  if (!app.call.sharing_screen) {
    // The desktop asks which screen to share; sharing shows and is announced
    // from the frame its answer arrives (sync).
    if (app.can_edit_workspace()) (void)app.start_screen_share();
    return;
  }
  app.call.sharing_screen = false;
  app.stop_screen_share();
  app.publish_presenting(doc);
  app.relayout_requested = true;
}

// The leave action is built from call.channel and dispatched before exit_call runs. After that the
// microphone is unpublished and the call state is cleared.
void leave_call(ChatApp& app, WorkspaceDoc& doc) {
  if (!app.call.joined) return;
  dispatch_chat_action(app, doc, leave_call_action(app.call.channel, app.local_person.id));
  app.call.transport->unpublish_kind(MediaKind::Microphone);
  app.call.exit_call();
  app.call.play_leave_cue();
  app.relayout_requested = true;
}

}  // namespace

// Runs one control. It clears the refusal, reveals and context menu, snapshots the selection and
// dispatches on the control's type. Afterwards it drops an edit left behind by a change of
// workspace or channel, and refreshes the composer so that chat actions sent by the handler show.
void ChatApp::apply_ui_command(ChatControl control, WorkspaceDoc& doc) {
  // A new action: what the last one could not do is no longer news.
  clear_refusal();
  revealed_message.reset();
  revealed_person.reset();
  reveal_pending = false;
  context_menu.reset();
  // Taken before the visit, so the snapshot records where the view was before the handler moved
  // it.
  const SelectionMark before = SelectionMark::of(*this);

  // Each control type has one handler. MessageMenu and CallDragHandle do nothing beyond the resets
  // above and the refresh below.
  std::visit(
      zarn::Overloaded{
          [&](ctl::Inbox&) {
            inbox_mode = true;
            close_thread(*this);
          },
          [&](ctl::CurrentContext&) { go_to_current_context(*this); },
          [&](ctl::Channel& c) { open_channel(c.id, doc); },
          [&](ctl::VoiceChannel& c) { join_voice_channel(c.id, doc); },
          [&](ctl::CategoryToggle& c) {
            if (!can_edit_workspace()) return;
            // A category missing from the view lists is sent as collapsed=true; a known one flips
            // its current state.
            const Category* cat = find_category(*this, c.id);
            dispatch_chat_action(*this, doc,
                                 collapse_category_action(c.id, cat ? !cat->collapsed : true));
          },
          [&](ctl::AddChannel& c) { add_channel(*this, c, doc); },
          [&](ctl::AddCategory& c) { add_category(*this, c, doc); },
          [&](ctl::FocusRename&) { refocus(); },
          [&](ctl::FocusEdit&) { refocus(); },
          [&](ctl::Reaction& c) {
            if (!can_edit_workspace()) return;
            dispatch_chat_action(*this, doc, reaction_toggle_action(c.msg, c.emoji));
          },
          [&](ctl::AddReaction& c) {
            // No permission check here: opening the picker is harmless, and choose_emoji checks
            // before reacting.
            emoji_picker_open = true;
            emoji_picker_target = std::move(c.msg);
            emoji_picker_anchor = c.anchor;
          },
          [&](ctl::OpenThread& c) { toggle_thread(*this, std::move(c.msg)); },
          [&](ctl::EditHistory& c) {
            history_target = std::move(c.msg);
            history_anchor = c.anchor;
          },
          [&](ctl::MessageMenu&) {},
          [&](ctl::CallDragHandle&) {},
          [&](ctl::EditSave&) { save_edit(doc); },
          [&](ctl::EditCancel&) { cancel_edit(); },
          [&](ctl::EmojiChoice& c) { choose_emoji(*this, c.emoji, doc); },
          [&](ctl::FocusMain&) {
            thread_focus = false;
            refocus();
          },
          [&](ctl::FocusThread&) {
            thread_focus = true;
            refocus();
          },
          [&](ctl::Send&) { send_composer(doc); },
          [&](ctl::JumpToLatest&) {
            scroll_offset = 0.0;
            follow_latest = true;
          },
          [&](ctl::ComposerEmoji& c) {
            // Resetting the target makes choose_emoji type the emoji into the composer instead of
            // reacting to a message.
            if (!can_edit_workspace()) return;
            emoji_picker_open = true;
            emoji_picker_target.reset();
            emoji_picker_anchor = c.anchor;
          },
          [&](ctl::Attach&) {
            if (!can_edit_workspace()) return;
            open_attachment_picker();
          },
          [&](ctl::AttachPick& c) { start_attachment_import(*this, current_channel, c.path); },
          [&](ctl::StartCall&) {
            if (!can_edit_workspace()) return;
            start_call(doc);
          },
          [&](ctl::CloseThread&) { close_thread(*this); },
          [&](ctl::CallParticipantsToggle&) { call.participants_open = !call.participants_open; },
          [&](ctl::CallMute&) { toggle_mute(*this, doc); },
          [&](ctl::CallDeafen&) { toggle_deafen(*this, doc); },
          [&](ctl::CallAudioOnly&) {
            if (!can_edit_workspace()) return;
            call.camera_off = !call.camera_off;
            publish_call_state(doc);
          },
          [&](ctl::CallShareScreen&) { toggle_screen_share(*this, doc); },
          [&](ctl::CallExpand&) {
            call.expanded = !call.expanded;
            relayout_requested = true;
          },
          [&](ctl::CallLeave&) { leave_call(*this, doc); },
          [&](ctl::ToggleLeftFlap&) { left_flap.toggle(left_compact); },
          [&](ctl::ToggleRightFlap&) { right_flap.toggle(right_compact); },
          [&](ctl::Dismiss&) { dismiss_one(); },
      },
      control);

  // Runs after the handler, so channel changes made by open_channel, go_to_current_context or
  // start_call also end an edit in another channel.
  cancel_edit_if_moved(before);
  sync_composer(doc);
}

// A voice channel is joined instead of shown. An id not found in the view lists still becomes the
// current channel and keeps the current workspace.
void ChatApp::open_channel(const std::string& id, WorkspaceDoc& doc) {
  const ChannelEntry* ch = find_channel(*this, id);
  if (ch != nullptr && ch->kind == ChannelKind::Voice) {
    join_voice_channel(id, doc);
    return;
  }
  if (ch != nullptr) current_workspace = ch->workspace;
  current_channel = id;
  open_thread.reset();
  thread_focus = false;
  follow_latest = true;
  scroll_offset = 0.0;
  last_content_height = 0.0;
  older_wanted = false;
  // In the compact layout the user's override of the left flap is dropped, as dismiss_one does.
  if (left_compact) left_flap.user_override = false;
  // Reading state is updated right away, since the view now follows the latest message.
  mark_read_if_at_latest(doc);
}

// Closes one layer per call, in this order: attachment picker, emoji picker, edit history, left
// flap override, right flap override. With both the emoji picker and a history target open, the
// first Dismiss closes the picker and the second clears the history.
void ChatApp::dismiss_one() {
  if (attachment_picker_open) {
    attachment_picker_open = false;
  } else if (emoji_picker_open) {
    emoji_picker_open = false;
    emoji_picker_target.reset();
  } else if (history_target) {
    history_target.reset();
  } else if (left_compact && left_flap.user_override == true) {
    left_flap.user_override = false;
  } else if (right_compact && right_flap.user_override == true) {
    right_flap.user_override = false;
  }
}

// Other popups close first, so only the attachment picker is open.
void ChatApp::open_attachment_picker() {
  context_menu.reset();
  emoji_picker_open = false;
  emoji_picker_target.reset();
  history_target.reset();
  // While a scan is outstanding, the picker reopens without starting another scan and keeps its
  // current listing.
  if (picker_request) {
    attachment_status = std::string(kLoadingAttachments);
    attachment_picker_open = true;
    return;
  }
  // Request ids never wrap: at the maximum, the picker stays closed and only the status explains
  // why.
  if (next_picker_request == std::numeric_limits<std::uint64_t>::max()) {
    attachment_status = "Attachment picker unavailable: request counter exhausted";
    return;
  }
  // Post-increment, so this request takes the current counter value and the next call gets the one
  // after.
  const std::uint64_t request = next_picker_request++;
  picker_request = request;
  attachment_status = std::string(kLoadingAttachments);
  // Cleared so entries from an earlier scan are not shown under the new request.
  attachment_listing.clear();
  attachment_picker_open = true;
  spawn_attachment_picker_scan(picker_result_sender, attach_dir(), request);
}

// While in a call, the call button toggles the expanded view instead. Otherwise the first voice
// channel in sorted order is joined, and one named "Voice" with no category is created when the
// workspace has none.
void ChatApp::start_call(WorkspaceDoc& doc) {
  if (call.joined) {
    call.expanded = !call.expanded;
    relayout_requested = true;
    return;
  }
  std::string channel;
  for (const ChannelEntry* ch : sorted_workspace_channels()) {
    if (ch->kind == ChannelKind::Voice) {
      channel = ch->id;
      break;
    }
  }
  if (channel.empty()) {
    channel = new_channel_id();
    dispatch_chat_action(
        *this, doc,
        create_channel_action(current_workspace, "", channel, "Voice", ChannelKind::Voice));
  }
  join_voice_channel(channel, doc);
}

// Switching channels first dispatches a leave for the old one; rejoining the same channel sends no
// leave. The ticket is stored and published only when the transport gives a non-empty one. Call
// state and the microphone are published before the peers are connected.
void ChatApp::join_voice_channel(std::string_view channel_id, WorkspaceDoc& doc) {
  if (!can_edit_workspace()) return;
  const std::string id(channel_id);
  const std::string& me = local_person.id;
  if (call.joined && call.channel != id) {
    dispatch_chat_action(*this, doc, leave_call_action(call.channel, me));
  }
  call.enter_call(id);
  dispatch_chat_action(*this, doc, join_call_action(id, me));
  if (std::string ticket = call.transport->local_ticket(); !ticket.empty()) {
    remember_own_ticket(ticket);
    dispatch_chat_action(*this, doc,
                         ChatAction{ChatAction::SetCallTicket{id, me, std::move(ticket)}});
  }
  publish_call_state(doc);
  call.transport->publish_kind(MediaKind::Microphone);
  connect_call_peers(doc);
  call.play_join_cue();
  relayout_requested = true;
}

// Does nothing outside a call. Otherwise it sends the local mute, deafen and camera flags for the
// joined channel.
void ChatApp::publish_call_state(WorkspaceDoc& doc) {
  if (!call.joined) return;
  dispatch_chat_action(
      *this, doc,
      call_state_action(call.channel, local_person.id, call.muted, call.deafened, call.camera_off));
}

// Reads the participants from the document and compares them with the set kept from the last run.
// For example, {a,b} becoming {b,c} makes c a newcomer, which requests key frames, forgets a's
// media and stores {b,c}.
void ChatApp::connect_call_peers(WorkspaceDoc& doc) {
  if (!call.joined) return;
  const auto members = call_members(local_person.id, read_call_participants(doc, call.channel));
  // Someone who was not in the call before would otherwise wait up to the
  // next periodic key frame for a picture.
  std::set<std::string, std::less<>> users;
  bool newcomer = false;
  for (const CallMember& m : members) {
    newcomer = newcomer || !call.call_member_users.contains(m.user);
    users.insert(m.user);
  }
  if (newcomer) {
    if (call.camera_encoder) call.camera_encoder->request_key_frame();
    if (call.screen_sender) call.screen_sender->request_key_frame();
  }
  // Admission follows the participants too (media/call_peers.hpp): from here
  // on nothing more of a departed member is drained, so what was kept for it
  // can go on this frame, and it starts afresh when it comes back.
  chat::connect_call_peers(*call.transport, members);
  for (const std::string& user : call.call_member_users) {
    if (!users.contains(user)) forget_media_sender(user);
  }
  // Kept for the next run, so a member seen now is not a newcomer next time.
  call.call_member_users = std::move(users);
}

// Explains a send that was refused. The checks run in order: no channel, channel no longer listed,
// text too long. When none applies it still returns the plain reason, so callers may always
// dereference the result.
std::optional<std::string> ChatApp::unsent_reason(const WorkspaceDoc& doc, std::string_view channel,
                                                  std::string_view text) const {
  if (channel.empty()) return "Message not sent: no channel is open";
  bool listed = false;
  for (const Channel& ch : read_channels(doc)) listed = listed || ch.id == channel;
  if (!listed) return "Message not sent: the channel no longer exists";
  if (text.size() > kMaxMessageBytes) {
    return "Message not sent: it is longer than 65,536 bytes";
  }
  return "Message not sent";
}

// The draft key, thread parent and channel are fixed before dispatch. The new id is made here so
// locate_message can check afterwards whether the message landed. A blank draft returns early and
// keeps its text.
void ChatApp::send_composer(WorkspaceDoc& doc) {
  if (!can_edit_workspace()) return;
  const bool in_thread = thread_focus && open_thread.has_value();
  const std::string key = current_conversation_id();
  std::optional<std::string> parent = in_thread ? open_thread : std::nullopt;
  const std::string text = read_draft(doc, key);
  if (zarn::utf8::is_blank(text)) return;
  std::vector<Mention> mentions = detect_mentions(text, known_people());
  const std::string id = new_message_id();
  const std::string channel = current_channel;
  dispatch_chat_action(
      *this, doc,
      send_message_action(channel, id, local_person.id, zarn_ui::clock::unix_now(), text,
                          std::move(parent), std::nullopt, std::move(mentions), std::nullopt));
  // The draft goes only when the message is in the document: a message that
  // was refused keeps its text where the user typed it.
  if (!locate_message(doc, channel, id)) {
    // The reason is worked out only after the refusal, from the document as it is then.
    set_refusal(*unsent_reason(doc, channel, text));
    sync_composer(doc);
    return;
  }
  clear_draft(doc, key);
  // Only a send from the main composer jumps the channel view to the latest message; a thread
  // reply leaves the scroll where it was.
  if (!thread_focus) {
    scroll_offset = 0.0;
    follow_latest = true;
  }
  sync_composer(doc);
}

// Only the local person's own messages can be edited. The cursor goes to the end of the text,
// counted in bytes. Thread focus and any open popups are dropped so key input goes to the edit
// field.
void ChatApp::begin_edit_message(std::string_view message_id) {
  if (!can_edit_workspace()) return;
  const Message* m = find_message(*this, message_id);
  if (m == nullptr || m->author != local_person.id) return;
  edit_field.set_text(m->text);
  edit_field.set_cursor_pos(m->text.size());
  edit_target = std::string(message_id);
  edit_field_shown.reset();
  thread_focus = false;
  context_menu.reset();
  emoji_picker_open = false;
  emoji_picker_target.reset();
  history_target.reset();
  refocus();
}

// A blank edit cancels instead of saving.
void ChatApp::save_edit(WorkspaceDoc& doc) {
  if (!can_edit_workspace()) return;
  if (!edit_target) return;
  const std::string target = *edit_target;
  const std::string text = edit_field.text();
  if (zarn::utf8::is_blank(text)) {
    // An empty edit leaves the message as it is.
    cancel_edit();
    return;
  }
  const std::string channel = current_channel;
  dispatch_chat_action(*this, doc,
                       edit_message_action(channel, target, text, zarn_ui::clock::unix_now()));
  const auto where = locate_message(doc, channel, target);
  // Success is checked by reading the message back. Missing text, or text other than what was
  // typed, counts as not saved, so the field keeps its content.
  if (!where || get_text(doc, where->map, "text") != text) {
    // The message is gone (deleted meanwhile): the new text stays in the
    // field, where the user can copy it or cancel.
    set_refusal("Edit not saved: the message no longer exists");
    sync_composer(doc);
    return;
  }
  edit_target.reset();
  edit_field.set_text("");
  refocus();
  sync_composer(doc);
}

// Only local state changes here; nothing is sent to the document.
void ChatApp::cancel_edit() {
  edit_target.reset();
  edit_field.set_text("");
  refocus();
}

// The field starts from the name in the view lists, or empty when the channel or category is not
// found, with the cursor at the end.
void ChatApp::begin_rename(RenameTarget target) {
  std::string name;
  if (target.kind == RenameTarget::kChannel) {
    if (const ChannelEntry* ch = find_channel(*this, target.id)) name = ch->name;
  } else if (const Category* cat = find_category(*this, target.id)) {
    name = cat->name;
  }
  rename_field.set_text(name);
  rename_field.set_cursor_pos(name.size());
  rename_target = std::move(target);
  rename_field_shown.reset();
  refocus();
}

// During an edit the emoji goes into the edit field only. Otherwise it goes into the focused
// composer, and the draft is written only when the field reports a change.
void ChatApp::insert_emoji(std::string_view text, WorkspaceDoc& doc) {
  if (!can_edit_workspace()) return;
  if (edit_target) {
    edit_field.insert_at_cursor(text);
    (void)edit_field.take_dirty();  // an edit in progress lives only in the field
  } else {
    const bool in_thread = thread_focus && open_thread.has_value();
    zarn_ui::TextInput& field = in_thread ? thread_composer : composer;
    const std::string key = current_conversation_id();
    field.insert_at_cursor(text);
    if (auto typed = field.take_dirty()) set_draft(doc, key, *typed);
  }
  sync_composer(doc);
}

// Builds a remove when the local person is already in the first group with this emoji, and an add
// otherwise, including for a message not found. The action names current_channel, not the
// message's own channel.
ChatAction ChatApp::reaction_toggle_action(std::string_view msg, std::string_view emoji) const {
  bool mine = false;
  if (const Message* m = find_message(*this, msg)) {
    for (const ReactionGroup& g : m->reactions) {
      if (g.emoji != emoji) continue;
      mine = std::find(g.users.begin(), g.users.end(), local_person.id) != g.users.end();
      break;
    }
  }
  if (mine) {
    return remove_reaction_action(current_channel, std::string(msg), std::string(emoji),
                                  local_person.id);
  }
  return add_reaction_action(current_channel, std::string(msg), std::string(emoji),
                             local_person.id);
}

}  // namespace chat
