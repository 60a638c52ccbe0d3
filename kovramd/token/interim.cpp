// Interim bodies of the token layer's routines that later layers provide; each is deleted when its
// routine is built. Primitives answer RC_NOT_SUPPORTED, counts -1, predicates false.
#include "applet/kvj.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "tool/rc.h"

int32_t mvkOpSelect(TokenContext*, const uint16_t*, int32_t, CardFileInfo*) { return RC_NOT_SUPPORTED; }
int32_t mvkOpDeleteFile(TokenContext*, uint16_t) { return RC_NOT_SUPPORTED; }
int32_t mvkOpRead(TokenContext*, int32_t, uint8_t*, int32_t) { return RC_NOT_SUPPORTED; }
int32_t mvkOpWrite(TokenContext*, int32_t, const uint8_t*, int32_t) { return RC_NOT_SUPPORTED; }
int32_t mvkOpCreateFile(TokenContext*, uint8_t, uint16_t, int32_t, const uint8_t*) { return RC_NOT_SUPPORTED; }
int32_t mvkOpReadPublicKey(TokenContext*, uint8_t, KvjRsaKeyInfo*) { return RC_NOT_SUPPORTED; }
int32_t mvkGetKeyInfo(TokenContext*, uint32_t, KeyInfo*) { return RC_NOT_SUPPORTED; }
int32_t mvkCountKeyDirs(TokenContext*, int32_t) { return -1; }
int32_t mvkGetUnlockCount(TokenContext*, int32_t) { return -1; }
int32_t mvkGetRetryCount(TokenContext*, const CardPath*, int32_t) { return -1; }

int32_t kvjReadRsaKeyInfo(TokenContext*, uint32_t, KvjRsaKeyInfo*) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t kvjExecRsaPkcs1Sign(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
int32_t kvjExecRsaPkcs1Decrypt(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
int32_t kvjExecRsaSignHashInit(TokenContext*, uint32_t, uint32_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
int32_t kvjExecRsaSignHashUpdate(TokenContext*, uint32_t, uint32_t, const uint8_t*, int32_t) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
int32_t kvjExecRsaSignHashFinal(TokenContext*, uint32_t, uint32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
