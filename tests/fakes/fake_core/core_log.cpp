/*
 * Formats and writes the fake core's log lines. Each line gets an optional local timestamp, the
 * upper-case level name and the whole seconds since construction. It then goes to the file opened
 * by open(), or to standard error before that, and is flushed at once. fatal also copies its line
 * to standard error when a file is open, so a refusal shows in both streams.
 */
#include "core_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace rvpn::fake {

namespace {

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit; the zone offset and date need far fewer than 64
  // bytes.
  std::size_t n = std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view name) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // The names are in the enum's order, so the index is the level: "warn" is at 3, which casts to
    // LogLevel::warn. Matching is case-sensitive.
    if (names[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

CoreLog::CoreLog() : start_(std::chrono::steady_clock::now()) {}

CoreLog::~CoreLog() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<void> CoreLog::open(const std::string& path, LogLevel level, bool timestamp) {
  level_ = level;
  timestamp_ = timestamp;
  // An empty path still sets the level and timestamp choice; lines simply stay on standard error.
  if (path.empty()) return {};
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return make_error("open log file " + path + ": " + std::strerror(errno));
  // The old file is closed only after the new one opened, so a failed open keeps the previous
  // destination.
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return {};
}

std::string CoreLog::format(LogLevel level, std::string_view message) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  char elapsed[16];
  // The modulo keeps four digits: 12345 seconds prints as "[2345] ", directly after the level
  // name, giving "INFO[2345] message".
  std::snprintf(elapsed, sizeof elapsed, "[%04lld] ", static_cast<long long>(secs.count() % 10000));
  std::string line;
  if (timestamp_) line = local_timestamp() + " ";
  line += kLevelNames[static_cast<int>(level)];
  line += elapsed;
  line += message;
  return line;
}

void CoreLog::emit(const std::string& line) {
  std::FILE* out = file_ != nullptr ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void CoreLog::write(LogLevel level, std::string_view message) {
  // Relies on the enum order trace < debug < ... < panic.
  if (level < level_) return;
  emit(format(level, message));
}

void CoreLog::fatal(std::string_view message) {
  std::string line = format(LogLevel::fatal, message);
  emit(line);
  // emit already went to standard error when no file is open, so the copy is made only for a file.
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
}

void CoreLog::raw(std::string_view line) {
  emit(std::string(line));
}

}  // namespace rvpn::fake
