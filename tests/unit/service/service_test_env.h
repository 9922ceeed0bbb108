// Shared set-up of the service's tests: a private temporary folder with a data folder and a program
// folder whose `sing-box` is the fake core, a start request built from the client's TUN example
// configuration, and helpers to drive coroutines from the test thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../proc_files.h"
#include "local_port.h"
#include "service_paths.h"
#include "service_protocol.h"
#include "text.h"

namespace rvpn::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "rvpn-service-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A data folder and a program folder with the fake core as its `sing-box`.
struct CoreSandbox {
  TempDir dir;
  ServicePaths paths;
  std::uint16_t api_port = 0;

  CoreSandbox() {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_symlink(FAKE_CORE_PATH, dir.path() / "bin" / "sing-box");
    paths = ServicePaths::make(dir.path() / "data", dir.path() / "bin");
    std::filesystem::create_directories(paths.data_dir);
    api_port = pick_free_port(0);
    scenario(nlohmann::json::object());
  }

  // The fake core's failure scenario; the TUN inbound is always pretended.
  void scenario(nlohmann::json s) {
    s["tun"] = "pretend";
    write_file(paths.data_dir / "fake-core-scenario.json", s.dump());
  }

  // The client's TUN configuration with this sandbox's control-API port.
  std::string config() const {
    std::string text = read_file(std::string(RVPN_TEST_DATA_DIR) + "/config/tun_example.json");
    const std::string from = "127.0.0.1:19190";
    text.replace(text.find(from), from.size(), "127.0.0.1:" + std::to_string(api_port));
    return text;
  }

  Request::Start start(bool keep_alive) const {
    return Request::Start{
        config(),
        {{"geosite-category-ru", base64_encode("site-set")}, {"geoip-ru", base64_encode("ip")}},
        keep_alive};
  }
};

}  // namespace rvpn::testing
