/*
 * Drives ChatApp::sync, the per-frame step that reconciles the app with a WorkspaceDoc. One-shot
 * inputs must act on exactly one frame: pending leaves, host offers, the share flag, and import or
 * picker answers sent through their senders. Document changes made elsewhere must be followed: a
 * deleted thread root or workspace, a moved read mark, a removed participant entry. Tests build on
 * demo_doc after one sync, or on an empty document for seeding. The call's host link, the action
 * host and attachment_status are the state the checks read.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/tests/app_test_support.hpp"
#include "app/tests/fake_screen_picker.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"

using namespace chat;
using chat::testing::demo_doc;
using chat::testing::remove_workspace;

namespace {

// A 64-character hex string that the document accepts as a blob id, unlike "not-a-blob-id" below.
constexpr const char* kBlob = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The expected huddle call in ws_acme/c_huddle; cases change single media or control flags on
// copies of it.
ChatCallContinuation huddle_continuation() {
  return ChatCallContinuation{"ws_acme", "c_huddle", RealtimeMediaFacets{true, true, false, false},
                              RealtimeControlIntent{false, false, false, true}};
}

// Copies every field of the continuation into an offer, so the offer matches the expected
// continuation unless the caller changes one.
OfferRecord offer_of(const ChatCallContinuation& c, std::string token) {
  return OfferRecord{std::move(token), c.workspace_id, c.channel_id, c.media, c.controls};
}

// The answer and the attachment both carry the request number, which sync compares with the import
// it is waiting for.
ImportAnswer imported(std::uint64_t request, std::string blob = kBlob) {
  return ImportAnswer{request,
                      ImportedAttachment{"notes.txt", std::move(blob), request, 42, 0, 0, false}};
}

// Decodes the last dispatched action's payload as ChatAction JSON and returns its variant name; it
// returns empty when there is no action or the payload does not decode.
std::string last_action_name(const ChatApp& app) {
  const auto& a = app.action_host.last_action();
  if (!a) return {};
  auto action = ChatAction::read_json_bytes(
      std::string_view(reinterpret_cast<const char*>(a->payload.data()), a->payload.size()));
  return action ? std::string(action->variant_name()) : std::string();
}

// SetUp runs one sync, so every test starts from the first frame's selection, for example the open
// thread m_concept.
struct SyncFixture : ::testing::Test {
  WorkspaceDoc doc = demo_doc();
  ChatApp app;
  void SetUp() override { app.sync(doc); }
};

// Each one-shot input acts on exactly one frame: the frame after shows its
// effect, and a further frame neither repeats it nor writes anything.
TEST_F(SyncFixture, OneShotInputsActOnOneFrame) {
  struct Case {
    const char* name;
    std::function<void(ChatApp&)> arm;
    std::function<void(const ChatApp&)> after_first;
  };
  // Each case arms one input, then checks the first frame's effect; the loop then checks that a
  // further frame repeats nothing.
  const Case cases[] = {
      {"pending leave outside a call is dropped",
       [](ChatApp& a) { a.call.host_link.pending_leave = "tok"; },
       [](const ChatApp& a) {
         EXPECT_FALSE(a.call.host_link.pending_leave.has_value());
         EXPECT_FALSE(a.call.joined);
       }},
      {"pending leave in a call leaves it",
       [](ChatApp& a) {
         a.call.enter_call("c_huddle");
         a.call.host_link.pending_leave = "tok";
       },
       [](const ChatApp& a) {
         EXPECT_FALSE(a.call.joined);
         EXPECT_EQ(last_action_name(a), "LeaveCall");
       }},
      {"offer with a refused screen share declines once",
       [](ChatApp& a) {
         // The fake picker answers at once, and here that refuses the screen share, so a single
         // MediaDecline carrying the offer's token goes out.
         chat::testing::install_fake_picker(a, /*answer_at_once=*/true);
         ChatCallContinuation c = huddle_continuation();
         c.media.screen_share = true;
         a.call.host_link.expected_continuation = c;
         a.call.host_link.pending_offer = offer_of(c, "tok-screen");
         a.call.host_link.offer_ready = true;
       },
       [](const ChatApp& a) {
         EXPECT_FALSE(a.call.joined);
         ASSERT_EQ(a.call.host_link.outbox.size(), 1u);
         EXPECT_EQ(a.call.host_link.outbox[0].kind, zarn_ui::host_message::kMedia);
         const auto* media =
             std::get_if<zarn_ui::MediaPayload>(&a.call.host_link.outbox[0].payload);
         ASSERT_NE(media, nullptr);
         const auto* decline = std::get_if<zarn_ui::MediaDecline>(media);
         ASSERT_NE(decline, nullptr);
         EXPECT_EQ(decline->token, "tok-screen");
         EXPECT_FALSE(a.call.host_link.pending_offer.has_value());
       }},
      {"offer differing only in share_audio_muted is ignored",
       [](ChatApp& a) {
         // Only share_audio_muted differs, which is enough to stop adoption. The offer stays
         // pending without being declined, and offer_ready is cleared so later frames do not
         // examine it again.
         ChatCallContinuation c = huddle_continuation();
         a.call.host_link.expected_continuation = c;
         c.controls.share_audio_muted = !c.controls.share_audio_muted;
         a.call.host_link.pending_offer = offer_of(c, "tok-x");
         a.call.host_link.offer_ready = true;
       },
       [](const ChatApp& a) {
         EXPECT_FALSE(a.call.joined);
         EXPECT_TRUE(a.call.host_link.outbox.empty());
         EXPECT_TRUE(a.call.host_link.pending_offer.has_value());
         EXPECT_FALSE(a.call.host_link.offer_ready);
       }},
      {"matching offer is adopted",
       [](ChatApp& a) {
         ChatCallContinuation c = huddle_continuation();
         // The offer's microphone_muted control becomes call.muted once the offer is adopted.
         c.controls.microphone_muted = true;
         a.call.host_link.expected_continuation = c;
         a.call.host_link.pending_offer = offer_of(c, "tok-ok");
         a.call.host_link.offer_ready = true;
       },
       [](const ChatApp& a) {
         EXPECT_TRUE(a.call.joined);
         EXPECT_EQ(a.call.channel, "c_huddle");
         EXPECT_TRUE(a.call.muted);
         EXPECT_FALSE(a.call.camera_off);
         EXPECT_EQ(a.call.host_link.host_request, "tok-ok");
         EXPECT_TRUE(a.call.host_link.reannounce);
       }},
      {"share announcement",
       [](ChatApp& a) {
         a.call.enter_call("c_huddle");
         a.presenting_changed = true;
       },
       [](const ChatApp& a) {
         EXPECT_FALSE(a.presenting_changed);
         EXPECT_TRUE(a.relayout_requested);
         EXPECT_EQ(last_action_name(a), "SetScreenShare");
       }},
      {"import answered after a second request is stale",
       [](ChatApp& a) {
         // Request 0 is answered while request 1 is awaited, so the answer is discarded and the
         // newer import stays pending.
         a.pending_import = PendingImport{"c_crit", "u_me"};
         a.pending_import_request = 1;
         ASSERT_TRUE(a.import_result_sender.try_send(imported(0)).has_value());
       },
       [](const ChatApp& a) {
         EXPECT_EQ(a.attachment_status, "Attachment import discarded: stale result");
         EXPECT_TRUE(a.pending_import.has_value());
         EXPECT_EQ(a.pending_import_request, 1u);
       }},
      {"picker answered after it was closed",
       [](ChatApp& a) {
         // Request 3 is answered after the picker closed: the old listing is kept and the request
         // is cleared.
         a.attachment_listing = {PickerEntry{"/x/old.png", "old.png", 1, false}};
         a.picker_request = 3;
         a.attachment_picker_open = false;
         ASSERT_TRUE(a.picker_result_sender
                         .try_send(PickerAnswer{3, std::vector<PickerEntry>{PickerEntry{
                                                       "/x/new.png", "new.png", 2, false}}})
                         .has_value());
       },
       [](const ChatApp& a) {
         EXPECT_EQ(a.attachment_status, "Attachment picker cancelled");
         ASSERT_EQ(a.attachment_listing.size(), 1u);
         EXPECT_EQ(a.attachment_listing[0].name, "old.png");
         EXPECT_FALSE(a.picker_request.has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own document and app, so what one case arms cannot leak into the next.
    WorkspaceDoc d = demo_doc();
    ChatApp a;
    a.sync(d);
    c.arm(a);
    a.sync(d);
    c.after_first(a);
    // Nothing of it acts again.
    const auto ops = d.op_count();
    const auto outbox = a.call.host_link.outbox.size();
    const auto status = a.attachment_status;
    a.sync(d);
    EXPECT_EQ(d.op_count(), ops);
    EXPECT_EQ(a.call.host_link.outbox.size(), outbox);
    EXPECT_EQ(a.attachment_status, status);
  }
}

// The pending leave is used up on a frame with no call, so a call entered later is not left.
TEST_F(SyncFixture, PendingLeaveDoesNotLingerToALaterCall) {
  app.call.host_link.pending_leave = "tok";
  app.sync(doc);
  app.call.enter_call("c_huddle");
  app.sync(doc);
  EXPECT_TRUE(app.call.joined);
}

TEST_F(SyncFixture, ThreadWhoseRootWasDeletedCloses) {
  // The fixture's first sync opened the m_concept thread; deleting its root closes the thread and
  // hands focus back to the composer.
  ASSERT_EQ(app.open_thread, "m_concept");
  app.thread_focus = true;
  delete_message(doc, "c_crit", "m_concept");
  app.sync(doc);
  EXPECT_FALSE(app.open_thread.has_value());
  EXPECT_FALSE(app.thread_focus);
  EXPECT_TRUE(app.composer.focused());
}

// With ws_acme gone, both the current and the context workspace move to ws_zarn, and the channel
// moves to c_kernel.
TEST_F(SyncFixture, DeletedWorkspaceMovesToTheFirstRemaining) {
  remove_workspace(doc, "ws_acme");
  app.sync(doc);
  EXPECT_EQ(app.current_workspace, "ws_zarn");
  EXPECT_EQ(app.context_workspace, "ws_zarn");
  EXPECT_EQ(app.current_channel, "c_kernel");
}

TEST_F(SyncFixture, ReadMarkFollowsTheLatestMessage) {
  // After a sync the read mark equals the channel's root message count; it only follows a new
  // message while follow_latest is set.
  EXPECT_EQ(read_mark(doc, "c_crit", "u_me"),
            static_cast<std::int64_t>(root_message_count(doc, "c_crit")));
  send_message(doc, "c_crit", "m_new1", "u_lena", 9, "hello", std::nullopt, std::nullopt, {},
               std::nullopt);
  app.follow_latest = false;
  app.sync(doc);
  EXPECT_LT(read_mark(doc, "c_crit", "u_me"),
            static_cast<std::int64_t>(root_message_count(doc, "c_crit")));
  app.follow_latest = true;
  app.sync(doc);
  EXPECT_EQ(read_mark(doc, "c_crit", "u_me"),
            static_cast<std::int64_t>(root_message_count(doc, "c_crit")));
}

// A finished import says "Attachment shared" only when its message is in the
// document; a message the document dropped is reported as not shared.
TEST_F(SyncFixture, ImportStatusTellsWhetherTheMessageArrived) {
  struct Case {
    const char* channel;
    const char* blob;
    const char* status;
    bool in_doc;
  };
  const Case cases[] = {
      {"c_crit", kBlob, "Attachment shared", true},
      {"c_gone", kBlob, "Attachment could not be shared: conversation no longer exists", false},
      {"c_crit", "not-a-blob-id", "Attachment could not be shared: the message was refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + std::string(" ") + c.blob);
    // The answer carries 7, the request being awaited, so it is never stale. The scroll offset of
    // 120 returns to 0 only when the message reaches the document.
    app.pending_import = PendingImport{c.channel, "u_me"};
    app.pending_import_request = 7;
    app.scroll_offset = 120;
    const auto before = read_messages(doc, c.channel).size();
    ASSERT_TRUE(app.import_result_sender.try_send(imported(7, c.blob)).has_value());
    app.sync(doc);
    EXPECT_EQ(app.attachment_status, c.status);
    EXPECT_EQ(read_messages(doc, c.channel).size(), before + (c.in_doc ? 1 : 0));
    EXPECT_EQ(app.scroll_offset, c.in_doc ? 0.0 : 120.0);
    EXPECT_FALSE(app.pending_import.has_value());
  }
}

// The local call follows its own participant entry: flags changed by someone
// else (a resource action) are taken over; the entry's removal ends the call
// here without dispatching a second LeaveCall.
TEST_F(SyncFixture, LocalCallFollowsItsOwnParticipantEntry) {
  const std::string me = app.local_person.id;
  // The ticket marks this window's own participant entry; an entry carrying another ticket is not
  // followed (see the next test).
  const std::string ticket = app.call.transport->local_ticket();
  app.call.enter_call("c_huddle");
  join_call(doc, "c_huddle", me);
  set_call_ticket(doc, "c_huddle", me, ticket);
  set_call_state(doc, "c_huddle", me, true, false, false, false);
  app.sync(doc);
  ASSERT_TRUE(app.call.joined);
  EXPECT_FALSE(app.call.muted);

  // Muted, deafened and audio-only from outside.
  set_call_state(doc, "c_huddle", me, false, true, true, true);
  // Flags written by someone else replace the local muted, deafened and camera_off values.
  app.sync(doc);
  EXPECT_TRUE(app.call.muted);
  EXPECT_TRUE(app.call.deafened);
  EXPECT_TRUE(app.call.camera_off);

  // This window's own change (written as it makes it) is not undone.
  app.call.muted = false;
  app.call.deafened = false;
  set_call_state(doc, "c_huddle", me, true, false, false, true);
  app.sync(doc);
  EXPECT_FALSE(app.call.muted);
  EXPECT_FALSE(app.call.deafened);

  // The entry is removed elsewhere: the call ends, nothing is dispatched.
  leave_call(doc, "c_huddle", me);
  // The last action and the operation count are noted, to show that the removal dispatches no
  // LeaveCall and writes nothing.
  const auto last = app.action_host.last_action();
  const auto ops = doc.op_count();
  app.sync(doc);
  EXPECT_FALSE(app.call.joined);
  EXPECT_EQ(app.action_host.last_action(), last);
  EXPECT_EQ(doc.op_count(), ops);
  // A further frame keeps the call ended.
  app.sync(doc);
  EXPECT_FALSE(app.call.joined);
}

TEST_F(SyncFixture, AnEntryWithAnotherWindowsTicketIsNotOurs) {
  const std::string me = app.local_person.id;
  app.call.enter_call("c_huddle");
  join_call(doc, "c_huddle", me);
  // The entry holds another window's ticket, so removing it does not end this window's call.
  set_call_ticket(doc, "c_huddle", me, "peer://other-window");
  app.sync(doc);
  leave_call(doc, "c_huddle", me);
  app.sync(doc);
  EXPECT_TRUE(app.call.joined);
}

TEST(SyncSeeding, ScreenshotWidgetsSeedDemoOrHome) {
  {
    // An empty document is seeded with the three demo workspaces and c_crit is selected, unless
    // home_seed asks for the single ws_home workspace with c_general.
    WorkspaceDoc doc;
    ChatApp app;
    app.sync(doc);
    EXPECT_EQ(read_workspaces(doc).size(), 3u);
    EXPECT_EQ(app.current_channel, "c_crit");
  }
  {
    WorkspaceDoc doc;
    ChatApp app;
    app.home_seed = true;
    app.sync(doc);
    const auto ws = read_workspaces(doc);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].id, "ws_home");
    EXPECT_EQ(app.current_workspace, "ws_home");
    EXPECT_EQ(app.current_channel, "c_general");
  }
}

}  // namespace
