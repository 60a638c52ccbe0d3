// Protected buffers over a pool of page-locked regions, with the heap as fall-back.
#include "tool/protmem.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/win.h"
#include "tool/log.h"

namespace {
constexpr int32_t kRecordExtra = PB_HEADER + PB_EXTRA;  // 276 bytes beside the plain bytes
// A region: its list link and size, padded so that the carved area starts on a 16-byte boundary.
struct Region {
  ToolListNode link;
  size_t bytes;  // the whole mapping
  size_t pad;
};
constexpr size_t kRegionHeader = 32;
static_assert(sizeof(Region) <= kRegionHeader, "region header");

win::CRITICAL_SECTION g_lock;
std::atomic<bool> g_ready{false};
ToolListNode g_regions = {&g_regions, &g_regions};
ToolHashTable g_live = {nullptr, 0, 0};

// The protection pair, bound once on first use: call_once publishes both entries to every thread
// that passes it, so a concurrent first use never sees the flag without the entries.
std::once_flag g_bindOnce;
win::MemoryProtectionEntries g_protection = {nullptr, nullptr};

struct PoolGuard {
  PoolGuard() { win::EnterCriticalSection(&g_lock); }
  ~PoolGuard() { win::LeaveCriticalSection(&g_lock); }
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
};

unsigned char* regionArea(Region* r) { return reinterpret_cast<unsigned char*>(r) + kRegionHeader; }
size_t regionUsable(const Region* r) { return r->bytes - kRegionHeader; }

void* lockedPoolAlloc(size_t n) {
  size_t n16 = (n + 15) & ~size_t{15};
  for (ToolListNode* node = g_regions.next; node != &g_regions; node = node->next) {
    auto* r = reinterpret_cast<Region*>(node);
    if (void* block = poolAlloc(regionArea(r), regionUsable(r), n)) return block;
  }
  // Whole pages for the region header, the block header and the block.
  size_t page = win::pageSize();
  if (page == 0) return nullptr;
  size_t need = kRegionHeader + n16 + 16;
  size_t bytes = (need + page - 1) / page * page;
  void* pages = win::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!pages) return nullptr;
  if (!win::VirtualLock(pages, bytes)) {
    win::VirtualFree(pages, 0, MEM_RELEASE);
    return nullptr;
  }
  auto* r = static_cast<Region*>(pages);
  r->bytes = bytes;
  r->pad = 0;
  poolInit(regionArea(r), regionUsable(r));
  listInsertAfter(&g_regions, &r->link);
  return poolAlloc(regionArea(r), regionUsable(r), n);
}

bool lockedPoolFree(void* block) {
  auto* p = static_cast<unsigned char*>(block);
  for (ToolListNode* node = g_regions.next; node != &g_regions; node = node->next) {
    auto* r = reinterpret_cast<Region*>(node);
    unsigned char* area = regionArea(r);
    if (p < area || p >= area + regionUsable(r)) continue;
    if (!poolFree(area, regionUsable(r), block)) return false;
    if (poolIsEmpty(area, regionUsable(r))) {
      listRemove(&r->link);
      size_t bytes = r->bytes;
      explicit_bzero(r, bytes);
      win::VirtualUnlock(r, bytes);
      win::VirtualFree(r, 0, MEM_RELEASE);
    }
    return true;
  }
  return false;
}

void liveKey(char key[32], const void* buffer) { toolFormat(key, 32, "%p", buffer); }

bool bindProtection() {
  std::call_once(g_bindOnce, [] {
    win::MemoryProtectionEntries found = {nullptr, nullptr};
    if (win::bindMemoryProtection(&found) && found.protect && found.unprotect) {
      g_protection = found;
    } else {
      logOutput(LOG_CURRENT, "CryptProtectMemory nor RtlEncryptMemory found");
    }
  });
  return g_protection.protect && g_protection.unprotect;
}

