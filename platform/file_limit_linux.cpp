/*
 * Lifts the soft open-file limit to the hard one; true when already equal or raised.
 */
#include "file_limit.h"

#include <sys/resource.h>

namespace rvpn {

bool raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace rvpn
