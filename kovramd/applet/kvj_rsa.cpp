// Main applet: RSA key creation, generation, public-key export and the on-card private-key operations.
#include <cstring>

#include "applet/kvj.h"
#include "applet/kvj_internal.h"
#include "tool/tool.h"

namespace {

// Creates or generates the RSA key, exports public keys and runs the private-key operations on
// object 31. The operations share one instruction, with P1 choosing between raw, PKCS#1 signing,
// PKCS#1 decryption and the three signing steps. Those steps must run in the order init, update,
// final, because the running state is on the card and nothing is kept here. Results are copied out
// only when their length fits. Generation and the operations that return a result report their
// timing after success.
constexpr int32_t kMaxKeyLen = 512;

// Performance-report numbers (PKCS#11 values).
constexpr uint32_t kFnDecrypt = 0x200, kFnSign = 0x800, kFnGenerate = 0x10000;
// The key generation mechanism really is number 0 in PKCS#11, so the zero does not mean that none
// is given.
constexpr uint32_t kMechRsaPkcs = 1, kMechRsaX509 = 3, kMechRsaKeyGen = 0;

// TLV 10 (prefix ‖ input) in the long form.
bool appendPrefixed(KvjApdu* apdu, uint8_t prefix, const uint8_t* in, int32_t length) {
  // The prefix takes one byte of the limit. Callers report any false return as RC_NO_MEMORY,
  // including this one.
  if (length < 0 || length + 1 > APDU_MAX_DATA) return false;
  // The TLV needs its value in one piece, so prefix and input are joined in a temporary buffer.
  auto* value = static_cast<uint8_t*>(toolAlloc(length + 1));
  if (!value) return false;
  value[0] = prefix;
  if (length) std::memcpy(value + 1, in, length);
  apduAppendTlvLong(apdu, 0x10, value, length + 1);
  // The copy may hold data to be signed, so it is zeroed before the memory goes back to the heap.
  kvZeroMemory(value, length + 1);
  toolFree(value);
  return true;
}

// The 3-byte description of an RSA key.
void rsaDescription(const KvjRsaKeyInfo* info, uint8_t desc[3]) {
  // kvj_GET_RSA_KEY_INFO decodes these three bytes; a change to a value or bit here must be made
  // there too.
  desc[0] = info->pkcs1 ? 0x09 : 0x05;
  // There are two size classes, split at 1024 bits: 1024 gives 03, while 1536 and 2048 both give
  // 07.
  desc[1] = info->bits > 1024 ? 0x07 : 0x03;
  if (info->pkcs1) {
    desc[1] |= 0x30;
    // The flags in info forbid a use but the bits permit it, hence the negation. A 2048-bit PKCS#1
    // key with noRaw set and noDecrypt clear ends up as 07 + 30 + 40 = 77.
    if (!info->noRaw) desc[1] |= 0x08;
    if (!info->noDecrypt) desc[1] |= 0x40;
  }
  // With hwUnwrap set, noDecrypt picks 02 instead of 01, whether or not the key is a PKCS#1 key.
  desc[2] = info->hwUnwrap ? (info->noDecrypt ? 0x02 : 0x01) : 0x00;
}

// Four bytes hold any 32-bit exponent. Callers skip this for an exponent of 0, so a value is
// always there to encode.
void appendExponent(KvjApdu* apdu, uint32_t e) {
  uint8_t bytes[4];
  int32_t n = toolIntByteLen(e);
  toolIntToBytes(bytes, n, e);
  apduAppendTlv(apdu, 0x28, bytes, n);
}

// The result TLV of exactly keyLen bytes into out.
int32_t takeExact(const KvjApdu& apdu, uint8_t tag, int32_t keyLen, uint8_t* out) {
  const uint8_t* v = nullptr;
  int32_t l = 0;
  // The expected length goes into the lookup, so a result of another size is refused and out stays
  // untouched.
  if (!kvjApduFindTag(&apdu, tag, keyLen, &v, &l)) return RC_BAD_LENGTH;
  std::memcpy(out, v, keyLen);
  return 0;
}

}  // namespace

// in and out are both exactly keyLen bytes, as a raw RSA operation takes and returns a block the
// size of the modulus.
int32_t kvj_RSA_EXEC_RAW(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen, const uint8_t* in,
                         uint8_t* out) {
  KvjCall call("kvj_RSA_EXEC_RAW");
  logNumber(call.log, "keyLen", keyLen);
  if (in && keyLen > 0 && keyLen <= kMaxKeyLen) logSecureBuffer(call.log, "in", in, keyLen);
  call.execute();
  if (!context || !in || !out || keyLen <= 0 || keyLen > kMaxKeyLen) return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x03, 0x31, -1);
  apduAppendTlvLong(&apdu, 0x10, in, keyLen);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  if (rc == 0) rc = takeExact(apdu, 0x10, keyLen, out);
  // Only successful operations are reported, with the key size in bits: a keyLen of 256 is
  // reported as 2048.
  if (rc == 0) kvjReportPerformance(context, kFnDecrypt, kMechRsaX509, 0, keyLen * 8, start, smKeys != nullptr);
  return call.leave(rc);
}

