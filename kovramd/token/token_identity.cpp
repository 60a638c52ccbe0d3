// The token's identity: reader escape, firmware record, classification, model text, hardware and
// firmware words.
#include "token/token_identity.h"

#include <cstring>

#include "kovra/kvcrypto.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {
constexpr int32_t kCkrHostMemory = 0x2;
constexpr int32_t kCkrFunctionFailed = 0x6;
constexpr int32_t kCkrDeviceError = 0x30;
// One below 255, because a read also brings back a status byte: 254 data bytes make an answer of
// 255.
constexpr int32_t kMaxEscapeRead = 254;
}  // namespace

// Frames the command number as four little-endian bytes followed by the data, and passes it to the
// driver's ioctl. Command 2 without data goes out as 02 00 00 00. *answerLength is the capacity on
// entry and the received length on success; on any failure it keeps its value. A driver error is
// returned unchanged.
int32_t tokenEscape(TokenContext* context, uint32_t command, const uint8_t* data, int32_t length,
                    uint8_t* answer, int32_t* answerLength) {
  TokenCall call("tokenEscape", "CardToken");
  logNumber(call.log, "command", command);
  if (data && length > 0) logHexBuffer(call.log, "data", data, length);
  call.execute();
  // A null answer is accepted only with capacity 0, and null data only with length 0.
  if (!context || length < 0 || (length && !data) || !answerLength || *answerLength < 0 ||
      (*answerLength && !answer))
    return call.leave(RC_BAD_ARGUMENT);
  // A context that records APDUs has no driver, so it ends here as not supported, as does any slot
  // whose readerSlot is not 1.
  if (!context->driver || !context->driver->ioctl || context->slot.readerSlot != 1)
    return call.leave(RC_NOT_SUPPORTED);
  auto* request = static_cast<uint8_t*>(toolAlloc(4 + length));
  if (!request) return call.leave(kCkrHostMemory);
  request[0] = static_cast<uint8_t>(command);
  request[1] = static_cast<uint8_t>(command >> 8);
  request[2] = static_cast<uint8_t>(command >> 16);
  request[3] = static_cast<uint8_t>(command >> 24);
  if (length) std::memcpy(request + 4, data, length);
  uint32_t outLength = static_cast<uint32_t>(*answerLength);
  uint32_t rc = context->driver->ioctl(&context->slot, kTokenEscapeCode, request, static_cast<uint32_t>(4 + length),
                                       answer, &outLength);
  // Freed before the result is looked at, so that success and failure both release the request.
  toolFree(request);
  if (rc == 0) {
    // Checked before the length is stored and the answer logged, since logging by a length above
    // the capacity would read past the caller's buffer.
    if (outLength > static_cast<uint32_t>(*answerLength)) return call.leave(RC_BAD_LENGTH);
    *answerLength = static_cast<int32_t>(outLength);
    logHexBuffer(call.log, "answer", answer, *answerLength);
  }
  return call.leave(static_cast<int32_t>(rc));
}

int32_t tokenEscapeCommand(TokenContext* context, const uint8_t request[8], uint8_t* answer, int32_t* length) {
  return tokenEscape(context, 1, request, 8, answer, length);
}

// Requests one byte more than the caller wants, for the status byte that follows the data. For
// length 4 at address 0x0102, the request ends in 02 01 00 00 05 00, five bytes must come back,
// and answer[4] must be 0.
int32_t tokenEscapeRead(TokenContext* context, uint8_t area, uint16_t address, int32_t length, uint8_t* out) {
  TokenCall call("tokenEscapeRead", "CardToken");
  logNumberHex(call.log, "area", area);
  logNumberHex(call.log, "address", address);
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  // Bounds the length before the extra byte is added, which keeps the request within the local
  // answer buffer. A negative length passes here and is refused by the next check.
  if (length > kMaxEscapeRead) return call.leave(kCkrFunctionFailed);
  if (!context || length < 0 || (length && !out)) return call.leave(RC_BAD_ARGUMENT);
  const int32_t wanted = length + 1;
  const uint8_t request[8] = {0xC0, area, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                              0x00, 0x00, static_cast<uint8_t>(wanted), static_cast<uint8_t>(wanted >> 8)};
  uint8_t answer[kMaxEscapeRead + 1];
  int32_t answerLength = wanted;
  int32_t rc = tokenEscapeCommand(context, request, answer, &answerLength);
  if (rc) return call.leave(rc);
  // Exactly the bytes asked for and a zero status byte; anything else leaves `out` as it was.
  if (answerLength != wanted || answer[length] != 0) return call.leave(kCkrDeviceError);
  if (length) std::memcpy(out, answer, length);
  return call.leave(0);
}

