// The queue entry shared by the async primitives (locks, latest-value channel): one suspended
// coroutine, its completion handler and the flags that let cancellation and completion race safely.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace rvpn::detail {

namespace asio = boost::asio;

// Owned jointly by the primitive's queue and by the cancellation handler installed in the waiter's
// cancellation slot. The cancellation handler can outlive the wait (asio keeps it installed until the
// coroutine's next operation replaces it), so it only touches the primitive while `queued` says the
// waiter is still in that primitive's queue.
template <typename... Args>
struct Waiter {
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Args...)>;
  using Queue = std::list<std::shared_ptr<Waiter>>;

  // `ex`: the handler's associated executor, where the completion runs.
  Waiter(Handler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}

  // Queues the completion on the handler's own executor, never inline: the releasing thread never
  // runs the next holder's code on its stack. A completion that is destroyed unrun (its executor
  // shut down) destroys its arguments, so a lock handed over that way is released again.
  void complete(boost::system::error_code ec, Args... args) {
    // The executor travels with the completion, so the waiter keeps no reference to it afterwards.
    asio::post(asio::bind_executor(std::move(executor),
                                   [h = std::move(handler), ec, ... a = std::move(args)]() mutable {
                                     std::move(h)(ec, std::move(a)...);
                                   }));
  }

  Handler handler;
  asio::any_io_executor executor;
  int tag = 0;                      // the owner's detail: lock mode, seen version
  std::atomic<bool> queued{false};  // changed only under the owner's mutex
  std::atomic<bool> cancel_requested{false};
  typename Queue::iterator pos{};  // valid while queued
};

// Type-erases an initiation's handler into a waiter, keeping the executor it must complete on.
template <typename W, typename Handler>
std::shared_ptr<W> make_waiter(Handler&& handler) {
  asio::any_io_executor ex = asio::get_associated_executor(handler);
  return std::make_shared<W>(typename W::Handler(std::forward<Handler>(handler)), std::move(ex));
}

// Installed in a waiter's cancellation slot; `Owner::cancel` removes the waiter if still queued.
// `cancel_requested` is set first so that a cancellation arriving before the waiter was queued is
// seen by the owner when it queues it (both flags are sequentially consistent).
template <typename Owner, typename W>
struct CancelWaiter {
  std::shared_ptr<W> waiter;
  Owner* owner;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    waiter->cancel_requested.store(true);
    if (waiter->queued.load()) owner->cancel(waiter);
  }
};

}  // namespace rvpn::detail
