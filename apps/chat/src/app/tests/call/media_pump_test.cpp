// The call media pump inside ChatApp: two windows in one process joined by an
// in-process transport, with GStreamer's test sources behind the auto
// elements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/tests/app_test_support.hpp"
#include "audio/audio.hpp"
#include "audio/call_audio.hpp"
#include "audio/video.hpp"
#include "base/testing/scoped_env.hpp"
#include "call/camera_picture.hpp"
#include "call/video_encode.hpp"
#include "callstream/stream.hpp"
#include "doc/apply.hpp"
#include "media/receiving.hpp"
#include "media/sending.hpp"
#include "model/chat_action.hpp"

namespace chat {
namespace {

constexpr const char* kChannel = "c_voice";

// Frames sent by one side arrive at the other's inbox; records what the
// pump announced. The microphones send from their own threads: the test
// reads the wire and what was sent under its lock.
struct Wire {
  std::mutex mutex;
  std::deque<MediaFrame> to_a;
  std::deque<MediaFrame> to_b;
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }
};

class PairTransport final : public MediaTransport {
 public:
  PairTransport(std::mutex& mutex, std::deque<MediaFrame>& inbox, std::deque<MediaFrame>& outbox)
      : mutex_(mutex), inbox_(inbox), outbox_(outbox) {}

  std::vector<std::vector<CallMember>> member_calls;
  std::vector<std::string> connects;
  std::vector<MediaKind> unpublished;
  std::size_t sent = 0;
  struct Sent {
    MediaKind kind;
    std::uint64_t sequence;
    MediaTimestamp timestamp;
  };
  std::vector<Sent> sent_frames;

  bool is_networked() const override { return true; }
  std::string local_ticket() const override { return "t_local"; }
  bool connect(std::string_view ticket) override {
    connects.emplace_back(ticket);
    return true;
  }
  void publish_kind(MediaKind) override {}
  void unpublish_kind(MediaKind kind) override { unpublished.push_back(kind); }
  void add_participant(MediaParticipant) override {}
  bool send_frame(MediaFrame frame) override {
    std::lock_guard lock(mutex_);
    ++sent;
    sent_frames.push_back({frame.kind, frame.sequence, frame.timestamp});
    outbox_.push_back(std::move(frame));
    return true;
  }
  std::vector<MediaFrame> drain_received() override {
    std::lock_guard lock(mutex_);
    std::vector<MediaFrame> out;
    while (!inbox_.empty() && out.size() < MEDIA_DRAIN_LIMIT) {
      out.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
    return out;
  }
  void set_call_members(std::span<const CallMember> members) override {
    member_calls.emplace_back(members.begin(), members.end());
  }
  // What the window gave to be called when a frame arrives.
  std::function<void()> receive_wake;
  void set_receive_wake(std::function<void()> wake) override { receive_wake = std::move(wake); }
  // Senders whose video the test says was lost on arrival.
  std::vector<std::string> losses;
  std::vector<std::string> take_video_losses() override { return std::exchange(losses, {}); }

 private:
  std::mutex& mutex_;
  std::deque<MediaFrame>& inbox_;
  std::deque<MediaFrame>& outbox_;
};

// Whether an Annex-B access unit holds a key (IDR) slice.
bool has_idr_slice(const std::vector<std::uint8_t>& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<ChatApp> window(const std::string& user, std::mutex& mutex,
                                std::deque<MediaFrame>& inbox, std::deque<MediaFrame>& outbox,
                                PairTransport*& transport) {
  auto app = std::make_unique<ChatApp>();
  app->local_person.id = user;
  auto t = std::make_unique<PairTransport>(mutex, inbox, outbox);
  transport = t.get();
  app->call.transport = std::move(t);
  return app;
}

void join(ChatApp& app, WorkspaceDoc& doc, const std::string& ticket) {
  apply_chat_action(join_call_action(kChannel, app.local_person.id), doc);
  apply_chat_action(ChatAction{ChatAction::SetCallTicket{kChannel, app.local_person.id, ticket}},
                    doc);
  app.call.enter_call(kChannel);
}

// Runs both pumps until `done` holds or `rounds` passed.
template <class F>
bool pump_until(ChatApp& a, ChatApp& b, WorkspaceDoc& doc, F&& done, int rounds = 400) {
  for (int i = 0; i < rounds; ++i) {
    a.media_pump(doc);
    b.media_pump(doc);
    if (done()) return true;
    g_usleep(10'000);
  }
  return false;
}

// Polls `condition` every 2 ms for at most 20 s; whether it came.
template <class F>
bool wait_until(F&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    g_usleep(2'000);
  }
  return condition();
}

class MediaPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ensure_gstreamer()) GTEST_SKIP() << "GStreamer is not available";
    doc = testing::demo_doc();
    create_channel(doc, "ws_acme", "", kChannel, "Voice", ChannelKind::Voice);
    a = window("u_a", wire.mutex, wire.to_a, wire.to_b, ta);
    b = window("u_b", wire.mutex, wire.to_b, wire.to_a, tb);
    join(*a, doc, "t_a");
    join(*b, doc, "t_b");
  }

