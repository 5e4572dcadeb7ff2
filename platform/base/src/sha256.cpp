/*
 * Wraps nettle's SHA-256 in an incremental hasher whose context sits in a heap-allocated State,
 * and adds one-shot helpers for bytes and for text. Call update any number of times and then
 * finish, which returns the digest and leaves the context ready for a new message.
 */
#include "base/sha256.hpp"

#include <nettle/sha2.h>

namespace zarn {

struct Sha256::State {
  sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sha256_init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  sha256_update(&state_->ctx, bytes.size(), bytes.data());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  sha256_digest(&state_->ctx, out.size(), out.data());  // also resets the context
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  Sha256Digest out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  // The characters are read as unsigned bytes, so the digest covers exactly the view's bytes,
  // embedded NULs included.
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zarn
