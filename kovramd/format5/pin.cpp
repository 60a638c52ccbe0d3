// PIN management of the on-card format: a role's PIN at format time, PIN changes in one or two phases,
// history, age and the must-change flag, the administrator key, initialisation and unblocking of the user
// PIN, retry counters and the second-authentication key of a key object.
#include <cstring>

#include "crypto/crypto.h"
#include "format5/format5.h"
#include "format5/pin_records.h"
#include "pkcs11/ckdefs.h"
#include "property/property.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/token_log.h"
#include "tool/protmem.h"

namespace {
// Creates, changes, checks and resets the PINs and keys that protect the on-card format. Public
// calls check and log their arguments, derive a login key from PIN and salt in a Format5LoginKey,
// then write card objects and the PIN info file in an order chosen so that an interrupted run can
// be recovered. User PIN changes end by updating the history, the day stamp and the must-change
// flag. Unblocking is split in two: one call keeps the card's challenge in the token context and
// the next consumes it. Results are collected in rc, each step runs only while it is 0, and the
// key material is wiped at the end.
constexpr const char* kModule = "Format5PIN";
// The answer for a new PIN of a bad length. The old or login PIN is checked with CKR_PIN_INCORRECT
// instead, since there a bad length just means a wrong PIN.
constexpr int32_t kPinLenRange = CKR_PIN_LEN_RANGE;

// Starts from no access at all and opens only what is named, so a kind not set here stays closed.
// Delete gets a rule only when extra is nonzero; extraValue is ignored otherwise.
void roleAc(uint8_t ac[10], uint8_t read, uint8_t write, int32_t extra, uint8_t extraValue) {
  acSetNone(ac);
  acSet(ac, AC_KIND_READ, read);
  acSet(ac, AC_KIND_WRITE, write);
  if (extra) acSet(ac, AC_KIND_DELETE, extraValue);
}

// Sizes the buffer from the file's own info, then reads it in one go. On success the caller owns
// *content and releases it with toolFree. An empty file succeeds with null and 0, and on failure
// the outputs are null and 0 too, so callers have nothing to free.
int32_t readWhole(TokenContext* context, const CardPath* path, uint8_t** content, int32_t* length) {
  *content = nullptr;
  *length = 0;
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != 0) return rc;
  if (info.size == 0) return 0;
  uint8_t* buffer = static_cast<uint8_t*>(toolAlloc(info.size));
  if (!buffer) return RC_NO_MEMORY;
  rc = cardfs_read(context, path, 0, buffer, info.size);
  if (rc != 0) {
    toolFree(buffer);
    return rc;
  }
  *content = buffer;
  *length = info.size;
  return 0;
}

// Tokens formatted without 0005 or 0006 keep no stamp or flag: their absence is not a failure.
int32_t writeByte(TokenContext* context, Format5PathId id, uint8_t value) {
  const int32_t rc = cardfs_write(context, format5Path(id), 0, &value, 1);
  return rc == RC_NOT_FOUND ? 0 : rc;
}

// Writes today's day number as the two bytes that format5GetUserPinAge later reads back.
int32_t stampToday(TokenContext* context) {
  uint8_t day[2];
  pinDayBuild(toolDayNumber(), day);
  const int32_t rc = cardfs_write(context, format5Path(F5P_LAST_CHANGE), 0, day, 2);
  return rc == RC_NOT_FOUND ? 0 : rc;
}

// An entry is 40 bytes: the salt at 0 to 19 and the SHA-1 of the derived 24-byte key at 20 to 39.
// The card thus keeps neither the PIN nor the key. If hashing fails the second half is zeroed, so
// no uninitialised bytes reach the card.
void historyEntry(const uint8_t salt[20], const uint8_t key[24], uint8_t entry[40]) {
  std::memcpy(entry, salt, 20);
  if (cryptoSha1(key, 24, entry + 20) != 0) std::memset(entry + 20, 0, 20);
}
}  // namespace

// ---- format time ----

