// Platform layer of the crypto services: the process-wide provider table over the CNG stand-in,
// key import, block transforms, hash objects and random bytes.
#include <atomic>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/bcrypt.h"
#include "platform/sync.h"
#include "tool/log.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {

// Provider table: filled once, read-only afterwards.
BCRYPT_ALG_HANDLE g_providers[CRYPTO_ALG_COUNT];
// Written by the set-up and read through cryptoUseCng, which waits for the set-up first.
bool g_cngPresent = false;
// 0 not started, -1 being set up, 1 ready.
std::atomic<int32_t> g_onceState{0};

// Folds an open failure into null; cryptoProvider later reports that entry as RC_NOT_SUPPORTED.
BCRYPT_ALG_HANDLE openProvider(const char16_t* name) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (win::BCryptOpenAlgorithmProvider(&h, name, nullptr, 0) != STATUS_SUCCESS) return nullptr;
  return h;
}

// Sets the mode on the provider, so keys imported from it start in ECB until cryptoSetChainingCbc
// switches one. The size passed includes the terminator: 16 characters of 2 bytes, 32 in all.
void setEcb(BCRYPT_ALG_HANDLE h) {
  if (!h) return;
  static const char16_t kEcb[] = u"ChainingModeECB";
  (void)win::BCryptSetProperty(h, u"ChainingMode", reinterpret_cast<PUCHAR>(const_cast<char16_t*>(kEcb)),
                               sizeof(kEcb), 0);
}

}  // namespace

// Runs inside cryptoInitOnce while the state is -1. It must not call cryptoProvider or
// cryptoUseCng: once the library is attached they would wait for state 1, which this same thread
// has yet to set.
void cryptoInitProviders() {
  // The CNG stand-in is always present; a provider that does not open stays null.
  g_cngPresent = true;
  g_providers[CRYPTO_ALG_RNG] = openProvider(u"FIPS186DSARNG");
  // The plain generator is the fallback when the FIPS 186 one does not open.
  if (!g_providers[CRYPTO_ALG_RNG]) g_providers[CRYPTO_ALG_RNG] = openProvider(u"RNG");
  // On an older system the hash, DES, AES and 3DES entries stay null, and requests for them end in
  // RC_NOT_SUPPORTED.
  if (toolIsWin7OrLater()) {
    g_providers[CRYPTO_ALG_MD5] = openProvider(u"MD5");
    g_providers[CRYPTO_ALG_SHA1] = openProvider(u"SHA1");
    g_providers[CRYPTO_ALG_SHA256] = openProvider(u"SHA256");
    g_providers[CRYPTO_ALG_SHA384] = openProvider(u"SHA384");
    g_providers[CRYPTO_ALG_SHA512] = openProvider(u"SHA512");
    g_providers[CRYPTO_ALG_DES] = openProvider(u"DES");
    g_providers[CRYPTO_ALG_AES] = openProvider(u"AES");
    g_providers[CRYPTO_ALG_3DES] = openProvider(u"3DES");
    setEcb(g_providers[CRYPTO_ALG_DES]);
    setEcb(g_providers[CRYPTO_ALG_AES]);
    setEcb(g_providers[CRYPTO_ALG_3DES]);
  }
  g_providers[CRYPTO_ALG_RSA] = openProvider(u"RSA");
  g_providers[CRYPTO_ALG_ECDSA_P256] = openProvider(u"ECDSA_P256");
  g_providers[CRYPTO_ALG_ECDSA_P384] = openProvider(u"ECDSA_P384");
  g_providers[CRYPTO_ALG_ECDSA_P521] = openProvider(u"ECDSA_P521");
  g_providers[CRYPTO_ALG_ECDH_P256] = openProvider(u"ECDH_P256");
  g_providers[CRYPTO_ALG_ECDH_P384] = openProvider(u"ECDH_P384");
  g_providers[CRYPTO_ALG_ECDH_P521] = openProvider(u"ECDH_P521");
}

// The exchange from 0 to -1 lets one thread through to fill the table. State 1 is stored only
// after the last entry is written, so a thread that sees 1 also sees the whole table.
void cryptoInitOnce() {
  int32_t expected = 0;
  if (g_onceState.compare_exchange_strong(expected, -1)) {
    cryptoInitProviders();
    g_onceState.store(1);
  }
  while (g_onceState.load() != 1) win::Sleep(1);
}

