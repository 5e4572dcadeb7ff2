#pragma once

// The document exchange: running copies of the workspace document send each
// other their changes over the QUIC endpoint, under a protocol of its own.
//
// On connecting, both sides send their heads and answer the other's heads
// (once per connection) with exactly the changes it lacks; afterwards every
// new change of the document goes to each connected copy. What a connection
// is sent is made as it has room, never the whole history at once. A copy
// whose saved history does not decode takes no part (it would give out only
// part of its history) and says so in the log. A copy dials only the tickets
// it was given and accepts only copies whose key one of them names. A frame
// that does not decode (a change in it included: changes are read on the
// connection's thread, so that the caller's thread only merges them), is over
// the size limit or carries a change whose hash is not its bytes' drops that
// connection, and nothing of it is applied. A
// frame's changes are merged in slices over several polls (one of up to 16
// changes whole): a change the document refuses drops the connection and the
// rest of its frame, and the slices merged before it stay. So does a peer that leaves more than
// 10,000 changes (or 64 MiB) waiting for dependencies it never sends: those
// are forgotten. Listed copies that are away are dialled again with back-off.
//
// Attachment bytes travel over the same connections (see blob_source), and
// each copy tells the others its user, so that the caller knows who is
// reachable (reachable_users).
//
// The document stays on the caller's thread: `poll` is called there (the live
// loop calls it each turn); the network runs on the endpoint's and the
// exchange's own threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blobstore/blobstore.hpp"
#include "crdt/document.hpp"
#include "docsync/error.hpp"
#include "p2p/endpoint.hpp"

namespace zarn::docsync {

inline constexpr std::string_view kAlpn = "zarn-doc-exchange/1";
inline constexpr std::string_view kKeyFile = "exchange-key";
inline constexpr std::string_view kTicketFile = "exchange-ticket";
// A connection without a sign of life for kIdleTimeout is let go; probes go
// out after kKeepAlive of quiet.
inline constexpr std::chrono::milliseconds kIdleTimeout{5'000};
inline constexpr std::chrono::milliseconds kKeepAlive{1'500};

// Splits a comma-separated list of tickets. Entries that do not parse are
// left out and logged, each with its position and the reason.
std::vector<p2p::EndpointAddr> parse_peer_list(std::string_view list);

// Splits a comma-separated list of socket addresses to bind ("127.0.0.1:0",
// "[::1]:7000"), dropping white space and empty entries.
std::vector<std::string> parse_bind_list(std::string_view list);

// The exchange key kept in `dir`: read when the file exists, else made and
// written with mode 0600. A file that is not a key is reported, never
// overwritten.
Result<std::array<std::uint8_t, 64>> load_or_create_key(const std::filesystem::path& dir);

// The endpoint id a kept key gives (what tickets name).
std::string key_id(const std::array<std::uint8_t, 64>& key);

struct Settings {
  // Where the key and the ticket files live; empty: a fresh key, no files.
  std::filesystem::path data_dir;
  std::vector<p2p::EndpointAddr> peers;
  // Where it listens: `endpoint.bind_addrs` (by default every interface).
  p2p::EndpointConfig endpoint;
  std::chrono::milliseconds first_retry{200};
  std::chrono::milliseconds max_retry{5'000};
  // This copy's user, told to every copy it connects with; empty: none told.
  std::string user;
  // The store whose blobs travel; none: the process-wide store.
  std::shared_ptr<zdoc::BlobStore> blobs;
  // Blobs larger than this are neither given nor taken.
  std::uint64_t max_blob_bytes = 32u << 20;
  // Whether a message of the document names the blob (64 lowercase hex
  // digits): only such blobs are given to another copy. Called on poll's
  // thread; none: no blob is given.
  std::function<bool(const crdt::Document&, std::string_view blob)> blob_named;
};

class Exchange {
 public:
  static Result<std::unique_ptr<Exchange>> start(Settings settings);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // This copy's ticket, as written to the ticket file.
  const std::string& ticket() const;
  // Called from another thread whenever something arrives for `poll`.
  void set_wake(std::function<void()> wake);
  // Sends the document's new changes and applies what arrived. Returns true
  // when the document took changes from another copy.
  bool poll(crdt::Document& doc);
  // Sends the document's new changes without taking arrivals (a frame's own
  // changes, sent at once while the next poll takes what arrived; on the way
  // out, what arrived and was not taken yet comes again on the next
  // connection). When there is more to send than time, the caller is woken.
  void send(crdt::Document& doc);
  // Whether arrivals wait to be taken (another copy's history is coming in).
  bool catching_up() const;
  // Whether another copy's history is coming in: arrivals wait, or a frame
  // of many changes came within the last second (the next may not be read
  // yet). An exit then saves what was merged and leaves at once, and an
  // ending exchange waits only briefly for its last acknowledgements.
  bool receiving() const;
  // Connections whose opening heads have been answered.
  std::size_t connected() const;
  // The users the connected copies told (poll's thread), sorted, each once.
  std::vector<std::string> reachable_users() const;
  // Asks the connected copies for blobs the store lacks; safe from any
  // thread and after the exchange is gone (it then has nothing to give).
  std::shared_ptr<zdoc::blobstore::BlobSource> blob_source() const;

  struct Impl;

 private:
  explicit Exchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::docsync
