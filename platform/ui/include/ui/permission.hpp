#pragma once

// The host's permission gate. The application asks before it writes the
// workspace (kind 2) or shows an image (kind 0, with the image's key).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/geom.hpp"

namespace zarn_ui {

struct PermissionRequest {
  static constexpr u8 kImage = 0;
  static constexpr u8 kNetwork = 1;
  static constexpr u8 kWorkspaceWrite = 2;
  static constexpr u8 kMedia = 3;

  u8 kind = kWorkspaceWrite;
  std::optional<std::string> resource;  // e.g. the image key

  static PermissionRequest workspace_write() { return PermissionRequest{kWorkspaceWrite, {}}; }
  static PermissionRequest image(std::string key) {
    return PermissionRequest{kImage, std::move(key)};
  }
};

class PermissionContext {
 public:
  using Predicate = std::function<bool(const PermissionRequest&)>;

  // Allows everything.
  static PermissionContext permissive() { return PermissionContext(nullptr); }
  static PermissionContext deny_all() {
    return PermissionContext([](const PermissionRequest&) { return false; });
  }
  // Read-only workspace: refuses workspace writes, allows the rest.
  static PermissionContext view_only() {
    return PermissionContext(
        [](const PermissionRequest& r) { return r.kind != PermissionRequest::kWorkspaceWrite; });
  }
  // Refuses images, allows the rest.
  static PermissionContext deny_images() {
    return PermissionContext(
        [](const PermissionRequest& r) { return r.kind != PermissionRequest::kImage; });
  }
  static PermissionContext from_predicate(Predicate p) { return PermissionContext(std::move(p)); }

  bool check(const PermissionRequest& request) const { return !pred_ || (*pred_)(request); }
  bool is_permissive() const { return !pred_; }

 private:
  explicit PermissionContext(Predicate p)
      : pred_(p ? std::make_shared<const Predicate>(std::move(p)) : nullptr) {}
  std::shared_ptr<const Predicate> pred_;  // shared: copies are cheap
};

}  // namespace zarn_ui
