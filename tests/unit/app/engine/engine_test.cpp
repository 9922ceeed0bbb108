/*
 * Unit tests for how App is built from a data directory and how it publishes its state. Each test
 * gets a fresh temporary directory, a fixed clock and, where needed, a recording shell. It then
 * checks what App::create loads, drops or derives: stored records, traffic counters rolled to the
 * current day, the API secret and ports, the HTTP client and the handling of a leftover system
 * proxy. The last tests drive emit_state on a Runtime and inspect the events and tray changes the
 * shell saw.
 */
#include "engine/engine.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "../../platform/time_wait.h"
#include "../recording_shell.h"
#include "async/runtime.h"
#include "state_files.h"
#include "system_proxy.h"

namespace rvpn {
namespace {

// Proxy settings live in an in-memory GSettings backend; set before GIO is first used.
const bool kMemoryBackend = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // A fixed zone makes local_date give the same day and month on any machine, and tzset makes the
  // C library re-read TZ now that it has changed.
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  return true;
}();

namespace fs = std::filesystem;
using std::chrono::sys_days;

// Each instance owns one unique directory under the system temp path, and its destructor deletes
// the directory with everything written into it, so every test starts with an empty data
// directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rvpn-app-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, which is why the buffer is passed and
    // not a copy.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // Binary mode writes the bytes exactly as given, and an existing file is truncated first.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  // Returns the whole file, or an empty string if it cannot be opened.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path path_;
};

// 2026-12-13 10:00 UTC: 13:00 in Moscow.
std::chrono::system_clock::time_point fixed_now() {
  // Midnight UTC plus ten hours is 13:00 at the zone's three-hour offset, well inside the same
  // local day, so the local day and month match the "today" the tests expect.
  return sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{10};
}

// Both the data and exe directories point at the temp directory, and the clock is fixed so traffic
// roll-over is repeatable; the shell handle is left null unless given.
AppInit init_for(const TempDir& dir, std::shared_ptr<ShellPort> shell = nullptr) {
  AppInit init;
  init.handle = std::move(shell);
  init.data_dir = dir.path();
  init.exe_dir = dir.path();
  init.clock = fixed_now;
  return init;
}

// Records a failure with the error text instead of aborting, and returns null so the caller's
// ASSERT_TRUE ends the test.
std::shared_ptr<App> make_app(AppInit init) {
  auto app = App::create(std::move(init));
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  return app.ok() ? app.value() : nullptr;
}

template <typename T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
  return rt.block_on(std::move(task));
}

// The name is copied from s.key after the key has been moved in, so both hold the same text.
Server server(std::string key, std::string host, std::uint16_t port) {
  Server s;
  s.key = std::move(key);
  s.name = s.key;
  s.host = std::move(host);
  s.port = port;
  return s;
}

TEST(LocalDateAndRollOver, DayAndMonthPairsMoveIndependently) {
  EXPECT_EQ(local_date(fixed_now()).day, "2026-12-13");
  // 22:30 UTC on the 31st is already the 1st of the next month in Moscow.
  const auto late = sys_days{std::chrono::year{2026} / 12 / 31} + std::chrono::minutes{22 * 60 + 30};
  // 22:30 UTC plus three hours is 01:30, so both the day and the month move on.
  EXPECT_EQ(local_date(late).day, "2027-01-01");
  EXPECT_EQ(local_date(late).month, "2027-01");

  struct Case {
    Traffic before;
    Traffic after;
  };
  const LocalDate today{"2026-12-13", "2026-12"};
  const Case cases[] = {
      {{"2026-12-13", 1, 2, "2026-12", 3, 4}, {"2026-12-13", 1, 2, "2026-12", 3, 4}},  // same day
      {{"2026-12-12", 1, 2, "2026-12", 3, 4}, {"2026-12-13", 0, 0, "2026-12", 3, 4}},  // yesterday
      {{"2026-11-30", 1, 2, "2026-11", 3, 4}, {"2026-12-13", 0, 0, "2026-12", 0, 0}},  // last month
      {{"2026-12-20", 1, 2, "2026-12", 3, 4}, {"2026-12-13", 0, 0, "2026-12", 3, 4}},  // clock set back
      {{"", 0, 0, "", 0, 0}, {"2026-12-13", 0, 0, "2026-12", 0, 0}},
  };
  // roll_over zeroes the daily pair whenever the stored day differs from today, earlier or later,
  // and zeroes the monthly pair only when the month differs. For example, a record from yesterday
  // goes from 1,2 to 0,0 while the monthly 3,4 stays; an empty record gets today's keys with zero
  // counters.
  for (const auto& c : cases) {
    Traffic t = c.before;
    roll_over(t, today);
    EXPECT_EQ(t, c.after) << c.before.date;
  }
}

