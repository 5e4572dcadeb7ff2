// Call continuity with the toolkit's host: the test plays the host, sending
// session signals and hand-off messages and taking what the window sends.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/tests/app_test_support.hpp"
#include "app/tests/fake_screen_picker.hpp"
#include "audio/portal.hpp"
#include "call/host_link.hpp"
#include "doc/readers.hpp"
#include "media/continuity.hpp"

namespace chat {
namespace {

using testing::demo_doc;
using zarn_ui::HostMessage;

// Windows reach each other by ticket: a frame sent goes to the inbox of
// every ticket the sender connected to.
struct Bus {
  std::map<std::string, std::deque<MediaFrame>, std::less<>> inbox;
};

class BusTransport final : public MediaTransport {
 public:
  BusTransport(Bus& bus, std::string ticket) : bus_(bus), ticket_(std::move(ticket)) {}
  std::set<std::string, std::less<>> peers;
  std::vector<MediaKind> published;

  bool is_networked() const override { return true; }
  std::string local_ticket() const override { return ticket_; }
  bool connect(std::string_view ticket) override {
    peers.emplace(ticket);
    return true;
  }
  void publish_kind(MediaKind kind) override { published.push_back(kind); }
  void unpublish_kind(MediaKind) override {}
  void add_participant(MediaParticipant) override {}
  bool send_frame(MediaFrame frame) override {
    for (const std::string& p : peers) bus_.inbox[p].push_back(frame);
    return true;
  }
  std::vector<MediaFrame> drain_received() override {
    auto& q = bus_.inbox[ticket_];
    std::vector<MediaFrame> out(q.begin(), q.end());
    q.clear();
    return out;
  }

