#include "applet/mvk_iso.h"

#include <cstring>

#include "applet/mvk_parse.h"
#include "crypto/bignum.h"
#include "crypto/crypto.h"
#include "crypto/ct.h"
#include "tool/log.h"
#include "tool/tool.h"

const uint8_t kMvkAid[12] = {0xA0, 0x00, 0x00, 0x01, 0x64, 'M', 'o', 'r', 'v', 'e', 'k', 0x01};

const uint8_t kMvkDhPrime[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62,
    0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13,
    0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30,
    0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76,
    0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7,
    0xED, 0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28,
    0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05, 0x98, 0xDA, 0x48, 0x36, 0x1C,
    0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F, 0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96,
    0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB, 0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35,
    0x4E, 0x4A, 0xBC, 0x98, 0x04, 0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36,
    0xCE, 0x3B, 0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F, 0xB5,
    0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7C,
    0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10, 0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA,
    0x68, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

constexpr uint16_t SW_SM_FAILURE = 0x6988;
// The card's "no precise diagnosis" status, given to a long answer that the card broke off.
constexpr uint16_t SW_CARD_DEFECT = 0x6F00;
constexpr int32_t kMaxResponse = 2048;
// Every GET RESPONSE brings at least one byte of the at most 2048 of an answer.
constexpr int32_t kMaxGetResponseRounds = kMaxResponse;

// Wipes a block of memory when the scope ends.
struct Wipe {
  void* p;
  int32_t n;
  ~Wipe() { kvZeroMemory(p, n); }
};

void putLength(uint8_t* out, int32_t* pos, int32_t n) {
  if (n < 128) {
    out[(*pos)++] = uint8_t(n);
  } else {
    out[(*pos)++] = 0x82;
    out[(*pos)++] = uint8_t(n >> 8);
    out[(*pos)++] = uint8_t(n);
  }
}

// Triple-DES CBC with a zero IV and ISO/IEC 9797-1 padding method 2 under a 16-byte key.
int32_t cbcPadded(const uint8_t key[16], uint32_t direction, const uint8_t* in, int32_t length, uint8_t* out,
                  int32_t* outLength) {
  KvCryptoCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int32_t rc = kvCryptoCbcInit(&ctx, kvCryptoAlgDES3, direction, key, 16, nullptr, 0);
  if (rc == RC_OK) rc = kvCryptoCbcFinal(&ctx, in, length, KV_PAD_ISO9797_M2, out, outLength);
  kvCryptoFree(&ctx);
  return rc;
}

// Retail MAC over counter || head || data, padded by method 2.
int32_t smMac(const TokenContext* context, const uint8_t* head, int32_t headLength, const uint8_t* data,
              int32_t length, uint8_t mac[8]) {
  KvCryptoCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int32_t macLength = 0;
  int32_t rc = kvCryptoMacInit(&ctx, kvCryptoAlgDES3_Lite, context->mvkSmMacKey, 16);
  if (rc == RC_OK) rc = kvCryptoMacUpdate(&ctx, context->mvkSmSsc, 8);
  if (rc == RC_OK && headLength) rc = kvCryptoMacUpdate(&ctx, head, headLength);
  if (rc == RC_OK && length) rc = kvCryptoMacUpdate(&ctx, data, length);
  if (rc == RC_OK) rc = kvCryptoMacResult(&ctx, KV_PAD_ISO9797_M2, mac, &macLength);
  kvCryptoFree(&ctx);
  return rc == RC_OK && macLength != 8 ? RC_GENERAL : rc;
}

// Wraps the command in place: CLA | 0C, 87 L 01 C, [97 01 Le], 8E 08 MAC.
int32_t smWrap(TokenContext* context, KvjApdu* apdu) {
  uint8_t body[APDU_MAX_DATA];
  Wipe wipeBody{body, sizeof body};
  if (apdu->lc < 0 || apdu->lc > 231) return RC_GENERAL;  // the wrapped command stays a short APDU
  logSecureBuffer(LOG_CURRENT, "apdu->buffer", apdu->buffer, apdu->lc);
  logOutput(LOG_CURRENT, "APDU IN");
  apdu->cla |= 0x0C;
  int32_t cryptLength = 0;
  uint8_t crypt[256];
  Wipe wipeCrypt{crypt, sizeof crypt};
  int32_t rc = cbcPadded(context->mvkSmEncKey, KV_CRYPTO_ENCRYPT, apdu->buffer, apdu->lc, crypt, &cryptLength);
  if (rc != RC_OK) return rc;
  int32_t pos = 0;
  body[pos++] = 0x87;
  putLength(body, &pos, cryptLength + 1);
  body[pos++] = 0x01;
  std::memcpy(body + pos, crypt, size_t(cryptLength));
  pos += cryptLength;
  if (apdu->le != 0) {
    body[pos++] = 0x97;
    body[pos++] = 0x01;
    body[pos++] = apdu->le < 0 ? 0x00 : uint8_t(apdu->le);
  }
  smIncrementSsc(context->mvkSmSsc);
  const uint8_t head[8] = {apdu->cla, apdu->ins, apdu->p1, apdu->p2, 0x80, 0x00, 0x00, 0x00};
  uint8_t mac[8];
  rc = smMac(context, head, 8, body, pos, mac);
  if (rc != RC_OK) return rc;
  body[pos++] = 0x8E;
  body[pos++] = 0x08;
  std::memcpy(body + pos, mac, 8);
  pos += 8;
  kvZeroMemory(apdu->buffer, apdu->lc);
  std::memcpy(apdu->buffer, body, size_t(pos));
  apdu->lc = pos;
  return RC_OK;
}

// The library's own secure-messaging failure.
int32_t smFailure(TokenContext* context, KvjApdu* apdu) {
  kvZeroMemory(apdu->buffer, APDU_MAX_RESPONSE);
  apdu->sw = SW_SM_FAILURE;
  apdu->le = 0;
  isoSmClose(context);
  return MVK_RC_SM_FAILURE;
}

// Ends a long answer with no data in the record: status word `sw` and result `rc`.
int32_t dropJoined(KvjApdu* apdu, uint16_t sw, int32_t rc) {
  kvZeroMemory(apdu->buffer, APDU_MAX_RESPONSE);
  apdu->sw = sw;
  apdu->le = 0;
  return rc;
}

// A card defect during GET RESPONSE (a piece that announces more but brings nothing, too many
// rounds): a general failure, or the secure-messaging failure with the channel closed.
int32_t getResponseDefect(TokenContext* context, KvjApdu* apdu, bool secure) {
  if (secure) return smFailure(context, apdu);
  return dropJoined(apdu, SW_CARD_DEFECT, RC_GENERAL);
}

// The status word as the card sent it, before 61xx became 9000.
uint16_t sentStatus(uint16_t sw, int32_t remaining) {
  if (remaining == 0) return sw;
  return uint16_t(0x6100 | (remaining < 0 ? 0 : remaining));
}

// The layout of a wrapped answer `[87 L 01 C] 99 02 SW 8E 08 M`, lengths and tags only. False when
// `r` is not exactly one such answer.
struct WrappedLayout {
  int32_t cryptAt = 0;      // the padding indicator, when there is a cryptogram
  int32_t cryptLength = 0;  // the 87 value's length (indicator included), 0 without 87
  int32_t tail = 0;         // where 99 starts
};
bool wrappedLayout(const uint8_t* r, int32_t n, WrappedLayout* out) {
  int32_t pos = 0;
  if (n > 0 && r[0] == 0x87) {
    pos = 1;
    int32_t len = 0;
    if (!berReadLength(r, n, &pos, &len)) return false;
    out->cryptAt = pos;
    out->cryptLength = len;
    pos += len;
  }
  if (n - pos != 14 || r[pos] != 0x99 || r[pos + 1] != 0x02 || r[pos + 4] != 0x8E || r[pos + 5] != 0x08)
    return false;
  out->tail = pos;
  return true;
}

// Checks and unwraps one wrapped answer in place: counter + 1, the MAC over the counter and the bytes
// before 8E, 99 equal to `sent` (the status word as the card sent it), the cryptogram's padding. On
// success the plaintext replaces the data and *inner is the 99 value; any defect is smFailure.
int32_t unwrapOne(TokenContext* context, KvjApdu* apdu, uint16_t sent, uint16_t* inner) {
  smIncrementSsc(context->mvkSmSsc);
  const uint8_t* r = apdu->buffer;
  int32_t n = apdu->le;
  WrappedLayout layout;
  if (n < 14 || n > kMaxResponse || !wrappedLayout(r, n, &layout)) return smFailure(context, apdu);
  int32_t len = layout.cryptLength;
  if (r[0] == 0x87 && (len < 9 || (len - 1) % 8 != 0 || r[layout.cryptAt] != 0x01)) return smFailure(context, apdu);
  int32_t pos = layout.tail;
  uint8_t mac[8];
  if (smMac(context, nullptr, 0, r, pos + 4, mac) != RC_OK) return smFailure(context, apdu);
  if (!ctEqual(mac, r + pos + 6, 8)) return smFailure(context, apdu);
  uint16_t said = uint16_t(r[pos + 2] << 8 | r[pos + 3]);
  if (said != sent) return smFailure(context, apdu);
  uint8_t plain[kMaxResponse];
  Wipe wipePlain{plain, sizeof plain};
  int32_t plainLength = 0;
  if (len > 0 &&
      cbcPadded(context->mvkSmEncKey, KV_CRYPTO_DECRYPT, r + layout.cryptAt + 1, len - 1, plain, &plainLength) != RC_OK)
    return smFailure(context, apdu);
  kvZeroMemory(apdu->buffer, APDU_MAX_RESPONSE);
  std::memcpy(apdu->buffer, plain, size_t(plainLength));
  apdu->le = plainLength;
  apdu->sw = said;
  *inner = said;
  logSecureBuffer(LOG_CURRENT, "apdu->buffer", apdu->buffer, plainLength);
  logOutput(LOG_CURRENT, "APDU OUT");
  return RC_OK;
}

// One exchange through the APDU layer, the command wrapped first when `wrap` is set; 61xx becomes
// 9000 with the announced count in *remaining. Returns only a failure of wrapping or of the exchange.
int32_t exchangeOnce(TokenContext* context, KvjApdu* apdu, bool wrap, int32_t* remaining) {
  *remaining = 0;
  if (wrap) {
    int32_t rc = smWrap(context, apdu);
    if (rc != RC_OK) return rc;
  }
  int32_t rc = apduTransmit(context, apdu);
  if (rc != RC_OK) return rc;
  if ((apdu->sw & 0xFF00) == 0x6100) {
    *remaining = (apdu->sw & 0xFF) ? (apdu->sw & 0xFF) : -1;
    apdu->sw = 0x9000;
  }
  return RC_OK;
}

// GET RESPONSE asking for what the card announced.
void getResponseCommand(KvjApdu* more, int32_t remaining) {
  apduInit(more, 0x00, 0xC0, 0x00, 0x00, remaining < 0 ? -1 : remaining);
}

// The GET RESPONSE pieces of a long answer appended raw to the first piece in the record: a plain
// answer, or one wrapping split across the pieces (`secure`, checked by the caller once joined).
int32_t joinRaw(TokenContext* context, KvjApdu* apdu, int32_t remaining, bool secure) {
  KvjApdu more;
  Wipe wipeMore{&more, sizeof more};
  int32_t total = apdu->le;
  for (int32_t round = 0; remaining != 0; ++round) {
    if (round == kMaxGetResponseRounds) return getResponseDefect(context, apdu, secure);
    getResponseCommand(&more, remaining);
    int32_t next = 0;
    int32_t rc = exchangeOnce(context, &more, false, &next);
    if (rc != RC_OK) return dropJoined(apdu, more.sw, rc);
    rc = isoStatusToError(more.sw);
    if (rc != RC_OK) return secure ? smFailure(context, apdu) : dropJoined(apdu, more.sw, rc);
    if (next != 0 && more.le == 0) return getResponseDefect(context, apdu, secure);
    if (more.le > kMaxResponse - total) {
      if (secure) return smFailure(context, apdu);
      return dropJoined(apdu, SW_SM_FAILURE, MVK_RC_SM_FAILURE);
    }
    std::memcpy(apdu->buffer + total, more.buffer, size_t(more.le));
    total += more.le;
    apdu->sw = more.sw;
    remaining = next;
  }
  apdu->le = total;
  return RC_OK;
}

// A long answer to a wrapped command whose every piece is wrapped on its own: each piece is checked
// and decrypted with its own counter step (99 equal to its 61xx or final status word) and the
// plaintexts are appended. The first piece is in the record already.
int32_t unwrapPieces(TokenContext* context, KvjApdu* apdu, int32_t remaining) {
  uint16_t inner = 0;
  int32_t rc = unwrapOne(context, apdu, sentStatus(apdu->sw, remaining), &inner);
  if (rc != RC_OK) return rc;
  if (remaining == 0) return isoStatusToError(inner);
  KvjApdu more;
  Wipe wipeMore{&more, sizeof more};
  int32_t total = apdu->le;
  for (int32_t round = 0; remaining != 0; ++round) {
    if (round == kMaxGetResponseRounds) return smFailure(context, apdu);
    getResponseCommand(&more, remaining);
    int32_t next = 0;
    rc = exchangeOnce(context, &more, false, &next);
    if (rc != RC_OK) return dropJoined(apdu, more.sw, rc);
    if (unwrapOne(context, &more, sentStatus(more.sw, next), &inner) != RC_OK) return smFailure(context, apdu);
    if (next != 0 && more.le == 0) return smFailure(context, apdu);
    if (more.le > kMaxResponse - total) return smFailure(context, apdu);
    std::memcpy(apdu->buffer + total, more.buffer, size_t(more.le));
    total += more.le;
    remaining = next;
  }
  apdu->le = total;
  apdu->sw = inner;
  rc = isoStatusToError(inner);
  return rc == RC_OK ? RC_OK : dropJoined(apdu, inner, rc);
}

// One exchange and every GET RESPONSE it announces, joined in the record; the answer to a wrapped
// command is checked and decrypted, piece by piece or, when the card split one wrapping across the
// pieces, once joined.
int32_t exchangeAll(TokenContext* context, KvjApdu* apdu, int32_t secure) {
  bool wrapped = secure && context->mvkSmOpen && apdu->ins != 0xC0;
  int32_t remaining = 0;
  int32_t rc = exchangeOnce(context, apdu, wrapped, &remaining);
  if (rc != RC_OK) return rc;
  if (!wrapped) {
    rc = isoStatusToError(apdu->sw);
    if (rc != RC_OK || remaining == 0) return rc;
    return joinRaw(context, apdu, remaining, false);
  }
  WrappedLayout layout;
  if (wrappedLayout(apdu->buffer, apdu->le, &layout)) return unwrapPieces(context, apdu, remaining);
  if (remaining != 0) {
    rc = joinRaw(context, apdu, remaining, true);
    if (rc != RC_OK) return rc;
  }
  return isoSmUnwrap(context, apdu);
}

}  // namespace

