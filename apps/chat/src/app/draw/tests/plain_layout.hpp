/*
 * Computes the message list's row layout from scratch and compares a MessageListCache against it
 * row by row. plain_rows groups the messages, then sizes each row part from the edit field, the
 * shaped mention spans or the measured body, plus fixed heights scaled by s. expect_plain_layout
 * checks the row count, each row, each running top, lookup by id, each reply summary and the total
 * height against that result. Both functions must use the same text renderer, width and scale as
 * the cache for the comparison to hold.
 */
#pragma once

// The message list's layout as the full computation gives it, and a check
// that a kept layout equals it: every row, its top, the row found by id and
// each parent's reply summary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/draw/message_list.hpp"
#include "app/draw/screen.hpp"

namespace chat::testing {

// The rows as the full computation gives them, measuring every body.
inline std::vector<MessageLayoutRow> plain_rows(const ChatApp& app, zarn_ui::TextRenderer& text,
                                                double tw, float s) {
  std::vector<MessageLayoutRow> rows;
  for (const MessageGroup& group : group_messages(app.messages)) {
    bool first = true;
    // Only the first index of each group is marked as the group's first row.
    for (const std::uint32_t index : group.indices) {
      const Message& m = app.messages[index];
      MessageLayoutRow row;
      row.message_id = m.id;
      row.index = index;
      row.first_of_group = first;
      first = false;
      row.editing = app.edit_target && *app.edit_target == m.id;
      row.has_body = !m.text.empty();
      row.scale = s;
      // A row being edited is sized from the edit field's text, not the message's. It is never
      // shorter than 19 × s and adds a 30 × s hint line.
      if (row.editing) {
        row.body_height =
            std::max<double>(text.measure(app.edit_field.text(), 15, true, tw).second, 19 * s);
        row.edit_hint_height = 30 * s;
      } else if (m.text.empty()) {
        row.body_height = 0;
      } else if (m.mentions.empty()) {
        row.body_height = text.measure(m.text, 15, true, tw).second;
      } else {
        // Only the height of the shaped spans is used, so the theme and background passed here do
        // not affect the result.
        const auto spans = build_mention_spans(app, m, zarn_ui::Theme::dark(), zarn_ui::kBlack);
        row.body_height = shape_message_text(text, spans, tw).height();
      }
      if (m.attachment) row.attachment_height = attachment_block_height(*m.attachment, tw, s);
      if (!m.reactions.empty()) row.reactions_height = 32 * s;
      // The edited marker is not shown while the row is being edited.
      if (m.edited && !row.editing) row.edited_height = 18 * s;
      if (count_replies(app.messages, m.id) > 0) row.replies_height = 46 * s;
      rows.push_back(row);
    }
  }
  return rows;
}

inline void expect_plain_layout(const MessageListCache& cache, const ChatApp& app,
                                zarn_ui::TextRenderer& text, double tw, float scale,
                                const std::string& where) {
  const auto expected = plain_rows(app, text, tw, scale);
  ASSERT_EQ(cache.row_count(), expected.size()) << where;
  double top = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Message& m = app.messages[expected[i].index];
    // ASSERT stops at the first row that differs, so rows after a mismatch are not reported.
    ASSERT_EQ(cache.row(i), expected[i]) << where << " row " << i << " \"" << m.text << "\"";
    // Each top is the sum of the heights before it. For example, rows of 40 and 60 have tops 0 and
    // 40, and the next top is 100.
    ASSERT_NEAR(cache.row_top(i), top, 1e-6) << where << " row " << i;
    top += expected[i].height();
    const auto found = cache.row_of(m.id);
    ASSERT_TRUE(found.has_value()) << where << " " << m.id;
    // Any row holding the same id passes, so with duplicate ids either row is accepted.
    EXPECT_EQ(app.messages[expected[*found].index].id, m.id) << where;
    if (const std::size_t replies = count_replies(app.messages, m.id); replies > 0) {
      const ReplySummary* r = cache.replies_of(m.id);
      ASSERT_NE(r, nullptr) << where << " " << m.id;
      EXPECT_EQ(r->count, replies) << where << " " << m.id;
      EXPECT_EQ(r->authors, reply_authors(app.messages, m.id)) << where << " " << m.id;
      // An INT64_MIN fallback makes latest_reply_time return the largest reply time itself.
      EXPECT_EQ(r->latest, latest_reply_time(app.messages, m.id, INT64_MIN)) << where;
    } else {
      EXPECT_EQ(cache.replies_of(m.id), nullptr) << where << " " << m.id;
    }
  }
  // The cache's total height must equal the sum of all row heights.
  EXPECT_NEAR(cache.rows_height(), top, 1e-6) << where;
}

}  // namespace chat::testing
