// A client state object in a private folder, a running runtime, a recording page/tray shell and a
// recording stand-in for the desktop functions the commands reach.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../app/recording_shell.h"
#include "../async_test_util.h"
#include "async/runtime.h"
#include "commands.h"
#include "engine/engine.h"

namespace rvpn::shell::testing {

namespace fs = std::filesystem;

// Runs at static initialisation, before any test. It makes GSettings keep its values in memory, so
// the tests never touch the user's stored settings.
inline const bool kMemoryBackend = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

// Records the desktop calls as text under a mutex, because commands may call them from runtime
// threads. `calls` returns a copy.
class RecordingControl : public ShellControl {
 public:
  void set_autostart(bool on) override {
    std::lock_guard lock(mu_);
    calls_.push_back(on ? "autostart on" : "autostart off");
  }
  void replace_hotkey(std::string old_text, std::string new_text) override {
    std::lock_guard lock(mu_);
    calls_.push_back("hotkey " + old_text + " -> " + new_text);
  }
  void exit_app(int code) override {
    std::lock_guard lock(mu_);
    calls_.push_back("exit " + std::to_string(code));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class ShellFixture : public ::testing::Test {
 protected:
  // The runtime is started before `App::create`, and every test gets a private folder made by
  // `mkdtemp`.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-shell-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    runtime_.start();
    recording_ = std::make_shared<rvpn::testing::RecordingShell>();
    AppInit init;
    init.handle = recording_;
    init.data_dir = dir_;
    init.exe_dir = dir_;
    // No core starts here: any free ports, so these tests run beside those that take the preferred ones.
    init.preferred_proxy_port = 0;
    init.preferred_api_port = 0;
    auto app = App::create(std::move(init));
    ASSERT_TRUE(app.ok()) << app.error();
    env_ = std::make_shared<CommandEnv>();
    env_->app = app.value();
    env_->runtime = &runtime_;
    env_->shell = &control_;
  }
  // The runtime is stopped and joined before `env_` is released and the folder removed, so no
  // running task is left using the app or its files.
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
    env_.reset();
    fs::remove_all(dir_);
  }

  // Runs a command through the dispatcher and waits for its one answer.
  Result<nlohmann::json> call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    std::promise<Result<nlohmann::json>> done;
    auto answer = done.get_future();
    const bool found = dispatch_command(env_, name, args,
                                        [&done](Result<nlohmann::json> r) { done.set_value(std::move(r)); });
    // "not found" means the dispatcher did not know the name. "no answer" means no reply came
    // within 30 seconds.
    if (!found) return Error{"not found"};
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Error{"no answer"};
    return answer.get();
  }

  std::string read_file(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the task finishes on the runtime, and returns its value.
    return runtime_.block_on(std::move(task));
  }

  Settings settings() {
    auto app = env_->app;
    // Returns a copy of the settings taken under the read lock.
    return run([app]() -> boost::asio::awaitable<Settings> { co_return *co_await app->settings.read(); }());
  }

  fs::path dir_;
  Runtime runtime_{2, 2};
  std::shared_ptr<rvpn::testing::RecordingShell> recording_;
  RecordingControl control_;
  std::shared_ptr<CommandEnv> env_;
};

}  // namespace rvpn::shell::testing
