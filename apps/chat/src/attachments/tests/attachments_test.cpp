// Attachment picker scan and import, with a temporary attachment directory
// and a temporary blob store, and the application's handling of their
// answers.

#include "attachments/attachments.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/testing/temp_dir.hpp"
#include "blobstore/blobstore.hpp"
#include "doc/identity.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"
#include "ui/offscreen.hpp"

using namespace chat;
namespace fs = std::filesystem;

// Reading directories in this test program goes through here, so that a test
// can make one read fail the way a damaged directory or file system does.
namespace {
// Counts down on each readdir call while it is positive, and the call that takes it from 1 to 0
// fails. For example, 3 lets two reads through and fails the third.
std::atomic<int> g_readdir_fail_at{0};  // fail the n-th read from now; 0: never
}  // namespace

// This readdir has C linkage and is defined in the test program itself, so the program's directory
// reads come here. The real function is looked up once with RTLD_NEXT and kept in a function-local
// static.
extern "C" dirent* readdir(DIR* d) {
  using Fn = dirent* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  // The load check keeps ordinary reads from pushing the counter below zero. Returning null with
  // errno set is how readdir reports an error rather than the end of the directory.
  if (g_readdir_fail_at.load() > 0 && g_readdir_fail_at.fetch_sub(1) == 1) {
    errno = EIO;
    return nullptr;
  }
  return real(d);
}

namespace {

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every byte is 200, so the picture is an opaque light grey. Only its width and height matter to
// the tests.
std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  zarn_ui::Pixels px;
  px.width = w;
  px.height = h;
  px.rgba.assign(static_cast<std::size_t>(w) * h * 4, 200);
  const auto png = zarn_ui::encode_png(px);
  return std::string(png.begin(), png.end());
}

class Attachments : public ::testing::Test {
 protected:
  // Each test gets its own attachment directory and a sibling "outside" folder to escape to. It
  // also gets a fresh blob store under the temporary base with the program's limits, and the
  // environment variable points attach_dir() at the temporary directory.
  void SetUp() override {
    fs::create_directories(dir);
    fs::create_directories(base / "outside");
    store = std::make_shared<zdoc::FsBlobStore>(base / "blobs", 33554432, 268435456, 8192, 16384,
                                                0u, 0);
    zdoc::blobstore::set_store(store);
    ::setenv("ZARN_CHAT_ATTACH_DIR", dir.c_str(), 1);
  }
  // Clearing the environment variable and the process-wide store means no later test reaches this
  // test's folders or store.
  void TearDown() override {
    ::unsetenv("ZARN_CHAT_ATTACH_DIR");
    zdoc::blobstore::set_store(nullptr);
  }

  // Runs the worker on this thread, so its answer is already queued when try_recv is called. A
  // missing answer fails the test and yields an empty ImportAnswer.
  ImportAnswer import(const fs::path& path, std::uint64_t request = 7) {
    auto [tx, rx] = make_import_queue();
    attachment_import_worker(tx, path, request, dir);
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : ImportAnswer{};
  }

