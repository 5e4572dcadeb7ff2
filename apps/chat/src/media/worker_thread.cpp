#include "media/worker_thread.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace chat
