#pragma once

// For tests that check that work leaves no thread behind: the number of
// threads in this process, to compare with a count taken before the work.
//
// The first thread a process starts may bring a thread of the toolchain's
// with it (ThreadSanitizer starts its background thread then), which would
// show up as one the work left behind. So the first call starts and joins a
// thread of its own, and waits until the kernel has reaped it, before it
// counts.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace zarn::testing {

inline std::size_t thread_count() {
  static const bool warmed_up = [] {
    std::atomic<long> tid{0};
    std::thread([&tid] { tid = ::syscall(SYS_gettid); }).join();
    // A joined thread may linger in /proc for a moment.
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid.load());
    for (int i = 0; i < 400 && std::filesystem::exists(task); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }();
  (void)warmed_up;
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zarn::testing
