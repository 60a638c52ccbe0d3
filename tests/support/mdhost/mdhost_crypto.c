/* The host's own cryptography (OpenSSL only): the administrator's response to a card challenge, and the
 * certificates of a PKCS#7 store. */
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdio.h>

#include "mdhost.h"

/* Encrypts with padding off, so the output is as long as the input: an 8-byte challenge gives an
   8-byte response. Lengths that are zero, over 1024 or not a multiple of 8 are refused before
   OpenSSL is called. */
int mdDes3CbcZeroIv(const uint8_t key[24], const uint8_t* in, size_t length, uint8_t* out) {
  if (key == NULL || in == NULL || out == NULL || length == 0 || length % 8 != 0 || length > 1024) return -1;
  static const uint8_t iv[8] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) return -1;
  int n = 0;
  int m = 0;
  /* With padding disabled the final step adds no bytes, so n + m must equal length for the result
     to count. */
  int ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), NULL, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           EVP_EncryptUpdate(ctx, out, &n, in, (int)length) == 1 && EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 &&
           (size_t)(n + m) == length;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : -1;
}

/* ---- certificate stores ---- */
int mdPrintStoreCertificates(const uint8_t* der, size_t length) {
  if (der == NULL || length == 0 || length > 0x100000) return -1;
  const unsigned char* p = der;
  PKCS7* p7 = d2i_PKCS7(NULL, &p, (long)length);
  /* d2i_PKCS7 moves p past what it parsed, so bytes trailing the structure make the store invalid.
     The signed type must be confirmed before d.sign is read, because d is a union. */
  if (p7 == NULL || (size_t)(p - der) != length || !PKCS7_type_is_signed(p7)) {
    PKCS7_free(p7);
    return -1;
  }
  /* The stack belongs to p7 and is released with it; a store without certificates may give NULL
     here, which prints nothing and still returns 0. */
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != NULL && i < sk_X509_num(certs); ++i) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(sk_X509_value(certs, i)), text, (int)sizeof text);
    printf("%s\n", text);
  }
  PKCS7_free(p7);
  return 0;
}

/* ---- key blobs and PEM files (the key commands) ---- */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

/* Each byte is widened before shifting, so a top byte of 0x80 or more can't overflow a signed int.
   Bytes 00 08 00 00 give 2048. */
static uint32_t le32At(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
/* The two buffers must not overlap. It converts between the blobs' little-endian numbers and
   OpenSSL's big-endian ones. */
static void copyReversed(uint8_t* to, const uint8_t* from, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = from[n - 1 - i];
}

static int writePem(EVP_PKEY* key, const char* path) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return -1;
  const int ok = PEM_write_PUBKEY(f, key) == 1;
  /* fclose runs whether or not the write succeeded, and its result counts because buffered data
     may fail to reach the disk only then. */
  return fclose(f) == 0 && ok ? 0 : -1;
}

/* The EC curve of a public or private CNG magic ("ECS1".."ECK4"), with its coordinate size; NULL else. */
static const char* curveOfMagic(const uint8_t* magic, size_t* coordinate) {
  if ((magic[0] != 'E' || magic[1] != 'C') || (magic[2] != 'S' && magic[2] != 'K')) return NULL;
  if (magic[3] == '1' || magic[3] == '2') return *coordinate = 32, "P-256";
  if (magic[3] == '3' || magic[3] == '4') return *coordinate = 48, "P-384";
  return NULL;
}

/* Fills a parameter builder from either blob layout, then lets one shared tail build the key and
   write it. A rejected blob leaves key NULL, so no file is opened and the result is -1. */
