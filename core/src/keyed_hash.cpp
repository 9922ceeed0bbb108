/*
 * Implements SipHash-1-3 and the per-process key it runs under; keyed_hash in the header joins the
 * two, so every table hashed through it shares one key fixed at first use.
 */
#include "keyed_hash.h"

#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <random>

namespace rvpn {

std::uint64_t siphash13(const HashKey& key, std::string_view text) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  // Whole 8-byte blocks, then the last bytes with the length in the top byte.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() / 8 * 8;
  // The loop runs once past the whole blocks, so a final block holding the length is always
  // hashed: 11 bytes give one whole block, then bytes 8 to 10 with 11 in the top byte; an empty
  // text gives a single block of zero.
  for (std::size_t i = 0; i <= full; i += 8) {
    std::uint64_t m = 0;
    if (i < full) {
      std::memcpy(&m, p + i, sizeof m);
    } else {
      m = static_cast<std::uint64_t>(text.size()) << 56;
      for (std::size_t b = 0; full + b < text.size(); ++b) m |= std::uint64_t{p[full + b]} << (8 * b);
    }
    v3 ^= m;
    round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const HashKey& process_hash_key() {
  // The static is initialised once, even when first calls race; if RAND_bytes fails, each half is
  // built from two std::random_device draws.
  static const HashKey key = [] {
    HashKey k;
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
      std::memcpy(&k.k0, bytes, 8);
      std::memcpy(&k.k1, bytes + 8, 8);
    } else {
      std::random_device device;
      k.k0 = (std::uint64_t{device()} << 32) | device();
      k.k1 = (std::uint64_t{device()} << 32) | device();
    }
    return k;
  }();
  return key;
}

}  // namespace rvpn
