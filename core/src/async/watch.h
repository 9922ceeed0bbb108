// Latest-value channel: `send` replaces the value and wakes every receiver waiting in `changed`;
// receivers read only the newest value (intermediate values may be skipped). The service uses one
// of booleans as its shutdown signal, sent from the control thread and awaited by the run loop.
//
// A receiver's value counts as seen only once it reads it (`get`); `changed` only waits and marks
// nothing. That makes `changed` cancel-safe: raced against another operation (`changed() || timer`)
// and losing, it consumes no send, so the next `changed` completes at once if a value arrived.
//
// Thread-safe; `send` and `get` may be called from any thread, including threads outside the
// runtime. A Watch must outlive its receivers and their pending waits. A cancelled `changed` leaves
// the queue and throws boost::system::system_error (operation_aborted).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/waiter.h"

namespace rvpn {

template <typename T>
class Watch {
  using W = detail::Waiter<std::uint64_t>;

 public:
  // One reader's view: remembers the version it saw last.
  class Receiver {
   public:
    // Completes once a value newer than the last one read (or than the subscription) was sent; at
    // once when one already was. Marks nothing as seen: call `get` to take the value.
    boost::asio::awaitable<void> changed() { co_await watch_->wait_newer(seen_); }
    // The latest value, marked as seen.
    T get() {
      auto [value, version] = watch_->snapshot();
      seen_ = version;
      return value;
    }
    bool has_changed() const { return watch_->version() != seen_; }
    // Waits until the latest value satisfies `pred` and returns that value.
    template <typename Pred>
    boost::asio::awaitable<T> wait_for(Pred pred) {
      for (;;) {
        T value = get();
        if (pred(value)) co_return value;
        co_await changed();
      }
    }

   private:
    friend class Watch;
    Receiver(Watch* watch, std::uint64_t seen) : watch_(watch), seen_(seen) {}
    Watch* watch_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void send(T value) {
    std::vector<std::shared_ptr<W>> woken;
    std::uint64_t version;
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      version = ++version_;
      for (auto& w : queue_) {
        w->queued.store(false);
        woken.push_back(std::move(w));
      }
      queue_.clear();
    }
    for (auto& w : woken) w->complete({}, version);
  }

  T get() const { return snapshot().first; }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  Receiver subscribe() { return Receiver(this, version()); }

  // Used by Receiver and by the cancellation handler.
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }
  boost::asio::awaitable<std::uint64_t> wait_newer(std::uint64_t seen) {
    namespace asio = boost::asio;
    if (auto now = version(); now != seen) co_return now;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, std::uint64_t)>(
        [this, seen](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          enqueue(detail::make_waiter<W>(std::move(handler)), seen, slot);
        },
        asio::use_awaitable);
  }
  void cancel(const std::shared_ptr<W>& w) {
    {
      std::lock_guard lock(mu_);
      if (!w->queued.load()) return;
      queue_.erase(w->pos);
      w->queued.store(false);
    }
    w->complete(boost::asio::error::operation_aborted, 0);
  }

 private:
  void enqueue(std::shared_ptr<W> w, std::uint64_t seen, boost::asio::cancellation_slot slot) {
    if (slot.is_connected()) slot.template emplace<detail::CancelWaiter<Watch, W>>(w, this);
    std::optional<boost::system::error_code> done;
    std::uint64_t version;
    {
      std::lock_guard lock(mu_);
      version = version_;
      if (w->cancel_requested.load()) {
        done = boost::asio::error::operation_aborted;
      } else if (version_ != seen) {
        done = boost::system::error_code{};  // sent since the caller looked
      } else {
        w->pos = queue_.insert(queue_.end(), w);
        w->queued.store(true);
      }
    }
    if (done) w->complete(*done, version);
  }

  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  typename W::Queue queue_;
};

}  // namespace rvpn
