/*
 * Table-driven checks of the pure formatting helpers: attachment preview sizes, grouping messages
 * into author runs, reply summaries, unread totals and badges, clock and day labels, and path
 * display text. Each test feeds fixed inputs, including zero sizes, INT64_MIN times and wrapping
 * counts, and compares the result with exact expected values.
 */
#include "app/draw/formatting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat {
namespace {

TEST(PreviewSizes, Table) {
  struct Case {
    const char* name;
    Attachment attachment;
    double max_width;
    float scale;
    double width, height, block;
  };
  // The expected block height is the preview height plus 24 × scale for images and videos, or plus
  // 12 × scale for files. For example, "video with a size" at scale 2 gives 180 + 48 = 228. The
  // "wide image" case keeps its 2:1 shape at a width of 380, and the "tall image" case keeps 1:10
  // at a height of 210. Zero-sized videos are laid out at 16:9, so 200 wide gives 200 × 9 / 16 =
  // 112.5.
  const std::vector<Case> cases = {
      {"image 0 x 0", attachment::Image{"a.png", "b", 0, 0}, 500, 1, 210, 210, 234},
      {"wide image", attachment::Image{"a.png", "b", 1000, 500}, 500, 1, 380, 190, 214},
      {"narrow column", attachment::Image{"a.png", "b", 1000, 500}, 200, 1, 200, 100, 124},
      {"tall image", attachment::Image{"a.png", "b", 100, 1000}, 500, 1, 21, 210, 234},
      {"video 0 x 0", attachment::Video{"v.mp4", "b", 0, 0, 9}, 500, 1, 210.0 * 16 / 9, 210, 234},
      {"video 0 x 0, narrow", attachment::Video{"v.mp4", "b", 0, 0, 9}, 200, 1, 200, 112.5, 136.5},
      {"video with a size", attachment::Video{"v.mp4", "b", 640, 360, 9}, 320, 2, 320, 180, 228},
      {"video with one side", attachment::Video{"v.mp4", "b", 640, 0, 9}, 320, 1, 320, 180, 204},
      {"file", attachment::File{"notes", "b", 3}, 500, 1.5f, 360, 87, 105},
      {"file, narrow", attachment::File{"notes", "b", 3}, 120, 1, 120, 58, 70},
  };
  for (const Case& c : cases) {
    const auto size = attachment_preview_size(c.attachment, c.max_width, c.scale);
    // A tolerance of 1e-9 demands exact arithmetic, not rough agreement.
    EXPECT_NEAR(size.width, c.width, 1e-9) << c.name;
    EXPECT_NEAR(size.height, c.height, 1e-9) << c.name;
    EXPECT_NEAR(attachment_block_height(c.attachment, c.max_width, c.scale), c.block, 1e-9)
        << c.name;
  }
}

// Builds a message with only the id, author, time and parent set.
Message msg(std::string id, std::string author, std::int64_t ts,
            std::optional<std::string> parent = std::nullopt) {
  Message m;
  m.id = std::move(id);
  m.author = std::move(author);
  m.ts = ts;
  m.parent = std::move(parent);
  return m;
}

TEST(Grouping, AuthorRunsWithinThreeHundredSeconds) {
  const std::vector<Message> messages = {
      msg("1", "ana", 1000),      msg("2", "ana", 1300),  // 300 s after: same group
      msg("r", "bo", 1310, "1"),                          // a reply: never listed
      msg("3", "ana", 1550),  // 250 s after the group's last: same group
      msg("4", "ana", 1851),  // 301 s: a new group
      msg("5", "bo", 1860),       msg("6", "ana", 1870),  // author changed in between
      msg("7", "ana", 1600),                              // earlier, but within 301 s either way
      msg("8", "ana", INT64_MIN),                         // far away, no overflow
  };
  const auto groups = group_messages(messages);
  // Groups hold positions in the input vector, so index 2, the reply, is missing from every group.
  // A gap of exactly 300 s joins a group, while 301 s starts a new one. Message 7 is 270 s before
  // message 6, so order in time is not required.
  const std::vector<MessageGroup> expected = {
      {"ana", {0, 1, 3}}, {"ana", {4}}, {"bo", {5}}, {"ana", {6, 7}}, {"ana", {8}}};
  EXPECT_EQ(groups, expected);
  EXPECT_TRUE(group_messages({}).empty());
}

TEST(Replies, CountsAuthorsAndLatestTime) {
  const std::vector<Message> messages = {
      msg("root", "ana", 100),     msg("a", "bo", 200, "root"),   msg("b", "cy", 150, "root"),
      msg("c", "bo", 400, "root"), msg("x", "dee", 900, "other"),
  };
  EXPECT_EQ(count_replies(messages, "root"), 3u);
  EXPECT_EQ(count_replies(messages, "none"), 0u);
  // Each reply author is listed once: "bo" replied twice but appears a single time.
  EXPECT_EQ(reply_authors(messages, "root"), (std::vector<std::string>{"bo", "cy"}));
  // The result is the larger of the fallback and the latest reply time. Here max(100, 400) is 400,
  // and with a fallback of 500 it is 500. With no replies, the fallback itself comes back.
  EXPECT_EQ(latest_reply_time(messages, "root", 100), 400);
  EXPECT_EQ(latest_reply_time(messages, "root", 500), 500);
  EXPECT_EQ(latest_reply_time(messages, "none", 7), 7);
}

TEST(Counts, UnreadTotalWrapsAndBadgesCapAtNinetyNine) {
  const std::vector<std::uint32_t> counts = {0xffffffffu, 2};
  // The sum wraps in 32 bits: 0xffffffff + 2 gives 1.
  EXPECT_EQ(total_unread(counts), 1u);
  EXPECT_EQ(badge_count(99), "99");
  EXPECT_EQ(badge_count(100), "99+");
}

TEST(Times, ClockAndDayLabels) {
  struct Clock {
    std::int64_t t;
    const char* label;
  };
  // Negative times wrap into the previous day, so -60 reads 23:59, and seconds are dropped, so 59
  // reads 00:00.
  for (const Clock& c : std::vector<Clock>{{0, "00:00"},
                                           {-60, "23:59"},
                                           {-86400, "00:00"},
                                           {59, "00:00"},
                                           {1782477600, "12:40"},
                                           {86399, "23:59"},
                                           {INT64_MIN, "08:29"}}) {
    EXPECT_EQ(clock_label(c.t), c.label) << c.t;
  }
  const std::int64_t midnight = 1782432000;  // 00:00 UTC
  struct Day {
    std::int64_t time, now;
    const char* label;
  };
  // Labels follow calendar days, not elapsed time. Two minutes across midnight is "Yesterday", and
  // a time later than now on the same day is still "Today".
  for (const Day& d : std::vector<Day>{{midnight - 60, midnight + 60, "Yesterday"},
                                       {midnight + 60, midnight + 7200, "Today"},
                                       {midnight + 9999, midnight, "Today"},
                                       {midnight - 3 * 86400, midnight + 10, "3 days ago"},
                                       {-1, 0, "Yesterday"}}) {
    EXPECT_EQ(relative_day_label(d.time, d.now), d.label) << d.time << " " << d.now;
  }
  // Rejects a clock that reads zero or unset.
  EXPECT_GT(unix_now(), 1700000000);
}

TEST(Paths, InvalidBytesAreReplaced) {
  // The literal is split so that the hex escape ends after \xff and does not swallow the following
  // b. The invalid byte must come back as the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(path_display_text(std::filesystem::path("/tmp/a\xff"
                                                    "b.png")),
            "/tmp/a\xEF\xBF\xBD"
            "b.png");
}

}  // namespace
}  // namespace chat
