// Counted budgets for coroutines. `AsyncBudget` is one plain count that waiters take from in arrival
// order; the service gates its open connections with one. `SharedBudget` is shared out among the
// service's peers by uid, so that no peer can keep root or another user from being served; the
// service keeps one for its connection slots and one for the bytes of request lines in flight.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.h"
#include "async/waiter.h"
#include "async/watch.h"

namespace rvpn {

// `acquire(n)` waits, in arrival order, until n units are free and takes them; `release(n)` gives
// them back. Thread-safe; a waiting `acquire` can be cancelled (it then takes nothing). The budget
// must outlive its waiters.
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

// How a budget is shared out by peer uid: a uid other than root holds at most `per_user`, all of
// them together at most `users`; the rest is root's alone, and root may take all of the total.
struct BudgetShares {
  std::size_t total = 0;
  std::size_t per_user = 0;
  std::size_t users = 0;

  // A quarter of the total for each user, three quarters for all users together: root always has a
  // quarter left, and one user leaves the others half of theirs.
  static BudgetShares split(std::size_t total) { return {total, total / 4, total - total / 4}; }
  // Anybody may take the whole.
  static BudgetShares whole(std::size_t total) { return {total, total, total}; }
};

// A budget shared out by uid (`BudgetShares`). Each user of it has a `Hold`, which grows while it
// reads (waiting while its share or the whole is used up), stops growing, and gives back.
//
// Holders that each took part of the budget could wait for each other forever. A growth is
// therefore granted only when, afterwards, the largest growing holder of every share it draws on
// could still grow to the claim of any growing holder there (the most one holder takes by growing:
// `claim`, or all of its smallest share) with what the others leave: that one can always finish and
// free what it holds, and then the next. Holders that stopped growing need nothing more and give
// back on their own.
//
// Waiting root holders are served before all others; among the others every waiter that may grow
// does, whatever its place, so a user at its share keeps no other user waiting. Thread-safe; a
// waiting growth can be cancelled (it then takes nothing).
class SharedBudget {
 public:
  class Hold;

  explicit SharedBudget(BudgetShares shares, std::size_t claim = std::numeric_limits<std::size_t>::max());
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;
  ~SharedBudget();

  // A holder of nothing for a peer.
  Hold hold(uid_t uid);
  // Ends every wait, now and later, without taking anything (the service's stop).
  void close();

  const BudgetShares& shares() const { return shares_; }
  // Free units of the whole.
  std::size_t available() const;
  // Units held by the holders of one uid.
  std::size_t held_by(uid_t uid) const;
  // Growths waiting for room.
  std::size_t waiting() const;

 private:
  using W = detail::Waiter<>;
  friend struct detail::CancelWaiter<SharedBudget, W>;

  struct Pool {
    std::size_t cap = 0;
    std::size_t used = 0;
    std::size_t holders = 0;
  };
  struct Holder {
    uid_t uid = 0;
    std::size_t held = 0;
    bool growing = true;
    std::size_t claim = 0;  // the most it takes by growing: `claim_` within its shares
    Pool* pools[3] = {};
    int pool_count = 0;
    bool draws_on(const Pool* p) const {
      for (int i = 0; i < pool_count; ++i)
        if (pools[i] == p) return true;
      return false;
    }
  };
  struct Entry {
    std::shared_ptr<W> waiter;
    Holder* holder;
    std::size_t need;
  };

  Holder* add_holder(uid_t uid);
  void remove_holder(Holder* h);
  boost::asio::awaitable<bool> grow_to(Holder* h, std::size_t n);
  bool try_grow_to(Holder* h, std::size_t n);
  void grow_now(Holder* h, std::size_t n);
  void stop_growing(Holder* h);
  void shrink_to(Holder* h, std::size_t n);
  std::size_t held(const Holder* h) const;
  void cancel(const std::shared_ptr<W>& w);

  void enqueue(std::shared_ptr<W> w, Holder* h, std::size_t n, boost::asio::cancellation_slot slot);
  // Whether `need` more units for `h` are free in each of its shares (with `set_aside` of the whole
  // kept for waiting root holders) and safe to grant. Under mu_.
  bool fits(const Holder& h, std::size_t need, std::size_t set_aside) const;
  bool safe(const Holder& h, std::size_t need) const;
  void take(Holder& h, std::size_t need);
  void give_back(Holder& h, std::size_t n);
  // Grants every waiter that may grow now, root's first; their completions are run by the caller
  // after unlocking.
  std::vector<std::shared_ptr<W>> grant_locked();
  std::size_t need_of(const Holder& h, std::size_t n) const { return n > h.held ? n - h.held : 0; }

  const BudgetShares shares_;
  const std::size_t claim_;
  mutable std::mutex mu_;
  bool closed_ = false;
  Pool total_;
  Pool users_;
  std::map<uid_t, Pool> per_user_;  // while the uid has holders
  std::list<Holder> holders_;
  std::list<Entry> waiting_;
};

// Units of a SharedBudget held by one peer; all given back on destruction.
class SharedBudget::Hold {
 public:
  Hold() = default;
  Hold(Hold&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), holder_(std::exchange(o.holder_, nullptr)) {}
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold() {
    if (budget_) budget_->remove_holder(holder_);
  }

  // Waits until `n` units in all are held (at most the holder's claim). False when the budget was
  // closed. Cancellable: a cancelled wait takes nothing.
  boost::asio::awaitable<bool> grow_to(std::size_t n) { return budget_->grow_to(holder_, n); }
  // Grows to `n` at once if it may, else takes nothing.
  bool try_grow_to(std::size_t n) { return budget_->try_grow_to(holder_, n); }
  // The holder has stopped growing: from now on it only gives back.
  void stop_growing() { budget_->stop_growing(holder_); }
  // For a holder that has stopped growing: takes at once what is free toward `n` in all.
  void grow_now(std::size_t n) { budget_->grow_now(holder_, n); }
  // Gives back what it holds above n.
  void shrink_to(std::size_t n) { budget_->shrink_to(holder_, n); }
  void reset() { shrink_to(0); }
  std::size_t held() const { return budget_ ? budget_->held(holder_) : 0; }

 private:
  friend class SharedBudget;
  Hold(SharedBudget* budget, Holder* holder) : budget_(budget), holder_(holder) {}
  SharedBudget* budget_ = nullptr;
  Holder* holder_ = nullptr;
};

}  // namespace rvpn
