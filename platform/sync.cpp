// Critical sections, sleeping, ids and clocks.
#include "platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/win.h"

namespace win {
// Maps critical sections onto recursive pthread mutexes, and sleeping, ids and clocks onto Linux
// calls. A section must be initialised before it is entered, and its owner must leave it as often
// as it entered before another thread gets in. The two performance counter functions belong
// together: the counter is in nanoseconds, so the frequency is a constant and elapsed seconds are
// the tick difference divided by it.
void InitializeCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&section->mutex, &attr) != 0) abort();
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_lock(&section->mutex); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_destroy(&section->mutex); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // Split because nanosleep rejects a tv_nsec of 1000000000 or more: 1500 ms becomes 1 s and
  // 500000000 ns.
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the remaining time in `left`, so the loop resumes the rest
  // instead of starting the full delay again.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (counter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  counter->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // 1601-01-01 to 1970-01-01 is 11644473600 seconds.
  const uint64_t ticks = (static_cast<uint64_t>(now.tv_sec) + 11644473600ULL) * 10000000ULL +
                         static_cast<uint64_t>(now.tv_nsec) / 100U;
  // FILETIME carries the 64-bit tick count as two 32-bit halves; the cast keeps the low one.
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
}  // namespace win
