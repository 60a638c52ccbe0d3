// UTF-8 and UTF-16 conversions of the stand-ins (names and texts crossing the W entries).
#pragma once
#include <cstddef>
#include <string>

#include "kovra/win32.h"
#include "platform/secure_buffer.h"

namespace win {
// Decode one code point of UTF-8 at text[*pos] and advance *pos past it; false for an invalid sequence
// (overlong forms, surrogates, values above U+10FFFF, a sequence cut short by `length`).
bool utf8DecodeOne(const unsigned char* text, size_t length, size_t* pos, char32_t* out);
// The UTF-8 form of one code point up to U+10FFFF (not a surrogate): the number of bytes written, 1 to 4.
size_t utf8EncodeOne(char32_t cp, unsigned char out[4]);
// Convert a NUL-terminated UTF-16 text to UTF-8. false for null, an unpaired surrogate, or a text
// longer than `maxUnits` code units (the output is then left empty).
bool utf16ToUtf8(const WCHAR* text, std::string* out, size_t maxUnits = 65535);
// Convert UTF-8 bytes to UTF-16 (no NUL added). false for an invalid sequence (overlong forms,
// surrogates, values above U+10FFFF, truncated sequences).
bool utf8ToUtf16(const char* text, size_t length, std::u16string* out);
// The same into a buffer that is wiped when released (secret text). Writes straight into `out`, whose
// capacity is kept: reserve length + 1 units first and appending a NUL does not move the text.
bool utf8ToUtf16(const char* text, size_t length, SecureUtf16* out);
// Whether bytes are valid UTF-8 by the same rules.
bool utf8Valid(const char* text, size_t length);
}  // namespace win
