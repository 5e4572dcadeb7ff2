/*
 * Wraps the OpenH264 encoder and decoder and the frame types built on them. The encoder checks the
 * size and rate, sets up one real-time layer with a single slice, and converts each RGBA frame
 * into its own I420 buffer. It forces an IDR picture when one is requested or the key-frame
 * interval has passed, and joins the layers' NAL bytes into one chunk. The decoder decodes each
 * payload without delay and checks the picture's size and strides before use. It then converts the
 * picture to RGBA or ARGB, or copies it into a packed I420 DecodedI420Frame. That frame can later
 * pick a centred part that covers an area and turn it, halved, into ARGB.
 */
#include "callstream/h264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "yuv.hpp"

namespace zarn_callstream {

namespace {

// About 1 Mbit/s for a 640 x 480 camera at 30 fps; other sizes and rates
// scale with the pixels per second, within sane bounds.
int target_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, ContentKind kind) {
  // For example, 1280 x 720 at 30 fps is 27,648,000 pixels per second, three times the camera
  // reference, so 3,000,000 bits; as screen content that becomes 1,800,000.
  const double pixels_per_second = double(width) * height * fps;
  const double camera_rate = 1'000'000.0 / (640.0 * 480.0 * 30.0);
  double bits = pixels_per_second * camera_rate;
  if (kind == ContentKind::screen) bits *= 0.6;  // screens are mostly still
  if (bits < 100'000) bits = 100'000;
  if (bits > 6'000'000) bits = 6'000'000;
  return static_cast<int>(bits);
}

}  // namespace

// Owns the raw encoder; a null pointer means there is nothing to release.
struct H264Encoder::Codec {
  ISVCEncoder* encoder = nullptr;
  ~Codec() {
    if (encoder) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
    }
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Codec> codec, std::uint32_t width, std::uint32_t height)
    : codec_(std::move(codec)), width_(width), height_(height) {
  // One reusable I420 buffer, full-size luma plus two quarter-size chroma planes; 640 x 480 gives
  // 460,800 bytes. The sides are even, so the size is exact.
  yuv_.resize(std::size_t{width} * height * 3 / 2);
}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

Result<H264Encoder> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps, ContentKind kind) {
  // Even sides are needed because the chroma planes are laid out as exactly w/2 x h/2.
  if (width < 16 || height < 16 || width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE ||
      width % 2 != 0 || height % 2 != 0) {
    return fail(Errc::unsupported_size,
                fmt::format("unsupported picture size {}x{}", width, height));
  }
  if (fps < 1 || fps > 120) {
    return fail(Errc::unsupported_rate, fmt::format("unsupported frame rate {}", fps));
  }

  auto codec = std::make_unique<Codec>();
  if (WelsCreateSVCEncoder(&codec->encoder) != 0 || codec->encoder == nullptr) {
    // Cleared so the Codec destructor does not uninitialize or destroy an encoder that was never
    // made.
    codec->encoder = nullptr;
    return fail(Errc::codec, "cannot create the H.264 encoder");
  }
  int quiet = WELS_LOG_QUIET;
  codec->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt param;
  // Zeroed first so any field that GetDefaultParams leaves alone is not garbage.
  std::memset(&param, 0, sizeof(param));
  codec->encoder->GetDefaultParams(&param);
  const int bitrate = target_bitrate(width, height, fps, kind);
  param.iUsageType =
      kind == ContentKind::camera ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = static_cast<int>(width);
  param.iPicHeight = static_cast<int>(height);
  param.iTargetBitrate = bitrate;
  param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(fps);
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  // A periodic IDR every two seconds' worth of frames, alongside the time-based forcing in
  // encode_planes.
  param.uiIntraPeriod = 2 * fps;
  param.iNumRefFrame = 1;
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.iComplexityMode = LOW_COMPLEXITY;
  param.iEntropyCodingModeFlag = 0;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = param.iPicWidth;
  layer.iVideoHeight = param.iPicHeight;
  layer.fFrameRate = param.fMaxFrameRate;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // On failure `codec` goes out of scope and its destructor releases the encoder.
  if (int rc = codec->encoder->InitializeExt(&param); rc != cmResultSuccess) {
    return fail(Errc::codec, fmt::format("cannot start the H.264 encoder (code {})", rc));
  }
  // Set after initialisation to match the I420 layout that encode_planes hands over.
  int format = videoFormatI420;
  codec->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return H264Encoder(std::move(codec), width, height);
}