// Fills fwRecord once per context. fwLoaded is set only after a complete 8-byte answer, so a
// failed attempt is repeated on the next call.
int32_t tokenReadProductInfo(TokenContext* context) {
  TokenCall call("tokenReadProductInfo", "CardToken");
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  if (context->fwLoaded) return call.leave(0);
  uint8_t answer[8];
  int32_t length = sizeof answer;
  int32_t rc = tokenEscape(context, 2, nullptr, 0, answer, &length);
  if (rc) return call.leave(rc);
  if (length != 8) return call.leave(kCkrDeviceError);
  std::memcpy(context->fwRecord, answer + 4, 4);  // kept, not interpreted
  // The two halves of the answer are swapped in the record. An answer starting 00 07 02 01 lands
  // in bytes 4 to 7 and later reads as product 0x0700, firmware 0x0102: major 2, minor 1.
  std::memcpy(context->fwRecord + 4, answer, 4);  // product id and firmware word, both little-endian
  context->fwLoaded = 1;
  logHexBuffer(call.log, "fwRecord", context->fwRecord, 8);
  return call.leave(0);
}

// Both words stay 0 when the record cannot be had, which tokenClassify then reports as
// TOKEN_CLASS_NO_PRODUCT.
void tokenProductAndFirmware(TokenContext* context, uint16_t* productId, uint16_t* firmware) {
  *productId = 0;
  *firmware = 0;
  if (!context || cardfs_getFw(context) != 0) return;
  *productId = static_cast<uint16_t>(context->fwRecord[4] | context->fwRecord[5] << 8);
  *firmware = static_cast<uint16_t>(context->fwRecord[6] | context->fwRecord[7] << 8);
}

// The no-product, below-0600 and two F1 bits exclude one another, and CURRENT is set exactly when
// none of them is. TOKEN_CLASS_0700_UP comes on top: product 0x0700 with major 1 gives 0700_UP and
// 0700_F1, with major 2 it gives 0700_UP and CURRENT.
uint32_t tokenClassify(TokenContext* context) {
  uint16_t product = 0, firmware = 0;
  tokenProductAndFirmware(context, &product, &firmware);
  const uint8_t major = static_cast<uint8_t>(firmware);
  uint32_t bits = 0;
  if (product == 0) bits |= TOKEN_CLASS_NO_PRODUCT;
  if (product >= 0x0700) bits |= TOKEN_CLASS_0700_UP;
  if (product > 0 && product < 0x0600) bits |= TOKEN_CLASS_BELOW_0600;
  if (product == 0x0600 && major < 2) bits |= TOKEN_CLASS_0600_F1;
  if (product == 0x0700 && major < 2) bits |= TOKEN_CLASS_0700_F1;
  if (!(bits & (TOKEN_CLASS_NO_PRODUCT | TOKEN_CLASS_BELOW_0600 | TOKEN_CLASS_0600_F1 | TOKEN_CLASS_0700_F1)))
    bits |= TOKEN_CLASS_CURRENT;
  return bits;
}

