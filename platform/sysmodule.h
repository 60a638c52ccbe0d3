// Loading a system library by its bare name, the one exception to loading by absolute path.
#pragma once
#include "kovra/win32.h"

namespace win {
// Only `LOAD_LIBRARY_SEARCH_SYSTEM32` with a null file handle: `fileName` is a bare soname (no
// "/"), loaded RTLD_NOW | RTLD_LOCAL through the system loader's own search. Null and
// ERROR_MOD_NOT_FOUND (126) when it is not found or the name holds a "/"; null and
// ERROR_INVALID_PARAMETER (87) for other flags. The handle works with GetProcAddress and FreeLibrary.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
}  // namespace win
