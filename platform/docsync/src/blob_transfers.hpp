#pragma once

// Attachment bytes between copies, over the connections of the document
// exchange (frames: docsync/blob_wire.hpp).
//
// Asking: a blob this copy lacks is asked of one connected copy at a time,
// in chunks of at most kBlobChunk with at most kWindow chunks asked ahead, so
// that neither side holds more than that on the way. A copy that refuses is
// passed over for the next; when none is left the blob is missing until a
// copy connects, which is then asked. The whole blob must hash to its id
// before it is stored; a copy whose bytes do not is disconnected.
//
// Answering: only blobs that a message of this copy's document names (the
// exchange asks its caller on the document's thread) and that the store
// holds within its size limit. Reading, hashing and storing run on a worker
// thread of this object; connection threads only decode and queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "blobstore/blobstore.hpp"
#include "docsync/blob_wire.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/channel.hpp"

namespace zarn::docsync {

// The start of a copy's id, enough to tell copies apart in the log.
inline std::string short_peer_id(std::string_view id) {
  return std::string(id.substr(0, 12));
}

class BlobTransfers : public std::enable_shared_from_this<BlobTransfers> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Chunks asked ahead of what arrived, per blob.
  static constexpr int kWindow = 8;
  // Blobs received at once; more wait their turn.
  static constexpr std::size_t kActive = 4;
  // Requests of one copy queued here before it is cut off.
  static constexpr std::size_t kQueuedPerCopy = 64;

  // `store`: none means the process-wide store at the time of use.
  BlobTransfers(std::shared_ptr<zdoc::BlobStore> store, std::uint64_t max_bytes);
  ~BlobTransfers();
  BlobTransfers(const BlobTransfers&) = delete;
  BlobTransfers& operator=(const BlobTransfers&) = delete;

  // Queues a frame on a connection; false when its queue is full (a copy
  // that is not keeping up).
  using Send = std::function<bool(Bytes)>;
  // Connection threads: a connection begins (its frames go to `send`) or ends.
  void opened(std::uint64_t session, std::string peer, Send send, p2p::Connection conn);
  void closed(std::uint64_t session);

  // What a blob frame asks of the exchange.
  struct Outcome {
    // A request for a blob not yet known to be named: the document's thread
    // must say whether it is (answer()).
    std::optional<std::string> ask_named;
  };
  // A decoded blob frame from `session`, on its reading thread. An error
  // means the peer broke the protocol or sent bytes that are not the blob:
  // the caller drops the connection.
  Result<Outcome> on_frame(std::uint64_t session, const SideMessage& msg);
  // The document's answer to Outcome::ask_named.
  void answer(std::uint64_t session, const std::string& blob, bool named);

  // Any thread; see zdoc::blobstore::BlobSource.
  zdoc::blobstore::BlobState want(std::string_view id);
  std::uint64_t arrivals() const;

  // Ends the worker; later calls do nothing.
  void stop();

 private:
  struct Peer {
    std::string peer;
    Send send;
    p2p::Connection conn;
    std::set<std::string> named;                          // blobs the document named
    std::map<std::string, std::vector<BlobWant>> parked;  // waiting for that answer
    std::size_t queued = 0;                               // requests not yet answered
  };
  struct Fetch {
    std::uint64_t session = 0;  // the copy asked now
    std::set<std::uint64_t> tried;
    bool sized = false;
    std::uint64_t total = 0;
    std::uint64_t asked = 0;  // bytes asked for so far
    int in_flight = 0;
    Bytes bytes;
    std::unique_ptr<zarn::Sha256> hash;
    bool storing = false;
  };
  struct Job {
    enum class Kind : std::uint8_t { serve, store } kind = Kind::serve;
    std::uint64_t session = 0;
    BlobWant want;
    std::string blob;
    Bytes bytes;
  };

  std::shared_ptr<zdoc::BlobStore> store() const;
  void send(std::uint64_t session, Peer& p, Bytes frame);
  void start_locked(const std::string& blob, Fetch& f);
  void ask_more_locked(const std::string& blob, Fetch& f);
  void advance_locked(const std::string& blob);
  void restart_locked(const std::string& blob, Fetch& f);
  void queue_locked(Job job);
  void work(std::stop_token st);
  void serve(const Job& job);
  void store_blob(Job job);
  std::shared_ptr<const Bytes> read_cached(const std::string& blob);

  const std::shared_ptr<zdoc::BlobStore> store_;
  const std::uint64_t max_bytes_;

  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
  std::map<std::uint64_t, Peer> peers_;
  std::map<std::string, Fetch> fetches_;  // receiving or waiting for a turn
  std::deque<std::string> waiting_;       // fetches waiting for a turn
  std::set<std::string> missing_;         // no connected copy gave them
  std::deque<Job> jobs_;
  std::uint64_t arrivals_ = 0;

  // The worker's own: the blobs served last, so that a blob asked for in
  // many chunks is read and checked once.
  std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> cache_;
  std::jthread worker_;
};

}  // namespace zarn::docsync
