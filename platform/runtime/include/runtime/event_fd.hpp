#pragma once

#include <memory>

#include "runtime/error.hpp"

namespace zarn::runtime {

// A Linux eventfd an event loop can poll; copies share the one descriptor,
// which is closed when the last copy goes. Typical use with a channel:
//
//   auto wake = EventFd::create().value();
//   rx.set_wake_hook([wake] { wake.notify(); });
//   // loop: poll wake.fd() for POLLIN, then wake.drain() and try_recv().
class EventFd {
 public:
  static Result<EventFd> create();

  int fd() const;
  // Makes the descriptor readable. Safe from any thread.
  void notify() const;
  // Resets it; true when it had been notified since the last drain.
  bool drain() const;

 private:
  struct Owned;
  explicit EventFd(std::shared_ptr<const Owned> owned) : owned_(std::move(owned)) {}
  std::shared_ptr<const Owned> owned_;
};

}  // namespace zarn::runtime