  // a's next camera frames to b include a key frame within the frames already
  // under way on the encoder's thread (the one being encoded and the few
  // queued).
  void expect_key_frame_soon() {
    std::vector<bool> camera_keys;
    for (int i = 0; i < 400 && camera_keys.size() < 8; ++i) {
      a->media_pump(doc);
      {
        auto lock = wire.lock();
        for (const MediaFrame& f : wire.to_b) {
          if (f.kind == MediaKind::Camera) camera_keys.push_back(has_idr_slice(f.payload));
        }
      }
      b->media_pump(doc);
      g_usleep(10'000);
    }
    ASSERT_FALSE(camera_keys.empty());
    const auto first_key = std::find(camera_keys.begin(), camera_keys.end(), true);
    ASSERT_NE(first_key, camera_keys.end());
    EXPECT_LE(first_key - camera_keys.begin(), static_cast<long>(VideoEncodeWorker::QUEUE + 1));
  }

  // The cameras are GStreamer's test picture.
  zarn::testing::ScopedEnv test_sources{kTestSourcesVariable, "1"};
  WorkspaceDoc doc;
  Wire wire;
  PairTransport* ta = nullptr;
  PairTransport* tb = nullptr;
  std::unique_ptr<ChatApp> a;
  std::unique_ptr<ChatApp> b;
};

TEST_F(MediaPumpTest, TwoWindowsHearAndSeeEachOther) {
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] {
    return a->call.camera_frames.contains("u_b") && b->call.camera_frames.contains("u_a") &&
           a->call.playback && b->call.playback && a->call.playback->playing("u_b") &&
           b->call.playback->playing("u_a");
  }));
  const auto& picture = *b->call.camera_frames.at("u_a");
  EXPECT_EQ(picture.width(), CAMERA_WIDTH);
  EXPECT_EQ(picture.height(), CAMERA_HEIGHT);
  EXPECT_TRUE(a->video_player.has_picture());  // the local preview
  // The other participant is the one member, reached by its ticket.
  ASSERT_FALSE(ta->member_calls.empty());
  EXPECT_EQ(ta->member_calls.back(), (std::vector<CallMember>{{"u_b", "t_b"}}));
  EXPECT_EQ(ta->connects.back(), "t_b");
  EXPECT_FALSE(a->call.call_status);
  // Every kind shares one counter: the sequences a sent are 0, 1, 2, ...
  // (a's microphone sends on: what it sent is read as one moment).
  {
    std::lock_guard sending(a->call.send_mutex);
    auto lock = wire.lock();
    EXPECT_EQ(a->call.media_sequence, ta->sent);
    // Encoded on another thread, or sent from the microphone's, frames
    // still leave in sequence order, each with the time of its own
    // sequence.
    std::size_t cameras = 0;
    std::size_t microphone = 0;
    for (std::size_t i = 0; i < ta->sent_frames.size(); ++i) {
      const auto& f = ta->sent_frames[i];
      EXPECT_EQ(f.sequence, i);
      EXPECT_EQ(f.timestamp, media_timestamp(f.kind, f.sequence));
      cameras += f.kind == MediaKind::Camera ? 1 : 0;
      microphone += f.kind == MediaKind::Microphone ? 1 : 0;
    }
    EXPECT_GT(cameras, 0u);
    EXPECT_GT(microphone, 0u);
  }

  // Leaving releases everything in the same frame and lets go of the peers.
  a->call.exit_call();
  a->call.call_status = "stale";
  a->media_pump(doc);
  EXPECT_FALSE(a->call.microphone);
  EXPECT_FALSE(a->call.camera);
  EXPECT_FALSE(a->call.camera_encoder);
  EXPECT_FALSE(a->call.playback);
  EXPECT_TRUE(a->call.camera_frames.empty());
  EXPECT_TRUE(a->call.camera_decoders.empty());
  EXPECT_TRUE(a->call.last_sequences.empty());
  EXPECT_EQ(a->call.media_sequence, 0u);
  EXPECT_FALSE(a->call.call_status);
  EXPECT_TRUE(ta->member_calls.back().empty());
}