// Takes the build from the public cache, else from the token. A build of 0 with result 0 also
// covers a token that could not be read.
int32_t tokenGetFwBuild(TokenContext* context, uint32_t* build) {
  TokenCall call("tokenGetFwBuild", "CardToken");
  call.execute();
  if (!context || !build) return call.leave(RC_BAD_ARGUMENT);
  uint8_t cached[4];
  uint8_t* into = cached;
  int32_t length = sizeof cached;
  // An entry of any length but 4 is ignored and the build is read again.
  if (kvCacheGet(&context->pubCache, "fwBuild", &into, &length) == 0 && length == 4) {
    *build = static_cast<uint32_t>(cached[0] | cached[1] << 8 | cached[2] << 16) | static_cast<uint32_t>(cached[3]) << 24;
    return call.leave(0);
  }
  uint8_t area[24];
  uint32_t value = 0;
  if (tokenEscapeRead(context, 0xA0, 0, sizeof area, area) == 0) {
    // Big-endian on the token, little-endian in the cache: 00 00 01 2C gives 300 and is stored as
    // 2C 01 00 00. The cache is kept in a file, so the stored order must match the decoding above.
    value = static_cast<uint32_t>(area[11]) << 24 | static_cast<uint32_t>(area[12]) << 16 |
            static_cast<uint32_t>(area[13]) << 8 | area[14];
    if (value == 0x12345678u) value = 0;  // no build
  }
  const uint8_t stored[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // A dry run leaves the cache untouched. A failed store is ignored, as the value is already at
  // hand.
  if (!context->probe) (void)kvCacheSet(&context->pubCache, "fwBuild", stored, sizeof stored);
  *build = value;
  logNumber(call.log, "*build", value);
  return call.leave(0);
}

// Other classes get 0 without a read of the cache or the token.
uint32_t tokenCurrentFwBuild(TokenContext* context) {
  if (!(tokenClassify(context) & (TOKEN_CLASS_CURRENT | TOKEN_CLASS_0700_F1))) return 0;
  uint32_t build = 0;
  return tokenGetFwBuild(context, &build) == 0 ? build : 0;
}

uint16_t tokenReadConfigWord(TokenContext* context) {
  // Without a feature map the decision is left to the token class below.
  if (kvjHasFeatureMap(context) && !kvjHasFeature(context, 15)) return 0;
  if (tokenClassify(context) &
      (TOKEN_CLASS_NO_PRODUCT | TOKEN_CLASS_BELOW_0600 | TOKEN_CLASS_0600_F1 | TOKEN_CLASS_0700_F1))
    return 0;
  uint8_t bytes[4];
  if (tokenEscapeRead(context, 0xA9, 3, sizeof bytes, bytes) != 0) return 0;
  // Only the middle two of the four bytes count, low byte first: xx 34 12 xx gives 0x1234.
  return static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
}

uint32_t cardGetTokenFW(TokenContext* context, uint16_t* word) {
  TokenCall call("cardGetTokenFW", "CardToken");
  call.execute();
  if (!word) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  uint16_t product = 0, firmware = 0;
  tokenProductAndFirmware(context, &product, &firmware);
  const uint32_t bits = tokenClassify(context);
  // Below product 0600 only the top three bits of the firmware word are kept, moved to the high
  // byte: 0x6000 becomes 0x0300.
  if (bits & TOKEN_CLASS_NO_PRODUCT) *word = 0;
  else if (bits & TOKEN_CLASS_BELOW_0600) *word = static_cast<uint16_t>((firmware >> 13) << 8);
  else *word = firmware;
  logNumberHex(call.log, "*word", *word);
  return static_cast<uint32_t>(call.leave(0));
}

// Packs the first two hardware version bytes, the first one low: 10 and 2 give 0x020A.
uint32_t cardGetTokenHW(TokenContext* context, uint16_t* word) {
  TokenCall call("cardGetTokenHW", "CardToken");
  call.execute();
  if (!word) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  uint8_t hw[4];
  tokenGetHwVersion(context, hw);
  *word = static_cast<uint16_t>(hw[0] | hw[1] << 8);
  logNumberHex(call.log, "*word", *word);
  return static_cast<uint32_t>(call.leave(0));
}

// Returns the text's length with its terminator, so a call with a null `out` yields the size
// needed. `out` must have room for that many bytes; "Token JC" takes 9.
int32_t tokenGetModelString(TokenContext* context, char* out) {
  char text[256];
  const uint32_t bits = tokenClassify(context);
  uint16_t product = 0, firmware = 0;
  tokenProductAndFirmware(context, &product, &firmware);
  const int major = firmware & 0xFF, minor = firmware >> 8;
  if (bits & TOKEN_CLASS_CURRENT) {
    uint8_t hw[4];
    tokenGetHwVersion(context, hw);
    toolFormat(text, sizeof text, "Token %d.%d.%d.%d %d.%d.%u", hw[0], hw[1], hw[2], hw[3], major, minor,
               tokenCurrentFwBuild(context));
  } else if (bits & TOKEN_CLASS_0600_F1) {
    // Has no build field, because tokenCurrentFwBuild yields 0 for this class.
    toolFormat(text, sizeof text, "Token P%04x F%d.%d", product, major, minor);
  } else if (bits & TOKEN_CLASS_0700_F1) {
    toolFormat(text, sizeof text, "Token P%04x F%d.%d.%u", product, major, minor, tokenCurrentFwBuild(context));
  } else {
    // Reached for products below 0600 and for a token whose product is 0 or unreadable.
    toolFormat(text, sizeof text, "Token JC");
  }
  const int32_t length = static_cast<int32_t>(std::strlen(text)) + 1;
  if (out) std::memcpy(out, text, length);
  return length;
}
