#pragma once

// For tests: writes that fail as on a full file system. While the object
// lives, SIGXFSZ is ignored, so that a write past the limit fails (EFBIG)
// instead of ending the process; `set` limits how large a file may grow,
// `lift` puts the limit back as it was, and the end of the object puts back
// both.

#include <signal.h>
#include <sys/resource.h>

namespace zarn::testing {

class FileSizeLimit {
 public:
  FileSizeLimit() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignoring_ = ::sigaction(SIGXFSZ, &ignore, &old_action_) == 0;
    known_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
  }
  ~FileSizeLimit() {
    (void)lift();
    if (ignoring_) (void)::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // SIGXFSZ is ignored and the limit as it was is known.
  bool ok() const { return ignoring_ && known_; }
  // Files may grow to `bytes` and no further.
  bool set(rlim_t bytes) {
    if (!known_) return false;
    rlimit tight = before_;
    tight.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
  }
  bool lift() { return known_ && ::setrlimit(RLIMIT_FSIZE, &before_) == 0; }

 private:
  struct sigaction old_action_ {};
  rlimit before_{};
  bool ignoring_ = false;
  bool known_ = false;
};

}  // namespace zarn::testing
