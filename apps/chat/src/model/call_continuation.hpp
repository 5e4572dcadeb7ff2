#pragma once

#include <string>

#include "model/records.hpp"

namespace chat {

// Which media a call uses (the toolkit's record; its JSON form is part of the
// continuation's format). Unknown keys are refused when reading.
struct RealtimeMediaFacets {
  bool microphone = false;
  bool camera = false;
  bool screen_share = false;
  bool share_audio = false;

  friend bool operator==(const RealtimeMediaFacets&, const RealtimeMediaFacets&) = default;
  void write_json(std::string& out) const;
  static JsonResult<RealtimeMediaFacets> read_json(zarn::json::Reader& r);
  static JsonResult<RealtimeMediaFacets> read_json_bytes(std::string_view bytes);
  static JsonResult<RealtimeMediaFacets> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// The state of the person's call controls (the toolkit's record).
struct RealtimeControlIntent {
  bool microphone_muted = false;
  bool camera_muted = false;
  bool screen_share_paused = false;
  bool share_audio_muted = false;

  friend bool operator==(const RealtimeControlIntent&, const RealtimeControlIntent&) = default;
  void write_json(std::string& out) const;
  static JsonResult<RealtimeControlIntent> read_json(zarn::json::Reader& r);
  static JsonResult<RealtimeControlIntent> read_json_bytes(std::string_view bytes);
  static JsonResult<RealtimeControlIntent> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// The joined call as the host keeps it, so the call can continue across host
// windows. Whether an offered one is accepted is decided by its user.
struct ChatCallContinuation {
  std::string workspace_id;
  std::string channel_id;
  RealtimeMediaFacets media;
  RealtimeControlIntent controls;

  friend bool operator==(const ChatCallContinuation&, const ChatCallContinuation&) = default;
  void write_json(std::string& out) const;
  static JsonResult<ChatCallContinuation> read_json(zarn::json::Reader& r);
  static JsonResult<ChatCallContinuation> read_json_bytes(std::string_view bytes);
  static JsonResult<ChatCallContinuation> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

}  // namespace chat
