/*
 * Builds each join or leave tone as a GStreamer pipeline from CUE_LAUNCH, sets it playing and
 * hands it to a detached thread that sleeps until CUE_LIFETIME after the start, sets it to NULL
 * and drops the last strong reference, which frees it. The caller gets only a weak CueHandle, so
 * it can look at a pipeline while it lives but never keeps one alive. Tests can watch each stop
 * through an observer called on the stopper thread, and can make the stopper thread fail to start,
 * which takes the path where the tone is stopped at once.
 */
#include "audio/cues.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/gst.hpp"
#include "base/log.hpp"

namespace chat {

namespace {

std::mutex g_observer_mutex;
std::atomic<bool> g_no_stopper_threads{false};
std::function<void(const CueStopped&)> g_observer;

// The observer is copied out under the mutex and called without it, so a test that replaces the
// observer never waits for a call in progress.
void notify_stopped(const CueStopped& stopped) {
  std::function<void(const CueStopped&)> observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) observer(stopped);
}

// Owns the cue pipeline for its whole life: playing until CUE_LIFETIME has
// passed, then NULL, then freed.
void stop_cue_later(GstElementPtr pipeline, std::uint32_t frequency,
                    std::chrono::steady_clock::time_point started) {
  // Sleeps until a fixed point after the start, so the time the caller took to start this thread
  // does not lengthen the tone.
  std::this_thread::sleep_until(started + CUE_LIFETIME);
  // The state it was set to (it may still be getting there on a busy
  // machine).
  GST_OBJECT_LOCK(pipeline.get());
  // The target state is read under the object lock, as GStreamer requires for this field.
  const GstState before = GST_STATE_TARGET(pipeline.get());
  GST_OBJECT_UNLOCK(pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  GstState state = GST_STATE_VOID_PENDING;
  // A zero timeout asks without waiting: `state` is what was reached so far, which may still fall
  // short of NULL.
  gst_element_get_state(pipeline.get(), &state, nullptr, 0);
  const auto after = std::chrono::steady_clock::now() - started;
  notify_stopped(CueStopped{frequency, pipeline.get(), before, state, after});
}

}  // namespace

CueState make_cue_state() {
  return CueState{ensure_gstreamer(), 2};
}

CueHandle::CueHandle(GstElement* pipeline) : ref_(std::make_unique<GWeakRef>()) {
  // The weak reference does not keep the pipeline alive: once the stopper drops its reference,
  // lock() gives null.
  g_weak_ref_init(ref_.get(), pipeline);
}

CueHandle::~CueHandle() {
  if (ref_) g_weak_ref_clear(ref_.get());
}

GstElement* CueHandle::lock() const {
  return ref_ ? static_cast<GstElement*>(g_weak_ref_get(ref_.get())) : nullptr;
}

std::optional<CueHandle> play_test_tone(bool enabled, bool rising) {
  // Without an initialised GStreamer nothing can be parsed, so no cue is tried.
  if (!enabled || !gst_is_initialized()) return std::nullopt;
  const std::uint32_t frequency = rising ? LEAVE_CUE_HZ : JOIN_CUE_HZ;
  GError* error = nullptr;
  GstElement* parsed =
      gst_parse_launch(fmt::format(fmt::runtime(CUE_LAUNCH), frequency).c_str(), &error);
  if (error) {
    g_error_free(error);
    if (parsed) gst_object_unref(parsed);
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  // Takes the parser's floating reference as this function's own.
  GstElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(parsed)));
  const auto started = std::chrono::steady_clock::now();
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  try {
    // The testing switch throws the same exception type std::thread throws when no thread can be
    // created, so both take one path.
    if (g_no_stopper_threads.load(std::memory_order_relaxed)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "cue stopper (refused for testing)");
    }
    // The stopper gets a reference of its own; ours goes at the end here.
    GstElementPtr for_stopper(GST_ELEMENT(gst_object_ref(pipeline.get())));
    std::thread(stop_cue_later, std::move(for_stopper), frequency, started).detach();
  } catch (const std::system_error& e) {
    // Nobody could stop the tone later: it is skipped now.
    zarn::log::debug(std::string("cue skipped: no stopper thread: ") + e.what());
    // The tone stops here and this function's reference frees the pipeline on return.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return std::nullopt;
  }
  return CueHandle(pipeline.get());
}

std::optional<CueHandle> play_join_cue(CueState& cues) {
  cues.last_cue = 0;
  return play_test_tone(cues.audio_available, false);
}

std::optional<CueHandle> play_leave_cue(CueState& cues) {
  cues.last_cue = 1;
  return play_test_tone(cues.audio_available, true);
}

void set_cue_threads_unavailable_for_testing(bool unavailable) {
  g_no_stopper_threads.store(unavailable, std::memory_order_relaxed);
}

void set_cue_stop_observer_for_testing(std::function<void(const CueStopped&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace chat
