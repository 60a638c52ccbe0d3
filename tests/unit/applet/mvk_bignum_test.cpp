// Big numbers of the Diffie-Hellman step.
#include <gtest/gtest.h>

#include "applet/mvk_iso.h"
#include "crypto/bignum.h"
#include "mvk_sm_oracle.h"

using namespace mvktest;

namespace {

// Owns one KvBigNum from kvBnNew to kvBnFree; without bytes it holds zero.
struct Num {
  KvBigNum* n = kvBnNew();
  explicit Num(const Bytes& b = {}) { EXPECT_EQ(kvBnFromBytes(n, b.data(), int32_t(b.size())), RC_OK); }
  ~Num() { kvBnFree(n); }
  // Big-endian, padded with zeros on the left; a value too long for width fails the expectation.
  Bytes bytes(int32_t width) const {
    Bytes out(static_cast<size_t>(width), 0);
    EXPECT_EQ(kvBnToBytes(n, out.data(), width), RC_OK);
    return out;
  }
};

TEST(MvkBignum, BytesRoundTripAtFixedWidth) {
  Num a(hex("00000102"));
  EXPECT_EQ(toHex(a.bytes(4)), "00000102");
  EXPECT_EQ(toHex(a.bytes(2)), "0102");
  uint8_t small[1] = {0x55};
  // 0x0102 needs two bytes, so one is refused, and the buffer is cleared rather than left with a
  // truncated number.
  EXPECT_EQ(kvBnToBytes(a.n, small, 1), RC_BAD_LENGTH);
  EXPECT_EQ(small[0], 0x00);
  Num zero;
  EXPECT_EQ(toHex(zero.bytes(3)), "000000");
  EXPECT_EQ(kvBnFromBytes(nullptr, small, 1), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvBnFromBytes(a.n, nullptr, 1), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvBnFromBytes(a.n, small, -1), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvBnToBytes(nullptr, small, 1), RC_BAD_ARGUMENT);
  kvBnFree(nullptr);
}

TEST(MvkBignum, Compare) {
  Num a(hex("0100")), b(hex("00FF")), c(hex("000100"));
  EXPECT_EQ(kvBnCompare(a.n, b.n), 1);
  EXPECT_EQ(kvBnCompare(b.n, a.n), -1);
  // Leading zeros do not count: 000100 equals 0100.
  EXPECT_EQ(kvBnCompare(a.n, c.n), 0);
  // Null orders below a number and equals null.
  EXPECT_EQ(kvBnCompare(nullptr, a.n), -1);
  EXPECT_EQ(kvBnCompare(nullptr, nullptr), 0);
}

TEST(MvkBignum, ModExpAgreesWithOpenSsl) {
  Bytes prime(kMvkDhPrime, kMvkDhPrime + 256);
  Bytes x(64);
  for (int i = 0; i < 64; ++i) x[size_t(i)] = uint8_t(i * 37 + 11);
  Num p(prime), g(Bytes{2}), e(x), r, r2;
  // The last argument must not change the value, but it decides which moduli are accepted: true
  // refuses the even modulus 8 below, false takes it.
  ASSERT_EQ(kvBnModExp(r.n, g.n, e.n, p.n, true), RC_OK);
  EXPECT_EQ(r.bytes(256), dhModExp(Bytes{2}, x));
  ASSERT_EQ(kvBnModExp(r2.n, g.n, e.n, p.n, false), RC_OK);
  EXPECT_EQ(r2.bytes(256), r.bytes(256));
  // Small known values: 3^5 mod 7 = 5; a base above the modulus is reduced.
  Num three(Bytes{3}), five(Bytes{5}), seven(Bytes{7}), ten(Bytes{10}), out;
  ASSERT_EQ(kvBnModExp(out.n, three.n, five.n, seven.n, true), RC_OK);
  EXPECT_EQ(toHex(out.bytes(1)), "05");
  // 10 mod 7 is 3, so the result is again that of 3^5 = 243 = 34 * 7 + 5.
  ASSERT_EQ(kvBnModExp(out.n, ten.n, five.n, seven.n, true), RC_OK);
  EXPECT_EQ(toHex(out.bytes(1)), "05");
  // The exponent keeps its value for later use.
  EXPECT_EQ(toHex(five.bytes(1)), "05");
  Num zero, even(Bytes{8});
  EXPECT_EQ(kvBnModExp(out.n, three.n, five.n, zero.n, false), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvBnModExp(out.n, three.n, five.n, even.n, true), RC_BAD_ARGUMENT);
  // 243 = 30 * 8 + 3.
  ASSERT_EQ(kvBnModExp(out.n, three.n, five.n, even.n, false), RC_OK);
  EXPECT_EQ(toHex(out.bytes(1)), "03");
}

}  // namespace
