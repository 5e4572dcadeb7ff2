/*
 * Holds pictures as premultiplied ARGB32 words wrapped by a cairo image surface, and builds
 * half-size mip levels on demand for drawing at small scales. Decodes PNG through cairo and JPEG
 * through libjpeg, after checking the dimensions against kMaxImageSide and kMaxImagePixels. Images
 * come from the from_argb32 and from_rgba factories, which check the sizes. GiveBack receives the
 * pixel buffer back both when an image is refused and when it is destroyed, so a caller can reuse
 * buffers.
 */
#include "ui/image.hpp"

#include <cairo.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

namespace zarn_ui {

Image::Image(Key, u32 w, u32 h, std::vector<std::uint32_t> px, GiveBack give_back)
    : width_(w), height_(h), pixels_(std::move(px)), give_back_(std::move(give_back)) {
  // The surface borrows pixels_ directly, four bytes per pixel, so pixels_ must not be resized
  // while the surface exists.
  surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels_.data()),
                                                 CAIRO_FORMAT_ARGB32, static_cast<int>(w),
                                                 static_cast<int>(h), static_cast<int>(w * 4));
}

Image::~Image() {
  // Surfaces are destroyed before the buffer is moved out, since they point into pixels_ and into
  // the mips' buffers.
  for (auto& m : mips_) cairo_surface_destroy(m->surface);
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
  if (give_back_) give_back_(std::move(pixels_));
}

_cairo_surface* Image::surface_for_scale(f64 scale, int* level) const {
  *level = 0;
  // A scale of 0.5 or more, or a NaN or infinite scale, draws the full image at level 0.
  if (!(scale < 0.5) || !std::isfinite(scale)) return surface_;
  std::lock_guard lock(mip_mutex_);
  int want = 0;
  // Each halving of the needed size adds one level, up to 16: scale 0.2 becomes 0.4, then 0.8, so
  // want = 2.
  while (scale < 0.5 && want < 16) {
    scale *= 2.0;
    ++want;
  }
  u32 w = width_, h = height_;
  const std::uint32_t* src = pixels_.data();
  for (int l = 1; l <= want; ++l) {
    if (w == 1 && h == 1)
      return l == 1 ? surface_ : mips_[static_cast<std::size_t>(l - 2)]->surface;
    // Levels are built once, in order, and cached in mips_ under the mutex; level l is made from
    // level l - 1, and level 1 from the full image.
    if (static_cast<std::size_t>(l) > mips_.size()) {
      // A 2x2 box average of the premultiplied pixels.
      auto m = std::make_unique<Mip>();
      m->width = std::max<u32>(1, w / 2);
      m->height = std::max<u32>(1, h / 2);
      m->pixels.resize(static_cast<std::size_t>(m->width) * m->height);
      for (u32 y = 0; y < m->height; ++y) {
        for (u32 x = 0; x < m->width; ++x) {
          // Indices are clamped to the last pixel, so a side of 1 averages with itself; with an
          // odd side the last column or row is left out.
          const u32 x0 = std::min(w - 1, x * 2), x1 = std::min(w - 1, x * 2 + 1);
          const u32 y0 = std::min(h - 1, y * 2), y1 = std::min(h - 1, y * 2 + 1);
          const std::uint32_t p[4] = {src[y0 * w + x0], src[y0 * w + x1], src[y1 * w + x0],
                                      src[y1 * w + x1]};
          std::uint32_t out = 0;
          for (int sh = 0; sh < 32; sh += 8) {
            // Each byte channel is averaged with rounding: 10, 11, 11 and 11 sum to 43, plus 2
            // gives 45, and 45 / 4 = 11.
            std::uint32_t sum = 2;
            for (std::uint32_t q : p) sum += (q >> sh) & 0xff;
            out |= (sum / 4) << sh;
          }
          m->pixels[static_cast<std::size_t>(y) * m->width + x] = out;
        }
      }
      m->surface = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(m->pixels.data()), CAIRO_FORMAT_ARGB32,
          static_cast<int>(m->width), static_cast<int>(m->height), static_cast<int>(m->width * 4));
      mips_.push_back(std::move(m));
    }
    const Mip& cur = *mips_[static_cast<std::size_t>(l - 1)];
    w = cur.width;
    h = cur.height;
    src = cur.pixels.data();
    *level = l;
  }
  return mips_[static_cast<std::size_t>(*level - 1)]->surface;
}

std::shared_ptr<const Image> Image::from_argb32(u32 width, u32 height,
                                                std::vector<std::uint32_t> pixels) {
  return from_argb32(width, height, std::move(pixels), GiveBack{});
}

std::shared_ptr<const Image> Image::from_argb32(u32 width, u32 height,
                                                std::vector<std::uint32_t> pixels,
                                                GiveBack give_back) {
  // The vector must hold exactly width * height words; otherwise the buffer goes back through
  // give_back and nullptr is returned.
  const bool fits = width != 0 && height != 0 && width <= kMaxImageSide &&
                    height <= kMaxImageSide &&
                    pixels.size() == static_cast<std::size_t>(width) * height;
  if (!fits) {
    // The buffer is not lost with the refusal.
    if (give_back) give_back(std::move(pixels));
    return nullptr;
  }
  return std::make_shared<const Image>(Key{}, width, height, std::move(pixels),
                                       std::move(give_back));
}

std::shared_ptr<const Image> Image::from_rgba(u32 width, u32 height,
                                              std::span<const std::uint8_t> rgba) {
  return from_rgba(width, height, rgba, {}, GiveBack{});
}

