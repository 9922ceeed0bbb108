// A hash of texts for tables keyed by outside input (installer addresses, server keys, connection
// ids): SipHash-1-3 under a 128-bit key drawn once per process. Whoever chose the texts cannot know
// the key, so they cannot make them fall into one run of slots and turn a linear scan quadratic, as
// they could with a fixed hash such as std::hash.
#pragma once

#include <cstdint>
#include <string_view>

namespace rvpn {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-1-3 of `text` under `key`. Blocks are read in the host's byte order: the hash is meant to
// be unpredictable, not portable.
std::uint64_t siphash13(const HashKey& key, std::string_view text);

// The process's own key, drawn from the system's random source on first use. Thread-safe.
const HashKey& process_hash_key();

// siphash13 under the process's key.
inline std::uint64_t keyed_hash(std::string_view text) {
  return siphash13(process_hash_key(), text);
}

}  // namespace rvpn
