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
int32_t format5ExecECDSA(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- logins and PIN files ----
namespace {
int32_t exists(TokenContext* context, Format5PathId id) {
  CardFileInfo info{};
  const int32_t rc = cardfs_getInfo(context, format5Path(id), &info);
  if (rc == RC_OK) return 1;
  if (rc == RC_NOT_FOUND) return 0;
  return rc < 0 ? rc : RC_GENERAL;
}
}  // namespace

int32_t format5UserPinExists(TokenContext* context) { return exists(context, F5P_USER_PIN_INFO); }
int32_t format5SoPinExists(TokenContext* context) { return exists(context, F5P_SO_PIN_INFO); }
int32_t format5AnyPinExists(TokenContext* context) {
  const int32_t user = format5UserPinExists(context);
  if (user != 0) return user;
  return format5SoPinExists(context);
}

int32_t format5EnsureUserLogin(TokenContext* context) {
  if (context->userLoggedIn) return CKR_OK;
  const int32_t user = format5UserPinExists(context);
  if (user == 0) return CKR_OK;
  return user == 1 ? CKR_USER_NOT_LOGGED_IN : user;
}

int32_t format5EnsureSoLogin(TokenContext* context) {
  return context->adminLoggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

int32_t format5GetRetry(TokenContext* context, int32_t admin, int32_t maximum) {
  const int32_t present = admin ? format5SoPinExists(context) : format5UserPinExists(context);
  if (present == 0) return -1;
  if (present != 1) return 0;
  CardPath path{};
  cardPathCopy(&path, format5Path(admin ? F5P_ROOT : F5P_TOKEN_DF));
  CardObjectInfo info{};
  if (cardfs_getObjInfo(context, &path, admin ? 0x21 : 0x11, &info) != RC_OK) return 0;
  return maximum ? info.retryMax : info.retry;
}

int32_t format5GetUserPinAge(TokenContext*) { return 0; }

// ---- certificates, RSA and EC keys: records only ----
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
int32_t format5CreateEccPrvKey(TokenContext*, AttrTemplate*, uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5ReadEccPrvKeyAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  if (node->type == CKA_PRIVATE) {
    attrSetUlong(node, 1);
    return CKR_OK;
  }
  return readRecordAttr(context, id, node);
}
int32_t format5DelEccPrvKey(TokenContext*, uint16_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t format5GarbageCollection_EccPrvKey(TokenContext*, uint16_t, int32_t, int32_t* bytes) {
  return noCollection(bytes);
}
