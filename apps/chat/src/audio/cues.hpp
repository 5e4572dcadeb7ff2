#pragma once

// The short tones that sound when the local user joins or leaves a call.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace chat {

inline constexpr const char* CUE_LAUNCH =
    "audiotestsrc num-buffers=8 freq={} volume=0.3 ! audioconvert ! autoaudiosink";
inline constexpr std::uint32_t JOIN_CUE_HZ = 523;
inline constexpr std::uint32_t LEAVE_CUE_HZ = 784;
// A cue pipeline is stopped (set to NULL) this long after it started.
inline constexpr std::chrono::milliseconds CUE_LIFETIME{260};

// Kept by the application: whether GStreamer came up at construction
// (cues play only then) and which cue played last (0 join, 1 leave,
// 2 none yet).
struct CueState {
  bool audio_available = false;
  std::uint8_t last_cue = 2;
};

// Initialises GStreamer once; {initialisation succeeded, 2}.
CueState make_cue_state();

// A weak view of a playing cue's pipeline: the cue's stopper thread owns
// the pipeline, sets it to NULL after CUE_LIFETIME and then frees it.
class CueHandle {
 public:
  explicit CueHandle(GstElement* pipeline);
  CueHandle(CueHandle&&) noexcept = default;
  CueHandle& operator=(CueHandle&&) noexcept = default;
  ~CueHandle();

  // A new reference to the pipeline while it still exists (unref it).
  GstElement* lock() const;

 private:
  std::unique_ptr<GWeakRef> ref_;
};

// Plays a 784 Hz (rising) or 523 Hz tone when `enabled`; nothing when not
// enabled or the cue cannot be built (its pipeline does not parse, or no
// thread can be had to stop it; it is then stopped at once). The pipeline is stopped after
// CUE_LIFETIME by a detached thread that holds the only strong reference.
std::optional<CueHandle> play_test_tone(bool enabled, bool rising);

// last_cue = 0, then the 523 Hz tone (when audio is available).
std::optional<CueHandle> play_join_cue(CueState& cues);
// last_cue = 1, then the 784 Hz tone (when audio is available).
std::optional<CueHandle> play_leave_cue(CueState& cues);

// For tests: called on the stopper thread right after a cue pipeline was
// set to NULL, with its tone frequency, the pipeline (valid during the
// call only), the state it had been set to before and the state it reached,
// and how long after the start that was.
struct CueStopped {
  std::uint32_t frequency;
  GstElement* pipeline;
  GstState before;
  GstState state;
  std::chrono::steady_clock::duration after;
};
void set_cue_stop_observer_for_testing(std::function<void(const CueStopped&)> observer);
// For tests: while set, starting a cue's stopper thread fails as it does
// when the system has no thread to give.
void set_cue_threads_unavailable_for_testing(bool unavailable);

}  // namespace chat
