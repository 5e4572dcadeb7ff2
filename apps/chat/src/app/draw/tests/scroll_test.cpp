// The message list: following the newest message, holding still while
// messages arrive, revealing a message, walking a long channel, and the kept
// row heights against a fresh computation.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "app/draw/tests/plain_layout.hpp"
#include "app/draw/tests/screen_fixture.hpp"
#include "app/refresh_cache.hpp"
#include "doc/apply.hpp"

namespace chat {
namespace {

using testing::expect_plain_layout;
using testing::ScreenFixture;

// Text runs inside the message list's area, with their places.
std::vector<std::pair<std::string, zarn_ui::Point>> list_runs(const ScreenFixture& f) {
  // The list area runs from 60 UI units below the window top down to 6 above the composer. At a UI
  // scale of 1 and y0 = 0, it starts at y = 60.
  const double top = f.app->own_rect.y0 + 60 * f.theme.ui_scale();
  const double bottom = composer_rect(*f.app, const_cast<zarn_ui::TextRenderer&>(f.text)).y0 - 6;
  std::vector<std::pair<std::string, zarn_ui::Point>> out;
  for (const auto& r : f.scene.text_runs()) {
    // Runs are kept only when they start inside the main column and inside the vertical bounds, so
    // header, sidebar and composer text are dropped.
    if (r.origin.x >= main_column_left(*f.app) && r.origin.x < main_column_right(*f.app) &&
        r.origin.y >= top && r.origin.y < bottom) {
      out.emplace_back(std::string(r.text), r.origin);
    }
  }
  return out;
}

// Builds a message in c_crit. Fields not passed keep their defaults.
Message make_message(std::string id, std::string author, std::int64_t ts, std::string text) {
  Message m;
  m.id = std::move(id);
  m.channel = "c_crit";
  m.author = std::move(author);
  m.ts = ts;
  m.text = std::move(text);
  return m;
}

TEST(Scroll, FollowingHoldsWithinHalfAUnit) {
  ScreenFixture f;
  f.frame();
  EXPECT_TRUE(f.app->follow_latest);
  // An offset of 0.4 keeps following, and no jump button is shown. An offset of 0.6 drops
  // following and shows exactly one JumpToLatest region.
  f.app->scroll_offset = 0.4;
  f.draw_only();
  EXPECT_TRUE(f.app->follow_latest);
  EXPECT_TRUE(f.regions<ctl::JumpToLatest>().empty());
  f.app->scroll_offset = 0.6;
  f.draw_only();
  EXPECT_FALSE(f.app->follow_latest);
  EXPECT_EQ(f.regions<ctl::JumpToLatest>().size(), 1u);
  EXPECT_TRUE(f.run("↓ Jump to latest"));
}

TEST(Scroll, ArrivingMessageMovesNothingWhileReadingOlderOnes) {
  ScreenFixture f;
  f.frame();
  // An offset of 250 stops following, so the list is read at an older position.
  f.app->scroll_offset = 250;
  f.draw_only();
  ASSERT_FALSE(f.app->follow_latest);
  const auto before = list_runs(f);
  ASSERT_FALSE(before.empty());
  f.app->messages.push_back(
      make_message("m_new", "u_kira", 1782475400, "A new message with\nthree lines\nof text"));
  // Reports one message added at the end. The runs inside the list area must come out identical,
  // in text and position.
  f.app->message_edits.appended(1);
  f.draw_only();
  EXPECT_EQ(list_runs(f), before);
  // While following, the newest message shows at the bottom.
  f.app->follow_latest = true;
  f.app->scroll_offset = 0;
  f.draw_only();
  // The newest message shows either as its last line alone or as a run containing its middle line.
  EXPECT_TRUE(f.run("of text") || !f.scene.find_text_containing("three lines").empty());
}

TEST(Scroll, RowsScrolledUnderTheHeaderKeepNoRegionsThere) {
  // A row cut by the top of the list leaves its controls only where the list
  // shows it; the header's pills above stay clickable.
  ScreenFixture f;
  f.frame();
  const auto call = f.regions<ctl::StartCall>();
  ASSERT_EQ(call.size(), 1u);
  const zarn_ui::Point pill = call[0].rect.center();
  // Each offset from 0 to 896, in steps of 7, is drawn. No message control may start above y = 60,
  // and the centre of the call pill must still hit StartCall.
  const double top = 60;
  for (double offset = 0; offset < 900; offset += 7) {
    f.app->follow_latest = false;
    f.app->scroll_offset = offset;
    f.draw_only();
    for (const HitRegion& r : f.app->hit_regions) {
      const bool list_control =
          holds<ctl::Reaction>(r.control) || holds<ctl::AddReaction>(r.control) ||
          holds<ctl::MessageMenu>(r.control) || holds<ctl::EditHistory>(r.control) ||
          holds<ctl::OpenThread>(r.control);
      if (list_control) {
        ASSERT_GE(r.rect.y0, top) << debug_text(r.control) << " at offset " << offset;
      }
    }
    const auto hit = hit_test(f.app->hit_regions, pill);
    ASSERT_TRUE(hit && holds<ctl::StartCall>(*hit)) << "offset " << offset;
  }
}

TEST(Scroll, RevealedMessageIsCentredAndHighlighted) {
  ScreenFixture f;
  f.frame();
  f.app->revealed_message = "m_otto";
  f.app->reveal_pending = true;
  f.draw_only();
  // Drawing consumes the reveal request.
  EXPECT_FALSE(f.app->reveal_pending);
  const double top = 60;
  const double bottom = composer_rect(*f.app, f.text).y0 - 6;
  // The highlight is found as the first fill in the lifted colour. Its centre must lie within 0.5
  // of the list area's centre, (top + bottom) / 2.
  const zarn_ui::Color highlight = f.theme.colors.lift(0.45f);
  const auto it = std::find_if(
      f.scene.commands().begin(), f.scene.commands().end(), [&](const zarn_ui::Command& c) {
        return c.kind == zarn_ui::CommandKind::fill && c.color == highlight;
      });
  ASSERT_NE(it, f.scene.commands().end());
  const auto& box = std::get<zarn_ui::RoundedRect>(it->shape).rect;
  EXPECT_NEAR((box.y0 + box.y1) / 2.0, (top + bottom) / 2.0, 0.5);

  // A message that is not in the list: only the request is dropped.
  const double offset = f.app->scroll_offset;
  // Revealing a message that is not in the list clears the request and leaves the offset as it
  // was.
  f.app->revealed_message = "m_gone";
  f.app->reveal_pending = true;
  f.draw_only();
  EXPECT_FALSE(f.app->reveal_pending);
  EXPECT_DOUBLE_EQ(f.app->scroll_offset, offset);
}

TEST(Scroll, NewestToOldestOfALongChannelReachesEveryMessage) {
  ScreenFixture f;
  f.frame();
  const char* authors[] = {"u_kira", "u_lena", "u_me", "u_otto"};
  f.app->messages.clear();
  // The list is emptied and reported as replaced before the 2000 messages are pushed.
  f.app->message_edits.replaced();
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    std::string text = "message #" + std::to_string(i);
    // Every 7th message has two lines. Every 13th gets the first 1 + i % 5 characters of the tail;
    // for i = 13 that is 4 characters, " and".
    if (i % 7 == 0) text += "\nwith a second line";
    if (i % 13 == 0) text += std::string(" and a long tail that wraps", 1 + i % 5);
    f.app->messages.push_back(
        make_message("m" + std::to_string(i), authors[(i / 3) % 4], 1782400000 + i * 100, text));
  }
  f.draw_only();
  std::set<int> seen;
  int last_lowest = n;
  for (int step = 0; step < 10000; ++step) {
    std::vector<int> drawn;
    for (const auto& r : f.scene.find_text_containing("message #")) {
      // substr(9) skips "message #", and stoi stops at the first non-digit, so a second line or a
      // tail does not affect the number read.
      drawn.push_back(std::stoi(std::string(r.text.substr(9))));
    }
    ASSERT_FALSE(drawn.empty()) << step;
    ASSERT_LT(drawn.size(), 40u) << "only the visible rows are drawn";
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn.back() - drawn.front() + 1, static_cast<int>(drawn.size()))
        << "one contiguous run of rows";
    // Each step of 300 scrolls toward older messages, so the lowest number drawn never rises.
    EXPECT_LE(drawn.front(), last_lowest);
    last_lowest = drawn.front();
    seen.insert(drawn.begin(), drawn.end());
    const double before = f.app->scroll_offset;
    f.app->follow_latest = false;
    f.app->scroll_offset += 300;
    f.draw_only();
    // An offset that does not move marks the oldest end of the list, and the loop stops there.
    if (f.app->scroll_offset == before) break;  // the oldest message is reached
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), n - 1);
}

