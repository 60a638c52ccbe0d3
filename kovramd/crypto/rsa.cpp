// RSA key records, key generation through the platform, PKCS#1 v1.5 blocks and the software RSA
// engine with its record completion.
#include "crypto/rsa.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/ct.h"
#include "crypto/der.h"
#include "crypto/mpi.h"
#include "platform/bcrypt.h"
#include "tool/log.h"
#include "tool/tool.h"

static_assert(sizeof(KvRsaKey) == 3072, "KvRsaKey crosses the module boundary as 3072 bytes");

namespace {

constexpr int kDigits = MP_MAX_DIGITS;
constexpr int kMaxBits = 4096;

// A work number of the engine, wiped when it goes out of scope.
struct Num {
  MpDigit d[MP_MAX_DIGITS];
  Num() { mpZero(d, kDigits); }
  ~Num() { mpWipe(d, sizeof(d)); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  bool zero() const { return mpIsZero(d, kDigits); }
  int digits() const { return mpDigits(d, kDigits); }
};

// A double-width work number (products).
struct Wide {
  MpDigit d[2 * MP_MAX_DIGITS];
  Wide() { mpZero(d, 2 * kDigits); }
  ~Wide() { mpWipe(d, sizeof(d)); }
};

void decodeField(Num& n, const uint8_t* field, size_t len) { mpDecode(n.d, kDigits, field, len); }
void encodeField(uint8_t* field, size_t len, const Num& n) { mpEncode(field, len, n.d, kDigits); }

struct PrefixDef {
  uint8_t length;
  uint8_t bytes[19];
};
// DER DigestInfo headers (RFC 8017, section 9.2, note 1), by hash identifier.
constexpr PrefixDef kPrefixes[] = {
    {0, {}},
    {18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10}},
    {19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
    {19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
          0x30}},
    {19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
          0x40}},
};

const PrefixDef* prefixFor(int32_t hashId) {
  if (hashId < 0 || hashId >= static_cast<int32_t>(sizeof(kPrefixes) / sizeof(kPrefixes[0]))) return nullptr;
  return &kPrefixes[hashId];
}

// Shared argument and length checks of the signature padding functions.
int32_t signBlockChecks(const uint8_t* hash, int32_t hashLength, const uint8_t* block, int32_t blockLength,
                        int32_t hashId, const PrefixDef** prefix) {
  *prefix = prefixFor(hashId);
  if (!hash || !block || hashLength < 0 || !*prefix) return RC_BAD_ARGUMENT;
  int64_t minimum = static_cast<int64_t>(hashLength) + (*prefix)->length + 11;
  if (blockLength > 512 || blockLength < minimum) return RC_BAD_LENGTH;
  return RC_OK;
}

// The modulus of a record, checked against its stated length.
int32_t loadModulus(const KvRsaKey* key, Num& n, int32_t* bits) {
  *bits = key->bits;
  if (*bits > kMaxBits) return RC_BAD_LENGTH;
  decodeField(n, key->modulus, sizeof(key->modulus));
  if (*bits == 0 || n.zero() || mpBits(n.d, kDigits) > *bits) return RC_BAD_ARGUMENT;
  return RC_OK;
}

void storeExponent(KvRsaKey* key, uint32_t e) {
  uint8_t* slot = key->publicExponent + sizeof(key->publicExponent) - 4;
  slot[0] = static_cast<uint8_t>(e >> 24);
  slot[1] = static_cast<uint8_t>(e >> 16);
  slot[2] = static_cast<uint8_t>(e >> 8);
  slot[3] = static_cast<uint8_t>(e);
}

void copyRight(uint8_t* field, size_t fieldLen, const uint8_t* src, size_t len) {
  if (src && len) std::memcpy(field + fieldLen - len, src, len);
}

bool allZero(const uint8_t* bytes, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; ++i) acc |= bytes[i];
  return acc == 0;
}

// The private operation takes the CRT path when all five values are present.
bool hasCrtValues(const KvRsaKey* key) {
  return !allZero(key->prime1, sizeof(key->prime1)) && !allZero(key->prime2, sizeof(key->prime2)) &&
         !allZero(key->exponent1, sizeof(key->exponent1)) && !allZero(key->exponent2, sizeof(key->exponent2)) &&
         !allZero(key->coefficient, sizeof(key->coefficient));
}