int32_t format5CreatePinObjects(TokenContext* context, int32_t fips, int32_t cc, int32_t rsm, int32_t admin,
                                int32_t retryCounter, const uint8_t* pin, int32_t length, int32_t iterations) {
  TokenCall call("format5CreatePinObjects", kModule);
  logNumber(call.log, "retryCounter", static_cast<uint32_t>(retryCounter));
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  // The retry count must be 1 to 15. A null PIN is accepted only together with a length that is
  // not positive; the length check below then decides on it.
  if (!context || retryCounter < 1 || retryCounter > 15 || (length > 0 && !pin))
    return call.leave(CKR_ARGUMENTS_BAD);
  if (!admin && (iterations <= 0 || iterations > PIN_ITERATIONS_MAX)) return call.leave(CKR_ARGUMENTS_BAD);
  // Applets that report their flag bits log in with 500 iterations whatever the format asked for.
  if (!admin && ctxAppletFlagsSet(context) && iterations != PIN_ITERATIONS_VENDOR)
    return call.leave(CKR_ARGUMENTS_BAD);
  int32_t rc = format5PinLengthCheck(context, length, cc, kPinLenRange);
  if (rc) return call.leave(rc);
  // Any one of the three modes selects the secure layout; the flag shapes both the PIN info
  // content and the login key.
  const int32_t secure = fips || cc || rsm ? 1 : 0;
  uint8_t salts[40];
  uint8_t content[43];
  rc = kvCryptoRandomGenerate(nullptr, salts, sizeof salts);
  // The first 20 bytes of salts are also the login key's salt below. File and key must use the
  // same bytes, or the PIN could not be turned into the same key at the next login.
  const int32_t size = pinInfoBuild(salts, static_cast<uint8_t>(retryCounter), secure, content);
  Format5LoginKey key;
  std::memset(&key, 0, sizeof key);
  if (rc == 0) {
    uint8_t ac[10];
    roleAc(ac, AC_ANYONE, AC_ANYONE, 0, 0);
    CardPath path{};
    cardPathCopy(&path, format5Path(admin ? F5P_SO_PIN_INFO : F5P_USER_PIN_INFO));
    // The info file can be read without a login, because the salt in it is needed to derive the
    // key before any login is possible.
    rc = cardfs_createFile(context, &path, 2, size, ac, nullptr, content);
  }
  if (rc == 0) rc = format5LoginKeyInit(&key, 0, admin, nullptr, secure, cc, context);
  if (rc == 0) {
    key.rsm = rsm ? 1 : 0;
    std::memcpy(key.salt, salts, 20);
    rc = format5LoginKeyDerive(&key, pin, length, iterations);
  }
  // The PIN objects are created in the currently selected directory, so the role's own directory
  // has to be selected first.
  if (rc == 0) rc = cardfs_ensureSelected(context, &key.df);
  if (rc == 0) rc = kvjCreatePinObjects(&key, retryCounter);
  loginKeyWipe(&key);
  secretWipe(salts, sizeof salts);
  secretWipe(content, sizeof content);
  return call.leave(rc);
}

// ---- history, age, must-change ----

int32_t format5UpdateUserPinHistory(TokenContext* context, const uint8_t* salt, const uint8_t* historyKey,
                                    int32_t historySize) {
  // With a history size of 0 or less no entry is made and salt and historyKey are not touched, so
  // both may be null. initUserPin relies on this to renew just the day stamp.
  if (historySize > 0) {
    const CardPath* path = format5Path(F5P_PIN_HISTORY);
    uint8_t* old = nullptr;
    int32_t oldLength = 0;
    int32_t rc = readWhole(context, path, &old, &oldLength);
    // A missing history file is the normal state before the first change. readWhole has then left
    // old null and oldLength 0, and the file is created below instead of written.
    const bool absent = rc == RC_NOT_FOUND;
    if (rc != 0 && !absent) return rc;
    const int32_t entries = pinHistoryEntries(oldLength);
    // Room for the existing entries plus the new one, so the merge fits even when nothing old is
    // dropped. With two entries on the card that is 3 * 40 = 120 bytes.
    uint8_t* content = static_cast<uint8_t*>(toolAlloc((entries + 1) * PIN_HISTORY_ENTRY));
    if (!content) {
      toolFree(old);
      return RC_NO_MEMORY;
    }
    uint8_t entry[40];
    historyEntry(salt, historyKey, entry);
    const int32_t count = pinHistoryUpdate(old, oldLength, entry, historySize, content);
    const int32_t bytes = count * PIN_HISTORY_ENTRY;
    rc = 0;
    if (absent) {
      uint8_t ac[10];
      acSetNone(ac);
      // Unlike the PIN info file, the history is open to the logged-in user only, so this function
      // needs a user session.
      acSet(ac, AC_KIND_READ, AC_USER);
      acSet(ac, AC_KIND_WRITE, AC_USER);
      acSet(ac, 5, AC_USER);
      acSet(ac, AC_KIND_DELETE, AC_USER);
      rc = cardfs_createFile(context, path, 2, bytes, ac, nullptr, content);
    } else {
      // The file must grow before the longer content is written. When the history is already full
      // the count does not rise and the entries are rewritten in place.
      if (count > entries) rc = cardfs_resize(context, path, bytes);
      if (rc == 0) rc = cardfs_write(context, path, 0, content, bytes);
    }
    secretWipe(entry, sizeof entry);
    toolFree(content);
    toolFree(old);
    if (rc != 0) return rc;
  }
  return stampToday(context);
}

// Compares a candidate PIN with the stored entries and answers CKR_PIN_INVALID for a reused one. A
// history size of 0 or less switches the check off, and a card without a history file accepts the
// PIN. Reading the file needs the user's session when it was created by
// format5UpdateUserPinHistory.
uint32_t format5CheckPinHistory(TokenContext* context, const uint8_t* pin, int32_t length, int32_t historySize) {
  TokenCall call("format5CheckPinHistory", kModule);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  logNumber(call.log, "maxHistory", static_cast<uint32_t>(historySize));
  call.execute();
  if (!context || (length > 0 && !pin) || length < 0) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  if (historySize <= 0) return static_cast<uint32_t>(call.leave(0));
  uint8_t* content = nullptr;
  int32_t contentLength = 0;
  int32_t rc = readWhole(context, format5Path(F5P_PIN_HISTORY), &content, &contentLength);
  if (rc == RC_NOT_FOUND) return static_cast<uint32_t>(call.leave(0));
  if (rc != 0) return static_cast<uint32_t>(call.leave(rc));
  const int32_t n = pinHistoryCheckCount(contentLength, historySize);
  // Each entry has its own salt, so the key must be derived again for every one of them; a single
  // digest of the candidate could not be compared with all. Entry i starts at i * 40, so the third
  // one is at byte 80. A match sets rc and thereby ends the loop, as a card or crypto error does.
  for (int32_t i = 0; rc == 0 && i < n; ++i) {
    const uint8_t* entry = content + i * PIN_HISTORY_ENTRY;
    uint8_t key[24];
    uint8_t digest[20];
    rc = format5DeriveHistoryKey(context, pin, length, entry, key);
    if (rc == 0) rc = cryptoSha1(key, 24, digest);
    if (rc == 0 && std::memcmp(digest, entry + 20, 20) == 0) rc = CKR_PIN_INVALID;
    secretWipe(key, sizeof key);
    secretWipe(digest, sizeof digest);
  }
  toolFree(content);
  logNumberHex(call.log, "result", static_cast<uint32_t>(rc));
  return static_cast<uint32_t>(call.leave(rc));
}

