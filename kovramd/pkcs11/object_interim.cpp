// Interim bodies of the answerers that the certificate and card-module layers provide; each is deleted
// when its routine is built.
#include "pkcs11/object.h"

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

PkcsObject* cmGetPinPolicyObject(PkcsToken* token) { return findPkcsFeatureObject(token, KVCKH_PIN_POLICY); }

uint32_t cmGetPinPolicyValue(PkcsToken* token, uint32_t type) {
  PkcsObject* policy = cmGetPinPolicyObject(token);
  return policy != nullptr ? obGetAttributeUlong(policy, type) : 0;
}
