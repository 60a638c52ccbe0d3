// Record area of a token cache: records back to back, each keyLen (4, LE, with the key's NUL), dataLen
// (4, LE), the key and the value, sorted by key in descending order under one ASCII case-insensitive
// comparison. Self-contained (no other library header), so that the fuzz target builds it alone.
#pragma once
#include <cstdint>

enum : int32_t {
  CACHE_RECORD_HEADER = 8,                 // keyLen and dataLen
  CACHE_AREA_MAX = 16 * 1024 * 1024,       // the largest record area accepted from a file
};

// The one key order of the caches: unsigned bytes with A-Z mapped to a-z; a key that is a prefix of a
// longer one sorts below it. <0, 0 or >0 as a sorts below, equal to or above b.
int cacheKeyCompare(const char* a, const char* b);

// One record of an area as parsed in place.
struct CacheRecordView {
  const char* key;       // NUL-terminated within keyLen bytes
  int32_t keyLen;        // with the NUL
  const uint8_t* value;
  int32_t dataLen;
  int32_t size;          // header + key + value
};

// Parses the record at `offset`: false when the header or the record does not fit the area, when keyLen is
// below 1 or dataLen below 0, or when the key's only NUL is not its last byte.
bool cacheRecordAt(const uint8_t* area, int32_t length, int32_t offset, CacheRecordView* record);

// Whether a record area may be used: every record parses (above), each key sorts strictly below the one
// before, no stray bytes follow the last record, and the area is at most CACHE_AREA_MAX. On failure the
// offset of the first record that fails (or of the stray bytes) goes to *badOffset when given.
bool cacheValidateArea(const uint8_t* area, int32_t length, int32_t* badOffset);

// Looks a key up in a sorted area: the offset of its record, or -1. The scan stops at the first record
// whose key sorts below `key` (or at a record that does not parse); *insertAt (when given) receives the
// offset where a record of `key` belongs.
int32_t cacheFindInArea(const uint8_t* area, int32_t length, const char* key, int32_t* insertAt);

// Little-endian 32-bit fields of the header.
inline int32_t cacheLoadI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline void cacheStoreI32(uint8_t* p, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