// The result is an age, not a status code. A null context, a missing or short stamp file or a
// failed read gives 0, so callers cannot tell these from a PIN changed today.
int32_t format5GetUserPinAge(TokenContext* context) {
  TokenCall call("format5GetUserPinAge", kModule);
  call.execute();
  uint8_t stamp[2];
  int32_t age = 0;
  CardFileInfo info{};
  if (context && cardfs_getInfo(context, format5Path(F5P_LAST_CHANGE), &info) == 0 && info.size >= 2 &&
      cardfs_read(context, format5Path(F5P_LAST_CHANGE), 0, stamp, 2) == 0)
    age = pinAgeOf(toolDayNumber(), stamp, 2);
  logNumber(call.log, "age", static_cast<uint32_t>(age));
  return call.leave(age);
}

int32_t format5SetMustChange(TokenContext* context, int32_t flag) {
  return writeByte(context, F5P_MUST_CHANGE, flag ? 1 : 0);
}

// A token without the flag file, or one whose flag cannot be read, counts as not requiring a
// change.
bool format5MustChangePin(TokenContext* context) {
  uint8_t value = 0;
  return cardfs_read(context, format5Path(F5P_MUST_CHANGE), 0, &value, 1) == 0 && value != 0;
}

// Unlike format5SetMustChange, this makes sure of the user's login itself before it writes the
// flag.
uint32_t format5SetMustChangePassword(TokenContext* context) {
  TokenCall call("format5SetMustChangePassword", kModule);
  call.execute();
  if (!context) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  int32_t rc = format5EnsureUserLogin(context);
  if (rc == 0) rc = format5SetMustChange(context, 1);
  return static_cast<uint32_t>(call.leave(rc));
}

// Tells only whether the policy file's info can be had; the policy itself is not read.
bool format5HasPinPolicy(TokenContext* context) {
  CardFileInfo info{};
  return cardfs_getInfo(context, format5Path(F5P_PIN_POLICY), &info) == 0;
}

// ---- retry counters ----

int32_t format5GetRetry(TokenContext* context, int32_t admin, int32_t maximum) {
  const int32_t present = admin ? format5SoPinExists(context) : format5UserPinExists(context);
  if (present == 0) return -1;
  if (present != 1) return 0;
  CardPath df{};
  cardPathCopy(&df, format5Path(admin ? F5P_ROOT : F5P_TOKEN_DF));
  uint8_t id = admin ? 0x21 : 0x11;
  // While a change is pending, the next login spends the alternate login key's tries.
  uint8_t changing = 0;
  CardFileInfo info{};
  const CardPath* pinInfo = format5Path(admin ? F5P_SO_PIN_INFO : F5P_USER_PIN_INFO);
  // The size test comes first because a short info file has no changing byte; such a role cannot
  // have a pending change and keeps its normal id.
  if (cardfs_getInfo(context, pinInfo, &info) == 0 && info.size > PIN_INFO_CHANGING &&
      cardfs_read(context, pinInfo, PIN_INFO_CHANGING, &changing, 1) == 0 && changing != 0)
    id = static_cast<uint8_t>(id + 9);
  CardObjectInfo object{};
  if (cardfs_getObjInfo(context, &df, id, &object) != RC_OK) return 0;
  return maximum ? object.retryMax : object.retry;
}

// The first call asks for the maximum as a guard: a missing or unreadable PIN gives -1 or 0 there
// and is not reported as low. With a maximum of 15, remaining counts of 2, 1 and 0 are low.
bool format5UserPinLow(TokenContext* context) {
  return format5GetRetry(context, 0, 1) > 0 && format5GetRetry(context, 0, 0) <= 2;
}

// ---- changes ----

namespace {
// The companion applet's refusal of a PIN or PUK as the token operations answer it.
int32_t companionPinResult(int32_t rc) {
  if (rc == RC_WRONG_PIN) return CKR_PIN_INCORRECT;
  if (rc == RC_PIN_BLOCKED) return CKR_PIN_LOCKED;
  return rc;
}
}  // namespace

