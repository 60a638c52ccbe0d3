// Critical sections, ids, clocks, environment and the injectable facts.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

#include "fixture.h"
#include "platform/env.h"
#include "platform/facts.h"
#include "platform/sync.h"
#include "platform/win.h"

using kovratest::ScopedEnv;

namespace {
// Each probe runs on a second thread because the section is recursive, so the owner's own
// TryEnterCriticalSection would succeed. Two enters need two leaves: after the first leave the
// section is still held and the probe must fail again. Joining straight away makes the plain bool
// fit to read without further locking.
TEST(Sync, CriticalSectionIsRecursiveAndExcludesOthers) {
  win::CRITICAL_SECTION cs;
  win::InitializeCriticalSection(&cs);
  win::EnterCriticalSection(&cs);
  win::EnterCriticalSection(&cs);
  bool other = true;
  std::thread([&] { other = win::TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  win::LeaveCriticalSection(&cs);
  std::thread([&] { other = win::TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);  // still held once
  win::LeaveCriticalSection(&cs);
  // The probing thread has to leave what it took, because ownership belongs to the thread and the
  // section is deleted afterwards from the main one.
  std::thread([&] {
    other = win::TryEnterCriticalSection(&cs);
    if (other) win::LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  win::DeleteCriticalSection(&cs);
}

// The increment is a separate read and write on a plain long, so overlapping threads would lose
// updates. Only full exclusion gives exactly 4 * 10000 = 40000.
TEST(Sync, CriticalSectionSerialisesCounters) {
  win::CRITICAL_SECTION cs;
  win::InitializeCriticalSection(&cs);
  long counter = 0;
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 10000; ++i) {
        win::EnterCriticalSection(&cs);
        ++counter;
        win::LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  win::DeleteCriticalSection(&cs);
}

TEST(Sync, Ids) {
  EXPECT_EQ(win::GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(win::GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
  DWORD other = 0;
  std::thread([&] { other = win::GetCurrentThreadId(); }).join();
  EXPECT_NE(other, win::GetCurrentThreadId());
}

TEST(Sync, Clocks) {
  LARGE_INTEGER f{};
  ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
  // At this frequency one counter tick is one nanosecond, which is why a 2 ms sleep is checked
  // below as 2000000 ticks.
  EXPECT_EQ(f.QuadPart, 1000000000LL);
  LARGE_INTEGER a{};
  LARGE_INTEGER b{};
  ASSERT_TRUE(win::QueryPerformanceCounter(&a));
  win::Sleep(2);
  ASSERT_TRUE(win::QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 2000000LL);  // slept at least 2 ms
  EXPECT_FALSE(win::QueryPerformanceCounter(nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  FILETIME ft{};
  // time() reads a coarse clock that can trail the precise one by a tick, so the bounds come from the
  // same clock the file time does.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t before = ts.tv_sec;
  win::GetSystemTimeAsFileTime(&ft);
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t after = ts.tv_sec;
  // A FILETIME counts 100 ns steps since 1601, split into two 32-bit halves. Dividing by 10000000
  // gives seconds, and subtracting 11644473600 moves the origin to 1970: 116444736000000000 ticks
  // come out as Unix second 0.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t unixSeconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
  EXPECT_GE(unixSeconds, before);
  EXPECT_LE(unixSeconds, after);
  // Nothing is asserted here; the call only has to return when given null.
  win::GetSystemTimeAsFileTime(nullptr);
}

TEST(Env, SecureGetenv) {
  ScopedEnv set("KOVRA_TEST_VALUE", "x1");
  ASSERT_NE(win::getEnv("KOVRA_TEST_VALUE"), nullptr);
  EXPECT_STREQ(win::getEnv("KOVRA_TEST_VALUE"), "x1");
  // This second guard for the same name hides the first one. Guards are destroyed in reverse
  // order, so this one goes before the one that set "x1".
  ScopedEnv unset("KOVRA_TEST_VALUE", nullptr);
  EXPECT_EQ(win::getEnv("KOVRA_TEST_VALUE"), nullptr);
  EXPECT_EQ(win::getEnv(nullptr), nullptr);
  EXPECT_EQ(win::getEnv(""), nullptr);
}

// The count is never set back to zero, so a test has to compare it with a value taken beforehand.
int g_hookRuns = 0;
void countingHook() { ++g_hookRuns; }

class FactsTest : public ::testing::Test {
 protected:
  // Captured when the fixture is constructed, before the test body runs, so TearDown can put back
  // whatever facts the body replaced.
  win::Facts saved = win::facts();
  void TearDown() override { win::setFacts(saved); }
};

TEST_F(FactsTest, Defaults) {
  {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // With neither display variable set the session is 0; either one alone makes it 1.
    EXPECT_EQ(win::defaultFacts().sessionId, 0u);
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(win::defaultFacts().sessionId, 1u);
  }
  {
    ScopedEnv display("DISPLAY", ":0");
    EXPECT_EQ(win::defaultFacts().sessionId, 1u);
  }
  const win::Facts f = win::defaultFacts();
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  EXPECT_STREQ(f.processPath, exe);
  EXPECT_TRUE(f.vistaOrLater);
  EXPECT_TRUE(f.win7OrLater);
  EXPECT_STREQ(f.windowStation, "WinSta0");
  EXPECT_STREQ(f.clientName, "");
  EXPECT_EQ(f.protocolType, 0);
}

TEST_F(FactsTest, SetRunsHooksAndAnswersSessionQueries) {
  ASSERT_TRUE(win::addFactsResetHook(&countingHook));
  ASSERT_TRUE(win::addFactsResetHook(&countingHook));  // once only
  const int before = g_hookRuns;
  win::Facts f = win::defaultFacts();
  strcpy(f.processPath, "/opt/host/explorer.exe");
  f.sessionId = 3;
  strcpy(f.clientName, "REMOTE-PC");
  f.protocolType = 2;
  win::setFacts(f);
  EXPECT_EQ(g_hookRuns, before + 1);
  EXPECT_STREQ(win::facts().processPath, "/opt/host/explorer.exe");

  DWORD session = 0;
  ASSERT_TRUE(win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session));
  EXPECT_EQ(session, 3u);
  // The injected session is given for the process's own id; the neighbouring id is refused.
  EXPECT_FALSE(win::ProcessIdToSessionId(win::GetCurrentProcessId() + 1, &session));

  LPSTR buffer = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(win::WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName,
                                               &buffer, &bytes));
  // Nine characters and the terminator.
  EXPECT_EQ(bytes, 10u);
  EXPECT_STREQ(buffer, "REMOTE-PC");
  win::WTSFreeMemory(buffer);
  ASSERT_TRUE(win::WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                               WTSClientProtocolType, &buffer, &bytes));
  // The protocol comes back as a raw 16-bit value, not as text, so the size is asserted before two
  // bytes are copied out.
  ASSERT_EQ(bytes, 2u);
  WORD protocol = 0;
  memcpy(&protocol, buffer, 2);
  EXPECT_EQ(protocol, 2);
  win::WTSFreeMemory(buffer);
  EXPECT_FALSE(win::WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, 4, &buffer, &bytes));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  win::resetFacts();
  // Resetting runs the hook as setting does: one run for each of the two calls.
  EXPECT_EQ(g_hookRuns, before + 2);
  EXPECT_STRNE(win::facts().processPath, "/opt/host/explorer.exe");
}
}  // namespace
