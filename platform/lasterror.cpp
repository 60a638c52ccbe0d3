// Per-thread last error of the stand-ins.
#include <cerrno>

#include "platform/win.h"

namespace win {
namespace {
// Trivially destructible, so it never pins a shared library.
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
}  // namespace win
