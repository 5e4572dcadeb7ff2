// The demo workspace drawn at 1280 x 800: small changes of state and the
// texts, positions, colours and hit regions they give.

#include <gtest/gtest.h>

#include <functional>

#include "app/draw/tests/screen_fixture.hpp"

namespace chat {
namespace {

using testing::ScreenFixture;
using zarn_ui::CommandKind;

// Finds a channel by id in the app's list. When none matches, it records a non-fatal failure and
// returns the first channel, so the case goes on and fails in its own checks instead of stopping
// the loop of cases.
ChannelEntry& channel(ChatApp& app, std::string_view id) {
  for (ChannelEntry& ch : app.channels) {
    if (ch.id == id) return ch;
  }
  ADD_FAILURE() << "no channel " << id;
  return app.channels.front();
}

// A message of the list, to change in place (the list's layout is told).
Message& message(ChatApp& app, std::string_view id) {
  // The index is reported through message_edits.changed before the reference is returned. The
  // caller's change lands before the next draw reads the list.
  for (std::size_t i = 0; i < app.messages.size(); ++i) {
    if (app.messages[i].id != id) continue;
    app.message_edits.changed(i);
    return app.messages[i];
  }
  // When no message matches, it records a non-fatal failure and hands back the first message, as
  // channel() does.
  ADD_FAILURE() << "no message " << id;
  return app.messages.front();
}

// The topmost run of `text` right of x (to tell the panel from the list).
std::optional<zarn_ui::TextRunView> run_right_of(const ScreenFixture& f, std::string_view text,
                                                 double x) {
  // Each match overwrites found, so the result is the last matching run in the scene's order.
  // Passing x = 0 accepts a run at any non-negative x.
  std::optional<zarn_ui::TextRunView> found;
  for (const auto& r : f.scene.text_runs()) {
    if (r.text == text && r.origin.x >= x) found = r;
  }
  return found;
}

// std::get_if yields null for any other alternative, so only regions holding a T are compared,
// using T's operator==.
template <class T>
bool has_region(const ScreenFixture& f, const T& control) {
  for (const HitRegion& r : f.app->hit_regions) {
    if (const auto* c = std::get_if<T>(&r.control); c && *c == control) return true;
  }
  return false;
}

// Builds n entries named file0.txt up to file{n-1}.txt under /w, with sizes 1000, 2000 and so on.
// For example, listing(9) ends with file8.txt at 9000.
std::vector<PickerEntry> listing(int n) {
  std::vector<PickerEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(PickerEntry{"/w/file" + std::to_string(i) + ".txt",
                              "file" + std::to_string(i) + ".txt", 1000u * (i + 1), false});
  }
  return out;
}

// One scenario of the table below. Its name goes into SCOPED_TRACE, so a failed check names the
// case it came from.
struct Case {
  const char* name;
  // Runs after the first frame; the screen is then drawn again.
  std::function<void(ScreenFixture&)> change;
  // Reads the scene, hit regions and app state left by the second drawing.
  std::function<void(ScreenFixture&)> check;
  // No case in the table sets this to true, so every change below is seen through draw_only
  // without a new sync or layout.
  bool sync_again = false;  // sync before the second draw (else draw only)
  // Passed to frame as the window width. The height stays at frame's default of 800.
  double width = 1280;
};

// Every case starts from a fresh seeded fixture, so no change leaks into the next case.
TEST(Screen, StateChangesAndWhatTheyDraw) {
  const std::vector<Case> cases = {
      {"header: title, topic and pills", [](ScreenFixture&) {},
       [](ScreenFixture& f) {
         const auto title = f.run("design-crit");
         ASSERT_TRUE(title);
         // The title is checked at size 17 and weight 3. Its x is checked exactly against the sum
         // 316 + 18 + 22 = 356.
         EXPECT_EQ(title->size, 17);
         EXPECT_EQ(title->weight, 3);
         EXPECT_DOUBLE_EQ(title->origin.x, 316 + 18 + 22);
         EXPECT_TRUE(f.run("Share work, get sharp feedback"));
         EXPECT_TRUE(f.run("📹 Call"));
         EXPECT_TRUE(f.run("👥 6"));
         // Each header pill gives exactly one region of its kind.
         EXPECT_EQ(f.regions<ctl::StartCall>().size(), 1u);
         EXPECT_EQ(f.regions<ctl::ToggleRightFlap>().size(), 1u);
         // The sidebar is docked: no navigation button.
         EXPECT_TRUE(f.regions<ctl::ToggleLeftFlap>().empty());
       }},
      {"sidebar title ends before the presence pill", [](ScreenFixture&) {},
       [](ScreenFixture& f) {
         const auto pill = f.run("3 people online");
         const auto title = f.scene.find_text_containing("Acme");
         ASSERT_TRUE(pill);
         ASSERT_FALSE(title.empty());
         // The title's right edge is its origin plus the measured width of its text command. It
         // must stay at least 17 + 8 = 25 left of the pill's origin.
         EXPECT_LE(title[0].origin.x + title[0].command->text->width(), pill->origin.x - 17 - 8);
       }},
      {"in a call",
       [](ScreenFixture& f) {
         // Joining a call in c_huddle makes both the sidebar panel and the floating window draw
         // their controls. That is why each control is counted twice.
         f.app->call.joined = true;
         f.app->call.channel = "c_huddle";
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("● In call"));
         EXPECT_TRUE(f.run("In voice"));
         // The sidebar's call panel and the floating call window.
         EXPECT_EQ(f.regions<ctl::CallMute>().size(), 2u);
         EXPECT_EQ(f.regions<ctl::CallDeafen>().size(), 2u);
       }},
      {"inbox mode: subtitle names the workspace",
       [](ScreenFixture& f) { f.app->inbox_mode = true; },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("Acme Design · Share work, get sharp feedback"));
         EXPECT_TRUE(f.run("Conversations across Zarn workspaces"));
       }},
      {"unread: 99+ on the inbox, full numbers on rows",
       [](ScreenFixture& f) { channel(*f.app, "c_general").unread = 100; },
       [](ScreenFixture& f) {
         // An unread count of 100 reads "99+" at size 9 on the inbox badge, but "100" at size 11
         // on the channel row. The row's name is drawn at weight 2.
         const auto badge = f.run("99+");
         ASSERT_TRUE(badge);
         EXPECT_EQ(badge->size, 9);
         const auto row = f.run("100");
         ASSERT_TRUE(row);
         EXPECT_EQ(row->size, 11);
         const auto name = f.run("general");
         ASSERT_TRUE(name);
         EXPECT_EQ(name->weight, 2);
       }},
      {"inbox: sections by name, rows by unread",
       [](ScreenFixture& f) {
         f.app->inbox_mode = true;
         // The unread counts 5 > 2 > 1 give the expected row order random, frontend, general
         // inside the first section.
         channel(*f.app, "c_random").unread = 5;
         channel(*f.app, "c_frontend").unread = 2;
         channel(*f.app, "c_general").unread = 1;
       },
       [](ScreenFixture& f) {
         const auto acme = f.run("ACME DESIGN");
         const auto jam = f.run("WEEKEND JAM");
         const auto zarn = f.run("ZARN CORE");
         ASSERT_TRUE(acme && jam && zarn);
         // Sections come in name order, so their y grows from ACME DESIGN to WEEKEND JAM to ZARN
         // CORE.
         EXPECT_LT(acme->origin.y, jam->origin.y);
         EXPECT_LT(jam->origin.y, zarn->origin.y);
         const auto random = run_right_of(f, "random", 0);
         const auto frontend = run_right_of(f, "frontend", 0);
         const auto general = run_right_of(f, "general", 0);
         ASSERT_TRUE(random && frontend && general);
         EXPECT_LT(random->origin.y, frontend->origin.y);
         EXPECT_LT(frontend->origin.y, general->origin.y);
         // The first row sits 22 + 9 = 31 below its section heading.
         EXPECT_DOUBLE_EQ(random->origin.y, acme->origin.y + 22 + 9);
       }},
      {"rename target: the rename region replaces the row's",
       [](ScreenFixture& f) {
         // Setting a rename target with text in the field replaces the row's region. Only c_random
         // loses its Channel region, and exactly one FocusRename region appears in its place.
         f.app->rename_target = RenameTarget::channel("c_random");
         f.app->rename_field.set_text("random-2");
       },
       [](ScreenFixture& f) {
         EXPECT_FALSE(has_region(f, ctl::Channel{"c_random"}));
         EXPECT_TRUE(has_region(f, ctl::Channel{"c_general"}));
         const auto rename = f.regions<ctl::FocusRename>();
         ASSERT_EQ(rename.size(), 1u);
         // The row of c_random: the fourth row of the first category.
         EXPECT_DOUBLE_EQ(rename[0].rect.x0, 68 + 8 + 32 - 4);
         EXPECT_FALSE(f.run("random"));
       }},
      {"edited message", [](ScreenFixture&) {},
       [](ScreenFixture& f) {
         // The seeded content already holds an edited message, m_kira, so this case changes
         // nothing. The single EditHistory region must name that message.
         EXPECT_TRUE(f.run("(edited) · view history"));
         const auto history = f.regions<ctl::EditHistory>();
         ASSERT_EQ(history.size(), 1u);
         EXPECT_EQ(std::get<ctl::EditHistory>(history[0].control).msg, "m_kira");
       }},
      {"reaction chips; an own reaction in accent_text",
       [](ScreenFixture& f) {
         // message() reports m_me2 as changed before its reactions are replaced. The first group
         // includes u_me, so it counts as an own reaction.
         message(*f.app, "m_me2").reactions = {ReactionGroup{"👍", {"u_me", "u_kira"}},
                                               ReactionGroup{"🎉", {"u_kira"}}};
       },
       [](ScreenFixture& f) {
         // A chip reads the emoji, two spaces and the count. 👍 has two users including u_me, so it
         // is drawn in accent_text. 🎉 has only u_kira, so it is drawn in the plain text colour.
         const auto own = f.run("👍  2");
         ASSERT_TRUE(own);
         EXPECT_EQ(own->color, f.theme.colors.accent_text);
         const auto other = f.run("🎉  1");
         ASSERT_TRUE(other);
         EXPECT_EQ(other->color, f.theme.colors.text);
         EXPECT_TRUE(has_region(f, ctl::Reaction{"m_me2", "👍"}));
       }},
      {"replies: 3 replies with the last reply time",
       [](ScreenFixture& f) {
         // A pending reveal of m_concept brings that message into view, so its replies line is
         // drawn.
         f.app->revealed_message = "m_concept";
         f.app->reveal_pending = true;
       },
       [](ScreenFixture& f) {
         const auto replies = f.run("3 replies");
         ASSERT_TRUE(replies);
         EXPECT_EQ(replies->color, f.theme.colors.link);
         EXPECT_TRUE(f.run("last reply 11:10"));
         EXPECT_TRUE(has_region(f, ctl::OpenThread{"m_concept"}));
       }},
      {"replies: 1 reply",
       [](ScreenFixture& f) {
         auto& ms = f.app->messages;
         // Drops every reply not written by u_me. Indices shift, so the whole list is reported as
         // replaced rather than changed at single indices. The check then expects a count of one
         // and the singular "reply".
         ms.erase(std::remove_if(ms.begin(), ms.end(),
                                 [](const Message& m) { return m.parent && m.author != "u_me"; }),
                  ms.end());
         f.app->message_edits.replaced();
         f.app->revealed_message = "m_concept";
         f.app->reveal_pending = true;
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("1 reply"));
         EXPECT_TRUE(f.run("last reply 11:10"));
       }},
      {"empty channel, may write",
       [](ScreenFixture& f) {
         // Once the list is cleared, no index is left to report as changed, so the list is
         // reported as replaced.
         f.app->messages.clear();
         f.app->message_edits.replaced();
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("#design-crit"));
         EXPECT_TRUE(f.run("This is the start of #design-crit. Write the first message to begin."));
         // An empty list offers no JumpToLatest region.
         EXPECT_TRUE(f.regions<ctl::JumpToLatest>().empty());
       }},
      {"empty channel, view only",
       [](ScreenFixture& f) {
         f.app->messages.clear();
         f.app->message_edits.replaced();
         // With view-only permissions, the empty-channel text drops the invitation to write.
         f.app->permissions = zarn_ui::PermissionContext::view_only();
       },
       [](ScreenFixture& f) { EXPECT_TRUE(f.run("There are no messages in #design-crit yet.")); }},
      {"view-only banner: no composer controls",
       [](ScreenFixture& f) { f.app->permissions = zarn_ui::PermissionContext::view_only(); },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("🔒 View-only access to this workspace"));
         // With view-only permissions, the composer gives none of its regions, and it is not
         // focused after the draw.
         EXPECT_TRUE(f.regions<ctl::Send>().empty());
         EXPECT_TRUE(f.regions<ctl::Attach>().empty());
         EXPECT_TRUE(f.regions<ctl::ComposerEmoji>().empty());
         EXPECT_TRUE(f.regions<ctl::FocusMain>().empty());
         EXPECT_FALSE(f.app->composer.focused());
       }},
      {"thread panel, docked", [](ScreenFixture& f) { f.app->right_flap.user_override = true; },
       [](ScreenFixture& f) {
         // x0 = 1280 − 360 = 920 is the left edge the checks expect for the docked panel. The
         // title is expected at 936.
         const double x0 = 1280 - 360;
         const auto title = run_right_of(f, "Thread", x0);
         ASSERT_TRUE(title);
         EXPECT_DOUBLE_EQ(title->origin.x, x0 + 16);
         EXPECT_TRUE(run_right_of(f, "✕", x0));
         EXPECT_TRUE(run_right_of(f, "#design-crit", x0));
         EXPECT_TRUE(run_right_of(f, "3 replies", x0));
         EXPECT_EQ(f.regions<ctl::CloseThread>().size(), 1u);
         EXPECT_EQ(f.regions<ctl::FocusThread>().size(), 1u);
       }},
      {"thread panel, narrow", [](ScreenFixture& f) { f.app->right_flap.user_override = true; },
       [](ScreenFixture& f) {
         // At width 700 the thread panel takes the window: its title sits at x = 92, and a Back
         // run is drawn.
         const auto title = f.run("Thread");
         ASSERT_TRUE(title);
         EXPECT_DOUBLE_EQ(title->origin.x, 92);
         EXPECT_TRUE(f.run("← Back"));
         // The thread covers the window: no navigation button.
         EXPECT_TRUE(f.regions<ctl::ToggleLeftFlap>().empty());
       },
       false, 700},
      {"people panel: title, noun and order",
       [](ScreenFixture& f) {
         // With no open thread, the forced-open right flap shows the people list instead.
         f.app->open_thread.reset();
         f.app->right_flap.user_override = true;
       },
       [](ScreenFixture& f) {
         const double x0 = 1280 - 360;
         EXPECT_TRUE(run_right_of(f, "People", x0));
         EXPECT_TRUE(run_right_of(f, "6 people · Acme Design", x0));
         const char* order[] = {"Kira Moss", "Lena Brook", "Otto Lind",
                                "You (you)", "Jonah Pike", "Tess Marlow"};
         // Starting below every y makes the first name pass. Each later name must lie strictly
         // lower than the one before.
         double last_y = -1;
         for (const char* name : order) {
           const auto r = run_right_of(f, name, x0);
           ASSERT_TRUE(r) << name;
           EXPECT_GT(r->origin.y, last_y) << name;
           last_y = r->origin.y;
         }
         EXPECT_TRUE(run_right_of(f, "🔊 In voice · Design Huddle", x0));
         EXPECT_TRUE(run_right_of(f, "Do not disturb", x0));
       }},
      {"people panel with an agent",
       [](ScreenFixture& f) {
         f.app->open_thread.reset();
         f.app->right_flap.user_override = true;
         // Flagging one person as an agent switches the noun from people to collaborators. This
         // reaches the panel title, the count line and the sidebar's online pill.
         f.app->people[0].is_agent = true;
       },
       [](ScreenFixture& f) {
         const double x0 = 1280 - 360;
         EXPECT_TRUE(run_right_of(f, "Collaborators", x0));
         EXPECT_TRUE(run_right_of(f, "6 collaborators · Acme Design", x0));
         EXPECT_TRUE(run_right_of(f, "Jonah Pike (agent)", x0));
         EXPECT_TRUE(f.run("3 collaborators online"));
       }},
      {"emoji picker over a Dismiss region",
       [](ScreenFixture& f) {
         f.app->emoji_picker_open = true;
         f.app->emoji_picker_anchor = {400, 100};
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("Emoji"));
         const auto& regions = f.app->hit_regions;
         // The first Dismiss region is looked up, and its rect must equal the whole own_rect.
         const auto dismiss = std::find_if(regions.begin(), regions.end(), [](const HitRegion& r) {
           return holds<ctl::Dismiss>(r.control);
         });
         ASSERT_NE(dismiss, regions.end());
         EXPECT_EQ(dismiss->rect, f.app->own_rect);
         std::vector<Rect> cells;
         // Only EmojiChoice regions after the Dismiss region are collected, in the order they were
         // pushed.
         for (auto it = dismiss; it != regions.end(); ++it) {
           if (holds<ctl::EmojiChoice>(it->control)) cells.push_back(it->rect);
         }
         // 6 frequent cells plus 4 × 12 more give 54 cells.
         ASSERT_EQ(cells.size(), 6u + 4 * 12);
         // Frequent: one row; Smileys' 8th emoji starts the second row.
         EXPECT_EQ(cells[5].y0, cells[0].y0);
         EXPECT_DOUBLE_EQ(cells[6 + 7].x0, cells[6].x0);
         EXPECT_NEAR(cells[6 + 7].y0 - cells[6].y0, 296.0 / 7.0, 1e-9);
         EXPECT_EQ(cells[6 + 6].y0, cells[6].y0);
         // The first cell's x is 12 right of the anchor x of 400.
         EXPECT_DOUBLE_EQ(cells[0].x0, 412);
       }},
      {"emoji picker for a reaction",
       [](ScreenFixture& f) {
         f.app->emoji_picker_open = true;
         // Giving the picker a message target changes its title to "Add reaction".
         f.app->emoji_picker_target = "m_me2";
       },
       [](ScreenFixture& f) { EXPECT_TRUE(f.run("Add reaction")); }},
      {"edit history, newest first",
       [](ScreenFixture& f) {
         f.app->history_target = "m_kira";
         f.app->history_anchor = {400, 300};
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("Edit history"));
         // The current text reads "Now" in the link colour and sits above the single older "Edited
         // · " entry, so the newest entry comes first.
         const auto now = f.run("Now · 11:59");
         const auto edits = f.scene.find_text_containing("Edited · ");
         ASSERT_TRUE(now);
         ASSERT_EQ(edits.size(), 1u);
         EXPECT_EQ(now->color, f.theme.colors.link);
         EXPECT_LT(now->origin.y, edits[0].origin.y);
         // The Dismiss region is the last one pushed in this frame.
         EXPECT_TRUE(holds<ctl::Dismiss>(f.app->hit_regions.back().control));
       }},
      {"edit history of a vanished message: only the Dismiss region",
       [](ScreenFixture& f) { f.app->history_target = "m_gone"; },
       [](ScreenFixture& f) {
         EXPECT_FALSE(f.run("Edit history"));
         EXPECT_TRUE(holds<ctl::Dismiss>(f.app->hit_regions.back().control));
       }},
      {"attachment picker at scale 1",
       [](ScreenFixture& f) {
         f.app->attachment_picker_open = true;
         // Nine entries, of which six are pickable. The remaining 9 − 6 = 3 are counted in the "+3
         // more" line, and file5.txt is the last row drawn.
         f.app->attachment_listing = listing(9);
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("Share a file"));
         EXPECT_TRUE(f.run("+3 more in the workspace"));
         EXPECT_EQ(f.regions<ctl::AttachPick>().size(), 6u);
         EXPECT_TRUE(f.run("file5.txt"));
         EXPECT_FALSE(f.run("file6.txt"));
       }},
      {"attachment picker while an import runs: rows drawn, not pickable",
       [](ScreenFixture& f) {
         f.app->attachment_picker_open = true;
         f.app->attachment_listing = listing(9);
         // While an import is pending, the rows still draw but give no AttachPick region. The
         // status line is drawn in the busy colour.
         f.app->pending_import = PendingImport{"c_crit", "u_me"};
         f.app->attachment_status = "Import failed: file is empty";
       },
       [](ScreenFixture& f) {
         EXPECT_TRUE(f.run("file0.txt"));
         EXPECT_TRUE(f.regions<ctl::AttachPick>().empty());
         const auto status = f.run("Import failed: file is empty");
         ASSERT_TRUE(status);
         EXPECT_EQ(status->color, f.theme.colors.busy);
       }},
      {"a stale focus index is cleared",
       [](ScreenFixture& f) { f.app->focused_synthetic_node = 100000; },
       [](ScreenFixture& f) { EXPECT_FALSE(f.app->focused_synthetic_node.has_value()); }},
  };
  // The first frame syncs and lays out at the case's width. The change then runs, the screen is
  // drawn again, and the check reads the result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f;
    f.frame(c.width);
    c.change(f);
    if (c.sync_again) {
      f.frame(c.width);
    } else {
      f.draw_only();
    }
    c.check(f);
    // Every layer opened while drawing must be closed again by the end of the frame.
    EXPECT_EQ(f.scene.open_layers(), 0);
  }
}

