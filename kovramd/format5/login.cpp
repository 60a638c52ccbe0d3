// Logins of the on-card format: login objects, the derivation of a role's keys from its PIN, the
// challenge-response login, the cached secrets that let later calls log in again, and the completion of
// an interrupted two-phase PIN change.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "format5/format5.h"
#include "format5/pin_records.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/token_log.h"
#include "token/token_ops.h"
#include "tool/protmem.h"

namespace {
constexpr const char* kModule = "Format5PIN";

// Returns the address of the context's slot, not the buffer in it, so callers can free a secret
// and replace it in place.
ProtectedBuffer** roleSecret(TokenContext* context, int32_t admin) {
  return admin ? &context->adminSecret : &context->userSecret;
}

// Ends one role's session in the context only and sends nothing to the card. The slot is nulled
// after the free because later code takes a non-null secret as usable for another login.
void dropRole(TokenContext* context, int32_t admin) {
  ProtectedBuffer** secret = roleSecret(context, admin);
  if (*secret) pbFree(*secret);
  *secret = nullptr;
  if (admin) context->adminLoggedIn = 0;
  else context->userLoggedIn = 0;
}

// Three-way result: 1 when present, 0 when absent, otherwise the error code of the lookup. Callers
// must compare with 1, since an error is non-zero too.
int32_t fileExists(TokenContext* context, Format5PathId id) {
  CardFileInfo info{};
  const int32_t rc = cardfs_getInfo(context, format5Path(id), &info);
  if (rc == RC_OK) return 1;
  if (rc == RC_NOT_FOUND) return 0;
  return rc;
}

// The login's result as the caller sees it.
int32_t mapAuthResult(int32_t rc) {
  // Reader and card-removal errors pass through unchanged, so the caller can tell a lost card from
  // a refused PIN.
  if (rc == 0) return 0;
  if (rc == RC_CARD_REMOVED || rc == RC_NO_CARD || rc == RC_COMM_ERROR || rc == RC_READER_UNAVAILABLE ||
      rc == CKR_DEVICE_REMOVED || rc == CKR_TOKEN_NOT_PRESENT)
    return rc;
  if (rc == RC_PIN_BLOCKED) return CKR_PIN_LOCKED;
  if (rc == RC_WRONG_PIN) return CKR_PIN_INCORRECT;
  // Codes whose upper half is 0x8010 are PC/SC errors and also keep their value; whatever is left
  // becomes CKR_DEVICE_ERROR.
  if ((static_cast<uint32_t>(rc) & 0xFFFF0000u) == 0x80100000u) return rc;
  return CKR_DEVICE_ERROR;
}
}  // namespace

// Zero is an accepted length and the limit is inclusive: 16 passes in CC mode, 17 gives `failure`.
// The caller picks that code, so each operation can report a bad length in its own terms.
int32_t format5PinLengthCheck(TokenContext* context, int32_t length, int32_t cc, int32_t failure) {
  (void)context;
  const int32_t limit = cc ? 16 : 256;
  return length < 0 || length > limit ? failure : 0;
}

// ---- login objects ----

int32_t format5LoginKeyInit(Format5LoginKey* key, int32_t alternate, int32_t admin, ProtectedBuffer* cached,
                            int32_t secure, int32_t cc, TokenContext* context) {
  // Clearing everything first leaves hasKeys at 0, which loginKey refuses, until keys are derived
  // or a cached secret is applied.
  std::memset(key, 0, sizeof *key);
  key->context = context;
  key->alternate = alternate ? 1 : 0;
  key->admin = admin ? 1 : 0;
  key->secure = secure ? 1 : 0;
  key->cc = cc ? 1 : 0;
  key->base = admin ? (alternate ? LK_BASE_ADMIN_ALT : LK_BASE_ADMIN) : (alternate ? LK_BASE_USER_ALT : LK_BASE_USER);
  cardPathCopy(&key->df, format5Path(admin ? F5P_ROOT : F5P_TOKEN_DF));
  cardPathCopy(&key->pinInfo, format5Path(admin ? F5P_SO_PIN_INFO : F5P_USER_PIN_INFO));
  // Both key sets of a role share one PIN information file; only the salt offset separates them.
  key->saltOffset = alternate ? PIN_INFO_ALT_SALT : 0;
  if (!cached) return 0;
  uint8_t* plain = nullptr;
  // An opened buffer has to be closed again even when applying the secret fails. The error from
  // applying it takes precedence over one from closing.
  int32_t rc = pbOpen(cached, &plain);
  if (rc != 0) return rc;
  rc = loginSecretApply(key, plain, cached->decryptedSize);
  const int32_t closed = pbClose(cached);
  return rc != 0 ? rc : closed;
}

