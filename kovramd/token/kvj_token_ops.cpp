// The main applet's token operations (kvjTokenOps): ATR matching, per-token start, end and lock, serial
// number, volatile data, memory figures, key information, signing and decryption dispatch, logout.
#include <cstring>

#include "applet/kvj.h"
#include "applet/mvk_iso.h"
#include "kovra/kvcrypto.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "pkcs11/ckdefs.h"
#include "property/property.h"
#include "token/cardfs.h"
#include "token/cfg_block.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "token/token_identity.h"
#include "token/token_log.h"
#include "tool/protmem.h"
#include "tool/tool.h"

// Implements the main applet's entries of a token operation table: a card is recognised by its
// ATR, its context is prepared and reset around use, and requests for figures, key limits, signing
// and decryption are passed to applet or file-system calls. TokenContext carries the shared state:
// selection and login flags, secure-messaging counters and cached secrets. kvjLock discards what
// was known about the card, while the logout functions end logins and free their secrets. Signing
// runs from kvjSignInit through kvjSignUpdate to kvjSignFinal, and only the hash-and-sign
// mechanisms do work in the first step. The table at the end joins these functions with format5
// and card-level ones.
const uint8_t kKvjAtrs[8][14] = {
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0xA5},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0x33},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0xF7},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x83},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x47},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x30},
    {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0xF4},
};

namespace {
constexpr uint32_t kCkrDeviceError = 0x30;
constexpr uint32_t kCkrTokenNotRecognized = 0xE1;
}  // namespace

// Accepts an ATR only when all 14 bytes equal one row of the table; there is no mask, so a card
// differing in a single byte is refused. A null pointer or any other length gives the same
// token-not-recognized answer as an unknown card.
uint32_t kvjMatchAtr(const uint8_t* atr, int32_t length) {
  TokenCall call("kvjMatchAtr");
  if (atr && length > 0) logHexBuffer(call.log, "atr", atr, length);
  call.execute();
  // The length is settled before the loop because memcmp reads a full 14-byte row from the
  // caller's buffer.
  if (!atr || length != 14) return static_cast<uint32_t>(call.leave(kCkrTokenNotRecognized));
  for (const auto& known : kKvjAtrs)
    if (std::memcmp(known, atr, sizeof known) == 0) return static_cast<uint32_t>(call.leave(0));
  return static_cast<uint32_t>(call.leave(kCkrTokenNotRecognized));
}

// Sends nothing to the card itself: it installs the version reader and clears the two markers.
uint32_t kvjInit(TokenContext* context) {
  TokenCall call("kvjInit");
  call.execute();
  if (!context) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  context->fwLoaded = 0;  // the firmware record is read again
  context->versionReader = kvjReadVersions;
  context->versionRead = 0;
  return static_cast<uint32_t>(call.leave(0));
}

// Does no teardown and ignores the context, so secrets still cached there stay until a logout
// function frees them.
uint32_t kvjFinal(TokenContext*) {
  TokenCall call("kvjFinal");
  return static_cast<uint32_t>(call.leave(0));
}

// Resets the context to "nothing selected, nobody logged in" when the card is taken for use. Only
// a null context fails; the result of forgetting the path is discarded.
uint32_t kvjLock(TokenContext* context) {
  TokenCall call("kvjLock");
  call.execute();
  if (!context) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  // Another process may have used the card since: nothing about its state is known any more.
  context->mvkSelected = 0;
  context->mvkUserVerified = 0;
  isoSmClose(context);  // clears mvkSmOpen and wipes the channel's keys
  context->kvjSelected = 0;
  // The use counts belong to the secure channel closed just above, so they restart together with
  // it.
  context->smChallengeUses = 0;
  context->smNonceUses = 0;
  // Only the login flags fall here. The cached userSecret, adminSecret and secondAuthSecret are
  // kept, unlike in kvjLogout.
  context->userLoggedIn = 0;
  context->adminLoggedIn = 0;
  (void)cardfs_select(context, nullptr);  // forget the selected path
  return static_cast<uint32_t>(call.leave(0));
}

uint32_t kvjUnlock(TokenContext*) {
  TokenCall call("kvjUnlock");
  return static_cast<uint32_t>(call.leave(0));
}

