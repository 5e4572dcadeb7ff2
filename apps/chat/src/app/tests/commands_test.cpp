// Commands on the demo workspace: what each control and menu item leaves in
// the document and in the view state, the permission gate, calls, and the
// text that must never be lost.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/commands.hpp"
#include "app/context_menu.hpp"
#include "app/tests/app_fixture.hpp"
#include "doc/messages.hpp"

namespace chat::testing {
namespace {

using SetUpStep = std::function<void(ChatApp&, WorkspaceDoc&)>;

// One row of the control table: a name used as the failure trace, an optional setup step (a null
// step leaves the demo state as the fixture builds it), the control to dispatch, and a check that
// gets the fixture, the app and the document after the run.
struct ControlCase {
  std::string name;
  SetUpStep before;
  ChatControl control;
  std::function<void(DemoApp&, ChatApp&, WorkspaceDoc&)> check;
};

// Shared setup step that starts editing m_me2, a message of u_me in c_crit. It has the SetUpStep
// signature so a row can name it directly as its `before`. The document argument is unused.
void begin_edit(ChatApp& a, WorkspaceDoc&) {
  a.begin_edit_message("m_me2");
}

// The local person's entry in a call room; a missing entry fails the test.
std::optional<CallParticipant> my_entry(const WorkspaceDoc& d, std::string_view channel) {
  // Returns the first participant whose user is u_me in the rooms read for the channel. When there
  // is none, the loop falls through.
  for (const CallParticipant& p : read_call_participants(d, channel)) {
    if (p.user == "u_me") return p;
  }
  // ADD_FAILURE records a failure without stopping the test. The nullopt that follows makes the
  // caller's ASSERT_TRUE end that case before any dereference.
  ADD_FAILURE() << "no entry for u_me in " << channel;
  return std::nullopt;
}

// Each row gets a fresh DemoApp, so no row sees what an earlier row wrote. Rows can be added or
// reordered without affecting the others.
TEST(CommandTable, EveryControl) {
  // One fixed point shared by the picker and history rows. Their checks capture it by value and
  // compare it with the anchor the app stores.
  const Point anchor{5, 6};
  const std::vector<ControlCase> cases = {
      {"inbox", nullptr, ctl::Inbox{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // Inbox mode drops any open thread along with thread focus.
         EXPECT_TRUE(a.inbox_mode);
         EXPECT_FALSE(a.open_thread);
         EXPECT_FALSE(a.thread_focus);
       }},
      {"current context switches back to the sidebar's workspace",
       [](ChatApp& a, WorkspaceDoc&) {
         // The setup leaves the view in inbox mode on another workspace with a nonzero scroll
         // offset, so the check can see that the command resets all three.
         a.inbox_mode = true;
         a.current_workspace = "ws_zarn";
         a.scroll_offset = 40;
       },
       ctl::CurrentContext{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_FALSE(a.inbox_mode);
         EXPECT_EQ(a.current_workspace, "ws_acme");
         EXPECT_EQ(a.current_channel, "c_general");  // the refresh picks the first text channel
         EXPECT_FALSE(a.open_thread);
         EXPECT_EQ(a.scroll_offset, 0.0);
       }},
      {"text channel of another workspace", nullptr, ctl::Channel{"c_kernel"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         // Picking a text channel of another workspace also switches the current workspace to that
         // channel's workspace.
         EXPECT_EQ(a.current_workspace, "ws_zarn");
         EXPECT_EQ(a.current_channel, "c_kernel");
         EXPECT_FALSE(a.open_thread);
         EXPECT_EQ(read_mark(d, "c_kernel", "u_me"), 0);  // nothing to read there
       }},
      {"text channel marks it read", nullptr, ctl::Channel{"c_general"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         EXPECT_EQ(a.current_channel, "c_general");
         // Opening c_general writes u_me's read mark for it. The test expects the value 1.
         EXPECT_EQ(read_mark(d, "c_general", "u_me"), 1);
       }},
      {"voice channel through a Channel control joins it", nullptr, ctl::Channel{"c_huddle"},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // A Channel control on a voice channel joins its call instead of opening it, so
         // current_channel stays at the fixture's c_crit.
         EXPECT_EQ(a.current_channel, "c_crit");
         EXPECT_TRUE(a.call.joined);
         EXPECT_EQ(a.call.channel, "c_huddle");
         EXPECT_TRUE(t.in_call("c_huddle"));
       }},
      {"voice channel", nullptr, ctl::VoiceChannel{"c_standup"},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         EXPECT_TRUE(a.call.joined);
         EXPECT_TRUE(t.in_call("c_standup"));
         // A successful join records the Join cue in the call state.
         EXPECT_EQ(a.call.last_cue, Cue::Join);
       }},
      {"category toggle", nullptr, ctl::CategoryToggle{"cat_acme_main"},
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         // The category id cat_acme_main carries the display name "Channels". The toggle sets its
         // collapsed flag in the document.
         EXPECT_TRUE(t.category_named("Channels")->collapsed);
       }},
      {"add channel starts its rename", nullptr, ctl::AddChannel{"ws_acme", "cat_acme_voice"},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // The new channel is a text channel even though it was added to the voice category
         // cat_acme_voice. The kind does not follow the category.
         const auto ch = t.channel_named("new-channel");
         ASSERT_TRUE(ch);
         EXPECT_EQ(ch->workspace, "ws_acme");
         EXPECT_EQ(ch->category, "cat_acme_voice");
         EXPECT_EQ(ch->kind, ChannelKind::Text);
         // The rename starts right away on the new channel, with the field focused and seeded with
         // the default name.
         EXPECT_EQ(a.rename_target, RenameTarget::channel(ch->id));
         EXPECT_TRUE(a.rename_field.focused());
         EXPECT_EQ(a.rename_field.text(), "new-channel") << "the rename starts from its name";
       }},
      {"add category starts its rename", nullptr, ctl::AddCategory{"ws_jam"},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // AddCategory creates "New Category" in the given workspace and opens its rename the same
         // way AddChannel does.
         const auto cat = t.category_named("New Category");
         ASSERT_TRUE(cat);
         EXPECT_EQ(cat->workspace, "ws_jam");
         EXPECT_EQ(a.rename_target, RenameTarget::category(cat->id));
         EXPECT_EQ(a.rename_field.text(), "New Category");
       }},
      {"removing my reaction", nullptr, ctl::Reaction{"m_open", "🎉"},
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) { EXPECT_FALSE(t.reacted("m_open", "🎉")); }},
      {"adding a reaction", nullptr, ctl::Reaction{"m_open", "👀"},
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) { EXPECT_TRUE(t.reacted("m_open", "👀")); }},
      {"add reaction opens the picker for the message", nullptr, ctl::AddReaction{"m_open", anchor},
       [anchor](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // AddReaction only opens the picker, aimed at the message and placed at the control's
         // point. The reaction itself waits for an EmojiChoice.
         EXPECT_TRUE(a.emoji_picker_open);
         EXPECT_EQ(a.emoji_picker_target, "m_open");
         EXPECT_EQ(a.emoji_picker_anchor, anchor);
       }},
      {"open thread on the open thread closes it", nullptr, ctl::OpenThread{"m_concept"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // m_concept is the thread the fixture has open, so OpenThread on it closes the thread
         // instead of reopening it.
         EXPECT_FALSE(a.open_thread);
         EXPECT_FALSE(a.thread_focus);
       }},
      {"open thread", nullptr, ctl::OpenThread{"m_open"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // Opening a different thread gives it focus and records a user override of true on the
         // right flap.
         EXPECT_EQ(a.open_thread, "m_open");
         EXPECT_TRUE(a.thread_focus);
         EXPECT_EQ(a.right_flap.user_override, true);
       }},
      {"edit history", nullptr, ctl::EditHistory{"m_kira", anchor},
       [anchor](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // EditHistory stores which message's history to show and where to anchor it.
         EXPECT_EQ(a.history_target, "m_kira");
         EXPECT_EQ(a.history_anchor, anchor);
       }},
      {"edit save",
       [](ChatApp& a, WorkspaceDoc& d) {
         // The setup starts the edit and then replaces the field's text, so the save has a change
         // to write.
         begin_edit(a, d);
         a.edit_field.set_text("Changed.");
       },
       ctl::EditSave{},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // The save writes the new text and the edited flag, ends the edit, empties the field and
         // moves focus back to the main composer.
         EXPECT_EQ(t.message("c_crit", "m_me2")->text, "Changed.");
         EXPECT_TRUE(t.message("c_crit", "m_me2")->edited);
         EXPECT_FALSE(a.edit_target);
         EXPECT_EQ(a.edit_field.text(), "");
         EXPECT_TRUE(a.composer.focused());
       }},
      {"an empty edit changes nothing and ends the edit",
       [](ChatApp& a, WorkspaceDoc& d) {
         begin_edit(a, d);
         // An edit made only of white space is dropped: the message keeps its text and stays
         // unedited, yet the edit still ends. A blank Send keeps its draft instead.
         a.edit_field.set_text("  \n");
       },
       ctl::EditSave{},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         EXPECT_FALSE(t.message("c_crit", "m_me2")->edited);
         EXPECT_FALSE(a.edit_target);
       }},
      {"edit cancel",
       [](ChatApp& a, WorkspaceDoc& d) {
         begin_edit(a, d);
         a.edit_field.set_text("Changed.");
       },
       ctl::EditCancel{},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // Cancel discards the typed text without writing to the message.
         EXPECT_FALSE(t.message("c_crit", "m_me2")->edited);
         EXPECT_FALSE(a.edit_target);
         EXPECT_EQ(a.edit_field.text(), "");
       }},
      {"emoji choice reacts to the picker's message",
       [](ChatApp& a, WorkspaceDoc&) {
         // With a picker target set, the chosen emoji becomes a reaction on that message, and the
         // picker closes and forgets its target.
         a.emoji_picker_open = true;
         a.emoji_picker_target = "m_open";
       },
       ctl::EmojiChoice{"🚀"},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         EXPECT_TRUE(t.reacted("m_open", "🚀"));
         EXPECT_FALSE(a.emoji_picker_open);
         EXPECT_FALSE(a.emoji_picker_target);
       }},
      {"emoji choice without a target goes into the composer and its draft",
       [](ChatApp& a, WorkspaceDoc&) { a.emoji_picker_open = true; }, ctl::EmojiChoice{"🚀"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         // With no target, the emoji goes both to the current conversation's draft in the document
         // and to the composer field.
         EXPECT_EQ(read_draft(d, "c_crit"), "🚀");
         EXPECT_EQ(a.composer.text(), "🚀");
         EXPECT_FALSE(a.emoji_picker_open);
       }},
      {"emoji choice while editing goes into the edit field only", begin_edit,
       ctl::EmojiChoice{"🚀"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         // The edit field already holds m_me2's text, hence ends_with. The channel draft stays
         // empty because the emoji goes to the edit only.
         EXPECT_TRUE(a.edit_field.text().ends_with("🚀"));
         EXPECT_EQ(read_draft(d, "c_crit"), "");
       }},
      {"focus thread", nullptr, ctl::FocusThread{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // Focus moves to the thread composer, and the main composer loses it.
         EXPECT_TRUE(a.thread_focus);
         EXPECT_TRUE(a.thread_composer.focused());
         EXPECT_FALSE(a.composer.focused());
       }},
      {"focus main", [](ChatApp& a, WorkspaceDoc&) { a.thread_focus = true; }, ctl::FocusMain{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // FocusMain reverses FocusThread: thread focus ends and the main composer is focused.
         EXPECT_FALSE(a.thread_focus);
         EXPECT_TRUE(a.composer.focused());
       }},
      {"send from the main composer",
       [](ChatApp& a, WorkspaceDoc& d) {
         // The draft has a mention and a line break. The scroll is moved away from the latest
         // message and follow_latest is switched off, so the check can see that the send resets
         // both.
         set_draft(d, "c_crit", "hi @Lena Brook\nsecond line");
         a.scroll_offset = 120;
         a.follow_latest = false;
       },
       ctl::Send{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         const auto msgs = read_messages(d, "c_crit");
         const Message& m = msgs.back();
         EXPECT_EQ(m.text, "hi @Lena Brook\nsecond line");
         EXPECT_EQ(m.author, "u_me");
         EXPECT_FALSE(m.parent);
         ASSERT_EQ(m.mentions.size(), 1u);
         EXPECT_EQ(m.mentions[0].user, "u_lena");
         // The mention resolves "@Lena Brook" to u_lena. Its start of 3 is the byte offset of '@'
         // after "hi ".
         EXPECT_EQ(m.mentions[0].start, 3u);
         EXPECT_EQ(read_draft(d, "c_crit"), "");
         // A send from the main composer scrolls back to the newest message and resumes following
         // it.
         EXPECT_EQ(a.scroll_offset, 0.0);
         EXPECT_TRUE(a.follow_latest);
       }},
      {"send from the thread composer keeps the list where it is",
       [](ChatApp& a, WorkspaceDoc& d) {
         a.thread_focus = true;
         // A thread draft's key is the channel id, then "::t::", then the parent message id.
         set_draft(d, "c_crit::t::m_concept", "a reply");
         a.scroll_offset = 120;
       },
       ctl::Send{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         // The reply is stored in the channel's message list with its parent set. The scroll
         // offset is not touched for thread sends.
         const Message m = read_messages(d, "c_crit").back();
         EXPECT_EQ(m.text, "a reply");
         EXPECT_EQ(m.parent, "m_concept");
         EXPECT_EQ(read_draft(d, "c_crit::t::m_concept"), "");
         EXPECT_EQ(a.scroll_offset, 120.0);
       }},
      {"send with a blank draft sends nothing and keeps it",
       [](ChatApp&, WorkspaceDoc& d) { set_draft(d, "c_crit", " \n "); }, ctl::Send{},
       [](DemoApp&, ChatApp&, WorkspaceDoc& d) {
         // The demo's c_crit holds 11 messages, so an unchanged count means nothing was sent. The
         // draft keeps its blank text.
         EXPECT_EQ(read_messages(d, "c_crit").size(), 11u);
         EXPECT_EQ(read_draft(d, "c_crit"), " \n ");
       }},
      // No-break and ideographic spaces are white space too.
      {"send with a draft of wide and no-break spaces sends nothing",
       [](ChatApp&, WorkspaceDoc& d) { set_draft(d, "c_crit", "\u00A0\u3000\u2007 "); },
       ctl::Send{},
       [](DemoApp&, ChatApp&, WorkspaceDoc& d) {
         // These characters count as white space, so the same rule as the blank draft applies.
         EXPECT_EQ(read_messages(d, "c_crit").size(), 11u);
         EXPECT_EQ(read_draft(d, "c_crit"), "\u00A0\u3000\u2007 ");
       }},
      {"jump to latest",
       [](ChatApp& a, WorkspaceDoc&) {
         // The setup scrolls up and stops following, so the jump has something to reset.
         a.scroll_offset = 300;
         a.follow_latest = false;
       },
       ctl::JumpToLatest{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_EQ(a.scroll_offset, 0.0);
         EXPECT_TRUE(a.follow_latest);
       }},
      {"composer emoji opens the picker without a target",
       [](ChatApp& a, WorkspaceDoc&) { a.emoji_picker_target = "m_open"; },
       ctl::ComposerEmoji{anchor},
       [anchor](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_TRUE(a.emoji_picker_open);
         EXPECT_FALSE(a.emoji_picker_target);
         EXPECT_EQ(a.emoji_picker_anchor, anchor);
       }},
      {"attach starts a picker scan", [](ChatApp& a, WorkspaceDoc&) { a.emoji_picker_open = true; },
       ctl::Attach{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // Attach opens the attachment picker and closes the emoji picker. It takes its request id
         // from next_picker_request: the scan gets 0 and the counter moves to 1.
         EXPECT_TRUE(a.attachment_picker_open);
         EXPECT_FALSE(a.emoji_picker_open);
         EXPECT_EQ(a.picker_request, 0u);
         EXPECT_EQ(a.next_picker_request, 1u);
         EXPECT_EQ(a.attachment_status, "Loading attachments\xE2\x80\xA6");
       }},
      {"attach with an exhausted request counter",
       [](ChatApp& a, WorkspaceDoc&) {
         // With the counter at its maximum, taking an id would overflow. The control is refused
         // instead: no picker, no request, and an explanatory status.
         a.next_picker_request = std::numeric_limits<std::uint64_t>::max();
       },
       ctl::Attach{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_FALSE(a.attachment_picker_open);
         EXPECT_FALSE(a.picker_request);
         EXPECT_EQ(a.attachment_status, "Attachment picker unavailable: request counter exhausted");
       }},
      {"attach pick starts an import into the current channel", nullptr,
       ctl::AttachPick{"/nonexistent/file.txt"},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // A pick queues an import for the current channel even for a path that does not exist.
         // Nothing here waits for the file.
         ASSERT_TRUE(a.pending_import);
         EXPECT_EQ(a.pending_import->channel, "c_crit");
       }},
      {"start call joins the first voice channel", nullptr, ctl::StartCall{},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // In ws_acme, StartCall joins c_standup.
         EXPECT_EQ(a.call.channel, "c_standup");
         EXPECT_TRUE(t.in_call("c_standup"));
       }},
      {"start call without a voice channel creates \"Voice\"",
       [](ChatApp& a, WorkspaceDoc&) {
         // ws_jam's current channel is c_ideas, and the row expects StartCall to create a voice
         // channel there.
         a.current_workspace = "ws_jam";
         a.current_channel = "c_ideas";
       },
       ctl::StartCall{},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // The created channel is named "Voice", lies outside any category (the category is empty)
         // and is joined at once.
         const auto voice = t.channel_named("Voice");
         ASSERT_TRUE(voice);
         EXPECT_EQ(voice->kind, ChannelKind::Voice);
         EXPECT_EQ(voice->workspace, "ws_jam");
         EXPECT_EQ(voice->category, "");
         EXPECT_EQ(a.call.channel, voice->id);
         EXPECT_TRUE(t.in_call(voice->id));
       }},
      {"start call in a call expands it",
       [](ChatApp& a, WorkspaceDoc& d) { a.join_voice_channel("c_standup", d); }, ctl::StartCall{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // While in a call, StartCall expands the call view and stays in the same room.
         EXPECT_TRUE(a.call.expanded);
         EXPECT_EQ(a.call.channel, "c_standup");
       }},
      {"close thread", [](ChatApp& a, WorkspaceDoc&) { a.thread_focus = true; }, ctl::CloseThread{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_FALSE(a.open_thread);
         EXPECT_FALSE(a.thread_focus);
       }},
      {"participants toggle", nullptr, ctl::CallParticipantsToggle{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) { EXPECT_FALSE(a.call.participants_open); }},
      {"audio only announces the camera off",
       [](ChatApp& a, WorkspaceDoc& d) { a.join_voice_channel("c_huddle", d); },
       ctl::CallAudioOnly{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc& d) {
         // Audio-only turns the camera off locally and publishes audio_only on u_me's participant
         // entry in the document.
         EXPECT_TRUE(a.call.camera_off);
         const auto me = my_entry(d, "c_huddle");
         ASSERT_TRUE(me);
         EXPECT_TRUE(me->audio_only);
       }},
      {"share screen outside a call does nothing", nullptr, ctl::CallShareScreen{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // Outside a call, share screen changes nothing and asks for no relayout. The next row
         // shows that expand behaves differently.
         EXPECT_FALSE(a.call.sharing_screen);
         EXPECT_FALSE(a.relayout_requested);
       }},
      {"expand outside a call", nullptr, ctl::CallExpand{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // Expand works without a call: it sets expanded and requests a relayout.
         EXPECT_TRUE(a.call.expanded);
         EXPECT_TRUE(a.relayout_requested);
       }},
      {"leave", [](ChatApp& a, WorkspaceDoc& d) { a.join_voice_channel("c_huddle", d); },
       ctl::CallLeave{},
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // Leaving clears joined, removes u_me from the room and records the Leave cue.
         EXPECT_FALSE(a.call.joined);
         EXPECT_FALSE(t.in_call("c_huddle"));
         EXPECT_EQ(a.call.last_cue, Cue::Leave);
       }},
      {"leave outside a call does nothing", nullptr, ctl::CallLeave{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) { EXPECT_FALSE(a.call.last_cue); }},
      {"toggle navigation", nullptr, ctl::ToggleLeftFlap{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) { EXPECT_EQ(a.left_flap.user_override, false); }},
      {"toggle details", nullptr, ctl::ToggleRightFlap{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) { EXPECT_EQ(a.right_flap.user_override, true); }},
      {"dismiss closes the attachment picker first",
       [](ChatApp& a, WorkspaceDoc&) {
         // Dismiss closes one layer per run, and the attachment picker comes first. The emoji
         // picker is left for a later dismiss.
         a.attachment_picker_open = true;
         a.emoji_picker_open = true;
       },
       ctl::Dismiss{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_FALSE(a.attachment_picker_open);
         EXPECT_TRUE(a.emoji_picker_open);
       }},
      {"dismiss then closes the emoji picker and the history",
       [](ChatApp& a, WorkspaceDoc&) {
         // With the emoji picker topmost, dismiss closes it and clears its target. The edit
         // history stays for another dismiss.
         a.emoji_picker_open = true;
         a.emoji_picker_target = "m_open";
         a.history_target = "m_kira";
       },
       ctl::Dismiss{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_FALSE(a.emoji_picker_open);
         EXPECT_FALSE(a.emoji_picker_target);
         EXPECT_EQ(a.history_target, "m_kira");
       }},
      {"dismiss closes the compact sidebar",
       [](ChatApp& a, WorkspaceDoc&) {
         // In compact layout with the sidebar overridden open, dismiss closes it by setting the
         // override to false.
         a.left_compact = true;
         a.left_flap.user_override = true;
       },
       ctl::Dismiss{},
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) { EXPECT_EQ(a.left_flap.user_override, false); }},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    DemoApp t;
    ChatApp& a = *t.app;
    // A navigation highlight is set before each row, so the shared checks below prove that every
    // control clears it, whatever the row does.
    a.revealed_message = "m_open";
    a.reveal_pending = true;
    // A null setup step means the row runs on the demo state as built.
    if (c.before) c.before(a, t.doc);
    t.run(c.control);
    // Every command ends the navigation highlight and closes the menu.
    EXPECT_FALSE(a.revealed_message);
    EXPECT_FALSE(a.reveal_pending);
    EXPECT_FALSE(a.context_menu);
    c.check(t, a, t.doc);
  }
}

