// Main applet: administration commands under the administration MAC (applet key change, format, erase).
#include <cstring>

#include "applet/kvj.h"
#include "applet/kvj_internal.h"
#include "tool/tool.h"

// Builds and sends three card commands whose last TLV is an administration MAC: replacing the
// 48-byte applet key, formatting, and erasing files. Each entry point logs its arguments, checks
// them and fills a KvjApdu, which then goes through kvjAdminMac and kvjTransmit in that order,
// because the MAC covers the data gathered before it. Format and erase share one helper that takes
// the caller's key or the library default; the key change needs the old key itself. Every result
// leaves through call.leave.
int32_t kvj_CHANGE_APPLET_KEY(TokenContext* context, const uint8_t* oldKey, const uint8_t* newKey,
                              const uint8_t* iv, const uint8_t* challenge) {
  KvjCall call("kvj_CHANGE_APPLET_KEY");
  if (oldKey) logSecureBuffer(call.log, "oldKey", oldKey, 48);
  if (newKey) logSecureBuffer(call.log, "newKey", newKey, 48);
  if (iv) logSecureBuffer(call.log, "iv", iv, 8);
  if (challenge) logSecureBuffer(call.log, "challenge", challenge, 8);
  call.execute();
  if (!context || !oldKey || !newKey || !iv || !challenge) return call.leave(RC_BAD_ARGUMENT);
  uint8_t encrypted[48];
  int32_t encryptedLength = sizeof encrypted;
  // The 48-byte old key is used as two halves: bytes 0-23 key the MAC below, bytes 24-47 encrypt
  // the new key here. 48 is a multiple of the 8-byte DES block, so without padding the ciphertext
  // is 48 bytes too.
  int32_t rc = kvjDes3Cbc(KV_CRYPTO_ENCRYPT, oldKey + 24, iv, newKey, 48, KV_PAD_NONE, encrypted, &encryptedLength);
  if (rc == 0 && encryptedLength != 48) rc = RC_GENERAL;
  if (rc) {
    kvZeroMemory(encrypted, sizeof encrypted);
    return call.leave(RC_GENERAL);
  }
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x10, 0x00, 0x00, 0);
  apduAppendTlv(&apdu, 0x10, encrypted, 48);
  kvZeroMemory(encrypted, sizeof encrypted);
  apduAppendTlv(&apdu, 0x22, iv, 8);
  rc = kvjAdminMac(&apdu, oldKey, challenge);
  if (rc == 0) rc = kvjTransmit(context, nullptr, &apdu);
  return call.leave(rc);
}

// The caller's MAC key, else the library's default one (RC_NOT_FOUND while unset).
static int32_t macKeyOf(const uint8_t* key, uint8_t out[24]) {
  if (key) {
    std::memcpy(out, key, 24);
    return 0;
  }
  return kvjGetDefaultAdminKey(out);
}

// Appends the administration MAC under the caller's key or the default one, and sends the command.
static int32_t sendUnderAdminMac(KvjCall& call, TokenContext* context, KvjApdu* apdu, const uint8_t* key,
                                 const uint8_t* challenge) {
  uint8_t macKey[24];
  int32_t rc = macKeyOf(key, macKey);
  if (rc == 0) rc = kvjAdminMac(apdu, macKey, challenge);
  // The local key copy is wiped before the exchange, whether or not the MAC worked.
  kvZeroMemory(macKey, sizeof macKey);
  if (rc == 0) rc = kvjTransmit(context, nullptr, apdu);
  return call.leave(rc);
}

int32_t kvj_FORMAT(TokenContext* context, const uint8_t* ac, const uint8_t* key, const uint8_t* challenge) {
  KvjCall call("kvj_FORMAT");
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (key) logSecureBuffer(call.log, "key", key, 24);
  if (challenge) logSecureBuffer(call.log, "challenge", challenge, 8);
  call.execute();
  // A null key passes this check, as it selects the default key; with none set the call ends in
  // RC_NOT_FOUND and nothing is sent.
  if (!context || !ac || !challenge) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x02, 0x00, 0x00, 0);
  apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  return sendUnderAdminMac(call, context, &apdu, key, challenge);
}

int32_t kvj_ERASE_FILES(TokenContext* context, const uint8_t* key, const uint8_t* challenge) {
  KvjCall call("kvj_ERASE_FILES");
  if (key) logSecureBuffer(call.log, "key", key, 24);
  if (challenge) logSecureBuffer(call.log, "challenge", challenge, 8);
  call.execute();
  if (!context || !challenge) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x05, 0x00, 0x00, 0);
  return sendUnderAdminMac(call, context, &apdu, key, challenge);
}
