#include "core_proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// A start writes its rule sets and configuration into a staging folder beside the live ones and moves
// them into place only once the previous core has been ended, right before its own launch. So a start
// that fails leaves the live files as they were: the running core reads its rule sets while it runs,
// and the supervisor relaunches it on whatever is on disk. The staging folder is emptied at every
// start's end and removed whole at its beginning, which also clears what an interrupted run left.
struct Staging {
  fs::path root;
  fs::path rules() const { return root / "rules"; }
  fs::path config() const { return root / "config.json"; }
};

Staging staging_of(const ServicePaths& paths) {
  return Staging{paths.data_dir / "staging"};
}

// Steps before the core is touched: a failure leaves the running core, its settings and its files
// alone. Everything goes into the staging folder.
Result<void> install_files(const ServicePaths& paths, const Request::Start& request) {
  if (request.rule_sets.size() > kMaxRuleSets)
    return make_error("слишком много списков: " + std::to_string(request.rule_sets.size()) + " (не больше " +
                      std::to_string(kMaxRuleSets) + ")");
  const Staging staging = staging_of(paths);
  std::error_code ec;
  fs::remove_all(staging.root, ec);
  if (ec) return make_error("папка службы: " + os_error_text(ec.value()));
  Result<void> dirs = create_private_dirs(staging.root, paths.data_dir);
  if (dirs) dirs = create_private_dirs(staging.rules(), staging.root);
  if (!dirs) return make_error("папка службы: " + dirs.error());
  Result<nlohmann::json> config = sanitize_config(request.config, path_text(paths.rules_dir),
                                                  path_text(paths.log_file), path_text(paths.cache_file));
  if (!config) return make_error(config.error());
  for (const RuleSetPayload& set : request.rule_sets) {
    if (!is_valid_rule_set_tag(set.tag)) continue;  // never part of a file name
    std::optional<std::string> bytes = decode_base64_strict(set.base64);
    if (!bytes) return make_error("список " + set.tag + ": не base64");
    if (Result<void> w = write_file_atomic(staging.rules() / (set.tag + ".srs"), *bytes); !w)
      return make_error("список " + set.tag + ": " + w.error());
  }
  std::string text = config->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (Result<void> w = write_file_atomic(staging.config(), text); !w)
    return make_error("настройки ядра: " + w.error());
  ::unlink(paths.log_file.c_str());  // absent or not removable: the core appends, which is harmless
  return {};
}

// One move of `swap_in`: the live path goes aside into the staging folder, the staged one takes its
// place.
struct Move {
  fs::path from;
  fs::path to;
};

std::vector<Move> staging_moves(const ServicePaths& paths, const Staging& staging) {
  return {{paths.rules_dir, staging.root / "rules.previous"},
          {staging.rules(), paths.rules_dir},
          {paths.config_file, staging.root / "config.json.previous"},
          {staging.config(), paths.config_file}};
}

// Puts the staged files in place and the previous ones into the staging folder (no core runs, so the
// moves need not be one step). A path that is absent (the first start has no previous files) is not
// moved. On failure the moves made so far are undone.
Result<void> swap_in(const ServicePaths& paths, const Staging& staging) {
  const std::vector<Move> moves = staging_moves(paths, staging);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (::rename(moves[i].from.c_str(), moves[i].to.c_str()) == 0 || errno == ENOENT) continue;
    const int err = errno;
    while (i-- > 0) ::rename(moves[i].to.c_str(), moves[i].from.c_str());
    return make_error("папка службы: " + os_error_text(err));
  }
  return {};
}

// Undoes `swap_in` after a failed launch: the previous start's files are live again and this start's
// go back to the staging folder. Errors are dropped: no core runs, and the next start writes anew.
void swap_out(const ServicePaths& paths, const Staging& staging) {
  const std::vector<Move> moves = staging_moves(paths, staging);
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) ::rename(it->to.c_str(), it->from.c_str());
}

// Removes the staging folder with whatever it holds. Errors are dropped: the next start removes it
// again before it writes, and a start that cannot fails.
void clear_staging(const Staging& staging) {
  std::error_code ec;
  fs::remove_all(staging.root, ec);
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
  // One start at a time from its file work to its launch: the staging folder holds one start's files,
  // and every core runs on the files of the start that launched it.
  auto turn = co_await state->start_turn.lock();
  const Staging staging = staging_of(paths);
  auto installing = run_blocking(file_work_pool().get_executor(),
                                 [&paths, &request] { return install_files(paths, request); });
  Result<void> files = co_await std::move(installing);
  const bool keep_alive = request.keep_alive;
  {
    // The texts are written: their memory goes now, not after the start check. (Move-assigning
    // an empty text would keep the old buffer.)
    Request::Start consumed = std::move(request);
  }
  if (request_done) request_done();
  Result<void> launched = files;
  if (files) {
    auto core = co_await state->lock();
    terminate_core(*core);
    launched = swap_in(paths, staging);
    if (launched) {
      Result<ChildProcess> child = spawn_core(paths);
      if (child) {
        core->child.emplace(std::move(child).value());
        core->restarts = 0;
        core->restart_times.clear();
      } else {
        swap_out(paths, staging);
        std::string shown = paths.core_exe.empty() ? "sing-box" : path_text(paths.core_exe);
        launched = make_error("не запустилось ядро (" + shown + "): " + child.error());
      }
    }
  }
  // Whatever the outcome, what the staging folder now holds is not live: the previous start's files
  // after a launch, this start's after a failure.
  co_await run_blocking(file_work_pool().get_executor(), [&staging] { clear_staging(staging); });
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
