/*
 * Tests the blob store through the process-wide put, get and state calls and through
 * zdoc::FsBlobStore directly: content ids, round trips from many threads, the files' layout and
 * modes, size and count limits, recovery from damaged files, the order of states during a write,
 * refusal of malformed ids, checked puts, eviction, read-only stores and the default root. Each
 * BlobStoreTest gets a fresh temporary directory, and its "blobs" subdirectory is the store root.
 * TearDown clears the process-wide store, so a store one test installs with set_store is never
 * seen by the next. Several stores made with make() on the same root share the files, which the
 * reopen and read-only checks rely on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "blobstore/blobstore.hpp"

namespace fs = std::filesystem;
using namespace zdoc::blobstore;

namespace {

// Keeps the low byte of each 32-bit draw, so a given seed gives the same bytes on every run.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class BlobStoreTest : public ::testing::Test {
 protected:
  // Runs after every test, including ones that never called set_store.
  void TearDown() override { set_store(nullptr); }
  // The settings the program uses, unless a test needs smaller ones.
  std::shared_ptr<zdoc::FsBlobStore> make(std::uint64_t max_blob = 33554432,
                                          std::uint64_t budget = 268435456,
                                          std::uint32_t max_blobs = 16384, std::uint32_t grace = 0,
                                          std::uint8_t flags = 0) {
    // The fourth argument is always 8192; make() gives tests no way to change it.
    return std::make_shared<zdoc::FsBlobStore>(root_, max_blob, budget, 8192, max_blobs, grace,
                                               flags);
  }
  // The layout the tests expect: the first two id characters name a subdirectory and the other 62
  // the file, e.g. "ba7816..." gives root_/ba/7816....
  fs::path file_of(const BlobId& id) { return root_ / id.substr(0, 2) / id.substr(2); }

  // `get`, which must answer within a second. A read stuck on a FIFO at
  // `file` is released by opening it for writing, and the test fails.
  static std::optional<Bytes> get_within_a_second(const BlobId& id, const fs::path& file) {
    // get runs on a thread of its own (launch::async), so a read blocked on a FIFO cannot stop the
    // test thread from timing out.
    auto answer = std::async(std::launch::async, [id] { return get(id); });
    if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "get did not answer within a second";
      // A non-blocking open for writing succeeds only while a reader has the FIFO open; opening
      // and closing it lets a reader blocked in open go on and then see end of file.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      fs::remove(file);  // so that the rest of the test does not wait as well
    }
    // Waits for the thread in every case; the release above is what keeps this from waiting
    // forever.
    return answer.get();
  }

  // The store is left to create root_; the test at 280 checks the mode it gets, and the one at 394
  // writes into root_'s parent.
  zarn::testing::TempDir dir_{"blobstore"};
  fs::path root_ = dir_ / "blobs";
};

}  // namespace

// "../../../../etc/passwd" is 22 characters, so with 42 more it has the full 64 and is refused
// only for not being hex; 63 and 65 are refused for length.
TEST(BlobId, IsTheLowercaseSha256AndOnlyHexIdsParse) {
  EXPECT_EQ(blob_id_of(text_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(blob_id_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_EQ(parse_blob_id(upper), blob_id_of(text_bytes("abc")));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                          "../../../../etc/passwd" + std::string(42, 'a'), std::string()}) {
    EXPECT_EQ(parse_blob_id(bad), std::nullopt) << bad;
  }
}

// Each of the 8 threads puts 24 blobs of its own and the same 24 shared blobs (seed 1000), so
// identical puts race against each other.
TEST_F(BlobStoreTest, RoundTripsRandomBlobsFromManyThreadsAtOnce) {
  set_store(make());
  constexpr int kThreads = 8;
  constexpr int kBlobs = 24;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::mt19937 rng(t);
      std::mt19937 shared_rng(1000);  // every thread also puts the same blobs
      for (int i = 0; i < kBlobs; ++i) {
        // Sizes run from 0 to 69999, so an empty blob can come up too.
        Bytes mine = random_bytes(rng, rng() % 70000);
        // Shared blobs are 1000 to 1023 bytes, one size per i.
        Bytes common = random_bytes(shared_rng, 1000 + i);
        for (const Bytes* bytes : {&mine, &common}) {
          auto id = put(*bytes);
          // Failures are counted in an atomic rather than reported from the worker threads; the
          // test thread checks the total after join.
          if (!id || id->size() != 64 || *id != blob_id_of(*bytes)) {
            ++failures;
            continue;
          }
          auto back = get(*id);
          if (!back || *back != *bytes || state(*id) != present) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto fs_store = std::static_pointer_cast<zdoc::FsBlobStore>(store());
  // 8 x 24 blobs of their own plus the 24 shared ones counted once: 216.
  EXPECT_EQ(fs_store->stored_blobs(), std::size_t{kThreads * kBlobs + kBlobs});

  // A second store on the same root finds every blob and its size again.
  auto reopened = make();
  // A new store on the same root finds its counts from the files alone.
  EXPECT_EQ(reopened->stored_blobs(), fs_store->stored_blobs());
  EXPECT_EQ(reopened->stored_bytes(), fs_store->stored_bytes());
}

TEST_F(BlobStoreTest, StoresFilesPrivatelyUnderTheShardedId) {
  auto s = make();
  auto id = s->put(text_bytes("hello")).value();
  struct stat st {};
  ASSERT_EQ(::stat(file_of(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the blob itself: no temporary file is left behind.
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Exactly one regular file under the root: any leftover file from writing would make a second.
  EXPECT_EQ(files, std::vector<fs::path>{file_of(id)});
  // The empty blob is a blob too.
  auto empty = s->put({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(s->get(*empty), Bytes{});
}

TEST_F(BlobStoreTest, RefusesBlobsOverTheLimitsAndCountsEachBlobOnce) {
  // 1000 bytes per blob, 2500 in all, at most 3 blobs.
  auto s = make(/*max_blob=*/1000, /*budget=*/2500, /*max_blobs=*/3);
  std::mt19937 rng(5);
  Bytes at_limit = random_bytes(rng, 1000);
  Bytes over = random_bytes(rng, 1001);
  EXPECT_EQ(s->put(over).error().code, Errc::too_large);
  EXPECT_EQ(s->stored_blobs(), 0u);
  // A refused blob leaves no file at its sharded path.
  EXPECT_FALSE(fs::exists(root_ / blob_id_of(over).substr(0, 2) / blob_id_of(over).substr(2)));

  ASSERT_TRUE(s->put(at_limit).has_value());
  ASSERT_TRUE(s->put(at_limit).has_value());  // the same bytes again take no room
  // The duplicate put above added nothing: still one blob of 1000 bytes.
  EXPECT_EQ(s->stored_bytes(), 1000u);
  ASSERT_TRUE(s->put(random_bytes(rng, 1000)).has_value());
  EXPECT_EQ(s->put(random_bytes(rng, 501)).error().code, Errc::store_full);  // 2501 > 2500
  // 1000 + 1000 + 400 = 2400 fits, and this is the third blob.
  ASSERT_TRUE(s->put(random_bytes(rng, 400)).has_value());
  EXPECT_EQ(s->put(random_bytes(rng, 10)).error().code, Errc::store_full);  // a fourth blob
  EXPECT_EQ(s->stored_blobs(), 3u);
  EXPECT_EQ(s->stored_bytes(), 2400u);

  // Through the process-wide calls a refusal is simply no id.
  set_store(s);
  EXPECT_EQ(put(over), std::nullopt);
}

