/*
 * Runs GStreamer pipelines for voice: a capture pipeline that ends in an app sink and a playback
 * pipeline that starts at an app source fed with Opus packets. Captured samples reach the caller
 * in one of two ways: a handler called on the streaming thread, or a non-blocking drain. Each
 * pushed packet is given a presentation time by audio_playout_time, which keeps a per-playback
 * clock a short lead ahead of the pipeline's running time. AudioPlaybacks holds one playback per
 * sender and starts it on that sender's first packet. Releasing a pipeline sets it to NULL before
 * dropping its elements.
 */
#include "audio/audio.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <utility>

namespace chat {

namespace {

// Copies the bytes of a sample's buffer; nothing when it has no buffer or
// it cannot be mapped.
std::optional<std::vector<std::uint8_t>> sample_bytes(GstSample* sample) {
  // The bytes are copied while the buffer is mapped, because map.data is only valid until the
  // unmap.
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return std::nullopt;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  return bytes;
}

// The sound device element that the automatic source or sink picks (a
// subclass of GStreamer's audio base source or sink) keeps a small buffer:
// its default (200 ms) would be latency on every word.
void keep_device_buffers_small(GstElement* pipeline) {
  // deep-element-added also fires for elements added inside child bins later on, such as the
  // device element an automatic source or sink creates once it picks a device. Only elements with
  // both properties are changed.
  auto on_added = +[](GstBin*, GstBin*, GstElement* element, gpointer) {
    GObjectClass* klass = G_OBJECT_GET_CLASS(element);
    if (g_object_class_find_property(klass, "buffer-time") != nullptr &&
        g_object_class_find_property(klass, "latency-time") != nullptr) {
      // The casts are needed because these properties are 64-bit and variadic g_object_set reads
      // exactly that width.
      g_object_set(element, "buffer-time", static_cast<gint64>(AUDIO_DEVICE_BUFFER_US),
                   "latency-time", static_cast<gint64>(AUDIO_DEVICE_LATENCY_US), nullptr);
    }
  };
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_added), nullptr);
}

}  // namespace

AudioCapture::AudioCapture(GstElementPtr pipeline, GstElementPtr sink)
    : pipeline_(std::move(pipeline)), sink_(std::move(sink)) {}

// Stops and drops this object's own pipeline before taking the other's, so the old pipeline never
// leaks in the PLAYING state.
AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    release();
    pipeline_ = std::move(other.pipeline_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

AudioCapture::~AudioCapture() {
  release();
}

void AudioCapture::release() {
  if (pipeline_) set_null(pipeline_.get());
  sink_.reset();
  pipeline_.reset();
}

AudioPlayback::AudioPlayback(GstElementPtr pipeline, GstElementPtr source)
    : pipeline_(std::move(pipeline)), source_(std::move(source)) {}

AudioPlayback& AudioPlayback::operator=(AudioPlayback&& other) noexcept {
  if (this != &other) {
    release();
    pipeline_ = std::move(other.pipeline_);
    source_ = std::move(other.source_);
    // The playout clock and lead window move along with the pipeline, so the timing state stays
    // consistent with the pipeline it was measured against.
    clock_ms = other.clock_ms;
    lead_window = other.lead_window;
  }
  return *this;
}

AudioPlayback::~AudioPlayback() {
  release();
}

void AudioPlayback::release() {
  // End of stream is sent before the state change to NULL; the app source must still be alive at
  // that point.
  if (source_) gst_app_src_end_of_stream(GST_APP_SRC(source_.get()));
  if (pipeline_) set_null(pipeline_.get());
  source_.reset();
  pipeline_.reset();
}

std::optional<AudioCapture> start_audio_capture(AudioPacketHandler on_packet) {
  if (!ensure_gstreamer()) return std::nullopt;
  auto parsed = parse_pipeline(MICROPHONE_LAUNCH, "sink");
  if (!parsed || !GST_IS_APP_SINK(parsed->element.get())) return std::nullopt;
  keep_device_buffers_small(parsed->pipeline.get());
  if (on_packet) {
    // Runs on the streaming thread that pushed the sample into the sink.
    GstAppSinkCallbacks callbacks{};
    // The pull has a zero timeout, so it never blocks the streaming thread. The handler comes from
    // the heap object passed below, which the sink frees through the destroy callback.
    callbacks.new_sample = +[](GstAppSink* sink, gpointer data) {
      GstSample* sample = gst_app_sink_try_pull_sample(sink, 0);
      if (sample == nullptr) return GST_FLOW_OK;
      auto bytes = sample_bytes(sample);
      gst_sample_unref(sample);
      if (bytes) (*static_cast<AudioPacketHandler*>(data))(std::move(*bytes));
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(
        GST_APP_SINK(parsed->element.get()), &callbacks,
        new AudioPacketHandler(std::move(on_packet)),
        +[](gpointer data) { delete static_cast<AudioPacketHandler*>(data); });
  }
  raise_streaming_threads(parsed->pipeline.get());
  AudioCapture capture(std::move(parsed->pipeline), std::move(parsed->element));
  if (!set_playing(capture.pipeline())) return std::nullopt;  // released to NULL
  return capture;
}

std::vector<std::vector<std::uint8_t>> drain_audio_packets(AudioCapture& capture) {
  std::vector<std::vector<std::uint8_t>> packets;
  GstAppSink* sink = GST_APP_SINK(capture.sink());
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
    if (auto bytes = sample_bytes(sample)) packets.push_back(std::move(*bytes));
    gst_sample_unref(sample);
  }
  return packets;
}

std::optional<AudioPlayback> start_audio_playback() {
  if (!ensure_gstreamer()) return std::nullopt;
  auto parsed = parse_pipeline(PLAYBACK_LAUNCH, "src");
  // The caps describe mono 48 kHz Opus. The time format lets each buffer's PTS, set in
  // push_audio_packet, drive the scheduling.
  if (!parsed || !GST_IS_APP_SRC(parsed->element.get())) return std::nullopt;
  GstCaps* caps =
      gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1,
                          "channel-mapping-family", G_TYPE_INT, 0, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(parsed->element.get()), caps);
  gst_caps_unref(caps);
  g_object_set(parsed->element.get(), "format", GST_FORMAT_TIME, nullptr);
  keep_device_buffers_small(parsed->pipeline.get());
  raise_streaming_threads(parsed->pipeline.get());
  AudioPlayback playback(std::move(parsed->pipeline), std::move(parsed->element));
  if (!set_playing(playback.pipeline())) return std::nullopt;  // released to NULL
  return playback;
}