int32_t format5LoginKeyInitEmpty(Format5LoginKey* key, int32_t alternate, int32_t admin, TokenContext* context) {
  return format5LoginKeyInit(key, alternate, admin, nullptr, format5IsSecureFormat(context) ? 1 : 0,
                             format5IsCcMode(context) ? 1 : 0, context);
}

// Rebuilds the primary login object from the role's cached secret, with no PIN and no salt read. A
// secret that does not fit the format (RC_BAD_DATA) is reported as not logged in, so the caller
// asks for the PIN again.
int32_t format5LoginKeyFromCache(Format5LoginKey* key, int32_t admin, TokenContext* context) {
  ProtectedBuffer* cached = *roleSecret(context, admin);
  if (!cached) return CKR_USER_NOT_LOGGED_IN;
  const int32_t rc = format5LoginKeyInit(key, 0, admin, cached, format5IsSecureFormat(context) ? 1 : 0,
                                         format5IsCcMode(context) ? 1 : 0, context);
  return rc == RC_BAD_DATA ? CKR_USER_NOT_LOGGED_IN : rc;
}

// ---- derivations ----

void format5SoKeyFromPassphrase(const uint8_t* passphrase, int32_t length, uint8_t out[24]) {
  uint8_t s[32];
  // The two halves of S are MD5(0x00 | pass phrase) and MD5(0x01 | pass phrase). An empty pass
  // phrase hashes the prefix byte alone.
  for (int32_t h = 0; h < 2; ++h) {
    KvCryptoCtx ctx{};
    const uint8_t prefix = static_cast<uint8_t>(h);
    int32_t n = 16;
    if (kvCryptoHashInit(&ctx, kvCryptoAlgMD5) != 0 || kvCryptoHashUpdate(&ctx, &prefix, 1) != 0 ||
        (length > 0 && kvCryptoHashUpdate(&ctx, passphrase, length) != 0) ||
        kvCryptoHashResult(&ctx, s + 16 * h, &n) != 0)
      std::memset(s + 16 * h, 0, 16);
    kvCryptoFree(&ctx);
  }
  // Seven stream bits per output byte, least significant first; each byte of S read from bit 0 up.
  int32_t bit = 0;
  // 24 bytes of 7 bits use 168 bits, that is the first 21 bytes of S, and bit 7 of each output
  // byte stays 0. For example, S beginning 80 01 00 gives out[0] = 0x00 and out[1] = 0x03: bit 7
  // of the first byte lands in bit 0, bit 0 of the second in bit 1.
  for (int32_t k = 0; k < 24; ++k) {
    uint8_t value = 0;
    for (int32_t b = 0; b < 7; ++b, ++bit)
      if ((s[bit / 8] >> (bit % 8)) & 1) value = static_cast<uint8_t>(value | (1u << b));
    out[k] = value;
  }
  secretWipe(s, sizeof s);
}

namespace {
int32_t pkcs12(const uint8_t* pin, int32_t length, const uint8_t* salt, int32_t iterations, uint8_t id,
               uint8_t out[24]) {
  return pkcs12DeriveKeyFromPin(0, pin, length, salt, 20, iterations, id, out);
}
}  // namespace