// One row of the menu table: the target the menu was opened on, the chosen item, and the check run
// afterwards.
struct MenuCase {
  std::string name;
  MenuTarget target;
  MenuItemKind kind;
  std::function<void(DemoApp&, ChatApp&, WorkspaceDoc&)> check;
};

// Items are applied directly through apply_menu_item on a fresh DemoApp per row, without first
// opening a context menu.
TEST(CommandTable, EveryMenuItem) {
  using K = MenuItemKind;
  const std::vector<MenuCase> cases = {
      {"delete the open channel", menu::Channel{"c_crit"}, K::Delete,
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // c_crit is the channel named design-crit and is open in the demo. Deleting it removes it
         // and moves the view to another channel.
         EXPECT_FALSE(t.channel_named("design-crit"));
         EXPECT_NE(a.current_channel, "c_crit");
       }},
      {"archive the open channel", menu::Channel{"c_crit"}, K::ArchiveUnarchive,
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         // Archiving keeps the channel but marks it archived, and it too moves the view off the
         // open channel.
         EXPECT_TRUE(t.channel_named("design-crit")->archived);
         EXPECT_NE(a.current_channel, "c_crit");
       }},
      {"rename a channel", menu::Channel{"c_random"}, K::Rename,
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_EQ(a.rename_target, RenameTarget::channel("c_random"));
         EXPECT_EQ(a.rename_field.text(), "random");
         // The cursor is at 6, the length of "random", so typing continues at the end of the name.
         EXPECT_EQ(a.rename_field.cursor_pos(), 6u);
       }},
      {"move a channel up", menu::Channel{"c_frontend"}, K::MoveUp,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         // Moving frontend up gives it an order below design-crit's, so frontend now comes first.
         EXPECT_LT(t.channel_named("frontend")->order, t.channel_named("design-crit")->order);
       }},
      {"move a channel down", menu::Channel{"c_general"}, K::MoveDown,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         // Moving general down puts it after design-crit.
         EXPECT_GT(t.channel_named("general")->order, t.channel_named("design-crit")->order);
       }},
      {"a message item on a channel does nothing", menu::Channel{"c_general"}, K::PinUnpin,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) { EXPECT_TRUE(t.channel_named("general")); }},
      {"new text channel in a category", menu::Category{"cat_acme_voice"}, K::NewTextChannel,
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         const auto ch = t.channel_named("new-channel");
         ASSERT_TRUE(ch);
         // The category menu's new text channel uses the same default name and immediate rename as
         // the AddChannel control.
         EXPECT_EQ(ch->category, "cat_acme_voice");
         EXPECT_EQ(a.rename_target, RenameTarget::channel(ch->id));
         EXPECT_EQ(a.rename_field.text(), "new-channel");
       }},
      {"new voice channel in a category", menu::Category{"cat_acme_main"}, K::NewVoiceChannel,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         // A new voice channel defaults to "New Voice". Its workspace comes from the category,
         // cat_acme_main in ws_acme.
         const auto ch = t.channel_named("New Voice");
         ASSERT_TRUE(ch);
         EXPECT_EQ(ch->kind, ChannelKind::Voice);
         EXPECT_EQ(ch->workspace, "ws_acme");
       }},
      {"rename a category", menu::Category{"cat_acme_voice"}, K::Rename,
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         EXPECT_EQ(a.rename_target, RenameTarget::category("cat_acme_voice"));
         EXPECT_EQ(a.rename_field.text(), "Voice");
       }},
      {"collapse a category", menu::Category{"cat_acme_voice"}, K::CollapseExpand,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         EXPECT_TRUE(t.category_named("Voice")->collapsed);
       }},
      {"delete a category", menu::Category{"cat_jam_main"}, K::Delete,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         // Deleting a category keeps its channels and leaves them with no category. ideas,
         // formerly in Hangout, has an empty category afterwards.
         EXPECT_FALSE(t.category_named("Hangout"));
         EXPECT_EQ(t.channel_named("ideas")->category, "");
       }},
      {"edit my message", menu::Message{"m_me1"}, K::EditMessage,
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) {
         // The edit field is seeded with the message's current text and gets focus.
         EXPECT_EQ(a.edit_target, "m_me1");
         EXPECT_TRUE(a.edit_field.text().starts_with("Love it."));
         EXPECT_TRUE(a.edit_field.focused());
       }},
      {"edit someone else's message does nothing", menu::Message{"m_open"}, K::EditMessage,
       [](DemoApp&, ChatApp& a, WorkspaceDoc&) { EXPECT_FALSE(a.edit_target); }},
      {"pin", menu::Message{"m_open"}, K::PinUnpin,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) {
         EXPECT_TRUE(t.message("c_crit", "m_open")->pinned);
       }},
      {"delete a message", menu::Message{"m_otto"}, K::DeleteMessage,
       [](DemoApp& t, ChatApp&, WorkspaceDoc&) { EXPECT_FALSE(t.message("c_crit", "m_otto")); }},
      {"new category", menu::Workspace{"ws_zarn"}, K::NewCategory,
       [](DemoApp& t, ChatApp& a, WorkspaceDoc&) {
         const auto cat = t.category_named("New Category");
         ASSERT_TRUE(cat);
         EXPECT_EQ(cat->workspace, "ws_zarn");
         EXPECT_EQ(a.rename_target, RenameTarget::category(cat->id));
         EXPECT_EQ(a.rename_field.text(), "New Category");
       }},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    DemoApp t;
    t.app->apply_menu_item(c.target, c.kind, t.doc);
    c.check(t, *t.app, t.doc);
  }
}

