// Input as sequences of events: keys, text, pointer motion, wheel and
// buttons, over hand-placed hit regions on the demo workspace.

#include <gtest/gtest.h>

#include "app/context_menu.hpp"
#include "app/input.hpp"
#include "app/tests/app_fixture.hpp"

namespace chat::testing {
namespace {

using zarn_ui::Event;
using zarn_ui::KeyEvent;
using zarn_ui::Modifiers;
using zarn_ui::NamedKey;
using zarn_ui::PointerButton;
using zarn_ui::PointerButtonKind;
using zarn_ui::WheelEvent;

// A named key press with the given modifiers; released is left at its default.
Event key(NamedKey k, std::uint32_t mods = 0) {
  KeyEvent e;
  e.named = k;
  e.modifiers = Modifiers{mods};
  return e;
}
// A key event carrying text. It differs from the TextEvent built by text(), and the tests send
// both kinds to check how each is treated.
Event chr(std::string text) {
  KeyEvent e;
  e.text = std::move(text);
  return e;
}
Event text(std::string t) {
  return zarn_ui::TextEvent{std::move(t)};
}
// Physical coordinates. The pointer test below shows handle_event dividing them by the scale, so
// (50, 50) at scale 2 becomes (25, 25).
Event move(double x, double y) {
  return zarn_ui::PointerMoved{{x, y}};
}
Event button(PointerButtonKind b, bool pressed) {
  PointerButton e;
  e.button = b;
  e.pressed = pressed;
  return e;
}
Event wheel(WheelEvent::Unit unit, double dy) {
  WheelEvent w;
  w.unit = unit;
  w.dy = dy;
  return w;
}
constexpr std::uint32_t kShift = Modifiers::kShift;

class Input : public AppTest {
 protected:
  // The scale is passed both in the context and as the argument, so every path sees the same
  // value.
  bool send(const Event& e, double scale = 1.0) {
    zarn_ui::EventContext ctx;
    ctx.scale = scale;
    return app->handle_event(e, ctx, scale, doc);
  }
  // Move, press, release at one point; returns only the press's handled flag.
  bool click(double x, double y, PointerButtonKind b = PointerButtonKind::left) {
    send(move(x, y));
    const bool handled = send(button(b, true));
    send(button(b, false));
    return handled;
  }
  // Appends after the existing regions. Where regions overlap, the tooltip test shows the one
  // recorded last is the one hit.
  void region(Rect r, ChatControl c) { push_hit_region(app->hit_regions, r, std::move(c)); }
  // One sidebar row per listed channel of the current workspace, 30 high.
  void sidebar_rows() {
    // Rows are stacked from y 0, so row k spans k*30 to k*30+30. A point at y 15 is in row 0, 45
    // in row 1 and 75 in row 2.
    double y = 0;
    for (const ChannelEntry* ch : app->sorted_workspace_channels()) {
      region({0, y, 300, y + 30}, ctl::Channel{ch->id});
      y += 30;
    }
  }
};

// Five things are opened at once. Each Escape must then close exactly one of them, in the order of
// the chain below.
TEST_F(Input, EscapeClosesOneThingAtATime) {
  app->own_rect = {0, 0, 1280, 800};
  app->attachment_picker_open = true;
  app->emoji_picker_open = true;
  app->emoji_picker_target = "m_open";
  app->history_target = "m_kira";
  app->call.expanded = true;
  app->thread_focus = true;
  ASSERT_TRUE(app->open_thread);
  struct Step {
    std::string closed;
    std::function<bool(ChatApp&)> still_open;
  };
  const std::vector<Step> chain = {
      {"attachment picker", [](ChatApp& a) { return a.attachment_picker_open; }},
      {"emoji picker", [](ChatApp& a) { return a.emoji_picker_open || a.emoji_picker_target; }},
      {"edit history", [](ChatApp& a) { return a.history_target.has_value(); }},
      {"expanded call", [](ChatApp& a) { return a.call.expanded; }},
      {"thread", [](ChatApp& a) { return a.open_thread.has_value() || a.thread_focus; }},
  };
  // After the i-th Escape, chain entries 0 to i are closed and every later entry is still open.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE(chain[i].closed);
    EXPECT_TRUE(send(key(NamedKey::Escape)));
    for (std::size_t j = 0; j < chain.size(); ++j) {
      EXPECT_EQ(chain[j].still_open(*app), j > i) << chain[j].closed;
    }
  }
  // With nothing left open, Escape is not handled.
  EXPECT_FALSE(send(key(NamedKey::Escape)));

