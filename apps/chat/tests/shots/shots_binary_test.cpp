// The zarn-chat program in screenshot mode, run as a separate process: every
// scene into a folder, single scenes, sizes, repeatability and bad requests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every scene the program writes in `--screenshots` mode; EveryScene expects one PNG per name and
// exactly 21 lines of output.
constexpr std::array<std::string_view, 21> kScenes{
    "narrow",
    "history",
    "compact",
    "people",
    "thread-narrow",
    "collaboration",
    "starter",
    "context",
    "call",
    "floating-call-attached",
    "floating-call",
    "floating-call-hover",
    "floating-call-returning",
    "floating-call-returned",
    "share",
    "attach",
    "attach-loading",
    "attach-error",
    "edit",
    "composer",
    "msgmenu",
};

// `status` stays -1 when the process did not end through a normal exit.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a string in single quotes for the shell, writing each embedded quote as '\'' so that it's
// becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A file that cannot be opened reads as an empty string, so png_size then gives nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ShotsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zarn-shots-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer, so `tmpl` then names the folder it created.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are added back first so remove_all can enter folders a test locked; the
    // error_code keeps failures from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  // Runs the program with the arguments in `cwd`, bounded in time.
  RunResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::string cmd;
    // The directory changes only inside the shell; the test process keeps its own.
    if (!cwd.empty()) cmd += "cd " + quote(cwd.string()) + " && ";
    cmd +=
        "env -u ZARN_SHOTS_THEME -u ZARN_SHOTS_REDUCE_MOTION timeout 240 " + quote(ZARN_CHAT_BIN);
    for (const std::string& a : args) cmd += " " + quote(a);
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    // Both streams go to files in `dir_` and are removed after reading, so they never show up in
    // folder checks.
    cmd += " >" + quote(out.string()) + " 2>" + quote(err.string());
    RunResult r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  fs::path dir_;
};

// Width and height from a PNG's header, or nothing when it is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& p) {
  const std::string b = slurp(p);
  // A PNG has the 8-byte signature, then the first chunk's length and type, so width sits at byte
  // 16 and height at 20, both big-endian.
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // For bytes 00 00 05 00 this gives 1280.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

// Counts only whole lines equal to `line`: for text "xa\na\n" and line "a", the match at 1 follows
// 'x' and is skipped, the one at 3 counts, giving 1.
std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0, at = 0;
  while ((at = text.find(line + "\n", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') ++n;
    at += line.size() + 1;
  }
  return n;
}

void expect_no_partial_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    // A name containing ".partial-" is a file the program left unfinished.
    EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
  }
}

TEST_F(ShotsBinary, EveryScene) {
  const struct {
    std::vector<std::string> extra;
    std::uint32_t w, h;
  } cases[] = {
      {{}, 1280, 800},
      {{"--size", "640x400"}, 640, 400},
      {{"--text-scale", "1.5"}, 1280, 800},
  };
  for (const auto& c : cases) {
    // The case's index names the folder: run-0, run-1, run-2.
    const fs::path folder = dir_ / ("run-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    std::vector<std::string> args{"--screenshots", folder.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run(args);
    // Adds the program's stderr to every failure below.
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 0);
    for (std::string_view scene : kScenes) {
      const fs::path png = folder / (std::string(scene) + ".png");
      SCOPED_TRACE(png.string());
      EXPECT_EQ(png_size(png), (std::pair{c.w, c.h}));
      // Each scene must be announced exactly once, with the full path it was written to.
      EXPECT_EQ(count_lines(r.out, "chat: wrote shot to " + png.string()), 1u);
    }
    std::size_t lines = 0;
    // Counting every newline makes any extra output line fail the check below.
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, kScenes.size());
    expect_no_partial_files(folder);
  }
}

TEST_F(ShotsBinary, SingleScenesIncludingCollapseAndUnknownNames) {
  // Collapse variants with odd suffixes and an unknown name are all expected to succeed with a
  // 640x400 picture.
  for (std::string_view scene : {"floating-call-collapse-250", "floating-call-collapse-2000",
                                 "floating-call-collapse-x", "no-such-scene"}) {
    SCOPED_TRACE(scene);
    const fs::path png = dir_ / (std::string(scene) + ".png");
    const RunResult r =
        run({"--screenshot", std::string(scene), "--out", png.string(), "--size", "640x400"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(png_size(png), (std::pair{640u, 400u}));
    EXPECT_EQ(r.out, "chat: wrote shot to " + png.string() + "\n");
  }
  expect_no_partial_files(dir_);
}

TEST_F(ShotsBinary, SameSceneTwiceIsByteIdentical) {
  for (std::string_view scene : {"history", "attach", "edit", "context", "call", "collaboration"}) {
    SCOPED_TRACE(scene);
    const fs::path a = dir_ / "a.png", b = dir_ / "b.png";
    ASSERT_EQ(run({"--screenshot", std::string(scene), "--out", a.string()}).status, 0);
    ASSERT_EQ(run({"--screenshot", std::string(scene), "--out", b.string()}).status, 0);
    const std::string first = slurp(a);
    EXPECT_FALSE(first.empty());
    // EXPECT_TRUE keeps a mismatch from printing both files' bytes.
    EXPECT_TRUE(first == slurp(b));
  }
}

TEST_F(ShotsBinary, BadRequests) {
  // No output for a single scene.
  RunResult r = run({"--screenshot", "narrow"});
  EXPECT_NE(r.status, 0);
  // Without `--out` a single scene fails, and the error must mention the missing option.
  EXPECT_NE(r.err.find("--out"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());

  // A folder the program may not write into: a clear error, no PNG left.
  if (::geteuid() != 0) {
    // Skipped as root, since root is not stopped by folder permissions.
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // Read and enter only, so no file can be created inside.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    r = run({"--screenshot", "narrow", "--out", (locked / "x.png").string()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Write access is restored before the emptiness check and the cleanup.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(locked));
  }
  // An output without a folder part lands in the current folder.
  const fs::path here = dir_ / "here";
  fs::create_directories(here);
  // A bare file name resolves against `here`, and the output line repeats it as given.
  r = run({"--screenshot", "narrow", "--out", "plain.png", "--size", "320x200"}, here);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(png_size(here / "plain.png"), (std::pair{320u, 200u}));
  EXPECT_EQ(r.out, "chat: wrote shot to plain.png\n");
  expect_no_partial_files(here);
}

}  // namespace
