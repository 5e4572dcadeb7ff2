#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "call/video_encode.hpp"
#include "callstream/h264.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

// A coder whose output is the picture's first byte, and which can be held
// inside encode until released: a slow encoder on demand.
class GateEncoder final : public PictureEncoder {
 public:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    std::thread::id thread;
  };
  explicit GateEncoder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  Output encode(std::span<const std::uint8_t> rgba, PictureFormat, Clock::time_point) override {
    std::unique_lock lock(gate_->m);
    ++gate_->entered;
    gate_->thread = std::this_thread::get_id();
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] { return gate_->open; });
    if (rgba.empty()) return zarn_callstream::fail(zarn_callstream::Errc::codec, "empty picture");
    if (rgba[0] == 0xFF) return std::optional<std::vector<std::uint8_t>>{};  // no output
    last_key_ = std::exchange(key_, false);
    return std::vector<std::uint8_t>{rgba[0]};
  }
  void request_key_frame() override { key_ = true; }
  bool last_was_key_frame() const override { return last_key_; }

 private:
  std::shared_ptr<Gate> gate_;
  bool key_ = false;
  bool last_key_ = false;
};

CapturedPicture picture(std::uint8_t first) {
  return CapturedPicture{{first, 0, 0, 255}, 1, 1, std::chrono::steady_clock::now()};
}

// Takes until `count` results arrived (or 10 s passed).
std::vector<VideoEncodeWorker::Result> take_all(VideoEncodeWorker& worker, std::size_t count) {
  std::vector<VideoEncodeWorker::Result> out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& r : worker.take()) out.push_back(std::move(r));
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

TEST(VideoEncodeWorker, FramesComeBackInCaptureOrderWithKeyFramesAndErrors) {
  auto gate = std::make_shared<GateEncoder::Gate>();
  VideoEncodeWorker worker(std::make_unique<GateEncoder>(gate), false);
  // Pushed one at a time so that none is dropped: 0..9, one without output
  // (0xFF) and one the codec fails on (an empty picture).
  std::vector<std::uint8_t> firsts;
  std::vector<VideoEncodeWorker::Result> results;
  for (std::uint8_t i = 0; i < 12; ++i) {
    CapturedPicture p = picture(i);
    if (i == 4) p.pixels[0] = 0xFF;
    if (i == 7) p.pixels.clear();
    if (i == 9) worker.request_key_frame();
    ASSERT_TRUE(worker.push(std::move(p)));
    const std::size_t expected = i < 4 ? i + 1u : i;  // picture 4 gives nothing
    for (auto& r : take_all(worker, expected - results.size())) results.push_back(std::move(r));
  }
  ASSERT_EQ(results.size(), 11u);
  std::vector<int> order;
  for (const auto& r : results) order.push_back(r ? r->payload.at(0) : -1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 5, 6, -1, 8, 9, 10, 11}));
  EXPECT_EQ(results[6].error().text(), "empty picture");
  // The key frame asked for on the UI thread is the next picture encoded.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      EXPECT_EQ(results[i]->key_frame, i == 8) << i;
    }
  }
  EXPECT_NE(gate->thread, std::this_thread::get_id());
  EXPECT_EQ(worker.dropped(), 0u);
}

TEST(VideoEncodeWorker, ASlowEncoderDropsPicturesAtTheQueueWithoutBlocking) {
  auto gate = std::make_shared<GateEncoder::Gate>();
  gate->open = false;
  auto worker = std::make_unique<VideoEncodeWorker>(std::make_unique<GateEncoder>(gate), false);
  ASSERT_TRUE(worker->push(picture(0)));
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered == 1; }));
  }
  // The encoder is stuck on picture 0: the queue takes QUEUE more, the rest
  // are refused at once (a push that waited would never return here).
  int accepted = 0;
  for (std::uint8_t i = 1; i <= 20; ++i) accepted += worker->push(picture(i)) ? 1 : 0;
  EXPECT_EQ(accepted, static_cast<int>(VideoEncodeWorker::QUEUE));
  EXPECT_EQ(worker->dropped(), 20u - VideoEncodeWorker::QUEUE);
  EXPECT_TRUE(worker->take().empty());

  // Once the encoder catches up, what was kept comes out in order.
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  auto done = take_all(*worker, 1 + VideoEncodeWorker::QUEUE);
  ASSERT_EQ(done.size(), 1 + VideoEncodeWorker::QUEUE);
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i]->payload.at(0), i);

  // A worker whose results nobody takes (its done queue full) still stops.
  for (std::uint8_t i = 0; i < 40; ++i) {
    (void)worker->push(picture(i));
    std::this_thread::sleep_for(1ms);
  }
  worker.reset();
}

