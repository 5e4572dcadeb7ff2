#include "media/peer_transport.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/log.hpp"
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

}  // namespace

void MediaReceiveState::allow(std::string endpoint_id) {
  {
    std::lock_guard lock(mutex_);
    allowed_.insert(std::move(endpoint_id));
  }
  changed_.notify_all();
}

bool MediaReceiveState::wait_allowed(std::string_view endpoint_id,
                                     std::chrono::milliseconds grace) const {
  const std::string id(endpoint_id);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, grace, [&] { return closed_ || allowed_.contains(id); }) &&
         !closed_;
}

void MediaReceiveState::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool MediaReceiveState::allowed(std::string_view endpoint_id) const {
  std::lock_guard lock(mutex_);
  return allowed_.contains(std::string(endpoint_id));
}

void MediaProtocol::accept(p2p::Connection connection) {
  if (!state_->wait_allowed(connection.remote_id(), MEDIA_ADMISSION_GRACE)) {
    state_->connections_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto stream = connection.accept_uni();
  if (!stream) return;
  state_->streams.fetch_add(1, std::memory_order_relaxed);
  rt::Sender<MediaFrame> incoming = incoming_;
  auto read = [&](std::span<std::uint8_t> out) { return stream->read_exact(out).has_value(); };
  auto offer = [&](MediaFrame frame) {
    state_->frames_decoded.fetch_add(1, std::memory_order_relaxed);
    auto sent = incoming.try_send(std::move(frame));
    if (sent) return true;
    if (sent.error().is_full()) {
      state_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    return false;  // the transport is gone
  };
  auto end = read_media_stream(read, offer);
  if (!end) zarn::log::debug("media: " + end.error());
  // Returning drops the stream and, with it, the connection.
}

std::expected<BoundMediaEndpoint, std::string> bind_media_endpoint(
    rt::Sender<MediaFrame> incoming, std::shared_ptr<MediaReceiveState> state,
    const p2p::EndpointConfig& config) {
  auto endpoint = p2p::Endpoint::bind(config);
  if (!endpoint) return std::unexpected("bind: " + endpoint.error().message);
  p2p::Router router(*endpoint);
  router.accept(std::string(MEDIA_ALPN),
                std::make_shared<MediaProtocol>(std::move(incoming), std::move(state)));
  if (auto spawned = router.spawn(); !spawned) {
    return std::unexpected("router: " + spawned.error().message);
  }
  auto ticket = p2p::write_ticket(endpoint->addr());
  if (!ticket) return std::unexpected("ticket: " + ticket.error());
  return BoundMediaEndpoint{std::move(*endpoint), std::move(router), std::move(*ticket)};
}

std::expected<std::unique_ptr<PeerMediaTransport>, std::string> PeerMediaTransport::start(
    const p2p::EndpointConfig& config) {
  auto runtime = rt::Runtime::create(2, "zarn-media");
  if (!runtime) return std::unexpected("runtime: " + runtime.error());
  auto [tx, rx] = rt::channel<MediaFrame>(MEDIA_QUEUE_CAPACITY);
  auto state = std::make_shared<MediaReceiveState>();
  auto bound = runtime->block_on([tx = std::move(tx), state, &config]() mutable {
    return bind_media_endpoint(std::move(tx), state, config);
  });
  if (!bound) return std::unexpected("runtime stopped during the bind");
  if (!*bound) return std::unexpected(bound->error());
  return std::make_unique<PeerMediaTransport>(Passkey{}, std::move(*runtime), std::move(**bound),
                                              std::move(rx), std::move(state));
}

PeerMediaTransport::PeerMediaTransport(Passkey, rt::Runtime runtime, BoundMediaEndpoint bound,
                                       rt::Receiver<MediaFrame> incoming,
                                       std::shared_ptr<MediaReceiveState> state)
    : ticket_(std::move(bound.ticket)),
      runtime_(std::move(runtime)),
      endpoint_(std::move(bound.endpoint)),
      router_(std::move(bound.router)),
      incoming_(std::move(incoming)),
      state_(std::move(state)) {}

PeerMediaTransport::~PeerMediaTransport() {
  // Writers waiting for frames see their queue close and finish their stream.
  peer_queues_.clear();
  // Receive handlers stop at their next frame; the router closes the
  // connections it handed out and joins its handler threads.
  incoming_.close();
  state_->close();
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
  return peer_queues_.contains(std::string(ticket));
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
  if (peer_queues_.contains(key)) return true;
  auto addr = p2p::parse_ticket(ticket);
  if (!addr) return false;
  state_->allow(addr->id);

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
  peer_queues_.emplace(std::move(key), std::move(tx));
  return true;
}

bool PeerMediaTransport::send_frame(MediaFrame frame) {
  auto bytes = encode_media_stream_frame(frame);
  if (!bytes) return false;
  const EncodedFrame encoded = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  bool accepted = false;
  for (auto it = peer_queues_.begin(); it != peer_queues_.end();) {
    auto sent = it->second.try_send(encoded);
    if (sent) {
      accepted = true;
      ++it;
    } else if (sent.error().is_closed()) {
      it = peer_queues_.erase(it);
    } else {
      ++it;  // full: this peer misses the frame
    }
  }
  return accepted;
}

std::vector<MediaFrame> PeerMediaTransport::drain_received() {
  std::vector<MediaFrame> out;
  while (out.size() < MEDIA_DRAIN_LIMIT) {
    auto frame = incoming_.try_recv();
    if (!frame) break;
    out.push_back(std::move(*frame));
  }
  return out;
}

bool media_desktop_session() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
         std::getenv("WAYLAND_DISPLAY") != nullptr;
}

p2p::EndpointConfig media_endpoint_config_from_env() {
  p2p::EndpointConfig config;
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
    zarn::log::debug("media: calls stay local: " + peer.error());
    return std::make_unique<LoopbackMediaTransport>();
  }
  return std::move(*peer);
}

std::unique_ptr<MediaTransport> start_media_transport() {
  return start_media_transport(media_endpoint_config_from_env());
}

}  // namespace chat
