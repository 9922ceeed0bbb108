// A counted budget for coroutines: `acquire(n)` waits, in arrival order, until n units are free and
// takes them; `release(n)` gives them back. The service uses one for its connection slots and one for
// the bytes of request lines in flight. Thread-safe; a waiting `acquire` can be cancelled (it then
// takes nothing). The budget must outlive its waiters.
#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.h"
#include "async/watch.h"

namespace rvpn {

class AsyncBudget {
 public:
  explicit AsyncBudget(std::size_t total) : total_(total), free_(total) {}
  AsyncBudget(const AsyncBudget&) = delete;
  AsyncBudget& operator=(const AsyncBudget&) = delete;

  // Requests above the whole budget take the whole budget.
  boost::asio::awaitable<std::size_t> acquire(std::size_t n);
  // Takes what it can of n at once, without waiting and without overtaking a waiter.
  std::size_t take_available(std::size_t n);
  void release(std::size_t n);
  std::size_t available() const;
  std::size_t total() const { return total_; }

 private:
  bool try_take(std::size_t n);

  const std::size_t total_;
  mutable std::mutex mu_;
  std::size_t free_;
  AsyncMutex queue_;            // the head of the line waits here for room, the rest behind it
  Watch<std::uint64_t> freed_;  // bumped by every release
};

// Units of a budget held by one user; returned on destruction.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(AsyncBudget* budget) : budget_(budget) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(o.budget_), held_(o.held_) { o.held_ = 0; }
  BudgetHold& operator=(BudgetHold&&) = delete;
  BudgetHold(const BudgetHold&) = delete;
  ~BudgetHold() { reset(); }

  boost::asio::awaitable<void> grow(std::size_t n) { held_ += co_await budget_->acquire(n); }
  void grow_now(std::size_t n) { held_ += budget_->take_available(n); }
  // Gives back what it holds above n.
  void shrink_to(std::size_t n) {
    if (held_ <= n) return;
    budget_->release(held_ - n);
    held_ = n;
  }
  void reset() {
    if (budget_ && held_) budget_->release(held_);
    held_ = 0;
  }
  std::size_t held() const { return held_; }
  std::size_t total() const { return budget_ ? budget_->total() : 0; }

 private:
  AsyncBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace rvpn