  // Runs `check` where file permissions hold: in place, or, when the tests
  // run as root (whom they do not stop), in a child process as the
  // unprivileged user "nobody". Gives what `check` returned.
  std::string as_unprivileged_user(const std::function<std::string()>& check) {
    if (::geteuid() != 0) return check();
    ::chmod(base.c_str(), 0755);  // the test folders must be reachable for nobody
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    // In the child, the group is dropped before the user, because a process that is no longer root
    // could not change its group. Exit 200 reports that this failed.
    if (pid == 0) {
      ::close(out[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
      const std::string text = check();
      // The result goes back through the pipe. A short write exits with 201, so the parent reports
      // a failure rather than a cut-off text.
      const bool written =
          ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 201);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // The parent closed its write end first, so the loop sees end-of-file once the child exits.
    // Reads interrupted by a signal are retried; other errors stop reading.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any abnormal end of the child is returned as text, which then fails the caller's comparison.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "child as nobody failed, status " + std::to_string(status);
    }
    return text;
  }

  // Members are built in declaration order: the temporary folder first, then base and dir from its
  // path.
  zarn::testing::TempDir temp{"chat-attach"};
  const fs::path base = temp.path();
  const fs::path dir = base / "workspace";
  std::shared_ptr<zdoc::FsBlobStore> store;
};

// Only the part after the last dot counts, matched without regard to case. ".gif" has the
// extension gif, "gif" has none, and "shot.png." has an empty one, so it matches nothing.
TEST(AttachmentNames, Extensions) {
  struct Case {
    const char* name;
    bool image;
    bool video;
  };
  const Case cases[] = {
      {"clip.MP4", false, true}, {"photo.JPeG", true, false}, {"archive.tar.gz", false, false},
      {"README", false, false},  {"a.webm", false, true},     {"x.png.ogv", false, true},
      {".gif", true, false},     {"gif", false, false},       {"shot.png.", false, false},
      {"m.m4v", false, true},    {"b.BMP", true, false},      {"w.webp", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_name(c.name), c.image) << c.name;
    EXPECT_EQ(is_video_name(c.name), c.video) << c.name;
  }
  // The lone byte 0xFF is invalid UTF-8 and is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(Attachments, AttachDirFromTheEnvironment) {
  EXPECT_EQ(attach_dir(), dir);
  ::unsetenv("ZARN_CHAT_ATTACH_DIR");
  EXPECT_EQ(attach_dir(), fs::path("/var/workspace"));
}

TEST_F(Attachments, PickerListsFilesAndDirectSubdirectories) {
  write_file(dir / "B.txt", "hello");
  write_file(dir / "a.png", "xy");
  fs::create_directories(dir / "sub" / "deep");
  write_file(dir / "sub" / "c.MP4", "123");
  write_file(dir / "sub" / "deep" / "hidden.txt", "no");
  fs::create_directory_symlink(base / "outside", dir / "linked");
  write_file(base / "outside" / "never.txt", "no");
  fs::create_symlink(dir / "missing", dir / "dangling");

  // Five entries are expected. The folders sub and sub/deep are not listed, hidden.txt is two
  // levels down, and never.txt can only be reached through a link, which is listed but not
  // entered.
  const auto entries = list_attachable_files(dir);
  ASSERT_EQ(entries.size(), 5u);
  const std::string d = dir.string();
  // The entries follow lower-case path order: a.png, b.txt, dangling, linked, sub/c.mp4.
  EXPECT_EQ(entries[0], (PickerEntry{d + "/a.png", "a.png", 2, false}));
  EXPECT_EQ(entries[1], (PickerEntry{d + "/B.txt", "B.txt", 5, false}));
  // A dangling link has no readable metadata, so its size is 0.
  EXPECT_EQ(entries[2], (PickerEntry{d + "/dangling", "dangling", 0, false}));
  EXPECT_EQ(entries[3].path, d + "/linked");  // a link is listed, not entered
  EXPECT_EQ(entries[4], (PickerEntry{d + "/sub/c.MP4", "c.MP4", 3, true}));

  auto [tx, rx] = make_picker_queue();
  attachment_picker_scan(tx, dir, 3);
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request, 3u);
  ASSERT_TRUE(answer->result);
  EXPECT_EQ(*answer->result, entries);

  // A missing directory gives an error answer with the workspace text, not an empty listing.
  attachment_picker_scan(tx, base / "nowhere", 4);
  answer = rx.try_recv();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->result);
  EXPECT_EQ(answer->result.error().text(), "workspace is unavailable");
}

TEST_F(Attachments, PickerSkipsWhatItCannotReadAndGoesOn) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
    write_file(dir / name, "x");
  // One read of the directory fails: the entries after it are still listed.
  g_readdir_fail_at = 3;
  const auto entries = list_attachable_files(dir);
  g_readdir_fail_at = 0;
  EXPECT_EQ(entries.size(), 5u);

  // A subfolder that cannot be opened hides nothing of its siblings.
  fs::create_directories(dir / "b_locked");
  write_file(dir / "b_locked" / "x.txt", "x");
  write_file(dir / "c_open.txt", "x");
  ::chmod((dir / "b_locked").c_str(), 0);
  const std::string listed =
      as_unprivileged_user([&] { return std::to_string(list_attachable_files(dir).size()); });
  ::chmod((dir / "b_locked").c_str(), 0755);
  EXPECT_EQ(listed, "6");
}

