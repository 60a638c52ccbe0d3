// Companion applet on a Common Criteria token: PIN blocks and the derived PUK, the counters of its PINs,
// the user's login over the secure channel, the user PIN's change and unblock, the PUK's fix-up and the
// second-authentication PINs of the key directories. Log module "MorvekPIN".
#include <cstring>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "crypto/crypto.h"
#include "format5/format5.h"
#include "kovra/kvcrypto.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/paths.h"
#include "token/token_log.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {

// Turns PINs and PUKs into 16-byte blocks and runs the verify, unlock and change commands with
// them on the companion applet. The PIN operations share one pattern: arguments and blocks are
// checked first, a write is begun if the card is to change, the user's login or the channel is set
// up, a PIN is verified, and the cached counters it may have moved are dropped. The TokenContext
// carries the shared state: the cached secrets supply blocks, and mvkUserVerified lets later calls
// skip the login. A step that ends the user's verification on the card must clear that flag.
constexpr const char* kModule = "MorvekPIN";

// The first three are used with the applet's root selected; 0x21 names an object inside a key
// directory, which must be selected first.
enum : uint8_t { kPinAdmin = 0x01, kPinPuk = 0x02, kPinUser = 0x03, kPin2ndAuth = 0x21 };


// The user PIN block of the cached user secret (bytes 120-135 of a Common Criteria secret).
int32_t userBlockFromCache(TokenContext* context, uint8_t out[MVK_PIN_BLOCK]) {
  ProtectedBuffer* secret = context->userSecret;
  // Only a secret of exactly the Common Criteria length has a block at this offset; another layout
  // counts as not logged in instead of being misread.
  if (!secret || secret->decryptedSize != LS_LENGTH_CC) return CKR_USER_NOT_LOGGED_IN;
  uint8_t* data = nullptr;
  if (pbOpen(secret, &data) != RC_OK || !data) return CKR_USER_NOT_LOGGED_IN;
  std::memcpy(out, data + LS_OFF_PIN_BLOCK, MVK_PIN_BLOCK);
  pbClose(secret);
  return RC_OK;
}

// The PUK derived from the cached administrator secret (its first 24 bytes, the administrator key).
int32_t pukFromCache(TokenContext* context, uint8_t out[MVK_PIN_BLOCK]) {
  ProtectedBuffer* secret = context->adminSecret;
  // A longer secret is fine here, since just the leading key bytes are hashed. That length must
  // match the one in mvkPukFromPassphrase, or the PUK set by a format and the one derived here
  // would differ.
  if (!secret || secret->decryptedSize < LS_KEY_LENGTH) return CKR_USER_NOT_LOGGED_IN;
  uint8_t* data = nullptr;
  if (pbOpen(secret, &data) != RC_OK || !data) return CKR_USER_NOT_LOGGED_IN;
  const int32_t rc = mvkSha256Truncate16(data, LS_KEY_LENGTH, out);
  pbClose(secret);
  return rc;
}

// The end of an operation that opened the channel: closed again, the selection forgotten.
void closeAndForget(TokenContext* context) {
  // Both results are dropped, so the caller returns the outcome of its own card steps and not that
  // of the closing.
  if (context->mvkSmOpen) (void)mvk_CLOSE_SM(context);
  (void)cardfs_select(context, nullptr);
}

}  // namespace

// ---- blocks ----

int32_t mvkPadPin16(const uint8_t* pin, int32_t length, uint8_t out[16]) {
  // Filled before the length check, so a refused PIN leaves FF bytes and no stale memory. A 4-byte
  // PIN becomes those 4 bytes and 12 of FF, length 0 gives the all-FF empty PIN, and 17 is
  // refused, not cut.
  std::memset(out, 0xFF, MVK_PIN_BLOCK);
  if (length < 0 || length > MVK_PIN_BLOCK) return RC_BAD_LENGTH;
  if (pin && length > 0) std::memcpy(out, pin, static_cast<size_t>(length));
  return RC_OK;
}

