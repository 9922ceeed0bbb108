/*
 * Builds the core's program path, its start command line and a delay-test request path, and
 * recognises a failure line in the core's log.
 */
#include "core_interface.h"

#include <system_error>

#include "text.h"

namespace rvpn::core {

std::filesystem::path executable_path(const std::filesystem::path& program_dir) {
  // When absolute() fails, the folder is joined exactly as given instead of the error being
  // reported.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(program_dir, ec);
  return (ec ? program_dir : dir) / kExecutableName;
}

std::vector<std::string> run_argv(const std::filesystem::path& program, const std::filesystem::path& config,
                                  const std::filesystem::path& data_dir) {
  return {program.string(), "run", "-c", config.string(), "-D", data_dir.string()};
}

std::string delay_path(std::string_view key, std::string_view url) {
  std::string path = "/proxies/";
  path += percent_encode(key);
  // The timeout is always 5000; only the key and the test URL vary, each encoded on its own.
  path += "/delay?timeout=5000&url=";
  path += percent_encode(url);
  return path;
}

bool is_failure_log_line(std::string_view line) {
  return line.find(kLogFatal) != std::string_view::npos || line.find(kLogError) != std::string_view::npos;
}

}  // namespace rvpn::core
