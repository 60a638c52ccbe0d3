// The main applet's PIN objects: a role's login key and secure-messaging keys, the second-authentication
// key of a key, the session key sets built from them, retry counters and unblocking.
#include <cstring>

#include "crypto/crypto.h"
#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/token_log.h"
#include "tool/protmem.h"

namespace {
// Builds and maintains the login and secure-messaging objects on the card. In secure format a role
// has a primary set and an alternate set nine references higher; each set's descriptor names the
// other, so one set is rewritten under the keys of its counterpart. kvjCreatePinObjects lays both
// down, kvjWritePinSecrets replaces the secrets of one, and kvjUnblockUserPinEx restores a blocked
// user set. Session key sets are copied from the opened user secret, so they exist only after a
// user login, and whoever receives a copy has to wipe it.
constexpr const char* kModule = "JavaAppletPIN";

// The four secure-messaging objects in creation order: offset, algorithm, inbound.
struct SmObject {
  // Relative to a set's base, so the same table serves the primary and the alternate set of either
  // role.
  uint8_t offset;
  int32_t alg;
  int32_t in;
};
constexpr SmObject kSmObjects[4] = {
    {LK_OBJ_CMD_ENC, 4, 1}, {LK_OBJ_RESP_DEC, 4, 0}, {LK_OBJ_CMD_MAC, 3, 1}, {LK_OBJ_RESP_MAC, 3, 0}};

// Touches slots 4 to 6 only. Other slots, such as sm[13], keep their values, which lets
// kvjCreatePinObjects turn one buffer from the alternate to the primary set halfway through.
void setSetDescriptor(uint8_t sm[16], uint8_t base) {
  sm[4] = static_cast<uint8_t>(base + LK_OBJ_CMD_MAC);
  sm[5] = static_cast<uint8_t>(base + LK_OBJ_RESP_MAC);
  sm[6] = static_cast<uint8_t>(base + LK_OBJ_CMD_ENC);
}
}  // namespace

// The first failing step skips the rest. Objects created before it stay on the card, so a caller
// must expect a partly built set after an error.
int32_t kvjCreatePinObjects(const Format5LoginKey* key, int32_t retryCounter) {
  TokenCall call("kvjCreatePinObjects", kModule);
  // Logging runs before the argument check, so a null key must be caught here as well.
  if (key) {
    logNumber(call.log, "admin", static_cast<uint32_t>(key->admin));
    logNumber(call.log, "secure", static_cast<uint32_t>(key->secure));
  }
  logNumber(call.log, "retryCounter", static_cast<uint32_t>(retryCounter));
  call.execute();
  if (!key || !key->context) return call.leave(CKR_ARGUMENTS_BAD);
  TokenContext* context = key->context;
  const uint8_t base = key->admin ? LK_BASE_ADMIN : LK_BASE_USER;
  // For the user, whose login object is 0x11, the alternate login object becomes 0x11 + 9 = 0x1A,
  // the reference that kvjUnblockUserPinEx unblocks last.
  const uint8_t alt = static_cast<uint8_t>(base + 9);
  const uint8_t login = static_cast<uint8_t>(base + LK_OBJ_LOGIN);
  const uint8_t altLogin = static_cast<uint8_t>(alt + LK_OBJ_LOGIN);
  uint8_t ac[8];
  uint8_t sm[16] = {};
  std::memset(ac, 0xFF, sizeof ac);
  if (!key->admin) {
    ac[5] = 0x21;
    // The sm[13] entry reaches the card only in secure format, because the descriptor is otherwise
    // passed as null.
    if (key->rsm) {
      ac[5] = 0x00;
      sm[13] = 0x23;
    }
  }
  if (key->secure) setSetDescriptor(sm, alt);
  ac[0] = 0x00;
  // Without secure messaging there is no alternate set, so the login object names itself here.
  ac[2] = key->secure ? altLogin : login;
  int32_t rc = kvj_CREATE_MAC3_TEST(context, nullptr, login, ac, key->secure ? sm : nullptr, retryCounter, 0,
                                    loginKeyOf(key, LK_OBJ_LOGIN));
  if (rc == 0 && key->secure) {
    uint8_t k[24];
    // One random value serves as the alternate login key and as its four messaging keys. It is not
    // handed back to the caller, so the alternate set stays unusable to the host until known
    // secrets are written to it.
    rc = kvCryptoRandomGenerate(nullptr, k, sizeof k);
    // The special entries were meant for the primary login object alone; the nine objects that
    // follow are created with sm[13] cleared and ac[5] at 0x11.
    if (rc == 0 && !key->admin && key->rsm) {
      sm[13] = 0;
      ac[5] = 0x11;
    }
    // The primary messaging objects hang on the primary login, while ac[2] and the descriptor
    // still point to the alternate set.
    ac[0] = login;
    for (int i = 0; rc == 0 && i < 4; ++i)
      rc = kvj_CREATE_SM_OBJECT(context, static_cast<uint8_t>(base + kSmObjects[i].offset), kSmObjects[i].alg,
                                kSmObjects[i].in, ac, sm, loginKeyOf(key, kSmObjects[i].offset));
    if (rc == 0) {
      // From here the references are reversed: the alternate objects name the primary login and
      // the primary messaging keys.
      setSetDescriptor(sm, base);
      ac[2] = login;
      ac[0] = 0x00;
      rc = kvj_CREATE_MAC3_TEST(context, nullptr, altLogin, ac, sm, retryCounter, 0, k);
    }
    ac[0] = altLogin;
    for (int i = 0; rc == 0 && i < 4; ++i)
      rc = kvj_CREATE_SM_OBJECT(context, static_cast<uint8_t>(alt + kSmObjects[i].offset), kSmObjects[i].alg,
                                kSmObjects[i].in, ac, sm, k);
    secretWipe(k, sizeof k);
  }
  if (rc == 0 && !key->admin) {
    uint8_t logical[8];
    std::memset(logical, 0xFF, sizeof logical);
    static const uint8_t data[3] = {0x11, 0x21, 0xFF};
    rc = kvj_CREATE_LOGICAL_TEST(context, logical, data);
  }
  return call.leave(rc);
}