// Keeps the first 16 of the 32 digest bytes, exactly one PIN block. Length 0 is allowed and hashes
// the empty message; out is written only when every step succeeded.
int32_t mvkSha256Truncate16(const uint8_t* data, int32_t length, uint8_t out[16]) {
  if (!out || length < 0 || (length && !data)) return RC_BAD_ARGUMENT;
  KvCryptoCtx sha{};
  uint8_t digest[32];
  int32_t n = sizeof digest;
  int32_t rc = kvCryptoHashInit(&sha, kvCryptoAlgSHA256);
  if (rc == RC_OK && length) rc = kvCryptoHashUpdate(&sha, data, length);
  if (rc == RC_OK) rc = kvCryptoHashResult(&sha, digest, &n);
  // Reached after a failed step too, so the context starts zeroed and the error is carried along
  // in rc.
  kvCryptoFree(&sha);
  if (rc == RC_OK && n != 32) rc = RC_GENERAL;
  if (rc == RC_OK) std::memcpy(out, digest, MVK_PIN_BLOCK);
  secretWipe(digest, sizeof digest);
  return rc;
}

// Goes from passphrase to administrator key to truncated hash, so pukFromCache can rebuild the PUK
// from the cached key without the passphrase. A format uses it when the request gives no PUK.
int32_t mvkPukFromPassphrase(const uint8_t* passphrase, int32_t length, uint8_t out[16]) {
  if (!out || length < 0 || (length && !passphrase)) return RC_BAD_ARGUMENT;
  uint8_t key[LS_KEY_LENGTH];
  format5SoKeyFromPassphrase(passphrase, length, key);
  const int32_t rc = mvkSha256Truncate16(key, sizeof key, out);
  secretWipe(key, sizeof key);
  return rc;
}

// ---- counters ----

int32_t mvkGetRetryCount(TokenContext* context, const CardPath* path, int32_t maximal) {
  TokenCall call("mvkGetRetryCount", kModule);
  logNumber(call.log, "maximal", static_cast<uint32_t>(maximal));
  call.execute();
  if (!context || !path) return call.leave(0);
  CardFileInfo info{};
  // A failed lookup reads the same as no tries left, so a caller that demands a minimum count
  // holds back when the count is unknown.
  if (cardfs_getInfo(context, path, &info) != RC_OK) return call.leave(0);
  return call.leave(maximal ? info.retryMax : info.retry);
}

int32_t mvkGetUnlockCount(TokenContext* context, int32_t maximal) {
  TokenCall call("mvkGetUnlockCount", kModule);
  logNumber(call.log, "maximal", static_cast<uint32_t>(maximal));
  call.execute();
  if (!context) return call.leave(-1);
  CardFileInfo info{};
  if (cardfs_getInfo(context, mvkPath(MVK_P_USER_PIN), &info) != RC_OK) return call.leave(-1);
  const int32_t count = maximal ? info.unlockMax : info.unlock;
  // A counter of 0 and a failed lookup both give -1, so callers never see 0 as a count.
  return call.leave(count == 0 ? -1 : count);
}

// ---- the user's login ----

int32_t mvkLoginUser(TokenContext* context, const uint8_t* block) {
  TokenCall call("mvkLoginUser", kModule);
  if (block) logSecureBuffer(call.log, "block", block, MVK_PIN_BLOCK);
  call.execute();
  if (!context || !block) return call.leave(RC_BAD_ARGUMENT);
  const CardPath* userPin = mvkPath(MVK_P_USER_PIN);
  CardFileInfo info{};
  // Read before the try, because the test below needs the counter the PIN met. With 3 of 3 tries
  // left a right PIN changes nothing and the cache stays; with 2 of 3 it restores the counter, so
  // the cached 2 must go.
  int32_t rc = cardfs_getInfo(context, userPin, &info);
  if (rc == RC_OK) rc = mvkOpenChannelIfNeeded(context);
  // False when the lookup or the channel failed: no PIN was presented then, and the cached
  // counters still hold.
  const bool verifySent = rc == RC_OK;
  if (rc == RC_OK) rc = mvk_VERIFY(context, kPinUser, block);
  // The counters change unless a right PIN met all its tries left.
  if (verifySent && (rc != RC_OK || info.retry != info.retryMax)) cardfs_cacheClearInfo(context, userPin);
  if (rc == RC_OK) {
    context->mvkUserVerified = 1;
  } else {
    // Also reached when a step before the PIN failed, so mvkEnsureUserLogin logs in again and does
    // not rely on an earlier verification.
    context->mvkUserVerified = 0;
    if (context->mvkSmOpen) (void)mvk_CLOSE_SM(context);
  }
  return call.leave(rc);
}

