/*
 * Splits command APDUs and tag-length-value lists into structures, and writes TLVs and integers in
 * big-endian order. parseApdu picks the command form from the total length and the fifth byte.
 * parseTlvs and putTlv share one length format, so output of one can be read by the other.
 */
#include "sim_tlv.h"

namespace kovrasim {

bool parseApdu(const uint8_t* a, size_t n, ParsedApdu& out) {
  out = ParsedApdu{};
  if (!a || n < 4) return false;
  out.cla = a[0];
  out.ins = a[1];
  out.p1 = a[2];
  out.p2 = a[3];
  if (n == 4) return true;
  // A lone fifth byte is the expected length, even when zero, which means 256. This must be
  // decided before that byte is tested as a data length.
  if (n == 5) {
    out.hasLe = true;
    out.ne = a[4] ? a[4] : 256;
    return true;
  }
  if (a[4] != 0) {
    size_t lc = a[4];
    // With a[4] = 3, only totals of 8 or 9 bytes are accepted.
    if (n == 5 + lc || n == 6 + lc) {
      out.data.assign(a + 5, a + 5 + lc);
      if (n == 6 + lc) {
        out.hasLe = true;
        out.ne = a[n - 1] ? a[n - 1] : 256;
      }
      return true;
    }
    return false;
  }
  out.extended = true;
  if (n == 7) {
    size_t le = (size_t)a[5] << 8 | a[6];
    out.hasLe = true;
    out.ne = le ? le : 65536;
    return true;
  }
  size_t lc = (size_t)a[5] << 8 | a[6];
  if (lc == 0) return false;
  if (n == 7 + lc || n == 9 + lc) {
    out.data.assign(a + 7, a + 7 + lc);
    if (n == 9 + lc) {
      size_t le = (size_t)a[n - 2] << 8 | a[n - 1];
      out.hasLe = true;
      out.ne = le ? le : 65536;
    }
    return true;
  }
  return false;
}

bool parseTlvs(const uint8_t* data, size_t length, std::vector<Tlv>& out) {
  out.clear();
  size_t i = 0;
  while (i < length) {
    if (length - i < 2) return false;
    size_t start = i;
    uint8_t tag = data[i++];
    size_t len = data[i++];
    // 0xFF announces a two-byte length: FF 01 2C means 300.
    if (len == 0xFF) {
      if (length - i < 2) return false;
      len = (size_t)data[i] << 8 | data[i + 1];
      i += 2;
    }
    if (length - i < len) return false;
    // The value isn't copied, so data must outlive the entries.
    out.push_back(Tlv{tag, data + i, len, start, i + len});
    i += len;
  }
  return true;
}

const Tlv* findTlv(const std::vector<Tlv>& tlvs, uint8_t tag) {
  for (const Tlv& t : tlvs)
    if (t.tag == tag) return &t;
  return nullptr;
}

void putTlv(Bytes& out, uint8_t tag, const uint8_t* value, size_t length) {
  out.push_back(tag);
  // 255 already needs the long form, because 0xFF is the marker; 254 still fits one byte.
  if (length >= 255) {
    out.push_back(0xFF);
    out.push_back((uint8_t)(length >> 8));
    out.push_back((uint8_t)length);
  } else {
    out.push_back((uint8_t)length);
  }
  if (length) out.insert(out.end(), value, value + length);
}

void putU16(Bytes& out, uint16_t v) {
  out.push_back((uint8_t)(v >> 8));
  out.push_back((uint8_t)v);
}
void putU32(Bytes& out, uint32_t v) {
  putU16(out, (uint16_t)(v >> 16));
  putU16(out, (uint16_t)v);
}

}  // namespace kovrasim