// The numbers of one private operation: all from one BN_CTX in the crypto layer's library context
// (secure memory where the process has set it up), cleared when the pool is released, as are the
// Montgomery forms. Errors that OpenSSL queues meanwhile are dropped again.
class BnWork {
 public:
  BnWork() : ctx_(BN_CTX_secure_new_ex(win::bcryptLibCtx())) {
    ERR_set_mark();
    if (ctx_) BN_CTX_start(ctx_);
  }
  ~BnWork() {
    for (BN_MONT_CTX* m : monts_) BN_MONT_CTX_free(m);
    if (ctx_) {
      BN_CTX_end(ctx_);
      BN_CTX_free(ctx_);
    }
    ERR_pop_to_mark();
  }
  BnWork(const BnWork&) = delete;
  BnWork& operator=(const BnWork&) = delete;
  BN_CTX* ctx() { return ctx_; }
  // A number of the pool, null once the pool has failed (checking the last one suffices).
  BIGNUM* next() { return ctx_ ? BN_CTX_get(ctx_) : nullptr; }
  // A number that holds secret values: marked for OpenSSL's constant-time code paths.
  BIGNUM* secret() {
    BIGNUM* b = next();
    if (b) BN_set_flags(b, BN_FLG_CONSTTIME);
    return b;
  }
  // Montgomery form of an odd modulus; null for an even one or when memory fails.
  BN_MONT_CTX* mont(const BIGNUM* modulus) {
    if (count_ == sizeof(monts_) / sizeof(monts_[0]) || !BN_is_odd(modulus)) return nullptr;
    BN_MONT_CTX* m = BN_MONT_CTX_new();
    if (!m) return nullptr;
    monts_[count_++] = m;
    return BN_MONT_CTX_set(m, modulus, ctx_) == 1 ? m : nullptr;
  }

 private:
  BN_CTX* ctx_;
  BN_MONT_CTX* monts_[3] = {};
  size_t count_ = 0;
};

