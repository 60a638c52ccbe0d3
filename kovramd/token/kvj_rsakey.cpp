// The main applet's RSA keys: the key DF, generation and import, the private-key operations, the usage
// counter and the attributes read from the card.
#include <cstring>

#include "crypto/rsa.h"
#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/token_log.h"

namespace {
// Creates, imports and uses RSA keys that can live in three places: the key's own DF, the shared
// device-key DF, or the companion applet. keyPlace and the reference lookups decide which one
// applies. kvjPrepareRsaKey then brings the card into the right state, with logins first,
// selection next and session keys last, and each main-applet operation calls it before its card
// command. Afterwards the operations restore the user login if a device key was used and wipe
// their key copies. A second authentication lasts until execRsa or the final step of a hash
// signature drops it.
constexpr const char* kModule = "JavaAppletRSA";
constexpr uint8_t kKeyObject = 0x31;

// Zero stands for an absent attribute, a read error and an oversized handle alike, so callers
// cannot tell a failed read from a key that has no such reference.
uint32_t privateUlong(TokenContext* context, uint32_t handle, uint32_t type) {
  if (handle > 0xFFFF) return 0;
  AttrNode node;
  attrInit(&node, type);
  if (format5ReadRsaPrvKeyAttr(context, static_cast<uint16_t>(handle), &node) != 0 || node.error != 0) return 0;
  return attrGetUlong(&node);
}

// The key's object and the DF it lives in: 0x31 of its object DF, or the reference in 666A.
void keyPlace(TokenContext* context, uint32_t handle, CardPath* df, uint8_t* object, uint32_t* devRef) {
  *devRef = kvjGetDevKeyRef(context, handle);
  // Only the low byte of the reference names the object; the full value goes back so that callers
  // can test it for zero.
  if (*devRef) {
    cardPathCopy(df, format5Path(F5P_DEVICE_KEYS));
    *object = static_cast<uint8_t>(*devRef);
  } else {
    format5ObjectPath(df, static_cast<uint16_t>(handle));
    *object = kKeyObject;
  }
}
}  // namespace

uint32_t kvjGetSecondAppletKeyRef(TokenContext* context, uint32_t handle) {
  return privateUlong(context, handle, KVCKA_MORVEK_ID);
}

uint32_t kvjGetDevKeyRef(TokenContext* context, uint32_t handle) {
  return privateUlong(context, handle, KVCKA_DEVKEY_ID);
}

// secureImport matters only in secure format; otherwise no descriptor is sent at all.
int32_t kvjCreateKeyFile(TokenContext* context, const CardPath* path, const uint8_t* ac, int32_t secureImport) {
  TokenCall call("kvjCreateKeyFile", kModule);
  logNumber(call.log, "secureImport", static_cast<uint32_t>(secureImport));
  call.execute();
  if (!context || !path || !ac) return call.leave(CKR_ARGUMENTS_BAD);
  uint8_t sm[16] = {};
  const bool secure = format5IsSecureFormat(context);
  if (secure) {
    sm[10] = 0x13;
    sm[11] = 0x15;
    // For a secure import, slot 7 gets 0x23 and slots 8 and 9 stay zero, in place of the three
    // session-set references.
    if (secureImport) {
      sm[7] = 0x23;
    } else {
      sm[7] = 0x13;
      sm[8] = 0x15;
      sm[9] = 0x12;
    }
  }
  return call.leave(cardfs_createFile(context, path, 1, 0, ac, secure ? sm : nullptr, nullptr));
}

