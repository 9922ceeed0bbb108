#include "async_budget.h"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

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

SharedBudget::SharedBudget(BudgetShares shares, std::size_t claim) : shares_(shares), claim_(claim) {
  total_.cap = shares.total;
  users_.cap = std::min(shares.users, shares.total);
}

SharedBudget::~SharedBudget() {
  // Waiters still queued own their suspended coroutines, whose holds come back here as they go.
  std::list<Entry> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(waiting_);
    for (auto& e : queued) e.waiter->queued.store(false);
  }
  queued.clear();
}

SharedBudget::Hold SharedBudget::hold(uid_t uid) {
  return Hold(this, add_holder(uid));
}

SharedBudget::Holder* SharedBudget::add_holder(uid_t uid) {
  std::lock_guard lock(mu_);
  Holder& h = holders_.emplace_back();
  h.uid = uid;
  h.pools[h.pool_count++] = &total_;
  if (uid != 0) {
    Pool& own = per_user_[uid];
    own.cap = std::min(shares_.per_user, users_.cap);
    h.pools[h.pool_count++] = &users_;
    h.pools[h.pool_count++] = &own;
  }
  h.claim = claim_;
  for (int i = 0; i < h.pool_count; ++i) {
    h.claim = std::min(h.claim, h.pools[i]->cap);
    ++h.pools[i]->holders;
  }
  return &h;
}

void SharedBudget::remove_holder(Holder* h) {
  std::vector<std::shared_ptr<W>> granted;
  {
    std::lock_guard lock(mu_);
    give_back(*h, h->held);
    for (int i = 0; i < h->pool_count; ++i) --h->pools[i]->holders;
    if (h->uid != 0) {
      auto it = per_user_.find(h->uid);
      if (it != per_user_.end() && it->second.holders == 0) per_user_.erase(it);
    }
    holders_.remove_if([h](const Holder& o) { return &o == h; });
    granted = grant_locked();
  }
  for (auto& w : granted) w->complete({});
}

bool SharedBudget::safe(const Holder& h, std::size_t need) const {
  for (int i = 0; i < h.pool_count; ++i) {
    const Pool* p = h.pools[i];
    std::size_t growing = 0;
    std::size_t largest = 0;
    std::size_t claim = h.claim;
    for (const Holder& o : holders_) {
      if (!o.growing || !o.draws_on(p)) continue;
      const std::size_t held = o.held + (&o == &h ? need : 0);
      growing += held;
      largest = std::max(largest, held);
      claim = std::max(claim, o.claim);
    }
    // What the others hold beyond the largest must leave it room to grow to any claim here.
    if (growing - largest > p->cap - claim) return false;
  }
  return true;
}

bool SharedBudget::fits(const Holder& h, std::size_t need, std::size_t set_aside) const {
  for (int i = 0; i < h.pool_count; ++i) {
    const Pool* p = h.pools[i];
    const std::size_t kept = p == &total_ ? set_aside : 0;
    if (p->cap - p->used < need || p->cap - p->used - need < kept) return false;
  }
  return safe(h, need);
}

void SharedBudget::take(Holder& h, std::size_t need) {
  h.held += need;
  for (int i = 0; i < h.pool_count; ++i) h.pools[i]->used += need;
}

void SharedBudget::give_back(Holder& h, std::size_t n) {
  n = std::min(n, h.held);
  h.held -= n;
  for (int i = 0; i < h.pool_count; ++i) h.pools[i]->used -= n;
}

std::vector<std::shared_ptr<SharedBudget::W>> SharedBudget::grant_locked() {
  std::vector<std::shared_ptr<W>> granted;
  // What waiting root holders could take safely but find held: no other uid may take it first.
  std::size_t set_aside = 0;
  for (bool root_pass : {true, false}) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      Entry& e = *it;
      const bool root = e.holder->uid == 0;
      if (root != root_pass) {
        ++it;
        continue;
      }
      if (fits(*e.holder, e.need, root ? 0 : set_aside)) {
        take(*e.holder, e.need);
        e.waiter->queued.store(false);
        granted.push_back(std::move(e.waiter));
        it = waiting_.erase(it);
        continue;
      }
      if (root && safe(*e.holder, e.need)) set_aside += e.need;
      ++it;
    }
  }
  return granted;
}