// The attach check comes first, so a call before attach does not start the set-up.
bool cryptoUseCng() {
  if (toolNotYetAttached()) return false;
  cryptoInitOnce();
  return g_cngPresent;
}

int32_t cryptoProvider(CryptoAlgId alg, BCRYPT_ALG_HANDLE* out) {
  *out = nullptr;
  if (alg < 0 || alg >= CRYPTO_ALG_COUNT) return RC_BAD_ARGUMENT;
  // cryptoUseCng gives one false for two causes; asking again about the attach state tells
  // RC_BAD_STATE from RC_NOT_SUPPORTED.
  if (!cryptoUseCng()) return toolNotYetAttached() ? RC_BAD_STATE : RC_NOT_SUPPORTED;
  *out = g_providers[alg];
  return *out ? RC_OK : RC_NOT_SUPPORTED;
}

int32_t cryptoImportSymKey(CryptoAlgId alg, const uint8_t* key, int32_t keyLength, CryptoHandleSet* out) {
  // The limit of 32 bytes covers the longest AES key and keeps header and key well inside the
  // staging buffer.
  if ((alg != CRYPTO_ALG_DES && alg != CRYPTO_ALG_AES && alg != CRYPTO_ALG_3DES) || !key || keyLength <= 0 ||
      keyLength > 32 || !out) {
    return RC_BAD_ARGUMENT;
  }
  BCRYPT_ALG_HANDLE provider = nullptr;
  int32_t rc = cryptoProvider(alg, &provider);
  if (rc != RC_OK) return rc;
  uint8_t staging[256];
  BCRYPT_KEY_DATA_BLOB_HEADER hdr{BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1,
                                  static_cast<ULONG>(keyLength)};
  // The platform takes the key as one blob, a header that names the key length followed directly
  // by the key bytes.
  std::memcpy(staging, &hdr, sizeof(hdr));
  std::memcpy(staging + sizeof(hdr), key, static_cast<size_t>(keyLength));
  BCRYPT_KEY_HANDLE h = nullptr;
  NTSTATUS rv = win::BCryptImportKey(provider, nullptr, u"KeyDataBlob", &h, nullptr, 0, staging,
                                     static_cast<ULONG>(sizeof(hdr) + static_cast<size_t>(keyLength)), 0);
  // Wiped before the status is checked, so the key copy is gone whatever the import returned.
  explicit_bzero(staging, sizeof(staging));
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  *out = CryptoHandleSet{};
  // The set is overwritten without destroying handles it held, so the caller passes an empty or
  // released one and then owns the new key.
  out->cngKey = h;
  return RC_OK;
}