int32_t isoStatusToError(uint16_t sw) {
  if ((sw & 0xFFF0) == 0x63C0) return RC_WRONG_PIN;
  switch (sw) {
    case 0x9000:
      return RC_OK;
    case 0x6283:
      return RC_DEACTIVATED;
    case 0x6300:
    case 0x6988:
      return RC_WRONG_PIN;
    case 0x6501:
    case 0x6502:
      return RC_CARD_MEMORY;
    case 0x6982:
    case 0x6985:
      return RC_ACCESS_DENIED;
    case 0x6983:
      return RC_PIN_BLOCKED;
    case 0x6986:
      return RC_BAD_STATE;
    case 0x6A80:
    case 0x6A85:
    case 0x6A87:
      return RC_BAD_ARGUMENT;
    case 0x6A81:
      return RC_NOT_SUPPORTED;
    case 0x6A82:
      return RC_NOT_FOUND;
    case 0x6A89:
      return RC_EXISTS;
    default:
      return RC_GENERAL;
  }
}

void smIncrementSsc(uint8_t counter[8]) {
  for (int i = 7; i >= 0; --i)
    if (++counter[i] != 0) break;
}

void perfReport(TokenContext* context, uint32_t operation, uint32_t parameter, uint32_t bits, int64_t startTime) {
  if (!context || !context->perfCallback || context->probe) return;
  int64_t elapsed = toolTickMs() - startTime;
  uint16_t outA = 0, outB = 0;
  context->perfCallback(operation, parameter, 0, bits, uint64_t(elapsed < 0 ? 0 : elapsed), 5, &outA, &outB,
                        context->slot.readerSlot == 0 ? 1 : 0, 1);
}