// The same file is damaged, checked and repaired six times in turn.
TEST_F(BlobStoreTest, AFileDamagedOnDiskIsMissingUntilPutAgain) {
  auto s = make();
  set_store(s);
  std::mt19937 rng(7);
  Bytes bytes = random_bytes(rng, 20000);
  auto id = put(bytes).value();

  struct Damage {
    const char* what;
    void (*apply)(const fs::path&);
  };
  const Damage damages[] = {
      {"one byte flipped",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Offset 12345 lies inside the 20000-byte blob; only its lowest bit is flipped.
         f.seekg(12345);
         char c = static_cast<char>(f.get());
         f.seekp(12345);
         f.put(static_cast<char>(c ^ 0x01));
       }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 100); }},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "tail"; }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"a FIFO in its place",
       [](const fs::path& p) {
         fs::remove(p);
         // A FIFO with no writer would block a plain open for reading, so gets here go through
         // get_within_a_second.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const auto& d : damages) {
    d.apply(file_of(id));
    EXPECT_EQ(get_within_a_second(id, file_of(id)), std::nullopt) << d.what;
    EXPECT_EQ(state(id), unavailable) << d.what;
    // Putting the bytes again repairs the blob.
    ASSERT_EQ(put(bytes), id) << d.what;
    EXPECT_EQ(get(id), bytes) << d.what;
    EXPECT_EQ(state(id), present) << d.what;
  }
  // After six repairs the store still counts the blob's bytes once.
  EXPECT_EQ(s->stored_bytes(), bytes.size());
}

TEST_F(BlobStoreTest, StateMovesFromUnavailableThroughPendingToPresent) {
  auto s = make();
  std::mt19937 rng(11);
  // 8 << 20 is 8388608 bytes, large enough that the polling loop below can see the write in
  // progress.
  Bytes bytes = random_bytes(rng, 8 << 20);
  BlobId id = blob_id_of(bytes);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_EQ(s->put(bytes), id);
    done = true;
  });
  // The tile asks while the import writes: the answer never goes back.
  std::vector<BlobState> seen;
  while (!done) {
    BlobState now = s->state(id);
    // Only changes are kept, so the busy loop records a handful of states.
    if (seen.empty() || seen.back() != now) seen.push_back(now);
  }
  writer.join();
  // One last reading after the write is done; it must be present.
  seen.push_back(s->state(id));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Compares the enum values: every later state must compare at most the earlier one, so the
    // states may only go one way.
    EXPECT_LE(seen[i], seen[i - 1])
        << "state went from " << int(seen[i - 1]) << " to " << int(seen[i]);
  }
  EXPECT_EQ(seen.back(), present);
}