 private:
  Bus& bus_;
  std::string ticket_;
};

std::unique_ptr<ChatApp> window(Bus& bus, std::string user, std::string ticket,
                                BusTransport** out = nullptr) {
  auto app = std::make_unique<ChatApp>();
  app->local_person.id = std::move(user);
  auto t = std::make_unique<BusTransport>(bus, std::move(ticket));
  if (out) *out = t.get();
  app->call.transport = std::move(t);
  return app;
}

ChatCallContinuation huddle(bool camera = false) {
  return ChatCallContinuation{"ws_acme", "c_huddle",
                              RealtimeMediaFacets{true, camera, false, false},
                              RealtimeControlIntent{false, !camera, false, true}};
}

HostMessage offer_msg(const ChatCallContinuation& c, std::string token,
                      std::string source = "zarn.chat") {
  return zarn_ui::make_handoff_message(
      "host", 1,
      zarn_ui::MediaOffer{std::move(token), std::move(source), c.channel_id, c.workspace_id,
                          to_host(c.media), to_host(c.controls)});
}
HostMessage session(zarn_ui::SessionSignal::Kind kind, std::string text = {}) {
  return zarn_ui::make_session_message("host", 1, zarn_ui::SessionSignal{kind, std::move(text)});
}
HostMessage handoff(zarn_ui::MediaHandoff h) {
  return zarn_ui::make_handoff_message("host", 1, std::move(h));
}
template <class T>
const T* payload_of(const HostMessage& m) {
  const auto* media = std::get_if<zarn_ui::MediaPayload>(&m.payload);
  return media ? std::get_if<T>(media) : nullptr;
}
zarn_ui::ContinuationPayload raw_payload(std::string_view text, std::uint16_t format = 1) {
  return zarn_ui::ContinuationPayload{std::vector<std::uint8_t>(text.begin(), text.end()), format};
}

class HostLinkFixture : public ::testing::Test {
 protected:
  WorkspaceDoc doc = demo_doc();
  Bus bus;
  std::unique_ptr<ChatApp> app = window(bus, "u_me", "peer://a");
  void SetUp() override { app->sync(doc); }
};

// Which offers are taken: only our own source byte for byte, with a
// workspace, and a valid continuation.
TEST_F(HostLinkFixture, OfferSourceAndValidity) {
  const std::string long_id(257, 'x');
  struct Case {
    const char* name;
    HostMessage message;
    bool taken;
  };
  auto with = [](auto change) {
    ChatCallContinuation c = huddle();
    change(c);
    return c;
  };
  HostMessage no_workspace = offer_msg(huddle(), "t");
  std::get<zarn_ui::MediaOffer>(std::get<zarn_ui::MediaHandoff>(no_workspace.payload))
      .workspace_id.reset();
  const Case cases[] = {
      {"our source", offer_msg(huddle(), "t"), true},
      {"trailing space", offer_msg(huddle(), "t", "zarn.chat "), false},
      {"another application", offer_msg(huddle(), "t", "org.other.app"), false},
      {"empty source", offer_msg(huddle(), "t", ""), false},
      {"no workspace", no_workspace, false},
      {"share audio", offer_msg(with([](auto& c) { c.media.share_audio = true; }), "t"), false},
      {"no microphone", offer_msg(with([](auto& c) { c.media.microphone = false; }), "t"), false},
      {"channel id of 257 bytes", offer_msg(with([&](auto& c) { c.channel_id = long_id; }), "t"),
       false},
      {"workspace id with a slash", offer_msg(with([](auto& c) { c.workspace_id = "ws/x"; }), "t"),
       false},
      {"empty channel id", offer_msg(with([](auto& c) { c.channel_id.clear(); }), "t"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->call.host_link.pending_offer.reset();
    app->handle_incoming(c.message);
    EXPECT_EQ(app->call.host_link.pending_offer.has_value(), c.taken);
  }
  // A refused offer does not replace the one pending.
  app->handle_incoming(offer_msg(huddle(), "first"));
  app->handle_incoming(offer_msg(huddle(), "second", "zarn.chat "));
  EXPECT_EQ(app->call.host_link.pending_offer->token, "first");
}

// A payload is resumed only when it is ours, well formed and names a voice
// channel of the document; anything hostile leaves the window as it was.
TEST_F(HostLinkFixture, ResumeRefusesHostilePayloads) {
  ASSERT_TRUE(app->resume_continuation(encode_continuation(huddle()), doc));
  const auto kept = app->call.host_link.expected_continuation;
  const std::string long_id(257, 'a');
  auto json = [](const ChatCallContinuation& c) {
    std::string s;
    c.write_json(s);
    return s;
  };
  ChatCallContinuation c = huddle();
  struct Case {
    const char* name;
    zarn_ui::ContinuationPayload payload;
  };
  const Case cases[] = {
      {"malformed JSON", raw_payload("{\"workspace_id\":\"ws_acme\",")},
      {"not JSON at all", raw_payload("\xff\xfe")},
      {"empty", raw_payload("")},
      {"unknown key",
       raw_payload(
           R"({"workspace_id":"ws_acme","channel_id":"c_huddle","media":{"microphone":true,"camera":false,"screen_share":false,"share_audio":false},"controls":{"microphone_muted":false,"camera_muted":true,"screen_share_paused":false,"share_audio_muted":true},"version":1})")},
      {"trailing value", raw_payload(json(c) + " {}")},
      {"format marker 2", raw_payload(json(c), 2)},
      {"format marker 0", raw_payload(json(c), 0)},
      {"id of 257 bytes",
       raw_payload(json(ChatCallContinuation{long_id, "c_huddle", c.media, c.controls}))},
      {"id holding a slash",
       raw_payload(json(ChatCallContinuation{"ws_acme", "c/huddle", c.media, c.controls}))},
      {"share audio",
       raw_payload(json(ChatCallContinuation{
           "ws_acme", "c_huddle", RealtimeMediaFacets{true, false, false, true}, c.controls}))},
      {"a text channel",
       raw_payload(json(ChatCallContinuation{"ws_acme", "c_crit", c.media, c.controls}))},
      {"a channel of another workspace",
       raw_payload(json(ChatCallContinuation{"ws_other", "c_huddle", c.media, c.controls}))},
      {"no such channel",
       raw_payload(json(ChatCallContinuation{"ws_acme", "c_nowhere", c.media, c.controls}))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto ops = doc.op_count();
    EXPECT_FALSE(app->resume_continuation(k.payload, doc));
    EXPECT_EQ(app->call.host_link.expected_continuation, kept);
    EXPECT_EQ(doc.op_count(), ops);
    EXPECT_FALSE(app->call.joined);
  }
}

// Export gives the joined call, with format marker 1, and nothing otherwise.
TEST_F(HostLinkFixture, ExportFollowsTheJoinedCall) {
  EXPECT_FALSE(app->export_continuation().has_value());  // not in a call
  app->join_voice_channel("c_huddle", doc);
  app->sync(doc);
  const auto payload = app->export_continuation();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->format, 1);
  const std::string text(payload->bytes.begin(), payload->bytes.end());
  EXPECT_EQ(
      text,
      R"({"workspace_id":"ws_acme","channel_id":"c_huddle","media":{"microphone":true,"camera":true,"screen_share":false,"share_audio":false},"controls":{"microphone_muted":false,"camera_muted":false,"screen_share_paused":false,"share_audio_muted":true}})");

  // The call channel gone from the channel list (a text channel by id here).
  app->call.channel = "c_crit";
  EXPECT_FALSE(app->export_continuation().has_value());
  app->call.channel = "c_gone";
  EXPECT_FALSE(app->export_continuation().has_value());
  EXPECT_FALSE(current_call_continuation(*app).has_value());
}

// The announce goes out once per call until the host resets it; messages
// carry consecutive ids from 1.
TEST_F(HostLinkFixture, AnnounceOnceAndConsecutiveIds) {
  EXPECT_TRUE(app->take_outgoing().empty());
  app->join_voice_channel("c_huddle", doc);
  app->sync(doc);
  auto out = app->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, zarn_ui::host_message::kMedia);
  EXPECT_EQ(out[0].sender, "so.zarn.chat");
  EXPECT_EQ(out[0].id, 1u);
  const auto* announce = payload_of<zarn_ui::MediaAnnounce>(out[0]);
  ASSERT_NE(announce, nullptr);
  EXPECT_EQ(*announce, host_media_record(huddle(true)));
  EXPECT_EQ(announce->source, "zarn.chat");
  EXPECT_TRUE(app->take_outgoing().empty());

  using S = zarn_ui::SessionSignal;
  for (S::Kind k : {S::kReset, S::kReannounce}) {
    app->handle_incoming(session(k));
    out = app->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
  }
  EXPECT_EQ(out[0].id, 3u);
  for (S::Kind k : {S::kFocus, S::kBlur}) {
    app->handle_incoming(session(k));
    EXPECT_TRUE(app->take_outgoing().empty());
  }
  // A host request silences the announcement while it lasts.
  app->handle_incoming(session(S::kRequest, "req"));
  EXPECT_EQ(app->call.host_link.host_request, "req");
  EXPECT_TRUE(app->take_outgoing().empty());
  app->handle_incoming(handoff(zarn_ui::MediaRequestEnded{"other"}));
  EXPECT_TRUE(app->call.host_link.host_request.has_value());
  app->handle_incoming(handoff(zarn_ui::MediaRequestEnded{"req"}));
  EXPECT_FALSE(app->call.host_link.host_request.has_value());
  out = app->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 4u);

  // The counter saturates instead of wrapping.
  app->call.host_link.message_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(new_host_message(app->call.host_link, zarn_ui::MediaDecline{"x"}).id,
            std::numeric_limits<std::uint64_t>::max());
}

// Requests that name a token act only when it is the host's current request;
// a confirmation request is accepted only for the pending offer as handed in.
TEST_F(HostLinkFixture, TokensAndConfirmationRequests) {
  using S = zarn_ui::SessionSignal;
  app->handle_incoming(handoff(zarn_ui::MediaLeaveRequest{"req"}));
  app->handle_incoming(offer_msg(huddle(), "tok"));
  app->handle_incoming(handoff(zarn_ui::MediaOfferWithdrawn{"req"}));
  EXPECT_FALSE(app->call.host_link.pending_leave.has_value());
  EXPECT_TRUE(app->call.host_link.pending_offer.has_value());

  // Confirmation requests before the continuation was handed in: no accept.
  app->handle_incoming(handoff(zarn_ui::MediaConfirmRequest{"tok", {"Move the call here?"}}));
  EXPECT_TRUE(app->take_outgoing().empty());
  ASSERT_TRUE(app->resume_continuation(encode_continuation(huddle()), doc));
  struct Case {
    const char* name;
    zarn_ui::MediaConfirmRequest request;
    bool accepted;
  };
  const Case cases[] = {
      {"another token", {"tok2", {"a"}}, false},
      {"no texts", {"tok", {}}, false},
      {"matching", {"tok", {"Move the call here?", "Call in Huddle"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->handle_incoming(handoff(c.request));
    const auto out = app->take_outgoing();
    ASSERT_EQ(out.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      const auto* accept = payload_of<zarn_ui::MediaAccept>(out[0]);
      ASSERT_NE(accept, nullptr);
      EXPECT_EQ(accept->token, "tok");
      EXPECT_EQ(accept->texts, c.request.texts);
    }
  }

  app->handle_incoming(session(S::kRequest, "req"));
  app->handle_incoming(handoff(zarn_ui::MediaLeaveRequest{"req"}));
  EXPECT_EQ(app->call.host_link.pending_leave, "req");
  app->handle_incoming(handoff(zarn_ui::MediaOfferWithdrawn{"req"}));
  EXPECT_FALSE(app->call.host_link.pending_offer.has_value());
  // Other kinds of message change nothing.
  app->handle_incoming(zarn_ui::make_media_message("host", 9, zarn_ui::MediaDecline{"req"}));
  app->handle_incoming(HostMessage{});
  EXPECT_EQ(app->call.host_link.host_request, "req");
}

// A desktop portal stand-in: the request is taken (or refused) and the
// person cancels the dialog.
class CancellingPicker final : public ScreenSourcePicker {
 public:
  explicit CancellingPicker(bool takes_requests) : takes_(takes_requests) {}
  bool request() override {
    asked_ = takes_;
    return takes_;
  }
  bool pending() const override { return asked_; }
  std::optional<ScreenSourceAnswer> take_answer() override {
    if (!std::exchange(asked_, false)) return std::nullopt;
    return ScreenSourceAnswer{};
  }

 private:
  bool takes_;
  bool asked_ = false;
};

// An offer that asks for a screen share which does not start leaves the call
// out and sends one decline, whether the dialog was cancelled or could not
// even be asked.
TEST_F(HostLinkFixture, RefusedScreenShareDeclinesOnce) {
  for (const bool dialog_shown : {true, false}) {
    SCOPED_TRACE(dialog_shown ? "cancelled in the dialog" : "no dialog");
    app = window(bus, "u_me", "peer://a");
    app->sync(doc);
    app->call.screen_source_picker =
        Owned<ScreenSourcePicker>(std::make_unique<CancellingPicker>(dialog_shown));
    ChatCallContinuation c = huddle();
    c.media.screen_share = true;
    ASSERT_TRUE(app->resume_continuation(encode_continuation(c), doc));
    app->handle_incoming(offer_msg(c, "tok"));
    app->handle_incoming(session(zarn_ui::SessionSignal::kOfferReady));
    for (int i = 0; i < 3; ++i) app->sync(doc);
    EXPECT_FALSE(app->call.joined);
    EXPECT_FALSE(app->call.host_link.pending_offer.has_value());
    const auto out = app->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    const auto* decline = payload_of<zarn_ui::MediaDecline>(out[0]);
    ASSERT_NE(decline, nullptr);
    EXPECT_EQ(decline->token, "tok");
    // Nothing of the refused call reached the document.
    for (const CallParticipant& p : read_call_participants(doc, "c_huddle")) {
      EXPECT_NE(p.user, "u_me");
    }
  }
}

// The offer a screen request was made for may change while the desktop's
// dialog is open: replaced by another offer, or no longer matching the
// continuation the host handed in. The share's answer then takes no call
// over: the share stops, the awaited offer is declined and a newer pending
// offer stays for its own adoption.
TEST_F(HostLinkFixture, AnOfferChangedWhileTheScreenDialogIsOpenIsNotJoined) {
  enum class Change { replaced, continuation_moved };
  for (const Change change : {Change::replaced, Change::continuation_moved}) {
    SCOPED_TRACE(change == Change::replaced ? "replaced" : "continuation moved");
    app = window(bus, "u_me", "peer://a");
    app->sync(doc);
    auto picker = testing::install_fake_picker(*app);
    ChatCallContinuation c = huddle();
    c.media.screen_share = true;
    ASSERT_TRUE(app->resume_continuation(encode_continuation(c), doc));
    app->handle_incoming(offer_msg(c, "tok-a"));
    app->handle_incoming(session(zarn_ui::SessionSignal::kOfferReady));
    app->sync(doc);
    ASSERT_EQ(picker->requests, 1);
    ASSERT_TRUE(app->call.offer_awaits_screen.has_value());

    ChatCallContinuation other = huddle(true);
    if (change == Change::replaced) {
      app->handle_incoming(offer_msg(other, "tok-b"));
    } else {
      ASSERT_TRUE(app->resume_continuation(encode_continuation(other), doc));
    }
    settle_screen_offer(*app, /*shared=*/true, doc);
    EXPECT_FALSE(app->call.joined);
    EXPECT_FALSE(app->call.offer_awaits_screen.has_value());
    const auto out = app->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    const auto* decline = payload_of<zarn_ui::MediaDecline>(out[0]);
    ASSERT_NE(decline, nullptr);
    EXPECT_EQ(decline->token, "tok-a");
    if (change == Change::replaced) {
      ASSERT_TRUE(app->call.host_link.pending_offer.has_value());
      EXPECT_EQ(app->call.host_link.pending_offer->token, "tok-b");
    } else {
      EXPECT_FALSE(app->call.host_link.pending_offer.has_value());
    }
    for (const CallParticipant& p : read_call_participants(doc, "c_huddle")) {
      EXPECT_NE(p.user, "u_me");
    }
  }
}

// A window that may not edit the workspace cannot join a call by the
// normal join, nor by taking one over: the offer is declined and nothing is
// written to the document.
TEST_F(HostLinkFixture, WithoutEditPermissionAnOfferIsDeclinedAndNothingWritten) {
  app->permissions = zarn_ui::PermissionContext::view_only();
  const ChatCallContinuation c = huddle();
  ASSERT_TRUE(app->resume_continuation(encode_continuation(c), doc));
  app->handle_incoming(offer_msg(c, "tok"));
  app->handle_incoming(session(zarn_ui::SessionSignal::kOfferReady));
  app->sync(doc);
  EXPECT_FALSE(app->call.joined);
  for (const CallParticipant& p : read_call_participants(doc, "c_huddle")) {
    EXPECT_NE(p.user, "u_me");
  }
  const auto out = app->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  const auto* decline = payload_of<zarn_ui::MediaDecline>(out[0]);
  ASSERT_NE(decline, nullptr);
  EXPECT_EQ(decline->token, "tok");
}

// A whole hand-over: the call moves from window A to window B of the same
// person, B publishes its own ticket, A's leave keeps B's entry, and a third
// participant's audio then reaches B and not A.
TEST(HandOver, CallMovesToTheSecondWindow) {
  WorkspaceDoc doc = demo_doc();
  Bus bus;
  BusTransport* tc = nullptr;
  auto a = window(bus, "u_me", "peer://a");
  auto b = window(bus, "u_me", "peer://b");
  auto c = window(bus, "u_third", "peer://c", &tc);
  for (ChatApp* w : {a.get(), b.get(), c.get()}) w->sync(doc);
  a->join_voice_channel("c_huddle", doc);
  a->sync(doc);

  // 1. export from A; 2. resume in B.
  const auto payload = a->export_continuation();
  ASSERT_TRUE(payload.has_value());
  ASSERT_TRUE(b->resume_continuation(*payload, doc));
  // 3. The host offers B what A announced.
  const auto announced = a->take_outgoing();
  ASSERT_EQ(announced.size(), 1u);
  const auto* ann = payload_of<zarn_ui::MediaAnnounce>(announced[0]);
  ASSERT_NE(ann, nullptr);
  b->handle_incoming(handoff(zarn_ui::MediaOffer{"move-1", ann->source, ann->channel_id,
                                                 ann->workspace_id, ann->facets, ann->intent}));
  // 4. Confirmation request, 5. accept.
  b->handle_incoming(handoff(zarn_ui::MediaConfirmRequest{"move-1", {"Continue the call here?"}}));
  auto out = b->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_NE(payload_of<zarn_ui::MediaAccept>(out[0]), nullptr);
  // 6. Offer ready, 7. adoption on B's next frame.
  b->handle_incoming(session(zarn_ui::SessionSignal::kOfferReady));
  b->sync(doc);
  ASSERT_TRUE(b->call.joined);
  EXPECT_EQ(b->call.channel, "c_huddle");
  EXPECT_FALSE(b->call.last_cue.has_value());  // no join cue for a call carried over
  // 8. Confirm.
  out = b->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  const auto* confirm = payload_of<zarn_ui::MediaConfirm>(out[0]);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->token, "move-1");
  EXPECT_EQ(confirm->channel_id, "c_huddle");
  EXPECT_TRUE(b->take_outgoing().empty());  // confirmed once, not announced meanwhile
  // The document now names B's ticket for this person.
  auto entry_of = [&](std::string_view user) {
    std::optional<CallParticipant> e;
    for (CallParticipant& p : read_call_participants(doc, "c_huddle")) {
      if (p.user == user) e = p;
    }
    return e;
  };
  ASSERT_TRUE(entry_of("u_me").has_value());
  EXPECT_EQ(entry_of("u_me")->ticket, "peer://b");

  // 9. The host asks A to leave.
  a->handle_incoming(session(zarn_ui::SessionSignal::kRequest, "move-1"));
  a->handle_incoming(handoff(zarn_ui::MediaLeaveRequest{"move-1"}));
  a->sync(doc);
  EXPECT_FALSE(a->call.joined);
  ASSERT_TRUE(entry_of("u_me").has_value());  // B's entry stays
  b->sync(doc);
  EXPECT_TRUE(b->call.joined);

  // A third participant joins and talks: the audio reaches B only.
  c->join_voice_channel("c_huddle", doc);
  c->sync(doc);
  EXPECT_TRUE(tc->peers.contains("peer://b"));
  EXPECT_FALSE(tc->peers.contains("peer://a"));
  ASSERT_TRUE(c->send_media_frame("u_third", MediaKind::Microphone, MediaTimestamp{1, 0},
                                  std::vector<std::uint8_t>(40, 7)));
  EXPECT_TRUE(bus.inbox["peer://a"].empty());
  ASSERT_FALSE(bus.inbox["peer://b"].empty());
  EXPECT_EQ(bus.inbox["peer://b"].back().name, "u_third");
  EXPECT_EQ(bus.inbox["peer://b"].back().kind, MediaKind::Microphone);
  b->sync(doc);
  EXPECT_TRUE(bus.inbox["peer://b"].empty());  // B's pump took it
}

}  // namespace
}  // namespace chat
