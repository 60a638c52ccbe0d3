/*
 * KovraMD crypto services for other modules of the client suite: symmetric ciphers and MACs,
 * hashes, random bytes, RSA key records with PKCS#1 v1.5 and a software RSA engine, and EC
 * operations. Plain C (C11); every function returns 0 or a result code 0xFFFF00xx.
 */
#ifndef KOVRA_KVCRYPTO_H
#define KOVRA_KVCRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVCRYPTO_API __attribute__((visibility("default")))

/* ---- contexts ---------------------------------------------------------------------------------
 * A context is an opaque block of KV_CRYPTO_CTX_SIZE bytes, 8-byte aligned, that the caller owns.
 * Zero-fill it before its first set-up and release it with kvCryptoFree, which leaves it zero. */
#define KV_CRYPTO_CTX_SIZE 1232
typedef struct KvCryptoCtx KvCryptoCtx;
typedef union KvCryptoCtxStorage {
  uint8_t bytes[KV_CRYPTO_CTX_SIZE];
  uint64_t align;
} KvCryptoCtxStorage;

/* Directions of the cipher selectors. */
#define KV_CRYPTO_ENCRYPT 0u
#define KV_CRYPTO_DECRYPT 1u

/* Padding types of the CBC and MAC functions. */
#define KV_PAD_NONE 0
#define KV_PAD_PKCS5 1
#define KV_PAD_ISO9797_M2 2
#define KV_PAD_ZEROS 3

/* Algorithm selector: prepares a context for one algorithm. Hash selectors ignore the key. */
typedef int32_t (*KvCryptoSelector)(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);

KVCRYPTO_API int32_t kvCryptoAlgAES(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);
KVCRYPTO_API int32_t kvCryptoAlgDES(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);
KVCRYPTO_API int32_t kvCryptoAlgDES3(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);
/* Single DES under key 1 per block; a MAC gets the retail finish E(K3, D(K2, .)). */
KVCRYPTO_API int32_t kvCryptoAlgDES3_Lite(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key,
                                          int32_t keyLength);
KVCRYPTO_API int32_t kvCryptoAlgSHA1(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);
KVCRYPTO_API int32_t kvCryptoAlgSHA256(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key,
                                       int32_t keyLength);

KVCRYPTO_API int32_t kvCryptoCbcInit(KvCryptoCtx* ctx, KvCryptoSelector selector, uint32_t direction,
                                     const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength);
KVCRYPTO_API int32_t kvCryptoCbcRaw(KvCryptoCtx* ctx, const uint8_t* input, int32_t length, uint8_t* output);
/* With a null output only *outputLength is computed. */
KVCRYPTO_API int32_t kvCryptoCbcFinal(KvCryptoCtx* ctx, const uint8_t* input, int32_t length, int32_t padding,
                                      uint8_t* output, int32_t* outputLength);

KVCRYPTO_API int32_t kvCryptoMacInit(KvCryptoCtx* ctx, KvCryptoSelector selector, const uint8_t* key,
                                     int32_t keyLength);
KVCRYPTO_API int32_t kvCryptoMacUpdate(KvCryptoCtx* ctx, const uint8_t* data, int32_t length);
KVCRYPTO_API int32_t kvCryptoMacUpdatePadded(KvCryptoCtx* ctx, const uint8_t* data, int32_t length,
                                             int32_t padding);
/* The output receives the block length of bytes. */
KVCRYPTO_API int32_t kvCryptoMacResult(KvCryptoCtx* ctx, int32_t padding, uint8_t* output, int32_t* outputLength);

KVCRYPTO_API int32_t kvCryptoHashInit(KvCryptoCtx* ctx, KvCryptoSelector selector);
KVCRYPTO_API int32_t kvCryptoHashUpdate(KvCryptoCtx* ctx, const uint8_t* data, int32_t length);
KVCRYPTO_API int32_t kvCryptoHashResult(KvCryptoCtx* ctx, uint8_t* output, int32_t* length);

KVCRYPTO_API int32_t kvCryptoFree(KvCryptoCtx* ctx);
/* A null generator uses the library's default one. */
KVCRYPTO_API int32_t kvCryptoRandomGenerate(KvCryptoCtx* generator, uint8_t* output, int32_t length);
KVCRYPTO_API int32_t kvZeroMemory(void* buffer, int32_t length);

/* ---- RSA ----------------------------------------------------------------------------------------
 * One RSA key of up to 4096 bits; all numbers big-endian and right-aligned in their fields. */
typedef struct KvRsaKey {
  uint16_t bits;                 /* offset 0, processor byte order */
  uint8_t modulus[512];          /* 2 */
  uint8_t publicExponent[512];   /* 514; the library keeps e in the last 4 bytes */
  uint8_t privateExponent[512];  /* 1026 */
  uint8_t prime1[256];           /* 1538 */
  uint8_t prime2[256];           /* 1794 */
  uint8_t exponent1[256];        /* 2050 */
  uint8_t exponent2[256];        /* 2306 */
  uint8_t coefficient[256];      /* 2562 */
  uint8_t reserved[254];         /* 2818 */
} KvRsaKey;

