/* End to end from C11: loads libkovramd.so by path and runs the retail MAC, SHA-256, RSA
 * import/sign/verify and ECC generate/sign/ECDH through the exports; OpenSSL confirms each result. */
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>

#include "kovra/kvcrypto.h"

/* Library handle that main opens before the first test; bind looks names up in it. */
static void* lib;
/* Shared by CHECK and bind and not reset between tests. A nonzero count makes each later test
   return right after its bindings, and main turns it into exit code 1. */
static int failures;

/* A failed condition is printed and counted but does not leave the function, so the calls after it
   still run. The condition is evaluated once, which lets library calls stand inside it. */
#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

/* Binds an export under its declared type. */
#define BIND(name) __typeof__(&name) p_##name = (__typeof__(&name))bind(#name)
/* Returns NULL for a name the library does not export and counts it as a failure. The tests bind
   what they need first and look at failures before their first call, so a NULL pointer is not
   called. */
static void* bind(const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "missing export %s\n", name);
    ++failures;
  }
  return f;
}

/* One cipher pass with a zero IV. Padding is off, so len must be a multiple of 8; the single
   update call then yields the full output and no final call is needed. */
static void evp(const char* cipher, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out, int enc) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(NULL, cipher, NULL);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  uint8_t iv[8] = {0};
  CHECK(EVP_CipherInit_ex2(ctx, c, key, iv, enc, NULL) == 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  CHECK(EVP_CipherUpdate(ctx, out, &n, in, (int)len) == 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
}

static void retailMac(void) {
  BIND(kvCryptoMacInit);
  BIND(kvCryptoMacUpdate);
  BIND(kvCryptoMacResult);
  BIND(kvCryptoFree);
  /* The address of this export is itself the selector handed to the init call, so it is cast to
     the selector type and not bound as a function. */
  KvCryptoSelector lite = (KvCryptoSelector)bind("kvCryptoAlgDES3_Lite");
  if (failures) return;
  uint8_t key[16], data[21], mac[8], expect[8];
  /* Gives K1 = 10 17 .. 41 and K2 = 48 4F .. 79. The halves have to differ: with K1 = K2 the
     closing D(K2), E(K1) would cancel out and a plain CBC-MAC would pass too. */
  for (int i = 0; i < 16; ++i) key[i] = (uint8_t)(0x10 + 7 * i);
  for (int i = 0; i < 21; ++i) data[i] = (uint8_t)(3 * i);
  KvCryptoCtxStorage storage = {{0}};
  KvCryptoCtx* ctx = (KvCryptoCtx*)&storage;
  int32_t n = 0;
  CHECK(p_kvCryptoMacInit(ctx, lite, key, 16) == 0);
  CHECK(p_kvCryptoMacUpdate(ctx, data, 21) == 0);
  CHECK(p_kvCryptoMacResult(ctx, KV_PAD_ISO9797_M2, mac, &n) == 0 && n == 8);
  CHECK(p_kvCryptoFree(ctx) == 0);
  /* OpenSSL: single-DES CBC-MAC under K1 (ISO 9797-1 padding 2), then D(K2), E(K3 = K1). */
  uint8_t padded[24] = {0}, cbc[24], k1[24], k2[24], step[8];
  memcpy(padded, data, 21);
  /* 21 bytes are two full blocks and five bytes over. Byte 21 takes the 0x80 marker and the
     initialiser leaves bytes 22 and 23 zero, which completes the third block. */
  padded[21] = 0x80;
  /* Three copies of one DES key turn triple DES into single DES, since E(K) D(K) E(K) equals E(K). */
  for (int i = 0; i < 3; ++i) {
    memcpy(k1 + 8 * i, key, 8);
    memcpy(k2 + 8 * i, key + 8, 8);
  }
  evp("DES-EDE3-CBC", k1, padded, 24, cbc, 1);
  /* The last of the three CBC blocks, at offset 16, is the single-DES MAC; it alone goes through
     the two closing steps. */
  evp("DES-EDE3-ECB", k2, cbc + 16, 8, step, 0);
  evp("DES-EDE3-ECB", k1, step, 8, expect, 1);
  CHECK(memcmp(mac, expect, 8) == 0);
}

static void sha256(void) {
  BIND(kvCryptoHashInit);
  BIND(kvCryptoHashUpdate);
  BIND(kvCryptoHashResult);
  BIND(kvCryptoFree);
  KvCryptoSelector sel = (KvCryptoSelector)bind("kvCryptoAlgSHA256");
  if (failures) return;
  const uint8_t msg[] = "end to end from C";
  uint8_t out[32], expect[32];
  int32_t n = 0;
  unsigned int en = 0;
  KvCryptoCtxStorage storage = {{0}};
  KvCryptoCtx* ctx = (KvCryptoCtx*)&storage;
  CHECK(p_kvCryptoHashInit(ctx, sel) == 0);
  CHECK(p_kvCryptoHashUpdate(ctx, msg, (int32_t)strlen((const char*)msg)) == 0);
  CHECK(p_kvCryptoHashResult(ctx, out, &n) == 0 && n == 32);
  p_kvCryptoFree(ctx);
  EVP_Digest(msg, strlen((const char*)msg), expect, &en, EVP_sha256(), NULL);
  CHECK(memcmp(out, expect, 32) == 0);
}

/* Writes a key number big-endian, left-padded with zeros to width. A value such as d or qi can be
   shorter than its field, and the import is given no separate lengths. A number too long for width
   fails the second check. */
static void fixedBn(EVP_PKEY* k, const char* name, uint8_t* out, int width) {
  BIGNUM* b = NULL;
  CHECK(EVP_PKEY_get_bn_param(k, name, &b) == 1);
  CHECK(BN_bn2binpad(b, out, width) == width);
  BN_clear_free(b);
}

static void rsa(void) {
  BIND(kvRsaImport);
  BIND(kvRsaPadForSign);
  BIND(kvRsaDecrypt);
  BIND(kvRsaEncrypt);
  BIND(kvRsaUnpadAndVerify);
  BIND(kvRsaFree);
  if (failures) return;
  EVP_PKEY* k = EVP_RSA_gen(2048);
  CHECK(k != NULL);
  static uint8_t n[256], d[256], p[128], q[128], dp[128], dq[128], qi[128];
  fixedBn(k, OSSL_PKEY_PARAM_RSA_N, n, 256);
  fixedBn(k, OSSL_PKEY_PARAM_RSA_D, d, 256);
  fixedBn(k, OSSL_PKEY_PARAM_RSA_FACTOR1, p, 128);
  fixedBn(k, OSSL_PKEY_PARAM_RSA_FACTOR2, q, 128);
  fixedBn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp, 128);
  fixedBn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq, 128);
  fixedBn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi, 128);
  static KvRsaKey key;
  CHECK(p_kvRsaImport(&key, 2048, n, 65537, d, p, q, dp, dq, qi) == 0);
  const uint8_t msg[] = "signed from C";
  uint8_t hash[32], block[256], sig[256], back[256];
  unsigned int hn = 0;
  /* sizeof counts the closing zero, so 14 bytes are hashed; signing and verifying both work from
     this one digest. */
  EVP_Digest(msg, sizeof(msg), hash, &hn, EVP_sha256(), NULL);
  CHECK(p_kvRsaPadForSign(hash, 32, block, 256, KV_HASH_SHA256) == 0);
  /* The private-key operation on the padded block is the signature. kvRsaEncrypt below undoes it
     with the public key and gives the block back for unpadding. */
  CHECK(p_kvRsaDecrypt(&key, block, sig) == 0);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(k, NULL);
  CHECK(EVP_PKEY_verify_init(v) == 1);
  EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
  /* Names the digest so that OpenSSL expects a SHA-256 DigestInfo inside the PKCS #1 padding and
     not the bare 32 bytes. */
  EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
  CHECK(EVP_PKEY_verify(v, sig, 256, hash, 32) == 1);
  EVP_PKEY_CTX_free(v);
  CHECK(p_kvRsaEncrypt(&key, sig, back) == 0);
  CHECK(p_kvRsaUnpadAndVerify(back, 256, hash, 32, KV_HASH_SHA256) == 0);
  p_kvRsaFree(&key);
  EVP_PKEY_free(k);
}

