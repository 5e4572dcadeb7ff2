#include "app/saving.hpp"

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

}  // namespace chat
