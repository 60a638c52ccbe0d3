// DER reader and writer, object identifiers, times and X.509 certificate access.
#include "crypto/der.h"

#include <cstring>

#include "tool/tool.h"

// curveFromOidContent returns these very pointers, so a curve name given to a caller is a static
// string and is not freed.
const char* const kCurveP256 = "1.2.840.10045.3.1.7";
const char* const kCurveP384 = "1.3.132.0.34";
const char* const kCurveP521 = "1.3.132.0.35";

namespace {

constexpr uint64_t kU64Max = ~static_cast<uint64_t>(0);

// Number of base-128 groups of a value.
int base128Groups(uint64_t v) {
  // Starts at 1 because the value 0 still takes one group: 127 needs one, 128 needs two.
  int n = 1;
  while (v >>= 7) ++n;
  return n;
}

// Appends the decimal form of v to out at *pos; fails when it would pass max characters.
bool appendDecimal(char* out, size_t* pos, size_t max, uint64_t v) {
  // Twenty digits hold the largest 64-bit value. They are produced from the lowest up and copied
  // out in reverse.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  // Checked before the first character is written, so a failure leaves out and *pos untouched.
  if (*pos + static_cast<size_t>(n) > max) return false;
  while (n) out[(*pos)++] = digits[--n];
  return true;
}

// derNext that also requires a definite length (DER, as every certificate is).
bool nextDefinite(uint8_t tag, DerCursor* child, DerCursor* parent) {
  if (!derNext(tag, child, parent)) return false;
  // An indefinite child has already set the parent's next to null, so later reads from that parent
  // fail and derAtEnd refuses it. An optional element in that form is therefore not skipped
  // unnoticed.
  if (!child->end) {
    *child = DerCursor{};
    return false;
  }
  return true;
}

// A tag mismatch leaves the parent where it was, so the second attempt looks at the same element.
bool nextEitherDefinite(uint8_t a, uint8_t b, DerCursor* child, DerCursor* parent) {
  return nextDefinite(a, child, parent) || nextDefinite(b, child, parent);
}

// Needs a cursor with a definite end.
size_t contentLength(const DerCursor& c) { return static_cast<size_t>(c.end - c.value); }

// A fresh walk over the children of a cursor taken from a view.
DerCursor rewound(const DerCursor& c) {
  DerCursor r = c;
  r.next = r.value;
  r.parent = nullptr;
  return r;
}

// Compares the identifier in text form and returns the matching constant, or null for an unknown
// curve. The sizes are bytes per coordinate: 521 bits round up to 66. coordLen may be null.
const char* curveFromOidContent(const uint8_t* content, size_t len, size_t* coordLen) {
  char text[OID_TEXT_MAX];
  if (!oidToText(content, len, text)) return nullptr;
  static const struct {
    const char* const* text;
    size_t size;
  } kKnown[] = {{&kCurveP256, 32}, {&kCurveP384, 48}, {&kCurveP521, 66}};
  for (const auto& k : kKnown) {
    if (std::strcmp(text, *k.text) == 0) {
      if (coordLen) *coordLen = k.size;
      return *k.text;
    }
  }
  return nullptr;
}

// Reads two characters without a length check; the caller makes sure that they exist.
bool twoDigits(const char* p, int* out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// The month must already be 1 to 12, as it indexes the table. February has 29 days in 2000 and
// 2024 but 28 in 1900.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The SEQUENCE inside the certificate's extensions element.
bool extensionSequence(const uint8_t* cert, size_t length, DerCursor* seq, DerCursor* holder) {
  X509View view;
  if (!x509Parse(cert, length, &view) || !view.extensions.start) return false;
  *holder = rewound(view.extensions);
  // The wrapper must hold one SEQUENCE and nothing after it.
  if (!nextDefinite(0x30, seq, holder) || !derAtEnd(holder)) return false;
  seq->parent = nullptr;
  return true;
}

// Places the cursor's next read at a caller's position (0: the first child).
bool seekPosition(DerCursor* seq, const uint8_t* base, size_t position) {
  if (position == 0) {
    seq->next = seq->value;
    return true;
  }
  // Positions are offsets from the start of the certificate, not of the list. The offset behind
  // the last element equals hi and is refused, which is how a walk over the list ends.
  size_t lo = static_cast<size_t>(seq->value - base), hi = static_cast<size_t>(seq->end - base);
  if (position < lo || position >= hi) return false;
  seq->next = base + position;
  return true;
}

}  // namespace

// ---- object identifiers -----------------------------------------------------------------------

int oidFromText(const char* text, uint8_t* out, size_t* outLen) {
  // Encodes dotted text, with a space accepted as separator too. Example: "1.2.840" joins 1 and 2
  // into 1 * 40 + 2 = 42, byte 2A, and 840 = 6 * 128 + 72 becomes 86 48.
  if (!text || !out || !outLen) return 0;
  uint8_t work[OID_DER_MAX];
  size_t n = 0;
  int arcIndex = 0;
  uint64_t first = 0, v = 0;
  bool haveDigit = false;
  for (const char* p = text;; ++p) {
    char ch = *p;
    if (ch >= '0' && ch <= '9') {
      uint64_t d = static_cast<uint64_t>(ch - '0');
      if (v > (kU64Max - d) / 10) return 0;  // the arc does not fit in 64 bits
      v = v * 10 + d;
      haveDigit = true;
      continue;
    }
    if (ch != '.' && ch != ' ' && ch != 0) return 0;
    // Refuses an empty arc, as in "1..2", after a trailing dot or in an empty string.
    if (!haveDigit) return 0;
    if (arcIndex == 0) {
      // The first arc is 0, 1 or 2; anything else would encode as another identifier.
      if (v > 2) return 0;
      first = v;
    } else {
      uint64_t value = v;
      if (arcIndex == 1) {
        // Under the first arcs 0 and 1 the second stops at 39; a larger one would run into the
        // range of the next first arc.
        if (first < 2 && v >= 40) return 0;
        if (v > kU64Max - first * 40) return 0;
        value = first * 40 + v;
      }
      int groups = base128Groups(value);
      if (n + static_cast<size_t>(groups) > sizeof(work)) return 0;
      // The highest group goes first, and every group but the last carries the continuation bit
      // 0x80.
      for (int g = groups - 1; g >= 0; --g) {
        uint8_t b = static_cast<uint8_t>((value >> (7 * g)) & 0x7F);
        if (g) b |= 0x80;
        work[n++] = b;
      }
    }
    ++arcIndex;
    v = 0;
    haveDigit = false;
    if (ch == 0) break;
  }
  // A single arc has produced no bytes, since the first is only encoded together with the second.
  if (arcIndex < 2) return 0;
  // The caller's buffer is written only once the whole text has been accepted.
  std::memcpy(out, work, n);
  *outLen = n;
  return 1;
}

// Reverse of oidFromText. The result is built in a local buffer and copied on success, so out
// needs room for OID_TEXT_MAX characters and is untouched on failure.
int oidToText(const uint8_t* content, size_t length, char* out) {
  if (!content || !out || length == 0) return 0;
  constexpr size_t kMax = OID_TEXT_MAX - 1;
  char buf[OID_TEXT_MAX];
  size_t pos = 0;
  bool firstValue = true, inValue = false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = content[i];
    if (!inValue && b == 0x80) return 0;      // a group with a leading zero is not DER
    // Tested before the shift by 7, which would otherwise push the top bits out.
    if (v > (kU64Max >> 7)) return 0;          // more than 64 bits
    v = (v << 7) | (b & 0x7F);
    inValue = true;
    if (b & 0x80) continue;
    if (firstValue) {
      // Splits the joined first value: 42 gives 1 and 2, while 120 gives 2 and 40, because
      // everything from 80 up belongs to the first arc 2.
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      if (!appendDecimal(buf, &pos, kMax, a)) return 0;
      if (pos + 1 > kMax) return 0;
      buf[pos++] = '.';
      if (!appendDecimal(buf, &pos, kMax, v - a * 40)) return 0;
      firstValue = false;
    } else {
      if (pos + 1 > kMax) return 0;
      buf[pos++] = '.';
      if (!appendDecimal(buf, &pos, kMax, v)) return 0;
    }
    v = 0;
    inValue = false;
  }
  // The last byte still had its continuation bit set, so the final arc is cut short.
  if (inValue) return 0;
  buf[pos] = 0;
  std::memcpy(out, buf, pos + 1);
  return 1;
}

