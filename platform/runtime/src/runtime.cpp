#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace zarn::runtime {

namespace detail {

// The running task's context on this thread: its scheduler and stop token.
struct TaskContext {
  const Scheduler* scheduler = nullptr;
  const std::stop_token* stop = nullptr;
};
thread_local TaskContext tl_context;

class Scheduler {
 public:
  bool push(Task task, Clock::time_point when, bool timed) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return false;  // `task` is destroyed by the caller's frame, after the unlock
    }
    if (!timed) {
      ready_.push_back(std::move(task));
      cv_.notify_one();
      return true;
    }
    bool earliest = timers_.empty() || when < timers_.front().when;
    timers_.push_back(Timer{when, next_seq_++, std::move(task)});
    std::push_heap(timers_.begin(), timers_.end(), later);
    // Waiting workers sleep until the previous earliest deadline.
    if (earliest) cv_.notify_all();
    return true;
  }

  // Runs one task, waiting for one to become ready or due until `deadline`
  // (forever without one). False when nothing ran: time ran out or the
  // scheduler stopped.
  bool run_one(const Clock::time_point* deadline) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping_) return false;
        move_due_timers_locked(Clock::now());
        if (!ready_.empty()) {
          task = std::move(ready_.front());
          ready_.pop_front();
          break;
        }
        std::optional<Clock::time_point> wake_at;
        if (!timers_.empty()) wake_at = timers_.front().when;
        if (deadline && (!wake_at || *deadline < *wake_at)) wake_at = *deadline;
        if (wake_at) {
          if (deadline && Clock::now() >= *deadline) return false;
          cv_.wait_until(lock, *wake_at);
        } else {
          cv_.wait(lock);
        }
      }
    }
    std::stop_token token = stop_.get_token();
    TaskContext saved = tl_context;
    tl_context = TaskContext{this, &token};
    task();
    task = nullptr;
    tl_context = saved;
    return true;
  }

  // Stops for good: drops what has not started, wakes every waiter.
  void stop() {
    std::deque<Task> ready;
    std::vector<Timer> timers;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      ready.swap(ready_);
      timers.swap(timers_);
      cv_.notify_all();
    }
    stop_.request_stop();
    // `ready` and `timers` are destroyed here, outside the lock: what they
    // captured may call back into this scheduler.
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return !stopping_;
  }

 private:
  struct Timer {
    Clock::time_point when;
    std::uint64_t seq;
    Task task;
  };
  // Heap order: the earliest deadline (then the earliest queued) on top.
  static bool later(const Timer& a, const Timer& b) {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }

  void move_due_timers_locked(Clock::time_point now) {
    while (!timers_.empty() && timers_.front().when <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), later);
      ready_.push_back(std::move(timers_.back().task));
      timers_.pop_back();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> ready_;
  std::vector<Timer> timers_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
};

}  // namespace detail

namespace this_task {

std::stop_token stop_token() {
  const auto* stop = detail::tl_context.stop;
  return stop ? *stop : std::stop_token{};
}

bool stop_requested() {
  return stop_token().stop_requested();
}

bool sleep_for(std::chrono::steady_clock::duration duration) {
  std::stop_token token = stop_token();
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace this_task

bool Handle::spawn(Task task) const {
  if (!sched_ || !task) return false;
  return sched_->push(std::move(task), {}, false);
}

bool Handle::spawn_after(Clock::duration delay, Task task) const {
  if (!sched_ || !task) return false;
  return sched_->push(std::move(task), Clock::now() + std::max(delay, Clock::duration::zero()),
                      true);
}

bool Handle::is_running() const {
  return sched_ && sched_->running();
}

bool Handle::on_this_runtime() const {
  return sched_ && detail::tl_context.scheduler == sched_.get();
}

struct Runtime::Workers {
  std::vector<std::thread> threads;
};

Runtime::Runtime(Handle handle, std::unique_ptr<Workers> workers)
    : handle_(std::move(handle)), workers_(std::move(workers)) {}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    handle_ = std::move(other.handle_);
    workers_ = std::move(other.workers_);
  }
  return *this;
}

Runtime::~Runtime() {
  shutdown();
}

Result<Runtime> Runtime::create(std::size_t worker_threads, std::string_view name) {
  if (worker_threads == 0) {
    return fail(Errc::invalid_argument, "a runtime needs at least one worker thread");
  }
  auto sched = std::make_shared<detail::Scheduler>();
  auto workers = std::make_unique<Workers>();
  std::string thread_name(name.substr(0, 15));
  for (std::size_t i = 0; i < worker_threads; ++i) {
    // std::thread reports a failure to start only by throwing.
    try {
      workers->threads.emplace_back([sched] {
        while (sched->run_one(nullptr)) {
        }
      });
    } catch (const std::system_error& e) {
      Runtime partial(Handle(sched), std::move(workers));
      return fail(Errc::no_thread, "could not start a worker thread: " + std::string(e.what()));
    }
    pthread_setname_np(workers->threads.back().native_handle(), thread_name.c_str());
  }
  return Runtime(Handle(std::move(sched)), std::move(workers));
}

std::size_t Runtime::worker_threads() const {
  return workers_ ? workers_->threads.size() : 0;
}

void Runtime::shutdown() {
  if (!workers_) return;
  if (handle_.sched_) handle_.sched_->stop();
  // Dropped by one of its own tasks (it held the last reference): that
  // thread cannot join itself, so it is let go; it ends as soon as the task
  // returns, since the scheduler has stopped and it owns its share of it.
  auto self = std::this_thread::get_id();
  for (auto& t : workers_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  workers_.reset();
}

LocalRuntime::LocalRuntime() : handle_(std::make_shared<detail::Scheduler>()) {}

LocalRuntime& LocalRuntime::operator=(LocalRuntime&& other) noexcept {
  if (this != &other) {
    shutdown();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

LocalRuntime::~LocalRuntime() {
  shutdown();
}

void LocalRuntime::shutdown() {
  if (handle_.sched_) handle_.sched_->stop();
}

std::size_t LocalRuntime::poll() {
  std::size_t n = 0;
  auto now = Clock::now();
  while (handle_.sched_ && handle_.sched_->run_one(&now)) ++n;
  return n;
}

void LocalRuntime::run_for(Clock::duration duration) {
  auto deadline = Clock::now() + duration;
  while (handle_.sched_ && Clock::now() < deadline) {
    if (!handle_.sched_->run_one(&deadline) && !handle_.sched_->running()) return;
  }
}

bool LocalRuntime::run_one_until(Clock::time_point deadline) {
  return handle_.sched_ && handle_.sched_->run_one(&deadline);
}

}  // namespace zarn::runtime
