// The main applet's token operations (kvjTokenOps): ATR matching, per-token start, end and lock, serial
// number, volatile data, memory figures, key information, signing and decryption dispatch, logout.
#include <cstring>

#include "applet/kvj.h"
#include "applet/mvk_iso.h"
#include "kovra/kvcrypto.h"
#include "token/cardfs.h"
#include "token/cfg_block.h"
#include "token/kvj_token.h"
#include "token/token_log.h"
#include "tool/tool.h"

const uint8_t kKvjAtrs[8][14] = {
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0xA5},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0x33},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0xF7},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x83},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x47},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x30},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0xF4},
};

namespace {
constexpr uint32_t kCkrDeviceError = 0x30;
constexpr uint32_t kCkrTokenNotRecognized = 0xE1;
}  // namespace

uint32_t kvjMatchAtr(const uint8_t* atr, int32_t length) {
  TokenCall call("kvjMatchAtr");
  if (atr && length > 0) logHexBuffer(call.log, "atr", atr, length);
  call.execute();
  if (!atr || length != 14) return static_cast<uint32_t>(call.leave(kCkrTokenNotRecognized));
  for (const auto& known : kKvjAtrs)
    if (std::memcmp(known, atr, sizeof known) == 0) return static_cast<uint32_t>(call.leave(0));
  return static_cast<uint32_t>(call.leave(kCkrTokenNotRecognized));
}

uint32_t kvjFinal(TokenContext*) {
  TokenCall call("kvjFinal");
  return static_cast<uint32_t>(call.leave(0));
}

uint32_t kvjLock(TokenContext* context) {
  TokenCall call("kvjLock");
  call.execute();
  if (!context) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  // Another process may have used the card since: nothing about its state is known any more.
  context->mvkSelected = 0;
  context->mvkUserVerified = 0;
  isoSmClose(context);  // clears mvkSmOpen and wipes the channel's keys
  context->kvjSelected = 0;
  context->smChallengeUses = 0;
  context->smNonceUses = 0;
  context->userLoggedIn = 0;
  context->adminLoggedIn = 0;
  context->currentPath.length = -1;
  return static_cast<uint32_t>(call.leave(0));
}

uint32_t kvjUnlock(TokenContext*) {
  TokenCall call("kvjUnlock");
  return static_cast<uint32_t>(call.leave(0));
}

uint32_t kvjGetSN(TokenContext* context, char* serial) {
  TokenCall call("kvjGetSN");
  call.execute();
  if (!context || !serial) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  // Read directly, never through the cache: the serial number names the cache file.
  uint8_t block[256];
  int32_t length = sizeof block;
  int32_t rc = kvj_GET_DATA(context, 0x07, block, &length);
  if (rc) return static_cast<uint32_t>(call.leave(rc));
  int32_t idLength = 0, exLength = 0;
  const uint8_t* id = cfgBlockFindTag(block, length, 0x01, &idLength);
  const uint8_t* ex = cfgBlockFindTag(block, length, 0x02, &exLength);
  if (!id || idLength != 4) return static_cast<uint32_t>(call.leave(kCkrDeviceError));
  static const char kHex[] = "0123456789abcdef";
  int32_t at = 0;
  if (ex && exLength == 2 && (ex[0] | ex[1]) != 0)
    for (int32_t i = 0; i < 2; ++i) {
      serial[at++] = kHex[ex[i] >> 4];
      serial[at++] = kHex[ex[i] & 0x0F];
    }
  for (int32_t i = 0; i < 4; ++i) {
    serial[at++] = kHex[id[i] >> 4];
    serial[at++] = kHex[id[i] & 0x0F];
  }
  serial[at++] = ' ';
  logText(call.log, "sn", serial, 16);
  return static_cast<uint32_t>(call.leave(0));
}

int32_t kvjGetVolatileData(TokenContext* context, uint8_t* data) {
  TokenCall call("kvjGetVolatileData");
  call.execute();
  if (!context || !data) return call.leave(RC_BAD_ARGUMENT);
  uint8_t value[16];
  int32_t length = sizeof value;
  int32_t rc = kvj_GET_VOLATILE_DATA(context, value, &length);
  if (rc == RC_BAD_LENGTH || (rc == 0 && length != 16)) rc = static_cast<int32_t>(kCkrDeviceError);
  if (rc == 0) std::memcpy(data, value, sizeof value);
  kvZeroMemory(value, sizeof value);
  return call.leave(rc);
}

uint32_t kvjGetVolatileDataOp(TokenContext* context, uint8_t* data) {
  return static_cast<uint32_t>(kvjGetVolatileData(context, data));
}

uint32_t kvjPutVolatileDataOp(TokenContext* context, const uint8_t* data) {
  return static_cast<uint32_t>(kvjPutVolatileData(context, data));
}

// A login ended: nothing read under it may be served from the private cache any more.
void kvjLoginEnded(TokenContext* context) { cardfs_dropPrivateCache(context); }
