/*
 * The host's padding callback (pfnCspPadData), as a host of the interface pads a digest for an RSA signature:
 * the record's pbData is the digest in the hash's output order; the answer is a block of exactly the width
 * the module asks for, little-endian (the interface's byte order), in the host's memory.
 *   - PKCS#1 v1.5 type 1 with the DigestInfo of CALG_MD5, CALG_SHA1, CALG_SHA_256/384/512, or of a PKCS#1
 *     padding record's pszAlgId;
 *   - PKCS#1 v1.5 type 1 without a DigestInfo for CRYPT_NOHASHOID, CALG_SSL3_SHAMD5 or a PKCS#1 record whose
 *     pszAlgId is null;
 *   - EMSA-PSS with MGF1 of the record's hash and cbSalt random bytes for a version-2 record with
 *     CARD_PADDING_INFO_PRESENT and CARD_PADDING_PSS;
 *   - anything else: SCARD_E_UNSUPPORTED_FEATURE.
 * The callback records each call (hash, flags, width, block) for the tests, and can be told to answer
 * wrongly (refuse, success without a block, a block one byte short).
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kovra/cardmod.h"
#include "mdhost.h"

typedef struct {
  ALG_ID alg;
  const char* name;      /* BCrypt's algorithm name */
  const uint8_t* prefix; /* DigestInfo before the digest */
  size_t prefixLength;
  size_t digestLength;
} HashDef;

static const uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                               0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
static const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
static const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
static const uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
static const uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

static const HashDef kHashes[] = {
    {CALG_MD5, "MD5", kMd5, sizeof kMd5, 16},
    {CALG_SHA1, "SHA1", kSha1, sizeof kSha1, 20},
    {CALG_SHA_256, "SHA256", kSha256, sizeof kSha256, 32},
    {CALG_SHA_384, "SHA384", kSha384, sizeof kSha384, 48},
    {CALG_SHA_512, "SHA512", kSha512, sizeof kSha512, 64},
};

static const HashDef* hashByAlg(ALG_ID alg) {
  for (size_t i = 0; i < sizeof kHashes / sizeof kHashes[0]; ++i)
    if (kHashes[i].alg == alg) return &kHashes[i];
  return NULL;
}

/* A BCrypt algorithm name (UTF-16, read up to 16 units) as one of the table's hashes. */
static const HashDef* hashByName(LPCWSTR name) {
  if (name == NULL) return NULL;
  char text[17];
  size_t n = 0;
  while (n < 16 && name[n] != 0) {
    if (name[n] > 0x7F) return NULL;
    text[n] = (char)name[n];
    ++n;
  }
  if (n == 16) return NULL;
  text[n] = '\0';
  for (size_t i = 0; i < sizeof kHashes / sizeof kHashes[0]; ++i)
    if (strcmp(kHashes[i].name, text) == 0) return &kHashes[i];
  return NULL;
}

static const EVP_MD* evpOf(const HashDef* hash) {
  switch (hash->alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return NULL;
  }
}

/* Big-endian EMSA-PKCS1-v1_5 block of `width` bytes: 00 01 FF.. 00 [prefix] digest. */
static int padPkcs1(const uint8_t* prefix, size_t prefixLength, const uint8_t* digest, size_t digestLength,
                    uint8_t* block, size_t width) {
  const size_t t = prefixLength + digestLength;
  if (width < t + 11) return -1;
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xFF, width - t - 3);
  block[width - t - 1] = 0x00;
  if (prefixLength > 0) memcpy(block + width - t, prefix, prefixLength);
  if (digestLength > 0) memcpy(block + width - digestLength, digest, digestLength);
  return 0;
}

/* Big-endian EMSA-PSS block of `width` bytes for a modulus of 8 * width bits (emBits = 8 * width - 1). */
static int padPss(const HashDef* hash, const uint8_t* digest, size_t digestLength, size_t saltLength,
                  uint8_t* block, size_t width) {
  const EVP_MD* md = evpOf(hash);
  const size_t h = hash->digestLength;
  if (md == NULL || digestLength != h || width < h + saltLength + 2 || saltLength > 512) return -1;
  uint8_t salt[512];
  if (saltLength > 0 && RAND_bytes(salt, (int)saltLength) != 1) return -1;
  /* H = Hash(0x00 * 8 || mHash || salt) */
  uint8_t mPrime[8 + 64 + 512];
  memset(mPrime, 0, 8);
  memcpy(mPrime + 8, digest, h);
  if (saltLength > 0) memcpy(mPrime + 8 + h, salt, saltLength);
  const size_t dbLength = width - h - 1;
  uint8_t* hOut = block + dbLength;
  unsigned int hLen = 0;
  if (EVP_Digest(mPrime, 8 + h + saltLength, hOut, &hLen, md, NULL) != 1 || hLen != h) return -1;
  /* DB = PS || 01 || salt, masked with MGF1(H) */
  memset(block, 0, dbLength);
  block[dbLength - saltLength - 1] = 0x01;
  if (saltLength > 0) memcpy(block + dbLength - saltLength, salt, saltLength);
  uint8_t counterBlock[64 + 4];
  uint8_t mask[64];
  for (uint32_t counter = 0, done = 0; done < dbLength; ++counter) {
    memcpy(counterBlock, hOut, h);
    counterBlock[h] = (uint8_t)(counter >> 24);
    counterBlock[h + 1] = (uint8_t)(counter >> 16);
    counterBlock[h + 2] = (uint8_t)(counter >> 8);
    counterBlock[h + 3] = (uint8_t)counter;
    unsigned int m = 0;
    if (EVP_Digest(counterBlock, h + 4, mask, &m, md, NULL) != 1) return -1;
    for (unsigned int k = 0; k < m && done < dbLength; ++k) block[done++] ^= mask[k];
  }
  block[0] &= 0x7F;
  block[width - 1] = 0xBC;
  return 0;
}