// Fixture that gives the tests below `app`, `doc`, `run` and the lookup helpers on the demo
// workspace.
class CommandsTest : public AppTest {};

// Archiving moves the view off c_crit, so the test reopens c_crit and syncs the composer before
// unarchiving. Unarchiving must then leave the view where it is.
TEST_F(CommandsTest, UnarchivingKeepsTheOpenChannel) {
  app->apply_channel_menu_item("c_crit", MenuItemKind::ArchiveUnarchive, doc);
  app->current_channel = "c_crit";
  app->sync_composer(doc);
  app->apply_channel_menu_item("c_crit", MenuItemKind::ArchiveUnarchive, doc);
  EXPECT_FALSE(channel_named("design-crit")->archived);
  EXPECT_EQ(app->current_channel, "c_crit");
}

TEST_F(CommandsTest, DeletingTheOnlyTextChannelLeavesNoneOpen) {
  app->current_workspace = "ws_jam";
  app->current_channel = "c_ideas";
  // After both ws_jam channels are deleted, no channel of that workspace remains, and
  // current_channel becomes empty instead of pointing at another workspace.
  app->apply_channel_menu_item("c_music", MenuItemKind::Delete, doc);
  app->apply_channel_menu_item("c_ideas", MenuItemKind::Delete, doc);
  EXPECT_EQ(app->current_channel, "");
}

