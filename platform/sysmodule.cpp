// System libraries by bare soname.
#include "platform/sysmodule.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/win.h"

namespace win {

// Checks the arguments, then passes a bare library name to dlopen and reports failures through the
// thread's last error.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (file != nullptr || flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // dlopen takes a name with a slash as a path, and null as the main program.
  if (fileName == nullptr || fileName[0] == '\0' || std::strchr(fileName, '/') != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(handle);
}

}  // namespace win
