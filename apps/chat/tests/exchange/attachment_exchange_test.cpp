// Attachments between copies in processes of their own: the bytes of an
// image or file shared in one copy reach another that shows the message,
// asked for over the document exchange; a copy that has nobody to ask says
// so and asks again when the copy that has them comes back.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "exchange_driver.hpp"
#include "ui/offscreen.hpp"

namespace chat::exchange {
namespace {

const std::string kGeneral = "c_general";
constexpr auto kArrival = 60s;

void first_start(Copies& copies, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    CallPeer& p = copies.start(name);
    ASSERT_TRUE(p.running());
    ASSERT_TRUE(p.ask("ticket", kAnswer).starts_with("TICKET ")) << name;
    copies.stop(name);
  }
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A PNG of w x h with a pattern in it.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h) {
  zarn_ui::Pixels px;
  px.width = w;
  px.height = h;
  px.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.rgba.size(); ++i) {
    px.rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 7) ^ (i >> 9));
  }
  return zarn_ui::encode_png(px);
}

std::string shared(CallPeer& p, const std::string& id, const fs::path& file) {
  const std::string a = p.ask("share " + kGeneral + " " + id + " " + file.string(), kAnswer);
  return a.starts_with("SHARED ") ? a.substr(7) : "";
}

std::string tile(CallPeer& p, const std::string& blob) {
  return p.ask("tile " + blob, kAnswer);
}

bool has_message(CallPeer& p, const std::string& id) {
  return wait_for([&] { return find(show(p, kGeneral), id).has_value(); }, kArrival);
}

// The blob's file in a copy's store: where the data directory keeps it.
fs::path blob_file(const Copies& copies, const std::string& name, const std::string& blob) {
  return copies.dir(name) / "blobs" / blob.substr(0, 2) / blob.substr(2);
}

TEST(AttachmentExchange, AnImageAndALargeFileSharedInOneCopyReachTheOther) {
  Copies copies("attach");
  first_start(copies, {"a", "b"});
  copies.start("a", {"b"});
  copies.start("b", {"a"});
  CallPeer& a = copies["a"];
  CallPeer& b = copies["b"];
  ASSERT_TRUE(wait_for([&] { return connected(a) == 1 && connected(b) == 1; }, kArrival));

  const auto picture = png(320, 200);
  write_file(copies.dir("a") / "picture.png", picture);
  const std::string image = shared(a, "m_img", copies.dir("a") / "picture.png");
  ASSERT_EQ(image, zarn::hex_lower(zarn::sha256(picture)));
  EXPECT_TRUE(wait_for([&] { return tile(a, image) == "TILE ready 320x200"; }, kArrival));
  ASSERT_TRUE(has_message(b, "m_img"));
  // B's tile asks A for the bytes and ends up showing the picture.
  std::string shown;
  ASSERT_TRUE(wait_for([&] { return (shown = tile(b, image)) == "TILE ready 320x200"; }, kArrival))
      << shown;
  EXPECT_EQ(read_file(blob_file(copies, "b", image)), picture);

  // A file of 20 MB, in many chunks.
  std::vector<std::uint8_t> big(20u << 20);
  std::uint32_t x = 12345;
  for (auto& byte : big) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  write_file(copies.dir("a") / "big.bin", big);
  const std::string file = shared(a, "m_file", copies.dir("a") / "big.bin");
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(has_message(b, "m_file"));
  ASSERT_TRUE(
      wait_for([&] { return b.ask("blob " + file, kAnswer) == "BLOB 20971520"; }, kArrival));
  EXPECT_EQ(read_file(blob_file(copies, "b", file)), big);

  // Bytes A holds that no message names are not given: B's tile says they
  // are nowhere to be had, and B stores nothing.
  write_file(copies.dir("a") / "private.png", png(16, 16));
  const std::string stored = a.ask("store " + (copies.dir("a") / "private.png").string(), kAnswer);
  ASSERT_TRUE(stored.starts_with("STORED "));
  const std::string secret = stored.substr(7);
  EXPECT_TRUE(
      wait_for([&] { return tile(b, secret) == "TILE Shared image unavailable"; }, kArrival));
  EXPECT_EQ(b.ask("blob " + secret, kAnswer), "BLOB -");
  EXPECT_FALSE(fs::exists(blob_file(copies, "b", secret)));
}

TEST(AttachmentExchange, WithTheSharingCopyAwayTheImageIsUnavailableUntilItComesBack) {
  Copies copies("attach_away");
  first_start(copies, {"a", "b"});
  copies.start("a", {"b"});
  copies.start("b", {"a"});
  ASSERT_TRUE(wait_for([&] { return connected(copies["a"]) == 1; }, kArrival));

  const auto picture = png(64, 48);
  write_file(copies.dir("a") / "away.png", picture);
  const std::string image = shared(copies["a"], "m_away", copies.dir("a") / "away.png");
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(has_message(copies["b"], "m_away"));
  // A leaves before B's tile asked for the bytes.
  copies.stop("a");
  CallPeer& b = copies["b"];
  ASSERT_TRUE(wait_for([&] { return connected(b) == 0; }, kArrival));
  EXPECT_EQ(tile(b, image), "TILE Shared image unavailable");
  EXPECT_FALSE(fs::exists(blob_file(copies, "b", image)));

  // A comes back: B asks it without being told to, and the picture shows.
  copies.start("a", {"b"});
  std::string shown;
  ASSERT_TRUE(wait_for([&] { return (shown = tile(b, image)) == "TILE ready 64x48"; }, kArrival))
      << shown;
  EXPECT_EQ(read_file(blob_file(copies, "b", image)), picture);
}

}  // namespace
}  // namespace chat::exchange