int mdPublicBlobToPem(const uint8_t* blob, size_t length, const char* path) {
  if (blob == NULL || path == NULL) return -1;
  EVP_PKEY* key = NULL;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM *n = NULL, *e = NULL;
  const char* type = NULL;
  /* Declared outside the EC branch because the builder keeps only a pointer to these bytes until
     OSSL_PARAM_BLD_to_param runs. */
  uint8_t point[1 + 2 * 48];
  if (length >= 20 && blob[0] == 6 && blob[1] == 2 && memcmp(blob + 8, "RSA1", 4) == 0) {
    const uint32_t bits = le32At(blob + 12);
    /* The length must match the bit count exactly: 2048 bits need 20 + 256 = 276 bytes. */
    if (bits == 0 || bits % 8 != 0 || length != 20 + bits / 8 || bits > 16384) goto done;
    uint8_t* modulus = (uint8_t*)malloc(bits / 8);
    if (modulus == NULL) goto done;
    copyReversed(modulus, blob + 20, bits / 8);
    n = BN_bin2bn(modulus, (int)(bits / 8), NULL);
    free(modulus);
    e = BN_new();
    if (n == NULL || e == NULL || BN_set_word(e, le32At(blob + 16)) != 1) goto done;
    /* The builder refers to n and e without copying them yet, so they are freed only after the
       parameters are built. */
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    type = "RSA";
  } else if (length >= 8) {
    size_t l = 0;
    const char* curve = curveOfMagic(blob, &l);
    /* Only magics ending in 1 or 3 are public; 2 and 4 mark private blobs and are refused here. A
       P-256 blob is 8 + 64 = 72 bytes. */
    if (curve == NULL || (blob[3] != '1' && blob[3] != '3') || le32At(blob + 4) != l || length != 8 + 2 * l)
      goto done;
    /* 0x04 marks an uncompressed point, the form OpenSSL expects before X || Y. */
    point[0] = 0x04;
    memcpy(point + 1, blob + 8, 2 * l);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, 1 + 2 * l);
    type = "EC";
  }
  if (type != NULL) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, type, NULL);
    if (params == NULL || ctx == NULL || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
      key = NULL;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
done:
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  const int rc = key != NULL ? writePem(key, path) : -1;
  EVP_PKEY_free(key);
  return rc;
}

/* A big-endian value of the key into `width` bytes, stored reversed (little-endian) at `to`. */
static int putBnReversed(const EVP_PKEY* key, const char* name, uint8_t* to, size_t width) {
  /* Starts as NULL so that OpenSSL allocates the number. BN_bn2binpad fails if the value is wider
     than width and otherwise pads with leading zeros, which end up last after the reversal. */
  BIGNUM* v = NULL;
  uint8_t* tmp = (uint8_t*)malloc(width);
  int ok = tmp != NULL && EVP_PKEY_get_bn_param(key, name, &v) == 1 && BN_bn2binpad(v, tmp, (int)width) == (int)width;
  if (ok) copyReversed(to, tmp, width);
  if (tmp != NULL) OPENSSL_cleanse(tmp, width);
  free(tmp);
  BN_clear_free(v);
  return ok ? 0 : -1;
}

/* On failure *blob stays NULL and *length 0. A key type that does not fit keySpec matches neither
   branch and returns -1. */
