#pragma once

// The message list's layout, kept between draws. Each draw lays out and
// paints only the rows in the visible window; the heights of the others are
// kept from earlier draws and recomputed only for messages whose text,
// mentions, attachment, reactions, replies, grouping or edit state changed,
// or when the text width or scale changed. The result is the same list of
// rows the full computation gives.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/draw/formatting.hpp"
#include "doc/records.hpp"
#include "ui/text.hpp"

namespace chat {

class ChatApp;

// Per parent message: how many replies, by whom (first reply order), latest.
struct ReplySummary {
  std::size_t count = 0;
  std::vector<std::string> authors;
  std::int64_t latest = INT64_MIN;
};

// The height of one message body at text width `tw` (without editing).
double message_body_height(zarn_ui::TextRenderer& text, const ChatApp& app, const Message& message,
                           double tw);

class MessageListCache {
 public:
  // Brings the rows up to date with the app's messages at width `tw`.
  void update(const ChatApp& app, zarn_ui::TextRenderer& text, double tw, float scale);

  std::span<const MessageLayoutRow> rows() const { return rows_; }
  // Top of row i relative to the first row's top.
  double row_top(std::size_t i) const { return tops_[i]; }
  // Sum of the row heights.
  double rows_height() const { return tops_.empty() ? 0.0 : tops_.back(); }
  // The first row whose bottom lies below `offset` (relative to the first
  // row's top); rows().size() when none.
  std::size_t first_row_below(double offset) const;
  const ReplySummary* replies_of(std::string_view parent) const;
  // The row of a message id, or none.
  std::optional<std::size_t> row_of(std::string_view id) const;

  // How many body heights the last update measured (tests and benchmarks).
  std::size_t last_measured() const { return last_measured_; }

 private:
  struct Body {
    std::string text;
    std::vector<Mention> mentions;
    double tw = 0;
    float text_scale = 0;
    double height = 0;
  };
  std::uint64_t fingerprint(const ChatApp& app, double tw, float scale) const;

  std::uint64_t fingerprint_ = 0;
  bool valid_ = false;
  std::vector<MessageLayoutRow> rows_;
  std::vector<double> tops_;  // rows_.size() + 1 entries
  std::unordered_map<std::string, std::size_t> row_by_id_;
  std::unordered_map<std::string, ReplySummary> replies_;
  std::unordered_map<std::string, Body> bodies_;
  std::size_t last_measured_ = 0;
};

// Makes the app's MessageListCache on first use and brings it up to date
// for this frame's column width; the window calls it before painting.
void update_message_list(ChatApp& app, zarn_ui::TextRenderer& text, float scale);

}  // namespace chat
