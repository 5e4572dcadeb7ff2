// A running copy and its data folder: a full file system loses nothing the
// copy reported saved, and a second copy on a folder another copy holds is
// told so and writes nothing there.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "exchange_driver.hpp"

namespace chat::exchange {
namespace {

const std::string kGeneral = "c_general";

// Every file below `dir` with its content, but the document file (which its
// owner may append to any time).
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "workspace.crdt") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

// Fills the file system holding `dir` until it has no room left.
void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(64 * 1024, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  // The last partial block.
  out.clear();
  for (int i = 0; i < 4096 && out.put('f'); ++i) out.flush();
}

// A 2 MiB tmpfs mounted at a path for one test.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// "SAVED owned 0 0 -": everything the copy holds is in its file.
bool all_saved(CallPeer& p) {
  return p.ask("saved", kAnswer) == "SAVED owned 0 0 -";
}

TEST(DataFolder, AFullFileSystemLosesNothingReportedSaved) {
  Copies copies("full");
  const fs::path dir = copies.dir("full");
  SmallFileSystem small(dir);
  if (!small.mounted()) {
    GTEST_SKIP() << "a 2 MiB tmpfs cannot be mounted here (" << small.why()
                 << "); mounting needs root";
  }
  CallPeer* p = &copies.start("full");
  ASSERT_TRUE(p->ask("ticket", kAnswer).starts_with("TICKET "));
  ASSERT_TRUE(wait_for([&] { return all_saved(*p); }, 20s));
  fill(dir / "filler");

  // Sends while the disk is full: each is reported saved or not; the copy
  // says saving fails, with the system's reason.
  std::set<std::string> reported_saved;
  bool told_failing = false;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "m_full_" + std::to_string(i);
    ASSERT_EQ(p->ask("send " + kGeneral + " " + id + " " + std::string(300, 'a' + i % 26), kAnswer),
              "OK");
    const std::string s = p->ask("saved", kAnswer);
    if (s == "SAVED owned 0 0 -") reported_saved.insert(id);
    if (s.starts_with("SAVED owned 1 1 Changes are not being saved: ") &&
        s.find("No space left on device") != std::string::npos) {
      told_failing = true;
    }
  }
  EXPECT_TRUE(told_failing);
  // Killed while the disk is still full: what was reported saved is there.
  copies.kill("full");
  p = &copies.start("full");
  {
    const auto shown = show(*p, kGeneral);
    for (const std::string& id : reported_saved) EXPECT_TRUE(find(shown, id)) << id;
  }
  // Sends while full, then the room comes back: they are written without
  // being sent again, and a restart holds every one.
  std::vector<std::string> later;
  for (int i = 0; i < 10; ++i) {
    later.push_back("m_later_" + std::to_string(i));
    ASSERT_EQ(
        p->ask("send " + kGeneral + " " + later.back() + " later " + std::to_string(i), kAnswer),
        "OK");
  }
  EXPECT_TRUE(p->ask("saved", kAnswer).starts_with("SAVED owned 1 1 Changes are not being saved"));
  fs::remove(dir / "filler");
  ASSERT_TRUE(wait_for([&] { return all_saved(*p); }, 20s));
  copies.kill("full");
  p = &copies.start("full");
  const auto shown = show(*p, kGeneral);
  for (const std::string& id : later) EXPECT_TRUE(find(shown, id)) << id;
  for (const std::string& id : reported_saved) EXPECT_TRUE(find(shown, id)) << id;
  EXPECT_EQ(p->ask("check", kAnswer), "CHECK ok kept");
  std::printf("%zu of 30 sends reported saved while the disk was full\n", reported_saved.size());
}

TEST(DataFolder, ASecondCopyOnAHeldFolderIsToldAndWritesNothing) {
  Copies copies("second");
  CallPeer& owner = copies.start("owner");
  ASSERT_TRUE(owner.ask("ticket", kAnswer).starts_with("TICKET "));
  ASSERT_EQ(owner.ask("send " + kGeneral + " m_owner from the owner", kAnswer), "OK");
  ASSERT_TRUE(wait_for([&] { return all_saved(owner); }, 20s));
  const auto before = files_in(copies.dir("owner"));
  const std::string owner_id = id_of(owner);

  CallPeer& second = copies.start_at("second", copies.dir("owner"), {"owner"});
  EXPECT_EQ(second.ask("saved", kAnswer),
            "SAVED in-use 0 1 This data folder is in use by another copy of zarn-chat: changes "
            "here are not saved");
  EXPECT_EQ(second.ask("ticket", kAnswer), "TICKET -");  // no exchange under the owner's key
  EXPECT_EQ(id_of(second), owner_id);                    // the same person
  ASSERT_EQ(second.ask("send " + kGeneral + " m_second from the second copy", kAnswer), "OK");
  EXPECT_TRUE(second.ask("saved", kAnswer).starts_with("SAVED in-use 0 1 "));
  copies.stop("second");
  EXPECT_EQ(files_in(copies.dir("owner")), before);

  copies.stop("owner");
  CallPeer& again = copies.start("owner");
  const auto shown = show(again, kGeneral);
  EXPECT_TRUE(find(shown, "m_owner"));
  EXPECT_FALSE(find(shown, "m_second"));
}

}  // namespace
}  // namespace chat::exchange