// Proves the old PIN by a login before anything is altered, then replaces the keys. In the secure
// layout the alternate key set carries the new PIN while the current set is rewritten; otherwise
// the login key is replaced by one write. Both key structures must be initialised for the same
// role and are wiped by the caller. On success current holds the new keys.
int32_t format5ChangePinKeys(Format5LoginKey* current, Format5LoginKey* alternate, const uint8_t* oldPin,
                             int32_t oldLength, const uint8_t* newPin, int32_t newLength, int32_t historySize) {
  TokenContext* context = current->context;
  // A change left pending by an earlier run is dealt with first, since the keys loaded and renewed
  // below must start from a settled state.
  int32_t rc = format5ResumeKeyChange(current, oldPin, oldLength);
  if (rc == 0) rc = format5LoginKeyLoad(current, oldPin, oldLength);
  if (rc == 0) rc = loginKey(current);
  if (rc != 0) return rc;
  // The history entry of the old PIN, under the salt it was derived with.
  uint8_t oldSalt[20];
  uint8_t historyKey[24] = {};
  // Copied now because current is renewed or derived anew further down, while the history entry is
  // written only at the end.
  std::memcpy(oldSalt, current->salt, 20);
  if (!current->admin) rc = format5DeriveHistoryKey(context, oldPin, oldLength, oldSalt, historyKey);
  if (rc == 0 && !current->admin && current->cc) {
    // The companion applet is changed before the main one. If it refuses, rc stops the run while
    // the main applet still has its old PIN.
    rc = companionPinResult(mvkSetUserPin(context, oldPin, oldLength, newPin, newLength));
    // Selecting the companion applet ended the main applet's session: the old keys log in again.
    if (rc == 0) rc = loginKey(current);
  }
  if (rc == 0 && current->secure) {
    // Two phases: the alternate keys get the new PIN and are tried by a login before the changing
    // flag is set. If this fails earlier, the flag is still clear and the old PIN counts.
    rc = format5LoginKeyRenew(alternate, current, newPin, newLength);
    if (rc == 0) rc = loginKey(alternate);
    if (rc == 0) rc = format5SetKeyChanging(current, 1);  // the change's commit
    // Once the flag is set the alternate login carries the session, so the current keys can be
    // rewritten under it. The flag is cleared only after that rewrite succeeded; until then
    // format5GetRetry looks at the alternate key.
    if (rc == 0) rc = format5LoginKeyRenew(current, alternate, newPin, newLength);
    if (rc == 0) rc = format5SetKeyChanging(current, 0);
    if (rc == 0) rc = loginKey(current);
    // With the current keys logged in again, the alternate set is stored anew under them, and the
    // cached secret is refreshed last, when the login with the new keys has worked.
    if (rc == 0) rc = format5LoginKeyStore(alternate, current, 1);
    if (rc == 0) rc = format5LoginKeyCache(current);
  } else if (rc == 0) {
    // One SET OBJECT DATA under the role's own salt: a tear leaves either PIN working.
    rc = format5LoginKeyDeriveIter(current, newPin, newLength);
    if (rc == 0) rc = format5LoginKeyWriteOnly(current, nullptr);
    if (rc == 0) rc = loginKey(current);
  }
  // The history and the must-change flag belong to the user role only. They follow the key change,
  // so a failure here is reported although the new PIN is already in force.
  if (rc == 0 && !current->admin) {
    rc = format5UpdateUserPinHistory(context, oldSalt, historyKey, historySize);
    if (rc == 0) rc = format5SetMustChange(context, 0);
  }
  secretWipe(oldSalt, sizeof oldSalt);
  secretWipe(historyKey, sizeof historyKey);
  return rc;
}

namespace {
// Shared by both roles; admin selects the key set and name is the one that appears in the log. The
// key structures are initialised before the length checks because current.cc decides which length
// limits apply. Both PINs are checked before a login is tried, so a length error costs no retry.
uint32_t changeRole(const char* name, TokenContext* context, int32_t admin, const uint8_t* oldPin, int32_t oldLength,
                    const uint8_t* newPin, int32_t newLength, int32_t historySize) {
  TokenCall call(name, kModule);
  if (oldPin && oldLength > 0) logBufferTyped(call.log, "oldPin", LOG_BUF_SENSITIVE_TEXT, oldPin, oldLength);
  if (newPin && newLength > 0) logBufferTyped(call.log, "newPin", LOG_BUF_SENSITIVE_TEXT, newPin, newLength);
  if (!admin) logNumber(call.log, "maxHistory", static_cast<uint32_t>(historySize));
  call.execute();
  if (!context || oldLength < 0 || newLength < 0 || (oldLength > 0 && !oldPin) || (newLength > 0 && !newPin))
    return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  Format5LoginKey current, alternate;
  int32_t rc = format5LoginKeyInitEmpty(&current, 0, admin, context);
  if (rc == 0) rc = format5LoginKeyInitEmpty(&alternate, 1, admin, context);
  if (rc == 0) rc = format5PinLengthCheck(context, oldLength, current.cc, CKR_PIN_INCORRECT);
  if (rc == 0) rc = format5PinLengthCheck(context, newLength, current.cc, kPinLenRange);
  if (rc == 0) rc = format5ChangePinKeys(&current, &alternate, oldPin, oldLength, newPin, newLength, historySize);
  if (rc == 0 && admin && current.cc) {
    char value[PROP_STRING_MAX] = {};
    // The property is optional: when it is missing or empty this step is skipped. Its text is
    // hashed with MD5 to the 16 bytes that mvkFixupPUK takes.
    if (kvPropGetStr("InitKeyForFixUpPUK", value) == 0 && value[0]) {
      logBufferTyped(call.log, "InitKeyForFixUpPUK", LOG_BUF_SENSITIVE_TEXT, value,
                     static_cast<int32_t>(strnlen(value, sizeof value)));
      uint8_t digest[16];
      int32_t n = 16;
      KvCryptoCtx md5{};
      int32_t fix = kvCryptoHashInit(&md5, kvCryptoAlgMD5);
      if (fix == 0) fix = kvCryptoHashUpdate(&md5, reinterpret_cast<const uint8_t*>(value),
                                             static_cast<int32_t>(strnlen(value, sizeof value)));
      if (fix == 0) fix = kvCryptoHashResult(&md5, digest, &n);
      kvCryptoFree(&md5);
      if (fix == 0) fix = mvkFixupPUK(context, digest);
      // The pass phrase has changed whatever the companion answers.
      if (fix != 0) logNumberHex(call.log, "fixUpResult", static_cast<uint32_t>(fix));
      secretWipe(digest, sizeof digest);
    }
    secretWipe(value, sizeof value);
  }
  loginKeyWipe(&current);
  loginKeyWipe(&alternate);
  return static_cast<uint32_t>(call.leave(rc));
}
}  // namespace

