// Main applet: the exchange (kvjTransmit, secure messaging, status words, response TLVs, administration
// MAC, performance reports) and one routine per command of the applet. Every routine takes the token's
// context first and returns 0, an internal code (tool/rc.h) or a PC/SC code passed up from the driver.
#pragma once
#include <cstddef>
#include <cstdint>

#include "applet/apdu.h"
#include "token/token_context.h"

// A0 00 00 03 12 02 02
extern const uint8_t kKvjAid[7];

// Secure-messaging key set (built by the token layer from a PIN or key object).
struct KvjSmKeys {
  uint8_t encKey[24];      // encrypts command data
  uint8_t decKey[24];      // decrypts response data
  uint8_t cmdMacKey[24];   // MAC of commands
  uint8_t respMacKey[24];  // MAC of responses
  int32_t encryptCommand;
  int32_t decryptResponse;
  int32_t macCommand;
  int32_t macResponse;
};

// Filled by SELECT FILE; each field is written only when its response TLV is present.
struct KvjFileInfo {
  uint8_t type;
  uint16_t id;
  uint16_t size;
  uint8_t ac[8];
};

// Filled by GET TEST OBJECT INFO.
struct KvjPinInfo {
  uint8_t id;
  uint8_t granted;
  uint8_t retry;
  uint8_t retryMax;  // low nibble of the card's retry byte
  uint8_t ac[8];     // preset to FF
};

// RSA key information (272 bytes, the layout the public cache keeps).
struct KvjRsaKeyInfo {
  uint32_t bits;
  uint8_t pkcs1;
  uint8_t noRaw;
  uint8_t noDecrypt;
  uint8_t hwUnwrap;
  int32_t usageCounter;
  uint32_t E;
  uint8_t N[256];
};
static_assert(sizeof(KvjRsaKeyInfo) == 272, "KvjRsaKeyInfo layout");
static_assert(offsetof(KvjRsaKeyInfo, pkcs1) == 4 && offsetof(KvjRsaKeyInfo, noRaw) == 5 &&
                  offsetof(KvjRsaKeyInfo, noDecrypt) == 6 && offsetof(KvjRsaKeyInfo, hwUnwrap) == 7 &&
                  offsetof(KvjRsaKeyInfo, usageCounter) == 8 && offsetof(KvjRsaKeyInfo, E) == 12 &&
                  offsetof(KvjRsaKeyInfo, N) == 16,
              "KvjRsaKeyInfo offsets (the public cache keeps the record as it stands)");

// ---- exchange ------------------------------------------------------------------------------------
int32_t kvjTransmit(TokenContext* context, const KvjSmKeys* smKeys, KvjApdu* apdu);
int32_t kvjMapStatusWord(uint16_t sw);
// 1 and the value's place when the response holds the tag (of `requiredLength` bytes when that is not 0;
// a TLV of another length ends the search), else 0.
int32_t kvjApduFindTag(const KvjApdu* apdu, uint8_t tag, int32_t requiredLength, const uint8_t** value,
                       int32_t* length);
int32_t kvjSmWrapCommand(TokenContext* context, const KvjSmKeys* keys, KvjApdu* apdu);
int32_t kvjSmUnwrapResponse(TokenContext* context, const KvjSmKeys* keys, KvjApdu* apdu);
int32_t kvjAdminMac(KvjApdu* apdu, const uint8_t macKey[24], const uint8_t challenge[8]);
void kvjReportPerformance(TokenContext* context, uint32_t kind, uint32_t mechanism, uint32_t keyType, uint32_t bits,
                          int64_t startTick, int32_t flag);

// The library's default administration MAC key (bytes 0-23 of the administration key of a token whose key
// was never changed), used by FORMAT and ERASE FILES without a key. RC_NOT_FOUND while it is unset.
int32_t kvjGetDefaultAdminKey(uint8_t out[24]);
// Sets (24 bytes) or clears (null) it; the copy is wiped when replaced.
void kvjSetDefaultAdminKey(const uint8_t* key);

// Sent lengths of access conditions (without trailing FF, at least 1) and SM descriptors (without
// trailing 00, at least 1); 0 for none.
int32_t kvjAcLength(const uint8_t* ac);
int32_t kvjSmDescLength(const uint8_t* sm);

// ---- selection, data, logins ---------------------------------------------------------------------
int32_t kvj_SELECT_APPLET(TokenContext* context);
int32_t kvj_GET_DATA(TokenContext* context, uint8_t mode, uint8_t* data, int32_t* length);
int32_t kvj_GET_VOLATILE_DATA(TokenContext* context, uint8_t* data, int32_t* length);
int32_t kvj_PUT_VOLATILE_DATA(TokenContext* context, const uint8_t* data);
int32_t kvj_GET_CHALLENGE(TokenContext* context, int32_t forSM, uint8_t* data, int32_t length);
int32_t kvj_EXTERNAL_AUTHENTICATE(TokenContext* context, uint8_t id, const uint8_t* data, int32_t length);
int32_t kvj_VERIFY_PIN(TokenContext* context, const uint8_t* pin, int32_t length);
int32_t kvj_RESET_SECURITY(TokenContext* context, uint8_t id);
int32_t kvj_SEND_RAW_APDU(TokenContext* context, const uint8_t* data, int32_t length);

// ---- files ---------------------------------------------------------------------------------------
int32_t kvj_SELECT_FILE(TokenContext* context, const uint16_t* path, int32_t count, KvjFileInfo* info);
int32_t kvj_CREATE_FILE(TokenContext* context, uint8_t type, uint16_t id, uint16_t fileSize, const uint8_t* ac,
                        const uint8_t* sm, const uint8_t* data, int32_t dataLength);
