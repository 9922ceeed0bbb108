// FIFO asynchronous mutex for coroutines on the runtime, plain (`AsyncMutex`) and data-carrying
// (`AsyncMutexed<T>`). The shared lock engine `detail::LockCore` also drives the read-write lock.
//
// Waiters get the lock strictly in arrival order; a release hands the lock straight to the next
// waiter (no barging) and resumes it through its executor, never on the releasing stack. A guard
// releases on every path: scope exit, exception, destruction of the coroutine frame. A waiter whose
// wait is cancelled (cancellation slot, or the loser of an awaitable operator `||`) leaves the queue
// without ever holding the lock; a lock granted just before the cancellation arrived comes back as
// a guard that the discarded result releases.
//
// A lock must outlive its waiters and guards. Thread-safe; guards are used by one task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "async/waiter.h"

namespace rvpn {

namespace detail {

enum class LockMode { shared, exclusive };

class LockCore;

// One holding of a LockCore; released when destroyed. Default-constructed: holds nothing.
class LockToken {
 public:
  LockToken() = default;
  LockToken(LockCore* core, LockMode mode) : core_(core), mode_(mode) {}
  LockToken(LockToken&& other) noexcept : core_(std::exchange(other.core_, nullptr)), mode_(other.mode_) {}
  LockToken& operator=(LockToken&& other) noexcept;
  LockToken(const LockToken&) = delete;
  LockToken& operator=(const LockToken&) = delete;
  ~LockToken() { release(); }

  bool holds() const { return core_ != nullptr; }
  void release();

 private:
  LockCore* core_ = nullptr;
  LockMode mode_ = LockMode::exclusive;
};

// A holding of a lock that guards no value; empty when default-constructed or unlocked.
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(LockToken token) : token_(std::move(token)) {}
  bool owns_lock() const { return token_.holds(); }
  explicit operator bool() const { return owns_lock(); }
  // Releases before the end of the scope.
  void unlock() { token_.release(); }

 private:
  LockToken token_;
};

// A holding of a lock together with access to the value it guards; `Owner` (the data-carrying
// lock) makes it. Default-constructed, unlocked or moved from: holds nothing and reaches nothing.
template <typename Ref, typename Owner>
class ValueGuard {
 public:
  ValueGuard() = default;
  ValueGuard(ValueGuard&& other) noexcept
      : token_(std::move(other.token_)), value_(std::exchange(other.value_, nullptr)) {}
  // Releases the lock held before, if any.
  ValueGuard& operator=(ValueGuard&& other) noexcept {
    if (this != &other) {
      token_ = std::move(other.token_);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  Ref& operator*() const { return *value_; }
  Ref* operator->() const { return value_; }
  bool owns_lock() const { return token_.holds(); }
  explicit operator bool() const { return owns_lock(); }
  void unlock() {
    value_ = nullptr;
    token_.release();
  }

 private:
  friend Owner;
  ValueGuard(LockToken token, Ref* value)
      : token_(std::move(token)), value_(token_.holds() ? value : nullptr) {}
  LockToken token_;
  Ref* value_ = nullptr;
};

// Any number of shared holders or one exclusive holder, with one FIFO queue of waiters of both
// kinds: a queued writer blocks readers that arrive after it.
class LockCore {
 public:
  using W = Waiter<LockToken>;

  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  // Takes the lock at once if nobody holds it incompatibly and nobody waits; else an empty token.
  LockToken try_acquire(LockMode mode);
  // Waits in the queue; throws boost::system::system_error (operation_aborted) when cancelled.
  boost::asio::awaitable<LockToken> acquire(LockMode mode);
  std::size_t waiting() const;

  // Used by LockToken and by the cancellation handler.
  void release(LockMode mode);
  void cancel(const std::shared_ptr<W>& w);

 private:
  void enqueue(std::shared_ptr<W> w, LockMode mode, boost::asio::cancellation_slot slot);
  bool can_take(LockMode mode) const;
  void take(LockMode mode);
  // Pops every head waiter that may hold the lock now; completed by the caller after unlocking.
  std::vector<std::shared_ptr<W>> grant_locked();
  void complete_granted(std::vector<std::shared_ptr<W>>& granted);

  mutable std::mutex mu_;
  W::Queue queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace detail

class AsyncMutex {
 public:
  using Guard = detail::LockGuard;

  boost::asio::awaitable<Guard> lock();
  // A guard that owns the lock, or an empty one when it is held or has waiters.
  Guard try_lock() { return Guard(core_.try_acquire(detail::LockMode::exclusive)); }
  std::size_t waiters() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
};

// A value reachable only through the guard of its mutex.
template <typename T>
class AsyncMutexed {
 public:
  using Guard = detail::ValueGuard<T, AsyncMutexed>;

  AsyncMutexed() = default;
  explicit AsyncMutexed(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() {
    auto token = co_await core_.acquire(detail::LockMode::exclusive);
    co_return Guard(std::move(token), &value_);
  }
  Guard try_lock() { return Guard(core_.try_acquire(detail::LockMode::exclusive), &value_); }
  std::size_t waiters() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
  T value_{};
};

}  // namespace rvpn
