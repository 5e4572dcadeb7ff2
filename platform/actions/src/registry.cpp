/*
 * Maps action kinds to payload decoders and turns a kind plus payload bytes into a typed action. A
 * plain decode function is wrapped in an adapter that stores its kind and passes it back on every
 * call. This lets the function name the kind in its errors.
 */
#include "actions/registry.hpp"

#include <utility>

namespace zarn_actions {
namespace {

class FnDecoder final : public PayloadDecoder {
 public:
  FnDecoder(std::string kind, DecodeFn fn) : kind_(std::move(kind)), fn_(std::move(fn)) {}
  DecodeResult decode(std::span<const std::uint8_t> payload) const override {
    return fn_(kind_, payload);
  }

 private:
  std::string kind_;
  DecodeFn fn_;
};

}  // namespace

std::unique_ptr<PayloadDecoder> make_decoder(std::string kind, DecodeFn fn) {
  // An empty function yields no decoder, and insert then treats that as a removal.
  if (!fn) return nullptr;
  return std::make_unique<FnDecoder>(std::move(kind), std::move(fn));
}

void PayloadDecoderRegistry::insert(std::string kind, std::unique_ptr<PayloadDecoder> decoder) {
  if (!decoder) {
    // A null decoder removes the kind instead of storing an entry that could not decode.
    remove(kind);
    return;
  }
  // Assigning drops the previous decoder of the kind, if any.
  decoders_[std::move(kind)] = std::move(decoder);
}

void PayloadDecoderRegistry::insert(std::string kind, DecodeFn fn) {
  // kind is copied here because the next line moves it into the map.
  auto decoder = make_decoder(kind, std::move(fn));
  insert(std::move(kind), std::move(decoder));
}

bool PayloadDecoderRegistry::remove(std::string_view kind) {
  auto it = decoders_.find(kind);
  if (it == decoders_.end()) return false;
  decoders_.erase(it);
  return true;
}

bool PayloadDecoderRegistry::contains(std::string_view kind) const {
  return decoders_.find(kind) != decoders_.end();
}

DecodeResult PayloadDecoderRegistry::decode(std::string_view kind,
                                            std::span<const std::uint8_t> payload) const {
  auto it = decoders_.find(kind);
  if (it == decoders_.end()) {
    return fail(ActionError::UnknownType{std::string(kind)});
  }
  auto decoded = it->second->decode(payload);
  // A decoder can succeed yet return a null action. That result is turned into a Refused error, so
  // callers never receive a null pointer.
  if (decoded && *decoded == nullptr) {
    return fail(ActionError::Refused{"decoder of " + std::string(kind) + " gave no action"});
  }
  return decoded;
}

}  // namespace zarn_actions
