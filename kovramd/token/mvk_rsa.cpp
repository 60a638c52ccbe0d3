// Companion applet on a Common Criteria token: RSA keys in the reserved key directories. A directory is
// free while deactivated (or active with an empty key object: a torn import or generation) and holds a key
// while active; import and generation activate a free one, deletion deactivates it. Log module "MorvekRSA".
#include <cstring>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "crypto/rsa.h"
#include "format5/format5.h"
#include "kovra/kvcrypto.h"
#include "pkcs11/ckdefs.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/paths.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {

// Finds, fills, uses and releases key directories by means of their activated or deactivated
// state. Import and generation both pass a loading command to intoFreeDirectory, which takes its
// directory from mvkFindFreeRsaDir. The key operations first make sure the user is verified, and
// those that present a second-authentication PIN clear mvkUserVerified afterwards. The search
// reads cached facts, so a change to a directory must be followed by forgetKey.
constexpr const char* kModule = "MorvekRSA";

// The import PIN is verified with the applet's root selected; the other two are objects inside a
// key directory.
enum : uint8_t { kPinImport = 0x06, kPin2ndAuth = 0x21, kKeyObject = 0x05 };
// Both are left as the thread's status beside the returned code, to tell a lack of free
// directories or a failed import PIN from other errors.
constexpr int32_t kStatusNoFreeDir = static_cast<int32_t>(0xFF000023);
constexpr int32_t kStatusImportPin = static_cast<int32_t>(0xFF000026);


// The cached facts of a directory whose key changed: its information and its key's public part.
void forgetKey(TokenContext* context, uint16_t directory) {
  // With a stale deactivated flag or RSA record, mvkFindFreeRsaDir could skip a free directory or
  // hand out an occupied one.
  CardPath dir{}, key{};
  mvkDirPath(&dir, directory, 0);
  mvkDirPath(&key, directory, kKeyObject);
  cardfs_cacheClearInfo(context, &dir);
  cardfs_cacheClearInfo(context, &key);
  cardfs_cacheClearRsaInfo(context, &dir, kKeyObject);
}

// A free directory is activated and given a key by `load`; a failure deactivates it again.
template <typename Load>
int32_t intoFreeDirectory(TokenContext* context, int32_t bits, uint16_t* directory, Load load) {
  uint16_t id = 0;
  int32_t rc = mvkFindFreeRsaDir(context, bits, &id);
  CardPath dir{};
  mvkDirPath(&dir, id, 0);
  if (rc == RC_OK) rc = cardfs_select(context, &dir);
  if (rc != RC_OK) return rc;
  // Also sent for a directory that is active already but has an empty key object.
  rc = mvk_ACTIVATE_FILE(context);
  if (rc == RC_OK) {
    forgetKey(context, id);
    rc = load();
    // The result is ignored so the caller gets the load's error. If this fails too and the key
    // object is still empty, the search goes on treating the directory as free.
    if (rc != RC_OK) (void)mvk_DEACTIVATE_FILE(context);
  }
  forgetKey(context, id);
  if (rc == RC_OK) *directory = id;
  return rc;
}

}  // namespace

int32_t mvkFindFreeRsaDir(TokenContext* context, int32_t bits, uint16_t* directory) {
  TokenCall call("mvkFindFreeRsaDir", kModule);
  logNumber(call.log, "bits", static_cast<uint32_t>(bits));
  call.execute();
  if (!context || !directory) return call.leave(RC_BAD_ARGUMENT);
  // Any size but 2048 searches the 1024-bit range; the callers here admit only these two sizes.
  const uint16_t first = bits == 2048 ? MVK_DIR_2048 : MVK_DIR_1024;
  for (int32_t i = 0; i < MVK_MAX_KEY_DIRS; ++i) {
    const uint16_t id = static_cast<uint16_t>(first + i);
    CardPath dir{};
    mvkDirPath(&dir, id, 0);
    CardFileInfo info{};
    int32_t rc = cardfs_getInfo(context, &dir, &info);
    // Directories are numbered without gaps, so the first missing one ends the search. With three
    // reserved, first + 3 is not found and the call reports a full device.
    if (rc == RC_NOT_FOUND) break;
    if (rc != RC_OK) return call.leave(rc);
    if (!info.deactivated) {
      // Active: free only when its key object holds no key.
      KvjRsaKeyInfo key{};
      // RC_OK means a key is present and the directory is taken. RC_NOT_FOUND is how
      // mvkOpReadPublicKey reports an empty key object; other errors end the search, as the state
      // is unknown.
      rc = cardfs_getRsaInfo(context, &dir, kKeyObject, &key);
      if (rc == RC_OK) continue;
      if (rc != RC_NOT_FOUND) return call.leave(rc);
    }
    *directory = id;
    logNumberHex(call.log, "*dir", id);
    return call.leave(RC_OK);
  }
  threadSetStatus(kStatusNoFreeDir);
  return call.leave(CKR_DEVICE_MEMORY);
}

