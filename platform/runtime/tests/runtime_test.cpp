#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/testing/threads.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using zarn::runtime::channel;
using zarn::runtime::Clock;
using zarn::runtime::LocalRuntime;
using zarn::runtime::RecvError;
using zarn::runtime::Runtime;
using zarn::testing::thread_count;

TEST(Runtime, RunsTasksInParallelOnItsWorkers) {
  ASSERT_FALSE(Runtime::create(0).has_value());
  EXPECT_EQ(Runtime::create(0).error().code, zarn::runtime::Errc::invalid_argument);
  auto rt = Runtime::create(2, "test-rt");
  ASSERT_TRUE(rt.has_value()) << rt.error().text();
  EXPECT_EQ(rt->worker_threads(), 2u);

  // Two tasks that each wait for the other can only finish on two threads.
  auto [a_tx, a_rx] = channel<std::thread::id>(1);
  auto [b_tx, b_rx] = channel<std::thread::id>(1);
  auto first = rt->submit([tx = std::move(a_tx), rx = std::move(b_rx)]() mutable {
    (void)tx.try_send(std::this_thread::get_id());
    return rx.recv_for(5s).value_or(std::thread::id());
  });
  auto second = rt->submit([tx = std::move(b_tx), rx = std::move(a_rx)]() mutable {
    (void)tx.try_send(std::this_thread::get_id());
    return rx.recv_for(5s).value_or(std::thread::id());
  });
  auto one = first.join();
  auto two = second.join();
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, std::thread::id());
  EXPECT_NE(*two, std::thread::id());
  EXPECT_NE(*one, *two);
  EXPECT_NE(*one, std::this_thread::get_id());
}

TEST(Runtime, BlockOnGivesTheResultAlsoFromInsideItsOwnTask) {
  auto rt = Runtime::create(1).value();
  EXPECT_EQ(rt.block_on([] { return 41 + 1; }), std::optional<int>(42));
  EXPECT_TRUE(rt.block_on([] {}).has_value());
  // With one worker, waiting for another worker from a task would hang.
  auto nested = rt.block_on([&rt] { return rt.block_on([] { return 7; }).value_or(0); });
  EXPECT_EQ(nested, std::optional<int>(7));
}

