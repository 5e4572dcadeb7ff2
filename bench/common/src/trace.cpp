/*
 * Reads a gzip-compressed JSON editing trace into a Trace. gunzip inflates the whole file into
 * memory, a small Parser walks that text expecting keys in a fixed order, and load_trace gathers
 * each patch, appending its inserted text to one shared buffer. Parser errors are sticky: a failed
 * expect or number clears ok, parsing carries on harmlessly, and the caller checks ok once at the
 * end. trace_dir chooses the folder the traces are read from.
 */
#include "bench_common/trace.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"

namespace zarn::bench {

namespace {

// Returns an empty string when the file cannot be opened; load_trace treats empty as "no trace".
std::string gunzip(const std::filesystem::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// A parser for the trace's fixed shape only.
class Parser {
 public:
  // Holds a reference, so the parsed string must outlive the parser.
  explicit Parser(const std::string& s) : s_(s) {}
  bool ok() const { return ok_; }

  void skip_ws() {
    while (i_ < s_.size() && std::strchr(" \n\r\t", s_[i_])) ++i_;
  }
  bool eat(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) ok_ = false;
  }
  // At least one digit is required, else ok is cleared; digits accumulate in 64 bits and are
  // narrowed on return.
  std::uint32_t number() {
    skip_ws();
    std::uint64_t v = 0;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') ok_ = false;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
      v = v * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
    return static_cast<std::uint32_t>(v);
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4 && i_ < s_.size(); ++k) {
      char c = s_[i_++];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  void string(std::string& out) {
    expect('"');
    while (ok_ && i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // Escapes other than n, t, r, b, f and u (such as a quote, backslash or slash) keep the
      // escaped character as is.
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xd800 && cp < 0xdc00 && s_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            unsigned lo = hex4();
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          zarn::utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          out.push_back(e);
      }
    }
    expect('"');
  }
  void key(const char* k) {
    std::string got;
    string(got);
    if (got != k) ok_ = false;
    expect(':');
  }

 private:
  const std::string& s_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace

bool load_trace(const std::filesystem::path& dir, const std::string& name, Trace& t) {
  t.name = name;
  std::string json = gunzip(dir / (name + ".json.gz"));
  if (json.empty()) return false;
  Parser ps(json);
  ps.expect('{');
  std::string start;
  ps.key("startContent");
  ps.string(start);
  ps.expect(',');
  ps.key("endContent");
  ps.string(t.end);
  ps.expect(',');
  ps.key("txns");
  ps.expect('[');
  if (!ps.eat(']')) {
    do {
      ps.expect('{');
      std::string k;
      ps.string(k);
      ps.expect(':');
      // A txn may start with a "time" string, which is skipped; any first key other than time or
      // patches fails the load.
      if (k == "time") {
        std::string ignored;
        ps.string(ignored);
        ps.expect(',');
        ps.key("patches");
      } else if (k != "patches") {
        return false;
      }
      ps.expect('[');
      if (!ps.eat(']')) {
        do {
          Patch patch{};
          ps.expect('[');
          patch.pos = ps.number();
          ps.expect(',');
          patch.del = ps.number();
          ps.expect(',');
          // The offset is the buffer's size before this patch's text is appended, and the length
          // is how much it grew: with "ab" already stored, inserting "cd" gives off 2, len 2.
          patch.off = static_cast<std::uint32_t>(t.inserted.size());
          ps.string(t.inserted);
          patch.len = static_cast<std::uint32_t>(t.inserted.size() - patch.off);
          ps.expect(']');
          t.patches.push_back(patch);
        } while (ps.ok() && ps.eat(','));
        ps.expect(']');
      }
      ps.expect('}');
    } while (ps.ok() && ps.eat(','));
    ps.expect(']');
  }
  // The trace is only accepted when it starts from empty text.
  return ps.ok() && start.empty();
}

std::filesystem::path trace_dir(int argc, char** argv) {
  if (argc > 1) return argv[1];
  if (const char* src = std::getenv("ZARN_SOURCE_DIR")) {
    return std::filesystem::path(src) / ".." / "shared" / "bench-data";
  }
  return "../shared/bench-data";
}

}  // namespace zarn::bench