// Fills the key set from the PIN and the salt already in `key`; it reads nothing from the card, so
// the salt must be loaded or generated first. hasKeys is set only after each derivation has
// succeeded.
int32_t format5LoginKeyDerive(Format5LoginKey* key, const uint8_t* pin, int32_t length, int32_t iterations) {
  if (!key || (length > 0 && !pin) || length < 0) return CKR_ARGUMENTS_BAD;
  int32_t rc = 0;
  // The administrator's login key depends on the pass phrase alone, without salt. The iteration
  // count passed in is replaced, so for this role it affects nothing.
  if (key->admin) {
    format5SoKeyFromPassphrase(pin, length, loginKeyOf(key, LK_OBJ_LOGIN));
    iterations = PIN_ITERATIONS_DEFAULT;
  }
  if (key->secure) {
    if (!key->admin) rc = pkcs12(pin, length, key->salt, iterations, kvjPkcs12IdOfObject(LK_OBJ_LOGIN),
                                 loginKeyOf(key, LK_OBJ_LOGIN));
    // Secure messaging needs a separate key for each object from command encryption to response
    // MAC. They share PIN, salt and count and differ only in the PKCS#12 id, so the first failure
    // ends the loop.
    for (uint8_t offset = LK_OBJ_CMD_ENC; rc == 0 && offset <= LK_OBJ_RESP_MAC; ++offset)
      rc = pkcs12(pin, length, key->salt, iterations, kvjPkcs12IdOfObject(offset), loginKeyOf(key, offset));
    if (rc == 0 && key->cc) rc = mvkPadPin16(pin, length, key->pinBlock);
  } else if (!key->admin) {
    // Without secure messaging the user has a single key: it is derived with the id of the
    // command-MAC object but stored in the login slot, where loginKey looks for it.
    rc = pkcs12(pin, length, key->salt, iterations, kvjPkcs12IdOfObject(LK_OBJ_CMD_MAC),
                loginKeyOf(key, LK_OBJ_LOGIN));
  }
  if (rc != 0) {
    // A failure midway may leave some keys filled in, so the whole set is wiped.
    secretWipe(key->keys, sizeof key->keys);
    return rc;
  }
  key->hasKeys = 1;
  return 0;
}

// Finds the iteration count for the user PIN: a fixed one when the applet reports its flags,
// otherwise the one in the iterations file. It must match the count used when the keys were
// written, or a correct PIN yields wrong keys.
int32_t format5UserIterations(TokenContext* context, int32_t* iterations) {
  if (ctxAppletFlagsSet(context)) {
    *iterations = PIN_ITERATIONS_VENDOR;
    return 0;
  }
  uint8_t content[8];
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, format5Path(F5P_ITERATIONS), &info);
  // A missing file is a valid state and means the default count; other lookup errors are returned,
  // so that a read problem does not end in a login with the wrong keys.
  if (rc == RC_NOT_FOUND) {
    *iterations = PIN_ITERATIONS_DEFAULT;
    return 0;
  }
  if (rc != 0) return rc;
  if (info.size != 4) return CKR_DEVICE_ERROR;
  rc = cardfs_read(context, format5Path(F5P_ITERATIONS), 0, content, 4);
  if (rc != 0) return rc;
  uint32_t count = 0;
  rc = pinIterationsParse(content, 4, &count);
  if (rc != 0) return rc;
  *iterations = static_cast<int32_t>(count);
  return 0;
}

int32_t format5LoginKeyDeriveIter(Format5LoginKey* key, const uint8_t* pin, int32_t length) {
  int32_t iterations = PIN_ITERATIONS_DEFAULT;
  if (!key->admin) {
    const int32_t rc = format5UserIterations(key->context, &iterations);
    if (rc != 0) return rc;
  }
  return format5LoginKeyDerive(key, pin, length, iterations);
}

// Reads the salt of this key set from the card before deriving. This is the path for checking a
// PIN against stored keys; format5LoginKeyRenew makes a new salt instead.
int32_t format5LoginKeyLoad(Format5LoginKey* key, const uint8_t* pin, int32_t length) {
  const int32_t rc = cardfs_read(key->context, &key->pinInfo, key->saltOffset, key->salt, 20);
  if (rc != 0) return rc;
  return format5LoginKeyDeriveIter(key, pin, length);
}

// The count is fixed at 1024 whatever the iterations file says, so values protected under this key
// do not depend on that file.
int32_t format5DeriveHistoryKey(TokenContext*, const uint8_t* pin, int32_t length, const uint8_t* salt,
                                uint8_t out[24]) {
  return pkcs12(pin, length, salt, 1024, 3, out);
}

int32_t format5Derive2ndAuthKey(TokenContext*, const uint8_t* pin, int32_t length, const uint8_t* salt,
                                uint8_t out[24]) {
  return pkcs12(pin, length, salt, PIN_ITERATIONS_DEFAULT, 3, out);
}

// ---- challenge and response ----

int32_t format5Des3Encrypt8(const uint8_t key[24], const uint8_t in[8], uint8_t out[8]) {
  KvCryptoCtx ctx{};
  int32_t rc = kvCryptoEcbInit(&ctx, kvCryptoAlgDES3, 0, key, 24);
  if (rc == 0) rc = kvCryptoEcb(&ctx, in, 8, out);
  kvCryptoFree(&ctx);
  return rc;
}

