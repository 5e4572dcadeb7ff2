// The small shared primitives: SHA-256, hex, the owned descriptor, random
// bytes and the test helpers.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/seeds.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Sha256, MatchesThePublishedVectorsInOneCallAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarn::hex_lower(zarn::sha256(c.input)), c.digest) << c.input.size();
    // Uneven pieces across the 64-byte blocks give the same digest.
    zarn::Sha256 h;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.input.data());
    std::size_t at = 0;
    for (std::size_t step = 1; at < c.input.size(); step = step * 3 + 1) {
      const std::size_t n = std::min(step, c.input.size() - at);
      h.update({p + at, n});
      at += n;
    }
    EXPECT_EQ(zarn::hex_lower(h.finish()), c.digest) << c.input.size();
    // finish() starts again.
    EXPECT_EQ(h.finish(), zarn::sha256(std::string_view()));
  }
}

TEST(Hex, TwoLowerCaseDigitsAByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(zarn::hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(zarn::hex_lower({}), "");
}

TEST(UniqueFd, ClosesOnceWhoeverOwnsItLast) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    zarn::UniqueFd a(raw);
    zarn::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    zarn::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  // Assigning over an owner closes what it held; release hands it out.
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  zarn::UniqueFd f(first);
  f = zarn::UniqueFd(second);
  EXPECT_FALSE(is_open(first));
  const int out = f.release();
  EXPECT_EQ(out, second);
  EXPECT_FALSE(f);
  EXPECT_TRUE(is_open(second));
  ::close(second);

  // close() reports; a second close is a no-op, not a close of a reused number.
  zarn::UniqueFd g(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(g.close(), 0);
  EXPECT_EQ(g.close(), 0);
  zarn::UniqueFd bad(1 << 20);
  EXPECT_EQ(bad.close(), EBADF);
}

TEST(RandomBytes, FillsEveryByte) {
  // 256 bytes left zero by a short read would show as a long zero tail; two
  // draws of 32 bytes are equal only by a broken source.
  std::array<std::uint8_t, 256> big{};
  ASSERT_TRUE(zarn::try_random_bytes(big));
  std::size_t zero_tail = 0;
  while (zero_tail < big.size() && big[big.size() - 1 - zero_tail] == 0) ++zero_tail;
  EXPECT_LT(zero_tail, 8u);
  EXPECT_NE(zarn::random_array<32>(), zarn::random_array<32>());
  EXPECT_TRUE(zarn::try_random_bytes({}));
}

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    zarn::testing::TempDir a("zarn-base-test");
    zarn::testing::TempDir b("zarn-base-test");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("zarn-base-test-", 0), 0u);
    std::filesystem::create_directories(a / "x" / "y");
    std::ofstream(a / "x" / "y" / "f") << "bytes";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(SeedCount, FixedUnlessAskedForAnother) {
  struct Case {
    const char* env;
    int want;
  };
  const Case cases[] = {{nullptr, 20}, {"", 20},    {"500", 500}, {"0", 20},
                        {"-3", 20},    {"12x", 20}, {"x", 20}};
  for (const auto& c : cases) {
    zarn::testing::ScopedEnv env("ZARN_TEST_SEEDS", c.env);
    EXPECT_EQ(zarn::testing::seed_count(20), c.want) << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
