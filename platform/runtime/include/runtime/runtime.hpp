#pragma once

// Worker threads and timers for background tasks.
//
//   auto rt = zarn::runtime::Runtime::create(2).value();
//   rt.spawn([] { ... });
//   rt.spawn_after(std::chrono::milliseconds(260), [] { ... });
//   std::optional<int> port = rt.block_on([] { return bind(); });
//
// Dropping a Runtime shuts it down: tasks and timers not yet started are
// destroyed without running (so what they captured, such as a channel's
// sender, is released), the stop token of running tasks is triggered, which
// ends their waits in channels and this_task::sleep_for, and every worker
// thread is joined. A task that blocks elsewhere must watch
// this_task::stop_requested(); the shutdown waits for it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/error.hpp"

namespace zarn::runtime {

using Task = std::move_only_function<void()>;
using Clock = std::chrono::steady_clock;

namespace detail {
class Scheduler;

// The value a task of return type R hands back; void becomes monostate.
template <class F>
using TaskResult = std::conditional_t<std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>,
                                      std::monostate, std::invoke_result_t<std::decay_t<F>&>>;
}  // namespace detail

// The outcome of a submitted task. Nothing (or closed) means the task was
// dropped without finishing because its runtime shut down.
template <class R>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(Receiver<R> rx) : rx_(std::move(rx)) {}

  // Waits for the result.
  std::optional<R> join() { return rx_.recv(); }
  // Waits at most `timeout`: empty while still running, closed when dropped.
  std::expected<R, RecvError> join_for(Clock::duration timeout) { return rx_.recv_for(timeout); }
  std::expected<R, RecvError> try_join() { return rx_.try_recv(); }

 private:
  Receiver<R> rx_;
};

// A copyable reference to a runtime's task queue. It may outlive the
// runtime; spawning then fails.
class Handle {
 public:
  Handle() = default;

  // Queues the task. False when the runtime has shut down (the task is
  // then destroyed without running).
  bool spawn(Task task) const;
  // Runs the task once `delay` has passed.
  bool spawn_after(Clock::duration delay, Task task) const;

  // Queues a task and returns a handle to its result.
  template <class F>
  JoinHandle<detail::TaskResult<F>> submit(F&& f) const {
    using R = detail::TaskResult<F>;
    auto [tx, rx] = channel<R>(1);
    spawn([tx = std::move(tx), fn = std::forward<F>(f)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
        fn();
        (void)tx.try_send(std::monostate{});
      } else {
        (void)tx.try_send(fn());
      }
    });
    return JoinHandle<R>(std::move(rx));
  }

  bool is_running() const;
  // True when the calling thread is running a task of this runtime.
  bool on_this_runtime() const;

 private:
  friend class Runtime;
  friend class LocalRuntime;
  explicit Handle(std::shared_ptr<detail::Scheduler> s) : sched_(std::move(s)) {}
  std::shared_ptr<detail::Scheduler> sched_;
};

// A runtime with a fixed number of worker threads.
class Runtime {
 public:
  // Starts `worker_threads` (at least 1) threads named `name` (up to 15
  // characters are kept). Fails when the system cannot start a thread.
  static Result<Runtime> create(std::size_t worker_threads, std::string_view name = "zarn-rt");

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Handle handle() const { return handle_; }
  bool spawn(Task task) const { return handle_.spawn(std::move(task)); }
  bool spawn_after(Clock::duration delay, Task task) const {
    return handle_.spawn_after(delay, std::move(task));
  }
  template <class F>
  JoinHandle<detail::TaskResult<F>> submit(F&& f) const {
    return handle_.submit(std::forward<F>(f));
  }

  // Runs `f` on a worker and waits for its result on the calling thread.
  // Called from one of this runtime's own tasks, it runs `f` right there
  // (waiting for a free worker could wait forever). Nothing when the
  // runtime shut down before `f` finished.
  template <class F>
  std::optional<detail::TaskResult<F>> block_on(F&& f) const {
    if (handle_.on_this_runtime()) {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
        f();
        return std::monostate{};
      } else {
        return f();
      }
    }
    return handle_.submit(std::forward<F>(f)).join();
  }

  std::size_t worker_threads() const;

  // Stops and joins the workers (what the destructor does); idempotent.
  // Called from one of its own tasks (say, the task held the last
  // reference), that task's thread is not joined but ends when it returns.
  void shutdown();

 private:
  struct Workers;
  Runtime(Handle handle, std::unique_ptr<Workers> workers);
  Handle handle_;
  std::unique_ptr<Workers> workers_;
};

// A runtime without threads of its own: tasks and timers run on the thread
// that calls poll, run_for or block_on. Dropping it destroys what never ran.
class LocalRuntime {
 public:
  LocalRuntime();
  LocalRuntime(LocalRuntime&&) noexcept = default;
  LocalRuntime& operator=(LocalRuntime&&) noexcept;
  LocalRuntime(const LocalRuntime&) = delete;
  LocalRuntime& operator=(const LocalRuntime&) = delete;
  ~LocalRuntime();

  Handle handle() const { return handle_; }
  bool spawn(Task task) const { return handle_.spawn(std::move(task)); }
  bool spawn_after(Clock::duration delay, Task task) const {
    return handle_.spawn_after(delay, std::move(task));
  }

  // Runs every task that is ready or due now; returns how many ran.
  std::size_t poll();
  // Runs tasks and timers as they come due until `duration` has passed.
  void run_for(Clock::duration duration);

  // Queues `f`, then runs tasks on this thread until `f` has run or
  // `timeout` has passed (nothing then; `f` stays queued).
  template <class F>
  std::optional<detail::TaskResult<F>> block_on(F&& f, Clock::duration timeout) {
    auto job = handle_.submit(std::forward<F>(f));
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto r = job.try_join()) return std::move(*r);
      if (!run_one_until(deadline)) {
        if (auto r = job.try_join()) return std::move(*r);
        return std::nullopt;
      }
    }
  }

  // Stops: queued tasks and timers are destroyed; later spawns fail.
  void shutdown();

 private:
  bool run_one_until(Clock::time_point deadline);
  Handle handle_;
};

}  // namespace zarn::runtime
