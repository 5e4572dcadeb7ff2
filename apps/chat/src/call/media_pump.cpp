// The call media pump, the last step of every sync: while the local user is
// in a call it reaches the other participants, sends microphone, camera and
// screen frames, and plays and decodes what the others send; outside a call
// it releases every piece of media state. It never waits: captures are
// pulled and transport queues tried without blocking.

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/chat_app.hpp"
#include "audio/audio.hpp"
#include "audio/video.hpp"
#include "call/camera_decode.hpp"
#include "call/video_encode.hpp"
#include "callstream/h264.hpp"
#include "callstream/stream.hpp"
#include "doc/readers.hpp"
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

}  // namespace

bool ChatApp::needs_media_sync() const {
  return call.joined;
}

bool ChatApp::send_media_frame(std::string_view sender, MediaKind kind, MediaTimestamp timestamp,
                               std::vector<std::uint8_t> payload) {
  const MediaSendResult result = chat::send_media_frame(
      {*transport, media_sequence, call_status}, sender, kind, timestamp, std::move(payload));
  switch (result) {
    case MediaSendResult::Sent:
      return true;
    case MediaSendResult::PayloadTooLarge:
      switch (kind) {
        case MediaKind::Screen:
          call.sharing_screen = false;
          stop_screen_share();
          presenting_changed = true;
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
      if (call.sharing_screen) {
        call.sharing_screen = false;
        stop_screen_share();
        presenting_changed = true;
      }
      return false;
  }
  return false;
}

void ChatApp::forget_media_sender(std::string_view user) {
  last_sequences.forget(user);
  if (playback) playback->release(std::string(user));
  erase_key(camera_decoders, user);
  erase_key(screen_receivers, user);
  erase_key(camera_frames, user);
  erase_key(screen_frames, user);
  erase_key(key_frames_asked, user);
}

void ChatApp::media_pump(WorkspaceDoc& doc) {
  if (!call.joined) {
    microphone.reset();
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
    camera_missing = false;
    media_sequence = 0;
    call_status.reset();
    // Out of the call nobody is heard, and nobody is sent to.
    transport->set_call_members({});
    return;
  }

  // 1. Reach the participants; admission follows them.
  connect_call_peers(doc);

  // 2. The sender name of every outgoing frame.
  const std::string me = local_person.id;
  const bool may_send = can_edit_workspace();

  // 3. Microphone.
  if (!call.muted && !call.deafened && may_send) {
    if (!microphone) {
      if (auto started = start_audio_capture()) {
        microphone = Owned<AudioCapture>::make(std::move(*started));
      }
    }
    if (microphone) {
      for (auto& packet : drain_audio_packets(*microphone)) {
        const MediaTimestamp t = media_timestamp(MediaKind::Microphone, media_sequence);
        if (!send_media_frame(me, MediaKind::Microphone, t, std::move(packet))) break;
      }
    }
  } else {
    microphone.reset();
  }

  // 4. Camera: pictures go to the encoder's thread; what it finished is
  // sent here, each frame taking its sequence and time as it goes out.
  if (call.camera_off || !may_send) {
    // The preview does not keep the last picture of a stopped camera.
    if (camera) video_player.reset();
    camera.reset();
    camera_encoder.reset();
    // Turning the camera on again looks for one again.
    camera_missing = false;
  } else {
    if (!camera && !camera_missing) {
      // A new encoder with every camera start (a receiver then gets a key
      // frame at once); none is made while the camera cannot start.
      camera_encoder.reset();
      auto started = start_camera_capture(CAMERA_WIDTH, CAMERA_HEIGHT);
      // No camera: nothing is sent, the own tile says so, and the search
      // is not repeated every frame.
      camera_missing = !started.has_value();
      if (started) {
        camera = Owned<VideoCapture>::make(std::move(*started));
        auto encoder =
            zarn_callstream::H264Encoder::create(CAMERA_WIDTH, CAMERA_HEIGHT, CAMERA_FPS);
        if (encoder) {
          camera_encoder = Owned<VideoEncodeWorker>::make(
              camera_picture_encoder(std::move(*encoder)), /*make_preview=*/true);
        }
      }
    }
    if (camera && camera_encoder) {
      if (auto picture = pull_latest_video_frame(*camera)) {
        (void)camera_encoder->push(CapturedPicture{
            std::move(*picture), camera->width, camera->height, std::chrono::steady_clock::now()});
      }
      // A picture the codec failed on is skipped; the next one may pass.
      for (auto& encoded : camera_encoder->take()) {
        if (!encoded) continue;
        const MediaTimestamp t = media_timestamp(MediaKind::Camera, media_sequence);
        // The local preview shows what was captured.
        if (encoded->preview) (void)video_player.feed_image(encoded->preview, as_duration(t));
        if (!send_media_frame(me, MediaKind::Camera, t, std::move(encoded->payload))) break;
      }
    }
  }

  // 5. Screen, the same way; the encoder's thread keeps the share's rate.
  if (screen_capture && screen_sender) {
    if (auto picture = pull_latest_video_frame(*screen_capture)) {
      (void)screen_sender->push(CapturedPicture{std::move(*picture), screen_capture->width,
                                                screen_capture->height,
                                                std::chrono::steady_clock::now()});
    }
    for (auto& chunk : screen_sender->take()) {
      if (!chunk) {
        call_status = "Screen sharing stopped: " + chunk.error().text();
        call.sharing_screen = false;
        stop_screen_share();
        presenting_changed = true;
        break;
      }
      const MediaTimestamp t = media_timestamp(MediaKind::Screen, media_sequence);
      if (!send_media_frame(me, MediaKind::Screen, t, std::move(chunk->payload))) break;
    }
  }

  // 6. Receive: own, repeated and stale frames are dropped first. Camera
  // frames go to their sender's decoder thread; the newest picture each one
  // finished becomes the sender's entry below.
  std::vector<std::string> lost_video = transport->take_video_losses();
  for (MediaFrame& frame : accept_received(transport->drain_received(), me, last_sequences)) {
    switch (frame.kind) {
      case MediaKind::Microphone: {
        if (call.deafened) break;
        if (!playback) playback = Owned<AudioPlaybacks>::make();
        playback->push(frame.name, frame.payload);
        break;
      }
      case MediaKind::Camera: {
        if (auto target = key_frame_request_target(frame.payload)) {
          // Somebody lost our video: the next pictures we send are key frames.
          if (*target == me) {
            if (camera_encoder) camera_encoder->request_key_frame();
            if (screen_sender) screen_sender->request_key_frame();
          }
          break;
        }
        auto it = camera_decoders.find(frame.name);
        if (it == camera_decoders.end()) {
          it = camera_decoders.emplace(frame.name, Owned<CameraDecodeWorker>::make()).first;
          // We may have come in mid-stream (the sender was already sending
          // when we were let in): its pictures wait for a key frame.
          lost_video.push_back(frame.name);
        }
        // A decoder that is behind loses this frame, and with it the
        // pictures up to the next key frame.
        if (!it->second->push(std::move(frame.payload))) lost_video.push_back(frame.name);
        break;
      }
      case MediaKind::Screen: {
        auto it = screen_receivers.find(frame.name);
        if (it == screen_receivers.end()) {
          it = screen_receivers
                   .emplace(frame.name, Owned<zarn_callstream::VideoStreamReceiver>::make())
                   .first;
          lost_video.push_back(frame.name);
        }
        auto pictures = it->second->push(frame.payload);
        if (!pictures.empty()) {
          const auto& last = pictures.back();
          if (auto image = zarn_ui::Image::from_rgba(last.width, last.height, last.rgba)) {
            screen_frames[frame.name] = std::move(image);
          }
        }
        break;
      }
    }
  }
  for (auto& [sender, decoder] : camera_decoders) {
    if (auto image = decoder->take_newest()) camera_frames[sender] = std::move(image);
  }
  // Someone whose camera is off shows no picture: not the last one that
  // arrived, nor one still on its way.
  for (const CallParticipant& p : call_participants(call.channel)) {
    if (!p.audio_only) continue;
    camera_frames.erase(p.user);
    camera_decoders.erase(p.user);
  }

  // 7. Ask each sender whose video was lost, or whose stream we joined
  // midway, for a key frame, so that its pictures come without waiting for
  // the next periodic one.
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& sender : lost_video) {
    if (!call_member_users.contains(sender)) continue;
    auto [it, first] = key_frames_asked.try_emplace(sender, now);
    if (!first && now - it->second < KEY_FRAME_ASK_INTERVAL) continue;
    it->second = now;
    const MediaTimestamp t = media_timestamp(MediaKind::Camera, media_sequence);
    (void)send_media_frame(me, MediaKind::Camera, t, key_frame_request_payload(sender));
  }
}

}  // namespace chat
