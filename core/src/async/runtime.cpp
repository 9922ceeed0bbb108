#include "async/runtime.h"

#include <algorithm>

namespace rvpn {

namespace {

// The runtime whose worker the current thread is, if any.
thread_local const Runtime* current_runtime = nullptr;

unsigned hardware_threads() {
  return std::thread::hardware_concurrency();
}

// Holds a context's gate and closes it when the context shuts down, before the context destroys
// the handlers still queued in it.
class GateService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit GateService(boost::asio::execution_context& ctx)
      : service(ctx), gate(std::make_shared<ContextGate>()) {}
  const std::shared_ptr<ContextGate> gate;

 private:
  void shutdown() override { gate->close(); }
};

boost::asio::execution_context::id GateService::id;

}  // namespace

std::shared_ptr<ContextGate> ContextGate::of(boost::asio::execution_context& ctx) {
  return boost::asio::use_service<GateService>(ctx).gate;
}

std::uint64_t ContextGate::add(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  const std::uint64_t id = next_id_++;
  hooks_.emplace(id, std::move(hook));
  return id;
}

bool ContextGate::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return hooks_.erase(id) != 0;
}

void ContextGate::close() {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::unique_lock lock(mutex_);
    // An outside call posts its result into the context and may still refer to its awaiting
    // coroutine's frame, which the context destroys after the gate has closed.
    outside_calls_ended_.wait(lock, [this] { return outside_calls_ == 0; });
    closed_ = true;
    hooks.swap(hooks_);
  }
  // A hook may drop the last reference of an object whose destructor unregisters its own hook:
  // the lock is not held here, and that hook is simply gone.
  for (auto& [id, hook] : hooks) hook();
}

void ContextGate::enter_outside_call() {
  std::lock_guard lock(mutex_);
  ++outside_calls_;
}

void ContextGate::leave_outside_call() {
  std::lock_guard lock(mutex_);
  if (--outside_calls_ == 0) outside_calls_ended_.notify_all();
}

namespace detail {

OutsideCall::OutsideCall(std::shared_ptr<ContextGate> gate) : gate_(std::move(gate)) {
  gate_->enter_outside_call();
}

OutsideCall::~OutsideCall() {
  if (gate_) gate_->leave_outside_call();
}

}  // namespace detail

bool ContextGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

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
  // Nothing runs on the context any more: cancel what outside threads would still complete into it.
  ContextGate::of(ctx_)->close();
}

bool Runtime::in_worker() const {
  return current_runtime == this;
}

}  // namespace rvpn

#if defined(__SANITIZE_THREAD__)
// Asio drops the last reference of a type-erased executor (any_io_executor around a strand) with a
// release decrement followed by std::atomic_thread_fence(acquire). ThreadSanitizer does not model
// that fence and reports the deletion as a race with another thread's decrement. Only that pattern
// is silenced, for every program built with the runtime under ThreadSanitizer. Weak: a test program
// with suppressions of its own defines the function again and repeats this line.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
#endif