TEST_F(BlobStoreTest, IdsThatAreNotBlobIdsNeverReachTheFileSystem) {
  auto s = make();
  set_store(s);
  auto id = put(text_bytes("x")).value();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An uppercase id reaches the same blob as its lowercase form.
  EXPECT_EQ(get(upper), text_bytes("x"));
  EXPECT_EQ(state(upper), present);
  // A file planted where an id might lead must not be read.
  std::ofstream(root_.parent_path() / "secret") << "secret";
  // A path, an id one character short, one character long, 64 non-hex characters and a URL: each
  // must give nothing, unavailable and has() false.
  for (std::string bad : {std::string("../secret"), id.substr(1), id + "0", std::string(64, 'z'),
                          std::string("zarn-demo://call-grid")}) {
    EXPECT_EQ(get(bad), std::nullopt) << bad;
    EXPECT_EQ(state(bad), unavailable) << bad;
    EXPECT_FALSE(s->has(bad)) << bad;
  }
  // A well-formed id that was never put is unavailable as well.
  EXPECT_EQ(state(blob_id_of(text_bytes("never stored"))), unavailable);
}

TEST_F(BlobStoreTest, PutCheckedEvictionAndReadOnly) {
  auto s = make(33554432, 268435456, 16384, /*grace=*/0);
  auto a = s->put(text_bytes("a")).value();
  auto b = s->put(text_bytes("b")).value();
  // put_checked refuses bytes whose id differs from the one given, and an id that is not a blob
  // id.
  EXPECT_EQ(s->put_checked(a, text_bytes("not a")).error().code, Errc::mismatch);
  EXPECT_EQ(s->put_checked("short", text_bytes("a")).error().code, Errc::mismatch);
  EXPECT_EQ(s->put_checked(blob_id_of(text_bytes("c")), text_bytes("c")).value(),
            blob_id_of(text_bytes("c")));

  // With grace 0 every blob not listed goes: "b" and "c", one byte each, so 2 blobs and 2 bytes.
  auto evicted = s->evict_unreferenced({a});
  EXPECT_EQ(evicted.blobs, 2u);
  EXPECT_EQ(evicted.bytes, 2u);
  EXPECT_TRUE(s->has(a));
  EXPECT_FALSE(s->has(b));
  EXPECT_EQ(s->stored_blobs(), 1u);

  // With a grace period, a blob just written survives eviction.
  auto graced = make(33554432, 268435456, 16384, /*grace=*/3600);
  auto d = graced->put(text_bytes("d")).value();
  // The blob was just written, so even with nothing referenced it stays.
  EXPECT_EQ(graced->evict_unreferenced({}).blobs, 0u);
  EXPECT_TRUE(graced->has(d));

  // Shares the root with s, so it can read "a" but may neither put nor evict.
  auto read_only = make(33554432, 268435456, 16384, 0, zdoc::FsBlobStore::kReadOnly);
  EXPECT_EQ(read_only->put(text_bytes("e")).error().code, Errc::read_only);
  EXPECT_EQ(read_only->get(a), text_bytes("a"));
  EXPECT_EQ(read_only->evict_unreferenced({}).blobs, 0u);
}

// With no store installed the process-wide calls answer as for a blob that was never stored.
TEST_F(BlobStoreTest, WithoutAStoreNothingIsStored) {
  set_store(nullptr);
  EXPECT_EQ(put(text_bytes("x")), std::nullopt);
  EXPECT_EQ(get(blob_id_of(text_bytes("x"))), std::nullopt);
  EXPECT_EQ(state(blob_id_of(text_bytes("x"))), unavailable);
}

TEST(BlobStoreRoot, FollowsTheUsersDataDirectory) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied because setenv can change what getenv's pointers point to.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/data/me", 1);
  // An absolute XDG_DATA_HOME gives <it>/zarn/blobs.
  EXPECT_EQ(zdoc::FsBlobStore::default_root(), fs::path("/data/me/zarn/blobs"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // ignored: not absolute
  ::setenv("HOME", "/home/me", 1);
  // A relative XDG_DATA_HOME is ignored and HOME gives ~/.local/share/zarn/blobs.
  EXPECT_EQ(zdoc::FsBlobStore::default_root(), fs::path("/home/me/.local/share/zarn/blobs"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither set the root is still absolute.
  EXPECT_TRUE(zdoc::FsBlobStore::default_root().is_absolute());
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}
