#include "audio/gst.hpp"

#include <atomic>

namespace chat {

namespace {
std::atomic<bool> g_unavailable{false};
}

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

bool set_playing(GstElement* pipeline) {
  return gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void set_null(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

}  // namespace chat
