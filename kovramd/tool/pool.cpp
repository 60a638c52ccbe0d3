// Sub-allocator over a fixed region: a chain of blocks, each a signed 32-bit header (payload size, negative
// when free) followed by its payload, header plus payload a multiple of 16 bytes.
#include <cstring>

#include "tool/tool.h"

namespace {
constexpr size_t kHeader = sizeof(int32_t);
constexpr size_t kGrain = 16;

size_t usableSize(size_t size) {
  if (size > 0x7FFFFFF0u) size = 0x7FFFFFF0u;
  return size & ~(kGrain - 1);
}

int32_t headerAt(const unsigned char* base, size_t offset) {
  int32_t h;
  std::memcpy(&h, base + offset, kHeader);
  return h;
}

void setHeader(unsigned char* base, size_t offset, int32_t h) { std::memcpy(base + offset, &h, kHeader); }

// Size of the whole block (header and payload) at offset, 0 when the header is not a sound one.
size_t blockSpan(const unsigned char* base, size_t offset, size_t end) {
  int32_t h = headerAt(base, offset);
  int64_t payload = h < 0 ? -static_cast<int64_t>(h) : h;
  auto span = static_cast<uint64_t>(payload) + kHeader;
  if (payload == 0 || span % kGrain != 0 || span > end - offset) return 0;
  return static_cast<size_t>(span);
}
}  // namespace

void poolInit(void* region, size_t size) {
  size_t end = usableSize(size);
  if (!region || end < kGrain) return;
  setHeader(static_cast<unsigned char*>(region), 0, -static_cast<int32_t>(end - kHeader));
}

bool poolIsEmpty(const void* region, size_t size) {
  size_t end = usableSize(size);
  if (!region || end < kGrain) return false;
  return headerAt(static_cast<const unsigned char*>(region), 0) == -static_cast<int32_t>(end - kHeader);
}

void* poolAlloc(void* region, size_t size, size_t n) {
  size_t end = usableSize(size);
  if (!region || n == 0 || end < kGrain || n > end) return nullptr;
  auto* base = static_cast<unsigned char*>(region);
  // Payload rounded so that header plus payload is a multiple of 16.
  size_t want = ((n + kHeader + kGrain - 1) & ~(kGrain - 1)) - kHeader;
  for (size_t offset = 0; offset < end;) {
    size_t span = blockSpan(base, offset, end);
    if (span == 0) return nullptr;  // a broken chain is never walked further
    int32_t h = headerAt(base, offset);
    size_t payload = span - kHeader;
    if (h < 0 && payload >= want) {
      size_t rest = payload - want;  // a multiple of 16
      if (rest >= kGrain) {
        setHeader(base, offset, static_cast<int32_t>(want));
        setHeader(base, offset + kHeader + want, -static_cast<int32_t>(rest - kHeader));
      } else {
        setHeader(base, offset, static_cast<int32_t>(payload));
      }
      return base + offset + kHeader;
    }
    offset += span;
  }
  return nullptr;
}

int poolFree(void* region, size_t size, void* block) {
  if (!block) return 1;
  size_t end = usableSize(size);
  if (!region || end < kGrain) return 0;
  auto* base = static_cast<unsigned char*>(region);
  auto* p = static_cast<unsigned char*>(block);
  if (p < base + kHeader || p >= base + end) return 0;
  size_t target = static_cast<size_t>(p - base) - kHeader;
  size_t prev = end;  // none
  for (size_t offset = 0; offset < end;) {
    size_t span = blockSpan(base, offset, end);
    if (span == 0) return 0;
    if (offset == target) {
      if (headerAt(base, offset) < 0) return 0;
      size_t start = offset, total = span;
      size_t next = offset + span;
      if (next < end) {
        size_t nextSpan = blockSpan(base, next, end);
        if (nextSpan != 0 && headerAt(base, next) < 0) total += nextSpan;
      }
      if (prev != end && headerAt(base, prev) < 0) {
        total += offset - prev;
        start = prev;
      }
      setHeader(base, start, -static_cast<int32_t>(total - kHeader));
      return 1;
    }
    if (offset > target) return 0;
    prev = offset;
    offset += span;
  }
  return 0;
}
