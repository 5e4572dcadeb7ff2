#include "media/worker_thread.hpp"

#include <sched.h>

namespace chat {

void run_as_media_worker() {
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace chat
