// The call media pump, the last step of every sync: while the local user is
// in a call it sends microphone, camera and screen frames, and plays and
// decodes what the others send; outside a call it releases every piece of
// media state. It never waits: captures are pulled and transport queues
// tried without blocking.

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.hpp"
#include "audio/call_audio.hpp"
#include "audio/video.hpp"
#include "call/call_session.hpp"
#include "call/camera_decode.hpp"
#include "call/video_encode.hpp"
#include "callstream/h264.hpp"
#include "callstream/stream.hpp"
#include "media/call_peers.hpp"
#include "media/sending.hpp"

namespace chat {

namespace {

constexpr std::uint32_t CAMERA_FPS = 30;
// A sender whose video keeps getting lost is asked for a key frame at most
// this often: each key frame is several times the size of the frames
// between them.
constexpr std::chrono::milliseconds KEY_FRAME_ASK_INTERVAL{250};

template <class Map>
void erase_key(Map& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) map.erase(it);
}

std::chrono::nanoseconds as_duration(MediaTimestamp t) {
  return std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanoseconds);
}

// Stops a share that can no longer send; the presenting flag follows.
void end_share(CallSession& s, bool& presenting_changed) {
  s.sharing_screen = false;
  s.stop_screen_share();
  presenting_changed = true;
}

void send_microphone_packets(CallSession& s, const MediaPumpInputs& in);

// The microphone sends each packet from its own streaming thread as the
// encoder makes it; the UI thread only starts and stops it.
void pump_microphone(CallSession& s, const MediaPumpInputs& in) {
  if (s.muted || s.deafened || !in.may_send) {
    s.microphone.reset();
    return;
  }
  if (!s.microphone) {
    auto send = [&s, me = std::string(in.me),
                 wake = s.owed_media_wake()](std::vector<std::uint8_t> packet) {
      s.send_microphone_packet(me, std::move(packet), wake);
    };
    if (auto started = start_audio_capture(std::move(send))) {
      s.microphone = Owned<AudioCapture>::make(std::move(*started));
    }
  }
  send_microphone_packets(s, in);
}

// What the microphone's thread left to the pump: packets that stop the
// microphone, or that the sequence limit refuses, go the one road that says
// so.
void send_microphone_packets(CallSession& s, const MediaPumpInputs& in) {
  std::vector<std::vector<std::uint8_t>> refused;
  {
    std::lock_guard lock(s.send_mutex);
    refused.swap(s.microphone_refused);
  }
  if (!s.microphone || s.muted || s.deafened || !in.may_send) return;
  for (auto& packet : refused) {
    if (!s.send_media_frame(in.me, MediaKind::Microphone, std::nullopt, std::move(packet),
                            in.presenting_changed)) {
      break;
    }
  }
}

// A new encoder with every camera start (a receiver then gets a key frame at
// once); none is made while the camera cannot start.
void start_camera(CallSession& s) {
  s.camera_encoder.reset();
  auto started = start_camera_capture(CAMERA_WIDTH, CAMERA_HEIGHT);
  // No camera: nothing is sent, the own tile says so, and the search is not
  // repeated every frame.
  s.camera_missing = !started.has_value();
  if (!started) return;
  s.camera = Owned<VideoCapture>::make(std::move(*started));
  auto encoder = zarn_callstream::H264Encoder::create(CAMERA_WIDTH, CAMERA_HEIGHT, CAMERA_FPS);
  if (encoder) {
    s.camera_encoder = Owned<VideoEncodeWorker>::make(camera_picture_encoder(std::move(*encoder)),
                                                      /*make_preview=*/true);
  }
}

// The own tile paints the newest captured picture, made drawable only as it
// is painted. The preview player keeps the preview's state (that there is a
// picture, and how fresh it is) with the image painting made last, or with
// the camera's first picture, made at once.
void show_preview(CallSession& s, zarn_ui::VideoPlayer& player,
                  std::shared_ptr<const CameraPicture> picture, std::chrono::nanoseconds t) {
  std::shared_ptr<const zarn_ui::Image> image =
      s.own_picture ? s.own_picture->made_image() : nullptr;
  if (!image && player.has_picture()) image = player.picture();
  if (!image) image = picture->image();
  if (player.feed_image(std::move(image), t)) s.own_picture = std::move(picture);
}

