// The call view's painters on a CallSession and the window's values alone:
// who gets a tile, whose name a tile shows, what the self tile says, which
// buttons take clicks. No chat window is made.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "call/call_layout.hpp"
#include "call/call_paint.hpp"
#include "call/call_view.hpp"
#include "call/camera_picture.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace chat {
namespace {

// A joined call in "c_talk" as the window "u_me" (alias "u_me_old") would
// hand it over: two people shown, three participants of which one is the
// local user under the alias.
struct CallPaintFixture {
  CallPaintFixture() {
    call.enter_call("c_talk");
    channel.id = "c_talk";
    channel.name = "Standup";
    channel.kind = ChannelKind::Voice;
    people = {Person{.id = "u_me", .name = "Mira"}, Person{.id = "u_bo", .name = "Bo"}};
    participants = {CallParticipant{.user = "u_me_old"}, CallParticipant{.user = "u_bo"},
                    CallParticipant{.user = "u_zed", .muted = true}};
  }

  CallViewInputs inputs() const {
    CallViewInputs in;
    in.local_user = "u_me";
    in.aliases = aliases;
    in.people = people;
    in.participants = participants;
    in.channel = listed ? &channel : nullptr;
    in.own_rect = Rect{0, 0, 1280, 800};
    in.ui_scale = 1.0;
    in.may_edit = may_edit;
    return in;
  }

  std::vector<HitRegion> paint_expanded() {
    call.expanded = true;
    scene.reset();
    std::vector<HitRegion> hits;
    draw_expanded_call(call, inputs(), DrawContext{scene, zarn_ui::Affine{}, text, theme}, hits);
    return hits;
  }

  bool shows(std::string_view t) const { return scene.find_text(t).has_value(); }
  bool shows_containing(std::string_view part) const {
    const auto runs = scene.text_runs();
    return std::any_of(runs.begin(), runs.end(), [&](const auto& r) {
      return std::string_view(r.text).find(part) != std::string_view::npos;
    });
  }

  CallSession call;
  Channel channel;
  bool listed = true;
  bool may_edit = true;
  std::vector<std::string> aliases{"u_me_old"};
  std::vector<Person> people;
  std::vector<CallParticipant> participants;
  zarn_ui::TextRenderer text;
  zarn_ui::Theme theme = zarn_ui::Theme::dark();
  zarn_ui::Scene scene;
};

TEST(CallPaint, TilesNamesAndTitleComeFromTheValues) {
  CallPaintFixture f;
  const CallViewInputs in = f.inputs();
  // The local user under an alias gets no second tile; the others follow in
  // the participants' order.
  const auto people = call_tile_people(f.call, in);
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].user, "u_me");
  EXPECT_EQ(people[1].user, "u_bo");
  EXPECT_EQ(people[2].user, "u_zed");
  EXPECT_EQ(call_tile_count(in), 3u);
  // A person shown goes by name, anyone else by id.
  EXPECT_EQ(call_display_name(in, "u_bo"), "Bo");
  EXPECT_EQ(call_display_name(in, "u_zed"), "u_zed");

  f.participants[1].sharing = true;
  f.paint_expanded();
  EXPECT_TRUE(f.shows("Standup"));
  EXPECT_TRUE(f.shows("3 in the call \xC2\xB7 Bo is sharing a screen"));
  EXPECT_TRUE(f.shows("Live \xC2\xB7 Bo's screen"));
  EXPECT_TRUE(f.shows_containing("u_zed"));  // the muted stranger's name tag

  // A share of the local user under its alias is the local user's own.
  f.participants[1].sharing = false;
  f.call.sharing_screen = true;
  f.paint_expanded();
  EXPECT_TRUE(f.shows("3 in the call \xC2\xB7 You are sharing a screen"));
  EXPECT_TRUE(f.shows("Live \xC2\xB7 Your screen"));

  // A call channel the window does not list is called "Call".
  f.listed = false;
  f.paint_expanded();
  EXPECT_TRUE(f.shows("Call"));
  EXPECT_FALSE(f.shows("Standup"));
}

TEST(CallPaint, SelfTileSaysWhyThereIsNoPicture) {
  struct Case {
    bool camera_missing;
    bool camera_off;
    const char* says;
  };
  const Case cases[] = {
      {true, false, "No camera"},
      {true, true, "Camera off"},
      {false, false, "Camera off"},  // no preview handed over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    CallPaintFixture f;
    f.call.camera_missing = c.camera_missing;
    f.call.camera_off = c.camera_off;
    f.scene.reset();
    draw_self_tile(f.call, f.inputs(), DrawContext{f.scene, zarn_ui::Affine{}, f.text, f.theme},
                   Rect{0, 0, 320, 240});
    EXPECT_TRUE(f.shows(c.says));
  }
}

// The own tile paints the newest captured picture, made drawable by the
// first frame that paints it and kept for the next; without one it paints
// the player's picture.
TEST(CallPaint, SelfTilePaintsTheNewestCapturedPictureMadeDrawableWhenPainted) {
  CallPaintFixture f;
  std::vector<std::uint8_t> rgba(8 * 6 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 3 + 7);
  }
  const auto still = zarn_ui::Image::from_argb32(2, 2, std::vector<std::uint32_t>(4, 0xff102030));
  zarn_ui::VideoPlayer player;
  ASSERT_TRUE(player.feed_image(still, std::chrono::milliseconds(0)));
  CallViewInputs in = f.inputs();
  in.preview = &player;
  auto painted_image = [&] {
    f.scene.reset();
    draw_self_tile(f.call, in, DrawContext{f.scene, zarn_ui::Affine{}, f.text, f.theme},
                   Rect{0, 0, 320, 240});
    for (const auto& c : f.scene.commands()) {
      if (c.image) return c.image;
    }
    return std::shared_ptr<const zarn_ui::Image>();
  };
  EXPECT_EQ(painted_image(), still);

  f.call.own_picture = std::make_shared<const CameraPicture>(CameraPicture::Captured{rgba, 8, 6});
  const std::uint64_t before = CameraPicture::conversions();
  const auto first = painted_image();
  ASSERT_TRUE(first);
  EXPECT_EQ(CameraPicture::conversions(), before + 1);
  EXPECT_EQ(painted_image(), first);
  EXPECT_EQ(CameraPicture::conversions(), before + 1) << "the next frame paints the same image";
  const auto fresh = zarn_ui::Image::from_rgba(8, 6, rgba);
  ASSERT_EQ(first->width(), 8u);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(first->argb_at(x, y), fresh->argb_at(x, y));
  }
}

// Without the right to edit, the buttons that change the call record no
// region; Collapse and Leave always do.
TEST(CallPaint, ButtonsThatNeedEditingTakeNoClicksWithoutIt) {
  for (const bool may_edit : {true, false}) {
    SCOPED_TRACE(may_edit);
    CallPaintFixture f;
    f.may_edit = may_edit;
    const auto hits = f.paint_expanded();
    auto has = [&]<class T>(T) {
      return std::any_of(hits.begin(), hits.end(),
                         [](const HitRegion& r) { return std::holds_alternative<T>(r.control); });
    };
    EXPECT_EQ(has(ctl::CallMute{}), may_edit);
    EXPECT_EQ(has(ctl::CallShareScreen{}), may_edit);
    EXPECT_TRUE(has(ctl::CallExpand{}));
    EXPECT_TRUE(has(ctl::CallLeave{}));
  }
}

}  // namespace
}  // namespace chat
