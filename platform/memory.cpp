// Page-locked memory over mmap/mlock, and in-process memory protection with AES-256-CBC.
#include "platform/memory.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/bcrypt.h"
#include "platform/win.h"

namespace win {
namespace {
// Hands out page-aligned memory over mmap and encrypts caller buffers in place under one key per
// process. VirtualAlloc records each block's rounded length in a map behind a mutex, and
// VirtualFree needs that record because munmap must be given a length. CryptProtectMemory and
// CryptUnprotectMemory both run through crypt, which sets up the key on first use and differs only
// in direction. Two atomics hold the test switches: one is read by VirtualLock, the other by crypt
// and bindMemoryProtection.
std::atomic<bool> g_lockFails{false};
std::atomic<int> g_protectionMode{static_cast<int>(MemoryProtectionMode::Normal)};

// The sizes of the blocks VirtualAlloc handed out, by start address.
struct Blocks {
  // Guards sizes; hold it for each lookup, insert or erase.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::map<void*, size_t> sizes;
};

Blocks* blocks() {
  // Allocated once and never deleted, so blocks can still be freed while static objects are being
  // destroyed at exit.
  static Blocks* b = new Blocks;
  return b;
}

// The protection key: 32 random bytes alone in a locked page kept out of core dumps.
constexpr size_t kKeyBytes = 32;
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
unsigned char* g_key = nullptr;
EVP_CIPHER* g_cipher = nullptr;

// Runs once through pthread_once. On a failure g_key stays null, and since there is no second run,
// later crypt calls keep failing with ERROR_GEN_FAILURE.
void setUpKey() {
  const size_t page = pageSize();
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  (void)mlock(p, page);  // tolerated: root ignores the limit, others may hit it
  (void)madvise(p, page, MADV_DONTDUMP);
  auto* key = static_cast<unsigned char*>(p);
  size_t done = 0;
  while (done < kKeyBytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop
    // and the retry on EINTR.
    const ssize_t n = getrandom(key + done, kKeyBytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      munmap(p, page);
      return;
    }
    done += static_cast<size_t>(n);
  }
  g_cipher = EVP_CIPHER_fetch(bcryptLibCtx(), "AES-256-CBC", nullptr);  // the platform's private context
  if (g_cipher == nullptr) {
    explicit_bzero(key, kKeyBytes);
    munmap(p, page);
    return;
  }
  // Set last, so a non-null g_key implies that g_cipher is ready too.
  g_key = key;
}

BOOL crypt(LPVOID data, DWORD size, DWORD flags, bool encrypt) {
  // The size must be whole cipher blocks because padding is off: 32 passes, while 40 leaves 8 and
  // is refused.
  if ((size % CRYPTPROTECTMEMORY_BLOCK_SIZE) != 0 || flags != CRYPTPROTECTMEMORY_SAME_PROCESS ||
      (data == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (g_protectionMode.load() == static_cast<int>(MemoryProtectionMode::Failing)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (size == 0) return TRUE;
  pthread_once(&g_keyOnce, setUpKey);
  if (g_key == nullptr) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  static const unsigned char kZeroIv[16] = {};
  bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, g_cipher, g_key, kZeroIv, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  auto* bytes = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (ok && done < size) {
    // In place, in pieces that fit an int; the chaining carries over from piece to piece.
    const size_t piece = size - done < (1u << 30) ? size - done : (1u << 30);
    int out = 0;
    ok = EVP_CipherUpdate(ctx, bytes + done, &out, bytes + done, static_cast<int>(piece)) == 1 &&
         static_cast<size_t>(out) == piece;
    done += piece;
  }
  int tail = 0;
  unsigned char last[16];
  ok = ok && EVP_CipherFinal_ex(ctx, last, &tail) == 1 && tail == 0;
  EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
  if (!ok) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

DWORD pageSize() {
  // Threads racing here compute the same value, so relaxed ordering is enough.
  static std::atomic<DWORD> cached{0};
  DWORD size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    const long page = sysconf(_SC_PAGESIZE);
    size = page > 0 ? static_cast<DWORD>(page) : 4096;
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  const DWORD known = MEM_COMMIT | MEM_RESERVE;
  if (address != nullptr || (allocationType & MEM_COMMIT) == 0 || (allocationType & ~known) != 0 ||
      protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t page = pageSize();
  // Keeps the rounding sum below from wrapping around.
  if (size == 0 || size > SIZE_MAX - page) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // With 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, so 8192 bytes.
  const size_t rounded = (size + page - 1) / page * page;
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  (void)madvise(p, rounded, MADV_DONTDUMP);
  Blocks* b = blocks();
  pthread_mutex_lock(&b->lock);
  b->sizes[p] = rounded;
  pthread_mutex_unlock(&b->lock);
  return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if (freeType != MEM_RELEASE || size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Blocks* b = blocks();
  pthread_mutex_lock(&b->lock);
  auto it = b->sizes.find(address);
  size_t length = 0;
  if (it != b->sizes.end()) {
    length = it->second;
    // The record goes before the unmapping: once unmapped, the address could be reused by another
    // thread's VirtualAlloc, whose new entry would then be erased. Of two concurrent frees of one
    // address, one finds the entry and the other gets ERROR_INVALID_ADDRESS.
    b->sizes.erase(it);
  }
  pthread_mutex_unlock(&b->lock);
  if (length == 0) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  munmap(address, length);
  return TRUE;
}

BOOL VirtualLock(LPVOID address, SIZE_T size) {
  if (g_lockFails.load()) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (mlock(address, size) != 0) {
    setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL VirtualUnlock(LPVOID address, SIZE_T size) {
  if (munlock(address, size) != 0) {
    setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

void setVirtualLockFails(bool fails) { g_lockFails.store(fails); }

BOOL CryptProtectMemory(LPVOID data, DWORD size, DWORD flags) { return crypt(data, size, flags, true); }

BOOL CryptUnprotectMemory(LPVOID data, DWORD size, DWORD flags) { return crypt(data, size, flags, false); }

bool bindMemoryProtection(MemoryProtectionEntries* entries) {
  if (entries == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Absent affects only this lookup; Failing still binds both entries, and the calls themselves
  // then fail.
  if (g_protectionMode.load() == static_cast<int>(MemoryProtectionMode::Absent)) {
    entries->protect = nullptr;
    entries->unprotect = nullptr;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  entries->protect = &CryptProtectMemory;
  entries->unprotect = &CryptUnprotectMemory;
  return true;
}

void setMemoryProtectionMode(MemoryProtectionMode mode) { g_protectionMode.store(static_cast<int>(mode)); }
}  // namespace win