TEST_F(Attachments, PickerSortsByTheLowerCaseOfEveryScript) {
  for (const char* name :
       {"z.png", "\xC3\x89t\xC3\xA9.png", "ete.png", "F.png", "\xCE\x92.png", "\xCE\xB1.png"}) {
    write_file(dir / name, "x");
  }
  std::vector<std::string> names;
  // The expected order places accented "Été" right after plain "ete", and both Greek names after
  // every Latin one.
  for (const auto& e : list_attachable_files(dir)) names.push_back(e.name);
  // Greek capital beta sorts after small alpha, as their lower cases do.
  EXPECT_EQ(names, (std::vector<std::string>{"ete.png", "\xC3\x89t\xC3\xA9.png", "F.png", "z.png",
                                             "\xCE\xB1.png", "\xCE\x92.png"}));
}

TEST_F(Attachments, PickerKeepsSixtyOfTheFirstTwoHundred) {
  // 300 files are made, but only the first 200 entries read are considered and 60 of them are
  // kept. Directory order is not fixed, so the test checks only the count and that the paths
  // ascend. All names are lower case, so plain order matches lower-case order.
  for (int i = 0; i < 300; ++i) write_file(dir / ("f" + std::to_string(1000 + i)), "x");
  const auto entries = list_attachable_files(dir);
  ASSERT_EQ(entries.size(), 60u);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].path, entries[i].path);
}

TEST_F(Attachments, ImportChecksStoresAndVerifies) {
  write_file(dir / "photo.PNG", png_bytes(3, 2));
  write_file(dir / "clip.webm", "\x1a\x45\xdf\xa3 not really");
  write_file(dir / "notes.txt", "plain text");
  write_file(dir / "empty.txt", "");
  fs::create_directory(dir / "folder");
  write_file(base / "outside" / "secret.txt", "secret");
  // escape.txt lies in the directory but resolves outside it, while alias.txt resolves inside.
  // Only the resolved location decides.
  fs::create_symlink(base / "outside" / "secret.txt", dir / "escape.txt");
  fs::create_symlink(dir / "notes.txt", dir / "alias.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // workspace-twin starts with the same text as the directory's name but lies beside it, not
  // inside it.
  fs::create_directory(base / "workspace-twin");
  write_file(base / "workspace-twin" / "f.txt", "twin");

  struct Case {
    fs::path path;
    std::string error;  // empty: imported
    std::string name;
    std::uint32_t w = 0, h = 0;
    bool video = false;
  };
  const Case cases[] = {
      {dir / "photo.PNG", "", "photo.PNG", 3, 2},
      {dir / "clip.webm", "", "clip.webm", 0, 0, true},
      {dir / "notes.txt", "", "notes.txt"},
      {dir / "alias.txt", "", "alias.txt"},  // a link that stays inside
      {dir / "empty.txt", "file is empty"},
      {dir / "folder", "file is not shareable or exceeds 32 MiB"},
      {dir, "file is not shareable or exceeds 32 MiB"},
      {dir / "folder" / ".." / ".." / "workspace2", "file is unavailable"},
      {base / "workspace-twin" / "f.txt", "file is outside the workspace directory"},
      {dir / "pipe", "file is not shareable or exceeds 32 MiB"},
      {dir / "missing.txt", "file is unavailable"},
      {dir / "escape.txt", "file is outside the workspace directory"},
      {dir / ".." / "outside" / "secret.txt", "file is outside the workspace directory"},
      {base / "outside" / "secret.txt", "file is outside the workspace directory"},
      {"/etc/hostname", "file is outside the workspace directory"},
  };
  for (const auto& c : cases) {
    // Every case uses request 7. A failure must carry Errc::io, and a success must have stored the
    // file's exact length under a 64-character id.
    const auto answer = import(c.path);
    EXPECT_EQ(answer.request, 7u);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.result) << c.path;
      EXPECT_EQ(answer.result.error().text(), c.error) << c.path;
      // None of these is about size: a folder or a pipe is not too large.
      EXPECT_EQ(answer.result.error().code, zdoc::blobstore::Errc::io) << c.path;
      continue;
    }
    ASSERT_TRUE(answer.result) << c.path << ": " << answer.result.error().text();
    const auto& a = *answer.result;
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.request, 7u);
    EXPECT_EQ(a.width, c.w);
    EXPECT_EQ(a.height, c.h);
    EXPECT_EQ(a.is_video, c.video);
    // The reported size must equal the file's size on disk, and the blob read back must have that
    // same length.
    EXPECT_EQ(a.size, fs::file_size(c.path));
    const auto stored = zdoc::blobstore::get(a.blob);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), a.size);
    EXPECT_EQ(a.blob.size(), 64u);
  }
  const auto photo = import(dir / "photo.PNG");
  const auto clip = import(dir / "clip.webm");
  ASSERT_TRUE(photo.result && clip.result);
  // A PNG with known sides becomes an image attachment. The webm becomes a video with sides 0 x 0
  // and carries its byte size.
  EXPECT_EQ(imported_attachment(*photo.result),
            Attachment(make_image_attachment("photo.PNG", photo.result->blob, 3, 2)));
  EXPECT_EQ(
      imported_attachment(*clip.result),
      Attachment(make_video_attachment("clip.webm", clip.result->blob, 0, 0, clip.result->size)));
}

