#pragma once

// Formatting and measuring for the chat screen: preview sizes of
// attachments, the grouping of messages under author headers, reply counts,
// unread totals and time labels.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/records.hpp"
#include "ui/geom.hpp"
#include "ui/image_store.hpp"

namespace chat {

// Attachment previews, in logical units; `max_width` is the width available.
// Sides below 1 count as 1; at most 380 wide and 210 high.
zarn_ui::Size image_preview_size(std::uint32_t w, std::uint32_t h, double max_width);
// As an image when both sides are known, else a 16:9 box.
zarn_ui::Size video_preview_size(std::uint32_t w, std::uint32_t h, double max_width);
// Images and videos as above; a file card min(max, 360) wide and 58 x scale
// high.
zarn_ui::Size attachment_preview_size(const Attachment& attachment, double max_width, float scale);
// The preview's height plus the line under it: 12 x scale for a file, 24 x
// scale for an image or a video.
double attachment_block_height(const Attachment& attachment, double max_width, float scale);

// A run of consecutive top-level messages shown under one author header.
struct MessageGroup {
  std::string author;
  std::vector<std::uint32_t> indices;
  friend bool operator==(const MessageGroup&, const MessageGroup&) = default;
};

// One shown message of the list and the parts of its height.
struct MessageLayoutRow {
  std::string message_id;
  std::uint32_t index = 0;  // in the channel's message list
  double body_height = 0;
  double attachment_height = 0;
  double reactions_height = 0;
  double edited_height = 0;
  double replies_height = 0;
  double edit_hint_height = 0;
  bool first_of_group = false;
  bool editing = false;
  bool has_body = false;
  // The UI scale the fixed parts of the row grow with.
  double scale = 1.0;
  // (36 or 3) + body part + the other parts + 4, the fixed numbers times the
  // scale.
  double height() const;
  friend bool operator==(const MessageLayoutRow&, const MessageLayoutRow&) = default;
};
double total_rows_height(std::span<const MessageLayoutRow> rows);

// Replies are skipped; a top-level message joins the last group when it has
// the same author and lies under 301 s from that group's last message.
std::vector<MessageGroup> group_messages(std::span<const Message> messages);
// The number of messages replying to `parent`.
std::size_t count_replies(std::span<const Message> messages, std::string_view parent);
// The distinct authors of those replies, in order of their first reply.
std::vector<std::string> reply_authors(std::span<const Message> messages, std::string_view parent);
// The latest reply time at or after `start`; `start` without one.
std::int64_t latest_reply_time(std::span<const Message> messages, std::string_view parent,
                               std::int64_t start);
// Sum of unread counts, 32-bit and wrapping.
std::uint32_t total_unread(std::span<const std::uint32_t> unread_counts);
// A count for a badge: "99+" above 99.
std::string badge_count(std::uint64_t count);

// The current unix time in whole seconds; 1782477600 when the clock reads
// earlier than 1970.
std::int64_t unix_now();
// The time of day in UTC, "HH:MM"; times before 1970 count back from
// midnight.
std::string clock_label(std::int64_t time);
// "Today" (also for a time after now), "Yesterday" or "{} days ago", by
// calendar days in UTC.
std::string relative_day_label(std::int64_t time, std::int64_t now);

// A path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// The address the image store knows a blob's picture by.
std::string attachment_image_url(std::string_view blob);
// The loader the image store uses: attachment blobs and the demo pictures.
std::shared_ptr<zarn_ui::ImageLoader> make_image_loader();

}  // namespace chat
