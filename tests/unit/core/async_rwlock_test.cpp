/*
 * Tests AsyncRwLock and its AsyncRw data form: readers share the lock, writers exclude everyone, a
 * queued writer holds back later readers, and readers queued together enter together. Tasks run on
 * a started Runtime; the test thread fixes their queue order by polling waiters() before each
 * spawn and reads results from atomics or a mutex-guarded Log. `hold_until` keeps a task inside
 * the lock for at most 10 s, so a lock that serialises where it should share makes assertions fail
 * instead of hanging. The last tests check that guards are released on throw and on reassignment.
 */
#include "async/async_rwlock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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

// Records the order in which tasks entered, thread-safe.
struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  // Returns a copy taken under the mutex, so the test thread can read while tasks still append.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// Suspends the calling task until `done` holds, for 10 s at most.
template <typename Pred>
asio::awaitable<void> hold_until(Pred done) {
  // After the deadline the loop ends even if `done` never holds, so the task moves on and the test
  // fails on its assertions.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
}

class AsyncRwLockTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  AsyncRwLock rw;
  Runtime rt{8, 2};
};

// Each reader waits inside until all six are in, so `peak` reaches 6 only if all of them hold the
// read lock at once.
TEST_F(AsyncRwLockTest, ReadersHoldTheLockTogether) {
  constexpr int kReaders = 6;
  std::atomic<int> active{0}, peak{0}, done{0};
  for (int i = 0; i < kReaders; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto g = co_await rw.read();
      peak.store(std::max(peak.load(), active.fetch_add(1) + 1));
      // Hold until every reader is in (bounded, so a serialising lock fails instead of hanging).
      co_await hold_until([&] { return active.load() >= kReaders; });
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kReaders; }));
  EXPECT_EQ(peak.load(), kReaders);
}

// A round writes when (i + t) % 4 == 0; for t = 0 that is 38 of the 150 rounds and for t = 1 it is
// 37, and over all 16 tasks the writes add up to 16 × 150 / 4 = 600.
TEST_F(AsyncRwLockTest, WritersExcludeEveryoneUnderContention) {
  std::atomic<int> readers{0}, writers{0}, violations{0}, finished{0};
  long value = 0;  // written only under the write guard
  constexpr int kTasks = 16, kRounds = 150;
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 4 == 0) {
          auto g = co_await rw.write();
          // fetch_add returns the previous count, so a non-zero result means another writer was
          // already inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
          long seen = value;
          // Yielding while holding the write lock gives readers and writers on other threads a
          // chance to break in if exclusion were broken.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          value = seen + 1;
          writers.fetch_sub(1);
        } else {
          auto g = co_await rw.read();
          readers.fetch_add(1);
          if (writers.load() != 0) violations.fetch_add(1);
          [[maybe_unused]] long seen = value;
          readers.fetch_sub(1);
        }
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(rw.try_write());
  EXPECT_EQ(value, long{kTasks} * kRounds / 4);
}

// A reader holds the lock and a writer queues; a reader arriving after that must wait behind the
// writer, including its 5 ms hold, giving the log W, W-end, R.
TEST_F(AsyncRwLockTest, WaitingWriterHoldsBackLaterReaders) {
  auto first = rw.try_read();
  ASSERT_TRUE(first);
  Log log;
  rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await rw.write();
    log.add("W");
    co_await sleep_for(5ms);
    log.add("W-end");
  });
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 1; }));
  EXPECT_FALSE(rw.try_read()) << "a reader may not overtake a queued writer";
  rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await rw.read();
    log.add("R");
  });
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 2; }));
  first.unlock();
  ASSERT_TRUE(eventually([&] { return log.get().size() == 3; }));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"W", "W-end", "R"}));
}

