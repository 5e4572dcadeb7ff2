/*
 * Draws a message attachment's tile into the scene of a DrawContext. Every tile first passes
 * image_access_allowed on the attachment's blob key. A refused tile is drawn at the attachment's
 * preview size; otherwise the variant picks the image, video or file drawer. The image drawer
 * paints the decoded picture from the ImageStore, or a placeholder whose status comes from the
 * blob store. Image and video tiles end with the shared caption band. The commands are appended in
 * drawing order, so the tile's own fill comes first.
 */
#include "app/draw/tiles.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "app/draw/formatting.hpp"
#include "blobstore/blobstore.hpp"
#include "doc/schema.hpp"
#include "ui/format.hpp"

namespace chat {

namespace {

// Besides 64-digit hex ids, these two exact, case-sensitive keys are the only accepted image keys.
constexpr std::string_view kCallGrid = "zarn-demo://call-grid";
constexpr std::string_view kSharedShot = "zarn-demo://shared-shot";

// Both views point into the attachment's strings and are only valid while that attachment lives.
struct TileFacts {
  std::string_view name;
  std::string_view blob;
};

TileFacts facts_of(const Attachment& attachment) {
  // The generic lambda needs every variant alternative to have name and blob members.
  return std::visit([](const auto& a) { return TileFacts{a.name, a.blob}; }, attachment.value);
}

void draw_refused(const DrawContext& dc, const Attachment& attachment, f64 x, f64 y,
                  f64 max_width) {
  const auto& c = dc.colors();
  const f64 s = dc.scale();
  // This uses the same preview size as a permitted tile, so granting or denying access does not
  // move the layout.
  const auto size = attachment_preview_size(attachment, max_width, dc.scale());
  const Rect tile{x, y, x + size.width, y + size.height};
  fill_rounded_rect(dc.scene, dc.transform, tile, c.popover, 12);
  stroke_rounded_rect(dc.scene, dc.transform, tile, c.border, 12, 1);
  const f64 cx = (tile.x0 + tile.x1) / 2.0;
  // The lock sits 8·s above the centre on tiles taller than 64, otherwise 6·s. Example: a tile 100
  // high at y 20 with s 1 gives yc 62, the notice at 78 and the name at 102.
  const f64 yc = (tile.y0 + tile.y1) / 2.0 - (size.height > 64 ? 8.0 * s : 6.0 * s);
  draw_text_centered(dc.scene, dc.text, dc.transform, "🔒", c.text_muted, 18, cx, yc);
  const auto [lw, lh] = dc.text.measure("Access not granted", 12);
  draw_text(dc.scene, dc.text, dc.transform, "Access not granted", c.text_muted, 12, cx - lw / 2.0,
            yc + 16 * s);
  (void)lh;
  // The name is cut to the tile width minus 24, leaving 12 on each side.
  const std::string name =
      truncate_to_width(dc.text, facts_of(attachment).name, 11, size.width - 24);
  const f64 nw = dc.text.measure(name, 11).first;
  draw_text(dc.scene, dc.text, dc.transform, name, c.text_muted, 11, cx - nw / 2.0, yc + 40 * s);
}

// The dark band over a picture's bottom with its caption, and the outline.
void draw_caption(const DrawContext& dc, const Rect& tile, std::string_view caption,
                  std::optional<Color> beneath) {
  const f64 s = dc.scale();
  // The caption's left inset grows with the scale but never past 1.2.
  const f64 m = std::min<f64>(s, 1.2);
  // A band 30·s high with black at alpha 120 across the tile's bottom edge.
  fill_rounded_rect(dc.scene, dc.transform, Rect{tile.x0, tile.y1 - 30 * s, tile.x1, tile.y1},
                    Color::from_rgba8(0, 0, 0, 120), 12);
  stroke_rounded_rect(dc.scene, dc.transform, tile,
                      dc.colors().hairline_on(dc.colors().surface, 26), 12, 1);
  // Over a picture the band carries white; over a plain fill it is made to
  // read on the band.
  Color ink = zarn_ui::kWhite;
  // Only a known solid colour beneath lets the band colour be composited and the white raised to a
  // 4.5 contrast ratio; over a picture, white is kept.
  if (beneath) {
    const Color band = zarn_ui::composite_over(Color::from_rgba8(0, 0, 0, 120), *beneath);
    ink = ensure_contrast(ink, band, ink, 4.5);
  }
  draw_text(dc.scene, dc.text, dc.transform, caption, ink, 12, tile.x0 + 12 * m, tile.y1 - 22 * s);
}

std::string_view loading_status(std::string_view blob) {
  // Demo keys never reach the blob store; their status depends only on the prefix.
  if (blob.starts_with("zarn-demo://")) return "Loading image…";
  // present means the bytes are stored and a decode is under way; pending means they are still
  // arriving; any other state shows the image as unavailable.
  switch (zdoc::blobstore::state(blob)) {
    case zdoc::blobstore::present:
      return "Decoding image…";
    case zdoc::blobstore::pending:
      return "Loading shared image…";
    default:
      return "Shared image unavailable";
  }
}

void draw_image(const DrawContext& dc, zarn_ui::ImageStore& images, const attachment::Image& a,
                f64 x, f64 y, f64 max_width) {
  const auto& c = dc.colors();
  const f64 s = dc.scale();
  const auto size = image_preview_size(a.w, a.h, max_width);
  const Rect tile{x, y, x + size.width, y + size.height};
  // An empty result means no decoded picture yet, and the placeholder is drawn instead.
  auto picture = images.get(attachment_image_url(a.blob));
  if (picture) {
    zarn_ui::paint_image_cover(dc.scene, dc.transform, tile, picture, 12);
  } else {
    fill_rounded_rect(dc.scene, dc.transform, tile, c.surface, 12);
    const f64 cx = (tile.x0 + tile.x1) / 2.0;
    const f64 cy = (tile.y0 + tile.y1) / 2.0;
    // The placeholder's offsets (4 above the centre, status 28 below) are not scaled.
    fill_circle(dc.scene, dc.transform, c.lift(0.72f), cx, cy - 4, 12);
    draw_text_centered(dc.scene, dc.text, dc.transform, "🖼", c.text_muted, 18, cx, cy - 4);
    const std::string_view status = loading_status(a.blob);
    const f64 sw = dc.text.measure(status, 11).first;
    draw_text(dc.scene, dc.text, dc.transform, status, c.text_muted, 11, cx - sw / 2.0, cy + 28);
  }
  // A colour beneath is passed only for the placeholder, so contrast is raised only over the plain
  // fill.
  draw_caption(dc, tile, "🖼  " + a.name,
               picture ? std::nullopt : std::optional<Color>(c.surface));
  // The dimensions line comes from the attachment's w and h, even when they are zero.
  draw_text(dc.scene, dc.text, dc.transform, std::to_string(a.w) + "×" + std::to_string(a.h),
            c.text_muted, 11, x, tile.y1 + 4 * s);
}

void draw_video(const DrawContext& dc, const attachment::Video& a, f64 x, f64 y, f64 max_width) {
  const auto& c = dc.colors();
  const f64 s = dc.scale();
  const auto size = video_preview_size(a.w, a.h, max_width);
  const Rect tile{x, y, x + size.width, y + size.height};
  fill_rounded_rect(dc.scene, dc.transform, tile, c.field, 12);
  // The lifted upper half is laid over the field fill to give the card two tones.
  fill_rounded_rect(dc.scene, dc.transform, Rect{x, y, tile.x1, y + size.height / 2.0},
                    c.lift(0.35f), 12);
  // The play button scales with s up to 1.3; the dark circle, one unit wider, forms a thin ring
  // around it.
  const f64 k = std::min<f64>(s, 1.3);
  const auto centre = tile.center();
  fill_circle(dc.scene, dc.transform, Color::from_rgba8(0, 0, 0, 150), centre.x, centre.y, 25 * k);
  fill_circle(dc.scene, dc.transform, c.lift(0.72f), centre.x, centre.y, 24 * k);
  // The arrow is shifted 2 to the right of the centre, and white is raised to contrast 4.5 with
  // the button fill.
  draw_text_centered(dc.scene, dc.text, dc.transform, "▶",
                     ensure_contrast(zarn_ui::kWhite, c.lift(0.72f), zarn_ui::kWhite, 4.5), 20,
                     centre.x + 2, centre.y);
  draw_caption(dc, tile, "🎬  " + a.name, std::optional<Color>(c.field));
  const std::string bytes = zarn_ui::format::bytes(a.size);
  // If either dimension is zero, the line reads "video · " and the size.
  const std::string line = a.w != 0 && a.h != 0
                               ? std::to_string(a.w) + "×" + std::to_string(a.h) + " · " + bytes
                               : "video · " + bytes;
  draw_text(dc.scene, dc.text, dc.transform, line, c.text_muted, 11, x, tile.y1 + 4 * s);
}

// The upper-cased part after the last '.', empty without one.
std::string extension_label(std::string_view name) {
  // "report.final.pdf" gives "PDF", and "README" gives "". A name ending in '.' also gives "", and
  // only ASCII a–z change case.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  });
  return ext;
}

void draw_file(const DrawContext& dc, const attachment::File& a, f64 x, f64 y, f64 max_width) {
  const auto& c = dc.colors();
  const f64 s = dc.scale();
  const f64 m = std::min<f64>(s, 1.2);
  // The card is at most 360 wide and 58·s high, whatever the file.
  const Rect card{x, y, x + std::min(max_width, 360.0), y + 58 * s};
  fill_rounded_rect(dc.scene, dc.transform, card, c.surface, 10);
  stroke_rounded_rect(dc.scene, dc.transform, card, c.border, 10, 1);
  // The icon square is 36·m wide and 36·s high.
  const Rect icon{x + 10 * m, y + 11 * s, x + 46 * m, y + 47 * s};
  fill_rounded_rect(dc.scene, dc.transform, icon, c.accent, 8);
  draw_text_centered(dc.scene, dc.text, dc.transform, "📄", zarn_ui::kWhite, 16, icon.center().x,
                     icon.center().y);
  const f64 cy = card.center().y;
  // The name is cut to the card width minus 70, which leaves room for the icon and the text's
  // start at 56·m.
  draw_text(dc.scene, dc.text, dc.transform,
            truncate_to_width(dc.text, a.name, 13.5f, card.width() - 70), c.text, 13.5f, x + 56 * m,
            cy - 14 * s);
  const std::string ext = extension_label(a.name);
  const std::string bytes = zarn_ui::format::bytes(a.size);
  // Without an extension, the line shows only the size.
  draw_text(dc.scene, dc.text, dc.transform, ext.empty() ? bytes : ext + " · " + bytes,
            c.text_muted, 11, x + 56 * m, cy + 2 * s);
}

}  // namespace

bool image_access_allowed(const zarn_ui::PermissionContext& permissions, std::string_view key) {
  // The key's form is checked first, so the permission context is never asked about keys that are
  // not images.
  const bool image_key =
      key == kCallGrid || key == kSharedShot || (key.size() == 64 && is_hex_digits(key));
  if (!image_key) return false;
  return permissions.check(zarn_ui::PermissionRequest::image(std::string(key)));
}

void draw_attachment_tile(const DrawContext& dc, zarn_ui::ImageStore& images,
                          const zarn_ui::PermissionContext& permissions,
                          const Attachment& attachment, f64 x, f64 y, f64 max_width) {
  // Videos and files also pass this image check on their blob keys.
  if (!image_access_allowed(permissions, facts_of(attachment).blob)) {
    draw_refused(dc, attachment, x, y, max_width);
    return;
  }
  // An attachment matching none of the three kinds draws nothing.
  if (const auto* image = std::get_if<attachment::Image>(&attachment.value)) {
    draw_image(dc, images, *image, x, y, max_width);
  } else if (const auto* video = std::get_if<attachment::Video>(&attachment.value)) {
    draw_video(dc, *video, x, y, max_width);
  } else if (const auto* file = std::get_if<attachment::File>(&attachment.value)) {
    draw_file(dc, *file, x, y, max_width);
  }
}

}  // namespace chat
