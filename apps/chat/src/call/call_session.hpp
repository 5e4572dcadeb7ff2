#pragma once

// CallSession: everything the window keeps about the call it is in. The call
// record itself (channel, joined, muted, ...: `CallUiState`), the reveal of
// the call controls, the floating surface, the link to the toolkit's host,
// and the call media: the transport, the captures, the coders and what they
// delivered. ChatApp holds one as `call`, so `app.call.joined` reads as the
// call record and `app.call.transport` as the session's media.
//
// Everything runs on the toolkit's UI thread; the coders' own threads are
// reached only through their workers' queues, and the audio thread (which
// plays what the others say) through CallAudio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call/camera_picture.hpp"
#include "call/owned.hpp"
#include "doc/records.hpp"
#include "media/frame.hpp"
#include "media/receiving.hpp"
#include "media/transport.hpp"
#include "model/call_continuation.hpp"
#include "ui/floating.hpp"
#include "ui/geom.hpp"
#include "ui/host.hpp"
#include "ui/image.hpp"
#include "ui/transition.hpp"
#include "ui/video_player.hpp"

// Call media objects, made and released by the media code (audio capture and
// playback, camera and screen capture, the screen source picker, the video
// coders). The session only holds them.
namespace zarn_callstream {
class VideoStreamReceiver;
}  // namespace zarn_callstream

namespace chat {

struct AudioCapture;
class CallAudio;
class CameraDecodeWorker;
class VideoEncodeWorker;
struct VideoCapture;
class ScreenSourcePicker;

// The call's UI state.
struct CallUiState {
  zarn_ui::FloatingPlacement placement;
  std::string channel;
  bool joined = false;
  bool expanded = false;
  bool participants_open = true;
  bool muted = false;
  bool deafened = false;
  bool camera_off = false;
  bool sharing_screen = false;

  CallUiState();
  void enter_call(std::string_view channel_id);
  void exit_call();
  // Attached, undragged, no hand-off, the default size.
  void reset_call_placement();
};

// An offer from the host to take a running call over.
struct OfferRecord {
  std::string token;
  std::string workspace_id;
  std::string channel_id;
  RealtimeMediaFacets facets;
  RealtimeControlIntent intent;
  friend bool operator==(const OfferRecord&, const OfferRecord&) = default;
};

// The link to the toolkit's host: outgoing messages and the state of the
// host's requests.
struct HostLink {
  std::vector<zarn_ui::HostMessage> outbox;
  std::optional<std::string> host_request;
  std::optional<ChatCallContinuation> expected_continuation;
  std::optional<OfferRecord> pending_offer;
  std::optional<std::string> pending_leave;
  std::uint64_t message_counter = 0;
  bool continuation_published = false;
  bool offer_ready = false;
  bool reannounce = false;
};

// Which call sound played last.
enum class Cue : std::uint8_t { Join = 0, Leave = 1 };

// (sender user id, media kind): the key of the last accepted sequences.
using SenderKind = std::pair<std::string, MediaKind>;

// What the media pump needs of the window for one frame.
struct MediaPumpInputs {
  std::string_view me;                            // the sender name of every outgoing frame
  bool may_send = false;                          // the permission context allows editing
  std::span<const CallParticipant> participants;  // of the call channel
  zarn_ui::VideoPlayer& preview;                  // the local preview: what the camera captured
  bool& presenting_changed;  // set when a share stopped because it could not send
};

struct CallSession : CallUiState {
  // --- the call view and the host ---------------------------------------------------
  zarn_ui::Transition call_controls_reveal = zarn_ui::Transition::open();
  std::optional<zarn_ui::FloatingSurfaceState> floating_surface_state;
  zarn_ui::Rect host_rect;
  HostLink host_link;
  // An adopted-in-waiting continuation offer that asked for the screen: it
  // is adopted or declined on the frame the screen answer arrives.
  std::optional<OfferRecord> offer_awaits_screen;

