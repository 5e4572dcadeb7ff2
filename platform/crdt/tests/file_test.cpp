#include "crdt/file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing/file_size_limit.hpp"
#include "base/testing/seeds.hpp"

namespace zarn::crdt {
namespace {

namespace fs = std::filesystem;

class DocumentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("crdt_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "workspace.crdt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // A file holding `n` changes, each appended by its own save.
  void make_file(int n) {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f) << f.error().text();
    auto t = *f->doc().put_object(Document::root(), "text", ObjKind::text);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(f->doc().put(Document::root(), "k" + std::to_string(i), Scalar::i64(i)));
      ASSERT_TRUE(f->doc().splice_text(t, 0, 0, "line " + std::to_string(i) + "\n"));
      ASSERT_TRUE(f->save_changes());
    }
  }

  static std::size_t count_keys(const Document& d) {
    std::size_t n = 0;
    auto keys = *d.keys(Document::root());
    for (const auto& k : keys) n += k.starts_with("k");
    return n;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(DocumentFileTest, CreatesSavesAndReopens) {
  OpenReport rep;
  {
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f);
    EXPECT_TRUE(rep.created);
    EXPECT_TRUE(rep.message.empty());
    ASSERT_TRUE(f->doc().put(Document::root(), "a", Scalar::str("x")));
    ASSERT_TRUE(f->save_changes());
    auto size = fs::file_size(path_);
    ASSERT_TRUE(f->save_changes());  // nothing new: nothing written
    EXPECT_EQ(fs::file_size(path_), size);
    // A second process (or handle) cannot open the same file meanwhile.
    auto second = DocumentFile::open(path_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("in use"), std::string::npos);
  }
  auto f = DocumentFile::open(path_, &rep);
  ASSERT_TRUE(f);
  EXPECT_FALSE(rep.created);
  EXPECT_TRUE(rep.message.empty());
  auto v = f->doc().get(Document::root(), "a");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(std::get<Scalar>(**v), Scalar::str("x"));
}

TEST_F(DocumentFileTest, CompactionKeepsEverything) {
  make_file(30);
  std::vector<ChangeHash> heads;
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    heads = f->doc().heads();
    auto before = fs::file_size(path_);
    ASSERT_TRUE(f->compact());
    EXPECT_LE(fs::file_size(path_), before);
    ASSERT_TRUE(f->doc().put(Document::root(), "k-after", Scalar::null()));
    ASSERT_TRUE(f->save_changes());
  }
  write(fs::path(path_.string() + ".tmp"), {1, 2, 3});  // left by an interrupted compaction
  OpenReport rep;
  auto f = DocumentFile::open(path_, &rep);
  ASSERT_TRUE(f);
  EXPECT_TRUE(rep.message.empty()) << rep.message;
  EXPECT_EQ(count_keys(f->doc()), 31u);
  EXPECT_EQ(f->doc().change_count(), 31u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

// Changes that wait for a dependency when the document is saved wait again
// when it is opened; they apply when the dependency comes, and are saved then.
TEST_F(DocumentFileTest, WaitingChangesReopenAndApplyWhenTheirDependencyComes) {
  Document other;
  std::vector<EncodedChange> theirs;
  for (const char* k : {"k-theirs-1", "k-theirs-2"}) {
    ASSERT_TRUE(other.put(Document::root(), k, Scalar::i64(1)));
    other.commit();
    theirs.push_back(other.changes().back());
  }
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->doc().put(Document::root(), "k-mine", Scalar::i64(1)));
    ASSERT_TRUE(f->save_changes());
    ASSERT_TRUE(f->doc().apply_changes(std::span(theirs).subspan(1)));
    ASSERT_EQ(f->doc().waiting_changes(), 1u);
    ASSERT_TRUE(f->doc().put(Document::root(), "k-mine-2", Scalar::i64(1)));
    ASSERT_TRUE(f->save_changes());
    ASSERT_TRUE(f->compact());
    ASSERT_TRUE(f->doc().put(Document::root(), "k-mine-3", Scalar::i64(1)));
    ASSERT_TRUE(f->save_changes());
  }
  for (int round = 0; round < 2; ++round) {
    OpenReport rep;
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_FALSE(rep.set_aside) << rep.message;
    EXPECT_TRUE(rep.message.empty()) << rep.message;
    if (round == 0) {
      EXPECT_EQ(*f->doc().keys(Document::root()),
                (std::vector<std::string>{"k-mine", "k-mine-2", "k-mine-3"}));
      EXPECT_EQ(f->doc().waiting_changes(), 1u);
      ASSERT_TRUE(f->doc().apply_changes(std::span(theirs).first(1)));
      ASSERT_TRUE(f->save_changes());
    }
    EXPECT_EQ(f->doc().waiting_changes(), 0u);
    EXPECT_EQ(f->doc().heads(), [&] {
      Document all = other.fork();
      EXPECT_TRUE(all.merge(f->doc()));
      return all.heads();
    }());
    EXPECT_EQ(
        *f->doc().keys(Document::root()),
        (std::vector<std::string>{"k-mine", "k-mine-2", "k-mine-3", "k-theirs-1", "k-theirs-2"}));
  }
}

