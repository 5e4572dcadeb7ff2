#pragma once

#include <chrono>
#include <stop_token>

namespace zarn::runtime::this_task {

// The stop token of the runtime the calling thread is running a task for.
// Outside a runtime task this is a token that never stops.
std::stop_token stop_token();

// True once the runtime running the calling task is shutting down.
bool stop_requested();

// Sleeps for `duration`, cut short when the runtime shuts down.
// Returns false when it was cut short.
bool sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace zarn::runtime::this_task
