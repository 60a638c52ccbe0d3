/*
 * Wraps OpenSSL in byte-vector functions for 3DES, padding, MACs, digests, raw RSA and prime-field
 * curves. Numbers enter as big-endian bytes, are turned into BIGNUMs by bn, and leave through
 * bnBytes at a fixed width, where an empty result means that the value didn't fit. Bad input is
 * mostly reported as false, while failures of the random generator, digest or MAC abort the
 * process. A SimCurve has to be loaded before its other operations can succeed; its private-key
 * methods go through validPrivate first, which also tests that a group is present.
 */
#include "sim_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kovrasim {
namespace {

// These deleters release OpenSSL objects on every return path. The ones for numbers and points
// also clear the memory, since they may hold key material.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn bn(const uint8_t* data, size_t length) { return Bn(BN_bin2bn(data, (int)length, nullptr)); }
Bn bn(const Bytes& data) { return bn(data.data(), data.size()); }
Bn bnNew() { return Bn(BN_new()); }

// Left-pads with zeros to exactly length bytes: 0x0102 at length 4 gives 00 00 01 02. A value too
// large for the width gives an empty vector, which callers use as the error sign.
Bytes bnBytes(const BIGNUM* v, size_t length) {
  Bytes out(length);
  if (BN_bn2binpad(v, out.data(), (int)length) < 0) out.clear();
  return out;
}
// Has no leading zeros, so 65537 gives 01 00 01 and zero gives an empty vector.
Bytes bnMinimal(const BIGNUM* v) {
  Bytes out((size_t)BN_num_bytes(v));
  BN_bn2bin(v, out.data());
  return out;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "simulator: %s failed\n", what);
  std::abort();
}

// Padding is switched off, so the input must be whole 8-byte blocks and the output has the same
// length as the input. The out buffer must have room for length bytes. ECB passes a null iv.
bool cipher(const EVP_CIPHER* type, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
            uint8_t* out, bool encrypt) {
  if (length % 8 != 0) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) fatal("EVP_CIPHER_CTX_new");
  int outLength = 0, finalLength = 0;
  bool ok = EVP_CipherInit_ex(ctx, type, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &outLength, in, (int)length) == 1 &&
            EVP_CipherFinal_ex(ctx, out + outLength, &finalLength) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && (size_t)(outLength + finalLength) == length;
}

}  // namespace

void simWipe(void* data, size_t length) {
  if (data && length) OPENSSL_cleanse(data, length);
}
void simWipe(Bytes& data) {
  // The bytes must be overwritten before clear(), which only drops the size and leaves the old
  // contents in the allocation.
  simWipe(data.data(), data.size());
  data.clear();
}

void simRandom(uint8_t* out, size_t length) {
  if (length && RAND_bytes(out, (int)length) != 1) fatal("RAND_bytes");
}
Bytes simRandom(size_t length) {
  Bytes out(length);
  simRandom(out.data(), length);
  return out;
}

bool des3Ecb(const uint8_t key[24], const uint8_t* in, size_t length, uint8_t* out, bool encrypt) {
  return cipher(EVP_des_ede3_ecb(), key, nullptr, in, length, out, encrypt);
}
bool des3Cbc(const uint8_t key[24], const uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out,
             bool encrypt) {
  return cipher(EVP_des_ede3_cbc(), key, iv, in, length, out, encrypt);
}

// A full block still gains a block: 5 bytes become 8, and 8 bytes become 16. That is what makes
// the padding removable without ambiguity.
Bytes padIso2(const uint8_t* data, size_t length) {
  Bytes out(data, data + length);
  out.push_back(0x80);
  while (out.size() % 8) out.push_back(0);
  return out;
}

bool unpadIso2(Bytes& data) {
  if (data.empty() || data.size() % 8) return false;
  size_t i = data.size();
  while (i > 0 && data[i - 1] == 0) --i;
  // The marker must lie within the last 8 bytes. In 16 bytes, 0x80 at index 8 leaves i = 9 and a
  // padding of 8, which passes; at index 7 the padding would be 9 and is refused. All-zero data
  // ends with i = 0 and is refused too.
  if (i == 0 || data[i - 1] != 0x80 || data.size() - (i - 1) > 8) return false;
  simWipe(data.data() + i - 1, data.size() - (i - 1));
  data.resize(i - 1);
  return true;
}

