#pragma once

// Counts what comes out of a pipeline element: buffers' presentation times
// and decoded samples, for tests.

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chat::testing {

// The first element of the bin made by `factory` (a new reference), or null.
inline GstElement* find_by_factory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && std::string(GST_OBJECT_NAME(f)) == factory)
      found = GST_ELEMENT(gst_object_ref(element));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Records the buffers leaving one pad: their times and, for raw 16-bit
// audio, the samples they hold and the sample rate.
class PadCounter {
 public:
  PadCounter(GstElement* element, const char* pad_name) {
    pad_ = gst_element_get_static_pad(element, pad_name);
    probe_ =
        gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &PadCounter::on_buffer, this, nullptr);
  }
  ~PadCounter() {
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  PadCounter(const PadCounter&) = delete;
  PadCounter& operator=(const PadCounter&) = delete;

  std::vector<GstClockTime> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::uint64_t samples() const { return samples_.load(); }
  int rate() const { return rate_.load(); }

 private:
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer self_ptr) {
    auto* self = static_cast<PadCounter*>(self_ptr);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    {
      std::lock_guard lock(self->mutex_);
      self->times_.push_back(GST_BUFFER_PTS(buffer));
    }
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      GstStructure* s = gst_caps_get_structure(caps, 0);
      int rate = 0;
      int channels = 1;
      gst_structure_get_int(s, "rate", &rate);
      gst_structure_get_int(s, "channels", &channels);
      if (gst_structure_has_name(s, "audio/x-raw")) {
        self->rate_.store(rate);
        self->samples_ += gst_buffer_get_size(buffer) / (2 * std::max(channels, 1));
      }
      gst_caps_unref(caps);
    }
    return GST_PAD_PROBE_OK;
  }

  GstPad* pad_ = nullptr;
  gulong probe_ = 0;
  mutable std::mutex mutex_;
  std::vector<GstClockTime> times_;
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<int> rate_{0};
};

// Turns the silent fake microphone (the test source the automatic audio
// source falls back to on a machine without a sound device) into white
// noise, so that every packet it gives is its own. The source reads its
// wave generator on its streaming thread without a lock, and changing the
// wave clears the generator before it sets the new one: changed from any
// other thread while it streams, the source may call the cleared one and
// crash. So the change is made on the streaming thread itself, from a probe
// on the source's first buffer after this call, between two fills. False
// when the pipeline has no such source (a real microphone).
inline bool make_fake_microphone_noisy(GstElement* pipeline) {
  GstElement* source = find_by_factory(pipeline, "audiotestsrc");
  if (source == nullptr) return false;
  GstPad* pad = gst_element_get_static_pad(source, "src");
  gst_object_unref(source);
  if (pad == nullptr) return false;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad* streaming, GstPadProbeInfo*, gpointer) {
        if (GstElement* owner = gst_pad_get_parent_element(streaming)) {
          gst_util_set_object_arg(G_OBJECT(owner), "wave", "white-noise");
          gst_object_unref(owner);
        }
        return GST_PAD_PROBE_REMOVE;
      },
      nullptr, nullptr);
  gst_object_unref(pad);
  return true;
}

// Polls `done` every 10 ms for at most `limit`; true when it held.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace chat::testing
