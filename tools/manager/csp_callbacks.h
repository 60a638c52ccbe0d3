// The callbacks Travane lends a minidriver in CARD_DATA: the heap, the file cache, PKCS#1 padding,
// unpadding and the DH agreement. All run on the dialog's thread.
#pragma once

#include <cstdint>

#include "kovra/cardmod.h"

// The process heap (malloc); CspFree ignores null.
LPVOID CspAlloc(SIZE_T size);
LPVOID CspReAlloc(LPVOID block, SIZE_T size);
void CspFree(LPVOID block);

// The file cache: 128 entries, each a tag of at most 31 wide characters, a size and a copy of the
// data. Context and flags are ignored.
inline constexpr int kCspCacheEntries = 128;
inline constexpr int kCspCacheTagChars = 32;  // with the terminator

// Stores a copy under the tag. A tag already present is replaced in place (the new copy is made
// first; when that fails the old entry stays and the result is SCARD_E_NO_MEMORY). A full table, a
// null tag or one with no terminator within 32 characters: SCARD_E_INVALID_PARAMETER.
DWORD CspCacheAddFile(PVOID context, LPWSTR tag, DWORD flags, PBYTE data, DWORD size);
// Hands out the size and, when the entry holds data, a CspAlloc copy the caller frees with
// CspFree. A tag not present: SCARD_E_INVALID_PARAMETER.
DWORD CspCacheLookupFile(PVOID context, LPWSTR tag, DWORD flags, PBYTE* data, PDWORD size);
// Frees the entry (data and tag). A tag not present: SCARD_E_INVALID_PARAMETER.
DWORD CspCacheDeleteFile(PVOID context, LPWSTR tag, DWORD flags);
// Empties the table (every disconnect).
void CspCacheClear();
// Entries in use (tests).
int CspCacheCount();

// PKCS#1 v1.5 block type 1 for a SHA-1 hash, little-endian: hash, reversed DigestInfo prefix, 00,
// FF..., 01, 00; a block of exactly the key width from CspAlloc. Null arguments:
// SCARD_E_INVALID_PARAMETER; a hash other than CALG_SHA1: SCARD_E_UNSUPPORTED_FEATURE; a hash not
// of 20 bytes or a width outside 46..512 bytes: SCARD_E_INVALID_PARAMETER; no memory:
// SCARD_E_NO_MEMORY.
DWORD CspPadData(PCARD_SIGNING_INFO info, DWORD width, DWORD* paddedSize, PBYTE* padded);
// A CspAlloc copy of the data, unchanged.
DWORD CspUnpadData(PCARD_RSA_DECRYPT_INFO info, DWORD* size, PBYTE* data);
// Always SCARD_E_UNSUPPORTED_FEATURE.
DWORD CspGetDHAgreement(PCARD_DATA card, PVOID agreement, BYTE* index, DWORD flags);

// The word pvCacheContext points to; the cache callbacks never read it.
extern uint32_t g_cspCacheContext;
