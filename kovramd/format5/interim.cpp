// Interim bodies of on-card format routines that a later layer provides; each is deleted when its
// routine is built.
#include "format5/format5.h"
#include "pkcs11/ckdefs.h"

bool format5RsaKeyOnSecondApplet(TokenContext*, uint32_t) { return false; }
int32_t format5ExecRsaRaw(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
int32_t format5ExecECDSA(TokenContext*, uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
