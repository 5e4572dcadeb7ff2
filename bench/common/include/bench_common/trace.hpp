#pragma once

// Real text-editing traces (the bench-data folder, see its README): each edit
// a position, a count of code points deleted there and the text inserted.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn::bench {

struct Patch {
  std::uint32_t pos;
  std::uint32_t del;
  std::uint32_t off;  // into Trace::inserted
  std::uint32_t len;
};

struct Trace {
  std::string name;
  std::vector<Patch> patches;
  std::string inserted;  // every edit's inserted text, one after another
  std::string end;       // the text once every edit is made
};

// Reads `<dir>/<name>.json.gz`; false when it is missing or not a trace.
bool load_trace(const std::filesystem::path& dir, const std::string& name, Trace& out);

// The bench-data folder: the program's first argument, else
// $ZARN_SOURCE_DIR/../shared/bench-data, else ../shared/bench-data.
std::filesystem::path trace_dir(int argc, char** argv);

}  // namespace zarn::bench
