// Interim bodies of the answerers that the certificate and card-module layers provide; each is deleted
// when its routine is built.
#include "pkcs11/object.h"

#include <cstring>
#include <vector>

#include "crypto/der.h"
#include "kovra/kvcrypto.h"

int32_t certDeriveAttributes(PkcsObject* object, AttrTemplate* tmpl) { return obReadEngineAttributes(object, tmpl); }

int32_t capiReadProxyAttributes(PkcsObject*, AttrTemplate* tmpl) {
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->done) continue;
    switch (n->type) {
      case CKA_CLASS: attrSetUlong(n, CKO_HW_FEATURE); break;
      case CKA_HW_FEATURE_TYPE: attrSetUlong(n, KVCKH_DEFAULT_CONTAINERS); break;
      case KVCKA_CAPI_DEFAULT_KC: case KVCKA_CAPI_ENROLL_KC: case KVCKA_CAPI_AUX_KC: case KVCKA_CNG_DEFAULT_KC:
        attrSetBytes(n, nullptr, 0);
        break;
      default: attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID); break;
    }
  }
  return CKR_OK;
}

int32_t cmFixPinPolicyTemplate(PkcsObject* object, AttrTemplate* tmpl) { return obReadEngineAttributes(object, tmpl); }

int32_t cmReadPinPolicyFromProps(PkcsObject*, AttrTemplate* tmpl) {
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->done) continue;
    switch (n->type) {
      case CKA_CLASS: attrSetUlong(n, CKO_HW_FEATURE); break;
      case CKA_HW_FEATURE_TYPE: attrSetUlong(n, KVCKH_PIN_POLICY); break;
      case CKA_PRIVATE: case CKA_MODIFIABLE: case KVCKA_PIN_PROXY: attrSetUlong(n, 0); break;
      case KVCKA_PIN_POLICY_TYPE: attrSetUlong(n, 1); break;
      case KVCKA_PIN_MIN_LEN: attrSetUlong(n, 4); break;
      case KVCKA_PIN_MIN_AGE: case KVCKA_PIN_MAX_AGE: case KVCKA_PIN_WARN_PERIOD: case KVCKA_PIN_HISTORY_SIZE:
      case KVCKA_PIN_MIX_CHARS: case KVCKA_PIN_MAX_REPEATED: case KVCKA_PIN_NUMBERS: case KVCKA_PIN_SPECIAL:
      case KVCKA_PIN_UPPER_CASE: case KVCKA_PIN_LOWER_CASE: case KVCKA_PIN_MAX_LEN: case KVCKA_OWNER:
        attrSetUlong(n, 0);
        break;
      case KVCKA_PIN_MIX_LEVEL: attrSetUlong(n, 0); break;
      default: attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID); break;
    }
  }
  return CKR_OK;
}

PkcsObject* cmGetPinPolicyObject(PkcsToken* token) { return findPkcsFeatureObject(token, KVCKH_PIN_POLICY); }

uint32_t cmGetPinPolicyValue(PkcsToken* token, uint32_t type) {
  PkcsObject* policy = cmGetPinPolicyObject(token);
  return policy != nullptr ? obGetAttributeUlong(policy, type) : 0;
}

// ---- default containers and certificate matching ----
int32_t capiReadAttributes(PkcsObject* object, AttrTemplate* tmpl) { return obReadEngineAttributes(object, tmpl); }

int32_t capiUpdateDefaultContainers(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || object->featureType != 0) return CKR_FUNCTION_NOT_SUPPORTED;
  return obWriteEngineObject(object, tmpl);
}

namespace {
// A bytes attribute of an object into a new buffer (toolFree); 0 or the failure.
int32_t readBytes(PkcsObject* object, uint32_t type, std::vector<uint8_t>* out) {
  AttrNode node;
  attrInit(&node, type);
  int32_t rc = obGetAttributeAlloc(object, &node, type);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK && node.length > 0) {
    const auto* p = static_cast<const uint8_t*>(node.value);
    out->assign(p, p + node.length);
  }
  attrClear(&node);
  return rc;
}
}  // namespace

PkcsObject* capiFindCertForKey(PkcsObject* key) {
  if (key == nullptr || key->token == nullptr) return nullptr;
  PkcsToken* token = key->token;
  int32_t rc = 0;
  const uint32_t keyType = obReadUlong(key, CKA_KEY_TYPE, &rc);
  if (rc != CKR_OK) return nullptr;
  std::vector<uint8_t> modulus, params, point;
  const char* curve = nullptr;
  size_t coord = 0;
  const uint8_t* keyX = nullptr;
  if (keyType != CKK_EC) {
    if (readBytes(key, CKA_MODULUS, &modulus) != CKR_OK || modulus.empty()) return nullptr;
  } else {
    if (readBytes(key, CKA_EC_PARAMS, &params) != CKR_OK || readBytes(key, CKA_EC_POINT, &point) != CKR_OK)
      return nullptr;
    curve = ecCurveFromParams(params.data(), params.size());
    if (curve == nullptr) return nullptr;
    coord = static_cast<size_t>(kvEccGetByteSize(curve));
    keyX = ecPointRaw(point.data(), point.size(), coord);
    if (keyX == nullptr) return nullptr;
  }
  AttrTemplate search;
  tmplInit(&search);
  ToolListNode found;
  listInit(&found);
  rc = tmplAddUlong(&search, CKA_TOKEN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CLASS, CKO_CERTIFICATE, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CERTIFICATE_TYPE, CKC_X_509, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CERTIFICATE_CATEGORY, 0, nullptr);
  if (rc == CKR_OK) rc = obFind(token, &search, &found);
  PkcsObject* best = nullptr;
  int64_t bestTime = 0;
  for (ToolListNode* n = found.next; rc == CKR_OK && n != &found; n = n->next) {
    const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value));
    PkcsObject* cert = obFindByHandle(token, handle);
    std::vector<uint8_t> value;
    if (cert == nullptr || readBytes(cert, CKA_VALUE, &value) != CKR_OK || value.empty()) continue;
    int64_t notBefore = 0;
    if (!x509GetNotBefore(value.data(), value.size(), &notBefore)) continue;
    bool match = false;
    if (keyType != CKK_EC) {
      const uint8_t* m = nullptr;
      size_t mLength = 0;
      match = x509GetRsaModulus(value.data(), value.size(), &m, &mLength) != 0 &&
              toolBigEndianEqual(m, static_cast<int>(mLength), modulus.data(), static_cast<int>(modulus.size()));
    } else {
      const char* certCurve = nullptr;
      const uint8_t* certPoint = nullptr;
      match = x509GetEcPublicKey(value.data(), value.size(), &certCurve, &certPoint) != 0 && certCurve != nullptr &&
              std::strcmp(certCurve, curve) == 0 && certPoint != nullptr && std::memcmp(certPoint, keyX, coord) == 0;
    }
    if (match && (best == nullptr || notBefore > bestTime)) {
      best = cert;
      bestTime = notBefore;
    }
  }
  listFreeAll(&found);
  tmplFree(&search);
  return best;
}
