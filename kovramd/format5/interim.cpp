// Interim bodies of on-card format routines that a later layer provides; each is deleted when its
// routine is built.
#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "tool/tool.h"

int32_t format5ExecECDSA(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- EC keys: records only ----
int32_t format5CreateEccPrvKey(TokenContext*, AttrTemplate*, uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5ReadEccPrvKeyAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  if (node->type == CKA_PRIVATE) {
    attrSetUlong(node, 1);
    return CKR_OK;
  }
  return format5ReadAttr(context, id, node);
}
int32_t format5DelEccPrvKey(TokenContext*, uint16_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5GarbageCollection_EccPrvKey(TokenContext*, uint16_t, int32_t, int32_t* bytes) {
  if (bytes) *bytes = 0;
  return CKR_OK;
}
