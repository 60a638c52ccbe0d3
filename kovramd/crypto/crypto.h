// Symmetric crypto, hashing, random, RSA and key derivation of the library: the context record
// KvCryptoCtx, the library-internal functions and the platform layer beneath them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/crypto_init.h"
#include "kovra/kvcrypto.h"
#include "tool/rc.h"
#include "kovra/win32.h"

// Source name of this layer's assertion reports.
#define CRYPTO_SOURCE "CRYPTO\\Crypto"

// One key or hash as the platform holds it; exactly one handle in use, all zero means empty.
// (The CryptoAPI handles are never used on this platform and stay zero.)
struct CryptoHandleSet {
  BCRYPT_KEY_HANDLE cngKey;
  BCRYPT_HASH_HANDLE cngHash;
  uintptr_t capiKey;
  uintptr_t capiHash;
};

typedef void (*KvCryptoRelease)(KvCryptoCtx* ctx);
// Cipher: transform one block; hash: feed (no output) or finish (output); random: produce bytes.
typedef int32_t (*KvCryptoBlockFn)(KvCryptoCtx* ctx, const uint8_t* input, int32_t inputLength, uint8_t* output,
                                   int32_t* outputLength);

struct KvCryptoCtx {
  KvCryptoRelease release;   // destroys the platform handles; null when nothing to release
  KvCryptoSelector selector; // the selector that set the context up
  KvCryptoBlockFn block;     // block routine
  uint32_t direction;        // 0 encrypt, 1 decrypt (ciphers only)
  CryptoHandleSet keys[3];   // keys 1, 2, 3 of triple DES; single keys and hashes use the first
  uint8_t work[128];         // partial block of a stream; HMAC: the outer key block
  uint8_t iv[16];            // chaining register
  int32_t buffered;          // bytes held in work
  int32_t blockLen;          // 8 or 16 for ciphers, 0 for hashes
  int32_t hashBlockLen;      // 64 or 128 for hashes, 0 for ciphers
  int32_t digestLen;         // 0 for ciphers
  int32_t keyLen;            // bytes; 0 for hashes
  // ---- reserved tail ----
  int32_t finished;          // a hash or HMAC that has given its result
  // The key of whole-block runs, beside the three handle sets: the key of the block routine in CBC
  // mode (triple DES: K1||K2||K3 as one DES-EDE3 key; DES3_Lite: key 1). Empty when the platform
  // has no DES-EDE3 key: triple DES then goes block by block, key by key.
  CryptoHandleSet run;
  uint8_t reserved[904];
};
static_assert(sizeof(KvCryptoCtx) == KV_CRYPTO_CTX_SIZE, "KvCryptoCtx is an opaque block of 1232 bytes");
static_assert(alignof(KvCryptoCtx) == 8, "KvCryptoCtx is 8-byte aligned");
static_assert(offsetof(KvCryptoCtx, work) == 128, "work block after the handle sets");

// ---- selectors kept inside the library ----
int32_t kvCryptoAlgMD5(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);
int32_t kvCryptoAlgSHA384(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);
int32_t kvCryptoAlgSHA512(KvCryptoCtx* ctx, uint32_t direction, const uint8_t* key, int32_t keyLength);

// ---- library-internal functions ----
int32_t kvCryptoEcbInit(KvCryptoCtx* ctx, KvCryptoSelector selector, uint32_t reserved, const uint8_t* key,
                        int32_t keyLength);
int32_t kvCryptoEcb(KvCryptoCtx* ctx, const uint8_t* input, int32_t length, uint8_t* output);
int32_t kvCryptoHmacInit(KvCryptoCtx* ctx, KvCryptoSelector hash, const uint8_t* key, int32_t keyLength);
int32_t kvCryptoHmacUpdate(KvCryptoCtx* ctx, const uint8_t* data, int32_t length);
int32_t kvCryptoHmacResult(KvCryptoCtx* ctx, uint8_t* output, int32_t* length);
int32_t cryptoSha1(const uint8_t* data, int32_t length, uint8_t output[20]);
// The library's default random generator (set up at process attach).
KvCryptoCtx* cryptoDefaultRng();
// The random generator's block routine (seed accepted and ignored; otherwise fills the output).
KvCryptoBlockFn cryptoRandomBlockRoutine();

// ---- platform layer ----
enum CryptoAlgId : int {
  CRYPTO_ALG_RNG = 0,
  CRYPTO_ALG_MD5,
  CRYPTO_ALG_SHA1,
  CRYPTO_ALG_SHA256,
  CRYPTO_ALG_SHA384,
  CRYPTO_ALG_SHA512,
  CRYPTO_ALG_DES,
  CRYPTO_ALG_AES,
  CRYPTO_ALG_RSA,
  CRYPTO_ALG_ECDSA_P256,
  CRYPTO_ALG_ECDSA_P384,
  CRYPTO_ALG_ECDSA_P521,
  CRYPTO_ALG_ECDH_P256,
  CRYPTO_ALG_ECDH_P384,
  CRYPTO_ALG_ECDH_P521,
  CRYPTO_ALG_3DES,  // DES-EDE3 under one 24-byte key: the whole-block runs of triple DES
  CRYPTO_ALG_COUNT
};
void cryptoInitProviders();
// Whether CNG is present (runs the set-up first); false while the library is not yet attached.
bool cryptoUseCng();
// The opened provider handle: RC_BAD_STATE before attach, RC_NOT_SUPPORTED when it did not open.
int32_t cryptoProvider(CryptoAlgId alg, BCRYPT_ALG_HANDLE* out);
int32_t cryptoImportSymKey(CryptoAlgId alg, const uint8_t* key, int32_t keyLength, CryptoHandleSet* out);
// ECB over any number of whole blocks (one platform call); input and output may be the same buffer.
int32_t cryptoEncryptBlock(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output);
int32_t cryptoDecryptBlock(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output);
// Switches an imported key to CBC; the chained transforms then take whole blocks in one platform
// call, chained from iv (one block), and leave the last cipher block in iv. Input and output may
// be the same buffer.
void cryptoSetChainingCbc(CryptoHandleSet* key);
int32_t cryptoEncryptChained(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output,
                             uint8_t* iv, int32_t ivLength);
int32_t cryptoDecryptChained(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output,
                             uint8_t* iv, int32_t ivLength);
// MD5 and SHA-1; SHA-256/384/512.
int32_t cryptoCreateHash(CryptoAlgId alg, CryptoHandleSet* out);
int32_t cryptoCreateShaHash(CryptoAlgId alg, CryptoHandleSet* out);
int32_t cryptoHashData(CryptoHandleSet* hash, const uint8_t* data, int32_t length);
int32_t cryptoFinishHash(CryptoHandleSet* hash, uint8_t* output, int32_t length);
void cryptoReleaseHandles(CryptoHandleSet* set);
// 0, RC_BAD_STATE before attach, or 6 when the platform's generator fails (logged).
int32_t cryptoGenRandom(uint8_t* output, int32_t length);

// ---- test hooks ----
// Closes every provider and lets the next call run the set-up again.
void cryptoTestResetProviders();
