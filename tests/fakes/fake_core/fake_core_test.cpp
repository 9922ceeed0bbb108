// Starts the fake proxy core the way the client and the service do and checks what they rely on:
// its refusals, its log, its control API, its mixed inbound and its failure scenarios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// Passed to posix_spawn so the fake inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a test waits for the core to exit. An exit returns the wait at once; the bound only
// keeps a core that never exits from hanging the test, and a loaded machine can be slow.
constexpr auto kExitWait = 120s;

// Fixed 32-character secret; the log test checks that it never appears in the log.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
// A non-ASCII server key, used to check that keys survive the API's path handling.
constexpr const char* kCyrillicKey = "ру-москва";
// The same key as it appears in a percent-encoded request path.
constexpr const char* kCyrillicKeyEncoded = "%D1%80%D1%83-%D0%BC%D0%BE%D1%81%D0%BA%D0%B2%D0%B0";

// Keeps a loopback port for one test: bound with SO_REUSEADDR but not listening. The fake core's
// listeners, which allow address reuse as well, can take it; no other bind can, so tests running
// side by side never draw the same port and nothing else ever listens on it meanwhile.
class PortReservation {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back. When
  // either call fails, port_ stays 0, and SetUp asserts against that.
  PortReservation() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~PortReservation() { ::close(fd_); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// True only when something accepts on the loopback port. A reserved but not listening port refuses
// the connection, so this turns true only once the fake listens.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // fake reads it.
  std::ofstream(p, std::ios::binary) << text;
}

// Polls `done` until it holds; false after `limit` instead of hanging the test.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The first log line holding "FATAL", or empty.
std::string fatal_line(const std::string& log) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("FATAL") != std::string::npos) return line;
  return {};
}

