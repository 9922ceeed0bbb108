/*
 * Implements the lock engine behind the async mutex and read-write lock. try_acquire takes the
 * lock at once only when nobody waits and the mode fits; otherwise acquire wraps the handler in a
 * waiter and enqueues it. Each release or cancel reruns grant_locked under mu_, then completes the
 * granted waiters after unlocking. A waiter's tag holds its mode, and its queued flag records
 * whether it is still in queue_, so a grant and a cancel never both take it off the queue.
 */
#include "async/async_mutex.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rvpn::detail {

namespace asio = boost::asio;

// Releases whatever this token held before taking over the other's holding; the self-check keeps
// self-assignment from releasing the lock it would keep.
LockToken& LockToken::operator=(LockToken&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

void LockToken::release() {
  // Clearing core_ before releasing makes a second call, or the destructor after unlock, do
  // nothing.
  if (auto* core = std::exchange(core_, nullptr)) core->release(mode_);
}

bool LockCore::can_take(LockMode mode) const {
  if (mode == LockMode::exclusive) return !writer_ && readers_ == 0;
  return !writer_;
}

void LockCore::take(LockMode mode) {
  if (mode == LockMode::exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

LockToken LockCore::try_acquire(LockMode mode) {
  std::lock_guard lock(mu_);
  // Refusing while anyone waits keeps arrival order: a newcomer never passes queued waiters, even
  // when its mode would fit.
  if (!queue_.empty() || !can_take(mode)) return {};
  take(mode);
  return LockToken(this, mode);
}

asio::awaitable<LockToken> LockCore::acquire(LockMode mode) {
  // The fast path returns without suspending; only a refused attempt builds a waiter.
  if (auto token = try_acquire(mode); token.holds()) co_return token;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, LockToken)>(
      [this, mode](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        enqueue(make_waiter<W>(std::move(handler)), mode, slot);
      },
      asio::use_awaitable);
}

std::size_t LockCore::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void LockCore::enqueue(std::shared_ptr<W> w, LockMode mode, asio::cancellation_slot slot) {
  w->tag = static_cast<int>(mode);
  // Installed before the waiter can be completed by another thread, so this thread never touches
  // the slot while the resumed coroutine may already be using it.
  if (slot.is_connected()) slot.template emplace<CancelWaiter<LockCore, W>>(w, this);
  std::vector<std::shared_ptr<W>> granted;
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    if (w->cancel_requested.load()) {
      aborted = true;
    } else {
      w->pos = queue_.insert(queue_.end(), w);
      w->queued.store(true);
      // The lock may have been released since the fast path looked.
      granted = grant_locked();
    }
  }
  if (aborted) w->complete(asio::error::operation_aborted, LockToken{});
  complete_granted(granted);
}

std::vector<std::shared_ptr<LockCore::W>> LockCore::grant_locked() {
  // Example: with no holder and a queue of reader, reader, writer, both readers are granted
  // (readers_ becomes 2), and the loop stops at the writer because can_take fails. A granted
  // writer ends the loop at once.
  std::vector<std::shared_ptr<W>> granted;
  while (!queue_.empty()) {
    auto mode = static_cast<LockMode>(queue_.front()->tag);
    if (!can_take(mode)) break;
    take(mode);
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->queued.store(false);
    granted.push_back(std::move(w));
    if (mode == LockMode::exclusive) break;
  }
  return granted;
}

void LockCore::complete_granted(std::vector<std::shared_ptr<W>>& granted) {
  // Runs after mu_ is released, so no waiter is completed while the engine's own mutex is held.
  for (auto& w : granted) w->complete({}, LockToken(this, static_cast<LockMode>(w->tag)));
}

void LockCore::release(LockMode mode) {
  std::vector<std::shared_ptr<W>> granted;
  {
    std::lock_guard lock(mu_);
    if (mode == LockMode::exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    granted = grant_locked();
  }
  complete_granted(granted);
}

void LockCore::cancel(const std::shared_ptr<W>& w) {
  std::vector<std::shared_ptr<W>> granted;
  {
    std::lock_guard lock(mu_);
    if (!w->queued.load()) return;  // granted meanwhile: its guard arrives and is released by the loser
    queue_.erase(w->pos);
    w->queued.store(false);
    // A cancelled writer at the head may have been all that kept queued readers out.
    granted = grant_locked();
  }
  // The cancelled waiter is completed outside mu_, like the grants.
  w->complete(asio::error::operation_aborted, LockToken{});
  complete_granted(granted);
}

}  // namespace rvpn::detail

namespace rvpn {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A cancelled wait throws out of acquire, so no guard is built.
  auto token = co_await core_.acquire(detail::LockMode::exclusive);
  co_return Guard(std::move(token));
}

}  // namespace rvpn
