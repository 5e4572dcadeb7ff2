#pragma once

// Small GStreamer helpers shared by the audio, cue and video pipelines.

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace chat {

// Initialises GStreamer (repeated calls are harmless); true on success.
bool ensure_gstreamer();

// For tests: makes every later ensure_gstreamer report failure (true) or
// behave normally again (false), as if initialisation had failed.
void set_gstreamer_unavailable_for_testing(bool unavailable);

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
using GstElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;

// A pipeline parsed from a launch string and the element named `name`
// inside it. Nothing when the string does not parse, is not a pipeline, or
// has no element of that name.
// Dropped while it still holds the pipeline, it sets it to NULL first.
struct ParsedPipeline {
  GstElementPtr pipeline;
  GstElementPtr element;

  ParsedPipeline(GstElementPtr p, GstElementPtr e)
      : pipeline(std::move(p)), element(std::move(e)) {}
  ParsedPipeline(ParsedPipeline&&) noexcept = default;
  ParsedPipeline& operator=(ParsedPipeline&&) = delete;
  ~ParsedPipeline() {
    element.reset();
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
};
std::optional<ParsedPipeline> parse_pipeline(const std::string& launch, const char* name);

// Each streaming thread the pipeline starts asks, as it starts, to run
// above ordinary threads (nice -10), where the system allows it: for call
// audio, whose every wait for the processor is heard. Refused (no
// privilege), the threads run at the default. Call before PLAYING.
void raise_streaming_threads(GstElement* pipeline);

// Sets the pipeline to PLAYING; false when the state change fails.
bool set_playing(GstElement* pipeline);

// Sets the pipeline to NULL and waits for it to get there.
void set_null(GstElement* pipeline);

}  // namespace chat