TEST(AppCreate, EmptyDataDirectoryGivesDefaults) {
  TempDir dir;
  auto app = make_app(init_for(dir));
  ASSERT_TRUE(app);
  EXPECT_EQ(*app->settings.try_read(), Settings{});
  EXPECT_EQ(*app->account.try_read(), Account{});
  EXPECT_TRUE(app->servers.try_read()->empty());
  EXPECT_EQ(*app->sub.try_read(), SubInfo{});
  EXPECT_EQ(*app->routing.try_read(), RoutingRules::default_value());
  EXPECT_EQ(*app->traffic.try_lock(), (Traffic{"2026-12-13", 0, 0, "2026-12", 0, 0}));
  EXPECT_EQ(*app->conn.try_read(), ConnStatus{});
  EXPECT_TRUE(app->pings.try_read()->empty());
  EXPECT_FALSE(app->core_child.try_lock()->has_value());
  // The traffic record is stamped with today in memory only, since nothing is saved.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "loading must write nothing";
}

TEST(AppCreate, LoadsFilesDropsPlaceholdersAndRollsTrafficOver) {
  TempDir dir;
  Settings s;
  s.mode = Mode::proxy;
  s.always_proxy = {"example.org"};
  save_settings(dir.path(), s);
  save_account(dir.path(), Account{"tok", "https://sub.example.org/s/abc", "Имя", "link"});
  // "p0" has port 0 and "lh" has host localhost; both are dropped when loading, leaving "a" and
  // "b" in their stored order.
  const std::vector<Server> stored = {server("a", "1.1.1.1", 443), server("p0", "2.2.2.2", 0),
                                      server("b", "3.3.3.3", 8443), server("lh", "localhost", 443)};
  save_servers(dir.path(), stored);
  save_traffic(dir.path(), "traffic.json", Traffic{"2026-12-12", 5, 6, "2026-12", 7, 8});
  const std::string servers_before = dir.read("servers.json");

  auto app = make_app(init_for(dir));
  ASSERT_TRUE(app);
  EXPECT_EQ(*app->settings.try_read(), s);
  EXPECT_EQ(app->account.try_read()->name, "Имя");
  const std::vector<Server> expected = {stored[0], stored[2]};
  EXPECT_EQ(*app->servers.try_read(), expected);
  // Yesterday's daily 5,6 is reset, and the same month keeps 7,8.
  EXPECT_EQ(*app->traffic.try_lock(), (Traffic{"2026-12-13", 0, 0, "2026-12", 7, 8}));
  EXPECT_EQ(dir.read("servers.json"), servers_before) << "placeholders stay on disk until the next save";
}

TEST(AppCreate, BrokenFilesCostOnlyTheirOwnRecord) {
  TempDir dir;
  // Each file is malformed in its own way: an unknown mode value, extra leading bytes, a server
  // lacking fields, two JSON values in a row, and an empty file. Each one falls back to its own
  // default only.
  dir.write("settings.json", R"({"mode":"fast"})");
  dir.write("account.json", "\xEF\xBB\xBF{\"token\":\"t\"}");
  dir.write("servers.json", R"([{"key":"a"}])");
  dir.write("sub.json", R"({"title":"x"} {"title":"y"})");
  dir.write("routing.json", R"({"version":7,"direct_ip_cidr":["10.0.0.0/8"]})");
  dir.write("traffic.json", "");
  auto app = make_app(init_for(dir));
  ASSERT_TRUE(app);
  EXPECT_EQ(*app->settings.try_read(), Settings{});
  EXPECT_EQ(*app->account.try_read(), Account{});
  EXPECT_TRUE(app->servers.try_read()->empty());
  EXPECT_EQ(*app->sub.try_read(), SubInfo{});
  EXPECT_EQ(app->routing.try_read()->version, 7u);  // the good file loads
  // Fields missing from a readable routing file take the default values.
  EXPECT_EQ(app->routing.try_read()->direct_domain_suffix,
            RoutingRules::default_value().direct_domain_suffix);
  EXPECT_EQ(app->traffic.try_lock()->date, "2026-12-13");
}

