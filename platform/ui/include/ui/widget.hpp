#pragma once

// The Widget interface: what the toolkit calls on the application's root
// widget (and on its own widgets). Per frame: sync, build_layout, the layout
// computation, apply_layout, draw_with_host_context. Between frames:
// handle_event, perform_semantic_action, perform_operation, and the polled
// queries (take_pending_output, take_relayout_request, needs_animation_frame,
// is_menu_open, menu_rect). Everything here runs on the UI thread; the
// workspace document is lent for the call and never kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/context.hpp"
#include "actions/encoded_action.hpp"
#include "actions/resource.hpp"
#include "actions/typed_action.hpp"
#include "crdt/document.hpp"
#include "search/provider.hpp"
#include "ui/access.hpp"
#include "ui/clock.hpp"
#include "ui/error.hpp"
#include "ui/events.hpp"
#include "ui/geom.hpp"
#include "ui/layout.hpp"
#include "ui/permission.hpp"
#include "ui/presence.hpp"
#include "ui/save_status.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"
#include "ui/workspace_doc.hpp"

namespace zarn_ui {

using Heads = zarn_actions::Heads;
using zarn_actions::EffectClass;

// Host-side interfaces a widget may offer (declared with the host support).
class HostBridge;
class FloatingSurfaceHost;
class RealtimeMediaHost;

// Handed unchanged to every draw of a frame.
struct FrameContext {
  Instant now = clock::now();
  bool caret_visible = true;  // steady "on" in screenshots
  bool reduced_motion = false;
  bool screenshot = false;
  f64 display_scale = 1.0;  // physical pixels per logical unit
};

// What the host hands the root widget for one draw.
struct HostContext {
  const PresenceCtx& presence;
  const PermissionContext& permissions;
  TextRenderer& text;
  const Theme& theme;
  bool reduced_motion = false;
  Affine transform;
  FrameContext& frame;
};

// The result of performing an operation payload.
struct OperationOutcome {
  enum class Kind : u8 { performed, not_handled, error };
  Kind kind = Kind::not_handled;
  std::string error;

  static OperationOutcome performed() { return {Kind::performed, {}}; }
  static OperationOutcome not_handled() { return {Kind::not_handled, {}}; }
  static OperationOutcome failed(std::string why) { return {Kind::error, std::move(why)}; }
  bool ok() const { return kind == Kind::performed; }
};

enum class CursorShape : u8 { arrow, pointer, text, grab, grabbing, resize };

// A binding of a semantic action to a node of the accessibility tree.
struct SemanticBinding {
  std::string node_id;
  u8 action_code = 0;
};

class Widget {
 public:
  virtual ~Widget() = default;

  // --- host-side interfaces -------------------------------------------------
  virtual HostBridge* as_host_bridge() { return nullptr; }
  virtual const FloatingSurfaceHost* as_floating_surface_host() const { return nullptr; }
  virtual FloatingSurfaceHost* as_floating_surface_host_mut() { return nullptr; }

  // --- the frame --------------------------------------------------------------
  // The per-frame pump with the document (first call of every frame).
  virtual void sync(WorkspaceDoc& doc) { (void)doc; }
  // The live loop is ending: last changes to the document (they are sent to
  // the other copies and saved before the program exits).
  virtual void shut_down(WorkspaceDoc& doc) { (void)doc; }
  // Where the document's changes stand with its file; the live loop hands it
  // over before every sync.
  virtual void take_save_status(const SaveStatus& status) { (void)status; }

  virtual const RealtimeMediaHost* as_realtime_media_host() const { return nullptr; }
  virtual RealtimeMediaHost* as_realtime_media_host_mut() { return nullptr; }

  // Adds the widget's nodes to the tree, registers itself (and children) and
  // returns its root node.
  virtual NodeId build_layout(LayoutTree& tree, WidgetRegistry& registry);
  // Takes the computed layout of `node`; `origin` is the parent's top-left.
  virtual void apply_layout(const LayoutTree& computed, NodeId node, Point origin);
  virtual void draw(Scene& scene, const Affine& transform, TextRenderer& text, const Theme& theme,
                    FrameContext& frame) = 0;
  // Input. Positions are physical pixels; `scale` converts them to logical
  // units. Answers whether the event was handled (the toolkit redraws).
  virtual bool handle_event(const Event& event, EventContext& ctx, f64 scale, WorkspaceDoc& doc) {
    (void)event, (void)ctx, (void)scale, (void)doc;
    return false;
  }

  // --- identity and geometry --------------------------------------------------
  virtual std::span<const std::string_view> accepted_operation_kinds() const { return {}; }
  virtual std::string_view type_name() const = 0;
  virtual Rect rect() const { return own_rect_; }
  virtual bool is_menu_open() const { return false; }

