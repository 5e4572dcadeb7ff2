#pragma once

// The toolkit's persisted state: the workspace document, kept in memory or in
// its file. The live loop appends each frame's committed changes to the file
// and compacts it on exit.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/error.hpp"
#include "ui/save_status.hpp"
#include "ui/workspace_doc.hpp"

namespace zarn_ui {

class State {
 public:
  // A fresh state with its own new, empty workspace document in memory.
  State();
  static State create() { return State(); }
  ~State();
  State(State&&) noexcept;
  State& operator=(State&&) noexcept;

  WorkspaceDoc& doc();
  const WorkspaceDoc& doc() const;
  // Whether the document lives in a file.
  bool is_persistent() const;
  std::optional<std::filesystem::path> file() const;
  // What opening found (a dropped torn tail, a file set aside, a migration);
  // empty when the file opened cleanly.
  const std::string& open_message() const;

  // Appends the committed changes not yet in the file (nothing in memory).
  // An Errc::io error with the document file's reason when that fails; the
  // same changes are written again by the next call.
  Result<void> save_changes();
  // The same without waiting for the disk: starts appending the committed
  // changes not yet in the file on the file's writer thread and returns at
  // once (in memory, commits, and that save has ended). One save runs at a
  // time: while one does, nothing new starts. finish_save takes the result
  // of the save under way once it has ended (the save status then counts
  // it), nothing while it runs or when none was started. `wake` is called on
  // the writer's thread as a save ends.
  void start_save();
  std::optional<Result<void>> finish_save();
  void set_save_wake(std::function<void()> wake);
  // Where the document's changes stand with its file, as of the last
  // save_changes (whether changes are unsaved: as of now).
  SaveStatus save_status() const;
  // Rewrites the file as one snapshot (nothing in memory); fails as above.
  Result<void> compact();

 private:
  friend struct StateAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace persist {

// The toolkit's persistence settings (the second value the persistence hook
// receives and forwards).
struct Options {
  bool compact_on_exit = true;
};

// A state whose document lives in memory only (no data directory).
State open(std::string_view app_id, const Options& options);
// Opens the document file, creating it when missing. A file in the older
// saved form (a bare document snapshot without the file's records) is
// migrated: set aside by the document file, read, and written anew. A file
// that cannot be opened at all (another running copy holds it, the folder
// cannot be written) leaves a state in memory, says why in `open_message`
// and `save_status().folder`, and never writes to the folder.
State open_migrating(std::string_view app_id, const Options& options,
                     const std::filesystem::path& doc_file);

}  // namespace persist
}  // namespace zarn_ui