uint32_t format5SetUserPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                           int32_t newLength, int32_t historySize) {
  return changeRole("format5SetUserPin", context, 0, oldPin, oldLength, newPin, newLength, historySize);
}

uint32_t format5SetSoPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                         int32_t newLength) {
  return changeRole("format5SetSoPin", context, 1, oldPin, oldLength, newPin, newLength, 0);
}

// Installs a ready 24-byte administrator key instead of one derived from a PIN. Only the
// non-secure layout allows it; on a secure format the call is refused before anything is written.
uint32_t format5SetSoKey(TokenContext* context, const uint8_t* keyBytes) {
  TokenCall call("format5SetSoKey", kModule);
  call.execute();
  if (!context || !keyBytes) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  if (format5IsSecureFormat(context)) return static_cast<uint32_t>(call.leave(static_cast<int32_t>(0x80100004u)));
  Format5LoginKey key;
  int32_t rc = cardfs_ensureSelected(context, format5Path(F5P_TOKEN_DF));
  if (rc == 0) rc = format5LoginKeyInit(&key, 0, 1, nullptr, 0, 0, context);
  if (rc == 0) {
    std::memcpy(loginKeyOf(&key, LK_OBJ_LOGIN), keyBytes, 24);
    // The key does not come from a PIN, so there is no salt to keep and it is zeroed. hasKeys
    // marks the key bytes copied in above as present for the store that follows.
    std::memset(key.salt, 0, sizeof key.salt);
    key.hasKeys = 1;
    rc = format5LoginKeyStore(&key, nullptr, 0);
  }
  loginKeyWipe(&key);
  return static_cast<uint32_t>(call.leave(rc));
}

// Logs the administrator in with a response computed elsewhere, so no PIN or key passes through
// here. It answers a challenge the card has given out before.
uint32_t format5LoginSoKey(TokenContext* context, const uint8_t* response) {
  TokenCall call("format5LoginSoKey", kModule);
  call.execute();
  if (!context || !response) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  Format5LoginKey key;
  int32_t rc = format5LoginKeyInitEmpty(&key, 0, 1, context);
  if (rc == 0) rc = format5ExternalAuth(&key, response, 0);
  // After a failed authentication, data cached from private files must not stay readable under a
  // session that may no longer exist.
  if (rc != 0) cardfs_dropPrivateCache(context);
  loginKeyWipe(&key);
  return static_cast<uint32_t>(call.leave(rc));
}

// ---- initialisation and unblocking ----

