#include "ui/persist.hpp"

#include <cstdlib>
#include <variant>

#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "crdt/file.hpp"

namespace zarn_ui {

struct State::Impl {
  std::variant<WorkspaceDoc, zarn::crdt::DocumentFile> store;
  std::string message;
  SaveStatus::Folder folder = SaveStatus::Folder::memory;
  // The last save's failure; empty when it worked.
  std::string failure;
  // In memory: a save started (a commit), until its end is taken.
  bool committed = false;

  WorkspaceDoc& doc() {
    if (auto* d = std::get_if<WorkspaceDoc>(&store)) return *d;
    return std::get<zarn::crdt::DocumentFile>(store).doc();
  }
};

State::State() : impl_(std::make_unique<Impl>()) {}
State::~State() = default;
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

WorkspaceDoc& State::doc() {
  return impl_->doc();
}
const WorkspaceDoc& State::doc() const {
  return impl_->doc();
}

bool State::is_persistent() const {
  return !std::holds_alternative<WorkspaceDoc>(impl_->store);
}

std::optional<std::filesystem::path> State::file() const {
  if (auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store)) return f->path();
  return std::nullopt;
}

const std::string& State::open_message() const {
  return impl_->message;
}

namespace {

// A failure of the document file, in the toolkit's terms.
Result<void> file_result(const zarn::crdt::Result<void>& r) {
  if (!r) return fail(Errc::io, r.error().text());
  return {};
}

}  // namespace

Result<void> State::save_changes() {
  if (auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store)) {
    auto r = file_result(f->save_changes());
    impl_->failure = r ? std::string() : r.error().message;
    return r;
  }
  impl_->doc().commit();
  return {};
}

void State::start_save() {
  if (auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store)) {
    f->start_save();
    return;
  }
  impl_->doc().commit();
  impl_->committed = true;
}

std::optional<Result<void>> State::finish_save() {
  auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store);
  if (!f) {
    if (!impl_->committed) return std::nullopt;
    impl_->committed = false;
    return Result<void>{};
  }
  auto ended = f->finish_save();
  if (!ended) return std::nullopt;
  auto r = file_result(*ended);
  impl_->failure = r ? std::string() : r.error().message;
  return r;
}

void State::set_save_wake(std::function<void()> wake) {
  if (auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store)) {
    f->set_save_wake(std::move(wake));
  }
}

SaveStatus State::save_status() const {
  SaveStatus s;
  s.folder = impl_->folder;
  s.failing = !impl_->failure.empty();
  s.error = impl_->failure;
  if (auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store)) {
    s.unsaved = !f->all_saved();
  } else {
    const auto& d = std::get<WorkspaceDoc>(impl_->store);
    s.unsaved = d.change_count() != 0 || d.pending_ops() != 0;
  }
  return s;
}

Result<void> State::compact() {
  if (auto* f = std::get_if<zarn::crdt::DocumentFile>(&impl_->store))
    return file_result(f->compact());
  return {};
}

struct StateAccess {
  static State::Impl& impl(State& s) { return *s.impl_; }
};

namespace persist {

State open(std::string_view app_id, const Options& options) {
  (void)app_id, (void)options;
  return State();
}

State open_migrating(std::string_view app_id, const Options& options,
                     const std::filesystem::path& doc_file) {
  (void)app_id, (void)options;
  State state;
  auto& im = StateAccess::impl(state);
  // The data directory is made when missing; a failure shows in the open.
  std::error_code ec;
  if (doc_file.has_parent_path()) std::filesystem::create_directories(doc_file.parent_path(), ec);
  zarn::crdt::OpenReport report;
  auto opened = zarn::crdt::DocumentFile::open(doc_file, &report);
  if (!opened) {
    // Another running copy owns the folder, or it cannot be written: this
    // copy works in memory and writes nothing there.
    im.folder = report.in_use ? SaveStatus::Folder::in_use : SaveStatus::Folder::unwritable;
    im.message = "the workspace document " + doc_file.string() + " could not be opened (" +
                 opened.error().text() + "); changes in this session are kept in memory only";
    return state;
  }
  im.folder = SaveStatus::Folder::owned;
  im.message = report.message;
  // An older saved form: a bare snapshot. The document file sets it aside as
  // unreadable; read it from there and carry its content over.
  // What was set aside is read without blocking, and only when it is a
  // regular file (a FIFO in the document's place is set aside too).
  auto aside = report.set_aside ? zarn::read_regular_file(*report.set_aside)
                                : fail(zarn::FileErrc::missing, "");
  if (aside) {
    auto old = WorkspaceDoc::load(*aside);
    // Its history is decoded before the merge needs it, so that a damaged one
    // is skipped here rather than stopping the program.
    if (old && old->check_history()) {
      if (auto m = opened->doc().merge(*old); m) {
        if (auto s = opened->save_changes(); s) {
          im.message =
              "migrated the workspace document from its older saved form (the old file "
              "is kept at " +
              report.set_aside->string() + ")";
        }
      }
    }
  }
  im.store = std::move(*opened);
  return state;
}

}  // namespace persist
}  // namespace zarn_ui