// Takes no path, so the key DF must already be selected. A session set is required in secure
// format, which means the user must be logged in.
int32_t kvjGenRsaKeyPair(TokenContext* context, uint8_t owner, int32_t alwaysAuthenticate, const KvjRsaKeyInfo* info) {
  TokenCall call("kvjGenRsaKeyPair", kModule);
  logNumberHex(call.log, "owner", owner);
  call.execute();
  if (!context || !info) return call.leave(CKR_ARGUMENTS_BAD);
  KvjSmKeys keys{};
  uint8_t sm[16] = {};
  const bool secure = format5IsSecureFormat(context);
  int32_t rc = 0;
  if (secure) {
    // MAC keys only: neither command encryption nor response decryption is requested for
    // generation.
    rc = kvjGetSessionSmKeys(context, 0, 0, &keys);
    sm[7] = 0x13;
    sm[8] = 0x15;
    sm[9] = 0x12;
    sm[10] = 0x14;
  }
  uint8_t ac[8];
  std::memset(ac, 0xFF, sizeof ac);
  // With alwaysAuthenticate the private key hangs on object 0x32, the second-authentication key,
  // instead of the owner's login.
  ac[0] = alwaysAuthenticate ? 0x32 : owner;
  ac[1] = 0x63;
  if (rc == 0) rc = kvj_GEN_RSA_KEY_PAIR(context, secure ? &keys : nullptr, ac, secure ? sm : nullptr, info);
  secretWipe(&keys, sizeof keys);
  return call.leave(rc);
}