int32_t mvkCreatePrvKey(TokenContext* context, KvRsaKey* key, const uint8_t* importPin, int32_t importPinLength,
                        uint16_t* directory) {
  TokenCall call("mvkCreatePrvKey", kModule);
  if (importPin && importPinLength > 0)
    logBufferTyped(call.log, "importPin", LOG_BUF_SENSITIVE_TEXT, importPin, importPinLength);
  call.execute();
  if (!context || !key || !directory || importPinLength < 0 || (importPinLength && !importPin))
    return call.leave(RC_BAD_ARGUMENT);
  const int32_t bits = rsaKeyBits(key);
  if (bits != 1024 && bits != 2048) return call.leave(RC_BAD_ARGUMENT);
  MvkPinBlock block;
  int32_t rc = mvkPadPin16(importPin, importPinLength, block.b);
  if (rc != RC_OK) return call.leave(rc);
  rc = cardfs_beginWrite(context, nullptr);
  if (rc == RC_OK) rc = mvkEnsureUserLogin(context);
  // mvkEnsureUserLogin may return without selecting anything, so the root is selected here for the
  // import PIN.
  if (rc == RC_OK) rc = cardfs_select(context, mvkPath(MVK_P_ROOT));
  const bool verifySent = rc == RC_OK;
  if (rc == RC_OK) {
    rc = mvk_VERIFY(context, kPinImport, block.b);
    if (rc != RC_OK) threadSetStatus(kStatusImportPin);
  }
  if (rc == RC_OK)
    rc = intoFreeDirectory(context, bits, directory, [&] { return mvk_CHANGE_RSA_KEY(context, 0, key); });
  // Dropped even if only the later load failed, since the PIN was presented in any case.
  if (verifySent) cardfs_cacheClearInfo(context, mvkPath(MVK_P_IMPORT_PIN));
  if (rc == RC_OK) logNumberHex(call.log, "*dir", *directory);
  return call.leave(rc);
}

// Works like the import but needs no import PIN: the card makes the key itself inside the
// activated directory.
int32_t mvkGenKeyPair(TokenContext* context, int32_t bits, uint32_t exponent, uint16_t* directory) {
  TokenCall call("mvkGenKeyPair", kModule);
  logNumber(call.log, "bits", static_cast<uint32_t>(bits));
  logNumber(call.log, "ee", exponent);
  call.execute();
  if (!context || !directory || (bits != 1024 && bits != 2048)) return call.leave(RC_BAD_ARGUMENT);
  int32_t rc = cardfs_beginWrite(context, nullptr);
  if (rc == RC_OK) rc = mvkEnsureUserLogin(context);
  if (rc == RC_OK)
    rc = intoFreeDirectory(context, bits, directory,
                           [&] { return mvk_GENERATE_KEY_PAIR(context, 0, bits, exponent); });
  if (rc == RC_OK) logNumberHex(call.log, "*dir", *directory);
  return call.leave(rc);
}

