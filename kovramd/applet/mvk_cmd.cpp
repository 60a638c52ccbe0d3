/*
 * Builds the card commands for files, PINs and keys and sends them through isoTransmitChained,
 * directly or by way of mvkSendPlain. The routines share one course: open a log scope, log the
 * parameters, check them, fill a command record, send it, and leave through log.leave with the
 * result code. The record is used in both directions, so after the exchange its buffer and le
 * describe the answer. Commands without a file id in them, such as read, update and delete, depend
 * on an earlier mvk_SELECT_FILE. Commands sent with the secure flag need the channel that
 * mvk_OPEN_SM sets up; outside a dry run they otherwise end with RC_BAD_STATE.
 */
#include "applet/mvk_cmd.h"

#include <cstring>

#include "applet/mvk_iso.h"
#include "applet/mvk_parse.h"
#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "tool/log.h"
#include "tool/tool.h"

namespace {

// Stays below the 255 data bytes that isoTransmitChained sends unsplit on the plain path, so each
// piece of a long write is a single command with its own offset.
constexpr int32_t kPiece = 240;

// A command record wiped when the routine ends (it carries PINs, keys or file contents).
struct SecretApdu {
  KvjApdu apdu;
  // Runs on every return path and covers the answer as well as the command, because the exchange
  // leaves the answer in the same buffer.
  ~SecretApdu() { kvZeroMemory(&apdu, sizeof apdu); }
};

// Shared body of the commands that carry no data. A null context is turned down by mvkSendPlain,
// after the call has been logged.
int32_t simple(const char* name, TokenContext* context, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  MvkLog log(name);
  log.execute();
  return log.leave(mvkSendPlain(context, cla, ins, p1, p2));
}

// Opens the FCP template 62 L of a create command and appends 83 02 id.
void beginTemplate(KvjApdu* apdu, uint8_t p1, uint16_t id) {
  apduInit(apdu, 0x00, 0xE0, p1, 0x00, 0);
  // The empty template has to be in the record before any nested item, since the nested appends
  // that follow put their items inside it.
  apduAppendTlv(apdu, 0x62, nullptr, 0);
  apduAppendNestedTlvWord(apdu, 0x83, id);
}

// The significant bytes of a 32-bit value, big-endian (none for 0).
int32_t significant(uint32_t value, uint8_t out[4]) {
  // Doubles as the "first non-zero byte seen" flag: zero bytes are skipped only while it is 0. For
  // 65537 (00 01 00 01) the result is 01 00 01 and 3; the inner zero is kept.
  int32_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = uint8_t(value >> shift);
    if (n == 0 && b == 0) continue;
    out[n++] = b;
  }
  return n;
}

}  // namespace

uint8_t* mvkAppendTlv(KvjApdu* apdu, uint8_t tag, const void* value, int32_t length) {
  if (!apdu || length < 0 || length > 0xFFFF) return nullptr;
  // Sized for the longest form, a tag and three length bytes. A length of 127 gives 7F, 128 gives
  // 81 80 and 256 gives 82 01 00.
  uint8_t header[4] = {tag, 0, 0, 0};
  int32_t headerLength = 2;
  if (length < 128) {
    header[1] = uint8_t(length);
  } else if (length < 256) {
    header[1] = 0x81;
    header[2] = uint8_t(length);
    headerLength = 3;
  } else {
    header[1] = 0x82;
    header[2] = uint8_t(length >> 8);
    header[3] = uint8_t(length);
    headerLength = 4;
  }
  if (!apduAppend(apdu, header, headerLength)) return nullptr;
  // An empty value has nothing to append, so the end of the data is returned; null keeps its
  // meaning of failure.
  if (length == 0) return apdu->buffer + apdu->lc;
  return apduAppend(apdu, value, length);
}