// The directory is selected before the challenge is requested, because another selection in
// between could disturb the login state on the card.
int32_t format5GetChallenge(TokenContext* context, const CardPath* df, uint8_t out[8]) {
  int32_t rc = cardfs_ensureSelected(context, df);
  if (rc != 0) return rc;
  if (!context->appletOps || !context->appletOps->opGetChallenge) return RC_NOT_SUPPORTED;
  return context->appletOps->opGetChallenge(context, out, 8);
}

// Replaces the role's cached secret with one built from this login object. The old buffer is freed
// first, so after a failure the role has no cached secret at all. The plain copy on the stack is
// wiped in either case.
int32_t format5LoginKeyCache(Format5LoginKey* key) {
  uint8_t plain[LS_LENGTH_CC];
  const int32_t length = loginSecretBuild(key, plain);
  ProtectedBuffer** secret = roleSecret(key->context, key->admin);
  if (*secret) pbFree(*secret);
  *secret = nullptr;
  const int32_t rc = pbCreateFrom(plain, length, secret);
  if (rc != 0) *secret = nullptr;
  secretWipe(plain, sizeof plain);
  return rc;
}

// Alternate key sets are skipped because they never own the role's cached secret or login flag.
void format5LoginKeyForget(Format5LoginKey* key) {
  if (key && key->context && !key->alternate) dropRole(key->context, key->admin);
}

// Sends the response to the card, refreshes the cached retry counter when needed and, for a
// primary key set, moves the role to its new state. Secret and flag are dropped first and the flag
// is set last, so a refused response or a failed caching leaves the role logged out.
int32_t format5ExternalAuth(Format5LoginKey* key, const uint8_t response[8], int32_t cache) {
  TokenContext* context = key->context;
  const uint8_t id = loginKeyObject(key, LK_OBJ_LOGIN);
  CardObjectInfo info{};
  const bool cached = cardfs_cacheGetObjInfo(context, &key->df, id, &info) == 0;
  int32_t rc = cardfs_ensureSelected(context, format5Path(F5P_TOKEN_DF));
  if (rc != 0) return rc;
  if (!context->appletOps || !context->appletOps->opExternalAuthenticate) return RC_NOT_SUPPORTED;
  rc = context->appletOps->opExternalAuthenticate(context, id, response, 8);
  // The refresh is skipped only when the login succeeded and the cached counter was known to be at
  // its maximum, since then the counter has not changed. With 3 of 5 tries left, for instance, a
  // success resets it and the cached 3 would be stale.
  if (rc != 0 || !cached || info.retry != info.retryMax) {
    // Every process sees the new retry counter: renew the marker, then read the object again.
    (void)cardfs_cacheClearObjInfo(context, &key->df, id);
    if (cardfs_beginWrite(context, nullptr) == 0) (void)cardfs_getObjInfo(context, &key->df, id, &info);
  }
  rc = mapAuthResult(rc);
  // An alternate login serves the resumption of a PIN change; it must not alter the role's flag or
  // cached secret.
  if (key->alternate) return rc;
  dropRole(context, key->admin);
  if (rc != 0) return rc;
  if (cache) {
    rc = format5LoginKeyCache(key);
    if (rc != 0) return rc;
  }
  if (key->admin) context->adminLoggedIn = 1;
  else context->userLoggedIn = 1;
  context->loginSeen = 1;
  return 0;
}

// Runs the whole challenge-response exchange: fetch 8 bytes, encrypt them with 3DES under the
// login key, send the result. The PIN itself does not go to the card here, and the object must
// already hold keys.
int32_t loginKey(Format5LoginKey* key) {
  TokenCall call("loginKey", kModule);
  logNumber(call.log, "admin", static_cast<uint32_t>(key ? key->admin : 0));
  logNumber(call.log, "alternate", static_cast<uint32_t>(key ? key->alternate : 0));
  call.execute();
  if (!key || !key->context || !key->hasKeys) return call.leave(CKR_ARGUMENTS_BAD);
  uint8_t challenge[8];
  uint8_t response[8];
  int32_t rc = format5GetChallenge(key->context, &key->df, challenge);
  if (rc == 0) {
    rc = format5Des3Encrypt8(loginKeyOf(key, LK_OBJ_LOGIN), challenge, response);
    if (rc == 0) rc = format5ExternalAuth(key, response, 1);
  }
  // Any failure, even a reader error, discards the role's secret and the private cache, so private
  // data read under an earlier login is not served afterwards.
  if (rc != 0) {
    format5LoginKeyForget(key);
    cardfs_dropPrivateCache(key->context);
  }
  secretWipe(challenge, sizeof challenge);
  secretWipe(response, sizeof response);
  return call.leave(rc);
}