// Builds the serial number as lower-case hex: the two-byte tag 0x02 value, if present and not
// zero, then the four-byte tag 0x01 value, then one blank. With 00 01 and 12 34 AB CD the result
// is "00011234abcd " (13 characters); without the prefix it is "1234abcd " (9 characters). No
// terminating zero is written and later characters keep their old content, so the caller must
// supply a buffer with 16 readable characters.
uint32_t kvjGetSN(TokenContext* context, char* serial) {
  TokenCall call("kvjGetSN");
  call.execute();
  if (!context || !serial) return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  // Read directly, never through the cache: the serial number names the cache file.
  uint8_t block[256];
  int32_t length = sizeof block;
  int32_t rc = kvj_GET_DATA(context, 0x07, block, &length);
  if (rc) return static_cast<uint32_t>(call.leave(rc));
  int32_t idLength = 0, exLength = 0;
  const uint8_t* id = cfgBlockFindTag(block, length, 0x01, &idLength);
  const uint8_t* ex = cfgBlockFindTag(block, length, 0x02, &exLength);
  // The four-byte part is mandatory, and a missing or differently sized one is a device error. The
  // two-byte part is optional: a wrong length or a value of 00 00 merely leaves it out.
  if (!id || idLength != 4) return static_cast<uint32_t>(call.leave(kCkrDeviceError));
  static const char kHex[] = "0123456789abcdef";
  int32_t at = 0;
  if (ex && exLength == 2 && (ex[0] | ex[1]) != 0)
    for (int32_t i = 0; i < 2; ++i) {
      serial[at++] = kHex[ex[i] >> 4];
      serial[at++] = kHex[ex[i] & 0x0F];
    }
  for (int32_t i = 0; i < 4; ++i) {
    serial[at++] = kHex[id[i] >> 4];
    serial[at++] = kHex[id[i] & 0x0F];
  }
  serial[at++] = ' ';
  // Logs a fixed 16 characters, which takes in those after the blank that this function did not
  // write.
  logText(call.log, "sn", serial, 16);
  return static_cast<uint32_t>(call.leave(0));
}

// Delivers exactly 16 bytes or nothing: the value goes into a local buffer first, so the caller's
// data stays unchanged on failure. An answer of any other length becomes a device error, while
// other card errors pass through.
int32_t kvjGetVolatileData(TokenContext* context, uint8_t* data) {
  TokenCall call("kvjGetVolatileData");
  call.execute();
  if (!context || !data) return call.leave(RC_BAD_ARGUMENT);
  uint8_t value[16];
  int32_t length = sizeof value;
  int32_t rc = kvj_GET_VOLATILE_DATA(context, value, &length);
  if (rc == RC_BAD_LENGTH || (rc == 0 && length != 16)) rc = static_cast<int32_t>(kCkrDeviceError);
  if (rc == 0) std::memcpy(data, value, sizeof value);
  // Runs on failure too, since the card call may have filled part of the buffer before it failed.
  kvZeroMemory(value, sizeof value);
  return call.leave(rc);
}

// Adapts the signed result to the unsigned return type of the operation table; the cast keeps the
// code's bits.
uint32_t kvjGetVolatileDataOp(TokenContext* context, uint8_t* data) {
  return static_cast<uint32_t>(kvjGetVolatileData(context, data));
}

uint32_t kvjPutVolatileDataOp(TokenContext* context, const uint8_t* data) {
  return static_cast<uint32_t>(kvjPutVolatileData(context, data));
}

// A login ended: nothing read under it may be served from the private cache any more.
void kvjLoginEnded(TokenContext* context) { cardfs_dropPrivateCache(context); }

uint32_t kvjCheckValidFormat(TokenContext* context) {
  TokenCall call("kvjCheckValidFormat");
  call.execute();
  // A token without the on-card format passes, so that it can be formatted.
  if (!kvjIsFormatted(context)) return static_cast<uint32_t>(call.leave(0));
  return static_cast<uint32_t>(call.leave(format5CheckValidFormat(context)));
}