// Creates object 0x32, the reference that key generation and import put in ac[0] for a key with
// alwaysAuthenticate.
int32_t kvjCreate2ndAuthKey(TokenContext* context, const uint8_t* key) {
  TokenCall call("kvjCreate2ndAuthKey", kModule);
  call.execute();
  if (!context || !key) return call.leave(CKR_ARGUMENTS_BAD);
  uint8_t ac[8];
  std::memset(ac, 0xFF, sizeof ac);
  ac[0] = 0x11;
  ac[2] = 0x11;
  KvjSmKeys keys{};
  uint8_t sm[16] = {};
  int32_t rc = 0;
  const bool secure = format5IsSecureFormat(context);
  if (secure) {
    // Command encryption is requested because the key value itself travels in the command;
    // response decryption is not.
    rc = kvjGetSessionSmKeys(context, 1, 0, &keys);
    sm[4] = 0x15;
    sm[5] = 0x13;
    sm[6] = 0x12;
  }
  if (rc == 0) rc = kvj_CREATE_MAC3_TEST(context, secure ? &keys : nullptr, 0x32, ac, secure ? sm : nullptr, 15, 1, key);
  secretWipe(&keys, sizeof keys);
  return call.leave(rc);
}

// Takes the messaging keys from a login key held by the host, not from the session. decKey stays
// zero to match decryptResponse = 0, and the result holds secrets that the caller must wipe.
void kvjSmKeysFromPin(const Format5LoginKey* key, KvjSmKeys* out) {
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->encKey, loginKeyOf(key, LK_OBJ_CMD_ENC), 24);
  std::memcpy(out->cmdMacKey, loginKeyOf(key, LK_OBJ_CMD_MAC), 24);
  std::memcpy(out->respMacKey, loginKeyOf(key, LK_OBJ_RESP_MAC), 24);
  out->encryptCommand = 1;
  out->macCommand = 1;
  out->macResponse = 1;
  out->decryptResponse = 0;
}