// Returns at once while mvkUserVerified is set, so code that makes the card drop the user must
// clear the flag before relying on this call. Otherwise it needs the cached user secret and fails
// with CKR_USER_NOT_LOGGED_IN without it.
int32_t mvkEnsureUserLogin(TokenContext* context) {
  TokenCall call("mvkEnsureUserLogin", kModule);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  if (context->mvkUserVerified) return call.leave(RC_OK);
  MvkPinBlock block;
  int32_t rc = userBlockFromCache(context, block.b);
  if (rc == RC_OK) rc = mvkSelectAppletOnce(context);
  if (rc == RC_OK) rc = mvkLoginUser(context, block.b);
  return call.leave(rc);
}

// ---- change, unblock, fix-up ----

int32_t mvkSetUserPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                      int32_t newLength) {
  TokenCall call("mvkSetUserPin", kModule);
  if (oldPin && oldLength > 0) logBufferTyped(call.log, "oldPin", LOG_BUF_SENSITIVE_TEXT, oldPin, oldLength);
  if (newPin && newLength > 0) logBufferTyped(call.log, "newPin", LOG_BUF_SENSITIVE_TEXT, newPin, newLength);
  call.execute();
  if (!context || oldLength < 0 || newLength < 0 || (oldLength && !oldPin) || (newLength && !newPin))
    return call.leave(RC_BAD_ARGUMENT);
  // Both blocks are built before the card is touched, so a new PIN over 16 bytes is refused
  // without costing a try.
  MvkPinBlock oldBlock, newBlock;
  int32_t rc = mvkPadPin16(oldPin, oldLength, oldBlock.b);
  if (rc == RC_OK) rc = mvkPadPin16(newPin, newLength, newBlock.b);
  if (rc != RC_OK) return call.leave(rc);
  // The write begins (marker renewal on the main applet) before the companion is selected and logged in.
  rc = cardfs_beginWrite(context, nullptr);
  if (rc == RC_OK) rc = mvkSelectAppletOnce(context);
  if (rc == RC_OK) rc = cardfs_select(context, mvkPath(MVK_P_ROOT));
  if (rc == RC_OK) {
    // With 3 tries left, a wrong old PIN leaves 2, so the new block is tried as well and a second
    // miss leaves 1. Starting from 2, only 1 is left and the new block is held back. The failed
    // login dropped the cached counter, so the count compared is not the earlier one.
    rc = mvkLoginUser(context, oldBlock.b);
    // The new block is tried only while the card leaves more than one try: the check never blocks the PIN.
    if (rc == RC_WRONG_PIN && mvkGetRetryCount(context, mvkPath(MVK_P_USER_PIN), 0) > 1 &&
        mvkLoginUser(context, newBlock.b) == RC_OK) {
      // A change torn after the companion's step: the card already holds the new PIN.
      logOutput(call.log, "the companion holds the new PIN already");
      // Success without a change command. Had the second login failed, rc would have kept
      // RC_WRONG_PIN from the old PIN.
      rc = RC_OK;
    } else if (rc == RC_OK) {
      rc = mvk_CHANGE_PIN(context, kPinUser, newBlock.b);
    }
  }
  cardfs_cacheClearInfo(context, mvkPath(MVK_P_USER_PIN));
  (void)cardfs_select(context, nullptr);
  return call.leave(rc);
}