/* Builds a P-256 public key from X and Y, 32 bytes each; the prefix 0x04 marks an uncompressed
   point. The caller frees the result, which stays NULL if OpenSSL refuses the point. */
static EVP_PKEY* ecPublic(const uint8_t* xy) {
  uint8_t pub[65];
  pub[0] = 0x04;
  memcpy(pub + 1, xy, 64);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub));
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
  EVP_PKEY* key = NULL;
  CHECK(EVP_PKEY_fromdata_init(ctx) == 1);
  CHECK(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return key;
}

static void ecc(void) {
  BIND(kvEccGetByteSize);
  BIND(eccGenerate_openssl);
  BIND(eccSign_openssl);
  BIND(ecdh_openssl);
  if (failures) return;
  /* Object identifier of P-256, the curve OpenSSL also calls prime256v1, so keys from both sides
     can be mixed. */
  const char* curve = "1.2.840.10045.3.1.7";
  CHECK(p_kvEccGetByteSize(curve) == 32);
  uint8_t d[32], xy[64], digest[32], sig[64], secret[32], expect[32];
  CHECK(p_eccGenerate_openssl(curve, d, xy) == 0);
  for (int i = 0; i < 32; ++i) digest[i] = (uint8_t)(i * 11);
  CHECK(p_eccSign_openssl(curve, d, digest, 32, sig) == 0);
  EVP_PKEY* mine = ecPublic(xy);
  ECDSA_SIG* s = ECDSA_SIG_new();
  /* The export returns r and s as two 32-byte halves, while EVP_PKEY_verify wants them in DER.
     set0 hands both numbers to s, so freeing s frees them. */
  ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, NULL), BN_bin2bn(sig + 32, 32, NULL));
  unsigned char* der = NULL;
  int derLen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(mine, NULL);
  CHECK(EVP_PKEY_verify_init(v) == 1);
  CHECK(EVP_PKEY_verify(v, der, (size_t)derLen, digest, 32) == 1);
  EVP_PKEY_CTX_free(v);
  OPENSSL_free(der);
  /* ECDH with a peer made by OpenSSL. */
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  uint8_t pub[65];
  size_t pl = 0;
  CHECK(EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pl) == 1 && pl == 65);
  CHECK(p_ecdh_openssl(curve, d, pub + 1, secret) == 0);
  /* Computes the secret from the other side, with the peer's private key and our public one; both
     ways must meet in the same 32 bytes. */
  EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(peer, NULL);
  size_t sl = 32;
  CHECK(EVP_PKEY_derive_init(dc) == 1);
  CHECK(EVP_PKEY_derive_set_peer(dc, mine) == 1);
  CHECK(EVP_PKEY_derive(dc, expect, &sl) == 1 && sl == 32);
  CHECK(memcmp(secret, expect, 32) == 0);
  EVP_PKEY_CTX_free(dc);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s /path/to/libkovramd.so\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves the library's undefined functions at load, so an unresolved one stops the
     run here with code 2 and not in the middle of a test. */
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  retailMac();
  sha256();
  rsa();
  ecc();
  if (failures) return 1;
  printf("crypto exports from C11: retail MAC, SHA-256, RSA, ECC confirmed by OpenSSL\n");
  return 0;
}
