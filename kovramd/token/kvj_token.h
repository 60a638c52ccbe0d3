// Main-applet token layer: the token operations of the main applet (the routines of kvjTokenOps and
// kvjAppletOps), the readers of the token's own data and identity, and the PIN and RSA-key routines that
// the operations call. Every routine takes the token's context first.
#pragma once
#include <cstdint>

#include "applet/kvj.h"
#include "token/cardfs.h"
#include "token/token_ops.h"

struct AttrNode;
struct KvRsaKey;

// ---- applet primitives (kvjAppletOps) ----------------------------------------------------------------
int32_t kvjOpMapObjectKind(int32_t kind);
int32_t kvjOpSelect(TokenContext* context, const uint16_t* path, int32_t count, CardFileInfo* info);
int32_t kvjOpDirectory(TokenContext* context, uint16_t** list, int32_t* count);
int32_t kvjOpDeleteFile(TokenContext* context, uint16_t id);
int32_t kvjOpCreateFile(TokenContext* context, uint8_t type, uint16_t id, int32_t size, const uint8_t* ac,
                        const uint8_t* sm, const uint8_t* data);
int32_t kvjOpResize(TokenContext* context, int32_t size);
int32_t kvjOpRead(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length, uint8_t type);
int32_t kvjOpWrite(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length, uint8_t type);
int32_t kvjOpAdminFile(TokenContext* context, uint8_t type, const uint8_t* ac);
int32_t kvjOpGetData(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length);
int32_t kvjOpGetConfigBlock(TokenContext* context, uint8_t* buffer, int32_t* length);
int32_t kvjOpGetPinInfo(TokenContext* context, uint8_t id, CardObjectInfo* info);
int32_t kvjOpAdminObject(TokenContext* context, uint8_t id, const uint8_t* ac);
int32_t kvjOpGetRsaKeyInfo(TokenContext* context, uint8_t id, KvjRsaKeyInfo* info);
int32_t kvjOpDeleteObject(TokenContext* context, uint8_t id);
int32_t kvjOpGetChallenge(TokenContext* context, uint8_t* buffer, int32_t length);
int32_t kvjOpExternalAuthenticate(TokenContext* context, uint8_t id, const uint8_t* data, int32_t length);
// A path whose length is above 0 and whose first identifier is FFFF.
bool kvjIsCompanionPath(const uint16_t* path, int32_t count);
// A login ended in this process (a flag was cleared): content cached under it is dropped.
void kvjLoginEnded(TokenContext* context);

// ---- token operations (kvjTokenOps) -----------------------------------------------------------------
// The eight 14-byte ATRs of the token.
extern const uint8_t kKvjAtrs[8][14];
uint32_t kvjMatchAtr(const uint8_t* atr, int32_t length);
uint32_t kvjInit(TokenContext* context);
uint32_t kvjFinal(TokenContext* context);
uint32_t kvjLock(TokenContext* context);
uint32_t kvjUnlock(TokenContext* context);
uint32_t kvjCheckValidFormat(TokenContext* context);
uint32_t kvjGetSN(TokenContext* context, char* serial);
int32_t kvjGetVolatileData(TokenContext* context, uint8_t* data);
int32_t kvjPutVolatileData(TokenContext* context, const uint8_t* data);
// The TokenOps forms of the two (slots 14 and 15).
uint32_t kvjGetVolatileDataOp(TokenContext* context, uint8_t* data);
uint32_t kvjPutVolatileDataOp(TokenContext* context, const uint8_t* data);
uint32_t kvjGetTokenTotalMem(TokenContext* context, uint32_t* bytes);
uint32_t kvjGetTokenFreeMem(TokenContext* context, uint32_t* bytes);
uint32_t kvjGetKeyInfo(TokenContext* context, uint32_t handle, KeyInfo* info);
uint32_t kvjSignInit(TokenContext* context, uint32_t handle, uint32_t mechanism);
uint32_t kvjSignUpdate(TokenContext* context, uint32_t handle, uint32_t mechanism, const uint8_t* data,
                       int32_t length);
uint32_t kvjSignFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, const uint8_t* data,
                      int32_t length, uint8_t* out, int32_t* outLength);
uint32_t kvjCryptFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, int32_t encrypt,
                       const uint8_t* data, int32_t length, uint8_t* out, int32_t* outLength);
uint32_t kvjUnwrapKey(TokenContext* context);
uint32_t kvjLogout(TokenContext* context);
uint32_t kvjRsa2ndAuthLogout(TokenContext* context);
// Installed by kvjInit as the context's versionReader: applet version and OS release.
void kvjReadVersions(TokenContext* context, uint16_t* appletVersion, uint16_t* osRelease);