TEST(VideoEncodeWorker, TheCameraCoderGivesAKeyFrameFirstAndAPreview) {
  auto encoder = zarn_callstream::H264Encoder::create(64, 48, 30);
  ASSERT_TRUE(encoder);
  VideoEncodeWorker worker(camera_picture_encoder(std::move(*encoder)), true);
  std::vector<VideoEncodeWorker::Result> results;
  for (int i = 0; i < 3; ++i) {
    CapturedPicture p{std::vector<std::uint8_t>(64 * 48 * 4, static_cast<std::uint8_t>(40 * i)), 64,
                      48, std::chrono::steady_clock::now()};
    ASSERT_TRUE(worker.push(std::move(p)));
    for (auto& r : take_all(worker, 1)) results.push_back(std::move(r));
  }
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_TRUE(results[0]->key_frame);
  EXPECT_FALSE(results[1]->key_frame);
  ASSERT_TRUE(results[2]->preview);
  EXPECT_EQ(results[2]->preview->width(), 64u);
  EXPECT_FALSE(worker.last_was_key_frame());
}

// The preview of each encoded picture is the captured picture itself: none
// is made drawable until a frame paints it, and then it has the captured
// pixels. Its buffer goes back to the worker for the next capture only when
// the preview goes.
TEST(VideoEncodeWorker, APreviewIsMadeDrawableOnlyWhenPainted) {
  auto gate = std::make_shared<GateEncoder::Gate>();
  VideoEncodeWorker worker(std::make_unique<GateEncoder>(gate), true);
  const std::uint64_t before = CameraPicture::conversions();
  std::vector<std::uint8_t> captured(8 * 6 * 4);
  for (std::size_t i = 0; i < captured.size(); ++i) {
    captured[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 5 + 1);
  }
  std::vector<VideoEncodeWorker::Result> done;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker.push(CapturedPicture{captured, 8, 6, std::chrono::steady_clock::now()}));
    for (auto& r : take_all(worker, 1)) done.push_back(std::move(r));
  }
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(CameraPicture::conversions(), before) << "nothing painted yet";
  EXPECT_TRUE(worker.buffers().take().empty()) << "the previews hold the captures";

  ASSERT_TRUE(done.back() && done.back()->preview);
  const auto image = done.back()->preview->image_for(4, 3);
  ASSERT_TRUE(image);
  EXPECT_EQ(CameraPicture::conversions(), before + 1);
  EXPECT_EQ(done.back()->preview->image(), image) << "made once";
  EXPECT_EQ(done.back()->preview->made_image(), image);
  const auto fresh = zarn_ui::Image::from_rgba(8, 6, captured);
  ASSERT_EQ(image->width(), 8u) << "painted whole";
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(image->argb_at(x, y), fresh->argb_at(x, y));
  }
  done.clear();
  const auto buffer = worker.buffers().take();
  EXPECT_EQ(buffer.size(), captured.size()) << "back for the next capture";
}

// The camera captures I420 planes: they are coded as they are, and the
// preview is those planes, made drawable (at full size, as painted) only
// when a frame paints it, with the pixels the same planes convert to.
TEST(VideoEncodeWorker, AnI420CaptureIsCodedAndPreviewedFromItsPlanes) {
  auto encoder = zarn_callstream::H264Encoder::create(64, 48, 30);
  ASSERT_TRUE(encoder);
  VideoEncodeWorker worker(camera_picture_encoder(std::move(*encoder)), true);
  const std::uint64_t before = CameraPicture::conversions();
  std::vector<std::uint8_t> planes(zarn_callstream::DecodedI420Frame::packed_bytes(64, 48));
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(worker.push(
      CapturedPicture{planes, 64, 48, std::chrono::steady_clock::now(), PictureFormat::i420}));
  auto done = take_all(worker, 1);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0]) << done[0].error().text();
  EXPECT_TRUE(done[0]->key_frame);
  EXPECT_FALSE(done[0]->payload.empty());
  ASSERT_TRUE(done[0]->preview);
  EXPECT_EQ(CameraPicture::conversions(), before) << "nothing painted yet";
  const auto image = done[0]->preview->image();
  ASSERT_TRUE(image);
  const auto want = zarn_callstream::DecodedI420Frame(planes, 64, 48).to_argb();
  ASSERT_EQ(image->width(), 64u);
  ASSERT_EQ(image->height(), 48u);
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) ASSERT_EQ(image->argb_at(x, y), want.argb[y * 64 + x]);
  }
  // Planes of the wrong length are the codec's error, and make no preview.
  planes.pop_back();
  ASSERT_TRUE(worker.push(
      CapturedPicture{planes, 64, 48, std::chrono::steady_clock::now(), PictureFormat::i420}));
  done = take_all(worker, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0]);
}

}  // namespace
}  // namespace chat
