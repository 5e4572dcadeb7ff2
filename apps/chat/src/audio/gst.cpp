#include "audio/gst.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

namespace chat {

namespace {
std::atomic<bool> g_unavailable{false};
constexpr int STREAMING_THREAD_NICE = -10;
}  // namespace

bool ensure_gstreamer() {
  if (g_unavailable.load()) return false;
  return gst_init_check(nullptr, nullptr, nullptr) != FALSE;
}

void set_gstreamer_unavailable_for_testing(bool unavailable) {
  g_unavailable.store(unavailable);
}

std::optional<ParsedPipeline> parse_pipeline(const std::string& launch, const char* name) {
  GError* error = nullptr;
  GstElement* parsed = gst_parse_launch(launch.c_str(), &error);
  if (error) {
    g_error_free(error);
    // A partly built result is still handed back with a recoverable error.
    if (parsed) gst_object_unref(parsed);
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  // A floating reference from the parser becomes ours.
  GstElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(parsed)));
  if (!GST_IS_PIPELINE(pipeline.get())) return std::nullopt;
  GstElementPtr element(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
  if (!element) return std::nullopt;
  return ParsedPipeline{std::move(pipeline), std::move(element)};
}

void raise_streaming_threads(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  if (bus == nullptr) return;
  // A streaming thread posts "enter" from itself, before it runs; the sync
  // handler runs on the posting thread.
  gst_bus_set_sync_handler(
      bus,
      +[](GstBus*, GstMessage* message, gpointer) {
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
        GstStreamStatusType type{};
        GstElement* owner = nullptr;
        gst_message_parse_stream_status(message, &type, &owner);
        if (type == GST_STREAM_STATUS_TYPE_ENTER) {
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), STREAMING_THREAD_NICE);
        }
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);
}

bool set_playing(GstElement* pipeline) {
  return gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void set_null(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

}  // namespace chat
