// Interim bodies of on-card format routines that a later layer provides; each is deleted when its
// routine is built.
#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "tool/tool.h"

bool format5RsaKeyOnSecondApplet(TokenContext*, uint32_t) { return false; }
int32_t format5ExecRsaRaw(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- certificates and RSA keys: records only ----
namespace {
int32_t readRecordAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  return format5ReadAttr(context, id, node);
}
int32_t noCollection(int32_t* bytes) {
  if (bytes) *bytes = 0;
  return CKR_OK;
}
}  // namespace

int32_t format5CreateCert(TokenContext*, AttrTemplate*, uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5ReadCertAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  return readRecordAttr(context, id, node);
}
int32_t format5WriteCert(TokenContext* context, uint16_t id, AttrTemplate* tmpl) {
  return format5WriteRegular(context, id, tmpl);
}
int32_t format5DelCert(TokenContext*, uint16_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5GetSize_Cert(TokenContext* context, uint16_t id, int32_t* size) {
  return format5GetSize_Regular(context, id, size);
}
int32_t format5GarbageCollection_Cert(TokenContext*, uint16_t, int32_t, int32_t* bytes) { return noCollection(bytes); }
int32_t format5CreateRsaPrvKey(TokenContext*, AttrTemplate*, uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5ReadRsaPrvKeyAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  if (node->type == CKA_PRIVATE) {
    attrSetUlong(node, 1);
    return CKR_OK;
  }
  return readRecordAttr(context, id, node);
}
int32_t format5WriteRsaObject(TokenContext* context, uint16_t id, AttrTemplate* tmpl) {
  return format5WriteRegular(context, id, tmpl);
}
int32_t format5DelRsaPrvKey(TokenContext*, uint16_t, const uint8_t*, int32_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5GetSize_RsaPrvKey(TokenContext* context, uint16_t id, int32_t* size) {
  return format5GetSize_Regular(context, id, size);
}
int32_t format5GarbageCollection_RsaPrvKey(TokenContext*, uint16_t, int32_t, int32_t* bytes) {
  return noCollection(bytes);
}
int32_t format5GarbageCollection_SecKeySensitive(TokenContext*, uint16_t, int32_t, int32_t* bytes) {
  return noCollection(bytes);
}
