// Modules: dlopen/dlsym by absolute path only.
//
// An HMODULE is the dynamic linker's handle of a loaded object. Where an HMODULE is taken, the load
// base address of an object (dladdr's dli_fbase, as DllMain receives it) is accepted as well.
#pragma once
#include <cstddef>

#include "kovra/win32.h"

namespace win {
// Load a module by absolute path (dlopen RTLD_NOW|RTLD_LOCAL). A relative name, null or a failing
// dlopen give null and ERROR_MOD_NOT_FOUND (126). Each success takes one reference (FreeLibrary drops it).
HMODULE LoadLibraryA(LPCSTR fileName);
// The same with a UTF-16 path (an invalid sequence gives null and 126).
HMODULE LoadLibraryW(LPCWSTR fileName);
// Drop one reference. FALSE and ERROR_INVALID_HANDLE (6) for null or an unknown handle.
BOOL FreeLibrary(HMODULE module);
// dlsym of `name` in the module. Null and ERROR_PROC_NOT_FOUND (127) when missing; null and 6 for a null
// or unknown module; 127 for a null name.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// A module already loaded under `name` (dlopen(name, RTLD_NOLOAD); a relative name is matched by the
// dynamic linker against the loaded objects' names), without taking a reference; null gives the main
// program. Null and 126 when it is not loaded.
HMODULE GetModuleHandleA(LPCSTR name);
// Flags: GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS (`name` is an address inside the module),
// GET_MODULE_HANDLE_EX_FLAG_PIN (the module stays loaded until the process ends, RTLD_NODELETE),
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT (no reference taken; not with PIN). Without PIN or
// UNCHANGED_REFCOUNT a reference is taken. TRUE and *module set; FALSE with *module null and 126 when
// nothing is found, 87 for a null `module` or PIN together with UNCHANGED_REFCOUNT.
BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);
// The module's file path (null: the process's path from facts(), /proc/self/exe by default), copied
// with its NUL. Returns the length without NUL; when it does not fit, the path is cut to size - 1
// characters and terminated, the result is `size` and the last error ERROR_INSUFFICIENT_BUFFER (122).
// 0 and 6 for an unknown module, 0 and 87 for a null buffer or size 0.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// The realpath of the folder of the file holding `address` (dladdr; the main program's file is
// /proc/self/exe). true and `out` set (NUL-terminated, no trailing '/' except for "/"); false when the
// address is in no loaded file, the path cannot be resolved or does not fit `capacity`.
bool moduleFolderOf(const void* address, char* out, size_t capacity);
}  // namespace win
