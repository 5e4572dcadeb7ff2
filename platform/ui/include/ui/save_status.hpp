#pragma once

// Where the workspace document's changes stand with its file: what the
// application shows while they are not being saved. The state that owns the
// document keeps it (State::save_status); the live loop hands it to the root
// widget every frame (Widget::take_save_status).

#include <cstdint>
#include <string>

namespace zarn_ui {

struct SaveStatus {
  enum class Folder : std::uint8_t {
    memory,      // no data folder was asked for: the document lives in memory
    owned,       // this copy holds the data folder and writes the document file
    in_use,      // another running copy holds the data folder: nothing is written to it here
    unwritable,  // the document file could not be opened or made in the data folder
  };
  Folder folder = Folder::memory;
  // The last attempt to write changes to the file failed (`error` says why).
  // The next one that succeeds clears it; until then every change made
  // since the last good write is kept in memory only.
  bool failing = false;
  std::string error;
  // Changes this copy holds that its file does not (always so, once
  // anything changed, when there is no file).
  bool unsaved = false;

  friend bool operator==(const SaveStatus&, const SaveStatus&) = default;
};

}  // namespace zarn_ui
