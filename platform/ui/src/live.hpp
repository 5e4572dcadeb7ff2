#pragma once

#include "ui/launch.hpp"

namespace zarn_ui::launch {

// The live window and its frame loop; returns the exit status.
int run_live(const LaunchConfig& config, App& app, State& state);

// Whether some display could serve a window (a display server, or a video
// driver chosen explicitly through SDL_VIDEODRIVER).
bool display_available();

}  // namespace zarn_ui::launch