// Returns the size of the length field and writes it only when out is given, so callers can
// measure first. 65 takes the single byte 41, 200 takes 81 C8, and 4660 takes 82 12 34.
size_t derPutLength(uint8_t* out, size_t length) {
  if (length < 0x80) {
    if (out) out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  size_t n = 0;
  for (size_t v = length; v; v >>= 8) ++n;
  if (out) {
    out[0] = static_cast<uint8_t>(0x80 + n);
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
  }
  return 1 + n;
}

// Puts tag 06 and the length before an encoded identifier; with a null out it only returns the
// size needed.
size_t derPutOid(uint8_t* out, const uint8_t* content, size_t length) {
  size_t lenLen = derPutLength(nullptr, length);
  if (out) {
    out[0] = 0x06;
    derPutLength(out + 1, length);
    if (length) std::memcpy(out + 1 + lenLen, content, length);
  }
  return 1 + lenLen + length;
}

// Returns 0 when the text is no valid identifier; a null out measures, as in derPutOid.
size_t derOidFromText(const char* text, uint8_t* out) {
  uint8_t work[OID_DER_MAX];
  size_t len = 0;
  if (!oidFromText(text, work, &len)) return 0;
  return derPutOid(out, work, len);
}

// ---- cursor -------------------------------------------------------------------------------------

int derReadTlv(uint8_t expectedTag, DerCursor* cursor, const uint8_t* position, const uint8_t* limit) {
  if (!cursor) return 0;
  *cursor = DerCursor{};
  if (!position || !limit || position > limit) return 0;
  size_t remain = static_cast<size_t>(limit - position);
  if (remain < 2) return 0;
  uint8_t tag = position[0];
  // An expected tag of 0 accepts whatever tag is there.
  if (expectedTag && tag != expectedTag) return 0;
  uint8_t lb = position[1];
  size_t header = 2, len = 0;
  bool indefinite = false;
  if (lb < 0x80) {
    len = lb;
  } else if (lb == 0x80) {
    // Only a constructed element can have an indefinite length.
    if (!(tag & 0x20)) return 0;
    indefinite = true;
  } else {
    size_t n = lb & 0x7F;
    // At most four length bytes are taken, and they must lie inside the buffer; this also keeps
    // remain - header below from wrapping. Example: 82 01 00 gives length 256 and a header of 4
    // bytes.
    if (n > 4 || n > remain - 2) return 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | position[2 + i];
    header += n;
  }
  // The length is compared with the bytes left and not added to a pointer first, so a huge length
  // cannot pass by wrapping round.
  if (!indefinite && len > remain - header) return 0;
  cursor->tag = tag;
  cursor->start = position;
  cursor->value = position + header;
  cursor->next = cursor->value;
  // A null end marks an element whose length is still open; its children are then bounded by limit
  // until derAtEnd finds the end marker.
  cursor->end = indefinite ? nullptr : cursor->value + len;
  cursor->limit = indefinite ? limit : cursor->end;
  cursor->parent = nullptr;
  return 1;
}

// Bytes behind the element are accepted here; callers that want the buffer filled exactly compare
// end with the buffer's end.
int derOpen(uint8_t expectedTag, DerCursor* cursor, const uint8_t* buffer, size_t length) {
  if (!cursor) return 0;
  if (!buffer) {
    *cursor = DerCursor{};
    return 0;
  }
  return derReadTlv(expectedTag, cursor, buffer, buffer + length);
}

int derNext(uint8_t expectedTag, DerCursor* child, DerCursor* parent) {
  if (!child) return 0;
  // Child and parent must be different cursors, since storing the child would overwrite the walk
  // it came from.
  if (!parent || !parent->start || child == parent) {
    *child = DerCursor{};
    return 0;
  }
  const uint8_t* lim = parent->end ? parent->end : parent->limit;
  DerCursor tmp;
  // Read into a temporary, so a failed attempt clears the child but does not move the parent.
  // Optional elements depend on this: the caller may try another tag at the same place.
  if (!derReadTlv(expectedTag, &tmp, parent->next, lim)) {
    *child = DerCursor{};
    return 0;
  }
  tmp.parent = parent;
  *child = tmp;
  parent->next = tmp.end;  // null while an indefinite child is open
  return 1;
}

// Tries the second tag at the same place, as the failed first attempt has not moved the parent.
int derNextEither(uint8_t tagA, uint8_t tagB, DerCursor* child, DerCursor* parent) {
  return derNext(tagA, child, parent) || derNext(tagB, child, parent);
}

// For a definite element this only compares positions. For an indefinite one it looks for the
// marker 00 00, then fixes the end and moves the parent behind the marker, so it must be called
// before the parent is read further. An empty cursor counts as ended, which stops a loop over it.
int derAtEnd(DerCursor* cursor) {
  if (!cursor || !cursor->start) return 1;
  if (cursor->end) return cursor->next == cursor->end;
  const uint8_t* p = cursor->next;
  if (!p || !cursor->limit || p > cursor->limit || cursor->limit - p < 2 || p[0] != 0 || p[1] != 0) return 0;
  cursor->next = p + 2;
  cursor->end = p + 2;
  cursor->limit = cursor->end;
  if (cursor->parent) cursor->parent->next = cursor->end;
  return 1;
}

// Bytes 01 02 give 258. With more than four bytes only the last four remain in the result, and
// null bytes give 0.
uint32_t beToUint(const uint8_t* bytes, size_t count) {
  uint32_t v = 0;
  for (size_t i = 0; bytes && i < count; ++i) v = (v << 8) | bytes[i];
  return v;
}

// ---- times --------------------------------------------------------------------------------------

int derTimeParse(const char* text, size_t length, int yearDigits, int64_t* out) {
  if (!text || !out || (yearDigits != 2 && yearDigits != 4)) return 0;
  size_t y = static_cast<size_t>(yearDigits);
  // Month, day, hour and minute take 8 digits after the year, so the shortest two-digit-year form
  // has 10 characters.
  if (length < y + 8) return 0;
  int year = 0, hi = 0, month, day, hour, minute, second = 0;
  if (!twoDigits(text, &hi)) return 0;
  if (yearDigits == 2) {
    // The two-digit window of X.509: 49 means 2049 and 50 means 1950.
    year = hi < 50 ? 2000 + hi : 1900 + hi;
  } else {
    int lo;
    if (!twoDigits(text + 2, &lo)) return 0;
    year = hi * 100 + lo;
  }
  if (!twoDigits(text + y, &month) || !twoDigits(text + y + 2, &day) || !twoDigits(text + y + 4, &hour) ||
      !twoDigits(text + y + 6, &minute)) {
    return 0;
  }
  size_t pos = y + 8;
  // Seconds are optional; a digit here can only start them, because a zone starts with Z or a
  // sign.
  if (length - pos >= 2 && text[pos] >= '0' && text[pos] <= '9') {
    if (!twoDigits(text + pos, &second)) return 0;
    pos += 2;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return 0;
  }
  // What is left must be nothing, Z or a signed four-digit offset; fractions of a second are
  // refused.
  size_t rest = length - pos;
  int64_t offset = 0;
  if (rest == 0 || (rest == 1 && text[pos] == 'Z')) {
    // UTC
  } else if (rest == 5 && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!twoDigits(text + pos + 1, &oh) || !twoDigits(text + pos + 3, &om) || oh > 23 || om > 59) return 0;
    // The offset in seconds is subtracted from the local time at the end. For 12:00 with +0130 it
    // is 90 * 60 = 5400, which gives 10:30 UTC.
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
  } else {
    return 0;
  }
  int64_t t = toolMakeTime(year, month, day, hour, minute, second);
  // The value -1 marks a failed conversion but is also the true time one second before 1970, so
  // that one date is let through.
  if (t == -1 && !(year == 1969 && month == 12 && day == 31 && hour == 23 && minute == 59 && second == 59)) {
    return 0;
  }
  *out = t - offset;
  return 1;
}

