// Start-up time and memory of the desktop client against the floor of its stack (shell_floor: a
// GTK window with a WebKitGTK view, a two-file page from a custom scheme, one message back).
//
// Needs a display and a session bus; on a machine without them:
//   bash tests/e2e/run_x.sh build/bench/shell_startup_bench [runs]
// Start-up: from just before exec to the page's first answered state query (the floor: its one
// message). Memory: PSS summed over the program and every process below it (UI, web and network
// processes), 3 s after that moment, with the window shown and with it hidden (--autostart).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Every process below `root` (and `root`), from /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  return tree;
}

long long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::string skip;
    std::getline(in, skip);
  }
  return 0;
}

struct Sample {
  double start_ms = 0;
  double pss_mib = 0;
};

std::optional<Sample> run_once(const std::string& program, const std::vector<std::string>& args,
                               const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const long long t0 = now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("RVPN_STARTUP_PROBE", "1", 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE* err = fdopen(fds[0], "r");
  std::optional<Sample> out;
  char line[4096];
  while (fgets(line, sizeof line, err)) {
    long long at = 0;
    if (std::sscanf(line, "rvpn-probe get_state %lld", &at) == 1) {
      out = Sample{static_cast<double>(at - t0) / 1e6, 0};
      break;
    }
  }
  // Keep draining the child's messages so it never blocks on a full pipe.
  std::thread drain([err] {
    char buf[4096];
    while (fgets(buf, sizeof buf, err)) {
    }
    fclose(err);
  });
  if (out) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long long kib = 0;
    for (pid_t p : process_tree(pid)) kib += pss_kib(p);
    out->pss_mib = static_cast<double>(kib) / 1024.0;
  }
  const auto tree = process_tree(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  for (pid_t p : tree) {
    if (p != pid) kill(p, SIGKILL);
  }
  drain.join();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path app_dir = self.parent_path().parent_path() / "app";
  const std::string client = (app_dir / "velto_vpn").string();
  const std::string floor = (app_dir / "shell_floor").string();

  struct Config {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Config> configs = {
      {"floor, window shown", floor, {}},
      {"floor, window hidden", floor, {"--hidden"}},
      {"client, window shown", client, {}},
      {"client, window hidden", client, {"--autostart"}},
  };
  std::map<std::string, std::pair<double, double>> result;
  for (const auto& c : configs) {
    std::vector<double> start, pss;
    for (int i = 0; i < runs; ++i) {
      std::string tmpl = (fs::temp_directory_path() / "rvpn-bench-XXXXXX").string();
      const fs::path home = mkdtemp(tmpl.data());
      auto s = run_once(c.program, c.args, home);
      fs::remove_all(home);
      if (!s) {
        std::fprintf(stderr, "%s: no start-up answer\n", c.name);
        return 1;
      }
      start.push_back(s->start_ms);
      pss.push_back(s->pss_mib);
    }
    result[c.name] = {median(start), median(pss)};
  }
  std::printf("%-24s %14s %12s\n", "median of runs", "start (ms)", "PSS (MiB)");
  for (const auto& c : configs) {
    std::printf("%-24s %14.1f %12.1f\n", c.name, result[c.name].first, result[c.name].second);
  }
  const auto& fs_ = result["floor, window shown"];
  const auto& fh = result["floor, window hidden"];
  const auto& cs = result["client, window shown"];
  const auto& ch = result["client, window hidden"];
  std::printf("start ratio (shown):   %.2f  (goal <= 1.30)\n", cs.first / fs_.first);
  std::printf("start ratio (hidden):  %.2f\n", ch.first / fh.first);
  std::printf("memory ratio (shown):  %.2f\n", cs.second / fs_.second);
  std::printf("memory ratio (hidden): %.2f  (goal <= 1.20)\n", ch.second / fh.second);
  return 0;
}
