// Clocks and the host process's name.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "platform/facts.h"
#include "platform/sync.h"
#include "tool/tool.h"

namespace {
// Supplies monotonic milliseconds, Unix time in milliseconds, seconds and days, and the host
// process's bare name. The wall-clock functions build on toolTimeMs. Tests can replace the tick
// source and the day number through atomics that are read on each call.
std::atomic<int64_t> g_frequency{0};
// Tests may replace the monotonic clock (toolTestSetTickSource); null: the performance counter.
std::atomic<int64_t (*)()> g_tickSource{nullptr};
// 100 ns units from 1601-01-01, where FILETIME starts, to 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
}  // namespace

void toolTestSetTickSource(int64_t (*source)()) { g_tickSource.store(source); }

int64_t toolTickMs() {
  if (int64_t (*source)() = g_tickSource.load()) return source();
  int64_t frequency = g_frequency.load();
  if (frequency <= 0) {
    LARGE_INTEGER f;
    if (!win::QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return 0;
    frequency = f.QuadPart;
    g_frequency.store(frequency);
  }
  LARGE_INTEGER count;
  if (!win::QueryPerformanceCounter(&count)) return 0;
  // count x 1000 / frequency without overflowing for long uptimes.
  int64_t c = count.QuadPart;
  // With frequency 10000000 and count 25000000: 2 x 1000 + 5000000 x 1000 / 10000000 = 2500 ms.
  return (c / frequency) * 1000 + (c % frequency) * 1000 / frequency;
}

int64_t toolTimeMs() {
  FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  int64_t t = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (t - kUnixEpochAsFileTime) / 10000;
}

int64_t toolTimeSec() { return toolTimeMs() / 1000; }

namespace {
std::atomic<int32_t> g_dayForTest{-1};
}

int32_t toolDayNumber() {
  const int32_t fixed = g_dayForTest.load();
  if (fixed >= 0) return fixed;
  const int64_t seconds = toolTimeSec();
  // Rounds down before 1970 too: second -1 gives -86400 / 86400 = -1, where plain division would
  // give day 0.
  return static_cast<int32_t>(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400);
}

void toolSetDayNumberForTest(int32_t day) { g_dayForTest.store(day < 0 ? -1 : day); }

void toolGetProcessName(char buffer[260]) {
  const char* path = win::facts().processPath;
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t len = strnlen(base, 259);
  std::memcpy(buffer, base, len);
  buffer[len] = '\0';
  // The length test keeps a name that consists of ".exe" alone from becoming empty.
  if (len > 4 && strcasecmp(buffer + len - 4, ".exe") == 0) buffer[len - 4] = '\0';
}

bool toolIsProcess(const char* name) {
  if (!name) return false;
  char own[260];
  toolGetProcessName(own);
  return strcasecmp(own, name) == 0;
}
