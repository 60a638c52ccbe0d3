// Values of the on-card objects checked byte by byte (object_values.h).
#include "format5/object_values.h"

#include <cstddef>
#include <cstring>

// ---- trusted-certificate list ----
namespace {
bool allZero(const uint8_t* p, int32_t n) {
  uint8_t acc = 0;
  for (int32_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}
}  // namespace

int32_t format5TrustedScan(const uint8_t* list, int32_t length, const uint8_t digest[20], int32_t* found,
                           int32_t* freeEntry) {
  if (found) *found = -1;
  if (freeEntry) *freeEntry = -1;
  if (length < 0 || length % F5_TRUSTED_ENTRY != 0 || (length > 0 && list == nullptr)) return F5_TRUSTED_BAD_LENGTH;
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
