// Main applet: EC key creation and generation, public-point export, ECDSA and ECDH.
#include <cstring>

#include "applet/kvj.h"
#include "applet/kvj_internal.h"
#include "tool/tool.h"

namespace {

// The kFn, kMech and key type values go to kvjReportPerformance only; they are not part of any
// command.
constexpr uint32_t kFnSign = 0x800, kFnGenerate = 0x10000, kFnDerive = 0x80000;
constexpr uint32_t kMechEcKeyGen = 0x1040, kMechEcdsa = 0x1041, kMechEcdh = 0x1050;
constexpr uint32_t kKeyTypeEc = 3;
constexpr int32_t kMaxPoint = 132;
constexpr int32_t CKR_DEVICE_ERROR = 0x30;

// Both key-making commands use this head, so imported and generated keys get the same class 0x03
// and id 0x31; the same id is P2 in export, ECDSA and ECDH. A non-zero noDerive clears bit 0x02 of
// the descriptor's second byte, giving 0x01 instead of 0x03.
void appendKeyHead(KvjApdu* apdu, int32_t noDerive) {
  const uint8_t desc[3] = {0x0B, static_cast<uint8_t>(noDerive ? 0x01 : 0x03), 0x00};
  kvjAppendObjectHead(apdu, 0x03, 0x31, desc);
}

// Writes each path element high byte first: {0x3F00, 0x0011} becomes 3F 00 00 11 with length 4.
// The stack buffer holds SCARD_MAXPATH elements, so callers must check count first, as both do.
void appendPath(KvjApdu* apdu, const uint16_t* path, int32_t count) {
  uint8_t bytes[2 * SCARD_MAXPATH];
  for (int32_t i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(path[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(path[i]);
  }
  apduAppendTlv(apdu, 0x28, bytes, 2 * count);
}

}  // namespace

int32_t kvj_CREATE_ECC_KEY(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                           const uint16_t* curvePath, int32_t count, const uint8_t* privateValue, int32_t n,
                           const uint8_t* q, int32_t noDerive) {
  KvjCall call("kvj_CREATE_ECC_KEY");
  logNumber(call.log, "count", count);
  logNumber(call.log, "n", n);
  logNumber(call.log, "noDerive", noDerive);
  // Logging runs before the argument check, so n is bounded here as well; otherwise an oversized n
  // would reach the logger as a length.
  if (privateValue && n > 0 && n <= kMaxPoint / 2) logSecureBuffer(call.log, "privateValue", privateValue, n);
  if (q && n > 0 && n <= kMaxPoint / 2) logHexBuffer(call.log, "q", q, 2 * n);
  call.execute();
  if (!context || !ac || !curvePath || count <= 0 || count > SCARD_MAXPATH || !privateValue || n <= 0 ||
      n > kMaxPoint / 2)
    return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  appendKeyHead(&apdu, noDerive);
  apduAppendTlv(&apdu, 0x10, privateValue, n);
  if (q) apduAppendTlv(&apdu, 0x30, q, 2 * n);
  kvjAppendAccess(&apdu, ac, sm);
  appendPath(&apdu, curvePath, count);
  return call.leave(kvjTransmit(context, smKeys, &apdu));
}

int32_t kvj_GEN_ECC_KEY_PAIR(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                             int32_t bits, const uint16_t* curvePath, int32_t count, int32_t noDerive) {
  KvjCall call("kvj_GEN_ECC_KEY_PAIR");
  logNumber(call.log, "bits", bits);
  logNumber(call.log, "count", count);
  logNumber(call.log, "noDerive", noDerive);
  call.execute();
  // bits goes only to the log and the performance report; the curve itself is named to the card by
  // curvePath.
  if (!context || !ac || !curvePath || count <= 0 || count > SCARD_MAXPATH) return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x19, 0x00, 0x00, 0);
  appendKeyHead(&apdu, noDerive);
  kvjAppendAccess(&apdu, ac, sm);
  appendPath(&apdu, curvePath, count);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  if (rc == 0)
    kvjReportPerformance(context, kFnGenerate, kMechEcKeyGen, kKeyTypeEc, static_cast<uint32_t>(bits), start,
                         smKeys != nullptr);
  return call.leave(rc);
}

int32_t kvj_EXPORT_ECC_PUB_KEY(TokenContext* context, uint8_t* out, int32_t* length) {
  KvjCall call("kvj_EXPORT_ECC_PUB_KEY");
  if (length) logNumber(call.log, "*length", static_cast<uint32_t>(*length));
  call.execute();
  if (!context || !out || !length || *length < 0) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x08, 0x00, 0x31, -1);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc) return call.leave(rc);
  const uint8_t* v = nullptr;
  int32_t l = 0;
  // On entry *length is the capacity, on success the size of the point. A point over 132 bytes
  // counts as a device error, one that merely exceeds the caller's buffer as RC_BAD_LENGTH; in
  // both cases out and *length stay as they were.
  if (!kvjApduFindTag(&apdu, 0x10, 0, &v, &l) || l > kMaxPoint) return call.leave(CKR_DEVICE_ERROR);
  if (l > *length) return call.leave(RC_BAD_LENGTH);
  std::memcpy(out, v, l);
  *length = l;
  return call.leave(0);
}