// ---- token data (GET DATA values through the public cache, configuration and capability blocks) -----
// 1 when GET DATA 0x11 gave at least 4 bytes (major, minor; revision big-endian), else 0.
int32_t getAppletVersion(TokenContext* context, uint8_t* version, uint16_t* revision);
uint16_t kvjGetAppletMajorMinor(TokenContext* context);  // major low byte, minor high byte; 0 unreadable
uint16_t kvjGetAppletRevision(TokenContext* context);
bool kvjIsApplet18(TokenContext* context);
bool kvjIsNotApplet18(TokenContext* context);
uint16_t kvjGetOsRelease(TokenContext* context);  // item 13 of 2 bytes, first byte low; else 0
bool kvjIsRsa2048Supported(TokenContext* context);
bool kvjSupportsPkcs1Keys(TokenContext* context);
bool kvjIsFormatted(TokenContext* context);
// A capability-block item (applet 1.1 revision 26 and later): 0 with its length (and value when a buffer
// is given; its capacity is *length on entry), 0x150 when it does not fit, 0x30 when absent.
int32_t kvjGetCapabilityTag(TokenContext* context, uint8_t tag, uint8_t* buffer, int32_t* length);
bool kvjIsEccSupported(TokenContext* context);
int32_t kvjGetEcKeySize(TokenContext* context);  // 521, 384, 256 or 0
uint32_t ctxGetAppletFlags(TokenContext* context);
bool ctxAppletFlagsSet(TokenContext* context);
bool ctxAppletFlag2(TokenContext* context);
bool ctxIsJavaCard(const TokenContext* context);
bool kvjHasFeatureMap(TokenContext* context);
bool kvjHasFeature(TokenContext* context, int32_t bit);
bool kvjIsHmacSha1Supported(TokenContext* context);
bool kvjHasDrive(TokenContext* context);
bool kvjHasCompanion(TokenContext* context);
// The FIPS certification text into 260 bytes, without terminator; its length, 0 for none.
int32_t kvjGetFipsText(TokenContext* context, char* out);
bool kvjIsFipsSupported(TokenContext* context);
int32_t kvjGetFipsLevel(TokenContext* context);
bool kvjIsHmacSha1Enabled(TokenContext* context);
bool kvjIsCcMode(TokenContext* context);
// The same with the read's result: a token without the file is not in CC mode; a card that cannot be
// read is its failure.
int32_t kvjReadCcMode(TokenContext* context, bool* on);
bool kvjIsRsmMode(TokenContext* context);
void tokenGetHwVersion(TokenContext* context, uint8_t out[4]);
int32_t tokenGetCaseModel(TokenContext* context);
// Texts and bytes: the length (with the terminating zero for texts); written only when given a buffer.
int32_t tokenGetProductName(TokenContext* context, char* out);
int32_t tokenGetTokenId(TokenContext* context, uint8_t* out);
int32_t tokenGetColor(TokenContext* context);
void tokenGetProductionDate(TokenContext* context, uint8_t out[8]);
bool tokenHasMassStorage(TokenContext* context);
bool tokenHasLcd(TokenContext* context);
uint32_t cardGenerateRandom(TokenContext* context, uint8_t* buffer, int32_t length);
// The card module's two freshness counters, each plus one: 0, or the read's failure with both 0.
int32_t cardReadInitCounters(TokenContext* context, uint16_t counters[2]);
// The token-information object of the on-card format through the table's slots 40 and 38; 0 for none.
uint32_t cardFindTokenObject(TokenContext* context, const TokenOps* ops);
// A 32-bit value for a format template: the template's, an inherited or configured setting, the object's
// (slot 38), or the default; the chosen value is stored in the template.
uint32_t cardGetTemplateUlong(TokenContext* context, const TokenOps* ops, int32_t inheritSettings, int32_t rsmOff,
                              AttrTemplate* tmpl, uint32_t attribute, uint32_t handle, const char* setting,
                              uint32_t fallback);
// One query of the token-information object into an attribute node; problems are marked on the node.
int32_t kvjReadTokenObjAttr(TokenContext* context, AttrNode* node);
// The attributes of the first rows (class, texts, dates, flags); 1 when answered, 0 when not one of them.
int32_t cardReadTokenObjAttr(TokenContext* context, AttrNode* node);

