// The default random generator's set-up at process attach.
#include "crypto/crypto_init.h"

int32_t cryptoInitDefaultRng() { return 0; }
