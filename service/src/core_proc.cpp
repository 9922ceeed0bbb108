#include "core_proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "config_sanitizer.h"
#include "data_files.h"
#include "rule_sets.h"
#include "text.h"

namespace rvpn {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Steps before the core is touched: a failure leaves the running core and its settings alone. Gives
// the names of the rule-set files the request installs, sorted.
Result<std::vector<std::string>> install_files(const ServicePaths& paths, const Request::Start& request) {
  if (request.rule_sets.size() > kMaxRuleSets)
    return make_error("слишком много списков: " + std::to_string(request.rule_sets.size()) + " (не больше " +
                      std::to_string(kMaxRuleSets) + ")");
  if (Result<void> dirs = create_private_dirs(paths.rules_dir, paths.data_dir); !dirs)
    return make_error("папка службы: " + dirs.error());
  Result<nlohmann::json> config = sanitize_config(request.config, path_text(paths.rules_dir),
                                                  path_text(paths.log_file), path_text(paths.cache_file));
  if (!config) return make_error(config.error());
  std::vector<std::string> names;
  for (const RuleSetPayload& set : request.rule_sets) {
    if (!is_valid_rule_set_tag(set.tag)) continue;  // never part of a file name
    std::optional<std::string> bytes = decode_base64_strict(set.base64);
    if (!bytes) return make_error("список " + set.tag + ": не base64");
    if (Result<void> w = write_file_atomic(paths.rules_dir / (set.tag + ".srs"), *bytes); !w)
      return make_error("список " + set.tag + ": " + w.error());
    names.push_back(set.tag + ".srs");
  }
  std::string text = config->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (Result<void> w = write_file_atomic(paths.config_file, text); !w)
    return make_error("настройки ядра: " + w.error());
  ::unlink(paths.log_file.c_str());  // absent or not removable: the core appends, which is harmless
  std::sort(names.begin(), names.end());
  return names;
}

// Removes every entry of the rules folder but the named files (sorted): rule sets of earlier starts
// and temporary files that a failed write left. Errors are dropped: what stays is only disk space.
void keep_only_rule_sets(const fs::path& rules_dir, const std::vector<std::string>& names) {
  std::error_code ec;
  for (fs::directory_iterator it(rules_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!std::binary_search(names.begin(), names.end(), name)) ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<ChildProcess> spawn_core(const ServicePaths& paths) {
  return ChildProcess::start(paths.core_exe.native(),
                             {"run", "-c", paths.config_file.native(), "-D", paths.data_dir.native()});
}

void terminate_core(CoreState& state) {
  state.keep_alive = false;
  std::optional<ChildProcess> child = std::move(state.child);
  state.child.reset();
  if (child) child->kill_and_reap();
}

bool core_running(const CoreState& state) {
  return state.child && state.child->state() == ProcessState::running;
}

asio::thread_pool& file_work_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<Result<void>> start_core(SharedCoreState state, const ServicePaths& paths,
                                         Request::Start request, const CoreTiming& timing,
                                         std::function<void()> request_done) {
  // One start at a time from its file work to its launch: every core runs on the files of the start
  // that launched it, and the clean-up below never meets the files of a start still on its way.
  auto turn = co_await state->start_turn.lock();
  auto installing = run_blocking(file_work_pool().get_executor(),
                                 [&paths, &request] { return install_files(paths, request); });
  Result<std::vector<std::string>> files = co_await std::move(installing);
  const bool keep_alive = request.keep_alive;
  {
    // The texts are written: their memory goes now, not after the start check. (Move-assigning
    // an empty text would keep the old buffer.)
    Request::Start consumed = std::move(request);
  }
  if (request_done) request_done();
  if (!files) co_return Error{files.error()};
  Result<void> launched;
  {
    auto core = co_await state->lock();
    terminate_core(*core);
    Result<ChildProcess> child = spawn_core(paths);
    if (child) {
      core->child.emplace(std::move(child).value());
      core->restarts = 0;
      core->restart_times.clear();
    } else {
      std::string shown = paths.core_exe.empty() ? "sing-box" : path_text(paths.core_exe);
      launched = make_error("не запустилось ядро (" + shown + "): " + child.error());
    }
  }
  // The previous core has stopped: the rules folder keeps only what this start installed.
  co_await run_blocking(file_work_pool().get_executor(),
                        [&paths, &files] { keep_only_rule_sets(paths.rules_dir, *files); });
  turn.unlock();
  if (!launched) co_return launched;
  if (timing.start_check_wait) {
    co_await timing.start_check_wait();
  } else {
    co_await sleep_for(timing.start_check);
  }
  auto core = co_await state->lock();
  if (!core_running(*core)) {
    core->child.reset();
    co_return make_error("ядро остановилось при запуске");
  }
  core->keep_alive = keep_alive;
  co_return Result<void>{};
}

asio::awaitable<void> shutdown_core(SharedCoreState state) {
  auto core = co_await state->lock();
  terminate_core(*core);
}

asio::awaitable<void> supervise_once(const SharedCoreState& state, const ServicePaths& paths,
                                     const CoreTiming& timing) {
  auto core = co_await state->lock();
  if (!core->child || core->child->state() != ProcessState::exited) co_return;
  core->child.reset();
  if (!core->keep_alive) co_return;
  const auto now = timing.now();
  auto& times = core->restart_times;
  // An entry later than now counts as 0 s old and stays.
  std::erase_if(times, [&](auto t) { return t <= now && now - t >= timing.restart_window; });
  if (times.size() >= timing.max_restarts_in_window) {
    core->keep_alive = false;  // down until the next start
    co_return;
  }
  times.push_back(now);
  // A failed relaunch leaves no core and keep_alive on: nothing more is tried until a start or stop.
  if (Result<ChildProcess> child = spawn_core(paths)) {
    core->child.emplace(std::move(child).value());
    ++core->restarts;
  }
}

asio::awaitable<void> supervise_core(SharedCoreState state, std::shared_ptr<const ServicePaths> paths,
                                     CoreTiming timing) {
  for (;;) {
    co_await sleep_for(timing.supervise_period);
    co_await supervise_once(state, *paths, timing);
  }
}

std::string read_log_tail(const fs::path& log_file) {
  int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t start =
        st.st_size > static_cast<off_t>(kLogTailBytes) ? st.st_size - static_cast<off_t>(kLogTailBytes) : 0;
    out.resize(kLogTailBytes);
    std::size_t got = 0;
    while (got < kLogTailBytes) {
      ssize_t n = ::pread(fd, out.data() + got, kLogTailBytes - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return to_valid_utf8(out);
}

}  // namespace rvpn