namespace {
// Reads one four-byte big-endian figure; the mode byte chooses which. For example 00 01 80 00
// gives 0x00018000, or 98304. *bytes is written only on success, and an answer that is not four
// bytes long becomes a device error.
uint32_t memoryFigure(const char* name, TokenContext* context, uint8_t mode, uint32_t* bytes) {
  TokenCall call(name);
  call.execute();
  if (!context || !bytes) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  uint8_t value[4];
  int32_t length = sizeof value;
  int32_t rc = cardfs_getData(context, mode, value, &length);
  if (rc == RC_BAD_LENGTH || (rc == 0 && length != 4)) rc = CKR_DEVICE_ERROR;
  if (rc) return static_cast<uint32_t>(call.leave(rc));
  *bytes = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
           static_cast<uint32_t>(value[2]) << 8 | value[3];
  logNumber(call.log, "*bytes", *bytes);
  return static_cast<uint32_t>(call.leave(0));
}
}  // namespace

uint32_t kvjGetTokenTotalMem(TokenContext* context, uint32_t* bytes) {
  return memoryFigure("kvjGetTokenTotalMem", context, 0x13, bytes);
}

uint32_t kvjGetTokenFreeMem(TokenContext* context, uint32_t* bytes) {
  return memoryFigure("kvjGetTokenFreeMem", context, 0x14, bytes);
}

namespace {

// Reported in ki->rsaWord for the main applet's RSA keys; on a token with PKCS#1 keys only for
// handle 0 or a key that is itself PKCS#1.
constexpr uint32_t kRsaWord = 240;

// A failure that says the card or its reader is gone, not how the card answered.
bool cardGone(int32_t rc) {
  // Codes whose upper half is 0x8010 are PC/SC errors, such as 0x80100069 for a removed card. The
  // cast comes first because such codes are negative as int32_t.
  return rc == RC_CARD_REMOVED || rc == RC_NO_CARD || rc == RC_COMM_ERROR || rc == RC_READER_UNAVAILABLE ||
         (static_cast<uint32_t>(rc) & 0xFFFF0000u) == 0x80100000u;
}

// The limits follow the applet's version and its 2048-bit item; a card that is gone answers that
// failure instead of the smallest size. Other failures of these reads keep their defaults.
int32_t rsaKeyInfo(TokenContext* context, KeyInfo* ki) {
  // The values read are thrown away; only the return codes matter. The yes/no helpers below cannot
  // report a lost card, so it has to be noticed here, before any field of ki is written.
  for (const uint8_t mode : {uint8_t{0x11}, uint8_t{0x17}}) {
    uint8_t value[64];
    int32_t length = sizeof value;
    const int32_t rc = cardfs_getData(context, mode, value, &length);
    if (cardGone(rc)) return rc;
  }
  // Plain assignment discards flags the caller left in ki. kvjGetKeyInfo then adds to this 0x1000
  // or takes it away again for keys marked noRaw.
  ki->hwSign = 0x1000;
  ki->hwDecrypt = 0x1000;
  const bool applet18 = kvjIsApplet18(context);
  ki->minimum = applet18 ? 2048 : 1024;
  ki->maximum = kvjIsRsa2048Supported(context) ? 2048 : ki->minimum;
  // The step is zero when only one size exists. An applet18 token gives 2048/2048/0 either way;
  // another gives 1024/2048/1024 with 2048-bit support and 1024/1024/0 without it.
  ki->step = ki->maximum == ki->minimum ? 0 : ki->minimum;
  ki->answered = 1;
  int compatFips = 0;
  // An unreadable property counts as 0, so a secure format then sets ki->fips; a nonzero
  // CompatFips leaves the field as it was.
  if (kvPropGetInt("CompatFips", &compatFips) != 0) compatFips = 0;
  if (format5IsSecureFormat(context) && compatFips == 0) ki->fips = 1;
  return 0;
}

// Both ends are included: 0x3000 and 0x3FFF are key handles, 0x4000 is not.
bool keyHandle(uint32_t handle) { return handle >= 0x3000 && handle <= 0x3FFF; }

}  // namespace

