// Read-only registry over two hive files in the .reg text format ("Windows Registry Editor Version 5.00").
//
// HKEY_LOCAL_MACHINE: $KOVRA_MACHINE_HIVE, else /etc/kovra/machine.reg, plus the *.reg files of the
// folder beside it named with ".d" for ".reg" (machine.d/), merged in name order, later files overriding.
// HKEY_CURRENT_USER: $KOVRA_USER_HIVE, else $XDG_CONFIG_HOME/kovra/user.reg (when absolute), else
// $HOME/.config/kovra/user.reg. A missing file is an empty hive; a file that cannot be read, is not a
// regular file, is owned by neither root nor the effective uid, or is writable by group or others, is
// skipped. A section whose key path is deeper than 512 levels below the root is skipped with a notice
// (setRegistryNoticeSink). Key and value names compare ASCII case-insensitively. Every open sees the files as they are
// now: the parsed snapshot is reused only while each file's device, inode, size and mtime (ns) and the
// drop-in folder's mtime are unchanged. An open key keeps the snapshot it was opened on.
//
// All functions return a Win32 code (ERROR_SUCCESS 0 on success) and do not touch the last error.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kovra/win32.h"

namespace win {
// Open `subKey` (null or "" is the key itself) below a root (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER) or
// an open key. `options` and KEY_WOW64_* are ignored. 0 and *result set; ERROR_ACCESS_DENIED (5) when
// `samDesired` asks for any write right (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE,
// WRITE_DAC, WRITE_OWNER, GENERIC_WRITE, GENERIC_ALL); ERROR_FILE_NOT_FOUND (2) for a missing key or
// another root; ERROR_INVALID_HANDLE (6) for a bad key; ERROR_INVALID_PARAMETER (87) for a null result;
// ERROR_NOT_ENOUGH_MEMORY (8). On failure *result (when not null) is set to null.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, DWORD samDesired, HKEY* result);
// The same with a UTF-16 key name (an invalid sequence gives 2).
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, DWORD samDesired, HKEY* result);

// Read a value (null or "" name is the unnamed value "@"). REG_SZ comes as UTF-8 with its NUL from the
// A call and as UTF-16 with its NUL from the W call; REG_DWORD as 4 bytes little-endian; REG_BINARY as is.
// `type` (when not null) receives the type and `dataSize` the size in bytes whenever the value exists.
// Null `data` gives 0 with size and type; *dataSize smaller than the value gives ERROR_MORE_DATA (234)
// and the size, nothing copied; a missing value 2; bad key 6; `reserved` not null, or `data` without
// `dataSize`, 87.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);

// The name of subkey `index` (subkeys in case-insensitive name order). *nameChars holds the buffer's
// capacity in characters on entry and the name's length without NUL on success. ERROR_NO_MORE_ITEMS
// (259) past the last one; ERROR_MORE_DATA (234) when the name and its NUL do not fit (nothing copied);
// 6 bad key; 87 for null name/nameChars or non-null reserved. `className` gets "" and `lastWriteTime`
// zero when given.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                   LPSTR className, LPDWORD classChars, FILETIME* lastWriteTime);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                   LPWSTR className, LPDWORD classChars, FILETIME* lastWriteTime);

// Close a key from RegOpenKeyEx*: 0; a root key: 0 (nothing to do); null or unknown: 6.
LONG RegCloseKey(HKEY key);

// Where notices about skipped hive content go (a section whose key path is deeper than 512 levels): the
// hive file's path and the notice. The default sink writes one line to stderr; null restores it. Returns
// the sink that was set. The sink runs while the hive is being read and must not call the registry.
using RegistryNoticeSink = void (*)(const char* hivePath, const char* text);
RegistryNoticeSink setRegistryNoticeSink(RegistryNoticeSink sink);

// Test support: how many hive files have been parsed since the process started.
uint64_t registryParseCount();

// Test and fuzzing support: a key handle on a snapshot of its own, parsed from `text` as the content of
// one HKEY_LOCAL_MACHINE hive file is (no file is read, the parse count does not change). The Reg*
// functions serve it like a key opened on that root; RegCloseKey drops it; its notices name the hive
// "(text)". ERROR_INVALID_PARAMETER for a null result, or a null text with a length;
// ERROR_NOT_ENOUGH_MEMORY.
LONG registryOpenText(const char* text, size_t length, HKEY* result);
}  // namespace win