// A channel of the document longer than the list first shows: scrolling up
// puts older messages in front while the rows in the window hold still, the
// oldest is reached, and the channel opened again shows its newest only.
TEST(Scroll, OlderMessagesComeInFrontWhileTheRowsShownHoldStill) {
  ScreenFixture f;
  const int n = 600;
  for (int i = 0; i < n; ++i) {
    std::string text = "older #" + std::to_string(i);
    if (i % 5 == 0) text += "\nwith a second line";
    // 600 messages go into the document's c_crit, 400 time units apart. Every third, starting at
    // 0, is by u_otto; the rest are by u_lena.
    send_message(f.doc, "c_crit", "m_older_" + std::to_string(i), i % 3 ? "u_lena" : "u_otto",
                 1782400000 + i * 400, text, std::nullopt, std::nullopt, {}, std::nullopt);
  }
  // The first read holds at most 30 messages, so the list begins far short of the channel.
  f.app->refresh_cache().set_limits({.first_read = 30, .shown_per_refresh = 40});
  f.app->open_thread.reset();
  f.frame();
  const std::size_t first_shown = f.app->messages.size();
  EXPECT_LE(first_shown, 30u);
  // Maps each "older #" run inside the list area to its y. A text drawn twice keeps only its last
  // y.
  auto drawn = [&] {
    std::map<std::string, double> at;
    for (const auto& [text, where] : list_runs(f)) {
      if (text.starts_with("older #")) at[text] = where.y;
    }
    return at;
  };
  ASSERT_EQ(drawn().count("older #" + std::to_string(n - 1)), 1u);
  int grew = 0;
  std::set<std::string> seen;
  for (int step = 0; step < 400; ++step) {
    const auto before = drawn();
    for (const auto& [text, y] : before) seen.insert(text);
    const std::size_t held = f.app->messages.size();
    const double offset = f.app->scroll_offset;
    f.app->follow_latest = false;
    f.app->scroll_offset += 200;
    // frame syncs, so the refresh may put older messages in front during the scroll.
    f.frame();
    if (f.app->messages.size() > held) {
      ++grew;
      // The rows seen before are 200 lower, whatever came in front.
      const auto after = drawn();
      int common = 0;
      for (const auto& [text, y] : before) {
        if (auto it = after.find(text); it != after.end()) {
          // Rows drawn both before and after must move down by the 200 scrolled, within 0.5.
          // Whatever was prepended must not move them further.
          EXPECT_NEAR(it->second, y + 200, 0.5) << text << " at step " << step;
          ++common;
        }
      }
      EXPECT_GT(common, 0) << step;
    }
    // The loop stops only when the offset no longer moves and the cache already holds the whole
    // channel.
    if (f.app->scroll_offset == offset && f.app->refresh_cache().shows_whole(*f.app)) break;
  }
  EXPECT_GT(grew, 5);
  EXPECT_TRUE(f.app->refresh_cache().shows_whole(*f.app));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n)) << "every message is passed";
  EXPECT_FALSE(f.scene.find_text_containing("Morning!").empty())
      << "the channel's first message is reached";

  // Opened again, read to its start: its newest messages, at the bottom.
  f.app->apply_ui_command(ctl::Channel{"c_general"}, f.doc);
  f.frame();
  f.app->apply_ui_command(ctl::Channel{"c_crit"}, f.doc);
  f.frame();
  EXPECT_LE(f.app->messages.size(), 30u);
  EXPECT_EQ(drawn().count("older #" + std::to_string(n - 1)), 1u);

  // A message far back to reveal (a search result): the list reaches it.
  f.app->revealed_message = "m_older_11";
  f.app->reveal_pending = true;
  f.app->follow_latest = false;
  // last_content_height is reset to 0, and one synced frame must reach m_older_11 and consume the
  // reveal.
  f.app->last_content_height = 0;
  f.frame();
  EXPECT_FALSE(f.app->reveal_pending);
  EXPECT_EQ(drawn().count("older #11"), 1u);
}

