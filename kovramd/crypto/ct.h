// Branch-free comparisons for padding checks on decrypted data: the checks read every byte and
// end in one decision, so their time does not depend on where the padding goes wrong.
#pragma once
#include <cstdint>

// All ones when x is 0, else 0.
inline uint32_t ctIsZero(uint32_t x) { return 0u - ((~x & (x - 1u)) >> 31); }
// All ones when a < b, else 0; for values of magnitude below 2^30 (lengths, positions, bytes).
inline uint32_t ctLess(int32_t a, int32_t b) { return 0u - (static_cast<uint32_t>(a - b) >> 31); }
// a where the mask is all ones, else b.
inline uint32_t ctSelect(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }
