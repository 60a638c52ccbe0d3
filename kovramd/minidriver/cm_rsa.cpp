// Containers and keys: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include <cstring>

#include "kovra/kvcrypto.h"
#include "minidriver/cm_internal.h"
#include "minidriver/cm_keyblob.h"
#include "pkcs11/capi.h"
#include "pkcs11/object.h"

int32_t cmReadContainerName(PkcsObject* key, uint8_t buffer[256], int32_t* length) {
  *length = 0;
  AttrNode node;
  attrInit(&node, KVCKA_CAPI_KEY_CONTAINER);
  node.value = buffer;
  node.length = 256;
  int32_t rc = obGetOneAttribute(key, &node, KVCKA_CAPI_KEY_CONTAINER);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK && (node.length < 0 || node.length > 256)) rc = CKR_BUFFER_TOO_SMALL;
  if (rc == CKR_OK) *length = node.length;
  node.value = nullptr;
  attrClear(&node);
  return rc;
}

int32_t cmReadDefaultContainerName(PkcsToken* token, uint8_t buffer[256], int32_t* length) {
  *length = 0;
  PkcsObject* defaults = findPkcsFeatureObject(token, KVCKH_DEFAULT_CONTAINERS);
  if (defaults == nullptr) return RC_GENERAL;
  AttrTemplate t;
  tmplInit(&t);
  AttrNode* node = nullptr;
  int32_t rc = tmplAdd(&t, KVCKA_CAPI_DEFAULT_KC, &node);
  if (rc == CKR_OK) {
    node->value = buffer;
    node->length = 256;
    rc = capiReadAttributes(defaults, &t);
    if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
    if (rc == CKR_OK && (node->length < 0 || node->length > 256)) rc = CKR_BUFFER_TOO_SMALL;
    if (rc == CKR_OK) *length = node->length;
    node->value = nullptr;
    node->length = 0;
  }
  tmplFree(&t);
  return rc;
}

int32_t cmSetDefaultContainer(PkcsToken* token, PkcsObject* key) {
  PkcsObject* defaults = findPkcsFeatureObject(token, KVCKH_DEFAULT_CONTAINERS);
  if (defaults == nullptr) return 0;
  uint8_t name[256];
  int32_t length = 0;
  if (key != nullptr) {
    int32_t rc = 0;
    if (obReadUlong(key, CKA_KEY_TYPE, &rc) != CKK_RSA || rc != CKR_OK) return rc;
    rc = cmReadContainerName(key, name, &length);
    if (rc != 0) return rc;
  }
  AttrTemplate t;
  tmplInit(&t);
  int32_t rc = CKR_OK;
  for (uint32_t type : {KVCKA_CAPI_DEFAULT_KC, KVCKA_CAPI_ENROLL_KC, KVCKA_CAPI_AUX_KC})
    if (rc == CKR_OK) rc = tmplAddBytesRef(&t, type, name, length, nullptr);
  if (rc == CKR_OK) rc = capiUpdateDefaultContainers(defaults, &t);
  tmplFree(&t);
  return rc;
}

int32_t cmMakeKeyId(char out[16]) {
  uint8_t random[8];
  const int32_t rc = kvCryptoRandomGenerate(nullptr, random, sizeof random);
  if (rc == 0) cmKeyIdFromBytes(random, out);
  return rc;
}

// Filled in with the container creation and removal.
void cmDropOrphanKeys(PkcsToken*, int32_t, int32_t) {}

DWORD WINAPI CardDeleteContainer(PCARD_DATA card, BYTE, DWORD) {
  return cmPendingEntry(card, "CardDeleteContainer", "cmRsa");
}
DWORD WINAPI CardCreateContainer(PCARD_DATA card, BYTE index, DWORD flags, DWORD keySpec, DWORD keySize,
                                 PBYTE keyData) {
  return CardCreateContainerEx(card, index, flags, keySpec, keySize, keyData, ROLE_USER);
}
DWORD WINAPI CardCreateContainerEx(PCARD_DATA card, BYTE index, DWORD flags, DWORD keySpec, DWORD keySize,
                                   PBYTE keyData, PIN_ID pinId) {
  CmCall call(card, "CardCreateContainerEx", "cmRSA");
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (flags != CARD_CREATE_CONTAINER_KEY_GEN && flags != CARD_CREATE_CONTAINER_KEY_IMPORT)
      return SCARD_E_INVALID_PARAMETER;
    if (keySpec == AT_ECDSA_P521 || keySpec == AT_ECDHE_P521) return SCARD_E_UNSUPPORTED_FEATURE;
    if (pinId != ROLE_USER) return SCARD_E_INVALID_PARAMETER;
    if (keySpec == AT_ECDSA_P256 || keySpec == AT_ECDSA_P384 || keySpec == AT_ECDHE_P256 ||
        keySpec == AT_ECDHE_P384)
      return cmCreateContainerEcc(token, index, flags, keySpec, keySize, keyData);
    // RSA keys follow with their creation.
    return SCARD_E_UNSUPPORTED_FEATURE;
  });
}
int32_t cmRsaPublicKeyBlob(CARD_DATA* card, PkcsObject* key, int32_t kind, BYTE** blob, DWORD* length) {
  *blob = nullptr;
  *length = 0;
  uint32_t bits = 0, exponent = 0;
  int32_t rc = cmReadModulusBits(key, &bits);
  if (rc != 0) return rc;
  if (bits == 0 || bits > CM_RSA_MAX_BITS) return CKR_DEVICE_ERROR;
  const size_t size = cmRsaPublicBlobSize(bits);
  auto* out = static_cast<BYTE*>(cmCspAlloc(card, size));
  if (out == nullptr) return RC_NO_MEMORY;
  uint8_t modulus[CM_RSA_MAX_BITS / 8];
  int32_t modulusLength = static_cast<int32_t>(bits / 8);
  rc = cmReadModulus(key, modulus, &modulusLength);
  if (rc == 0) rc = cmReadPublicExponent(key, &exponent);
  if (rc == 0) {
    uint8_t e[4];
    const size_t eLength = cmUintToMinimalBigEndian(exponent, e);
    rc = cmRsaPublicBlob(kind == 1 ? CALG_RSA_SIGN : CALG_RSA_KEYX, bits, modulus,
                         static_cast<size_t>(modulusLength), e, eLength, out, size);
    if (rc == RC_BAD_DATA) rc = CKR_DEVICE_ERROR;
  }
  if (rc != 0) {
    cmCspFree(card, out);
    return rc;
  }
  *blob = out;
  *length = static_cast<DWORD>(size);
  return 0;
}

int32_t cmContainerPublicKeyBlob(CARD_DATA* card, PkcsToken* token, int32_t kind, int32_t index, BYTE** blob,
                                 DWORD* length) {
  *blob = nullptr;
  *length = 0;
  PkcsObject* key = nullptr;
  int32_t rc = cmFindContainerKey(token, index, kind, &key);
  if (rc != 0) return rc;
  int32_t typeRc = 0;
  const uint32_t type = obReadUlong(key, CKA_KEY_TYPE, &typeRc);
  if (typeRc != CKR_OK) return typeRc;
  return type == CKK_EC ? cmEcPublicKeyBlob(card, key, kind, blob, length)
                        : cmRsaPublicKeyBlob(card, key, kind, blob, length);
}

int32_t cmGetContainerPublicKeys(CARD_DATA* card, PkcsToken* token, int32_t index, CONTAINER_INFO* info) {
  info->cbKeyExPublicKey = info->cbSigPublicKey = 0;
  info->pbKeyExPublicKey = info->pbSigPublicKey = nullptr;
  // Absent: no key of the kind in the map, or a curve without a blob form; anything else ends the step.
  auto absent = [](int32_t rc) { return rc == SCARD_E_NO_KEY_CONTAINER || rc == RC_NOT_SUPPORTED; };
  int32_t rc = cmContainerPublicKeyBlob(card, token, 0, index, &info->pbKeyExPublicKey, &info->cbKeyExPublicKey);
  if (rc == 0 || absent(rc))
    rc = [&] {
      const int32_t sig = cmContainerPublicKeyBlob(card, token, 1, index, &info->pbSigPublicKey,
                                                   &info->cbSigPublicKey);
      return absent(sig) ? 0 : sig;
    }();
  if (rc == 0 && info->pbKeyExPublicKey == nullptr && info->pbSigPublicKey == nullptr)
    rc = SCARD_E_NO_KEY_CONTAINER;
  if (rc != 0) cmFreeContainerPublicKeys(card, info);
  return rc;
}

void cmFreeContainerPublicKeys(CARD_DATA* card, CONTAINER_INFO* info) {
  if (info->pbKeyExPublicKey != nullptr) cmCspFree(card, info->pbKeyExPublicKey);
  if (info->pbSigPublicKey != nullptr) cmCspFree(card, info->pbSigPublicKey);
  info->cbKeyExPublicKey = info->cbSigPublicKey = 0;
  info->pbKeyExPublicKey = info->pbSigPublicKey = nullptr;
}

DWORD WINAPI CardGetContainerInfo(PCARD_DATA card, BYTE index, DWORD flags, PCONTAINER_INFO info) {
  CmCall call(card, "CardGetContainerInfo", "cmRSA");
  logNumber(call.log, "bContainerIndex", index);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || flags != 0 || info == nullptr || !cmWritable(info, sizeof *info))
      return SCARD_E_INVALID_PARAMETER;
    if (info->dwVersion >= 2) return RC_REVISION_MISMATCH;
    logNumber(call.log, "pContainerInfo->dwVersion", info->dwVersion);
    int32_t rc = cmRefreshTokenState(token);
    if (rc == 0) rc = cmGetContainerPublicKeys(card, token, index, info);
    if (rc != 0) return rc;
    logNumber(call.log, "pContainerInfo->cbSigPublicKey", info->cbSigPublicKey);
    logNumber(call.log, "pContainerInfo->cbKeyExPublicKey", info->cbKeyExPublicKey);
    return 0;
  });
}
DWORD WINAPI CardQueryKeySizes(PCARD_DATA card, DWORD, DWORD, PCARD_KEY_SIZES) {
  return cmPendingEntry(card, "CardQueryKeySizes", "cmRsa");
}
DWORD WINAPI CardSignData(PCARD_DATA card, PCARD_SIGNING_INFO info) {
  CmCall call(card, "CardSignData", "cmRSA");
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || info == nullptr || !cmWritable(info, 56) ||
        !cmWritable(info->pbData, info->cbData))
      return SCARD_E_INVALID_PARAMETER;
    const DWORD spec = info->dwKeySpec;
    if (spec == AT_ECDSA_P256 || spec == AT_ECDSA_P384 || spec == AT_ECDHE_P256 || spec == AT_ECDHE_P384)
      return cmSignDataEcc(card, token, info);
    // RSA signatures follow with the key operations.
    return SCARD_E_UNSUPPORTED_FEATURE;
  });
}
DWORD WINAPI CardRSADecrypt(PCARD_DATA card, PCARD_RSA_DECRYPT_INFO) {
  return cmPendingEntry(card, "CardRSADecrypt", "cmRsa");
}