// Decrypts in place and drops the padding: the plain length, -1 on any failure. `*decrypted` tells
// whether the bytes were decrypted (also when the padding is then refused).
int32_t unprotectInPlace(uint8_t* data, int32_t length, bool* decrypted) {
  *decrypted = false;
  if (!data || length <= 0 || length % 16 != 0) return -1;
  if (!bindProtection()) return -1;
  if (!g_protection.unprotect(data, static_cast<DWORD>(length), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
    logNumberHex(LOG_CURRENT, "rv", win::GetLastError());
    logOutput(LOG_CURRENT, "CryptUnprotectMemory failed");
    return -1;
  }
  *decrypted = true;
  int32_t pad = data[length - 1];
  if (pad < 1 || pad > 16 || pad > length) {
    logNumber(LOG_CURRENT, "size", static_cast<uint32_t>(length));
    logNumber(LOG_CURRENT, "pad", static_cast<uint32_t>(pad));
    logOutput(LOG_CURRENT, "WinProtectMemory_unprotect: bad padding length");
    return -1;
  }
  for (int32_t i = length - pad; i < length; ++i) {
    if (data[i] != pad) {
      logNumber(LOG_CURRENT, "size", static_cast<uint32_t>(length));
      logNumber(LOG_CURRENT, "pad", static_cast<uint32_t>(pad));
      logOutput(LOG_CURRENT, "WinProtectMemory_unprotect: unpadding failure");
      return -1;
    }
  }
  return length - pad;
}

int32_t checkLocked(const ProtectedBuffer* buffer) {
  if (!buffer) return RC_BAD_ARGUMENT;
  char key[32];
  liveKey(key, buffer);
  if (htGet(&g_live, key) != buffer) return RC_BAD_ARGUMENT;  // never read a foreign pointer
  uint32_t magic;
  std::memcpy(&magic, buffer->magic, 4);
  return magic == PB_MAGIC ? RC_OK : RC_BAD_ARGUMENT;
}

int32_t openLocked(ProtectedBuffer* pb, uint8_t** data) {
  if (pb->flags & PB_FLAG_OPEN) return RC_BAD_STATE;
  if (pb->encryptedSize > 0) {
    bool decrypted = false;
    int32_t decryptedSize = unprotectInPlace(pbData(pb), pb->encryptedSize, &decrypted);
    if (decryptedSize != pb->decryptedSize) {
      logNumber(LOG_CURRENT, "decryptedSize", static_cast<uint32_t>(decryptedSize));
      logNumber(LOG_CURRENT, "pb->decryptedSize", static_cast<uint32_t>(pb->decryptedSize));
      logOutput(LOG_CURRENT, "Decrypted data length mismatch");
      // The refused bytes were decrypted in place: encrypt them again as they are (a later open then
      // fails the same way), or wipe them, so that a closed buffer never holds plain bytes.
      if (decrypted && !g_protection.protect(pbData(pb), static_cast<DWORD>(pb->encryptedSize),
                                             CRYPTPROTECTMEMORY_SAME_PROCESS))
        explicit_bzero(pbData(pb), static_cast<size_t>(pb->capacity));
      return RC_BAD_DATA;
    }
    pb->encryptedSize = 0;
  }
  pb->flags |= PB_FLAG_OPEN;
  if (data) *data = pbData(pb);
  return RC_OK;
}

int32_t closeLocked(ProtectedBuffer* pb) {
  if (!(pb->flags & PB_FLAG_OPEN)) return RC_BAD_STATE;
  int32_t protectedLength = memProtect(pbData(pb), pb->decryptedSize);
  if (protectedLength < 0) return RC_BAD_DATA;
  pb->encryptedSize = protectedLength;
  pb->flags &= ~PB_FLAG_OPEN;
  return RC_OK;
}

int32_t freeLocked(ProtectedBuffer* pb) {
  int32_t rc = checkLocked(pb);
  if (rc != RC_OK) return rc;
  char key[32];
  liveKey(key, pb);
  htRemove(&g_live, key);
  bool pooled = (pb->flags & PB_FLAG_LOCKED_POOL) != 0;
  explicit_bzero(pb, static_cast<size_t>(pb->capacity) + PB_HEADER);
  if (pooled) {
    if (!lockedPoolFree(pb)) toolAssertFail("Tool", __LINE__, "lockedPoolFree(pb)");
  } else {
    toolFree(pb);
  }
  return RC_OK;
}

int32_t createLocked(int32_t size, ProtectedBuffer** buffer) {
  if (size > INT32_MAX - kRecordExtra) return RC_NO_MEMORY;
  int32_t total = size + kRecordExtra;
  int32_t flags = PB_FLAG_ENCRYPTED;
  void* block = lockedPoolAlloc(static_cast<size_t>(total));
  if (block) {
    flags |= PB_FLAG_LOCKED_POOL;
  } else if (!(block = toolAlloc(total))) {
    return RC_NO_MEMORY;
  }
  auto* pb = static_cast<ProtectedBuffer*>(block);
  uint32_t magic = PB_MAGIC;
  std::memcpy(pb->magic, &magic, 4);
  pb->decryptedSize = size;
  pb->encryptedSize = 0;
  pb->capacity = size + PB_EXTRA;
  pb->flags = flags;
  std::memset(pbData(pb), 0, static_cast<size_t>(pb->capacity));
  char key[32];
  liveKey(key, pb);
  int32_t rc = htPut(&g_live, key, pb);
  if (rc != RC_OK) {
    explicit_bzero(pb, static_cast<size_t>(total));
    if (flags & PB_FLAG_LOCKED_POOL) lockedPoolFree(pb);
    else toolFree(pb);
    return rc == RC_EXISTS ? RC_GENERAL : rc;
  }
  *buffer = pb;
  return RC_OK;
}
}  // namespace

