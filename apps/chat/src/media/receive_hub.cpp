/*
 * Decides which incoming media connections are read and carries their frames to the transport. A
 * router thread offers each connection. An admitted endpoint gets a reader thread; any other is
 * held, within per-source and total bounds, until admit promotes it or a grace timer expires it.
 * Each reader checks every frame against the current admission under mutex_, then hands microphone
 * frames to the audio sink or queues frames on `incoming_`. Every method gathers connections to
 * close and threads to join while holding mutex_, and acts on them only after releasing it, so a
 * reader waiting for mutex_ is never joined by a thread that holds it.
 */
#include "media/receive_hub.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "media/receiving.hpp"
#include "media/worker_thread.hpp"

namespace chat {

namespace p2p = zarn::p2p;
namespace rt = zarn::runtime;

// An endpoint missing from the map, or present with an empty name list, admits no name.
bool media_sender_admitted(const MediaAdmission& admission, std::string_view endpoint,
                           std::string_view name) {
  auto it = admission.find(std::string(endpoint));
  if (it == admission.end()) return false;
  return std::ranges::find(it->second, name) != it->second.end();
}

std::string_view media_source_address(std::string_view remote_addr) {
  const auto colon = remote_addr.rfind(':');
  return colon == std::string_view::npos ? remote_addr : remote_addr.substr(0, colon);
}

MediaReceiveHub::MediaReceiveHub(rt::Sender<ReceivedMediaFrame> incoming, rt::Handle timers,
                                 MediaAdmissionLimits limits)
    : incoming_(std::move(incoming)), timers_(std::move(timers)), limits_(limits) {}

MediaReceiveHub::~MediaReceiveHub() {
  close();
}

void MediaReceiveHub::offer(p2p::Connection connection) {
  std::vector<p2p::Connection> closing;
  std::vector<std::thread> finished;
  std::optional<std::uint64_t> held_id;
  {
    std::lock_guard lock(mutex_);
    reap_locked(finished);
    // Taken before the connection is moved into a reader, a held entry or `closing`.
    std::string endpoint = connection.remote_id();
    if (closed_) {
      closing.push_back(std::move(connection));
    } else if (admission_.contains(endpoint)) {
      start_reader_locked(std::move(connection), std::move(endpoint), closing);
    } else {
      const std::string source(media_source_address(connection.remote_addr()));
      // With the default limits, a ninth connection from one address is refused while eight from
      // it are held, even though the total is far below 256.
      const auto from_source = static_cast<std::size_t>(
          std::ranges::count_if(held_, [&](const Held& h) { return h.source == source; }));
      if (from_source >= limits_.held_per_source || held_.size() >= limits_.held_total) {
        connections_refused.fetch_add(1, std::memory_order_relaxed);
        closing.push_back(std::move(connection));
      } else {
        // Held and reader ids come from the same counter, so the expiry timer's id matches only
        // this entry.
        const std::uint64_t id = next_id_++;
        held_.push_back(Held{id, std::move(connection), std::move(endpoint), source});
        connections_held.fetch_add(1, std::memory_order_relaxed);
        held_id = id;
      }
    }
  }
  for (p2p::Connection& c : closing) c.close();
  for (std::thread& t : finished) t.join();
  if (held_id) {
    // The weak pointer means a pending timer neither keeps the hub alive nor touches it after it
    // is gone.
    const bool timed = timers_.spawn_after(limits_.grace, [weak = weak_from_this(), id = *held_id] {
      if (auto hub = weak.lock()) hub->expire(id);
    });
    // Without a timer the connection would have no bound on how long it is held, so it expires at
    // once.
    if (!timed) expire(*held_id);
  }
}

void MediaReceiveHub::expire(std::uint64_t held_id) {
  std::optional<p2p::Connection> expired;
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(held_, held_id, &Held::id);
    if (it == held_.end()) return;  // admitted meanwhile, or closed
    expired = std::move(it->connection);
    held_.erase(it);
  }
  connections_refused.fetch_add(1, std::memory_order_relaxed);
  expired->close();
}