int32_t kvj_ECDSA(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* in, int32_t inLen, uint8_t* out,
                  int32_t outLen) {
  KvjCall call("kvj_ECDSA");
  logNumber(call.log, "inLen", inLen);
  logNumber(call.log, "outLen", outLen);
  if (in && inLen > 0 && inLen <= kMaxPoint) logSecureBuffer(call.log, "in", in, inLen);
  call.execute();
  // outLen is the whole signature, and the input may fill at most half of it: with outLen 64 a
  // 32-byte hash passes and a 48-byte one is refused, not truncated. Empty input is allowed, even
  // with a null pointer.
  if (!context || !out || inLen < 0 || outLen <= 0 || outLen > kMaxPoint || inLen > outLen / 2 || (inLen && !in))
    return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  uint8_t field[kMaxPoint / 2] = {};
  int32_t half = outLen / 2;
  // Right-aligns the input in the zeroed field, which keeps its value as a big-endian number:
  // outLen 64 and inLen 20 give half 32 and a copy to offset 12, after 12 zero bytes.
  if (inLen) std::memcpy(field + half - inLen, in, inLen);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x12, 0x31, -1);
  apduAppendTlvLong(&apdu, 0x10, field, half);
  kvZeroMemory(field, sizeof field);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  if (rc == 0) {
    const uint8_t* v = nullptr;
    int32_t l = 0;
    if (!kvjApduFindTag(&apdu, 0x36, outLen, &v, &l)) rc = RC_GENERAL;
    else std::memcpy(out, v, outLen);
  }
  if (rc == 0)
    kvjReportPerformance(context, kFnSign, kMechEcdsa, kKeyTypeEc, static_cast<uint32_t>(half * 8), start,
                         smKeys != nullptr);
  return call.leave(rc);
}

int32_t kvj_ECDH(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* in, int32_t inLen, uint8_t* out,
                 int32_t outLen) {
  KvjCall call("kvj_ECDH");
  logNumber(call.log, "inLen", inLen);
  logNumber(call.log, "outLen", outLen);
  if (in && inLen > 0 && inLen <= kMaxPoint) logHexBuffer(call.log, "in", in, inLen);
  call.execute();
  // The point is the bare coordinates without a format byte: outLen 32 needs inLen 64, and a
  // 65-byte encoding is refused. out receives outLen bytes, half the size of the point.
  if (!context || !in || !out || inLen <= 0 || outLen <= 0 || inLen != 2 * outLen || inLen > kMaxPoint)
    return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  KvjApdu apdu;
  call.wipe = &apdu;
  // ECDSA uses INS 0x0C as well; P1 tells the two apart, 0x12 for signing and 0x14 for derivation,
  // and the results are read from different tags, 0x36 and 0x10.
  apduInit(&apdu, 0x80, 0x0C, 0x14, 0x31, -1);
  apduAppendTlvLong(&apdu, 0x10, in, inLen);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  if (rc == 0) {
    const uint8_t* v = nullptr;
    int32_t l = 0;
    if (!kvjApduFindTag(&apdu, 0x10, outLen, &v, &l)) rc = RC_GENERAL;
    else std::memcpy(out, v, outLen);
  }
  if (rc == 0)
    kvjReportPerformance(context, kFnDerive, kMechEcdh, kKeyTypeEc, static_cast<uint32_t>(outLen * 8), start,
                         smKeys != nullptr);
  return call.leave(rc);
}