int32_t mvk_SELECT_FILE(TokenContext* context, const uint16_t* path, int32_t count, MvkFileInfo* info) {
  MvkLog log("mvk_SELECT_FILE");
  // Worked out before the record is built, so that a null or overlong path is never read, while
  // the refusal itself waits until the call has been logged. A null path is fine when count is 0.
  bool pathOk = count >= 0 && count <= SCARD_MAXPATH && (count == 0 || path);
  KvjApdu apdu;
  if (count <= 0) {
    apduInit(&apdu, 0x80, 0xA4, 0x00, 0x0C, -1);
  } else {
    apduInit(&apdu, 0x80, 0xA4, 0x08, 0x0C, -1);
    // Callers give the path without the root. A one-element path {0x5000} is sent as 3F 00 50 00.
    apduAppendWord(&apdu, 0x3F00);
    for (int32_t i = 0; pathOk && i < count; ++i) apduAppendWord(&apdu, path[i]);
  }
  if (pathOk) logHexBuffer(LOG_CURRENT, "path", apdu.buffer, apdu.lc);
  log.execute();
  if (!context || !pathOk) return log.leave(RC_BAD_ARGUMENT);
  int32_t deactivated = 0;
  int32_t rc = isoTransmitChained(context, &apdu, 0);
  // isoStatusToError maps 6283 to this code. Selection did succeed, so the call goes on as a
  // success; a caller that passes a null info gets RC_OK and no hint of the state.
  if (rc == RC_DEACTIVATED) {
    deactivated = 1;
    rc = RC_OK;
  }
  if (rc != RC_OK || !info) return log.leave(rc);
  // Parsed into a local record: the caller's is written only once the answer proved sound.
  MvkFileInfo got;
  std::memset(&got, 0, sizeof got);
  // Must precede the parsing, so that the bytes a shorter access list does not fill keep the value
  // 0xFF.
  std::memset(got.ac, 0xFF, sizeof got.ac);
  got.id = count ? path[count - 1] : 0x3F00;
  // The answer for a deactivated object is not parsed. It is reported as a directory whatever it
  // is, with size 0 and all access bytes 0xFF.
  if (deactivated) {
    got.type = MVK_TYPE_DIR;
    got.deactivated = 1;
  } else if (!context->probe) {
    rc = mvkParseSelectAnswer(apdu.buffer, apdu.le, got.id, &got);
    if (rc != RC_OK) return log.leave(rc);
  }
  *info = got;
  logNumber(LOG_CURRENT, "info->type", info->type);
  logNumberHex(LOG_CURRENT, "info->id", info->id);
  logNumber(LOG_CURRENT, "info->size", info->size);
  logNumber(LOG_CURRENT, "info->deactivated", uint32_t(info->deactivated));
  logHexBuffer(LOG_CURRENT, "info->ac", info->ac, sizeof info->ac);
  return log.leave(RC_OK);
}

int32_t mvk_READ_BINARY(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length) {
  MvkLog log("mvk_READ_BINARY");
  logNumber(LOG_CURRENT, "offset", uint32_t(offset));
  logNumber(LOG_CURRENT, "length", uint32_t(length));
  log.execute();
  if (!context || !buffer || length <= 0) return log.leave(RC_BAD_ARGUMENT);
  // The offset travels in P1 and P2, and the top bit of P1 has another meaning in READ BINARY,
  // which leaves 15 bits. Offset 0x0120 becomes P1 01, P2 20.
  if (length > 256 || offset < 0 || offset > 0x7FFF) return log.leave(RC_BAD_ARGUMENT);
  SecretApdu s;
  // 256 does not fit in a one-byte Le, so it is requested as "all", written as -1.
  apduInit(&s.apdu, 0x00, 0xB0, uint8_t(offset >> 8), uint8_t(offset), length == 256 ? -1 : length);
  int32_t rc = isoTransmitChained(context, &s.apdu, 0);
  if (rc != RC_OK) return log.leave(rc);
  // Limits the copy to the caller's room when the card sends more. When it sends less, and in a
  // dry run where le is 0, the rest of the buffer keeps its old content and the result is still
  // RC_OK.
  int32_t n = s.apdu.le < length ? s.apdu.le : length;
  if (n > 0) std::memcpy(buffer, s.apdu.buffer, size_t(n));
  logSecureBuffer(LOG_CURRENT, "data", buffer, n);
  return log.leave(RC_OK);
}

int32_t mvk_READ(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length) {
  MvkLog log("mvk_READ");
  logNumber(LOG_CURRENT, "offset", uint32_t(offset));
  logNumber(LOG_CURRENT, "length", uint32_t(length));
  log.execute();
  if (!context || !buffer || length <= 0 || offset < 0 || offset > 0x7FFF) return log.leave(RC_BAD_ARGUMENT);
  // 500 bytes from offset 0x100 are read as 240 at 0x100, 240 at 0x1F0 and 20 at 0x2E0. Each piece
  // has its own offset check, so a range running past 0x7FFF fails only at the first piece that
  // starts beyond it.
  return log.leave(apduInPieces(length, kPiece, [&](int32_t done, int32_t n) {
    return mvk_READ_BINARY(context, offset + done, buffer + done, n);
  }));
}

