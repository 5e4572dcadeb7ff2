#include <gtest/gtest.h>

#include "ui/context_menu.hpp"
#include "ui/floating.hpp"
#include "ui/host.hpp"
#include "ui/text_input.hpp"
#include "ui/video_player.hpp"

namespace zarn_ui {
namespace {

TEST(TextInputBasics, OwnerWritesAreNotDirtyAndEditsAre) {
  TextInput f = TextInput::local();
  f.set_text("hello");
  EXPECT_EQ(f.text(), "hello");
  EXPECT_FALSE(f.take_dirty());
  f.set_cursor_pos(5);
  f.insert_at_cursor(" world");
  EXPECT_EQ(f.take_dirty(), "hello world");
  EXPECT_FALSE(f.take_dirty());
  EventContext ctx;
  KeyEvent enter;
  enter.named = NamedKey::Enter;
  f.handle_event(Event{enter}, ctx);
  EXPECT_TRUE(f.take_submit());
  EXPECT_FALSE(f.take_submit());
}

}  // namespace
}  // namespace zarn_ui