// With a view-only workspace every gated command writes nothing and shows
// nothing.
TEST_F(CommandsTest, RefusedCommandsWriteAndShowNothing) {
  // Each of these would write to the document, open a picker, start a call or queue an import if
  // permitted.
  const std::vector<ChatControl> gated = {
      ctl::CategoryToggle{"cat_acme_main"},
      ctl::AddChannel{"ws_acme", "cat_acme_main"},
      ctl::AddCategory{"ws_acme"},
      ctl::Reaction{"m_open", "🎉"},
      ctl::ComposerEmoji{{1, 2}},
      ctl::Attach{},
      ctl::AttachPick{"/tmp/x.txt"},
      ctl::StartCall{},
      ctl::VoiceChannel{"c_huddle"},
      ctl::Channel{"c_standup"},
      ctl::CallMute{},
      ctl::CallDeafen{},
      ctl::CallAudioOnly{},
      ctl::Send{},
      ctl::EmojiChoice{"👍"},
      ctl::EditSave{},
  };
  // The draft and the edit are set up while writing is still allowed, so the test can show that
  // both survive the refused commands.
  set_draft(doc, "c_crit", "typed but not sent");
  app->sync_composer(doc);
  app->begin_edit_message("m_me2");
  app->permissions = zarn_ui::PermissionContext::view_only();
  // Any write by any gated control would raise the document's op count past this snapshot.
  const auto before_ops = doc.op_count();
  for (const ChatControl& c : gated) {
    SCOPED_TRACE(debug_text(c));
    run(c);
    // The checks run after each control, so the scoped trace names the one that wrote or showed
    // something.
    EXPECT_EQ(doc.op_count(), before_ops);
    EXPECT_FALSE(app->emoji_picker_open);
    EXPECT_FALSE(app->attachment_picker_open);
    EXPECT_FALSE(app->attachment_status);
    EXPECT_FALSE(app->rename_target);
    EXPECT_FALSE(app->call.joined);
    EXPECT_FALSE(app->pending_import);
  }
  // CallMute was refused, so the local mute flag stays off as well.
  EXPECT_FALSE(app->call.muted);
  EXPECT_EQ(read_draft(doc, "c_crit"), "typed but not sent");
  // Editing and renaming cannot start either; the edit begun before stays.
  app->begin_edit_message("m_me1");
  EXPECT_EQ(app->edit_target, "m_me2");
  app->insert_emoji("x", doc);
  EXPECT_EQ(doc.op_count(), before_ops);
}

