#include "runtime/event_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::runtime {

struct EventFd::Owned {
  int fd = -1;
  explicit Owned(int f) : fd(f) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<EventFd, std::string> EventFd::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected("eventfd failed: " + std::string(std::strerror(errno)));
  return EventFd(std::make_shared<const Owned>(fd));
}

int EventFd::fd() const {
  return owned_ ? owned_->fd : -1;
}

void EventFd::notify() const {
  if (!owned_) return;
  // Fails only when the counter would overflow, and then it is readable anyway.
  (void)::eventfd_write(owned_->fd, 1);
}

bool EventFd::drain() const {
  if (!owned_) return false;
  eventfd_t value = 0;
  return ::eventfd_read(owned_->fd, &value) == 0 && value > 0;
}

}  // namespace zarn::runtime
