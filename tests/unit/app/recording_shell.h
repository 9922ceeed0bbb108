// A shell for tests: records page events and tray changes. Tray changes are applied on a thread of
// its own, standing in for the UI thread, as the GTK shell does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/shell_port.h"

namespace rvpn::testing {

// One mutex, `mu_`, guards the recorded vectors, the job queue and `quit_`. Tray jobs run in the
// order they were posted on the single thread `ui_`, and each job's `done` is called there with
// whether a tray exists.
class RecordingShell : public ShellPort {
 public:
  // The loop starts in the initializer. It can use the other members because `ui_` is declared
  // last, so they are all constructed before it.
  explicit RecordingShell(bool has_tray = true) : has_tray_(has_tray), ui_([this] { ui_loop(); }) {}
  // The flag is set under the lock before waking the loop. The loop drains any queued jobs before
  // it exits, so every pending `done` callback still runs before `join` returns.
  ~RecordingShell() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }

  void emit_event(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }

  void post_tray_update(TrayView view, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mu_);
      // The job takes `mu_` itself. This works because the loop releases the lock while running a
      // job. Without a tray, nothing is recorded, but `done(false)` still reports the outcome.
      queue_.push_back([this, view = std::move(view), done = std::move(done)]() mutable {
        if (on_ui_) on_ui_();
        if (has_tray_) {
          std::lock_guard record_lock(mu_);
          trays_.push_back(view);
          ui_threads_.push_back(std::this_thread::get_id());
        }
        done(has_tray_);
      });
    }
    cv_.notify_all();
  }

  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(std::string(title), std::string(body));
  }
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // The events named `name`, in order.
  std::vector<nlohmann::json> events_named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }
  // The `conn.status` of every "state" event, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    // No lock here: `events_named` takes `mu_` itself, and `std::mutex` cannot be locked twice by
    // one thread.
    for (const auto& e : events_named("state")) out.push_back(e["conn"]["status"].get<std::string>());
    return out;
  }

  // Runs on the UI thread before each tray change is recorded.
  void set_on_ui(std::function<void()> f) { on_ui_ = std::move(f); }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<TrayView> trays() const {
    std::lock_guard lock(mu_);
    return trays_;
  }
  std::vector<std::thread::id> ui_threads() const {
    std::lock_guard lock(mu_);
    return ui_threads_;
  }
  // Tests compare this with `ui_threads()` to show that every tray change ran on the UI thread.
  std::thread::id ui_thread_id() const { return ui_.get_id(); }

 private:
  void ui_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // A wake with an empty queue can only mean `quit_` is set. Jobs still queued are run first.
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // Unlocking lets the job record under `mu_`, and lets other threads post while it runs.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const bool has_tray_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<TrayView> trays_;
  std::vector<std::thread::id> ui_threads_;
  std::function<void()> on_ui_;
  bool quit_ = false;
  std::thread ui_;
};

}  // namespace rvpn::testing