TEST_F(DocumentFileTest, TornTailIsDropped) {
  make_file(10);
  auto full = read(path_);
  for (std::size_t cut : {1, 5, 12, 20}) {
    auto bytes = full;
    bytes.resize(bytes.size() - cut);
    write(path_, bytes);
    OpenReport rep;
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_FALSE(rep.set_aside);
    EXPECT_GT(rep.dropped_tail_bytes, 0u);
    EXPECT_NE(rep.message.find("unfinished write"), std::string::npos);
    EXPECT_EQ(count_keys(f->doc()), 9u) << "cut " << cut;
    // The file was cut back to its last whole record; appending works.
    ASSERT_TRUE(f->doc().put(Document::root(), "after", Scalar::null()));
    ASSERT_TRUE(f->save_changes());
    f = std::unexpected(Error{});  // close
    OpenReport again;
    auto g = DocumentFile::open(path_, &again);
    ASSERT_TRUE(g);
    EXPECT_EQ(again.dropped_tail_bytes, 0u);
    EXPECT_TRUE(g->doc().get(Document::root(), "after")->has_value());
  }
}

// A damaged file is moved aside with a clear message, never overwritten and
// never read as a shorter document.
TEST_F(DocumentFileTest, DamagedFileIsSetAside) {
  make_file(10);
  const auto good = read(path_);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* says;
  };
  std::vector<Case> cases = {
      {"byte in the snapshot", [](auto& b) { b[30] ^= 0x80; }, "checksum mismatch"},
      {"length of the snapshot", [](auto& b) { b[17] ^= 0x01; }, "checksum mismatch"},
      {"header cut to 12 bytes", [](auto& b) { b.resize(12); }, "cut short inside its header"},
      {"header cut to 5 bytes", [](auto& b) { b.resize(5); }, "cut short inside its header"},
      {"emptied", [](auto& b) { b.clear(); }, "not a document file"},
      {"header without records", [](auto& b) { b.resize(16); }, "cut short inside its snapshot"},
      {"unknown version",
       [](auto& b) {
         // A well-formed header of a version this build does not know.
         b[8] = 7;
         auto c = static_cast<std::uint32_t>(crc32(0, b.data(), 12));
         for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(c >> (8 * i));
       },
       "unsupported version"},
      {"not a document", [](auto& b) { b[0] = 'X'; }, "not a document file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto bytes = good;
    c.damage(bytes);
    write(path_, bytes);
    OpenReport rep;
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f) << c.what;
    ASSERT_TRUE(rep.set_aside) << c.what;
    EXPECT_NE(rep.message.find("could not be read"), std::string::npos) << rep.message;
    EXPECT_NE(rep.message.find(c.says), std::string::npos) << rep.message;
    EXPECT_NE(rep.message.find(rep.set_aside->string()), std::string::npos);
    EXPECT_EQ(read(*rep.set_aside), bytes) << c.what;  // kept as it was
    EXPECT_EQ(count_keys(f->doc()), 0u) << c.what;
  }
}