void des3CbcMac(const uint8_t key[24], const uint8_t* data, size_t length, MacPadding padding, uint8_t mac[8]) {
  Bytes padded(data, data + length);
  if (padding == MacPadding::Iso2) {
    padded.push_back(0x80);
    while (padded.size() % 8) padded.push_back(0);
  } else {
    while (padded.size() % 8) padded.push_back(0);
  }
  // Only empty data with zero padding gets here without a block. It is given one zero block, so
  // that there is a last ciphertext block to take the MAC from.
  if (padded.empty()) padded.resize(8, 0);
  Bytes out(padded.size());
  const uint8_t zero[8] = {};
  if (!des3Cbc(key, zero, padded.data(), padded.size(), out.data(), true)) fatal("3DES CBC-MAC");
  // In CBC each ciphertext block depends on all blocks before it, so the last one serves as the
  // MAC.
  std::memcpy(mac, out.data() + out.size() - 8, 8);
  simWipe(padded);
  simWipe(out);
}

bool rsaGenerate(int bits, const Bytes& e, RsaComponents& out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (!ctx) return false;
  EVP_PKEY* key = nullptr;
  Bn exponent = bn(e);
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent.get()) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  const char* names[7] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                          OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bytes* fields[7] = {&out.n, &out.e, &out.p, &out.q, &out.dp, &out.dq, &out.qinv};
  // Runs parallel to names and fields, so the three arrays must keep the same order. Zero means
  // minimal length, used for e; the others are fixed, so 2048 bits gives 256 bytes for n and 128
  // for each CRT part.
  size_t lengths[7] = {(size_t)bits / 8, 0, (size_t)bits / 16, (size_t)bits / 16,
                       (size_t)bits / 16, (size_t)bits / 16, (size_t)bits / 16};
  // Clears a value left from an earlier key, which would not belong to the new one.
  out.d.clear();
  for (int i = 0; i < 7 && ok; ++i) {
    BIGNUM* v = nullptr;
    ok = EVP_PKEY_get_bn_param(key, names[i], &v) == 1;
    if (ok) *fields[i] = lengths[i] ? bnBytes(v, lengths[i]) : bnMinimal(v);
    // The getter allocates v on each pass, so it is freed here whether or not the copy succeeded;
    // a null v is accepted.
    BN_clear_free(v);
    if (ok && lengths[i] && fields[i]->empty()) ok = false;
  }
  EVP_PKEY_free(key);
  return ok;
}

// Only the product is compared; dp, dq and qinv are not examined.
bool rsaPrimesMatch(const RsaComponents& key) {
  if (key.n.empty() || key.p.empty() || key.q.empty()) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn n = bn(key.n), p = bn(key.p), q = bn(key.q), product = bnNew();
  return BN_mul(product.get(), p.get(), q.get(), ctx.get()) && BN_cmp(product.get(), n.get()) == 0;
}

bool rsaBelowModulus(const RsaComponents& key, const uint8_t* in, size_t length) {
  if (length != key.n.size()) return false;
  // Comparing bytes equals comparing numbers only because both are big-endian and the lengths were
  // found equal above.
  return std::memcmp(in, key.n.data(), length) < 0;
}

// Example with p = 11, q = 3, dp = 7, dq = 1, qinv = 4 and input 26: m1 = 26^7 mod 11 = 5, m2 = 26
// mod 3 = 2, h = 4·(5 − 2) mod 11 = 1, and the result is 2 + 1·3 = 5. Indeed 5^3 mod 33 = 26.
bool rsaPrivateRaw(const RsaComponents& key, const uint8_t* in, size_t length, Bytes& out) {
  if (!rsaBelowModulus(key, in, length)) return false;
  for (const Bytes* part : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv})
    if (part->empty()) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn c = bn(in, length), p = bn(key.p), q = bn(key.q), dp = bn(key.dp), dq = bn(key.dq), qinv = bn(key.qinv);
  // Both primes serve as moduli below, and reduction modulo zero is undefined. A part can be
  // non-empty and still be zero.
  if (BN_is_zero(p.get()) || BN_is_zero(q.get())) return false;
  // Asks OpenSSL for its constant-time exponentiation, because these exponents are secret.
  BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
  BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
  Bn m1 = bnNew(), m2 = bnNew(), h = bnNew(), r = bnNew();
  if (!BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx.get()) ||
      !BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx.get()) ||
      !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) || !BN_mul(r.get(), h.get(), q.get(), ctx.get()) ||
      !BN_add(r.get(), r.get(), m2.get()))
    return false;
  // If the stored parts don't fit together, the sum can be wider than the modulus; bnBytes then
  // returns an empty vector and the call fails.
  out = bnBytes(r.get(), key.n.size());
  return !out.empty();
}

