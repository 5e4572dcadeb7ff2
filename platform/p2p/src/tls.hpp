#pragma once

// TLS pieces of the endpoint: the per-bind identity (a fresh Ed25519 key and
// a self-signed certificate made in memory) and the GnuTLS sessions of QUIC
// connections, with the peer's key checked against the id it was dialled by.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"

namespace zarn::p2p::detail {

using PublicKey = std::array<std::uint8_t, 32>;

std::string key_to_id(const PublicKey& key);
bool id_to_key(std::string_view id, PublicKey& out);

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const;
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const;
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

class Identity {
 public:
  // A fresh key, or the one given (32 private then 32 public bytes).
  static Result<Identity> generate(const std::array<std::uint8_t, 64>* secret = nullptr);
  // The key as 32 private then 32 public bytes.
  std::array<std::uint8_t, 64> secret_key() const { return secret_; }
  const PublicKey& public_key() const { return public_key_; }
  const std::string& id() const { return id_; }
  // The certificate and key, presented by both sides of a connection.
  gnutls_certificate_credentials_t credentials() const { return credentials_.get(); }

 private:
  PublicKey public_key_{};
  std::array<std::uint8_t, 64> secret_{};
  std::string id_;
  Credentials credentials_;
};

// The check of the peer's certificate, defined by the connection code, on
// both sides: gets the peer key (null when the peer sent no usable Ed25519
// certificate) and says whether to go on. `user` is what
// gnutls_session_get_ptr returns. TLS itself makes the peer prove that it
// holds the key.
bool check_peer_key(void* user, const PublicKey* peer_key);

// A QUIC client session for `alpn`; the peer key goes through check_peer_key.
Result<Session> make_client_session(const Identity& identity, std::string_view alpn);
// A QUIC server session offering `alpns` (the handshake fails for others;
// an empty list refuses every client). The client must present its own
// certificate; its key goes through check_peer_key.
Result<Session> make_server_session(const Identity& identity,
                                    const std::vector<std::string>& alpns);

// The protocol the handshake settled on, or "".
std::string selected_alpn(gnutls_session_t session);

}  // namespace zarn::p2p::detail
