// Random and mutated bytes into the decoder and the stream receiver: no
// crash and, under the sanitizer build, no read outside the input (each
// input is its own exactly-sized heap block).

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "callstream/h264.hpp"
#include "callstream/stream.hpp"
#include "pictures.hpp"

namespace zarn_callstream {
namespace {

#ifdef ZARN_SANITIZE
constexpr int kRounds = 300;
#else
constexpr int kRounds = 1500;
#endif

std::vector<std::vector<std::uint8_t>> valid_stream(int frames) {
  auto encoder = H264Encoder::create(160, 120, 30);
  EXPECT_TRUE(encoder);
  std::vector<std::vector<std::uint8_t>> out;
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i, t += std::chrono::milliseconds(34)) {
    auto unit = encoder->encode(testing::scene(160, 120, i), t);
    if (unit && *unit) out.push_back(std::move(**unit));
  }
  return out;
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4);
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    const std::size_t at = rng() % bytes.size();
    switch (op(rng)) {
      case 0:
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        bytes[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        bytes.resize(at);
        break;  // truncated
      case 3:
        bytes.insert(bytes.begin() + static_cast<long>(at), {0, 0, 0, 1});
        break;  // start code
      default:
        bytes.erase(bytes.begin() + static_cast<long>(at));
        break;
    }
  }
  return bytes;
}

TEST(Fuzz, DecoderAndReceiverSurviveRandomAndMutatedBytes) {
  std::mt19937 rng(1234);
  const auto stream = valid_stream(8);
  ASSERT_FALSE(stream.empty());
  H264Decoder decoder;
  VideoStreamReceiver receiver;
  std::size_t pictures = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint8_t> input;
    if (round % 3 == 0) {
      input.resize(rng() % 2048);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      if (input.size() > 4 && round % 2 == 0) input[0] = input[1] = input[2] = 0, input[3] = 1;
    } else {
      input = mutate(stream[rng() % stream.size()], rng);
    }
    // Exactly-sized copies, so that a read past the end is caught.
    const std::vector<std::uint8_t> exact(input.begin(), input.end());
    if (auto picture = decoder.decode(exact)) {
      ASSERT_EQ(picture->rgba.size(), std::size_t{picture->width} * picture->height * 4);
      ++pictures;
    }
    for (const auto& frame : receiver.push(exact)) {
      ASSERT_EQ(frame.rgba.size(), std::size_t{frame.width} * frame.height * 4);
    }
    // Every so often a fresh decoder sees the valid stream again: broken
    // input before must not keep a new decoder from working.
    if (round % 200 == 199) {
      H264Decoder fresh;
      EXPECT_TRUE(fresh.decode(stream[0]));
    }
  }
  SUCCEED() << pictures << " pictures from damaged input";
}

}  // namespace
}  // namespace zarn_callstream
