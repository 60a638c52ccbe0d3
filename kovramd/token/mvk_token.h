// Companion-applet token layer: the applet primitives for companion paths (first identifier FFFF, dropped
// on the way to the card), the companion's PINs and reserved RSA key directories on a Common Criteria
// token, and the companion facts that the main applet's token layer reports. Every routine takes the
// token context first and returns 0 or a result code (card results as the companion's command set gives
// them, PKCS#11 values where named). Log modules: "MorvekPIN", "MorvekRSA", "MorvekToken" and, for the
// format's routines, "MorvekFromat".
#pragma once
#include <cstdint>

#include "applet/kvj.h"
#include "token/cardfs.h"
#include "token/token_context.h"

struct AttrNode;
struct KeyInfo;
struct KvRsaKey;

// Reserved key directories: 00D1 onwards hold 2048-bit keys, 01D1 onwards 1024-bit keys; at most 256 of
// each size.
enum : uint16_t { MVK_DIR_2048 = 0x00D1, MVK_DIR_1024 = 0x01D1 };
enum : int32_t { MVK_MAX_KEY_DIRS = 256, MVK_PIN_BLOCK = 16 };

// ---- applet primitives (companion paths of the main applet's AppletOps) ----
// `path` without the FFFF marker; `info` may be null.
int32_t mvkOpSelect(TokenContext* context, const uint16_t* path, int32_t count, CardFileInfo* info);
// Deletes file `id` of the current (companion) DF.
int32_t mvkOpDeleteFile(TokenContext* context, uint16_t id);
int32_t mvkOpRead(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length);
int32_t mvkOpWrite(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length);
// Only kind 2 (elementary file); else RC_GENERAL. `ac`: the 10 condition bytes of the main applet's layout.
int32_t mvkOpCreateFile(TokenContext* context, uint8_t kind, uint16_t id, int32_t size, const uint8_t* ac);
// The public key of key object `id` in the current DF; a key object holding no key: RC_NOT_FOUND.
int32_t mvkOpReadPublicKey(TokenContext* context, uint8_t id, KvjRsaKeyInfo* info);

// ---- shared pieces ----
// A 16-byte PIN block, the empty PIN (0xFF) until filled, wiped when the scope ends.
struct MvkPinBlock {
  uint8_t b[MVK_PIN_BLOCK];
  MvkPinBlock();
  ~MvkPinBlock();
  MvkPinBlock(const MvkPinBlock&) = delete;
  MvkPinBlock& operator=(const MvkPinBlock&) = delete;
};
// A key directory's identifier: 0001 to FFFE.
inline bool mvkValidDirectory(uint32_t directory) { return directory != 0 && directory < 0xFFFF; }
// FFFF/directory, or FFFF/directory/object when `object` is not 0.
void mvkDirPath(CardPath* path, uint32_t directory, uint16_t object);
// Selects the companion applet unless it is selected.
int32_t mvkSelectAppletOnce(TokenContext* context);
// Drops the cached information of a companion path and begins a card write (the cache marker renewed).
int32_t mvkForgetPath(TokenContext* context, const CardPath* path);
// Selects the companion root through the cached file system and opens the secure channel unless open.
int32_t mvkOpenChannelIfNeeded(TokenContext* context);
// The PIN padded with 0xFF to a 16-byte block (none or 0 bytes: the empty PIN, 16 bytes 0xFF). A PIN
// over 16 bytes: RC_BAD_LENGTH, the block all 0xFF.
int32_t mvkPadPin16(const uint8_t* pin, int32_t length, uint8_t out[16]);
// The first 16 bytes of SHA-256 over the data.
int32_t mvkSha256Truncate16(const uint8_t* data, int32_t length, uint8_t out[16]);
// The derived PUK of an SO pass phrase: the truncated SHA-256 of its 24-byte administrator key.
int32_t mvkPukFromPassphrase(const uint8_t* passphrase, int32_t length, uint8_t out[16]);

// ---- key directories (mvk_token.cpp) ----
// Creates a reserved key directory with its key object (and second-authentication PIN 0021 when asked),
// and leaves it deactivated. `defaultAdmin`: the new administration PIN is the built-in default (the
// administrator's access pairs are then FF FF).
int32_t mvkCreateKeyDir(TokenContext* context, uint16_t directory, int32_t bits, int32_t secondAuth,
                        int32_t defaultAdmin);
