#pragma once

#include <string_view>
#include <utility>

namespace zarn::log {

// The program's logging facility: levelled lines on standard error.
// ZARN_LOG=debug|info|warn|error|off sets the level (default: warn).
enum class Level { debug, info, warn, error, off };

Level level();
void set_level(Level level);
void write(Level level, std::string_view message);

// A field attached to a log line, written as key=value after the message.
struct Field {
  std::string_view key;
  std::string_view value;
};

void write(Level level, std::string_view message, std::initializer_list<Field> fields);

inline void debug(std::string_view m) {
  write(Level::debug, m);
}
inline void info(std::string_view m) {
  write(Level::info, m);
}
inline void warn(std::string_view m) {
  write(Level::warn, m);
}
inline void error(std::string_view m) {
  write(Level::error, m);
}
inline void warn(std::string_view m, std::initializer_list<Field> f) {
  write(Level::warn, m, f);
}

// Test seam: every line written goes to this sink too, if set.
using Sink = void (*)(Level, std::string_view line);
void set_sink(Sink sink);

}  // namespace zarn::log