namespace {
// The user PIN's initialisation. In Common Criteria mode the companion applet's user PIN is unblocked
// first (`companionLast` 0: the administrator's session is taken up again from its cached secret), or,
// for a session that cannot be taken up again (the response login), once the main applet's objects and
// salts are written: a failure there leaves the main applet consistent, and repeating the unblock
// completes the companion.
int32_t initUserPin(TokenContext* context, const uint8_t* pin, int32_t length, int32_t retryCounter,
                    int32_t mustChange, const uint8_t* unblock, int32_t unblockLength, bool companionLast) {
  // Resets the user PIN if there is one, creates it if not. The caller must hold the
  // administrator's session. The new PIN is proven by a login near the end, before the must-change
  // flag and the day stamp are written.
  if (retryCounter < 1 || retryCounter > 15) return CKR_ARGUMENTS_BAD;
  const int32_t exists = format5UserPinExists(context);
  // Only 0 and 1 say whether the PIN exists; other values are errors and are returned as they are,
  // before anything on the card is altered.
  if (exists < 0 || exists > 1) return exists;
  Format5LoginKey key;
  int32_t rc = format5LoginKeyInitEmpty(&key, 0, 0, context);
  if (rc == 0) rc = format5PinLengthCheck(context, length, key.cc, kPinLenRange);
  uint8_t salts[40];
  uint8_t content[43];
  if (rc == 0) rc = kvCryptoRandomGenerate(nullptr, salts, sizeof salts);
  if (rc == 0) {
    // Built in the 43-byte secure form in either case; the non-secure branch below writes just its
    // first 20 bytes, the salt.
    pinInfoBuild(salts, static_cast<uint8_t>(retryCounter), 1, content);
    std::memcpy(key.salt, salts, 20);
    rc = format5LoginKeyDeriveIter(&key, pin, length);
  }
  if (rc == 0) rc = cardfs_ensureSelected(context, format5Path(F5P_TOKEN_DF));
  if (rc == 0 && exists) {
    rc = companionPinResult(kvjUnblockUserPinEx(&key, retryCounter, unblock, unblockLength, companionLast ? 0 : 1));
  } else if (rc == 0) {
    // A run torn before 000F was written left some of the objects: start from none.
    static const uint8_t kIds[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x63};
    for (uint8_t id : kIds) {
      const int32_t deleted = kvj_DELETE_OBJECT(context, id);
      // An object that is already absent is as good as deleted; another failure stops the run,
      // since creating over leftovers could mix old and new keys.
      if (deleted != 0 && deleted != RC_NOT_FOUND) {
        rc = deleted;
        break;
      }
    }
    if (rc == 0) rc = kvjCreatePinObjects(&key, retryCounter);
  }
  // The object info and data cached for the user's PIN objects describe the state before the reset
  // and would mislead the login below.
  if (rc == 0) {
    CardPath df{};
    cardPathCopy(&df, format5Path(F5P_TOKEN_DF));
    (void)cardfs_cacheClearObjInfo(context, &df, 0x11);
    (void)cardfs_cacheClearData(context, 0x14);
  }
  if (rc == 0 && exists) {
    if (!key.secure) {
      // Without the secure layout the new key is logged in first, and then only the salt is
      // replaced. The key was derived with this salt, so the write must succeed for the PIN to
      // work at later logins.
      rc = loginKey(&key);
      if (rc == 0) rc = cardfs_write(context, format5Path(F5P_USER_PIN_INFO), 0, content, 20);
    } else {
      rc = cardfs_write(context, format5Path(F5P_USER_PIN_INFO), 0, content, 43);
    }
  } else if (rc == 0) {
    uint8_t ac[10];
    roleAc(ac, AC_ANYONE, AC_ANYONE, 0, 0);
    // Created last, after the PIN objects: until this file is there, a repeated run takes the path
    // that clears leftovers and starts again.
    rc = cardfs_createFile(context, format5Path(F5P_USER_PIN_INFO), 2, 43, ac, nullptr, content);
  }
  if (rc == 0 && exists && companionLast && key.cc)
    rc = companionPinResult(mvkUnlockUserPin(context, unblock, unblockLength, key.pinBlock));
  // The login shows that the new PIN and the stored salt fit together, and gives the user session
  // in which the flag and the stamp are written.
  if (rc == 0) rc = static_cast<int32_t>(format5LoginUser(context, pin, length));
  if (rc == 0) rc = format5SetMustChange(context, mustChange);
  // A history size of 0 adds no entry and just renews the day stamp, so the PIN's age counts from
  // this reset.
  if (rc == 0) rc = format5UpdateUserPinHistory(context, nullptr, nullptr, 0);
  loginKeyWipe(&key);
  secretWipe(salts, sizeof salts);
  secretWipe(content, sizeof content);
  return rc;
}
}  // namespace

// For callers that already hold an administrator session with a cached secret; the companion
// applet is then served first. No arguments are checked here beyond what initUserPin tests itself.
int32_t format5InitUserPin(TokenContext* context, const uint8_t* pin, int32_t length, int32_t retryCounter,
                           int32_t mustChange, const uint8_t* unblock, int32_t unblockLength) {
  return initUserPin(context, pin, length, retryCounter, mustChange, unblock, unblockLength, false);
}

uint32_t format5InitPin(TokenContext* context, const uint8_t* pin, int32_t length, int32_t retryCounter,
                        int32_t mustChange, const uint8_t* unblock, int32_t unblockLength) {
  TokenCall call("format5InitPin", kModule);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  logNumber(call.log, "retryCounter", static_cast<uint32_t>(retryCounter));
  logNumber(call.log, "toBeChange", static_cast<uint32_t>(mustChange));
  call.execute();
  if (!context || length < 0 || (length > 0 && !pin)) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  // Tested before the administrator login, so a companion applet that cannot be unblocked stops
  // the call while the main applet is still unchanged. The thread status carries the detail behind
  // the general CKR_DEVICE_ERROR.
  if (format5IsCcMode(context) && mvkGetUnlockCount(context, 0) == -1) {
    threadSetStatus(static_cast<int32_t>(0xFF000024));
    return static_cast<uint32_t>(call.leave(CKR_DEVICE_ERROR));
  }
  int32_t rc = format5EnsureSoLogin(context);
  if (rc == 0) rc = format5InitUserPin(context, pin, length, retryCounter, mustChange, unblock, unblockLength);
  return static_cast<uint32_t>(call.leave(rc));
}

// First half of unblocking by response. *length is set to 8 in every case past the argument check,
// so a null buffer asks for the size and a short one learns it with CKR_BUFFER_TOO_SMALL. Neither
// of these draws a challenge.
uint32_t format5UnlockGetChallenge(TokenContext* context, uint8_t* buffer, int32_t* length) {
  TokenCall call("format5UnlockGetChallenge", kModule);
  call.execute();
  if (!context || !length) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  const int32_t capacity = *length;
  *length = 8;
  if (!buffer) return static_cast<uint32_t>(call.leave(0));
  if (capacity < 8) return static_cast<uint32_t>(call.leave(CKR_BUFFER_TOO_SMALL));
  if (format5IsCcMode(context) && mvkGetUnlockCount(context, 0) == -1) {
    threadSetStatus(static_cast<int32_t>(0xFF000024));
    return static_cast<uint32_t>(call.leave(CKR_DEVICE_ERROR));
  }
  // Cleared before the new request, so if that fails format5UnlockComplete cannot pair a longer
  // response with an outdated challenge.
  context->unblockChallengeKept = 0;
  const int32_t rc = format5GetChallenge(context, format5Path(F5P_ROOT), buffer);
  if (rc == 0) {
    std::memcpy(context->unblockChallenge, buffer, 8);
    context->unblockChallengeKept = 1;
  }
  return static_cast<uint32_t>(call.leave(rc));
}

