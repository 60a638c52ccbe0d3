// Locks, sleeping, thread and process ids, performance counter and system time.
#pragma once
#include <pthread.h>

#include "kovra/win32.h"

namespace win {
// A recursive mutex, as every Windows critical section is.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// Initialise a recursive mutex. Never fails (aborts only if the system cannot create a mutex at all).
void InitializeCriticalSection(CRITICAL_SECTION* section);
// Take the section (waits; the owning thread may take it again and must leave as often).
void EnterCriticalSection(CRITICAL_SECTION* section);
// TRUE when the section was taken without waiting, else FALSE.
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
// Destroy an initialised section that nobody holds.
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Sleep at least `milliseconds` (0 yields the processor).
void Sleep(DWORD milliseconds);
// The kernel thread id (gettid) / the process id.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// A monotonic counter in nanoseconds; the frequency is therefore 1000000000. Both return TRUE;
// a null argument gives FALSE and ERROR_INVALID_PARAMETER (87).
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// The current UTC time in 100 ns units since 1601-01-01 (the real-time clock). Null is ignored.
void GetSystemTimeAsFileTime(FILETIME* time);
}  // namespace win
