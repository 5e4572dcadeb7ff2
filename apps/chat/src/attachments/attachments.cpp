#include "attachments/attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "blobstore/blobstore.hpp"
#include "blobstore/sniff.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kImageExtensions = {"png",  "jpg", "jpeg",
                                                              "webp", "gif", "bmp"};
constexpr std::array<std::string_view, 7> kVideoExtensions = {"mp4", "webm", "mov", "mkv",
                                                              "m4v", "avi",  "ogv"};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// `path` (absolute, without links) is the directory `root` or lies inside it.
bool is_inside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  std::string r = root.native();
  if (r.empty()) return false;
  if (p == r) return true;
  if (r.back() != '/') r += '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

// The real path of the file behind an open descriptor.
std::optional<fs::path> real_path_of_fd(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Closes a directory stream when it goes.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A read error this many times in a row ends the walk of one directory: the
// stream is not moving on any more.
constexpr int kReadFailuresInARow = 8;

void walk(const fs::path& dir, bool top, std::vector<PickerEntry>& out) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return;
  int failures = 0;
  for (;;) {
    if (out.size() >= kPickerScanned) return;
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      // An entry that cannot be read is skipped; the walk goes on with the
      // next one.
      if (errno == 0 || ++failures >= kReadFailuresInARow) return;
      continue;
    }
    failures = 0;
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      // Links are listed as they are, never entered.
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (top) walk(path, false, out);
      continue;
    }
    PickerEntry e;
    e.path = path.string();
    e.name = lossy_utf8(name);
    struct stat st {};
    e.size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    e.is_video = is_video_name(e.name);
    out.push_back(std::move(e));
  }
}

// The sort key of a listed path: its text in lower case, accents decomposed
// so that a letter sorts with its base letter ("Été" beside "ete").
// A path that is not UTF-8 is lowered in ASCII only.
std::string picker_sort_key(std::string_view path) {
  if (!zarn::utf8::valid_without_nul(path)) {
    return lower_ascii(path);
  }
  gchar* decomposed =
      g_utf8_normalize(path.data(), static_cast<gssize>(path.size()), G_NORMALIZE_NFD);
  if (decomposed == nullptr) return lower_ascii(path);
  gchar* lower = g_utf8_strdown(decomposed, -1);
  g_free(decomposed);
  std::string key = lower != nullptr ? std::string(lower) : lower_ascii(path);
  g_free(lower);
  return key;
}

// Why a file of this kind and size cannot be shared: a folder, a pipe or a
// device cannot be taken from where it lies, a file over the limit is too
// large. Nothing for a regular file within the limit.
std::optional<zdoc::blobstore::Errc> not_shareable(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return zdoc::blobstore::Errc::io;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    return zdoc::blobstore::Errc::too_large;
  }
  return std::nullopt;
}

zdoc::blobstore::Result<ImportedAttachment> import_file(const fs::path& path, const fs::path& dir) {
  using zdoc::blobstore::Errc;
  const auto fail = [](std::string_view text, Errc code = Errc::io) {
    return zarn::fail(code, std::string(text));
  };
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fail(kFileUnavailable);
  if (root.empty() || !is_inside(real, root)) return fail(kFileOutsideWorkspace);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(kFileUnavailable);
  if (const auto why = not_shareable(st)) return fail(kFileNotShareable, *why);
  // Non-blocking, so that a file swapped for a pipe cannot hang the worker.
  const zarn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(kCouldNotRead);
  // Check what was opened, not what the name pointed at a moment ago.
  if (::fstat(fd.get(), &st) != 0) return fail(kCouldNotRead);
  if (const auto why = not_shareable(st)) return fail(kFileNotShareable, *why);
  const auto opened = real_path_of_fd(fd.get());
  if (!opened || !is_inside(*opened, root)) return fail(kFileOutsideWorkspace);

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kCouldNotRead);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    if (bytes.size() > kMaxAttachmentBytes) return fail(kFileTooLarge, Errc::too_large);
  }
  if (bytes.empty()) return fail(kFileEmpty);

  ImportedAttachment out;
  const std::string last = path.filename().string();
  out.name = last.empty() ? std::string("file") : lossy_utf8(last);
  const auto sniffed = zdoc::blobstore::sniff(bytes);
  out.width = sniffed.width;
  out.height = sniffed.height;
  const auto store = zdoc::blobstore::store();
  if (!store) return fail(kStoreRefused);
  const auto id = store->put(bytes);
  if (!id) {
    zarn::log::warn("blob store refused a blob", {{"reason", id.error().text()}});
    return fail(kStoreRefused, id.error().code);
  }
  const auto back = store->get(*id);
  if (!back || *back != bytes) return fail(kVerifyFailed, Errc::mismatch);
  out.blob = *id;
  out.size = bytes.size();
  out.is_video = is_video_name(out.name);
  return out;
}

}  // namespace