TEST_F(Attachments, ImportSizeLimits) {
  // A file of exactly kMaxAttachmentBytes is accepted as a plain file attachment. One byte more is
  // refused with Errc::too_large, the only failure here that is about size.
  const std::string limit(kMaxAttachmentBytes, 'z');
  write_file(dir / "exact.bin", limit);
  write_file(dir / "over.bin", limit + "z");
  const auto exact = import(dir / "exact.bin");
  ASSERT_TRUE(exact.result) << exact.result.error().text();
  EXPECT_EQ(exact.result->size, kMaxAttachmentBytes);
  EXPECT_EQ(imported_attachment(*exact.result),
            Attachment(make_file_attachment("exact.bin", exact.result->blob, kMaxAttachmentBytes)));
  const auto over = import(dir / "over.bin");
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().text(), "file is not shareable or exceeds 32 MiB");
  EXPECT_EQ(over.result.error().code, zdoc::blobstore::Errc::too_large);
}

TEST_F(Attachments, UnreadableAndRefused) {
  write_file(dir / "locked.txt", "x");
  ::chmod((dir / "locked.txt").c_str(), 0);
  const std::string locked = as_unprivileged_user([&] {
    const auto answer = import(dir / "locked.txt");
    return answer.result ? std::string("imported") : answer.result.error().text();
  });
  EXPECT_EQ(locked, "could not read file");
  // With no store installed, the import gets as far as the store step and is refused there.
  zdoc::blobstore::set_store(nullptr);
  write_file(dir / "ok.txt", "x");
  const auto refused = import(dir / "ok.txt");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().text(), "shared content store refused the attachment");
  // A store that refuses keeps its reason in the code; the text is the import's.
  zdoc::blobstore::set_store(std::make_shared<zdoc::FsBlobStore>(
      base / "read-only", 33554432, 0, 8192, 0, 0u, zdoc::FsBlobStore::kReadOnly));
  const auto read_only = import(dir / "ok.txt");
  ASSERT_FALSE(read_only.result);
  EXPECT_EQ(read_only.result.error(),
            (zdoc::blobstore::Error{zdoc::blobstore::Errc::read_only,
                                    "shared content store refused the attachment"}));
}

