/*
 * Swaps the process umask between a private 077 and the session's first-seen mask, with one mutex
 * guarding both the swap and the remembered value.
 */
#include "file_mode.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

namespace rvpn {

namespace {

constexpr mode_t kPrivate = 077;

std::mutex& umask_mutex() {
  static std::mutex m;
  return m;
}

std::optional<mode_t>& session_umask() {  // guarded by umask_mutex()
  static std::optional<mode_t> mask;
  return mask;
}

}  // namespace

void make_created_files_private() {
  std::lock_guard lock(umask_mutex());
  const mode_t before = ::umask(kPrivate);
  // Only the first call keeps what it replaced; a later one would record 077 itself.
  if (!session_umask()) session_umask() = before;
}

void with_session_umask(const std::function<void()>& start) {
  std::lock_guard lock(umask_mutex());
  if (!session_umask()) return start();
  ::umask(*session_umask());
  // Puts 077 back even when start throws.
  struct Restore {
    ~Restore() { ::umask(kPrivate); }
  } restore;
  start();
}

}  // namespace rvpn
