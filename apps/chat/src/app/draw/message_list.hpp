#pragma once

// The message list's layout, kept between draws. Each draw lays out and
// paints only the rows in the visible window; the heights of the others are
// kept from earlier draws and recomputed only for messages that were put in
// front or added, or whose text, mentions, attachment, reactions, replies,
// grouping or edit state changed, or when the text width or scale changed.
// The result is the same list of rows the full computation gives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/devector.hpp"
#include "app/draw/formatting.hpp"
#include "app/message_edits.hpp"
#include "app/sharded_map.hpp"
#include "app/sliced_free.hpp"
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
  // Brings the rows up to date with the app's messages at width `tw`. What
  // changed since the last update (app.message_edits says: older messages
  // put in front, new ones at the end, some changed in place) is laid out,
  // and the rows those changes touch (the row after the messages put in
  // front, a parent whose first reply came, the message being edited);
  // anything else, or another width or scale, lays out every row again.
  void update(ChatApp& app, zarn_ui::TextRenderer& text, double tw, float scale);

  std::size_t row_count() const { return rows_.size(); }
  // Row i; its index is the message's in the app's list.
  MessageLayoutRow row(std::size_t i) const;
  // Where row i's message stands in the app's list.
  std::size_t message_index(std::size_t i) const {
    return static_cast<std::uint32_t>(rows_[i].index - origin_);
  }
  // Top of row i relative to the first row's top.
  double row_top(std::size_t i) const { return tops_[i] - tops_.front(); }
  // Sum of the row heights.
  double rows_height() const { return tops_.empty() ? 0.0 : tops_.back() - tops_.front(); }
  // How far the rows kept since the last draw moved down from the first
  // row's top: the height of the rows put in front, and what rows above
  // them gained (0 after every row is laid out again).
  double front_height() const { return tops_.empty() ? 0.0 : drawn_top_ - tops_.front(); }
  // The draw took the rows as they stand.
  void mark_drawn() { drawn_top_ = tops_.empty() ? 0.0 : tops_.front(); }
  // The first row whose bottom lies below `offset` (relative to the first
  // row's top); row_count() when none.
  std::size_t first_row_below(double offset) const;
  const ReplySummary* replies_of(std::string_view parent) const;
  // The row of a message id, or none.
  std::optional<std::size_t> row_of(std::string_view id) const;

  // How many body heights the last update measured (tests and benchmarks).
  std::size_t last_measured() const { return last_measured_; }
  // Whether the last update laid out every row again.
  bool last_laid_out_all() const { return last_all_; }

 private:
  struct Body {
    std::string text;
    std::vector<Mention> mentions;
    double tw = 0;
    float text_scale = 0;
    double height = 0;
  };
  // What places a message's row: whether it has one (replies do not), the
  // group it joins, the parent whose replies it counts in.
  struct Shape {
    std::string id;
    std::optional<std::string> parent;
    std::string author;
    std::int64_t ts = 0;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  // By message id; split into shards so that a long list's grow apart.
  using Bodies = ShardedMap<std::string, Body, std::hash<std::string>>;

  // Lays out every row again; what the old rows held goes to `let_go`.
  void lay_out_all(const ChatApp& app, zarn_ui::TextRenderer& text, SlicedFree& let_go);
  // Lays out what the edits changed; false when they cannot be told apart
  // from anything else (every row is laid out again then).
  bool lay_out_edits(const ChatApp& app, zarn_ui::TextRenderer& text,
                     const MessageEdits::Taken& edits);
  // The row of the message at `index`; its body height from `bodies_` when
  // kept, the body put into `keep`.
  MessageLayoutRow make_row(const ChatApp& app, zarn_ui::TextRenderer& text, std::size_t index,
                            bool first_of_group, Bodies& keep, bool move_kept);
  // Counts a reply in its parent's summary, as the first of the list when
  // `in_front`; true when the parent had none before.
  bool add_reply(const Message& reply, bool in_front);
  // Puts the rows of the top-level messages in [first, last) of the app's
  // list in front of the rows or behind them.
  bool add_rows(const ChatApp& app, zarn_ui::TextRenderer& text, std::size_t first,
                std::size_t last, bool in_front);
  // The tops again after the rows in [lo, hi] changed height.
  void retop(std::size_t lo, std::size_t hi);
  std::optional<std::size_t> position_of(std::string_view id) const;

  bool valid_ = false;
  bool last_all_ = false;
  std::uint64_t taken_ = 0;
  double tw_ = 0;
  float scale_ = 0;
  std::optional<std::string> edit_target_;
  std::string edit_text_;
  // Rows in list order; a row's `index` is its message's place plus
  // `origin_` (modulo 2^32), so that putting messages in front moves no
  // other row's number.
  Devector<MessageLayoutRow> rows_;
  std::uint32_t origin_ = 0;
  Devector<double> tops_;   // rows_.size() + 1 entries; tops_[0] the first row's top
  Devector<Shape> shapes_;  // one per message of the app's list
  bool unique_ids_ = true;  // no two rows share a message id
  // Message id -> its row's number: the row's position plus `row_origin_`.
  ShardedMap<std::string, std::int64_t, std::hash<std::string>> row_by_id_;
  std::int64_t row_origin_ = 0;
  std::unordered_map<std::string, ReplySummary> replies_;
  Bodies bodies_;
  std::size_t last_measured_ = 0;
  double drawn_top_ = 0;  // the first row's top when the list was last drawn
};

// Makes the app's MessageListCache on first use and brings it up to date
// for this frame's column width; the window calls it before painting.
void update_message_list(ChatApp& app, zarn_ui::TextRenderer& text, float scale);

}  // namespace chat
