/*
 * Measures attachment previews and message rows, sorts top-level messages into author groups, sums
 * up the replies to one parent, and formats counts and time labels. The sizing functions chain:
 * attachment_block_height asks attachment_preview_size, which hands images and videos to
 * image_preview_size and video_preview_size. The grouping and reply helpers each scan the whole
 * span once and keep no state between calls. The time labels use floor_div and kDay, so times
 * before 1970 still fall on whole UTC days.
 */
#include "app/draw/formatting.hpp"

#include <algorithm>

#include <cstdio>

#include "attachments/attachments.hpp"
#include "attachments/image_sources.hpp"
#include "ui/clock.hpp"

namespace chat {

namespace {

constexpr std::int64_t kDay = 86400;

// Division rounded toward negative infinity; b must be nonzero. For example floor_div(-1, 86400):
// q is 0, the remainder is nonzero and the signs differ, so it returns -1, which puts one second
// before 1970 on day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

zarn_ui::Size image_preview_size(std::uint32_t w, std::uint32_t h, double max_width) {
  // Clamping both sides to 1 keeps the divisions below away from zero.
  const double fw = std::max<double>(w, 1.0);
  const double fh = std::max<double>(h, 1.0);
  // Worked case for 1600 x 900 with max_width 500: width 380, height 380 x 900 / 1600 = 213.75,
  // which is over 210, so width becomes 1600 x 210 / 900 ≈ 373.3 and height 210.
  double width = std::min(max_width, 380.0);
  double height = width * fh / fw;
  if (height > 210.0) {
    width = fw * 210.0 / fh;
    height = 210.0;
  }
  return {width, height};
}

zarn_ui::Size video_preview_size(std::uint32_t w, std::uint32_t h, double max_width) {
  // A zero on either side means the size is unknown, so the fixed 16:9 box is used. With max_width
  // 300 that box is 300 x 168.75.
  if (w != 0 && h != 0) return image_preview_size(w, h, max_width);
  double width = std::min(max_width, 380.0);
  double height = width * 9.0 / 16.0;
  if (height > 210.0) {
    height = 210.0;
    width = 210.0 * 16.0 / 9.0;
  }
  return {width, height};
}

zarn_ui::Size attachment_preview_size(const Attachment& attachment, double max_width, float scale) {
  if (const auto* image = std::get_if<attachment::Image>(&attachment.value)) {
    return image_preview_size(image->w, image->h, max_width);
  }
  if (const auto* video = std::get_if<attachment::Video>(&attachment.value)) {
    return video_preview_size(video->w, video->h, max_width);
  }
  // Every alternative other than Image and Video lands here, and only this card's height depends
  // on scale.
  return {std::min(max_width, 360.0), 58.0 * scale};
}

double attachment_block_height(const Attachment& attachment, double max_width, float scale) {
  const double below = std::holds_alternative<attachment::File>(attachment.value) ? 12.0 : 24.0;
  return attachment_preview_size(attachment, max_width, scale).height + scale * below;
}

// When editing, the body part ignores has_body. For example, a first row at scale 1 with a 40-high
// body and no other parts gives 36 + 42 + 4 = 82.
double MessageLayoutRow::height() const {
  const double body = editing ? body_height + 16 * scale + edit_hint_height
                              : (has_body ? body_height + 2 * scale : 0.0);
  return (first_of_group ? 36.0 : 3.0) * scale + body + edited_height + replies_height +
         attachment_height + reactions_height + 4.0 * scale;
}

double total_rows_height(std::span<const MessageLayoutRow> rows) {
  double sum = 0;
  for (const auto& row : rows) sum += row.height();
  return sum;
}

std::vector<MessageGroup> group_messages(std::span<const Message> messages) {
  std::vector<MessageGroup> groups;
  // last_time is updated only for top-level messages, so it always holds the time of the last
  // message in groups.back().
  std::int64_t last_time = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.parent) continue;
    if (!groups.empty() && groups.back().author == m.author) {
      // |a - b| < 301 without overflow for any two times.
      const std::int64_t a = m.ts;
      const std::int64_t b = last_time;
      const auto gap = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                              : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
      // A gap of 300 s still joins the group, and 301 s starts a new one.
      if (gap < 301) {
        // Indices count positions in the full span, replies included.
        groups.back().indices.push_back(static_cast<std::uint32_t>(i));
        last_time = m.ts;
        continue;
      }
    }
    groups.push_back(MessageGroup{m.author, {static_cast<std::uint32_t>(i)}});
    last_time = m.ts;
  }
  return groups;
}

std::size_t count_replies(std::span<const Message> messages, std::string_view parent) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const Message& m) { return m.parent && *m.parent == parent; }));
}

std::vector<std::string> reply_authors(std::span<const Message> messages, std::string_view parent) {
  std::vector<std::string> authors;
  for (const Message& m : messages) {
    if (!m.parent || *m.parent != parent) continue;
    // The linear search keeps only the first occurrence of each author, which is what gives the
    // order of first replies.
    if (std::find(authors.begin(), authors.end(), m.author) == authors.end()) {
      authors.push_back(m.author);
    }
  }
  return authors;
}

std::int64_t latest_reply_time(std::span<const Message> messages, std::string_view parent,
                               std::int64_t start) {
  // start is the floor, so replies older than it never lower the result.
  std::int64_t latest = start;
  for (const Message& m : messages) {
    if (m.parent && *m.parent == parent) latest = std::max(latest, m.ts);
  }
  return latest;
}

std::uint32_t total_unread(std::span<const std::uint32_t> unread_counts) {
  std::uint32_t sum = 0;
  for (const std::uint32_t n : unread_counts) sum += n;  // wraps
  return sum;
}

std::string badge_count(std::uint64_t count) {
  // For example 99 gives "99" and 100 gives "99+".
  return count > 99 ? std::string("99+") : std::to_string(count);
}

std::int64_t unix_now() {
  return zarn_ui::clock::unix_now();
}

std::string clock_label(std::int64_t time) {
  // The result always lies in [0, 86399]. For example time -60 gives (-60 + 86400) % 86400 =
  // 86340, which prints as "23:59".
  const std::int64_t of_day = ((time % kDay) + kDay) % kDay;  // no overflow at the extremes
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(of_day / 3600),
                static_cast<int>((of_day / 60) % 60));
  return buf;
}

std::string relative_day_label(std::int64_t time, std::int64_t now) {
  // The count is of UTC day boundaries, not elapsed time: time 86399 and now 86400 give 1,
  // "Yesterday", though they are one second apart.
  const std::int64_t days = floor_div(now, kDay) - floor_div(time, kDay);
  if (days <= 0) return "Today";
  if (days == 1) return "Yesterday";
  return std::to_string(days) + " days ago";
}

std::string path_display_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string attachment_image_url(std::string_view blob) {
  return blob_url(blob);
}

std::shared_ptr<zarn_ui::ImageLoader> make_image_loader() {
  return make_image_source_loader();
}

}  // namespace chat
