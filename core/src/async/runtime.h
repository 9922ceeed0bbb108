// The asynchronous runtime: one io_context run by N worker threads, on which every task of a
// program runs as a C++20 coroutine (boost::asio::awaitable), plus a separate pool of threads for
// blocking calls (file work) so that they never hold up the io_context threads. Also the gate
// through which work outside an io_context (the UI thread, an HTTP client's own loop) hands its
// results back into it without outliving it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rvpn {

namespace detail {

template <typename T>
boost::asio::awaitable<void> drop_errors(boost::asio::awaitable<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Background tasks report through the state they change; an escaped error is dropped here.
  }
}

template <typename T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::promise<T> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.set_value();
    } else {
      done.set_value(co_await std::move(task));
    }
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

// Runs `f` on the calling (pool) thread and posts the outcome to the awaiting coroutine's executor.
template <typename F, typename Handler>
void run_and_post(F& f, Handler handler, boost::asio::any_io_executor home) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::post(home, [h = std::move(handler), error]() mutable { std::move(h)(error); });
  } else {
    std::optional<R> out;
    try {
      out.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::post(home, [h = std::move(handler), error, o = std::move(out)]() mutable {
      std::move(h)(error, std::move(o));
    });
  }
}

template <typename R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Starts `task` on `ex` and forgets it; whatever it throws is dropped.
template <typename T>
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(ex, detail::drop_errors(std::move(task)), boost::asio::detached);
}

// The same for a callable that makes the task, e.g. a lambda coroutine: the callable (and with it
// the lambda's captures) lives as long as the task. Calling a capturing lambda coroutine and
// spawning the awaitable instead would leave the task reading the destroyed lambda.
template <typename F>
requires std::is_invocable_v<F&>
void spawn_detached(const boost::asio::any_io_executor& ex, F make_task) {
  boost::asio::co_spawn(
      ex,
      [f = std::move(make_task)]() mutable -> boost::asio::awaitable<void> {
        co_await detail::drop_errors(f());
      },
      boost::asio::detached);
}

namespace detail {
class OutsideCall;
}  // namespace detail

// The part of an execution context (an io_context) that outside threads may still reach once the
// context is gone. Work that completes into a context from elsewhere registers a close hook here;
// the context's owner closes the gate after its threads have ended and before the context is
// destroyed (the context's own shutdown closes it too, for contexts no Runtime owns). Closing runs
// every hook once, on the closing thread, so pending work is cancelled and pending handlers are
// destroyed while the context still exists; from then on nothing posts into the context. Calls on
// pools outside the context's runtime (rvpn::run_blocking) cannot be cancelled: closing first waits
// for every such call to end.
class ContextGate {
 public:
  // The gate of `ctx`, made on first use. Thread-safe.
  static std::shared_ptr<ContextGate> of(boost::asio::execution_context& ctx);
  // The gate of the context `ex` runs on.
  template <typename Executor>
  static std::shared_ptr<ContextGate> of_executor(const Executor& ex) {
    return of(boost::asio::query(ex, boost::asio::execution::context));
  }

  // Registers `hook`; gives its id, or 0 when the gate is already closed (the hook is not kept).
  std::uint64_t add(std::function<void()> hook);
  // Unregisters hook `id` without running it and, while the gate is open, runs `f` under the gate's
  // lock, so whatever `f` posts reaches a live context. False (and `f` not run) when the gate has
  // closed or the hook has already been taken. `f` must not call back into the gate.
  template <typename F>
  bool take(std::uint64_t id, F&& f) {
    std::lock_guard lock(mutex_);
    if (closed_ || hooks_.erase(id) == 0) return false;
    f();
    return true;
  }
  // Unregisters hook `id`; false when it has run or is running.
  bool remove(std::uint64_t id);
  // Waits for the outside calls to end, closes the gate and runs the hooks (outside the lock).
  // Idempotent; callable from any thread but not from an outside call.
  void close();
  bool closed() const;

 private:
  friend class detail::OutsideCall;
  void enter_outside_call();
  void leave_outside_call();

  mutable std::mutex mutex_;
  std::condition_variable outside_calls_ended_;
  std::size_t outside_calls_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> hooks_;
};

namespace detail {

// Marks a call on a pool outside the awaiting context's runtime as pending in that context's gate
// until it is destroyed; empty for calls on the runtime's own pool, which the runtime joins itself.
class OutsideCall {
 public:
  OutsideCall() = default;
  explicit OutsideCall(std::shared_ptr<ContextGate> gate);
  OutsideCall(OutsideCall&&) = default;
  OutsideCall& operator=(OutsideCall&&) = delete;
  ~OutsideCall();

 private:
  std::shared_ptr<ContextGate> gate_;
};

// A blocking call on its way through a pool. Members go in reverse order: the function (and what
// it refers to, in the awaiting coroutine's frame) and the handler first, then the work guard,
// and only then the mark in the gate, so that a context waiting for the mark never sees any of
// them outlive it.
template <typename F, typename Handler, typename Work>
struct BlockingCall {
  OutsideCall outside;
  Work work;
  Handler handler;
  F fn;
};

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(boost::asio::thread_pool::executor_type pool,
                                                                 F f, bool outside) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto init = [pool, outside](auto handler, F fn) {
    auto ex = asio::get_associated_executor(handler);
    OutsideCall mark = outside ? OutsideCall(ContextGate::of_executor(ex)) : OutsideCall();
    // The work guard keeps the awaiting side's io_context running while the call is away.
    auto work = asio::make_work_guard(ex);
    using Call = BlockingCall<F, decltype(handler), decltype(work)>;
    auto call = std::make_unique<Call>(Call{std::move(mark), std::move(work), std::move(handler), std::move(fn)});
    asio::post(pool, [call = std::move(call)]() mutable {
      run_and_post(call->fn, std::move(call->handler), call->work.get_executor());
      call.reset();
    });
  };
  using Signature = typename BlockingSignature<R>::type;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(init, asio::use_awaitable,
                                                                             std::move(f));
  } else {
    auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        init, asio::use_awaitable, std::move(f));
    co_return std::move(*out);
  }
}

}  // namespace detail