  // --- the call media ------------------------------------------------------------------
  std::unique_ptr<MediaTransport> transport;
  Owned<ScreenSourcePicker> screen_source_picker;
  // Our camera's and screen's encoders, each on a thread of its own.
  Owned<VideoEncodeWorker> camera_encoder;
  Owned<VideoEncodeWorker> screen_sender;
  Owned<AudioCapture> microphone;
  Owned<VideoCapture> camera;
  Owned<VideoCapture> screen_capture;
  // One decoder per remote camera, each on a thread of its own.
  std::map<std::string, Owned<CameraDecodeWorker>, std::less<>> camera_decoders;
  std::map<std::string, Owned<zarn_callstream::VideoStreamReceiver>, std::less<>> screen_receivers;
  DuplicateFilter last_sequences;  // by sender and kind
  // Received audio, played on a thread of its own (one playback per remote
  // sender); made on the first pump of a call. After the filter it uses.
  Owned<CallAudio> playback;
  // The other participants as of the last frame: one who is new gets a key
  // frame from each of our video streams at once.
  std::set<std::string, std::less<>> call_member_users;
  // When each sender whose video we lost was last asked for a key frame.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> key_frames_asked;
  // The newest picture of each remote camera, converted by the frame that
  // paints it.
  std::map<std::string, std::shared_ptr<const CameraPicture>, std::less<>> camera_frames;
  std::map<std::string, std::shared_ptr<const zarn_ui::Image>, std::less<>> screen_frames;
  // The newest picture our camera captured, which the own tile paints, made
  // drawable by the frame that paints it; the preview player keeps its state
  // (whether there is one, how fresh).
  std::shared_ptr<const CameraPicture> own_picture;
  // A picture in camera_frames or screen_frames came, changed or went since
  // the window last drew; the window asks for a frame while they show.
  bool pictures_changed = false;
  // The sequence of the next frame sent, one counter for every kind. The
  // microphone sends from its own thread: media_sequence changes, and frames
  // reach the transport, only under send_mutex, so that they go out in the
  // order of their sequences.
  std::mutex send_mutex;
  std::atomic<std::uint64_t> media_sequence = 0;
  // Microphone packets its thread did not send (over the payload limit, or
  // the sequence ran out), guarded by send_mutex: the next pump sends them
  // through send_media_frame, which stops what must stop and says why.
  std::vector<std::vector<std::uint8_t>> microphone_refused;
  std::optional<std::string> call_status;
  bool audio_available = false;
  // The camera could not start (there is none): the own tile says "No
  // camera" and nothing is sent until the camera is turned off and on.
  bool camera_missing = false;
  std::optional<Cue> last_cue;
  // How media that arrives between syncs wakes the UI thread (see
  // set_media_wake); set while a wake is owed and not yet answered.
  std::function<void()> media_wake;
  std::shared_ptr<std::atomic<bool>> media_wake_owed = std::make_shared<std::atomic<bool>>(false);
  // Set by the first camera picture decoded after a frame took the pictures,
  // until the next frame: the pictures in between wake nobody, as the next
  // frame takes the newest of them anyway.
  std::shared_ptr<std::atomic<bool>> picture_wake_owed = std::make_shared<std::atomic<bool>>(false);

  // Not in a call, over the loopback transport.
  CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;
  ~CallSession();

  // The floating host's area: the rectangle the host gave, else `own`.
  zarn_ui::Rect floating_host_rect(zarn_ui::Rect own) const;

  // --- the media pump (media_pump.cpp) ------------------------------------------------
  // Outside a call: lets go of every capture, coder, playback and picture,
  // and of the call members.
  void release_media();
  // In a call, once the participants are reached: sends the microphone,
  // camera and screen, plays and decodes what the others sent, and asks for
  // the key frames of lost video.
  void pump_media(const MediaPumpInputs& in);
  // Received frames and captured microphone packets call the wake (from
  // their own threads, once until media_arrived answers); the host then
  // calls media_arrived on the UI thread, so media moves as it comes, not on
  // the next sync's tick.
  void set_media_wake(std::function<void()> wake);
  std::function<void()> owed_media_wake() const;
  // The wake of finished camera pictures: at most one between two frames.
  std::function<void()> owed_picture_wake() const;
  // Between syncs: sends the microphone's waiting packets and plays or hands
  // to their decoders the frames received, nothing else.
  void media_arrived(const MediaPumpInputs& in);
  // The one road from a local frame to the transport; false when the frame
  // was not sent (a kind stopped, or the sequence ran out: see call_status).
  // Without a timestamp the frame gets the time of the sequence it takes.
  bool send_media_frame(std::string_view sender, MediaKind kind,
                        std::optional<MediaTimestamp> timestamp, std::vector<std::uint8_t> payload,
                        bool& presenting_changed);
  // The microphone's thread: sends one packet as `sender` with the time of
  // its sequence. A packet that send_media_frame would refuse is left in
  // microphone_refused for the next pump, and `wake` called.
  void send_microphone_packet(std::string_view sender, std::vector<std::uint8_t> packet,
                              const std::function<void()>& wake);
  // Lets go of everything kept for one sender (it left the call): its
  // duplicate-filter entries, playback, decoder, screen receiver and
  // pictures.
  void forget_media_sender(std::string_view user);

  // --- operations (call_operations.cpp) ------------------------------------------------
  // Asks the desktop for a screen to share, without waiting for the person's
  // choice: false when editing is refused or a request is already out.
  bool start_screen_share(bool may_edit);
  // The answer to the last request, on the one frame it arrives: true when
  // the chosen screen now shares, false when none was chosen or the share
  // could not start; nothing before.
  std::optional<bool> take_screen_share_answer(bool may_edit);
  void stop_screen_share();
  void play_join_cue();
  void play_leave_cue();
};

// Initialises the media library once; whether it is usable.
bool media_library_available();

}  // namespace chat
