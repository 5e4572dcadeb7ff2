#pragma once

// The host interfaces a widget may offer the toolkit's host (the shell that
// runs the app's windows), and their records:
// - HostBridge: host messages in and out (the live loop takes the outgoing
//   ones every frame);
// - RealtimeMediaHost: a running call exported and resumed as a payload;
// - FloatingSurfaceHost: a floating window handed to the host as a surface of
//   its own, and the events the host sends about it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/floating.hpp"
#include "ui/geom.hpp"
#include "ui/workspace_doc.hpp"

namespace zarn_ui {

class Scene;
class TextRenderer;
struct Theme;
struct FrameContext;

// --- call media records --------------------------------------------------------

struct RealtimeMediaFacets {
  bool microphone = false;
  bool camera = false;
  bool screen_share = false;
  bool share_audio = false;
  friend bool operator==(const RealtimeMediaFacets&, const RealtimeMediaFacets&) = default;
};

struct RealtimeControlIntent {
  bool microphone_muted = false;
  bool camera_muted = false;
  bool screen_share_paused = false;
  bool share_audio_muted = false;
  friend bool operator==(const RealtimeControlIntent&, const RealtimeControlIntent&) = default;
};

// --- host messages ---------------------------------------------------------------

namespace host_message {
// Message kinds.
inline constexpr u8 kMedia = 10;         // sent by the app: a payload of MediaPayload
inline constexpr u8 kSession = 16;       // from the host: a SessionSignal
inline constexpr u8 kMediaHandoff = 18;  // from the host: a MediaHandoff
}  // namespace host_message

// Payloads the app sends (kind 10), in the order of their kinds.
struct MediaAnnounce {
  std::string source;
  std::string channel_id;
  std::string workspace_id;
  RealtimeMediaFacets facets;
  RealtimeControlIntent intent;
  friend bool operator==(const MediaAnnounce&, const MediaAnnounce&) = default;
};
struct MediaAccept {
  std::string token;
  std::vector<std::string> texts;
  friend bool operator==(const MediaAccept&, const MediaAccept&) = default;
};
struct MediaConfirm {
  std::string token;
  std::string workspace_id;
  std::string channel_id;
  RealtimeMediaFacets facets;
  RealtimeControlIntent intent;
  friend bool operator==(const MediaConfirm&, const MediaConfirm&) = default;
};
struct MediaDecline {
  std::string token;
  friend bool operator==(const MediaDecline&, const MediaDecline&) = default;
};
using MediaPayload = std::variant<MediaAnnounce, MediaAccept, MediaConfirm, MediaDecline>;

// The host's session signals (kind 16); `kind` is the sub-kind position.
struct SessionSignal {
  enum Kind : u8 {
    kReset = 0,       // announce again
    kRequest = 1,     // a host request starts; `text` is its token
    kOfferReady = 2,  // the pending offer may be adopted
    kFocus = 3,       // informational
    kBlur = 4,        // informational
    kReannounce = 5,  // announce again
  };
  u8 kind = kReset;
  std::string text;
  friend bool operator==(const SessionSignal&, const SessionSignal&) = default;
};

// The host's hand-off messages (kind 18); the variant's index is the
// sub-kind position.
struct MediaOffer {
  std::string token;
  std::string source;
  std::string channel_id;
  std::optional<std::string> workspace_id;
  RealtimeMediaFacets facets;
  RealtimeControlIntent intent;
  friend bool operator==(const MediaOffer&, const MediaOffer&) = default;
};
struct MediaConfirmRequest {
  std::string token;
  std::vector<std::string> texts;
  friend bool operator==(const MediaConfirmRequest&, const MediaConfirmRequest&) = default;
};
struct MediaLeaveRequest {
  std::string token;
  friend bool operator==(const MediaLeaveRequest&, const MediaLeaveRequest&) = default;
};
struct MediaOfferWithdrawn {
  std::string token;
  friend bool operator==(const MediaOfferWithdrawn&, const MediaOfferWithdrawn&) = default;
};
struct MediaRequestEnded {
  std::string token;
  friend bool operator==(const MediaRequestEnded&, const MediaRequestEnded&) = default;
};
using MediaHandoff = std::variant<MediaOffer, MediaConfirmRequest, MediaLeaveRequest,
                                  MediaOfferWithdrawn, MediaRequestEnded>;

using HostPayload = std::variant<std::monostate, MediaPayload, SessionSignal, MediaHandoff>;

struct HostMessage {
  u8 kind = 0;
  std::string sender;
  u64 id = 0;
  HostPayload payload;

