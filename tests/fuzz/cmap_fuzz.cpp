// The container map's byte forms from arbitrary bytes: byte 0 is the PKI map's record count n, then 8n
// bytes of map (fewer when the input ends), then "cmapfile" records of 86 bytes. Decoding never reads
// outside its record, encoding a decoded record is stable, and map look-ups and assignments stay inside
// the map and keep one identifier per field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "minidriver/cm_pki_codec.h"
#include "tool/tool.h"

// The text routines' allocator, without the library's allocator behind it.
void* toolAlloc(int len) { return len > 0 ? std::calloc(1, static_cast<size_t>(len)) : nullptr; }
void toolFree(void* block) { std::free(block); }

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void records(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + CM_CMAP_RECORD_SIZE <= size; at += CM_CMAP_RECORD_SIZE) {
    // Each record in a block of exactly its size, so that a read past it is caught.
    std::vector<uint8_t> r(data + at, data + at + CM_CMAP_RECORD_SIZE);
    CmCmapRecord d1;
    if (cmCmapDecode(r.data(), &d1) != 0) continue;
    check(d1.nameLength >= 0 && d1.nameLength <= 3 * CM_GUID_UNITS);
    std::vector<uint8_t> e1(CM_CMAP_RECORD_SIZE);
    if (cmCmapEncode(&d1, e1.data()) != 0) continue;
    CmCmapRecord d2;
    check(cmCmapDecode(e1.data(), &d2) == 0);
    check(d2.nameLength <= CM_GUID_NAME_BYTES && d2.nameLength <= d1.nameLength);
    check(std::memcmp(d1.name, d2.name, static_cast<size_t>(d2.nameLength)) == 0);
    check(d2.flags == d1.flags && d2.sigBits == d1.sigBits && d2.kxBits == d1.kxBits);
    std::vector<uint8_t> e2(CM_CMAP_RECORD_SIZE);
    check(cmCmapEncode(&d2, e2.data()) == 0);
    check(e1 == e2);
  }
}

void map(const uint8_t* data, size_t size, int32_t count) {
  std::vector<uint8_t> m(data, data + static_cast<size_t>(count) * CM_MAP_RECORD_SIZE);
  (void)cmMapIsPlaceholder(m.data(), count);
  for (int32_t i = -2; i < count + 2; ++i)
    for (int32_t kind = -1; kind <= 2; ++kind)
      for (int32_t field = -1; field <= 2; ++field) {
        const uint16_t v = cmMapGet(m.data(), count, i, kind, field);
        const bool inside = i >= 0 && i < count && kind >= 0 && kind <= 1 && field >= 0 && field <= 1;
        if (!inside) check(v == 0);
      }
  if (count == 0 || size < 2) return;
  // One assignment chosen by the last two bytes.
  const int32_t i = data[size - 1] % count;
  const int32_t kind = data[size - 1] >> 7;
  const int32_t field = (data[size - 2] >> 7) & 1;
  const uint16_t v = static_cast<uint16_t>(data[size - 2] | 1);
  std::vector<uint8_t> before = m;
  check(cmMapAssign(m.data(), count, i, kind, field, v));
  check(cmMapGet(m.data(), count, i, kind, field) == v);
  for (int32_t j = 0; j < count; ++j)
    for (int32_t k = 0; k <= 1; ++k) {
      if (j == i && k == kind) continue;
      check(cmMapGet(m.data(), count, j, k, field) != v);
      check(cmMapGet(m.data(), count, j, k, 1 - field) == cmMapGet(before.data(), count, j, k, 1 - field));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t left = size - 1;
  int32_t count = data[0];
  if (static_cast<size_t>(count) * CM_MAP_RECORD_SIZE > left) count = static_cast<int32_t>(left / CM_MAP_RECORD_SIZE);
  map(data + 1, left, count);
  const size_t used = 1 + static_cast<size_t>(count) * CM_MAP_RECORD_SIZE;
  records(data + used, size - used);
  uint8_t cf[CM_CARDCF_SIZE] = {};
  std::memcpy(cf, data, size < sizeof cf ? size : sizeof cf);
  cmCardcfBump(cf);
  return 0;
}
