#pragma once

// Call audio: the microphone as Opus packets, and playback of the Opus
// packets each remote participant sends. Opus at 48 kHz, one channel, one
// packet per media frame. Everything here runs on the UI thread and never
// waits; GStreamer runs the pipelines on its own threads.

#include <cstdint>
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
inline constexpr const char* PLAYBACK_LAUNCH =
    "appsrc name=src is-live=true format=time ! opusdec ! audioconvert ! audioresample ! "
    "autoaudiosink";

// Each received packet holds this much audio.
inline constexpr std::uint64_t AUDIO_PACKET_MS = 20;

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

 private:
  void release();
  GstElementPtr pipeline_;
  GstElementPtr source_;
};

// Starts the microphone; nothing on any failure, with nothing left running.
std::optional<AudioCapture> start_audio_capture();

// Every packet waiting in the microphone sink, oldest first, without
// waiting. An empty buffer gives an empty packet; unreadable samples are
// skipped.
std::vector<std::vector<std::uint8_t>> drain_audio_packets(AudioCapture& capture);

// Starts one playback pipeline; nothing on any failure, with nothing left
// running.
std::optional<AudioPlayback> start_audio_playback();

// Pushes one packet: presentation time clock_ms, 20 ms long; the clock
// then grows by 20 ms. An empty packet is ignored; a refused push is
// ignored.
void push_audio_packet(AudioPlayback& playback, std::span<const std::uint8_t> packet);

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

  // Ends one sender's playback (the sender left).
  void release(const std::string& sender) { playbacks_.erase(sender); }
  // Ends every playback (deafened, call left).
  void release_all() { playbacks_.clear(); }

  bool empty() const { return playbacks_.empty(); }
  std::size_t size() const { return playbacks_.size(); }
  const AudioPlayback* find(const std::string& sender) const;

 private:
  std::map<std::string, AudioPlayback> playbacks_;
};

}  // namespace chat
