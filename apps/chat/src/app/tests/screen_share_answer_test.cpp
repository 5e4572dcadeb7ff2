// Screen sharing waits for the desktop's answer without holding up frames:
// nothing shows as shared before the answer, and an answer that gives no
// running share publishes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/tests/app_test_support.hpp"
#include "app/tests/fake_screen_picker.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "media/transport.hpp"

using namespace chat;
using chat::testing::demo_doc;
using chat::testing::install_fake_picker;

namespace {

struct ScreenAnswerFixture : ::testing::Test {
  WorkspaceDoc doc = demo_doc();
  ChatApp app;
  LoopbackMediaTransport* transport = nullptr;

  void SetUp() override {
    auto t = std::make_unique<LoopbackMediaTransport>();
    transport = t.get();
    app.call.transport = std::move(t);
    app.sync(doc);
  }

  bool screen_published() const {
    const auto& kinds = transport->published_kinds();
    return std::find(kinds.begin(), kinds.end(), MediaKind::Screen) != kinds.end();
  }
};

// The share control asks the desktop and shows nothing as shared yet; the
// frame the answer arrives settles it.
TEST_F(ScreenAnswerFixture, TheShareControlAsksAndSharingWaitsForTheAnswer) {
  app.join_voice_channel("c_huddle", doc);
  auto picker = install_fake_picker(app);
  app.apply_ui_command(ctl::CallShareScreen{}, doc);
  EXPECT_EQ(picker->requests, 1);
  EXPECT_FALSE(app.call.sharing_screen);
  app.apply_ui_command(ctl::CallShareScreen{}, doc);
  EXPECT_EQ(picker->requests, 1) << "one request at a time";
  app.sync(doc);
  EXPECT_FALSE(app.call.sharing_screen);
  picker->answer = ScreenSourceAnswer{};
  app.sync(doc);
  EXPECT_FALSE(app.call.sharing_screen);
  EXPECT_FALSE(screen_published());
}

TEST_F(ScreenAnswerFixture, WithoutEditPermissionNothingIsAsked) {
  auto picker = install_fake_picker(app);
  app.permissions = zarn_ui::PermissionContext::view_only();
  EXPECT_FALSE(app.start_screen_share());
  EXPECT_EQ(picker->requests, 0);
}

// The share control asks; frames go on while the person chooses; an
// answer without a share leaves the call not sharing and nothing
// published.
TEST_F(ScreenAnswerFixture, NothingSharesBeforeTheAnswerOrWithoutAShare) {
  const zarn::testing::TempDir dir("zarn-nopw");
  zarn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());  // no PipeWire here
  zarn::testing::ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);

  struct Case {
    const char* name;
    std::optional<ScreenSource> source;
  };
  std::vector<Case> cases;
  cases.push_back({"no screen chosen", std::nullopt});
  cases.push_back({"capture cannot start", ScreenSource{36, 1280, 960, nullptr}});
  for (Case& c : cases) {
    app.call.enter_call("c_huddle");
    auto picker = install_fake_picker(app);
    ASSERT_TRUE(app.start_screen_share()) << c.name;
    EXPECT_FALSE(app.start_screen_share()) << c.name << ": one request at a time";
    for (int frame = 0; frame < 3; ++frame) {
      app.sync(doc);
      EXPECT_FALSE(app.call.sharing_screen) << c.name;
    }
    picker->answer = ScreenSourceAnswer{std::move(c.source)};
    EXPECT_EQ(app.take_screen_share_answer(), std::optional<bool>(false)) << c.name;
    EXPECT_FALSE(app.take_screen_share_answer()) << c.name << ": the answer comes once";
    EXPECT_FALSE(app.call.sharing_screen) << c.name;
    EXPECT_FALSE(app.call.screen_capture) << c.name;
    EXPECT_FALSE(app.call.screen_sender) << c.name;
    EXPECT_FALSE(screen_published()) << c.name;
  }
}

// A continuation offer that asks for the screen is neither adopted nor
// declined while the person chooses; it is declined on the frame the
// answer without a share arrives.
TEST_F(ScreenAnswerFixture, AnOfferAskingForTheScreenIsSettledOnTheAnswerFrame) {
  auto picker = install_fake_picker(app);
  const ChatCallContinuation c{"ws_acme", "c_huddle", RealtimeMediaFacets{true, true, true, false},
                               RealtimeControlIntent{false, false, false, true}};
  app.call.host_link.expected_continuation = c;
  app.call.host_link.pending_offer =
      OfferRecord{"tok-screen", c.workspace_id, c.channel_id, c.media, c.controls};
  app.call.host_link.offer_ready = true;
  for (int frame = 0; frame < 3; ++frame) {
    app.sync(doc);
    EXPECT_EQ(picker->requests, 1);
    EXPECT_FALSE(app.call.joined);
    EXPECT_TRUE(app.call.host_link.outbox.empty());
    EXPECT_TRUE(app.call.host_link.pending_offer.has_value());
  }
  picker->answer = ScreenSourceAnswer{};
  app.sync(doc);
  EXPECT_FALSE(app.call.joined);
  EXPECT_FALSE(app.call.offer_awaits_screen);
  ASSERT_EQ(app.call.host_link.outbox.size(), 1u);
  const auto* media = std::get_if<zarn_ui::MediaPayload>(&app.call.host_link.outbox[0].payload);
  ASSERT_NE(media, nullptr);
  const auto* decline = std::get_if<zarn_ui::MediaDecline>(media);
  ASSERT_NE(decline, nullptr);
  EXPECT_EQ(decline->token, "tok-screen");
  EXPECT_FALSE(app.call.host_link.pending_offer.has_value());
  EXPECT_FALSE(screen_published());
}

}  // namespace
