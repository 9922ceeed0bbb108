#include "keyed_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace rvpn {
namespace {

// SipHash-1-3 under the all-zero key, as CPython 3.11 hashes bytes with PYTHONHASHSEED=0
// (`hash(b"...") & (2**64 - 1)`): texts of one, seven, eight and nine bytes reach every path of
// the block loop and the tail.
TEST(KeyedHash, MatchesAnIndependentSipHash13) {
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"abcdefghi", 17913969820989044453ULL},
      {"https://example.com/setup.exe", 4371628043563467576ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash13(HashKey{}, c.text), c.hash) << c.text;
}

TEST(KeyedHash, EveryByteAndTheKeyCount) {
  const HashKey key = process_hash_key();
  EXPECT_TRUE(key.k0 != 0 || key.k1 != 0) << "the process's key is drawn, not left zero";
  std::set<std::uint64_t> seen;
  std::string text;
  for (int length = 0; length <= 24; ++length) {
    EXPECT_TRUE(seen.insert(keyed_hash(text)).second) << "length " << length;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string changed = text;
      changed[i] ^= 1;
      EXPECT_NE(keyed_hash(changed), keyed_hash(text)) << "byte " << i << " of " << length;
    }
    EXPECT_NE(siphash13(HashKey{key.k0 ^ 1, key.k1}, text), keyed_hash(text));
    text.push_back(static_cast<char>('a' + length));
  }
}

}  // namespace
}  // namespace rvpn