// Takes ki->keyType as input and fills in the other fields. Handle 0 asks what the token can do in
// general, another handle asks about that key. An unhandled key type returns 0 without setting
// ki->answered, so a zero result alone does not mean the fields were filled.
uint32_t kvjGetKeyInfo(TokenContext* context, uint32_t handle, KeyInfo* ki) {
  TokenCall call("kvjGetKeyInfo");
  logNumberHex(call.log, "handle", handle);
  if (ki) logNumberTyped(call.log, "ki->keyType", LOG_NUM_KEY_TYPE, ki->keyType);
  call.execute();
  if (!context || !ki) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  int32_t rc = 0;
  switch (ki->keyType) {
    case CKK_RSA: {
      rc = rsaKeyInfo(context, ki);
      if (rc) break;
      // The companion applet is asked with handle 0, that is without naming the key, and ki
      // already holds the main applet's limits at that moment.
      if (handle && format5RsaKeyOnSecondApplet(context, handle)) {
        rc = mvkGetKeyInfo(context, 0, ki);
        break;
      }
      KvjRsaKeyInfo key;
      std::memset(&key, 0, sizeof key);
      // False for handle 0, for a handle outside the key range and for a failed read. Such a
      // failure is not returned: the key merely keeps the basic values from rsaKeyInfo. The short
      // circuit also keeps the card from being read for a handle that is no key.
      const bool keyRead = handle && keyHandle(handle) && kvjReadRsaKeyInfo(context, handle, &key) == 0;
      if (kvjSupportsPkcs1Keys(context)) {
        ki->pkcs1Keys = 1;
        const bool pkcs1Key = keyRead && key.pkcs1;
        // A key that is not PKCS#1, or could not be read, skips this block and keeps only 0x1000
        // for signing and decryption, although ki->pkcs1Keys is set for the token.
        if (handle == 0 || pkcs1Key) {
          // Handle 0 takes the unwrap ability from the context's applet flags, a real key from its
          // own record.
          if (handle == 0 ? ctxAppletFlagsSet(context) : key.hwUnwrap != 0) ki->hwUnwrap = 0x2100;
          ki->hwDecrypt |= 0x2100;
          ki->hwSign |= 0x2104;
          // Added to the earlier bits: 0x1000 with 0x2104 gives 0x3104, and 0x3106 on a token that
          // is not applet18.
          if (!kvjIsApplet18(context)) ki->hwSign |= 0x2;
          ki->rsaWord = kRsaWord;
          // A key that refuses raw RSA loses the 0x1000 bit but keeps its PKCS#1 bits, so hwSign
          // 0x3106 becomes 0x2106 and hwDecrypt 0x3100 becomes 0x2100.
          if (pkcs1Key && key.noRaw) {
            ki->fips = 1;
            ki->noRsaRaw = 1;
            ki->hwDecrypt &= ~0x1000u;
            ki->hwSign &= ~0x1000u;
          }
        }
      } else {
        ki->pkcs1Keys = 0;
        ki->rsaWord = kRsaWord;
        if (handle == 0) {
          if (ctxAppletFlagsSet(context)) ki->hwUnwrap = 0x1000;
        } else if (keyRead && !key.pkcs1) {
          if (key.hwUnwrap) ki->hwUnwrap = 0x1000;
          // Without PKCS#1 support 0x1000 is the only bit set, so a noRaw key ends with zero for
          // unwrapping, decryption and signing. This test must follow the hwUnwrap line, which
          // could otherwise set the bit again.
          if (key.noRaw) {
            ki->fips = 1;
            ki->noRsaRaw = 1;
            ki->hwUnwrap &= ~0x1000u;
            ki->hwDecrypt &= ~0x1000u;
            ki->hwSign &= ~0x1000u;
          }
        }
      }
      kvZeroMemory(&key, sizeof key);
      break;
    }
    case CKK_EC: {
      const int32_t size = kvjGetEcKeySize(context);
      // Size 0 means no elliptic-curve support and turns into an invalid-mechanism error, with ki
      // left untouched.
      if (size == 0) {
        rc = CKR_MECHANISM_INVALID;
        break;
      }
      ki->maximum = static_cast<uint32_t>(size);
      ki->minimum = 256;
      ki->hwSign = 0x4000;
      ki->hwDerive = 0x8000;
      ki->answered = 1;
      break;
    }
    case CKK_GENERIC_SECRET:
      ki->answered = 1;
      break;
    default:
      break;
  }
  // Reached after a failure as well, so the logged values may be those the caller passed in.
  logNumberHex(call.log, "ki->hwSign", ki->hwSign);
  logNumberHex(call.log, "ki->hwDecrypt", ki->hwDecrypt);
  logNumberHex(call.log, "ki->hwDerive", ki->hwDerive);
  logNumber(call.log, "ki->noRsaRaw", ki->noRsaRaw);
  return static_cast<uint32_t>(call.leave(rc));
}