// The first 8 bytes of the response are the authentication answer, the rest is the masked unblock
// value. Its first 8 bytes are unmasked with the challenge, the next ones with the answer. For a
// length of 24, n is 16, out[0] is response[8] ^ challenge[0] and out[8] is response[16] ^
// response[0]. A length of 9 gives one byte. The limits keep n within out.
int32_t format5UnmaskUnblock(const uint8_t challenge[8], const uint8_t* response, int32_t length, uint8_t out[16]) {
  if (length < 9 || length > 24) return CKR_ARGUMENTS_BAD;
  const int32_t n = length - 8;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t mask = i < 8 ? challenge[i] : response[i - 8];
    out[i] = static_cast<uint8_t>(response[8 + i] ^ mask);
  }
  return n;
}

// Second half of unblocking: logs in with the response, resets the user PIN and ends the session
// again. The response is 8 bytes, or 9 to 24 in Common Criteria mode, where the bytes after the
// eighth carry the companion's unblock value. Argument errors go through rc rather than an early
// return, so with a valid context the challenge is discarded and the session closed on them too.
uint32_t format5UnlockComplete(TokenContext* context, const uint8_t* response, int32_t responseLength,
                               const uint8_t* pin, int32_t pinLength, int32_t retryCounter, int32_t mustChange) {
  TokenCall call("format5UnlockComplete", kModule);
  logNumber(call.log, "ulResponse", static_cast<uint32_t>(responseLength));
  if (pin && pinLength > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, pinLength);
  logNumber(call.log, "retryCounter", static_cast<uint32_t>(retryCounter));
  logNumber(call.log, "toBeChange", static_cast<uint32_t>(mustChange));
  call.execute();
  if (!context) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  const bool cc = format5IsCcMode(context);
  int32_t rc = 0;
  if (!response || pinLength < 0 || (pinLength > 0 && !pin)) rc = CKR_ARGUMENTS_BAD;
  else if (responseLength != 8 && !(cc && responseLength >= 9 && responseLength <= 24)) rc = CKR_ARGUMENTS_BAD;
  else if (responseLength > 8 && !context->unblockChallengeKept) rc = CKR_ARGUMENTS_BAD;
  // The companion's PUK can only come with the response: the response login replaces any cached
  // administrator secret it could be derived from. Without it the unblock cannot finish, so nothing is sent.
  if (rc == 0 && cc && responseLength == 8) rc = CKR_USER_NOT_LOGGED_IN;
  uint8_t data[16] = {};
  int32_t dataLength = 0;
  Format5LoginKey key;
  std::memset(&key, 0, sizeof key);
  if (rc == 0) rc = format5LoginKeyInitEmpty(&key, 0, 1, context);
  if (rc == 0) rc = format5ExternalAuth(&key, response, 0);
  if (rc == 0 && responseLength > 8) {
    // The challenge is still needed here, which is why it is wiped only at the end, although the
    // login has already used it.
    dataLength = format5UnmaskUnblock(context->unblockChallenge, response, responseLength, data);
    if (dataLength < 0) rc = dataLength;
  }
  // The administrator's session rests on this response alone: the main applet's step is done while it
  // lasts, the companion's after it.
  if (rc == 0)
    rc = initUserPin(context, pin, pinLength, retryCounter, mustChange, dataLength > 0 ? data : nullptr, dataLength,
                     true);
  secretWipe(data, sizeof data);
  loginKeyWipe(&key);
  // A challenge serves one response.
  secretWipe(context->unblockChallenge, sizeof context->unblockChallenge);
  context->unblockChallengeKept = 0;
  (void)format5Logout(context);
  // Both flags are cleared even if the logout fails, so later calls must log in anew and cannot
  // build on the administrator session opened here.
  context->userLoggedIn = 0;
  context->adminLoggedIn = 0;
  if (rc != 0) cardfs_dropPrivateCache(context);
  return static_cast<uint32_t>(call.leave(rc));
}

// ---- second authentication ----

namespace {
// Gives the path of one file inside the directory of key object id; file 000F there holds the salt
// of the second PIN.
void objectFile(CardPath* path, uint16_t id, uint16_t file) {
  format5ObjectPath(path, id);
  cardPathAppend(path, file);
}
}  // namespace

// Gives a key object its own PIN: a random salt goes into the object's file 000F and the key
// derived from PIN and salt into the card. The salt file comes first and is readable without a
// login, because format5Login2ndAuthPin needs it to derive the key.
int32_t format5Create2ndAuthKey(TokenContext* context, uint16_t id, const uint8_t* pin, int32_t length) {
  TokenCall call("format5Create2ndAuthKey", kModule);
  logNumberHex(call.log, "handle", id);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  if (!context || length < 0 || (length > 0 && !pin)) return call.leave(CKR_ARGUMENTS_BAD);
  int32_t rc = format5PinLengthCheck(context, length, format5IsCcMode(context), kPinLenRange);
  uint8_t salt[20];
  uint8_t key[24];
  if (rc == 0) rc = kvCryptoRandomGenerate(nullptr, salt, sizeof salt);
  if (rc == 0) rc = format5Derive2ndAuthKey(context, pin, length, salt, key);
  CardPath file{}, df{};
  objectFile(&file, id, 0x000F);
  format5ObjectPath(&df, id);
  if (rc == 0) {
    uint8_t ac[10];
    roleAc(ac, AC_ANYONE, AC_ANYONE, 1, AC_ANYONE);
    rc = cardfs_createFile(context, &file, 2, 20, ac, nullptr, salt);
  }
  // Creating the file may leave another directory selected, and the key has to be created in the
  // object's own one.
  if (rc == 0) rc = cardfs_ensureSelected(context, &df);
  if (rc == 0) rc = kvjCreate2ndAuthKey(context, key);
  if (rc == 0) (void)cardfs_cacheClearData(context, 0x14);
  secretWipe(salt, sizeof salt);
  secretWipe(key, sizeof key);
  return call.leave(rc);
}

