// Shared-library entry: the constructor and destructor stand for process attach and detach.
// Compiled only into libkovramd.so, so that test programs never attach by themselves.
#include <dlfcn.h>

#include <cstring>

#include "tool/tool.h"

namespace {
__attribute__((constructor)) void libraryLoaded() {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  HMODULE base = nullptr;
  if (dladdr(reinterpret_cast<void*>(&libraryLoaded), &info) != 0) base = static_cast<HMODULE>(info.dli_fbase);
  DllMain(base, DLL_PROCESS_ATTACH, nullptr);
}

// The library is linked with -z nodelete: this runs only when the process ends, so it only marks the
// process as detaching (a non-null reserved argument) and releases nothing.
__attribute__((destructor)) void libraryUnloaded() {
  static int processEnding = 1;
  DllMain(toolModuleHandle(), DLL_PROCESS_DETACH, &processEnding);
}
}  // namespace