  // A rename or an edit takes Escape before anything else.
  app->emoji_picker_open = true;
  // The rename is ended ahead of the still-open emoji picker, and its field is emptied.
  app->begin_rename(RenameTarget::channel("c_random"));
  EXPECT_TRUE(send(key(NamedKey::Escape)));
  EXPECT_FALSE(app->rename_target);
  EXPECT_EQ(app->rename_field.text(), "");
  EXPECT_TRUE(app->emoji_picker_open);
  app->emoji_picker_open = false;
  app->begin_edit_message("m_me2");
  EXPECT_TRUE(send(key(NamedKey::Escape)));
  EXPECT_FALSE(app->edit_target);
  // A released key does nothing.
  app->emoji_picker_open = true;
  KeyEvent up;
  up.named = NamedKey::Escape;
  up.released = true;
  EXPECT_FALSE(send(up));
  EXPECT_TRUE(app->emoji_picker_open);
}

TEST_F(Input, TabWalksTheLabelledControlsAndWraps) {
  EXPECT_TRUE(send(key(NamedKey::Tab)));
  EXPECT_FALSE(app->focused_synthetic_node);  // no nodes: no focus

  // Only Send, FocusThread and FocusMain become nodes. Dismiss has none, and the second Send
  // repeats an id, so the nodes are indices 0, 1 and 2.
  region({0, 0, 10, 10}, ctl::Send{});
  region({0, 0, 1000, 1000}, ctl::Dismiss{});  // no node
  region({20, 0, 30, 10}, ctl::FocusThread{});
  region({40, 0, 50, 10}, ctl::Send{});  // the same id again: no node
  region({60, 0, 70, 10}, ctl::FocusMain{});
  struct Step {
    std::uint32_t mods;
    std::optional<std::size_t> focused;
  };
  // From no focus, Tab gives 0, 1, 2 and then wraps to 0. Shift+Tab from 0 wraps to 2 and then
  // goes to 1.
  const std::vector<Step> steps = {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {kShift, 2}, {kShift, 1}};
  for (const Step& s : steps) {
    send(key(NamedKey::Tab, s.mods));
    EXPECT_EQ(app->focused_synthetic_node, s.focused);
  }
  // The focused text field takes the focus; other controls take it from both.
  EXPECT_TRUE(app->thread_focus);
  // Index 1 is FocusThread, so focusing that node also focuses the thread composer.
  EXPECT_TRUE(app->thread_composer.focused());
  // Shift+Tab moves to index 0 (Send), a button, and both composers lose focus.
  send(key(NamedKey::Tab, kShift));
  EXPECT_FALSE(app->composer.focused());
  EXPECT_FALSE(app->thread_composer.focused());

  // With no node focused, Shift+Tab starts from the last node, index 2.
  app->focused_synthetic_node.reset();
  send(key(NamedKey::Tab, kShift));
  EXPECT_EQ(app->focused_synthetic_node, 2u);
  // A left press clears the focus; without nodes Tab focuses nothing.
  click(500, 500);
  EXPECT_FALSE(app->focused_synthetic_node);
  app->hit_regions.clear();
  send(key(NamedKey::Tab));
  EXPECT_FALSE(app->focused_synthetic_node);
}

TEST_F(Input, SpaceOnAFocusedButtonActivatesItAndTypesNothing) {
  region({0, 0, 10, 10}, ctl::JumpToLatest{});
  region({20, 0, 30, 10}, ctl::FocusMain{});
  app->scroll_offset = 50;
  app->follow_latest = false;
  // The first Tab focuses node 0, JumpToLatest.
  send(key(NamedKey::Tab));
  // Both the key with text " " and the text event " " are handled. The button is activated, so the
  // scroll goes to 0 and follows the latest again. Nothing reaches the composer or the draft.
  EXPECT_TRUE(send(chr(" ")));
  EXPECT_TRUE(send(text(" ")));
  EXPECT_EQ(app->scroll_offset, 0.0);
  EXPECT_TRUE(app->follow_latest);
  EXPECT_EQ(app->composer.text(), "");
  EXPECT_EQ(read_draft(doc, "c_crit"), "");

  // Enter activates too.
  app->scroll_offset = 50;
  // Enter activates the focused button again. The message count is still 11, which shows that
  // nothing was sent.
  EXPECT_TRUE(send(key(NamedKey::Enter)));
  EXPECT_EQ(app->scroll_offset, 0.0);
  EXPECT_EQ(read_messages(doc, "c_crit").size(), 11u);

  // On the focused composer, Space is typing.
  send(key(NamedKey::Tab));
  send(chr(" "));
  send(text(" "));
  EXPECT_EQ(read_draft(doc, "c_crit"), " ");
}

TEST_F(Input, ArrowUpInAnEmptyComposerEditsTheNewestOwnMessage) {
  std::string own_reply;
  for (const Message& m : read_messages(doc, "c_crit")) {
    // The loop keeps the last matching reply in reading order, so own_reply is the newest own
    // reply in the m_concept thread.
    if (m.author == "u_me" && m.parent == "m_concept") own_reply = m.id;
  }
  ASSERT_FALSE(own_reply.empty());
  struct Case {
    std::string name;
    bool thread;
    std::uint32_t mods;
    std::string draft;
    std::optional<std::string> edits;
  };
  const std::vector<Case> cases = {
      {"main composer", false, 0, "", "m_me2"},
      {"thread composer edits a reply of the thread", true, 0, "", own_reply},
      {"with Shift the key goes to the field", false, kShift, "", std::nullopt},
      {"a composer with text keeps the key", false, 0, "draft", std::nullopt},
  };
  // Each case starts with no edit, picks the composer, and writes the draft through the document.
  // sync_composer then makes the composer show that draft before ArrowUp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->cancel_edit();
    app->thread_focus = c.thread;
    set_draft(doc, app->current_conversation_id(), c.draft);
    app->sync_composer(doc);
    send(key(NamedKey::ArrowUp, c.mods));
    EXPECT_EQ(app->edit_target, c.edits);
    // When an edit begins, the edit field takes focus and the thread focus is dropped.
    if (c.edits) {
      EXPECT_TRUE(app->edit_field.focused());
      EXPECT_FALSE(app->thread_focus);
    }
  }
  // Typing then goes to the edit field, and Enter saves the edit.
  app->cancel_edit();
  app->thread_focus = false;
  set_draft(doc, "c_crit", "");
  app->sync_composer(doc);
  // ArrowUp starts editing m_me2, the typed "!" goes to the end of its text, and Enter saves it.
  // The text then ends with "in.!" and the main draft stays empty.
  send(key(NamedKey::ArrowUp));
  send(text("!"));
  send(key(NamedKey::Enter));
  EXPECT_FALSE(app->edit_target);
  EXPECT_TRUE(message("c_crit", "m_me2")->text.ends_with("in.!"));
  EXPECT_EQ(read_draft(doc, "c_crit"), "");
}