// ---- PIN objects and RSA keys ---------------------------------------------------------------------
// GET DATA 0x20 sent directly: 1 in *user when 0x11 is verified on the card, in *admin for 0x21.
int32_t kvjGetPinPresence(TokenContext* context, int32_t* user, int32_t* admin);
uint32_t kvjGetPinPresenceOp(TokenContext* context, int32_t* user, int32_t* admin);
// Ends the user's login on the main applet (0x54 while the user is verified on the companion applet).
int32_t format5LogoutUserOnly(TokenContext* context);
int32_t kvjLogoutAdminOnly(TokenContext* context);
struct Format5LoginKey;
// A role's PIN objects in the current DF (the role's DF), at format time.
int32_t kvjCreatePinObjects(const Format5LoginKey* key, int32_t retryCounter);
// Object 0x32 of the current DF (a key's object DF) with a 24-byte key.
int32_t kvjCreate2ndAuthKey(TokenContext* context, const uint8_t* key);
// Writes a key set into its objects, under the secure messaging of `other` on secure tokens; with
// `randomise` only a fresh random login key is written.
int32_t kvjWritePinSecrets(Format5LoginKey* key, const Format5LoginKey* other, int32_t randomise);
void kvjSmKeysFromPin(const Format5LoginKey* key, KvjSmKeys* out);
// The user's session key set from the cached user secret: both MACs, encryption and decryption when
// asked; 0x101 without a secret holding secure-messaging keys.
int32_t kvjGetSessionSmKeysEx(TokenContext* context, int32_t reserved, int32_t encrypt, int32_t decrypt,
                              KvjSmKeys* out);
int32_t kvjGetSessionSmKeys(TokenContext* context, int32_t encrypt, int32_t decrypt, KvjSmKeys* out);
int32_t kvjGetPinRetry(TokenContext* context, int32_t admin, uint8_t* out);
int32_t kvjGetPinRetryMax(TokenContext* context, int32_t admin, uint8_t* out);
// Unblocks the user's current objects (the current DF is 6666/5000) with the key set's keys.
int32_t kvjUnblockUserPin(const Format5LoginKey* key, int32_t retryCounter, const uint8_t* puk, int32_t pukLength);
// The same; with `companionFirst` 0 the companion applet is left to the caller, who unblocks it once the
// main applet's step is done (an administrator session that cannot be taken up again after the companion
// applet's selection: the response login).
int32_t kvjUnblockUserPinEx(const Format5LoginKey* key, int32_t retryCounter, const uint8_t* puk, int32_t pukLength,
                            int32_t companionFirst);
int32_t kvjReadRsaKeyInfo(TokenContext* context, uint32_t handle, KvjRsaKeyInfo* info);
// The key's companion-applet directory and device-key reference (private attributes of its record); 0
// for none or when they cannot be read.
uint32_t kvjGetSecondAppletKeyRef(TokenContext* context, uint32_t handle);
uint32_t kvjGetDevKeyRef(TokenContext* context, uint32_t handle);
// The key's DF (a DF of size 0 with these conditions; a secure token adds its descriptor).
int32_t kvjCreateKeyFile(TokenContext* context, const CardPath* path, const uint8_t* ac, int32_t secureImport);
// Key object 0x31 in the current DF (the key's DF).
int32_t kvjGenRsaKeyPair(TokenContext* context, uint8_t owner, int32_t alwaysAuthenticate, const KvjRsaKeyInfo* info);
// `prepared`: a secure import (two big-endian lengths, then six commands), or null.
int32_t kvjImportRsaPrvKey(TokenContext* context, uint8_t owner, int32_t alwaysAuthenticate, KvRsaKey* key,
                           KvjRsaKeyInfo* info, const uint8_t* prepared, int32_t preparedLength);
int32_t kvjPrepareRsaKey(TokenContext* context, uint32_t handle, int32_t check, int32_t* keyLength,
                         int32_t* secureMessaging, KvjSmKeys* keys, uint32_t* devRef);
int32_t kvjExecRsaRaw(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                      int32_t* outLength);
// The usage counter of the key's information, 0 when it cannot be read.
int32_t kvjGetRsaUsageCounter(TokenContext* context, uint32_t handle);
int32_t kvjSetRsaUsageCounter(TokenContext* context, uint32_t handle, uint16_t value);
int32_t kvjReadRsaPrvKeyAttr(TokenContext* context, uint32_t handle, AttrNode* node);
struct AttrTemplate;
void kvjRsaKeyCapsFromTemplate(KvjRsaKeyInfo* out, const AttrTemplate* tmpl, int32_t pkcs1, int32_t unwrap,
                               int32_t pkcs1WithUnwrap);
// Private-key operations of a main-applet RSA key; *outLength is the caller's capacity in, the length out.
int32_t kvjExecRsaPkcs1Sign(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength,
                            uint8_t* out, int32_t* outLength);
int32_t kvjExecRsaPkcs1Decrypt(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength,
                               uint8_t* out, int32_t* outLength);
int32_t kvjExecRsaSignHashInit(TokenContext* context, uint32_t handle, uint32_t mechanism);
int32_t kvjExecRsaSignHashUpdate(TokenContext* context, uint32_t handle, uint32_t mechanism,
                                 const uint8_t* data, int32_t length);
int32_t kvjExecRsaSignHashFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, uint8_t* out,
                                int32_t* outLength);
