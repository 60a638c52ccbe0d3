// Object handles from several threads, the candidate rules, and the programming errors that end the
// process with an assertion report.
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "pkcs11/handle.h"
#include "pkcs11/main.h"
#include "pkcs11_test.h"

namespace {

// Exercises the handle table and the process-wide lock through their calls. The first two tests
// run in the test process: they draw handles from racing threads or from a scripted candidate
// source, then free what they took. The death tests each break one rule in a child that must exit
// with 255, and the parent then reads the report file the child left behind.
TEST(PkcsHandles, ManyThreadsGetDistinctHandlesInRange) {
  pkcsHandleTableInit();
  const int32_t before = pkcsHandleCount();
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      // Each thread appends to its own inner vector, and the outer one got its full size before
      // the threads started, so only the allocator is contended.
      for (int i = 0; i < kEach; ++i) got[t].push_back(pkcsHandleAllocate());
    });
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& v : got)
    for (uint32_t h : v) {
      EXPECT_GE(h, 255u);
      EXPECT_LT(h, 1u << 28);
      all.insert(h);
    }
  // A handle given out twice would collapse in the set and leave it below 4 * 2500 = 10000.
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(before + kThreads * kEach, pkcsHandleCount());
  for (uint32_t h : all) {
    PkcsHandle* record = pkcsHandleLookup(h);
    ASSERT_NE(nullptr, record) << h;
    EXPECT_EQ(static_cast<int32_t>(h), record->handle);
    EXPECT_EQ(2, record->kind);
    EXPECT_EQ(nullptr, record->object);
  }
  for (uint32_t h : all) pkcsHandleFree(h);
  for (uint32_t h : all) EXPECT_EQ(nullptr, pkcsHandleLookup(h));
  EXPECT_EQ(before, pkcsHandleCount());
  EXPECT_EQ(nullptr, pkcsHandleLookup(0));
  pkcsHandleFree(0);
  pkcsHandleFree(12345);  // not allocated: nothing happens
}

std::vector<uint32_t> g_candidates;
size_t g_next = 0;
// g_next counts draws even past the end of the script: with one scripted value, the second draw
// returns 0x0ABCDEF0 + 1 and leaves g_next at 2.
uint32_t nextCandidate() { return g_next < g_candidates.size() ? g_candidates[g_next++] : 0x0ABCDEF0u + static_cast<uint32_t>(g_next++); }

TEST(PkcsHandles, CandidatesThatMaskBadlyAreDrawnAgain) {
  pkcsHandleTableInit();
  pkcsHandleSetCandidateSource(nextCandidate);
  g_candidates = {0x00012345};
  g_next = 0;
  uint32_t first = pkcsHandleAllocate();
  ASSERT_EQ(0x12345u, first);
  // A handle of 0 means the fallback value is expected. In the first row 0x10000000 masks to 0,
  // 0xFE is below 255, 0x10012345 masks to the taken 0x12345, and 0x100000FF gives 0xFF on draw 4.
  struct Case {
    std::vector<uint32_t> candidates;
    uint32_t handle;
    size_t draws;
  } cases[] = {
      {{0x10000000, 0x000000FE, 0x10012345, 0x100000FF}, 0xFF, 4},
      {{0xF0000000, 0x00000000, 0x0FFFFFFF}, 0x0FFFFFFF, 3},
      {{0x000000FF}, 0, 2},  // 0xFF is taken now: the next candidate comes from the fallback
  };
  // Handles stay allocated until the end, since the last row needs the first row's 0xFF to be
  // still taken.
  std::vector<uint32_t> made = {first};
  for (const Case& c : cases) {
    g_candidates = c.candidates;
    g_next = 0;
    uint32_t h = pkcsHandleAllocate();
    if (c.handle != 0) EXPECT_EQ(c.handle, h);
    else EXPECT_EQ(0x0ABCDEF0u + 1, h);
    EXPECT_EQ(c.draws, g_next);
    made.push_back(h);
  }
  pkcsHandleSetCandidateSource(nullptr);
  for (uint32_t h : made) pkcsHandleFree(h);
}

// ---- assertion reports -------------------------------------------------------------------------------

std::string reportPath() { return kovratest::testEnv().tempDir + "/Kovra.log/nexo_assert_1.0.0.0.txt"; }

void expectReport(const char* source, const char* expression) {
  std::string report = kovratest::readFile(reportPath());
  EXPECT_NE(std::string::npos, report.find(std::string("File: \"") + source + "\"")) << report;
  EXPECT_NE(std::string::npos, report.find(std::string("Expression:\"") + expression + "\"")) << report;
}

class PkcsHandlesDeath : public testing::Test {
 protected:
  // The "threadsafe" style runs the test again from its start in the child, so this deletion
  // happens there too, before the report is written.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unlink(reportPath().c_str());
  }
};

TEST_F(PkcsHandlesDeath, LockTakenTwiceOnOneThread) {
  EXPECT_EXIT(
      {
        pkcsLock();
        pkcsLock();
      },
      testing::ExitedWithCode(255), "");
  expectReport("PKCS11\\PkcsThread", "pkcsLockThreadId==0");
}

TEST_F(PkcsHandlesDeath, UnlockFromAnotherThread) {
  EXPECT_EXIT(
      {
        pkcsLock();
        std::thread([] { pkcsUnlock(); }).join();
      },
      testing::ExitedWithCode(255), "");
  expectReport("PKCS11\\PkcsThread", "pkcsLockThreadId==MPF_CURRENT_THREAD_ID()");
}

TEST_F(PkcsHandlesDeath, CorruptedHandleRecord) {
  EXPECT_EXIT(
      {
        pkcsHandleTableInit();
        uint32_t h = pkcsHandleAllocate();
        PkcsHandle* record = pkcsHandleLookup(h);
        if (record != nullptr) record->handle ^= 1;
        pkcsHandleLookup(h);
      },
      testing::ExitedWithCode(255), "");
  expectReport("PKCS11\\PkcsHandle", "h->handle==handle");
}

}  // namespace