// signatureLength holds the buffer's capacity on entry and the signature's length after success;
// on failure it keeps its value.
int32_t mvkExecSign(TokenContext* context, uint32_t directory, const uint8_t* input, int32_t inputLength,
                    uint8_t* signature, int32_t* signatureLength) {
  TokenCall call("mvkExecSign", kModule);
  logNumberHex(call.log, "dir", directory);
  logNumber(call.log, "inLen", static_cast<uint32_t>(inputLength));
  call.execute();
  if (!context || !mvkValidDirectory(directory) || !input || inputLength <= 0 || !signature || !signatureLength ||
      *signatureLength < 0) {
    // A stored second-authentication PIN serves one call, even one refused for its arguments.
    if (context) secondAuthDrop(context);
    return call.leave(RC_BAD_ARGUMENT);
  }
  const bool secondAuth = format5Is2ndAuthMode(context);
  CardPath dir{}, keyPath{};
  mvkDirPath(&dir, directory, 0);
  mvkDirPath(&keyPath, directory, kKeyObject);
  KvjRsaKeyInfo key{};
  uint8_t out[256];
  MvkPinBlock block;
  bool verified = false, signedIt = false;
  int32_t rc = mvkEnsureUserLogin(context);
  if (rc == RC_OK) rc = cardfs_getRsaInfo(context, &dir, kKeyObject, &key);
  // A 2048-bit key gives 256 bytes, which just fills out; a 1024-bit key gives 128. A larger key
  // is refused before the card could write past the buffer.
  const int32_t length = static_cast<int32_t>(key.bits / 8);
  if (rc == RC_OK && (length <= 0 || length > static_cast<int32_t>(sizeof out))) rc = RC_GENERAL;
  // Checked before any second-authentication PIN is presented or a signature made, so a short
  // buffer costs no card operation there.
  if (rc == RC_OK && *signatureLength < length) rc = RC_BAD_LENGTH;
  if (rc == RC_OK && secondAuth) {
    // The PIN of the last second-authentication login for this key, else the empty PIN.
    int32_t n = MVK_PIN_BLOCK;
    if (secondAuthLoad(context, SA_APPLET_COMPANION, static_cast<uint16_t>(directory), block.b, &n) != RC_OK ||
        n != MVK_PIN_BLOCK)
      std::memset(block.b, 0xFF, sizeof block.b);
    rc = cardfs_select(context, &dir);
    if (rc == RC_OK) {
      rc = mvk_VERIFY(context, kPin2ndAuth, block.b);
      verified = rc == RC_OK;
      CardPath pinPath{};
      mvkDirPath(&pinPath, directory, kPin2ndAuth);
      cardfs_cacheClearInfo(context, &pinPath);
    }
  }
  // The signing command names no key, so the key object itself must be the current file.
  if (rc == RC_OK) rc = cardfs_select(context, &keyPath);
  if (rc == RC_OK) {
    rc = mvk_RSA_SIGN(context, inputLength, input, out);
    signedIt = rc == RC_OK;
    if (signedIt) (void)mvk_CLOSE_SM(context);
  }
  // The card left the user's verified state.
  if (verified || signedIt) context->mvkUserVerified = 0;
  secondAuthDrop(context);
  if (rc == RC_OK) {
    std::memcpy(signature, out, static_cast<size_t>(length));
    *signatureLength = length;
  }
  kvZeroMemory(out, sizeof out);
  return call.leave(rc);
}

// The PIN is optional: when given, it is verified and set back to the empty PIN, so
// mvkCreate2ndAuthKey can use the directory again.
int32_t mvkDelRsaPrvKey(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length) {
  TokenCall call("mvkDelRsaPrvKey", kModule);
  logNumberHex(call.log, "dir", directory);
  if (pin && length > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, length);
  call.execute();
  if (!context || !mvkValidDirectory(directory) || length < 0 || (length && !pin)) return call.leave(RC_BAD_ARGUMENT);
  MvkPinBlock block, empty;
  int32_t rc = mvkPadPin16(pin, length, block.b);
  if (rc != RC_OK) return call.leave(rc);
  CardPath dir{};
  mvkDirPath(&dir, directory, 0);
  // A directory deactivated already (a repeated or completed deletion) stays as it is.
  CardFileInfo info{};
  rc = cardfs_getInfo(context, &dir, &info);
  // With rc still RC_OK, a deactivated directory counts as success, so a deletion can be repeated.
  if (rc != RC_OK || info.deactivated) return call.leave(rc);
  rc = cardfs_beginWrite(context, nullptr);
  if (rc == RC_OK) rc = mvkEnsureUserLogin(context);
  if (rc == RC_OK && pin && length > 0) {
    CardPath pinPath{};
    mvkDirPath(&pinPath, directory, kPin2ndAuth);
    rc = cardfs_select(context, &dir);
    if (rc == RC_OK) {
      rc = mvk_VERIFY(context, kPin2ndAuth, block.b);
      // Must be cleared before the login below, which would otherwise return at once and leave the
      // deactivation without the user.
      context->mvkUserVerified = 0;
      if (rc == RC_OK) rc = mvk_CHANGE_PIN(context, kPin2ndAuth, empty.b);
      cardfs_cacheClearInfo(context, &pinPath);
    }
    if (rc == RC_OK) rc = mvkEnsureUserLogin(context);
  }
  // Deletion only deactivates: the key stays until an import or a generation replaces it.
  if (rc == RC_OK) rc = cardfs_select(context, &dir);
  if (rc == RC_OK) rc = mvk_DEACTIVATE_FILE(context);
  // Runs after a failure as well, because the card may have changed before the error.
  forgetKey(context, static_cast<uint16_t>(directory));
  return call.leave(rc);
}
