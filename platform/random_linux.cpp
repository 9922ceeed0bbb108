#include "random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace rvpn {
namespace {

// Fills `buf` from getrandom(2), which blocks only until the kernel pool is first initialised.
bool fill_from_kernel(unsigned char* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = ::getrandom(buf + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void fill_random(unsigned char* buf, std::size_t len) {
  if (fill_from_kernel(buf, len)) return;
  // Kernels without getrandom: OpenSSL's generator, itself seeded by the operating system.
  if (len <= static_cast<std::size_t>(INT32_MAX) && RAND_bytes(buf, static_cast<int>(len)) == 1) return;
  std::fputs("no secure random source\n", stderr);
  std::abort();
}

}  // namespace

std::string random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte gives two digits, one per nibble: 16 divides 256, so every digit is uniform.
  std::vector<unsigned char> bytes((n + 1) / 2);
  fill_random(bytes.data(), bytes.size());
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = bytes[i / 2];
    out.push_back(kDigits[i % 2 == 0 ? (b >> 4) : (b & 0x0F)]);
  }
  return out;
}

}  // namespace rvpn