// Queue order behind a held write lock is R1, R2, W2, R3; on release R1 and R2 enter together, W2
// then logs the number of readers inside, which must be 0, and R3 comes last.
TEST_F(AsyncRwLockTest, ReadersQueuedTogetherAreAdmittedTogetherInOrder) {
  auto held = rw.try_write();
  Log log;
  // `done` counts the tasks past their last use of this test's locals: the test must not end (and
  // take the locals with it) while a reader is still between its log entry and its end.
  std::atomic<int> reading{0}, entered{0}, done{0};
  auto reader = [&](std::string name, int wait_for) -> asio::awaitable<void> {
    auto g = co_await rw.read();
    log.add(name);
    reading.fetch_add(1);
    entered.fetch_add(1);
    // The two head readers wait for each other: they must be in at the same time.
    co_await hold_until([&] { return entered.load() >= wait_for; });
    reading.fetch_sub(1);
    done.fetch_add(1);
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto g = co_await rw.write();
    log.add("W2:" + std::to_string(reading.load()));
    done.fetch_add(1);
  };
  // R1 and R2 each wait until two readers have entered, which can only happen if both hold the
  // read lock at the same time.
  rt.spawn(reader("R1", 2));
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 1; }));
  rt.spawn(reader("R2", 2));
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 2; }));
  rt.spawn(writer());
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 3; }));
  rt.spawn(reader("R3", 1));
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 4; }));
  held.unlock();
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  auto got = log.get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(got.begin() + 2, got.end())), (std::vector<std::string>{"W2:0", "R3"}));
  EXPECT_TRUE((got[0] == "R1" && got[1] == "R2") || (got[0] == "R2" && got[1] == "R1"));
}

// A reader holds, a writer queues with a 30 ms timeout, and a second reader queues behind it; once
// the writer gives up, the second reader must enter while the first still holds.
TEST_F(AsyncRwLockTest, CancelledWriterAtTheHeadLetsReadersBehindItIn) {
  auto first = rw.try_read();
  std::atomic<int> writer_result{-1};
  std::atomic<bool> reader_in{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await (rw.write() || sleep_for(30ms));
    writer_result = static_cast<int>(r.index());
  });
  // On a loaded machine the 30 ms may already be over when this thread looks.
  ASSERT_TRUE(eventually([&] { return rw.waiters() == 1 || writer_result.load() == 1; }));
  rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await rw.read();
    reader_in = true;
  });
  // The second reader gets in while the first still reads, once the writer has given up.
  ASSERT_TRUE(eventually([&] { return reader_in.load() && writer_result.load() == 1; }));
  EXPECT_TRUE(first.owns_lock());
  EXPECT_EQ(rw.waiters(), 0u);
}

TEST_F(AsyncRwLockTest, GuardsAreReleasedWhenTheHolderThrows) {
  for (bool write : {false, true}) {
    rt.spawn([&, write]() -> asio::awaitable<void> {
      // One Guard type serves both modes, so a default-constructed guard can be assigned from
      // either read() or write().
      AsyncRwLock::Guard g;
      if (write) {
        g = co_await rw.write();
      } else {
        g = co_await rw.read();
      }
      throw std::runtime_error("task failed");
    });
  }
  // try_write succeeds only once both the read and the write task have dropped their guards by
  // unwinding.
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(rw.try_write()); }));
}

// write() gives mutable access to the value and read() a const view (checked by the
// static_assert); two try_read guards coexist while try_write fails.
TEST_F(AsyncRwLockTest, DataFormGivesConstReadsAndMutableWrites) {
  AsyncRw<std::vector<int>> data(std::vector<int>{1});
  auto n = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    {
      auto w = co_await data.write();
      w->push_back(2);
    }
    auto r = co_await data.read();
    static_assert(std::is_const_v<std::remove_reference_t<decltype(*r)>>);
    co_return r->size();
  }());
  EXPECT_EQ(n, 2u);
  auto r1 = data.try_read();
  auto r2 = data.try_read();
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(data.try_write());
}

TEST(AsyncRwGuards, AssigningOverAHeldGuardReleasesTheOldLock) {
  AsyncRwLock a, b;
  auto g = a.try_write();
  // Reassigning `g` frees a's write lock; b's shared read lock then lets another try_read succeed,
  // while a write is refused.
  g = b.try_read();
  EXPECT_TRUE(g.owns_lock());
  EXPECT_TRUE(a.try_write()) << "the write lock held before the assignment must be free";
  EXPECT_TRUE(b.try_read());
  EXPECT_FALSE(b.try_write());

  AsyncRw<int> x(1), y(2);
  auto r = x.try_read();
  r = y.try_read();
  EXPECT_EQ(*r, 2);
  EXPECT_TRUE(x.try_write());
  auto w = x.try_write();
  w = y.try_write();  // y is still read through `r`: `w` ends up empty, x's write lock is freed
  EXPECT_FALSE(w);
  // x's write lock is free because reassigning `w` released it, even though the new attempt on y
  // failed.
  EXPECT_TRUE(x.try_write());
  r.unlock();
  w = y.try_write();
  ASSERT_TRUE(w);
  *w = 3;
  // While `w` holds y for writing, even a read is refused.
  EXPECT_FALSE(y.try_read());
}

}  // namespace
}  // namespace rvpn
