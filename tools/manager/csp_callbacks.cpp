// The callbacks lent to the minidriver.
#include "csp_callbacks.h"

#include <cstdlib>
#include <cstring>

// Supplies the services a minidriver calls back for: memory, a file cache and RSA padding. The
// cache is one table for the whole process, searched by tag, and it keeps private copies, so
// neither the caller's buffer nor a block handed out shares memory with an entry. Results that
// leave through an output pointer are allocated with CspAlloc and belong to the caller. The table
// has no lock, so calls must not overlap.
uint32_t g_cspCacheContext = 0;

namespace {
struct CspCacheEntry {
  WCHAR tag[kCspCacheTagChars];  // empty: free
  DWORD size;
  PBYTE data;
};

CspCacheEntry s_cache[kCspCacheEntries];

// SHA-1's DigestInfo prefix of PKCS#1, in reverse byte order.
constexpr BYTE kSha1PrefixReversed[15] = {0x14, 0x04, 0x00, 0x05, 0x1A, 0x02, 0x03, 0x0E,
                                          0x2B, 0x05, 0x06, 0x09, 0x30, 0x21, 0x30};
constexpr DWORD kSha1Length = 20;
constexpr DWORD kMinPadWidth = kSha1Length + sizeof kSha1PrefixReversed + 1 + 8 + 2;  // 46: at least 8 FF
constexpr DWORD kMaxPadWidth = 512;

// The tag's length, or -1 when it has no terminator within the entry's room.
int tagLength(const WCHAR* tag) {
  for (int i = 0; i < kCspCacheTagChars; ++i)
    if (tag[i] == 0) return i;
  return -1;
}

// Compares the whole tag array, not just the text, so the key must be filled with zeros after its
// end. The callers ensure this by copying the tag into a zeroed array.
CspCacheEntry* findEntry(const WCHAR* tag) {
  for (CspCacheEntry& e : s_cache)
    if (e.tag[0] != 0 && std::memcmp(e.tag, tag, sizeof e.tag) == 0) return &e;
  return nullptr;
}

void freeEntry(CspCacheEntry& e) {
  std::free(e.data);
  // Clearing the entry marks it free and nulls its data pointer, so freeing it again does nothing.
  std::memset(&e, 0, sizeof e);
}
}  // namespace

// These three must stay on one heap, because a block from one is resized or freed by the others.
LPVOID CspAlloc(SIZE_T size) { return std::malloc(size); }
LPVOID CspReAlloc(LPVOID block, SIZE_T size) { return std::realloc(block, size); }
void CspFree(LPVOID block) { std::free(block); }

DWORD CspCacheAddFile(PVOID, LPWSTR tag, DWORD, PBYTE data, DWORD size) {
  if (tag == nullptr) return SCARD_E_INVALID_PARAMETER;
  const int length = tagLength(tag);
  // An empty tag is refused too, since an empty first character marks a free entry.
  if (length <= 0) return SCARD_E_INVALID_PARAMETER;
  if (size > 0 && data == nullptr) return SCARD_E_INVALID_PARAMETER;
  WCHAR key[kCspCacheTagChars] = {};
  std::memcpy(key, tag, static_cast<size_t>(length) * sizeof(WCHAR));
  CspCacheEntry* entry = findEntry(key);
  if (entry == nullptr) {
    for (CspCacheEntry& e : s_cache)
      if (e.tag[0] == 0) {
        entry = &e;
        break;
      }
  }
  if (entry == nullptr) return SCARD_E_INVALID_PARAMETER;
  PBYTE copy = nullptr;
  if (size > 0) {
    copy = static_cast<PBYTE>(std::malloc(size));
    if (copy == nullptr) return SCARD_E_NO_MEMORY;
    std::memcpy(copy, data, size);
  }
  // Nothing in the table has changed up to here, so a failed allocation also leaves a newly picked
  // entry free. Its old data pointer is null then, which free ignores.
  std::free(entry->data);
  std::memcpy(entry->tag, key, sizeof key);
  entry->size = size;
  entry->data = copy;
  return 0;
}

