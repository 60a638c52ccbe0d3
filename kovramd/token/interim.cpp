// Interim bodies of the token layer's routines that later layers provide; each is deleted when its
// routine is built. Primitives answer RC_NOT_SUPPORTED, counts -1, predicates false.
#include "applet/kvj.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "tool/rc.h"

// Answers the companion applet's operations with fixed results. No card command is sent, arguments
// are ignored and outputs such as info or a read buffer stay untouched, so a caller must look at
// the return value before it reads them. Only mvkPadPin16 does real work.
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

// Fills the 16-byte PIN block, padding with FF. Four PIN bytes are followed by twelve FF; a null
// or empty PIN gives sixteen FF. Bytes past the sixteenth are dropped without notice.
void mvkPadPin16(const uint8_t* pin, int32_t length, uint8_t out[16]) {
  for (int32_t i = 0; i < 16; ++i) out[i] = pin && i < length ? pin[i] : 0xFF;
}
int32_t mvkSetUserPin(TokenContext*, const uint8_t*, int32_t, const uint8_t*, int32_t) { return RC_NOT_SUPPORTED; }
int32_t mvkUnlockUserPin(TokenContext*, const uint8_t*, int32_t, const uint8_t*) { return RC_NOT_SUPPORTED; }
int32_t mvkFixupPUK(TokenContext*, const uint8_t*) { return RC_NOT_SUPPORTED; }
int32_t mvkLogin2ndAuthPin(TokenContext*, uint32_t, const uint8_t*, int32_t) { return RC_NOT_SUPPORTED; }

