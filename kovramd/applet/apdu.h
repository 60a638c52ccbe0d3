// APDU builder: one applet command assembled in a KvjApdu (header, TLV-structured data, expected
// length), encoded in short or extended form, exchanged through the token's slot driver, and split into
// response data and status word.
#pragma once
#include <cstdint>

#include "token/token_context.h"

// Command data stay below this many bytes (at most 2039).
#define APDU_MAX_DATA 2040
// The response buffer's capacity, status word included.
#define APDU_MAX_RESPONSE 2048
#define APDU_BUFFER_SIZE 2050

struct KvjApdu {
  uint8_t cla;
  uint8_t ins;
  uint8_t p1;
  uint8_t p2;
  int32_t lc;         // command data bytes so far
  int32_t le;         // 0 none, -1 as many as available, else the count; after the exchange, response bytes
  uint8_t* outerTlv;  // length byte of the open outer TLV header, null when none
  uint8_t* innerTlv;  // length byte of the open inner TLV header, null when none
  int32_t extended;   // non-zero forces the extended length encoding
  uint16_t sw;        // status word of the response
  uint8_t buffer[APDU_BUFFER_SIZE];
};

// Fills the header and le; zeroes lc, closes both TLV headers, clears `extended`.
void apduInit(KvjApdu* apdu, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int32_t le);
// Appends `length` bytes (null `data` only reserves them) and returns where they go; null when the data
// would reach 2040 bytes or an open TLV length would pass 255 (then nothing is copied and the following
// apduTransmit fails with RC_GENERAL). A length of 0 changes nothing.
uint8_t* apduAppend(KvjApdu* apdu, const void* data, int32_t length);
uint8_t* apduAppendByte(KvjApdu* apdu, uint8_t b);
uint8_t* apduAppendWord(KvjApdu* apdu, uint16_t w);
// Closes both headers and appends tag, length and value as the new outer TLV (value at most 255 bytes).
uint8_t* apduAppendTlv(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length);
// Closes the inner header and appends a TLV inside the outer one as the new inner TLV.
uint8_t* apduAppendNestedTlv(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length);
uint8_t* apduAppendTlvByte(KvjApdu* apdu, uint8_t tag, uint8_t value);
uint8_t* apduAppendTlvWord(KvjApdu* apdu, uint8_t tag, uint16_t value);
uint8_t* apduAppendNestedTlvWord(KvjApdu* apdu, uint8_t tag, uint16_t value);
// Nested TLV 8A 01 04.
uint8_t* apduAppendTag8A(KvjApdu* apdu);
// Closes both headers; tag, then 0xFF and a 16-bit length for values over 254 bytes, else one length
// byte; then the value.
uint8_t* apduAppendTlvLong(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length);

// Encodes, exchanges and splits the response. 0, a failure of the driver as it came, or: RC_BAD_ARGUMENT
// (no context or record, le outside -1..65536), RC_GENERAL (command data over 2039 bytes),
// SCARD_E_NO_MEMORY (no driver and the copy cannot be kept), SCARD_F_INTERNAL_ERROR (a response under 2
// bytes or over the capacity). A status word other than 9000 is not judged here.
int32_t apduTransmit(TokenContext* context, KvjApdu* apdu);

// A transfer of `length` bytes split into pieces of at most `size` bytes: `piece(done, n)` for each, in
// order; the first failure ends the loop and is returned. Shared by both applets' READ and WRITE.
template <typename Piece>
int32_t apduInPieces(int32_t length, int32_t size, Piece piece) {
  for (int32_t done = 0; done < length; done += size) {
    int32_t n = length - done < size ? length - done : size;
    int32_t rc = piece(done, n);
    if (rc) return rc;
  }
  return 0;
}
