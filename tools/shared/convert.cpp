// Byte reversal and ANSI / wide text conversion of the management tool.
#include "convert.h"

#include <climits>
#include <cstring>
#include <cuchar>

namespace {
char s_ansi[ANSI_BUFFER_CHARS];
WCHAR s_wide[WIDE_BUFFER_CHARS];

constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

void ReverseBytes(uint8_t* buffer, uint32_t count) {
  // Without the count test, a count of 0 would make j wrap to 4294967295. With an odd count the
  // middle byte stays in place.
  if (buffer == nullptr || count < 2) return;
  for (uint32_t i = 0, j = count - 1; i < j; ++i, --j) {
    uint8_t t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
}

char* WideToAnsi(const WCHAR* wide) {
  size_t out = 0;
  if (wide != nullptr) {
    std::mbstate_t state{};
    for (size_t i = 0; wide[i] != 0; ++i) {
      char32_t code = wide[i];
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // look-ahead reads the terminator at worst.
      if (code >= 0xD800 && code <= 0xDBFF && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
        ++i;
      } else if (code >= 0xD800 && code <= 0xDFFF) {
        code = kReplacement;  // lone surrogate
      }
      char piece[MB_LEN_MAX];
      size_t n = std::c32rtomb(piece, code, &state);
      if (n == static_cast<size_t>(-1)) {
        // The conversion state is unspecified after an error, so it starts afresh.
        state = std::mbstate_t{};
        piece[0] = '?';
        n = 1;
      }
      // Tested before the copy, so a multibyte character is never split and one byte remains for
      // the terminator.
      if (out + n > ANSI_BUFFER_CHARS - 1) break;
      std::memcpy(s_ansi + out, piece, n);
      out += n;
    }
  }
  s_ansi[out] = '\0';
  return s_ansi;
}

WCHAR* AnsiToWide(const char* ansi) {
  size_t out = 0;
  if (ansi != nullptr) {
    std::mbstate_t state{};
    const char* p = ansi;
    size_t left = std::strlen(ansi);
    while (left > 0) {
      char32_t code = 0;
      size_t n = std::mbrtoc32(&code, p, left, &state);
      if (n == 0) break;
      // The error results (size_t)-1 and (size_t)-2 are huge, so this one test catches both
      // invalid and incomplete sequences.
      if (n > left) {
        // Not valid in the code page, or cut short at the end: one replacement per bad byte.
        state = std::mbstate_t{};
        code = kReplacement;
        n = 1;
      }
      size_t units = code > 0xFFFF ? 2 : 1;
      if (out + units > WIDE_BUFFER_CHARS - 1) break;
      // Splits into a surrogate pair: 0x1F600 leaves v = 0xF600, giving D83D and DE00.
      if (units == 2) {
        char32_t v = code - 0x10000;
        s_wide[out++] = static_cast<WCHAR>(0xD800 + (v >> 10));
        s_wide[out++] = static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
      } else {
        s_wide[out++] = static_cast<WCHAR>(code);
      }
      p += n;
      left -= n;
    }
  }
  s_wide[out] = 0;
  return s_wide;
}