// Writes the secrets of key under the messaging keys of other, the counterpart set, which is why
// other is required in secure format.
int32_t kvjWritePinSecrets(Format5LoginKey* key, const Format5LoginKey* other, int32_t randomise) {
  TokenCall call("kvjWritePinSecrets", kModule);
  logNumber(call.log, "randomise", static_cast<uint32_t>(randomise));
  call.execute();
  if (!key || !key->context || (key->secure && !other)) return call.leave(CKR_ARGUMENTS_BAD);
  int32_t rc = 0;
  // The random value overwrites the login key inside the caller's own structure, so the former
  // value is gone from it even if the card write then fails.
  if (randomise) rc = kvCryptoRandomGenerate(nullptr, loginKeyOf(key, LK_OBJ_LOGIN), 24);
  KvjSmKeys keys{};
  if (key->secure) kvjSmKeysFromPin(other, &keys);
  const KvjSmKeys* sm = key->secure ? &keys : nullptr;
  if (rc == 0)
    rc = kvj_SET_OBJECT_DATA(key->context, sm, loginKeyObject(key, LK_OBJ_LOGIN), 0x10,
                             loginKeyOf(key, LK_OBJ_LOGIN), 24);
  // A randomised set gets a new login key only; its messaging keys are left alone. The loop relies
  // on the four offsets being consecutive, with CMD_ENC lowest and RESP_MAC highest.
  if (!randomise && key->secure)
    for (uint8_t offset = LK_OBJ_CMD_ENC; rc == 0 && offset <= LK_OBJ_RESP_MAC; ++offset)
      rc = kvj_SET_OBJECT_DATA(key->context, sm, loginKeyObject(key, offset), 0x10, loginKeyOf(key, offset), 24);
  secretWipe(&keys, sizeof keys);
  return call.leave(rc);
}

int32_t kvjGetSessionSmKeysEx(TokenContext* context, int32_t, int32_t encrypt, int32_t decrypt, KvjSmKeys* out) {
  if (!context || !out) return CKR_ARGUMENTS_BAD;
  // Cleared before the login check, so a caller that ignores the error finds zero keys and no
  // flags set.
  std::memset(out, 0, sizeof *out);
  if (!context->userSecret) return CKR_USER_NOT_LOGGED_IN;
  uint8_t* plain = nullptr;
  int32_t rc = pbOpen(context->userSecret, &plain);
  if (rc != 0) return rc;
  // Checked before the copies so that no offset beyond the end of a short secret is read. This
  // branch still falls through to pbClose.
  if (context->userSecret->decryptedSize < LS_LENGTH_SECURE) {
    rc = CKR_USER_NOT_LOGGED_IN;  // a secret without secure-messaging keys
  } else {
    std::memcpy(out->cmdMacKey, plain + LS_OFF_CMD_MAC, 24);
    std::memcpy(out->respMacKey, plain + LS_OFF_RESP_MAC, 24);
    out->macCommand = 1;
    out->macResponse = 1;
    // The MAC keys are always supplied; the encryption keys are copied only on request, each
    // together with the flag that enables it.
    if (encrypt) {
      std::memcpy(out->encKey, plain + LS_OFF_CMD_ENC, 24);
      out->encryptCommand = 1;
    }
    if (decrypt) {
      std::memcpy(out->decKey, plain + LS_OFF_RESP_DEC, 24);
      out->decryptResponse = 1;
    }
  }
  const int32_t closed = pbClose(context->userSecret);
  // An earlier error takes precedence over a failure to close, but a failed close alone also makes
  // the call fail and wipes the keys.
  if (rc == 0) rc = closed;
  if (rc != 0) secretWipe(out, sizeof *out);
  return rc;
}

int32_t kvjGetSessionSmKeys(TokenContext* context, int32_t encrypt, int32_t decrypt, KvjSmKeys* out) {
  return kvjGetSessionSmKeysEx(context, 0, encrypt, decrypt, out);
}

