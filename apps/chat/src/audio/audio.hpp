#pragma once

// Call audio: the microphone as Opus packets, and playback of the Opus
// packets each remote participant sends. Opus at 48 kHz, one channel, one
// packet per media frame. Everything here runs on the thread that owns the
// pipeline and never waits; GStreamer runs the pipelines on its own threads.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/gst.hpp"

namespace chat {

inline constexpr const char* MICROPHONE_LAUNCH =
    "autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
    "appsink name=sink sync=false max-buffers=8 drop=true";
// The decoder hands its samples to a queue of their own, so that it decodes
// each packet as it arrives instead of waiting on the sink's clock for the
// one before; the time line keeps what waits there short (well under the
// queue's bound).
inline constexpr const char* PLAYBACK_LAUNCH =
    "appsrc name=src is-live=true format=time ! opusdec ! "
    "queue max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! audioconvert ! "
    "audioresample ! autoaudiosink";

// Each received packet holds this much audio.
inline constexpr std::uint64_t AUDIO_PACKET_MS = 20;
// Received audio is played this far behind the playback's clock when it
// (re)starts: room for the next packet to arrive a little late.
inline constexpr std::uint64_t AUDIO_PLAYOUT_LEAD_MS = 20;
// A packet that would play further ahead than this is dropped: audio that
// arrives in a burst after a stall would otherwise stay that much late for
// the rest of the call.
inline constexpr std::uint64_t AUDIO_PLAYOUT_MAX_LEAD_MS = 60;
// The sound device's buffer behind the microphone and in front of each
// playback holds no more than this (and the device reports its latency
// accordingly), in microseconds, filled and emptied in steps of the second.
inline constexpr std::int64_t AUDIO_DEVICE_BUFFER_US = 40'000;
inline constexpr std::int64_t AUDIO_DEVICE_LATENCY_US = 10'000;

// Over this long a playback watches how far ahead of its clock packets are
// placed; when even the closest one was a whole packet more ahead than
// needed, the time line moves a packet closer.
inline constexpr std::uint64_t AUDIO_LEAD_WINDOW_MS = 1000;

// The closest a playback's packets came to its clock since `start_ms`.
struct AudioLeadWindow {
  std::optional<std::uint64_t> start_ms;
  std::uint64_t min_lead_ms = std::numeric_limits<std::uint64_t>::max();
};

// A running microphone pipeline. Releasing it sets the pipeline to NULL.
class AudioCapture {
 public:
  AudioCapture(GstElementPtr pipeline, GstElementPtr sink);
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&& other) noexcept;
  ~AudioCapture();

  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* sink() const { return sink_.get(); }

 private:
  void release();
  GstElementPtr pipeline_;
  GstElementPtr sink_;
};

// A running playback pipeline for one sender's packets, and the
// presentation time of the next packet. Releasing it ends the stream,
// then sets the pipeline to NULL.
class AudioPlayback {
 public:
  AudioPlayback(GstElementPtr pipeline, GstElementPtr source);
  AudioPlayback(AudioPlayback&&) noexcept = default;
  AudioPlayback& operator=(AudioPlayback&& other) noexcept;
  ~AudioPlayback();

  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* source() const { return source_.get(); }
  std::uint64_t clock_ms = 0;
  AudioLeadWindow lead_window;

 private:
  void release();
  GstElementPtr pipeline_;
  GstElementPtr source_;
};

// Starts the microphone; nothing on any failure, with nothing left running.
// `on_packet`, when given, takes each packet on GStreamer's streaming thread
// as soon as the encoder made it (drain_audio_packets then finds nothing),
// so that it is sent at once, not when the UI thread gets to it; it must not
// wait. Releasing the capture returns only after the last call ended.
using AudioPacketHandler = std::function<void(std::vector<std::uint8_t> packet)>;
std::optional<AudioCapture> start_audio_capture(AudioPacketHandler on_packet = {});

// Every packet waiting in the microphone sink, oldest first, without
// waiting. An empty buffer gives an empty packet; unreadable samples are
// skipped.
std::vector<std::vector<std::uint8_t>> drain_audio_packets(AudioCapture& capture);

// Starts one playback pipeline; nothing on any failure, with nothing left
// running.
std::optional<AudioPlayback> start_audio_playback();

// Where the next packet goes on a playback's time line, given `clock_ms`
// (the time line's next free place) and the playback clock's running time
// (nothing before it runs): a packet that would already be late starts the
// time line again AUDIO_PLAYOUT_LEAD_MS ahead of the clock; one that would
// play more than AUDIO_PLAYOUT_MAX_LEAD_MS ahead is dropped (nothing), and so
// is the packet that ends a window in which every packet was placed at least
// AUDIO_PLAYOUT_LEAD_MS + one packet ahead (the line then runs that much
// closer); otherwise packets follow each other. `clock_ms` moves past a
// placed one.
std::optional<std::uint64_t> audio_playout_time(std::uint64_t& clock_ms, AudioLeadWindow& window,
                                                std::optional<std::uint64_t> running_ms);

// The running time of a playing pipeline in milliseconds; nothing before it
// has a clock.
std::optional<std::uint64_t> playback_running_ms(GstElement* pipeline);

// Pushes one packet, 20 ms long, at the place audio_playout_time gives it
// on the playback's clock, so that delay never builds up in the playback.
// Gives the presentation time used, in milliseconds, or nothing when the
// packet was not pushed (empty, or dropped). A refused push is ignored.
std::optional<std::uint64_t> push_audio_packet(AudioPlayback& playback,
                                               std::span<const std::uint8_t> packet);

// One playback per remote sender. Each sender's packets come from its own
// Opus encoder and carry 20 ms each on that sender's own time line, so
// they must be decoded by their own decoder on their own clock: one shared
// pipeline would interleave unrelated streams into one decoder and play
// two speakers at half speed, their delay growing by a second every second.
class AudioPlaybacks {
 public:
  // Plays the packet on the sender's playback, started on its first
  // packet. When the playback cannot start, the packet is dropped and the
  // start is tried again with the sender's next packet.
  void push(const std::string& sender, std::span<const std::uint8_t> packet);

  // For measurements: called after every push with the sender, the packet's
  // presentation time in milliseconds (nothing when it was dropped) and its
  // playback.
  using PushObserver =
      std::function<void(const std::string& sender, std::optional<std::uint64_t> pts_ms,
                         const AudioPlayback& playback)>;
  void set_push_observer(PushObserver observer) { observer_ = std::move(observer); }

  // Ends one sender's playback (the sender left).
  void release(const std::string& sender) { playbacks_.erase(sender); }
  // Ends every playback (deafened, call left).
  void release_all() { playbacks_.clear(); }

  bool empty() const { return playbacks_.empty(); }
  std::size_t size() const { return playbacks_.size(); }
  const AudioPlayback* find(const std::string& sender) const;

 private:
  std::map<std::string, AudioPlayback> playbacks_;
  PushObserver observer_;
};

}  // namespace chat