  // --- accessibility ------------------------------------------------------------
  virtual std::optional<AccessNode> accessibility() const { return std::nullopt; }
  virtual std::optional<Rect> synthetic_accessibility_rect(
      std::span<const std::size_t> path) const {
    (void)path;
    return std::nullopt;
  }
  virtual bool focus_synthetic_accessibility(std::span<const std::size_t> path) {
    (void)path;
    return false;
  }
  virtual bool perform_semantic_action(std::string_view node_id, const SemanticAction& action,
                                       WorkspaceDoc& doc) {
    (void)node_id, (void)action, (void)doc;
    return false;
  }
  // Takes keyboard focus.
  virtual bool accepts_keyboard_focus() const { return false; }
  // The bindings of semantic actions over the accessibility tree: one per
  // node with an identifier, for activation (code 0).
  virtual std::vector<SemanticBinding> semantic_action_bindings() const;
  // Wants text input events (IME, composed text).
  virtual bool wants_text_input() const { return false; }

  // --- resources, search, operations -------------------------------------------
  virtual std::vector<zarn_actions::Resource> resource_roots() const { return {}; }
  virtual std::optional<zarn_actions::Resource> lookup_resource(std::string_view uri) const {
    (void)uri;
    return std::nullopt;
  }
  virtual std::vector<std::unique_ptr<zarn::search::SearchProvider>> search_providers() const {
    return {};
  }
  // The document heads from before the widget's first change since the last
  // call; consumed.
  virtual std::optional<Heads> take_pending_output() { return std::nullopt; }
  virtual OperationOutcome perform_operation(EffectClass effect, std::string_view kind,
                                             std::span<const std::uint8_t> payload,
                                             WorkspaceDoc& doc) {
    (void)effect, (void)kind, (void)payload, (void)doc;
    return OperationOutcome::not_handled();
  }
  // The set of kinds `perform_operation` accepts.
  std::set<std::string, std::less<>> operation_kinds() const;
  // `perform_operation` as a result: whether it was performed, an
  // Errc::not_accepted error for a kind not accepted, or an Errc::operation
  // error with the widget's text when it failed.
  Result<bool> perform_operation_result(EffectClass effect, std::string_view kind,
                                        std::span<const std::uint8_t> payload, WorkspaceDoc& doc);
  Result<bool> perform_operation_with_context(EffectClass effect, std::string_view kind,
                                              std::span<const std::uint8_t> payload,
                                              const zarn_actions::ActionContext& context,
                                              WorkspaceDoc& doc);

  // --- animation and relayout ---------------------------------------------------
  virtual bool has_embedded_video() const { return false; }
  virtual bool needs_animation_frame() const { return false; }
  // True while the widget moves real-time media (a call): the live loop then
  // runs `sync` at least every 20 ms without input; drawing still follows
  // needs_animation_frame and the widget's requests.
  virtual bool needs_media_sync() const { return false; }
  // Media that arrives between syncs (a received frame, a captured sound
  // packet) calls `wake` from its own thread; the live loop answers with
  // media_arrived on the UI thread at once. `wake` must not wait.
  virtual void set_media_wake(std::function<void()> wake) { (void)wake; }
  virtual void media_arrived() {}
  // Whether something shown changed without input (a new picture of a call)
  // and wants a frame; consumed. The live loop draws it at most one frame
  // period after the last frame.
  virtual bool take_redraw_request() { return false; }
  virtual std::optional<Rect> menu_rect() const { return std::nullopt; }
  // Whether the layout must be rebuilt before the next frame; consumed.
  virtual bool take_relayout_request() { return false; }
  // Paints its own hover tooltips (the toolkit then shows none for it).
  virtual bool paints_own_tooltips() const { return false; }

  // Draws with the host's contexts: the default ignores presence and
  // permissions and calls `draw`.
  virtual void draw_with_host_context(Scene& scene, const HostContext& host);

  // --- defaults the application rarely changes --------------------------------
  virtual std::optional<CursorShape> cursor_shape() const { return std::nullopt; }
  virtual std::optional<std::string> tooltip() const { return std::nullopt; }
  virtual void set_focus(bool focused) { (void)focused; }
  // Rectangles of this widget (and its children) for hit testing by the host.
  virtual void collect_rects(std::vector<Rect>& out) const { out.push_back(rect()); }
  // Child widgets; none by default.
  virtual void visit_children(const std::function<void(Widget&)>& f) { (void)f; }

 protected:
  // Set by the default apply_layout.
  Rect own_rect_;
};

}  // namespace zarn_ui
