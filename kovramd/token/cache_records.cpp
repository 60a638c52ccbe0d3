// Record area of a token cache: key order, parsing, validation and look-up.
#include "token/cache_records.h"

#include <cstring>

namespace {
// Maps the 26 ASCII capitals by hand, so the order does not depend on the locale and bytes above
// 0x7F keep their value.
inline unsigned lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

int cacheKeyCompare(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const unsigned cx = lowerAscii(*x);
    const unsigned cy = lowerAscii(*y);
    // The terminating zero takes part in the comparison, which puts a prefix first: "ab" against
    // "abc" compares 0 with 'c' and gives -1.
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

bool cacheRecordAt(const uint8_t* area, int32_t length, int32_t offset, CacheRecordView* record) {
  if (area == nullptr || offset < 0 || length < offset) return false;
  const int64_t left = static_cast<int64_t>(length) - offset;
  if (left < CACHE_RECORD_HEADER) return false;
  const uint8_t* p = area + offset;
  const int32_t keyLen = cacheLoadI32(p);
  const int32_t dataLen = cacheLoadI32(p + 4);
  if (keyLen < 1 || dataLen < 0) return false;
  // Summed in 64 bits, because two lengths of 2147483647 plus the header make 4294967302, which
  // would wrap in 32 bits and could pass the next test.
  const int64_t size = static_cast<int64_t>(CACHE_RECORD_HEADER) + keyLen + dataLen;
  if (size > left) return false;
  const char* key = reinterpret_cast<const char*>(p + CACHE_RECORD_HEADER);
  // Runs after the size check, so the key is known to lie inside the area. A keyLen of 1 is an
  // empty key and is accepted.
  if (key[keyLen - 1] != '\0' || memchr(key, 0, static_cast<size_t>(keyLen - 1)) != nullptr) return false;
  if (record != nullptr) {
    record->key = key;
    record->keyLen = keyLen;
    record->value = p + CACHE_RECORD_HEADER + keyLen;
    record->dataLen = dataLen;
    record->size = static_cast<int32_t>(size);
  }
  return true;
}

bool cacheValidateArea(const uint8_t* area, int32_t length, int32_t* badOffset) {
  if (badOffset != nullptr) *badOffset = 0;
  if (length < 0 || length > CACHE_AREA_MAX || (area == nullptr && length != 0)) return false;
  const char* previous = nullptr;
  int32_t offset = 0;
  while (offset < length) {
    CacheRecordView record{};
    if (!cacheRecordAt(area, length, offset, &record) ||
        (previous != nullptr && cacheKeyCompare(record.key, previous) >= 0)) {
      if (badOffset != nullptr) *badOffset = offset;
      return false;
    }
    previous = record.key;
    // A parsed record takes at least 9 bytes and fits in what is left, so the loop moves forward
    // and can end only exactly at length.
    offset += record.size;
  }
  return true;
}

int32_t cacheFindInArea(const uint8_t* area, int32_t length, const char* key, int32_t* insertAt) {
  int32_t offset = 0;
  int32_t found = -1;
  if (key != nullptr) {
    while (offset < length) {
      CacheRecordView record{};
      if (!cacheRecordAt(area, length, offset, &record)) break;
      const int order = cacheKeyCompare(record.key, key);
      if (order == 0) {
        found = offset;
        break;
      }
      // Keys descend, so nothing further on can match. Looking up "f" among "m" and "c" passes
      // "m", stops at "c" and gives the offset of "c" as the place to insert.
      if (order < 0) break;
      offset += record.size;
    }
  }
  // A null key skips the scan and gives -1 with an insert position of 0.
  if (insertAt != nullptr) *insertAt = offset;
  return found;
}
