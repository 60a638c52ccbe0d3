// Multi-precision arithmetic on arrays of 32-bit digits (least significant first).
#include "crypto/mpi.h"

#include <cstring>

#include "tool/tool.h"

namespace {
// The one divisor digit for which adding 1 no longer fits in a digit; mpDiv handles it separately.
constexpr MpDigit kMaxDigit = 0xFFFFFFFFu;
}  // namespace

// explicit_bzero is used because the compiler may drop a plain memset of memory that is not read
// again.
void mpWipe(void* p, size_t bytes) { explicit_bzero(p, bytes); }

// Reads big-endian bytes. 01 02 03 04 05 becomes a[0] = 0x02030405 and a[1] = 0x01; missing high
// digits are zero, and bytes beyond the array's capacity are dropped.
void mpDecode(MpDigit* a, int digits, const uint8_t* bytes, size_t len) {
  mpZero(a, digits);
  for (size_t i = 0; i < len; ++i) {
    size_t bitpos = (len - 1 - i) * 8;
    size_t digit = bitpos / MP_DIGIT_BITS;
    if (digit < static_cast<size_t>(digits)) a[digit] |= static_cast<MpDigit>(bytes[i]) << (bitpos % MP_DIGIT_BITS);
  }
}

// The reverse of mpDecode, padded with zeros on the left: 0x0102 in 4 bytes is 00 00 01 02. If len
// is too small, the high bytes are lost without notice.
void mpEncode(uint8_t* bytes, size_t len, const MpDigit* a, int digits) {
  for (size_t i = 0; i < len; ++i) {
    size_t bitpos = (len - 1 - i) * 8;
    size_t digit = bitpos / MP_DIGIT_BITS;
    bytes[i] = digit < static_cast<size_t>(digits)
                   ? static_cast<uint8_t>(a[digit] >> (bitpos % MP_DIGIT_BITS))
                   : 0;
  }
}

void mpZero(MpDigit* a, int digits) {
  for (int i = 0; i < digits; ++i) a[i] = 0;
}

void mpCopy(MpDigit* a, const MpDigit* b, int digits) {
  if (a != b) std::memmove(a, b, static_cast<size_t>(digits) * sizeof(MpDigit));
}