// Anything but a regular file at the document's name, or at its lock's, is
// never waited on: it is moved aside like a damaged file (nothing it holds
// is lost), a new document starts, and it saves and reopens as any other.
TEST_F(DocumentFileTest, NotARegularFileInPlaceIsSetAsideWithoutBlocking) {
  ::alarm(60);  // an open that blocks ends the test program instead of hanging it
  struct Case {
    const char* what;
    const char* name;  // the document's, or its lock's
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"FIFO", "workspace.crdt", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "a FIFO"},
      {"folder", "workspace.crdt", [](const fs::path& p) { fs::create_directories(p / "keep"); },
       "a folder"},
      {"device", "workspace.crdt", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "a device"},
      {"FIFO lock", "workspace.crdt.lock",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, nullptr},
      {"folder lock", "workspace.crdt.lock", [](const fs::path& p) { fs::create_directories(p); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make(dir_ / c.name);
    {
      OpenReport rep;
      auto f = DocumentFile::open(path_, &rep);
      ASSERT_TRUE(f) << f.error().text();
      if (c.says != nullptr) {
        ASSERT_TRUE(rep.set_aside);
        EXPECT_NE(rep.message.find(c.says), std::string::npos) << rep.message;
        EXPECT_FALSE(fs::is_regular_file(*rep.set_aside));  // moved, not replaced
      }
      ASSERT_TRUE(f->doc().put(Document::root(), "k0", Scalar::i64(0)));
      ASSERT_TRUE(f->save_changes());
    }
    auto again = DocumentFile::open(path_);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(count_keys(again->doc()), 1u);
  }
  // A FIFO left at the compaction's temporary name is not written through.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->doc().put(Document::root(), "k0", Scalar::i64(0)));
    ASSERT_EQ(::mkfifo((dir_ / "workspace.crdt.tmp").c_str(), 0644), 0);
    ASSERT_TRUE(f->compact());
  }
  auto f = DocumentFile::open(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ(count_keys(f->doc()), 1u);
  ::alarm(0);
}

// A second open of a file in use says so at once, in the report too.
TEST_F(DocumentFileTest, ASecondOpenIsToldTheFileIsInUse) {
  auto first = DocumentFile::open(path_);
  ASSERT_TRUE(first);
  OpenReport rep;
  auto second = DocumentFile::open(path_, &rep);
  ASSERT_FALSE(second);
  EXPECT_TRUE(rep.in_use);
  EXPECT_NE(second.error().text().find("in use by another process"), std::string::npos);
}

// A write that fails (the file system full, here a file size limit) leaves
// nothing of itself in the file and counts nothing as saved: the same
// changes are written again once there is room, and a reopen holds them all.
// Bytes a failed write left behind (when cutting them off failed too) are cut
// off before the next append, so no record ever follows a half one.
TEST_F(DocumentFileTest, AFailedAppendIsWrittenAgainAndNothingIsCountedSaved) {
  make_file(3);
  zarn::testing::FileSizeLimit limit;
  ASSERT_TRUE(limit.ok());
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->all_saved());
    const auto size = fs::file_size(path_);
    // Room for part of the next record only.
    ASSERT_TRUE(limit.set(size + 40));
    for (int i = 3; i < 6; ++i) {
      ASSERT_TRUE(f->doc().put(Document::root(), "k" + std::to_string(i),
                               Scalar::str(std::string(200, 'x'))));
      auto r = f->save_changes();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Errc::io);
      EXPECT_FALSE(f->all_saved());
      EXPECT_EQ(fs::file_size(path_), size);  // nothing of the failed write stays
    }
    ASSERT_TRUE(limit.lift());
    // Junk after the last whole record, as a failed write whose cut failed
    // would leave: cut off by the next append.
    {
      std::ofstream out(path_, std::ios::binary | std::ios::app);
      out << "half a record";
    }
    ASSERT_TRUE(f->save_changes());
    EXPECT_TRUE(f->all_saved());
  }
  OpenReport rep;
  auto f = DocumentFile::open(path_, &rep);
  ASSERT_TRUE(f);
  EXPECT_EQ(rep.dropped_tail_bytes, 0u) << rep.message;
  EXPECT_FALSE(rep.set_aside);
  EXPECT_EQ(count_keys(f->doc()), 6u);
}

