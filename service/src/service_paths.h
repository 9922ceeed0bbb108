// The service's paths for one run: its data folder with the rules folder, the core's log, cache and
// configuration files in it, and the proxy core beside the service program.
#pragma once

#include <filesystem>
#include <string>

namespace rvpn {

struct ServicePaths {
  std::filesystem::path data_dir;
  std::filesystem::path rules_dir;
  std::filesystem::path log_file;
  std::filesystem::path cache_file;
  std::filesystem::path config_file;
  // The proxy core beside the service program; empty when the program's own path cannot be read,
  // so the core is never looked up anywhere else.
  std::filesystem::path core_exe;

  static ServicePaths make(const std::filesystem::path& data_dir, const std::filesystem::path& program_dir);
};

// The data folder: $STATE_DIRECTORY (set by systemd; the first entry when it lists several), else
// /var/lib/RorevORU.
std::filesystem::path service_data_dir();
// Folder of the running program, read from /proc/self/exe; empty when it cannot be read.
std::filesystem::path program_dir();
// The paths of this run, from the two above.
ServicePaths default_service_paths();

// A path as text for the configuration and for messages; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace rvpn
