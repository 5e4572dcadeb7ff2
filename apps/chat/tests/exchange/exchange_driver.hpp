#pragma once

// Runs copies of the program (exchange_peer.cpp), each with its own data
// directory under one root, listing the others' tickets in ZARN_CHAT_PEERS
// the way two people would: a first start writes each copy's ticket file,
// later starts list the tickets read from those files. Every process is
// killed and reaped by pid when the test lets go of it.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../calls/call_driver.hpp"

namespace chat::exchange {

using calls::CallPeer;
using calls::wait_for;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long one answer may take. A copy busy taking a large history answers
// late, slower still under the sanitizers; an answer given up on would be
// read as the next command's, so the wait is long.
inline constexpr auto kAnswer = 120s;

class Copies {
 public:
  explicit Copies(const std::string& name)
      : root_(fs::temp_directory_path() /
              ("zarn_chat_exchange_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    ::unsetenv("ZARN_CHAT_PEERS");
  }
  ~Copies() {
    running_.clear();
    fs::remove_all(root_);
  }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  fs::path dir(const std::string& name) const { return root_ / name; }

  // Starts `name` listing the tickets of `peers`; its first start (no
  // ticket file yet) makes its key and ticket.
  // The exchange listens on loopback only.
  CallPeer& start(const std::string& name, const std::vector<std::string>& peers = {}) {
    return start_at(name, dir(name), peers);
  }

  // The same on another data directory (a copy's own, for a second copy on it).
  CallPeer& start_at(const std::string& name, const fs::path& data_dir,
                     const std::vector<std::string>& peers = {}) {
    std::string list;
    for (const auto& p : peers) list += (list.empty() ? "" : ",") + ticket(p);
    ::setenv("ZARN_CHAT_PEERS", list.c_str(), 1);
    auto peer =
        std::make_unique<CallPeer>(ZARN_CHAT_EXCHANGE_PEER, data_dir,
                                   std::vector<std::string>{"ZARN_CHAT_EXCHANGE_BIND=127.0.0.1:0"});
    ::unsetenv("ZARN_CHAT_PEERS");
    CallPeer& p = *peer;
    running_[name] = std::move(peer);
    return p;
  }

  CallPeer& operator[](const std::string& name) { return *running_.at(name); }

  // Asks `name` to quit and waits for it to end (its output closes).
  void stop(const std::string& name) {
    auto it = running_.find(name);
    if (it == running_.end()) return;
    it->second->send("quit");
    (void)it->second->line(20s);
    running_.erase(it);
  }

  // Ends `name` at once with SIGKILL.
  void kill(const std::string& name) { running_.erase(name); }

  // The ticket `name` wrote at its last start.
  std::string ticket(const std::string& name) const {
    std::ifstream in(dir(name) / "exchange-ticket");
    std::string t;
    std::getline(in, t);
    return t;
  }

 private:
  fs::path root_;
  std::map<std::string, std::unique_ptr<CallPeer>> running_;
};

inline std::size_t connected(CallPeer& p) {
  const std::string a = p.ask("connected", kAnswer);
  return a.starts_with("CONNECTED ") ? std::stoul(a.substr(10)) : 0;
}

inline std::size_t count(CallPeer& p, const std::string& channel) {
  const std::string a = p.ask("count " + channel, kAnswer);
  return a.starts_with("COUNT ") ? std::stoul(a.substr(6)) : 0;
}

// A channel's messages as "show" gives them: per message its id, text,
// edited flag and reactions.
struct Shown {
  std::string id, text, edited, reactions;
  friend bool operator==(const Shown&, const Shown&) = default;
  friend void PrintTo(const Shown& m, std::ostream* os) {
    *os << m.id << " \"" << m.text.substr(0, 40) << "\" edited=" << m.edited << " " << m.reactions;
  }
};

inline std::vector<Shown> show(CallPeer& p, const std::string& channel) {
  const std::string a = p.ask("show " + channel, kAnswer);
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at <= a.size()) {
    const auto tab = a.find('\t', at);
    fields.push_back(a.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  std::vector<Shown> out;
  for (std::size_t i = 1; i + 3 < fields.size(); i += 4) {
    out.push_back({fields[i], fields[i + 1], fields[i + 2], fields[i + 3]});
  }
  return out;
}

inline std::optional<Shown> find(const std::vector<Shown>& shown, const std::string& id) {
  for (const Shown& s : shown) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

inline std::string id_of(CallPeer& p) {
  const std::string a = p.ask("id", kAnswer);
  return a.starts_with("ID ") ? a.substr(3) : "";
}

}  // namespace chat::exchange