// One run of the fake; killed and reaped when dropped.
class Process {
 public:
  // argv borrows the strings of args, which outlive the spawn. Standard input is /dev/null,
  // standard output is appended to `output`, and standard error is duplicated onto it, so both
  // streams land in one file. argv[0] is used as a path, not searched for.
  Process(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A failed spawn leaves pid_ at -1, so started() is false and the destructor does nothing.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    // Only a child not yet reaped is killed, and it is waited for so no zombie remains.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code (128 + signal for a killed process), or none when still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      // WNOHANG lets the loop check its deadline. A process killed by SIGTERM (15) reports 143.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    // Once reaped, later calls return the stored status without calling waitpid again.
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A proxy-mode configuration in the format the client's builder writes: two servers (one with a
// Cyrillic key), the fixed groups, DNS, a local rule set and the control API.
json valid_config(const fs::path& dir, std::uint16_t mixed, std::uint16_t api) {
  // The two servers differ only in tag and address.
  auto server = [](const char* key, const char* host) {
    return json{{"type", "vless"},
                {"tag", key},
                {"server", host},
                {"server_port", 443},
                {"uuid", "6f1c1a52-8a5e-4b44-9d2a-0d6a1c7e3b10"},
                {"flow", "xtls-rprx-vision"},
                {"tls",
                 {{"enabled", true},
                  {"server_name", "example.com"},
                  {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}};
  };
  // Outbound order matters to the tests: index 2 is the urltest "auto" and index 3 is the selector
  // "proxy".
  return {{"log", {{"level", "info"}, {"timestamp", true}, {"output", (dir / "core.log").string()}}},
          {"dns",
           {{"servers",
             {{{"type", "https"}, {"tag", "dns-remote"}, {"server", "1.1.1.1"}, {"detour", "proxy"}},
              {{"type", "udp"}, {"tag", "dns-direct"}, {"server", "77.88.8.8"}}}},
            {"rules", {{{"domain_suffix", {"ru"}}, {"server", "dns-direct"}}}},
            {"final", "dns-remote"},
            {"strategy", "ipv4_only"}}},
          {"inbounds",
           {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
          {"outbounds",
           {server("nl-1", "203.0.113.10"),
            server(kCyrillicKey, "203.0.113.11"),
            {{"type", "urltest"},
             {"tag", "auto"},
             {"outbounds", {"nl-1", kCyrillicKey}},
             {"url", "https://www.gstatic.com/generate_204"},
             {"interval", "3m"},
             {"tolerance", 50}},
            {{"type", "selector"},
             {"tag", "proxy"},
             {"outbounds", {"auto", "nl-1", kCyrillicKey}},
             {"default", "nl-1"},
             {"interrupt_exist_connections", true}},
            {{"type", "direct"}, {"tag", "direct"}}}},
          {"route",
           {{"rules",
             {{{"action", "sniff"}},
              {{"ip_is_private", true}, {"outbound", "direct"}},
              {{"domain_suffix", {"ru"}}, {"outbound", "direct"}},
              {{"rule_set", {"geoip-ru"}}, {"outbound", "direct"}}}},
            {"rule_set",
             {{{"type", "local"},
               {"tag", "geoip-ru"},
               {"format", "binary"},
               {"path", (dir / "rules" / "geoip-ru.srs").string()}}}},
            {"final", "proxy"},
            {"auto_detect_interface", true},
            {"default_domain_resolver", "dns-direct"}}},
          {"experimental",
           {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", kSecret}}},
            {"cache_file", {{"enabled", true}, {"path", (dir / "cache.db").string()}}}}}};
}

class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so tmpl then names the created folder.
    char tmpl[] = "/tmp/fake-core-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "rules");
    // The rule-set file only has to exist at the configured path for the fake's check.
    write_text(dir_ / "rules" / "geoip-ru.srs", "SRS\x01");
    mixed_ = mixed_reservation_.port();
    api_ = api_reservation_.port();
    ASSERT_NE(mixed_, 0);
    ASSERT_NE(api_, 0);
    // Built once the ports are known; tests edit config_ before calling run.
    config_ = valid_config(dir_, mixed_, api_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Process> run(std::vector<std::string> args = {}) {
    // The configuration is written on every run, so a test's edits to config_ take effect.
    write_text(dir_ / "config.json", config_.dump(2));
    if (args.empty())
      args = {FAKE_CORE_PATH, "run", "-c", (dir_ / "config.json").string(), "-D", dir_.string()};
    auto p = std::make_unique<Process>(args, dir_ / "output.txt");
    EXPECT_TRUE(p->started());
    return p;
  }
  // Runs the fake and waits until its control API accepts connections.
  std::unique_ptr<Process> run_serving() {
    auto p = run();
    // Waits up to 500 × 10 ms, that is 5 s, for the control API port to open.
    for (int i = 0; i < 500 && !port_open(api_); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(port_open(api_)) << output();
    return p;
  }
  // The scenario file lies in the -D folder and must be written before run.
  void scenario(const json& s) { write_text(dir_ / "fake-core-scenario.json", s.dump()); }
  std::string log() const { return read_text(dir_ / "core.log"); }
  std::string output() const { return read_text(dir_ / "output.txt"); }

  httplib::Client api(const std::string& secret = kSecret) const {
    httplib::Client c("127.0.0.1", api_);
    // An empty secret sends no Authorization header at all.
    if (!secret.empty()) c.set_default_headers({{"Authorization", "Bearer " + secret}});
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    return c;
  }
  json get_json(const std::string& path) {
    auto res = api().Get(path.c_str());
    // null when the request failed; a body that is not JSON parses to a discarded value instead of
    // throwing.
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  // Output of curl with `proxy_args` (the proxy kind, or any further arguments) and `url`.
  std::string curl_through(const std::string& proxy_args, const std::string& url) {
    // --noproxy '' keeps curl from using proxy settings in the environment. 2>&1 puts curl's own
    // errors into the result, so a failure shows in the assertion message.
    std::string cmd = "curl -s -S --max-time 5 --noproxy '' " + proxy_args + " " + url + " 2>&1";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
  }

  fs::path dir_;
  // As members, the reservations hold both ports from before SetUp until after the test body's
  // Process has been destroyed.
  PortReservation mixed_reservation_, api_reservation_;
  std::uint16_t mixed_ = 0;
  std::uint16_t api_ = 0;
  json config_;
};

TEST_F(FakeCoreTest, ControlApiChecksTheBearerSecret) {
  auto core = run_serving();
  // No header, a wrong secret, the secret with one extra character, and (below) the right secret
  // under another scheme must all get 401.
  EXPECT_EQ(api("").Get("/connections")->status, 401);
  EXPECT_EQ(api("ffffffffffffffffffffffffffffffff").Get("/connections")->status, 401);
  EXPECT_EQ(api(std::string(kSecret) + "0").Get("/proxies/proxy")->status, 401);
  httplib::Client other_scheme("127.0.0.1", api_);
  other_scheme.set_default_headers({{"Authorization", std::string("Basic ") + kSecret}});
  EXPECT_EQ(other_scheme.Get("/connections")->status, 401);

  auto res = api().Get("/connections");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json body = json::parse(res->body);
  EXPECT_TRUE(body["downloadTotal"].is_number_unsigned());
  EXPECT_TRUE(body["uploadTotal"].is_number_unsigned());
  EXPECT_TRUE(body["connections"].is_array());
}

TEST_F(FakeCoreTest, SelectorStartsAtItsDefaultAndSwitchesOnlyToMembers) {
  auto core = run_serving();
  // The selector starts at its "default"; without a scenario the urltest group reports its first
  // member.
  EXPECT_EQ(get_json("/proxies/proxy")["now"], "nl-1");
  EXPECT_EQ(get_json("/proxies/auto")["now"], "nl-1");

  auto c = api();
  // A successful switch answers 204 with no body.
  EXPECT_EQ(c.Put("/proxies/proxy", json{{"name", kCyrillicKey}}.dump(), "application/json")->status, 204);
  EXPECT_EQ(get_json("/proxies/proxy")["now"], kCyrillicKey);

  struct Bad {
    const char* path;
    std::string body;
    int status;
  };
  // Unknown member, invalid JSON, a non-string name and a switch of the urltest group give 400; an
  // unknown group gives 404.
  for (const Bad& bad :
       {Bad{"/proxies/proxy", R"({"name": "de-9"})", 400}, Bad{"/proxies/proxy", "{", 400},
        Bad{"/proxies/proxy", R"({"name": 1})", 400}, Bad{"/proxies/auto", R"({"name": "nl-1"})", 400},
        Bad{"/proxies/nothing", R"({"name": "nl-1"})", 404}}) {
    auto res = c.Put(bad.path, bad.body, "application/json");
    ASSERT_TRUE(res) << bad.path;
    EXPECT_EQ(res->status, bad.status) << bad.path << " " << bad.body;
  }
  // None of the refused requests changed the choice.
  EXPECT_EQ(get_json("/proxies/proxy")["now"], kCyrillicKey);
  EXPECT_EQ(api().Get("/proxies/nothing")->status, 404);

  // A body sent in chunks after "Expect: 100-continue" is read as well.
  std::string put = "-X PUT -H 'Authorization: Bearer " + std::string(kSecret) +
                    "' -H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' -d '{\"name\": \"auto\"}' "
                    "-o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                    std::to_string(api_) + "/proxies/proxy";
  // Empty proxy arguments make curl talk to the control API directly; -w prints only the status
  // code.
  EXPECT_EQ(curl_through("", put), "204");
  EXPECT_EQ(get_json("/proxies/proxy")["now"], "auto");
}

TEST_F(FakeCoreTest, AutoGroupReportsTheScenarioMember) {
  scenario({{"auto_now", kCyrillicKey}});
  // Index 3 is the selector "proxy"; defaulting it to "auto" makes its chain pass through the
  // urltest group.
  config_["outbounds"][3]["default"] = "auto";
  auto core = run_serving();
  EXPECT_EQ(get_json("/proxies/proxy")["now"], "auto");
  EXPECT_EQ(get_json("/proxies/auto")["now"], kCyrillicKey);
}

TEST_F(FakeCoreTest, DelayTestDecodesThePercentEncodedKey) {
  scenario({{"delays", {{kCyrillicKey, 37}, {"nl-1", -1}}}});
  auto core = run_serving();
  const std::string query = "/delay?timeout=5000&url=https://www.gstatic.com/generate_204";
  // The percent-encoded key must be decoded before it can match the scenario's key.
  EXPECT_EQ(get_json(std::string("/proxies/") + kCyrillicKeyEncoded + query), json({{"delay", 37}}));
  // An outbound the scenario does not list reports a delay of 100.
  EXPECT_EQ(get_json("/proxies/direct" + query)["delay"], 100);

  auto c = api();
  // A negative scenario delay is a failed test: 503 and no "delay" field.
  auto failed = c.Get(("/proxies/nl-1" + query).c_str());
  EXPECT_EQ(failed->status, 503);
  EXPECT_FALSE(json::parse(failed->body).contains("delay"));
  // An unknown outbound gives 404 with a string message.
  auto unknown = c.Get(("/proxies/de-9" + query).c_str());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(json::parse(unknown->body)["message"].is_string());
  // Missing either the url or the timeout parameter gives 400.
  EXPECT_EQ(c.Get("/proxies/nl-1/delay?url=https://x/generate_204")->status, 400);
  EXPECT_EQ(c.Get("/proxies/nl-1/delay?timeout=5000")->status, 400);

  // Sending raw UTF-8 bytes in the request line, without percent-encoding, is answered with 400.
  c.set_url_encode(false);  // the key's raw UTF-8 bytes in the request line
  auto raw = c.Get((std::string("/proxies/") + kCyrillicKey + query).c_str());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
}

TEST_F(FakeCoreTest, DelayLongerThanTheTimeoutTimesOut) {
  // A 9000 ms delay against a 200 ms timeout gives 504.
  scenario({{"delays", {{"nl-1", 9000}}}});
  auto core = run_serving();
  auto res = api().Get("/proxies/nl-1/delay?timeout=200&url=https://x/generate_204");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 504);
}

TEST_F(FakeCoreTest, CurlReachesALocalServerThroughEveryKindOfMixedProxy) {
  httplib::Server target;
  const std::string payload(5000, 'x');
  target.Get("/hello", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "text/plain");
  });
  // bind_to_any_port returns the chosen port, or a negative value on failure, in which case the
  // wait below is skipped.
  int port = target.bind_to_any_port("127.0.0.1");
  std::thread server([&] { target.listen_after_bind(); });
  while (port > 0 && !target.is_running()) std::this_thread::yield();  // else a stop could be lost
  auto core = run_serving();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed_);
  // Plain HTTP forwarding, an HTTP CONNECT tunnel, SOCKS5 with the name resolved by the proxy, and
  // SOCKS5 with the name resolved by curl.
  const std::vector<std::string> kinds = {"-x http://" + proxy, "--proxytunnel -x http://" + proxy,
                                          "--socks5-hostname " + proxy, "--socks5 " + proxy};
  for (const auto& kind : kinds) EXPECT_EQ(curl_through(kind, url), payload) << kind;

  json totals = get_json("/connections");
  // Four fetches of 5000 bytes each give at least 20000 downloaded bytes; there is no traffic
  // scenario here, so all of them are relayed bytes.
  EXPECT_GE(totals["downloadTotal"].get<std::uint64_t>(), kinds.size() * payload.size());
  EXPECT_GT(totals["uploadTotal"].get<std::uint64_t>(), 0u);
  target.stop();
  server.join();
}

TEST_F(FakeCoreTest, OpenConnectionsShowTheirBytesAndChains) {
  // The target sends a first chunk, then holds the connection open until the test has looked.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  httplib::Server target;
  target.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The first call (offset 0) sends 5 bytes; the next call blocks until release is set or 20 s
    // pass, then ends the body.
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("hello", 5);
        return true;
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return release; });
      sink.done();
      return true;
    });
  });
  int port = target.bind_to_any_port("127.0.0.1");
  std::thread server([&] { target.listen_after_bind(); });
  while (port > 0 && !target.is_running()) std::this_thread::yield();  // else a stop could be lost
  // A synthetic connection growing by 1000 downloaded bytes a second, reported with the chain
  // nl-1, proxy.
  scenario({{"traffic", {{"download_per_s", 1000}, {"upload_per_s", 10}, {"chains", {"nl-1", "proxy"}}}}});
  auto core = run_serving();
  // curl runs on its own thread because it blocks until the target ends the body.
  std::thread client([&] {
    curl_through("-x http://127.0.0.1:" + std::to_string(mixed_),
                 "http://127.0.0.1:" + std::to_string(port) + "/slow");
  });
  json body;
  bool relayed = false, synthetic = false;
  const bool seen = eventually([&] {
    body = get_json("/connections");
    if (!body.is_object() || !body["connections"].is_array()) return false;
    for (const auto& c : body["connections"]) {
      if (c["chains"] == json({"direct"}) && c["download"].get<std::uint64_t>() > 0 && c["upload"] > 0)
        relayed = true;
      // The extra connection grows with time: 1000 bytes a second.
      if (c["chains"] == json({"nl-1", "proxy"}) && c["download"] >= 500) synthetic = true;
    }
    return relayed && synthetic;
  });
  {
    // Setting release under the mutex and then notifying wakes the provider. Without this,
    // client.join would wait until the provider's 20 s wait ran out.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  client.join();
  target.stop();
  server.join();

  EXPECT_TRUE(seen) << body.dump();
  EXPECT_TRUE(relayed) << body.dump();
  EXPECT_TRUE(synthetic) << body.dump();
  for (const auto& c : body["connections"]) EXPECT_TRUE(c["id"].is_string());
  // The synthetic connection alone counts at least 500 bytes into the total.
  EXPECT_GE(body["downloadTotal"].get<std::uint64_t>(), 500u);
}