// m = c^d mod n, with the CRT values when `crt`: the exponentiations run in constant time on a
// blinded input (c * r^e for a fresh random r, the result multiplied by r^-1), and the result is
// given only when m^e mod n equals c again, so that a faulty record or computation never reveals a
// factor of n. The caller has checked the record's parts and that c is below n.
int32_t privateOperation(const KvRsaKey* key, bool crt, const uint8_t* input, uint8_t* output) {
  size_t inLen = key->bits / 8u, outLen = (key->bits + 7u) / 8u;
  BnWork w;
  BN_CTX* ctx = w.ctx();
  BIGNUM* n = w.next();
  BIGNUM* e = w.next();
  BIGNUM* c = w.next();
  BIGNUM* check = w.next();
  // r's copy and the result are bases of exponentiations by the public exponent only: OpenSSL's
  // Montgomery multiplication does not depend on their values, and without the constant-time mark
  // the short public exponent is not worked through as a full-length window.
  BIGNUM* r = w.next();
  BIGNUM* result = w.next();
  BIGNUM* rSecret = w.secret();
  BIGNUM* rInv = w.secret();
  BIGNUM* blinded = w.secret();
  BIGNUM* m = w.secret();
  BIGNUM* t = w.secret();
  BIGNUM* cp = w.secret();
  BIGNUM* cq = w.secret();
  BIGNUM* mp = w.secret();
  BIGNUM* mq = w.secret();
  BIGNUM* x = w.secret();  // the private exponent, or p
  BIGNUM* q = w.secret();
  BIGNUM* dp = w.secret();
  BIGNUM* dq = w.secret();
  BIGNUM* qInv = w.secret();
  if (!qInv) {
    explicit_bzero(output, outLen);
    return RC_NO_MEMORY;
  }
  bool ok = BN_bin2bn(key->modulus, sizeof(key->modulus), n) &&
            BN_bin2bn(key->publicExponent, sizeof(key->publicExponent), e) &&
            BN_bin2bn(input, static_cast<int>(inLen), c);
  BN_MONT_CTX* montN = ok ? w.mont(n) : nullptr;
  // Blinding with a random r of a quarter of n's length, at most 512 bits: shorter than either prime,
  // so it has an inverse, and r^-1 mod n = (1 + n*t) / r with t = -n^-1 mod r costs a short
  // inverse instead of a full-length one. r^e mod n is a full-length number all the same.
  int rBits = BN_num_bits(n) / 4 < 512 ? BN_num_bits(n) / 4 : 512;
  bool blind = false;
  for (int tries = 0; montN && !blind && tries < 16; ++tries) {
    if (BN_priv_rand_ex(rSecret, rBits > 1 ? rBits : 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, ctx) != 1) break;
    blind = !BN_is_zero(rSecret) && BN_mod(t, n, rSecret, ctx) == 1 &&
            BN_mod_inverse(t, t, rSecret, ctx) != nullptr && BN_mod_sub(t, rSecret, t, rSecret, ctx) == 1 &&
            BN_mul(m, n, t, ctx) == 1 && BN_add_word(m, 1) == 1 && BN_div(rInv, t, m, rSecret, ctx) == 1 &&
            BN_is_zero(t);
  }
  ok = blind && BN_copy(r, rSecret) && BN_mod_exp_mont(t, r, e, n, ctx, montN) == 1 &&
       BN_mod_mul(blinded, t, c, n, ctx) == 1;
  if (ok && crt) {
    BIGNUM* p = x;
    ok = BN_bin2bn(key->prime1, sizeof(key->prime1), p) && BN_bin2bn(key->prime2, sizeof(key->prime2), q) &&
         BN_bin2bn(key->exponent1, sizeof(key->exponent1), dp) &&
         BN_bin2bn(key->exponent2, sizeof(key->exponent2), dq) &&
         BN_bin2bn(key->coefficient, sizeof(key->coefficient), qInv);
    BN_MONT_CTX* montP = ok ? w.mont(p) : nullptr;
    BN_MONT_CTX* montQ = montP ? w.mont(q) : nullptr;
    // mP = (c mod p)^dP mod p, mQ likewise; m = ((mP - mQ) * qInv mod p) * q + mQ.
    ok = montQ && BN_mod(cp, blinded, p, ctx) == 1 && BN_mod_exp_mont_consttime(mp, cp, dp, p, ctx, montP) == 1 &&
         BN_mod(cq, blinded, q, ctx) == 1 && BN_mod_exp_mont_consttime(mq, cq, dq, q, ctx, montQ) == 1 &&
         BN_mod_sub(cp, mp, mq, p, ctx) == 1 && BN_mod_mul(cq, cp, qInv, p, ctx) == 1 &&
         BN_mul(t, cq, q, ctx) == 1 && BN_add(t, t, mq) == 1 && BN_nnmod(m, t, n, ctx) == 1;
  } else if (ok) {
    BIGNUM* d = x;
    ok = BN_bin2bn(key->privateExponent, sizeof(key->privateExponent), d) &&
         BN_mod_exp_mont_consttime(m, blinded, d, n, ctx, montN) == 1;
  }
  // Unblind, then the check: m^e mod n must give c back.
  ok = ok && BN_mod_mul(result, m, rInv, n, ctx) == 1 && BN_mod_exp_mont(check, result, e, n, ctx, montN) == 1 &&
       BN_cmp(check, c) == 0 &&
       BN_bn2binpad(result, output, static_cast<int>(outLen)) == static_cast<int>(outLen);
  if (!ok) {
    explicit_bzero(output, outLen);
    return RC_GENERAL;
  }
  return RC_OK;
}

}  // namespace

// ---- record -------------------------------------------------------------------------------------

void rsaKeyFields(KvRsaKey* key, int32_t bits, uint8_t** modulus, uint8_t** exponent, uint8_t** privateExponent,
                  uint8_t** prime1, uint8_t** prime2, uint8_t** exponent1, uint8_t** exponent2,
                  uint8_t** coefficient, uint8_t** reserved) {
  if (bits > kMaxBits) bits = kMaxBits;
  if (bits > 0) key->bits = static_cast<uint16_t>(bits);
  size_t big = (static_cast<size_t>(key->bits > kMaxBits ? kMaxBits : key->bits) + 7) / 8;
  size_t half = (static_cast<size_t>(key->bits > kMaxBits ? kMaxBits : key->bits) + 7) / 16;
  if (modulus) *modulus = key->modulus + sizeof(key->modulus) - big;
  if (exponent) *exponent = key->publicExponent + sizeof(key->publicExponent) - 4;
  if (privateExponent) *privateExponent = key->privateExponent + sizeof(key->privateExponent) - big;
  if (prime1) *prime1 = key->prime1 + sizeof(key->prime1) - half;
  if (prime2) *prime2 = key->prime2 + sizeof(key->prime2) - half;
  if (exponent1) *exponent1 = key->exponent1 + sizeof(key->exponent1) - half;
  if (exponent2) *exponent2 = key->exponent2 + sizeof(key->exponent2) - half;
  if (coefficient) *coefficient = key->coefficient + sizeof(key->coefficient) - half;
  if (reserved) *reserved = key->reserved;
}

