/*
 * Takes protected buffers through their whole life: created closed, opened to give a pointer to
 * the plain bytes, closed, read by copy and freed. The tests look both at the record's header
 * fields and, through a raw byte search, at whether the secret shows in its memory. Failure paths
 * are reached by switching platform settings for protection and locking, which scope objects
 * switch back. The pool's region count is shared by the whole process, so the tests that compare
 * it with zero depend on earlier tests having freed their buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "tool/protmem.h"

namespace {
// Exactly one 16-byte block and no terminator, so padding adds a whole further block and the
// protected length is 32.
const uint8_t kSecret[16] = {'s', 'e', 'c', 'r', 'e', 't', '-', 'p', 'i', 'n', '-', '1', '2', '3', '4', '!'};

// Searches the header and the full capacity, not just the encryptedSize bytes, so plain bytes left
// behind the payload are found too. The record must still be allocated, since it is read in place.
bool rawContains(const ProtectedBuffer* pb, const uint8_t* needle, size_t n) {
  auto* raw = reinterpret_cast<const uint8_t*>(pb);
  size_t total = PB_HEADER + static_cast<size_t>(pb->capacity);
  return std::search(raw, raw + total, needle, needle + n) != raw + total;
}

// The destructor sets Normal and not the mode that was active before, so nesting two of these
// would not bring back the outer mode. It also runs when a failed ASSERT leaves the test early,
// which keeps later tests unaffected.
struct ProtectionMode {
  explicit ProtectionMode(win::MemoryProtectionMode m) { win::setMemoryProtectionMode(m); }
  ~ProtectionMode() { win::setMemoryProtectionMode(win::MemoryProtectionMode::Normal); }
};

struct LockFails {
  LockFails() { win::setVirtualLockFails(true); }
  ~LockFails() { win::setVirtualLockFails(false); }
};
}  // namespace

TEST(ProtectedMemory, RecordLayout) {
  ProtectedBuffer* pb = nullptr;
  ASSERT_EQ(pbCreate(40, &pb), RC_OK);
  EXPECT_EQ(std::memcmp(pb->magic, "PQOT", 4), 0);
  EXPECT_EQ(pb->decryptedSize, 40);
  EXPECT_EQ(pb->encryptedSize, 0);
  // The capacity is the requested size plus 256, here 296, which leaves room for the padding that
  // protection adds.
  EXPECT_EQ(pb->capacity, 40 + 256);
  // A new buffer carries this flag while encryptedSize is still 0, so the flag alone does not tell
  // that a payload has been protected.
  EXPECT_EQ(pb->flags & PB_FLAG_ENCRYPTED, PB_FLAG_ENCRYPTED);
  EXPECT_EQ(pb->flags & PB_FLAG_OPEN, 0);
  EXPECT_EQ(pbCheck(pb), RC_OK);
  EXPECT_EQ(pbFree(pb), RC_OK);
}

TEST(ProtectedMemory, ClosedBytesNeverHoldTheSecret) {
  ProtectedBuffer* pb = nullptr;
  ASSERT_EQ(pbCreateFrom(kSecret, sizeof kSecret, &pb), RC_OK);
  EXPECT_FALSE(rawContains(pb, kSecret, 8));
  EXPECT_EQ(pb->encryptedSize, 32);  // 16 plain bytes and 16 pad bytes
  uint8_t* plain = nullptr;
  ASSERT_EQ(pbOpen(pb, &plain), RC_OK);
  EXPECT_EQ(std::memcmp(plain, kSecret, sizeof kSecret), 0);
  // Writes through the pointer from pbOpen. The later read must return this 'S', which shows that
  // pbClose protects the current content and does not bring back the old one.
  plain[0] = 'S';
  ASSERT_EQ(pbClose(pb), RC_OK);
  // The search starts at the second byte because the first is now 'S'; looking for the original
  // first eight bytes would miss a leak.
  EXPECT_FALSE(rawContains(pb, kSecret + 1, 8));
  uint8_t out[16];
  // The length goes in as the size of the output array and comes back as the number of plain
  // bytes.
  int32_t length = sizeof out;
  ASSERT_EQ(pbRead(pb, out, &length), RC_OK);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(out[0], 'S');
  EXPECT_EQ(std::memcmp(out + 1, kSecret + 1, 15), 0);
  EXPECT_FALSE(rawContains(pb, kSecret + 1, 8));
  EXPECT_EQ(pbFree(pb), RC_OK);
}

TEST(ProtectedMemory, PaddingLengths) {
  struct Case {
    int32_t size;
    int32_t protectedLength;
  };
  // Padding adds 1 to 16 bytes, up to the next multiple of 16 above the size: 15 gives 16, 100
  // gives 112 with 12 pad bytes, and 16 gives 32 because a full block still gets padding.
  for (Case c : {Case{15, 16}, Case{16, 32}, Case{1, 16}, Case{17, 32}, Case{31, 32}, Case{100, 112}}) {
    std::vector<uint8_t> data(static_cast<size_t>(c.size), 0x5A);
    ProtectedBuffer* pb = nullptr;
    ASSERT_EQ(pbCreateFrom(data.data(), c.size, &pb), RC_OK);
    EXPECT_EQ(pb->encryptedSize, c.protectedLength) << c.size;
    // With a null pointer memProtect only works out the protected length, and it has to agree with
    // what the buffer stored.
    EXPECT_EQ(memProtect(nullptr, c.size), c.protectedLength);
    uint8_t* plain = nullptr;
    ASSERT_EQ(pbOpen(pb, &plain), RC_OK);
    // The pad bytes hold the pad length.
    int32_t pad = c.protectedLength - c.size;
    for (int32_t i = c.size; i < c.protectedLength; ++i) EXPECT_EQ(plain[i], pad);
    ASSERT_EQ(pbClose(pb), RC_OK);
    EXPECT_EQ(pbFree(pb), RC_OK);
  }
}

TEST(ProtectedMemory, FlippedByteGivesBadData) {
  // The secret fills the first block, so the second holds nothing but pad bytes of value 16.
  // Flipping the lowest bit turns one of them into 17, and each of the 16 positions must be
  // noticed.
  for (int position = 0; position < 16; ++position) {
    ProtectedBuffer* pb = nullptr;
    ASSERT_EQ(pbCreateFrom(kSecret, sizeof kSecret, &pb), RC_OK);
    // A change in the first cipher block reaches the pad block at the same position.
    pbData(pb)[position] ^= 0x01;
    uint8_t* plain = nullptr;
    EXPECT_EQ(pbOpen(pb, &plain), RC_BAD_DATA) << position;
    EXPECT_EQ(pbFree(pb), RC_OK);
  }
  ProtectedBuffer* pb = nullptr;
  ASSERT_EQ(pbCreateFrom(kSecret, sizeof kSecret, &pb), RC_OK);
  pb->decryptedSize = 15;  // a length that does not match the decrypted bytes
  uint8_t* plain = nullptr;
  EXPECT_EQ(pbOpen(pb, &plain), RC_BAD_DATA);
  EXPECT_EQ(pbFree(pb), RC_OK);
}

// A refused open has decrypted the payload in place: the buffer must not keep those bytes in the
// clear, and it stays refused.
TEST(ProtectedMemory, RefusedOpenLeavesNoPlainBytes) {
  // The secret is repeated three times so that, with the final pad block spoiled, whole blocks of
  // it would still decrypt correctly. Those are the bytes the refused open has to remove.
  uint8_t secret[48];
  for (size_t i = 0; i < sizeof secret; ++i) secret[i] = kSecret[i % sizeof kSecret];
  struct Case {
    const char* what;
    void (*spoil)(ProtectedBuffer*);
  };
  const Case cases[] = {
      {"a byte of the last cipher block", [](ProtectedBuffer* pb) { pbData(pb)[pb->encryptedSize - 1] ^= 0x01; }},
      {"a size that does not match", [](ProtectedBuffer* pb) { pb->decryptedSize = 47; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProtectedBuffer* pb = nullptr;
    ASSERT_EQ(pbCreateFrom(secret, sizeof secret, &pb), RC_OK);
    c.spoil(pb);
    uint8_t* plain = nullptr;
    EXPECT_EQ(pbOpen(pb, &plain), RC_BAD_DATA);
    EXPECT_EQ(plain, nullptr);
    EXPECT_FALSE(rawContains(pb, kSecret, 8));
    EXPECT_EQ(pbOpen(pb, &plain), RC_BAD_DATA);
    EXPECT_FALSE(rawContains(pb, kSecret, 8));
    uint8_t out[48];
    int32_t length = sizeof out;
    // pbRead has to open the buffer to copy from it, so it meets the same refusal as pbOpen.
    EXPECT_EQ(pbRead(pb, out, &length), RC_BAD_DATA);
    EXPECT_EQ(pbFree(pb), RC_OK);
  }
}

TEST(ProtectedMemory, StateAndArgumentErrors) {
  ProtectedBuffer* pb = nullptr;
  EXPECT_EQ(pbCreate(0, &pb), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbCreate(-4, &pb), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbCreate(8, nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbFree(nullptr), RC_OK);
  ASSERT_EQ(pbCreateFrom(kSecret, sizeof kSecret, &pb), RC_OK);
  uint8_t* plain = nullptr;
  ASSERT_EQ(pbOpen(pb, &plain), RC_OK);
  EXPECT_EQ(pbOpen(pb, &plain), RC_BAD_STATE);
  ASSERT_EQ(pbClose(pb), RC_OK);
  EXPECT_EQ(pbClose(pb), RC_BAD_STATE);
  uint8_t out[16];
  // One byte too short: nothing is cut to fit, the call fails and length is set to the 16 bytes
  // needed.
  int32_t length = 15;
  EXPECT_EQ(pbRead(pb, out, &length), RC_BAD_LENGTH);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(pb->flags & PB_FLAG_OPEN, 0);  // closed again
  length = 0;
  EXPECT_EQ(pbRead(pb, nullptr, &length), RC_OK);  // size only
  EXPECT_EQ(length, 16);
  EXPECT_EQ(pbRead(pb, out, nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbFree(pb), RC_OK);
  // A buffer that was freed is no longer one.
  EXPECT_EQ(pbCheck(pb), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbOpen(pb, &plain), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbFree(pb), RC_BAD_ARGUMENT);
}

TEST(ProtectedMemory, ForeignPointersAreRefusedUnread) {
  // A block that looks like a buffer is still not one of ours.
  auto* fake = static_cast<ProtectedBuffer*>(std::calloc(1, 300));
  std::memcpy(fake->magic, "PQOT", 4);
  fake->decryptedSize = 16;
  // 272 is 16 + 256, the capacity a real buffer of this size would have, so the header fields
  // agree with each other and cannot be the reason for the refusal.
  fake->capacity = 272;
  EXPECT_EQ(pbCheck(fake), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbFree(fake), RC_BAD_ARGUMENT);
  std::free(fake);
  // An address that cannot be read at all is refused without touching it.
  EXPECT_EQ(pbCheck(reinterpret_cast<ProtectedBuffer*>(uintptr_t{16})), RC_BAD_ARGUMENT);
  EXPECT_EQ(pbCheck(nullptr), RC_BAD_ARGUMENT);
  // A live buffer whose magic was overwritten is refused too.
  ProtectedBuffer* pb = nullptr;
  ASSERT_EQ(pbCreate(8, &pb), RC_OK);
  pb->magic[0] = 'X';
  EXPECT_EQ(pbCheck(pb), RC_BAD_ARGUMENT);
  // The magic is put back so that the record is accepted again and can be freed.
  pb->magic[0] = 'P';
  EXPECT_EQ(pbFree(pb), RC_OK);
}

TEST(ProtectedMemory, WithoutProtectionNothingIsKept) {
  ProtectionMode failing(win::MemoryProtectionMode::Failing);
  int32_t regions = pbPoolRegionCount();
  // Starts as a non-null value, so finding nullptr afterwards proves that the failed call cleared
  // it.
  ProtectedBuffer* pb = reinterpret_cast<ProtectedBuffer*>(uintptr_t{1});
  EXPECT_EQ(pbCreateFrom(kSecret, sizeof kSecret, &pb), RC_BAD_DATA);
  EXPECT_EQ(pb, nullptr);
  // The count is compared with its earlier value, which shows that a failed creation gives back
  // the pool memory it took.
  EXPECT_EQ(pbPoolRegionCount(), regions);
  // A plain buffer cannot be closed and stays open.
  ASSERT_EQ(pbCreate(16, &pb), RC_OK);
  uint8_t* plain = nullptr;
  ASSERT_EQ(pbOpen(pb, &plain), RC_OK);
  EXPECT_EQ(pbClose(pb), RC_BAD_DATA);
  EXPECT_NE(pb->flags & PB_FLAG_OPEN, 0);
  // An open buffer can be freed directly, which matters here because closing it is impossible.
  EXPECT_EQ(pbFree(pb), RC_OK);
  EXPECT_EQ(pbPoolRegionCount(), regions);
}

// With the protection pair absent from the start of the process, no buffer can be kept.
TEST(ProtectedMemoryDeath, AbsentProtection) {
  // The threadsafe style runs the test program again for the child, so no earlier test has already
  // bound the protection pair there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win::setMemoryProtectionMode(win::MemoryProtectionMode::Absent);
        ProtectedBuffer* pb = nullptr;
        int32_t rc = pbCreateFrom(kSecret, sizeof kSecret, &pb);
        std::exit(rc == RC_BAD_DATA && pb == nullptr && pbPoolRegionCount() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ProtectedMemory, LastFreeReleasesTheRegion) {
  ASSERT_EQ(pbPoolRegionCount(), 0);
  ProtectedBuffer* a = nullptr;
  ProtectedBuffer* b = nullptr;
  ASSERT_EQ(pbCreateFrom(kSecret, 16, &a), RC_OK);
  ASSERT_EQ(pbCreateFrom(kSecret, 16, &b), RC_OK);
  EXPECT_NE(a->flags & PB_FLAG_LOCKED_POOL, 0);
  EXPECT_NE(b->flags & PB_FLAG_LOCKED_POOL, 0);
  EXPECT_EQ(pbPoolRegionCount(), 1);  // both share one region
  // A buffer larger than a page gets a region of its own, of whole pages.
  ProtectedBuffer* big = nullptr;
  // Two pages of data plus the 256 extra bytes and the header come to more than two pages.
  ASSERT_EQ(pbCreate(static_cast<int32_t>(win::pageSize()) * 2, &big), RC_OK);
  EXPECT_NE(big->flags & PB_FLAG_LOCKED_POOL, 0);
  EXPECT_EQ(pbPoolRegionCount(), 2);
  EXPECT_EQ(pbFree(big), RC_OK);
  EXPECT_EQ(pbPoolRegionCount(), 1);
  EXPECT_EQ(pbFree(a), RC_OK);
  EXPECT_EQ(pbPoolRegionCount(), 1);
  EXPECT_EQ(pbFree(b), RC_OK);
  EXPECT_EQ(pbPoolRegionCount(), 0);
}

TEST(ProtectedMemory, RecordsFillingAPageExactly) {
  // Sizes around a page: each must fit the region made for it.
  int32_t page = static_cast<int32_t>(win::pageSize());
  // Adding 256 makes the capacity run from 74 to 4 bytes short of a page, before the header is
  // added. With a 4096-byte page the sizes go from 3766 to 3836, so the record size moves through
  // the page limit byte by byte.
  for (int32_t size = page - 330; size <= page - 260; ++size) {
    ProtectedBuffer* pb = nullptr;
    ASSERT_EQ(pbCreate(size, &pb), RC_OK) << size;
    EXPECT_NE(pb->flags & PB_FLAG_LOCKED_POOL, 0) << size;
    EXPECT_EQ(pbFree(pb), RC_OK);
  }
  EXPECT_EQ(pbPoolRegionCount(), 0);
}

TEST(ProtectedMemory, LockFailureGivesWorkingHeapBuffers) {
  // When pages cannot be locked, creation still succeeds but takes no pool region. The buffer must
  // protect its content all the same.
  LockFails fails;
  ProtectedBuffer* pb = nullptr;
  ASSERT_EQ(pbCreateFrom(kSecret, sizeof kSecret, &pb), RC_OK);
  EXPECT_EQ(pb->flags & PB_FLAG_LOCKED_POOL, 0);
  EXPECT_EQ(pbPoolRegionCount(), 0);
  EXPECT_FALSE(rawContains(pb, kSecret, 8));
  uint8_t out[16];
  int32_t length = sizeof out;
  ASSERT_EQ(pbRead(pb, out, &length), RC_OK);
  EXPECT_EQ(std::memcmp(out, kSecret, 16), 0);
  EXPECT_EQ(pbFree(pb), RC_OK);
}

TEST(ProtectedMemory, ManyThreadsShareThePool) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      std::vector<ProtectedBuffer*> mine;
      for (int i = 0; i < 200; ++i) {
        uint8_t data[40];
        // The high four bits hold the thread and the low four the round, so threads never write
        // equal bytes. The largest value, 7 * 16 + 15 = 127, fits a byte.
        std::memset(data, t * 16 + i % 16, sizeof data);
        ProtectedBuffer* pb = nullptr;
        // 7 and 40 share no factor, so the sizes pass through all values from 1 to 40: 1, 8, 15
        // and so on.
        ASSERT_EQ(pbCreateFrom(data, 1 + (i * 7) % 40, &pb), RC_OK);
        mine.push_back(pb);
        if (i % 3 == 0) {
          uint8_t out[40];
          int32_t length = sizeof out;
          // This thread's first buffer, made with i = 0, holds a single byte of value t * 16.
          // Rereading it while others allocate and free would show a block handed out twice.
          ProtectedBuffer* first = mine.front();
          ASSERT_EQ(pbRead(first, out, &length), RC_OK);
          EXPECT_EQ(out[0], static_cast<uint8_t>(t * 16));
        }
      }
      for (ProtectedBuffer* pb : mine) EXPECT_EQ(pbFree(pb), RC_OK);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(pbPoolRegionCount(), 0);
}

// The first protection of a process, from eight threads at once: each one must succeed, which needs
// the binding of the protection pair to be complete before any thread uses it. Each round is a fresh
// process (a re-executed child), where nothing is bound yet.
TEST(ProtectedMemoryDeath, ConcurrentFirstUseBindsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 24; ++round) {
    EXPECT_EXIT(
        {
          constexpr int kThreads = 8;
          std::atomic<int> waiting{kThreads};
          std::atomic<int> failures{0};
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
              // Twice the secret's size, because memProtect works in place and writes 16 pad bytes
              // after the 16 plain ones.
              uint8_t data[32];
              std::memcpy(data, kSecret, sizeof kSecret);
              waiting.fetch_sub(1);
              // Spins until all eight threads have counted down, so their first memProtect calls
              // come as close together as possible.
              while (waiting.load() > 0) {
              }
              const int32_t length = memProtect(data, sizeof kSecret);
              // The checks run from left to right: unprotecting is tried only when the length is
              // right and the data has really changed.
              if (length != 32 || std::memcmp(data, kSecret, 8) == 0 ||
                  WinProtectMemory_unprotect(data, length) != static_cast<int32_t>(sizeof kSecret) ||
                  std::memcmp(data, kSecret, sizeof kSecret) != 0)
                failures.fetch_add(1);
            });
          for (auto& th : threads) th.join();
          std::exit(failures.load());
        },
        testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

TEST(Ecc, CngEccSupported) {
  // Asked twice because a repeated query must give the same answer as the first.
  EXPECT_TRUE(cngEccSupported());
  EXPECT_TRUE(cngEccSupported());
}