void pbLockInit() {
  if (g_ready.load()) return;
  win::InitializeCriticalSection(&g_lock);
  g_ready.store(true);
}

void pbLockFinal() {
  if (!g_ready.load()) return;
  g_ready.store(false);
  // Buffers still alive belong to their owners; only the index of them goes.
  htFree(&g_live);
  win::DeleteCriticalSection(&g_lock);
}

int32_t memProtect(uint8_t* data, int32_t size) {
  if (size < 0 || size > INT32_MAX - 16) return -1;
  int32_t length = (size + 16) & ~15;
  if (!data) return length;
  auto pad = static_cast<uint8_t>(length - size);
  std::memset(data + size, pad, pad);
  if (!bindProtection()) return -1;
  if (!g_protection.protect(data, static_cast<DWORD>(length), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
    logNumberHex(LOG_CURRENT, "rv", win::GetLastError());
    logOutput(LOG_CURRENT, "CryptProtectMemory failed");
    return -1;
  }
  return length;
}

int32_t WinProtectMemory_unprotect(uint8_t* data, int32_t length) {
  bool decrypted = false;
  return unprotectInPlace(data, length, &decrypted);
}

int32_t pbCreate(int32_t size, ProtectedBuffer** buffer) {
  if (size <= 0 || !buffer) return RC_BAD_ARGUMENT;
  *buffer = nullptr;
  if (!g_ready.load()) return RC_BAD_STATE;
  PoolGuard guard;
  return createLocked(size, buffer);
}

int32_t pbCreateFrom(const void* data, int32_t size, ProtectedBuffer** buffer) {
  if (size <= 0 || !buffer || !data) return RC_BAD_ARGUMENT;
  *buffer = nullptr;
  if (!g_ready.load()) return RC_BAD_STATE;
  PoolGuard guard;
  ProtectedBuffer* pb = nullptr;
  int32_t rc = createLocked(size, &pb);
  if (rc != RC_OK) return rc;
  uint8_t* plain = nullptr;
  rc = openLocked(pb, &plain);
  if (rc == RC_OK) {
    std::memcpy(plain, data, static_cast<size_t>(size));
    rc = closeLocked(pb);
  }
  if (rc != RC_OK) {
    freeLocked(pb);  // wipes the plain copy
    return rc;
  }
  *buffer = pb;
  return RC_OK;
}

int32_t pbOpen(ProtectedBuffer* buffer, uint8_t** data) {
  if (!data) return RC_BAD_ARGUMENT;
  *data = nullptr;
  if (!g_ready.load()) return RC_BAD_STATE;
  PoolGuard guard;
  int32_t rc = checkLocked(buffer);
  return rc != RC_OK ? rc : openLocked(buffer, data);
}

int32_t pbClose(ProtectedBuffer* buffer) {
  if (!g_ready.load()) return RC_BAD_STATE;
  PoolGuard guard;
  int32_t rc = checkLocked(buffer);
  return rc != RC_OK ? rc : closeLocked(buffer);
}

int32_t pbRead(ProtectedBuffer* buffer, void* output, int32_t* length) {
  if (!length) return RC_BAD_ARGUMENT;
  if (!g_ready.load()) return RC_BAD_STATE;
  PoolGuard guard;
  int32_t rc = checkLocked(buffer);
  if (rc != RC_OK) return rc;
  int32_t capacity = *length;
  uint8_t* plain = nullptr;
  rc = openLocked(buffer, &plain);
  if (rc != RC_OK) return rc;
  *length = buffer->decryptedSize;
  if (output) {
    if (capacity >= buffer->decryptedSize) std::memcpy(output, plain, static_cast<size_t>(buffer->decryptedSize));
    else rc = RC_BAD_LENGTH;
  }
  int32_t closeRc = closeLocked(buffer);
  return rc != RC_OK ? rc : closeRc;
}

int32_t pbFree(ProtectedBuffer* buffer) {
  if (!buffer) return RC_OK;
  if (!g_ready.load()) return RC_BAD_STATE;
  PoolGuard guard;
  return freeLocked(buffer);
}

int32_t pbCheck(const ProtectedBuffer* buffer) {
  if (!g_ready.load()) return RC_BAD_ARGUMENT;
  PoolGuard guard;
  return checkLocked(buffer);
}

int32_t pbPoolRegionCount() {
  if (!g_ready.load()) return 0;
  PoolGuard guard;
  return listCount(&g_regions);
}

bool cngEccSupported() {
  static std::atomic<bool> supported{false};
  if (supported.load()) return true;
  // EC keys always go through the platform's crypto library here.
  bool answer = true;
  if (answer) supported.store(true);
  return answer;
}