// ---- PIN files ----

int32_t format5UserPinExists(TokenContext* context) { return fileExists(context, F5P_USER_PIN_INFO); }
int32_t format5SoPinExists(TokenContext* context) { return fileExists(context, F5P_SO_PIN_INFO); }
int32_t format5AnyPinExists(TokenContext* context) {
  const int32_t user = format5UserPinExists(context);
  // Non-zero covers both "present" and an error, and either settles the answer without looking for
  // the administrator's file.
  if (user != 0) return user;
  return format5SoPinExists(context);
}

// ---- ensure, login, logout ----

namespace {
// Logs in again without asking for the PIN. Only a locked PIN keeps its own code; each other
// failure becomes CKR_USER_NOT_LOGGED_IN, and the cached secret is gone afterwards.
int32_t ensureFromCache(TokenContext* context, int32_t admin) {
  Format5LoginKey key;
  int32_t rc = format5LoginKeyFromCache(&key, admin, context);
  if (rc == 0) rc = loginKey(&key);
  loginKeyWipe(&key);
  if (rc == 0) return 0;
  dropRole(context, admin);
  return rc == CKR_PIN_LOCKED ? CKR_PIN_LOCKED : CKR_USER_NOT_LOGGED_IN;
}
}  // namespace

int32_t format5EnsureUserLogin(TokenContext* context) {
  if (!context) return CKR_ARGUMENTS_BAD;
  if (context->userLoggedIn) return 0;
  const int32_t any = format5AnyPinExists(context);
  // A token with neither PIN file has nothing to log in to, so the call succeeds without a login.
  if (any == 0) return 0;
  if (any != 1) return any;
  if (!context->userSecret) return CKR_USER_NOT_LOGGED_IN;
  return ensureFromCache(context, 0);
}

// Unlike the user variant, this has no exception for a token without PINs: without a flag or a
// cached secret it fails.
int32_t format5EnsureSoLogin(TokenContext* context) {
  if (!context) return CKR_ARGUMENTS_BAD;
  if (context->adminLoggedIn) return 0;
  if (!context->adminSecret) return CKR_USER_NOT_LOGGED_IN;
  return ensureFromCache(context, 1);
}

uint32_t format5EnsureUserLoginOp(TokenContext* context) {
  TokenCall call("format5EnsureUserLogin", kModule);
  call.execute();
  return static_cast<uint32_t>(call.leave(format5EnsureUserLogin(context)));
}

uint32_t format5EnsureSoLoginOp(TokenContext* context) {
  TokenCall call("format5EnsureSoLogin", kModule);
  call.execute();
  return static_cast<uint32_t>(call.leave(format5EnsureSoLogin(context)));
}

namespace {
uint32_t loginRole(const char* name, TokenContext* context, int32_t admin, const uint8_t* pin, int32_t length) {
  TokenCall call(name, kModule);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  if (!context || (length > 0 && !pin) || length < 0) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  Format5LoginKey key;
  int32_t rc = format5LoginKeyInitEmpty(&key, 0, admin, context);
  // An overlong PIN is reported as incorrect before anything is sent, so it costs no try on the
  // card.
  if (rc == 0) rc = format5PinLengthCheck(context, length, key.cc, CKR_PIN_INCORRECT);
  // An interrupted change must be completed before the salt is loaded, because completing it
  // writes a new salt and new keys for this same key set.
  if (rc == 0) rc = format5ResumeKeyChange(&key, pin, length);
  if (rc == 0) rc = format5LoginKeyLoad(&key, pin, length);
  if (rc == 0) rc = loginKey(&key);
  if (rc != 0) {
    dropRole(context, admin);
    cardfs_dropPrivateCache(context);
  }
  loginKeyWipe(&key);
  return static_cast<uint32_t>(call.leave(rc));
}
}  // namespace

uint32_t format5LoginUser(TokenContext* context, const uint8_t* pin, int32_t length) {
  return loginRole("format5LoginUser", context, 0, pin, length);
}

uint32_t format5LoginSo(TokenContext* context, const uint8_t* pin, int32_t length) {
  return loginRole("format5LoginSo", context, 1, pin, length);
}

