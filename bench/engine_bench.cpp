// The connection engine's figures, side by side in one run:
//  - connect in proxy mode with the stand-in core, as a ratio to the 1.2 s start check (goal <= 1.05);
//  - a latency run over 200 servers through the core, as a ratio to its slowest probe (goal <= 1.1),
//    and, for scale, to one probe sent alone;
//  - direct probes of 2,000 servers whose name lookups hang: when the last one ended (goal <= 4.5 s)
//    and how late a 10 ms timer on the runtime ran meanwhile (goal <= 50 ms), beside its idle floor;
//  - the CPU time of one monitor cycle with 1,000 open connections in the core's reply (goal <= 0.2 ms),
//    whole (HTTP included, the serving side in another process), its floor on this machine (the same
//    poll on one blocking socket, no runtime), and for reading and accounting the reply alone;
//  - the peak heap of the reader and the meter over polls of a hostile reply of 20 MiB of empty elements
//    (goal <= 64 MiB), of 200,000 real connections, and of the largest reply a poll keeps;
//  - reading and accounting distinct connection ids against as many chosen to collide under a fixed
//    hash (chosen ones should cost about as much as plain ones).
// The HTTP client runs on the runtime's threads, as in the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../tests/unit/reuse_port.h"
#include "async/runtime.h"
#include "async/watch.h"
#include "core_interface.h"
#include "engine/engine.h"
#include "engine/latency.h"
#include "engine/traffic_monitor.h"
#include "heap_counter.h"
#include "local_port.h"
#include "net/name_lookup.h"
#include "state_files.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const bool kMemoryGSettings = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

Server bench_server(int i) {
  Server s;
  s.key = "server-" + std::to_string(i);
  s.name = s.key;
  s.host = "198.51.100." + std::to_string(i % 250 + 1);
  s.port = 443;
  s.uuid = "00000000-0000-0000-0000-000000000001";
  s.network = "tcp";
  s.security = "tls";
  s.sni = "example.org";
  return s;
}

// A data directory with an account, `n` servers and the stand-in core, and an App on a runtime.
struct Bench {
  explicit Bench(int servers) {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::copy_file(FAKE_CORE_PATH, core::executable_path(dir));
    save_account(dir, Account{"", "https://sub.example.org/s/abc", "", "link"});
    std::vector<Server> list;
    for (int i = 0; i < servers; ++i) list.push_back(bench_server(i));
    save_servers(dir, list);
    Settings s;
    s.mode = Mode::proxy;
    s.ru_direct = false;
    save_settings(dir, s);
    AppInit init;
    init.data_dir = dir;
    init.exe_dir = dir;
    init.engine.service.socket_path = dir / "service.sock";
    init.engine.ping_after_connect = std::chrono::hours(24);
    init.make_http = [ex = rt.executor()] {
      HttpClientOptions options;
      options.executor = ex;
      return HttpClient::create(std::move(options));
    };
    app = App::create(std::move(init)).value();
    rt.start();
  }
  ~Bench() {
    rt.block_on(app->disconnect());
    rt.stop();
    rt.join();
    app.reset();
    fs::remove_all(dir);
  }
  Runtime rt;  // as many workers as the program's
  fs::path dir;
  std::shared_ptr<App> app;
};

