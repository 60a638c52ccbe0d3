/*
 * Checks the translation of Win32 and smart-card error codes into RC_ results, and the per-thread
 * record of the last errors. The toolMap functions are run against tables of codes, while
 * mapWin32Error and mapSCardError also store a failing raw code in the calling thread's record.
 * That record is created on first need and released when the thread ends. The record tests
 * therefore run on new threads, where no earlier test can have left one behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tool/tool.h"

namespace {
// The code is unsigned so that values such as 0x80092004 can be written in a braced list without a
// narrowing error; the loops cast it to the signed type the maps take.
struct MapCase {
  uint32_t code;
  int32_t rc;
};

// Some conditions appear both as a plain code and in 0x8007 form, and both must agree: 5 and
// 0x80070005 give RC_ACCESS_DENIED. The last row holds codes that end in the general RC_IO.
const MapCase kWin32[] = {
    {0, RC_OK},
    {2, RC_NOT_FOUND}, {3, RC_NOT_FOUND}, {1168, RC_NOT_FOUND}, {0x80092004u, RC_NOT_FOUND},
    {5, RC_ACCESS_DENIED}, {0x80070005u, RC_ACCESS_DENIED},
    {8, RC_NO_MEMORY}, {14, RC_NO_MEMORY}, {0x8007000Eu, RC_NO_MEMORY},
    {13, RC_BAD_DATA}, {0x80091005u, RC_BAD_DATA},
    {21, RC_BUSY}, {170, RC_BUSY},
    {80, RC_EXISTS}, {183, RC_EXISTS}, {0x80092005u, RC_EXISTS},
    {86, RC_WRONG_PIN},
    {87, RC_BAD_ARGUMENT}, {0x80070057u, RC_BAD_ARGUMENT},
    {122, RC_BAD_LENGTH}, {234, RC_BAD_LENGTH}, {0x80092001u, RC_BAD_LENGTH},
    {145, RC_DIR_NOT_EMPTY},
    {259, RC_NO_MORE_ITEMS},
    {1306, RC_REVISION_MISMATCH},
    {1330, RC_PIN_EXPIRED},
    {0x80091002u, RC_WRONG_TYPE},
    {1, RC_IO}, {6, RC_IO}, {31, RC_IO}, {0x80100069u, RC_IO}, {0xFFFFFFFFu, RC_IO},
};

// The two maps are not interchangeable. Here 2 and 87 give RC_IO although the Win32 map knows
// them, and 0x80100069 gives RC_CARD_REMOVED but RC_IO over there. Callers must pick the map by
// where the code came from.
const MapCase kScard[] = {
    {0, RC_OK},
    {0x8010000Cu, RC_NO_CARD}, {0x80100012u, RC_NO_CARD}, {0x8010001Du, RC_NO_CARD}, {0x8010001Eu, RC_NO_CARD},
    {0x8010002Eu, RC_NO_CARD}, {1112, RC_NO_CARD}, {1167, RC_NO_CARD},
    {0x80100002u, RC_CANCELLED}, {0x8010006Eu, RC_CANCELLED},
    {0x80100003u, RC_BAD_ARGUMENT}, {0x80100004u, RC_BAD_ARGUMENT}, {0x80100009u, RC_BAD_ARGUMENT},
    {0x80100011u, RC_BAD_ARGUMENT},
    {0x80100006u, RC_NO_MEMORY},
    {0x80100008u, RC_BAD_LENGTH},
    {0x8010000Au, RC_COMM_ERROR}, {0x8010000Bu, RC_COMM_ERROR}, {0x80100010u, RC_COMM_ERROR},
    {0x80100013u, RC_COMM_ERROR}, {0x8010002Fu, RC_COMM_ERROR}, {0x80100066u, RC_COMM_ERROR},
    {0x80100067u, RC_COMM_ERROR}, {0x80100068u, RC_COMM_ERROR},
    {0x8010000Du, RC_UNKNOWN_CARD}, {0x8010000Fu, RC_UNKNOWN_CARD}, {0x80100065u, RC_UNKNOWN_CARD},
    {0x80100017u, RC_READER_UNAVAILABLE},
    {0x80100022u, RC_NOT_SUPPORTED},
    {0x80100069u, RC_CARD_REMOVED},
    {0x80100001u, RC_IO}, {0x80100014u, RC_IO}, {2, RC_IO}, {87, RC_IO},
};

// Joins before returning, so lambdas may capture the caller's locals by reference and the thread's
// exit work is finished when the caller goes on.
template <typename F>
void onFreshThread(F f) {
  std::thread t(f);
  t.join();
}
}  // namespace

TEST(ErrorMaps, Win32Table) {
  for (const MapCase& c : kWin32) EXPECT_EQ(toolMapWin32Error(static_cast<int32_t>(c.code)), c.rc) << std::hex << c.code;
}

TEST(ErrorMaps, ScardTable) {
  for (const MapCase& c : kScard) EXPECT_EQ(toolMapScardError(static_cast<int32_t>(c.code)), c.rc) << std::hex << c.code;
}

TEST(ThreadRecord, AThreadThatNeverFailedHasNoRecord) {
  onFreshThread([] {
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
    // Success must not create a record: the peek after these calls still finds none.
    EXPECT_EQ(mapWin32Error(0), RC_OK);
    EXPECT_EQ(mapSCardError(0), RC_OK);
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
    threadDetach();  // nothing to do
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
  });
}

TEST(ThreadRecord, MapsRecordTheRawCodeAsKindOne) {
  onFreshThread([] {
    EXPECT_EQ(mapWin32Error(2), RC_NOT_FOUND);
    ThreadRecord* r = pkcsThreadDataPeek();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lastSystemError, 2);
    EXPECT_EQ(mapSCardError(static_cast<int32_t>(0x80100069u)), RC_CARD_REMOVED);
    // The same record pointer shows the new value, so the second failure overwrote the first in
    // place. The raw code is kept, not the RC_ result.
    EXPECT_EQ(r->lastSystemError, static_cast<int32_t>(0x80100069u));
    EXPECT_EQ(r->threadId, static_cast<uint32_t>(gettid()));
    EXPECT_EQ(r->overrides, nullptr);
    EXPECT_EQ(r->waitLink, nullptr);
  });
}

TEST(ThreadRecord, SlotsByKind) {
  onFreshThread([] {
    ThreadRecord* r = threadSetStatus(11);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(pkcsThreadData(), r);
    // Each setter returns the thread's one record, and the different values 11, 22, 0x6A82 and
    // 0x44 would show a write landing in the wrong field.
    EXPECT_EQ(threadSetLastError(ERR_KIND_SYSTEM, 22), r);
    EXPECT_EQ(threadSetLastError(ERR_KIND_STATUS_WORD, 0x6A82), r);
    EXPECT_EQ(threadSetPinQuality(0x44), r);
    EXPECT_EQ(threadSetLastError(4, 99), r);   // other kinds store nothing
    EXPECT_EQ(threadSetLastError(-1, 99), r);
    EXPECT_EQ(r->lastStatus, 11);
    EXPECT_EQ(r->lastSystemError, 22);
    EXPECT_EQ(r->lastStatusWord, 0x6A82);
    EXPECT_EQ(r->pinQualityFlags, 0x44);
  });
}

TEST(ThreadRecord, RecordsAreReleasedAtThreadExitWithTheirOverridesAndWaitLink) {
  // Lives outside the thread so that it can still be examined after the record that pointed to it
  // is gone.
  ToolWaitRecord wait = {nullptr};
  int32_t waitersBefore = toolWaiterCount.load();
  onFreshThread([&wait] {
    ThreadRecord* r = pkcsThreadData();
    ASSERT_NE(r, nullptr);
    // An override table with one key: both it and the record go at thread exit (checked by LSan).
    r->overrides = static_cast<ToolHashTable*>(toolAlloc(sizeof(ToolHashTable)));
    ASSERT_NE(r->overrides, nullptr);
    *r->overrides = {nullptr, 0, 0};
    ASSERT_EQ(htPut(r->overrides, "ENABLEPUBCACHE", nullptr), RC_OK);
    // Record and wait entry point at each other and the counter goes up by one, as for a waiting
    // thread. Thread exit has to undo this: clear wait.thread, so that it does not dangle, and
    // take the count back down.
    wait.thread = r;
    r->waitLink = &wait;
    toolWaiterCount.fetch_add(1);
  });
  EXPECT_EQ(wait.thread, nullptr);
  EXPECT_EQ(toolWaiterCount.load(), waitersBefore);
}

TEST(ThreadRecord, ManyThreadsEachGetTheirOwnRecord) {
  std::vector<std::thread> threads;
  std::vector<ThreadRecord*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &seen] {
      // Each thread writes its own range, so thread 3 must end with 3999; a record shared between
      // threads would show another thread's number.
      for (int k = 0; k < 1000; ++k) threadSetStatus(i * 1000 + k);
      ThreadRecord* r = pkcsThreadDataPeek();
      EXPECT_EQ(r->lastStatus, i * 1000 + 999);
      // Each thread writes a different element of a vector that is already full size, so no lock
      // is needed. The addresses are not compared with each other, as memory released by a
      // finished thread may be handed out again.
      seen[static_cast<size_t>(i)] = r;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_NE(seen[static_cast<size_t>(i)], nullptr);
}
