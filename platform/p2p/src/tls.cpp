/*
 * Builds the endpoint's TLS identity and the GnuTLS sessions used by QUIC connections.
 * Identity::generate makes or imports an Ed25519 key, derives the hex id from its public half,
 * signs a self-signed certificate with it and loads certificate and key into credentials that both
 * kinds of session present. The session builders apply the TLS 1.3-only priority string, hand the
 * session to ngtcp2's GnuTLS setup, make ALPN mandatory and install verify_peer, which takes the
 * Ed25519 key from the peer's first certificate and lets check_peer_key decide whether the
 * handshake goes on. GnuTLS handles are held by unique_ptr deleters, so the early error returns
 * free them.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <ctime>

#include "base/hex.hpp"

namespace zarn::p2p::detail {
namespace {

// TLS 1.3 only, as QUIC requires, without the middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// Joins a step name with GnuTLS's message for the negative code rv.
std::string gnutls_text(std::string_view what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

std::unexpected<Error> tls_failure(std::string message) {
  return fail(Errc::tls_failed, std::move(message));
}

struct X509KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct X509CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_st* k) const { gnutls_privkey_deinit(k); }
};

// Owns a buffer GnuTLS allocated on export and frees it with gnutls_free when it leaves scope, on
// the failure returns too.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
};

// The peer's Ed25519 key from its first certificate, if it has one.
bool peer_ed25519_key(gnutls_session_t session, PublicKey& out) {
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // A peer that sent no certificate gives false, which verify_peer passes on as a null key.
  if (certs == nullptr || n == 0) return false;
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return false;
  std::unique_ptr<gnutls_x509_crt_int, X509CrtDeleter> crt(raw);
  if (gnutls_x509_crt_import(crt.get(), &certs[0], GNUTLS_X509_FMT_DER) < 0) return false;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  Datum x, y;
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x.d, &y.d) < 0) return false;
  // Only an Ed25519 key whose x is exactly 32 bytes counts; a certificate with another key type,
  // e.g. ECDSA P-256, gives false rather than an error.
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.d.size != out.size()) return false;
  std::memcpy(out.data(), x.d.data, out.size());
  return true;
}

// Used as the session's verify callback: 0 lets the handshake go on, and
// GNUTLS_E_CERTIFICATE_ERROR aborts it. A key that could not be read reaches check_peer_key as
// null, so the decision stays there.
int verify_peer(gnutls_session_t session) {
  PublicKey key{};
  bool have = peer_ed25519_key(session, key);
  bool ok = check_peer_key(gnutls_session_get_ptr(session), have ? &key : nullptr);
  return ok ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

void CredentialsDeleter::operator()(gnutls_certificate_credentials_st* c) const {
  gnutls_certificate_free_credentials(c);
}
void SessionDeleter::operator()(gnutls_session_int* s) const {
  gnutls_deinit(s);
}

// 64 lowercase hex characters for the 32-byte key.
std::string key_to_id(const PublicKey& key) {
  return zarn::hex_lower(key);
}

// Inverse of key_to_id: it takes exactly 64 lowercase hex digits and refuses uppercase ones. On
// false, `out` may already be partly written.
bool id_to_key(std::string_view id, PublicKey& out) {
  if (id.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(id[2 * i]);
    int lo = nibble(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "a3": hi 10, lo 3, byte 0xa3.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

Result<Identity> Identity::generate(const std::array<std::uint8_t, 64>* secret) {
  Identity id;
  gnutls_x509_privkey_t raw_key = nullptr;
  int rv = gnutls_x509_privkey_init(&raw_key);
  if (rv < 0) return tls_failure(gnutls_text("key init", rv));
  std::unique_ptr<gnutls_x509_privkey_int, X509KeyDeleter> key(raw_key);
  if (secret != nullptr) {
    // A mutable copy because gnutls_datum_t holds a non-const pointer; the first 32 bytes are the
    // private k, the last 32 the public x, and y is null as Ed25519 uses a single coordinate.
    std::array<std::uint8_t, 64> copy = *secret;
    gnutls_datum_t k{copy.data(), 32};
    gnutls_datum_t x{copy.data() + 32, 32};
    rv = gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rv < 0) return tls_failure(gnutls_text("Ed25519 key import", rv));
    if ((rv = gnutls_x509_privkey_verify_params(key.get())) < 0) {
      return tls_failure(gnutls_text("Ed25519 key check", rv));
    }
  } else {
    rv = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519, 256, 0);
    if (rv < 0) return tls_failure(gnutls_text("Ed25519 key generation", rv));
  }

  {
    // The key is exported in raw form whichever branch made it, so that public_key_ and secret_
    // are filled the same way; secret_ gets k then x, the layout generate accepts back.
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    Datum x, y, k;
    rv = gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &x.d, &y.d, &k.d);
    if (rv < 0) return tls_failure(gnutls_text("public key export", rv));
    if (curve != GNUTLS_ECC_CURVE_ED25519 || x.d.size != id.public_key_.size()) {
      return tls_failure("public key export: not an Ed25519 key");
    }
    std::memcpy(id.public_key_.data(), x.d.data, id.public_key_.size());
    if (k.d.size != 32) return tls_failure("private key export: not an Ed25519 key");
    std::memcpy(id.secret_.data(), k.d.data, 32);
    std::memcpy(id.secret_.data() + 32, x.d.data, 32);
  }
  id.id_ = key_to_id(id.public_key_);

  gnutls_x509_crt_t raw_crt = nullptr;
  rv = gnutls_x509_crt_init(&raw_crt);
  if (rv < 0) return tls_failure(gnutls_text("certificate init", rv));
  std::unique_ptr<gnutls_x509_crt_int, X509CrtDeleter> crt(raw_crt);
  // Clearing the top bit of the first byte keeps the DER integer positive: a serial starting 0xff
  // starts 0x7f.
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  // Validity starts a day before now, so a peer whose clock is up to a day behind still finds the
  // certificate valid, and runs ten years.
  std::time_t now = std::time(nullptr);
  // The common name holds the first 16 hex characters of the id; verify_peer looks only at the
  // key, never at this name.
  const std::string cn = "zarn endpoint " + id.id_.substr(0, 16);
  // The || chain stops at the first failing call and leaves its code in rv for the message.
  if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.get(), now + 10LL * 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.get(), key.get())) < 0) {
    return tls_failure(gnutls_text("certificate fields", rv));
  }
  gnutls_privkey_t raw_priv = nullptr;
  if ((rv = gnutls_privkey_init(&raw_priv)) < 0) {
    return tls_failure(gnutls_text("private key init", rv));
  }
  std::unique_ptr<gnutls_privkey_st, PrivkeyDeleter> priv(raw_priv);
  if ((rv = gnutls_privkey_import_x509(priv.get(), key.get(), 0)) < 0) {
    return tls_failure(gnutls_text("private key import", rv));
  }
  // Self-signed: the certificate is its own issuer and is signed through the abstract privkey
  // wrapper around the same key.
  if ((rv = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), priv.get(), GNUTLS_DIG_SHA512, 0)) <
      0) {
    return tls_failure(gnutls_text("certificate signing", rv));
  }

  gnutls_certificate_credentials_t raw_cred = nullptr;
  if ((rv = gnutls_certificate_allocate_credentials(&raw_cred)) < 0) {
    return tls_failure(gnutls_text("credentials", rv));
  }
  // Owned by the identity as soon as it is allocated, so a failure below frees it together with
  // the identity.
  id.credentials_.reset(raw_cred);
  gnutls_x509_crt_t chain[1] = {crt.get()};
  if ((rv = gnutls_certificate_set_x509_key(id.credentials_.get(), chain, 1, key.get())) < 0) {
    return tls_failure(gnutls_text("credentials", rv));
  }
  return id;
}

Result<Session> make_client_session(const Identity& identity, std::string_view alpn) {
  gnutls_session_t raw = nullptr;
  // GNUTLS_NO_END_OF_EARLY_DATA because QUIC carries no EndOfEarlyData message.
  int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return tls_failure(gnutls_text("client session", rv));
  Session s(raw);
  if ((rv = gnutls_priority_set_direct(s.get(), kPriority, nullptr)) < 0) {
    return tls_failure(gnutls_text("priority", rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(s.get()) != 0) {
    return tls_failure("QUIC client session setup failed");
  }
  if ((rv = gnutls_credentials_set(s.get(), GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0) {
    return tls_failure(gnutls_text("client credentials", rv));
  }
  // verify_peer hands gnutls_session_get_ptr to check_peer_key, and nothing here sets that
  // pointer.
  gnutls_session_set_verify_function(s.get(), &verify_peer);
  // The datum points into `alpn`; const_cast only meets the type of the non-const field.
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // With mandatory ALPN the handshake fails when the server does not select this protocol.
  if ((rv = gnutls_alpn_set_protocols(s.get(), &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
    return tls_failure(gnutls_text("ALPN", rv));
  }
  return s;
}

Result<Session> make_server_session(const Identity& identity,
                                    const std::vector<std::string>& alpns) {
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return tls_failure(gnutls_text("server session", rv));
  Session s(raw);
  if ((rv = gnutls_priority_set_direct(s.get(), kPriority, nullptr)) < 0) {
    return tls_failure(gnutls_text("priority", rv));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(s.get()) != 0) {
    return tls_failure("QUIC server session setup failed");
  }
  if ((rv = gnutls_credentials_set(s.get(), GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0) {
    return tls_failure(gnutls_text("server credentials", rv));
  }
  // Peers identify themselves both ways, so that a receiver knows who sends.
  gnutls_certificate_server_set_request(s.get(), GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s.get(), &verify_peer);
  // With nothing registered, offer a name no client asks for, so that the
  // mandatory negotiation refuses everyone.
  static const std::string kNone = "zarn-no-protocol";
  // With alpns {"a","b"} both are offered in that order; with {} only kNone is offered.
  const std::vector<std::string> offered = alpns.empty() ? std::vector<std::string>{kNone} : alpns;
  std::vector<gnutls_datum_t> protos;
  for (const std::string& a : offered) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if ((rv = gnutls_alpn_set_protocols(s.get(), protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0) {
    return tls_failure(gnutls_text("ALPN", rv));
  }
  return s;
}

// Empty when no protocol was negotiated or the query fails.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace zarn::p2p::detail