// Loads a private key either part by part under session keys or from a prepared block of
// ready-made commands. The key DF must already be selected. Both key and info are changed: missing
// parts of the key are completed and info->bits is set.
int32_t kvjImportRsaPrvKey(TokenContext* context, uint8_t owner, int32_t alwaysAuthenticate, KvRsaKey* key,
                           KvjRsaKeyInfo* info, const uint8_t* prepared, int32_t preparedLength) {
  TokenCall call("kvjImportRsaPrvKey", kModule);
  logNumberHex(call.log, "owner", owner);
  logNumber(call.log, "preparedLength", static_cast<uint32_t>(preparedLength));
  call.execute();
  if (!context || !key || !info) return call.leave(CKR_ARGUMENTS_BAD);
  int32_t n1 = 0, n2 = 0;
  if (prepared) {
    if (preparedLength < 4) return call.leave(CKR_ARGUMENTS_BAD);
    // The block begins with two big-endian 16-bit lengths, followed by one command of n1 bytes and
    // five of n2 bytes. With n1 = 64 and n2 = 144 the total must be 4 + 64 + 720 = 788. The exact
    // match keeps the later pointer steps inside the block, and the largest possible sum still
    // fits an int32_t.
    n1 = prepared[0] << 8 | prepared[1];
    n2 = prepared[2] << 8 | prepared[3];
    if (preparedLength != 4 + n1 + 5 * n2) return call.leave(CKR_ARGUMENTS_BAD);
  }
  // Must precede the field access below, since the import needs the CRT parts even when the caller
  // supplied fewer.
  rsaKeyComplete(key);
  const int32_t bits = rsaKeyBits(key);
  // A multiple of 16 bits makes each CRT part a whole number of bytes: 2048 bits give h = 128,
  // 1024 bits give h = 64.
  if (bits <= 0 || bits > 2048 || bits % 16 != 0) return call.leave(CKR_ARGUMENTS_BAD);
  info->bits = static_cast<uint32_t>(bits);
  const int32_t h = bits / 16;
  KvjSmKeys keys{};
  uint8_t sm[16] = {};
  const bool secure = format5IsSecureFormat(context);
  int32_t rc = 0;
  if (secure) {
    // Encryption is requested here, unlike in generation, because private key parts travel in the
    // commands.
    rc = kvjGetSessionSmKeys(context, 1, 0, &keys);
    static const uint8_t kDesc[7] = {0x13, 0x15, 0x12, 0x13, 0x15, 0x12, 0x14};
    std::memcpy(sm + 4, kDesc, sizeof kDesc);
  }
  const KvjSmKeys* smKeys = secure ? &keys : nullptr;
  uint8_t ac[8];
  std::memset(ac, 0xFF, sizeof ac);
  ac[0] = alwaysAuthenticate ? 0x32 : owner;
  ac[1] = 0x63;
  // Entries 2 and 4 are open to the owner just for the import; the last step sets them back to
  // 0xFF.
  ac[2] = owner;
  ac[4] = owner;
  if (info->usageCounter) ac[3] = 0x11;
  uint8_t *modulus, *exponent, *d, *p, *q, *dp, *dq, *qinv, *reserved;
  rsaKeyFields(key, 0, &modulus, &exponent, &d, &p, &q, &dp, &dq, &qinv, &reserved);
  // Read as four big-endian bytes, so 00 01 00 01 gives 65537.
  const uint32_t e = static_cast<uint32_t>(exponent[0]) << 24 | static_cast<uint32_t>(exponent[1]) << 16 |
                     static_cast<uint32_t>(exponent[2]) << 8 | exponent[3];
  if (rc == 0 && !prepared) {
    // The object has to exist before its data can be written. The private exponent d is not sent;
    // the card receives the CRT form.
    rc = kvj_CREATE_RSA_KEY(context, smKeys, ac, secure ? sm : nullptr, e, info);
    if (rc == 0) rc = kvj_SET_OBJECT_DATA(context, smKeys, kKeyObject, 0x29, modulus, bits / 8);
    const struct {
      uint8_t tag;
      const uint8_t* value;
    } parts[5] = {{0x2C, p}, {0x2D, q}, {0x2A, dp}, {0x2B, dq}, {0x2E, qinv}};
    for (int i = 0; rc == 0 && i < 5; ++i)
      rc = kvj_SET_OBJECT_DATA(context, smKeys, kKeyObject, parts[i].tag, parts[i].value, h);
  } else if (rc == 0) {
    const uint8_t* at = prepared + 4;
    // Sent as they stand, without the session keys, because the commands were completed
    // beforehand.
    rc = kvj_SEND_RAW_APDU(context, at, n1);
    at += n1;
    for (int i = 0; rc == 0 && i < 5; ++i, at += n2) rc = kvj_SEND_RAW_APDU(context, at, n2);
    // Gives the object its descriptor before the two writes below, which do use the session keys.
    if (rc == 0) rc = kvj_ADMIN_OBJECT(context, kKeyObject, nullptr, secure ? sm : nullptr);
    uint8_t eBytes[4];
    int32_t eLength = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint8_t b = static_cast<uint8_t>(e >> shift);
      // Skips leading zero bytes only: 65537 becomes 01 00 01 with length 3, and the zero in the
      // middle is kept.
      if (eLength == 0 && b == 0) continue;
      eBytes[eLength++] = b;
    }
    if (rc == 0) rc = kvj_SET_OBJECT_DATA(context, smKeys, kKeyObject, 0x28, eBytes, eLength);
    if (rc == 0) rc = kvj_SET_OBJECT_DATA(context, smKeys, kKeyObject, 0x29, modulus, bits / 8);
  }
  if (rc == 0) {
    // Ends the writing phase. Entries 2 and 4 now match those of a key generated on the card,
    // which has 0xFF there from the start.
    ac[2] = 0xFF;
    ac[4] = 0xFF;
    rc = kvj_ADMIN_OBJECT(context, kKeyObject, ac, nullptr);
  }
  secretWipe(&keys, sizeof keys);
  return call.leave(rc);
}

int32_t kvjReadRsaKeyInfo(TokenContext* context, uint32_t handle, KvjRsaKeyInfo* info) {
  // The path is built from 16 bits, so without this check handle 0x10001 would silently read key
  // 0x0001.
  if (!context || !info || handle > 0xFFFF) return CKR_ARGUMENTS_BAD;
  CardPath df{};
  uint8_t object = 0;
  uint32_t devRef = 0;
  keyPlace(context, handle, &df, &object, &devRef);
  return cardfs_getRsaInfo(context, &df, object, info);
}