// Only the two hash-and-sign mechanisms start anything here. The others succeed at once, even
// unknown ones, and are first judged in kvjSignFinal.
uint32_t kvjSignInit(TokenContext* context, uint32_t handle, uint32_t mechanism) {
  TokenCall call("kvjSignInit");
  logNumberHex(call.log, "handle", handle);
  logNumberTyped(call.log, "mechanism", LOG_NUM_MECHANISM, mechanism);
  call.execute();
  if (mechanism != CKM_SHA1_RSA_PKCS && mechanism != CKM_SHA256_RSA_PKCS) return static_cast<uint32_t>(call.leave(0));
  return static_cast<uint32_t>(call.leave(kvjExecRsaSignHashInit(context, handle, mechanism)));
}

// Feeds one more piece of the message to the running hash. The mechanism is passed on without the
// filter kvjSignInit applies.
uint32_t kvjSignUpdate(TokenContext* context, uint32_t handle, uint32_t mechanism, const uint8_t* data,
                       int32_t length) {
  TokenCall call("kvjSignUpdate");
  logNumberHex(call.log, "handle", handle);
  logNumberTyped(call.log, "mechanism", LOG_NUM_MECHANISM, mechanism);
  call.execute();
  return static_cast<uint32_t>(call.leave(kvjExecRsaSignHashUpdate(context, handle, mechanism, data, length)));
}

// For CKM_RSA_PKCS, CKM_RSA_X_509 and CKM_ECDSA, data is the whole input of a single operation.
// For the hash mechanisms it is just the last piece, added to what kvjSignUpdate has already
// supplied.
uint32_t kvjSignFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, const uint8_t* data,
                      int32_t length, uint8_t* out, int32_t* outLength) {
  TokenCall call("kvjSignFinal");
  logNumberHex(call.log, "handle", handle);
  logNumberTyped(call.log, "mechanism", LOG_NUM_MECHANISM, mechanism);
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  int32_t rc;
  switch (mechanism) {
    case CKM_RSA_PKCS:
      rc = kvjExecRsaPkcs1Sign(context, handle, data, length, out, outLength);
      break;
    case CKM_RSA_X_509:
      rc = format5ExecRsaRaw(context, handle, data, length, out, outLength);
      break;
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
      // An empty last piece skips the update, so a message delivered entirely through
      // kvjSignUpdate can still be finished. If the update fails, the final step is not run and
      // its error is returned.
      rc = length != 0 ? kvjExecRsaSignHashUpdate(context, handle, mechanism, data, length) : 0;
      if (rc == 0) rc = kvjExecRsaSignHashFinal(context, handle, mechanism, out, outLength);
      break;
    case CKM_ECDSA:
      rc = format5ExecECDSA(context, handle, data, length, out, outLength);
      break;
    default:
      rc = CKR_MECHANISM_INVALID;
  }
  return static_cast<uint32_t>(call.leave(rc));
}

// Serves decryption only; a nonzero encrypt is refused before the mechanism is looked at. Raw RSA
// uses the same call as raw signing in kvjSignFinal, since both are the bare private-key
// operation.
uint32_t kvjCryptFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, int32_t encrypt,
                       const uint8_t* data, int32_t length, uint8_t* out, int32_t* outLength) {
  TokenCall call("kvjCryptFinal");
  logNumberHex(call.log, "handle", handle);
  logNumberTyped(call.log, "mechanism", LOG_NUM_MECHANISM, mechanism);
  logNumber(call.log, "encrypt", static_cast<uint32_t>(encrypt));
  call.execute();
  if (encrypt) return static_cast<uint32_t>(call.leave(CKR_FUNCTION_NOT_SUPPORTED));
  int32_t rc;
  if (mechanism == CKM_RSA_PKCS) rc = kvjExecRsaPkcs1Decrypt(context, handle, data, length, out, outLength);
  else if (mechanism == CKM_RSA_X_509) rc = format5ExecRsaRaw(context, handle, data, length, out, outLength);
  else rc = CKR_MECHANISM_INVALID;
  return static_cast<uint32_t>(call.leave(rc));
}