void BM_ConnectProxyMode(benchmark::State& state) {
  Bench b(20);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = b.rt.block_on(b.app->connect());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
    state.SetIterationTime(s);
    total += s;
    b.rt.block_on(b.app->disconnect());
  }
  state.counters["ratio_to_start_check"] = total / static_cast<double>(state.iterations()) / 1.2;
}
BENCHMARK(BM_ConnectProxyMode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The probes of one run, sent as the run sends them (all at once, each a task of its own); gives the
// slowest probe's own time, from its start to its answer.
double slowest_probe_of_fan_out(Bench& b, int n) {
  auto app = b.app;
  return b.rt.block_on([app, n]() -> boost::asio::awaitable<double> {
    struct Shared {
      std::mutex mu;
      double slowest = 0;
      int left;
      Watch<int> done{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->left = n;
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      spawn_task(ex,
                 [](std::shared_ptr<Shared> sh, std::string key,
                    std::shared_ptr<App> a) -> boost::asio::awaitable<void> {
                   const auto t0 = Clock::now();
                   auto probing = probe_delay(std::move(key), "", 0, true, std::move(a));
                   (void)co_await std::move(probing);
                   const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                   int left;
                   {
                     std::lock_guard lock(sh->mu);
                     sh->slowest = std::max(sh->slowest, s);
                     left = --sh->left;
                   }
                   if (left == 0) sh->done.send(1);
                 }(shared, "server-" + std::to_string(i), app));
    }
    auto r = shared->done.subscribe();
    co_await r.wait_for([](int d) { return d == 1; });
    std::lock_guard lock(shared->mu);
    co_return shared->slowest;
  }());
}

void BM_LatencyRun200ThroughCore(benchmark::State& state) {
  constexpr int kServers = 200;
  Bench b(kServers);
  if (!b.rt.block_on(b.app->connect())) {
    state.SkipWithError("connect failed");
    return;
  }
  double alone = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    (void)b.rt.block_on(probe_delay("server-0", "", 0, true, b.app));
    alone = std::max(alone, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // One run unmeasured: the first opens the client's connections to the control API, later ones
  // reuse them. Then runs and fan-outs alternate, so both see the same machine.
  b.rt.block_on(b.app->ping_servers());
  double runs = 0, slowest = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.rt.block_on(b.app->ping_servers());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    runs += s;
    state.PauseTiming();
    slowest += slowest_probe_of_fan_out(b, kServers);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["slowest_probe_ms"] = slowest / n * 1000;
  state.counters["ratio_to_slowest_probe"] = runs / slowest;
  state.counters["probe_alone_ms"] = alone * 1000;
  state.counters["ratio_to_probe_alone"] = runs / n / alone;
}
BENCHMARK(BM_LatencyRun200ThroughCore)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// How late a 10 ms timer on the runtime comes at worst, in seconds, until `ticking` turns false.
std::future<double> worst_timer_lateness(Runtime& rt, const std::shared_ptr<std::atomic<bool>>& ticking) {
  auto late = std::make_shared<std::promise<double>>();
  auto out = late->get_future();
  rt.spawn([ticking, late]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    double most = 0;
    while (*ticking) {
      const auto due = Clock::now() + std::chrono::milliseconds(10);
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      most = std::max(most, std::chrono::duration<double>(Clock::now() - due).count());
    }
    late->set_value(most);
  });
  return out;
}

// Direct probes of 2,000 servers whose names never resolve: the name server (a local UDP socket that
// nobody reads) never answers. Gives when the last probe ended, from their start (goal <= the 4 s
// deadline + 0.5 s), and how late a 10 ms timer on the same runtime ran meanwhile at worst
// (goal <= 50 ms), beside the same timer's lateness on the idle runtime for a second before (the
// floor that the machine's load sets).
void BM_HangingLookups2000(benchmark::State& state) {
  constexpr int kServers = 2000;
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(silent, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no socket for the silent name server");
    close(silent);
    return;
  }
  const std::string servers = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  TcpResolve resolve = [servers](std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    return lookup_host(std::move(host), port, limit, LookupConfig{servers});
  };
  Runtime rt;  // as many workers as the program's
  rt.start();
  double last_end = 0, worst_late = 0, idle_late = 0;
  int answered = 0;
  for (auto _ : state) {
    auto idle = std::make_shared<std::atomic<bool>>(true);
    auto idle_worst = worst_timer_lateness(rt, idle);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    *idle = false;
    idle_late = std::max(idle_late, idle_worst.get());

    auto ticking = std::make_shared<std::atomic<bool>>(true);
    auto worst = worst_timer_lateness(rt, ticking);
    struct Run {
      std::mutex mu;
      int left = kServers;
      int answered = 0;
      std::promise<void> done;
    };
    auto run = std::make_shared<Run>();
    const auto t0 = Clock::now();
    for (int i = 0; i < kServers; ++i) {
      rt.spawn([run, resolve, i]() -> boost::asio::awaitable<void> {
        auto probing = tcp_probe("hang-" + std::to_string(i) + ".test", 443, kTcpProbeDeadline, resolve);
        const auto ms = co_await std::move(probing);
        std::lock_guard lock(run->mu);
        if (ms) ++run->answered;
        if (--run->left == 0) run->done.set_value();
      });
    }
    run->done.get_future().wait();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    *ticking = false;
    last_end = std::max(last_end, s);
    worst_late = std::max(worst_late, worst.get());
    answered += run->answered;
    state.SetIterationTime(s);
  }
  rt.stop();
  rt.join();
  close(silent);
  state.counters["last_probe_end_s"] = last_end;
  state.counters["worst_timer_late_ms"] = worst_late * 1000;
  state.counters["idle_timer_late_ms"] = idle_late * 1000;
  if (answered != 0) state.SkipWithError("a probe of a name that never resolves gave a latency");
}
BENCHMARK(BM_HangingLookups2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The core's reply with 1,000 open connections, in the stand-in core's shape.
std::string thousand_connections(std::uint64_t grow) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    list.push_back(
        {{"id", "fa6e" + std::to_string(100000 + i) + "-0000-4000-8000-000000000000"},
         {"download", 100000 + i * 10 + grow},
         {"upload", 2000 + i + grow},
         {"chains", i % 3 == 0 ? nlohmann::json{"direct"} : nlohmann::json{"server-1", "auto", "proxy"}},
         {"start", "2026-12-13T10:00:00.000000000Z"},
         {"rule", "final"},
         {"rulePayload", ""},
         {"metadata",
          {{"network", "tcp"},
           {"type", "mixed/mixed-in"},
           {"host", "host" + std::to_string(i) + ".example.com"},
           {"destinationPort", "443"}}}});
  }
  return nlohmann::json{
      {"downloadTotal", 123456789 + grow}, {"uploadTotal", 1234567 + grow}, {"connections", list}}
      .dump();
}

// Voluntary context switches of the whole process so far: each is a thread that slept and was woken.
double process_voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw);
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Serves the control API's /connections (the two bodies in turn) and the selector from a child
// process, so that the serving side's CPU is not counted; gives the child's pid, or -1.
pid_t serve_in_child(std::uint16_t port, const std::string (&bodies)[2]) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    char c = 0;
    const bool ok = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    if (!ok && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return ok ? pid : -1;
  }
  close(ready[0]);
  httplib::Server api;
  int which = 0;
  api.Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bodies[which ^= 1], "application/json");
  });
  api.Get(R"(/proxies/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"now":"server-1"})", "application/json");
  });
  testing::allow_port_in_time_wait(api);
  // As the core's own server does: a connection serves any number of requests, and small writes go
  // out at once (no Nagle delay), so the client keeps one connection and no cycle waits on an ACK.
  api.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  api.set_tcp_nodelay(true);
  const char c = api.bind_to_port("127.0.0.1", port) ? 'y' : 'n';
  (void)!write(ready[1], &c, 1);
  if (c == 'y') api.listen_after_bind();
  _exit(0);
}