int32_t rsaKeyBits(const KvRsaKey* key) { return key ? key->bits : 0; }

void rsaKeyComplete(KvRsaKey* key) { rsaKeyFillCrt(key); }

void rsaKeyFillCrt(KvRsaKey* key) {
  Num p, q, n, d, dp, dq, qi;
  decodeField(p, key->prime1, sizeof(key->prime1));
  decodeField(q, key->prime2, sizeof(key->prime2));
  decodeField(n, key->modulus, sizeof(key->modulus));
  bool bothPrimes = !p.zero() && !q.zero();
  if (!n.zero() && !bothPrimes) return;
  if (n.zero()) {
    Wide prod;
    mpMul(prod.d, p.d, q.d, kDigits / 2);  // primes are at most 256 bytes (64 digits)
    mpCopy(n.d, prod.d, kDigits);
    encodeField(key->modulus, sizeof(key->modulus), n);
  }
  if (!bothPrimes) return;
  decodeField(d, key->privateExponent, sizeof(key->privateExponent));
  decodeField(dp, key->exponent1, sizeof(key->exponent1));
  decodeField(dq, key->exponent2, sizeof(key->exponent2));
  decodeField(qi, key->coefficient, sizeof(key->coefficient));
  bool swapped = false;
  if (mpCmp(p.d, q.d, kDigits) < 0) {
    // Keep p > q, the exponents going with their primes.
    Num t;
    mpCopy(t.d, p.d, kDigits);
    mpCopy(p.d, q.d, kDigits);
    mpCopy(q.d, t.d, kDigits);
    mpCopy(t.d, dp.d, kDigits);
    mpCopy(dp.d, dq.d, kDigits);
    mpCopy(dq.d, t.d, kDigits);
    swapped = true;
  }
  if ((dp.zero() || dq.zero()) && !d.zero()) {
    Num one, pm1, qm1;
    one.d[0] = 1;
    mpSub(pm1.d, p.d, one.d, kDigits);
    mpSub(qm1.d, q.d, one.d, kDigits);
    if (!pm1.zero() && !qm1.zero()) {
      mpMod(dp.d, d.d, kDigits, pm1.d, kDigits);
      mpMod(dq.d, d.d, kDigits, qm1.d, kDigits);
    }
  }
  if (qi.zero() || swapped) {
    int pd = p.digits();
    Num qr;
    mpMod(qr.d, q.d, kDigits, p.d, pd);
    mpModInv(qi.d, qr.d, p.d, pd);
  }
  encodeField(key->prime1, sizeof(key->prime1), p);
  encodeField(key->prime2, sizeof(key->prime2), q);
  encodeField(key->exponent1, sizeof(key->exponent1), dp);
  encodeField(key->exponent2, sizeof(key->exponent2), dq);
  encodeField(key->coefficient, sizeof(key->coefficient), qi);
}

extern "C" int32_t kvRsaInit(KvRsaKey* key) {
  if (!key) return RC_BAD_ARGUMENT;
  explicit_bzero(key, sizeof(*key));
  return RC_OK;
}

// One routine under two export names.
extern "C" int32_t kvRsaFree(KvRsaKey* key) __attribute__((alias("kvRsaInit")));

extern "C" int32_t kvRsaGetBits(const KvRsaKey* key, int32_t* bits) {
  if (!key || !bits) return RC_BAD_ARGUMENT;
  *bits = key->bits;
  return RC_OK;
}

