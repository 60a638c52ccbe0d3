// Containers and keys: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include <cstring>

#include "minidriver/cm_internal.h"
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

DWORD WINAPI CardDeleteContainer(PCARD_DATA card, BYTE, DWORD) {
  return cmPendingEntry(card, "CardDeleteContainer", "cmRsa");
}
DWORD WINAPI CardCreateContainer(PCARD_DATA card, BYTE, DWORD, DWORD, DWORD, PBYTE) {
  return cmPendingEntry(card, "CardCreateContainer", "cmRsa");
}
DWORD WINAPI CardCreateContainerEx(PCARD_DATA card, BYTE, DWORD, DWORD, DWORD, PBYTE, PIN_ID) {
  return cmPendingEntry(card, "CardCreateContainerEx", "cmRsa");
}
DWORD WINAPI CardGetContainerInfo(PCARD_DATA card, BYTE, DWORD, PCONTAINER_INFO) {
  return cmPendingEntry(card, "CardGetContainerInfo", "cmRsa");
}
DWORD WINAPI CardQueryKeySizes(PCARD_DATA card, DWORD, DWORD, PCARD_KEY_SIZES) {
  return cmPendingEntry(card, "CardQueryKeySizes", "cmRsa");
}
DWORD WINAPI CardSignData(PCARD_DATA card, PCARD_SIGNING_INFO) {
  return cmPendingEntry(card, "CardSignData", "cmRsa");
}
DWORD WINAPI CardRSADecrypt(PCARD_DATA card, PCARD_RSA_DECRYPT_INFO) {
  return cmPendingEntry(card, "CardRSADecrypt", "cmRsa");
}