TEST_F(MediaPumpTest, MediaMovesAsItArrivesBetweenSyncs) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  b->set_media_wake([wakes] { wakes->fetch_add(1); });
  ASSERT_TRUE(tb->receive_wake);
  // Arrivals owe one wake until the window answers it.
  tb->receive_wake();
  tb->receive_wake();
  EXPECT_EQ(wakes->load(), 1);
  b->media_arrived();
  tb->receive_wake();
  EXPECT_EQ(wakes->load(), 2);
  b->media_arrived();

  // b's first sync starts its microphone, which sends its packets from its
  // own thread: they go out with no further sync, and no wake.
  const int before = wakes->load();
  b->media_pump(doc);
  ASSERT_TRUE(b->call.microphone);
  {
    auto lock = wire.lock();
    wire.to_a.clear();
  }
  EXPECT_TRUE(wait_until([&] {
    auto lock = wire.lock();
    return std::ranges::any_of(wire.to_a, [](const MediaFrame& f) {
      return f.kind == MediaKind::Microphone && f.name == "u_b";
    });
  }));
  EXPECT_EQ(wakes->load(), before);

  // a's packet reaches b's playback in the answer to a wake, not a sync.
  b->call.muted = true;  // b's own packets stay out of the way
  b->media_pump(doc);
  auto to_b_has_audio = [&] {
    auto lock = wire.lock();
    return std::ranges::any_of(wire.to_b,
                               [](const MediaFrame& f) { return f.kind == MediaKind::Microphone; });
  };
  ASSERT_TRUE(wait_until([&] {
    a->media_pump(doc);
    return to_b_has_audio();
  }));
  a->call.muted = true;  // nothing more comes while b takes what came
  a->media_pump(doc);
  b->media_arrived();
  {
    auto lock = wire.lock();
    EXPECT_TRUE(wire.to_b.empty());
  }
  ASSERT_TRUE(b->call.playback);
  // Played on the call's audio thread, which has it at once.
  EXPECT_TRUE(wait_until([&] { return b->call.playback->playing("u_a"); }));

  // Out of the call an answer moves nothing.
  b->call.exit_call();
  b->media_pump(doc);
  MediaFrame late;
  late.name = "u_a";
  late.kind = MediaKind::Microphone;
  late.sequence = 1'000'000;
  late.payload = {1, 2, 3};
  {
    auto lock = wire.lock();
    wire.to_b.push_back(late);
  }
  b->media_arrived();
  auto lock = wire.lock();
  EXPECT_EQ(wire.to_b.size(), 1u);
  EXPECT_FALSE(b->call.playback);
}

// A finished camera picture wakes the window once between two frames: the
// ones after it are taken by the next frame anyway.
TEST_F(MediaPumpTest, FinishedPicturesWakeTheWindowOncePerFrame) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  b->set_media_wake([wakes] { wakes->fetch_add(1); });
  const auto picture_done = b->call.owed_picture_wake();
  ASSERT_TRUE(picture_done);
  picture_done();
  picture_done();
  EXPECT_EQ(wakes->load(), 1);
  b->media_arrived();  // takes what is finished; no frame yet
  picture_done();
  EXPECT_EQ(wakes->load(), 1);
  b->media_pump(doc);  // the frame
  picture_done();
  EXPECT_EQ(wakes->load(), 2);
  // A received frame still wakes as it comes.
  b->media_arrived();
  ASSERT_TRUE(tb->receive_wake);
  tb->receive_wake();
  EXPECT_EQ(wakes->load(), 3);
}