TEST(Screen, AttachmentPickerAtScaleOnePointSix) {
  ScreenFixture f;
  // The theme is set before the frame, and draw_only applies theme.text_scale to the renderer on
  // each draw.
  f.theme = zarn_ui::Theme::dark().with_text_scale(1.6f);
  f.frame(2400, 1400);
  f.app->attachment_picker_open = true;
  f.app->attachment_listing = listing(9);
  f.draw_only();
  // At scale 1.6 in a 2400 × 1400 window, only two rows are pickable, and the line counts the
  // other 9 − 2 = 7.
  EXPECT_TRUE(f.run("+7 more in the workspace"));
  EXPECT_EQ(f.regions<ctl::AttachPick>().size(), 2u);
}

TEST(Screen, FocusRingFollowsTheFocusedNode) {
  ScreenFixture f;
  f.frame();
  const std::size_t nodes = f.app->synthetic_access_nodes().size();
  // With no labelled regions there is no node to focus, so the test is skipped instead of failing.
  if (nodes == 0) GTEST_SKIP() << "no labelled regions yet";
  // Index 0 is within the node list, so it must still be set after the draw.
  f.app->focused_synthetic_node = 0;
  f.draw_only();
  ASSERT_TRUE(f.app->focused_synthetic_node.has_value());
  // The ring is taken to be any stroke of width 2 in accent_text.
  const auto ring = std::find_if(
      f.scene.commands().begin(), f.scene.commands().end(), [&](const zarn_ui::Command& c) {
        return c.kind == CommandKind::stroke && c.color == f.theme.colors.accent_text &&
               c.stroke.width == 2;
      });
  EXPECT_NE(ring, f.scene.commands().end());
}

