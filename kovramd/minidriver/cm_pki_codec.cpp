// Byte-level forms of the container map (see cm_pki_codec.h).
#include "minidriver/cm_pki_codec.h"

#include <cstring>

#include "tool/rc.h"
#include "tool/tool.h"

namespace {
// Every map access passes through this test before a byte is touched. A count of 0 or less refuses
// every index, because no index is both at least 0 and below such a count.
bool inMap(int32_t count, int32_t index, int32_t kind, int32_t field) {
  return index >= 0 && index < count && (kind == 0 || kind == 1) && (field == 0 || field == 1);
}
size_t entryOffset(int32_t index, int32_t kind, int32_t field) {
  // Index 2, kind 1, field 0 gives 2 * 8 + 4 = 20. With the ranges inMap allows, the part inside a
  // record is 0, 2, 4 or 6, so a two-byte entry never crosses into the next record.
  return static_cast<size_t>(index) * CM_MAP_RECORD_SIZE + static_cast<size_t>(4 * kind + 2 * field);
}
// The length of the UTF-8 sequence a lead byte starts (0: not a lead byte).
int32_t sequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (80 to BF) and F8 to FF end here. The caller must stop on 0, since adding
  // it to a position would never advance.
  return 0;
}
}  // namespace

uint16_t cmMapGet(const uint8_t* map, int32_t count, int32_t index, int32_t kind, int32_t field) {
  // A refused access and an empty entry both read as 0, so a caller cannot tell them apart from
  // the result.
  if (map == nullptr || !inMap(count, index, kind, field)) return 0;
  const uint8_t* p = map + entryOffset(index, kind, field);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool cmMapSet(uint8_t* map, int32_t count, int32_t index, int32_t kind, int32_t field, uint16_t value) {
  if (map == nullptr || !inMap(count, index, kind, field)) return false;
  uint8_t* p = map + entryOffset(index, kind, field);
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
  return true;
}

bool cmMapAssign(uint8_t* map, int32_t count, int32_t index, int32_t kind, int32_t field, uint16_t value) {
  if (map == nullptr || !inMap(count, index, kind, field)) return false;
  // 0 stands for "no object" and may repeat freely, so storing it clears nothing else.
  if (value != 0) {
    // If key identifier 0x0012 sits at index 0 and is assigned to index 3, index 0's entry becomes
    // 0. A certificate entry holding 0x0012 stays, because only the same field is compared.
    for (int32_t i = 0; i < count; ++i)
      for (int32_t k = 0; k <= 1; ++k)
        if ((i != index || k != kind) && cmMapGet(map, count, i, k, field) == value) cmMapSet(map, count, i, k, field, 0);
  }
  return cmMapSet(map, count, index, kind, field, value);
}

bool cmMapIsPlaceholder(const uint8_t* map, int32_t count) {
  // The count is tested before the bytes, so an empty map is never read.
  return map != nullptr && count > 0 && map[0] == 0xFF && map[1] == 0xFF;
}

int32_t cmGuidToUtf8(const uint8_t record[CM_CMAP_RECORD_SIZE], uint8_t* out) {
  WCHAR units[CM_GUID_UNITS];
  int32_t n = 0;
  while (n < CM_GUID_UNITS) {
    const WCHAR u = static_cast<WCHAR>(record[2 * n] | record[2 * n + 1] << 8);
    if (u == 0) break;
    units[n++] = u;
  }
  // An empty GUID is a valid length of 0; it must leave here because a conversion result of 0
  // counts as a failure below.
  if (n == 0) return 0;
  // 40 units give at most 120 bytes of UTF-8: the buffer always holds them.
  const int written = toolConvert(CONV_UTF16_TO_ANSI, units, n * 2, out, CM_NAME_MAX);
  return written > 0 ? written : -1;
}

int32_t cmCmapDecode(const uint8_t record[CM_CMAP_RECORD_SIZE], CmCmapRecord* out) {
  std::memset(out, 0, sizeof *out);
  const int32_t n = cmGuidToUtf8(record, out->name);
  if (n < 0) return RC_BAD_DATA;
  out->nameLength = n;
  out->flags = record[80];
  out->reserved = record[81];
  out->sigBits = static_cast<uint16_t>(record[82] | record[83] << 8);
  out->kxBits = static_cast<uint16_t>(record[84] | record[85] << 8);
  return 0;
}

int32_t cmCmapEncode(const CmCmapRecord* in, uint8_t record[CM_CMAP_RECORD_SIZE]) {
  std::memset(record, 0, CM_CMAP_RECORD_SIZE);
  int32_t length = in->nameLength < 0 ? 0 : in->nameLength;
  if (length > CM_NAME_MAX) length = CM_NAME_MAX;
  // The whole characters within the first 39 bytes.
  int32_t take = 0;
  while (take < length) {
    const int32_t n = sequenceLength(in->name[take]);
    if (n == 0) return RC_BAD_DATA;
    // A character that would pass the limit is dropped whole: after 38 ASCII bytes a two-byte
    // character would reach 40, so take stays 38.
    if (take + n > CM_GUID_NAME_BYTES) break;
    take += n;
  }
  if (take > 0) {
    // No UTF-8 sequence yields more UTF-16 units than it has bytes, so 39 units are enough. They
    // fill at most bytes 0 to 77, and the memset above leaves the fortieth unit zero.
    WCHAR units[CM_GUID_NAME_BYTES];
    const int bytes = toolConvert(CONV_UTF8_TO_UTF16, in->name, take, units, static_cast<int>(sizeof units));
    if (bytes <= 0) return RC_BAD_DATA;
    for (int i = 0; i < bytes / 2; ++i) {
      record[2 * i] = static_cast<uint8_t>(units[i]);
      record[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
  }
  record[80] = in->flags;
  record[81] = in->reserved;
  record[82] = static_cast<uint8_t>(in->sigBits);
  record[83] = static_cast<uint8_t>(in->sigBits >> 8);
  record[84] = static_cast<uint8_t>(in->kxBits);
  record[85] = static_cast<uint8_t>(in->kxBits >> 8);
  return 0;
}

bool cmNamesEqual(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
  // The lengths are compared first, so toolMemicmp never runs past the shorter name; two empty
  // names are equal without a call.
  return aLength == bLength && (aLength == 0 || toolMemicmp(a, b, aLength) == 0);
}

void cmCardcfBump(uint8_t cardcf[CM_CARDCF_SIZE]) {
  for (int offset : {2, 4}) {
    const uint16_t v = static_cast<uint16_t>(cardcf[offset] | cardcf[offset + 1] << 8);
    // The carry crosses the bytes: FF 00 is 0x00FF and becomes 00 01. The cast turns 0xFFFF + 1
    // into 0.
    const uint16_t next = static_cast<uint16_t>(v + 1);
    cardcf[offset] = static_cast<uint8_t>(next);
    cardcf[offset + 1] = static_cast<uint8_t>(next >> 8);
  }
}