#ifdef __cplusplus
#define KVCRYPTO_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KVCRYPTO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
KVCRYPTO_STATIC_ASSERT(sizeof(KvRsaKey) == 3072, "KvRsaKey is 3072 bytes");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, modulus) == 2, "modulus at 2");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, publicExponent) == 514, "exponent at 514");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, privateExponent) == 1026, "private exponent at 1026");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, prime1) == 1538, "prime 1 at 1538");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, prime2) == 1794, "prime 2 at 1794");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, exponent1) == 2050, "exponent 1 at 2050");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, exponent2) == 2306, "exponent 2 at 2306");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, coefficient) == 2562, "coefficient at 2562");
KVCRYPTO_STATIC_ASSERT(offsetof(KvRsaKey, reserved) == 2818, "reserved at 2818");

/* Hash identifiers of the signature padding. */
#define KV_HASH_NONE 0
#define KV_HASH_MD5 1
#define KV_HASH_SHA1 2
#define KV_HASH_MD2 3
#define KV_HASH_MD4 4
#define KV_HASH_SHA256 5
#define KV_HASH_SHA384 6
#define KV_HASH_SHA512 7

KVCRYPTO_API int32_t kvRsaInit(KvRsaKey* key);
KVCRYPTO_API int32_t kvRsaFree(KvRsaKey* key);
KVCRYPTO_API int32_t kvRsaGetBits(const KvRsaKey* key, int32_t* bits);
/* Modulus and private exponent bits/8 bytes, the CRT values bits/16 bytes; any may be null. */
KVCRYPTO_API int32_t kvRsaImport(KvRsaKey* key, int32_t bits, const uint8_t* modulus, uint32_t exponent,
                                 const uint8_t* privateExponent, const uint8_t* prime1, const uint8_t* prime2,
                                 const uint8_t* exponent1, const uint8_t* exponent2, const uint8_t* coefficient);
KVCRYPTO_API int32_t kvRsaExport(const KvRsaKey* key, uint8_t* modulus, uint32_t* exponent,
                                 uint8_t* privateExponent, uint8_t* prime1, uint8_t* prime2, uint8_t* exponent1,
                                 uint8_t* exponent2, uint8_t* coefficient);
/* bits: a multiple of 64 from 512 to 4096; exponent 0 or 65537. */
KVCRYPTO_API int32_t kvRsaGenerate(KvRsaKey* key, int32_t bits, uint32_t exponent);
KVCRYPTO_API int32_t kvRsaPadForSign(const uint8_t* hash, int32_t hashLength, uint8_t* block, int32_t blockLength,
                                     int32_t hashId);
KVCRYPTO_API int32_t kvRsaUnpadAndVerify(const uint8_t* block, int32_t blockLength, const uint8_t* hash,
                                         int32_t hashLength, int32_t hashId);
KVCRYPTO_API int32_t kvRsaPadForEncrypt(const uint8_t* data, int32_t dataLength, uint8_t* block,
                                        int32_t blockLength, int32_t reserved, KvCryptoCtx* generator);
KVCRYPTO_API int32_t kvRsaUnpadDecrypted(const uint8_t* block, int32_t blockLength, uint8_t* output,
                                         int32_t* outputLength);
/* Input bits/8 bytes, output (bits+7)/8 bytes. */
KVCRYPTO_API int32_t kvRsaEncrypt(const KvRsaKey* key, const uint8_t* input, uint8_t* output);
KVCRYPTO_API int32_t kvRsaDecrypt(const KvRsaKey* key, const uint8_t* input, uint8_t* output);

/* ---- EC -----------------------------------------------------------------------------------------
 * Curves by object identifier text: "1.2.840.10045.3.1.7" (P-256), "1.3.132.0.34" (P-384),
 * "1.3.132.0.35" (P-521). Scalars are byte-size bytes; points X then Y; signatures r then s. */
KVCRYPTO_API int32_t kvEccGetByteSize(const char* curve);
KVCRYPTO_API int32_t eccSupported_openssl(void);
KVCRYPTO_API int32_t eccGenerate_openssl(const char* curve, uint8_t* privateScalar, uint8_t* publicPoint);
KVCRYPTO_API int32_t eccGetPubKey_openssl(const char* curve, const uint8_t* privateScalar, uint8_t* publicPoint);
KVCRYPTO_API int32_t eccSign_openssl(const char* curve, const uint8_t* privateScalar, const uint8_t* digest,
                                     int32_t digestLength, uint8_t* signature);
KVCRYPTO_API int32_t ecdh_openssl(const char* curve, const uint8_t* privateScalar, const uint8_t* peerPoint,
                                  uint8_t* sharedSecret);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_KVCRYPTO_H */
