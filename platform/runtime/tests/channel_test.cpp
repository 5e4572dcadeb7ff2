#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/event_fd.hpp"

using namespace std::chrono_literals;
using zarn::runtime::channel;
using zarn::runtime::Receiver;
using zarn::runtime::RecvError;
using zarn::runtime::Sender;
using zarn::runtime::SendStatus;

TEST(Channel, TrySendReportsFullAndClosedAndHandsTheItemBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).has_value());

  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().status, SendStatus::full);
  ASSERT_TRUE(full.error().item);
  EXPECT_EQ(*full.error().item, 3);

  // Taking one item makes room for exactly one more.
  EXPECT_EQ(*rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(3)).has_value());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(4)).error().is_full());

  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(5));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(*closed.error().item, 5);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, AnEvictingSendMakesRoomWithTheOldestItemThatMayGo) {
  auto [tx, rx] = channel<int>(3);
  auto odd = [](int v) { return v % 2 != 0; };
  // With room nothing goes.
  for (int v : {2, 3, 5}) {
    auto sent = tx.try_send_evicting(v, odd);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(sent->has_value());
  }
  // Full: the oldest odd item goes (not the older even one), the order of the
  // rest is kept.
  auto sent = tx.try_send_evicting(7, odd);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->value(), 3);
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(tx.try_send_evicting(9, odd).value().value(), 5);
  EXPECT_EQ(tx.try_send_evicting(11, odd).value().value(), 7);
  // Nothing that may go: full, and the item comes back.
  auto none = tx.try_send_evicting(13, [](int) { return false; });
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_full());
  EXPECT_EQ(none.error().item, 13);
  for (int v : {2, 9, 11}) EXPECT_EQ(rx.try_recv().value(), v);
  rx.close();
  EXPECT_TRUE(tx.try_send_evicting(1, odd).error().is_closed());
}

TEST(Channel, ReceiverDrainsQueuedItemsBeforeReportingClosed) {
  auto [tx, rx] = channel<int>(4);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  ASSERT_TRUE(tx.try_send(7).has_value());
  ASSERT_TRUE(tx.try_send(8).has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.recv(), std::optional<int>(8));
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::closed);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ClosesForTheReceiverOnlyWhenEveryCopyOfTheSenderIsGone) {
  auto [tx, rx] = channel<int>(4);
  auto copy = tx;
  Sender<int> assigned;
  assigned = copy;
  Sender<int> moved = std::move(tx);  // a moved-from sender counts no more
  EXPECT_TRUE(tx.try_send(1).error().is_closed());

  moved = Sender<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  copy = Sender<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  ASSERT_TRUE(assigned.try_send(9).has_value());
  assigned = Sender<int>();
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(Channel, DroppingTheReceiverDestroysQueuedItems) {
  auto item = std::make_shared<int>(1);
  auto [tx, rx] = channel<std::shared_ptr<int>>(4);
  ASSERT_TRUE(tx.try_send(item).has_value());
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_TRUE(tx.try_send(item).error().is_closed());
}

TEST(Channel, WaitingCallsWakeOnItemOnClosureAndOnTimeout) {
  // recv wakes for an item sent later from another thread.
  {
    auto [tx, rx] = channel<int>(1);
    std::thread producer([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(tx.try_send(5).has_value());
    });
    EXPECT_EQ(rx.recv(), std::optional<int>(5));
    producer.join();
    EXPECT_EQ(rx.recv(), std::nullopt);  // that sender is gone now
  }
  // recv wakes with nothing when the last sender goes while it waits.
  {
    auto [tx, rx] = channel<int>(1);
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      tx = Sender<int>();
    });
    EXPECT_EQ(rx.recv(), std::nullopt);
    dropper.join();
  }
  // recv_for runs out with empty.
  {
    auto [tx, rx] = channel<int>(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::empty);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  }
  // send waits for room, and ends with closed when the receiver goes.
  {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.send_for(2, 10ms).error().is_full());
    std::thread consumer([&rx] {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(rx.try_recv().value(), 1);
    });
    EXPECT_TRUE(tx.send(2).has_value());
    consumer.join();
    std::thread closer([&rx] {
      std::this_thread::sleep_for(20ms);
      rx.close();
    });
    auto r = tx.send(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_closed());
    EXPECT_EQ(r.error().item, 3);
    closer.join();
  }
}

// A thread waiting without a time-out ends as soon as it is asked to: the
// stop request wakes it (empty), while items and the closing still come
// through as they do for recv.
TEST(Channel, RecvWithAStopTokenWakesOnTheStopRequest) {
  const auto waits_for = [](const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return flag.load();
  };
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(7).has_value());
  std::atomic<bool> took{false};
  std::atomic<bool> stopped{false};
  std::jthread waiter([&rx, &took, &stopped](std::stop_token st) {
    for (;;) {
      auto item = rx.recv(st);
      if (item) {
        took = *item == 7;
        continue;
      }
      stopped = item.error() == RecvError::empty && st.stop_requested();
      return;
    }
  });
  EXPECT_TRUE(waits_for(took));
  waiter.request_stop();
  EXPECT_TRUE(waits_for(stopped)) << "the stop request did not wake the waiting thread";
  // Closing wakes it too, so that a failure above cannot hang the test.
  tx = Sender<int>();
  waiter.join();

  auto [tx2, rx2] = channel<int>(1);
  tx2 = Sender<int>();
  std::stop_source never;
  EXPECT_EQ(rx2.recv(never.get_token()).error(), RecvError::closed);
}

