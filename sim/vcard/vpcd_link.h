// vpcd's framing: each frame is a 2-byte big-endian length and a payload. A 1-byte payload is a control
// (0 off, 1 on, 2 reset: never answered; 4: answered with the ATR); a longer one is an APDU, answered with
// the response.
#pragma once
#include <cstdint>
#include <vector>

#include "card.h"

namespace ksim {

enum : uint8_t { VPCD_CTRL_OFF = 0, VPCD_CTRL_ON = 1, VPCD_CTRL_RESET = 2, VPCD_CTRL_ATR = 4 };

enum class LinkResult {
  Ok,        // frame handled
  Closed,    // the peer closed the connection or broke the framing
  CardGone,  // the card has gone: close the connection without answering
};

// Reads one frame from `fd` (blocking) and handles it.
LinkResult vpcdHandleFrame(int fd, Card& card);

// Frame I/O (exposed for tests); false on a closed or broken connection.
bool vpcdReadFrame(int fd, std::vector<uint8_t>& payload);
bool vpcdWriteFrame(int fd, const uint8_t* payload, size_t length);

}  // namespace ksim
