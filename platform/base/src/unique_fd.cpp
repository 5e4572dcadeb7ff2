#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace zarn {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone on Linux as well; it is not retried.
  return rc == 0 ? 0 : errno;
}

}  // namespace zarn