uint32_t kvjUnwrapKey(TokenContext*) {
  TokenCall call("kvjUnwrapKey");
  return static_cast<uint32_t>(call.leave(CKR_FUNCTION_NOT_SUPPORTED));
}

namespace {
// Takes the address of the context's pointer so that it can clear it. Logout paths overlap, and
// the null left behind keeps a later call from freeing the same buffer twice.
void freeSecret(ProtectedBuffer** secret) {
  if (*secret) pbFree(*secret);
  *secret = nullptr;
}
}  // namespace

// Ends both roles' logins and the second authentication. Card errors are ignored, so the local
// state is cleared even when the card no longer answers.
uint32_t kvjLogout(TokenContext* context) {
  TokenCall call("kvjLogout");
  call.execute();
  if (!context) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  // A user verified on the companion applet keeps the main applet's logout from running: selecting the
  // main applet ends that verification first.
  if (context->mvkUserVerified) (void)kvj_SELECT_APPLET(context);
  (void)format5LogoutUserOnly(context);
  (void)kvjLogoutAdminOnly(context);
  // Repeats what the two helpers do because format5LogoutUserOnly returns early, clearing nothing,
  // if mvkUserVerified is still set after the selection.
  context->adminLoggedIn = 0;
  context->userLoggedIn = 0;
  context->mvkUserVerified = 0;
  freeSecret(&context->userSecret);
  freeSecret(&context->adminSecret);
  freeSecret(&context->secondAuthSecret);
  kvjLoginEnded(context);
  return static_cast<uint32_t>(call.leave(0));
}

// Drops only the second-authentication secret; the user and administrator logins go on. A null
// context counts as success.
uint32_t kvjRsa2ndAuthLogout(TokenContext* context) {
  TokenCall call("kvjRsa2ndAuthLogout");
  call.execute();
  if (context) freeSecret(&context->secondAuthSecret);
  return static_cast<uint32_t>(call.leave(0));
}

// ---- PIN objects ---------------------------------------------------------------------------------

int32_t kvjGetPinPresence(TokenContext* context, int32_t* user, int32_t* admin) {
  TokenCall call("kvjGetPinPresence", "JavaAppletPIN");
  call.execute();
  if (!context || !user || !admin) return call.leave(CKR_ARGUMENTS_BAD);
  uint8_t ids[255];
  int32_t length = sizeof ids;
  const int32_t rc = kvj_GET_DATA(context, 0x20, ids, &length);
  if (rc) return call.leave(rc);
  *user = std::memchr(ids, 0x11, static_cast<size_t>(length)) ? 1 : 0;
  *admin = std::memchr(ids, 0x21, static_cast<size_t>(length)) ? 1 : 0;
  logNumber(call.log, "*user", static_cast<uint32_t>(*user));
  logNumber(call.log, "*admin", static_cast<uint32_t>(*admin));
  return call.leave(0);
}

uint32_t kvjGetPinPresenceOp(TokenContext* context, int32_t* user, int32_t* admin) {
  return static_cast<uint32_t>(kvjGetPinPresence(context, user, admin));
}

int32_t format5LogoutUserOnly(TokenContext* context) {
  TokenCall call("format5LogoutUserOnly", "JavaAppletPIN");
  call.execute();
  if (!context) return call.leave(CKR_ARGUMENTS_BAD);
  // Refuses before touching the card or the context, so while the companion applet holds the
  // verification the user's flag and secret survive this call.
  if (context->mvkUserVerified) return call.leave(CKR_FUNCTION_NOT_SUPPORTED);
  (void)kvj_RESET_SECURITY(context, 0x11);
  // Done whatever the card answered to the reset, so a failed command cannot leave the user marked
  // as logged in.
  context->userLoggedIn = 0;
  freeSecret(&context->userSecret);
  kvjLoginEnded(context);
  return call.leave(0);
}