TEST_F(CommandsTest, MuteAndDeafenInEveryCombination) {
  struct Row {
    bool muted, deafened;
    bool mute_muted, mute_deafened;
    bool deafen_muted, deafen_deafened;
  };
  // Deafening also mutes and undeafening also unmutes, as rows 1 and 3 show. Muting while deafened
  // keeps deafen (row 3). Unmuting while deafened drops both (row 4).
  const Row rows[] = {
      // muted, deafened -> after CallMute -> after CallDeafen
      {false, false, true, false, true, true},
      {true, false, false, false, true, true},
      {false, true, true, true, false, false},
      {true, true, false, false, true, false},
  };
  // Joined once. Every iteration sets both flags directly before its control, so each case starts
  // from its row's state and not from the previous run.
  app->join_voice_channel("c_huddle", doc);
  for (const Row& r : rows) {
    for (bool deafen : {false, true}) {
      app->call.muted = r.muted;
      app->call.deafened = r.deafened;
      run(deafen ? ChatControl{ctl::CallDeafen{}} : ChatControl{ctl::CallMute{}});
      // The trace is set after the run, which is enough because only the expectations that follow
      // need it.
      SCOPED_TRACE(::testing::Message() << r.muted << r.deafened << (deafen ? " deafen" : " mute"));
      EXPECT_EQ(app->call.muted, deafen ? r.deafen_muted : r.mute_muted);
      EXPECT_EQ(app->call.deafened, deafen ? r.deafen_deafened : r.mute_deafened);
      // The participant entry says the same, talking when not muted.
      const auto me = my_entry(doc, "c_huddle");
      ASSERT_TRUE(me);
      EXPECT_EQ(me->muted, app->call.muted);
      EXPECT_EQ(me->deafened, app->call.deafened);
      // The participant entry marks u_me as talking exactly when not muted.
      EXPECT_EQ(me->talking, !app->call.muted);
    }
  }
}