int32_t kvj_RSA_EXEC_PKCS1_SIGN(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen,
                                const uint8_t* in, int32_t inLength, uint8_t* out) {
  KvjCall call("kvj_RSA_EXEC_PKCS1_SIGN");
  logNumber(call.log, "keyLen", keyLen);
  logNumber(call.log, "inLength", inLength);
  if (in && inLength > 0 && inLength <= kMaxKeyLen) logSecureBuffer(call.log, "in", in, inLength);
  call.execute();
  // An empty input is allowed, but one longer than the modulus is not.
  if (!context || !in || !out || keyLen <= 0 || keyLen > kMaxKeyLen || inLength < 0 || inLength > keyLen)
    return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x10, 0x31, -1);
  // A 256-byte signature and its TLV header together exceed the 256 bytes that a short answer can
  // hold.
  if (keyLen == 256) apdu.extended = 1;
  // Leaving early still wipes the record, since leave() does it on each path.
  if (!appendPrefixed(&apdu, 0x01, in, inLength)) return call.leave(RC_NO_MEMORY);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  if (rc == 0) rc = takeExact(apdu, 0x10, keyLen, out);
  if (rc == 0) kvjReportPerformance(context, kFnSign, kMechRsaPkcs, 0, keyLen * 8, start, smKeys != nullptr);
  return call.leave(rc);
}

// *outLength is the room in out on entry and the plaintext length on success. in is a full block
// of keyLen bytes.
int32_t kvj_RSA_EXEC_PKCS1_DECRYPT(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen,
                                   const uint8_t* in, uint8_t* out, int32_t* outLength) {
  KvjCall call("kvj_RSA_EXEC_PKCS1_DECRYPT");
  logNumber(call.log, "keyLen", keyLen);
  if (in && keyLen > 0 && keyLen <= kMaxKeyLen) logSecureBuffer(call.log, "in", in, keyLen);
  if (outLength) logNumber(call.log, "*outLength", static_cast<uint32_t>(*outLength));
  call.execute();
  if (!context || !in || !out || !outLength || *outLength < 0 || keyLen <= 0 || keyLen > kMaxKeyLen)
    return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x11, 0x31, -1);
  if (!appendPrefixed(&apdu, 0x02, in, keyLen)) return call.leave(RC_NO_MEMORY);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  if (rc == 0) {
    const uint8_t* v = nullptr;
    // The plaintext can be shorter than the key, so the lookup below accepts any length and
    // takeExact is not used.
    int32_t l = 0;
    // The plaintext must fit the caller's buffer; it is never cut.
    if (!kvjApduFindTag(&apdu, 0x10, 0, &v, &l) || l > *outLength) {
      // Nothing has been copied at this point, and *outLength still holds the caller's buffer
      // size.
      rc = RC_BAD_LENGTH;
    } else {
      if (l) std::memcpy(out, v, l);
      *outLength = l;
    }
  }
  if (rc == 0) kvjReportPerformance(context, kFnDecrypt, kMechRsaPkcs, 0, keyLen * 8, start, smKeys != nullptr);
  return call.leave(rc);
}

// Starts the signing sequence on the card; any nonzero sha256 is sent as 01, zero as 00.
int32_t kvj_RSA_SIGN_INIT(TokenContext* context, const KvjSmKeys* smKeys, int32_t sha256) {
  KvjCall call("kvj_RSA_SIGN_INIT");
  logNumber(call.log, "sha256", sha256);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x0A, 0x31, 0);
  apduAppendTlvByte(&apdu, 0x10, sha256 ? 0x01 : 0x00);
  return call.leave(kvjTransmit(context, smKeys, &apdu));
}

// May be called repeatedly between init and final. The data goes out as one record and is not cut
// into pieces as in kvj_WRITE, so long input has to be divided by the caller.
int32_t kvj_RSA_SIGN_UPDATE(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* data, int32_t length) {
  KvjCall call("kvj_RSA_SIGN_UPDATE");
  logNumber(call.log, "length", length);
  if (data && length > 0) logSecureBuffer(call.log, "data", data, length);
  call.execute();
  if (!context || !data || length <= 0) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x0B, 0x31, 0);
  apduAppendTlvLong(&apdu, 0x10, data, length);
  return call.leave(kvjTransmit(context, smKeys, &apdu));
}