// A result of 0 means either that the key has no counter or that the key could not be read.
int32_t kvjGetRsaUsageCounter(TokenContext* context, uint32_t handle) {
  KvjRsaKeyInfo info{};
  return kvjReadRsaKeyInfo(context, handle, &info) == 0 ? info.usageCounter : 0;
}

// Works on the key's own DF directly, without looking for a device-key reference.
int32_t kvjSetRsaUsageCounter(TokenContext* context, uint32_t handle, uint16_t value) {
  TokenCall call("kvjSetRsaUsageCounter", kModule);
  logNumberHex(call.log, "handle", handle);
  logNumber(call.log, "value", value);
  call.execute();
  if (!context || handle > 0xFFFF) return call.leave(CKR_ARGUMENTS_BAD);
  CardPath df{};
  format5ObjectPath(&df, static_cast<uint16_t>(handle));
  int32_t rc = cardfs_ensureSelected(context, &df);
  if (rc == 0) rc = cardfs_beginWrite(context, &df);
  if (rc == 0) rc = kvj_SET_USAGE_COUNTER(context, value);
  // The cached key information still holds the former counter, so it is dropped once the card has
  // accepted the new one.
  if (rc == 0) (void)cardfs_cacheClearRsaInfo(context, &df, kKeyObject);
  return call.leave(rc);
}

// Brings the card to the point where a key command can be sent. check is 1 when an operation
// starts and 0 for its later steps, so a hash signature asks for the second authentication once.
// The caller must wipe keys.
int32_t kvjPrepareRsaKey(TokenContext* context, uint32_t handle, int32_t check, int32_t* keyLength,
                         int32_t* secureMessaging, KvjSmKeys* keys, uint32_t* devRef) {
  // Cleared first because callers inspect these outputs even after a failure.
  std::memset(keys, 0, sizeof *keys);
  *secureMessaging = 0;
  CardPath df{};
  uint8_t object = 0;
  keyPlace(context, handle, &df, &object, devRef);
  KvjRsaKeyInfo info{};
  int32_t rc = cardfs_getRsaInfo(context, &df, object, &info);
  if (rc != 0) return rc;
  *keyLength = static_cast<int32_t>(info.bits / 8);
  // Device keys need neither a user login nor secure messaging here. Callers see the non-zero
  // devRef and take up the user login again afterwards.
  if (*devRef) return cardfs_ensureSelected(context, &df);
  *secureMessaging = format5IsSecureFormat(context) ? 1 : 0;
  const int32_t pins = format5UserPinExists(context);
  // A negative value is an error code; 0 means there is no user PIN, and the login is skipped.
  if (pins < 0) return pins;
  if (pins == 1) {
    rc = format5EnsureUserLogin(context);
    if (rc != 0) return rc;
    // Keys of the companion applet are excluded, as the main applet's second authentication does
    // not apply to them.
    if (check && privateUlong(context, handle, CKA_ALWAYS_AUTHENTICATE) && !kvjGetSecondAppletKeyRef(context, handle)) {
      rc = format5Relogin2ndAuth(context, static_cast<uint16_t>(handle));
      if (rc != 0) return rc;
    }
  }
  // Selected only after the logins, which may have moved the card to another DF.
  rc = cardfs_ensureSelected(context, &df);
  // Using such a key changes its counter on the card, so the use is treated as a write and the
  // cached information is discarded.
  if (rc == 0 && info.usageCounter) {
    rc = cardfs_beginWrite(context, &df);
    (void)cardfs_cacheClearRsaInfo(context, &df, kKeyObject);
  }
  // Comes last because the keys are read from the user secret, which exists only once the user is
  // logged in.
  if (rc == 0 && *secureMessaging) rc = kvjGetSessionSmKeys(context, 1, 1, keys);
  return rc;
}