fs::path attach_dir() {
  const char* v = std::getenv("ZARN_CHAT_ATTACH_DIR");
  return v != nullptr ? fs::path(v) : fs::path("/var/workspace");
}

std::pair<PickerSender, PickerReceiver> make_picker_queue() {
  return zarn::runtime::channel<PickerAnswer>(1);
}

std::pair<ImportSender, ImportReceiver> make_import_queue() {
  return zarn::runtime::channel<ImportAnswer>(1);
}

bool has_extension_in(std::string_view name, std::span<const std::string_view> extensions) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = lower_ascii(name.substr(dot + 1));
  return std::ranges::find(extensions, std::string_view(ext)) != extensions.end();
}

bool is_image_name(std::string_view name) {
  return has_extension_in(name, kImageExtensions);
}
bool is_video_name(std::string_view name) {
  return has_extension_in(name, kVideoExtensions);
}

std::string lossy_utf8(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::vector<PickerEntry> list_attachable_files(const fs::path& dir) {
  std::vector<PickerEntry> out;
  walk(dir, true, out);
  std::vector<std::pair<std::string, PickerEntry>> keyed;
  keyed.reserve(out.size());
  for (auto& e : out) keyed.emplace_back(picker_sort_key(e.path), std::move(e));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, PickerEntry>::first);
  std::vector<PickerEntry> listed;
  for (auto& [key, e] : keyed) {
    if (listed.size() == kPickerListed) break;
    listed.push_back(std::move(e));
  }
  return listed;
}

void attachment_picker_scan(PickerSender tx, fs::path dir, std::uint64_t request) {
  PickerAnswer answer{request, {}};
  std::error_code ec;
  fs::directory_iterator probe(dir, ec);
  if (ec) {
    answer.result = zarn::fail(zdoc::blobstore::Errc::io, std::string(kWorkspaceUnavailable));
  } else {
    answer.result = list_attachable_files(dir);
  }
  (void)tx.try_send(std::move(answer));
}

void attachment_import_worker(ImportSender tx, fs::path path, std::uint64_t request, fs::path dir) {
  ImportAnswer answer{request, import_file(path, dir)};
  if (answer.result) answer.result->request = request;
  (void)tx.try_send(std::move(answer));
}

void spawn_attachment_picker_scan(PickerSender tx, fs::path dir, std::uint64_t request) {
  std::thread(attachment_picker_scan, std::move(tx), std::move(dir), request).detach();
}

void spawn_attachment_import(ImportSender tx, fs::path path, std::uint64_t request, fs::path dir) {
  std::thread(attachment_import_worker, std::move(tx), std::move(path), request, std::move(dir))
      .detach();
}

Attachment imported_attachment(const ImportedAttachment& a) {
  if (a.is_video) return make_video_attachment(a.name, a.blob, 0, 0, a.size);
  if (a.width != 0 && a.height != 0)
    return make_image_attachment(a.name, a.blob, a.width, a.height);
  return make_file_attachment(a.name, a.blob, a.size);
}

// Whether the conversation's message list holds a message with the id; the
// newest are looked at first.
static bool conversation_holds(const WorkspaceDoc& doc, std::string_view conversation,
                               std::string_view id) {
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return false;
  auto list = get_list(doc, *messages, conversation);
  if (!list) return false;
  for (std::size_t i = length_or_zero(doc, *list); i-- > 0;) {
    auto m = get_map_at(doc, *list, i);
    if (m && get_str(doc, *m, "id") == id) return true;
  }
  return false;
}

std::optional<std::string> unshared_import_reason(const WorkspaceDoc& doc, std::string_view channel,
                                                  std::string_view id) {
  if (conversation_holds(doc, channel, id)) return std::nullopt;
  const auto channels = read_channels(doc);
  const bool listed = std::any_of(channels.begin(), channels.end(),
                                  [&](const Channel& c) { return c.id == channel; });
  return listed ? "Attachment could not be shared: the message was refused"
                : "Attachment could not be shared: conversation no longer exists";
}

}  // namespace chat
