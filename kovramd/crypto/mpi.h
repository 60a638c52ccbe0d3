// Multi-precision arithmetic of the software RSA engine: numbers are arrays of 32-bit digits,
// least significant digit first. MP_MAX_DIGITS digits hold a 4096-bit modulus plus a carry.
// Every routine takes explicit digit counts; none allocates.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint32_t MpDigit;
enum : int { MP_MAX_DIGITS = 129, MP_DIGIT_BITS = 32 };

// Big-endian bytes to digits (digits above the value zero-filled). Bytes that do not fit are
// dropped from the top.
void mpDecode(MpDigit* a, int digits, const uint8_t* bytes, size_t len);
// Digits to exactly len big-endian bytes, zero-filled on the left (digits above len are dropped).
void mpEncode(uint8_t* bytes, size_t len, const MpDigit* a, int digits);

void mpZero(MpDigit* a, int digits);
void mpCopy(MpDigit* a, const MpDigit* b, int digits);
// -1, 0 or 1.
int mpCmp(const MpDigit* a, const MpDigit* b, int digits);
bool mpIsZero(const MpDigit* a, int digits);
// Number of significant digits (0 for zero).
int mpDigits(const MpDigit* a, int digits);
// Number of significant bits of one digit.
int mpDigitBits(MpDigit d);
// Number of significant bits of a number.
int mpBits(const MpDigit* a, int digits);

// a = b + c, returns the carry; a = b - c, returns the borrow. a may alias b or c.
MpDigit mpAdd(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits);
MpDigit mpSub(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits);
// a (2 * digits) = b * c. a must not alias b or c.
void mpMul(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits);
// a = b - c * d over digits, returns the borrow digit. a may alias b.
MpDigit mpSubDigitMul(MpDigit* a, const MpDigit* b, MpDigit c, const MpDigit* d, int digits);
// Shifts by fewer than 32 bits (32 or more does nothing and returns 0); returns the bits shifted out.
MpDigit mpShl(MpDigit* a, const MpDigit* b, unsigned bits, int digits);
MpDigit mpShr(MpDigit* a, const MpDigit* b, unsigned bits, int digits);

// q (cDigits) = c / d, r (dDigits) = c mod d. Either output may be null. d must not be zero.
// cDigits <= 2 * MP_MAX_DIGITS, dDigits <= MP_MAX_DIGITS.
void mpDiv(MpDigit* q, MpDigit* r, const MpDigit* c, int cDigits, const MpDigit* d, int dDigits);
// a (dDigits) = b (bDigits) mod c (dDigits).
void mpMod(MpDigit* a, const MpDigit* b, int bDigits, const MpDigit* c, int cDigits);
// a = b * c mod d, all of digits (<= MP_MAX_DIGITS).
void mpModMul(MpDigit* a, const MpDigit* b, const MpDigit* c, const MpDigit* d, int digits);
// a = b ^ c mod d; b and d of dDigits, c of cDigits. b must be below d.
void mpModExp(MpDigit* a, const MpDigit* b, const MpDigit* c, int cDigits, const MpDigit* d, int dDigits);
// a = b ^ -1 mod c (b and c coprime, b below c), all of digits.
void mpModInv(MpDigit* a, const MpDigit* b, const MpDigit* c, int digits);

// Wipes a work array (not optimised away).
void mpWipe(void* p, size_t bytes);