// The administrator's counterpart of format5LogoutUserOnly, without the companion-applet check. It
// also drops the private cache, though a user login may continue.
int32_t kvjLogoutAdminOnly(TokenContext* context) {
  TokenCall call("kvjLogoutAdminOnly", "JavaAppletPIN");
  call.execute();
  if (!context) return call.leave(CKR_ARGUMENTS_BAD);
  (void)kvj_RESET_SECURITY(context, 0x21);
  context->adminLoggedIn = 0;
  freeSecret(&context->adminSecret);
  kvjLoginEnded(context);
  return call.leave(0);
}

// ---- the tables ----------------------------------------------------------------------------------

const TokenOps kvjTokenOps = {
    .kind = 1,
    .appletOps = &kvjAppletOps,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .matchAtr = kvjMatchAtr,
    .init = kvjInit,
    .final = kvjFinal,
    .lock = kvjLock,
    .unlock = kvjUnlock,
    .reserved9 = nullptr,
    .checkValidFormat = kvjCheckValidFormat,
    .garbageCollection = format5GarbageCollection,
    .getPinPresence = kvjGetPinPresenceOp,
    .getSN = kvjGetSN,
    .getVolatileData = kvjGetVolatileDataOp,
    .putVolatileData = kvjPutVolatileDataOp,
    .getTokenFlag = format5GetTokenFlag,
    .getTokenTotalMem = kvjGetTokenTotalMem,
    .getTokenFreeMem = kvjGetTokenFreeMem,
    .getTokenHW = cardGetTokenHW,
    .getTokenFW = cardGetTokenFW,
    .reserved21 = nullptr,
    .reserved22 = nullptr,
    .getKeyInfo = kvjGetKeyInfo,
    .getFormatCaps = kvjGetFormatCaps,
    .initToken = kvjInitToken,
    .initPin = format5InitPin,
    .setSoPin = format5SetSoPin,
    .setSoKey = format5SetSoKey,
    .setUserPin = format5SetUserPin,
    .loginSo = format5LoginSo,
    .loginSoKey = format5LoginSoKey,
    .loginUser = format5LoginUser,
    .logout = kvjLogout,
    .ensureUserLogin = format5EnsureUserLoginOp,
    .ensureSoLogin = format5EnsureSoLoginOp,
    .checkPinHistory = format5CheckPinHistory,
    .destroyObject = format5DestroyObject,
    .readObjectAttrs = format5ReadObjectAttrs,
    .getObjectSize = format5GetObjectSize,
    .findObjects = format5FindObjects,
    .createObject = format5CreateObject,
    .writeObject = format5WriteObject,
    .genRsaKeyPair = format5GenRsaKeyPair,
    .genEccKeyPair = format5GenEccKeyPair,
    .reserved45 = nullptr,
    .reserved46 = nullptr,
    .execECDH = format5ExecECDH,
    .reserved48 = nullptr,
    .reserved49 = nullptr,
    .reserved50 = nullptr,
    .reserved51 = nullptr,
    .reserved52 = nullptr,
    .reserved53 = nullptr,
    .reserved54 = nullptr,
    .reserved55 = nullptr,
    .reserved56 = nullptr,
    .signInit = kvjSignInit,
    .signUpdate = kvjSignUpdate,
    .signFinal = kvjSignFinal,
    .reserved60 = nullptr,
    .reserved61 = nullptr,
    .reserved62 = nullptr,
    .reserved63 = nullptr,
    .reserved64 = nullptr,
    .cryptFinal = kvjCryptFinal,
    .unwrapKey = kvjUnwrapKey,
    .reserved67 = nullptr,
    .setMustChangePassword = format5SetMustChangePassword,
    .login2ndAuthPin = format5Login2ndAuthPin,
    .rsa2ndAuthLogout = kvjRsa2ndAuthLogout,
    .generateRandom = cardGenerateRandom,
    .checkBrokenPrvKey = format5CheckBrokenPrvKey,
    .unlockGetChallenge = format5UnlockGetChallenge,
    .unlockComplete = format5UnlockComplete,
};