// Pictures go to the encoder's thread; what it finished is sent here, each
// frame taking its sequence and time as it goes out.
void pump_camera(CallSession& s, const MediaPumpInputs& in) {
  if (s.camera_off || !in.may_send) {
    // The preview does not keep the last picture of a stopped camera.
    if (s.camera) {
      in.preview.reset();
      s.own_picture.reset();
    }
    s.camera.reset();
    s.camera_encoder.reset();
    // Turning the camera on again looks for one again.
    s.camera_missing = false;
    return;
  }
  if (!s.camera && !s.camera_missing) start_camera(s);
  if (!s.camera || !s.camera_encoder) return;
  if (auto picture = pull_latest_i420_frame(*s.camera, s.camera_encoder->buffers().take())) {
    (void)s.camera_encoder->push(CapturedPicture{std::move(*picture), s.camera->width,
                                                 s.camera->height, std::chrono::steady_clock::now(),
                                                 PictureFormat::i420});
  }
  // A picture the codec failed on is skipped; the next one may pass.
  for (auto& encoded : s.camera_encoder->take()) {
    if (!encoded) continue;
    const MediaTimestamp t = media_timestamp(MediaKind::Camera, s.media_sequence);
    // The local preview shows what was captured.
    if (encoded->preview) show_preview(s, in.preview, std::move(encoded->preview), as_duration(t));
    if (!s.send_media_frame(in.me, MediaKind::Camera, std::nullopt, std::move(encoded->payload),
                            in.presenting_changed)) {
      break;
    }
  }
}

// The same way as the camera; the encoder's thread keeps the share's rate.
void pump_screen(CallSession& s, const MediaPumpInputs& in) {
  if (!s.screen_capture || !s.screen_sender) return;
  if (auto picture =
          pull_latest_video_frame(*s.screen_capture, s.screen_sender->buffers().take())) {
    (void)s.screen_sender->push(CapturedPicture{std::move(*picture), s.screen_capture->width,
                                                s.screen_capture->height,
                                                std::chrono::steady_clock::now()});
  }
  for (auto& chunk : s.screen_sender->take()) {
    if (!chunk) {
      s.call_status = "Screen sharing stopped: " + chunk.error().text();
      end_share(s, in.presenting_changed);
      break;
    }
    if (!s.send_media_frame(in.me, MediaKind::Screen, std::nullopt, std::move(chunk->payload),
                            in.presenting_changed)) {
      break;
    }
  }
}

// A camera frame: a key-frame request for us, or a picture for its sender's
// decoder thread. Senders whose pictures now wait for a key frame are added
// to `lost_video`.
void receive_camera(CallSession& s, std::string_view me, MediaFrame& frame,
                    std::vector<std::string>& lost_video) {
  if (auto target = key_frame_request_target(frame.payload)) {
    // Somebody lost our video: the next pictures we send are key frames.
    if (*target == me) {
      if (s.camera_encoder) s.camera_encoder->request_key_frame();
      if (s.screen_sender) s.screen_sender->request_key_frame();
    }
    return;
  }
  auto it = s.camera_decoders.find(frame.name);
  if (it == s.camera_decoders.end()) {
    it = s.camera_decoders
             .emplace(frame.name, Owned<CameraDecodeWorker>::make(s.owed_picture_wake()))
             .first;
    // We may have come in mid-stream (the sender was already sending when we
    // were let in): its pictures wait for a key frame.
    lost_video.push_back(frame.name);
  }
  // A decoder that is behind loses this frame, and with it the pictures up
  // to the next key frame.
  if (!it->second->push(std::move(frame.payload))) lost_video.push_back(frame.name);
}

