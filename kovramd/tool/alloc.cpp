// Heap allocator with a hidden length that wipes every block when it is freed.
#include <cstdlib>
#include <cstring>

#include "tool/tool.h"

namespace {
constexpr size_t kHeader = sizeof(int32_t);
// Alignment of the block handed out: the header sits in the last bytes of a 16-byte prefix.
constexpr size_t kPrefix = 16;
}  // namespace

void* toolAlloc(int len) {
  if (len <= 0) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(kPrefix + static_cast<size_t>(len)));
  if (!raw) return nullptr;
  unsigned char* block = raw + kPrefix;
  int32_t stored = len;
  std::memcpy(block - kHeader, &stored, kHeader);
  return block;
}

void toolFree(void* block) {
  if (!block) return;
  auto* p = static_cast<unsigned char*>(block);
  int32_t len = 0;
  std::memcpy(&len, p - kHeader, kHeader);
  // explicit_bzero is not optimised away.
  explicit_bzero(p - kPrefix, kPrefix + static_cast<size_t>(len));
  std::free(p - kPrefix);
}

extern "C" __attribute__((visibility("default"))) void* kvAllocateMemory(int len) { return toolAlloc(len); }
extern "C" __attribute__((visibility("default"))) void kvFreeMemory(void* block) { toolFree(block); }