// Any alg other than 1 selects SHA-1. The buffer starts at the largest digest size and is cut to
// the actual one.
Bytes simDigest(int alg, const uint8_t* data, size_t length) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int outLength = 0;
  if (EVP_Digest(data, length, out.data(), &outLength, alg == 1 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
    fatal("EVP_Digest");
  out.resize(outLength);
  return out;
}

// Each prefix already states the digest length, so digest must have been made with the same alg;
// it is appended unchecked.
Bytes digestInfo(int alg, const Bytes& digest) {
  static const uint8_t sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  static const uint8_t sha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes out = alg == 1 ? Bytes(sha256, sha256 + sizeof sha256) : Bytes(sha1, sha1 + sizeof sha1);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// ---- curves ----------------------------------------------------------------------------------

SimCurve::~SimCurve() { EC_GROUP_free(static_cast<EC_GROUP*>(group_)); }

// The length of each number is derived from the total: 192 bytes means six numbers of 32. The new
// group is built completely before the old one is released, so a failed load leaves the previous
// curve in use.
bool SimCurve::load(const uint8_t* params, size_t length) {
  if (length == 0 || length % 6 != 0) return false;
  size_t l = length / 6;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(params, l), a = bn(params + l, l), b = bn(params + 2 * l, l), n = bn(params + 3 * l, l),
     gx = bn(params + 4 * l, l), gy = bn(params + 5 * l, l);
  if (BN_is_zero(p.get()) || BN_is_zero(n.get()) || !BN_is_odd(p.get())) return false;
  EC_GROUP* group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get());
  if (!group) return false;
  Point g(EC_POINT_new(group));
  // The cofactor is set to one, so only curves whose group order is n itself are described
  // correctly.
  bool ok = g && EC_POINT_set_affine_coordinates(group, g.get(), gx.get(), gy.get(), ctx.get()) == 1 &&
            EC_GROUP_set_generator(group, g.get(), n.get(), BN_value_one()) == 1;
  if (!ok) {
    EC_GROUP_free(group);
    return false;
  }
  EC_GROUP_free(static_cast<EC_GROUP*>(group_));
  group_ = group;
  length_ = l;
  return true;
}

// The key must have exactly the coordinate length, with leading zeros kept. The null test on
// group_ comes first because the order is read from it.
bool SimCurve::validPrivate(const Bytes& d) const {
  if (!group_ || d.size() != length_) return false;
  Bn v = bn(d);
  return !BN_is_zero(v.get()) && BN_cmp(v.get(), EC_GROUP_get0_order(static_cast<EC_GROUP*>(group_))) < 0;
}

namespace {
// The point at infinity has no affine coordinates and is refused before they are asked for. out is
// written only after both coordinates have been converted.
bool pointBytes(const EC_GROUP* group, const EC_POINT* point, size_t l, Bytes& out, BN_CTX* ctx) {
  Bn x = bnNew(), y = bnNew();
  if (EC_POINT_is_at_infinity(group, point)) return false;
  if (EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), ctx) != 1) return false;
  Bytes bx = bnBytes(x.get(), l), by = bnBytes(y.get(), l);
  if (bx.empty() || by.empty()) return false;
  out = bx;
  out.insert(out.end(), by.begin(), by.end());
  return true;
}

Point pointFrom(const EC_GROUP* group, const uint8_t* xy, size_t l, BN_CTX* ctx) {
  Bn x = bn(xy, l), y = bn(xy + l, l), p = bnNew();
  if (EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx) != 1) return nullptr;
  // Coordinates of p or more are refused instead of being reduced, so that each point has a single
  // accepted encoding.
  if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0) return nullptr;
  Point point(EC_POINT_new(group));
  if (!point || EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), ctx) != 1) return nullptr;
  if (EC_POINT_is_on_curve(group, point.get(), ctx) != 1 || EC_POINT_is_at_infinity(group, point.get()))
    return nullptr;
  return point;
}
}  // namespace

