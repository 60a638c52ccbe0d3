// The simulator's own APDU and TLV coding (independent of the host's builder).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_crypto.h"

namespace kovrasim {

// A parsed command APDU (ISO 7816-4 cases 1-4, short and extended).
struct ParsedApdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  bool hasLe = false;
  size_t ne = 0;  // 256 for a short Le 00, 65536 for an extended 00 00
  bool extended = false;
};
// false when the length fields do not match the APDU's size.
bool parseApdu(const uint8_t* apdu, size_t length, ParsedApdu& out);

struct Tlv {
  uint8_t tag;
  const uint8_t* value;
  size_t length;
  size_t offset;  // of the tag byte within the parsed data
  size_t end;     // one past the value
};
// Splits data into TLVs: one length byte, or FF HH LL. false when a header or value runs past the end.
bool parseTlvs(const uint8_t* data, size_t length, std::vector<Tlv>& out);
const Tlv* findTlv(const std::vector<Tlv>& tlvs, uint8_t tag);

// Appends a TLV with the length in one byte below 255, else FF HH LL.
void putTlv(Bytes& out, uint8_t tag, const uint8_t* value, size_t length);
inline void putTlv(Bytes& out, uint8_t tag, const Bytes& value) { putTlv(out, tag, value.data(), value.size()); }
void putU16(Bytes& out, uint16_t value);
void putU32(Bytes& out, uint32_t value);

}  // namespace kovrasim