int mdPemToPrivateBlob(const char* path, uint32_t keySpec, uint8_t** blob, size_t* length) {
  *blob = NULL;
  *length = 0;
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  EVP_PKEY* key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
  fclose(f);
  if (key == NULL) return -1;
  int rc = -1;
  if (EVP_PKEY_is_a(key, "RSA") && (keySpec == 1 || keySpec == 2)) {
    const int bits = EVP_PKEY_get_bits(key);
    BIGNUM* e = NULL;
    /* A multiple of 16 bits makes the half-size fields whole bytes, and the exponent must fit its
       32-bit field. */
    if (bits > 0 && bits % 16 == 0 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
        BN_num_bytes(e) <= 4) {
      const size_t n8 = (size_t)bits / 8, n16 = (size_t)bits / 16;
      /* Modulus and private exponent take n8 each, the five CRT values n16 each: for 2048 bits, 20
         + 512 + 640 = 1172 bytes. */
      const size_t size = 20 + 2 * n8 + 5 * n16;
      uint8_t* b = (uint8_t*)calloc(1, size);
      if (b != NULL) {
        b[0] = 7;
        b[1] = 2;
        putLe32(b + 4, keySpec == 2 ? 0x2400u : 0xA400u);
        memcpy(b + 8, "RSA2", 4);
        putLe32(b + 12, (uint32_t)bits);
        putLe32(b + 16, (uint32_t)BN_get_word(e));
        /* The order is the blob's field order. For 2048 bits the fields start at 20, 276, 404,
           532, 660, 788 and 916. */
        const char* names[7] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                OSSL_PKEY_PARAM_RSA_D};
        size_t at = 20;
        rc = 0;
        for (int i = 0; i < 7 && rc == 0; ++i) {
          const size_t w = i == 0 || i == 6 ? n8 : n16;
          rc = putBnReversed(key, names[i], b + at, w);
          at += w;
        }
        if (rc == 0) {
          *blob = b;
          *length = size;
        } else {
          /* A failure midway may leave some private fields already written, so the buffer is wiped
             before it is freed. */
          OPENSSL_cleanse(b, size);
          free(b);
        }
      }
    }
    BN_free(e);
  } else if (EVP_PKEY_is_a(key, "EC") && (keySpec == 3 || keySpec == 4 || keySpec == 6 || keySpec == 7)) {
    /* The key spec fixes the coordinate size, and the PEM key's own curve must then agree with it. */
    const size_t l = keySpec == 3 || keySpec == 6 ? 32 : 48;
    char group[32] = {0};
    uint8_t point[1 + 2 * 48];
    size_t pointLength = 0;
    uint8_t* b = (uint8_t*)calloc(1, 8 + 3 * l);
    if (b != NULL &&
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, NULL) == 1 &&
        strcmp(group, l == 32 ? "prime256v1" : "secp384r1") == 0 &&
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength) == 1 &&
        pointLength == 1 + 2 * l && point[0] == 0x04) {
      memcpy(b, keySpec == 3 || keySpec == 4 ? "ECS" : "ECK", 3);
      b[3] = l == 32 ? '2' : '4';
      putLe32(b + 4, (uint32_t)l);
      memcpy(b + 8, point + 1, 2 * l);
      /* The private value follows X and Y, at offset 72 for P-256, and stays big-endian, unlike
         the RSA fields. */
      BIGNUM* d = NULL;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
          BN_bn2binpad(d, b + 8 + 2 * l, (int)l) == (int)l)
        rc = 0;
      BN_clear_free(d);
    }
    if (rc == 0) {
      *blob = b;
      *length = 8 + 3 * l;
    } else if (b != NULL) {
      OPENSSL_cleanse(b, 8 + 3 * l);
      free(b);
    }
  }
  EVP_PKEY_free(key);
  return rc;
}

/* *outLength is only written, never read as a capacity, so out must have room for the chosen
   digest. */
int mdDigest(const char* name, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  unsigned int n = 0;
  if (md == NULL || EVP_Digest(data, length, out, &n, md, NULL) != 1) return -1;
  *outLength = n;
  return 0;
}

/* Splits the input in the middle, so r and s must each be padded to the same width. */
int mdEcdsaRawToDer(const uint8_t* rs, size_t length, uint8_t* der, size_t* derLength) {
  if (rs == NULL || length == 0 || length % 2 != 0 || length > 132) return -1;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs, (int)(length / 2), NULL);
  BIGNUM* s = BN_bin2bn(rs + length / 2, (int)(length / 2), NULL);
  /* ECDSA_SIG_set0 takes ownership of r and s only on success; until then they are freed
     separately. */
  if (sig == NULL || r == NULL || s == NULL || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return -1;
  }
  unsigned char* p = der;
  /* The first call only measures, so nothing is written when the capacity is too small. The second
     advances p, leaving der at the start. */
  const int n = i2d_ECDSA_SIG(sig, NULL);
  int rc = -1;
  if (n > 0 && (size_t)n <= *derLength && i2d_ECDSA_SIG(sig, &p) == n) {
    *derLength = (size_t)n;
    rc = 0;
  }
  ECDSA_SIG_free(sig);
  return rc;
}
