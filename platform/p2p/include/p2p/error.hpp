#pragma once

// How the endpoint and its addresses fail: one Error with a code to branch
// on and the whole text for people.

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarn::p2p {

enum class Errc {
  invalid_config,      // a bind address that does not parse, an empty ALPN, ...
  bind_failed,         // a socket could not be created or bound
  tls_failed,          // the key, certificate or TLS session could not be made
  no_usable_address,   // the dialled address has no "Ip" entry this endpoint can reach
  handshake_timeout,   // no handshake within the configured time
  handshake_failed,    // the TLS or QUIC handshake failed for another reason
  peer_key_mismatch,   // the peer's certificate key is not the id it was dialled by
  alpn_refused,        // the peer does not serve the requested protocol
  connection_closed,   // closed by either side, or lost
  idle_timeout,        // nothing heard from the peer within the idle timeout
  stream_reset,        // the peer reset or stopped the stream
  end_of_stream,       // the stream ended before the requested bytes arrived
  stream_unavailable,  // no such stream (already taken, or the limit is reached)
  endpoint_closed,     // the endpoint was dropped
  invalid_ticket,      // a ticket that does not read, or an address that cannot be written as one
};

using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

// The text of an error code, for messages and tests.
std::string_view errc_name(Errc code);

}  // namespace zarn::p2p
