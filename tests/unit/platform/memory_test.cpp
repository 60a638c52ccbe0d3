// Page-locked memory and in-process memory protection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/win.h"

namespace {
// The address sanitizer turns mlock into a no-op.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// False drops only the "lo" flag check in AllocLockFree; the lock and unlock calls must still
// report success there.
constexpr bool kMlockWorks = false;
#else
constexpr bool kMlockWorks = true;
#endif
#else
constexpr bool kMlockWorks = true;
#endif

// The VmFlags line of the mapping that starts at `address` in /proc/self/smaps.
std::string vmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  // Carries over from line to line: smaps prints one header per mapping and then its attribute
  // lines, so a header decides for all lines up to the next one.
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    // Only a header starts with two hex numbers joined by a dash. "AnonHugePages:" yields one
    // number, since 'A' is a hex digit but 'n' is not a dash, so it is not taken for a header.
    if (sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      // The end is exclusive, and an address in the middle of a mapping matches as well as its
      // first byte.
      inside = start <= reinterpret_cast<uintptr_t>(address) && reinterpret_cast<uintptr_t>(address) < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  // In an empty string find() gives npos, so a mapping that was not found fails the flag checks of
  // the callers.
  return "";
}

class Protection : public ::testing::Test {
 protected:
  // The mode is global and outlives a test. Resetting it here also covers a test that a failed
  // ASSERT leaves early.
  void TearDown() override { win::setMemoryProtectionMode(win::MemoryProtectionMode::Normal); }
};

TEST_F(Protection, RoundTripInPlace) {
  std::vector<unsigned char> plain(64);
  // Bytes 0 to 31 are two equal 16-byte blocks for the chaining check; bytes 32 to 63 hold their
  // own index, so any four of them in a row occur only once.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i < 32 ? 'A' : i);
  std::vector<unsigned char> data = plain;
  ASSERT_TRUE(win::CryptProtectMemory(data.data(), 64, CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_NE(data, plain);
  // Chained blocks: two equal plain blocks do not give equal cipher blocks.
  EXPECT_NE(memcmp(data.data(), data.data() + 16, 16), 0);
  // No run of the distinct plain bytes survives.
  for (size_t i = 32; i + 4 <= plain.size(); ++i) {
    EXPECT_EQ(std::search(data.begin(), data.end(), plain.begin() + i, plain.begin() + i + 4), data.end()) << i;
  }
  // The same bytes under the same process key give the same result (zero IV).
  std::vector<unsigned char> again = plain;
  // Passes 0 where the first call passed CRYPTPROTECTMEMORY_SAME_PROCESS, so equal results also
  // show that both select the same key.
  ASSERT_TRUE(win::CryptProtectMemory(again.data(), 64, 0));
  EXPECT_EQ(again, data);
  ASSERT_TRUE(win::CryptUnprotectMemory(data.data(), 64, CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_EQ(data, plain);
  // A changed byte garbles its own block and the next one's byte.
  ASSERT_TRUE(win::CryptProtectMemory(data.data(), 64, 0));
  // At this point data holds cipher bytes: this flips the lowest bit of byte 5 in the first cipher
  // block.
  data[5] ^= 1;
  ASSERT_TRUE(win::CryptUnprotectMemory(data.data(), 64, 0));
  EXPECT_NE(memcmp(data.data(), plain.data(), 16), 0);
  // Chained decryption XORs each decrypted block with the cipher block before it, so the flip at
  // byte 5 returns at 16 + 5 = 21: 'A' (0x41) becomes 0x40.
  EXPECT_EQ(data[21], plain[21] ^ 1);
  // The last two blocks depend on cipher blocks 1 to 3 only, which were not touched.
  EXPECT_EQ(memcmp(data.data() + 32, plain.data() + 32, 32), 0);
}

TEST_F(Protection, ArgumentsAreChecked) {
  unsigned char data[32] = {};
  // Sizes on both sides of a 16-byte block: only whole blocks are accepted, nothing is padded.
  for (DWORD size : {1u, 15u, 17u, 31u}) {
    EXPECT_FALSE(win::CryptProtectMemory(data, size, 0)) << size;
    EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The size is valid here, so the flag alone causes the refusal.
  EXPECT_FALSE(win::CryptProtectMemory(data, 16, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  EXPECT_FALSE(win::CryptUnprotectMemory(nullptr, 16, 0));
  // Zero bytes are zero whole blocks, so a null pointer passes here although it fails with size
  // 16.
  EXPECT_TRUE(win::CryptProtectMemory(nullptr, 0, 0));
}

TEST_F(Protection, HooksMakeThePairAbsentOrFailing) {
  win::MemoryProtectionEntries entries{};
  ASSERT_TRUE(win::bindMemoryProtection(&entries));
  EXPECT_EQ(entries.protect, &win::CryptProtectMemory);
  EXPECT_EQ(entries.unprotect, &win::CryptUnprotectMemory);

  win::setMemoryProtectionMode(win::MemoryProtectionMode::Absent);
  // A failed bind must clear the pointers left by the successful one above, or a caller could go
  // on using stale entries.
  EXPECT_FALSE(win::bindMemoryProtection(&entries));
  EXPECT_EQ(entries.protect, nullptr);
  EXPECT_EQ(entries.unprotect, nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  win::setMemoryProtectionMode(win::MemoryProtectionMode::Failing);
  // Failing differs from Absent: binding works and the error shows only when an entry is called.
  ASSERT_TRUE(win::bindMemoryProtection(&entries));
  unsigned char data[16];
  memset(data, 7, sizeof data);
  EXPECT_FALSE(entries.protect(data, 16, 0));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(entries.unprotect(data, 16, 0));
  // The failed calls must leave the buffer as it was.
  for (unsigned char c : data) EXPECT_EQ(c, 7);

  win::setMemoryProtectionMode(win::MemoryProtectionMode::Normal);
  // These pointers were bound in Failing mode and work now, so the mode is looked up at each call
  // and not fixed at binding.
  EXPECT_TRUE(entries.protect(data, 16, 0));
  EXPECT_TRUE(entries.unprotect(data, 16, 0));
  for (unsigned char c : data) EXPECT_EQ(c, 7);
}

class LockedPages : public ::testing::Test {
 protected:
  // The hook is global too, so it must not leak into the next test.
  void TearDown() override { win::setVirtualLockFails(false); }
};

TEST_F(LockedPages, AllocLockFree) {
  const DWORD page = win::pageSize();
  EXPECT_EQ(page, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  // One byte more than a page forces the rounding that the write below relies on.
  void* p = win::VirtualAlloc(nullptr, page + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  memset(p, 0x5A, 2 * page);  // rounded up to two whole pages
  // In VmFlags "dd" marks a mapping left out of core dumps, and "lo" below marks locked pages.
  EXPECT_NE(vmFlagsOf(p).find(" dd"), std::string::npos) << vmFlagsOf(p);
  // An ordinary user may lock only a limited amount of memory, so success is demanded from root
  // alone.
  if (geteuid() == 0) {
    ASSERT_TRUE(win::VirtualLock(p, 2 * page));
    if (kMlockWorks) {
      EXPECT_NE(vmFlagsOf(p).find(" lo"), std::string::npos) << vmFlagsOf(p);
    }
    EXPECT_TRUE(win::VirtualUnlock(p, 2 * page));
  }
  // MEM_RELEASE takes size 0 only. The refused call frees nothing, as the correct one two lines
  // down still succeeds.
  EXPECT_FALSE(win::VirtualFree(p, page, MEM_RELEASE));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(win::VirtualFree(p, 0, MEM_RELEASE));
  // A second release is answered with an error, so p must be recognised as no longer allocated.
  EXPECT_FALSE(win::VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  int local = 0;
  EXPECT_FALSE(win::VirtualFree(&local, 0, MEM_RELEASE));
}

TEST_F(LockedPages, BadRequests) {
  int local = 0;
  // A caller may not choose the address; only null is accepted for it.
  EXPECT_EQ(win::VirtualAlloc(&local, 16, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(win::VirtualAlloc(nullptr, 16, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(win::VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_READONLY), nullptr);
  // Size zero has an error code of its own, unlike the chosen address above.
  EXPECT_EQ(win::VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(LockedPages, LockFailureHook) {
  void* p = win::VirtualAlloc(nullptr, 64, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  // The hook gives a lock failure that does not depend on the user or on system limits.
  win::setVirtualLockFails(true);
  EXPECT_FALSE(win::VirtualLock(p, 64));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  win::setVirtualLockFails(false);
  if (geteuid() == 0) {
    EXPECT_TRUE(win::VirtualLock(p, 64));
    EXPECT_TRUE(win::VirtualUnlock(p, 64));
  }
  EXPECT_TRUE(win::VirtualFree(p, 0, MEM_RELEASE));
}
}  // namespace
