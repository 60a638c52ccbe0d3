/*
 * Checks the process-wide helpers: the process name, the clocks, the global lock and the attach
 * state. The name tests replace the process path in the platform facts for a moment, and the lock
 * test uses a second thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "platform/facts.h"
#include "tool/tool.h"

namespace {
// Runs with the given process path, then puts the defaults back.
struct ProcessPath {
  // Copies the current facts and changes the path alone, so other settings stay as they were while
  // the object lives.
  explicit ProcessPath(const char* path) {
    win::Facts f = win::facts();
    std::snprintf(f.processPath, sizeof f.processPath, "%s", path);
    win::setFacts(f);
  }
  ~ProcessPath() { win::resetFacts(); }
};
}  // namespace

TEST(Process, NameWithoutFolderAndExe) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/bin/travane", "travane"},   {"/opt/x/explorer.exe", "explorer"}, {"/opt/x/CMCK.EXE", "CMCK"},
      {"/opt/x/tool.Exe.exe", "tool.Exe"}, {"/opt/x/a.exex", "a.exex"},       {"plain", "plain"},
  };
  // A single .exe ending is dropped in any letter case, so tool.Exe.exe keeps its inner .Exe, and
  // .exex does not count.
  for (const Case& c : cases) {
    ProcessPath p(c.path);
    char name[260];
    toolGetProcessName(name);
    EXPECT_STREQ(name, c.name) << c.path;
  }
  ProcessPath p("/srv/CmCk.exe");
  EXPECT_TRUE(toolIsProcess("cmck"));
  EXPECT_TRUE(toolIsProcess("CMCK"));
  EXPECT_FALSE(toolIsProcess("cmck.exe"));
  EXPECT_FALSE(toolIsProcess(nullptr));
}

TEST(Clock, SystemTimeAndTicks) {
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t ms = toolTimeMs();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  // The second of slack allows for rounding between the two clock readings.
  EXPECT_GE(ms / 1000, before - 1);
  EXPECT_LE(ms / 1000, after + 1);
  EXPECT_LE(toolTimeSec() - ms / 1000, 2);
  int64_t t1 = toolTickMs();
  int64_t t2 = toolTickMs();
  EXPECT_GT(t1, 0);
  EXPECT_GE(t2, t1);
}

TEST(Lock, GlobalLockIsRecursiveAndExcludesOtherThreads) {
  globalLock();
  globalLock();
  int shared = 0;
  // Waits in globalLock until the main thread has unlocked twice. Both writes to shared happen
  // under the lock, so a plain int is enough.
  std::thread other([&shared] {
    globalLock();
    shared = 2;
    globalUnlock();
  });
  shared = 1;
  globalUnlock();
  // Still held once: the other thread cannot have written yet.
  EXPECT_EQ(shared, 1);
  globalUnlock();
  other.join();
  EXPECT_EQ(shared, 2);
}

TEST(Entry, AttachedState) {
  // While tests run, attaching is complete and detaching has not begun, so both answers are false.
  EXPECT_FALSE(toolNotYetAttached());
  EXPECT_FALSE(toolProcessDetaching());
  toolPinModule();
  toolPinModule();  // later calls do nothing
}
