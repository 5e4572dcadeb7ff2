/*
 * Turns a save status into the status line's standing warning: a folder in use or unwritable
 * warns, an owned folder warns only while writing fails (with the error appended), and a document
 * in memory never warns.
 */
#include "app/saving.hpp"

#include "app/chat_app.hpp"

namespace chat {

std::optional<std::string> save_warning(const zarn_ui::SaveStatus& status) {
  using Folder = zarn_ui::SaveStatus::Folder;
  switch (status.folder) {
    case Folder::in_use:
      return std::string(kFolderInUseWarning);
    case Folder::unwritable:
      return std::string(kFolderUnwritableWarning);
    case Folder::owned:
      if (status.failing) return std::string(kNotSavingWarning) + status.error;
      return std::nullopt;
    case Folder::memory:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// The status line's key for the save warning.
constexpr std::string_view kSavingKey = "saving";
}  // namespace

// Each call stores the status and then replaces or clears the single saving warning.
void ChatApp::take_save_status(const zarn_ui::SaveStatus& status) {
  save_status = status;
  if (auto warning = save_warning(status)) {
    set_standing(kSavingKey, std::move(*warning));
  } else {
    clear_standing(kSavingKey);
  }
}

}  // namespace chat