TEST(MessageListCache, GlyphAdvancesStayWithinTheSingleLineBound) {
  // The kept-height road takes a plain text as one line without shaping it
  // when an upper bound of its advances fits; the bound must hold.
  zarn_ui::TextRenderer text;
  const float size = 15;
  for (char c = 0x20; c < 0x7f; ++c) {
    // Each printable ASCII character repeated 20 times at size 15 must measure at most 20 × 1.05 ×
    // 15 = 315.
    EXPECT_LE(text.measure(std::string(20, c), size).first, 20 * 1.05 * size) << c;
  }
  struct Sample {
    std::string_view text;
    double em_each;
  };
  // Each sample gets its own per-glyph bound in ems. For example, 20 emoji at size 15 must fit
  // within 20 × 2.8 × 15 = 840.
  for (const Sample s :
       {Sample{"é", 1.4}, Sample{"ß", 1.4}, Sample{"Ж", 1.4}, Sample{"ش", 1.4}, Sample{"—", 2.1},
        Sample{"…", 2.1}, Sample{"→", 2.1}, Sample{"✨", 2.1}, Sample{"日", 2.1}, Sample{"한", 2.1},
        Sample{"😀", 2.8}, Sample{"🚀", 2.8}, Sample{"👍", 2.8}}) {
    std::string run;
    for (int i = 0; i < 20; ++i) run += s.text;
    EXPECT_LE(text.measure(run, size).first, 20 * s.em_each * size) << s.text;
  }
}