void BM_MonitorCycle1000Connections(benchmark::State& state) {
  const std::string bodies[2] = {thousand_connections(0), thousand_connections(1000)};
  pid_t server = -1;
  {
    Bench b(5);
    // Forked while the runtime runs: the child touches nothing but its own server and the bodies.
    server = serve_in_child(b.app->api_port, bodies);
    if (server < 0) {
      state.SkipWithError("control API stand-in did not start");
      return;
    }
    b.rt.block_on(
        [&]() -> boost::asio::awaitable<void> { (co_await b.app->conn.write())->status = ConnState::on; }());
    TrafficMonitor monitor(b.app);
    b.rt.block_on(monitor.cycle());  // the first poll sets up connections and memory
    const double cpu0 = process_cpu_seconds();
    const double switches0 = process_voluntary_switches();
    for (auto _ : state) b.rt.block_on(monitor.cycle());
    const auto n = static_cast<double>(state.iterations());
    state.counters["process_cpu_ms_per_cycle"] = (process_cpu_seconds() - cpu0) * 1000 / n;
    state.counters["switches_per_cycle"] = (process_voluntary_switches() - switches0) / n;
    state.counters["reply_kib"] = static_cast<double>(bodies[0].size()) / 1024;
    if (monitor.failures() != 0) state.SkipWithError("polls failed");
    b.rt.block_on(
        [&]() -> boost::asio::awaitable<void> { (co_await b.app->conn.write())->status = ConnState::off; }());
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
}
BENCHMARK(BM_MonitorCycle1000Connections)->Iterations(300)->Unit(benchmark::kMillisecond);

// The floor under a monitor cycle on this machine: the same poll on one blocking keep-alive socket,
// without the runtime, the HTTP client or any state, then the same reading and accounting. A pause
// between polls, as the monitor's sleep, lets the caches cool as they do between its cycles.
void BM_MonitorPollFloorOneBlockingSocket(benchmark::State& state) {
  const std::string bodies[2] = {thousand_connections(0), thousand_connections(1000)};
  const std::uint16_t port = pick_free_port(0);
  const pid_t server = serve_in_child(port, bodies);
  if (server < 0) {
    state.SkipWithError("control API stand-in did not start");
    return;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no connection to the stand-in");
  } else {
    const std::string request = "GET /connections HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer 0123456789abcdef\r\n\r\n";
    std::string buf(1 << 20, '\0');
    ConnectionsReader reader;
    TrafficMeter meter;
    // One poll: the request, then the head and a body of its declared length; false on any fault.
    auto poll_once = [&]() -> bool {
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
      std::size_t have = 0, head = 0, need = buf.size();
      while (have < need) {
        const ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        if (head != 0) continue;
        const std::string_view got(buf.data(), have);
        const std::size_t end = got.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        head = end + 4;
        const std::size_t at = got.substr(0, head).find("Content-Length: ");
        if (at == std::string_view::npos) return false;
        need = head + std::strtoull(buf.data() + at + 16, nullptr, 10);
        if (need > buf.size()) return false;
      }
      reader.start(meter);
      if (!reader.feed(std::string_view(buf.data() + head, need - head)) || !reader.finish()) return false;
      benchmark::DoNotOptimize(meter.finish(reader.totals()));
      return true;
    };
    bool ok = poll_once();
    double cpu = 0, switches = 0;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const double cpu0 = process_cpu_seconds();
      const double switches0 = process_voluntary_switches();
      ok = poll_once() && ok;
      cpu += process_cpu_seconds() - cpu0;
      switches += process_voluntary_switches() - switches0;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["process_cpu_ms_per_cycle"] = cpu * 1000 / n;
    state.counters["switches_per_cycle"] = switches / n;
    if (!ok) state.SkipWithError("polls failed");
  }
  close(fd);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
}
BENCHMARK(BM_MonitorPollFloorOneBlockingSocket)->Iterations(300)->Unit(benchmark::kMillisecond);

// Reading and accounting the reply: the monitor's own work in a cycle.
void BM_ReadAndAccount1000Connections(benchmark::State& state) {
  const std::string bodies[2] = {thousand_connections(0), thousand_connections(1000)};
  TrafficMeter meter;
  ConnectionsReader reader;  // reused, as the monitor does
  int which = 0;
  for (auto _ : state) {
    reader.start(meter);
    if (!reader.feed(bodies[which ^= 1]) || !reader.finish()) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(meter.finish(reader.totals()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies[0].size()));
}
BENCHMARK(BM_ReadAndAccount1000Connections)->Unit(benchmark::kMicrosecond);

// `count` distinct connection ids. Chosen ones are those whose std::hash<std::string_view> falls into
// the first 64th of the meter's table for that many ids: a core that knew a fixed hash could make the
// table one long cluster.
std::string distinct_ids(std::size_t count, bool chosen) {
  std::size_t slots = 16;
  while (slots < 2 * (count + 1)) slots *= 2;
  const std::hash<std::string_view> hash;
  std::size_t k = 0;
  std::string body = R"({"downloadTotal":5000,"uploadTotal":700,"connections":[)";
  for (std::size_t i = 0; i < count; ++i) {
    std::string id;
    do {
      id = "conn-" + std::to_string(k++);
    } while (chosen && (hash(id) & (slots - 1)) >= slots / 64);
    body += i == 0 ? "" : ",";
    body += R"({"id":")" + id + R"(","upload":1,"download":2})";
  }
  return body + "]}";
}

void BM_ReadAndAccountDistinctIds(benchmark::State& state, bool chosen) {
  const std::string body = distinct_ids(static_cast<std::size_t>(state.range(0)), chosen);
  TrafficMeter meter;
  ConnectionsReader reader;
  for (auto _ : state) {
    reader.start(meter);
    if (!reader.feed(body) || !reader.finish()) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(meter.finish(reader.totals()));
  }
  state.counters["kept"] = static_cast<double>(meter.remembered());
}
BENCHMARK_CAPTURE(BM_ReadAndAccountDistinctIds, plain, false)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndAccountDistinctIds, chosen, true)->Arg(65536)->Unit(benchmark::kMillisecond);

// `{"connections":[` elements `]}`, element i written by `element`: `count` of them, or fewer when
// `size` bytes come first.
std::string connection_list(std::size_t count, std::size_t size,
                            const std::function<void(std::string&, std::size_t)>& element) {
  std::string body = R"({"downloadTotal":5000,"uploadTotal":700,"connections":[)";
  for (std::size_t i = 0; i < count && body.size() < size; ++i) {
    if (i != 0) body += ',';
    element(body, i);
  }
  return body + "]}";
}

// 20 MiB of empty elements: all of them one connection, the id "".
std::string empty_elements() {
  return connection_list(std::numeric_limits<std::size_t>::max(), std::size_t{20} << 20,
                         [](std::string& body, std::size_t) { body += "{}"; });
}

// 200,000 open connections in the core's shape, as a busy torrent client keeps (some 130 MiB).
std::string real_connections() {
  const std::string program = "/home/user/.local/share/torrents/" + std::string(300, 'x');
  return connection_list(
      200'000, std::numeric_limits<std::size_t>::max(), [&](std::string& b, std::size_t i) {
        b += R"({"id":"0f6e)";
        b += std::to_string(100000 + i);
        b += R"(-0000-4000-8000-000000000000","metadata":{"network":"tcp","type":"tun/tun-in",)"
             R"("sourceIP":"172.19.0.1","sourcePort":"51000","destinationPort":"6881","host":"peer)";
        b += std::to_string(i);
        b += R"(.example.net","processPath":")";
        b += program;
        b += R"("},"upload":)";
        b += std::to_string(i % 7);
        b += R"(,"download":)";
        b += std::to_string(1000 + i);
        b += R"(,"start":"2026-12-13T10:00:00.000000000Z","chains":)";
        b += i % 4 == 0 ? R"(["direct"])" : R"(["server-1","auto","proxy"])";
        b += R"(,"rule":"final","rulePayload":""})";
      });
}

