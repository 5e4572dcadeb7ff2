#pragma once

// Camera capture as I420 planes (what the encoder codes, so a picture is
// never converted on its way out) and screen capture as RGBA frames. The
// media pump takes only the newest frame each time it runs, so a slow UI
// thread lowers the frame rate instead of adding delay.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/gst.hpp"

namespace chat {

class ScreenCastSession;

inline constexpr const char* CAMERA_LAUNCH =
    "autovideosrc ! videoconvert ! videoscale ! video/x-raw,format=I420,width={},height={} ! "
    "appsink name=sink sync=false max-buffers=2 drop=true";
// The screen source copies each picture out of PipeWire's buffer pool: the
// pool is small, and pictures held by the sink would otherwise starve the
// stream after a frame or two.
inline constexpr const char* SCREEN_LAUNCH =
    "pipewiresrc path={} always-copy=true ! videoconvert ! videoscale ! "
    "video/x-raw,format=RGBA,width={},height={} "
    "! appsink name=sink sync=false max-buffers=2 drop=true";

// The environment variable through which tests ask for GStreamer's test
// picture as the camera ("1"). Without it a person never sees or sends a
// test picture: where the automatic source finds no camera there is none.
inline constexpr const char* kTestSourcesVariable = "ZARN_CHAT_TEST_SOURCES";
bool test_sources_requested();
// The test picture in place of the camera (the tests' source).
inline constexpr const char* TEST_CAMERA_LAUNCH =
    "videotestsrc is-live=true ! videoconvert ! videoscale ! "
    "video/x-raw,format=I420,width={},height={} ! "
    "appsink name=sink sync=false max-buffers=2 drop=true";

inline constexpr std::uint32_t CAMERA_WIDTH = 640;
inline constexpr std::uint32_t CAMERA_HEIGHT = 480;
inline constexpr std::uint32_t SCREEN_WIDTH = 1280;
inline constexpr std::uint32_t SCREEN_HEIGHT = 960;

// A running capture pipeline producing width x height frames (I420 from
// the camera, RGBA from the screen).
// Releasing it sets the pipeline to NULL. A screen capture also holds the
// portal session that grants the screen, closed right after the pipeline
// stops: the share and its grant end together, however the capture ends.
class VideoCapture {
 public:
  VideoCapture(GstElementPtr pipeline, GstElementPtr sink, std::uint32_t width,
               std::uint32_t height);
  VideoCapture(VideoCapture&&) noexcept;
  VideoCapture& operator=(VideoCapture&& other) noexcept;
  ~VideoCapture();

  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* sink() const { return sink_.get(); }
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  void hold_session(std::unique_ptr<ScreenCastSession> session);
  bool holds_session() const { return session_ != nullptr; }

 private:
  void release();
  GstElementPtr pipeline_;
  GstElementPtr sink_;
  std::unique_ptr<ScreenCastSession> session_;
};

// Parses and starts a capture pipeline whose app sink is named "sink";
// nothing on any failure, with nothing left running.
std::optional<ParsedPipeline> launch_video_pipeline(const std::string& launch);

std::optional<VideoCapture> start_camera_capture(std::uint32_t width, std::uint32_t height);
std::optional<VideoCapture> start_screen_capture(std::uint32_t node, std::uint32_t width,
                                                 std::uint32_t height);

// Takes every frame waiting in the sink without waiting and gives the
// newest one's bytes (only it is copied, into `reuse`, a buffer an earlier
// frame let go); nothing when none was waiting.
std::optional<std::vector<std::uint8_t>> pull_latest_video_frame(
    VideoCapture& capture, std::vector<std::uint8_t> reuse = {});
// The same for a capture of I420 pictures (the camera's): the newest one's
// planes packed row after row (Y, then U and V at half size), whatever
// strides the source gave; nothing when none was waiting or the newest is
// not an I420 picture of the capture's size.
std::optional<std::vector<std::uint8_t>> pull_latest_i420_frame(
    VideoCapture& capture, std::vector<std::uint8_t> reuse = {});

}  // namespace chat
