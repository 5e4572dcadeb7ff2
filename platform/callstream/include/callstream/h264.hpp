#pragma once

// H.264 video coding of RGBA pictures (OpenH264 underneath).
//
// An encoder takes RGBA frames of one fixed size and gives Annex-B access
// units; a decoder takes such access units from one sender and gives RGBA
// pictures. Neither is shared between threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "callstream/error.hpp"

namespace zarn_callstream {

// One decoded picture: width x height pixels, 4 bytes each (R, G, B, A=255).
struct DecodedFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the encoder is tuned for: a camera (natural pictures, about
// 1 Mbit/s at 640 x 480) or a shared screen (sharp edges, larger sizes).
enum class ContentKind { camera, screen };

// A key frame is sent at least this often, so that a receiver that joins
// late, or lost a chunk, has a picture again within this time.
inline constexpr std::chrono::milliseconds KEY_FRAME_INTERVAL{2000};

// Largest picture side the encoder accepts and the decoder hands out.
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 4096;

// One decoded picture as width x height 32-bit words 0xAARRGGBB in native
// order (A=255), the layout drawing surfaces take; `argb` is empty when the
// pixels were not asked for.
struct DecodedArgbFrame {
  std::vector<std::uint32_t> argb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One decoded picture kept as the decoder made it, in planar I420: the Y
// plane (width x height), then U and V at half width and height (rounded
// up), rows packed. Turning it into pixels is left to whoever shows it, at
// the size it is shown (to_argb).
class DecodedI420Frame {
 public:
  DecodedI420Frame() = default;
  // A copy of the planes; the strides may be wider than the picture. The
  // copy goes into `storage` (a buffer given back by an earlier picture,
  // release_planes), so that a stream of pictures of one size allocates
  // nothing.
  DecodedI420Frame(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                   std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                   std::uint32_t height, std::vector<std::uint8_t> storage = {});
  // Planes already packed as above (a captured picture), taken over without
  // a copy. Planes of another length than the size needs give an empty
  // picture (0 x 0).
  DecodedI420Frame(std::vector<std::uint8_t> packed, std::uint32_t width, std::uint32_t height);
  // The length of packed planes of a width x height picture.
  static std::size_t packed_bytes(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> planes() const { return planes_; }

  // Most halvings to_argb takes.
  static constexpr unsigned MAX_HALVINGS = 3;
  // How often the picture can be halved (both sides divisible, at most
  // MAX_HALVINGS) and still be at least `width` x `height` pixels: the
  // smallest picture that covers an area of that size without growing.
  unsigned halvings_to_cover(double width, double height) const;
  // A part of the picture, in its pixels.
  struct Part {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Part&, const Part&) = default;
  };
  // What shows of the picture when it is scaled to cover an area of
  // `width` x `height` and centred on it (the rest falls outside), widened
  // to whole blocks of 2^halvings pixels (at least 2, the chroma's): the
  // whole picture for an empty area.
  Part covered_part(double width, double height, unsigned halvings) const;
  // The picture as ARGB words, halved `halvings` times (capped at what
  // halvings_to_cover(0, 0) allows): each pixel the rounded mean of the
  // luma and chroma samples under it.
  DecodedArgbFrame to_argb(unsigned halvings = 0) const;
  // The same of a part only (from covered_part with the same halvings; a
  // part that is not whole blocks inside the picture gives nothing).
  DecodedArgbFrame to_argb(unsigned halvings, Part part) const;
  // The same made in `storage`, a buffer an earlier picture's pixels gave
  // back (one of the right size is overwritten without being cleared).
  DecodedArgbFrame to_argb(unsigned halvings, Part part, std::vector<std::uint32_t> storage) const;
  // Hands the planes' buffer over for a later picture; the picture is empty
  // after.
  std::vector<std::uint8_t> release_planes();

 private:
  std::vector<std::uint8_t> planes_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

class H264Encoder {
 public:
  using Clock = std::chrono::steady_clock;

  // An encoder for width x height frames at `fps` frames per second. Both
  // sides must be even, from 16 to MAX_PICTURE_SIDE; fps from 1 to 120.
  static Result<H264Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    ContentKind kind = ContentKind::camera);

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // Encodes one RGBA frame. An error when the frame is not exactly
  // width x height x 4 bytes (nothing is read then) or the codec fails;
  // nothing when the codec gave no output for this frame; otherwise one
  // access unit (non-empty). A key frame comes when one was asked for,
  // when KEY_FRAME_INTERVAL has passed since the last one, and at least
  // every 2 x fps frames.
  Result<std::optional<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> rgba);
  Result<std::optional<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> rgba,
                                                          Clock::time_point now);
  // The same of a picture already in packed I420 planes (see
  // DecodedI420Frame), exactly i420_frame_bytes() long; the codec reads the
  // planes as they are, with no conversion. The same planes give the same
  // access unit as encode() of the RGBA picture they were converted from.
  Result<std::optional<std::vector<std::uint8_t>>> encode_i420(std::span<const std::uint8_t> planes,
                                                               Clock::time_point now);

  // The next encoded frame is a key frame (a receiver joined).
  void request_key_frame() { key_frame_requested_ = true; }

  // True when the last non-empty output was a key frame.
  bool last_was_key_frame() const { return last_was_key_; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t frame_bytes() const { return std::size_t{width_} * height_ * 4; }
  std::size_t i420_frame_bytes() const { return std::size_t{width_} * height_ * 3 / 2; }
  // An Errc::frame_size error unless `rgba` is exactly frame_bytes() long.
  Result<void> check_frame(std::span<const std::uint8_t> rgba) const;

 private:
  struct Codec;
  H264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width, std::uint32_t height);
  Result<std::optional<std::vector<std::uint8_t>>> encode_planes(const std::uint8_t* planes,
                                                                 Clock::time_point now);

  std::unique_ptr<Codec> codec_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool key_frame_requested_ = false;
  bool last_was_key_ = false;
  std::optional<Clock::time_point> last_key_;
  std::vector<std::uint8_t> yuv_;  // I420 scratch picture
};

class H264Decoder {
 public:
  // A decoder that has seen nothing yet. When the codec cannot be made,
  // every decode gives nothing.
  H264Decoder();
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // Decodes one access unit from a sender. Nothing for empty or broken
  // input, for frames that need a picture this decoder has not seen (a
  // decoder that joins mid-stream waits for the next key frame), and for
  // pictures larger than MAX_PICTURE_SIDE. Reads only `payload`.
  std::optional<DecodedFrame> decode(std::span<const std::uint8_t> payload);
  // The same as ARGB words. With `convert` false the picture only moves the
  // decoder on (a newer one will be shown): its size is given, its pixels
  // are not made.
  std::optional<DecodedArgbFrame> decode_argb(std::span<const std::uint8_t> payload,
                                              bool convert = true);
  // The same as I420 planes, copied out of the decoder (into `storage`, see
  // DecodedI420Frame) only when `keep` is set; otherwise the picture only
  // moves the decoder on: its size is given, its planes are empty.
  std::optional<DecodedI420Frame> decode_i420(std::span<const std::uint8_t> payload,
                                              bool keep = true,
                                              std::vector<std::uint8_t> storage = {});

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
};

}  // namespace zarn_callstream
