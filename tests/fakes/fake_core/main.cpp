// fake_core: the stand-in for the proxy core in tests, started exactly as the core is:
//   sing-box run -c <config> -D <directory>
// It checks the configuration (core_config.h), writes its log where the configuration says, serves
// the control API and the mixed inbound, follows the test's scenario (scenario.h) and exits at once
// on SIGTERM or SIGINT. Refusals are "FATAL[0000] ..." lines and exit code 1.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control_api.h"
#include "core_config.h"
#include "core_log.h"
#include "core_state.h"
#include "mixed_inbound.h"
#include "scenario.h"

namespace asio = boost::asio;
using namespace rvpn;
using namespace rvpn::fake;

namespace {

// Configurations of this system are a few kilobytes; the bound keeps a wrong file from being read whole.
constexpr std::uintmax_t kMaxConfigBytes = 16 << 20;

struct Args {
  std::string config;
  std::string dir;
};

Result<Args> read_args(int argc, char** argv) {
  std::string got;
  for (int i = 1; i < argc; ++i) got += std::string(i > 1 ? " " : "") + argv[i];
  if (argc != 6 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0 ||
      std::strcmp(argv[4], "-D") != 0)
    return make_error("usage: sing-box run -c <config> -D <directory>; got: " + got);
  Args a{argv[3], argv[5]};
  for (const std::string* p : {&a.config, &a.dir}) {
    if (p->find('\\') != std::string::npos) return make_error("path with a backslash: " + *p);
    if (p->empty() || p->front() != '/') return make_error("fake core: path is not absolute: " + *p);
  }
  return a;
}

Result<std::string> read_file(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return make_error("read config at " + path + ": " + ec.message());
  if (size > kMaxConfigBytes) return make_error("read config at " + path + ": file too large");
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) return make_error("read config at " + path + ": unreadable");
  return buf.str();
}

// Everything before serving: arguments, working folder, configuration, log, scenario.
struct Prepared {
  CoreConfig config;
  Scenario scenario;
};

Result<Prepared> prepare(int argc, char** argv, CoreLog& log) {
  auto args = read_args(argc, argv);
  if (!args) return make_error(args.error());
  if (::chdir(args->dir.c_str()) != 0)
    return make_error("set working directory: chdir " + args->dir + ": " + std::strerror(errno));
  auto text = read_file(args->config);
  if (!text) return make_error(text.error());
  auto root = parse_config_text(*text);
  if (!root) return make_error("decode config at " + args->config + ": " + root.error());
  auto log_options = read_log_options(*root);
  if (!log_options) return make_error(log_options.error());
  if (!log_options->disabled) {
    if (auto r = log.open(log_options->output, log_options->level, log_options->timestamp); !r)
      return make_error(r.error());
  }
  auto scenario = load_scenario(std::filesystem::path(args->config).parent_path().string());
  if (!scenario) return make_error("fake core scenario: " + scenario.error());
  auto config = check_config(*root);
  if (!config) return make_error(config.error());
  return Prepared{std::move(*config), std::move(*scenario)};
}

Result<void> touch_cache(const std::string& path) {
  if (path.empty()) return {};
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return make_error("initialize cache-file: open " + path + ": " + std::strerror(errno));
  std::fclose(f);
  return {};
}

[[noreturn]] void exit_with(CoreLog& log, const ScenarioExit& e) {
  for (const auto& line : e.log) log.raw(line);
  std::_Exit(e.code);
}

void schedule_scenario(asio::io_context& io, const Scenario& sc, CoreLog& log, ControlApi& api,
                       std::vector<std::unique_ptr<asio::steady_timer>>& timers) {
  auto after = [&](double seconds, auto fn) {
    auto t = std::make_unique<asio::steady_timer>(
        io, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    t->async_wait([fn](boost::system::error_code ec) {
      if (!ec) fn();
    });
    timers.push_back(std::move(t));
  };
  if (sc.crash) after(sc.crash->after_s, [&log, e = *sc.crash] { exit_with(log, e); });
  if (sc.api_stop_after_s)
    after(*sc.api_stop_after_s, [&api, mode = sc.api_stop_mode] { api.stop_answering(mode); });
}

int serve(const Prepared& p, CoreLog& log) {
  asio::io_context io(1);
  // Installed before any port opens, so a stop asked for as soon as the core answers is never lost.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  CoreState state(p.config, p.scenario);
  ControlApi api(io, state, log);
  MixedInbound mixed(io, state, log);
  // The control API opens last: once it answers, the mixed port is open too.
  Result<void> ready = p.config.mixed ? mixed.listen(*p.config.mixed) : Result<void>();
  if (ready) ready = api.listen();
  if (ready) ready = touch_cache(p.config.cache_path);
  if (!ready) {
    log.fatal(ready.error());
    return 1;
  }
  if (p.config.tun) log.write(LogLevel::warn, "fake core: pretending to have opened the TUN interface");
  if (p.config.mixed) mixed.start();
  api.start();
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  schedule_scenario(io, p.scenario, log, api, timers);
  log.write(LogLevel::info, "sing-box started (0.01s)");
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CoreLog log;
  auto prepared = prepare(argc, argv, log);
  if (!prepared) {
    log.fatal(prepared.error());
    return 1;
  }
  if (prepared->config.tun && !prepared->scenario.tun_pretend) {
    log.fatal("start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted");
    return 1;
  }
  if (prepared->scenario.start_exit) exit_with(log, *prepared->scenario.start_exit);
  return serve(*prepared, log);
}
