/*
 * Opens the toolkit's state for the app: migrated from and kept in the workspace document file
 * when a data directory exists, otherwise opened by the toolkit without a file.
 */
#include "dispatch/persisted_state.hpp"

#include "doc/identity.hpp"

namespace chat {

zarn_ui::State open_persisted_state(std::string_view app_id,
                                    const zarn_ui::persist::Options& options) {
  // The directory comes from data_dir() here; the three-argument overload lets a caller supply it
  // instead.
  return open_persisted_state(app_id, options, data_dir());
}

zarn_ui::State open_persisted_state(std::string_view app_id,
                                    const zarn_ui::persist::Options& options,
                                    const std::optional<std::filesystem::path>& dir) {
  if (dir) {
    return zarn_ui::persist::open_migrating(app_id, options, workspace_doc_path(*dir));
  }
  return zarn_ui::persist::open(app_id, options);
}

}  // namespace chat