// Tag 23 is UTCTime, with a two-digit year.
int derUtcTime(const DerCursor* cursor, int64_t* out) {
  if (!cursor || !cursor->start || !cursor->end || cursor->tag != 23) return 0;
  return derTimeParse(reinterpret_cast<const char*>(cursor->value), contentLength(*cursor), 2, out);
}

// Tag 24 is GeneralizedTime, with a four-digit year.
int derGeneralizedTime(const DerCursor* cursor, int64_t* out) {
  if (!cursor || !cursor->start || !cursor->end || cursor->tag != 24) return 0;
  return derTimeParse(reinterpret_cast<const char*>(cursor->value), contentLength(*cursor), 4, out);
}

// Each reader refuses the other's tag, so the order of the two attempts does not matter.
int derTime(const DerCursor* cursor, int64_t* out) { return derUtcTime(cursor, out) || derGeneralizedTime(cursor, out); }

// ---- certificates -------------------------------------------------------------------------------

int x509Parse(const uint8_t* cert, size_t length, X509View* view) {
  if (!view) return 0;
  *view = X509View{};
  // Everything is collected in a local view and copied at the end, so a failed parse leaves the
  // caller with an empty view.
  X509View v{};
  DerCursor top, tbs, validity;
  // The certificate SEQUENCE spans the whole buffer.
  if (!derOpen(0x30, &top, cert, length) || !top.end || top.end != cert + length) return 0;
  if (!nextDefinite(0x30, &tbs, &top)) return 0;
  DerCursor wrap;
  // The version wrapper is optional. Without it version stays 0, which stands for v1; a stored 2
  // means v3.
  if (nextDefinite(0xA0, &wrap, &tbs)) {
    DerCursor ver;
    if (!nextDefinite(0x02, &ver, &wrap) || !derAtEnd(&wrap) || contentLength(ver) != 1 || ver.value[0] > 2) {
      return 0;
    }
    v.version = ver.value[0];
  }
  // These fields come in the fixed order of the standard and are all required. The two dates are
  // read with any tag, because either time form may appear; derTime checks the tag later.
  if (!nextDefinite(0x02, &v.serial, &tbs) || !nextDefinite(0x30, &v.signatureAlgorithm, &tbs) ||
      !nextDefinite(0x30, &v.issuer, &tbs) || !nextDefinite(0x30, &validity, &tbs) ||
      !nextDefinite(0, &v.notBefore, &validity) || !nextDefinite(0, &v.notAfter, &validity) ||
      !derAtEnd(&validity) || !nextDefinite(0x30, &v.subject, &tbs) ||
      !nextDefinite(0x30, &v.subjectPublicKeyInfo, &tbs)) {
    return 0;
  }
  // Results are ignored because these three are optional. A field out of order, unknown or of
  // indefinite length leaves tbs short of its end, and the check after them refuses the
  // certificate.
  nextEitherDefinite(0xA1, 0x81, &v.issuerUniqueId, &tbs);
  nextEitherDefinite(0xA2, 0x82, &v.subjectUniqueId, &tbs);
  nextEitherDefinite(0xA3, 0x83, &v.extensions, &tbs);
  if (!derAtEnd(&tbs)) return 0;
  if (!nextDefinite(0x30, &v.outerSignatureAlgorithm, &top) || !nextDefinite(0x03, &v.signatureValue, &top) ||
      !derAtEnd(&top)) {
    return 0;
  }
  // The parents were local cursors; the view's elements stand alone.
  DerCursor* all[] = {&v.serial, &v.signatureAlgorithm, &v.issuer, &v.notAfter, &v.notBefore, &v.subject,
                      &v.subjectPublicKeyInfo, &v.issuerUniqueId, &v.subjectUniqueId, &v.extensions,
                      &v.outerSignatureAlgorithm, &v.signatureValue};
  for (DerCursor* c : all) c->parent = nullptr;
  *view = v;
  return 1;
}

namespace {
// Gives the element with its tag and length bytes, as a pointer into the certificate buffer; it is
// valid only as long as that buffer. An absent element gives 0.
int wholeElement(const DerCursor& c, const uint8_t** out, size_t* outLen) {
  if (!out || !outLen || !c.start || !c.end) return 0;
  *out = c.start;
  *outLen = static_cast<size_t>(c.end - c.start);
  return 1;
}
}  // namespace

// The result is the complete INTEGER element and not only the number; on failure the outputs are
// untouched.
int x509GetSerial(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen) {
  X509View v;
  return x509Parse(cert, length, &v) && wholeElement(v.serial, out, outLen);
}

int x509GetIssuer(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen) {
  X509View v;
  return x509Parse(cert, length, &v) && wholeElement(v.issuer, out, outLen);
}

int x509GetSubject(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen) {
  X509View v;
  return x509Parse(cert, length, &v) && wholeElement(v.subject, out, outLen);
}

// The date is parsed into a local first, so *out changes only on success.
int x509GetNotBefore(const uint8_t* cert, size_t length, int64_t* out) {
  X509View v;
  int64_t t;
  if (!out || !x509Parse(cert, length, &v) || !derTime(&v.notBefore, &t)) return 0;
  *out = t;
  return 1;
}

int x509GetNotAfter(const uint8_t* cert, size_t length, int64_t* out) {
  X509View v;
  int64_t t;
  if (!out || !x509Parse(cert, length, &v) || !derTime(&v.notAfter, &t)) return 0;
  *out = t;
  return 1;
}

// Walks from the key info into its BIT STRING, whose content is itself a SEQUENCE of modulus and
// exponent. Each level must be used up completely.
int x509GetRsaModulus(const uint8_t* cert, size_t length, const uint8_t** out, size_t* outLen) {
  X509View v;
  if (!out || !outLen || !x509Parse(cert, length, &v)) return 0;
  DerCursor spki = rewound(v.subjectPublicKeyInfo), alg, bits, seq, mod, exp;
  if (!nextDefinite(0x30, &alg, &spki) || !nextDefinite(0x03, &bits, &spki) || contentLength(bits) < 1) return 0;
  bits.next = bits.value + 1;  // the unused-bits byte
  if (!nextDefinite(0x30, &seq, &bits) || !nextDefinite(0x02, &mod, &seq) || !nextDefinite(0x02, &exp, &seq) ||
      !derAtEnd(&seq) || !derAtEnd(&bits) || !derAtEnd(&spki)) {
    return 0;
  }
  // An INTEGER with its top bit set is stored with a leading zero byte, so a 2048-bit modulus
  // takes 257 bytes and comes out as 256. A value of zeros only is refused.
  const uint8_t* p = mod.value;
  while (p < mod.end && *p == 0) ++p;
  if (p == mod.end) return 0;
  *out = p;
  *outLen = static_cast<size_t>(mod.end - p);
  return 1;
}

// Returns the curve's name and a pointer to X followed by Y inside the certificate. No length is
// returned: it is twice the curve's coordinate size, 64 bytes for P-256.
int x509GetEcPublicKey(const uint8_t* cert, size_t length, const char** curve, const uint8_t** point) {
  X509View v;
  if (!curve || !point || !x509Parse(cert, length, &v)) return 0;
  DerCursor spki = rewound(v.subjectPublicKeyInfo), alg, keyType, named, bits;
  if (!nextDefinite(0x30, &alg, &spki) || !nextDefinite(0x06, &keyType, &alg) ||
      !nextDefinite(0x06, &named, &alg) || !derAtEnd(&alg) || !nextDefinite(0x03, &bits, &spki) ||
      !derAtEnd(&spki) || contentLength(bits) < 1) {
    return 0;
  }
  size_t L = 0;
  const char* c = curveFromOidContent(named.value, contentLength(named), &L);
  if (!c) return 0;
  const uint8_t* pt = bits.value + 1;
  // Exactly one uncompressed point of this curve.
  if (static_cast<size_t>(bits.end - pt) != 2 * L + 1 || pt[0] != 0x04) return 0;
  *curve = c;
  *point = pt + 1;
  return 1;
}

// Steps through the extensions: position 0 starts, and the returned offset is passed in for the
// next one. The certificate is parsed anew on each call, so no state is kept between calls. The
// end of the list and a malformed entry both return 0. Null outputs are skipped.
size_t x509NextExtension(const uint8_t* cert, size_t length, size_t position, char* oidText, int* critical,
                         const uint8_t** value, size_t* valueLen) {
  DerCursor holder, seq, ext, oid, flag, val;
  if (!extensionSequence(cert, length, &seq, &holder) || !seekPosition(&seq, cert, position)) return 0;
  if (!nextDefinite(0x30, &ext, &seq) || !nextDefinite(0x06, &oid, &ext)) return 0;
  // The flag is optional; when it is missing, ext has not moved and the OCTET STRING is read from
  // the same place.
  int isCritical = nextDefinite(0x01, &flag, &ext) ? 1 : 0;
  if (!nextDefinite(0x04, &val, &ext) || !derAtEnd(&ext)) return 0;
  char text[OID_TEXT_MAX];
  if (!oidToText(oid.value, contentLength(oid), text)) return 0;
  if (oidText) std::memcpy(oidText, text, std::strlen(text) + 1);
  if (critical) *critical = isCritical;
  // The value starts at the OCTET STRING's own tag, which x509NextEkuOid relies on when it opens
  // it with tag 04.
  if (value) *value = val.start;
  if (valueLen) *valueLen = static_cast<size_t>(val.end - val.start);
  return static_cast<size_t>(ext.end - cert);
}

