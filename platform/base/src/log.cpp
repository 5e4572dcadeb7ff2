/*
 * Filters levelled lines against a process-wide level, copies each line to an optional test sink,
 * and hands the lines that pass to one spdlog logger on standard error.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zarn::log {
namespace {

Level level_from_env() {
  const char* v = std::getenv("ZARN_LOG");
  if (v == nullptr) return Level::warn;
  if (std::strcmp(v, "debug") == 0) return Level::debug;
  if (std::strcmp(v, "info") == 0) return Level::info;
  if (std::strcmp(v, "error") == 0) return Level::error;
  if (std::strcmp(v, "off") == 0) return Level::off;
  return Level::warn;
}

// Built on the first call, so ZARN_LOG is read once, when the level is first needed.
std::atomic<Level>& current() {
  static std::atomic<Level> lvl{level_from_env()};
  return lvl;
}

std::atomic<Sink> g_sink{nullptr};

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto made = spdlog::stderr_logger_mt("zarn");
    made->set_pattern("%H:%M:%S.%e %l %v");
    // spdlog passes everything; the filtering is done against level() in write.
    made->set_level(spdlog::level::trace);
    return made;
  }();
  return *l;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

}  // namespace

Level level() {
  return current().load(std::memory_order_relaxed);
}
void set_level(Level l) {
  current().store(l, std::memory_order_relaxed);
}
void set_sink(Sink sink) {
  g_sink.store(sink);
}

void write(Level l, std::string_view message) {
  write(l, message, {});
}

void write(Level l, std::string_view message, std::initializer_list<Field> fields) {
  Sink sink = g_sink.load();
  // The enum order debug < info < warn < error < off makes this a threshold. A set sink sees every
  // line, even lines below the level, so the line is built whenever a sink is set.
  if ((l < level() || l == Level::off) && sink == nullptr) return;
  std::string line;
  line.append(message);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    line.append(f.value);
  }
  if (sink != nullptr) sink(l, line);
  // "{}" keeps braces in the message from being read as format fields.
  if (l >= level() && l != Level::off) logger().log(to_spdlog(l), "{}", line);
}

}  // namespace zarn::log