void MediaReceiveHub::admit(MediaAdmission admission) {
  std::vector<p2p::Connection> closing;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    reap_locked(finished);
    // After close nothing is admitted, so no reader can start once close has joined them all.
    if (closed_) return;
    admission_ = std::move(admission);
    for (Reader& r : readers_) {
      // A copy is closed; the reader's own copy then fails its read, the reader ends and sets
      // done, and its entry is reaped by a later call.
      if (!admission_.contains(r.endpoint)) closing.push_back(r.connection);
    }
    for (auto it = held_.begin(); it != held_.end();) {
      if (admission_.contains(it->endpoint)) {
        // Also closes any earlier live reader of that endpoint; the endpoint string is copied
        // because the entry is erased next.
        start_reader_locked(std::move(it->connection), it->endpoint, closing);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (p2p::Connection& c : closing) c.close();
  for (std::thread& t : finished) t.join();
}

bool MediaReceiveHub::sender_admitted(std::string_view endpoint, std::string_view name) const {
  std::lock_guard lock(mutex_);
  return media_sender_admitted(admission_, endpoint, name);
}

void MediaReceiveHub::set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink) {
  std::lock_guard lock(mutex_);
  audio_sink_ = std::move(sink);
}

void MediaReceiveHub::start_reader_locked(p2p::Connection connection, std::string endpoint,
                                          std::vector<p2p::Connection>& closing) {
  for (Reader& r : readers_) {
    // Readers that already ended are left for reap_locked rather than closed again.
    if (r.endpoint == endpoint && !r.done->load(std::memory_order_acquire)) {
      closing.push_back(r.connection);
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread uses `this`; close, which the destructor runs, joins every reader before the hub
    // goes.
    std::thread thread([this, connection, endpoint, done] {
      read(connection, endpoint);
      done->store(true, std::memory_order_release);
    });
    readers_.push_back(
        Reader{next_id_++, std::move(endpoint), std::move(connection), std::move(thread), done});
  } catch (const std::system_error& e) {
    zarn::log::debug(std::string("media: no reader thread: ") + e.what());
    // No thread means the connection is closed rather than left held or unread.
    closing.push_back(std::move(connection));
  }
}

void MediaReceiveHub::reap_locked(std::vector<std::thread>& finished) {
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      finished.push_back(std::move(it->thread));
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
}

void MediaReceiveHub::read(p2p::Connection connection, const std::string& endpoint) {
  run_as_media_io_thread();
  name_media_thread("zarn-media-recv");
  // Only the first unidirectional stream of a connection is read.
  if (auto stream = connection.accept_uni()) {
    streams.fetch_add(1, std::memory_order_relaxed);
    auto read_exact = [&](std::span<std::uint8_t> out) {
      return stream->read_exact(out).has_value();
    };
    auto offer_frame = [&](MediaFrame frame) {
      frames_decoded.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<ReceivedAudioSink> audio;
      {
        std::lock_guard lock(mutex_);
        // Checked for every frame, so an admit that removes this endpoint or name takes effect in
        // the middle of a stream.
        if (!media_sender_admitted(admission_, endpoint, frame.name)) {
          // Another member's name, or the endpoint left the call: either way
          // nothing more from this connection is used.
          if (admission_.contains(endpoint)) {
            connections_forged.fetch_add(1, std::memory_order_relaxed);
          }
          return false;
        }
        // The sink is copied under the lock and called outside it, so take never runs while mutex_
        // is held.
        if (frame.kind == MediaKind::Microphone) audio = audio_sink_;
      }
      if (audio) {
        audio_to_sink.fetch_add(1, std::memory_order_relaxed);
        audio->take(std::move(frame));
        return true;
      }
      // A full queue loses its oldest media frame; key frame requests are
      // small and are what repairs a loss, so they stay.
      auto sent = incoming_.try_send_evicting(
          ReceivedMediaFrame{endpoint, std::move(frame)},
          [](const ReceivedMediaFrame& queued) { return !is_key_frame_request(queued.frame); });
      // The error carries the frame back when the queue is full and nothing in it may be evicted.
      if (!sent) {
        if (sent.error().is_closed()) return false;  // the transport is gone
        // Only key frame requests wait: this frame is the one lost.
        note_dropped(sent.error().item.frame);
        return true;
      }
      // A value here is the older frame evicted to make room.
      if (*sent) note_dropped((*sent)->frame);
      return true;
    };
    auto end = read_media_stream(read_exact, offer_frame);
    if (!end) zarn::log::debug("media: " + end.error().text());
  }
  // The hub keeps a copy of the connection until this reader is reaped;
  // closing it here ends it now.
  connection.close();
}

void MediaReceiveHub::note_dropped(const MediaFrame& frame) {
  frames_dropped.fetch_add(1, std::memory_order_relaxed);
  // Microphone losses are counted only; key frame requests repair camera and screen frames.
  if (frame.kind == MediaKind::Microphone) return;
  std::lock_guard lock(mutex_);
  if (std::ranges::find(video_losses_, frame.name) == video_losses_.end()) {
    video_losses_.push_back(frame.name);
  }
}

std::vector<std::string> MediaReceiveHub::take_video_losses() {
  std::lock_guard lock(mutex_);
  return std::exchange(video_losses_, {});
}

void MediaReceiveHub::close() {
  // Swapped out under the lock: joining while holding mutex_ would block readers that need it in
  // offer_frame.
  std::list<Held> held;
  std::list<Reader> readers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    held.swap(held_);
    readers.swap(readers_);
  }
  for (Held& h : held) h.connection.close();
  // All connections close before any join, so each blocked reader is already waking when it is
  // joined.
  for (Reader& r : readers) r.connection.close();
  for (Reader& r : readers) {
    if (r.thread.joinable()) r.thread.join();
  }
}

std::size_t MediaReceiveHub::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t MediaReceiveHub::readers() const {
  std::lock_guard lock(mutex_);
  // Finished readers not yet reaped are not counted.
  return static_cast<std::size_t>(std::ranges::count_if(
      readers_, [](const Reader& r) { return !r.done->load(std::memory_order_acquire); }));
}

}  // namespace chat
