/*
 * Builds one smart-card command in a KvjApdu and exchanges it through the token's slot driver.
 * After apduInit, the append functions gather data at the start of the buffer and keep the length
 * bytes of the open TLVs up to date. A refused append pushes lc to the limit or beyond, so callers
 * may chain appends unchecked and see the failure in apduTransmit. That function encodes the
 * command in place and receives the response in the same buffer, so a record serves one exchange
 * and needs apduInit before the next.
 */
#include "applet/apdu.h"

#include <climits>
#include <cstring>

#include "tool/log.h"
#include "tool/tool.h"

namespace {
// Makes the record's command too long to send: the following apduTransmit returns RC_GENERAL.
uint8_t* poison(KvjApdu* apdu) {
  // An lc already past the limit is kept; apduInit is what makes the record usable again.
  if (apdu->lc < APDU_MAX_DATA) apdu->lc = APDU_MAX_DATA;
  return nullptr;
}

// The sum is an int, so it cannot wrap: a length byte of 250 accepts 5 more bytes and refuses 6.
bool headerFits(const uint8_t* header, int32_t length) { return header == nullptr || *header + length <= 255; }

// One long field makes both extended, since the two forms cannot be mixed in a command. An le of
// -1 still counts as short.
bool isShort(const KvjApdu* apdu) { return apdu->lc <= 255 && apdu->le <= 255 && apdu->extended == 0; }

int32_t lcFieldSize(const KvjApdu* apdu) { return apdu->lc == 0 ? 0 : (isShort(apdu) ? 1 : 3); }

// The zero byte that marks the extended form is already in the Lc field when there are data, so Le
// then needs only two bytes.
int32_t leFieldSize(const KvjApdu* apdu) {
  if (apdu->le == 0) return 0;
  if (isShort(apdu)) return 1;
  return apdu->lc != 0 ? 2 : 3;
}
// Appends the tag and a zero length byte, opens that byte as `*header` (counted from now on), then the
// value of at most 255 bytes.
uint8_t* appendOpenTlv(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length, uint8_t** header) {
  if (length < 0 || length > 255) return poison(apdu);
  const uint8_t start[2] = {tag, 0};
  // These two bytes count towards an outer TLV that is still open. An empty outer TLV that gets 8A
  // 01 04 goes from length 0 to 2, then to 3, while the inner length ends at 1.
  uint8_t* at = apduAppend(apdu, start, 2);
  if (!at) return nullptr;
  *header = at + 1;
  return length ? apduAppend(apdu, data, length) : at + 2;
}
}  // namespace

void apduInit(KvjApdu* apdu, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int32_t le) {
  if (!apdu) return;
  apdu->cla = cla;
  apdu->ins = ins;
  apdu->p1 = p1;
  apdu->p2 = p2;
  apdu->le = le;
  apdu->lc = 0;
  apdu->outerTlv = nullptr;
  apdu->innerTlv = nullptr;
  apdu->extended = 0;
}

uint8_t* apduAppend(KvjApdu* apdu, const void* data, int32_t length) {
  if (!apdu) return nullptr;
  if (length < 0) return poison(apdu);
  if (apdu->lc < 0 || apdu->lc >= APDU_MAX_DATA) return poison(apdu);
  if (length == 0) return apdu->buffer + apdu->lc;
  // Subtracting avoids overflow for a huge length. With lc at 2030, 9 bytes fit and 10 do not.
  if (length >= APDU_MAX_DATA - apdu->lc) {
    // The data would reach 2040 bytes: nothing is copied and lc grows past the limit.
    apdu->lc = length > INT32_MAX - apdu->lc ? INT32_MAX : apdu->lc + length;
    return nullptr;
  }
  // A TLV length byte never wraps.
  if (!headerFits(apdu->outerTlv, length) || !headerFits(apdu->innerTlv, length)) return poison(apdu);
  uint8_t* at = apdu->buffer + apdu->lc;
  // With null data the reserved bytes keep their old content until the caller fills them in.
  if (data) std::memmove(at, data, static_cast<size_t>(length));
  apdu->lc += length;
  // Bytes of an inner TLV also belong to the outer one, so both lengths grow.
  if (apdu->outerTlv) *apdu->outerTlv = static_cast<uint8_t>(*apdu->outerTlv + length);
  if (apdu->innerTlv) *apdu->innerTlv = static_cast<uint8_t>(*apdu->innerTlv + length);
  return at;
}

uint8_t* apduAppendByte(KvjApdu* apdu, uint8_t b) { return apduAppend(apdu, &b, 1); }

uint8_t* apduAppendWord(KvjApdu* apdu, uint16_t w) {
  uint8_t bytes[2] = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
  return apduAppend(apdu, bytes, 2);
}

uint8_t* apduAppendTlv(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length) {
  if (!apdu) return nullptr;
  // Must precede the append, or the new tag and length would be counted in the previous TLV.
  apdu->outerTlv = nullptr;
  apdu->innerTlv = nullptr;
  return appendOpenTlv(apdu, tag, data, length, &apdu->outerTlv);
}

uint8_t* apduAppendNestedTlv(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length) {
  if (!apdu) return nullptr;
  // The outer header stays open so that it counts the whole nested TLV.
  apdu->innerTlv = nullptr;
  return appendOpenTlv(apdu, tag, data, length, &apdu->innerTlv);
}

uint8_t* apduAppendTlvByte(KvjApdu* apdu, uint8_t tag, uint8_t value) { return apduAppendTlv(apdu, tag, &value, 1); }