// Answers the card's challenge, encrypted with the 24-byte key, in the object's directory. The
// previously kept key is dropped at the start and the new one stored only after the card accepted
// it, so a failure leaves no entry behind. The user login must come before the challenge, as
// commands in between could void it.
int32_t login2ndAuthKey(TokenContext* context, uint16_t id, const uint8_t* key) {
  secondAuthDrop(context);
  int32_t rc = format5EnsureUserLogin(context);
  CardPath df{};
  format5ObjectPath(&df, id);
  uint8_t challenge[8], response[8];
  if (rc == 0) rc = format5GetChallenge(context, &df, challenge);
  if (rc == 0) rc = format5Des3Encrypt8(key, challenge, response);
  // Checked before the call through the table, as an applet need not offer this operation.
  if (rc == 0 && (!context->appletOps || !context->appletOps->opExternalAuthenticate)) rc = RC_NOT_SUPPORTED;
  if (rc == 0) {
    rc = context->appletOps->opExternalAuthenticate(context, 0x32, response, 8);
    // A wrong or blocked PIN gets its PKCS #11 code. Removal, communication and reader errors, and
    // codes 0x8010xxxx, pass unchanged so that callers can still recognise a lost card; what
    // remains becomes CKR_DEVICE_ERROR.
    if (rc == RC_PIN_BLOCKED) rc = CKR_PIN_LOCKED;
    else if (rc == RC_WRONG_PIN) rc = CKR_PIN_INCORRECT;
    else if (rc != 0 && rc != RC_CARD_REMOVED && rc != RC_NO_CARD && rc != RC_COMM_ERROR &&
             rc != RC_READER_UNAVAILABLE && (static_cast<uint32_t>(rc) & 0xFFFF0000u) != 0x80100000u)
      rc = CKR_DEVICE_ERROR;
  }
  if (rc == 0) rc = secondAuthStore(context, SA_APPLET_MAIN, id, key, 24);
  secretWipe(challenge, sizeof challenge);
  secretWipe(response, sizeof response);
  return rc;
}

// Repeats the login with the key kept from an earlier one, without asking for the PIN. The local
// copy is needed because login2ndAuthKey drops the kept key first. An entry that is not 24 bytes
// long counts as no login.
int32_t format5Relogin2ndAuth(TokenContext* context, uint16_t id) {
  uint8_t key[24];
  int32_t length = sizeof key;
  int32_t rc = secondAuthLoad(context, SA_APPLET_MAIN, id, key, &length);
  if (rc == 0 && length != 24) rc = CKR_USER_NOT_LOGGED_IN;
  if (rc == 0) rc = login2ndAuthKey(context, id, key);
  secretWipe(key, sizeof key);
  return rc;
}

uint32_t format5Login2ndAuthPin(TokenContext* context, uint32_t handle, const uint8_t* pin, int32_t length) {
  TokenCall call("format5Login2ndAuthPin", kModule);
  logNumberHex(call.log, "handle", handle);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  // Object ids have 16 bits; a larger handle is refused, since cutting it down would address a
  // different key.
  if (!context || length < 0 || (length > 0 && !pin) || handle > 0xFFFF)
    return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  const uint16_t id = static_cast<uint16_t>(handle);
  int32_t rc = format5PinLengthCheck(context, length, format5IsCcMode(context), CKR_PIN_INCORRECT);
  if (rc) return static_cast<uint32_t>(call.leave(rc));
  if (format5RsaKeyOnSecondApplet(context, handle)) {
    // Keys of the companion applet verify their PIN there (through its directory reference).
    const uint32_t directory = kvjGetSecondAppletKeyRef(context, handle);
    // A directory reference of 0 means none was found, and then no PIN is sent to the companion
    // applet.
    rc = directory ? mvkLogin2ndAuthPin(context, directory, pin, length) : CKR_DEVICE_ERROR;
    return static_cast<uint32_t>(call.leave(rc));
  }
  CardPath file{};
  objectFile(&file, id, 0x000F);
  uint8_t salt[20], key[24];
  // Reads the salt that format5Create2ndAuthKey stored; the same PIN with it yields the same key.
  // If the read fails, no authentication is attempted and no retry is spent.
  rc = cardfs_read(context, &file, 0, salt, 20);
  if (rc == 0) rc = format5Derive2ndAuthKey(context, pin, length, salt, key);
  if (rc == 0) rc = login2ndAuthKey(context, id, key);
  secretWipe(salt, sizeof salt);
  secretWipe(key, sizeof key);
  return static_cast<uint32_t>(call.leave(rc));
}