void isoSmClose(TokenContext* context) {
  if (!context) return;
  context->mvkSmOpen = 0;
  kvZeroMemory(context->mvkSmEncKey, sizeof context->mvkSmEncKey);
  kvZeroMemory(context->mvkSmMacKey, sizeof context->mvkSmMacKey);
  kvZeroMemory(context->mvkSmSsc, sizeof context->mvkSmSsc);
}

int32_t isoSmTransmit(TokenContext* context, KvjApdu* apdu, int32_t secure, int32_t* remaining) {
  if (!context || !apdu || !remaining) return RC_BAD_ARGUMENT;
  bool wrapped = secure && context->mvkSmOpen && apdu->ins != 0xC0;
  int32_t rc = exchangeOnce(context, apdu, wrapped, remaining);
  if (rc != RC_OK) return rc;
  return wrapped ? RC_OK : isoStatusToError(apdu->sw);
}

int32_t isoSmUnwrap(TokenContext* context, KvjApdu* apdu) {
  if (!context || !apdu) return RC_BAD_ARGUMENT;
  uint16_t inner = 0;
  int32_t rc = unwrapOne(context, apdu, apdu->sw, &inner);
  return rc != RC_OK ? rc : isoStatusToError(inner);
}

int32_t isoTransmitChained(TokenContext* context, KvjApdu* apdu, int32_t secure) {
  if (!context || !apdu) return RC_BAD_ARGUMENT;
  int32_t before = context->probeBytes;
  context->probeBytes += apdu->lc + 9;
  context->probeCommands++;
  if (context->probe) {
    kvZeroMemory(apdu->buffer, APDU_MAX_RESPONSE);
    apdu->sw = 0x9000;
    apdu->le = 0;
    return RC_OK;
  }
  if (secure && !context->mvkSmOpen) return RC_BAD_STATE;
  if (context->progressCallback && context->probeTotal != 0) {
    int64_t percent = int64_t(before) * 100 / context->probeTotal;
    if (percent > 100) percent = 100;
    int32_t answer = context->progressCallback(context->progressContext, int32_t(percent), apdu);
    if (answer != 0) return answer;
  }
  if (apdu->lc < 0 || apdu->lc >= APDU_MAX_DATA) return RC_GENERAL;
  int32_t chunk = secure ? 220 : 255;
  int32_t sent = 0;
  if (apdu->lc > chunk) {
    KvjApdu piece;
    Wipe wipePiece{&piece, sizeof piece};
    while (apdu->lc - sent > chunk) {
      apduInit(&piece, uint8_t(apdu->cla | 0x10), apdu->ins, apdu->p1, apdu->p2, 0);
      std::memcpy(piece.buffer, apdu->buffer + sent, size_t(chunk));
      piece.lc = chunk;
      int32_t rc = exchangeAll(context, &piece, secure);
      if (rc != RC_OK) {
        kvZeroMemory(apdu->buffer, APDU_MAX_RESPONSE);
        apdu->sw = piece.sw;
        apdu->le = 0;
        return rc;
      }
      sent += chunk;
    }
    std::memmove(apdu->buffer, apdu->buffer + sent, size_t(apdu->lc - sent));
    apdu->lc -= sent;
  }
  return exchangeAll(context, apdu, secure);
}