int mpCmp(const MpDigit* a, const MpDigit* b, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

bool mpIsZero(const MpDigit* a, int digits) {
  MpDigit acc = 0;
  for (int i = 0; i < digits; ++i) acc |= a[i];
  return acc == 0;
}

// Counts digits without leading zeros: {5, 0, 0} gives 1, and zero gives 0, so callers must not
// index [n - 1] before ruling out zero.
int mpDigits(const MpDigit* a, int digits) {
  int i = digits;
  while (i > 0 && a[i - 1] == 0) --i;
  return i;
}

int mpDigitBits(MpDigit d) {
  int n = 0;
  while (d) {
    ++n;
    d >>= 1;
  }
  return n;
}

int mpBits(const MpDigit* a, int digits) {
  int n = mpDigits(a, digits);
  // For {0, 1} this is 1 * 32 + 1 = 33 bits.
  return n == 0 ? 0 : (n - 1) * MP_DIGIT_BITS + mpDigitBits(a[n - 1]);
}

// a may be the same array as b or c, since each digit is read before it is written. The return
// value is the carry out of the top digit.
MpDigit mpAdd(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits) {
  uint64_t carry = 0;
  for (int i = 0; i < digits; ++i) {
    uint64_t t = static_cast<uint64_t>(b[i]) + c[i] + carry;
    a[i] = static_cast<MpDigit>(t);
    carry = t >> 32;
  }
  return static_cast<MpDigit>(carry);
}

MpDigit mpSub(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits) {
  MpDigit borrow = 0;
  for (int i = 0; i < digits; ++i) {
    // Copied first because a may be b or c, and the borrow test below needs the old values.
    MpDigit bi = b[i], ci = c[i];
    MpDigit t = bi - ci - borrow;
    // Equal digits still borrow when a borrow came in: 5 - 5 - 1 wraps to 0xFFFFFFFF and passes
    // the borrow on.
    borrow = (bi < ci || (bi == ci && borrow)) ? 1 : 0;
    a[i] = t;
  }
  return borrow;
}

// a needs 2 * digits digits and must not overlap b or c, because it is zeroed before they are
// read.
void mpMul(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits) {
  mpZero(a, 2 * digits);
  int bDigits = mpDigits(b, digits);
  int cDigits = mpDigits(c, digits);
  for (int i = 0; i < bDigits; ++i) {
    if (b[i] == 0) continue;
    uint64_t carry = 0;
    for (int j = 0; j < cDigits; ++j) {
      // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      uint64_t t = static_cast<uint64_t>(b[i]) * c[j] + a[i + j] + carry;
      a[i + j] = static_cast<MpDigit>(t);
      carry = t >> 32;
    }
    // Plain assignment is enough, as earlier rows reached at most the digit below this one.
    a[i + cDigits] = static_cast<MpDigit>(carry);
  }
}

// Computes a = b - c * d and returns the amount still to be taken from the next higher digit,
// which mpDiv subtracts itself.
MpDigit mpSubDigitMul(MpDigit* a, const MpDigit* b, MpDigit c, const MpDigit* d, int digits) {
  if (c == 0) {
    mpCopy(a, b, digits);
    return 0;
  }
  uint64_t carry = 0;
  for (int i = 0; i < digits; ++i) {
    uint64_t p = static_cast<uint64_t>(c) * d[i] + carry;
    MpDigit lo = static_cast<MpDigit>(p);
    carry = p >> 32;
    MpDigit bi = b[i];
    a[i] = bi - lo;
    if (bi < lo) ++carry;
  }
  return static_cast<MpDigit>(carry);
}

MpDigit mpShl(MpDigit* a, const MpDigit* b, unsigned bits, int digits) {
  if (bits >= 32) return 0;
  // Handled apart because the shift by 32 - bits below would be undefined for a 32-bit digit.
  if (bits == 0) {
    mpCopy(a, b, digits);
    return 0;
  }
  MpDigit carry = 0;
  for (int i = 0; i < digits; ++i) {
    MpDigit t = b[i];
    a[i] = (t << bits) | carry;
    carry = t >> (32 - bits);
  }
  return carry;
}

// Works from the top digit down. The returned bits sit at the high end of the digit: 0x12 shifted
// by 4 leaves 1 and returns 0x20000000.
MpDigit mpShr(MpDigit* a, const MpDigit* b, unsigned bits, int digits) {
  if (bits >= 32) return 0;
  if (bits == 0) {
    mpCopy(a, b, digits);
    return 0;
  }
  MpDigit carry = 0;
  for (int i = digits - 1; i >= 0; --i) {
    MpDigit t = b[i];
    a[i] = (t >> bits) | carry;
    carry = t << (32 - bits);
  }
  return carry;
}

// Gives q = c / d and r = c mod d; either may be null. q needs cDigits digits and r needs dDigits.
// Both inputs are copied before any result is written, so results may overwrite them.
void mpDiv(MpDigit* q, MpDigit* r, const MpDigit* c, int cDigits, const MpDigit* d, int dDigits) {
  TOOL_ASSERT("CRYPTO\\Crypto", cDigits<=2*MP_MAX_DIGITS&&dDigits<=MP_MAX_DIGITS);
  MpDigit cc[2 * MP_MAX_DIGITS + 1];
  MpDigit dd[MP_MAX_DIGITS];
  int ddDigits = mpDigits(d, dDigits);
  TOOL_ASSERT("CRYPTO\\Crypto", ddDigits>0);
  // Normalise: the divisor's top digit gets its high bit set.
  unsigned shift = static_cast<unsigned>(MP_DIGIT_BITS - mpDigitBits(d[ddDigits - 1]));
  mpZero(cc, cDigits + 1);
  // The extra top digit takes the bits that normalising shifts out of the dividend.
  cc[cDigits] = mpShl(cc, c, shift, cDigits);
  mpShl(dd, d, shift, ddDigits);
  MpDigit t = dd[ddDigits - 1];
  if (q) mpZero(q, cDigits);
  for (int i = cDigits - ddDigits; i >= 0; --i) {
    // Underestimate the quotient digit from the top two digits, then correct it upwards.
    MpDigit ai;
    if (t == kMaxDigit) {
      // With t + 1 equal to 2^32, the division reduces to taking the top digit.
      ai = cc[i + ddDigits];
    } else {
      uint64_t num = (static_cast<uint64_t>(cc[i + ddDigits]) << 32) | cc[i + ddDigits - 1];
      // Dividing by t + 1 never overestimates, so the subtraction cannot go negative. For
      // 0x40000000_00000000 by 0x80000000 the estimate is 0x7FFFFFFF, and one correction makes it
      // 0x80000000.
      ai = static_cast<MpDigit>(num / (static_cast<uint64_t>(t) + 1));
    }
    cc[i + ddDigits] -= mpSubDigitMul(&cc[i], &cc[i], ai, dd, ddDigits);
    // Ends with the window below the divisor, which is what keeps the next quotient digit within
    // 32 bits.
    while (cc[i + ddDigits] || mpCmp(&cc[i], dd, ddDigits) >= 0) {
      ++ai;
      cc[i + ddDigits] -= mpSub(&cc[i], &cc[i], dd, ddDigits);
    }
    if (q) q[i] = ai;
  }
  if (r) {
    mpZero(r, dDigits);
    // The remainder carries the same normalising shift as the divisor, so it is shifted back here;
    // the quotient needs no such step.
    mpShr(r, cc, shift, ddDigits < cDigits + 1 ? ddDigits : cDigits + 1);
  }
  mpWipe(cc, sizeof(cc));
  mpWipe(dd, sizeof(dd));
}

void mpMod(MpDigit* a, const MpDigit* b, int bDigits, const MpDigit* c, int cDigits) {
  mpDiv(nullptr, a, b, bDigits, c, cDigits);
}

void mpModMul(MpDigit* a, const MpDigit* b, const MpDigit* c, const MpDigit* d, int digits) {
  // The double-width product is kept apart, so a may be any of the operands, as mpModExp relies
  // on.
  MpDigit t[2 * MP_MAX_DIGITS];
  mpMul(t, b, c, digits);
  mpMod(a, t, 2 * digits, d, digits);
  mpWipe(t, sizeof(t));
}

// Left-to-right exponentiation, two exponent bits at a time. An exponent of zero gives 1, or 0 for
// modulus 1.
void mpModExp(MpDigit* a, const MpDigit* b, const MpDigit* c, int cDigits, const MpDigit* d, int dDigits) {
  MpDigit power[3][MP_MAX_DIGITS];
  MpDigit t[MP_MAX_DIGITS];
  // b, b^2 and b^3 mod d.
  mpCopy(power[0], b, dDigits);
  mpModMul(power[1], power[0], b, d, dDigits);
  mpModMul(power[2], power[1], b, d, dDigits);
  mpZero(t, dDigits);
  t[0] = 1;
  if (mpDigits(d, dDigits) == 1 && d[0] == 1) t[0] = 0;
  int top = mpDigits(c, cDigits);
  for (int i = top - 1; i >= 0; --i) {
    MpDigit ci = c[i];
    int ciBits = MP_DIGIT_BITS;
    if (i == top - 1) {
      // Skip the leading zero pairs of the top digit.
      while ((ci >> 30) == 0) {
        // For a top digit of 5, 14 zero pairs are skipped and ciBits ends at 4. The loop ends
        // because mpDigits ensures a nonzero top digit.
        ci <<= 2;
        ciBits -= 2;
      }
    }
    for (int j = 0; j < ciBits; j += 2, ci <<= 2) {
      // Two squarings raise t to the fourth power, then b^s is multiplied in. Exponent 5 has the
      // pairs 01 01: t becomes b, then b^4 * b = b^5.
      mpModMul(t, t, t, d, dDigits);
      mpModMul(t, t, t, d, dDigits);
      MpDigit s = ci >> 30;
      if (s) mpModMul(t, t, power[s - 1], d, dDigits);
    }
  }
  mpCopy(a, t, dDigits);
  mpWipe(power, sizeof(power));
  mpWipe(t, sizeof(t));
}

// Extended Euclid with the coefficients kept as magnitudes and their alternating sign in u1Sign. b
// and c must be coprime for the result to be an inverse.
void mpModInv(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits) {
  MpDigit q[MP_MAX_DIGITS], t1[MP_MAX_DIGITS], t3[MP_MAX_DIGITS], u1[MP_MAX_DIGITS], u3[MP_MAX_DIGITS],
      v1[MP_MAX_DIGITS], v3[MP_MAX_DIGITS], w[2 * MP_MAX_DIGITS];
  int u1Sign = 1;
  mpZero(u1, digits);
  u1[0] = 1;
  mpZero(v1, digits);
  mpCopy(u3, b, digits);
  mpCopy(v3, c, digits);
  while (!mpIsZero(v3, digits)) {
    mpDiv(q, t3, u3, digits, v3, digits);
    mpMul(w, q, v1, digits);
    mpAdd(t1, u1, w, digits);
    // The order matters: t1 already used the old u1, and u1 and u3 must take v1 and v3 before
    // those are replaced.
    mpCopy(u1, v1, digits);
    mpCopy(v1, t1, digits);
    mpCopy(u3, v3, digits);
    mpCopy(v3, t3, digits);
    u1Sign = -u1Sign;
  }
  if (u1Sign < 0) {
    // A negative coefficient is brought into range by subtracting it from c. For b = 3 and c = 7
    // the loop ends with u1 = 2 and a negative sign, so a = 5, and 3 * 5 = 15 is 1 mod 7.
    mpSub(a, c, u1, digits);
  } else {
    mpCopy(a, u1, digits);
  }
  mpWipe(q, sizeof(q));
  mpWipe(t1, sizeof(t1));
  mpWipe(t3, sizeof(t3));
  mpWipe(u1, sizeof(u1));
  mpWipe(u3, sizeof(u3));
  mpWipe(v1, sizeof(v1));
  mpWipe(v3, sizeof(v3));
  mpWipe(w, sizeof(w));
}
