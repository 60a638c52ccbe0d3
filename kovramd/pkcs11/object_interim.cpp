// Interim bodies of the answerers that the card-module layer provides; each is deleted
// when its routine is built.
#include "pkcs11/object.h"

PkcsObject* cmGetPinPolicyObject(PkcsToken* token) { return findPkcsFeatureObject(token, KVCKH_PIN_POLICY); }

uint32_t cmGetPinPolicyValue(PkcsToken* token, uint32_t type) {
  PkcsObject* policy = cmGetPinPolicyObject(token);
  return policy != nullptr ? obGetAttributeUlong(policy, type) : 0;
}
