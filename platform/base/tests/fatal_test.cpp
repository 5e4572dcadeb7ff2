/*
 * Checks that fatal writes its context and detail, joined by ": ", before it aborts. Also checks
 * that a log line lists its fields after the message as key=value pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "base/log.hpp"

TEST(FatalDeathTest, WritesContextAndDetailThenAborts) {
  EXPECT_DEATH(zarn::fatal("put map", "unknown object"), "^put map: unknown object");
  EXPECT_DEATH(zarn::fatal("ChatAction is always serializable"),
               "^ChatAction is always serializable");
}

namespace {
std::vector<std::string> g_lines;
void capture(zarn::log::Level, std::string_view line) {
  g_lines.emplace_back(line);
}
}  // namespace

TEST(Log, FieldsFollowTheMessageAndReachTheSinkAtEveryLevel) {
  zarn::log::set_sink(&capture);
  // Even with the level set to off, the warning reaches the installed sink, so exactly one
  // captured line is expected.
  zarn::log::set_level(zarn::log::Level::off);
  zarn::log::warn("action dispatch failed", {{"error", "refused"}, {"kind", "chat.action"}});
  zarn::log::set_sink(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "action dispatch failed error=refused kind=chat.action");
}
