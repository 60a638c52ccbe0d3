// Protected buffers: secrets kept encrypted in place while closed, taken from a pool of page-locked
// regions (the heap when no page-locked memory is to be had).
#pragma once
#include <cstdint>

#include "tool/tool.h"

#define PB_MAGIC 0x544F5150u  // "PQOT" little-endian
#define PB_EXTRA 256          // capacity = decryptedSize + PB_EXTRA
#define PB_HEADER 20

enum : int32_t { PB_FLAG_LOCKED_POOL = 0x1, PB_FLAG_ENCRYPTED = 0x2, PB_FLAG_OPEN = 0x4 };

struct ProtectedBuffer {
  uint8_t magic[4];       // "PQOT"
  int32_t decryptedSize;  // plain bytes
  int32_t encryptedSize;  // bytes currently encrypted (0 until the first close and while open)
  int32_t capacity;       // decryptedSize + 256
  int32_t flags;          // PB_FLAG_*
  // The payload area (capacity bytes) follows the header.
};
static_assert(sizeof(ProtectedBuffer) == PB_HEADER, "the payload starts at byte 20");

// The payload area of a buffer.
inline uint8_t* pbData(ProtectedBuffer* buffer) { return reinterpret_cast<uint8_t*>(buffer) + PB_HEADER; }

// The protected-memory lock (process attach / full detach).
void pbLockInit();
void pbLockFinal();

int32_t pbCreate(int32_t size, ProtectedBuffer** buffer);
int32_t pbCreateFrom(const void* data, int32_t size, ProtectedBuffer** buffer);
int32_t pbOpen(ProtectedBuffer* buffer, uint8_t** data);
int32_t pbClose(ProtectedBuffer* buffer);
// `length` holds the output's capacity on entry and the plain size on return.
int32_t pbRead(ProtectedBuffer* buffer, void* output, int32_t* length);
int32_t pbFree(ProtectedBuffer* buffer);
// RC_BAD_ARGUMENT unless `buffer` is a live buffer with the magic "PQOT".
int32_t pbCheck(const ProtectedBuffer* buffer);

// Padding and protection of a payload: the protected length of `size` plain bytes (1 to 16 pad bytes,
// each holding the pad length), or -1 when the protection fails; null data returns the length only.
int32_t memProtect(uint8_t* data, int32_t size);
// Decrypt `length` bytes in place and drop the padding: the plain length, -1 on any failure.
int32_t WinProtectMemory_unprotect(uint8_t* data, int32_t length);

// Whether EC keys can go through the platform's crypto; a positive answer is kept for the process.
bool cngEccSupported();

// Test support: the number of page-locked regions the pool holds now.
int32_t pbPoolRegionCount();
