// Heap buffers for secret bytes (hive file text, registry value data): every block is wiped with
// explicit_bzero before it goes back to the heap, including the old block a growing buffer leaves.
//
// The containers are vectors on purpose: a std::basic_string keeps short contents inside the object
// (small-string storage), which no allocator sees, so short secrets would be left behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace win {
// ::operator new(bytes); throws std::bad_alloc like it.
void* secureAllocate(size_t bytes);
// Wipe `bytes` bytes at `block` (from secureAllocate with the same size), then release it. Null is ignored.
void secureRelease(void* block, size_t bytes);

// Test hook: called with each block secureRelease is given, before it is wiped (null: none).
using SecureReleaseObserver = void (*)(const void* block, size_t bytes);
void setSecureReleaseObserver(SecureReleaseObserver observer);

// A stateless allocator over secureAllocate / secureRelease.
template <class T>
struct WipingAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(secureAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { secureRelease(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Secret bytes (hive file text, value data).
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// Secret UTF-16 text (a REG_SZ value as the W calls return it).
using SecureUtf16 = std::vector<char16_t, WipingAllocator<char16_t>>;
}  // namespace win