// Shift+Enter puts a newline into the draft instead of sending. Enter then sends the whole
// two-line draft, and "@You" becomes a mention of u_me.
TEST_F(Input, TypingShiftEnterAndEnterSendTwoLines) {
  send(text("hello @You"));
  send(key(NamedKey::Enter, kShift));
  send(text("second"));
  EXPECT_EQ(read_draft(doc, "c_crit"), "hello @You\nsecond");
  send(key(NamedKey::Enter));
  const Message m = read_messages(doc, "c_crit").back();
  EXPECT_EQ(m.text, "hello @You\nsecond");
  ASSERT_EQ(m.mentions.size(), 1u);
  EXPECT_EQ(m.mentions[0].user, "u_me");
  EXPECT_EQ(read_draft(doc, "c_crit"), "");
}

TEST_F(Input, NoKeyReachesAComposerWhileAPopoverOrMenuIsOpen) {
  region({0, 0, 100, 100}, ctl::Send{});
  const std::vector<std::pair<std::string, std::function<void()>>> opens = {
      {"context menu", [&] { click(50, 50, PointerButtonKind::right); }},
      {"emoji picker", [&] { app->emoji_picker_open = true; }},
      {"edit history", [&] { app->history_target = "m_kira"; }},
      {"attachment picker", [&] { app->attachment_picker_open = true; }},
  };
  set_draft(doc, "c_crit", "kept");
  app->sync_composer(doc);
  // Each opener is applied on its own and the four keys are sent. Every popover state is then
  // reset, so the next case starts with nothing open.
  for (const auto& [name, open] : opens) {
    SCOPED_TRACE(name);
    open();
    for (const Event& e : {chr("a"), text("a"), key(NamedKey::Enter), key(NamedKey::ArrowUp)}) {
      send(e);
    }
    EXPECT_EQ(read_draft(doc, "c_crit"), "kept");
    EXPECT_EQ(read_messages(doc, "c_crit").size(), 11u);
    EXPECT_FALSE(app->edit_target);
    app->context_menu.reset();
    app->emoji_picker_open = false;
    app->history_target.reset();
    app->attachment_picker_open = false;
  }
  // View-only with nothing open: ArrowUp and Enter are swallowed, text is not
  // delivered.
  app->permissions = zarn_ui::PermissionContext::view_only();
  // In view-only, ArrowUp and Enter still report handled, while both forms of text report not
  // handled; neither writes the draft.
  EXPECT_TRUE(send(key(NamedKey::ArrowUp)));
  EXPECT_TRUE(send(key(NamedKey::Enter)));
  EXPECT_FALSE(send(text("a")));
  EXPECT_FALSE(send(chr("a")));
  EXPECT_EQ(read_draft(doc, "c_crit"), "kept");
  EXPECT_FALSE(app->edit_target);
}