/* NTE_NO_MEMORY of the interface's own error space. */
#define MD_NTE_NO_MEMORY 0x8009000EUL

static atomic_int g_mode;
static atomic_long g_calls;
static MdPadRecord g_last;

void mdPadSetMode(int mode) { atomic_store(&g_mode, mode); }
const MdPadRecord* mdPadLast(void) { return &g_last; }
long mdPadCalls(void) { return atomic_load(&g_calls); }

DWORD WINAPI mdPadData(PCARD_SIGNING_INFO info, DWORD width, DWORD* length, PBYTE* padded) {
  atomic_fetch_add(&g_calls, 1);
  memset(&g_last, 0, sizeof g_last);
  if (info == NULL || length == NULL || padded == NULL) return SCARD_E_INVALID_PARAMETER;
  g_last.aiHashAlg = info->aiHashAlg;
  g_last.flags = info->dwSigningFlags;
  g_last.width = width;
  const int mode = atomic_load(&g_mode);
  if (mode == MD_PAD_REFUSE) return SCARD_E_UNSUPPORTED_FEATURE;
  if (mode == MD_PAD_NO_BLOCK) {
    *padded = NULL;
    *length = width;
    return 0;
  }
  if (width == 0 || width > sizeof g_last.block || (info->cbData > 0 && info->pbData == NULL))
    return SCARD_E_INVALID_PARAMETER;

  uint8_t block[sizeof g_last.block];
  int rc = -1;
  const int present = info->dwVersion >= 2 && (info->dwSigningFlags & CARD_PADDING_INFO_PRESENT) != 0;
  if (present && info->dwPaddingType == CARD_PADDING_PSS) {
    const BCRYPT_PSS_PADDING_INFO* pss = (const BCRYPT_PSS_PADDING_INFO*)info->pPaddingInfo;
    const HashDef* hash = pss != NULL ? hashByName(pss->pszAlgId) : NULL;
    if (hash == NULL) return SCARD_E_UNSUPPORTED_FEATURE;
    g_last.pss = 1;
    g_last.salt = pss->cbSalt;
    rc = padPss(hash, info->pbData, info->cbData, pss->cbSalt, block, width);
  } else if (present && info->dwPaddingType == CARD_PADDING_PKCS1) {
    const BCRYPT_PKCS1_PADDING_INFO* pkcs1 = (const BCRYPT_PKCS1_PADDING_INFO*)info->pPaddingInfo;
    if (pkcs1 == NULL) return SCARD_E_UNSUPPORTED_FEATURE;
    if (pkcs1->pszAlgId == NULL) {
      rc = padPkcs1(NULL, 0, info->pbData, info->cbData, block, width);
    } else {
      const HashDef* hash = hashByName(pkcs1->pszAlgId);
      if (hash == NULL || info->cbData != hash->digestLength) return SCARD_E_UNSUPPORTED_FEATURE;
      rc = padPkcs1(hash->prefix, hash->prefixLength, info->pbData, info->cbData, block, width);
    }
  } else if (present) {
    return SCARD_E_UNSUPPORTED_FEATURE;
  } else if ((info->dwSigningFlags & CRYPT_NOHASHOID) != 0 || info->aiHashAlg == CALG_SSL3_SHAMD5) {
    rc = padPkcs1(NULL, 0, info->pbData, info->cbData, block, width);
  } else {
    const HashDef* hash = hashByAlg(info->aiHashAlg);
    if (hash == NULL || info->cbData != hash->digestLength) return SCARD_E_UNSUPPORTED_FEATURE;
    rc = padPkcs1(hash->prefix, hash->prefixLength, info->pbData, info->cbData, block, width);
  }
  if (rc != 0) return SCARD_E_INVALID_PARAMETER;

  const DWORD answer = mode == MD_PAD_SHORT ? width - 1 : width;
  PBYTE out = (PBYTE)mdHostAlloc(answer);
  if (out == NULL) return MD_NTE_NO_MEMORY;
  /* Little-endian: the block reversed. */
  for (DWORD i = 0; i < answer; ++i) out[i] = block[width - 1 - i];
  memcpy(g_last.block, block, width);
  g_last.produced = 1;
  memset(block, 0, sizeof block);
  *padded = out;
  *length = answer;
  return 0;
}