TEST(AppCreate, PortsSecretsAndHttpClient) {
  TempDir dir;
  auto a = make_app(init_for(dir));
  auto b = make_app(init_for(dir));
  ASSERT_TRUE(a && b);
  for (const auto& app : {a, b}) {
    // Two apps over the same directory each get a 32-character lowercase hex secret, and the two
    // secrets differ.
    EXPECT_EQ(app->api_secret.size(), 32u);
    EXPECT_EQ(app->api_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(app->api_port, app->proxy_port);
    ASSERT_TRUE(app->http);
    EXPECT_EQ(app->http->options().user_agent, "RorevORU-Linux/0.1.1-alpha");
  }
  EXPECT_NE(a->api_secret, b->api_secret);
}

TEST(AppCreate, HttpClientFailureEndsConstruction) {
  TempDir dir;
  AppInit init = init_for(dir);
  // The factory's error text comes back from create unchanged.
  init.make_http = []() -> Result<std::shared_ptr<HttpClient>> { return Error{"http client: broken"}; };
  auto app = App::create(std::move(init));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "http client: broken");
}

std::string proxy_mode() {
  // Reads the in-memory backend and releases both the string and the settings object.
  GSettings* gs = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(gs, "mode");
  std::string out = mode;
  g_free(mode);
  g_object_unref(gs);
  return out;
}

TEST(AppCreate, SwitchesOffOnlyOurOwnLeftoverProxyBeforeTheHttpClientExists) {
  TempDir dir;
  // A quick restart: the earlier run's proxy port still has a connection in TIME_WAIT, and the
  // new run must take that port again to find its leftover proxy.
  ASSERT_TRUE(testing::leave_in_time_wait(kPreferredProxyPort)) << "port held by another program";
  const std::uint16_t next_port = kPreferredProxyPort;
  struct Case {
    std::string host;
    std::uint16_t port;
    bool switched_off;
  };
  const Case cases[] = {
      {"127.0.0.1", next_port, true},
      {"127.0.0.1", static_cast<std::uint16_t>(next_port + 1), false},
      {"localhost", next_port, false},
  };
  for (const auto& c : cases) {
    // Re-enabling the proxy in every case keeps an earlier switch-off from carrying over.
    ASSERT_TRUE(set_system_proxy(c.host, c.port, "localhost;<local>").ok());
    ASSERT_TRUE(set_proxy_enable(true).ok());
    std::string mode_when_http_built;
    AppInit init = init_for(dir);
    // Captures the mode at the moment the HTTP client is built, which shows whether the switch-off
    // came first.
    init.make_http = [&] {
      mode_when_http_built = proxy_mode();
      return HttpClient::create(HttpClientOptions{});
    };
    auto app = make_app(std::move(init));
    ASSERT_TRUE(app);
    // The app gets the preferred port even though a connection on it lingers in TIME_WAIT.
    ASSERT_EQ(app->proxy_port, next_port);
    EXPECT_EQ(mode_when_http_built, c.switched_off ? "none" : "manual") << c.host << ":" << c.port;
    EXPECT_EQ(read_proxy_server(), c.host + ":" + std::to_string(c.port)) << "server entry stays";
  }
}

