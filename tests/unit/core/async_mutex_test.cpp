/*
 * Tests AsyncMutex, its Guard and the AsyncMutexed wrapper by running coroutines on a Runtime and
 * watching them from the test thread through atomics and `eventually`. Ordering tests first hold
 * the lock with try_lock, then spawn waiters one at a time and wait until waiters() counts each,
 * so their queue order is fixed before anything is released. Timeouts race lock() against
 * sleep_for with the `||` operator, and one test cancels through a bound cancellation slot. Most
 * tests end by checking that try_lock succeeds and that no waiter is left queued.
 */
#include "async/async_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "../async_test_util.h"
#include "async/runtime.h"

namespace rvpn {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::sleep_for;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class AsyncMutexTest : public ::testing::Test {
 protected:
  // Starting the runtime here lets each test body spawn tasks straight away; the two standalone
  // tests build their own mutex and runtime instead.
  void SetUp() override { rt.start(); }
  // Declared before the runtime: pending tasks are destroyed with the runtime, before the mutex.
  AsyncMutex m;
  Runtime rt{8, 2};
};

// Without exclusion, two tasks could read the same `counter` and both write seen + 1, losing an
// increment; the expected total is 16 tasks × 200 rounds = 3200.
TEST_F(AsyncMutexTest, ExcludesUnderContentionOnManyThreads) {
  constexpr int kTasks = 16, kRounds = 200;
  std::atomic<int> inside{0}, max_inside{0}, finished{0};
  long counter = 0;  // plain on purpose: the mutex is its only protection (TSan checks it)
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await m.lock();
        int now = inside.fetch_add(1) + 1;
        if (now > max_inside.load()) max_inside.store(now);
        long seen = counter;
        // Yielding between reading and writing `counter` gives other threads the chance to enter
        // if exclusion were broken.
        if (i % 8 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
        inside.fetch_sub(1);
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  EXPECT_EQ(max_inside.load(), 1);
  // Taking the lock again before reading `counter` keeps this read under the same protection the
  // tasks used, and succeeds only if no task still holds it.
  auto g = m.try_lock();
  ASSERT_TRUE(g.owns_lock());
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

// Waiter i is spawned only after waiter i - 1 is counted in waiters(), so arrival order equals i
// and the expected acquisition order is 0 to 11.
TEST_F(AsyncMutexTest, WaitersAcquireInArrivalOrder) {
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  constexpr int kWaiters = 12;
  for (int i = 0; i < kWaiters; ++i) {
    rt.spawn([&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(m.try_lock()) << "a free try_lock must not overtake queued waiters";
  // Releasing wakes the head waiter; each waiter's guard ends with its coroutine and so passes the
  // lock on to the next one.
  held.unlock();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == kWaiters;
  }));
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(order[i], i);
}

// The holder throws while its guard is alive; stack unwinding must run the guard's destructor and
// free the lock.
TEST_F(AsyncMutexTest, GuardIsReleasedWhenTheHolderThrows) {
  std::atomic<bool> holding{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    holding = true;
    co_await sleep_for(1ms);
    throw std::runtime_error("task failed");
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  bool got = rt.block_on([&]() -> asio::awaitable<bool> {
    // Index 0 of the variant means lock() finished first; the 10 s sleep bounds the wait so a
    // leaked lock fails the test instead of hanging it.
    auto r = co_await (m.lock() || sleep_for(10s));
    co_return r.index() == 0;
  }());
  EXPECT_TRUE(got);
}

// Queues waiters 1, 2 and 3 behind a held lock; waiter 2 gives up after 20 ms and must be removed
// without taking the place of 1 or 3.
TEST_F(AsyncMutexTest, TimedOutWaiterLeavesTheQueueAndOthersKeepTheirPlace) {
  auto held = m.try_lock();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> released{0};
  auto waiter = [&](int id) -> asio::awaitable<void> {
    {
      auto g = co_await m.lock();
      std::lock_guard lock(mu);
      order.push_back(id);
    }
    released.fetch_add(1);  // counted only once the guard is gone
  };
  std::atomic<int> timed_out{-1};
  rt.spawn(waiter(1));
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  rt.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await (m.lock() || sleep_for(20ms));
    timed_out = static_cast<int>(r.index());
  });
  // On a loaded machine the 20 ms may already be over when this thread looks.
  ASSERT_TRUE(eventually([&] { return m.waiters() == 2 || timed_out.load() == 1; }));
  rt.spawn(waiter(3));
  // Two waiters left after waiter 2's timeout means only 1 and 3 are still queued.
  ASSERT_TRUE(eventually([&] { return timed_out.load() == 1 && m.waiters() == 2; }));
  held.unlock();
  // Waiting for both releases ensures no guard is alive when try_lock runs below.
  ASSERT_TRUE(eventually([&] { return released.load() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_TRUE(m.try_lock());
}

// The completion handler gets both an exception_ptr and a Guard; outcome 2 records either an error
// or an empty guard, meaning the wait ended without the lock.
TEST_F(AsyncMutexTest, CancellationSignalAbortsAQueuedWait) {
  auto held = m.try_lock();
  asio::cancellation_signal sig;
  std::atomic<int> outcome{0};  // 1 acquired, 2 aborted
  asio::co_spawn(rt.executor(), m.lock(),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, AsyncMutex::Guard g) {
                   outcome = (e || !g) ? 2 : 1;
                 }));
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  // Emitted on the runtime, as the signal must not race the operation it cancels.
  asio::post(rt.executor(), [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return outcome.load() != 0; }));
  EXPECT_EQ(outcome.load(), 2);
  EXPECT_EQ(m.waiters(), 0u);
  held.unlock();
  // The lock is free after `held` goes, so the cancelled waiter was never handed it.
  EXPECT_TRUE(m.try_lock());
}

TEST_F(AsyncMutexTest, GrantRacingATimeoutNeverLeaksTheLock) {
  // Holders release while waiters give up after a few microseconds: every hand-over that lands on
  // a waiter which has just timed out must come back. Afterwards the mutex is free and empty.
  constexpr int kTasks = 8, kRounds = 300;
  std::atomic<int> finished{0}, acquired{0};
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([&, t]() -> asio::awaitable<void> {
      auto strand = asio::make_strand(rt.executor());
      for (int i = 0; i < kRounds; ++i) {
        // Each `||` runs on its own strand: asio cancellation must not race the operation itself.
        auto r = co_await asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<bool> {
              // The timeout is (i + t) % 7 microseconds, from 0 to 6; for t = 3, i = 5 it is 1 µs,
              // so some lock requests time out at about the moment a release grants them.
              auto res = co_await (m.lock() || sleep_for(std::chrono::microseconds((i + t) % 7)));
              co_return res.index() == 0;
            },
            asio::use_awaitable);
        if (r) acquired.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  // At least one acquisition proves the race ran rather than every waiter timing out.
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_TRUE(m.try_lock());
}

// The mutex is declared outside the runtime's scope so it outlives the runtime and its tasks.
TEST(AsyncMutexLifetime, DestroyedTaskReleasesItsGuard) {
  AsyncMutex m;
  {
    Runtime rt(2, 1);
    rt.start();
    std::atomic<bool> holding{false};
    rt.spawn([&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      holding = true;
      // An hour's sleep keeps the task suspended with its guard alive when the runtime is
      // destroyed.
      co_await sleep_for(std::chrono::hours(1));
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    EXPECT_FALSE(m.try_lock());
  }  // the runtime's end destroys the suspended task and with it the guard
  EXPECT_TRUE(m.try_lock());
}

// Eight tasks each push 100 values through the guard, so the vector must end with 800 entries.
TEST_F(AsyncMutexTest, MutexedValueIsReachedOnlyThroughTheGuard) {
  AsyncMutexed<std::vector<int>> data;
  std::atomic<int> finished{0};
  for (int t = 0; t < 8; ++t) {
    rt.spawn([&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto g = co_await data.lock();
        g->push_back(t);
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == 8; }));
  auto g = data.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 800u);
  // A second try_lock fails while `g` still holds the wrapper's lock.
  EXPECT_FALSE(data.try_lock());
  g.unlock();
  EXPECT_TRUE(data.try_lock());
}

TEST(AsyncMutexGuards, AssigningOverAHeldGuardReleasesTheOldLock) {
  AsyncMutex a, b;
  auto g = a.try_lock();
  ASSERT_TRUE(g);
  g = b.try_lock();
  EXPECT_TRUE(g.owns_lock());
  EXPECT_TRUE(a.try_lock()) << "the lock held before the assignment must be free";
  EXPECT_FALSE(b.try_lock());
  // Assigning an empty guard releases b just as destruction would.
  g = AsyncMutex::Guard{};
  EXPECT_TRUE(b.try_lock());

  AsyncMutexed<int> x(1), y(2);
  auto v = x.try_lock();
  v = y.try_lock();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2);
  EXPECT_TRUE(x.try_lock());
  EXPECT_FALSE(y.try_lock());
  // A moved-from guard neither holds the lock nor reaches the value.
  auto moved = std::move(v);
  EXPECT_FALSE(v.owns_lock());
  // The moved-from guard's operator-> returns null rather than a pointer into the value.
  EXPECT_EQ(v.operator->(), nullptr);
  EXPECT_EQ(*moved, 2);
  EXPECT_FALSE(y.try_lock());
  moved = decltype(moved){};
  EXPECT_TRUE(y.try_lock());
}

}  // namespace
}  // namespace rvpn
