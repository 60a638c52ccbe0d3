// Small text routines: bounded formatting, UTF-8 and UTF-16 conversion, UTF-8 counting.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/utf16.h"
#include "tool/tool.h"

// Formats, compares, converts and counts text in buffers the caller supplies. Conversions pass
// through toolConvert, which checks the sizes and picks the direction, while the wrappers turn
// characters and terminators into byte counts for it. With a null output the converters only
// measure, and toolUtf8ToWideAlloc relies on this to size its block before filling it. A
// conversion reports failure as 0. Counting and indexing use a separate, more lenient decoder.
int toolFormat(char* out, int capacity, const char* format, ...) {
  if (!out || capacity <= 0) return 0;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out, static_cast<size_t>(capacity), format, args);
  va_end(args);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would need. With capacity 8 and a 12-character
  // result, 7 characters are stored and 7 is returned.
  return n < capacity ? n : capacity - 1;
}

int toolStrnlen(const char* buf, int max) {
  int i = 0;
  while (i < max && buf[i] != '\0') ++i;
  return i;
}

// Folds only ASCII letters, so other bytes compare by value. A NUL does not end the comparison,
// and n of 0 or less counts as equal.
int toolMemicmp(const void* a, const void* b, int n) {
  auto* pa = static_cast<const unsigned char*>(a);
  auto* pb = static_cast<const unsigned char*>(b);
  for (int i = 0; i < n; ++i) {
    int ca = pa[i], cb = pb[i];
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca - cb;
  }
  return 0;
}