MvkLog::MvkLog(const char* function) : handle(logEnterFunction(MVK_LOG_MODULE, function, LOG_CAT_DEFAULT)) {}
void MvkLog::execute() {
  if (executed) return;
  executed = true;
  logEnterFunctionExecute(handle);
}
int32_t MvkLog::leave(int32_t rc) {
  execute();
  return logLeaveFunction(handle, rc);
}

int32_t mvkSendPlain(TokenContext* context, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  if (!context) return RC_BAD_ARGUMENT;
  KvjApdu apdu;
  apduInit(&apdu, cla, ins, p1, p2, 0);
  return isoTransmitChained(context, &apdu, 0);
}

// ---- channel commands ---------------------------------------------------------------------------

int32_t mvk_SELECT_APPLET(TokenContext* context) {
  MvkLog log("mvk_SELECT_APPLET");
  log.execute();
  if (!context) return log.leave(RC_BAD_ARGUMENT);
  if (context->probe) return log.leave(RC_OK);
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xA4, 0x04, 0x00, -1);
  apduAppend(&apdu, kMvkAid, sizeof kMvkAid);
  int32_t rc = apduTransmit(context, &apdu);
  if (rc == RC_OK) rc = isoStatusToError(apdu.sw);
  if (rc == RC_OK) {
    isoSmClose(context);
    context->mvkUserVerified = 0;
    context->kvjSelected = 0;
    kvZeroMemory(context->smChallenge, sizeof context->smChallenge);
    kvZeroMemory(context->smNonce, sizeof context->smNonce);
    context->smChallengeUses = 0;
    context->smNonceUses = 0;
    context->userLoggedIn = 0;
    context->adminLoggedIn = 0;
    context->mvkSelected = 1;
    context->currentPath.length = -1;
  }
  return log.leave(rc);
}

