/*
 * Wraps OpenSSL's BIGNUM behind the opaque KvBigNum, which is only ever a cast pointer. Numbers
 * are made by kvBnNew, filled from bytes, combined by kvBnModExp, written back at a fixed width
 * and released by kvBnFree.
 */
#include "crypto/bignum.h"

#include <openssl/bn.h>

#include "crypto/crypto_init.h"
#include "platform/bcrypt.h"
#include "tool/rc.h"

namespace {

BIGNUM* bn(KvBigNum* n) { return reinterpret_cast<BIGNUM*>(n); }
const BIGNUM* bn(const KvBigNum* n) { return reinterpret_cast<const BIGNUM*>(n); }

// Frees the context on each return path of kvBnModExp; BN_CTX_free accepts null, so a failed
// allocation needs no special case.
struct CtxGuard {
  BN_CTX* ctx;
  ~CtxGuard() { BN_CTX_free(ctx); }
};

}  // namespace

KvBigNum* kvBnNew() {
  cryptoInitOnce();
  return reinterpret_cast<KvBigNum*>(BN_secure_new());
}

void kvBnFree(KvBigNum* number) { BN_clear_free(bn(number)); }

int32_t kvBnFromBytes(KvBigNum* number, const uint8_t* bytes, int32_t length) {
  if (!number || length < 0 || (!bytes && length > 0)) return RC_BAD_ARGUMENT;
  // Handled apart because bytes may be null here.
  if (length == 0) {
    BN_zero(bn(number));
    return RC_OK;
  }
  return BN_bin2bn(bytes, length, bn(number)) ? RC_OK : RC_NO_MEMORY;
}

int32_t kvBnToBytes(const KvBigNum* number, uint8_t* out, int32_t width) {
  if (!number || width < 0 || (!out && width > 0)) return RC_BAD_ARGUMENT;
  // The value 1 at width 4 gives 00 00 00 01; 256 at width 1 does not fit and gives RC_BAD_LENGTH.
  if (BN_bn2binpad(bn(number), out, width) < 0) {
    for (int32_t i = 0; i < width; ++i) out[i] = 0;
    return RC_BAD_LENGTH;
  }
  return RC_OK;
}

int32_t kvBnModExp(KvBigNum* result, const KvBigNum* base, const KvBigNum* exponent, const KvBigNum* modulus,
                   bool secretExponent) {
  if (!result || !base || !exponent || !modulus || BN_is_zero(bn(modulus))) return RC_BAD_ARGUMENT;
  // The constant-time routine uses Montgomery multiplication, which needs an odd modulus.
  if (secretExponent && !BN_is_odd(bn(modulus))) return RC_BAD_ARGUMENT;
  CtxGuard guard{BN_CTX_secure_new_ex(win::bcryptLibCtx())};
  if (!guard.ctx) return RC_NO_MEMORY;
  if (!secretExponent)
    return BN_mod_exp(bn(result), bn(base), bn(exponent), bn(modulus), guard.ctx) == 1 ? RC_OK : RC_GENERAL;
  // The exponent is marked constant-time on a private copy, so that the caller's number stays as it was.
  BIGNUM* e = BN_secure_new();
  if (!e) return RC_NO_MEMORY;
  int32_t rc = RC_GENERAL;
  if (BN_copy(e, bn(exponent))) {
    BN_set_flags(e, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(bn(result), bn(base), e, bn(modulus), guard.ctx, nullptr) == 1) rc = RC_OK;
  }
  BN_clear_free(e);
  return rc;
}

int kvBnCompare(const KvBigNum* a, const KvBigNum* b) {
  // Two nulls give 0, only b null gives 1, only a null gives -1.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int c = BN_cmp(bn(a), bn(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