boost::asio::awaitable<bool> SharedBudget::grow_to(Holder* h, std::size_t n) {
  namespace asio = boost::asio;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return false;
    n = std::min(n, h->claim);
    const std::size_t need = need_of(*h, n);
    if (need == 0) co_return true;
    // Nobody waiting that it could overtake, and room: taken at once, without a suspension.
    if (waiting_.empty() && fits(*h, need, 0)) {
      take(*h, need);
      co_return true;
    }
  }
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this, h, n](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          enqueue(detail::make_waiter<W>(std::move(handler)), h, n, slot);
        },
        asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return false;  // closed, or cancelled (a cancelled caller looks at nothing more)
  }
  co_return true;
}

void SharedBudget::enqueue(std::shared_ptr<W> w, Holder* h, std::size_t n,
                           boost::asio::cancellation_slot slot) {
  // Installed before the waiter can be completed by another thread, so this thread never touches
  // the slot while the resumed coroutine may already be using it.
  if (slot.is_connected()) slot.template emplace<detail::CancelWaiter<SharedBudget, W>>(w, this);
  std::vector<std::shared_ptr<W>> granted;
  bool aborted = false;
  bool done = false;
  {
    std::lock_guard lock(mu_);
    const std::size_t need = need_of(*h, std::min(n, h->claim));
    if (w->cancel_requested.load() || closed_) {
      aborted = true;
    } else if (need == 0) {
      done = true;  // grown meanwhile
    } else {
      w->queued.store(true);
      waiting_.push_back(Entry{w, h, need});
      // Room may have come since the fast path looked.
      granted = grant_locked();
    }
  }
  if (aborted) w->complete(boost::asio::error::operation_aborted);
  if (done) w->complete({});
  for (auto& g : granted) g->complete({});
}

void SharedBudget::cancel(const std::shared_ptr<W>& w) {
  std::vector<std::shared_ptr<W>> granted;
  {
    std::lock_guard lock(mu_);
    if (!w->queued.load()) return;  // granted meanwhile: the hold keeps what it got
    waiting_.remove_if([&w](const Entry& e) { return e.waiter == w; });
    w->queued.store(false);
    // A root waiter that kept budget aside for itself no longer does.
    granted = grant_locked();
  }
  w->complete(boost::asio::error::operation_aborted);
  for (auto& g : granted) g->complete({});
}

bool SharedBudget::try_grow_to(Holder* h, std::size_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const std::size_t need = need_of(*h, std::min(n, h->claim));
  if (need == 0) return true;
  if (!fits(*h, need, 0)) return false;
  take(*h, need);
  return true;
}

void SharedBudget::stop_growing(Holder* h) {
  std::vector<std::shared_ptr<W>> granted;
  {
    std::lock_guard lock(mu_);
    h->growing = false;
    // The largest growing holder may have changed: others may grow now.
    granted = grant_locked();
  }
  for (auto& g : granted) g->complete({});
}

void SharedBudget::grow_now(Holder* h, std::size_t n) {
  std::lock_guard lock(mu_);
  if (closed_ || h->growing || n <= h->held) return;
  std::size_t need = n - h->held;
  for (int i = 0; i < h->pool_count; ++i) need = std::min(need, h->pools[i]->cap - h->pools[i]->used);
  take(*h, need);
}

void SharedBudget::shrink_to(Holder* h, std::size_t n) {
  std::vector<std::shared_ptr<W>> granted;
  {
    std::lock_guard lock(mu_);
    if (h->held <= n) return;
    give_back(*h, h->held - n);
    granted = grant_locked();
  }
  for (auto& g : granted) g->complete({});
}

std::size_t SharedBudget::held(const Holder* h) const {
  std::lock_guard lock(mu_);
  return h->held;
}

void SharedBudget::close() {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ended.swap(waiting_);
    for (auto& e : ended) e.waiter->queued.store(false);
  }
  for (auto& e : ended) e.waiter->complete(boost::asio::error::operation_aborted);
}

std::size_t SharedBudget::available() const {
  std::lock_guard lock(mu_);
  return total_.cap - total_.used;
}

std::size_t SharedBudget::held_by(uid_t uid) const {
  std::lock_guard lock(mu_);
  std::size_t sum = 0;
  for (const Holder& h : holders_)
    if (h.uid == uid) sum += h.held;
  return sum;
}

std::size_t SharedBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace rvpn
