#include "async/runtime.h"
#include "../async_test_util.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "result.h"

namespace rvpn {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::sleep_for;
using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  Runtime rt{4, 2};
};

TEST_F(RuntimeTest, BlockOnReturnsValuesAndRethrowsErrors) {
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 42;
  }()),
            42);
  // A result type without a default constructor comes through too.
  auto r = rt.block_on([]() -> asio::awaitable<Result<std::string>> { co_return make_error("нет"); }());
  EXPECT_EQ(r.error(), "нет");
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
}

TEST_F(RuntimeTest, BlockOnFromAWorkerIsRefused) {
  auto refused = rt.block_on([&]() -> asio::awaitable<bool> {
    EXPECT_TRUE(rt.in_worker());
    try {
      rt.block_on([]() -> asio::awaitable<int> { co_return 1; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
  EXPECT_FALSE(rt.in_worker());
}

TEST_F(RuntimeTest, SpawnedTaskErrorsAreDroppedAndWorkersKeepServing) {
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; ++i) {
    rt.spawn([&finished, i]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      finished.fetch_add(1);
      if (i % 2) throw std::runtime_error("dropped");
    });
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    while (finished.load() < 50) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(finished.load(), 50);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST_F(RuntimeTest, TasksRunOnAllWorkers) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // Each task blocks its worker until all four are busy, so four distinct threads must serve them.
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      started.fetch_add(1);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      finished.fetch_add(1);
      co_return;
    });
  }
  // The tasks use this frame's variables: wait until every one has left them.
  ASSERT_TRUE(eventually([&] { return finished.load() == 4; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(RuntimeTest, RunBlockingUsesThePoolAndResumesOnAWorker) {
  auto out = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool pool_thread_was_worker = true;
    int v = co_await rt.run_blocking([&] {
      pool_thread_was_worker = rt.in_worker();
      std::this_thread::sleep_for(5ms);
      return 5;
    });
    EXPECT_EQ(v, 5);
    co_return std::pair{pool_thread_was_worker, rt.in_worker()};
  }());
  EXPECT_FALSE(out.first);
  EXPECT_TRUE(out.second);
}

TEST_F(RuntimeTest, RunBlockingCarriesErrorsVoidAndMoveOnlyResults) {
  EXPECT_THROW(rt.block_on(rt.run_blocking([]() -> int { throw std::runtime_error("io"); })),
               std::runtime_error);
  std::atomic<bool> ran{false};
  rt.block_on(rt.run_blocking([&] { ran = true; }));
  EXPECT_TRUE(ran);
  auto p = rt.block_on(rt.run_blocking([] { return std::make_unique<int>(9); }));
  EXPECT_EQ(*p, 9);
  auto r = rt.block_on(rt.run_blocking([]() -> Result<int> { return make_error("сбой"); }));
  EXPECT_EQ(r.error(), "сбой");
}

TEST(RuntimeLifecycle, BlockOnAfterStopThrowsAndDefaultsAreSane) {
  EXPECT_GE(Runtime::default_workers(), 2u);
  Runtime rt;
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), std::runtime_error);
  rt.start();
  EXPECT_EQ(rt.worker_count(), Runtime::default_workers());
  rt.stop();
  rt.join();
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), std::runtime_error);
}

TEST(RuntimeLifecycle, StopWhileABlockOnWaitsReleasesTheCaller) {
  Runtime rt(2, 1);
  rt.start();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    rt.stop();
  });
  EXPECT_THROW(rt.block_on(sleep_for(10s)), std::runtime_error);
  stopper.join();
}

TEST(RuntimeLifecycle, ACallOnAnOutsidePoolEndsBeforeTheRuntimeCloses) {
  asio::thread_pool outside(1);
  auto rt = std::make_unique<Runtime>(2, 1);
  rt->start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<std::size_t> read{0};
  rt->spawn([&]() -> asio::awaitable<void> {
    const std::string in_frame(64, 'x');
    // The call reads the awaiting frame after it is let go; its result is never awaited to the end.
    co_await run_blocking(outside.get_executor(), [&] {
      started = true;
      released.wait();
      read = in_frame.size();
    });
  });
  // Not ASSERT: returning here would leave the call blocked for ever and the pool's join hanging.
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    rt->stop();
    rt->join();
    closed = true;
    rt.reset();
  });
  // Room for the runtime to close (wrongly) before the call has ended and posted its result.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed.load()) << "the runtime closed while a call on an outside pool was still running";
  release.set_value();
  closer.join();
  outside.join();
  EXPECT_EQ(read.load(), 64u);
}

