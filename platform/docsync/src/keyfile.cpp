/*
 * Loads or creates the exchange key, a 64-byte key kept as 128 lowercase hex digits in the data
 * folder. It also splits the comma-separated peer and bind lists of the configuration. A key's id
 * is the hex of its last 32 bytes. load_or_create_key reads the file first and makes a new key
 * only when the file is missing, so a damaged or odd key file is reported and never overwritten.
 */
#include <sys/stat.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "docsync/exchange.hpp"
#include "safewrite/safewrite.hpp"

namespace zarn::docsync {
namespace {

// Only lowercase hex digits count, so a key file written in uppercase is refused.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::unexpected<Error> key_file_failure(std::string message) {
  return fail(Errc::key_file, std::move(message));
}

}  // namespace

std::string key_id(const std::array<std::uint8_t, 64>& key) {
  return zarn::hex_lower(std::span(key).subspan<32>());
}

std::vector<p2p::EndpointAddr> parse_peer_list(std::string_view list) {
  std::vector<p2p::EndpointAddr> out;
  // Counts only non-empty entries, so a warning names an entry by its place among them; for "t,
  // nonsense ,t" the second entry is set aside.
  std::size_t n = 0;
  // Tickets hold commas themselves, so entries are split where a new
  // ticket object starts.
  std::size_t start = 0;
  // Bracket depth outside strings; a stray closer leaves it at zero, so later commas still split.
  int depth = 0;
  bool in_str = false, esc = false;
  const auto take = [&](std::size_t end) {
    std::string_view e = list.substr(start, end - start);
    // Empty entries, from ",," or a trailing comma, are dropped without being counted.
    while (!e.empty() && (e.front() == ' ' || e.front() == ',' || e.front() == '\n')) {
      e.remove_prefix(1);
    }
    while (!e.empty() && (e.back() == ' ' || e.back() == '\n')) e.remove_suffix(1);
    if (e.empty()) return;
    ++n;
    auto t = p2p::parse_ticket(e);
    if (!t) {
      log::warn("ZARN_CHAT_PEERS entry " + std::to_string(n) +
                " is set aside: " + t.error().text());
      return;
    }
    out.push_back(std::move(*t));
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    // Inside a quoted string only escapes and the closing quote matter, so braces and commas in a
    // value are ignored.
    if (in_str) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in_str = false;
      continue;
    }
    if (c == '"')
      in_str = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      depth = depth > 0 ? depth - 1 : 0;
    else if (c == ',' && depth == 0) {
      take(i);
      start = i + 1;
    }
  }
  // The text after the last top-level comma is the final entry; an empty list adds nothing.
  take(list.size());
  return out;
}

std::vector<std::string> parse_bind_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    // Plain split at every comma with no nesting; spaces and tabs are trimmed and empty items
    // dropped.
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::array<std::uint8_t, 64>> load_or_create_key(const std::filesystem::path& dir) {
  const auto path = dir / kKeyFile;
  // Read without blocking: a FIFO, a device or a folder in the key's place
  // is refused like a file that holds no key.
  auto bytes = zarn::read_regular_file(path, 4096);
  if (!bytes && bytes.error().code == zarn::FileErrc::not_regular) {
    return key_file_failure(bytes.error().text() + "; move it away to make a new exchange key");
  }
  // A file that was read, or any read error other than missing, is checked as a key and never
  // replaced by a new one.
  if (bytes || bytes.error().code != zarn::FileErrc::missing) {
    std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::array<std::uint8_t, 64> key{};
    if (!bytes || text.size() != 128) {
      return key_file_failure(path.string() +
                              " is not an exchange key; move it away to make a new one");
    }
    for (std::size_t i = 0; i < 64; ++i) {
      const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        return key_file_failure(path.string() +
                                " is not an exchange key; move it away to make a new one");
      }
      key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    struct stat st {};
    // Group or other permission bits are cut back to 0600; a failing stat or chmod still returns
    // the key.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(path.c_str(), 0600);
    }
    return key;
  }
  // A fresh key is taken from a loopback endpoint bound only to create it.
  auto ep = p2p::Endpoint::bind(p2p::EndpointConfig::loopback());
  if (!ep) return key_file_failure("could not make an exchange key: " + ep.error().message);
  const auto key = ep->secret_key();
  std::string text = zarn::hex_lower(key) + '\n';
  zarn_safewrite::WriteOptions opt;
  opt.mode = 0600;
  // With replace off, an existing file is not overwritten; a write failure returns an error and no
  // key.
  opt.replace = false;
  opt.dir_mode = 0700;
  if (auto w = zarn_safewrite::write_creating_parent(path, text, opt); !w) {
    return key_file_failure(w.error().message);
  }
  return key;
}

}  // namespace zarn::docsync