// The own camera's pictures keep the preview player showing without being
// made drawable: only the first one is, for the player; the own tile makes
// the newest one drawable as it paints it, and the player has that image
// with the next picture.
TEST_F(MediaPumpTest, TheOwnPreviewIsMadeDrawableOnlyWhenPainted) {
  const std::uint64_t before = CameraPicture::conversions();
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->video_player.frames_received() >= 6; }));
  EXPECT_TRUE(a->video_player.has_picture());
  ASSERT_TRUE(a->call.own_picture);
  EXPECT_LE(CameraPicture::conversions() - before, 2u) << "one first picture for each window";
  EXPECT_FALSE(a->call.own_picture->made_image());

  const auto painted = a->call.own_picture->image();  // as the own tile paints it
  ASSERT_TRUE(painted);
  EXPECT_EQ(painted->width(), CAMERA_WIDTH);
  const auto shown = a->call.own_picture;
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->call.own_picture != shown; }));
  EXPECT_EQ(a->video_player.picture(), painted);

  // Turning the camera off lets the picture go with the player's.
  a->call.camera_off = true;
  a->media_pump(doc);
  EXPECT_FALSE(a->call.own_picture);
  EXPECT_FALSE(a->video_player.has_picture());
}

TEST_F(MediaPumpTest, ANewParticipantGetsAKeyFrameAtOnce) {
  // Past the first key frame of a's camera stream.
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] {
    return a->call.camera_encoder && b->call.camera_frames.contains("u_a") &&
           !a->call.camera_encoder->last_was_key_frame();
  }));
  apply_chat_action(join_call_action(kChannel, "u_c"), doc);
  apply_chat_action(ChatAction{ChatAction::SetCallTicket{kChannel, "u_c", "t_c"}}, doc);
  // A key frame follows within the frames already under way on the encoder's
  // thread (the one being encoded and the few queued), not at the next
  // periodic key frame 2 s later.
  expect_key_frame_soon();
}

// A participant who leaves is forgotten on the frame its entry goes: its
// playback, decoder and pictures go, and so do its sequences, so that when
// it comes back (its counter starting again) it is heard and seen even if
// its first frames were lost.
TEST_F(MediaPumpTest, ALeaverIsForgottenAndHeardAgainWhenItComesBack) {
  ASSERT_TRUE(pump_until(
      *a, *b, doc,
      [&] {
        return a->call.camera_frames.contains("u_b") && a->call.playback &&
               a->call.playback->playing("u_b") && a->call.media_sequence > 100 &&
               b->call.media_sequence > 100;
      },
      2000));
  ASSERT_TRUE(a->call.last_sequences.last("u_b", MediaKind::Microphone));
  const std::uint64_t heard_before = *a->call.last_sequences.last("u_b", MediaKind::Microphone);

  apply_chat_action(leave_call_action(kChannel, "u_b"), doc);
  b->call.exit_call();
  b->media_pump(doc);
  {
    auto lock = wire.lock();
    wire.to_a.clear();  // in flight: the transport no longer takes them from u_b
  }
  a->media_pump(doc);
  EXPECT_FALSE(a->call.playback->playing("u_b"));
  EXPECT_FALSE(a->call.camera_decoders.contains("u_b"));
  EXPECT_FALSE(a->call.camera_frames.contains("u_b"));
  for (MediaKind k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::Screen}) {
    EXPECT_FALSE(a->call.last_sequences.last("u_b", k));
  }

  // The first of u_b's microphone frames played from here on (pushed on the
  // audio thread).
  auto first_heard =
      std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
  a->call.playback->set_push_observer(
      [first_heard](const MediaFrame& f, std::optional<std::uint64_t>, const AudioPlayback&) {
        auto none = std::numeric_limits<std::uint64_t>::max();
        if (f.name == "u_b") first_heard->compare_exchange_strong(none, f.sequence);
      });

  // Back, with its first frames lost on the way.
  join(*b, doc, "t_b");
  for (int i = 0; i < 5; ++i) {
    b->media_pump(doc);
    g_usleep(10'000);
  }
  ASSERT_GT(b->call.media_sequence, 0u);
  {
    auto lock = wire.lock();
    wire.to_a.clear();
  }
  // b's microphone sends from its own thread, so its counter climbs while
  // we wait and a slow pump takes many frames at once: heard again means its
  // first frame played was below where it stood before it left, which a
  // sequence kept from then would refuse.
  ASSERT_TRUE(pump_until(
      *a, *b, doc, [&] { return a->call.playback->playing("u_b"); },
      2000));  // b's capture starts again: generous on a loaded machine
  EXPECT_LT(first_heard->load(), heard_before);
  EXPECT_TRUE(pump_until(
      *a, *b, doc, [&] { return a->call.camera_frames.contains("u_b"); }, 2000));
}