TEST_F(CommandsTest, JoiningAnotherCallLeavesTheFirstBeforeJoining) {
  app->join_voice_channel("c_standup", doc);
  ASSERT_TRUE(in_call("c_standup"));
  std::vector<std::pair<zarn::crdt::WriteInfo::Op, std::string>> writes;
  // The filter returns true, so every write still goes through. It only records each write's op
  // and key in order.
  doc.set_write_filter([&](const zarn::crdt::WriteInfo& w) {
    writes.emplace_back(w.op, std::string(w.key));
    return true;
  });
  run(ctl::VoiceChannel{"c_huddle"});
  doc.set_write_filter(nullptr);
  EXPECT_FALSE(in_call("c_standup"));
  EXPECT_TRUE(in_call("c_huddle"));
  EXPECT_EQ(app->call.channel, "c_huddle");
  // A value equal to writes.size() stands for "not found". The first delete of key u_me is the
  // leave, and the first object put under u_me is the join.
  std::size_t leave = writes.size(), join = writes.size();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].second != "u_me") continue;
    if (writes[i].first == zarn::crdt::WriteInfo::Op::delete_key && leave == writes.size())
      leave = i;
    if (writes[i].first == zarn::crdt::WriteInfo::Op::put_object && join == writes.size()) join = i;
  }
  ASSERT_LT(leave, writes.size());
  ASSERT_LT(join, writes.size());
  // The delete of u_me's entry in the old room comes before the put of the new entry.
  EXPECT_LT(leave, join);
}