namespace {
enum class Op { Raw, Sign, Decrypt };

// Common path of the raw, sign and decrypt entry points. The result is built in a local buffer and
// reaches the caller only if everything succeeded and the caller's buffer is large enough.
int32_t execRsa(const char* name, Op op, TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength,
                uint8_t* out, int32_t* outLength) {
  TokenCall call(name, kModule);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  if (!context || !in || !out || !outLength || inLength < 0 || handle > 0xFFFF) return call.leave(CKR_ARGUMENTS_BAD);
  // Keys of the companion applet sign there (the card pads); that applet has no raw operation or decryption.
  if (const uint32_t directory = kvjGetSecondAppletKeyRef(context, handle)) {
    // Refused before anything is selected, so the main applet's session is not disturbed.
    if (op != Op::Sign) return call.leave(CKR_FUNCTION_NOT_SUPPORTED);
    // The companion's selection ends the main applet's user session: it is taken up again, so the
    // signature leaves the user logged in as it found it.
    const bool user = context->userLoggedIn != 0;
    const int32_t rc = mvkExecSign(context, directory, in, inLength, out, outLength);
    // The outcome of this login is ignored so that the signature's own result is what the caller
    // sees.
    if (user && !context->userLoggedIn) (void)format5EnsureUserLogin(context);
    return call.leave(rc);
  }
  KvjSmKeys keys{};
  int32_t keyLength = 0, sm = 0;
  uint32_t devRef = 0;
  int32_t rc = kvjPrepareRsaKey(context, handle, 1, &keyLength, &sm, &keys, &devRef);
  const KvjSmKeys* smKeys = sm ? &keys : nullptr;
  uint8_t result[256];
  int32_t resultLength = keyLength;
  // Protects the 256-byte result buffer, which fits keys up to 2048 bits.
  if (rc == 0 && (keyLength <= 0 || keyLength > 256)) rc = CKR_DEVICE_ERROR;
  // The card pads for signing, so shorter input is accepted; raw and decrypt need a full block.
  // With a 2048-bit key a 51-byte input can be signed, but raw input must be exactly 256 bytes.
  if (rc == 0 && (op == Op::Sign ? inLength > keyLength : inLength != keyLength)) rc = CKR_DATA_LEN_RANGE;
  if (rc == 0) {
    if (op == Op::Raw) rc = kvj_RSA_EXEC_RAW(context, smKeys, keyLength, in, result);
    else if (op == Op::Sign) rc = kvj_RSA_EXEC_PKCS1_SIGN(context, smKeys, keyLength, in, inLength, result);
    else rc = kvj_RSA_EXEC_PKCS1_DECRYPT(context, smKeys, keyLength, in, result, &resultLength);
  }
  if (rc == 0) {
    // The required length is reported even when the buffer is too small. The card has already done
    // the work by then, so a retry is a new operation with its own usage count and second
    // authentication.
    if (*outLength < resultLength) rc = CKR_BUFFER_TOO_SMALL;
    else std::memcpy(out, result, static_cast<size_t>(resultLength));
    *outLength = resultLength;
  }
  if (devRef) (void)format5EnsureUserLogin(context);
  // Done after success and failure alike, so one second authentication covers at most one
  // operation.
  secondAuthDrop(context);
  secretWipe(&keys, sizeof keys);
  secretWipe(result, sizeof result);
  return call.leave(rc);
}
}  // namespace

int32_t kvjExecRsaRaw(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                      int32_t* outLength) {
  return execRsa("kvjExecRsaRaw", Op::Raw, context, handle, in, inLength, out, outLength);
}

int32_t kvjExecRsaPkcs1Sign(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                            int32_t* outLength) {
  return execRsa("kvjExecRsaPkcs1Sign", Op::Sign, context, handle, in, inLength, out, outLength);
}

int32_t kvjExecRsaPkcs1Decrypt(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength,
                               uint8_t* out, int32_t* outLength) {
  return execRsa("kvjExecRsaPkcs1Decrypt", Op::Decrypt, context, handle, in, inLength, out, outLength);
}