// Saves whose appends run on the file's writer thread, over random edits,
// some made while an append is in flight: the file ends byte for byte as
// one written by waiting saves of the same changes, and reopens to the
// whole document.
TEST_F(DocumentFileTest, AppendsOnTheWriterWriteWhatWaitingSavesWrite) {
  const fs::path other = dir_ / "waited.crdt";
  auto f = DocumentFile::open(path_);
  auto g = DocumentFile::open(other);
  ASSERT_TRUE(f && g);
  std::mt19937_64 rng(7);
  auto t = *f->doc().put_object(Document::root(), "text", ObjKind::text);
  auto l = *f->doc().put_object(Document::root(), "list", ObjKind::list);
  std::size_t started = 0;
  for (int step = 0; step < 400; ++step) {
    Document& d = f->doc();
    const std::size_t n = *d.length(t);
    const std::size_t pos = rng() % (n + 1);
    const std::size_t del = rng() % 4 == 0 ? std::min<std::size_t>(n - pos, rng() % 5) : 0;
    ASSERT_TRUE(d.splice_text(t, pos, del, step % 7 == 0 ? std::string(5000, 'p') : "ab\xc3\xa9"));
    ASSERT_TRUE(d.insert(l, 0, Scalar::i64(step)));
    if (rng() % 3 == 0) d.commit();
    switch (rng() % 4) {
      case 0:
        started += f->start_save();
        break;
      case 1:
        if (auto r = f->finish_save()) {
          ASSERT_TRUE(*r) << r->error().text();
        }
        break;
      case 2:
        if (auto r = f->finish_save(true)) {
          ASSERT_TRUE(*r) << r->error().text();
        }
        break;
      default:
        break;  // an edit while the append may still run
    }
  }
  EXPECT_GT(started, 20u);
  while (!f->all_saved()) {
    if (auto r = f->finish_save(true)) {
      ASSERT_TRUE(*r);
    }
    f->start_save();
  }
  EXPECT_FALSE(f->saving());
  ASSERT_TRUE(g->doc().apply_changes(f->doc().changes()));
  ASSERT_TRUE(g->save_changes());
  EXPECT_EQ(read(path_), read(other));
  const auto text = *f->doc().text(t);
  const auto heads = f->doc().heads();
  f = fail(Errc::io, "closed");
  auto reopened = DocumentFile::open(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->doc().heads(), heads);
  auto again = reopened->doc().get(Document::root(), "text");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(reopened->doc().text(std::get<ObjRef>(**again).id), text);
}

// Closing the file (the program ending) while an append is in flight
// leaves what it was handed whole in the file; saving or compacting then
// (what the program does on exit) lets it end first and loses nothing.
TEST_F(DocumentFileTest, ClosingOrCompactingDuringAnAppendLosesNothing) {
  for (int how = 0; how < 3; ++how) {
    fs::remove(path_);
    std::vector<ChangeHash> handed, heads;
    {
      auto f = DocumentFile::open(path_);
      ASSERT_TRUE(f);
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(f->doc().put(Document::root(), "k" + std::to_string(i),
                                 Scalar::str(std::string(4000, 'a' + static_cast<char>(i % 26)))));
        if (f->start_save()) handed = f->doc().heads();
      }
      ASSERT_TRUE(f->saving());
      if (how == 1) {
        ASSERT_TRUE(f->save_changes());
      } else if (how == 2) {
        ASSERT_TRUE(f->compact());
      }
      heads = how == 0 ? handed : f->doc().heads();
    }
    OpenReport rep;
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f);
    EXPECT_EQ(rep.dropped_tail_bytes, 0u) << how;
    EXPECT_EQ(f->doc().heads(), heads) << how;
    EXPECT_EQ(count_keys(f->doc()), how == 0 ? 1u : 50u) << how;
  }
}