int32_t mvk_GENERATE_SM_KEY(TokenContext* context) {
  MvkLog log("mvk_GENERATE_SM_KEY");
  log.execute();
  return log.leave(mvkSendPlain(context, 0x80, 0x46, 0x00, 0x00));
}

int32_t mvk_GET_SM_PUBLIC_KEY(TokenContext* context, uint8_t publicValue[256]) {
  MvkLog log("mvk_GET_SM_PUBLIC_KEY");
  log.execute();
  if (!context || !publicValue) return log.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x48, 0x00, 0x80, -1);
  int32_t rc = isoTransmitChained(context, &apdu, 0);
  if (rc != RC_OK || context->probe) return log.leave(rc);
  const uint8_t* value = nullptr;
  int32_t length = 0;
  if (berTlvFind(apdu.buffer, apdu.le, 0x82, &value, &length) != RC_OK || length != 256) return log.leave(RC_GENERAL);
  std::memcpy(publicValue, value, 256);
  logHexBuffer(LOG_CURRENT, "publicValue", publicValue, 256);
  return log.leave(RC_OK);
}

namespace {

// y = base ^ exponent mod p as 256 bytes.
int32_t dhPower(const uint8_t* base, int32_t baseLength, const uint8_t exponent[64], uint8_t out[256]) {
  KvBigNum* p = kvBnNew();
  KvBigNum* b = kvBnNew();
  KvBigNum* x = kvBnNew();
  KvBigNum* r = kvBnNew();
  int32_t rc = (p && b && x && r) ? RC_OK : RC_NO_MEMORY;
  if (rc == RC_OK) rc = kvBnFromBytes(p, kMvkDhPrime, 256);
  if (rc == RC_OK) rc = kvBnFromBytes(b, base, baseLength);
  if (rc == RC_OK) rc = kvBnFromBytes(x, exponent, 64);
  if (rc == RC_OK) rc = kvBnModExp(r, b, x, p, true);
  if (rc == RC_OK) rc = kvBnToBytes(r, out, 256);
  kvBnFree(p);
  kvBnFree(b);
  kvBnFree(x);
  kvBnFree(r);
  return rc;
}

// 2 <= value <= p - 2.
bool inGroupRange(const uint8_t value[256]) {
  uint8_t pMinus2[256];
  std::memcpy(pMinus2, kMvkDhPrime, 256);
  pMinus2[255] = uint8_t(pMinus2[255] - 2);  // the prime ends in FF
  if (std::memcmp(value, pMinus2, 256) > 0) return false;
  for (int i = 0; i < 255; ++i)
    if (value[i] != 0) return true;
  return value[255] >= 2;
}

}  // namespace

