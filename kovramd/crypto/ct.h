// Branch-free comparisons for padding and MAC checks: the checks read every byte and end in one
// decision, so their time does not depend on where the bytes differ.
#pragma once
#include <cstddef>
#include <cstdint>

// All ones when x is 0, else 0.
inline uint32_t ctIsZero(uint32_t x) { return 0u - ((~x & (x - 1u)) >> 31); }
// All ones when a < b, else 0; for values of magnitude below 2^30 (lengths, positions, bytes).
inline uint32_t ctLess(int32_t a, int32_t b) { return 0u - (static_cast<uint32_t>(a - b) >> 31); }
// a where the mask is all ones, else b.
inline uint32_t ctSelect(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }
// Whether n bytes at a and b are equal; every byte is read whatever the others hold (MAC checks).
inline bool ctEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
  return ctIsZero(diff) != 0;
}
