#include "large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace rvpn {

void hint_large_pages(const void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kLargeBufferBytes) return;
  constexpr std::uintptr_t kPage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kPage - 1);
  if (last <= first) return;
  // The range lies inside memory this process owns; a refusal (no large pages on this system)
  // leaves it as it was, so the result is not needed.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace rvpn
