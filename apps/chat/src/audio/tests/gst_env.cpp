// Every GStreamer or GLib critical ends the test program, as G_DEBUG=
// fatal-criticals would: a critical means a pipeline was misused.

#include <glib.h>
#include <gtest/gtest.h>

namespace {

class FatalCriticals : public ::testing::Environment {
 public:
  void SetUp() override {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FatalCriticals);

}  // namespace
