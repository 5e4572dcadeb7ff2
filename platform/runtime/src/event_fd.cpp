/*
 * Wraps a nonblocking, close-on-exec eventfd in a shared Owned, so copies share one descriptor
 * that UniqueFd closes when the last copy goes. notify adds 1 to the counter, and drain reads the
 * counter back and resets it to zero.
 */
#include "runtime/event_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

namespace zarn::runtime {

struct EventFd::Owned {
  zarn::UniqueFd fd;
};

Result<EventFd> EventFd::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return fail(Errc::no_event_fd, "eventfd failed: " + std::string(std::strerror(errno)));
  }
  return EventFd(std::make_shared<const Owned>(Owned{zarn::UniqueFd(fd)}));
}

int EventFd::fd() const {
  return owned_ ? owned_->fd.get() : -1;
}

void EventFd::notify() const {
  if (!owned_) return;
  // Fails only when the counter would overflow, and then it is readable anyway.
  (void)::eventfd_write(owned_->fd.get(), 1);
}

bool EventFd::drain() const {
  if (!owned_) return false;
  eventfd_t value = 0;
  // On a zero counter the nonblocking read fails instead of waiting, so drain returns false.
  return ::eventfd_read(owned_->fd.get(), &value) == 0 && value > 0;
}

}  // namespace zarn::runtime
