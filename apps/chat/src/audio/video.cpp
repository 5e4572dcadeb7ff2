/*
 * Builds and runs GStreamer capture pipelines that end in an app sink named "sink", and reads
 * frames out of them. launch_video_pipeline parses, checks and starts a launch string, and
 * start_capture wraps the result in a VideoCapture. The camera start picks the test or the real
 * launch string and refuses a real one that fell back to the test picture; the screen start puts a
 * PipeWire node into its string. The pull functions drain the sink without blocking, keep only the
 * newest sample, and copy it either as raw bytes or as packed I420 planes. VideoCapture owns the
 * pipeline, the sink and an optional portal session, and release tears them down in that order.
 */
#include "audio/video.hpp"

#include "audio/portal.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace chat {

VideoCapture::VideoCapture(GstElementPtr pipeline, GstElementPtr sink, std::uint32_t w,
                           std::uint32_t h)
    : width(w), height(h), pipeline_(std::move(pipeline)), sink_(std::move(sink)) {}

// The moved-from capture keeps its size but holds null pointers, so its own release skips set_null
// and only resets empties.
VideoCapture::VideoCapture(VideoCapture&& other) noexcept
    : width(other.width),
      height(other.height),
      pipeline_(std::move(other.pipeline_)),
      sink_(std::move(other.sink_)),
      session_(std::move(other.session_)) {}

VideoCapture& VideoCapture::operator=(VideoCapture&& other) noexcept {
  // The self-move guard matters because release would destroy the very pipeline and session about
  // to be moved in. Releasing first stops the pipeline already held before the other's is taken
  // over.
  if (this != &other) {
    release();
    pipeline_ = std::move(other.pipeline_);
    sink_ = std::move(other.sink_);
    session_ = std::move(other.session_);
    width = other.width;
    height = other.height;
  }
  return *this;
}

void VideoCapture::hold_session(std::unique_ptr<ScreenCastSession> session) {
  session_ = std::move(session);
}

VideoCapture::~VideoCapture() {
  release();
}

void VideoCapture::release() {
  // The pipeline goes to NULL while both references are still held; the session is reset only
  // after that.
  if (pipeline_) set_null(pipeline_.get());
  sink_.reset();
  pipeline_.reset();
  session_.reset();
}

std::optional<ParsedPipeline> launch_video_pipeline(const std::string& launch) {
  if (!ensure_gstreamer()) return std::nullopt;
  auto parsed = parse_pipeline(launch, "sink");
  // The pull functions cast the sink with GST_APP_SINK, so an element named "sink" of any other
  // kind, such as a fakesink or an appsrc, is refused here.
  if (!parsed || !GST_IS_APP_SINK(parsed->element.get())) return std::nullopt;
  if (!set_playing(parsed->pipeline.get())) return std::nullopt;  // dropped in NULL
  return parsed;
}

namespace {

std::optional<VideoCapture> start_capture(const std::string& launch, std::uint32_t width,
                                          std::uint32_t height) {
  auto launched = launch_video_pipeline(launch);
  if (!launched) return std::nullopt;
  // The width and height are only stored; nothing here compares them with the pipeline's caps.
  return VideoCapture(std::move(launched->pipeline), std::move(launched->element), width, height);
}

}  // namespace

bool test_sources_requested() {
  const char* v = std::getenv(kTestSourcesVariable);
  // Only the exact value "1" counts; "true", "0" or an empty value all give false.
  return v != nullptr && std::string_view(v) == "1";
}

namespace {

// Whether the pipeline runs GStreamer's test picture somewhere inside (the
// automatic source falls back to it when it finds no camera).
bool runs_test_picture(GstElement* pipeline) {
  // A pipeline that is a single element rather than a bin gives false without the element itself
  // being looked at.
  if (!GST_IS_BIN(pipeline)) return false;
  bool found = false;
  // The recursive iterator also descends into nested bins, such as the elements autovideosrc
  // creates inside itself.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(gst_plugin_feature_get_name(
                                      GST_PLUGIN_FEATURE(factory))) == "videotestsrc") {
          found = true;
        }
        // Drops the reference the iterator put in item before the next element is fetched.
        g_value_reset(&item);
        break;
      }
      // A resync restarts the walk after the bin changed. Revisiting elements is harmless, since
      // found is only ever set, never cleared.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      // Both DONE and ERROR end the walk, with whatever was found so far.
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

