#include "random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace rvpn {
namespace {

TEST(RandomHex, LengthAndAlphabet) {
  for (const std::size_t n : {0u, 1u, 2u, 24u, 31u, 32u, 257u}) {
    const auto s = random_hex(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(RandomHex, DrawsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_hex(32));
  EXPECT_EQ(seen.size(), 100u);
}

// Both digit positions of a byte (and so the first digit, "0" included) are uniform: a chi-square
// test over 16 buckets. With 15 degrees of freedom, 60 is exceeded by chance about once in 10^7.
TEST(RandomHex, DigitsAreUniform) {
  constexpr int kDraws = 16000;
  std::array<std::array<int, 16>, 2> counts{};
  for (int i = 0; i < kDraws; ++i) {
    const auto s = random_hex(2);
    for (int pos = 0; pos < 2; ++pos) {
      const char c = s[pos];
      ++counts[pos][c <= '9' ? c - '0' : c - 'a' + 10];
    }
  }
  for (const auto& bucket : counts) {
    double chi2 = 0;
    for (const int n : bucket) chi2 += (n - kDraws / 16.0) * (n - kDraws / 16.0) / (kDraws / 16.0);
    EXPECT_LT(chi2, 60.0);
  }
}

}  // namespace
}  // namespace rvpn
