#include "async_budget.h"

#include <algorithm>

namespace rvpn {

bool AsyncBudget::try_take(std::size_t n) {
  std::lock_guard lock(mu_);
  if (free_ < n) return false;
  free_ -= n;
  return true;
}

boost::asio::awaitable<std::size_t> AsyncBudget::acquire(std::size_t n) {
  n = std::min(n, total_);
  if (n == 0) co_return 0;
  // FIFO: only the holder of the queue lock waits for room, so a large request is not overtaken.
  // Nobody waiting and room enough: taken at once, without a suspension.
  auto turn = queue_.try_lock();
  if (turn && try_take(n)) co_return n;
  if (!turn) turn = co_await queue_.lock();
  auto rx = freed_.subscribe();
  for (;;) {
    rx.get();
    if (try_take(n)) co_return n;
    co_await rx.changed();
  }
}

std::size_t AsyncBudget::take_available(std::size_t n) {
  auto turn = queue_.try_lock();
  if (!turn) return 0;
  std::lock_guard lock(mu_);
  n = std::min(n, free_);
  free_ -= n;
  return n;
}

void AsyncBudget::release(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    free_ = std::min(total_, free_ + n);
  }
  freed_.send(0);
}

std::size_t AsyncBudget::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace rvpn