// Starts a hash signature computed on the card. Unlike the final step it keeps the second
// authentication, since the signature is still to come.
int32_t kvjExecRsaSignHashInit(TokenContext* context, uint32_t handle, uint32_t mechanism) {
  TokenCall call("kvjExecRsaSignHashInit", kModule);
  call.execute();
  if (!context) return call.leave(CKR_ARGUMENTS_BAD);
  KvjSmKeys keys{};
  int32_t keyLength = 0, sm = 0;
  uint32_t devRef = 0;
  int32_t rc = kvjPrepareRsaKey(context, handle, 1, &keyLength, &sm, &keys, &devRef);
  // Anything other than CKM_SHA256_RSA_PKCS is passed as 0, so the caller must have filtered the
  // mechanisms beforehand.
  if (rc == 0) rc = kvj_RSA_SIGN_INIT(context, sm ? &keys : nullptr, mechanism == CKM_SHA256_RSA_PKCS ? 1 : 0);
  if (devRef) (void)format5EnsureUserLogin(context);
  secretWipe(&keys, sizeof keys);
  return call.leave(rc);
}

int32_t kvjExecRsaSignHashUpdate(TokenContext* context, uint32_t handle, uint32_t, const uint8_t* data,
                                 int32_t length) {
  TokenCall call("kvjExecRsaSignHashUpdate", kModule);
  call.execute();
  // Null data is accepted together with length 0.
  if (!context || length < 0 || (length > 0 && !data)) return call.leave(CKR_ARGUMENTS_BAD);
  KvjSmKeys keys{};
  int32_t keyLength = 0, sm = 0;
  uint32_t devRef = 0;
  // Login, selection and session keys are established anew for each block, so no key copy is kept
  // between calls.
  int32_t rc = kvjPrepareRsaKey(context, handle, 0, &keyLength, &sm, &keys, &devRef);
  if (rc == 0) rc = kvj_RSA_SIGN_UPDATE(context, sm ? &keys : nullptr, data, length);
  if (devRef) (void)format5EnsureUserLogin(context);
  secretWipe(&keys, sizeof keys);
  return call.leave(rc);
}

// Ends the signature begun by kvjExecRsaSignHashInit. A short output buffer is noticed only after
// the card has finished, so callers should size it to the key length in advance.
int32_t kvjExecRsaSignHashFinal(TokenContext* context, uint32_t handle, uint32_t, uint8_t* out, int32_t* outLength) {
  TokenCall call("kvjExecRsaSignHashFinal", kModule);
  call.execute();
  if (!context || !out || !outLength) return call.leave(CKR_ARGUMENTS_BAD);
  KvjSmKeys keys{};
  int32_t keyLength = 0, sm = 0;
  uint32_t devRef = 0;
  uint8_t result[256];
  int32_t rc = kvjPrepareRsaKey(context, handle, 0, &keyLength, &sm, &keys, &devRef);
  if (rc == 0 && (keyLength <= 0 || keyLength > 256)) rc = CKR_DEVICE_ERROR;
  if (rc == 0) rc = kvj_RSA_SIGN_FINAL(context, sm ? &keys : nullptr, keyLength, result);
  if (rc == 0) {
    if (*outLength < keyLength) rc = CKR_BUFFER_TOO_SMALL;
    else std::memcpy(out, result, static_cast<size_t>(keyLength));
    *outLength = keyLength;
  }
  if (devRef) (void)format5EnsureUserLogin(context);
  secondAuthDrop(context);
  secretWipe(&keys, sizeof keys);
  secretWipe(result, sizeof result);
  return call.leave(rc);
}