TEST_F(FakeCoreTest, WritesItsLogWhereTheConfigurationSays) {
  auto core = run_serving();
  // The port opens just before the start lines are written.
  for (int i = 0; i < 500 && log().find("sing-box started") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // Read again after the wait, so the checks see the latest log.
  std::string text = log();
  EXPECT_NE(text.find("sing-box started"), std::string::npos) << text;
  EXPECT_NE(text.find("tcp server started at 127.0.0.1:" + std::to_string(mixed_)), std::string::npos)
      << text;
  // The secret must never be written to the log.
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  // "+0300 2026-12-13 14:00:00 INFO[0000] ..."
  EXPECT_TRUE(text.size() > 26 && (text[0] == '+' || text[0] == '-') && text[5] == ' ' && text[16] == ' ')
      << text;
  // The cache file appears at the configured path.
  EXPECT_TRUE(fs::exists(dir_ / "cache.db"));
}

// name becomes the test's name, change edits the configuration (given the test folder), and phrase
// must appear in the first FATAL line.
struct Refusal {
  const char* name;
  std::function<void(json&, const fs::path&)> change;
  const char* phrase;
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class FakeCoreRefusalTest : public FakeCoreTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FakeCoreRefusalTest, ExitsAtOnceWithAFatalLogLine) {
  GetParam().change(config_, dir_);
  auto core = run();
  // Exit code 1 for a refusal, and the control API port must never have opened.
  EXPECT_EQ(core->wait_exit(kExitWait), 1);
  std::string line = fatal_line(log());
  EXPECT_NE(line.find(GetParam().phrase), std::string::npos) << "log: " << log() << "\noutput: " << output();
  EXPECT_FALSE(port_open(api_));
}

INSTANTIATE_TEST_SUITE_P(
    BrokenConfigurations, FakeCoreRefusalTest,
    ::testing::Values(
        Refusal{"MissingAutoTag",
                [](json& c, const fs::path&) {
                  // Removes "auto", so the selector moves to index 2. Its members are cut to
                  // "nl-1", so the only fault left is the missing fixed tag, not a missing member.
                  c["outbounds"].erase(2);
                  c["outbounds"][2]["outbounds"] = {"nl-1"};
                },
                "missing tag \"auto\""},
        Refusal{"MissingDnsTag", [](json& c, const fs::path&) { c["dns"]["servers"].erase(1); },
                "missing tag \"dns-direct\""},
        Refusal{"SelectorMemberMissing",
                [](json& c, const fs::path&) { c["outbounds"][3]["outbounds"].push_back("de-9"); },
                "outbound not found: de-9"},
        Refusal{"EmptyAutoGroup",
                [](json& c, const fs::path&) { c["outbounds"][2]["outbounds"] = json::array(); },
                "missing tags"},
        Refusal{"RuleSetPathWithBackslash",
                [](json& c, const fs::path& d) {
                  // A backslash joined onto an otherwise real folder.
                  c["route"]["rule_set"][0]["path"] = (d / "rules").string() + "\\geoip-ru.srs";
                },
                "backslash"},
        Refusal{"UnknownRuleSetFile",
                [](json& c, const fs::path& d) {
                  // Points at a file that was never created.
                  c["route"]["rule_set"][0]["path"] = (d / "rules" / "geosite-ru.srs").string();
                },
                "no such file"},
        Refusal{"RuleSetNotDefined",
                [](json& c, const fs::path&) { c["route"]["rules"][3]["rule_set"] = {"geosite-ru"}; },
                "rule-set not found: geosite-ru"},
        Refusal{"RouteOutboundMissing", [](json& c, const fs::path&) { c["route"]["final"] = "de-9"; },
                "final outbound not found"},
        Refusal{"ControllerNotOnLoopback",
                [](json& c, const fs::path&) {
                  // A wildcard listen address instead of loopback.
                  c["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090";
                },
                "127.0.0.1"},
        Refusal{"EmptySecret",
                [](json& c, const fs::path&) { c["experimental"]["clash_api"]["secret"] = ""; },
                "empty secret"},
        Refusal{"TunWithoutDevice",
                [](json& c, const fs::path&) {
                  // Replaces the mixed inbound with tun; without the "pretend" scenario, no device
                  // can be set up.
                  c["inbounds"] = {{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}}};
                },
                "configure tun interface"},
        Refusal{"MixedPortTaken",
                [](json& c, const fs::path&) {  // the mixed port is the control API's
                  auto controller = c["experimental"]["clash_api"]["external_controller"].get<std::string>();
                  c["inbounds"][0]["listen_port"] = std::stoi(controller.substr(controller.find(':') + 1));
                },
                "address already in use"}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// Without a readable configuration there is no log file yet: the refusal goes to standard error.
TEST_F(FakeCoreTest, RefusesAnUnreadableConfigurationOnStandardError) {
  // Truncated JSON, so no log section can be read.
  write_text(dir_ / "config.json", "{\"log\": ");
  Process broken({FAKE_CORE_PATH, "run", "-c", (dir_ / "config.json").string(), "-D", dir_.string()},
                 dir_ / "output.txt");
  EXPECT_EQ(broken.wait_exit(kExitWait), 1);
  // With no log file yet, the refusal appears in the captured standard error.
  EXPECT_NE(fatal_line(output()).find("decode config at"), std::string::npos) << output();
}

TEST_F(FakeCoreTest, RefusesAnyOtherCommandLine) {
  write_text(dir_ / "config.json", config_.dump(2));
  const std::string cfg = (dir_ / "config.json").string(), d = dir_.string();
  // Each line departs from the accepted form: missing -D, options in the other order, an extra
  // flag, another command, a relative configuration path, and a folder that does not exist.
  const std::vector<std::vector<std::string>> lines = {
      {FAKE_CORE_PATH, "run", "-c", cfg},
      {FAKE_CORE_PATH, "run", "-D", d, "-c", cfg},
      {FAKE_CORE_PATH, "run", "-c", cfg, "-D", d, "--disable-color"},
      {FAKE_CORE_PATH, "check", "-c", cfg, "-D", d},
      {FAKE_CORE_PATH, "run", "-c", "config.json", "-D", d},
      {FAKE_CORE_PATH, "run", "-c", cfg, "-D", (dir_ / "missing").string()},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    fs::path out = dir_ / ("args-" + std::to_string(i) + ".txt");
    Process core(lines[i], out);
    EXPECT_EQ(core.wait_exit(kExitWait), 1) << i;
    EXPECT_FALSE(fatal_line(read_text(out)).empty()) << i;
  }
  // None of these runs got as far as opening the log file.
  EXPECT_FALSE(fs::exists(dir_ / "core.log"));
}

TEST_F(FakeCoreTest, ScenarioExitsAtStartWithItsLogLines) {
  const std::string line =
      "+0300 2026-12-13 14:00:00 FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp "
      "127.0.0.1:12080: bind: address already in use";
  // start_exit writes its lines as given, then exits with the given code.
  scenario({{"start_exit", {{"code", 1}, {"log", {"ERROR[0000] first", line}}}}});
  auto core = run();
  EXPECT_EQ(core->wait_exit(kExitWait), 1);
  // The lines appear in order and unchanged, each ending in a newline.
  EXPECT_NE(log().find("ERROR[0000] first\n" + line + "\n"), std::string::npos) << log();
}

TEST_F(FakeCoreTest, ScenarioLetsTunModeStartWithoutADevice) {
  config_["inbounds"] = {{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}}};
  // "pretend" lets tun mode start; there is no mixed inbound, so its port stays closed.
  scenario({{"tun", "pretend"}});
  auto core = run_serving();
  EXPECT_EQ(api().Get("/connections")->status, 200);
  EXPECT_FALSE(port_open(mixed_));
}

TEST_F(FakeCoreTest, ScenarioCrashesAfterItsTime) {
  scenario({{"crash", {{"after_s", 0.5}, {"log", {"panic: runtime error"}}}}});
  auto core = run();
  // The crash scenario exits with code 2 about 0.5 s after start.
  EXPECT_EQ(core->wait_exit(kExitWait), 2);
  const std::string text = log();
  const auto started = text.find("sing-box started");
  EXPECT_NE(started, std::string::npos) << "the crash comes after a good start: " << text;
  EXPECT_NE(text.find("panic: runtime error", started), std::string::npos) << text;
}

// The control API's stop is logged by the fake's one event-loop thread just before it takes effect.
constexpr const char* kApiStopped = "control API stops answering";

TEST_F(FakeCoreTest, ScenarioStopsAnsweringByClosingThePort) {
  constexpr auto kAfter = 1500ms;
  scenario({{"api_stop", {{"after_s", 1.5}, {"mode", "refuse"}}}});
  // Measured before spawning, so the time window checked below can only be overestimated.
  const auto spawned = std::chrono::steady_clock::now();
  auto core = run_serving();
  auto c = api();
  auto before = c.Get("/connections");
  // Answered for sure only when the reply came before the stop could have been due.
  if (std::chrono::steady_clock::now() - spawned < kAfter) {
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
  }
  ASSERT_TRUE(eventually([&] { return log().find(kApiStopped) != std::string::npos; }, 20s)) << log();
  EXPECT_TRUE(eventually([&] { return !port_open(api_); }));
  // After a "refuse" stop, new requests fail while the process keeps running.
  EXPECT_FALSE(c.Get("/connections"));
  EXPECT_FALSE(core->wait_exit(0ms).has_value());
}

TEST_F(FakeCoreTest, ScenarioStopsAnsweringByHanging) {
  scenario({{"api_stop", {{"after_s", 0.3}, {"mode", "hang"}}}});
  auto core = run_serving();
  ASSERT_TRUE(eventually([&] { return log().find(kApiStopped) != std::string::npos; }, 20s)) << log();
  auto c = api();
  // A "hang" stop accepts the connection but never replies, so the short read timeout fails with a
  // read error while the port stays open.
  c.set_read_timeout(500ms);
  auto res = c.Get("/connections");
  EXPECT_FALSE(res);
  if (!res) {
    EXPECT_EQ(res.error(), httplib::Error::Read);
  }
  EXPECT_TRUE(port_open(api_));
  EXPECT_FALSE(core->wait_exit(0ms).has_value());
}

TEST_F(FakeCoreTest, ScenarioSlowsTheNamedPaths) {
  // A delay far beyond the slow client's patience, and a quick path answered well within it.
  scenario({{"slow", {{"ms", 30000}, {"paths", {"/connections"}}}}});
  auto core = run_serving();
  auto c = api();
  c.set_read_timeout(1s);
  // The slowed path cannot answer within 1 s; other paths are answered at once.
  EXPECT_FALSE(c.Get("/connections"));
  auto quick = api();
  quick.set_read_timeout(10s);
  auto res = quick.Get("/proxies/proxy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(FakeCoreTest, ScenarioBreaksTheRepliesOfTheNamedPaths) {
  // The wildcard covers /proxies/proxy, which then answers 200 with a body that is not JSON;
  // /connections is unaffected.
  scenario({{"malformed", {{"paths", {"/proxies/*"}}}}});
  auto core = run_serving();
  auto res = api().Get("/proxies/proxy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(json::parse(res->body, nullptr, false).is_discarded());
  EXPECT_FALSE(get_json("/connections").is_discarded());
}

TEST_F(FakeCoreTest, RefusesABrokenScenario) {
  // The crash entry names "after" rather than "after_s" as the other crash scenario does, and the
  // start is refused with a FATAL line naming the scenario.
  scenario({{"crash", {{"after", 1}}}});
  auto core = run();
  EXPECT_EQ(core->wait_exit(kExitWait), 1);
  EXPECT_NE(fatal_line(log()).find("scenario"), std::string::npos) << log();
}

TEST_F(FakeCoreTest, ExitsPromptlyOnSigterm) {
  auto core = run_serving();
  // An open proxied connection must not hold the exit up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(mixed_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto start = std::chrono::steady_clock::now();
  ::kill(core->pid(), SIGTERM);
  // A SIGTERM exit reports code 0.
  EXPECT_EQ(core->wait_exit(kExitWait), 0) << output() << log();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The elapsed time is recorded as a test property and printed, so slow exits are visible.
  RecordProperty("sigterm_exit_ms", static_cast<int>(ms));
  std::printf("fake core exited %lld ms after SIGTERM\n", static_cast<long long>(ms));
  ::close(fd);
}

}  // namespace
