#pragma once

// Bounded multi-producer, single-consumer queues.
//
//   auto [tx, rx] = zarn::runtime::channel<Frame>(128);
//
// Senders are copyable; the channel closes for the receiver once every copy
// is gone (items already queued are still delivered first), and closes for
// the senders once the receiver is gone (items still queued are destroyed).
// Nothing is ever lost silently: a refused item is handed back to the caller.
//
// Waiting calls (recv, recv_for, send, send_for) made from a task of a
// runtime also end when that runtime shuts down; they then report "closed".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/fatal.hpp"
#include "runtime/this_task.hpp"

namespace zarn::runtime {

enum class SendStatus { full, closed };

// A refused send: why, and the item handed back untouched. Not a CodedError
// made by fail(): it carries the item, which the caller may send again, keep
// or drop, and it has no text because a full or closed queue is an answer the
// caller branches on, not a failure to report.
template <class T>
struct SendError {
  SendStatus status;
  T item;

  bool is_full() const { return status == SendStatus::full; }
  bool is_closed() const { return status == SendStatus::closed; }
};

// A receive that gave no item: nothing queued yet (empty), or nothing will
// ever come again (closed: every sender is gone and the queue is drained).
// A bare code rather than a CodedError made by fail(): both are the ordinary
// ends of a receive loop, branched on at once and never shown to anyone.
enum class RecvError { empty, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t senders_waiting = 0;
  bool receiver_alive = true;
  bool receiver_waiting = false;
  std::shared_ptr<const std::function<void()>> wake;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A sender attached to no channel: every send reports closed.
  Sender() = default;

  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      release();
      state_ = std::move(copy.state_);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item if there is room; never waits.
  std::expected<void, SendError<T>> try_send(T item) {
    if (!state_) return std::unexpected(SendError<T>{SendStatus::closed, std::move(item)});
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return std::unexpected(SendError<T>{SendStatus::closed, std::move(item)});
      }
      if (state_->items.size() >= state_->capacity) {
        return std::unexpected(SendError<T>{SendStatus::full, std::move(item)});
      }
      push_locked(std::move(item));
      wake = state_->wake;
    }
    if (wake) (*wake)();
    return {};
  }

  // Queues the item without waiting; when the queue is full, the oldest
  // queued item for which `evictable` is true makes room and is handed back
  // (nothing when there was room). Full only when no queued item may go.
  template <class Pred>
  std::expected<std::optional<T>, SendError<T>> try_send_evicting(T item, Pred&& evictable) {
    if (!state_) return std::unexpected(SendError<T>{SendStatus::closed, std::move(item)});
    std::optional<T> evicted;
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (!s.receiver_alive) {
        return std::unexpected(SendError<T>{SendStatus::closed, std::move(item)});
      }
      if (s.items.size() >= s.capacity) {
        auto oldest = std::find_if(s.items.begin(), s.items.end(),
                                   [&](const T& queued) { return evictable(queued); });
        if (oldest == s.items.end()) {
          return std::unexpected(SendError<T>{SendStatus::full, std::move(item)});
        }
        evicted.emplace(std::move(*oldest));
        s.items.erase(oldest);
      }
      push_locked(std::move(item));
      wake = s.wake;
    }
    if (wake) (*wake)();
    return evicted;
  }

  // Waits for room, then queues the item. Fails only with closed.
  std::expected<void, SendError<T>> send(T item) { return send_impl(std::move(item), nullptr); }

  // Waits at most `timeout` for room; full when it ran out.
  std::expected<void, SendError<T>> send_for(T item, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return send_impl(std::move(item), &deadline);
  }

  // True when the receiver is gone (or this sender is attached to nothing).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void push_locked(T&& item) {
    state_->items.push_back(std::move(item));
    if (state_->receiver_waiting) state_->readable.notify_one();
  }

  std::expected<void, SendError<T>> send_impl(
      T item, const std::chrono::steady_clock::time_point* deadline) {
    if (!state_) return std::unexpected(SendError<T>{SendStatus::closed, std::move(item)});
    std::stop_token stop = this_task::stop_token();
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::unique_lock lock(state_->mutex);
      auto& s = *state_;
      auto ready = [&s] { return !s.receiver_alive || s.items.size() < s.capacity; };
      ++s.senders_waiting;
      bool ok = deadline ? s.writable.wait_until(lock, stop, *deadline, ready)
                         : s.writable.wait(lock, stop, ready);
      --s.senders_waiting;
      if (!s.receiver_alive || (!ok && stop.stop_requested())) {
        return std::unexpected(SendError<T>{SendStatus::closed, std::move(item)});
      }
      if (!ok) return std::unexpected(SendError<T>{SendStatus::full, std::move(item)});
      push_locked(std::move(item));
      wake = s.wake;
    }
    if (wake) (*wake)();
    return {};
  }

  void release() {
    if (!state_) return;
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->readable.notify_all();
        wake = state_->wake;
      }
    }
    state_.reset();
    if (wake) (*wake)();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // A receiver attached to no channel: every receive reports closed.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes the oldest item without waiting.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::closed);
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits for the next item. Nothing means closed: every sender is gone and
  // every item was taken (or the runtime running this task shuts down).
  std::optional<T> recv() {
    auto item = wait_impl(nullptr);
    if (!item) return std::nullopt;
    return std::optional<T>(std::move(*item));
  }

  // Waits at most `timeout`; empty when it ran out.
  std::expected<T, RecvError> recv_for(Duration timeout) {
    TimePoint deadline = std::chrono::steady_clock::now() + timeout;
    return wait_impl(&deadline);
  }
  std::expected<T, RecvError> recv_until(TimePoint deadline) { return wait_impl(&deadline); }
  // Waits for the next item, or until `stop` is requested (then empty): a
  // thread of its own that waits here ends as soon as it is asked to, not at
  // the next time-out of a polling wait.
  std::expected<T, RecvError> recv(std::stop_token stop) {
    return wait_impl(nullptr, std::move(stop));
  }

  // Closes the channel from this side: senders see closed from now on and
  // the items still queued are destroyed.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->wake.reset();
      state_->writable.notify_all();
    }
    state_.reset();
  }

  // Calls `hook` on the sending thread after each queued item and once when
  // the last sender goes away, so that an event loop can be woken (for
  // example through an EventFd). The hook runs outside the channel's lock;
  // keep it short. An empty function removes the hook. A send under way
  // may still call the old hook once just after it was replaced or the
  // receiver closed, so let it own (or share) what it touches.
  void set_wake_hook(std::function<void()> hook) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (hook) {
      state_->wake = std::make_shared<const std::function<void()>>(std::move(hook));
    } else {
      state_->wake.reset();
    }
  }

  // True when nothing will ever arrive again.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> pop_locked() {
    auto& s = *state_;
    if (s.items.empty()) {
      return std::unexpected(s.senders == 0 ? RecvError::closed : RecvError::empty);
    }
    T item = std::move(s.items.front());
    s.items.pop_front();
    if (s.senders_waiting > 0) s.writable.notify_one();
    return item;
  }

  std::expected<T, RecvError> wait_impl(const TimePoint* deadline) {
    return wait_impl(deadline, this_task::stop_token(), RecvError::closed);
  }

  std::expected<T, RecvError> wait_impl(const TimePoint* deadline, std::stop_token stop,
                                        RecvError stopped = RecvError::empty) {
    if (!state_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    auto ready = [&s] { return !s.items.empty() || s.senders == 0; };
    s.receiver_waiting = true;
    bool ok = deadline ? s.readable.wait_until(lock, stop, *deadline, ready)
                       : s.readable.wait(lock, stop, ready);
    s.receiver_waiting = false;
    if (!ok) return std::unexpected(stop.stop_requested() ? stopped : RecvError::empty);
    return pop_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) zarn::fatal("runtime::channel", "capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zarn::runtime