// An append that fails on the writer (here a file size limit) is reported
// when its end is taken, leaves nothing of itself in the file, counts
// nothing as saved, and is written again by the next save.
TEST_F(DocumentFileTest, AFailedAppendOnTheWriterIsReportedAndWrittenAgain) {
  make_file(2);
  zarn::testing::FileSizeLimit limit;
  ASSERT_TRUE(limit.ok());
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    const auto size = fs::file_size(path_);
    ASSERT_TRUE(limit.set(size + 40));
    ASSERT_TRUE(f->doc().put(Document::root(), "k2", Scalar::str(std::string(300, 'x'))));
    ASSERT_TRUE(f->start_save());
    auto r = f->finish_save(true);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code, Errc::io);
    EXPECT_FALSE(f->all_saved());
    EXPECT_EQ(fs::file_size(path_), size);
    ASSERT_TRUE(limit.lift());
    ASSERT_TRUE(f->start_save());
    r = f->finish_save(true);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(f->all_saved());
    EXPECT_FALSE(f->finish_save());  // nothing more under way
  }
  auto f = DocumentFile::open(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ(count_keys(f->doc()), 3u);
}

// A power loss can leave junk or zeros after the last record, and a damaged
// record ends what can be trusted: every whole record before it is kept, the
// file as it was is copied aside, and the document goes on from there.
TEST_F(DocumentFileTest, RecordsBeforeADamagedEndAreKept) {
  make_file(10);
  const auto good = read(path_);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::size_t keys;
  };
  const std::vector<Case> cases = {
      {"4 KB of zeros appended", [](auto& b) { b.resize(b.size() + 4096, 0); }, 10},
      {"9 bytes of junk appended",
       [](auto& b) {
         for (int i = 0; i < 9; ++i) b.push_back(static_cast<std::uint8_t>(0xA5 + i));
       },
       10},
      {"byte in the last record", [](auto& b) { b[b.size() - 6] ^= 0x10; }, 9},
      {"byte in the middle", [](auto& b) { b[b.size() / 2] ^= 0x01; }, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto bytes = good;
    c.damage(bytes);
    write(path_, bytes);
    OpenReport rep;
    std::size_t keys = 0;
    {
      auto f = DocumentFile::open(path_, &rep);
      ASSERT_TRUE(f) << c.what << ": " << f.error().text();
      ASSERT_TRUE(rep.set_aside) << c.what;
      EXPECT_EQ(read(*rep.set_aside), bytes) << c.what;  // the file as it was
      EXPECT_NE(rep.message.find(std::to_string(rep.dropped_tail_bytes) + " bytes"),
                std::string::npos)
          << rep.message;
      keys = count_keys(f->doc());
      if (c.keys != 0) {
        EXPECT_EQ(keys, c.keys) << c.what;
      }
      EXPECT_GT(keys, 0u) << c.what << ": the snapshot and the records before are kept";
      ASSERT_TRUE(f->doc().put(Document::root(), "k-after", Scalar::null()));
      ASSERT_TRUE(f->save_changes());
    }
    OpenReport again;
    auto g = DocumentFile::open(path_, &again);
    ASSERT_TRUE(g);
    EXPECT_TRUE(again.message.empty()) << again.message;
    EXPECT_EQ(count_keys(g->doc()), keys + 1) << c.what;
  }
}