// Takes the PUK as raw bytes but the new user PIN as a finished 16-byte block. The PUK is verified
// before the unlock, and the new value is set last.
int32_t mvkUnlockUserPin(TokenContext* context, const uint8_t* puk, int32_t pukLength, const uint8_t* pinBlock) {
  TokenCall call("mvkUnlockUserPin", kModule);
  if (puk && pukLength > 0) logBufferTyped(call.log, "puk", LOG_BUF_SENSITIVE_TEXT, puk, pukLength);
  if (pinBlock) logSecureBuffer(call.log, "pinBlock", pinBlock, MVK_PIN_BLOCK);
  call.execute();
  if (!context || !pinBlock || pukLength < 0 || (pukLength && !puk)) return call.leave(RC_BAD_ARGUMENT);
  MvkPinBlock pukBlock;
  // Length 0 selects the PUK derived from the cached administrator secret; without that secret the
  // call ends before a write has begun.
  int32_t rc = pukLength ? mvkPadPin16(puk, pukLength, pukBlock.b) : pukFromCache(context, pukBlock.b);
  if (rc != RC_OK) return call.leave(rc);
  const CardPath* pukPath = mvkPath(MVK_P_PUK);
  rc = cardfs_beginWrite(context, nullptr);
  CardFileInfo info{};
  // Only the result counts: if the PUK's information cannot be read, no try of it is spent.
  if (rc == RC_OK) rc = cardfs_getInfo(context, pukPath, &info);
  if (rc == RC_OK) rc = mvkOpenChannelIfNeeded(context);
  // These record how far the card steps got, so only counters that may have moved are dropped.
  // Each is set before its command, because a failing command can move a counter too.
  bool verifySent = false, userTouched = false;
  if (rc == RC_OK) {
    verifySent = true;
    rc = mvk_VERIFY(context, kPinPuk, pukBlock.b);
  }
  if (rc == RC_OK) {
    userTouched = true;
    rc = mvk_UNLOCK(context, kPinUser);
  }
  if (rc == RC_OK) rc = mvk_CHANGE_PIN(context, kPinUser, pinBlock);
  if (verifySent) cardfs_cacheClearInfo(context, pukPath);
  if (userTouched) cardfs_cacheClearInfo(context, mvkPath(MVK_P_USER_PIN));
  closeAndForget(context);
  context->mvkUserVerified = 0;
  return call.leave(rc);
}

// Sets the PUK to the value derived from the cached administrator secret, so that mvkUnlockUserPin
// can then be called with an empty PUK. adminBlock is the administration PIN as a finished 16-byte
// block.
int32_t mvkFixupPUK(TokenContext* context, const uint8_t* adminBlock) {
  TokenCall call("mvkFixupPUK", kModule);
  if (adminBlock) logSecureBuffer(call.log, "adminBlock", adminBlock, MVK_PIN_BLOCK);
  call.execute();
  if (!context || !adminBlock) return call.leave(RC_BAD_ARGUMENT);
  if (!format5IsCcMode(context)) return call.leave(CKR_DEVICE_ERROR);
  MvkPinBlock pukBlock;
  // Derived first, so a missing administrator secret ends the call without using a try of the
  // administration PIN.
  int32_t rc = pukFromCache(context, pukBlock.b);
  if (rc != RC_OK) return call.leave(rc);
  rc = cardfs_beginWrite(context, nullptr);
  if (rc == RC_OK) rc = mvkSelectAppletOnce(context);
  if (rc == RC_OK) rc = mvkOpenChannelIfNeeded(context);
  bool verifySent = false, pukTouched = false;
  if (rc == RC_OK) {
    verifySent = true;
    rc = mvk_VERIFY(context, kPinAdmin, adminBlock);
  }
  if (rc == RC_OK) {
    pukTouched = true;
    rc = mvk_UNLOCK(context, kPinPuk);
  }
  if (rc == RC_OK) rc = mvk_CHANGE_PIN(context, kPinPuk, pukBlock.b);
  if (verifySent) cardfs_cacheClearInfo(context, mvkPath(MVK_P_ADMIN_PIN));
  if (pukTouched) cardfs_cacheClearInfo(context, mvkPath(MVK_P_PUK));
  closeAndForget(context);
  context->mvkUserVerified = 0;
  return call.leave(rc);
}

