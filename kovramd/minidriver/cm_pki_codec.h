// Byte-level forms of the container map: the PKI map's entries (6666/5000/000B), the interface's
// "cmapfile" records and the freshness counters of "cardcf". No card, no object layer: only the text
// conversions of tool.h, so that the fuzz target compiles this file alone.
#pragma once
#include <cstdint>

// ---- PKI map: 8 bytes per container index, big-endian 16-bit object identifiers (0: none) ----
enum : int32_t {
  CM_MAP_RECORD_SIZE = 8,
  CM_KIND_EXCHANGE = 0,   // key-exchange key ("kxc")
  CM_KIND_SIGNATURE = 1,  // signature key ("ksc")
  CM_FIELD_KEY = 0,
  CM_FIELD_CERT = 1,
};
// The entry at 8i + 4*kind + 2*field; 0 for an index outside the map or a bad kind or field.
uint16_t cmMapGet(const uint8_t* map, int32_t count, int32_t index, int32_t kind, int32_t field);
// Sets the entry; false (nothing written) outside the map.
bool cmMapSet(uint8_t* map, int32_t count, int32_t index, int32_t kind, int32_t field, uint16_t value);
// Sets the entry and clears every other entry of the same field (either kind, any index) that holds the
// same non-zero value: one identifier never names two containers. False outside the map.
bool cmMapAssign(uint8_t* map, int32_t count, int32_t index, int32_t kind, int32_t field, uint16_t value);
// The record count of a map file of `size` bytes (a remainder is ignored).
inline int32_t cmMapCount(int32_t size) { return size > 0 ? size / CM_MAP_RECORD_SIZE : 0; }
// A map written by an interrupted creation: record 0's first entry is FFFF (no object has that id).
bool cmMapIsPlaceholder(const uint8_t* map, int32_t count);

// ---- cmapfile records: 86 bytes, little-endian ----
enum : int32_t {
  CM_CMAP_RECORD_SIZE = 86,
  CM_GUID_UNITS = 40,
  CM_NAME_MAX = 256,      // container names, UTF-8 bytes
  CM_GUID_NAME_BYTES = 39,  // bytes of a name that go into a GUID
  CM_CMAP_VALID = 0x01,
  CM_CMAP_DEFAULT = 0x02,
};
struct CmCmapRecord {
  uint8_t name[CM_NAME_MAX];  // the GUID as UTF-8, not terminated
  int32_t nameLength;
  uint8_t flags;
  uint8_t reserved;
  uint16_t sigBits;
  uint16_t kxBits;
};
// Decodes one record: the GUID is read up to its first zero unit, at most 40 units (an unterminated GUID
// is all 40). 0, or RC_BAD_DATA for a lone surrogate.
int32_t cmCmapDecode(const uint8_t record[CM_CMAP_RECORD_SIZE], CmCmapRecord* out);
// Encodes one record: the whole characters of the name within its first 39 bytes, then a zero unit, the
// rest of the GUID zero. 0, or RC_BAD_DATA for a name that is not UTF-8 within those bytes.
int32_t cmCmapEncode(const CmCmapRecord* in, uint8_t record[CM_CMAP_RECORD_SIZE]);
// The GUID of a record as UTF-8 into out (capacity CM_NAME_MAX): its length, or -1 (RC_BAD_DATA) for a
// lone surrogate.
int32_t cmGuidToUtf8(const uint8_t record[CM_CMAP_RECORD_SIZE], uint8_t* out);
// Whether two names are equal as the map compares them: same length, ASCII case folded.
bool cmNamesEqual(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength);

// ---- cardcf: version, PIN counter, containers counter (LE16 at 2), files counter (LE16 at 4) ----
enum : int32_t { CM_CARDCF_SIZE = 6 };
// Adds 1 to the containers and files counters, wrapping at 0xFFFF.
void cmCardcfBump(uint8_t cardcf[CM_CARDCF_SIZE]);