void receive_screen(CallSession& s, const MediaFrame& frame, std::vector<std::string>& lost_video) {
  auto it = s.screen_receivers.find(frame.name);
  if (it == s.screen_receivers.end()) {
    it = s.screen_receivers.emplace(frame.name, Owned<zarn_callstream::VideoStreamReceiver>::make())
             .first;
    lost_video.push_back(frame.name);
  }
  auto pictures = it->second->push(frame.payload);
  if (pictures.empty()) return;
  const auto& last = pictures.back();
  if (auto image = zarn_ui::Image::from_rgba(last.width, last.height, last.rgba)) {
    s.screen_frames[frame.name] = std::move(image);
    s.pictures_changed = true;
  }
}

// The audio thread of the call: made with the call's first pump, it takes
// the transport's received audio from then on, and follows the members and
// the deafen switch as the UI thread sets them.
void keep_audio_thread(CallSession& s) {
  if (!s.playback) {
    s.playback = Owned<CallAudio>::make(s.last_sequences);
    s.transport->set_audio_sink(s.playback->sink());
  }
  s.playback->set_members(s.call_member_users);
  s.playback->set_deafened(s.deafened);
}

// Audio goes to the audio thread, which filters it itself. Of the rest, own,
// repeated and stale frames are dropped first. Camera frames go to their
// sender's decoder thread; the newest picture each one finished becomes the
// sender's entry. Answers the senders whose video was lost.
std::vector<std::string> receive_media(CallSession& s, const MediaPumpInputs& in) {
  keep_audio_thread(s);
  std::vector<std::string> lost_video = s.transport->take_video_losses();
  for (MediaFrame& frame : s.transport->drain_received()) {
    if (frame.kind == MediaKind::Microphone) {
      s.playback->take(std::move(frame));
      continue;
    }
    if (frame.name == in.me || !s.last_sequences.accept(frame)) continue;
    switch (frame.kind) {
      case MediaKind::Microphone:
        break;
      case MediaKind::Camera:
        receive_camera(s, in.me, frame, lost_video);
        break;
      case MediaKind::Screen:
        receive_screen(s, frame, lost_video);
        break;
    }
  }
  for (auto& [sender, decoder] : s.camera_decoders) {
    if (auto picture = decoder->take_newest()) {
      s.camera_frames[sender] = std::move(picture);
      s.pictures_changed = true;
    }
  }
  // Someone whose camera is off shows no picture: not the last one that
  // arrived, nor one still on its way.
  for (const CallParticipant& p : in.participants) {
    if (!p.audio_only) continue;
    if (s.camera_frames.erase(p.user) != 0) s.pictures_changed = true;
    s.camera_decoders.erase(p.user);
  }
  return lost_video;
}

// Asks each sender whose video was lost, or whose stream we joined midway,
// for a key frame, so that its pictures come without waiting for the next
// periodic one.
void ask_key_frames(CallSession& s, const MediaPumpInputs& in,
                    const std::vector<std::string>& lost_video) {
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& sender : lost_video) {
    if (!s.call_member_users.contains(sender)) continue;
    auto [it, first] = s.key_frames_asked.try_emplace(sender, now);
    if (!first && now - it->second < KEY_FRAME_ASK_INTERVAL) continue;
    it->second = now;
    (void)s.send_media_frame(in.me, MediaKind::Camera, std::nullopt,
                             key_frame_request_payload(sender), in.presenting_changed);
  }
}

}  // namespace

bool CallSession::send_media_frame(std::string_view sender, MediaKind kind,
                                   std::optional<MediaTimestamp> timestamp,
                                   std::vector<std::uint8_t> payload, bool& presenting_changed) {
  MediaSendResult result{};
  {
    std::lock_guard lock(send_mutex);
    std::uint64_t sequence = media_sequence.load(std::memory_order_relaxed);
    result = chat::send_media_frame({*transport, sequence, call_status}, sender, kind,
                                    timestamp.value_or(media_timestamp(kind, sequence)),
                                    std::move(payload));
    media_sequence.store(sequence, std::memory_order_relaxed);
  }
  // What stops runs outside the lock: releasing the microphone waits for its
  // thread, which may be waiting for the lock.
  switch (result) {
    case MediaSendResult::Sent:
      return true;
    case MediaSendResult::PayloadTooLarge:
      switch (kind) {
        case MediaKind::Screen:
          end_share(*this, presenting_changed);
          break;
        case MediaKind::Camera:
          camera.reset();
          camera_encoder.reset();
          break;
        case MediaKind::Microphone:
          microphone.reset();
          break;
      }
      return false;
    case MediaSendResult::SequenceExhausted:
      // Microphone and camera keep running; each later send says the same.
      if (sharing_screen) end_share(*this, presenting_changed);
      return false;
  }
  return false;
}