// As many distinct ids as the meter takes, as long as they may be on average: the largest reply a
// poll keeps.
std::string ids_at_the_bounds() {
  const std::size_t length = TrafficMeter::kMaxIdBytes / TrafficMeter::kMaxConnections;
  return connection_list(TrafficMeter::kMaxConnections, std::numeric_limits<std::size_t>::max(),
                         [&](std::string& b, std::size_t i) {
                           std::string id = std::to_string(i);
                           id.resize(length, 'x');
                           b += R"({"id":")" + id + R"(","download":1})";
                         });
}

// The peak heap of polls of one reply, reader and meter together: two polls, so that the meter holds
// the first one's connections while it reads the second, as it does from the second poll on. The
// body arrives in pieces of 16 KiB, as the transfer hands it over.
void BM_ConnectionsPollPeakHeap(benchmark::State& state, std::string (*make_body)()) {
  const std::string body = make_body();
  std::size_t peak = 0, kept = 0;
  bool ok = true;
  for (auto _ : state) {
    const std::size_t base = bench::heap_mark();
    {
      ConnectionsReader reader;
      TrafficMeter meter;
      for (int poll = 0; poll < 2; ++poll) {
        reader.start(meter);
        for (std::size_t at = 0; at < body.size() && ok; at += 16 << 10)
          ok = reader.feed(std::string_view(body).substr(at, 16 << 10));
        ok = ok && reader.finish();
        if (ok) benchmark::DoNotOptimize(meter.finish(reader.totals()));
      }
      kept = meter.remembered();
    }
    peak = std::max(peak, bench::heap_peak_since(base));
  }
  if (!ok) state.SkipWithError("a poll failed");
  state.counters["reply_mib"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_heap_mib"] = static_cast<double>(peak) / (1 << 20);
  state.counters["connections_kept"] = static_cast<double>(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * body.size()));
}
BENCHMARK_CAPTURE(BM_ConnectionsPollPeakHeap, empty_elements_20MiB, empty_elements)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionsPollPeakHeap, real_connections_200000, real_connections)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionsPollPeakHeap, ids_at_the_bounds, ids_at_the_bounds)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rvpn

BENCHMARK_MAIN();
