// Crash reports: the text dump writer, the fault handlers and the guard that names the current entry.
//
// Attach calls installFaultHandlers(); from then on SIGSEGV, SIGBUS, SIGFPE and SIGILL reach our
// SA_SIGINFO handler. Inside a FaultGuard (a guarded interface entry) the handler calls the fault filter
// (set by the tool layer to its exception report, which ends the process with _exit(255)); outside a
// guard, or when no filter is set or the filter returns, the disposition that was installed before
// ours runs (a handler is called, SIG_DFL/SIG_IGN are reinstated and the signal delivered again).
// A full detach calls restoreFaultHandlers().
#pragma once
#include <cstddef>

#include "kovra/win32.h"

namespace win {
// What is known about a fault (the stand-in's exception pointers).
struct FaultInfo {
  int signal;           // the signal number; 0 for a C++ exception or an assertion
  int code;             // si_code (0 without a signal)
  const void* address;  // si_addr (null without a signal)
  const void* context;  // the signal's ucontext_t, or null
  DWORD threadId;       // the faulting thread (GetCurrentThreadId)
};

// The filter for a fault inside a guarded entry. It runs in the signal handler: only
// async-signal-safe calls (openPrivateFile, writeDump, formatSignalSafe, MessageBoxA's default sink,
// write, _exit). It is expected not to return.
using FaultFilter = void (*)(const FaultInfo* info, const char* entryName);
// Set the filter (null: faults in guarded entries go to the previous disposition too); returns the
// previous filter. Read atomically.
FaultFilter setFaultFilter(FaultFilter filter);
FaultFilter faultFilter();

// Names the current entry for its lifetime (thread-local, trivially destructible, nesting restores the
// outer name). `entryName` must outlive the guard (a string literal).
class FaultGuard {
 public:
  explicit FaultGuard(const char* entryName);
  ~FaultGuard();
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;

 private:
  const char* previous_;
};
// The calling thread's current guarded entry, or null outside any guard.
const char* currentGuardedEntry();

// Install the handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL, keeping the previous dispositions, and
// warm up backtrace(). true when installed (also when already installed: nothing changes); false and
// the last error when a sigaction failed (what was installed is then restored).
bool installFaultHandlers();
// Put the previous dispositions back (nothing when not installed).
void restoreFaultHandlers();
// Call backtrace() once so that its lazy loading does not happen inside a signal handler.
void warmUpBacktrace();

// Write the text dump to `fd`: process and thread id, the entry name (if any), signal, code and address
// (when `info` has a signal), the registers (from info->context, else from getcontext here), the
// backtrace and /proc/self/maps. Async-signal-safe (after warmUpBacktrace). `info` may be null (an
// assertion: registers and backtrace of the caller). false when fd < 0 or a write failed.
bool writeDump(int fd, const FaultInfo* info, const char* entryName);

// A small async-signal-safe snprintf: %d %i %u %x %X with the l, ll and z sizes, %s %c %p %%, an optional
// '0' or '-' flag and a width (e.g. %08lx, %-6s). Always NUL-terminates when capacity > 0; returns the
// length written (cut at capacity - 1). Unknown conversions are copied as they are.
size_t formatSignalSafe(char* out, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace win
