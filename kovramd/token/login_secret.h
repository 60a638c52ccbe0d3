// Login objects and the secrets kept after a login: the key set of one role (current or alternate), the
// layout of the role's cached secret, the PKCS#12 identifier of each PIN object, and the cached
// second-authentication secret of one key.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tool/tool.h"

struct TokenContext;

// Offsets of the PIN objects within a key set (the set's base plus these).
enum : uint8_t {
  LK_OBJ_LOGIN = 0x11,     // challenge-response login key
  LK_OBJ_CMD_ENC = 0x12,   // command encryption
  LK_OBJ_CMD_MAC = 0x13,   // command MAC
  LK_OBJ_RESP_DEC = 0x14,  // response decryption
  LK_OBJ_RESP_MAC = 0x15,  // response MAC
};
// Bases of the four key sets.
enum : uint8_t { LK_BASE_USER = 0x00, LK_BASE_USER_ALT = 0x09, LK_BASE_ADMIN = 0x10, LK_BASE_ADMIN_ALT = 0x19 };

// The PKCS#12 identifier byte that derives the key of PIN object offset 0x11-0x15 on a secure token
// (user login key: 0; its login key on other tokens is identifier 3, kvjPkcs12IdOfObject(0x13)).
uint8_t kvjPkcs12IdOfObject(uint8_t offset);

// The cached secret of a role: the keys of objects 0x11-0x15 in object order, then the companion PIN block.
enum : int32_t {
  LS_KEY_LENGTH = 24,
  LS_OFF_LOGIN = 0,
  LS_OFF_CMD_ENC = 24,
  LS_OFF_CMD_MAC = 48,
  LS_OFF_RESP_DEC = 72,
  LS_OFF_RESP_MAC = 96,
  LS_OFF_PIN_BLOCK = 120,
  LS_PIN_BLOCK_LENGTH = 16,
  LS_LENGTH_PLAIN = 24,
  LS_LENGTH_SECURE = 120,
  LS_LENGTH_CC = 136,
};
inline int32_t loginSecretOffset(uint8_t offset) { return (offset - LK_OBJ_LOGIN) * LS_KEY_LENGTH; }

// One role's key set (current or alternate) for the length of one call; wiped when the call ends.
struct Format5LoginKey {
  TokenContext* context;
  int32_t alternate;
  int32_t admin;
  int32_t secure;
  int32_t cc;
  int32_t rsm;            // format time only: the user's login object takes the RSM conditions
  uint8_t base;           // LK_BASE_*
  CardPath df;            // 6666/5000 (user) or 6666 (administrator)
  CardPath pinInfo;       // the role's PIN-information file
  int32_t saltOffset;     // 0 current set, 20 alternate set
  uint8_t salt[20];
  uint8_t keys[5][24];    // objects base + 0x11 .. base + 0x15, in object order
  uint8_t pinBlock[16];   // CC mode
  int32_t hasKeys;
};
inline uint8_t loginKeyObject(const Format5LoginKey* key, uint8_t offset) {
  return static_cast<uint8_t>(key->base + offset);
}
inline uint8_t* loginKeyOf(Format5LoginKey* key, uint8_t offset) { return key->keys[offset - LK_OBJ_LOGIN]; }
inline const uint8_t* loginKeyOf(const Format5LoginKey* key, uint8_t offset) {
  return key->keys[offset - LK_OBJ_LOGIN];
}
// The length of the role's secret for the key set's mode (24, 120 or 136).
int32_t loginSecretLength(const Format5LoginKey* key);
// The plain secret of a key set into `out` (LS_LENGTH_CC bytes); its length.
int32_t loginSecretBuild(const Format5LoginKey* key, uint8_t out[LS_LENGTH_CC]);
// Copies a secret of `length` bytes into the key set's keys: 0, or RC_BAD_DATA for a length that does
// not fit the key set's mode.
int32_t loginSecretApply(Format5LoginKey* key, const uint8_t* secret, int32_t length);
void loginKeyWipe(Format5LoginKey* key);
void secretWipe(void* data, size_t length);

// ---- the second-authentication secret: one record, for one key of one applet ----
enum : uint8_t { SA_APPLET_MAIN = 1, SA_APPLET_COMPANION = 2 };
// Replaces the cached secret with the record (applet, object or directory id, secret).
int32_t secondAuthStore(TokenContext* context, uint8_t applet, uint16_t id, const uint8_t* secret, int32_t length);
// The secret for this applet and id into `out` (capacity *length in, length out): 0, 0x101 when none is
// cached or it belongs to another key or applet, 0x150 when it does not fit.
int32_t secondAuthLoad(TokenContext* context, uint8_t applet, uint16_t id, uint8_t* out, int32_t* length);
void secondAuthDrop(TokenContext* context);