Result<void> H264Encoder::check_frame(std::span<const std::uint8_t> rgba) const {
  if (rgba.size() == frame_bytes()) return {};
  return fail(Errc::frame_size, fmt::format("frame is {} bytes, expected {}x{}x4 ({})", rgba.size(),
                                            width_, height_, frame_bytes()));
}

Result<std::optional<std::vector<std::uint8_t>>> H264Encoder::encode(
    std::span<const std::uint8_t> rgba) {
  return encode(rgba, Clock::now());
}

Result<std::optional<std::vector<std::uint8_t>>> H264Encoder::encode(
    std::span<const std::uint8_t> rgba, Clock::time_point now) {
  // The size check must come first, because rgba_to_i420 reads width x height x 4 bytes without
  // bounds.
  ZARN_TRY(check_frame(rgba));
  detail::rgba_to_i420(rgba.data(), width_, height_, yuv_.data());
  return encode_planes(yuv_.data(), now);
}

Result<std::optional<std::vector<std::uint8_t>>> H264Encoder::encode_i420(
    std::span<const std::uint8_t> planes, Clock::time_point now) {
  if (planes.size() != i420_frame_bytes()) {
    return fail(Errc::frame_size, fmt::format("frame is {} bytes, expected {}x{} I420 ({})",
                                              planes.size(), width_, height_, i420_frame_bytes()));
  }
  return encode_planes(planes.data(), now);
}