std::shared_ptr<const Image> Image::from_rgba(u32 width, u32 height,
                                              std::span<const std::uint8_t> rgba,
                                              std::vector<std::uint32_t> storage,
                                              GiveBack give_back) {
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    if (give_back) give_back(std::move(storage));
    return nullptr;
  }
  // Every word is written below: a buffer of the right size is not cleared.
  storage.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < storage.size(); ++i) {
    const std::uint32_t r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2],
                        a = rgba[i * 4 + 3];
    // Premultiplies with rounding: r = 200 with a = 128 gives (25600 + 127) / 255 = 100.
    const auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    storage[i] = (a << 24) | (pm(r) << 16) | (pm(g) << 8) | pm(b);
  }
  return from_argb32(width, height, std::move(storage), std::move(give_back));
}

std::uint32_t Image::argb_at(u32 x, u32 y) const {
  if (x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<std::size_t>(y) * width_ + x];
}

Color Image::color_at(u32 x, u32 y) const {
  const std::uint32_t p = argb_at(x, y);
  const u32 a = p >> 24;
  // Fully transparent pixels carry no colour, and dividing by a would divide by zero.
  if (a == 0) return kTransparent;
  // Undoes the premultiplication with rounding, capped at 255: 100 at a = 128 gives (25500 + 64) /
  // 128 = 199, so a round trip can move a channel by one.
  const auto un = [a](u32 c) { return static_cast<u8>(std::min<u32>(255, (c * 255 + a / 2) / a)); };
  return Color::from_rgba8(un((p >> 16) & 0xff), un((p >> 8) & 0xff), un(p & 0xff),
                           static_cast<u8>(a));
}

namespace {

struct PngReader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

cairo_status_t png_read(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // pos advances only after this check, so it never passes size and the unsigned difference cannot
  // wrap; a short stream makes cairo fail the decode.
  if (r->bytes.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes.data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

bool size_ok(u64 w, u64 h) {
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

Result<std::shared_ptr<const Image>> decode_png(std::span<const std::uint8_t> bytes) {
  // IHDR follows the 8-byte signature: length, "IHDR", width, height.
  if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return fail(Errc::decode, "PNG header is truncated");
  }
  // The header's dimensions are checked before cairo allocates anything for the image.
  if (!size_ok(be32(bytes.data() + 16), be32(bytes.data() + 20))) {
    return fail(Errc::decode, "PNG dimensions are out of range");
  }
  PngReader reader{bytes, 0};
  cairo_surface_t* src = cairo_image_surface_create_from_png_stream(png_read, &reader);
  if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
    std::string why = cairo_status_to_string(cairo_surface_status(src));
    cairo_surface_destroy(src);
    return fail(Errc::decode, "PNG does not decode: " + why);
  }
  const int w = cairo_image_surface_get_width(src);
  const int h = cairo_image_surface_get_height(src);
  // Painting with the SOURCE operator into a buffer of its own copies the pixels unchanged; that
  // buffer then becomes the Image's.
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  cairo_surface_t* dst = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(px.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  cairo_t* cr = cairo_create(dst);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(dst);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
  return Image::from_argb32(static_cast<u32>(w), static_cast<u32>(h), std::move(px));
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  // libjpeg calls this on a fatal error and it must not return, so it saves the message and jumps
  // back to the setjmp in jpeg_decode_into.
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Plain C-style body: nothing with a destructor lives across the setjmp.
bool jpeg_decode_into(const std::uint8_t* data, std::size_t size, std::vector<std::uint32_t>* out,
                      u32* out_w, u32* out_h, char* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.message[0] = 0;
  // Reached a second time through longjmp after a libjpeg error; the message is copied out and is
  // always ended by a terminator.
  if (setjmp(err.jump) != 0) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    message[JMSG_LENGTH_MAX - 1] = 0;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!size_ok(cinfo.image_width, cinfo.image_height)) {
    std::strcpy(message, "JPEG dimensions are out of range");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_EXT_BGRA;  // little-endian ARGB32 words
  jpeg_start_decompress(&cinfo);
  const u32 w = cinfo.output_width;
  const u32 h = cinfo.output_height;
  out->resize(static_cast<std::size_t>(w) * h);
  // Rows are decoded one at a time straight into out, w words apart.
  while (cinfo.output_scanline < h) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(out->data() +
                                              static_cast<std::size_t>(cinfo.output_scanline) * w);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // Alpha is forced to full, so every pixel is opaque and therefore valid premultiplied data.
  for (auto& p : *out) p |= 0xff000000u;
  *out_w = w;
  *out_h = h;
  return true;
}

}  // namespace

Result<std::shared_ptr<const Image>> decode_image(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The format is chosen by the leading signature bytes; anything else is refused.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return decode_png(bytes);
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    std::vector<std::uint32_t> px;
    u32 w = 0, h = 0;
    char message[JMSG_LENGTH_MAX] = {};
    if (!jpeg_decode_into(bytes.data(), bytes.size(), &px, &w, &h, message)) {
      return fail(Errc::decode, std::string("JPEG does not decode: ") + message);
    }
    auto img = Image::from_argb32(w, h, std::move(px));
    // A null result here means from_argb32 refused the size.
    if (!img) return fail(Errc::decode, "JPEG dimensions are out of range");
    return img;
  }
  return fail(Errc::decode, "unknown image format");
}

}  // namespace zarn_ui