TEST(MessageListCache, KeptRowsEqualAFreshComputationOverRandomEdits) {
  ScreenFixture f;
  f.frame();
  ChatApp& app = *f.app;
  // A fixed seed of 7 makes the 400 rounds repeat exactly on every run.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"hi",
                                          "a much longer sentence that will wrap",
                                          "😀",
                                          "日本語",
                                          "WWWWWWWWWWWWWWWWWWWWWWWWW",
                                          "\n",
                                          "@lena",
                                          "tab\there",
                                          "m",
                                          "ﷺ",
                                          "Ёжик",
                                          "—→",
                                          "한국어"};
  auto random_text = [&] {
    std::string t;
    // From 0 to 11 words, each followed by a space. k = 0 gives an empty text.
    const int k = static_cast<int>(rng() % 12);
    for (int i = 0; i < k; ++i) t += words[rng() % words.size()] + " ";
    return t;
  };
  MessageListCache cache;
  int laid_out_all = 0;
  double tw = 600;
  float scale = 1.0f;
  int next = 0;
  // The list is changed as the refresh changes it, saying how: older
  // messages put in front, new ones at the end, some changed in place, and
  // now and then anything at all.
  auto& edits = app.message_edits;
  const char* authors[] = {"u_me", "u_kira", "u_lena"};
  // Picks a random index and reports it changed before the caller edits that message.
  auto some = [&] {
    const std::size_t i = rng() % app.messages.size();
    edits.changed(i);
    return i;
  };
  for (int round = 0; round < 400; ++round) {
    auto& ms = app.messages;
    switch (rng() % 11) {
      case 0:
      case 1:
        ms.push_back(make_message("r" + std::to_string(next++), rng() % 2 ? "u_me" : "u_kira",
                                  1782475400 + round * (rng() % 2 ? 10 : 400), random_text()));
        edits.appended(1);
        break;
      case 2:
        if (!ms.empty()) {
          Message& m = ms[some()];
          m.history.push_back(HistoryRecord{m.text, m.ts});
          m.text = random_text();
          m.edited = true;
        }
        break;
      case 3:
        if (!ms.empty()) ms[some()].reactions.push_back(ReactionGroup{"👍", {"u_me"}});
        break;
      case 4:
        if (!ms.empty()) {
          Message reply =
              make_message("r" + std::to_string(next++), "u_lena", 1782475500, random_text());
          reply.parent = ms[rng() % ms.size()].id;
          ms.push_back(reply);
          edits.appended(1);
        }
        break;
      case 5:
        if (!ms.empty()) {
          const auto at = ms.begin() + static_cast<long>(rng() % ms.size());
          // Erasing shifts later indices, so the list is reported as replaced. This happens even
          // when the list was already empty.
          ms.erase(at, at + 1);
        }
        edits.replaced();
        break;
      case 6:
        if (!ms.empty()) {
          Message& m = ms[some()];
          m.text = "@Lena Brook look " + random_text();
          // The span numbers 0 and 11 match the 11 bytes of "@Lena Brook" at the start of the
          // text.
          m.mentions = {Mention{"u_lena", 0, 11, false}};
        }
        break;
      case 9:
      case 10: {
        // Older messages read in front: some join the first group, some
        // reply to messages already shown (or to one another).
        const std::size_t k = 1 + rng() % 4;
        std::vector<Message> older;
        std::int64_t ts = ms.empty() ? 1782470000 : ms.front().ts;
        for (std::size_t i = 0; i < k; ++i) {
          ts -= (rng() % 3 == 0) ? 400 : 20;
          Message m =
              make_message("o" + std::to_string(next++), authors[rng() % 3], ts, random_text());
          if (rng() % 3 == 0 && !ms.empty()) m.parent = ms[rng() % ms.size()].id;
          if (rng() % 5 == 0 && !older.empty()) m.parent = older[rng() % older.size()].id;
          // Inserting each new message at the front keeps the batch in rising time, since ts falls
          // by 20 or 400 per message. The batch is then put in front and reported with
          // prepended(k).
          older.insert(older.begin(), std::move(m));
        }
        ms.insert(ms.begin(), older.begin(), older.end());
        edits.prepended(k);
        break;
      }
      case 7:
        // Width and scale changes are not reported through message_edits. The cache sees them only
        // through the tw and scale passed to update.
        tw = 200 + static_cast<double>(rng() % 700);
        scale = (rng() % 4 == 0) ? 1.5f : 1.0f;
        f.text.set_text_scale(scale);
        break;
      case 8:
        if (!ms.empty() && rng() % 2) {
          app.edit_target = ms[rng() % ms.size()].id;
          app.edit_field.set_text(random_text());
        } else {
          app.edit_target.reset();
        }
        break;
    }
    cache.update(app, f.text, tw, scale);
    // After every round, the kept rows must equal a layout computed from scratch.
    expect_plain_layout(cache, app, f.text, tw, scale, "round " + std::to_string(round));
    laid_out_all += cache.last_laid_out_all() ? 1 : 0;
  }
  // Fewer than 150 of the 400 rounds may lay out the whole list.
  EXPECT_LT(laid_out_all, 150) << "most rounds lay out only what changed";
  // Nothing changed: nothing is measured again.
  cache.update(app, f.text, tw, scale);
  // A second update with no change and the same width and scale measures nothing.
  EXPECT_EQ(cache.last_measured(), 0u);
}

}  // namespace
}  // namespace chat