int32_t kvj_DELETE_FILE(TokenContext* context, uint16_t id);
int32_t kvj_WIPE(TokenContext* context);
int32_t kvj_READ_BINARY(TokenContext* context, uint16_t offset, uint8_t* data, int32_t length);
int32_t kvj_READ(TokenContext* context, int32_t offset, uint8_t* data, int32_t length);
int32_t kvj_UPDATE_BINARY(TokenContext* context, uint16_t offset, const uint8_t* data, int32_t length);
int32_t kvj_WRITE(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length);
int32_t kvj_RESIZE_BINARY(TokenContext* context, uint16_t fileSize);
// The caller frees *list (toolFree); none and 0 on failure.
int32_t kvj_DIRECTORY(TokenContext* context, uint16_t** list, int32_t* count);
int32_t kvj_ADMIN_FILE(TokenContext* context, const uint8_t* ac);

// ---- objects -------------------------------------------------------------------------------------
int32_t kvj_DELETE_OBJECT(TokenContext* context, uint8_t id);
int32_t kvj_ADMIN_OBJECT(TokenContext* context, uint8_t id, const uint8_t* ac, const uint8_t* sm);
int32_t kvj_CREATE_MAC3_TEST(TokenContext* context, const KvjSmKeys* smKeys, uint8_t id, const uint8_t* ac,
                             const uint8_t* sm, int32_t retryCounter, uint16_t araCounter, const uint8_t* key);
int32_t kvj_CREATE_PIN(TokenContext* context, const uint8_t* ac, const uint8_t* pin, int32_t length);
int32_t kvj_CREATE_SM_OBJECT(TokenContext* context, uint8_t id, int32_t alg, int32_t in, const uint8_t* ac,
                             const uint8_t* sm, const uint8_t* key);
int32_t kvj_CREATE_LOGICAL_TEST(TokenContext* context, const uint8_t* ac, const uint8_t* data);
int32_t kvj_SET_USAGE_COUNTER(TokenContext* context, uint16_t value);
int32_t kvj_SET_OBJECT_DATA(TokenContext* context, const KvjSmKeys* smKeys, uint8_t id, uint8_t tag,
                            const uint8_t* data, int32_t length);
int32_t kvj_UNBLOCK_OBJECT(TokenContext* context, uint8_t id, const uint8_t* data);
int32_t kvj_GET_RSA_KEY_INFO(TokenContext* context, uint8_t id, int32_t* b2048, int32_t* pkcs1, int32_t* noRaw,
                             int32_t* noDecrypt, int32_t* hwUnwrap, int32_t* usageCounter);
int32_t kvj_GET_SECRET_KEY_INFO(TokenContext* context, int32_t* alg, int32_t* size);
int32_t kvj_GET_TEST_OBJECT_INFO(TokenContext* context, uint8_t id, KvjPinInfo* info);

// ---- RSA -----------------------------------------------------------------------------------------
int32_t kvj_RSA_EXEC_RAW(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen, const uint8_t* in,
                         uint8_t* out);
int32_t kvj_RSA_EXEC_PKCS1_SIGN(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen,
                                const uint8_t* in, int32_t inLength, uint8_t* out);
int32_t kvj_RSA_EXEC_PKCS1_DECRYPT(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen,
                                   const uint8_t* in, uint8_t* out, int32_t* outLength);
int32_t kvj_RSA_SIGN_INIT(TokenContext* context, const KvjSmKeys* smKeys, int32_t sha256);
int32_t kvj_RSA_SIGN_UPDATE(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* data, int32_t length);
int32_t kvj_RSA_SIGN_FINAL(TokenContext* context, const KvjSmKeys* smKeys, int32_t keyLen, uint8_t* out);
// The modulus goes to the start of a 256-byte buffer.
int32_t kvj_EXPORT_PUB_KEY(TokenContext* context, uint8_t id, int32_t extended, uint32_t* exponent,
                           uint8_t* modulus);
int32_t kvj_GEN_RSA_KEY_PAIR(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                             const KvjRsaKeyInfo* info);
int32_t kvj_CREATE_RSA_KEY(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                           uint32_t ee, const KvjRsaKeyInfo* info);

// ---- EC ------------------------------------------------------------------------------------------
int32_t kvj_CREATE_ECC_KEY(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                           const uint16_t* curvePath, int32_t count, const uint8_t* privateValue, int32_t n,
                           const uint8_t* q, int32_t noDerive);
int32_t kvj_GEN_ECC_KEY_PAIR(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* ac, const uint8_t* sm,
                             int32_t bits, const uint16_t* curvePath, int32_t count, int32_t noDerive);
int32_t kvj_EXPORT_ECC_PUB_KEY(TokenContext* context, uint8_t* out, int32_t* length);
int32_t kvj_ECDSA(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* in, int32_t inLen, uint8_t* out,
                  int32_t outLen);
int32_t kvj_ECDH(TokenContext* context, const KvjSmKeys* smKeys, const uint8_t* in, int32_t inLen, uint8_t* out,
                 int32_t outLen);

// ---- administration ------------------------------------------------------------------------------
int32_t kvj_CHANGE_APPLET_KEY(TokenContext* context, const uint8_t* oldKey, const uint8_t* newKey,
                              const uint8_t* iv, const uint8_t* challenge);
int32_t kvj_FORMAT(TokenContext* context, const uint8_t* ac, const uint8_t* key, const uint8_t* challenge);
int32_t kvj_ERASE_FILES(TokenContext* context, const uint8_t* key, const uint8_t* challenge);