DWORD CspCacheLookupFile(PVOID, LPWSTR tag, DWORD, PBYTE* data, PDWORD size) {
  if (tag == nullptr || data == nullptr || size == nullptr || tagLength(tag) <= 0) return SCARD_E_INVALID_PARAMETER;
  WCHAR key[kCspCacheTagChars] = {};
  std::memcpy(key, tag, static_cast<size_t>(tagLength(tag)) * sizeof(WCHAR));
  const CspCacheEntry* entry = findEntry(key);
  if (entry == nullptr) return SCARD_E_INVALID_PARAMETER;
  *data = nullptr;
  // An entry stored with size 0 has no data; the lookup still succeeds, with a null pointer and
  // size 0.
  if (entry->data != nullptr) {
    PBYTE copy = static_cast<PBYTE>(CspAlloc(entry->size));
    if (copy == nullptr) return SCARD_E_NO_MEMORY;
    std::memcpy(copy, entry->data, entry->size);
    *data = copy;
  }
  *size = entry->size;
  return 0;
}

DWORD CspCacheDeleteFile(PVOID, LPWSTR tag, DWORD) {
  if (tag == nullptr || tagLength(tag) <= 0) return SCARD_E_INVALID_PARAMETER;
  WCHAR key[kCspCacheTagChars] = {};
  std::memcpy(key, tag, static_cast<size_t>(tagLength(tag)) * sizeof(WCHAR));
  CspCacheEntry* entry = findEntry(key);
  if (entry == nullptr) return SCARD_E_INVALID_PARAMETER;
  freeEntry(*entry);
  return 0;
}

void CspCacheClear() {
  for (CspCacheEntry& e : s_cache) freeEntry(e);
}

int CspCacheCount() {
  int n = 0;
  for (const CspCacheEntry& e : s_cache)
    if (e.tag[0] != 0) ++n;
  return n;
}

// For a width of 128 the hash fills bytes 0 to 19, the prefix 20 to 34, and 00 stands at 35; 90
// bytes of FF follow from 36 to 125, then 01 and 00. The hash is copied in the order it arrives.
DWORD CspPadData(PCARD_SIGNING_INFO info, DWORD width, DWORD* paddedSize, PBYTE* padded) {
  if (info == nullptr || paddedSize == nullptr || padded == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (info->aiHashAlg != CALG_SHA1) return SCARD_E_UNSUPPORTED_FEATURE;
  if (info->pbData == nullptr || info->cbData != kSha1Length || width < kMinPadWidth || width > kMaxPadWidth)
    return SCARD_E_INVALID_PARAMETER;
  PBYTE block = static_cast<PBYTE>(CspAlloc(width));
  if (block == nullptr) return SCARD_E_NO_MEMORY;
  DWORD at = 0;
  std::memcpy(block, info->pbData, kSha1Length);
  at += kSha1Length;
  std::memcpy(block + at, kSha1PrefixReversed, sizeof kSha1PrefixReversed);
  at += sizeof kSha1PrefixReversed;
  block[at++] = 0x00;
  // The width check above keeps this count from wrapping below zero: the smallest width gives 46 -
  // 2 - 36 = 8.
  std::memset(block + at, 0xFF, width - 2 - at);
  block[width - 2] = 0x01;
  block[width - 1] = 0x00;
  *paddedSize = width;
  *padded = block;
  return 0;
}

DWORD CspUnpadData(PCARD_RSA_DECRYPT_INFO info, DWORD* size, PBYTE* data) {
  if (info == nullptr || size == nullptr || data == nullptr || (info->cbData > 0 && info->pbData == nullptr))
    return SCARD_E_INVALID_PARAMETER;
  PBYTE copy = nullptr;
  if (info->cbData > 0) {
    copy = static_cast<PBYTE>(CspAlloc(info->cbData));
    if (copy == nullptr) return SCARD_E_NO_MEMORY;
    std::memcpy(copy, info->pbData, info->cbData);
  }
  *data = copy;
  *size = info->cbData;
  return 0;
}

DWORD CspGetDHAgreement(PCARD_DATA, PVOID, BYTE*, DWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }
