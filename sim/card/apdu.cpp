/*
 * Converts between raw bytes and the card's Command and Response, and between bytes and hex text.
 * parseCommand tells the ISO 7816-4 cases apart by the total length and the byte after the header,
 * and encodeResponse builds the answer once the command has run.
 */
#include "apdu.h"

#include <cctype>

namespace ksim {

// On false, out may already hold the header fields, so callers must not use it.
bool parseCommand(const uint8_t* b, size_t n, Command& out) {
  out = Command{};
  if (!b || n < 4) return false;
  out.cla = b[0];
  out.ins = b[1];
  out.p1 = b[2];
  out.p2 = b[3];
  if (n == 4) {
    out.caseNo = 1;
    return true;
  }
  if (n == 5) {
    out.caseNo = 2;
    out.ne = b[4] ? b[4] : 256;
    return true;
  }
  if (b[4] != 0) {
    size_t lc = b[4];
    // With Lc 7, 12 bytes in all are case 3 and 13 are case 4, the last byte being Le.
    if (n == 5 + lc) {
      out.caseNo = 3;
    } else if (n == 6 + lc) {
      out.caseNo = 4;
      out.ne = b[5 + lc] ? b[5 + lc] : 256;
    } else {
      return false;
    }
    out.data.assign(b + 5, b + 5 + lc);
    return true;
  }
  // A zero fifth byte with more bytes after it marks the extended form.
  out.extended = true;
  if (n == 7) {
    uint32_t le = (uint32_t(b[5]) << 8) | b[6];
    out.caseNo = 2;
    out.ne = le ? le : 65536;
    return true;
  }
  if (n < 7) return false;
  size_t lc = (size_t(b[5]) << 8) | b[6];
  if (lc == 0) return false;
  if (n == 7 + lc) {
    out.caseNo = 3;
  } else if (n == 9 + lc) {
    uint32_t le = (uint32_t(b[7 + lc]) << 8) | b[8 + lc];
    out.caseNo = 4;
    out.ne = le ? le : 65536;
  } else {
    return false;
  }
  out.data.assign(b + 7, b + 7 + lc);
  return true;
}

std::vector<uint8_t> encodeResponse(const Response& r) {
  std::vector<uint8_t> out(r.data);
  out.push_back(uint8_t(r.sw >> 8));
  out.push_back(uint8_t(r.sw));
  return out;
}

std::vector<uint8_t> hexToBytes(const char* text, bool* ok) {
  std::vector<uint8_t> out;
  *ok = false;
  if (!text) return out;
  int nibble = -1;
  for (const char* p = text; *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ':') {
      // Separators may stand only between whole bytes: "3B:00" parses, "3 B" is refused. Empty
      // text succeeds with no bytes.
      if (nibble >= 0) return {};
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return {};
    int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble << 4 | v));
      nibble = -1;
    }
  }
  if (nibble >= 0) return {};
  *ok = true;
  return out;
}

std::string bytesToHex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace ksim