TEST_F(Input, RightClickOpensTheMenuOfTheControlUnderThePointer) {
  using K = MenuItemKind;
  // Six stacked rows 20 high; clicking at each row's middle y hits that row's control.
  region({0, 0, 100, 20}, ctl::Channel{"c_random"});
  region({0, 20, 100, 40}, ctl::CategoryToggle{"cat_acme_main"});
  // AddChannel opens the menu of the category it names, here cat_acme_voice, not the workspace's
  // menu.
  region({0, 40, 100, 60}, ctl::AddChannel{"ws_acme", "cat_acme_voice"});
  region({0, 60, 100, 80}, ctl::MessageMenu{"m_me1"});
  // Send has no menu of its own; a right click on it gives the ws_acme workspace menu, which holds
  // only NewCategory.
  region({0, 80, 100, 100}, ctl::Send{});
  // A voice channel gets the same menu as a text channel.
  region({0, 100, 100, 120}, ctl::VoiceChannel{"c_huddle"});
  struct Case {
    double y;
    MenuTarget target;
    std::vector<K> kinds;
  };
  const std::vector<K> channel = {K::Delete, K::ArchiveUnarchive, K::Rename, K::MoveUp,
                                  K::MoveDown};
  const std::vector<K> category = {K::NewTextChannel, K::NewVoiceChannel, K::Rename,
                                   K::CollapseExpand, K::Delete};
  const std::vector<Case> cases = {
      {10, menu::Channel{"c_random"}, channel},
      {30, menu::Category{"cat_acme_main"}, category},
      {50, menu::Category{"cat_acme_voice"}, category},
      {70,
       menu::Message{"m_me1"},
       {K::EditMessage, K::PinUnpin, K::DeleteMessage, K::ReplyInThread, K::AddReaction}},
      {90, menu::Workspace{"ws_acme"}, {K::NewCategory}},
      {110, menu::Channel{"c_huddle"}, channel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    app->context_menu.reset();
    EXPECT_TRUE(click(50, c.y, PointerButtonKind::right));
    ASSERT_TRUE(app->context_menu);
    EXPECT_EQ(app->context_menu->target, c.target);
    EXPECT_EQ(app->context_menu->kinds, c.kinds);
    EXPECT_TRUE(app->context_menu->menu.is_open());
    ASSERT_EQ(app->context_menu->menu.items().size(), c.kinds.size());
    // The built menu's first item carries the label menu_item_label gives for the first kind.
    EXPECT_EQ(app->context_menu->menu.items()[0].label, menu_item_label(c.kinds[0]));
  }
  app->context_menu.reset();
  // A right click outside every region is not handled and opens no menu.
  EXPECT_FALSE(click(500, 500, PointerButtonKind::right));
  EXPECT_FALSE(app->context_menu);
}

TEST_F(Input, MenuItemsRunThroughTheGate) {
  region({0, 0, 100, 20}, ctl::Channel{"c_random"});
  // The right click opens the channel menu. ArrowDown moves to its first item, Delete, the first
  // entry of the channel menu, and Enter chooses it.
  auto choose_first = [&] {
    click(50, 10, PointerButtonKind::right);
    EXPECT_TRUE(app->context_menu);
    EXPECT_TRUE(send(key(NamedKey::ArrowDown)));
    return send(key(NamedKey::Enter));
  };
  app->permissions = zarn_ui::PermissionContext::view_only();
  // op_count before and after shows whether anything was written to the document.
  const auto ops = doc.op_count();
  EXPECT_TRUE(choose_first());  // Delete, refused: handled, nothing written
  EXPECT_EQ(doc.op_count(), ops);
  // Even when the action is refused, choosing an item closes the menu.
  EXPECT_FALSE(app->context_menu);
  EXPECT_TRUE(channel_named("random"));

  app->permissions = zarn_ui::PermissionContext::permissive();
  EXPECT_TRUE(choose_first());
  EXPECT_FALSE(channel_named("random"));
}

TEST_F(Input, SidebarClickAndSwipe) {
  struct Case {
    double dx;  // leftward movement (negative: rightward)
    bool opens;
    bool deletes;
  };
  // Leftward movement below 6 is a click and opens the channel; from 6 to below 88 it does
  // nothing; at 88 or more it deletes. A rightward move of 150 still opens the channel, and 200 to
  // the left deletes.
  const std::vector<Case> cases = {{0, true, false},     {5.9, true, false}, {6, false, false},
                                   {87.9, false, false}, {88, false, true},  {-150, true, false},
                                   {200, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    // Each case gets a fresh app and document, since a deleted #general would change the rows for
    // the next case.
    DemoApp t;
    ChatApp& a = *t.app;
    double y = 0;
    for (const ChannelEntry* ch : a.sorted_workspace_channels()) {
      push_hit_region(a.hit_regions, {0, y, 300, y + 30}, ctl::Channel{ch->id});
      y += 30;
    }
    zarn_ui::EventContext ctx;
    auto send_to = [&](const Event& e) { return a.handle_event(e, ctx, 1.0, t.doc); };
    // Row 0 is #general.
    send_to(move(200, 15));
    EXPECT_TRUE(send_to(button(PointerButtonKind::left, true)));
    EXPECT_EQ(a.current_channel, "c_crit");  // nothing happens on the press
    // The release lands dx to the left, with a 3-unit vertical shift that stays inside row 0.
    send_to(move(200 - c.dx, 18));
    EXPECT_TRUE(send_to(button(PointerButtonKind::left, false)));
    // The drag state is cleared after every release, whatever the outcome.
    EXPECT_FALSE(a.sidebar_drag);
    EXPECT_EQ(a.current_channel == "c_general", c.opens);
    EXPECT_EQ(!t.channel_named("general"), c.deletes);
  }
}

// The release acts on the channel that was pressed: rows that a merged change
// reorders in between do not redirect the swipe.
TEST_F(Input, SwipeDeletesThePressedChannelAfterAReorder) {
  sidebar_rows();
  send(move(200, 15));  // #general, row 0
  send(button(PointerButtonKind::left, true));
  // The reorder puts c_crit at row 0, as the assert checks. The release at (50, 15) now lies over
  // c_crit, yet the 150-unit swipe deletes #general, the channel that was pressed.
  dispatch_chat_action(*app, doc, reorder_channel_action("c_crit", true));
  app->sync_composer(doc);
  ASSERT_EQ(app->sorted_workspace_channels()[0]->id, "c_crit");
  send(move(50, 15));
  send(button(PointerButtonKind::left, false));
  EXPECT_FALSE(channel_named("general"));
  EXPECT_TRUE(channel_named("design-crit"));

  // A channel deleted meanwhile: the release does nothing.
  send(move(200, 45));  // row 1 in the old list
  // The press is on row 1 at press time. The pressed channel's id is read from the drag state
  // before that channel is deleted.
  send(button(PointerButtonKind::left, true));
  ASSERT_TRUE(app->sidebar_drag);
  const std::string pressed = app->sidebar_drag->channel;
  dispatch_chat_action(*app, doc, delete_channel_action(pressed));
  app->sync_composer(doc);
  const auto ops = doc.op_count();
  const std::string current = app->current_channel;
  send(button(PointerButtonKind::left, false));
  // The release finds its channel gone, so it writes nothing and keeps the current channel.
  EXPECT_EQ(doc.op_count(), ops);
  EXPECT_EQ(app->current_channel, current);

  // View-only: a swipe deletes nothing.
  app->permissions = zarn_ui::PermissionContext::view_only();
  // A 200-unit leftward swipe, well past the delete threshold, is refused in view-only.
  send(move(200, 75));  // #design-crit in the old rows
  send(button(PointerButtonKind::left, true));
  send(move(0, 75));
  send(button(PointerButtonKind::left, false));
  EXPECT_EQ(doc.op_count(), ops);
  EXPECT_TRUE(channel_named("design-crit"));
}

// Lines scroll 44 per line whatever the scale: 1 gives 44 and -2 gives -88. Pixels are divided by
// the scale: 30 / 2 gives 15 and -30 / 1.5 gives -20. A positive offset stops following the
// latest, and a negative one leaves follow_latest true.
TEST_F(Input, WheelScrollsInLogicalUnits) {
  struct Case {
    WheelEvent::Unit unit;
    double dy;
    double scale;
    double offset;
    bool follow;
  };
  const std::vector<Case> cases = {
      {WheelEvent::Unit::lines, 1, 1, 44, false},
      {WheelEvent::Unit::lines, -2, 2, -88, true},
      {WheelEvent::Unit::pixels, 30, 2, 15, false},
      {WheelEvent::Unit::pixels, -30, 1.5, -20, true},
  };
  for (const Case& c : cases) {
    app->scroll_offset = 0;
    app->follow_latest = true;
    EXPECT_TRUE(send(wheel(c.unit, c.dy), c.scale));
    EXPECT_DOUBLE_EQ(app->scroll_offset, c.offset);
    EXPECT_EQ(app->follow_latest, c.follow);
  }
}

TEST_F(Input, PointerMotionHoversCallControlsInLogicalUnits) {
  region({0, 0, 50, 50}, ctl::CallMute{});
  region({50, 0, 100, 50}, ctl::Send{});
  region({100, 0, 150, 50}, ctl::CallDragHandle{});
  // (50, 50) at scale 2 is (25, 25) in logical units, which lies inside the CallMute region.
  EXPECT_TRUE(send(move(50, 50), 2.0));  // (25, 25) logical
  EXPECT_EQ(app->pointer, (Point{25, 25}));
  EXPECT_EQ(app->hovered_control, ChatControl{ctl::CallMute{}});
  // Send and CallDragHandle leave hovered_control empty; of these three regions only CallMute sets
  // it.
  send(move(75, 25));
  EXPECT_FALSE(app->hovered_control);
  send(move(125, 25));
  EXPECT_FALSE(app->hovered_control);
  // The hover follows also while a context menu is open.
  click(75, 25, PointerButtonKind::right);
  ASSERT_TRUE(app->context_menu);
  send(move(25, 25));
  EXPECT_EQ(app->hovered_control, ChatControl{ctl::CallMute{}});
}

TEST_F(Input, TooltipsOverControlsAndTheHeader) {
  app->own_rect = {0, 0, 1280, 800};
  const Rect header = header_rect(*app);
  ASSERT_FALSE(header.is_empty());
  const Point mid = header.center();
  // With no region at the header's center, the tooltip shows the channel heading and its topic.
  EXPECT_EQ(app->tooltip_at(mid)->text,
            "# design-crit \xE2\x80\x94 Share work, get sharp feedback");
  // Any region at the point hides the header tooltip, even one with no tooltip of its own, as the
  // full-window Dismiss below also shows.
  region({mid.x - 5, mid.y - 5, mid.x + 5, mid.y + 5}, ctl::MessageMenu{"m_open"});
  EXPECT_FALSE(app->tooltip_at(mid));  // another control is there
  region({0, 0, 2000, 2000}, ctl::Dismiss{});
  EXPECT_FALSE(app->tooltip_at(mid));
  region({mid.x - 20, mid.y - 20, mid.x - 10, mid.y - 10}, ctl::Inbox{});
  // Inbox ends 10 units short of mid, so it is not hit. Send was recorded last among the regions
  // holding mid, so its tooltip wins, and the tooltip's target is Send's own rect.
  region({mid.x - 10, mid.y - 10, mid.x + 10, mid.y + 10}, ctl::Send{});
  const auto tip = app->tooltip_at(mid);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "Send message");
  EXPECT_EQ(tip->target, (Rect{mid.x - 10, mid.y - 10, mid.x + 10, mid.y + 10}));
}

TEST_F(Input, RenameFinishesOnEnterOnlyWhenWritable) {
  app->begin_rename(RenameTarget::channel("c_random"));
  // The field starts with the current name, so typed text is appended: "random" becomes
  // "random-talk".
  send(text("-talk"));
  EXPECT_EQ(app->rename_field.text(), "random-talk");
  app->permissions = zarn_ui::PermissionContext::view_only();
  const auto ops = doc.op_count();
  // In view-only, Enter is handled but writes nothing, and the channel keeps its old name.
  EXPECT_TRUE(send(key(NamedKey::Enter)));
  EXPECT_EQ(doc.op_count(), ops);
  EXPECT_TRUE(channel_named("random"));
  app->permissions = zarn_ui::PermissionContext::permissive();
  // A successful rename ends the rename, clears the field and gives focus back to the main
  // composer.
  send(key(NamedKey::Enter));
  EXPECT_TRUE(channel_named("random-talk"));
  EXPECT_FALSE(app->rename_target);
  EXPECT_EQ(app->rename_field.text(), "");
  EXPECT_TRUE(app->composer.focused());

  // A name of white space renames nothing and ends the rename.
  app->begin_rename(RenameTarget::category("cat_acme_main"));
  // A name made only of spaces ends the rename without renaming, so the category keeps the name
  // "Channels".
  app->rename_field.set_text("   ");
  send(key(NamedKey::Enter));
  EXPECT_FALSE(app->rename_target);
  EXPECT_TRUE(category_named("Channels"));
}

TEST_F(Input, LeftPressOnAFieldControlFocusesItAndOtherControlsRun) {
  region({0, 0, 100, 20}, ctl::FocusThread{});
  region({0, 20, 100, 40}, ctl::CloseThread{});
  // c_kernel belongs to another workspace, and clicking it still makes it the current channel.
  region({0, 40, 100, 60}, ctl::Channel{"c_kernel"});  // a row of another workspace
  click(50, 10);
  EXPECT_TRUE(app->thread_focus);
  EXPECT_TRUE(app->thread_composer.focused());
  click(50, 30);
  EXPECT_FALSE(app->open_thread);
  click(50, 50);
  EXPECT_EQ(app->current_channel, "c_kernel");
  // A click where no region lies is not handled.
  EXPECT_FALSE(click(500, 500));
}

}  // namespace
}  // namespace chat::testing