// ---- hand-offs from outside threads ---------------------------------------------------------

// Where a task's pending operation waits for a thread outside the runtime to complete it.
struct Outside {
  std::mutex m;
  std::shared_ptr<HandOff<int>> hand_off;
  std::shared_ptr<HandOff<int>> take() {
    std::lock_guard lock(m);
    return std::move(hand_off);
  }
  bool pending() {
    std::lock_guard lock(m);
    return hand_off != nullptr;
  }
};

asio::awaitable<int> wait_outside(Outside& outside) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [&outside](auto handler) {
        std::lock_guard lock(outside.m);
        outside.hand_off = std::make_shared<HandOff<int>>(std::move(handler));
      },
      asio::use_awaitable);
}

// Spawns a task that keeps `alive` in its frame while it waits for `outside`, then stores the value.
void spawn_waiter(Runtime& rt, Outside& outside, std::shared_ptr<int> alive, std::atomic<int>& got) {
  rt.spawn([&outside, alive, &got]() -> asio::awaitable<void> {
    got = co_await wait_outside(outside);
    (void)alive;
  });
}

TEST(HandOffTest, ACompletionFromAnotherThreadResumesTheTaskOnAWorker) {
  Runtime rt(2, 1);
  rt.start();
  Outside outside;
  std::atomic<bool> on_worker{false};
  std::atomic<int> got{0};
  rt.spawn([&]() -> asio::awaitable<void> {
    got = co_await wait_outside(outside);
    on_worker = rt.in_worker();
  });
  ASSERT_TRUE(eventually([&] { return outside.pending(); }));
  std::thread([h = outside.take()] { (*h)(7); }).join();
  ASSERT_TRUE(eventually([&] { return got.load() == 7; }));
  EXPECT_TRUE(eventually([&] { return on_worker.load(); }));
}

TEST(HandOffTest, ADroppedHandOffDestroysTheWaitingTask) {
  Runtime rt(2, 1);
  rt.start();
  Outside outside;
  auto alive = std::make_shared<int>(0);
  std::atomic<int> got{0};
  spawn_waiter(rt, outside, alive, got);
  ASSERT_TRUE(eventually([&] { return outside.pending(); }));
  outside.take().reset();  // the outside thread gives up without calling
  EXPECT_TRUE(eventually([&] { return alive.use_count() == 1; }));
  EXPECT_EQ(got.load(), 0);
}

// The runtime goes first; the outside thread completes (or drops) afterwards. The waiting tasks
// are destroyed with the runtime, and the late calls reach nothing (AddressSanitizer checks).
TEST(HandOffTest, CompletionsAfterTheRuntimeIsGoneDoNothing) {
  for (bool call_late : {true, false}) {
    auto rt = std::make_unique<Runtime>(2, 1);
    rt->start();
    Outside first, second;
    auto alive = std::make_shared<int>(0);
    std::atomic<int> got{0};
    spawn_waiter(*rt, first, alive, got);
    spawn_waiter(*rt, second, alive, got);
    ASSERT_TRUE(eventually([&] { return first.pending() && second.pending(); }));
    auto late = first.take();
    rt.reset();
    EXPECT_EQ(alive.use_count(), 1) << call_late;  // both tasks went with the runtime
    if (call_late) (*late)(1);
    late.reset();
    second.take().reset();
    EXPECT_EQ(got.load(), 0);
  }
}

TEST(HandOffTest, StopAndJoinCloseTheGateAndRunItsHooksOnce) {
  Runtime rt(2, 1);
  rt.start();
  auto gate = ContextGate::of(rt.context());
  std::atomic<int> runs{0};
  const auto kept = gate->add([&] { ++runs; });
  const auto removed = gate->add([&] { runs += 100; });
  ASSERT_NE(kept, 0u);
  EXPECT_TRUE(gate->remove(removed));
  rt.stop();
  rt.join();
  EXPECT_TRUE(gate->closed());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(gate->add([&] { ++runs; }), 0u);  // too late: not kept, never run
  EXPECT_FALSE(gate->take(kept, [] { FAIL() << "ran after close"; }));
}

}  // namespace
}  // namespace rvpn
