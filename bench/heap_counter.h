// Heap accounting for the memory benchmarks: replaces the global allocation functions so that a
// benchmark can read how much heap is in use and the highest use since it last reset the peak.
// Replacement allocation functions may be defined once per program: include this header in exactly
// one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace rvpn::bench {

inline std::atomic<std::size_t> g_heap_now{0};
inline std::atomic<std::size_t> g_heap_peak{0};

// Each block carries its size in front, kept aligned for any type.
inline constexpr std::size_t kHeapHeader = alignof(std::max_align_t);

inline void* counted_alloc(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeapHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const std::size_t now = g_heap_now.fetch_add(n) + n;
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p + kHeapHeader;
}

inline void counted_free(void* q) {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeapHeader;
  g_heap_now.fetch_sub(*reinterpret_cast<std::size_t*>(p));
  std::free(p);
}

// Starts a measurement: the peak restarts from the heap in use now, which is returned.
inline std::size_t heap_mark() {
  const std::size_t base = g_heap_now.load();
  g_heap_peak.store(base);
  return base;
}

// The highest heap use above `base` since heap_mark() gave it.
inline std::size_t heap_peak_since(std::size_t base) {
  return g_heap_peak.load() - base;
}

}  // namespace rvpn::bench

void* operator new(std::size_t n) {
  return rvpn::bench::counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return rvpn::bench::counted_alloc(n);
}
void operator delete(void* p) noexcept {
  rvpn::bench::counted_free(p);
}
void operator delete[](void* p) noexcept {
  rvpn::bench::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  rvpn::bench::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  rvpn::bench::counted_free(p);
}
