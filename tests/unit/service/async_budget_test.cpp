#include "async_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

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

// A shared budget of 100 units with a claim of 10: each user holds at most 25, all users 75.
class Shared : public ::testing::Test {
 protected:
  Shared() { runtime_.start(); }
  // Grows `hold` to n on the runtime; the future gives whether it did.
  std::future<bool> grow(SharedBudget::Hold& hold, std::size_t n) {
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    runtime_.spawn(
        [&hold, n, done]() -> boost::asio::awaitable<void> { done->set_value(co_await hold.grow_to(n)); });
    return fut;
  }
  static bool waiting(std::future<bool>& f) { return f.wait_for(100ms) == std::future_status::timeout; }
  // Holders of `uid` that took n units between them, at most the claim each, and stopped growing.
  std::vector<SharedBudget::Hold> holding(uid_t uid, std::size_t n) {
    std::vector<SharedBudget::Hold> out;
    for (; n > 0; n -= std::min<std::size_t>(n, 10)) {
      out.push_back(budget_.hold(uid));
      EXPECT_TRUE(out.back().try_grow_to(std::min<std::size_t>(n, 10)));
      out.back().stop_growing();
    }
    return out;
  }

  Runtime runtime_{2, 1};
  SharedBudget budget_{BudgetShares::split(100), 10};
};

TEST_F(Shared, EachUserHoldsAtMostItsShareAndRootKeepsItsPart) {
  auto first = holding(1000, 20);
  auto over = budget_.hold(1000);
  EXPECT_TRUE(over.try_grow_to(5));
  EXPECT_FALSE(over.try_grow_to(6));  // 26 of a share of 25
  EXPECT_EQ(budget_.held_by(1000), 25u);
  // Two more users take the rest of the users' part; a fourth gets nothing, root all that is left.
  auto second = holding(1001, 25);
  auto third = holding(1002, 25);
  EXPECT_FALSE(budget_.hold(1003).try_grow_to(1));
  auto root = holding(0, 25);
  EXPECT_EQ(budget_.available(), 0u);
  // What a user gives back goes to the next, and only up to the users' part.
  over.reset();
  auto fourth = budget_.hold(1003);
  EXPECT_FALSE(fourth.try_grow_to(6));
  EXPECT_TRUE(fourth.try_grow_to(5));
  EXPECT_EQ(budget_.held_by(1000), 20u);
}

TEST_F(Shared, RootWaitsBehindNoUserAndAUserAtItsShareKeepsNoOtherUserWaiting) {
  auto first_user = holding(1000, 20);
  auto at_share = budget_.hold(1000);
  ASSERT_TRUE(at_share.try_grow_to(5));
  auto second_user = holding(1001, 20);
  auto third_user = holding(1002, 20);
  auto root_held = holding(0, 33);  // 98 of 100 held
  auto over_share = budget_.hold(1000);
  auto over = grow(over_share, 5);  // its share is full: it waits
  ASSERT_TRUE(waiting(over));
  auto user = budget_.hold(1001);
  auto user_wait = grow(user, 5);  // 5 of the 2 left: it waits
  ASSERT_TRUE(waiting(user_wait));
  auto root = budget_.hold(0);
  auto root_wait = grow(root, 8);  // came last, also waits
  ASSERT_TRUE(waiting(root_wait));
  root_held[0].reset();  // 12 free: root first, though it came last
  EXPECT_TRUE(root_wait.get());
  EXPECT_TRUE(waiting(user_wait));
  root_held[1].reset();
  EXPECT_TRUE(user_wait.get());  // the user at its share before it kept nobody waiting
  EXPECT_TRUE(waiting(over));
  at_share.reset();
  EXPECT_TRUE(over.get());
}

TEST_F(Shared, GrowingHoldersNeverHoldSoMuchThatNoneCanFinish) {
  SharedBudget budget(BudgetShares::whole(30), 20);
  auto a = budget.hold(0);
  auto b = budget.hold(0);
  ASSERT_TRUE(a.try_grow_to(11));
  // What the others hold beside the largest may not pass 30 - 20 = 10.
  EXPECT_TRUE(b.try_grow_to(10));
  EXPECT_FALSE(b.try_grow_to(11));  // with 11 and 11 held, neither could reach 20
  EXPECT_TRUE(a.try_grow_to(12));   // the largest may always grow toward its claim
  auto waits = grow(b, 11);         // 8 are free, but it is not safe
  ASSERT_TRUE(waiting(waits));
  a.stop_growing();  // a needs nothing more: it will give back
  EXPECT_TRUE(waits.get());
  EXPECT_EQ(budget.available(), 7u);
  // A holder past the claim reads on without taking more.
  b.reset();
  a.reset();
  auto c = budget.hold(0);
  EXPECT_TRUE(c.try_grow_to(1000));
  EXPECT_EQ(c.held(), 20u);
}

TEST_F(Shared, ClosingEndsTheWaitsAndCancelledWaitsTakeNothing) {
  SharedBudget budget(BudgetShares::whole(10), 10);
  auto full = budget.hold(0);
  ASSERT_TRUE(full.try_grow_to(10));
  auto waiter = budget.hold(0);
  auto cancelled = std::make_shared<std::promise<bool>>();
  auto cancelled_done = cancelled->get_future();
  runtime_.spawn([&waiter, cancelled]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
    auto raced = co_await (waiter.grow_to(5) || t.async_wait(boost::asio::use_awaitable));
    cancelled->set_value(raced.index() == 0);
  });
  EXPECT_FALSE(cancelled_done.get());  // the timer won
  EXPECT_EQ(budget.waiting(), 0u);
  full.reset();
  EXPECT_EQ(waiter.held(), 0u);
  ASSERT_TRUE(full.try_grow_to(10));
  auto closed = grow(waiter, 5);
  ASSERT_TRUE(waiting(closed));
  budget.close();
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(waiter.held(), 0u);
}

}  // namespace
}  // namespace rvpn
