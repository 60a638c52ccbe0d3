// EC keys and agreements: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include "crypto/der.h"
#include "crypto/ecc.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/object.h"

int32_t cmReadKeyCurve(PkcsObject* key, const char** curve) {
  *curve = nullptr;
  uint8_t params[64];
  AttrNode node;
  attrInit(&node, CKA_EC_PARAMS);
  node.value = params;
  node.length = sizeof params;
  int32_t rc = obGetOneAttribute(key, &node, CKA_EC_PARAMS);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK) {
    const char* known = node.length > 0 && node.length <= static_cast<int32_t>(sizeof params)
                            ? ecCurveFromParams(params, static_cast<size_t>(node.length))
                            : nullptr;
    if (known == nullptr) rc = CKR_DEVICE_ERROR;
    else *curve = known;
  }
  node.value = nullptr;
  attrClear(&node);
  return rc;
}

int32_t cmReadKeyBits(PkcsObject* key, uint32_t* bits) {
  *bits = 0;
  const char* curve = nullptr;
  int32_t rc = cmReadKeyCurve(key, &curve);
  if (rc != 0) return rc;
  const int32_t n = eccCurveBits(curve);
  if (n <= 0) return CKR_DEVICE_ERROR;
  *bits = static_cast<uint32_t>(n);
  return 0;
}

DWORD WINAPI CardConstructDHAgreement(PCARD_DATA card, PCARD_DH_AGREEMENT_INFO) {
  return cmPendingEntry(card, "CardConstructDHAgreement", "cmEcc");
}
DWORD WINAPI CardDeriveKey(PCARD_DATA card, PCARD_DERIVE_KEY) {
  return cmPendingEntry(card, "CardDeriveKey", "cmEcc");
}
DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA card, BYTE, DWORD) {
  return cmPendingEntry(card, "CardDestroyDHAgreement", "cmEcc");
}
