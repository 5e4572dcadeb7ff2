/*
 * Tests FloatingPlacement, which moves a panel between an attached slot inside the app and a
 * detached surface on the desktop. A drag that crosses a threshold starts a detach, and the host's
 * acknowledgement of the placed rect completes it. Hand-off animations read the overridable clock
 * and can be pinned, so the clock tests set it first and clear the override at the end. The file
 * also covers the floating_surface helpers, host message sub-kinds and VideoPlayer frame intake.
 */
#include "ui/floating.hpp"

#include <gtest/gtest.h>

#include "ui/host.hpp"
#include "ui/video_player.hpp"

namespace zarn_ui {
namespace {

// Passed as both rect arguments throughout: the whole 1280x800 app area.
const Rect kOwn{0, 0, 1280, 800};
// The slot is 360x220, which is the placement's starting size.
const Rect kSlot{900, 500, 1260, 720};

FloatingPlacement placed() {
  FloatingPlacement p;
  // Only the slot rect is checked afterwards.
  p.set_attached_chrome(12, 40, 12, 60, kSlot);
  return p;
}

TEST(FloatingPlacement, StartsAttachedAndADragShortOfTheThresholdStaysAttached) {
  FloatingPlacement p = placed();
  EXPECT_EQ(p.size(), (Size{360, 220}));
  EXPECT_TRUE(p.is_attached());
  EXPECT_FALSE(p.has_surface());
  EXPECT_EQ(p.rect(kOwn, kOwn), kSlot);
  // Grab the header 20 above the content and move it inside the app.
  p.begin_drag(kOwn, kOwn, Point{1000, 480});
  EXPECT_TRUE(p.is_dragging());
  // The pointer moved by (-100,-80), so the rect moves by the same amount and no detach is
  // reported.
  EXPECT_FALSE(p.update_drag(kOwn, kOwn, Point{900, 400}));
  EXPECT_TRUE(p.is_attached());
  EXPECT_EQ(p.rect(kOwn, kOwn), kSlot.translate(-100, -80));
  // Past the right edge, but the chrome's centre still inside: clamped, attached.
  EXPECT_FALSE(p.update_drag(kOwn, kOwn, Point{1150, 480}));
  EXPECT_TRUE(p.is_attached());
  // The chrome rect is clamped to the app's right edge.
  EXPECT_LE(p.chrome_rect(p.rect(kOwn, kOwn)).x1, kOwn.x1);
  // Crossing the threshold reports once.
  EXPECT_TRUE(p.update_drag(kOwn, kOwn, Point{1500, 480}));
  EXPECT_TRUE(p.is_detach_in_progress());
  EXPECT_TRUE(p.floats_outside_app());
  EXPECT_TRUE(p.has_surface());
  // Later moves past the threshold report nothing.
  EXPECT_FALSE(p.update_drag(kOwn, kOwn, Point{1600, 480}));
  // The grab point was 100 right of the slot's x0 of 900, so the pointer at 1600 puts x0 at 1500.
  EXPECT_EQ(p.rect(kOwn, kOwn).x0, 1500);  // follows the pointer
  p.end_drag(kOwn);
  EXPECT_FALSE(p.is_dragging());
  // The host places the window; its acknowledgement completes the hand-off.
  p.set_detached_rect(Rect{1500, 300, 1860, 520}, true);
  EXPECT_TRUE(p.is_detached());
  ASSERT_TRUE(p.surface());
  EXPECT_TRUE(p.surface()->host_flag);
  // Acknowledging drops the pending surface, and the rect stays where the host put it.
  p.acknowledge_rect();
  EXPECT_FALSE(p.has_surface());
  EXPECT_EQ(p.rect(kOwn, kOwn), (Rect{1500, 300, 1860, 520}));
}

TEST(FloatingPlacement, ReachesTheStatesOfTheFloatingCallScenes) {
  // A fixed clock makes the animation state the same on every run.
  clock::set_now(Instant{} + std::chrono::seconds(10));
  const Rect desktop{760, 300, 1120, 520};
  // Attached, pinned: drawn in its slot without animation.
  FloatingPlacement attached = placed();
  attached.pin_handoff_for_visual_review(1000);
  EXPECT_TRUE(attached.is_attached());
  // With no hand-off under way, pinning still leaves the identity transform.
  EXPECT_EQ(attached.presentation_transform(false), Affine::identity());
  EXPECT_FALSE(attached.is_handoff_animating());

  // Detached on the desktop, shown and configured.
  FloatingPlacement floating = placed();
  floating.detach_to_desktop(desktop);
  floating.mark_shown();
  // mark_configured is called only once the placement reports detached.
  if (floating.is_detached()) floating.mark_configured();
  floating.pin_handoff_for_visual_review(1000);
  EXPECT_TRUE(floating.is_detached());
  EXPECT_TRUE(floating.floats_outside_app());
  EXPECT_FALSE(floating.has_surface());
  EXPECT_EQ(floating.rect(kOwn, kOwn), desktop);
  EXPECT_EQ(floating.presentation_transform(false), Affine::identity());

  // Dragged back over the app: returning, still on the host's surface.
  FloatingPlacement returning = floating;
  // The drag grabs 18 above the top of the desktop rect, at its centre (940,282).
  returning.begin_drag(kOwn, kOwn, Point{desktop.center().x, desktop.y0 - 18});
  EXPECT_FALSE(returning.update_drag(kOwn, kOwn, Point{720, 210}));
  returning.pin_handoff_for_visual_review(500);
  EXPECT_TRUE(returning.is_returning());
  EXPECT_TRUE(returning.floats_outside_app());
  // The pointer moved from (940,282) to (720,210), so the rect moves by (-220,-72): 760 becomes
  // 540 and 300 becomes 228.
  EXPECT_EQ(returning.rect(kOwn, kOwn), (Rect{540, 228, 900, 448}));
  const Affine shown = returning.presentation_transform(false);
  EXPECT_NE(shown, Affine::identity());
  // Pinned: the same picture whatever the clock says.
  clock::advance(std::chrono::seconds(5));
  EXPECT_EQ(returning.presentation_transform(false), shown);
  // Reduced motion always shows the final position.
  EXPECT_EQ(returning.presentation_transform(true), Affine::identity());

  // Adopted by the app: attached in its slot, the hand-off on its way there.
  FloatingPlacement returned = returning;
  // Adoption puts the rect back in the slot; the transform then starts the picture from where it
  // was dropped.
  returned.confirm_app_adoption(kOwn);
  EXPECT_TRUE(returned.is_attached());
  EXPECT_FALSE(returned.floats_outside_app());
  EXPECT_FALSE(returned.has_surface());
  EXPECT_EQ(returned.rect(kOwn, kOwn), kSlot);
  const Affine landing = returned.presentation_transform(false);
  EXPECT_NE(landing, Affine::identity());
  // Mapping the slot's corner through the transform must land between the drop x of 540 and the
  // slot x of 900.
  const Point from = landing.apply(Point{kSlot.x0, kSlot.y0});
  EXPECT_GT(from.x, 540);  // between where it was dropped and its slot
  EXPECT_LT(from.x, kSlot.x0);
  clock::clear_override();
}

TEST(FloatingPlacement, HandoffsAnimateUnlessPinnedOrReducedAndResetRestoresTheStart) {
  clock::set_now(Instant{} + std::chrono::seconds(10));
  FloatingPlacement p = placed();
  p.detach_to_desktop(Rect{100, 100, 460, 320});
  // Detaching starts the hand-off animation at once.
  EXPECT_TRUE(p.is_handoff_animating());
  const Affine mid = p.presentation_transform(false);
  EXPECT_NE(mid, Affine::identity());
  EXPECT_EQ(p.presentation_transform(true), Affine::identity());  // reduced motion jumps
  clock::advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.is_handoff_animating());
  EXPECT_NE(p.presentation_transform(false), mid);
  clock::advance(std::chrono::milliseconds(400));
  // Still animating after 300 ms but done by 700 ms.
  EXPECT_FALSE(p.is_handoff_animating());
  EXPECT_EQ(p.presentation_transform(false), Affine::identity());
  // The host asks for the window back.
  p.reattach_to_app(kOwn, kOwn);
  EXPECT_TRUE(p.is_attached());
  EXPECT_TRUE(p.is_handoff_animating());
  // Reset: the start again.
  p.set_size(500, 300);
  p.pin_handoff_for_visual_review(250);
  // A new size, a pin and a drag in progress give reset something to undo.
  p.begin_drag(kOwn, kOwn, Point{10, 10});
  p.reset();
  const FloatingPlacement fresh;
  EXPECT_EQ(p.size(), fresh.size());
  EXPECT_EQ(p.rect(kOwn, kOwn), fresh.rect(kOwn, kOwn));
  EXPECT_TRUE(p.is_attached());
  EXPECT_FALSE(p.is_dragging());
  EXPECT_FALSE(p.handoff());
  EXPECT_FALSE(p.pinned_ms());
  EXPECT_FALSE(p.has_surface());
  // Sizes that are not positive are refused.
  p.set_size(0, 100);
  p.set_size(-1, 100);
  EXPECT_EQ(p.size(), fresh.size());
  clock::clear_override();
}

TEST(FloatingSurface, ProtocolRectsAndDrawingHelpers) {
  using floating_surface::ProtocolRect;
  // ProtocolRect is read as position plus size: (10,-20) with 360x220 gives x1 370 and y1 200;
  // negative positions are allowed.
  EXPECT_EQ(floating_surface::protocol_rect(ProtocolRect{10, -20, 360, 220}),
            (Rect{10, -20, 370, 200}));
  // Zero width, negative height and a side over kMaxSide are refused.
  for (const ProtocolRect bad : {ProtocolRect{0, 0, 0, 10}, ProtocolRect{0, 0, 10, -1},
                                 ProtocolRect{0, 0, floating_surface::kMaxSide + 1, 10}}) {
    EXPECT_FALSE(floating_surface::protocol_rect(bad));
  }
  // Edges are rounded to the nearest integer: 1.4 to 1 and 2.6 to 3, giving a width of 100 and a
  // height of 50.
  EXPECT_EQ(floating_surface::to_protocol(Rect{1.4, 2.6, 101.4, 52.6}),
            (ProtocolRect{1, 3, 100, 50}));
  const Shape outline = floating_surface::soft_outline(Rect{0, 0, 100, 20});
  ASSERT_TRUE(std::holds_alternative<RoundedRect>(outline));
  EXPECT_EQ(std::get<RoundedRect>(outline).radius, 10.0);  // clamped to half the height
  Scene s;
  floating_surface::floating_drag_grip(s, Affine::identity(), Rect{0, 0, 200, 30}, kWhite);
  ASSERT_FALSE(s.empty());
  // The grip is drawn only as white circles centred within 6 of the rect's horizontal middle at
  // 100.
  for (const Command& c : s.commands()) {
    EXPECT_EQ(c.color, kWhite);
    ASSERT_TRUE(std::holds_alternative<Circle>(c.shape));
    EXPECT_NEAR(std::get<Circle>(c.shape).center.x, 100, 6);
  }
}

TEST(HostMessage, SubKindsFollowThePayload) {
  // The sub-kind follows the payload type passed to each make_ function.
  const HostMessage announce = make_media_message("so.zarn.chat", 1, MediaAnnounce{});
  EXPECT_EQ(announce.kind, host_message::kMedia);
  EXPECT_EQ(announce.sub_kind(), 0);
  EXPECT_EQ(make_media_message("s", 2, MediaDecline{"t"}).sub_kind(), 3);
  EXPECT_EQ(make_session_message("h", 3, SessionSignal{SessionSignal::kRequest, "tok"}).sub_kind(),
            1);
  EXPECT_EQ(make_handoff_message("h", 4, MediaLeaveRequest{"tok"}).sub_kind(), 2);
  // A default message has no sub-kind.
  EXPECT_EQ(HostMessage{}.sub_kind(), std::nullopt);
}

TEST(VideoPlayer, HasNoPictureUntilAValidFrameArrives) {
  VideoPlayer v;
  EXPECT_EQ(v.type_name(), "VideoPlayer");
  EXPECT_EQ(v.picture_state(), PictureState::no_picture);
  v.set_rect(Rect{10, 10, 170, 100});
  Scene s;
  TextRenderer text;
  FrameContext frame;
  v.draw(s, Affine::identity(), text, Theme::dark(), frame);
  EXPECT_TRUE(s.empty());
  // 48 bytes suffice for 4x3 but are short for 4x4, which needs 64.
  std::vector<std::uint8_t> rgba(4 * 3 * 4, 0x80);
  EXPECT_FALSE(v.feed_frame(DecodedPicture{4, 4, rgba}, std::chrono::milliseconds(0)));  // short
  // A zero side is refused before the buffer is looked at.
  EXPECT_FALSE(v.feed_frame(DecodedPicture{0, 3, {}}, std::chrono::milliseconds(0)));
  EXPECT_EQ(v.picture_state(), PictureState::no_picture);
  EXPECT_TRUE(v.feed_frame(DecodedPicture{4, 3, rgba}, std::chrono::milliseconds(33)));
  EXPECT_EQ(v.picture_state(), PictureState::showing);
  EXPECT_EQ(v.last_timestamp(), std::chrono::milliseconds(33));
  v.draw(s, Affine::identity(), text, Theme::dark(), frame);
  ASSERT_FALSE(s.empty());
  // The picture is drawn as an image command, the last one in the scene.
  EXPECT_EQ(s.commands().back().kind, CommandKind::image);
  v.reset();
  EXPECT_FALSE(v.has_picture());
}

}  // namespace
}  // namespace zarn_ui
