// Blocking work with a deadline, for calls that cannot be stopped once started (the system's name
// resolution, a blocking transfer).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"

namespace rvpn {

namespace run_within_detail {

// Delivers the first of two outcomes (the work's result, the deadline) to the awaiting coroutine.
template <typename T>
struct FirstOutcome {
  template <typename Handler>
  explicit FirstOutcome(Handler h) : hand(std::move(h)) {}
  void deliver(std::optional<T> value) {
    if (!fired.exchange(true)) hand(std::move(value));
  }
  std::atomic<bool> fired{false};
  HandOff<std::optional<T>> hand;
};

}  // namespace run_within_detail

// Runs the blocking `work` on a thread of its own and gives its result, or none when `deadline`
// passes first; a late result is dropped when it arrives. Each call has its own thread, so calls
// made together run side by side and none waits for another; the thread is detached because the
// work cannot be stopped.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_within(std::function<T()> work,
                                                    std::chrono::milliseconds deadline) {
  namespace asio = boost::asio;
  // The initiation captures plain pointers to the frame's locals (see the coroutine hazards of
  // g++ 12 noted at HttpClient::send); it runs before the first suspension.
  std::function<T()>* job = &work;
  const std::chrono::milliseconds* limit = &deadline;
  auto start = [job, limit](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto first = std::make_shared<run_within_detail::FirstOutcome<T>>(std::move(handler));
    auto timer = std::make_shared<asio::steady_timer>(ex, *limit);
    timer->async_wait([first, timer](boost::system::error_code) { first->deliver(std::nullopt); });
    try {
      std::thread([first, f = std::move(*job)] { first->deliver(f()); }).detach();
    } catch (const std::system_error&) {
      first->deliver(std::nullopt);  // no thread to be had: the work does not run
    }
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      start, asio::use_awaitable);
  std::optional<T> out = co_await std::move(waiting);
  co_return out;
}

}  // namespace rvpn