// Nothing typed is lost: a message the document refused keeps its draft and
// says why; an edit of a message deleted meanwhile keeps its text.
TEST_F(CommandsTest, RefusedSendKeepsTheDraft) {
  // 65537 bytes, one past the 65,536-byte limit named in the expected message.
  const std::string long_text(65537, 'x');
  set_draft(doc, "c_crit", long_text);
  run(ctl::Send{});
  // The count is unchanged and the draft is intact, so the refused text can still be edited and
  // sent.
  EXPECT_EQ(read_messages(doc, "c_crit").size(), 11u);
  EXPECT_EQ(read_draft(doc, "c_crit"), long_text);
  // The status line above the composer says why (the picker's status is
  // not where anyone looks).
  ASSERT_TRUE(app->shown());
  EXPECT_EQ(app->shown()->text, "Message not sent: it is longer than 65,536 bytes");
  EXPECT_TRUE(app->shown()->failure);
  EXPECT_FALSE(app->attachment_status);

  // The channel is deleted by someone else before the refresh shows it (its
  // main draft goes with it; a thread reply's draft stays).
  app->thread_focus = true;
  set_draft(doc, "c_crit::t::m_concept", "still here");
  // The action is dispatched directly, so the view still points at c_crit when Send runs and must
  // find the channel gone.
  dispatch_chat_action(*app, doc, delete_channel_action("c_crit"));
  run(ctl::Send{});
  // The reply's draft survives, and the status names the missing channel.
  EXPECT_EQ(read_draft(doc, "c_crit::t::m_concept"), "still here");
  ASSERT_TRUE(app->shown());
  EXPECT_EQ(app->shown()->text, "Message not sent: the channel no longer exists");
}

TEST_F(CommandsTest, EditOfADeletedMessageKeepsItsText) {
  app->begin_edit_message("m_me2");
  app->edit_field.set_text("my careful rewrite");
  // The message is deleted after the edit began but before the save.
  dispatch_chat_action(*app, doc, delete_message_action("c_crit", "m_me2"));
  run(ctl::EditSave{});
  // The failed save keeps the edit target and the typed text, so nothing typed is lost.
  EXPECT_EQ(app->edit_target, "m_me2");
  EXPECT_EQ(app->edit_field.text(), "my careful rewrite");
  ASSERT_TRUE(app->shown());
  EXPECT_EQ(app->shown()->text, "Edit not saved: the message no longer exists");
  // Cancelling ends the edit. Being the next action, it also clears the shown refusal.
  run(ctl::EditCancel{});
  EXPECT_FALSE(app->edit_target);
  EXPECT_FALSE(app->shown()) << "the next action clears the refusal";
}