int32_t mvk_UPDATE_BINARY(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length) {
  MvkLog log("mvk_UPDATE_BINARY");
  logNumber(LOG_CURRENT, "offset", uint32_t(offset));
  if (data && length > 0) logSecureBuffer(LOG_CURRENT, "data", data, length);
  logNumber(LOG_CURRENT, "length", uint32_t(length));
  log.execute();
  if (!context || length < 0 || (!data && length != 0)) return log.leave(RC_BAD_ARGUMENT);
  // The length limit matches the one in isoTransmitChained, which splits data above 255 bytes into
  // chained commands.
  if (offset < 0 || offset > 0x7FFF || length >= APDU_MAX_DATA) return log.leave(RC_BAD_ARGUMENT);
  SecretApdu s;
  apduInit(&s.apdu, 0x00, 0xD6, uint8_t(offset >> 8), uint8_t(offset), 0);
  apduAppend(&s.apdu, data, length);
  return log.leave(isoTransmitChained(context, &s.apdu, 0));
}

int32_t mvk_WRITE(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length) {
  MvkLog log("mvk_WRITE");
  logNumber(LOG_CURRENT, "offset", uint32_t(offset));
  logNumber(LOG_CURRENT, "length", uint32_t(length));
  log.execute();
  if (!context || length < 0 || (!data && length != 0) || offset < 0 || offset > 0x7FFF)
    return log.leave(RC_BAD_ARGUMENT);
  // Pieces written before a failure stay on the card; the result code does not tell how far the
  // transfer got.
  return log.leave(apduInPieces(length, kPiece, [&](int32_t done, int32_t n) {
    return mvk_UPDATE_BINARY(context, offset + done, data + done, n);
  }));
}

int32_t mvk_DELETE_FILE(TokenContext* context) { return simple("mvk_DELETE_FILE", context, 0x00, 0xE4, 0x00, 0x00); }
int32_t mvk_DELETE_DIR(TokenContext* context) { return simple("mvk_DELETE_DIR", context, 0x00, 0xE4, 0x01, 0x00); }
int32_t mvk_ACTIVATE_FILE(TokenContext* context) {
  return simple("mvk_ACTIVATE_FILE", context, 0x00, 0x44, 0x00, 0x00);
}
int32_t mvk_DEACTIVATE_FILE(TokenContext* context) {
  return simple("mvk_DEACTIVATE_FILE", context, 0x00, 0x04, 0x00, 0x00);
}

int32_t mvk_CREATE_FILE(TokenContext* context, uint16_t id, uint16_t size, const uint8_t ac[8]) {
  MvkLog log("mvk_CREATE_FILE");
  logNumberHex(LOG_CURRENT, "id", id);
  logNumber(LOG_CURRENT, "size", size);
  if (ac) logHexBuffer(LOG_CURRENT, "ac", ac, 8);
  log.execute();
  if (!context || !ac) return log.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  // P1 of the create commands has the value of the matching MVK_TYPE constant: 0x01 here, 0x38 for
  // directories, 0x08 for PIN and key objects.
  beginTemplate(&apdu, 0x01, id);
  apduAppendNestedTlvWord(&apdu, 0x80, size);
  apduAppendTag8A(&apdu);
  apduAppendNestedTlv(&apdu, 0x86, ac, 8);
  return log.leave(isoTransmitChained(context, &apdu, 0));
}

int32_t mvk_CREATE_DIR(TokenContext* context, uint16_t id, const uint8_t ac[12]) {
  MvkLog log("mvk_CREATE_DIR");
  logNumberHex(LOG_CURRENT, "id", id);
  if (ac) logHexBuffer(LOG_CURRENT, "ac", ac, 12);
  log.execute();
  if (!context || !ac) return log.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  beginTemplate(&apdu, 0x38, id);
  apduAppendTag8A(&apdu);
  apduAppendNestedTlv(&apdu, 0x86, ac, 12);
  return log.leave(isoTransmitChained(context, &apdu, 0));
}

