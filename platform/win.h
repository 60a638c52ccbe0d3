// Linux stand-ins for the Windows services the system calls, by their Windows names (namespace win).
// Types and codes come from include/kovra/win32.h. Each service has its own header beside this one;
// this header includes them all.
#pragma once
#include "kovra/win32.h"

namespace win {
DWORD GetLastError();
void SetLastError(DWORD code);
}  // namespace win