namespace {
// One platform call: ECB without IV, or CBC chained through iv.
int32_t transformChained(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output, uint8_t* iv,
                         int32_t ivLength, bool encrypt) {
  ULONG done = 0;
  auto fn = encrypt ? win::BCryptEncrypt : win::BCryptDecrypt;
  // No padding flag is passed and the output size equals the input size, so length must be a whole
  // number of blocks. With an iv, the platform updates it in place, which lets the next call carry
  // on the chain.
  NTSTATUS rv = fn(key->cngKey, const_cast<PUCHAR>(input), static_cast<ULONG>(length), nullptr, iv,
                   static_cast<ULONG>(ivLength), output, static_cast<ULONG>(length), &done, 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  return RC_OK;
}
}  // namespace

// A null iv of length 0 relies on the key still being in ECB mode.
int32_t cryptoEncryptBlock(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output) {
  return transformChained(key, input, length, output, nullptr, 0, true);
}

int32_t cryptoDecryptBlock(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output) {
  return transformChained(key, input, length, output, nullptr, 0, false);
}

// Changes this one key and not its provider, so other keys stay in ECB. It has to run before the
// chained transforms are used with the key.
void cryptoSetChainingCbc(CryptoHandleSet* key) {
  static const char16_t kCbc[] = u"ChainingModeCBC";
  NTSTATUS rv = win::BCryptSetProperty(key->cngKey, u"ChainingMode",
                                       reinterpret_cast<PUCHAR>(const_cast<char16_t*>(kCbc)), sizeof(kCbc), 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
}

int32_t cryptoEncryptChained(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output,
                             uint8_t* iv, int32_t ivLength) {
  return transformChained(key, input, length, output, iv, ivLength, true);
}

int32_t cryptoDecryptChained(CryptoHandleSet* key, const uint8_t* input, int32_t length, uint8_t* output,
                             uint8_t* iv, int32_t ivLength) {
  return transformChained(key, input, length, output, iv, ivLength, false);
}

namespace {
// Shared by the two creators below. No secret is passed, so the object is a plain hash, and no
// buffer, so the platform allocates its own. The caller owns the handle and gives it back through
// cryptoReleaseHandles.
int32_t createHash(CryptoAlgId alg, CryptoHandleSet* out) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  int32_t rc = cryptoProvider(alg, &provider);
  if (rc != RC_OK) return rc;
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS rv = win::BCryptCreateHash(provider, &h, nullptr, 0, nullptr, 0, 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  *out = CryptoHandleSet{};
  out->cngHash = h;
  return RC_OK;
}
}  // namespace

// The assertion guards the split between the older hashes and the SHA-2 family; the work is the
// same in createHash.
int32_t cryptoCreateHash(CryptoAlgId alg, CryptoHandleSet* out) {
  TOOL_ASSERT(CRYPTO_SOURCE, alg==CRYPTO_ALG_MD5||alg==CRYPTO_ALG_SHA1);
  return createHash(alg, out);
}

int32_t cryptoCreateShaHash(CryptoAlgId alg, CryptoHandleSet* out) {
  TOOL_ASSERT(CRYPTO_SOURCE, alg==CRYPTO_ALG_SHA256||alg==CRYPTO_ALG_SHA384||alg==CRYPTO_ALG_SHA512);
  return createHash(alg, out);
}

// May be called repeatedly; the pieces count as one continuous message until cryptoFinishHash.
int32_t cryptoHashData(CryptoHandleSet* hash, const uint8_t* data, int32_t length) {
  NTSTATUS rv = win::BCryptHashData(hash->cngHash, const_cast<PUCHAR>(data), static_cast<ULONG>(length), 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  return RC_OK;
}

// The length must be the digest size of the algorithm. The handle takes no more data afterwards
// but still has to be released.
int32_t cryptoFinishHash(CryptoHandleSet* hash, uint8_t* output, int32_t length) {
  NTSTATUS rv = win::BCryptFinishHash(hash->cngHash, output, static_cast<ULONG>(length), 0);
  TOOL_ASSERT(CRYPTO_SOURCE, rv==0);
  return RC_OK;
}

// Clears the set after destroying its handles, so a second call on the same set does nothing.
void cryptoReleaseHandles(CryptoHandleSet* set) {
  if (!set) return;
  if (set->cngKey) (void)win::BCryptDestroyKey(set->cngKey);
  if (set->cngHash) (void)win::BCryptDestroyHash(set->cngHash);
  *set = CryptoHandleSet{};
}

int32_t cryptoGenRandom(uint8_t* output, int32_t length) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  int32_t rc = cryptoProvider(CRYPTO_ALG_RNG, &provider);
  if (rc == RC_BAD_STATE) return rc;
  // A generator that did not open is turned into a failing status, so it is logged and reported as
  // 6 like a failed call; only the state before attach is passed on as it is.
  NTSTATUS rv = provider ? win::BCryptGenRandom(provider, output, static_cast<ULONG>(length), 0)
                         : STATUS_INVALID_HANDLE;
  if (rv != STATUS_SUCCESS) {
    logNumberHex(LOG_CURRENT, "rv", static_cast<uint32_t>(rv));
    logOutput(LOG_CURRENT, "CryptGenRandom");
    return 6;  // CKR_FUNCTION_FAILED
  }
  return RC_OK;
}

// Finishes any set-up first, so the table is not emptied while it is being filled. The state
// returns to 0 last. Readers take no lock, so no other thread may be using the providers
// meanwhile.
void cryptoTestResetProviders() {
  cryptoInitOnce();
  for (BCRYPT_ALG_HANDLE& h : g_providers) {
    if (h) (void)win::BCryptCloseAlgorithmProvider(h, 0);
    h = nullptr;
  }
  g_cngPresent = false;
  g_onceState.store(0);
}
