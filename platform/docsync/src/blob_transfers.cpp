/*
 * Moves blob bytes between copies over the exchange's connections, as both asker and answerer,
 * with every shared map guarded by m_. Connection threads report connections through opened and
 * closed and hand decoded frames to on_frame, which advances fetches: one copy per blob, at most
 * kActive blobs active, the rest queued in waiting_. Requests for blobs not yet known to be named
 * are parked until the document's thread calls answer. Serving and storing go as Jobs to the
 * worker thread, so disk work runs outside the lock.
 */
#include "blob_transfers.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/log.hpp"

namespace zarn::docsync {

using zdoc::blobstore::BlobState;

namespace {

std::unexpected<Error> broken(std::string message) {
  return fail(Errc::malformed_frame, std::move(message));
}

}  // namespace

BlobTransfers::BlobTransfers(std::shared_ptr<zdoc::BlobStore> store, std::uint64_t max_bytes)
    : store_(std::move(store)), max_bytes_(max_bytes) {
  // Started in the body, after every member is built, so work() never sees an unbuilt member.
  worker_ = std::jthread([this](std::stop_token st) { work(st); });
}

BlobTransfers::~BlobTransfers() {
  stop();
}

void BlobTransfers::stop() {
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
    // With stopped_ set and the maps cleared under the lock, every later entry point returns at
    // once.
    jobs_.clear();
    peers_.clear();
    fetches_.clear();
    waiting_.clear();
  }
  worker_.request_stop();
  cv_.notify_all();
  // When stop runs on the worker thread itself, joining would wait on its own thread, so the join
  // is skipped there.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::shared_ptr<zdoc::BlobStore> BlobTransfers::store() const {
  // Resolved at each call, so an empty store_ follows whatever the process-wide store is at that
  // moment.
  return store_ ? store_ : zdoc::blobstore::store();
}

void BlobTransfers::opened(std::uint64_t session, std::string peer, Send send,
                           p2p::Connection conn) {
  std::lock_guard lock(m_);
  if (stopped_) return;
  Peer& p = peers_[session];
  p.peer = std::move(peer);
  p.send = std::move(send);
  p.conn = std::move(conn);
  // Blobs that no copy had are asked of the new one.
  for (const auto& blob : std::exchange(missing_, {})) {
    fetches_[blob];
    if (fetches_.size() - waiting_.size() <= kActive) {
      advance_locked(blob);
    } else {
      waiting_.push_back(blob);
    }
  }
}

void BlobTransfers::closed(std::uint64_t session) {
  std::lock_guard lock(m_);
  if (stopped_) return;
  // The copy is erased first so advance_locked cannot pick it again; fetches already handed to the
  // worker for storing need no copy and are left alone.
  peers_.erase(session);
  std::vector<std::string> cut;
  for (auto& [blob, f] : fetches_) {
    if (f.session == session && !f.storing) cut.push_back(blob);
  }
  for (const auto& blob : cut) {
    fetches_[blob].tried.insert(session);
    advance_locked(blob);
  }
}

void BlobTransfers::send(std::uint64_t session, Peer& p, Bytes frame) {
  (void)session;
  // A full queue drops the frame and closes the connection instead of waiting.
  if (!p.send(std::move(frame))) {
    log::warn("document exchange with " + short_peer_id(p.peer) + " dropped: it is not keeping up");
    p.conn.close(3);
  }
}

// Asks the next copy not yet tried, from the start; none left: the blob is
// missing until a copy connects.
void BlobTransfers::advance_locked(const std::string& blob) {
  auto it = fetches_.find(blob);
  if (it == fetches_.end()) return;
  Fetch& f = it->second;
  // Every attempt restarts from offset zero with a fresh hash, since any bytes so far came from
  // another copy.
  f.session = 0;
  f.sized = false;
  f.total = 0;
  f.asked = 0;
  f.in_flight = 0;
  f.bytes.clear();
  f.bytes.shrink_to_fit();
  f.hash = std::make_unique<zarn::Sha256>();
  for (auto& [session, p] : peers_) {
    if (f.tried.contains(session)) continue;
    auto raw = blob_raw(blob);
    // An id that is not 64 hex digits cannot be asked for, so the fetch falls through to missing.
    if (!raw) break;
    f.session = session;
    // The size is unknown yet, so a whole chunk is asked; asked is trimmed once the first data
    // frame gives the total.
    f.asked = kBlobChunk;
    f.in_flight = 1;
    send(session, p, encode_blob_want(BlobWant{*raw, 0, kBlobChunk}));
    return;
  }
  fetches_.erase(it);
  missing_.insert(blob);
  // Its turn goes to the next waiting blob.
  while (!waiting_.empty()) {
    std::string next = std::move(waiting_.front());
    waiting_.pop_front();
    if (fetches_.contains(next)) {
      advance_locked(next);
      break;
    }
  }
}