void toolReverseBytes(void* buf, int len) {
  auto* p = static_cast<unsigned char*>(buf);
  for (int i = 0, j = len - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

namespace {
int utf8ToUtf16(const unsigned char* in, int inBytes, WCHAR* out, int outCapacityBytes) {
  int outUnits = 0;
  // The capacity is given in bytes and rounded down to whole units, so an odd last byte stays
  // unused.
  int capUnits = out ? outCapacityBytes / 2 : 0;
  for (size_t i = 0; i < static_cast<size_t>(inBytes);) {
    char32_t cp;
    if (!win::utf8DecodeOne(in, static_cast<size_t>(inBytes), &i, &cp)) return 0;
    int units = cp >= 0x10000 ? 2 : 1;
    if (out) {
      // Checked before both halves of a pair, so a surrogate pair is never split. Units stored
      // earlier remain in the buffer when 0 is returned.
      if (outUnits + units > capUnits) return 0;
      if (units == 2) {
        cp -= 0x10000;
        // For U+1F600 the remainder is 0xF600: the upper bits 0x3D give 0xD83D and the lower ten
        // bits 0x200 give 0xDE00.
        out[outUnits] = static_cast<WCHAR>(0xD800 + (cp >> 10));
        out[outUnits + 1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
      } else {
        out[outUnits] = static_cast<WCHAR>(cp);
      }
    }
    outUnits += units;
    // Keeps the doubled byte count returned at the end within an int.
    if (outUnits > 0x3FFFFFFF) return 0;
  }
  return outUnits * 2;
}

int utf16ToUtf8(const WCHAR* in, int inUnits, unsigned char* out, int outCapacity) {
  int pos = 0;
  for (int i = 0; i < inUnits; ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by a low one; an unpaired half of either kind fails the
      // whole conversion.
      if (i + 1 >= inUnits) return 0;
      uint32_t lo = in[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return 0;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return 0;
    }
    unsigned char bytes[4];
    int n = static_cast<int>(win::utf8EncodeOne(cp, bytes));
    if (out) {
      if (pos + n > outCapacity) return 0;
      std::memcpy(out + pos, bytes, static_cast<size_t>(n));
    }
    pos += n;
    if (pos > 0x3FFFFFFF) return 0;
  }
  return pos;
}

// Lenient decoding of the counting routines: lead bytes of one to six bytes, continuation bytes checked.
int decodeCounting(const unsigned char* s, int left, uint32_t* cp) {
  unsigned char c = s[0];
  int n;
  uint32_t v;
  if (c < 0x80) n = 1, v = c;
  else if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07;
  else if ((c & 0xFC) == 0xF8) n = 5, v = c & 0x03;
  else if ((c & 0xFE) == 0xFC) n = 6, v = c & 0x01;
  else return 0;
  // Tested before the loop so that no continuation byte is read beyond the bytes left.
  if (n > left) return 0;
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. Overlong
    // forms are not rejected here.
    v = (v << 6) | (s[i] & 0x3F);
  }
  *cp = v;
  return n;
}
}  // namespace

int toolConvert(int32_t code, const void* in, int inBytes, void* out, int outCapacityBytes) {
  if (!in || inBytes < 0 || (out && outCapacityBytes < 0)) return 0;
  switch (code) {
    case CONV_UTF8_TO_UTF16:
      return utf8ToUtf16(static_cast<const unsigned char*>(in), inBytes, static_cast<WCHAR*>(out),
                         outCapacityBytes);
    case CONV_UTF16_TO_ANSI:
      if (inBytes % 2 != 0) return 0;
      return utf16ToUtf8(static_cast<const WCHAR*>(in), inBytes / 2, static_cast<unsigned char*>(out),
                         outCapacityBytes);
    default:
      return 0;
  }
}

int toolUtf8ToWide(WCHAR* out, int capacity, const char* text, int len) {
  if (!text || capacity < 0) return 0;
  // A negative length takes the terminator along, so it is converted and counted in the result.
  // With an explicit length, the output is terminated only if the input bytes include the NUL.
  int bytes = len < 0 ? static_cast<int>(std::strlen(text)) + 1 : len;
  if (bytes == 0) return 0;
  int capBytes = capacity > 0x3FFFFFFF ? 0x7FFFFFFE : capacity * 2;
  return toolConvert(CONV_UTF8_TO_UTF16, text, bytes, out, out ? capBytes : 0) / 2;
}

WCHAR* toolUtf8ToWideAlloc(const char* text) {
  if (!text) return nullptr;
  size_t len = std::strlen(text) + 1;
  // A UTF-8 byte yields at most one UTF-16 unit, so this bound keeps the byte size needed within
  // an int.
  if (len > 0x1FFFFFFF) return nullptr;
  int need = toolConvert(CONV_UTF8_TO_UTF16, text, static_cast<int>(len), nullptr, 0);
  if (need <= 0) return nullptr;
  auto* out = static_cast<WCHAR*>(toolAlloc(need));
  if (!out) return nullptr;
  if (toolConvert(CONV_UTF8_TO_UTF16, text, static_cast<int>(len), out, need) != need) {
    toolFree(out);
    return nullptr;
  }
  return out;
}

int toolWideToAnsi(char out[256], const WCHAR* text) {
  if (!out || !text) return 0;
  int units = 0;
  while (text[units] != 0) {
    if (++units > 0x3FFFFFFE) return 0;
  }
  // The terminator is converted too, so text plus NUL must fit in 256 bytes; otherwise the result
  // is 0.
  return toolConvert(CONV_UTF16_TO_ANSI, text, (units + 1) * 2, out, 256);
}

int toolUtf8Length(const char* buf, int len) {
  if (!buf) return 0;
  auto* s = reinterpret_cast<const unsigned char*>(buf);
  int count = 0;
  for (int i = 0; i < len;) {
    uint32_t cp;
    int used = decodeCounting(s + i, len - i, &cp);
    // Malformed input ends the count, and the characters before it are still returned. A NUL
    // inside len counts as a character.
    if (used == 0) break;
    i += used;
    ++count;
  }
  return count;
}

uint32_t toolUtf8CharAt(const char* buf, int n) {
  if (!buf || n < 0) return 0;
  auto* s = reinterpret_cast<const unsigned char*>(buf);
  // The text ends at its NUL: a NUL is never a continuation byte, so no sequence reads past it.
  int i = 0;
  for (int k = 0;; ++k) {
    if (s[i] == 0) return 0;
    uint32_t cp;
    int left = 0;
    while (left < 6 && s[i + left] != 0) ++left;
    // The window is at most six bytes, the longest sequence the decoder accepts, and stops before
    // the NUL. The sequences ahead of index n must decode as well, or the answer is 0.
    int used = decodeCounting(s + i, left, &cp);
    if (used == 0) return 0;
    if (k == n) return cp;
    i += used;
  }
}
