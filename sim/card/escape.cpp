/*
 * Answers reader escape requests: escapeAnswer decodes the command word, builds either the product
 * record or a slice of a memory area from escapeArea, and then applies the configured fault.
 */
#include "escape.h"

#include "kovra/slotdriver.h"

namespace ksim {

std::vector<uint8_t> escapeArea(const EscapeOptions& o, uint8_t area) {
  std::vector<uint8_t> bytes;
  if (area == 0xA0) bytes.resize(24);
  else if (area == 0xA9) bytes.resize(8);
  else return bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  if (area == 0xA0) {
    bytes[11] = uint8_t(o.build >> 24);
    bytes[12] = uint8_t(o.build >> 16);
    bytes[13] = uint8_t(o.build >> 8);
    bytes[14] = uint8_t(o.build);
  } else {
    bytes[4] = uint8_t(o.configWord);
    bytes[5] = uint8_t(o.configWord >> 8);
  }
  return bytes;
}

uint32_t escapeAnswer(const EscapeOptions& o, const uint8_t* in, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  if (!o.enabled || !in || length < 4) return SLOT_RC_NOT_SUPPORTED;
  const uint32_t word = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  // With the defaults, the request 01 00 00 00 C0 A9 04 00 00 00 03 00 reads address 4 with n = 2
  // and gives 01 00 00: the two configuration bytes, then the status byte.
  const uint8_t* data = in + 4;
  const size_t dataLength = length - 4;
  if (word == 2) {
    out = {uint8_t(o.productId), uint8_t(o.productId >> 8), o.firmwareMajor, o.firmwareMinor};
    out.insert(out.end(), o.opaque.begin(), o.opaque.end());
  } else if (word == 1) {
    if (dataLength != 8 || data[0] != 0xC0 || data[4] != 0 || data[5] != 0) return SLOT_RC_BAD_ARGUMENT;
    const size_t address = size_t(data[2]) | size_t(data[3]) << 8;
    const size_t wanted = size_t(data[6]) | size_t(data[7]) << 8;  // n + 1
    // The count includes the status byte, so 1 reads no data and 255 reads 254 bytes.
    if (wanted < 1 || wanted > 255) return SLOT_RC_BAD_ARGUMENT;
    const size_t n = wanted - 1;
    std::vector<uint8_t> area = escapeArea(o, data[1]);
    if (area.empty() || address + n > area.size()) {
      out.assign(n, 0);
      out.push_back(0x01);
    } else {
      out.assign(area.begin() + long(address), area.begin() + long(address + n));
      out.push_back(o.fault == EscapeOptions::Fault::Status ? 0x01 : 0x00);
    }
  } else {
    return SLOT_RC_NOT_SUPPORTED;
  }
  // On a read the byte lost here is the trailing status byte, since it was pushed last.
  if (o.fault == EscapeOptions::Fault::Short && !out.empty()) out.pop_back();
  return 0;
}

}  // namespace ksim
