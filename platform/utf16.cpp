// UTF-8 and UTF-16 conversions.
#include "platform/utf16.h"

namespace win {
// Converts between UTF-8 and UTF-16 one code point at a time. The UTF-16 decoders and the validity
// check both loop over utf8DecodeOne, so they accept the same input. That function reads the lead
// byte before any length check, so callers must keep *pos below length; it moves *pos only on
// success.
bool utf8DecodeOne(const unsigned char* text, size_t length, size_t* pos, char32_t* out) {
  const unsigned char lead = text[*pos];
  size_t need;
  char32_t cp;
  char32_t minimum;
  if (lead < 0x80) {
    *out = lead;
    *pos += 1;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    need = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // `need` counts the bytes after the lead, so need + 1 must remain: a three-byte form with two
  // bytes left gives 2 <= 2 and fails.
  if (length - *pos <= need) return false;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char c = text[*pos + i];
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *out = cp;
  *pos += need + 1;
  return true;
}

// Each continuation byte carries six bits, the lead the rest: U+20AC becomes E2 82 AC.
size_t utf8EncodeOne(char32_t cp, unsigned char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

bool utf16ToUtf8(const WCHAR* text, std::string* out, size_t maxUnits) {
  out->clear();
  if (text == nullptr) return false;
  // Built aside so that a failure midway leaves `out` empty.
  std::string result;
  for (size_t i = 0; text[i] != 0; ++i) {
    if (i >= maxUnits) return false;
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Reading one unit ahead stays inside the text: at worst it is the NUL, which is no low
      // surrogate and fails here.
      const char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    unsigned char bytes[4];
    // The arguments are evaluated before append runs, so `bytes` is filled by the time it is
    // copied.
    result.append(reinterpret_cast<const char*>(bytes), utf8EncodeOne(cp, bytes));
  }
  *out = std::move(result);
  return true;
}

namespace {
// Decode into `out` directly (no temporary copy of the text); on failure `out` is left empty.
template <class Units>
bool decodeUtf8(const char* text, size_t length, Units* out) {
  out->clear();
  if (text == nullptr && length != 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  out->reserve(length);  // never more units than bytes: the buffer is not moved while it grows
  size_t pos = 0;
  while (pos < length) {
    char32_t cp;
    if (!utf8DecodeOne(bytes, length, &pos, &cp)) {
      out->clear();
      return false;
    }
    if (cp >= 0x10000) {
      // The 20 bits left are split ten and ten: U+1F600 leaves 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}
}  // namespace

bool utf8ToUtf16(const char* text, size_t length, std::u16string* out) { return decodeUtf8(text, length, out); }

bool utf8ToUtf16(const char* text, size_t length, SecureUtf16* out) { return decodeUtf8(text, length, out); }

bool utf8Valid(const char* text, size_t length) {
  if (text == nullptr) return length == 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t pos = 0;
  while (pos < length) {
    char32_t cp;
    if (!utf8DecodeOne(bytes, length, &pos, &cp)) return false;
  }
  return true;
}
}  // namespace win