// An edit belongs to its message: moving to another channel or workspace
// ends it, so a later save can never land in the wrong channel.
TEST_F(CommandsTest, NavigationEndsAnOpenEdit) {
  // The edit is set up again before each move. With context_workspace set to ws_zarn,
  // CurrentContext also leaves c_crit.
  const std::vector<ChatControl> moves = {ctl::Channel{"c_general"}, ctl::CurrentContext{}};
  for (const ChatControl& move : moves) {
    SCOPED_TRACE(debug_text(move));
    app->current_workspace = "ws_acme";
    app->context_workspace = "ws_zarn";
    app->current_channel = "c_crit";
    // Any open thread is closed first, so each move starts from the main channel view.
    app->open_thread.reset();
    app->sync_composer(doc);
    app->begin_edit_message("m_me2");
    ASSERT_EQ(app->edit_target, "m_me2");
    app->edit_field.set_text("edited");
    run(move);
    EXPECT_FALSE(app->edit_target);
    EXPECT_EQ(app->edit_field.text(), "");
    // The message stays unedited: the typed text was dropped, not saved.
    EXPECT_FALSE(message("c_crit", "m_me2")->edited);
  }
  // Staying where the message is keeps the edit.
  app->current_workspace = "ws_acme";
  app->current_channel = "c_crit";
  app->sync_composer(doc);
  app->begin_edit_message("m_me2");
  app->edit_field.set_text("edited meanwhile");
  // JumpToLatest does not leave the channel, so the edit survives.
  run(ctl::JumpToLatest{});
  EXPECT_EQ(app->edit_target, "m_me2");
  // Opening, switching and closing a thread keep it too: its message stays in
  // the list.
  for (const ChatControl& c : std::vector<ChatControl>{
           ctl::OpenThread{"m_open"}, ctl::OpenThread{"m_concept"}, ctl::CloseThread{}}) {
    run(c);
    EXPECT_EQ(app->edit_target, "m_me2") << debug_text(c);
    EXPECT_EQ(app->edit_field.text(), "edited meanwhile") << debug_text(c);
  }
}

// Every message can start a thread or get a first reaction; editing,
// pinning and deleting are offered on one's own messages.
TEST_F(CommandsTest, MessageMenuItemsByAuthor) {
  // Builds the menu that a MessageMenu control would open for the message and returns its item
  // kinds in order.
  auto kinds = [&](std::string_view msg) {
    return menu_for_control(*app, ctl::MessageMenu{std::string(msg)}).kinds;
  };
  using K = MenuItemKind;
  // Own messages list the three author items first, then the two items every message gets.
  EXPECT_EQ(kinds("m_me1"), (std::vector<K>{K::EditMessage, K::PinUnpin, K::DeleteMessage,
                                            K::ReplyInThread, K::AddReaction}));
  EXPECT_EQ(kinds("m_open"), (std::vector<K>{K::ReplyInThread, K::AddReaction}));
  EXPECT_EQ(menu_item_label(K::ReplyInThread), "Reply in thread");
  EXPECT_EQ(menu_item_label(K::AddReaction), "Add reaction");

  // Reply in thread opens (never closes) the message's thread with the
  // thread composer in use; Add reaction opens the picker for the message.
  app->apply_menu_item(menu::Message{"m_open"}, K::ReplyInThread, doc);
  EXPECT_EQ(app->open_thread, "m_open");
  EXPECT_TRUE(app->thread_focus);
  // Unlike the OpenThread control, a second Reply in thread keeps the same thread open.
  app->apply_menu_item(menu::Message{"m_open"}, K::ReplyInThread, doc);
  EXPECT_EQ(app->open_thread, "m_open");
  app->apply_menu_item(menu::Message{"m_open"}, K::AddReaction, doc);
  EXPECT_TRUE(app->emoji_picker_open);
  EXPECT_EQ(app->emoji_picker_target, "m_open");
  // The choice reacts on m_open because AddReaction set it as the picker's target.
  run(ctl::EmojiChoice{"🚀"});
  EXPECT_TRUE(reacted("m_open", "🚀"));
}

TEST_F(CommandsTest, CurrentConversationAndReactionToggle) {
  EXPECT_EQ(app->current_conversation_id(), "c_crit");
  app->thread_focus = true;
  // With thread focus and the fixture's open thread m_concept, the conversation is the thread's
  // key. With no open thread, it falls back to the channel even though thread_focus is still true.
  EXPECT_EQ(app->current_conversation_id(), "c_crit::t::m_concept");
  app->open_thread.reset();
  EXPECT_EQ(app->current_conversation_id(), "c_crit");
  // The toggle builds a remove action when u_me has already reacted and an add action otherwise.
  // m_gone is not among the demo's messages, and it still gets an add action.
  EXPECT_EQ(app->reaction_toggle_action("m_open", "🎉"),
            remove_reaction_action("c_crit", "m_open", "🎉", "u_me"));
  EXPECT_EQ(app->reaction_toggle_action("m_open", "👀"),
            add_reaction_action("c_crit", "m_open", "👀", "u_me"));
  EXPECT_EQ(app->reaction_toggle_action("m_gone", "🎉"),
            add_reaction_action("c_crit", "m_gone", "🎉", "u_me"));
}

}  // namespace
}  // namespace chat::testing