extern "C" int32_t kvRsaImport(KvRsaKey* key, int32_t bits, const uint8_t* modulus, uint32_t exponent,
                               const uint8_t* privateExponent, const uint8_t* prime1, const uint8_t* prime2,
                               const uint8_t* exponent1, const uint8_t* exponent2, const uint8_t* coefficient) {
  void* log = logEnterFunction("Crypto", "kvRsaImport", LOG_CAT_DEFAULT);
  logNumber(log, "bits", static_cast<uint32_t>(bits));
  logEnterFunctionExecute(log);
  if (!key || bits < 0) return logLeaveFunction(log, RC_BAD_ARGUMENT);
  if (bits > kMaxBits) return logLeaveFunction(log, RC_BAD_LENGTH);
  explicit_bzero(key, sizeof(*key));
  key->bits = static_cast<uint16_t>(bits);
  size_t big = static_cast<size_t>(bits) / 8, half = static_cast<size_t>(bits) / 16;
  copyRight(key->modulus, sizeof(key->modulus), modulus, big);
  if (exponent) storeExponent(key, exponent);
  copyRight(key->privateExponent, sizeof(key->privateExponent), privateExponent, big);
  copyRight(key->prime1, sizeof(key->prime1), prime1, half);
  copyRight(key->prime2, sizeof(key->prime2), prime2, half);
  copyRight(key->exponent1, sizeof(key->exponent1), exponent1, half);
  copyRight(key->exponent2, sizeof(key->exponent2), exponent2, half);
  copyRight(key->coefficient, sizeof(key->coefficient), coefficient, half);
  rsaKeyComplete(key);
  return logLeaveFunction(log, RC_OK);
}

extern "C" int32_t kvRsaExport(const KvRsaKey* key, uint8_t* modulus, uint32_t* exponent,
                               uint8_t* privateExponent, uint8_t* prime1, uint8_t* prime2, uint8_t* exponent1,
                               uint8_t* exponent2, uint8_t* coefficient) {
  if (!key) return RC_BAD_ARGUMENT;
  if (key->bits > kMaxBits) return RC_BAD_LENGTH;
  size_t big = key->bits / 8u, half = key->bits / 16u;
  auto out = [](uint8_t* dst, const uint8_t* field, size_t fieldLen, size_t len) {
    if (dst && len) std::memcpy(dst, field + fieldLen - len, len);
  };
  out(modulus, key->modulus, sizeof(key->modulus), big);
  if (exponent) *exponent = beToUint(key->publicExponent + sizeof(key->publicExponent) - 4, 4);
  out(privateExponent, key->privateExponent, sizeof(key->privateExponent), big);
  out(prime1, key->prime1, sizeof(key->prime1), half);
  out(prime2, key->prime2, sizeof(key->prime2), half);
  out(exponent1, key->exponent1, sizeof(key->exponent1), half);
  out(exponent2, key->exponent2, sizeof(key->exponent2), half);
  out(coefficient, key->coefficient, sizeof(key->coefficient), half);
  return RC_OK;
}

