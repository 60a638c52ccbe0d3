// Interim bodies of the answerers that the card-module layer provides; each is deleted
// when its routine is built.
#include "pkcs11/object.h"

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
