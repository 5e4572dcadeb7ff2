// Where fields, buttons and menus land: text inside its box, a menu inside
// the window, and a way back to the channels at every width.

#include <gtest/gtest.h>

#include "app/context_menu.hpp"
#include "app/draw/tests/screen_fixture.hpp"
#include "app/shots.hpp"

using namespace chat;
using chat::testing::ScreenFixture;

namespace {

template <class T>
std::optional<Rect> region_of(const ChatApp& app) {
  for (const HitRegion& r : app.hit_regions) {
    if (std::holds_alternative<T>(r.control)) return r.rect;
  }
  return std::nullopt;
}

Rect run_box(const zarn_ui::TextRunView& run) {
  return Rect{run.origin.x, run.origin.y, run.origin.x + run.command->text->width(),
              run.origin.y + run.command->text->height()};
}

// The text being edited starts inside the edit box's outline, not on it.
TEST(Placement, EditedTextLiesInsideItsOutline) {
  for (const zarn_ui::u32 width : {1280u, 700u}) {
    for (const float scale : {1.0f, 2.0f}) {
      SCOPED_TRACE(::testing::Message() << width << " wide at " << scale);
      const RenderedScene r = render_scene(SceneRequest{"edit", width, 800, scale});
      const auto box = region_of<ctl::FocusEdit>(*r.app);
      ASSERT_TRUE(box);
      const auto runs = r.scene.find_text_containing("Starting a huddle");
      ASSERT_FALSE(runs.empty());
      for (const auto& run : runs) {
        const Rect t = run_box(run);
        EXPECT_GE(t.x0, box->x0 + 4 * scale);
        EXPECT_GE(t.y0, box->y0 + 4 * scale);
        EXPECT_LE(t.x1, box->x1);
        EXPECT_LE(t.y1, box->y1);
      }
    }
  }
}

// At a narrow width the composer's lines wrap before the emoji button.
TEST(Placement, ComposerTextEndsBeforeTheEmojiButton) {
  for (const zarn_ui::u32 width : {700u, 1280u}) {
    for (const float scale : {1.0f, 1.5f}) {
      SCOPED_TRACE(::testing::Message() << width << " wide at " << scale);
      const RenderedScene r = render_scene(SceneRequest{"composer", width, 800, scale});
      const auto emoji = region_of<ctl::ComposerEmoji>(*r.app);
      ASSERT_TRUE(emoji);
      const auto runs = r.scene.find_text_containing("Shipping the composer");
      ASSERT_FALSE(runs.empty());
      for (const auto& run : runs) EXPECT_LE(run_box(run).x1, emoji->x0);
    }
  }
}

// A menu opened before the window had a size is placed inside the window
// once it has one.
TEST(Placement, MenuOpenedBeforeLayoutStaysInTheWindow) {
  ScreenFixture f;
  ASSERT_TRUE(f.app->own_rect.is_empty());
  f.app->context_menu =
      open_context_menu(menu::Channel{"c_frontend"},
                        {MenuItemKind::Delete, MenuItemKind::ArchiveUnarchive, MenuItemKind::Rename,
                         MenuItemKind::MoveUp, MenuItemKind::MoveDown},
                        f.app->own_rect, Point{1250, 780});
  f.frame(1280, 800);
  const auto menu = f.app->menu_rect();
  ASSERT_TRUE(menu);
  EXPECT_GE(menu->x0, 0);
  EXPECT_GE(menu->y0, 0);
  EXPECT_LE(menu->x1, 1280);
  EXPECT_LE(menu->y1, 800);
  EXPECT_TRUE(f.has_text("Move down"));
}

// At a compact width with a thread chosen but the panel closed, ☰ is still
// offered; while the thread covers the window it is not.
TEST(Placement, NavigationButtonWhileTheThreadPanelIsClosed) {
  ScreenFixture f;
  f.frame(700, 800);
  f.app->open_thread = "m_concept";
  f.app->right_flap.user_override = false;
  f.app->right_flap.value = 0.0;
  f.frame(700, 800);
  ASSERT_TRUE(f.app->right_compact);
  EXPECT_TRUE(f.has_text("☰"));
  EXPECT_FALSE(f.regions<ctl::ToggleLeftFlap>().empty());

  f.app->right_flap.user_override = true;
  f.app->right_flap.value = 1.0;
  f.frame(700, 800);
  EXPECT_FALSE(f.has_text("☰"));
  EXPECT_TRUE(f.regions<ctl::ToggleLeftFlap>().empty());
}

}  // namespace

// The text fields and the menu are drawn after the painters are done, into
// the spots where the painters reached them: what is painted later (the
// thread panel over a compact window, the list's clip) still lies on top.
TEST(Placement, FieldsAndTheMenuKeepTheirPlaceInThePaintOrder) {
  const auto index_of = [](const zarn_ui::Scene& scene, std::string_view text) -> std::ptrdiff_t {
    const auto runs = scene.find_text_containing(text);
    if (runs.empty()) return -1;
    return runs.front().command - scene.commands().data();
  };
  ScreenFixture f;
  f.app->forced_composer_text = "Draft under the thread";
  f.app->open_thread = "m_concept";
  f.app->right_flap.user_override = true;
  f.app->right_flap.value = 1.0;
  f.frame(700, 800);
  ASSERT_TRUE(f.app->right_compact);
  const auto draft = index_of(f.scene, "Draft under the thread");
  const auto thread = index_of(f.scene, "Thread");
  ASSERT_GE(draft, 0);
  EXPECT_LT(draft, thread);

  // The edited text lies two layers deep: in the field's own layer inside
  // the list's clip.
  const RenderedScene edit = render_scene(SceneRequest{"edit", 1280, 800});
  const auto edited = index_of(edit.scene, "Starting a huddle");
  ASSERT_GE(edited, 0);
  int depth = 0;
  for (const zarn_ui::Command& c : edit.scene.commands().first(static_cast<std::size_t>(edited))) {
    depth += c.kind == zarn_ui::CommandKind::push_layer  ? 1
             : c.kind == zarn_ui::CommandKind::pop_layer ? -1
                                                         : 0;
  }
  EXPECT_EQ(depth, 2);

  const RenderedScene context = render_scene(SceneRequest{"context", 1280, 800});
  const auto menu_item = index_of(context.scene, "Rename");
  ASSERT_GE(menu_item, 0);
  EXPECT_GT(menu_item, index_of(context.scene, "Message #"));
}