TEST(Channel, WakeHookWakesAnEventLoopForItemsAndForClosure) {
  auto wake = zarn::runtime::EventFd::create();
  ASSERT_TRUE(wake.has_value()) << wake.error().text();
  auto [tx, rx] = channel<int>(8);
  std::atomic<int> calls{0};
  rx.set_wake_hook([&calls, w = *wake] {
    ++calls;
    w.notify();
  });
  auto readable = [&] {
    pollfd p{wake->fd(), POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
  };

  std::thread producer([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
  });
  std::vector<int> got;
  bool closed = false;
  while (!closed) {
    ASSERT_TRUE(readable());
    wake->drain();
    for (;;) {
      auto r = rx.try_recv();
      if (r) {
        got.push_back(*r);
      } else {
        closed = r.error() == RecvError::closed;
        break;
      }
    }
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls.load(), 3);  // two items and the closure
  // A hook runs just after its item (or the closure) became visible, so the
  // loop may have taken everything before the last wake-up landed; such a
  // late wake-up brings nothing new.
  wake->drain();
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

namespace {

// Counts every item destroyed while still holding a value: an item that is
// neither received nor handed back to its sender would show up here.
std::atomic<int> g_dropped{0};
struct Tracked {
  int producer = -1;
  int seq = -1;
  Tracked() = default;
  Tracked(int p, int s) : producer(p), seq(s) {}
  Tracked(Tracked&& o) noexcept : producer(std::exchange(o.producer, -1)), seq(o.seq) {}
  Tracked& operator=(Tracked&& o) noexcept {
    if (producer >= 0) ++g_dropped;
    producer = std::exchange(o.producer, -1);
    seq = o.seq;
    return *this;
  }
  ~Tracked() {
    if (producer >= 0) ++g_dropped;
  }
  void consume() { producer = -1; }
};

}  // namespace

TEST(ChannelStress, SeveralProducersNeverLoseOrDuplicateAnItem) {
  constexpr int kProducers = 6;
  constexpr int kItems = 20000;
  g_dropped = 0;
  auto [tx, rx] = channel<Tracked>(8);
  std::atomic<long> fulls{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx, &fulls]() mutable {
      std::mt19937 rng(p);
      for (int i = 0; i < kItems; ++i) {
        Tracked item(p, i);
        if (rng() % 2 == 0) {
          auto r = tx.send(std::move(item));
          ASSERT_TRUE(r.has_value());
          continue;
        }
        for (;;) {
          auto r = tx.try_send(std::move(item));
          if (r) break;
          ASSERT_TRUE(r.error().is_full());
          item = std::move(r.error().item);  // handed back intact
          ASSERT_EQ(item.producer, p);
          ASSERT_EQ(item.seq, i);
          ++fulls;
          std::this_thread::yield();
        }
      }
    });
  }
  tx = Sender<Tracked>();  // only the producers' copies remain

  std::vector<int> next(kProducers, 0);
  long received = 0;
  std::mt19937 rng(99);
  for (;;) {
    std::optional<Tracked> item;
    if (rng() % 3 == 0) {
      auto r = rx.try_recv();
      if (!r) {
        if (r.error() == RecvError::closed) break;
        std::this_thread::yield();
        continue;
      }
      item = std::move(*r);
    } else {
      item = rx.recv();
      if (!item) break;
    }
    ASSERT_GE(item->producer, 0);
    // Each producer's items arrive once each, in the order it sent them.
    ASSERT_EQ(item->seq, next[item->producer]);
    ++next[item->producer];
    item->consume();
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, long{kProducers} * kItems);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
  EXPECT_EQ(g_dropped.load(), 0);
  EXPECT_GT(fulls.load(), 0);  // the bound was actually hit
}

TEST(ChannelStress, ReceiverClosingMidStreamAccountsForEveryItem) {
  // Every item ends up in exactly one place: received, handed back to its
  // sender as closed, or destroyed with the queue when the receiver closed.
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  g_dropped = 0;
  auto [tx, rx] = channel<Tracked>(16);
  std::atomic<long> accepted{0};
  std::atomic<long> refused_closed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx, &accepted, &refused_closed]() mutable {
      for (int i = 0; i < kItems; ++i) {
        Tracked item(p, i);
        for (;;) {
          auto r = tx.try_send(std::move(item));
          if (r) {
            ++accepted;
            break;
          }
          if (r.error().is_closed()) {
            r.error().item.consume();
            ++refused_closed;
            break;
          }
          item = std::move(r.error().item);
          std::this_thread::yield();
        }
      }
    });
  }
  tx = Sender<Tracked>();
  long received = 0;
  while (received < 5000) {
    auto item = rx.recv();
    ASSERT_TRUE(item.has_value());
    item->consume();
    ++received;
  }
  long queued_at_close = static_cast<long>(rx.size());
  g_dropped = 0;
  rx.close();
  long dropped_by_close = g_dropped.load();
  EXPECT_GE(dropped_by_close, queued_at_close);
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load(), received + dropped_by_close);
  EXPECT_GT(refused_closed.load(), 0);
}