std::optional<VideoCapture> start_camera_capture(std::uint32_t width, std::uint32_t height) {
  // The test picture is checked first: when it was asked for, the videotestsrc it brings must not
  // be refused below.
  if (test_sources_requested()) {
    return start_capture(fmt::format(fmt::runtime(TEST_CAMERA_LAUNCH), width, height), width,
                         height);
  }
  auto capture =
      start_capture(fmt::format(fmt::runtime(CAMERA_LAUNCH), width, height), width, height);
  // No camera: the automatic source's stand-in picture is not a camera.
  if (capture && runs_test_picture(capture->pipeline())) return std::nullopt;
  return capture;
}

std::optional<VideoCapture> start_screen_capture(std::uint32_t node, std::uint32_t width,
                                                 std::uint32_t height) {
  // SCREEN_LAUNCH takes the node as the source path, then width and height, in that order.
  return start_capture(fmt::format(fmt::runtime(SCREEN_LAUNCH), node, width, height), width,
                       height);
}

namespace {

// Takes every sample waiting in the capture's sink; the newest, or null.
// Older frames are let go unread.
GstSample* pull_newest_sample(VideoCapture& capture) {
  GstAppSink* sink = GST_APP_SINK(capture.sink());
  GstSample* newest = nullptr;
  // A timeout of 0 returns null at once when the queue is empty, so the loop never blocks; each
  // older sample is unreffed as a newer one replaces it.
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
    if (newest) gst_sample_unref(newest);
    newest = sample;
  }
  return newest;
}

// The planes of an I420 sample of width x height, packed into `out`.
bool pack_i420(GstSample* sample, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t>& out) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  // Any mismatch gives false: for a capture of 8 x 2, caps of I420 6 x 2 fail the width check.
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420 ||
      GST_VIDEO_INFO_WIDTH(&info) != static_cast<gint>(width) ||
      GST_VIDEO_INFO_HEIGHT(&info) != static_cast<gint>(height)) {
    return false;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
  std::size_t size = 0;
  // For 6 x 2 the planes are 6 * 2 = 12, 3 * 1 = 3 and 3 * 1 = 3, so 18 bytes.
  for (guint p = 0; p < 3; ++p) {
    size += std::size_t(GST_VIDEO_FRAME_COMP_WIDTH(&frame, p)) *
            std::size_t(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p));
  }
  out.resize(size);
  std::uint8_t* to = out.data();
  for (guint p = 0; p < 3; ++p) {
    const auto w = std::size_t(GST_VIDEO_FRAME_COMP_WIDTH(&frame, p));
    const auto rows = std::size_t(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p));
    const auto stride = std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p));
    const auto* from = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    // When a plane's stride equals its width, the plane has no padding and one copy takes all its
    // rows.
    if (stride == w) {
      std::memcpy(to, from, w * rows);  // packed already: one copy
      to += w * rows;
      continue;
    }
    // With stride 8 and width 6, row 0 copies source bytes 0 to 5 and row 1 bytes 8 to 13, leaving
    // out the padding.
    for (std::size_t row = 0; row < rows; ++row, to += w) std::memcpy(to, from + row * stride, w);
  }
  gst_video_frame_unmap(&frame);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pull_latest_i420_frame(VideoCapture& capture,
                                                                std::vector<std::uint8_t> reuse) {
  GstSample* newest = pull_newest_sample(capture);
  if (!newest) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> latest;
  // `reuse` becomes the result only on success. On failure the newest sample is still consumed and
  // the older ones are already gone, so that turn yields nothing.
  if (pack_i420(newest, capture.width, capture.height, reuse)) latest.emplace(std::move(reuse));
  gst_sample_unref(newest);
  return latest;
}

std::optional<std::vector<std::uint8_t>> pull_latest_video_frame(VideoCapture& capture,
                                                                 std::vector<std::uint8_t> reuse) {
  GstSample* newest = pull_newest_sample(capture);
  if (!newest) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> latest;
  if (GstBuffer* buffer = gst_sample_get_buffer(newest)) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // assign keeps the allocation of `reuse` when its capacity suffices. The bytes are copied
      // raw, with no check of format, size or row padding.
      latest.emplace(std::move(reuse));
      latest->assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(newest);
  return latest;
}

}  // namespace chat
