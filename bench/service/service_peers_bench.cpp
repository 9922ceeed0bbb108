// Prints how the service serves root and another user while one session user (uid 65534) holds 300
// connections that each sent 65,537 bytes of a start line and then nothing. Goals: a status request
// from root and one from another user (uid 65533) each answered within 2 s, and a start request from
// root with 1 MiB of rule sets answered within 4 s, its 1.5 s start check included.
//
// Runs as root: the clients of other users are child processes that take those uids. The service
// runs in-process on a private socket with its production shares and limits and the fake core as its
// `sing-box`; who counts as a session user is decided by the uid list below instead of systemd.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/unit/service/as_user.h"
#include "async/runtime.h"
#include "local_port.h"
#include "service_run.h"
#include "text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kHolder = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr int kHeldConnections = 300;
constexpr std::size_t kHalfLine = 65537;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int connect_to(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// One exchange; the seconds it took, or -1 without a reply within 60 s.
double timed_call(const std::string& socket, const std::string& line, std::string* reply = nullptr) {
  const auto t0 = Clock::now();
  int fd = connect_to(socket.c_str());
  if (fd < 0) return -1;
  send_all(fd, line);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply) *reply = got;
  if (got.empty()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using AsUser = rvpn::testing::AsUser<double>;

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the clients of other users are processes that take their uids\n");
    return 1;
  }
  std::string templ = (fs::temp_directory_path() / "rvpn-peers-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(dir / "bin");
  fs::create_symlink(FAKE_CORE_PATH, dir / "bin" / "sing-box");
  rvpn::ServiceOptions options;
  options.paths = rvpn::ServicePaths::make(dir / "data", dir / "bin");
  fs::create_directories(options.paths.data_dir);
  std::ofstream(options.paths.data_dir / "fake-core-scenario.json") << R"({"tun":"pretend"})";
  options.server.socket_path = dir / "service.sock";
  options.server.lock_path = dir / "service.lock";
  // The session users of this run.
  options.server.peer_allowed = [](uid_t uid) { return uid == 0 || uid == kHolder || uid == kOtherUser; };

  std::string config = read_file(std::string(RVPN_TEST_DATA_DIR) + "/config/tun_example.json");
  const std::string api = "127.0.0.1:19190";
  config.replace(config.find(api), api.size(), "127.0.0.1:" + std::to_string(rvpn::pick_free_port(0)));
  rvpn::Request::Start start{
      config,
      {{"geosite-category-ru", rvpn::base64_encode("s")}, {"geoip-ru", rvpn::base64_encode("i")}},
      true};
  const std::string half =
      rvpn::encode_request(rvpn::Request{start}).substr(0, 64) + std::string(kHalfLine - 64, 'x');
  start.rule_sets.push_back({"large", rvpn::base64_encode(std::string(1u << 20, 'r'))});
  const std::string large_start = rvpn::encode_request(rvpn::Request{start});
  const std::string status = "{\"cmd\":\"status\"}\n";

  rvpn::Runtime runtime;
  runtime.start();
  rvpn::Watch<bool> shutdown(false);
  std::promise<void> served;
  auto served_done = served.get_future();
  runtime.spawn([&]() -> boost::asio::awaitable<void> {
    co_await rvpn::serve(options, runtime.executor(), shutdown);
    served.set_value();
  });
  while (!fs::exists(options.server.socket_path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string socket = options.server.socket_path.string();

  // The holder: 300 connections, each with 65,537 bytes of a start line; it reports how many of
  // them the service kept (did not close within a second of the last send).
  std::vector<int> fds(kHeldConnections, -1);
  const auto t_hold = Clock::now();
  AsUser holder(kHolder, [&] {
    for (int& fd : fds) {
      fd = connect_to(socket.c_str());
      if (fd >= 0) send_all(fd, half);
    }
    ::usleep(1000000);
    int kept = 0;
    for (int fd : fds) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) continue;
      ++kept;
    }
    return static_cast<double>(kept);
  });
  const double kept = holder.result();
  const double hold_s = std::chrono::duration<double>(Clock::now() - t_hold).count();

  const double root_status_s = timed_call(socket, status);
  AsUser other(kOtherUser, [&] { return timed_call(socket, status); });
  const double other_status_s = other.result();
  std::string start_reply;
  const double root_start_s = timed_call(socket, large_start, &start_reply);
  const bool started = start_reply.starts_with("{\"ok\":true,\"running\":true");

  // The other user first: its process inherited the holder's release pipe.
  other.release();
  holder.release();
  shutdown.send(true);
  served_done.wait();
  runtime.stop();
  runtime.join();
  fs::remove_all(dir);

  std::printf("%-56s %10s %10s\n", "figure (-1: no reply)", "value", "goal");
  std::printf("%-56s %10.0f %10s\n", "connections of uid 65534 the service kept, of 300", kept, "");
  std::printf("%-56s %10.3f %10s\n", "  time to open, send on each and wait 1 s for closures, s", hold_s, "");
  std::printf("%-56s %10.3f %10s\n", "status from root answered after, s", root_status_s, "<= 2");
  std::printf("%-56s %10.3f %10s\n", "status from uid 65533 answered after, s", other_status_s, "<= 2");
  std::printf("%-56s %10.3f %10s\n", "start from root, 1 MiB of rule sets, answered after, s", root_start_s,
              "<= 4");
  std::printf("%-56s %10s %10s\n", "  that start succeeded", started ? "yes" : "no", "yes");
  return 0;
}
