// FIFO asynchronous read-write lock, plain (`AsyncRwLock`) and data-carrying (`AsyncRw<T>`).
//
// Any number of readers or one writer. One arrival-ordered queue serves both kinds: a waiting writer
// holds back every reader that arrives after it, so writers never starve; the readers queued
// together at the head are admitted together. Release, cancellation and lifetime rules are those of
// AsyncMutex (async_mutex.h).
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.h"

namespace rvpn {

class AsyncRwLock {
 public:
  // Held by either kind of guard; `unlock` releases before the end of the scope.
  using Guard = detail::LockGuard;
  using ReadGuard = Guard;
  using WriteGuard = Guard;

  boost::asio::awaitable<ReadGuard> read() {
    auto token = co_await core_.acquire(detail::LockMode::shared);
    co_return ReadGuard(std::move(token));
  }
  boost::asio::awaitable<WriteGuard> write() {
    auto token = co_await core_.acquire(detail::LockMode::exclusive);
    co_return WriteGuard(std::move(token));
  }
  ReadGuard try_read() { return ReadGuard(core_.try_acquire(detail::LockMode::shared)); }
  WriteGuard try_write() { return WriteGuard(core_.try_acquire(detail::LockMode::exclusive)); }
  std::size_t waiters() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
};

// A value read through shared guards and changed through the exclusive one.
template <typename T>
class AsyncRw {
 public:
  using ReadGuard = detail::ValueGuard<const T, AsyncRw>;
  using WriteGuard = detail::ValueGuard<T, AsyncRw>;

  AsyncRw() = default;
  explicit AsyncRw(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadGuard> read() {
    auto token = co_await core_.acquire(detail::LockMode::shared);
    co_return ReadGuard(std::move(token), &value_);
  }
  boost::asio::awaitable<WriteGuard> write() {
    auto token = co_await core_.acquire(detail::LockMode::exclusive);
    co_return WriteGuard(std::move(token), &value_);
  }
  ReadGuard try_read() { return ReadGuard(core_.try_acquire(detail::LockMode::shared), &value_); }
  WriteGuard try_write() { return WriteGuard(core_.try_acquire(detail::LockMode::exclusive), &value_); }
  std::size_t waiters() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
  T value_{};
};

}  // namespace rvpn
