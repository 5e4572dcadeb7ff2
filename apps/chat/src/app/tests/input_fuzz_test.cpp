// Random event sequences over a screen whose regions cover every control:
// nothing crashes, the selection and the indices stay sound, and the document
// stays readable by every reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/tests/app_fixture.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/seeds.hpp"
#include "base/testing/temp_dir.hpp"

namespace chat::testing {
namespace {

using zarn_ui::Event;
using zarn_ui::NamedKey;

// One region per control, in a grid over the window, with payloads that name
// real (and a few missing) ids.
std::vector<HitRegion> every_control() {
  // Anchor point handed to the controls that carry a position: the reaction picker, the edit
  // history and the composer emoji button.
  const Point a{300, 200};
  const std::vector<ChatControl> controls = {
      ctl::Inbox{},
      ctl::CurrentContext{},
      ctl::Channel{"c_general"},
      ctl::Channel{"c_crit"},
      ctl::Channel{"c_kernel"},
      ctl::Channel{"c_huddle"},
      ctl::Channel{"c_missing"},
      ctl::VoiceChannel{"c_standup"},
      ctl::CategoryToggle{"cat_acme_main"},
      ctl::AddChannel{"ws_acme", "cat_acme_main"},
      ctl::AddCategory{"ws_acme"},
      ctl::FocusRename{},
      ctl::Reaction{"m_open", "🎉"},
      ctl::AddReaction{"m_me1", a},
      ctl::OpenThread{"m_concept"},
      ctl::OpenThread{"m_open"},
      ctl::EditHistory{"m_kira", a},
      ctl::MessageMenu{"m_me2"},
      ctl::MessageMenu{"m_open"},
      ctl::EditSave{},
      ctl::EditCancel{},
      ctl::FocusEdit{},
      ctl::EmojiChoice{"👍"},
      ctl::FocusMain{},
      ctl::FocusThread{},
      ctl::Send{},
      ctl::JumpToLatest{},
      ctl::ComposerEmoji{a},
      ctl::Attach{},
      ctl::AttachPick{"/nonexistent/notes.txt"},
      ctl::StartCall{},
      ctl::CloseThread{},
      ctl::CallDragHandle{},
      ctl::CallParticipantsToggle{},
      ctl::CallMute{},
      ctl::CallDeafen{},
      ctl::CallAudioOnly{},
      ctl::CallShareScreen{},
      ctl::CallExpand{},
      ctl::CallLeave{},
      ctl::ToggleLeftFlap{},
      ctl::ToggleRightFlap{},
  };
  std::vector<HitRegion> regions;
  // The Dismiss strip covers x 900 to 1280 over the whole height, to the right of the grid, so it
  // never overlaps a grid cell.
  push_hit_region(regions, {900, 0, 1280, 800}, ctl::Dismiss{});
  // Six cells per row, 140 apart with a 10-unit gap. For example, control 7 lands in column 1, row
  // 1: {140, 100, 270, 190}. The 42 controls fill 7 rows, so the grid ends at x 830 and y 690.
  // Points in the gaps, between the grid and the strip, or below the grid hit no region.
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const double x = static_cast<double>(i % 6) * 140.0;
    const double y = static_cast<double>(i / 6) * 100.0;
    push_hit_region(regions, {x, y, x + 130, y + 90}, controls[i]);
  }
  return regions;
}

// pick(7) chooses one of seven cases with equal weight. Pointer motion owns two of them (cases 3
// and 4), so about 2 in 7 events are moves. Named keys, key text, text events, wheel and buttons
// get about 1 in 7 each.
Event random_event(std::mt19937& rng) {
  // Draws uniformly from 0 to n-1; n must be at least 1.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // The range starts at -20, so some points fall left of or above the window.
  auto coord = [&](double hi) { return std::uniform_real_distribution<double>(-20, hi)(rng); };
  static const NamedKey keys[] = {NamedKey::Enter,     NamedKey::Tab,    NamedKey::ArrowUp,
                                  NamedKey::End,       NamedKey::Escape, NamedKey::Backspace,
                                  NamedKey::ArrowDown, NamedKey::Home};
  // Covers plain letters, a space, a mention, an emoji, a newline, an accented letter and a text
  // that is not valid UTF-8.
  static const char* texts[] = {"a", " ", "hi @Lena Brook ", "🎉", "\n", "é", "x\xff"};
  static const std::uint32_t mods[] = {0, zarn_ui::Modifiers::kShift, zarn_ui::Modifiers::kControl};
  switch (pick(7)) {
    case 0: {
      zarn_ui::KeyEvent k;
      k.named = keys[pick(std::size(keys))];
      k.modifiers = zarn_ui::Modifiers{mods[pick(std::size(mods))]};
      // About one named key event in five is a release rather than a press.
      k.released = pick(5) == 0;
      return k;
    }
    case 1: {
      zarn_ui::KeyEvent k;
      k.text = pick(2) ? " " : "a";
      return k;
    }
    case 2:
      return zarn_ui::TextEvent{texts[pick(std::size(texts))]};
    case 3:
    case 4:
      return zarn_ui::PointerMoved{{coord(1300), coord(820)}};
    case 5: {
      zarn_ui::WheelEvent w;
      w.unit = pick(2) ? zarn_ui::WheelEvent::Unit::lines : zarn_ui::WheelEvent::Unit::pixels;
      w.dy = std::uniform_real_distribution<double>(-50, 50)(rng);
      return w;
    }
    default: {
      zarn_ui::PointerButton b;
      // left is listed twice, so it is picked half the time; right and middle a quarter each.
      static const zarn_ui::PointerButtonKind kinds[] = {
          zarn_ui::PointerButtonKind::left, zarn_ui::PointerButtonKind::left,
          zarn_ui::PointerButtonKind::right, zarn_ui::PointerButtonKind::middle};
      b.button = kinds[pick(std::size(kinds))];
      // Press and release are picked independently, so releases without a press and repeated
      // presses both occur.
      b.pressed = pick(2) == 0;
      return b;
    }
  }
}

// Every reader over the whole document.
void read_with_every_reader(const WorkspaceDoc& doc) {
  (void)read_workspaces(doc);
  (void)read_categories(doc);
  (void)read_people(doc);
  // For each channel this reads its messages, each message's thread draft (keyed channel id +
  // "::t::" + message id), the call participants, the channel draft and the unread count for u_me.
  for (const Channel& c : read_channels(doc)) {
    for (const Message& m : read_messages(doc, c.id)) {
      // An ASSERT inside this void helper returns only from the helper, but the failure still
      // marks the test.
      ASSERT_FALSE(m.id.empty());
      (void)read_draft(doc, c.id + "::t::" + m.id);
    }
    (void)read_call_participants(doc, c.id);
    (void)read_draft(doc, c.id);
    (void)unread_count(doc, c.id, "u_me");
  }
}

// Seeds 1..kFuzzSeeds on every run; ZARN_TEST_SEEDS=<n> searches further.
constexpr int kFuzzSeeds = 12;

TEST(InputFuzz, RandomEventSequencesKeepTheAppAndDocumentSound) {
  // The picker scans an empty folder.
  const zarn::testing::TempDir attach("chat-fuzz");
  zarn::testing::ScopedEnv attach_env("ZARN_CHAT_ATTACH_DIR", attach.path().c_str());
  const auto seeds = static_cast<std::uint32_t>(zarn::testing::seed_count(kFuzzSeeds));
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Each seed gets a fresh demo app and document, so a failure can be reproduced from its seed
    // alone.
    DemoApp t;
    ChatApp& app = *t.app;
    app.own_rect = {0, 0, 1280, 800};
    const std::vector<HitRegion> regions = every_control();
    for (int i = 0; i < 2000; ++i) {
      app.hit_regions = regions;  // as every draw records them
      // Permissions switch on every 97th event and alternate. At i = 96, (96 / 97) % 2 is 0, which
      // gives permissive; at i = 193 it is 1, which gives view-only. The result is stretches of
      // writes and stretches of refusals.
      if (i % 97 == 96) {
        app.permissions = (i / 97) % 2 ? zarn_ui::PermissionContext::view_only()
                                       : zarn_ui::PermissionContext::permissive();
      }
      zarn_ui::EventContext ctx;
      // Every third event (i divisible by 3) is sent at scale 2 and the rest at scale 1, so the
      // conversion from physical to logical units is exercised.
      const double scale = (i % 3) ? 1.0 : 2.0;
      app.handle_event(random_event(rng), ctx, scale, t.doc);
      // A sync every 25 events (i = 0, 25, 50, ...) refreshes the app's kept state from the
      // document between bursts of input.
      if (i % 25 == 0) app.sync(t.doc);
      // However the menu was reached, it must hold exactly one kind per item.
      if (app.context_menu) {
        EXPECT_EQ(app.context_menu->kinds.size(), app.context_menu->menu.items().size());
      }
    }
    read_with_every_reader(t.doc);
    // The tree and its actions still answer.
    ASSERT_TRUE(app.accessibility());
    // An id that no node has is not performed and returns false.
    EXPECT_FALSE(app.perform_semantic_action("chat.nothing", {}, t.doc));
  }
}

}  // namespace
}  // namespace chat::testing