std::optional<std::uint64_t> audio_playout_time(std::uint64_t& clock_ms, AudioLeadWindow& window,
                                                std::optional<std::uint64_t> running_ms) {
  // With lead L and packet length P: if running time is 1000 and the clock is behind it, the clock
  // jumps to 1000 + L, this packet plays then, and the next plays at 1000 + L + P. With no running
  // time, the clock simply advances.
  if (running_ms) {
    if (clock_ms < *running_ms) {
      // Late (the first packet, or after a gap): start again just ahead.
      clock_ms = *running_ms + AUDIO_PLAYOUT_LEAD_MS;
      window = {};
    } else if (clock_ms > *running_ms + AUDIO_PLAYOUT_MAX_LEAD_MS) {
      return std::nullopt;  // a burst: playing it would keep its delay
    } else {
      if (!window.start_ms) window.start_ms = *running_ms;
      // Tracks the smallest lead seen over the window. If even that minimum stayed at least one
      // packet above L, one packet is dropped without advancing the clock, which cuts the delay by
      // P.
      window.min_lead_ms = std::min(window.min_lead_ms, clock_ms - *running_ms);
      if (*running_ms >= *window.start_ms + AUDIO_LEAD_WINDOW_MS) {
        const bool too_far = window.min_lead_ms >= AUDIO_PLAYOUT_LEAD_MS + AUDIO_PACKET_MS;
        window = {};
        if (too_far) return std::nullopt;  // every later packet plays sooner
      }
    }
  }
  const std::uint64_t at = clock_ms;
  clock_ms += AUDIO_PACKET_MS;
  return at;
}

std::optional<std::uint64_t> playback_running_ms(GstElement* pipeline) {
  GstClock* clock = gst_element_get_clock(pipeline);
  if (clock == nullptr) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(pipeline);
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base)) return std::nullopt;
  // Running time is clock time minus base time, converted from nanoseconds to milliseconds. It is
  // clamped to 0 if the clock has not yet passed the base.
  return now > base ? (now - base) / GST_MSECOND : 0;
}

std::optional<std::uint64_t> push_audio_packet(AudioPlayback& playback,
                                               std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const auto pts_ms = audio_playout_time(playback.clock_ms, playback.lead_window,
                                         playback_running_ms(playback.pipeline()));
  if (!pts_ms) return std::nullopt;
  // The packet is copied into a new buffer, so the caller's span need not outlive the push.
  GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
  GST_BUFFER_PTS(buffer) = *pts_ms * GST_MSECOND;
  GST_BUFFER_DURATION(buffer) = AUDIO_PACKET_MS * GST_MSECOND;
  // Takes the buffer whatever the outcome; a refused push is dropped.
  gst_app_src_push_buffer(GST_APP_SRC(playback.source()), buffer);
  return pts_ms;
}

void AudioPlaybacks::push(const std::string& sender, std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  auto it = playbacks_.find(sender);
  if (it == playbacks_.end()) {
    auto started = start_audio_playback();
    if (!started) return;
    // If the pipeline fails to start, the packet is dropped, and the next packet from that sender
    // tries again.
    it = playbacks_.emplace(sender, std::move(*started)).first;
  }
  const auto pts_ms = push_audio_packet(it->second, packet);
  // The observer sees each accepted packet with its PTS, or with nothing when the packet was
  // dropped.
  if (observer_) observer_(sender, pts_ms, it->second);
}

const AudioPlayback* AudioPlaybacks::find(const std::string& sender) const {
  auto it = playbacks_.find(sender);
  return it == playbacks_.end() ? nullptr : &it->second;
}

}  // namespace chat
