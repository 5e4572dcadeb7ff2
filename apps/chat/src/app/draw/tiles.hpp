#pragma once

// The tile of a message's attachment: an image preview, a video card or a
// file card, each behind the image permission check, with a placeholder
// while an image loads and a refusal tile when access is not granted.

#include <string_view>

#include "app/draw/primitives.hpp"
#include "doc/records.hpp"
#include "ui/image_store.hpp"
#include "ui/permission.hpp"

namespace chat {

// Only "zarn-demo://call-grid", "zarn-demo://shared-shot" and 64 hexadecimal
// digits are images at all; for those the permission context decides.
bool image_access_allowed(const zarn_ui::PermissionContext& permissions, std::string_view key);

// Draws the tile with its top-left corner at (x, y) within `max_width`. The
// space it takes is attachment_block_height, which callers add themselves.
void draw_attachment_tile(const DrawContext& dc, zarn_ui::ImageStore& images,
                          const zarn_ui::PermissionContext& permissions,
                          const Attachment& attachment, f64 x, f64 y, f64 max_width);

}  // namespace chat
