// Branch-free comparisons.
#include <gtest/gtest.h>

#include <cstdint>

#include "crypto/ct.h"

// Flips each single bit in ranges of 1, 8 and 24 bytes and expects ctEqual to notice, then checks
// that bytes outside the given range have no influence.
TEST(ConstantTime, EqualFindsADifferenceAnywhere) {
  uint8_t a[24];
  for (int i = 0; i < 24; ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t b[24];
  for (size_t n : {size_t{1}, size_t{8}, size_t{24}}) {
    std::copy(a, a + 24, b);
    EXPECT_TRUE(ctEqual(a, b, n)) << n;
    for (size_t i = 0; i < n; ++i) {
      // Shifting 0x80 left gives 0 in eight bits, which ends the loop.
      for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
        b[i] ^= bit;
        EXPECT_FALSE(ctEqual(a, b, n)) << n << " " << i << " " << int(bit);
        b[i] ^= bit;
      }
    }
  }
  b[0] ^= 1;
  EXPECT_TRUE(ctEqual(a, b, 0));  // nothing to compare
  EXPECT_TRUE(ctEqual(a + 1, b + 1, 23));  // a difference outside the range does not count
}