// Answers one HTTP request on 127.0.0.1 with "pong" from a thread of its own.
class OneShotServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
  OneShotServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      // Reads only until the blank line that ends the headers, stopping early on end of stream or
      // error; any body is ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Content-Length and Connection: close let the client finish as soon as "pong" arrives.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong";
      [[maybe_unused]] const ssize_t w = write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~OneShotServer() {
    // shutdown makes an accept that is still blocked return with an error, so the join finishes
    // even if no client ever came.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(AppCreate, HttpClientIgnoresProxyEnvironment) {
  OneShotServer server;
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Proxy variables in both cases point at a port where nothing listens, so a "pong" reply shows
  // the request went direct.
  for (const char* var : vars) setenv(var, "http://127.0.0.1:9", 1);  // nothing listens on the discard port
  TempDir dir;
  auto app = make_app(init_for(dir));
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ping";
  auto res = app->http->send_blocking(req);
  // Unset before the assertions, so a failure cannot leak the variables into later tests.
  for (const char* var : vars) unsetenv(var);
  ASSERT_TRUE(res.ok()) << res.error().description;
  EXPECT_EQ(res.value().body, "pong");
}

TEST(EmitState, SendsSnapshotAndDrivesTrayOnTheUiThread) {
  // Declared first, destroyed last: the shell's UI thread may still hold the runtime's executor
  // in a finished tray hand-off until the shell is gone.
  Runtime rt(2, 2);
  TempDir dir;
  save_account(dir.path(), Account{"secret-token", "https://sub.example.org/s/abc", "Name", "link"});
  auto shell = std::make_shared<testing::RecordingShell>();
  auto app = make_app(init_for(dir, shell));
  ASSERT_TRUE(app);
  rt.start();

  // While the UI thread applies the tray change, the status cannot be written.
  std::vector<bool> writer_blocked;
  // A true entry means the status could not be taken for writing while the UI callback ran, so
  // emit_state still holds it during the tray hand-off.
  shell->set_on_ui([&] { writer_blocked.push_back(!app->conn.try_write()); });

  for (ConnState s :
       {ConnState::off, ConnState::connecting, ConnState::on, ConnState::reconnecting, ConnState::error}) {
    // Each run finishes before the next status is set, so events and trays arrive in the order of
    // the states.
    run(rt, [&]() -> boost::asio::awaitable<void> {
      (co_await app->conn.write())->status = s;
      co_await app->emit_state();
    }());
  }
  // Stopping and joining first ensures no hand-off is still adding records while they are read.
  rt.stop();
  rt.join();

  const auto events = shell->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].first, "state");
  EXPECT_EQ(events[2].second["conn"]["status"], "on");
  // The cabinet link keeps the "/s/abc" path of the stored subscription URL, but not its host.
  EXPECT_EQ(events[0].second["account"]["cabinet"], "https://rorevoru.example/s/abc");
  // Neither the account token nor the API secret appears anywhere in the serialized event.
  EXPECT_EQ(events[0].second.dump().find("secret-token"), std::string::npos);
  EXPECT_EQ(events[0].second.dump().find(app->api_secret), std::string::npos);
  const auto trays = shell->trays();
  ASSERT_EQ(trays.size(), 5u);
  EXPECT_EQ(trays[4], tray_view(ConnState::error));
  EXPECT_EQ(trays[4].tooltip, "RorevORU: ошибка подключения");
  // Every tray change ran on the shell's UI thread.
  for (auto id : shell->ui_threads()) EXPECT_EQ(id, shell->ui_thread_id());
  EXPECT_EQ(writer_blocked, std::vector<bool>(5, true));
}

TEST(EmitState, WithoutTrayOnlyTheEventIsSent) {
  // Declared first, destroyed last: the shell's UI thread may still hold the runtime's executor
  // in a finished tray hand-off until the shell is gone.
  Runtime rt(2, 2);
  TempDir dir;
  // With the shell built with false, emit_state sends its one event and makes no tray call.
  auto shell = std::make_shared<testing::RecordingShell>(false);
  auto app = make_app(init_for(dir, shell));
  rt.start();
  run(rt, app->emit_state());
  rt.stop();
  rt.join();
  EXPECT_EQ(shell->events().size(), 1u);
  EXPECT_TRUE(shell->trays().empty());
}

}  // namespace
}  // namespace rvpn
