#include "async/watch.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../async_test_util.h"
#include "async/runtime.h"

namespace rvpn {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::sleep_for;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  Watch<int> w{0};
  Runtime rt{4, 1};
};

TEST_F(WatchTest, SendWakesEveryWaitingReceiverWithTheLatestValue) {
  constexpr int kReceivers = 8;
  std::atomic<int> woken{0}, saw_latest{0}, subscribed{0};
  for (int i = 0; i < kReceivers; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto rx = w.subscribe();
      subscribed.fetch_add(1);
      co_await rx.changed();
      woken.fetch_add(1);
      // Values sent meanwhile may be skipped, never the last one.
      while (rx.get() != 2) co_await rx.changed();
      saw_latest.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return subscribed.load() == kReceivers; }));
  w.send(1);  // from a thread outside the runtime, as the service's control handler does
  ASSERT_TRUE(eventually([&] { return woken.load() == kReceivers; }));
  w.send(2);
  EXPECT_TRUE(eventually([&] { return saw_latest.load() == kReceivers; }));
}

TEST_F(WatchTest, ASendBeforeTheWaitIsNotLost) {
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());
  w.send(5);
  EXPECT_TRUE(rx.has_changed());
  // Completes at once: the value came after the subscription.
  rt.block_on(rx.changed());
  EXPECT_EQ(rx.get(), 5);
  EXPECT_FALSE(rx.has_changed());
  // Once seen, the next wait needs a newer value.
  auto r = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    auto v = co_await (rx.changed() || sleep_for(20ms));
    co_return v.index();
  }());
  EXPECT_EQ(r, 1u);
}

TEST_F(WatchTest, CancelledWaitLeavesTheChannelUsable) {
  auto rx = w.subscribe();
  for (int i = 0; i < 20; ++i) {
    auto r = rt.block_on([&]() -> asio::awaitable<std::size_t> {
      auto v = co_await (rx.changed() || sleep_for(std::chrono::microseconds(i * 50)));
      co_return v.index();
    }());
    EXPECT_EQ(r, 1u);
  }
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    w.send(9);
  });
  rt.block_on(rx.changed());
  sender.join();
  EXPECT_EQ(rx.get(), 9);
}

TEST_F(WatchTest, ShutdownSignalStopsALoop) {
  Watch<bool> shutdown(false);
  std::atomic<int> rounds{0};
  std::thread control([&] {
    ASSERT_TRUE(eventually([&] { return rounds.load() > 3; }));
    shutdown.send(true);
  });
  bool stopped = rt.block_on([&]() -> asio::awaitable<bool> {
    auto rx = shutdown.subscribe();
    for (;;) {
      auto r = co_await (rx.changed() || sleep_for(1ms));
      if (r.index() == 0 && rx.get()) co_return true;
      rounds.fetch_add(1);
    }
  }());
  control.join();
  EXPECT_TRUE(stopped);
}

TEST_F(WatchTest, NoSendIsLostToARacingTimer) {
  // The receiver trusts the branch that won and reads only after `changed` wins. A `changed` that
  // completed while the timer won the race must leave the value unseen, or the receiver waits for
  // a send that never comes: the sender sends the next value only once the previous one was read.
  constexpr int kSends = 2000;
  std::atomic<int> read{0};
  std::atomic<bool> receiver_done{false};
  int lost_at = 0;
  auto rx = w.subscribe();  // before the first send
  std::thread sender([&] {
    for (int i = 1; i <= kSends; ++i) {
      w.send(i);
      if (!eventually([&] { return read.load() == i; })) {
        lost_at = i;
        // Lets the receiver end; sent until it does, as a lossy channel may lose this one too.
        eventually([&] {
          w.send(-1);
          return receiver_done.load();
        });
        return;
      }
    }
  });
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int round = 0;; ++round) {
      auto r = co_await (rx.changed() || sleep_for(std::chrono::microseconds(round % 23)));
      if (r.index() != 0) continue;
      const int v = rx.get();
      if (v < 0) break;
      read.store(v);
      if (v == kSends) break;
    }
    receiver_done = true;
  }());
  sender.join();
  EXPECT_EQ(lost_at, 0) << "send " << lost_at << " was never seen";
}

TEST_F(WatchTest, WaitForReturnsTheFirstMatchingValue) {
  auto rx = w.subscribe();
  std::thread sender([&] {
    for (int v = 1; v <= 10; ++v) {
      w.send(v);
      std::this_thread::sleep_for(200us);
    }
  });
  int got = rt.block_on(rx.wait_for([](int v) { return v >= 7; }));
  sender.join();
  EXPECT_GE(got, 7);
  EXPECT_EQ(w.get(), 10);
}

}  // namespace
}  // namespace rvpn