// How many key directories of that size exist in an unbroken run; -1 when they cannot be counted.
int32_t mvkCountKeyDirs(TokenContext* context, int32_t bits);
// 1 when directory 01D1 exists.
int32_t mvkHas1024Keys(TokenContext* context);
// CKA_MODULUS, CKA_PUBLIC_EXPONENT and KVCKA_MORVEK of the directory's key; other types 0x12.
int32_t mvkReadKeyDirAttr(TokenContext* context, uint32_t directory, AttrNode* node);
// RSA key information of the companion applet's keys (RSA only, else 0x70).
int32_t mvkGetKeyInfo(TokenContext* context, uint32_t reserved, KeyInfo* info);

// ---- PIN operations (mvk_pin.cpp) ----
// Tries left (or allowed, when maximal) of a PIN object (FFFF/0002 the PUK, FFFF/0006 the key-import PIN),
// from its cached file information; 0 when it cannot be read.
int32_t mvkGetRetryCount(TokenContext* context, const CardPath* path, int32_t maximal);
// Unlocks left (or allowed, when maximal) of the user PIN; -1 when the count is 0 or unreadable.
int32_t mvkGetUnlockCount(TokenContext* context, int32_t maximal);
// VERIFY of the user PIN 0003 with a 16-byte block over the secure channel.
int32_t mvkLoginUser(TokenContext* context, const uint8_t* block);
// Nothing while the user is verified on the companion; else a login with the cached user secret's block
// (0x101 without one).
int32_t mvkEnsureUserLogin(TokenContext* context);
// Logs in with the old PIN's block, then changes 0003 to the new one. An old block refused where the new
// one is taken (a change torn after the companion's step) completes the change.
int32_t mvkSetUserPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                      int32_t newLength);
// Unblocks 0003 and sets it to `pinBlock` (16 bytes); a PUK length of 0 derives the PUK from the cached
// administrator secret (0x101 without one).
int32_t mvkUnlockUserPin(TokenContext* context, const uint8_t* puk, int32_t pukLength, const uint8_t* pinBlock);
// Writes the PUK derived from the cached administrator secret under the administration PIN's 16-byte block;
// Common Criteria tokens only (else 0x30).
int32_t mvkFixupPUK(TokenContext* context, const uint8_t* adminBlock);
// Verifies the second-authentication PIN 0021 of a key directory and keeps its block for the next signature.
int32_t mvkLogin2ndAuthPin(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length);
// Sets the second-authentication PIN 0021 of a key directory (from the empty PIN).
int32_t mvkCreate2ndAuthKey(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length);

// ---- RSA operations (mvk_rsa.cpp) ----
// The first free directory of that size (2048: from 00D1, other sizes from 01D1): deactivated, or active
// with a key object holding no key (a torn import or generation). None free: 0x31 with thread status
// 0xFF000023; other failures as they came.
int32_t mvkFindFreeRsaDir(TokenContext* context, int32_t bits, uint16_t* directory);
// Imports a 1024- or 2048-bit key into a free directory under the key-import PIN; a refused import PIN:
// its result, thread status 0xFF000026.
int32_t mvkCreatePrvKey(TokenContext* context, KvRsaKey* key, const uint8_t* importPin, int32_t importPinLength,
                        uint16_t* directory);
int32_t mvkGenKeyPair(TokenContext* context, int32_t bits, uint32_t exponent, uint16_t* directory);
// PKCS#1 v1.5 signature (the card pads) of `input`; *signatureLength is the capacity in, the length out.
int32_t mvkExecSign(TokenContext* context, uint32_t directory, const uint8_t* input, int32_t inputLength,
                    uint8_t* signature, int32_t* signatureLength);
// Deactivates the directory (its second-authentication PIN, when given, set back to the empty PIN first).
// A directory already deactivated: 0, nothing sent.
int32_t mvkDelRsaPrvKey(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length);

// ---- format of the companion applet (mvk_token.cpp, MorvekFromat) ----
// The companion part of a token format, in the stages the main format interleaves with its own:
// begin (channel and PIN 0001 verified with its current value), the change of 0001, and the objects of
// Common Criteria mode. `mvkFormatToken` runs the stages in order.
struct FormatRequest;
struct MvkFormatState {
  const FormatRequest* request;
  int32_t adminVerified;  // 0001 took its current value
  int32_t changeAdmin;    // the new value differs from the current one
  int32_t defaultAdmin;   // the new value is the configured default
  uint8_t current[16];
  uint8_t next[16];
};
int32_t mvkFormatBegin(TokenContext* context, const FormatRequest* request, MvkFormatState* state);
int32_t mvkFormatChangeAdmin(TokenContext* context, MvkFormatState* state);
int32_t mvkFormatFinish(TokenContext* context, MvkFormatState* state);
void mvkFormatEnd(MvkFormatState* state);
int32_t mvkFormatToken(TokenContext* context, const FormatRequest* request);
