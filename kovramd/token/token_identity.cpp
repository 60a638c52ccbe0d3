// The token's identity: reader escape, firmware record, classification, model text, hardware and
// firmware words.
#include "token/token_identity.h"

#include <cstring>

#include "kovra/kvcrypto.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {
constexpr int32_t kCkrHostMemory = 0x2;
constexpr int32_t kCkrFunctionFailed = 0x6;
constexpr int32_t kCkrDeviceError = 0x30;
constexpr int32_t kMaxEscapeRead = 254;
}  // namespace

int32_t tokenEscape(TokenContext* context, uint32_t command, const uint8_t* data, int32_t length,
                    uint8_t* answer, int32_t* answerLength) {
  TokenCall call("tokenEscape", "CardToken");
  logNumber(call.log, "command", command);
  if (data && length > 0) logHexBuffer(call.log, "data", data, length);
  call.execute();
  if (!context || length < 0 || (length && !data) || !answerLength || *answerLength < 0 ||
      (*answerLength && !answer))
    return call.leave(RC_BAD_ARGUMENT);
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
  toolFree(request);
  if (rc == 0) {
    if (outLength > static_cast<uint32_t>(*answerLength)) return call.leave(RC_BAD_LENGTH);
    *answerLength = static_cast<int32_t>(outLength);
    logHexBuffer(call.log, "answer", answer, *answerLength);
  }
  return call.leave(static_cast<int32_t>(rc));
}

int32_t tokenEscapeCommand(TokenContext* context, const uint8_t request[8], uint8_t* answer, int32_t* length) {
  return tokenEscape(context, 1, request, 8, answer, length);
}

int32_t tokenEscapeRead(TokenContext* context, uint8_t area, uint16_t address, int32_t length, uint8_t* out) {
  TokenCall call("tokenEscapeRead", "CardToken");
  logNumberHex(call.log, "area", area);
  logNumberHex(call.log, "address", address);
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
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
  std::memcpy(context->fwRecord + 4, answer, 4);  // product id and firmware word, both little-endian
  context->fwLoaded = 1;
  logHexBuffer(call.log, "fwRecord", context->fwRecord, 8);
  return call.leave(0);
}
