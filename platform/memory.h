// Page-locked memory and in-process memory protection.
#pragma once
#include <cstddef>

#include "kovra/win32.h"

namespace win {
// The system page size (asked once).
DWORD pageSize();

// Anonymous read-write pages (mmap, then MADV_DONTDUMP so they stay out of core dumps), rounded up to
// whole pages. `address` must be null, `allocationType` must hold MEM_COMMIT (MEM_RESERVE may be added)
// and `protect` must be PAGE_READWRITE: otherwise null and ERROR_INVALID_PARAMETER (87). Null and
// ERROR_NOT_ENOUGH_MEMORY (8) when the system has no room, or for size 0.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_RELEASE with size 0 unmaps the whole block VirtualAlloc recorded for `address` (its start).
// FALSE and 87 for another free type or a non-zero size; FALSE and ERROR_INVALID_ADDRESS (487) for an
// address VirtualAlloc did not return.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
// mlock / munlock of the pages covering [address, address + size). FALSE and the last error from errno
// on failure (ENOMEM, EPERM...); with the test hook below, VirtualLock fails with ERROR_GEN_FAILURE (31).
BOOL VirtualLock(LPVOID address, SIZE_T size);
BOOL VirtualUnlock(LPVOID address, SIZE_T size);

// Test hook: make every VirtualLock fail (root ignores RLIMIT_MEMLOCK, so a real failure cannot be
// forced) so that callers take their heap fall-back.
void setVirtualLockFails(bool fails);

// In-place AES-256-CBC (zero IV, no padding) under a per-process random key: 32 bytes from getrandom on
// first use, kept in a page of its own, mlock'd (failure tolerated) and excluded from core dumps.
// `size` must be a multiple of CRYPTPROTECTMEMORY_BLOCK_SIZE (16) and `flags` must be
// CRYPTPROTECTMEMORY_SAME_PROCESS (0): otherwise FALSE and ERROR_INVALID_PARAMETER (87). Null data with
// size 0 is TRUE. FALSE and ERROR_GEN_FAILURE (31) when the key or the cipher cannot be set up, or
// while the test hook says failing.
BOOL CryptProtectMemory(LPVOID data, DWORD size, DWORD flags);
BOOL CryptUnprotectMemory(LPVOID data, DWORD size, DWORD flags);

// The binding of the protection pair, as a caller that looks the pair up by name sees it.
using ProtectMemoryFn = BOOL (*)(LPVOID data, DWORD size, DWORD flags);
struct MemoryProtectionEntries {
  ProtectMemoryFn protect;    // CryptProtectMemory
  ProtectMemoryFn unprotect;  // CryptUnprotectMemory
};
// true and both entries set; false (entries null, last error ERROR_PROC_NOT_FOUND 127) while the test
// hook says absent.
bool bindMemoryProtection(MemoryProtectionEntries* entries);

// Test hook for the protection pair: Normal, Absent (bindMemoryProtection finds nothing) or Failing
// (both calls return FALSE with 31 and leave the data unchanged).
enum class MemoryProtectionMode { Normal, Absent, Failing };
void setMemoryProtectionMode(MemoryProtectionMode mode);
}  // namespace win