void CallSession::send_microphone_packet(std::string_view sender, std::vector<std::uint8_t> packet,
                                         const std::function<void()>& wake) {
  {
    std::lock_guard lock(send_mutex);
    std::uint64_t sequence = media_sequence.load(std::memory_order_relaxed);
    if (packet.size() <= MEDIA_PAYLOAD_LIMIT && sequence != MEDIA_SEQUENCE_MAX) {
      // Sent: the status is not touched on this road.
      std::optional<std::string> unused_status;
      (void)chat::send_media_frame(
          {*transport, sequence, unused_status}, sender, MediaKind::Microphone,
          media_timestamp(MediaKind::Microphone, sequence), std::move(packet));
      media_sequence.store(sequence, std::memory_order_relaxed);
      return;
    }
    // Only the latest few wait; each one repeats what the first says.
    if (microphone_refused.size() >= 8) microphone_refused.erase(microphone_refused.begin());
    microphone_refused.push_back(std::move(packet));
  }
  if (wake) wake();
}

void CallSession::forget_media_sender(std::string_view user) {
  last_sequences.forget(user);
  if (playback) playback->forget(user);
  erase_key(camera_decoders, user);
  erase_key(screen_receivers, user);
  erase_key(camera_frames, user);
  erase_key(screen_frames, user);
  erase_key(key_frames_asked, user);
}

void CallSession::release_media() {
  microphone.reset();
  if (playback) transport->set_audio_sink(nullptr);
  playback.reset();  // each playback ends its stream, then stops
  camera.reset();
  camera_encoder.reset();
  screen_capture.reset();
  screen_sender.reset();
  camera_decoders.clear();
  screen_receivers.clear();
  last_sequences.clear();
  call_member_users.clear();
  key_frames_asked.clear();
  camera_frames.clear();
  screen_frames.clear();
  own_picture.reset();
  camera_missing = false;
  {
    std::lock_guard lock(send_mutex);  // the microphone has stopped: nobody sends
    media_sequence.store(0, std::memory_order_relaxed);
    microphone_refused.clear();
  }
  call_status.reset();
  // Out of the call nobody is heard, and nobody is sent to.
  transport->set_call_members({});
}

std::function<void()> CallSession::owed_media_wake() const {
  if (!media_wake) return {};
  return [owed = media_wake_owed, wake = media_wake] {
    if (!owed->exchange(true, std::memory_order_acq_rel)) wake();
  };
}

std::function<void()> CallSession::owed_picture_wake() const {
  auto wake = owed_media_wake();
  if (!wake) return {};
  return [owed = picture_wake_owed, wake = std::move(wake)] {
    if (!owed->exchange(true, std::memory_order_acq_rel)) wake();
  };
}

void CallSession::set_media_wake(std::function<void()> wake) {
  media_wake = std::move(wake);
  media_wake_owed->store(false, std::memory_order_release);
  // A microphone already running keeps the wake it started with.
  if (transport) transport->set_receive_wake(owed_media_wake());
}

void CallSession::media_arrived(const MediaPumpInputs& in) {
  // Answered before the work, so that whatever arrives meanwhile wakes
  // again.
  media_wake_owed->store(false, std::memory_order_release);
  if (!joined) return;
  send_microphone_packets(*this, in);
  ask_key_frames(*this, in, receive_media(*this, in));
}

void CallSession::pump_media(const MediaPumpInputs& in) {
  // This frame takes the newest pictures: the next one finished wakes again.
  picture_wake_owed->store(false, std::memory_order_release);
  pump_microphone(*this, in);
  pump_camera(*this, in);
  pump_screen(*this, in);
  ask_key_frames(*this, in, receive_media(*this, in));
}

}  // namespace chat
