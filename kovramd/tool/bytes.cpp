// Big-endian numbers of up to four significant bytes.
#include <cstring>

#include "tool/tool.h"

// Converts between 32-bit values and big-endian byte strings and compares such strings as numbers,
// so leading zero bytes carry no weight and zero has 0 significant bytes.
int toolIntByteLen(uint32_t value) {
  int n = 0;
  while (value != 0) {
    ++n;
    value >>= 8;
  }
  return n;
}

uint32_t toolBytesToInt(const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 0;
  int i = 0;
  while (i < len && bytes[i] == 0) ++i;
  // All zeros and more than four significant bytes both give 0, so the caller cannot tell them
  // apart.
  if (i == len || len - i > 4) return 0;
  uint32_t v = 0;
  for (; i < len; ++i) v = (v << 8) | bytes[i];
  return v;
}

void toolIntToBytes(uint8_t* buffer, int len, uint32_t value) {
  if (!buffer || len <= 0) return;
  std::memset(buffer, 0, static_cast<size_t>(len));
  int n = toolIntByteLen(value);
  if (len < n) toolAssertFail("Tool", __LINE__, "len>=toolIntByteLen(value)");
  // Fills from the right: 0x1234 in four bytes becomes 00 00 12 34.
  for (int i = 0; i < n; ++i) buffer[len - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

bool toolBigEndianEqual(const uint8_t* a, int alen, const uint8_t* b, int blen) {
  while (alen > 0 && *a == 0) ++a, --alen;
  while (blen > 0 && *b == 0) ++b, --blen;
  if (alen < 0) alen = 0;
  if (blen < 0) blen = 0;
  return alen == blen && (alen == 0 || std::memcmp(a, b, static_cast<size_t>(alen)) == 0);
}