// The application's side, over a stand-in for the widget's fields.
struct FakeApp {
  // Both ends of each queue are kept, so tests can push answers by hand through the senders that
  // would otherwise go to the workers.
  FakeApp() {
    std::tie(import_result_sender, import_result_receiver) = make_import_queue();
    std::tie(picker_result_sender, picker_result_receiver) = make_picker_queue();
    local_person.id = "u_me";
  }
  // The writable flag lets a test change permission between starting an import and taking its
  // answer.
  bool can_edit_workspace() const { return writable; }

  bool writable = true;
  std::optional<PendingImport> pending_import;
  std::uint64_t pending_import_request = 0;
  std::uint64_t next_import_request = 0;
  ImportSender import_result_sender;
  ImportReceiver import_result_receiver;
  std::optional<std::uint64_t> picker_request;
  PickerSender picker_result_sender;
  PickerReceiver picker_result_receiver;
  bool attachment_picker_open = true;
  std::vector<PickerEntry> attachment_listing;
  std::optional<std::string> attachment_status;
  // Starts at a non-zero value so that a successful share's reset to 0 can be seen.
  double scroll_offset = 40;
  LocalPerson local_person;
  zarn_actions::ActionHost action_host;
};

// Waits (generously) until the worker's answer is queued.
bool wait_for_answer(const ImportReceiver& rx) {
  // Polls every 2 ms for up to 30 s. False means the worker never answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rx.size() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(Attachments, FinishedImportBecomesAMessage) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  write_file(dir / "photo.png", png_bytes(4, 5));
  FakeApp app;

  // A start refused for permission leaves no pending import and does not advance the counter, so
  // the first real request is still 0.
  app.writable = false;
  EXPECT_FALSE(start_attachment_import(app, "c_general", (dir / "photo.png").string()));
  EXPECT_FALSE(app.pending_import);
  app.writable = true;

  ASSERT_TRUE(start_attachment_import(app, "c_general", (dir / "photo.png").string()));
  EXPECT_EQ(app.attachment_status, "Preparing attachment\xE2\x80\xA6");
  EXPECT_EQ(app.pending_import, (PendingImport{"c_general", "u_me"}));
  EXPECT_EQ(app.pending_import_request, 0u);
  EXPECT_EQ(app.next_import_request, 1u);
  // One import at a time.
  EXPECT_FALSE(start_attachment_import(app, "c_general", (dir / "photo.png").string()));
  // The refused second start leaves the counter at 1.
  EXPECT_EQ(app.next_import_request, 1u);

  ASSERT_TRUE(wait_for_answer(app.import_result_receiver));
  // Counting before taking the answer shows that exactly one message was added.
  const auto before = read_messages(doc, "c_general").size();
  take_import_answer(app, doc);
  EXPECT_EQ(app.attachment_status, "Attachment shared");
  EXPECT_EQ(app.scroll_offset, 0);
  EXPECT_FALSE(app.pending_import);
  const auto messages = read_messages(doc, "c_general");
  ASSERT_EQ(messages.size(), before + 1);
  const Message& m = messages.back();
  EXPECT_EQ(m.author, "u_me");
  EXPECT_EQ(m.text, "");
  ASSERT_TRUE(m.attachment);
  const auto fields = attachment_fields(*m.attachment);
  EXPECT_EQ(fields.kind, AttachmentKind::Image);
  EXPECT_EQ(fields.name, "photo.png");
  EXPECT_EQ(fields.w, 4u);
  EXPECT_EQ(fields.h, 5u);

  // Nothing queued: nothing happens.
  take_import_answer(app, doc);
  EXPECT_EQ(app.attachment_status, "Attachment shared");
}

