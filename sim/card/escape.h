// The token's reader escape (PC/SC control code 0x9C41264C): the reader's product and firmware data.
// It lives in the card shell, beside the faults: escapes are not commands of an applet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksim {

struct EscapeOptions {
  bool enabled = true;            // --no-escape: every request gets SLOT_RC_NOT_SUPPORTED
  uint16_t productId = 0x0700;    // --escape-product PPPP:MAJ.MIN
  uint8_t firmwareMajor = 2;
  uint8_t firmwareMinor = 5;
  uint32_t build = 0x00001234;    // --escape-build HHHHHHHH (12345678 reads as none on the host)
  uint16_t configWord = 0x0001;   // --escape-config HHHH
  std::vector<uint8_t> opaque = {0x4B, 0x4F, 0x56, 0x52};  // --escape-opaque HEX, 4 bytes
  enum class Fault { None, Short, Status } fault = Fault::None;  // --escape-fault short|status
};

// One request: a 32-bit little-endian command word, then its data.
//   2, no data: product id (LE), firmware major, firmware minor, the 4 opaque bytes.
//   1, 8 bytes C0 AREA ADDR(LE16) 00 00 N+1(LE16): the N bytes of the area from the address, then 00; an
//      unknown area or a range past its end gives N zero bytes, then 01.
// Returns 0 with the answer, SLOT_RC_NOT_SUPPORTED (disabled, an unknown word, under 4 bytes) or
// SLOT_RC_BAD_ARGUMENT (a malformed read request).
uint32_t escapeAnswer(const EscapeOptions& options, const uint8_t* in, size_t length, std::vector<uint8_t>& out);

// The areas: every byte holds its offset, except A0 (24 bytes, the build big-endian at 11) and A9 (8 bytes,
// the configuration word little-endian at 4-5). Empty for an unknown area.
std::vector<uint8_t> escapeArea(const EscapeOptions& options, uint8_t area);

}  // namespace ksim