// Runs the blocking function `f` on `pool` and resumes the awaiting coroutine on its own executor
// with f's result or exception. The wait cannot be cancelled: a blocking call runs to its end (the
// HTTP client bounds its calls with time-outs). `pool` outlives the awaiting context's runtime, so
// the call is pending in the context's gate: closing it waits for the call to end and post its
// result, and `f` may refer to the awaiting coroutine's locals until then.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool::executor_type pool,
                                                              F f) {
  return detail::run_blocking_on(pool, std::move(f), true);
}

// The completion handler of an asynchronous operation whose result comes from a thread outside the
// handler's io_context (the UI thread, an HTTP client's loop). Calling it posts the handler with
// the arguments to the handler's executor; once that context's gate has closed, the handler has
// already been destroyed and the call does nothing. Dropping it uncalled destroys the handler on
// its executor. The pending hand-off counts as outstanding work of the context.
template <typename... Args>
class HandOff {
 public:
  template <typename Handler>
  explicit HandOff(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    gate_ = ContextGate::of_executor(ex);
    auto box = std::make_shared<Box<Handler>>(std::move(handler));
    box_ = box;
    // At close the handler goes with the context, before the context does.
    id_ = gate_->add([box] { box->drop(); });
    if (id_ == 0) box_->drop();
  }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  ~HandOff() {
    if (box_) gate_->take(id_, [&] { box_->post_drop(); });
  }

  // Any thread, at most once.
  void operator()(Args... args) {
    auto box = std::move(box_);
    if (box) gate_->take(id_, [&] { box->post(std::move(args)...); });
  }

 private:
  struct BoxBase {
    virtual ~BoxBase() = default;
    virtual void post(Args... args) = 0;
    virtual void post_drop() = 0;
    virtual void drop() = 0;
  };
  template <typename Handler>
  struct Box : BoxBase {
    using Work =
        std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                  boost::asio::execution::outstanding_work.tracked))>;
    explicit Box(Handler h)
        : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                   boost::asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    // Each of these runs once, under the gate's lock or at close: never two at a time.
    void post(Args... args) override {
      boost::asio::post(*work, [h = std::move(*handler), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
      });
      drop();
    }
    void post_drop() override {
      boost::asio::post(*work, [h = std::move(*handler)] {});
      drop();
    }
    void drop() override {
      handler.reset();
      work.reset();
    }
    std::optional<Work> work;
    std::optional<Handler> handler;
  };

  std::shared_ptr<ContextGate> gate_;
  std::shared_ptr<BoxBase> box_;
  std::uint64_t id_ = 0;
};

class Runtime {
 public:
  // `workers` io_context threads (0: the hardware's thread count, at least 2) and
  // `blocking_threads` threads for blocking calls (0: the hardware's thread count, at least 4).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  // Stops and joins; tasks still pending are destroyed with the io_context, which runs their
  // destructors (guards release their locks).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads; once only.
  void start();
  // Makes the workers return as soon as their current handler ends and stops the blocking pool
  // (a blocking call already running runs to its end). Callable from any thread.
  void stop();
  // Waits for the worker threads, the blocking pool and the calls on outside pools that complete
  // into the runtime (rvpn::run_blocking), then closes the context's gate: work that
  // completes into the runtime from outside (HTTP transfers, UI hand-offs) is cancelled and its
  // handlers destroyed, so nothing reaches the io_context after this. Not from a worker thread.
  void join();

  unsigned worker_count() const { return workers_; }
  // True on a worker thread of this runtime.
  bool in_worker() const;
  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  // A strand of its own for one task. Tasks started by `spawn` and `block_on` run on one, so the
  // branches of an awaitable operator (`a || b`) inside a task never run on two threads at once:
  // Asio's cancellation slots, which those operators use, are not thread-safe.
  boost::asio::any_io_executor task_executor() { return boost::asio::make_strand(ctx_); }
  boost::asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

  // Fire-and-forget task; its errors never escape it.
  template <typename T>
  void spawn(boost::asio::awaitable<T> task) {
    spawn_detached(task_executor(), std::move(task));
  }
  // Fire-and-forget task made by `make_task` (a lambda coroutine may capture what it needs).
  template <typename F>
  requires std::is_invocable_v<F&>
  void spawn(F make_task) { spawn_detached(task_executor(), std::move(make_task)); }

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its value or
  // rethrows its exception. Only for threads outside the runtime (the UI thread during set-up): a
  // worker blocking on its own runtime could deadlock it, so that throws std::logic_error. Throws
  // std::runtime_error when the runtime is not running or stops before the task ends.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    if (in_worker()) throw std::logic_error("block_on called on a worker thread of the runtime");
    if (!started_ || ctx_.stopped()) throw std::runtime_error("runtime is not running");
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(task_executor(), detail::fulfil(std::move(task), std::move(done)),
                          boost::asio::detached);
    // Polls for a stop so that a caller never waits for a task the stopped runtime will not run.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (ctx_.stopped()) throw std::runtime_error("runtime stopped");
    }
    return result.get();
  }

  // Runs the blocking function `f` on this runtime's blocking pool (see rvpn::run_blocking).
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    return detail::run_blocking_on(blocking_executor(), std::move(f), false);
  }

  static unsigned default_workers();

 private:
  void worker_main();

  // Declared first, destroyed last: pending work of the pool completes into it.
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  unsigned workers_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace rvpn
