#pragma once

// Whether this copy's changes reach its data folder, and the texts the status
// line shows while they do not.

#include <optional>
#include <string>
#include <string_view>

#include "ui/save_status.hpp"

namespace chat {

// Another running copy holds the data folder: this one writes nothing there.
inline constexpr std::string_view kFolderInUseWarning =
    "This data folder is in use by another copy of zarn-chat: changes here are not saved";
// The document file could not be opened or made in the data folder.
inline constexpr std::string_view kFolderUnwritableWarning =
    "This data folder cannot be written: changes here are not saved";
// Writing changes to the document file fails (a full disk); the reason follows.
inline constexpr std::string_view kNotSavingWarning = "Changes are not being saved: ";

struct SavingState {
  // Where the document's changes stand with the data folder: the live loop
  // hands it over before every sync (ChatApp::take_save_status). While
  // `save_warning(save_status)` gives a text, the status line shows it as a
  // standing warning.
  zarn_ui::SaveStatus save_status;
};

// The standing warning for a save status; none while changes are saved (or
// the document lives in memory by choice, with no data folder).
std::optional<std::string> save_warning(const zarn_ui::SaveStatus& status);

}  // namespace chat