TEST(Runtime, TimersFireInDeadlineOrderAndNotEarly) {
  // One worker, so the order the tasks run in is the order the timers fired in.
  auto rt = Runtime::create(1).value();
  std::mutex mutex;
  std::vector<int> order;
  auto [tx, rx] = channel<int>(8);
  auto start = Clock::now();
  std::vector<Clock::duration> fired(3);
  for (auto [id, delay] : {std::pair{2, 60ms}, std::pair{0, 20ms}, std::pair{1, 40ms}}) {
    ASSERT_TRUE(rt.spawn_after(delay, [&, id, tx = tx]() mutable {
      {
        std::lock_guard lock(mutex);
        order.push_back(id);
        fired[id] = Clock::now() - start;
      }
      (void)tx.try_send(id);
    }));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.recv_for(5s).has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(fired[0], 20ms);
  EXPECT_GE(fired[1], 40ms);
  EXPECT_GE(fired[2], 60ms);
}

TEST(Runtime, DroppingItEndsWaitingTasksDropsQueuedOnesAndLeavesNoThread) {
  std::size_t threads_before = thread_count();
  auto [never_tx, never_rx] = channel<int>(1);  // stays open: its sender is kept here
  auto [sleep_done_tx, sleep_done_rx] = channel<bool>(1);
  auto [recv_done_tx, recv_done_rx] = channel<bool>(1);
  auto [timer_tx, timer_rx] = channel<int>(1);    // its only sender sits in a timer
  auto [queued_tx, queued_rx] = channel<int>(1);  // its only sender sits in a queued task
  std::atomic<int> started{0};
  zarn::runtime::Handle handle;
  {
    auto rt = Runtime::create(2).value();
    handle = rt.handle();
    // Two tasks occupy both workers, waiting on things that never come.
    rt.spawn([rx = std::move(never_rx), tx = std::move(recv_done_tx), &started]() mutable {
      ++started;
      (void)tx.try_send(!rx.recv().has_value());
    });
    rt.spawn([tx = std::move(sleep_done_tx), &started]() mutable {
      ++started;
      (void)tx.try_send(!zarn::runtime::this_task::sleep_for(1h));
    });
    rt.spawn_after(1h, [tx = std::move(timer_tx)]() mutable { (void)tx.try_send(1); });
    // Queued behind the two waiting tasks, so it cannot start.
    rt.spawn([tx = std::move(queued_tx)]() mutable { (void)tx.try_send(1); });
    while (started.load() < 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(thread_count(), threads_before + 2);
  }
  // A joined thread may linger in /proc for a moment while the kernel reaps it.
  for (int i = 0; i < 200 && thread_count() != threads_before; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(recv_done_rx.try_recv().value_or(false), true);
  EXPECT_EQ(sleep_done_rx.try_recv().value_or(false), true);
  // What never ran was destroyed, releasing the senders it held.
  EXPECT_EQ(timer_rx.try_recv().error(), RecvError::closed);
  EXPECT_EQ(queued_rx.try_recv().error(), RecvError::closed);
  EXPECT_FALSE(handle.is_running());
  EXPECT_FALSE(handle.spawn([] {}));
  (void)never_tx;
}

TEST(Runtime, BlockOnReportsNothingWhenTheRuntimeStopsFirst) {
  auto rt = Runtime::create(1).value();
  auto [gate_tx, gate_rx] = channel<int>(1);
  rt.spawn([rx = std::move(gate_rx)]() mutable { (void)rx.recv(); });
  auto job = rt.submit([] { return 5; });  // queued behind the blocked task
  EXPECT_EQ(job.join_for(20ms).error(), RecvError::empty);
  rt.shutdown();
  EXPECT_EQ(job.join(), std::nullopt);
  EXPECT_EQ(rt.block_on([] { return 1; }), std::nullopt);
  (void)gate_tx;
}

TEST(Runtime, ATaskMayDropTheLastReferenceToItsRuntime) {
  std::size_t threads_before = thread_count();
  auto [done_tx, done_rx] = channel<bool>(1);
  {
    auto rt = std::make_shared<Runtime>(Runtime::create(2).value());
    auto last = rt;
    rt->spawn([last = std::move(last), tx = std::move(done_tx)]() mutable {
      last.reset();  // the runtime ends here, inside its own task
      (void)tx.try_send(true);
    });
    rt.reset();  // usually before the task runs; sometimes after
  }
  EXPECT_EQ(done_rx.recv_for(5s).value_or(false), true);
  for (int i = 0; i < 200 && thread_count() != threads_before; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(RuntimeStress, EveryTaskRunsExactlyOnceWhenSpawnedFromManyThreads) {
  constexpr int kSpawners = 4;
  constexpr int kTasks = 5000;
  auto rt = Runtime::create(3).value();
  std::vector<std::atomic<int>> runs(kSpawners * kTasks);
  auto [done_tx, done_rx] = channel<int>(64);
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s, tx = done_tx] {
      for (int i = 0; i < kTasks; ++i) {
        int id = s * kTasks + i;
        auto task = [&runs, id, tx]() mutable {
          ++runs[id];
          (void)tx.send(id);
        };
        ASSERT_TRUE(i % 7 == 0 ? rt.spawn_after(std::chrono::microseconds(i % 50), std::move(task))
                               : rt.spawn(std::move(task)));
      }
    });
  }
  done_tx = {};
  for (int n = 0; n < kSpawners * kTasks; ++n) ASSERT_TRUE(done_rx.recv_for(10s).has_value());
  for (auto& t : spawners) t.join();
  for (auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(LocalRuntime, RunsTasksAndTimersOnTheCallingThread) {
  LocalRuntime rt;
  std::vector<int> order;
  auto me = std::this_thread::get_id();
  rt.spawn_after(30ms, [&] { order.push_back(3); });
  rt.spawn([&] {
    EXPECT_EQ(std::this_thread::get_id(), me);
    order.push_back(1);
  });
  rt.spawn([&] { order.push_back(2); });
  EXPECT_EQ(rt.poll(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  rt.run_for(60ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // block_on runs what was queued before, then the job, on this thread.
  rt.spawn([&] { order.push_back(4); });
  auto r = rt.block_on(
      [&] {
        order.push_back(5);
        return std::this_thread::get_id() == me;
      },
      1s);
  EXPECT_EQ(r, std::optional<bool>(true));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));

  // Dropping it destroys a timer that never came due.
  auto [tx, rx] = channel<int>(1);
  {
    LocalRuntime other;
    other.spawn_after(1h, [tx = std::move(tx)]() mutable { (void)tx.try_send(1); });
  }
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}
