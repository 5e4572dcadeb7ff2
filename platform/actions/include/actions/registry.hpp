#pragma once

// The payload-decoder registry: payload kind -> the decoder that turns such
// payloads back into typed actions. The toolkit reaches it through
// `App::action_registry_mut()` and decodes through it when it runs an action
// payload of a kind it does not perform itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "actions/error.hpp"
#include "actions/typed_action.hpp"

namespace zarn_actions {

using DecodeResult = std::expected<BoxedAction, ActionError>;

class PayloadDecoder {
 public:
  virtual ~PayloadDecoder() = default;
  virtual DecodeResult decode(std::span<const std::uint8_t> payload) const = 0;
};

// A decoder function, called with the decoder's own copy of its kind text.
using DecodeFn = std::function<DecodeResult(std::string_view kind, std::span<const std::uint8_t>)>;

// Wraps `fn` in a decoder that keeps its own copy of `kind`.
std::unique_ptr<PayloadDecoder> make_decoder(std::string kind, DecodeFn fn);

class PayloadDecoderRegistry {
 public:
  PayloadDecoderRegistry() = default;
  PayloadDecoderRegistry(PayloadDecoderRegistry&&) noexcept = default;
  PayloadDecoderRegistry& operator=(PayloadDecoderRegistry&&) noexcept = default;
  PayloadDecoderRegistry(const PayloadDecoderRegistry&) = delete;
  PayloadDecoderRegistry& operator=(const PayloadDecoderRegistry&) = delete;

  // Registers `decoder` for `kind`; a decoder already registered under that
  // kind is replaced and dropped. A null decoder removes the kind.
  void insert(std::string kind, std::unique_ptr<PayloadDecoder> decoder);
  // insert(kind, make_decoder(kind, fn)).
  void insert(std::string kind, DecodeFn fn);
  // Drops the decoder of `kind`; false when there was none.
  bool remove(std::string_view kind);

  bool contains(std::string_view kind) const;
  std::size_t size() const { return decoders_.size(); }

  // Decodes with the decoder of `kind`; `UnknownType{kind}` when there is none.
  DecodeResult decode(std::string_view kind, std::span<const std::uint8_t> payload) const;
  DecodeResult decode(const EncodedAction& encoded) const {
    return decode(encoded.kind, encoded.payload);
  }

 private:
  std::map<std::string, std::unique_ptr<PayloadDecoder>, std::less<>> decoders_;
};

}  // namespace zarn_actions
