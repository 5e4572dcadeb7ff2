#include "media/peer_transport.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "media/worker_thread.hpp"
#include "p2p/address.hpp"

namespace chat {

namespace p2p = zarn::p2p;
namespace rt = zarn::runtime;

namespace {

// One writer per connected peer: waits for the handshake, opens the stream
// and writes every frame of its queue until the queue closes (the transport
// dropped the peer or was dropped) or a write fails. Returning drops the
// queue's receiving end, which the next send_frame notices.
template <class EncodedFrame>
void stream_frames_to_peer(p2p::Connecting dial, rt::Receiver<EncodedFrame> frames) {
  run_as_media_io_thread();
  name_media_thread("zarn-media-send");
  auto connection = dial.wait();
  if (!connection) {
    zarn::log::debug("media: peer connection failed: " + connection.error().message);
    return;
  }
  auto stream = connection->open_uni();
  if (!stream) return;
  while (auto frame = frames.recv()) {
    if (!stream->write_all(**frame)) break;
  }
  (void)stream->finish();
}

// The error with the step that failed in front of its text.
std::unexpected<p2p::Error> failed_at(std::string_view step, p2p::Error error) {
  error.message = std::string(step) + ": " + error.message;
  return zarn::fail(std::move(error));
}

}  // namespace

p2p::Result<BoundMediaEndpoint> bind_media_endpoint(std::shared_ptr<MediaReceiveHub> hub,
                                                    const p2p::EndpointConfig& config) {
  auto endpoint = p2p::Endpoint::bind(config);
  if (!endpoint) return failed_at("bind", std::move(endpoint.error()));
  p2p::Router router(*endpoint);
  router.accept(std::string(MEDIA_ALPN), std::make_shared<MediaProtocol>(std::move(hub)));
  if (auto spawned = router.spawn(); !spawned) {
    return failed_at("router", std::move(spawned.error()));
  }
  auto ticket = p2p::write_ticket(endpoint->addr());
  if (!ticket) return failed_at("ticket", std::move(ticket.error()));
  return BoundMediaEndpoint{std::move(*endpoint), std::move(router), std::move(*ticket)};
}

p2p::Result<std::unique_ptr<PeerMediaTransport>> PeerMediaTransport::start(
    const p2p::EndpointConfig& config, MediaAdmissionLimits limits) {
  auto runtime = rt::Runtime::create(2, "zarn-media");
  if (!runtime) {
    return zarn::fail(p2p::Errc::bind_failed, "runtime: " + runtime.error().text());
  }
  auto [tx, rx] = rt::channel<ReceivedMediaFrame>(MEDIA_QUEUE_CAPACITY);
  auto hub = std::make_shared<MediaReceiveHub>(std::move(tx), runtime->handle(), limits);
  auto bound = runtime->block_on([hub, &config] { return bind_media_endpoint(hub, config); });
  if (!bound || !*bound) hub->close();
  if (!bound) {
    return zarn::fail(p2p::Errc::bind_failed, "runtime stopped during the bind");
  }
  if (!*bound) return zarn::fail(std::move(bound->error()));
  return std::make_unique<PeerMediaTransport>(Passkey{}, std::move(*runtime), std::move(**bound),
                                              std::move(rx), std::move(hub));
}

PeerMediaTransport::PeerMediaTransport(Passkey, rt::Runtime runtime, BoundMediaEndpoint bound,
                                       rt::Receiver<ReceivedMediaFrame> incoming,
                                       std::shared_ptr<MediaReceiveHub> hub)
    : ticket_(std::move(bound.ticket)),
      runtime_(std::move(runtime)),
      endpoint_(std::move(bound.endpoint)),
      router_(std::move(bound.router)),
      incoming_(std::move(incoming)),
      hub_(std::move(hub)) {}

PeerMediaTransport::~PeerMediaTransport() {
  // Writers waiting for frames see their queue close and finish their stream.
  {
    std::lock_guard lock(peers_mutex_);
    peer_queues_.clear();
  }
  // Readers and held connections are closed and the readers joined; the
  // router then stops handing out connections (late ones are closed).
  incoming_.close();
  hub_->close();
  router_.reset();
  // Wakes writers still in a handshake or a write, with an error.
  endpoint_.reset();
  for (Writer& w : writers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  writers_.clear();
  runtime_.reset();
}

bool PeerMediaTransport::has_peer(std::string_view ticket) const {
  std::lock_guard lock(peers_mutex_);
  return peer_queues_.contains(std::string(ticket));
}

std::size_t PeerMediaTransport::peer_count() const {
  std::lock_guard lock(peers_mutex_);
  return peer_queues_.size();
}

void PeerMediaTransport::reap_writers() {
  std::erase_if(writers_, [](Writer& w) {
    if (!w.done->load(std::memory_order_acquire)) return false;
    if (w.thread.joinable()) w.thread.join();  // already returned: does not wait
    return true;
  });
}

bool PeerMediaTransport::connect(std::string_view ticket) {
  if (ticket == ticket_) return false;
  std::string key(ticket);
  if (has_peer(key)) return true;
  auto addr = p2p::parse_ticket(ticket);
  if (!addr) return false;

  reap_writers();
  auto [tx, rx] = rt::channel<EncodedFrame>(MEDIA_QUEUE_CAPACITY);
  // Dialling only posts to the endpoint's loop; the writer waits for it.
  p2p::Connecting dial = endpoint_->connect(*addr, MEDIA_ALPN);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([dial = std::move(dial), rx = std::move(rx), done]() mutable {
      stream_frames_to_peer(std::move(dial), std::move(rx));
      done->store(true, std::memory_order_release);
    });
    writers_.push_back(Writer{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    // No thread to be had: the peer stays unconnected and is tried again.
    zarn::log::debug(std::string("media: no writer thread: ") + e.what());
    return false;
  }
  ++writers_started_;
  std::lock_guard lock(peers_mutex_);
  peer_queues_.emplace(std::move(key), std::move(tx));
  return true;
}

bool PeerMediaTransport::send_frame(MediaFrame frame) {
  auto bytes = encode_media_stream_frame(frame);
  if (!bytes) return false;
  const EncodedFrame encoded = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  bool accepted = false;
  std::lock_guard lock(peers_mutex_);
  for (auto it = peer_queues_.begin(); it != peer_queues_.end();) {
    auto sent = it->second.try_send(encoded);
    if (sent) {
      accepted = true;
      ++it;
    } else if (sent.error().is_closed()) {
      it = peer_queues_.erase(it);
    } else {
      frames_refused_.fetch_add(1, std::memory_order_relaxed);  // full: this peer misses it
      ++it;
    }
  }
  return accepted;
}

std::vector<MediaFrame> PeerMediaTransport::drain_received() {
  std::vector<MediaFrame> out;
  for (std::size_t taken = 0; taken < MEDIA_DRAIN_LIMIT; ++taken) {
    std::optional<ReceivedMediaFrame> received;
    if (!kept_.empty()) {
      received = std::move(kept_.front());
      kept_.pop_front();
    } else if (auto next = incoming_.try_recv()) {
      received = std::move(*next);
    } else {
      break;
    }
    // Admission may have changed since a reader queued the frame.
    if (!media_sender_admitted(admission_, received->endpoint, received->frame.name)) continue;
    out.push_back(std::move(received->frame));
  }
  return out;
}

void PeerMediaTransport::drop_queued_of_departed(const MediaAdmission& before) {
  const bool someone_left = std::ranges::any_of(before, [&](const auto& entry) {
    return std::ranges::any_of(entry.second, [&](const std::string& name) {
      return !media_sender_admitted(admission_, entry.first, name);
    });
  });
  if (!someone_left) return;
  std::erase_if(kept_, [&](const ReceivedMediaFrame& f) {
    return !media_sender_admitted(admission_, f.endpoint, f.frame.name);
  });
  // The hub no longer queues anything of theirs: what is queued now is all
  // there will be.
  while (auto received = incoming_.try_recv()) {
    if (media_sender_admitted(admission_, received->endpoint, received->frame.name)) {
      kept_.push_back(std::move(*received));
    }
  }
}

void PeerMediaTransport::set_call_members(std::span<const CallMember> members) {
  if (std::ranges::equal(members, members_)) return;
  members_.assign(members.begin(), members.end());
  MediaAdmission admission;
  for (const CallMember& m : members_) {
    auto addr = p2p::parse_ticket(m.ticket);
    if (!addr || m.ticket == ticket_) continue;
    auto& names = admission[addr->id];
    if (std::ranges::find(names, m.user) == names.end()) names.push_back(m.user);
  }
  MediaAdmission before = std::exchange(admission_, admission);
  hub_->admit(std::move(admission));
  drop_queued_of_departed(before);
  // Stop sending to anybody who is no longer a member under that ticket.
  std::lock_guard lock(peers_mutex_);
  std::erase_if(peer_queues_, [&](const auto& entry) {
    return std::ranges::none_of(members_,
                                [&](const CallMember& m) { return m.ticket == entry.first; });
  });
}

bool media_desktop_session() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
         std::getenv("WAYLAND_DISPLAY") != nullptr;
}

p2p::EndpointConfig media_endpoint_config_from_env() {
  p2p::EndpointConfig config;
  // Every media frame passes the endpoint's thread on its way in and out.
  config.thread_nice = MEDIA_IO_NICE;
  const char* bind = std::getenv("ZARN_CHAT_MEDIA_BIND");
  if (bind == nullptr || *bind == '\0') return config;
  config.bind_addrs.clear();
  std::string_view rest(bind);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) config.bind_addrs.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return config;
}

std::unique_ptr<MediaTransport> start_media_transport(const p2p::EndpointConfig& config) {
  if (!media_desktop_session()) return std::make_unique<LoopbackMediaTransport>();
  auto peer = PeerMediaTransport::start(config);
  if (!peer) {
    zarn::log::debug("media: calls stay local: " + peer.error().text());
    return std::make_unique<LoopbackMediaTransport>();
  }
  return std::move(*peer);
}

std::unique_ptr<MediaTransport> start_media_transport() {
  return start_media_transport(media_endpoint_config_from_env());
}

}  // namespace chat