int32_t kvj_RSA_SIGN_FINAL(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen, uint8_t* out) {
  KvjCall call("kvj_RSA_SIGN_FINAL");
  logNumber(call.log, "keyLen", keyLen);
  call.execute();
  if (!context || !out || keyLen <= 0 || keyLen > kMaxKeyLen) return call.leave(RC_BAD_ARGUMENT);
  // The time covers the final step alone, not the init and update commands before it.
  int64_t start = toolTickMs();
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0C, 0x0C, 0x31, -1);
  if (keyLen == 256) apdu.extended = 1;
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  // This step returns the signature in TLV 36, where the one-step operations use TLV 10.
  if (rc == 0) rc = takeExact(apdu, 0x36, keyLen, out);
  if (rc == 0) kvjReportPerformance(context, kFnSign, kMechRsaPkcs, 0, keyLen * 8, start, smKeys != nullptr);
  return call.leave(rc);
}

// modulus and exponent are each optional. modulus needs room for 256 bytes, and it may already be
// filled when the exponent is then refused.
int32_t kvj_EXPORT_PUB_KEY(TokenContext* context, uint8_t id, int32_t extended, uint32_t* exponent,
                           uint8_t* modulus) {
  KvjCall call("kvj_EXPORT_PUB_KEY");
  logNumberHex(call.log, "id", id);
  logNumber(call.log, "extended", extended);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x08, 0x00, id, -1);
  if (extended) apdu.extended = 1;
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc) return call.leave(rc);
  const uint8_t* v = nullptr;
  int32_t l = 0;
  if (modulus) {
    // A modulus above 256 bytes does not fit the caller's buffer: refused, never cut.
    if (!kvjApduFindTag(&apdu, 0x29, 0, &v, &l) || l > 256) return call.leave(RC_GENERAL);
    std::memcpy(modulus, v, l);
  }
  if (exponent) {
    if (!kvjApduFindTag(&apdu, 0x28, 0, &v, &l)) return call.leave(RC_GENERAL);
    // Leading zeros are dropped before the size check, so 00 00 01 00 01 shrinks to three bytes
    // and is read as 65537 although it came as five.
    while (l > 0 && v[0] == 0) {
      ++v;
      --l;
    }
    // Nothing left means an exponent of zero, and more than four bytes would not fit the 32-bit
    // result.
    if (l == 0 || l > 4) return call.leave(RC_GENERAL);
    *exponent = toolBytesToInt(v, l);
  }
  return call.leave(0);
}

int32_t kvj_GEN_RSA_KEY_PAIR(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                             const KvjRsaKeyInfo* info) {
  KvjCall call("kvj_GEN_RSA_KEY_PAIR");
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (sm) logHexBuffer(call.log, "sm", sm, 16);
  if (info) logNumber(call.log, "info->bits", info->bits);
  if (info) logNumber(call.log, "info->E", info->E);
  call.execute();
  if (!context || !ac || !info) return call.leave(RC_BAD_ARGUMENT);
  int64_t start = toolTickMs();
  uint8_t desc[3];
  rsaDescription(info, desc);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x19, 0x00, 0x00, 0);
  kvjAppendObjectHead(&apdu, 0x03, 0x31, desc);
  kvjAppendAccess(&apdu, ac, sm);
  // An exponent of 0 in info leaves TLV 28 out of the command.
  if (info->E) appendExponent(&apdu, info->E);
  int32_t rc = kvjTransmit(context, smKeys, &apdu);
  // The reported size follows the two classes of rsaDescription: 1536 bits counts as 2048.
  if (rc == 0)
    kvjReportPerformance(context, kFnGenerate, kMechRsaKeyGen, 0, info->bits <= 1024 ? 1024 : 2048, start,
                         smKeys != nullptr);
  return call.leave(rc);
}

int32_t kvj_CREATE_RSA_KEY(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                           uint32_t ee, const KvjRsaKeyInfo* info) {
  KvjCall call("kvj_CREATE_RSA_KEY");
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (sm) logHexBuffer(call.log, "sm", sm, 16);
  logNumber(call.log, "ee", ee);
  if (info) logNumber(call.log, "info->bits", info->bits);
  if (info) logNumber(call.log, "info->usageCounter", static_cast<uint32_t>(info->usageCounter));
  call.execute();
  // bits must be nonzero and fit a signed 32-bit number.
  if (!context || !ac || !info || info->bits == 0 || info->bits > 0x7FFFFFFF) return call.leave(RC_BAD_ARGUMENT);
  uint8_t desc[3];
  rsaDescription(info, desc);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  kvjAppendObjectHead(&apdu, 0x03, 0x31, desc);
  kvjAppendAccess(&apdu, ac, sm);
  // The exponent comes from the ee argument; info->E, which the generation routine uses, is not
  // read here.
  if (ee) appendExponent(&apdu, ee);
  // A counter of 0 leaves out both TLVs; any other value sends its low 16 bits in TLV 1C together
  // with TLV 26.
  if (info->usageCounter) {
    apduAppendTlvWord(&apdu, 0x1C, static_cast<uint16_t>(info->usageCounter));
    apduAppendTlvWord(&apdu, 0x26, 0x0001);
  }
  return call.leave(kvjTransmit(context, smKeys, &apdu));
}