  // The sub-kind position: the payload kind for kind 10, the signal for 16,
  // the hand-off message for 18; none for an empty payload.
  std::optional<u8> sub_kind() const;
  friend bool operator==(const HostMessage&, const HostMessage&) = default;
};

// A message the app sends: kind 10 with a media payload.
HostMessage make_media_message(std::string sender, u64 id, MediaPayload payload);
HostMessage make_session_message(std::string sender, u64 id, SessionSignal signal);
HostMessage make_handoff_message(std::string sender, u64 id, MediaHandoff handoff);

class HostBridge {
 public:
  virtual ~HostBridge() = default;
  // Messages waiting for the host; the widget's outbox is left empty.
  virtual std::vector<HostMessage> take_outgoing() = 0;
  virtual void handle_incoming(const HostMessage& message) = 0;
};

// --- call continuation ----------------------------------------------------------

struct ContinuationPayload {
  std::vector<std::uint8_t> bytes;
  std::uint16_t format = 0;  // which encoding the bytes use (1: JSON)
  friend bool operator==(const ContinuationPayload&, const ContinuationPayload&) = default;
};

class RealtimeMediaHost {
 public:
  virtual ~RealtimeMediaHost() = default;
  virtual std::optional<ContinuationPayload> export_continuation() const = 0;
  virtual bool resume_continuation(const ContinuationPayload& payload, WorkspaceDoc& doc) = 0;
};

// --- floating surfaces -------------------------------------------------------------

// The toolkit's default settings of a floating window.
struct FloatingWindowSettings {
  bool decorated = false;
  bool resizable = false;
  bool always_on_top = true;
  bool transparent = true;
  friend bool operator==(const FloatingWindowSettings&, const FloatingWindowSettings&) = default;
};

// A request to show a floating window as a desktop surface.
struct FloatingWindowRequest {
  std::string surface_id;           // the desktop window's id
  std::string floating_surface_id;  // the floating surface it carries
  std::string title;
  std::string app_id;
  Rect outer;                       // the window's outer rectangle
  std::optional<Rect> outer_after;  // a second outer rectangle (after a move)
  Rect content;
  f64 content_width = 0.0;
  f64 content_height = 0.0;
  FloatingWindowSettings settings;
  friend bool operator==(const FloatingWindowRequest&, const FloatingWindowRequest&) = default;
};

// What a floating-surface host hands the host once (a pending request).
struct FloatingSurfaceState {
  FloatingWindowRequest window;
  friend bool operator==(const FloatingSurfaceState&, const FloatingSurfaceState&) = default;
};

// One floating surface the widget shows outside itself.
struct FloatingSurfaceInfo {
  std::string id;
  Rect content;
  Rect outer;
  bool detaching = false;  // a detach is in progress
  friend bool operator==(const FloatingSurfaceInfo&, const FloatingSurfaceInfo&) = default;
};

// What the host sends about a surface.
struct SurfaceEvent {
  enum class Kind : u8 {
    adoption_confirmed,  // the app took the window back
    return_requested,    // the host asks to return the window into the app
    close_requested,     // the user closed the desktop window (return it too)
    window_rect,         // the host placed the window at `rect`
    rect_acknowledged,   // the host acknowledged `rect`
  };
  Kind kind = Kind::adoption_confirmed;
  std::string surface_id;
  floating_surface::ProtocolRect rect;
  bool flag = false;  // with window_rect: the host's flag for the placement
  friend bool operator==(const SurfaceEvent&, const SurfaceEvent&) = default;
};

// Where a surface's content is drawn.
struct SurfaceDrawContext {
  Scene& scene;
  Affine transform;
  TextRenderer& text;
  const Theme& theme;
  FrameContext& frame;
};

// An interactive region of drawn surface content (host coordinates).
struct SurfaceHitRegion {
  Rect rect;
  std::string id;
};

class FloatingSurfaceHost {
 public:
  virtual ~FloatingSurfaceHost() = default;
  // The pending request, once.
  virtual std::optional<FloatingSurfaceState> take_surface_state() = 0;
  // The surface the host should give keyboard focus to; none by default.
  virtual std::optional<std::string> surface_focus_request() const { return std::nullopt; }
  // Extra regions the host should let input pass through; none by default.
  virtual std::vector<Rect> surface_passthrough_rects() const { return {}; }
  // Draws the floating content outside the widget (detached windows).
  virtual void surface_content(SurfaceDrawContext& ctx, std::vector<SurfaceHitRegion>& hits) = 0;
  virtual std::vector<FloatingSurfaceInfo> surfaces() const = 0;
  virtual std::optional<std::string> active_surface_id() const = 0;
  virtual void set_host_rect(Rect r) = 0;
  virtual void handle_surface_event(const SurfaceEvent& event) = 0;
};

}  // namespace zarn_ui
