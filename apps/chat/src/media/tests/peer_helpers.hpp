#pragma once

// What the peer transport tests share: two-sided helpers on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/call_peers.hpp"
#include "media/peer_transport.hpp"
#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"

namespace chat::media_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace p2p = zarn::p2p;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace p2p = zarn::p2p;

// Waits for a condition with a generous deadline; true when it came.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 20'000ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

inline std::unique_ptr<PeerMediaTransport> start_loopback(MediaAdmissionLimits limits = {}) {
  auto t = PeerMediaTransport::start(p2p::EndpointConfig::loopback(), limits);
  if (!t) {
    ADD_FAILURE() << t.error().text();
    return nullptr;
  }
  return std::move(*t);
}

inline MediaFrame frame(std::string name, std::uint64_t sequence, MediaKind kind,
                        std::size_t payload_size = 16) {
  MediaFrame f;
  f.name = std::move(name);
  f.sequence = sequence;
  f.kind = kind;
  f.payload.resize(payload_size);
  for (std::size_t i = 0; i < payload_size; ++i) {
    f.payload[i] = static_cast<std::uint8_t>(sequence * 31 + i);
  }
  f.timestamp = {sequence * 33 / 1000,
                 static_cast<std::uint32_t>(sequence * 33 % 1000) * 1'000'000};
  return f;
}

// Drains until `count` frames came or the deadline passed.
inline std::vector<MediaFrame> receive(MediaTransport& t, std::size_t count) {
  std::vector<MediaFrame> got;
  eventually([&] {
    for (auto& f : t.drain_received()) got.push_back(std::move(f));
    return got.size() >= count;
  });
  return got;
}

// A bare endpoint that writes raw bytes on a media stream.
struct RawSender {
  p2p::Endpoint endpoint = *p2p::Endpoint::bind(p2p::EndpointConfig::loopback());
  p2p::Connection connection;
  p2p::SendStream stream;

  std::string ticket() const { return *p2p::write_ticket(endpoint.addr()); }

  bool open(const std::string& ticket) {
    auto addr = p2p::parse_ticket(ticket);
    if (!addr) return false;
    auto c = endpoint.connect(*addr, MEDIA_ALPN).wait();
    if (!c) return false;
    connection = *c;
    auto s = connection.open_uni();
    if (!s) return false;
    stream = std::move(*s);
    return true;
  }
  bool write(const std::vector<std::uint8_t>& bytes) { return stream.write_all(bytes).has_value(); }
  bool send(const MediaFrame& f) { return write(*encode_media_stream_frame(f)); }
  bool closed_within(std::chrono::milliseconds limit) { return closed_within(connection, limit); }

  // True when the other side closed the connection within `limit`.
  static bool closed_within(p2p::Connection connection, std::chrono::milliseconds limit) {
    auto waiter =
        std::async(std::launch::async, [c = connection]() mutable { return c.wait_closed(); });
    const bool closed = waiter.wait_for(limit) == std::future_status::ready;
    if (!closed) connection.close();  // lets the waiter go
    return closed;
  }
};

// Makes `members` the other members of t's call and connects to them.
inline void join(MediaTransport& t, std::vector<CallMember> members) {
  connect_call_peers(t, members);
}

inline std::vector<std::uint8_t> stream_bytes(const MediaFrame& f) {
  return *encode_media_stream_frame(f);
}

}  // namespace chat::media_testing