bool SimCurve::publicFromPrivate(const Bytes& d, Bytes& q) const {
  if (!validPrivate(d)) return false;
  auto* group = static_cast<EC_GROUP*>(group_);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn k = bn(d);
  Point r(EC_POINT_new(group));
  // The scalar is in the generator's slot, giving k·G. sharedSecret leaves that slot null and
  // passes the peer point with its scalar instead.
  if (!r || EC_POINT_mul(group, r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return false;
  return pointBytes(group, r.get(), length_, q, ctx.get());
}

bool SimCurve::validPoint(const uint8_t* xy, size_t length) const {
  if (!group_ || length != 2 * length_) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  return pointFrom(static_cast<EC_GROUP*>(group_), xy, length_, ctx.get()) != nullptr;
}

bool SimCurve::sharedSecret(const Bytes& d, const uint8_t* xy, size_t length, Bytes& x) const {
  if (!validPrivate(d) || length != 2 * length_) return false;
  auto* group = static_cast<EC_GROUP*>(group_);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  // The peer point is checked to be on the curve before the private key is applied; a point from
  // another curve could leak information about d through the result.
  Point peer = pointFrom(group, xy, length_, ctx.get());
  if (!peer) return false;
  Bn k = bn(d);
  Point r(EC_POINT_new(group));
  if (!r || EC_POINT_mul(group, r.get(), nullptr, peer.get(), k.get(), ctx.get()) != 1) return false;
  Bytes both;
  if (!pointBytes(group, r.get(), length_, both, ctx.get())) return false;
  // pointBytes returns X and Y; only the first half is the secret, and the joint buffer is wiped
  // afterwards.
  x.assign(both.begin(), both.begin() + (long)length_);
  simWipe(both);
  return true;
}

bool SimCurve::sign(const Bytes& d, const uint8_t* hash, size_t length, Bytes& rs) const {
  if (!validPrivate(d)) return false;
  auto* group = static_cast<EC_GROUP*>(group_);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  const BIGNUM* n = EC_GROUP_get0_order(group);
  // e: the hash as a number, cut to the bit length of n.
  Bn e = bn(hash, length);
  // Only a hash longer than n is cut, keeping its leftmost bits: 32 bytes with a 192-bit n gives
  // an excess of 64, while 20 bytes with a 256-bit n gives −96 and no shift.
  int excess = (int)length * 8 - BN_num_bits(n);
  if (excess > 0) BN_rshift(e.get(), e.get(), excess);
  Bn key = bn(d);
  BN_set_flags(key.get(), BN_FLG_CONSTTIME);
  // A zero k, r or s, or a k without an inverse, leads to a new attempt. The limit ends the loop
  // on parameters that never give a usable value.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bn k = bnNew(), r = bnNew(), s = bnNew(), kinv = bnNew(), x = bnNew();
    // Each attempt needs a fresh secret k: two signatures with the same k over different hashes
    // would reveal d.
    if (BN_priv_rand_range(k.get(), n) != 1) return false;
    if (BN_is_zero(k.get())) continue;
    Point point(EC_POINT_new(group));
    if (!point || EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return false;
    if (EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get()) != 1) return false;
    // The x coordinate is a number modulo p and may exceed n, so it is reduced before use as r.
    if (BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1 || BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r·d) mod n
    if (!BN_mod_inverse(kinv.get(), k.get(), n, ctx.get())) continue;
    // e may still be n or more; the modular addition reduces it. With n = 7, r = 3, d = 2, e = 4
    // and k = 3, the inverse is 5 and s = (6 + 4)·5 mod 7 = 1.
    if (BN_mod_mul(s.get(), r.get(), key.get(), n, ctx.get()) != 1 ||
        BN_mod_add(s.get(), s.get(), e.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), s.get(), kinv.get(), n, ctx.get()) != 1)
      return false;
    if (BN_is_zero(s.get())) continue;
    rs = bnBytes(r.get(), length_);
    Bytes sb = bnBytes(s.get(), length_);
    rs.insert(rs.end(), sb.begin(), sb.end());
    // A failed conversion leaves its half empty, so this size test catches it.
    return rs.size() == 2 * length_;
  }
  return false;
}

}  // namespace kovrasim
