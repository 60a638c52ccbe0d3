// Modules over the dynamic linker: by absolute path, and system libraries by bare soname.
#include "platform/module.h"
#include "platform/sysmodule.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/facts.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace win {
namespace {
// Maps Win32 module calls onto dlopen, dlsym and dlclose, with the linker's link map serving as
// the module handle. A non-null handle passes through resolve first, which turns a handle or a
// load base into the link map of a loaded object, so an unknown value ends in an error. The Load
// functions take a reference that FreeLibrary gives back, while GetModuleHandleA leaves the count
// as it was. Failures set the last error; moduleFolderOf only returns false.
link_map* mainMap() {
  void* self = dlopen(nullptr, RTLD_NOW);
  link_map* map = nullptr;
  if (self != nullptr) {
    dlinfo(self, RTLD_DI_LINKMAP, &map);
    // The main program is never unloaded, so its map stays valid after this reference is dropped.
    dlclose(self);
  }
  return map;
}

// The loaded object an HMODULE names (a dlopen handle, which is its link map, or its load base), or null.
link_map* resolve(HMODULE module) {
  if (module == nullptr) return nullptr;
  void* p = module;
  Dl_info info{};
  link_map* map = nullptr;
  // dladdr1 succeeds for an address anywhere inside an object, so the base must equal `p`;
  // otherwise a pointer into a module's code would pass as its handle.
  if (dladdr1(p, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && info.dli_fbase == p &&
      map != nullptr) {
    return map;
  }
  // The main program heads the linker's list, so this walk starts there. `p` is only compared, not
  // dereferenced, so a stale handle gives null instead of a bad read.
  for (link_map* m = mainMap(); m != nullptr; m = m->l_next) {
    if (static_cast<void*>(m) == p) return m;
  }
  return nullptr;
}

bool isMain(const link_map* map) { return map->l_name == nullptr || map->l_name[0] == '\0'; }

// A new reference to a loaded object (with `extra` flags such as RTLD_NODELETE), or null.
void* reference(const link_map* map, int extra) {
  // The main program has no name to open, hence the null form. RTLD_NOLOAD keeps a named object
  // from being loaded afresh if it has gone meanwhile.
  return isMain(map) ? dlopen(nullptr, RTLD_NOW | extra) : dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | extra);
}
}  // namespace

namespace {
// dlopen with the module error on failure.
HMODULE openModule(const char* fileName) {
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the module's symbols from resolving references in objects loaded later.
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return static_cast<HMODULE>(handle);
}
}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || fileName[0] != '/') {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return openModule(fileName);
}

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (file != nullptr || flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A bare soname goes through the system loader's own search; anything with a folder is refused.
  if (fileName == nullptr || fileName[0] == '\0' || std::strchr(fileName, '/') != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return openModule(fileName);
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  std::string name;
  if (!utf16ToUtf8(fileName, &name, PATH_MAX)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return LoadLibraryA(name.c_str());
}

BOOL FreeLibrary(HMODULE module) {
  link_map* map = resolve(module);
  // dlclose gets the resolved map, not the caller's value, because a load base is not a handle
  // dlclose accepts.
  if (map == nullptr || dlclose(map) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  link_map* map = resolve(module);
  if (map == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(map, name);
  // The test is on the pointer alone, so a symbol whose value is null also counts as missing.
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR name) {
  void* handle = name == nullptr ? dlopen(nullptr, RTLD_NOW) : dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The object stays loaded through the reference it already had; this call takes none.
  dlclose(handle);
  return static_cast<HMODULE>(handle);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  const bool pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
  const bool unchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
  if (module == nullptr || (flags & ~known) != 0 || (pin && unchanged)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  link_map* map = nullptr;
  // Here `name` is an address and is not read as a string.
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    Dl_info info{};
    if (name == nullptr ||
        dladdr1(name, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
  } else {
    void* handle = name == nullptr ? dlopen(nullptr, RTLD_NOW) : dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    dlinfo(handle, RTLD_DI_LINKMAP, &map);
    // Drops the lookup's own reference, so both branches reach the code below with a map and no
    // reference held.
    dlclose(handle);
    if (map == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
  }
  // RTLD_NODELETE stays with the object, so a pinned module survives later FreeLibrary calls.
  void* handle = reference(map, pin ? RTLD_NODELETE : 0);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // The handle is still returned, but it stays valid only while someone else holds the module.
  if (unchanged) dlclose(handle);
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* path;
  if (module == nullptr) {
    path = facts().processPath;
  } else {
    const link_map* map = resolve(module);
    if (map == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    path = isMain(map) ? facts().processPath : map->l_name;
  }
  const size_t n = strlen(path);
  // For a 9-character path, size 9 copies 8 characters plus NUL and returns 9, equal to size; size
  // 10 copies it whole and also returns 9, now below size. Callers detect a cut by comparing the
  // result with size.
  if (n >= size) {
    memcpy(fileName, path, size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(fileName, path, n + 1);
  return static_cast<DWORD>(n);
}

bool moduleFolderOf(const void* address, char* out, size_t capacity) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr || out == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return false;
  }
  // Unlike GetModuleFileNameA, this does not consult facts(), so a process path set there has no
  // effect here.
  const char* file = isMain(map) ? "/proc/self/exe" : map->l_name;
  char* real = realpath(file, nullptr);
  if (real == nullptr) return false;
  char* slash = strrchr(real, '/');
  bool ok = false;
  if (slash != nullptr) {
    // "/opt/a.so" becomes "/opt", but "/a.so" must keep its slash or the result would be empty.
    if (slash == real) slash[1] = '\0';  // a file in "/"
    else *slash = '\0';
    const size_t n = strlen(real);
    if (n < capacity) {
      memcpy(out, real, n + 1);
      ok = true;
    }
  }
  free(real);
  return ok;
}
}  // namespace win