int32_t mvk_CREATE_PIN(TokenContext* context, uint16_t id, int32_t reserved, uint8_t n, const uint8_t block[16],
                       const uint8_t ac[14]) {
  (void)reserved;
  MvkLog log("mvk_CREATE_PIN");
  logNumberHex(LOG_CURRENT, "id", id);
  if (ac) logHexBuffer(LOG_CURRENT, "ac", ac, 14);
  log.execute();
  if (!context || !block || !ac || n > 0x0F) return log.leave(RC_BAD_ARGUMENT);
  SecretApdu s;
  // n shares the last byte with the fixed 0x30, hence the limit of 0x0F: n = 3 gives 0x33.
  const uint8_t c85[5] = {0x00, 0x01, 0x00, 0x00, uint8_t(0x30 | n)};
  beginTemplate(&s.apdu, 0x08, id);
  // The object size, equal to the 16 bytes of the block in tag 81.
  apduAppendNestedTlvWord(&s.apdu, 0x80, 0x0010);
  apduAppendTag8A(&s.apdu);
  apduAppendNestedTlv(&s.apdu, 0x85, c85, 5);
  apduAppendNestedTlv(&s.apdu, 0x86, ac, 14);
  apduAppendNestedTlv(&s.apdu, 0x81, block, 16);
  return log.leave(isoTransmitChained(context, &s.apdu, 0));
}

int32_t mvk_CREATE_LOGICAL(TokenContext* context, uint16_t id, const uint8_t* rule, int32_t ruleLength,
                           const uint8_t ac[14]) {
  MvkLog log("mvk_CREATE_LOGICAL");
  logNumberHex(LOG_CURRENT, "id", id);
  if (ac) logHexBuffer(LOG_CURRENT, "ac", ac, 14);
  log.execute();
  // With the longest rule, the nested items come to roughly 232 bytes, so the command still fits
  // in one unchained piece. A null rule is accepted when its length is 0.
  if (!context || !ac || ruleLength < 0 || ruleLength > 200 || (!rule && ruleLength)) return log.leave(RC_BAD_ARGUMENT);
  static const uint8_t c85[4] = {0x00, 0x01, 0x0F, 0x00};
  KvjApdu apdu;
  beginTemplate(&apdu, 0x08, id);
  apduAppendTag8A(&apdu);
  apduAppendNestedTlv(&apdu, 0x85, c85, 4);
  apduAppendNestedTlv(&apdu, 0x86, ac, 14);
  apduAppendNestedTlv(&apdu, 0x81, rule, ruleLength);
  return log.leave(isoTransmitChained(context, &apdu, 0));
}

int32_t mvk_CREATE_RSA_KEY(TokenContext* context, int32_t reserved, const uint8_t ac[14], int32_t bits) {
  (void)reserved;
  MvkLog log("mvk_CREATE_RSA_KEY");
  logNumberHex(LOG_CURRENT, "id", 5);
  logNumber(LOG_CURRENT, "bits", uint32_t(bits));
  if (ac) logHexBuffer(LOG_CURRENT, "ac", ac, 14);
  log.execute();
  if (!context || !ac || bits <= 0 || bits > 4096 || bits % 8) return log.leave(RC_BAD_ARGUMENT);
  static const uint8_t c85[4] = {0x05, 0x04, 0x20, 0x00};
  KvjApdu apdu;
  beginTemplate(&apdu, 0x08, 0x0005);
  // The size is given in bytes, which is why bits must be a multiple of 8: 2048 bits become
  // 0x0100.
  apduAppendNestedTlvWord(&apdu, 0x80, uint16_t(bits / 8));
  apduAppendTag8A(&apdu);
  apduAppendNestedTlv(&apdu, 0x85, c85, 4);
  apduAppendNestedTlv(&apdu, 0x86, ac, 14);
  apduAppendNestedTlv(&apdu, 0x8F, nullptr, 0);
  return log.leave(isoTransmitChained(context, &apdu, 0));
}

