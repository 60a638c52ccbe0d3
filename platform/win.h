// Linux stand-ins for the Windows services the system calls, by their Windows names (namespace win).
// Types and codes come from include/kovra/win32.h. Each service has its own header beside this one;
// this header includes them all.
#pragma once
#include "kovra/win32.h"

namespace win {
// The calling thread's last error (0 until a stand-in sets one). Every stand-in that fails sets it.
DWORD GetLastError();
void SetLastError(DWORD code);

// The Win32 code for an errno value: ENOENT 2, EACCES/EPERM 5, EEXIST 80 (183 when `folder`),
// anything else 31 (ERROR_GEN_FAILURE).
DWORD win32FromErrno(int error, bool folder = false);
// SetLastError(win32FromErrno(error, folder)).
void setLastErrorFromErrno(int error, bool folder = false);
}  // namespace win

#include "platform/crash.h"
#include "platform/env.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "platform/sync.h"