void BlobTransfers::ask_more_locked(const std::string& blob, Fetch& f) {
  auto p = peers_.find(f.session);
  auto raw = blob_raw(blob);
  if (p == peers_.end() || !raw) return;
  // Keeps at most kWindow requests open. Example: a 600 KiB blob after its first 256 KiB chunk has
  // asked 256 KiB and in_flight 0, so it asks 256 KiB at 256 KiB and 88 KiB at 512 KiB, leaving
  // asked 600 KiB and in_flight 2.
  while (f.in_flight < kWindow && f.asked < f.total) {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlobChunk, f.total - f.asked));
    send(f.session, p->second, encode_blob_want(BlobWant{*raw, f.asked, n}));
    f.asked += n;
    ++f.in_flight;
  }
}

void BlobTransfers::queue_locked(Job job) {
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

BlobState BlobTransfers::want(std::string_view text) {
  auto blob = zdoc::blobstore::parse_blob_id(text);
  if (!blob) return zdoc::blobstore::unavailable;
  if (auto s = store(); s && s->state(*blob) == zdoc::blobstore::present) {
    return zdoc::blobstore::present;
  }
  std::lock_guard lock(m_);
  if (stopped_) return zdoc::blobstore::unavailable;
  // Checked in order: already fetching, known missing, or no copy to ask (then recorded missing,
  // so opened asks the next copy that connects).
  if (fetches_.contains(*blob)) return zdoc::blobstore::pending;
  if (missing_.contains(*blob)) return zdoc::blobstore::unavailable;
  if (peers_.empty()) {
    missing_.insert(*blob);
    return zdoc::blobstore::unavailable;
  }
  fetches_[*blob];
  if (fetches_.size() - waiting_.size() > kActive) {
    waiting_.push_back(*blob);
    return zdoc::blobstore::pending;
  }
  advance_locked(*blob);
  // advance_locked may already have moved it to missing_, which reports unavailable.
  return fetches_.contains(*blob) ? zdoc::blobstore::pending : zdoc::blobstore::unavailable;
}

std::uint64_t BlobTransfers::arrivals() const {
  std::lock_guard lock(m_);
  return arrivals_;
}

Result<BlobTransfers::Outcome> BlobTransfers::on_frame(std::uint64_t session,
                                                       const SideMessage& msg) {
  std::lock_guard lock(m_);
  if (stopped_) return Outcome{};
  auto pit = peers_.find(session);
  if (pit == peers_.end()) return Outcome{};
  Peer& p = pit->second;

  if (const auto* w = std::get_if<BlobWant>(&msg)) {
    // A 65th unanswered request from one copy breaks the protocol and drops it.
    if (p.queued >= kQueuedPerCopy) return broken("too many blob requests at once");
    ++p.queued;
    std::string blob = blob_hex(w->id);
    // The document's yes is remembered per copy, so later chunks of a named blob go straight to
    // the worker.
    if (p.named.contains(blob)) {
      queue_locked(Job{Job::Kind::serve, session, *w, std::move(blob), {}});
      return Outcome{};
    }
    auto& parked = p.parked[blob];
    parked.push_back(*w);
    // Only the first parked request asks the document; later ones of the same blob wait for that
    // one answer.
    if (parked.size() == 1) return Outcome{std::move(blob)};
    return Outcome{};
  }

  if (const auto* n = std::get_if<BlobNone>(&msg)) {
    const std::string blob = blob_hex(n->id);
    auto it = fetches_.find(blob);
    // A refusal counts only from the copy now asked, and not once storing has begun.
    if (it != fetches_.end() && it->second.session == session && !it->second.storing) {
      it->second.tried.insert(session);
      advance_locked(blob);
    }
    return Outcome{};
  }

  if (const auto* d = std::get_if<BlobData>(&msg)) {
    const std::string blob = blob_hex(d->id);
    auto it = fetches_.find(blob);
    if (it == fetches_.end() || it->second.session != session || it->second.storing ||
        it->second.in_flight == 0) {
      return broken("blob bytes that were not asked for");
    }
    Fetch& f = it->second;
    if (!f.sized) {
      // The first chunk fixes the total; an oversized blob passes to the next copy without
      // dropping this one.
      if (d->total > max_bytes_) {
        log::warn("a shared blob is larger than this copy takes",
                  {{"blob", blob}, {"bytes", std::to_string(d->total)}});
        f.tried.insert(session);
        advance_locked(blob);
        return Outcome{};
      }
      f.sized = true;
      f.total = d->total;
      f.asked = std::min(f.asked, f.total);
      f.bytes.reserve(static_cast<std::size_t>(f.total));
    } else if (d->total != f.total) {
      return broken("blob size changed between chunks");
    }
    if (d->offset != f.bytes.size()) return broken("blob bytes out of order");
    // Every chunk is a full kBlobChunk except the last: with total 600 KiB the chunk at 512 KiB
    // must be 88 KiB, so bytes stays a contiguous prefix.
    const std::uint64_t expect = std::min<std::uint64_t>(kBlobChunk, f.total - d->offset);
    if (d->bytes.size() != expect) return broken("blob chunk of the wrong length");
    f.bytes.insert(f.bytes.end(), d->bytes.begin(), d->bytes.end());
    f.hash->update(d->bytes);
    --f.in_flight;
    if (f.bytes.size() < f.total) {
      ask_more_locked(blob, f);
      return Outcome{};
    }
    // The copy is marked tried and the fetch moved on before the error drops the connection.
    if (zarn::hex_lower(f.hash->finish()) != blob) {
      log::warn("a copy sent bytes that are not the blob asked for",
                {{"blob", blob}, {"copy", short_peer_id(p.peer)}});
      f.tried.insert(session);
      advance_locked(blob);
      return broken("sent bytes that are not the blob asked for");
    }
    // storing keeps closed and blob_none from restarting the fetch; it keeps its turn until
    // store_blob ends.
    f.storing = true;
    f.session = 0;
    queue_locked(Job{Job::Kind::store, 0, {}, blob, std::move(f.bytes)});
    return Outcome{};
  }
  return Outcome{};
}

void BlobTransfers::answer(std::uint64_t session, const std::string& blob, bool named) {
  std::lock_guard lock(m_);
  if (stopped_) return;
  auto pit = peers_.find(session);
  if (pit == peers_.end()) return;
  Peer& p = pit->second;
  // Extracting clears the parked requests whatever the answer; nothing parked means the blob was
  // answered already.
  auto parked = p.parked.extract(blob);
  if (parked.empty()) return;
  if (named) {
    p.named.insert(blob);
    for (const BlobWant& w : parked.mapped()) {
      queue_locked(Job{Job::Kind::serve, session, w, blob, {}});
    }
    return;
  }
  // A refused blob frees its slots at once and gets one blob_none however many requests were
  // parked; named ones free theirs in serve.
  p.queued -= parked.mapped().size();
  log::warn("refused a blob no message names", {{"blob", blob}, {"copy", short_peer_id(p.peer)}});
  if (auto raw = blob_raw(blob)) send(session, p, encode_blob_none(*raw));
}

void BlobTransfers::work(std::stop_token st) {
  while (!st.stop_requested()) {
    Job job;
    {
      std::unique_lock lock(m_);
      // Also wakes on the stop token; once stopped, queued jobs are dropped.
      cv_.wait(lock, st, [&] { return !jobs_.empty() || stopped_; });
      if (stopped_ || jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.kind == Job::Kind::serve) {
      serve(job);
    } else {
      store_blob(std::move(job));
    }
  }
}

std::shared_ptr<const BlobTransfers::Bytes> BlobTransfers::read_cached(const std::string& blob) {
  for (const auto& [id, bytes] : cache_) {
    if (id == blob) return bytes;
  }
  auto s = store();
  if (!s) return nullptr;
  auto bytes = s->get(blob);  // read and checked against its id
  // A blob the store lacks or that exceeds max_bytes_ yields null, which serve answers with
  // blob_none.
  if (!bytes || bytes->size() > max_bytes_) return nullptr;
  auto shared = std::make_shared<const Bytes>(std::move(*bytes));
  constexpr std::size_t kCached = 2;
  if (cache_.size() == kCached) cache_.erase(cache_.begin());
  cache_.emplace_back(blob, shared);
  return shared;
}

void BlobTransfers::serve(const Job& job) {
  // Read before m_ is taken so disk work does not hold up connection threads.
  auto bytes = read_cached(job.blob);
  std::lock_guard lock(m_);
  auto pit = peers_.find(job.session);
  if (pit == peers_.end()) return;
  Peer& p = pit->second;
  if (p.queued > 0) --p.queued;
  // An offset past the end is refused, and one at the end too unless the blob is empty: an empty
  // blob answers offset 0 with zero bytes and total 0.
  if (!bytes || job.want.offset > bytes->size() ||
      (job.want.offset == bytes->size() && !bytes->empty())) {
    send(job.session, p, encode_blob_none(job.want.id));
    return;
  }
  const std::size_t at = static_cast<std::size_t>(job.want.offset);
  const std::size_t n = std::min<std::size_t>(job.want.length, bytes->size() - at);
  send(job.session, p,
       encode_blob_data(job.want.id, job.want.offset, bytes->size(),
                        std::span<const std::uint8_t>(bytes->data() + at, n)));
}

void BlobTransfers::store_blob(Job job) {
  auto s = store();
  // Stays an io error when there is no store, so the blob is logged and marked missing.
  zdoc::blobstore::Result<zdoc::blobstore::BlobId> r =
      fail(zdoc::blobstore::error(zdoc::blobstore::Errc::io));
  if (s) r = s->put_checked(job.blob, job.bytes);
  std::lock_guard lock(m_);
  if (stopped_) return;
  // The fetch ends either way; a failed store leaves the blob missing until a copy connects.
  fetches_.erase(job.blob);
  if (r) {
    ++arrivals_;
  } else {
    log::warn("a blob from another copy could not be stored",
              {{"blob", job.blob}, {"reason", r.error().text()}});
    missing_.insert(job.blob);
  }
  // Hands the freed turn to the next waiting blob still wanted.
  while (!waiting_.empty()) {
    std::string next = std::move(waiting_.front());
    waiting_.pop_front();
    if (fetches_.contains(next)) {
      advance_locked(next);
      break;
    }
  }
}

}  // namespace zarn::docsync