Result<std::optional<std::vector<std::uint8_t>>> H264Encoder::encode_planes(
    const std::uint8_t* planes, Clock::time_point now) {
  // A key frame is due before the first IDR and once KEY_FRAME_INTERVAL has passed since the last
  // one. key_frame_requested_ is only cleared when an IDR actually comes out, so a skipped or
  // empty frame retries the request.
  const bool key_due = !last_key_ || now - *last_key_ >= KEY_FRAME_INTERVAL;
  if (key_frame_requested_ || key_due) codec_->encoder->ForceIntraFrame(true);

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof(picture));
  const int w = static_cast<int>(width_);
  const int h = static_cast<int>(height_);
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.iStride[0] = w;
  // Tightly packed planes: for 640 x 480 the U plane starts at 307,200 and the V plane at 384,000.
  picture.iStride[1] = w / 2;
  picture.iStride[2] = w / 2;
  // The codec only reads the source picture.
  auto* y = const_cast<std::uint8_t*>(planes);
  picture.pData[0] = y;
  picture.pData[1] = y + std::size_t(w) * h;
  picture.pData[2] = picture.pData[1] + std::size_t(w / 2) * (h / 2);
  // The encoder gets a millisecond timestamp taken from the caller's clock.
  picture.uiTimeStamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (int rc = codec_->encoder->EncodeFrame(&picture, &info); rc != cmResultSuccess) {
    return fail(Errc::codec, fmt::format("H.264 encoding failed (code {})", rc));
  }
  // A skipped, invalid or empty result gives nothing and leaves last_was_key_ and the key-frame
  // state unchanged.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid ||
      info.iFrameSizeInBytes <= 0) {
    return std::optional<std::vector<std::uint8_t>>{};
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
  // Each layer's NAL units lie back to back in pBsBuf, so their summed lengths give the bytes to
  // copy; the layers are appended in order into one chunk.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  if (out.empty()) return std::optional<std::vector<std::uint8_t>>{};
  last_was_key_ = info.eFrameType == videoFrameTypeIDR;
  if (last_was_key_) {
    last_key_ = now;
    key_frame_requested_ = false;
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

struct H264Decoder::Codec {
  ISVCDecoder* decoder = nullptr;
  ~Codec() {
    if (decoder) {
      decoder->Uninitialize();
      WelsDestroyDecoder(decoder);
    }
  }
};

// Construction cannot fail. If the decoder cannot be created or initialised, codec_ stays empty
// and every decode gives nothing.
H264Decoder::H264Decoder() {
  auto codec = std::make_unique<Codec>();
  if (WelsCreateDecoder(&codec->decoder) != 0 || codec->decoder == nullptr) {
    codec->decoder = nullptr;
    return;
  }
  int quiet = WELS_LOG_QUIET;
  codec->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  param.uiTargetDqLayer = UCHAR_MAX;
  // Without concealment a picture that needs a reference the decoder never
  // saw gives nothing instead of a smeared guess.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (codec->decoder->Initialize(&param) != 0) return;
  int concealment = ERROR_CON_DISABLE;
  // Concealment is also switched off through the option after initialisation.
  codec->decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
  codec_ = std::move(codec);
}

H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

namespace {

// The decoder's picture after a decode: its planes and strides, checked.
struct I420View {
  const unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<I420View> decode_planes(ISVCDecoder* decoder, std::span<const std::uint8_t> payload) {
  // The decoder takes an int length, so a larger payload is refused rather than truncated.
  if (!decoder || payload.empty() || payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  decoder->DecodeFrameNoDelay(payload.data(), static_cast<int>(payload.size()), planes, &info);
  // A status other than 1 means no picture came out of this payload, for example one holding only
  // parameter sets or one missing its reference.
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return std::nullopt;
  const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
  // These bounds make sure every row of `width` luma and (width+1)/2 chroma samples lies within
  // its stride before a conversion reads it.
  if (buffer.iWidth <= 0 || buffer.iHeight <= 0 ||
      buffer.iWidth > static_cast<int>(MAX_PICTURE_SIDE) ||
      buffer.iHeight > static_cast<int>(MAX_PICTURE_SIDE) || buffer.iStride[0] < buffer.iWidth ||
      buffer.iStride[1] < (buffer.iWidth + 1) / 2) {
    return std::nullopt;
  }
  I420View view;
  // The view borrows the decoder's own planes; each caller converts or copies them before it
  // returns.
  for (int i = 0; i < 3; ++i) view.planes[i] = planes[i];
  view.y_stride = static_cast<std::size_t>(buffer.iStride[0]);
  view.uv_stride = static_cast<std::size_t>(buffer.iStride[1]);
  view.width = static_cast<std::uint32_t>(buffer.iWidth);
  view.height = static_cast<std::uint32_t>(buffer.iHeight);
  return view;
}

}  // namespace

std::optional<DecodedFrame> H264Decoder::decode(std::span<const std::uint8_t> payload) {
  auto view = decode_planes(codec_ ? codec_->decoder : nullptr, payload);
  if (!view) return std::nullopt;
  DecodedFrame frame;
  frame.width = view->width;
  frame.height = view->height;
  frame.rgba.resize(std::size_t{frame.width} * frame.height * 4);
  detail::i420_to_rgba(view->planes[0], view->planes[1], view->planes[2], view->y_stride,
                       view->uv_stride, frame.width, frame.height, frame.rgba.data());
  return frame;
}

std::optional<DecodedArgbFrame> H264Decoder::decode_argb(std::span<const std::uint8_t> payload,
                                                         bool convert) {
  auto view = decode_planes(codec_ ? codec_->decoder : nullptr, payload);
  if (!view) return std::nullopt;
  DecodedArgbFrame frame;
  frame.width = view->width;
  frame.height = view->height;
  // Without conversion only the size is reported and argb stays empty, though the payload has
  // still advanced the decoder's state.
  if (!convert) return frame;
  frame.argb.resize(std::size_t{frame.width} * frame.height);
  detail::i420_to_argb32(view->planes[0], view->planes[1], view->planes[2], view->y_stride,
                         view->uv_stride, frame.width, frame.height, frame.argb.data());
  return frame;
}

std::optional<DecodedI420Frame> H264Decoder::decode_i420(std::span<const std::uint8_t> payload,
                                                         bool keep,
                                                         std::vector<std::uint8_t> storage) {
  auto view = decode_planes(codec_ ? codec_->decoder : nullptr, payload);
  if (!view) return std::nullopt;
  // Null planes make the constructor keep only the size, with no planes.
  if (!keep) return DecodedI420Frame(nullptr, nullptr, nullptr, 0, 0, view->width, view->height);
  return DecodedI420Frame(view->planes[0], view->planes[1], view->planes[2], view->y_stride,
                          view->uv_stride, view->width, view->height, std::move(storage));
}

// Copies the strided planes into one packed buffer, reusing `storage`'s allocation. Odd sides
// round the chroma up: 1280 x 720 gives 921,600 + 2 x 640 x 360 = 1,382,400 bytes.
DecodedI420Frame::DecodedI420Frame(const std::uint8_t* y, const std::uint8_t* u,
                                   const std::uint8_t* v, std::size_t y_stride,
                                   std::size_t uv_stride, std::uint32_t width, std::uint32_t height,
                                   std::vector<std::uint8_t> storage)
    : width_(width), height_(height) {
  if (y == nullptr || u == nullptr || v == nullptr) return;
  planes_ = std::move(storage);
  const std::size_t w = width;
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (std::size_t{height} + 1) / 2;
  planes_.resize(w * height + 2 * cw * ch);
  std::uint8_t* out = planes_.data();
  for (std::size_t row = 0; row < height; ++row, out += w) std::memcpy(out, y + row * y_stride, w);
  for (const std::uint8_t* plane : {u, v}) {
    for (std::size_t row = 0; row < ch; ++row, out += cw) {
      std::memcpy(out, plane + row * uv_stride, cw);
    }
  }
}

std::size_t DecodedI420Frame::packed_bytes(std::uint32_t width, std::uint32_t height) {
  const std::size_t cw = (std::size_t{width} + 1) / 2;
  const std::size_t ch = (std::size_t{height} + 1) / 2;
  return std::size_t{width} * height + 2 * cw * ch;
}

DecodedI420Frame::DecodedI420Frame(std::vector<std::uint8_t> packed, std::uint32_t width,
                                   std::uint32_t height) {
  // A zero side or a buffer of the wrong length leaves the frame without planes.
  if (width == 0 || height == 0 || packed.size() != packed_bytes(width, height)) return;
  planes_ = std::move(packed);
  width_ = width;
  height_ = height;
}

// Counts halvings while the picture still covers the area and both sides divide by one step more,
// so the halved chroma stays whole too. For example, 1920 x 1080 covering 480 x 270 gives 2, that
// is 480 x 270; an eighth would be too small.
unsigned DecodedI420Frame::halvings_to_cover(double width, double height) const {
  unsigned n = 0;
  while (n < MAX_HALVINGS) {
    const std::uint32_t block = 2u << n;
    if (width_ % block != 0 || height_ % block != 0) break;
    if (static_cast<double>(width_ / block) < width ||
        static_cast<double>(height_ / block) < height) {
      break;
    }
    ++n;
  }
  return n;
}

// Leaves the frame empty and hands the buffer back, for instance as `storage` for the next frame.
std::vector<std::uint8_t> DecodedI420Frame::release_planes() {
  width_ = 0;
  height_ = 0;
  return std::exchange(planes_, {});
}

namespace {

// Whole blocks of `block` around [start, start + length) within [0, limit).
std::pair<std::uint32_t, std::uint32_t> whole_blocks(double start, double length,
                                                     std::uint32_t limit, std::uint32_t block) {
  // For example, start 10.5, length 100, limit 640 and block 8 give first 8 and end 112, so {8,
  // 104}.
  const double first = std::floor(std::max(start, 0.0) / block) * block;
  const double end =
      std::ceil(std::min(start + length, static_cast<double>(limit)) / block) * block;
  const auto from = static_cast<std::uint32_t>(first);
  // The last block may pass `limit`, so the end is clamped to it.
  const auto to = std::min(static_cast<std::uint32_t>(end), limit);
  return {from, to > from ? to - from : 0};
}

}  // namespace

DecodedI420Frame::Part DecodedI420Frame::covered_part(double width, double height,
                                                      unsigned halvings) const {
  const Part whole{0, 0, width_, height_};
  // A zero, negative or NaN area (the negated comparisons catch NaN) gives the whole picture.
  if (!(width > 0.0) || !(height > 0.0) || width_ == 0 || height_ == 0) return whole;
  // Scaled to cover: the area's sides over the picture's, the larger.
  const double scale = std::max(width / width_, height / height_);
  const std::uint32_t block = std::max(2u, 1u << std::min(halvings, MAX_HALVINGS));
  if (width_ % block != 0 || height_ % block != 0) return whole;
  // For example, 1920 x 1080 covering 1000 x 1000 has scale 0.926, so 1080 x 1080 is shown; with
  // block 4 this gives the part {420, 0, 1080, 1080}.
  const double shown_w = std::min(width / scale, static_cast<double>(width_));
  const double shown_h = std::min(height / scale, static_cast<double>(height_));
  const auto [x, w] = whole_blocks((width_ - shown_w) / 2.0, shown_w, width_, block);
  const auto [y, h] = whole_blocks((height_ - shown_h) / 2.0, shown_h, height_, block);
  if (w == 0 || h == 0) return whole;
  return Part{x, y, w, h};
}

DecodedArgbFrame DecodedI420Frame::to_argb(unsigned halvings) const {
  return to_argb(halvings, Part{0, 0, width_, height_});
}

DecodedArgbFrame DecodedI420Frame::to_argb(unsigned halvings, Part part) const {
  return to_argb(halvings, part, {});
}

DecodedArgbFrame DecodedI420Frame::to_argb(unsigned halvings, Part part,
                                           std::vector<std::uint32_t> storage) const {
  DecodedArgbFrame frame;
  if (planes_.empty()) return frame;
  // An area of zero is always covered, so this caps `halvings` by how often both sides divide
  // evenly, up to MAX_HALVINGS.
  halvings = std::min(halvings, halvings_to_cover(0.0, 0.0));
  const bool whole = part == Part{0, 0, width_, height_};
  // A part starts on a chroma sample and, halved, on whole blocks.
  const std::uint32_t block = std::max(2u, 1u << halvings);
  // The bounds are written as subtractions from the picture size, so adding the offset to the
  // length cannot overflow.
  if (!whole &&
      (part.x % block != 0 || part.y % block != 0 || part.width % block != 0 ||
       part.height % block != 0 || part.width == 0 || part.height == 0 || part.x > width_ ||
       part.width > width_ - part.x || part.y > height_ || part.height > height_ - part.y)) {
    return frame;
  }
  frame.width = part.width >> halvings;
  frame.height = part.height >> halvings;
  // Every word is written: a buffer of the right size is not cleared first.
  frame.argb = std::move(storage);
  frame.argb.resize(std::size_t{frame.width} * frame.height);
  const std::size_t w = width_;
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (std::size_t{height_} + 1) / 2;
  const std::uint8_t* y = planes_.data();
  const std::uint8_t* u = y + w * height_;
  const std::uint8_t* v = u + cw * ch;
  // An even part.x and part.y put the chroma offset exactly on the sample under the part's first
  // pixel.
  const std::size_t luma_at = std::size_t{part.y} * w + part.x;
  const std::size_t chroma_at = std::size_t{part.y / 2} * cw + part.x / 2;
  detail::i420_to_argb32_halved(y + luma_at, u + chroma_at, v + chroma_at, w, cw, part.width,
                                part.height, halvings, frame.argb.data());
  return frame;
}

}  // namespace zarn_callstream
