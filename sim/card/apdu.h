// Card-side command parsing (ISO 7816-4 cases 1 to 4, short and extended) and responses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ksim {

struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  int caseNo = 0;        // 1, 2, 3 or 4
  bool extended = false;
  std::vector<uint8_t> data;
  uint32_t ne = 0;       // expected response bytes: 0 none, up to 65536
};

struct Response {
  std::vector<uint8_t> data;
  uint16_t sw = 0x9000;
  static Response status(uint16_t sw) { return Response{{}, sw}; }
};

// Largest number of data bytes the card answers with.
constexpr uint32_t kMaxResponseData = 2046;

// False when the bytes are not one well-formed command (the card answers 6700).
bool parseCommand(const uint8_t* bytes, size_t length, Command& out);

// Response data followed by the status word.
std::vector<uint8_t> encodeResponse(const Response& response);

std::vector<uint8_t> hexToBytes(const char* text, bool* ok);
std::string bytesToHex(const uint8_t* bytes, size_t length);

}  // namespace ksim
