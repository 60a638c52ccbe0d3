/*
 * Serves one frame at a time from vpcd: reads a length-prefixed payload, turns it into a power
 * control, an ATR request or an APDU for the card, and writes back an answer where one is due. The
 * functions keep no state between calls; the caller owns the socket and closes it when the result
 * is not Ok. Reads block until a whole frame has arrived or the connection fails.
 */
#include "vpcd_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ksim {

namespace {
// A stream read may return only part of a frame, hence the loop; end of stream (0) fails like an
// error.
bool readAll(int fd, uint8_t* out, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, out + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}
bool writeAll(int fd, const uint8_t* data, size_t length) {
  size_t put = 0;
  while (put < length) {
    ssize_t n = write(fd, data + put, length - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += size_t(n);
  }
  return true;
}

// vpcd writes a frame's length and payload separately: acknowledge at once, so that its second write
// is not held back until a delayed acknowledgement (about 40 ms per exchange).
void quickAck(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}
}  // namespace

bool vpcdReadFrame(int fd, std::vector<uint8_t>& payload) {
  uint8_t header[2];
  // Linux does not keep TCP_QUICKACK set for good, so it is requested again before each of the two
  // reads.
  quickAck(fd);
  if (!readAll(fd, header, 2)) return false;
  quickAck(fd);
  // Header 01 0E gives 270 bytes; two length bytes cannot ask for more than 65535.
  payload.resize(size_t(header[0]) << 8 | header[1]);
  return payload.empty() || readAll(fd, payload.data(), payload.size());
}

bool vpcdWriteFrame(int fd, const uint8_t* payload, size_t length) {
  // A longer payload would have its length cut to 16 bits, putting the peer out of step.
  if (length > 0xFFFF) return false;
  // One write per frame.
  std::vector<uint8_t> frame(2 + length);
  frame[0] = uint8_t(length >> 8);
  frame[1] = uint8_t(length);
  if (length) std::memcpy(frame.data() + 2, payload, length);
  return writeAll(fd, frame.data(), frame.size());
}

LinkResult vpcdHandleFrame(int fd, Card& card) {
  std::vector<uint8_t> payload;
  if (!vpcdReadFrame(fd, payload)) return LinkResult::Closed;
  if (payload.empty()) return LinkResult::Ok;
  if (payload.size() == 1) {
    switch (payload[0]) {
      case VPCD_CTRL_OFF:
        card.powerOff();
        return LinkResult::Ok;
      case VPCD_CTRL_ON:
        card.powerOn();
        return LinkResult::Ok;
      case VPCD_CTRL_RESET:
        card.reset();
        return LinkResult::Ok;
      case VPCD_CTRL_ATR: {
        const std::vector<uint8_t>& atr = card.atr();
        return vpcdWriteFrame(fd, atr.data(), atr.size()) ? LinkResult::Ok : LinkResult::Closed;
      }
      default:
        std::fprintf(stderr, "kovra-vcard: unknown control %u ignored\n", payload[0]);
        return LinkResult::Ok;
    }
  }
  std::vector<uint8_t> response;
  if (card.transmit(payload.data(), payload.size(), response) != Card::Outcome::Answered) return LinkResult::CardGone;
  return vpcdWriteFrame(fd, response.data(), response.size()) ? LinkResult::Ok : LinkResult::Closed;
}

}  // namespace ksim