// Ends the login on the card by a selection and then clears the flags. It ignores the selection
// results and returns 0, so the context counts as logged out even if the card is gone.
int32_t format5Logout(TokenContext* context) {
  if (!context) return 0;
  // After an MVK verification the applet itself is selected again; otherwise selecting the master
  // file, an empty path, is enough.
  if (context->mvkUserVerified) {
    (void)cardfs_select(context, nullptr);
    (void)kvj_SELECT_APPLET(context);
  } else {
    CardPath mf{};
    mf.length = 0;
    (void)cardfs_select(context, &mf);
  }
  context->userLoggedIn = 0;
  context->adminLoggedIn = 0;
  context->mvkUserVerified = 0;
  context->mvkSmOpen = 0;
  kvjLoginEnded(context);
  return 0;
}

// ---- pieces of a PIN change ----

namespace {
int32_t writeKeys(Format5LoginKey* key, const Format5LoginKey* other, int32_t randomise) {
  int32_t rc = cardfs_ensureSelected(key->context, &key->df);
  if (rc == 0) rc = kvjWritePinSecrets(key, other, randomise);
  return rc;
}
}  // namespace

// Writes the salt before the keys derived from it. With `randomise` the salt stays as it is, since
// the new keys are not meant to match any PIN.
int32_t format5LoginKeyStore(Format5LoginKey* key, const Format5LoginKey* other, int32_t randomise) {
  int32_t rc = 0;
  if (!randomise) rc = cardfs_write(key->context, &key->pinInfo, key->saltOffset, key->salt, 20);
  if (rc == 0) rc = writeKeys(key, other, randomise);
  return rc;
}

int32_t format5LoginKeyWriteOnly(Format5LoginKey* key, const Format5LoginKey* other) {
  return writeKeys(key, other, 0);
}

// Gives the key set a fresh 20-byte salt, derives its keys from the PIN and stores both. The
// object then holds the same keys as the card and can be used for a login at once.
int32_t format5LoginKeyRenew(Format5LoginKey* key, const Format5LoginKey* other, const uint8_t* pin,
                             int32_t length) {
  int32_t rc = kvCryptoRandomGenerate(nullptr, key->salt, 20);
  if (rc == 0) rc = format5LoginKeyDeriveIter(key, pin, length);
  if (rc == 0) rc = format5LoginKeyStore(key, other, 0);
  return rc;
}

int32_t format5SetKeyChanging(Format5LoginKey* key, uint8_t flag) {
  return cardfs_write(key->context, &key->pinInfo, PIN_INFO_CHANGING, &flag, 1);
}

int32_t format5GetKeyChanging(Format5LoginKey* key, uint8_t* flag) {
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(key->context, &key->pinInfo, &info);
  if (rc != 0) return rc;
  // A shorter file has no room for the flag byte, which counts as no change in progress.
  if (info.size <= PIN_INFO_CHANGING) {
    *flag = 0;
    return 0;
  }
  return cardfs_read(key->context, &key->pinInfo, PIN_INFO_CHANGING, flag, 1);
}

// Finishes a PIN change that stopped halfway, using the alternate key set to rewrite the primary
// one. It applies to the secure format only and returns at once when the flag is 0. It ends logged
// out, so the caller must log in afterwards.
int32_t format5ResumeKeyChange(Format5LoginKey* key, const uint8_t* pin, int32_t length) {
  if (!key->secure) return 0;
  uint8_t changing = 0;
  int32_t rc = format5GetKeyChanging(key, &changing);
  if (rc != 0 || changing == 0) return rc;
  TokenCall call("format5ResumeKeyChange", kModule);
  logString(call.log, "state", "Key changing detected");
  call.execute();
  Format5LoginKey alt;
  rc = format5LoginKeyInit(&alt, 1, key->admin, nullptr, key->secure, key->cc, key->context);
  if (rc == 0) rc = format5LoginKeyLoad(&alt, pin, length);
  if (rc == 0) rc = loginKey(&alt);
  if (rc == 0) rc = format5LoginKeyRenew(key, &alt, pin, length);
  // The flag is cleared only once the primary keys are written. If the card is removed before
  // that, the next login finds the flag still set and starts again from the alternate set.
  if (rc == 0) rc = format5SetKeyChanging(key, 0);
  if (rc == 0) rc = loginKey(key);
  // The alternate keys are randomised last, after a login has proved the primary set works; done
  // earlier, a failure could leave no usable key set.
  if (rc == 0) rc = format5LoginKeyStore(&alt, key, 1);
  if (rc == 0) rc = format5Logout(key->context);
  loginKeyWipe(&alt);
  return call.leave(rc);
}
