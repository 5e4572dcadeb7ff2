#pragma once

// The persistence hook: hands the toolkit the workspace document file of the
// data directory ("workspace.crdt") to open with migration, or an in-memory
// state when there is no data directory.

#include <filesystem>
#include <optional>
#include <string_view>

#include "ui/persist.hpp"

namespace chat {

// Forwards the toolkit's two values unchanged and returns its result
// unchanged.
zarn_ui::State open_persisted_state(std::string_view app_id,
                                    const zarn_ui::persist::Options& options);

// The same with the data directory given: `data_dir()` above.
zarn_ui::State open_persisted_state(std::string_view app_id,
                                    const zarn_ui::persist::Options& options,
                                    const std::optional<std::filesystem::path>& dir);

}  // namespace chat
