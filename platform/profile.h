// Profile (INI) files, read-only: GetPrivateProfileStringA over a text file of "[section]" headers
// and "key=value" lines.
#pragma once
#include "kovra/win32.h"

namespace win {
// Copies the value of `key` in `section` of `fileName` (a path as given, relative to the current
// directory) into `out`, cut to size - 1 characters and terminated, and returns the characters
// copied. Section and key names compare ASCII case-insensitively, the first match counts; lines
// starting with ";" are comments; names and values are trimmed of blanks and tabs, and a value in
// matching double quotes loses them. A missing file, section or key gives `defaultValue` (null: "")
// the same way. Enumerations (null section or key) are not served: they give the default. 0 with
// nothing written for a null `out` or size 0. The file is read whole, up to 1 MiB; a longer or
// unreadable file counts as missing.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size,
                               LPCSTR fileName);
}  // namespace win
