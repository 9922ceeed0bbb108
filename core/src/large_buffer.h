// Buffers of tens of megabytes (a decoded subscription body, the server list of a long subscription)
// are written once from start to end. Backed by 4 KiB pages, such a buffer costs a page fault for
// every 4 KiB written and misses the address cache on every page, which makes a list ten times
// longer cost far more than ten times as much; backed by 2 MiB pages it costs neither.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rvpn {

// Buffers smaller than this are left as the allocator gives them.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with large pages where it
// can. Only a hint: the memory stays usable as it was when the kernel declines, and nothing is done
// for a range below kLargeBufferBytes. Call it before the range is first written.
void hint_large_pages(const void* data, std::size_t bytes);

// The same for the spare capacity of a vector or a string just reserved.
template <typename T>
void hint_large_pages(const std::vector<T>& v) {
  hint_large_pages(v.data(), v.capacity() * sizeof(T));
}
inline void hint_large_pages(const std::string& s) {
  hint_large_pages(s.data(), s.capacity());
}

}  // namespace rvpn
