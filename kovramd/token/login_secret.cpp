// Login objects' secrets: the cached layout and the second-authentication record.
#include "token/login_secret.h"

#include <cstring>
#include <strings.h>

#include "pkcs11/ckdefs.h"
#include "token/token_context.h"
#include "tool/protmem.h"

// Converts login key sets to and from a flat secret, and keeps one second-authentication secret in
// a protected buffer of the context. loginSecretLength fixes the layout that loginSecretBuild
// writes and loginSecretApply accepts. secondAuthStore puts applet and id before its secret so
// that secondAuthLoad can refuse it to another key. The PKCS#12 identifiers do not follow object
// order: 0x13 gives 3, 0x14 gives 2, and an unknown offset gives 0xFF.
uint8_t kvjPkcs12IdOfObject(uint8_t offset) {
  switch (offset) {
    case LK_OBJ_LOGIN: return 0;
    case LK_OBJ_CMD_ENC: return 1;
    case LK_OBJ_CMD_MAC: return 3;
    case LK_OBJ_RESP_DEC: return 2;
    case LK_OBJ_RESP_MAC: return 4;
    default: return 0xFF;
  }
}

// explicit_bzero is used because a plain memset of a dying buffer may be optimized away.
void secretWipe(void* data, size_t length) {
  if (data && length) explicit_bzero(data, length);
}

// cc counts only together with secure; without secure the length is 24 whatever cc says.
int32_t loginSecretLength(const Format5LoginKey* key) {
  if (!key->secure) return LS_LENGTH_PLAIN;
  return key->cc ? LS_LENGTH_CC : LS_LENGTH_SECURE;
}

int32_t loginSecretBuild(const Format5LoginKey* key, uint8_t out[LS_LENGTH_CC]) {
  const int32_t length = loginSecretLength(key);
  // In CC mode the 136 bytes are 120 of keys plus the PIN block, so the key copy must stop at 120.
  const int32_t keyBytes = length >= LS_LENGTH_SECURE ? LS_LENGTH_SECURE : LS_LENGTH_PLAIN;
  std::memcpy(out, key->keys, static_cast<size_t>(keyBytes));
  if (length == LS_LENGTH_CC) std::memcpy(out + LS_OFF_PIN_BLOCK, key->pinBlock, LS_PIN_BLOCK_LENGTH);
  return length;
}

int32_t loginSecretApply(Format5LoginKey* key, const uint8_t* secret, int32_t length) {
  // The length must match exactly; on a mismatch neither the keys nor hasKeys change.
  if (!secret || length != loginSecretLength(key)) return RC_BAD_DATA;
  const int32_t keyBytes = length >= LS_LENGTH_SECURE ? LS_LENGTH_SECURE : LS_LENGTH_PLAIN;
  std::memcpy(key->keys, secret, static_cast<size_t>(keyBytes));
  if (length == LS_LENGTH_CC) std::memcpy(key->pinBlock, secret + LS_OFF_PIN_BLOCK, LS_PIN_BLOCK_LENGTH);
  key->hasKeys = 1;
  return RC_OK;
}

void loginKeyWipe(Format5LoginKey* key) {
  if (key) secretWipe(key, sizeof *key);
}

// Record: applet (1), id (2, big-endian), length (1), secret.
namespace {
constexpr int32_t kSaHeader = 4;
// Also keeps the length within the record's single length byte.
constexpr int32_t kSaMax = 64;
}  // namespace

int32_t secondAuthStore(TokenContext* context, uint8_t applet, uint16_t id, const uint8_t* secret, int32_t length) {
  if (!context || !secret || length <= 0 || length > kSaMax) return RC_BAD_ARGUMENT;
  // Bad arguments leave the old secret in place; from here on, a failure leaves none.
  secondAuthDrop(context);
  uint8_t record[kSaHeader + kSaMax];
  record[0] = applet;
  record[1] = static_cast<uint8_t>(id >> 8);
  record[2] = static_cast<uint8_t>(id);
  record[3] = static_cast<uint8_t>(length);
  std::memcpy(record + kSaHeader, secret, static_cast<size_t>(length));
  const int32_t rc = pbCreateFrom(record, kSaHeader + length, &context->secondAuthSecret);
  secretWipe(record, sizeof record);
  if (rc != RC_OK) context->secondAuthSecret = nullptr;
  return rc;
}

int32_t secondAuthLoad(TokenContext* context, uint8_t applet, uint16_t id, uint8_t* out, int32_t* length) {
  if (!context || !out || !length) return RC_BAD_ARGUMENT;
  if (!context->secondAuthSecret) return CKR_USER_NOT_LOGGED_IN;
  uint8_t record[kSaHeader + kSaMax + PB_EXTRA];
  int32_t have = sizeof record;
  int32_t rc = pbRead(context->secondAuthSecret, record, &have);
  if (rc == RC_OK) {
    // A 24-byte secret makes a 28-byte record, so its length byte must equal 28 - 4.
    if (have < kSaHeader || record[0] != applet || ((record[1] << 8) | record[2]) != id ||
        record[3] != have - kSaHeader) {
      rc = CKR_USER_NOT_LOGGED_IN;
    } else if (record[3] > *length) {
      *length = record[3];
      rc = CKR_BUFFER_TOO_SMALL;
    } else {
      *length = record[3];
      std::memcpy(out, record + kSaHeader, record[3]);
    }
  }
  secretWipe(record, sizeof record);
  return rc;
}

void secondAuthDrop(TokenContext* context) {
  if (!context) return;
  if (context->secondAuthSecret) pbFree(context->secondAuthSecret);
  context->secondAuthSecret = nullptr;
}
