// Big numbers for the companion applet's Diffie-Hellman step: opaque numbers over the platform's
// multi-precision arithmetic, in the crypto layer's private library context. Internal to the library.
// Every number is cleared before its memory is released.
#pragma once
#include <cstdint>

struct KvBigNum;

// A new number with the value 0; null when memory fails. Runs the crypto layer's one-time start.
KvBigNum* kvBnNew();
// Clears and releases a number; null is ignored.
void kvBnFree(KvBigNum* number);
// Loads big-endian bytes (length 0 gives 0). RC_BAD_ARGUMENT for a null number, a negative length
// or null bytes with a positive length; RC_NO_MEMORY.
int32_t kvBnFromBytes(KvBigNum* number, const uint8_t* bytes, int32_t length);
// Stores the number as exactly `width` big-endian bytes, zero-padded on the left. RC_BAD_LENGTH
// when it does not fit (the output is then zero-filled); RC_BAD_ARGUMENT for null arguments or a
// negative width.
int32_t kvBnToBytes(const KvBigNum* number, uint8_t* out, int32_t width);
// result = base ^ exponent mod modulus. With `secretExponent` the exponentiation runs in constant
// time (odd modulus required, else RC_BAD_ARGUMENT). A zero modulus gives RC_BAD_ARGUMENT; result
// may alias base. RC_NO_MEMORY, RC_GENERAL for a failure of the arithmetic.
int32_t kvBnModExp(KvBigNum* result, const KvBigNum* base, const KvBigNum* exponent, const KvBigNum* modulus,
                   bool secretExponent);
// -1, 0 or 1 as a is below, equal to or above b; a null number sorts below every number.
int kvBnCompare(const KvBigNum* a, const KvBigNum* b);
