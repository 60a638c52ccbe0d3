// Values of the on-card objects checked byte by byte (object_values.h).
#include "format5/object_values.h"

#include <cstddef>
#include <cstring>

// ---- trusted-certificate list ----
namespace {
// ORs all bytes together instead of stopping at the first non-zero one; an empty range counts as
// zero.
bool allZero(const uint8_t* p, int32_t n) {
  uint8_t acc = 0;
  for (int32_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}
}  // namespace

// Finds in one pass the byte offset of the digest and of the first free entry; -1 means none.
// Offsets are not indexes: the second entry is at F5_TRUSTED_ENTRY. An empty list is valid and
// returns 0 with both at -1.
int32_t format5TrustedScan(const uint8_t* list, int32_t length, const uint8_t digest[20], int32_t* found,
                           int32_t* freeEntry) {
  if (found) *found = -1;
  if (freeEntry) *freeEntry = -1;
  if (length < 0 || length % F5_TRUSTED_ENTRY != 0 || (length > 0 && list == nullptr)) return F5_TRUSTED_BAD_LENGTH;
  // All-zero entries mark free places, so a missing or zero digest must not match one; the scan
  // then only looks for a free entry.
  const bool zeroDigest = digest == nullptr || allZero(digest, F5_TRUSTED_ENTRY);
  for (int32_t offset = 0; offset < length; offset += F5_TRUSTED_ENTRY) {
    const uint8_t* entry = list + offset;
    if (allZero(entry, F5_TRUSTED_ENTRY)) {
      if (freeEntry && *freeEntry < 0) *freeEntry = offset;
      continue;
    }
    if (!zeroDigest && found && *found < 0 && std::memcmp(entry, digest, F5_TRUSTED_ENTRY) == 0) *found = offset;
  }
  return 0;
}

// ---- EC curve files and public points ----
namespace {
constexpr int32_t kDeviceError = 0x30;
constexpr int32_t kBufferTooSmall = 0x150;

bool curveUsable(const Format5CurveParams* c) {
  return c != nullptr && c->size > 0 && c->size <= FORMAT5_CURVE_SIZE_MAX && c->p && c->a && c->b && c->n &&
         c->gx && c->gy;
}
}  // namespace

// Joins p, a, b, n, gx and gy without separators, so `out` needs 6 * size bytes. With a size of
// 32, n starts at 96 and the file is 192 bytes long.
bool format5CurveFileBuild(const Format5CurveParams* curve, uint8_t* out) {
  if (!curveUsable(curve) || out == nullptr) return false;
  const uint8_t* parts[6] = {curve->p, curve->a, curve->b, curve->n, curve->gx, curve->gy};
  const auto L = static_cast<size_t>(curve->size);
  for (size_t i = 0; i < 6; ++i) std::memcpy(out + i * L, parts[i], L);
  return true;
}

int32_t format5CurveFileCheck(const uint8_t* file, int32_t length, const Format5CurveParams* curve) {
  if (!curveUsable(curve) || file == nullptr || length != 6 * curve->size) return kDeviceError;
  const uint8_t* parts[6] = {curve->p, curve->a, curve->b, curve->n, curve->gx, curve->gy};
  const auto L = static_cast<size_t>(curve->size);
  for (size_t i = 0; i < 6; ++i) {
    if (std::memcmp(file + i * L, parts[i], L) != 0) return kDeviceError;
  }
  return 0;
}

// Wraps the raw X | Y point as a DER OCTET STRING holding the uncompressed form.
int32_t format5EcPointValue(const uint8_t* point, int32_t length, int32_t size, uint8_t* out, int32_t* outLength) {
  if (outLength == nullptr || size <= 0 || size > FORMAT5_CURVE_SIZE_MAX || point == nullptr || length != 2 * size)
    return kDeviceError;
  const int32_t content = 2 * size + 1;
  // From 0x80 on, DER needs the extra 0x81 byte. Size 32 gives content 65 and the start 04 41 04,
  // 67 bytes in all; size 66 gives content 133 and 04 81 85 04, 136 bytes.
  const int32_t head = content < 0x80 ? 2 : 3;
  const int32_t total = head + content;
  // A null `out` is the way to ask for the length: the needed size is stored even though the call
  // returns an error.
  if (out == nullptr || *outLength < total) {
    *outLength = total;
    return kBufferTooSmall;
  }
  out[0] = 0x04;
  if (head == 2) {
    out[1] = static_cast<uint8_t>(content);
  } else {
    out[1] = 0x81;
    out[2] = static_cast<uint8_t>(content);
  }
  out[head] = 0x04;
  std::memcpy(out + head + 1, point, static_cast<size_t>(2 * size));
  *outLength = total;
  return 0;
}
