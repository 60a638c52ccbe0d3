// Companion-applet token layer: the applet primitives for companion paths (first identifier FFFF, dropped
// on the way to the card) and the companion facts that the main applet's token layer reports.
#pragma once
#include <cstdint>

#include "applet/kvj.h"
#include "token/cardfs.h"
#include "token/token_context.h"

struct KeyInfo;

// Applet primitives; each returns 0 or a result code.
int32_t mvkOpSelect(TokenContext* context, const uint16_t* path, int32_t count, CardFileInfo* info);
int32_t mvkOpDeleteFile(TokenContext* context, uint16_t id);
int32_t mvkOpRead(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length);
int32_t mvkOpWrite(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length);
int32_t mvkOpCreateFile(TokenContext* context, uint8_t kind, uint16_t id, int32_t size, const uint8_t* ac);
int32_t mvkOpReadPublicKey(TokenContext* context, uint8_t id, KvjRsaKeyInfo* info);

// RSA key information of the companion applet's keys (RSA only, else 0x70).
int32_t mvkGetKeyInfo(TokenContext* context, uint32_t reserved, KeyInfo* info);
// How many key directories of that size exist in an unbroken run; -1 when they cannot be counted.
int32_t mvkCountKeyDirs(TokenContext* context, int32_t bits);
// Unlocks left (or allowed, when maximal) of the user PIN; -1 when the count is 0 or unreadable.
int32_t mvkGetUnlockCount(TokenContext* context, int32_t maximal);
// Tries left (or allowed, when maximal) of a PIN object (FFFF/0002 the PUK, FFFF/0006 the key-import PIN),
// from its cached file information; 0 when it cannot be read.
int32_t mvkGetRetryCount(TokenContext* context, const CardPath* path, int32_t maximal);

// ---- PIN operations (interim bodies in token/interim.cpp until the companion token layer is built) ----
// The PIN padded with 0xFF to 16 bytes; the caller keeps `length` at most 16.
void mvkPadPin16(const uint8_t* pin, int32_t length, uint8_t out[16]);
int32_t mvkSetUserPin(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin,
                      int32_t newLength);
int32_t mvkUnlockUserPin(TokenContext* context, const uint8_t* puk, int32_t pukLength, const uint8_t* pinBlock);
int32_t mvkFixupPUK(TokenContext* context, const uint8_t* adminBlock);
int32_t mvkLogin2ndAuthPin(TokenContext* context, uint32_t directory, const uint8_t* pin, int32_t length);

// ---- format of the companion applet (MorvekFromat) ----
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
// One reserved key directory: the directory, its RSA key object 0005 of `bits`, with `secondAuth` the
// second-authentication PIN 0021 (the empty PIN), then deactivated (free).
int32_t mvkCreateKeyDir(TokenContext* context, uint16_t directory, int32_t bits, int32_t secondAuth,
                        int32_t defaultAdmin);
int32_t mvkFormatToken(TokenContext* context, const FormatRequest* request);