// Answers are pushed by hand. With nothing pending, or with another request number, an answer is
// discarded and any pending import stays. A failure or a change of permission clears the pending
// import and sends no message.
TEST_F(Attachments, StaleFailedAndCancelledImports) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  FakeApp app;
  const auto count = read_messages(doc, "c_general").size();
  auto send = [&](std::uint64_t request, zdoc::blobstore::Result<ImportedAttachment> r) {
    ASSERT_TRUE(app.import_result_sender.try_send(ImportAnswer{request, std::move(r)}));
  };
  // Fields in order: name, a 64-character blob id, request 0, size 1, no sides, not a video.
  ImportedAttachment ok{"a.txt", std::string(64, 'a'), 0, 1, 0, 0, false};

  send(0, ok);  // nothing pending
  take_import_answer(app, doc);
  EXPECT_EQ(app.attachment_status, "Attachment import discarded: stale result");

  app.pending_import = PendingImport{"c_general", "u_me"};
  app.pending_import_request = 5;
  send(4, ok);  // superseded
  take_import_answer(app, doc);
  EXPECT_EQ(app.attachment_status, "Attachment import discarded: stale result");
  EXPECT_TRUE(app.pending_import);

  send(5, std::unexpected(zdoc::blobstore::Error{zdoc::blobstore::Errc::io, "file is empty"}));
  take_import_answer(app, doc);
  EXPECT_EQ(app.attachment_status, "Attachment import failed: file is empty");
  EXPECT_FALSE(app.pending_import);

  app.pending_import = PendingImport{"c_general", "u_me"};
  app.pending_import_request = 6;
  app.writable = false;
  send(6, ok);
  take_import_answer(app, doc);
  EXPECT_EQ(app.attachment_status, "Attachment import cancelled: permission changed");
  EXPECT_FALSE(app.pending_import);
  EXPECT_EQ(read_messages(doc, "c_general").size(), count);

  app.writable = true;
  // At the counter's maximum no request number is handed out, so the counter never wraps around to
  // 0.
  app.next_import_request = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(start_attachment_import(app, "c_general", "x"));
  EXPECT_EQ(app.attachment_status, "Attachment import unavailable: request counter exhausted");
}

// A stale picker answer changes nothing, not even the status. A matching answer clears
// picker_request whatever its outcome.
TEST_F(Attachments, PickerAnswers) {
  FakeApp app;
  const std::vector<PickerEntry> listing = {{"/w/a.png", "a.png", 2, false}};
  auto send = [&](std::uint64_t request, zdoc::blobstore::Result<std::vector<PickerEntry>> r) {
    ASSERT_TRUE(app.picker_result_sender.try_send(PickerAnswer{request, std::move(r)}));
  };
  send(1, listing);  // nothing pending: dropped without a word
  take_picker_answer(app);
  EXPECT_FALSE(app.attachment_status);
  EXPECT_TRUE(app.attachment_listing.empty());

  app.picker_request = 2;
  send(1, listing);  // another request's
  take_picker_answer(app);
  EXPECT_EQ(app.picker_request, 2u);
  EXPECT_TRUE(app.attachment_listing.empty());

  app.attachment_status = "Loading attachments\xE2\x80\xA6";
  send(2, listing);
  take_picker_answer(app);
  EXPECT_FALSE(app.picker_request);
  EXPECT_EQ(app.attachment_listing, listing);
  EXPECT_FALSE(app.attachment_status);

  app.picker_request = 3;
  send(3, std::unexpected(
              zdoc::blobstore::Error{zdoc::blobstore::Errc::io, "workspace is unavailable"}));
  take_picker_answer(app);
  EXPECT_EQ(app.attachment_status, "Attachment picker failed: workspace is unavailable");

  app.picker_request = 4;
  // With the picker closed, the matching answer is consumed but its empty listing is not applied,
  // so the earlier listing stays.
  app.attachment_picker_open = false;
  send(4, std::vector<PickerEntry>{});
  take_picker_answer(app);
  EXPECT_EQ(app.attachment_status, "Attachment picker cancelled");
  EXPECT_EQ(app.attachment_listing, listing);

  // A real scan through the queue.
  app.picker_request = 9;
  app.attachment_picker_open = true;
  write_file(dir / "one.txt", "1");
  // The real scan runs on a detached thread. The loop gives up after 30 s, and the size check that
  // follows then fails.
  spawn_attachment_picker_scan(app.picker_result_sender, attach_dir(), 9);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app.picker_result_receiver.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  take_picker_answer(app);
  ASSERT_EQ(app.attachment_listing.size(), 1u);
  EXPECT_EQ(app.attachment_listing[0].name, "one.txt");
}

}  // namespace