extern "C" int32_t kvRsaGenerate(KvRsaKey* key, int32_t bits, uint32_t exponent) {
  void* log = logEnterFunction("Crypto", "kvRsaGenerate", LOG_CAT_DEFAULT);
  logNumber(log, "bits", static_cast<uint32_t>(bits));
  logNumber(log, "exponent", exponent);
  logEnterFunctionExecute(log);
  if (!key) return logLeaveFunction(log, RC_BAD_ARGUMENT);
  if (bits <= 0 || bits % 64 != 0 || bits > kMaxBits) return logLeaveFunction(log, RC_BAD_LENGTH);
  // The platform generates from 512 bits on; smaller lengths are refused before the record changes.
  if (bits < 512) return logLeaveFunction(log, RC_BAD_ARGUMENT);
  explicit_bzero(key, sizeof(*key));
  if (exponent != 0 && exponent != 65537) return logLeaveFunction(log, RC_BAD_ARGUMENT);

  BCRYPT_ALG_HANDLE provider = nullptr;
  int32_t rc = cryptoProvider(CRYPTO_ALG_RSA, &provider);
  if (rc != RC_OK) return logLeaveFunction(log, rc);
  BCRYPT_KEY_HANDLE handle = nullptr;
  NTSTATUS rv = win::BCryptGenerateKeyPair(provider, &handle, static_cast<ULONG>(bits), 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  rv = win::BCryptFinalizeKeyPair(handle, 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  ULONG size = 0;
  rv = win::BCryptExportKey(handle, nullptr, u"RSAFULLPRIVATEBLOB", nullptr, 0, &size, 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  auto* blob = static_cast<uint8_t*>(size > 0 && size < 0x7FFFFFFF ? toolAlloc(static_cast<int>(size)) : nullptr);
  if (!blob) {
    (void)win::BCryptDestroyKey(handle);
    return logLeaveFunction(log, RC_NO_MEMORY);
  }
  rv = win::BCryptExportKey(handle, nullptr, u"RSAFULLPRIVATEBLOB", blob, size, &size, 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  (void)win::BCryptDestroyKey(handle);

  BCRYPT_RSAKEY_BLOB hdr;
  std::memcpy(&hdr, blob, sizeof(hdr));
  uint64_t need = sizeof(hdr) + static_cast<uint64_t>(hdr.cbPublicExp) + 2ull * hdr.cbModulus +
                  3ull * hdr.cbPrime1 + 2ull * hdr.cbPrime2;
  // The header must fit the record before anything is copied.
  if (hdr.Magic != BCRYPT_RSAFULLPRIVATE_MAGIC || hdr.BitLength != static_cast<ULONG>(bits) ||
      hdr.cbPublicExp == 0 || hdr.cbPublicExp > 4 || hdr.cbModulus > 512 || hdr.cbPrime1 > 256 ||
      hdr.cbPrime2 > 256 || need > size) {
    toolFree(blob);
    return logLeaveFunction(log, RC_GENERAL);
  }
  const uint8_t* pos = blob + sizeof(hdr);
  uint32_t e = 0;
  for (ULONG i = 0; i < hdr.cbPublicExp; ++i) e = (e << 8) | pos[i];
  pos += hdr.cbPublicExp;
  key->bits = static_cast<uint16_t>(bits);
  storeExponent(key, e);
  struct {
    uint8_t* field;
    size_t fieldLen;
    ULONG len;
  } parts[] = {{key->modulus, sizeof(key->modulus), hdr.cbModulus},
               {key->prime1, sizeof(key->prime1), hdr.cbPrime1},
               {key->prime2, sizeof(key->prime2), hdr.cbPrime2},
               {key->exponent1, sizeof(key->exponent1), hdr.cbPrime1},
               {key->exponent2, sizeof(key->exponent2), hdr.cbPrime2},
               {key->coefficient, sizeof(key->coefficient), hdr.cbPrime1},
               {key->privateExponent, sizeof(key->privateExponent), hdr.cbModulus}};
  for (const auto& part : parts) {
    copyRight(part.field, part.fieldLen, pos, part.len);
    pos += part.len;
  }
  toolFree(blob);  // wiped
  rsaKeyComplete(key);
  return logLeaveFunction(log, RC_OK);
}

// ---- PKCS#1 v1.5 --------------------------------------------------------------------------------

extern "C" int32_t kvRsaPadForSign(const uint8_t* hash, int32_t hashLength, uint8_t* block, int32_t blockLength,
                                   int32_t hashId) {
  const PrefixDef* prefix = nullptr;
  int32_t rc = signBlockChecks(hash, hashLength, block, blockLength, hashId, &prefix);
  if (rc != RC_OK) return rc;
  int32_t ff = blockLength - prefix->length - hashLength - 3;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, static_cast<size_t>(ff));
  block[2 + ff] = 0x00;
  std::memcpy(block + 3 + ff, prefix->bytes, prefix->length);
  std::memmove(block + 3 + ff + prefix->length, hash, static_cast<size_t>(hashLength));
  return RC_OK;
}

extern "C" int32_t kvRsaUnpadAndVerify(const uint8_t* block, int32_t blockLength, const uint8_t* hash,
                                       int32_t hashLength, int32_t hashId) {
  const PrefixDef* prefix = nullptr;
  int32_t rc = signBlockChecks(hash, hashLength, block, blockLength, hashId, &prefix);
  if (rc != RC_OK) return rc;
  int32_t sep = blockLength - prefix->length - hashLength - 1;
  uint8_t diff = static_cast<uint8_t>(block[0] | (block[1] ^ 0x01));
  for (int32_t i = 2; i < sep; ++i) diff |= static_cast<uint8_t>(block[i] ^ 0xFF);
  diff |= block[sep];
  for (int32_t i = 0; i < prefix->length; ++i) diff |= static_cast<uint8_t>(block[sep + 1 + i] ^ prefix->bytes[i]);
  for (int32_t i = 0; i < hashLength; ++i) diff |= static_cast<uint8_t>(block[sep + 1 + prefix->length + i] ^ hash[i]);
  return diff == 0 ? RC_OK : RC_BAD_DATA;
}

extern "C" int32_t kvRsaPadForEncrypt(const uint8_t* data, int32_t dataLength, uint8_t* block,
                                      int32_t blockLength, int32_t reserved, KvCryptoCtx* generator) {
  if (reserved != 0 || !data || !block || dataLength < 0) return RC_BAD_ARGUMENT;
  if (blockLength > 512 || blockLength < static_cast<int64_t>(dataLength) + 11) return RC_BAD_LENGTH;
  int32_t psLen = blockLength - dataLength - 3;
  uint8_t ps[512];
  int32_t rc = kvCryptoRandomGenerate(generator, ps, psLen);
  // Every zero byte of the padding string is drawn again until it is non-zero.
  for (int32_t i = 0; rc == RC_OK && i < psLen; ++i) {
    while (rc == RC_OK && ps[i] == 0) rc = kvCryptoRandomGenerate(generator, ps + i, 1);
  }
  if (rc != RC_OK) {
    explicit_bzero(ps, sizeof(ps));
    return rc;
  }
  std::memmove(block + 3 + psLen, data, static_cast<size_t>(dataLength));
  block[0] = 0x00;
  block[1] = 0x02;
  std::memcpy(block + 2, ps, static_cast<size_t>(psLen));
  block[2 + psLen] = 0x00;
  explicit_bzero(ps, sizeof(ps));
  return RC_OK;
}

extern "C" int32_t kvRsaUnpadDecrypted(const uint8_t* block, int32_t blockLength, uint8_t* output,
                                       int32_t* outputLength) {
  if (!block || !outputLength || blockLength < 0) return RC_BAD_ARGUMENT;
  if (blockLength > 512) return RC_BAD_LENGTH;
  if (blockLength < 2) return RC_BAD_DATA;
  // The whole block is read whatever its bytes: the time does not tell where the padding fails.
  uint32_t good = ctIsZero(block[0]) & ctIsZero(block[1] ^ 0x02u), found = 0, zeroAt = 0;
  for (int32_t i = 2; i < blockLength; ++i) {
    uint32_t isZero = ctIsZero(block[i]);
    zeroAt = ctSelect(isZero & ~found, static_cast<uint32_t>(i), zeroAt);
    found |= isZero;
  }
  if (!(good & found)) return RC_BAD_DATA;
  int32_t len = blockLength - static_cast<int32_t>(zeroAt) - 1;
  if (output && len) std::memmove(output, block + zeroAt + 1, static_cast<size_t>(len));
  *outputLength = len;
  return RC_OK;
}

// ---- software RSA -------------------------------------------------------------------------------

extern "C" int32_t kvRsaEncrypt(const KvRsaKey* key, const uint8_t* input, uint8_t* output) {
  if (!key || !input || !output) return RC_BAD_ARGUMENT;
  Num n, e, c, m;
  int32_t bits = 0;
  int32_t rc = loadModulus(key, n, &bits);
  if (rc != RC_OK) return rc;
  decodeField(e, key->publicExponent, sizeof(key->publicExponent));
  if (e.zero()) return RC_BAD_ARGUMENT;
  mpDecode(c.d, kDigits, input, static_cast<size_t>(bits) / 8);
  if (mpCmp(c.d, n.d, kDigits) >= 0) return RC_BAD_DATA;
  int nd = n.digits();
  mpModExp(m.d, c.d, e.d, e.digits(), n.d, nd);
  mpEncode(output, (static_cast<size_t>(bits) + 7) / 8, m.d, nd);
  return RC_OK;
}

extern "C" int32_t kvRsaDecrypt(const KvRsaKey* key, const uint8_t* input, uint8_t* output) {
  if (!key || !input || !output) return RC_BAD_ARGUMENT;
  bool crt = false;
  {
    Num n, c;
    int32_t bits = 0;
    int32_t rc = loadModulus(key, n, &bits);
    if (rc != RC_OK) return rc;
    mpDecode(c.d, kDigits, input, static_cast<size_t>(bits) / 8);
    if (mpCmp(c.d, n.d, kDigits) >= 0) return RC_BAD_DATA;
    crt = hasCrtValues(key);
    if (!crt && allZero(key->privateExponent, sizeof(key->privateExponent))) return RC_BAD_ARGUMENT;  // no private part
    // The result is checked with the public exponent and blinded by it: a record without one is incomplete.
    if (allZero(key->publicExponent, sizeof(key->publicExponent))) return RC_BAD_ARGUMENT;
  }
  return privateOperation(key, crt, input, output);
}
