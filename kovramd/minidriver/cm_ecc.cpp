// EC keys and agreements: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include "crypto/der.h"
#include "crypto/ecc.h"
#include "minidriver/cm_internal.h"
#include "minidriver/cm_keyblob.h"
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

int32_t cmEcPublicKeyBlob(CARD_DATA* card, PkcsObject* key, int32_t kind, BYTE** blob, DWORD* length) {
  *blob = nullptr;
  *length = 0;
  uint8_t params[64], point[152];
  AttrNode nodes[2];
  attrInit(&nodes[0], CKA_EC_PARAMS);
  attrInit(&nodes[1], CKA_EC_POINT);
  nodes[0].value = params;
  nodes[0].length = sizeof params;
  nodes[1].value = point;
  nodes[1].length = sizeof point;
  int32_t rc = obGetOneAttribute(key, &nodes[0], CKA_EC_PARAMS);
  if (rc == CKR_OK && nodes[0].error != 0) rc = static_cast<int32_t>(nodes[0].error);
  if (rc == CKR_OK) rc = obGetOneAttribute(key, &nodes[1], CKA_EC_POINT);
  if (rc == CKR_OK && nodes[1].error != 0) rc = static_cast<int32_t>(nodes[1].error);
  const CmEcCurve* curve = nullptr;
  if (rc == CKR_OK) {
    const char* oid = ecCurveFromParams(params, static_cast<size_t>(nodes[0].length));
    curve = cmEcCurveByOid(oid);
    // A curve without a blob form (unknown, or not one of the two) leaves the container without this key.
    if (curve == nullptr) rc = RC_NOT_SUPPORTED;
  }
  BYTE* out = nullptr;
  if (rc == CKR_OK) {
    const size_t size = cmEcPublicBlobSize(curve);
    out = static_cast<BYTE*>(cmCspAlloc(card, size));
    if (out == nullptr) rc = RC_NO_MEMORY;
    size_t written = 0;
    if (rc == CKR_OK) {
      rc = cmEcPublicBlobFromAttributes(params, static_cast<size_t>(nodes[0].length), point,
                                        static_cast<size_t>(nodes[1].length), kind, out, size, &written);
      if (rc == RC_BAD_DATA) rc = CKR_DEVICE_ERROR;
    }
    if (rc == CKR_OK) {
      *blob = out;
      *length = static_cast<DWORD>(written);
    } else if (out != nullptr) {
      cmCspFree(card, out);
    }
  }
  for (AttrNode& n : nodes) {
    n.value = nullptr;
    attrClear(&n);
  }
  return rc;
}

int32_t cmCreateContainerEcc(PkcsToken*, int32_t, DWORD, DWORD, DWORD, const BYTE*) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t cmSignDataEcc(CARD_DATA*, PkcsToken*, CARD_SIGNING_INFO*) { return SCARD_E_UNSUPPORTED_FEATURE; }

DWORD WINAPI CardConstructDHAgreement(PCARD_DATA card, PCARD_DH_AGREEMENT_INFO) {
  return cmPendingEntry(card, "CardConstructDHAgreement", "cmEcc");
}
DWORD WINAPI CardDeriveKey(PCARD_DATA card, PCARD_DERIVE_KEY) {
  return cmPendingEntry(card, "CardDeriveKey", "cmEcc");
}
DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA card, BYTE, DWORD) {
  return cmPendingEntry(card, "CardDestroyDHAgreement", "cmEcc");
}
