#include "async/runtime.h"

#include <algorithm>

namespace rvpn {

namespace {

// The runtime whose worker the current thread is, if any.
thread_local const Runtime* current_runtime = nullptr;

unsigned hardware_threads() {
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned Runtime::default_workers() {
  return std::max(2u, hardware_threads());
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : ctx_(static_cast<int>(workers ? workers : default_workers())),
      workers_(workers ? workers : default_workers()),
      pool_(blocking_threads ? blocking_threads : std::max(4u, hardware_threads())) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (started_) throw std::logic_error("runtime started twice");
  started_ = true;
  work_.emplace(ctx_.get_executor());
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker_main(); });
}

void Runtime::worker_main() {
  current_runtime = this;
  for (;;) {
    try {
      ctx_.run();
      return;
    } catch (...) {
      // A plain handler threw; coroutine tasks never get here. Keep serving the others.
    }
  }
}

void Runtime::stop() {
  ctx_.stop();
  pool_.stop();
}

void Runtime::join() {
  if (in_worker()) throw std::logic_error("runtime joined from its own worker thread");
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  pool_.join();
  work_.reset();
}

bool Runtime::in_worker() const {
  return current_runtime == this;
}

}  // namespace rvpn

#if defined(__SANITIZE_THREAD__)
// Asio drops the last reference of a type-erased executor (any_io_executor around a strand) with a
// release decrement followed by std::atomic_thread_fence(acquire). ThreadSanitizer does not model
// that fence and reports the deletion as a race with another thread's decrement. Only that pattern
// is silenced, for every program built with the runtime under ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
#endif
