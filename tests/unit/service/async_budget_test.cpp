#include "async_budget.h"

#include <gtest/gtest.h>

#include <future>

#include "async/runtime.h"

namespace rvpn {
namespace {

using namespace std::chrono_literals;

class Budget : public ::testing::Test {
 protected:
  Budget() { runtime_.start(); }
  std::future<std::size_t> acquire(std::size_t n) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    auto fut = done->get_future();
    runtime_.spawn(
        [this, n, done]() -> boost::asio::awaitable<void> { done->set_value(co_await budget_.acquire(n)); });
    return fut;
  }
  static bool waiting(std::future<std::size_t>& f) {
    return f.wait_for(100ms) == std::future_status::timeout;
  }

  Runtime runtime_{2, 1};
  AsyncBudget budget_{10};
};

TEST_F(Budget, WaitersAreServedInArrivalOrderOnceThereIsRoom) {
  auto first = acquire(8);
  ASSERT_EQ(first.get(), 8u);
  auto big = acquire(5);
  ASSERT_TRUE(waiting(big));
  auto small = acquire(1);  // room for it, but it may not overtake the waiter before it
  EXPECT_TRUE(waiting(small));
  EXPECT_EQ(budget_.take_available(1), 0u);  // nor may a taker that never waits
  budget_.release(8);
  EXPECT_EQ(big.get(), 5u);
  EXPECT_EQ(small.get(), 1u);
  EXPECT_EQ(budget_.available(), 4u);
  EXPECT_EQ(budget_.take_available(9), 4u);  // what is there, at once
}

TEST_F(Budget, RequestAboveTheWholeBudgetTakesAllOfIt) {
  auto all = acquire(1000);
  EXPECT_EQ(all.get(), 10u);
  budget_.release(10);
  EXPECT_EQ(budget_.available(), 10u);
}

}  // namespace
}  // namespace rvpn