int x509FindEku(const uint8_t* cert, size_t length, const uint8_t** value, size_t* valueLen) {
  size_t pos = 0;
  char text[OID_TEXT_MAX];
  const uint8_t* v = nullptr;
  size_t vl = 0;
  int critical = 0;
  while ((pos = x509NextExtension(cert, length, pos, text, &critical, &v, &vl)) != 0) {
    // This identifier is the extended key usage extension; the first match ends the search.
    if (std::strcmp(text, "2.5.29.37") == 0) {
      if (value) *value = v;
      if (valueLen) *valueLen = vl;
      return 1;
    }
  }
  return 0;
}

// Steps through the usage identifiers in the same way as x509NextExtension. The extension value
// points into the certificate, so offsets from the certificate's start work here as well.
size_t x509NextEkuOid(const uint8_t* cert, size_t length, size_t position, char* oidText) {
  const uint8_t* v = nullptr;
  size_t vl = 0;
  if (!x509FindEku(cert, length, &v, &vl)) return 0;
  DerCursor os, seq, oid;
  if (!derOpen(0x04, &os, v, vl) || !os.end || !nextDefinite(0x30, &seq, &os)) return 0;
  seq.parent = nullptr;
  if (!seekPosition(&seq, cert, position) || !nextDefinite(0x06, &oid, &seq)) return 0;
  char text[OID_TEXT_MAX];
  if (!oidToText(oid.value, contentLength(oid), text)) return 0;
  if (oidText) std::memcpy(oidText, text, std::strlen(text) + 1);
  return static_cast<size_t>(oid.end - cert);
}

// Compares text exactly, so oidText must be in the dotted form that oidToText writes.
int x509HasEku(const uint8_t* cert, size_t length, const char* oidText) {
  if (!oidText) return 0;
  char text[OID_TEXT_MAX];
  size_t pos = 0;
  while ((pos = x509NextEkuOid(cert, length, pos, text)) != 0) {
    if (std::strcmp(text, oidText) == 0) return 1;
  }
  return 0;
}

// ---- EC -----------------------------------------------------------------------------------------

const char* ecCurveFromParams(const uint8_t* der, size_t length) {
  DerCursor c;
  // The identifier must fill the buffer exactly; trailing bytes are refused.
  if (!derOpen(0x06, &c, der, length) || !c.end || c.end != der + length) return nullptr;
  return curveFromOidContent(c.value, contentLength(c), nullptr);
}

const uint8_t* ecPointRaw(const uint8_t* der, size_t length, size_t coordLen) {
  DerCursor c;
  // 66 bytes is the coordinate size of P-521, the largest curve known here.
  if (coordLen == 0 || coordLen > 66) return nullptr;
  if (!derOpen(0x04, &c, der, length) || !c.end || c.end != der + length) return nullptr;
  // The content must be the uncompressed form: byte 04, then X and Y of coordLen bytes each. The
  // returned pointer is to X, inside the caller's buffer.
  if (contentLength(c) != 2 * coordLen + 1 || c.value[0] != 0x04) return nullptr;
  return c.value + 1;
}

// Wraps X and Y in an OCTET STRING; a null out only measures. 256 bits give 32-byte coordinates,
// content 65 and 67 bytes in all. 521 bits give content 133, whose length needs two bytes, and 136
// in all.
size_t derEcPoint(int curveBits, const uint8_t* xy, uint8_t* out) {
  if (curveBits <= 0 || curveBits > 1024) return 0;
  size_t L = (static_cast<size_t>(curveBits) + 7) / 8;
  size_t content = 2 * L + 1;
  size_t lenLen = derPutLength(nullptr, content);
  if (out) {
    if (!xy) return 0;
    out[0] = 0x04;
    derPutLength(out + 1, content);
    out[1 + lenLen] = 0x04;
    // The offset skips the tag, the length field and the 04 byte that marks an uncompressed point.
    std::memcpy(out + 2 + lenLen, xy, 2 * L);
  }
  return 1 + lenLen + content;
}