int32_t mvk_OPEN_SM(TokenContext* context, const uint8_t publicValue[256]) {
  MvkLog log("mvk_OPEN_SM");
  if (publicValue) logHexBuffer(log.handle, "publicValue", publicValue, 256);
  log.execute();
  if (!context || !publicValue) return log.leave(RC_BAD_ARGUMENT);
  static const uint8_t head[4] = {0x7C, 0x82, 0x01, 0x00};
  KvjApdu apdu;
  Wipe wipeApdu{&apdu, sizeof apdu};
  apduInit(&apdu, 0x80, 0x86, 0x00, 0x00, 32);
  apduAppend(&apdu, head, 4);
  if (context->probe) {
    apduAppend(&apdu, nullptr, 256);
    return log.leave(isoTransmitChained(context, &apdu, 0));
  }
  if (!inGroupRange(publicValue)) return log.leave(RC_GENERAL);
  uint8_t x[64], z[256];
  Wipe wipeX{x, sizeof x}, wipeZ{z, sizeof z};
  int32_t rc = kvCryptoRandomGenerate(nullptr, x, sizeof x);
  if (rc != RC_OK) return log.leave(rc);
  uint8_t* y = apduAppend(&apdu, nullptr, 256);
  const uint8_t two = 2;
  if (!y) return log.leave(RC_GENERAL);
  rc = dhPower(&two, 1, x, y);
  if (rc == RC_OK) rc = dhPower(publicValue, 256, x, z);
  if (rc != RC_OK) return log.leave(rc);
  rc = isoTransmitChained(context, &apdu, 0);
  if (rc != RC_OK) return log.leave(rc);
  if (apdu.le != 32) return log.leave(RC_GENERAL);
  const uint8_t* r = apdu.buffer;
  for (int i = 0; i < 16; ++i) {
    context->mvkSmEncKey[i] = uint8_t(z[i] ^ r[i]);
    context->mvkSmMacKey[i] = uint8_t(z[24 + i] ^ r[16 + i]);
  }
  kvZeroMemory(context->mvkSmSsc, sizeof context->mvkSmSsc);
  context->mvkSmOpen = 1;
  return log.leave(RC_OK);
}

int32_t mvk_CLOSE_SM(TokenContext* context) {
  MvkLog log("mvk_CLOSE_SM");
  log.execute();
  int32_t rc = mvkSendPlain(context, 0x80, 0x86, 0xFF, 0xFF);
  if (rc == RC_OK && !context->probe) isoSmClose(context);
  return log.leave(rc);
}