// A receiver that lost a sender's camera frame asks it for a key frame (at
// most every quarter second), and the sender's next pictures start with one.
TEST_F(MediaPumpTest, ALostCameraFrameAsksItsSenderForAKeyFrame) {
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] {
    return a->call.camera_encoder && b->call.camera_frames.contains("u_a") &&
           !a->call.camera_encoder->last_was_key_frame();
  }));
  auto requests_to_a = [&] {
    auto lock = wire.lock();
    return std::count_if(wire.to_a.begin(), wire.to_a.end(), [](const MediaFrame& f) {
      return f.name == "u_b" && key_frame_request_target(f.payload) == "u_a";
    });
  };
  {
    auto lock = wire.lock();
    wire.to_a.clear();
  }
  // b may have asked already on joining a's stream midway; that ask is not
  // the one under test.
  b->call.key_frames_asked.clear();
  const auto first_ask = std::chrono::steady_clock::now();
  tb->losses = {"u_a"};
  b->media_pump(doc);
  EXPECT_EQ(requests_to_a(), 1);
  tb->losses = {"u_a"};  // lost again at once: not asked again yet
  b->media_pump(doc);
  // The pump asks a sender at most every quarter second; on a slow machine
  // the second loss may come later than that, and is then asked for again.
  if (std::chrono::steady_clock::now() - first_ask < std::chrono::milliseconds(250)) {
    EXPECT_EQ(requests_to_a(), 1);
  }

  expect_key_frame_soon();
}

TEST_F(MediaPumpTest, MuteDeafenCameraOffAndNoWritePermission) {
  a->call.muted = true;
  a->call.camera_off = true;
  b->call.deafened = true;
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->call.camera_frames.contains("u_b"); }));
  EXPECT_FALSE(a->call.microphone);
  EXPECT_FALSE(a->call.camera);
  EXPECT_FALSE(b->call.microphone);  // deafened also silences the microphone
  // b heard nothing from a, and a got no audio of b (b sends none).
  EXPECT_FALSE(b->call.camera_frames.contains("u_a"));
  EXPECT_EQ(b->call.playback->playbacks(), 0u);
  EXPECT_EQ(a->call.playback->playbacks(), 0u);

  // Deafened, received audio is dropped but still counts as seen.
  b->call.deafened = false;
  a->call.muted = false;
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return b->call.playback->playing("u_a"); }));
  b->call.deafened = true;
  const auto before = b->call.last_sequences.last("u_a", MediaKind::Microphone);
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] {
    return b->call.last_sequences.last("u_a", MediaKind::Microphone) > before;
  }));

  // Without write permission nothing is captured, but what arrives plays.
  a->permissions = zarn_ui::PermissionContext::view_only();
  a->call.camera_frames.clear();
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->call.camera_frames.contains("u_b"); }));
  EXPECT_FALSE(a->call.microphone);
  EXPECT_FALSE(a->call.camera);
}

// Audio only clears the picture: the own preview at once, and on the other
// side the last picture that came, not frozen in the tile.
TEST_F(MediaPumpTest, AudioOnlyClearsThePictureOnBothSides) {
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] {
    return a->call.camera_frames.contains("u_b") && b->video_player.has_picture();
  }));
  b->call.camera_off = true;
  b->publish_call_state(doc);
  a->sync_composer(doc);  // the participant entry says audio only
  b->media_pump(doc);
  EXPECT_FALSE(b->video_player.has_picture());
  for (int i = 0; i < 20; ++i) {
    a->media_pump(doc);
    b->media_pump(doc);
    EXPECT_FALSE(a->call.camera_frames.contains("u_b"));
    g_usleep(10'000);
  }
}

// A new picture asks the window for a frame while the expanded call shows
// it; with the call folded away it asks for none.
TEST_F(MediaPumpTest, NewPicturesAskForAFrameOnlyWhileTheCallShows) {
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->call.camera_frames.contains("u_b"); }));
  a->call.expanded = false;
  (void)a->take_redraw_request();
  const auto shown = a->call.camera_frames.at("u_b");
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->call.camera_frames.at("u_b") != shown; }));
  EXPECT_FALSE(a->take_redraw_request());

  a->call.expanded = true;
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->take_redraw_request(); }));
}

