/*
 * Checks the conversion between calendar fields and seconds since 1970, and the helpers for
 * big-endian numbers. Times are accepted from the start of 1601 to the end of 9999, and both ends
 * are tried from inside and outside. toolMakeTime reports failure as -1, toolSplitTime as 0. The
 * byte helpers give leading zero bytes no weight.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tool/tool.h"

TEST(Time, RoundTrips) {
  struct Case {
    int y, mo, d, h, mi, s;
    int64_t seconds;
  };
  // 2147483648 is one more than a signed 32-bit time can hold, and 2000 is a leap year because 400
  // divides it. The last row stops at -2, since -1 is the failure value.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {1950, 6, 15, 12, 30, 45, -616850955},
      {2038, 1, 19, 3, 14, 8, 2147483648LL},
      {2000, 2, 29, 23, 59, 59, 951868799},
      {1601, 1, 1, 0, 0, 0, -11644473600LL},
      {9999, 12, 31, 23, 59, 59, 253402300799LL},
      {1969, 12, 31, 23, 59, 58, -2},
  };
  for (const Case& c : cases) {
    int64_t t = toolMakeTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(t, c.seconds) << c.y;
    int y, mo, d, h, mi, s;
    ASSERT_EQ(toolSplitTime(t, &y, &mo, &d, &h, &mi, &s), 1) << c.y;
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(mo, c.mo);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(mi, c.mi);
    EXPECT_EQ(s, c.s);
  }
}

TEST(Time, InvalidDates) {
  struct Case {
    int y, mo, d, h, mi, s;
  };
  // The first two rows lie just outside the accepted years. 1900 has no 29 February: 100 divides
  // it, 400 does not.
  const Case cases[] = {
      {1600, 12, 31, 23, 59, 59}, {10000, 1, 1, 0, 0, 0}, {2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0},     {2024, 0, 1, 0, 0, 0},  {2024, 4, 31, 0, 0, 0}, {2024, 1, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0},     {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60}, {2024, 1, 1, -1, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(toolMakeTime(c.y, c.mo, c.d, c.h, c.mi, c.s), -1) << c.y << "-" << c.mo;
  EXPECT_EQ(toolMakeTime(2024, 2, 29, 0, 0, 0), 1709164800);
  int y = 0;
  // -1 is refused although it would be 1969-12-31 23:59:59, which matches its use as
  // toolMakeTime's failure value.
  EXPECT_EQ(toolSplitTime(-1, &y, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(toolSplitTime(253402300800LL, &y, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(toolSplitTime(-11644473601LL, &y, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(toolSplitTime(INT64_MIN, &y, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(Bytes, BigEndianRoutines) {
  const uint8_t six[] = {0, 0, 1, 2, 3, 4};
  // Six bytes are fine here because the two in front are zero and the rest fits 32 bits.
  EXPECT_EQ(toolBytesToInt(six, 6), 0x01020304u);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  // Five significant bytes do not fit, and the result is 0, the same as for a true zero.
  EXPECT_EQ(toolBytesToInt(five, 5), 0u);
  const uint8_t zeros[] = {0, 0};
  EXPECT_EQ(toolBytesToInt(zeros, 2), 0u);
  EXPECT_EQ(toolBytesToInt(six, 0), 0u);

  struct Case {
    uint32_t value;
    int len;
  };
  // Zero needs no bytes at all, so its length is 0 and not 1.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{0xFF, 1}, Case{0x100, 2}, Case{0x10000, 3}, Case{0xFFFFFF, 3},
                 Case{0x1000000, 4}, Case{0xFFFFFFFF, 4}})
    EXPECT_EQ(toolIntByteLen(c.value), c.len) << c.value;

  uint8_t buf[6];
  toolIntToBytes(buf, 6, 0x010203);
  const uint8_t expected[] = {0, 0, 0, 1, 2, 3};
  EXPECT_EQ(std::memcmp(buf, expected, 6), 0);
  EXPECT_EQ(toolBytesToInt(buf, 6), 0x010203u);

  const uint8_t a[] = {0, 0, 0x12, 0x34};
  const uint8_t b[] = {0x12, 0x34};
  const uint8_t c[] = {0x12, 0x35};
  EXPECT_TRUE(toolBigEndianEqual(a, 4, b, 2));
  EXPECT_FALSE(toolBigEndianEqual(a, 4, c, 2));
  // A number of length 0 equals zeros of another length.
  EXPECT_TRUE(toolBigEndianEqual(zeros, 2, b, 0));
  EXPECT_FALSE(toolBigEndianEqual(zeros, 2, b, 2));
}
