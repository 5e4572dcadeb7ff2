#pragma once

// Attachments: the picker scan that lists the attachable files of the
// attachment directory, and the import that checks one file, stores its bytes
// in the blob store and reports what it stored. Each runs on a detached thread
// per request and answers through a queue of capacity 1; the per-frame sync
// takes the answers, drops stale ones, and turns a finished import into a
// message carrying the attachment.
//
// Imports are confined to the attachment directory: a path (given by a
// resource action or picked from the listing) whose file, with every link
// resolved, lies outside it is refused. Paths come from outside the program,
// and an import publishes the file's bytes to everyone in the workspace.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blobstore/blobstore.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/messages.hpp"
#include "doc/model_types.hpp"
#include "doc/schema.hpp"
#include "model/ids.hpp"
#include "runtime/channel.hpp"
#include "ui/clock.hpp"

namespace chat {

// The largest file an import takes: kMaxAttachmentBytes (32 MiB), the
// largest attachment a message may carry.
// The picker reads at most this many entries and lists at most kPickerListed.
inline constexpr std::size_t kPickerScanned = 200;
inline constexpr std::size_t kPickerListed = 60;

// Error texts of the workers. Their failures travel as the blob store's
// Error, whose store the import feeds: a file that cannot be had, read or
// taken from where it lies is Errc::io, one over the size limit
// Errc::too_large, bytes that do not read back Errc::mismatch, and a store
// refusal keeps the store's own code.
inline constexpr std::string_view kWorkspaceUnavailable = "workspace is unavailable";
inline constexpr std::string_view kFileUnavailable = "file is unavailable";
inline constexpr std::string_view kFileNotShareable = "file is not shareable or exceeds 32 MiB";
inline constexpr std::string_view kFileOutsideWorkspace = "file is outside the workspace directory";
inline constexpr std::string_view kCouldNotRead = "could not read file";
inline constexpr std::string_view kFileEmpty = "file is empty";
inline constexpr std::string_view kFileTooLarge = "file exceeds 32 MiB";
inline constexpr std::string_view kStoreRefused = "shared content store refused the attachment";
inline constexpr std::string_view kVerifyFailed = "shared byte verification failed";

// ZARN_CHAT_ATTACH_DIR when set (unchanged), else "/var/workspace".
std::filesystem::path attach_dir();

struct PickerEntry {
  std::string path;        // the file's full path
  std::string name;        // its file name, lossy UTF-8
  std::uint64_t size = 0;  // 0 when its metadata cannot be read
  bool is_video = false;
  friend bool operator==(const PickerEntry&, const PickerEntry&) = default;
};

struct PickerAnswer {
  std::uint64_t request = 0;
  zdoc::blobstore::Result<std::vector<PickerEntry>> result;
};

struct ImportedAttachment {
  std::string name;
  std::string blob;
  std::uint64_t request = 0;
  std::uint64_t size = 0;
  std::uint32_t width = 0;  // both 0 when not an image
  std::uint32_t height = 0;
  bool is_video = false;
  friend bool operator==(const ImportedAttachment&, const ImportedAttachment&) = default;
};

struct ImportAnswer {
  std::uint64_t request = 0;
  zdoc::blobstore::Result<ImportedAttachment> result;
};

using PickerSender = zarn::runtime::Sender<PickerAnswer>;
using PickerReceiver = zarn::runtime::Receiver<PickerAnswer>;
using ImportSender = zarn::runtime::Sender<ImportAnswer>;
using ImportReceiver = zarn::runtime::Receiver<ImportAnswer>;

// The two queues, each of capacity 1.
std::pair<PickerSender, PickerReceiver> make_picker_queue();
std::pair<ImportSender, ImportReceiver> make_import_queue();

// The part of `name` after its last '.' is one of `extensions` (ASCII case
// ignored); a name without '.' has no extension.
bool has_extension_in(std::string_view name, std::span<const std::string_view> extensions);
// png, jpg, jpeg, webp, gif, bmp.
bool is_image_name(std::string_view name);
// mp4, webm, mov, mkv, m4v, avi, ogv.
bool is_video_name(std::string_view name);
// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The files of `dir` and of its direct subdirectories (links are listed, not
// entered), from the first 200 entries read, sorted by lower-case path, at
// most 60.
std::vector<PickerEntry> list_attachable_files(const std::filesystem::path& dir);

// Worker bodies: they answer through `tx` (an answer nobody receives is
// dropped).
void attachment_picker_scan(PickerSender tx, std::filesystem::path dir, std::uint64_t request);
// Checks, reads and stores the file at `path`, which must lie inside `dir`.
void attachment_import_worker(ImportSender tx, std::filesystem::path path, std::uint64_t request,
                              std::filesystem::path dir = attach_dir());
// The workers on detached threads.
void spawn_attachment_picker_scan(PickerSender tx, std::filesystem::path dir,
                                  std::uint64_t request);
void spawn_attachment_import(ImportSender tx, std::filesystem::path path, std::uint64_t request,
                             std::filesystem::path dir = attach_dir());

// The attachment a finished import becomes: a video (0 x 0) when it is one,
// an image when both sides are known, a file otherwise.
Attachment imported_attachment(const ImportedAttachment& imported);

// --- the application's side ---------------------------------------------------
// These run on the UI thread over the application's fields: `pending_import`
// (optional PendingImport), `pending_import_request`, `next_import_request`,
// `import_result_sender`/`import_result_receiver`, `picker_request`,
// `picker_result_receiver`, `attachment_picker_open`, `attachment_listing`,
// `attachment_status` (optional text), `scroll_offset`, `local_person`, and
// the gate `can_edit_workspace()`.

struct PendingImport {
  std::string channel;
  std::string author;
  friend bool operator==(const PendingImport&, const PendingImport&) = default;
};

// Starts an import of `path` into `channel`; false without write permission,
// with an import pending, or with the request counter exhausted.
template <class App>
bool start_attachment_import(App& app, std::string_view channel, std::string_view path) {
  if (!app.can_edit_workspace()) return false;
  if (app.pending_import) return false;
  if (app.next_import_request == std::numeric_limits<std::uint64_t>::max()) {
    app.attachment_status = "Attachment import unavailable: request counter exhausted";
    return false;
  }
  const std::uint64_t request = app.next_import_request++;
  app.pending_import = PendingImport{std::string(channel), app.local_person.id};
  app.pending_import_request = request;
  app.attachment_status = "Preparing attachment\xE2\x80\xA6";
  spawn_attachment_import(app.import_result_sender, std::filesystem::path(std::string(path)),
                          request);
  return true;
}

// Takes at most one picker answer; a stale one is dropped without a word.
template <class App>
void take_picker_answer(App& app) {
  auto answer = app.picker_result_receiver.try_recv();
  if (!answer) return;
  if (!app.picker_request || *app.picker_request != answer->request) return;
  app.picker_request.reset();
  if (!app.attachment_picker_open) {
    app.attachment_status = "Attachment picker cancelled";
  } else if (!answer->result) {
    app.attachment_status = "Attachment picker failed: " + answer->result.error().text();
  } else {
    app.attachment_listing = std::move(*answer->result);
    app.attachment_status.reset();
  }
}

// Why an imported attachment's message `id` is not in `channel` after it was
// sent ("conversation no longer exists", "the message was refused"); none
// when it arrived.
std::optional<std::string> unshared_import_reason(const WorkspaceDoc& doc, std::string_view channel,
                                                  std::string_view id);

// Takes at most one import answer; a finished import is sent as a message
// with the attachment to the pending channel. "Attachment shared" only when
// the message is in the document afterwards.
template <class App>
void take_import_answer(App& app, WorkspaceDoc& doc) {
  auto answer = app.import_result_receiver.try_recv();
  if (!answer) return;
  if (!app.pending_import || app.pending_import_request != answer->request) {
    app.attachment_status = "Attachment import discarded: stale result";
    return;
  }
  PendingImport pending = std::move(*app.pending_import);
  app.pending_import.reset();
  if (!answer->result) {
    app.attachment_status = "Attachment import failed: " + answer->result.error().text();
    return;
  }
  if (!app.can_edit_workspace()) {
    app.attachment_status = "Attachment import cancelled: permission changed";
    return;
  }
  const std::string id = new_message_id();
  dispatch_chat_action(app, doc,
                       send_message_action(pending.channel, id, std::move(pending.author),
                                           zarn_ui::clock::unix_now(), "", std::nullopt,
                                           imported_attachment(*answer->result), {}, std::nullopt));
  if (auto why = unshared_import_reason(doc, pending.channel, id)) {
    app.attachment_status = std::move(*why);
    return;
  }
  app.scroll_offset = 0;
  app.attachment_status = "Attachment shared";
}

}  // namespace chat