// ---- second authentication ----

int32_t mvkLogin2ndAuthPin(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length) {
  TokenCall call("mvkLogin2ndAuthPin", kModule);
  logNumberHex(call.log, "dir", directory);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  if (!context || !mvkValidDirectory(directory) || length < 0 || (length && !pin)) return call.leave(RC_BAD_ARGUMENT);
  MvkPinBlock block;
  int32_t rc = mvkPadPin16(pin, length, block.b);
  if (rc != RC_OK) return call.leave(rc);
  // The stored PIN goes before the new try, so a failed login leaves no old block for mvkExecSign
  // to present.
  secondAuthDrop(context);
  CardPath dir{}, pinPath{};
  mvkDirPath(&dir, directory, 0);
  mvkDirPath(&pinPath, directory, kPin2ndAuth);
  rc = mvkEnsureUserLogin(context);
  // The PIN's reference is the same in every key directory, so the selected directory decides
  // which PIN is checked.
  if (rc == RC_OK) rc = cardfs_select(context, &dir);
  const bool verifySent = rc == RC_OK;
  if (rc == RC_OK) rc = mvk_VERIFY(context, kPin2ndAuth, block.b);
  if (verifySent) cardfs_cacheClearInfo(context, &pinPath);
  if (rc == RC_OK) {
    // The card ends the user's verification with this PIN's.
    context->mvkUserVerified = 0;
    // mvkExecSign loads this block by its directory number and presents it again. A failed store
    // makes the whole login fail.
    rc = secondAuthStore(context, SA_APPLET_COMPANION, static_cast<uint16_t>(directory), block.b, MVK_PIN_BLOCK);
  }
  return call.leave(rc);
}

// Gives a directory's second-authentication PIN its first value. The current one must be the empty
// PIN, as mvkCreateKeyDir creates it and mvkDelRsaPrvKey restores it; with any other the
// verification fails and nothing is changed.
int32_t mvkCreate2ndAuthKey(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length) {
  TokenCall call("mvkCreate2ndAuthKey", kModule);
  logNumberHex(call.log, "dir", directory);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  if (!context || !mvkValidDirectory(directory) || length < 0 || (length && !pin)) return call.leave(RC_BAD_ARGUMENT);
  MvkPinBlock empty, block;
  int32_t rc = mvkPadPin16(pin, length, block.b);
  if (rc != RC_OK) return call.leave(rc);
  CardPath dir{}, pinPath{};
  mvkDirPath(&dir, directory, 0);
  mvkDirPath(&pinPath, directory, kPin2ndAuth);
  rc = cardfs_beginWrite(context, nullptr);
  if (rc == RC_OK) rc = mvkEnsureUserLogin(context);
  if (rc == RC_OK) rc = cardfs_select(context, &dir);
  const bool verifySent = rc == RC_OK;
  if (rc == RC_OK) rc = mvk_VERIFY(context, kPin2ndAuth, empty.b);
  // Cleared even after a failed verification: a repeated login does no harm, while a skipped one
  // would leave later commands without the user.
  if (verifySent) context->mvkUserVerified = 0;
  if (rc == RC_OK) rc = mvk_CHANGE_PIN(context, kPin2ndAuth, block.b);
  if (verifySent) cardfs_cacheClearInfo(context, &pinPath);
  // The companion's select ended the main applet's login: it is taken up again from the cached secret.
  if (rc == RC_OK) rc = format5EnsureUserLogin(context);
  return call.leave(rc);
}