int32_t mvk_VERIFY(TokenContext* context, uint8_t id, const uint8_t block[16]) {
  MvkLog log("mvk_VERIFY");
  logNumberHex(LOG_CURRENT, "id", id);
  log.execute();
  // The id is combined with 0x80 in P2, so a larger one would alias another: 0x81 would address
  // the same object as 1.
  if (!context || !block || id > 0x7F) return log.leave(RC_BAD_ARGUMENT);
  SecretApdu s;
  apduInit(&s.apdu, 0x00, 0x20, 0x00, uint8_t(0x80 | id), 0);
  apduAppend(&s.apdu, block, 16);
  // A wrong PIN (63Cx) comes back as RC_WRONG_PIN and a blocked one (6983) as RC_PIN_BLOCKED. The
  // block itself is not logged.
  return log.leave(isoTransmitChained(context, &s.apdu, 1));
}

int32_t mvk_UNLOCK(TokenContext* context, uint8_t id) {
  MvkLog log("mvk_UNLOCK");
  logNumberHex(LOG_CURRENT, "id", id);
  log.execute();
  if (id > 0x7F) return log.leave(RC_BAD_ARGUMENT);
  return log.leave(mvkSendPlain(context, 0x80, 0x2C, 0x00, uint8_t(0x80 | id)));
}

int32_t mvk_CHANGE_PIN(TokenContext* context, uint8_t id, const uint8_t block[16]) {
  MvkLog log("mvk_CHANGE_PIN");
  logNumberHex(LOG_CURRENT, "id", id);
  log.execute();
  if (!context || !block || id > 0x7F) return log.leave(RC_BAD_ARGUMENT);
  SecretApdu s;
  // Both lengths are fixed by the 16-byte block: 0x10 for the value and 0x12 for the template,
  // which adds the inner tag and length.
  static const uint8_t head[4] = {0x62, 0x12, 0x81, 0x10};
  apduInit(&s.apdu, 0x80, 0x24, 0x00, uint8_t(0x80 | id), 0);
  apduAppend(&s.apdu, head, 4);
  apduAppend(&s.apdu, block, 16);
  return log.leave(isoTransmitChained(context, &s.apdu, 1));
}

int32_t mvk_CHANGE_RSA_KEY(TokenContext* context, int32_t reserved, KvRsaKey* key) {
  (void)reserved;
  MvkLog log("mvk_CHANGE_RSA_KEY");
  int32_t bits = rsaKeyBits(key);
  logNumber(LOG_CURRENT, "bits", uint32_t(bits));
  log.execute();
  if (!context || !key) return log.leave(RC_BAD_ARGUMENT);
  if (bits != 1024 && bits != 2048) return log.leave(RC_BAD_ARGUMENT);
  uint8_t *n, *e, *p, *q, *dp, *dq, *qi;
  rsaKeyFields(key, 0, &n, &e, nullptr, &p, &q, &dp, &dq, &qi, nullptr);
  // Length in bytes of each prime and CRT value, half the modulus: 128 for a 2048-bit key, which
  // makes tag 93 hold 256 bytes and tag 94 hold 384.
  int32_t h = bits / 16;
  // Skips the leading zeros of the four-byte exponent but stops at the last byte, so at least one
  // byte is sent. 00 01 00 01 gives eAt = 1 and a length of 3.
  int32_t eAt = 0;
  while (eAt < 3 && e[eAt] == 0) ++eAt;
  SecretApdu s;
  // The template length is always written in the two-byte form, so it can be filled in at the end
  // without moving the data.
  static const uint8_t head[4] = {0x62, 0x82, 0x00, 0x00};
  apduInit(&s.apdu, 0x80, 0x24, 0x00, 0x85, 0);
  apduAppend(&s.apdu, head, 4);
  mvkAppendTlv(&s.apdu, 0x90, e + eAt, 4 - eAt);
  mvkAppendTlv(&s.apdu, 0x91, n, bits / 8);
  // Several key parts share one value, so its space is reserved first and the parts are copied in
  // one after another.
  uint8_t* at = mvkAppendTlv(&s.apdu, 0x93, nullptr, 2 * h);
  if (at) {
    std::memcpy(at, p, size_t(h));
    std::memcpy(at + h, q, size_t(h));
  }
  at = mvkAppendTlv(&s.apdu, 0x94, nullptr, 3 * h);
  if (at) {
    std::memcpy(at, dp, size_t(h));
    std::memcpy(at + h, dq, size_t(h));
    std::memcpy(at + 2 * h, qi, size_t(h));
  }
  // Leaves out the four template bytes. For 2048 bits and exponent 65537 the items take 5 + 260 +
  // 260 + 388 = 913 bytes, so the length is 03 91; the 917 bytes then go out as four chained
  // pieces of 220 and a last one of 37.
  int32_t inner = s.apdu.lc - 4;
  s.apdu.buffer[2] = uint8_t(inner >> 8);
  s.apdu.buffer[3] = uint8_t(inner);
  // Has to come before the transmission, which shifts and wraps the data in this same buffer.
  logSecureBuffer(LOG_CURRENT, "key", s.apdu.buffer, s.apdu.lc);
  return log.leave(isoTransmitChained(context, &s.apdu, 1));
}

