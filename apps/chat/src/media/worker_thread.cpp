/*
 * Applies best-effort scheduling and a name to the calling thread; each system call's result is
 * discarded, so a refusal leaves the thread as it was.
 */
#include "media/worker_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace chat {

void run_as_media_worker() {
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
}

void run_as_media_io_thread() {
  // On Linux a thread id names one thread for setpriority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), MEDIA_IO_NICE);
}

void name_media_thread(const char* name) {
  // Keeps at most 15 characters plus the terminator, the size Linux allows a thread name.
  char kept[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  (void)::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace chat