// Without a camera nothing is sent and the own tile says so; the automatic
// source's stand-in picture is never used.
TEST_F(MediaPumpTest, NoCameraSendsNoPicture) {
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
  zarn::testing::ScopedEnv no_test_sources(kTestSourcesVariable, nullptr);
  for (int i = 0; i < 30; ++i) {
    a->media_pump(doc);
    g_usleep(10'000);
  }
  EXPECT_TRUE(a->call.camera_missing);
  EXPECT_FALSE(a->call.camera);
  EXPECT_FALSE(a->video_player.has_picture());
  {
    auto lock = wire.lock();
    for (const auto& f : ta->sent_frames) EXPECT_NE(f.kind, MediaKind::Camera);
  }
  // Turning the camera off and on looks again.
  a->call.camera_off = true;
  a->media_pump(doc);
  EXPECT_FALSE(a->call.camera_missing);
}

TEST_F(MediaPumpTest, OversizedFramesAndTheSequenceLimitSetTheStatus) {
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return a->call.camera && a->call.camera_encoder; }));
  ASSERT_FALSE(
      a->send_media_frame("u_a", MediaKind::Camera, {0, 0}, std::vector<std::uint8_t>(3'000'000)));
  EXPECT_EQ(a->call.call_status,
            "Camera stopped: encoded frame (3000000 bytes) exceeds Chat's 2097152 byte media "
            "limit");
  EXPECT_EQ(ta->unpublished, (std::vector<MediaKind>{MediaKind::Camera}));
  EXPECT_FALSE(a->call.camera);
  EXPECT_FALSE(a->call.camera_encoder);
  // The camera comes back by itself on the next frame.
  a->media_pump(doc);
  EXPECT_TRUE(a->call.camera);

  a->call.sharing_screen = true;
  ASSERT_FALSE(a->send_media_frame("u_a", MediaKind::Screen, {0, 0},
                                   std::vector<std::uint8_t>(MEDIA_PAYLOAD_LIMIT + 1)));
  EXPECT_FALSE(a->call.sharing_screen);
  EXPECT_TRUE(a->presenting_changed);

  {
    // Under the send lock: the microphone's thread sends beside the test, and
    // a send that read the sequence before would write its successor over it.
    std::lock_guard lock(a->call.send_mutex);
    a->call.media_sequence = std::numeric_limits<std::uint64_t>::max();
  }
  a->call.sharing_screen = true;
  a->presenting_changed = false;
  ASSERT_FALSE(a->send_media_frame("u_a", MediaKind::Microphone, {0, 0}, {1, 2, 3}));
  EXPECT_EQ(a->call.call_status,
            "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.");
  EXPECT_FALSE(a->call.sharing_screen);
  EXPECT_TRUE(a->presenting_changed);
}

TEST_F(MediaPumpTest, AFailingScreenStreamStopsTheShareWithItsReason) {
  // A capture whose pictures are not the size the sender was made for.
  auto parsed = launch_video_pipeline(
      "videotestsrc is-live=true ! video/x-raw,format=RGBA,width=320,height=240 ! appsink "
      "name=sink sync=false max-buffers=2 drop=true");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(set_playing(parsed->pipeline.get()));
  a->call.screen_capture =
      Owned<VideoCapture>::make(std::move(parsed->pipeline), std::move(parsed->element), 320, 240);
  auto sender = zarn_callstream::VideoStreamSender::create(SCREEN_WIDTH, SCREEN_HEIGHT, 15);
  ASSERT_TRUE(sender);
  a->call.screen_sender =
      Owned<VideoEncodeWorker>::make(screen_picture_encoder(std::move(*sender)), false);
  a->call.sharing_screen = true;
  ASSERT_TRUE(pump_until(*a, *b, doc, [&] { return !a->call.sharing_screen; }));
  ASSERT_TRUE(a->call.call_status);
  EXPECT_TRUE(a->call.call_status->starts_with("Screen sharing stopped: ")) << *a->call.call_status;
  EXPECT_TRUE(a->presenting_changed);
  EXPECT_FALSE(a->call.screen_capture);
}

}  // namespace
}  // namespace chat
