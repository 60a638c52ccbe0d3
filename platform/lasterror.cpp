// Per-thread last error of the stand-ins, and the errno map.
#include <cerrno>

#include "platform/win.h"

namespace win {
namespace {
// Trivially destructible, so it never pins a shared library; initial-exec so that a fault handler can
// read it without the dynamic TLS allocator.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

DWORD win32FromErrno(int error, bool folder) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    default:
      return ERROR_GEN_FAILURE;
  }
}

void setLastErrorFromErrno(int error, bool folder) { SetLastError(win32FromErrno(error, folder)); }
}  // namespace win
