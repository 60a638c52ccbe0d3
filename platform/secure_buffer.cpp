// Wiping release of secret heap blocks.
#include "platform/secure_buffer.h"

#include <atomic>
#include <cstring>

namespace win {
namespace {
// Allocates blocks with operator new and zeroes them before deletion, first showing each non-null
// block to an optional observer held in one process-wide atomic pointer.
std::atomic<SecureReleaseObserver> g_observer{nullptr};
}  // namespace

void* secureAllocate(size_t bytes) { return ::operator new(bytes); }

void secureRelease(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (const SecureReleaseObserver observer = g_observer.load(std::memory_order_acquire)) observer(block, bytes);
  // A plain memset just before the delete could be optimised away as a dead store.
  explicit_bzero(block, bytes);
  ::operator delete(block);
}

void setSecureReleaseObserver(SecureReleaseObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}
}  // namespace win