uint8_t* apduAppendTlvWord(KvjApdu* apdu, uint8_t tag, uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return apduAppendTlv(apdu, tag, bytes, 2);
}

uint8_t* apduAppendNestedTlvWord(KvjApdu* apdu, uint8_t tag, uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return apduAppendNestedTlv(apdu, tag, bytes, 2);
}

uint8_t* apduAppendTag8A(KvjApdu* apdu) {
  uint8_t value = 0x04;
  return apduAppendNestedTlv(apdu, 0x8A, &value, 1);
}

uint8_t* apduAppendTlvLong(KvjApdu* apdu, uint8_t tag, const void* data, int32_t length) {
  if (!apdu) return nullptr;
  // An inner header cannot outlive its outer one: both close.
  apdu->outerTlv = nullptr;
  apdu->innerTlv = nullptr;
  if (length < 0 || length > 0xFFFF) return poison(apdu);
  uint8_t header[4] = {tag, 0, 0, 0};
  int32_t headerLength;
  // 0xFF is the marker of the long form, so 254 is the largest one-byte length; 255 is written as
  // FF 00 FF.
  if (length > 254) {
    header[1] = 0xFF;
    header[2] = static_cast<uint8_t>(length >> 8);
    header[3] = static_cast<uint8_t>(length);
    headerLength = 4;
  } else {
    header[1] = static_cast<uint8_t>(length);
    headerLength = 2;
  }
  uint8_t* at = apduAppend(apdu, header, headerLength);
  if (!at) return nullptr;
  return length ? apduAppend(apdu, data, length) : at + headerLength;
}

int32_t apduTransmit(TokenContext* context, KvjApdu* apdu) {
  if (!context || !apdu) return RC_BAD_ARGUMENT;
  if (apdu->lc < 0 || apdu->lc >= APDU_MAX_DATA) return RC_GENERAL;
  if (apdu->le < -1 || apdu->le > 65536) return RC_BAD_ARGUMENT;

  // Encode in place: the data move right behind the header and the Lc field.
  const int32_t lcSize = lcFieldSize(apdu);
  const int32_t leSize = leFieldSize(apdu);
  const int32_t lc = apdu->lc;
  uint8_t* b = apdu->buffer;
  // Has to come before the header is written, which would overwrite the first data bytes. The
  // largest command takes 4 + 3 + 2039 + 2 = 2048 bytes and fits the buffer.
  std::memmove(b + 4 + lcSize, b, static_cast<size_t>(lc));
  b[0] = apdu->cla;
  b[1] = apdu->ins;
  b[2] = apdu->p1;
  b[3] = apdu->p2;
  if (lcSize == 1) {
    b[4] = static_cast<uint8_t>(lc);
  } else if (lcSize == 3) {
    b[4] = 0;
    b[5] = static_cast<uint8_t>(lc >> 8);
    b[6] = static_cast<uint8_t>(lc);
  }
  uint8_t* le = b + 4 + lcSize + lc;
  // Both -1 and 65536 are sent as zero, which asks for the maximum of the chosen form.
  const uint32_t leValue = apdu->le == -1 ? 0 : static_cast<uint32_t>(apdu->le) & 0xFFFF;
  if (leSize == 1) {
    le[0] = static_cast<uint8_t>(leValue);
  } else if (leSize == 2) {
    le[0] = static_cast<uint8_t>(leValue >> 8);
    le[1] = static_cast<uint8_t>(leValue);
  } else if (leSize == 3) {
    le[0] = 0;
    le[1] = static_cast<uint8_t>(leValue >> 8);
    le[2] = static_cast<uint8_t>(leValue);
  }
  const int32_t rawLength = 4 + lcSize + lc + leSize;

  if (!context->driver) {
    // No card: keep the command (it may carry secrets: wiping allocator, logged as sensitive only).
    uint8_t* copy = static_cast<uint8_t*>(toolAlloc(rawLength));
    if (!copy) return SCARD_E_NO_MEMORY;
    std::memcpy(copy, b, static_cast<size_t>(rawLength));
    // The earlier recording is released only once the new copy exists, so a failed allocation
    // leaves it intact.
    toolFree(context->recordedApdu);
    context->recordedApdu = copy;
    context->recordedApduLength = rawLength;
    logSecureBuffer(LOG_CURRENT, "recordedApdu", copy, rawLength);
    // The caller sees a successful exchange with an empty response.
    apdu->le = 0;
    apdu->sw = 0x9000;
    return 0;
  }
  if (!context->driver->apdu) return RC_NOT_SUPPORTED;

  uint32_t responseLength = APDU_MAX_RESPONSE;
  uint32_t rv = context->driver->apdu(&context->slot, b, static_cast<uint32_t>(rawLength), b, &responseLength);
  if (rv != 0) return static_cast<int32_t>(rv);
  // Never trust the driver's length.
  if (responseLength < 2 || responseLength > APDU_MAX_RESPONSE) return SCARD_F_INTERNAL_ERROR;
  // The status word is the last two bytes, high byte first. A 10-byte response leaves 8 data bytes
  // at the start of the buffer and le at 8.
  apdu->sw = static_cast<uint16_t>(b[responseLength - 2] << 8 | b[responseLength - 1]);
  apdu->le = static_cast<int32_t>(responseLength - 2);
  if (apdu->sw != 0x9000) {
    logNumberHex(LOG_CURRENT, "status", apdu->sw);
    logOutput(LOG_CURRENT, "APDU");
    threadSetLastError(ERR_KIND_STATUS_WORD, apdu->sw);
  }
  return 0;
}