// The snapshot is only ever written through a temporary file and a rename:
// a file cut inside it is damaged, not new, and is kept as it was.
TEST_F(DocumentFileTest, EveryCutInsideTheSnapshotIsSetAside) {
  make_file(1);
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->compact());
  }
  const auto good = read(path_);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::vector<std::uint8_t> bytes(good.begin(), good.begin() + static_cast<long>(cut));
    write(path_, bytes);
    OpenReport rep;
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f) << cut;
    EXPECT_FALSE(rep.created) << cut;
    ASSERT_TRUE(rep.set_aside) << cut;
    EXPECT_EQ(read(*rep.set_aside), bytes) << cut;
    EXPECT_NE(rep.message.find("could not be read"), std::string::npos) << rep.message;
  }
}

// A saved form whose state and checksums hold but whose history does not
// decode (a hostile or miswritten file): it opens with its content, and every
// call that needs the older history reports the damage as an error instead
// of stopping the program.
TEST_F(DocumentFileTest, AHistoryThatDoesNotDecodeIsReportedOnFirstUse) {
  make_file(3);
  {
    auto f = DocumentFile::open(path_);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->compact());
  }
  auto bytes = read(path_);
  // header | record head | saved form | crc; the saved form ends with the
  // SHA-256 of what comes before it. Damage one byte at a time from the end
  // (where the history lies), resealing the hash and the checksum, until the
  // state still loads but the history does not decode.
  const std::size_t at = 16 + 9;
  const std::size_t len = bytes.size() - at - 4;
  const std::vector<std::uint8_t> good(bytes.begin() + at,
                                       bytes.begin() + static_cast<long>(at + len));
  auto seal = [](std::vector<std::uint8_t>& saved) {
    const auto sum = zarn::sha256(std::span(saved).first(saved.size() - 32));
    std::copy(sum.begin(), sum.end(), saved.end() - 32);
  };
  std::vector<std::uint8_t> saved;
  bool found = false;
  for (std::size_t i = good.size() - 33; i > 5 && !found; --i) {
    saved = good;
    saved[i] ^= 0x5a;
    seal(saved);
    auto d = Document::load(saved);
    found = d && !d->check_history();
  }
  ASSERT_TRUE(found) << "no byte of the history damages only the history";
  std::copy(saved.begin(), saved.end(), bytes.begin() + at);
  const auto c =
      static_cast<std::uint32_t>(crc32(0, saved.data(), static_cast<uInt>(saved.size())));
  for (int i = 0; i < 4; ++i)
    bytes[at + len + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c >> (8 * i));
  write(path_, bytes);

  auto damaged = [](const auto& r) {
    return !r && r.error().text().find("saved history") != std::string::npos;
  };
  // Changes made elsewhere: one new to the file, and one that follows it.
  Document other;
  ASSERT_TRUE(other.put(Document::root(), "elsewhere", Scalar::i64(1)));
  other.commit();
  ASSERT_TRUE(other.put(Document::root(), "elsewhere", Scalar::i64(2)));
  other.commit();
  const auto theirs = other.changes();
  ASSERT_EQ(theirs.size(), 2u);

  OpenReport rep;
  auto f = DocumentFile::open(path_, &rep);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(rep.set_aside);
  EXPECT_TRUE(rep.message.empty()) << rep.message;
  Document& doc = f->doc();
  EXPECT_EQ(count_keys(doc), 3u);
  EXPECT_EQ(*doc.text(std::get<ObjRef>(**doc.get(Document::root(), "text")).id),
            "line 2\nline 1\nline 0\n");
  const auto at_open = doc.committed_heads();

  // Writing and saving go on; what changed since the open needs no history.
  ASSERT_TRUE(doc.put(Document::root(), "k3", Scalar::i64(3)));
  ASSERT_TRUE(f->save_changes());
  auto since = doc.changed_since(at_open);
  ASSERT_TRUE(since) << since.error().text();
  EXPECT_TRUE(since->contains(Document::root()));

  // What needs the older changes says the history is damaged, every time.
  EXPECT_TRUE(damaged(doc.check_history()));
  EXPECT_TRUE(damaged(doc.check_history()));
  EXPECT_TRUE(damaged(doc.changed_objects({}, doc.committed_heads())));
  EXPECT_TRUE(damaged(doc.fork_at(at_open)));
  // A change that follows one the file does not hold cannot be placed
  // without the history: refused, nothing applied.
  EXPECT_TRUE(damaged(doc.apply_changes(std::span(theirs).subspan(1))));
  EXPECT_EQ(doc.waiting_changes(), 0u);
  // The lists of changes hold only what this copy made since the open.
  EXPECT_EQ(doc.changes().size(), 1u);
  EXPECT_EQ(doc.changes_from(0).size(), 1u);

  // Compaction keeps the saved history as it was, and the content reopens.
  ASSERT_TRUE(f->compact());
  f = std::unexpected(Error{});
  auto again = DocumentFile::open(path_, &rep);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(rep.set_aside);
  EXPECT_EQ(count_keys(again->doc()), 4u);
  EXPECT_TRUE(damaged(again->doc().check_history()));
}