int32_t kvjReadRsaPrvKeyAttr(TokenContext* context, uint32_t handle, AttrNode* node) {
  if (!context || !node) return CKR_ARGUMENTS_BAD;
  // A key of the companion applet answers from its key directory.
  if (const uint32_t directory = kvjGetSecondAppletKeyRef(context, handle)) {
    const int32_t rc = mvkReadKeyDirAttr(context, directory, node);
    // An unknown attribute is not a failure of the call, in line with the default case below,
    // which marks the node and returns 0.
    return rc == CKR_ATTRIBUTE_TYPE_INVALID ? 0 : rc;
  }
  KvjRsaKeyInfo info{};
  const int32_t rc = kvjReadRsaKeyInfo(context, handle, &info);
  if (rc != 0) return rc;
  switch (node->type) {
    case CKA_MODULUS:
      // Bounded to 256 bytes, whatever size the card reports.
      attrSetBytes(node, info.N, static_cast<int32_t>(info.bits / 8 <= 256 ? info.bits / 8 : 256));
      break;
    case CKA_PUBLIC_EXPONENT:
      attrSetMinimalInt(node, info.E);
      break;
    case KVCKA_MORVEK:
      // Always 0 here, because companion keys were answered above.
      attrSetUlong(node, 0);
      break;
    case KVCKA_USAGE_COUNTER:
      attrSetUlong(node, static_cast<uint32_t>(info.usageCounter));
      break;
    default:
      attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return 0;
}

// Sets four capability fields and leaves the rest of out, such as the usage counter, unchanged.
void kvjRsaKeyCapsFromTemplate(KvjRsaKeyInfo* out, const AttrTemplate* tmpl, int32_t pkcs1, int32_t unwrap,
                               int32_t pkcs1WithUnwrap) {
  out->pkcs1 = 0;
  out->noRaw = 0;
  out->noDecrypt = 0;
  out->hwUnwrap = 0;
  // An absent attribute counts as permitted.
  const bool canUnwrap = tmplGetUlong(tmpl, CKA_UNWRAP, 1) != 0;
  const bool canDecrypt = tmplGetUlong(tmpl, CKA_DECRYPT, 1) != 0;
  // Unwrapping takes priority over plain PKCS #1. With unwrap set, CKA_UNWRAP true and CKA_DECRYPT
  // false, the result is hwUnwrap = 1 and noDecrypt = 1, and pkcs1 follows pkcs1WithUnwrap.
  if (unwrap && canUnwrap) {
    out->hwUnwrap = 1;
    out->noDecrypt = canDecrypt ? 0 : 1;
    if (pkcs1WithUnwrap) out->pkcs1 = 1;
  } else if (pkcs1) {
    out->pkcs1 = 1;
    // Decryption is ruled out only if the template forbids both uses, because unwrapping without
    // hwUnwrap still depends on it.
    out->noDecrypt = canDecrypt || canUnwrap ? 0 : 1;
  }
  const AttrNode* allowed = tFind(tmpl, CKA_ALLOWED_MECHANISMS);
  // Without a usable list noRaw stays 0, so raw use is restricted only when the template says what
  // is allowed.
  if (out->pkcs1 && allowed && allowed->value && allowed->length >= 4) {
    bool needsRaw = false;
    // Trailing bytes that do not fill an entry are ignored: a length of 10 gives 2 entries.
    const int32_t count = allowed->length / 4;
    for (int32_t i = 0; i < count; ++i) {
      uint32_t mechanism;
      // Copied because the value may not be aligned for a uint32_t.
      std::memcpy(&mechanism, static_cast<const uint8_t*>(allowed->value) + 4 * i, 4);
      if (mechanism == 3 || mechanism == 9 || mechanism == 13 || mechanism == 14 || mechanism == 0x43 ||
          mechanism == 0x44 || mechanism == 0x45)
        needsRaw = true;
    }
    // One listed mechanism that needs the raw operation is enough to keep it: a list of 1 alone
    // gives noRaw = 1, while 1 and 13 give 0.
    out->noRaw = needsRaw ? 0 : 1;
  }
}
