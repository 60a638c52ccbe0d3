// Main-applet token layer: the token operations of the main applet (the routines of kvjTokenOps and
// kvjAppletOps), the readers of the token's own data and identity, and the PIN and RSA-key routines that
// the operations call. Every routine takes the token's context first.
#pragma once
#include <cstdint>

#include "applet/kvj.h"
#include "token/cardfs.h"
#include "token/token_ops.h"

struct AttrNode;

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

// ---- PIN objects and RSA keys ---------------------------------------------------------------------
// GET DATA 0x20 sent directly: 1 in *user when 0x11 is verified on the card, in *admin for 0x21.
int32_t kvjGetPinPresence(TokenContext* context, int32_t* user, int32_t* admin);
uint32_t kvjGetPinPresenceOp(TokenContext* context, int32_t* user, int32_t* admin);
// Ends the user's login on the main applet (0x54 while the user is verified on the companion applet).
int32_t format5LogoutUserOnly(TokenContext* context);
int32_t kvjLogoutAdminOnly(TokenContext* context);
int32_t kvjReadRsaKeyInfo(TokenContext* context, uint32_t handle, KvjRsaKeyInfo* info);
int32_t kvjExecRsaPkcs1Sign(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength,
                            uint8_t* out, int32_t outCapacity);
int32_t kvjExecRsaPkcs1Decrypt(TokenContext* context, uint32_t handle, const uint8_t* in, uint8_t* out,
                               int32_t* outLength);
int32_t kvjExecRsaSignHashInit(TokenContext* context, uint32_t handle, uint32_t mechanism);
int32_t kvjExecRsaSignHashUpdate(TokenContext* context, uint32_t handle, uint32_t mechanism,
                                 const uint8_t* data, int32_t length);
int32_t kvjExecRsaSignHashFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, uint8_t* out,
                                int32_t outCapacity);
