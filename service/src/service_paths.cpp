/*
 * Builds the service's paths for a run. The data files all sit in one folder taken from systemd's
 * STATE_DIRECTORY or a fixed default, and the core program sits beside the service's own
 * executable as read from /proc/self/exe. default_service_paths joins the two lookups through
 * ServicePaths::make.
 */
#include "service_paths.h"

#include <cstdlib>
#include <system_error>

#include "text.h"

namespace rvpn {

namespace fs = std::filesystem;

ServicePaths ServicePaths::make(const fs::path& data_dir, const fs::path& program_dir) {
  ServicePaths p;
  p.data_dir = data_dir;
  p.rules_dir = data_dir / "rules";
  p.log_file = data_dir / "core.log";
  p.cache_file = data_dir / "cache.db";
  p.config_file = data_dir / "config.json";
  // An empty program folder leaves core_exe empty, never a bare name that would resolve against
  // the working folder.
  if (!program_dir.empty()) p.core_exe = program_dir / "sing-box";
  return p;
}

fs::path service_data_dir() {
  const char* env = std::getenv("STATE_DIRECTORY");
  if (env && *env) {
    std::string value = env;
    // Keeps what comes before the first colon: "/var/lib/a:/var/lib/b" gives "/var/lib/a". A value
    // starting with ":" falls back to the default.
    if (auto colon = value.find(':'); colon != std::string::npos) value.resize(colon);
    if (!value.empty()) return value;
  }
  return "/var/lib/RorevORU";
}

fs::path program_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // A relative path or one with no parent also gives an empty folder.
  if (ec || !self.is_absolute() || !self.has_parent_path()) return {};
  return self.parent_path();
}

ServicePaths default_service_paths() {
  return ServicePaths::make(service_data_dir(), program_dir());
}

std::string path_text(const fs::path& p) {
  return to_valid_utf8(p.native());
}

}  // namespace rvpn