TEST(Screen, LiveDayDividerFollowsTheClock) {
  // A screenshot dates the first message against the fixed reference day; a
  // live window against the clock, so old messages do not read "Today".
  ScreenFixture f;
  // Following is turned off before the first frame, so the scroll offset set next is kept instead
  // of being reset to the newest message.
  f.app->follow_latest = false;
  f.frame();
  f.app->scroll_offset = 1e6;  // to the oldest message
  f.draw_only();
  EXPECT_TRUE(f.run("Today"));
  // Moves the overridden clock three days of 86400 seconds past the given time, and makes the
  // window live so the divider is dated against that clock.
  zarn_ui::clock::set_unix_now(1782477600 + 3 * 86400);
  f.app->live = true;
  f.draw_only();
  // The override is cleared right after the draw, before any check, so later tests read the real
  // clock.
  zarn_ui::clock::clear_override();
  EXPECT_FALSE(f.run("Today"));
  EXPECT_TRUE(f.run("3 days ago"));
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// The popover boxes drawn in this frame: the rounded fills in `popover`.
std::vector<Rect> popover_boxes(const ScreenFixture& f) {
  // Keeps fill commands in the popover colour whose shape is a RoundedRect. Fills of any other
  // shape are skipped.
  std::vector<Rect> out;
  for (const auto& c : f.scene.commands()) {
    if (c.kind != zarn_ui::CommandKind::fill || !(c.color == f.theme.colors.popover)) continue;
    if (const auto* rr = std::get_if<zarn_ui::RoundedRect>(&c.shape)) out.push_back(rr->rect);
  }
  return out;
}

TEST(Screen, SmallAndHugeWindowsAtEveryTextScale) {
  struct Window {
    double w, h;
  };
  // 3 windows × 5 scales × 3 popovers give 45 fresh fixtures, each with the right flap forced
  // open.
  for (const Window win : {Window{320, 480}, Window{3840, 2160}, Window{1280, 800}}) {
    for (const float scale : {0.75f, 1.0f, 1.25f, 1.5f, 2.0f}) {
      SCOPED_TRACE(::testing::Message() << win.w << "x" << win.h << " at " << scale);
      for (int popover = 0; popover < 3; ++popover) {
        ScreenFixture f;
        f.theme = zarn_ui::Theme::dark().with_text_scale(scale);
        f.app->right_flap.user_override = true;
        f.frame(win.w, win.h);
        // Anchors far outside the window on both sides.
        const zarn_ui::Point far =
            popover % 2 ? zarn_ui::Point{1e5, 1e5} : zarn_ui::Point{-1e5, -1e5};
        // Popover 0 is the emoji picker with its anchor at −1e5. Popover 1 is edit history with
        // its anchor at +1e5. Popover 2 is the attachment picker, which gets no anchor.
        if (popover == 0) {
          f.app->emoji_picker_open = true;
          f.app->emoji_picker_anchor = far;
        } else if (popover == 1) {
          f.app->history_target = "m_kira";
          f.app->history_anchor = far;
        } else {
          f.app->attachment_picker_open = true;
          f.app->attachment_listing = listing(9);
        }
        f.draw_only();
        // A second draw_only runs on the state the first left, and the checks read that second
        // scene.
        f.draw_only();
        EXPECT_EQ(f.scene.open_layers(), 0);
        const auto boxes = popover_boxes(f);
        ASSERT_FALSE(boxes.empty()) << popover;
        // The last popover-coloured rounded fill is taken as the box under test.
        const Rect box = boxes.back();
        // The attachment picker keeps a margin of 12; the other two keep 8.
        const double margin = popover == 2 ? 12 : 8;
        const Rect own = f.app->own_rect;
        // Kept inside the margins where the window holds it; else pinned to
        // the left and top margins.
        if (box.width() + 2 * margin <= own.width()) {
          EXPECT_GE(box.x0, own.x0 + margin - 1e-9);
          EXPECT_LE(box.x1, own.x1 - margin + 1e-9);
        } else {
          EXPECT_DOUBLE_EQ(box.x0, own.x0 + margin);
        }
        if (popover != 2) {
          if (box.height() + 2 * margin <= own.height()) {
            EXPECT_GE(box.y0, own.y0 + margin - 1e-9);
            EXPECT_LE(box.y1, own.y1 - margin + 1e-9);
          } else {
            EXPECT_DOUBLE_EQ(box.y0, own.y0 + margin);
          }
        } else {
          // For the attachment picker, only the top margin is checked.
          EXPECT_GE(box.y0, own.y0 + margin - 1e-9);
        }
      }
    }
  }
}

}  // namespace
}  // namespace chat
