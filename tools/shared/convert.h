// Byte reversal and text conversion between the ANSI code page and wide characters. Only the
// management tool uses these. On this platform the ANSI code page is the multibyte encoding of the
// current locale (LC_CTYPE) and wide text is UTF-16.
//
// Not re-entrant: each conversion returns a static buffer that the next call of the same routine
// overwrites; copy the result before converting a second text.
#pragma once

#include <cstdint>

#include "kovra/win32.h"

inline constexpr uint32_t ANSI_BUFFER_CHARS = 2048;
inline constexpr uint32_t WIDE_BUFFER_CHARS = 4096;

// Reverses the order of count bytes in place (big-endian integer to the little-endian order of the
// platform's key blobs). A count of 0 or 1 leaves the buffer as it is.
void ReverseBytes(uint8_t* buffer, uint32_t count);

// Converts a terminated wide text into the static 2048-byte buffer and returns it. A character the
// code page cannot hold becomes "?"; a text that does not fit is cut after the last whole
// character that fits; the result is always terminated. A null text gives "".
char* WideToAnsi(const WCHAR* wide);

// Converts a terminated ANSI text into the static 4096-character buffer and returns it. A byte
// sequence that is not valid in the code page becomes U+FFFD; a text that does not fit is cut after
// the last whole character that fits; the result is always terminated. A null text gives "".
WCHAR* AnsiToWide(const char* ansi);