// A child process commits and saves changes and reports each saved one; it is
// killed at random moments. Every reopen must succeed and hold every change
// reported saved. A fixed number of rounds (fewer under the sanitizers);
// ZARN_TEST_SEEDS=<n> runs more.
#ifdef ZARN_SANITIZE
constexpr int kKillRounds = 20;
#else
constexpr int kKillRounds = 60;
#endif

TEST_F(DocumentFileTest, SurvivesKillAtRandomMoments) {
  std::mt19937_64 rng(12345);
  std::vector<std::uint64_t> saved;
  const int rounds = zarn::testing::seed_count(kKillRounds);
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto f = DocumentFile::open(path_);
      if (!f) ::_exit(3);
      auto& d = f->doc();
      auto t = d.get(Document::root(), "log");
      ObjId text;
      if (t && *t && std::holds_alternative<ObjRef>(**t)) {
        text = std::get<ObjRef>(**t).id;
      } else {
        text = *d.put_object(Document::root(), "log", ObjKind::text);
      }
      const std::uint64_t ready = ~std::uint64_t{0};
      if (::write(fds[1], &ready, sizeof ready) != sizeof ready) ::_exit(6);
      for (std::uint64_t n = 0;; ++n) {
        std::uint64_t key = static_cast<std::uint64_t>(round) * 1'000'000 + n;
        if (!d.put(Document::root(), "k" + std::to_string(key), Scalar::u64(key))) ::_exit(4);
        if (!d.splice_text(text, 0, 0, std::to_string(key) + " ")) ::_exit(4);
        if (!f->save_changes()) ::_exit(5);
        if (::write(fds[1], &key, sizeof key) != sizeof key) ::_exit(6);
        if (n % 40 == 39 && !f->compact()) ::_exit(7);
      }
    }
    ::close(fds[1]);
    // Kill at a random moment once the child has opened the file.
    std::uint64_t first = 0;
    ASSERT_EQ(::read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    // Every third round also waits for a first saved change, so that the
    // check below always has reported changes to look for, however slow the
    // machine is.
    if (round % 3 == 0) {
      std::uint64_t key = 0;
      ASSERT_EQ(::read(fds[0], &key, sizeof key), static_cast<ssize_t>(sizeof key));
      saved.push_back(key);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    std::uint64_t key;
    while (::read(fds[0], &key, sizeof key) == sizeof key) saved.push_back(key);
    ::close(fds[0]);

    OpenReport rep;
    auto f = DocumentFile::open(path_, &rep);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE(rep.set_aside) << rep.message;
    for (auto k : saved) {
      auto v = f->doc().get(Document::root(), "k" + std::to_string(k));
      ASSERT_TRUE(v && *v) << "change " << k << " was reported saved but is missing";
    }
  }
  EXPECT_GT(saved.size(), 0u);
  RecordProperty("saved_changes", std::to_string(saved.size()));
  RecordProperty("rounds", std::to_string(rounds));
}

}  // namespace
}  // namespace zarn::crdt