int32_t mvk_GENERATE_KEY_PAIR(TokenContext* context, int32_t reserved, int32_t bits, uint32_t exponent) {
  (void)reserved;
  MvkLog log("mvk_GENERATE_KEY_PAIR");
  logNumberHex(LOG_CURRENT, "id", 5);
  logNumber(LOG_CURRENT, "bits", uint32_t(bits));
  logNumber(LOG_CURRENT, "ee", exponent);
  log.execute();
  if (!context) return log.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  uint8_t e[4];
  int32_t eLength = significant(exponent, e);
  KvjApdu apdu;
  // P2 0x85 addresses object 5. The key size is not part of the command; bits serves only the log
  // and the performance report.
  apduInit(&apdu, 0x00, 0x47, 0x00, 0x85, -1);
  mvkAppendTlv(&apdu, 0x81, e, eLength);
  int32_t rc = isoTransmitChained(context, &apdu, 0);
  if (rc == RC_OK) perfReport(context, 0x10000, 0, uint32_t(bits), start);
  return log.leave(rc);
}

int32_t mvk_GET_RSA_PUBLIC_KEY(TokenContext* context, uint8_t keyId, uint32_t* exponent, uint8_t* modulus,
                               int32_t* bits) {
  MvkLog log("mvk_GET_RSA_PUBLIC_KEY");
  logNumberHex(LOG_CURRENT, "id", keyId);
  log.execute();
  if (!context || !exponent || !modulus || !bits || keyId > 0x7F) return log.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  // Key id 0 would produce the same command as mvk_GET_SM_PUBLIC_KEY.
  apduInit(&apdu, 0x80, 0x48, 0x00, uint8_t(0x80 | keyId), -1);
  int32_t rc = isoTransmitChained(context, &apdu, 0);
  // A dry run succeeds without touching the output parameters.
  if (rc != RC_OK || context->probe) return log.leave(rc);
  rc = mvkParseRsaPublicKey(apdu.buffer, apdu.le, exponent, modulus, bits);
  if (rc != RC_OK) return log.leave(rc);
  logNumber(LOG_CURRENT, "*ee", *exponent);
  logNumber(LOG_CURRENT, "*bits", uint32_t(*bits));
  return log.leave(RC_OK);
}

int32_t mvk_RSA_SIGN(TokenContext* context, int32_t inputLength, const uint8_t* input, uint8_t* signature) {
  MvkLog log("mvk_RSA_SIGN");
  logNumber(LOG_CURRENT, "inLen", uint32_t(inputLength));
  log.execute();
  if (!context || !input || !signature || inputLength <= 0 || inputLength > 245) return log.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  SecretApdu s;
  apduInit(&s.apdu, 0x00, 0x2A, 0x9E, 0x8A, -1);
  // The longest input, 245 bytes, takes a three-byte header, and the resulting 248 bytes are sent
  // as pieces of 220 and 28.
  mvkAppendTlv(&s.apdu, 0x80, input, inputLength);
  int32_t rc = isoTransmitChained(context, &s.apdu, 1);
  if (rc != RC_OK || context->probe) return log.leave(rc);
  // Checked before the copy, so no more than 256 bytes ever reach the caller's buffer.
  if (s.apdu.le != 128 && s.apdu.le != 256) return log.leave(RC_GENERAL);
  std::memcpy(signature, s.apdu.buffer, size_t(s.apdu.le));
  // 2048 is the operation number here; the key size is derived from the signature, 256 bytes
  // giving 2048 bits and 128 giving 1024.
  perfReport(context, 2048, 1, uint32_t(s.apdu.le * 8), start);
  return log.leave(RC_OK);
}