namespace {
// The two login objects live in different places: the administrator's 0x21 under the root, the
// user's 0x11 in the token DF.
int32_t pinInfo(TokenContext* context, int32_t admin, CardObjectInfo* info) {
  CardPath path{};
  cardPathCopy(&path, format5Path(admin ? F5P_ROOT : F5P_TOKEN_DF));
  return cardfs_getObjInfo(context, &path, admin ? 0x21 : 0x11, info);
}
}  // namespace

int32_t kvjGetPinRetry(TokenContext* context, int32_t admin, uint8_t* out) {
  if (!context || !out) return CKR_ARGUMENTS_BAD;
  CardObjectInfo info{};
  const int32_t rc = pinInfo(context, admin, &info);
  // On failure *out is left untouched, so the caller must test the return code first.
  if (rc == 0) *out = info.retry;
  return rc;
}

int32_t kvjGetPinRetryMax(TokenContext* context, int32_t admin, uint8_t* out) {
  if (!context || !out) return CKR_ARGUMENTS_BAD;
  CardObjectInfo info{};
  const int32_t rc = pinInfo(context, admin, &info);
  if (rc == 0) *out = info.retryMax;
  return rc;
}

int32_t kvjUnblockUserPin(const Format5LoginKey* key, int32_t retryCounter, const uint8_t* puk, int32_t pukLength) {
  return kvjUnblockUserPinEx(key, retryCounter, puk, pukLength, 1);
}

// Acts on the user's objects only. The object calls take no path, so the caller must have the
// token DF selected on entry.
int32_t kvjUnblockUserPinEx(const Format5LoginKey* key, int32_t retryCounter, const uint8_t* puk, int32_t pukLength,
                            int32_t companionFirst) {
  TokenCall call("kvjUnblockUserPin", kModule);
  logNumber(call.log, "retryCounter", static_cast<uint32_t>(retryCounter));
  call.execute();
  if (!key || !key->context) return call.leave(CKR_ARGUMENTS_BAD);
  // A PUK makes sense only with the companion applet, so one given without cc is refused instead
  // of being ignored.
  if (puk && pukLength > 0 && !key->cc) return call.leave(CKR_ARGUMENTS_BAD);
  TokenContext* context = key->context;
  KvjPinInfo info{};
  int32_t rc = kvj_GET_TEST_OBJECT_INFO(context, LK_OBJ_LOGIN, &info);
  if (rc) return call.leave(rc);
  // The unblock commands carry no retry limit, so the limit on the card must already equal the
  // requested one. With 10 on the card and 15 requested, the call ends here before anything is
  // changed.
  if (info.retryMax != retryCounter) {
    threadSetStatus(static_cast<int32_t>(0xFF00001E));
    return call.leave(CKR_DEVICE_ERROR);
  }
  // In Common Criteria mode the companion applet is unblocked first: when it refuses, the main applet
  // keeps its old keys and the salts on the card still match them.
  if (key->cc && companionFirst) {
    rc = mvkUnlockUserPin(context, puk, pukLength, key->pinBlock);
    // Selecting the companion applet ended the administrator's session on the main applet and its
    // selection: both are taken up again (from the cached administrator secret).
    if (rc == 0) rc = format5EnsureSoLogin(context);
    if (rc == 0) rc = cardfs_ensureSelected(context, &key->df);
  }
  if (rc == 0) rc = kvj_UNBLOCK_OBJECT(context, LK_OBJ_LOGIN, loginKeyOf(key, LK_OBJ_LOGIN));
  if (key->secure)
    for (uint8_t offset = LK_OBJ_CMD_ENC; rc == 0 && offset <= LK_OBJ_RESP_MAC; ++offset)
      rc = kvj_UNBLOCK_OBJECT(context, offset, loginKeyOf(key, offset));
  // Random again, because the host needs no knowledge of this key.
  if (rc == 0 && key->secure) {
    // A pending change may have spent the alternate login key's tries; nothing else unblocks it.
    uint8_t k[24];
    rc = kvCryptoRandomGenerate(nullptr, k, sizeof k);
    if (rc == 0) rc = kvj_UNBLOCK_OBJECT(context, static_cast<uint8_t>(0x1A), k);
    secretWipe(k, sizeof k);
  }
  return call.leave(rc);
}
