// The fake core's log: lines in the proxy core's style ("+0300 2026-12-13 14:00:00 INFO[0000] ..."),
// written to the file the configuration names, flushed line by line so a reader sees them at once.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace rvpn::fake {

enum class LogLevel { trace, debug, info, warn, error, fatal, panic };

std::optional<LogLevel> parse_log_level(std::string_view name);

// Single-threaded: only the fake's one event-loop thread (or main before it runs) writes.
class CoreLog {
 public:
  CoreLog();
  ~CoreLog();
  CoreLog(const CoreLog&) = delete;
  CoreLog& operator=(const CoreLog&) = delete;

  // Until open() succeeds, lines go to standard error only.
  Result<void> open(const std::string& path, LogLevel level, bool timestamp);

  // A line at `level`, dropped when below the configured level.
  void write(LogLevel level, std::string_view message);
  // A refusal: always written, to the log file when open and to standard error.
  void fatal(std::string_view message);
  // A line exactly as given (scenario lines), to the log file when open, else standard error.
  void raw(std::string_view line);

 private:
  std::string format(LogLevel level, std::string_view message) const;
  void emit(const std::string& line);

  std::FILE* file_ = nullptr;
  LogLevel level_ = LogLevel::info;
  bool timestamp_ = true;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace rvpn::fake
