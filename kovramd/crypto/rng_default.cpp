// The default random generator's set-up at process attach.
#include "crypto/crypto.h"
#include "crypto/crypto_init.h"

namespace {
// The library's own generator: no release routine, no handles; its block routine asks the
// platform's generator on each call, so set-up needs no provider.
KvCryptoCtx g_defaultRng;
}  // namespace

KvCryptoCtx* cryptoDefaultRng() { return &g_defaultRng; }

int32_t cryptoInitDefaultRng() {
  g_defaultRng.release = nullptr;
  g_defaultRng.block = cryptoRandomBlockRoutine();
  return 0;
}
