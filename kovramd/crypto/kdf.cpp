// Key derivation of an ECDH shared secret by a CNG parameter list: hash, HMAC and the TLS 1.0 PRF.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/ecc.h"
#include "tool/tool.h"

namespace {

// The MD5 stream of tlsPrfPHash gives exactly this much in three iterations, 3 * 16 = 48. The
// SHA-1 stream gives 3 * 20 = 60, and its last 12 bytes go unused.
constexpr int32_t kTlsPrfLength = 48;

// kdfDerive runs this before it picks a kind, so the helpers below can index pBuffers and cast
// lengths without checking again. A list with no buffers passes even when pBuffers is null.
int32_t checkList(const BCryptBufferDesc* list) {
  if (list->ulVersion != BCRYPTBUFFER_VERSION) return RC_BAD_ARGUMENT;
  if (list->cBuffers && !list->pBuffers) return RC_BAD_ARGUMENT;
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    const BCryptBuffer& b = list->pBuffers[i];
    // The upper bound keeps the later casts of cbBuffer to int32_t from turning negative. A null
    // pvBuffer is accepted only with a zero length.
    if ((b.cbBuffer && !b.pvBuffer) || b.cbBuffer > 0x7FFFFFFFu) return RC_BAD_ARGUMENT;
  }
  return RC_OK;
}

// Feeds every buffer of a type, in list order.
template <typename Feed>
int32_t feedAll(const BCryptBufferDesc* list, ULONG type, Feed feed) {
  // A type that is absent from the list feeds nothing and still gives RC_OK; the first failing
  // feed ends the walk with its code.
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    const BCryptBuffer& b = list->pBuffers[i];
    if (b.BufferType != type) continue;
    int32_t rc = feed(static_cast<const uint8_t*>(b.pvBuffer), static_cast<int32_t>(b.cbBuffer));
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// Length rules shared by every kind: without an output only the length; a short capacity gives
// RC_BAD_LENGTH with the needed length stored.
int32_t lengthRule(uint8_t* output, uint32_t* length, int32_t needed, bool* proceed) {
  *proceed = false;
  // A length query returns RC_OK just as a real derivation does, so callers must look at *proceed,
  // not at the return code, before they write. The capacity in *length is not read here.
  if (!output) {
    *length = static_cast<uint32_t>(needed);
    return RC_OK;
  }
  // With 48 bytes needed and a capacity of 40, the caller gets RC_BAD_LENGTH and 48 in *length,
  // and nothing is written to the output.
  if (*length < static_cast<uint32_t>(needed)) {
    *length = static_cast<uint32_t>(needed);
    return RC_BAD_LENGTH;
  }
  *proceed = true;
  return RC_OK;
}

// One HMAC over a || b || c. Callers with fewer pieces pass null with length 0 for the rest.
int32_t hmacPieces(KvCryptoSelector hash, const uint8_t* key, int32_t keyLength, const uint8_t* a, int32_t aLen,
                   const uint8_t* b, int32_t bLen, const uint8_t* c, int32_t cLen, uint8_t* out, int32_t* outLen) {
  KvCryptoCtx ctx{};
  int32_t rc = kvCryptoHmacInit(&ctx, hash, key, keyLength);
  if (rc == RC_OK) rc = kvCryptoHmacUpdate(&ctx, a, aLen);
  if (rc == RC_OK) rc = kvCryptoHmacUpdate(&ctx, b, bLen);
  if (rc == RC_OK) rc = kvCryptoHmacUpdate(&ctx, c, cLen);
  if (rc == RC_OK) rc = kvCryptoHmacResult(&ctx, out, outLen);
  // Reached on success and on failure alike; the zero-initialised context gives the call a defined
  // state even if the init failed.
  kvCryptoFree(&ctx);
  return rc;
}

}  // namespace

// Gives the first entry of the type and ignores later duplicates, whereas feedAll uses every
// entry. The result points into the caller's list, so it lives no longer than that list.
const BCryptBuffer* kdfFindParam(const BCryptBufferDesc* list, ULONG type) {
  if (!list || !list->pBuffers) return nullptr;
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    if (list->pBuffers[i].BufferType == type) return &list->pBuffers[i];
  }
  return nullptr;
}

int32_t kdfHashByName(const BCryptBuffer* buffer, KvCryptoSelector* hash) {
  if (!hash) return RC_BAD_ARGUMENT;
  if (!buffer) {
    *hash = kvCryptoAlgSHA1;
    return RC_OK;
  }
  if (buffer->cbBuffer && !buffer->pvBuffer) return RC_BAD_ARGUMENT;
  // cbBuffer / 2 UTF-16 units, up to the first NUL among them, compared exactly.
  size_t units = buffer->cbBuffer / 2, n = 0;
  // The longest known name has 6 units, so 8 are enough; a ninth unit before any NUL is refused
  // before it could be stored.
  char16_t name[8];
  const auto* raw = static_cast<const uint8_t*>(buffer->pvBuffer);
  for (; n < units; ++n) {
    char16_t u;
    // Copied bytewise because pvBuffer need not be aligned for 16-bit reads.
    std::memcpy(&u, raw + 2 * n, sizeof(u));
    // The terminator is optional: "SHA1" passed as 8 bytes, or as 10 with its NUL, ends with n = 4
    // either way.
    if (u == 0) break;
    if (n >= sizeof(name) / sizeof(name[0])) return RC_NOT_SUPPORTED;
    name[n] = u;
  }
  static const struct {
    const char* text;
    KvCryptoSelector hash;
  } kNames[] = {{"MD5", kvCryptoAlgMD5},
                {"SHA1", kvCryptoAlgSHA1},
                {"SHA256", kvCryptoAlgSHA256},
                {"SHA384", kvCryptoAlgSHA384},
                {"SHA512", kvCryptoAlgSHA512}};
  for (const auto& k : kNames) {
    size_t len = std::strlen(k.text);
    // Without the length test a prefix would match: "SHA" would be taken for "SHA1", and an empty
    // name for the first entry.
    if (len != n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = name[i] == static_cast<char16_t>(k.text[i]);
    if (same) {
      *hash = k.hash;
      return RC_OK;
    }
  }
  return RC_NOT_SUPPORTED;
}

namespace {
// Shared body of the hash and HMAC kinds: length rules, then prepends, secret and appends into a
// context that `init` set up, and its result.
template <typename Update, typename Result>
int32_t deriveInto(KvCryptoCtx* ctx, int32_t initRc, Update update, Result result, const BCryptBufferDesc* list,
                   const uint8_t* secret, int32_t secretLength, uint8_t* output, uint32_t* length) {
  if (initRc != RC_OK) return initRc;
  bool proceed = false;
  // The digest length is known only once the context is initialised, so even a pure length query
  // needs a successful init and then falls through to the free below.
  int32_t rc = lengthRule(output, length, ctx->digestLen, &proceed);
  if (proceed) {
    auto feed = [ctx, update](const uint8_t* p, int32_t n) { return update(ctx, p, n); };
    // The hashed message is prepends || secret || appends, however the two types are mixed in the
    // list: the entries append x, prepend y give y || secret || x.
    rc = feedAll(list, KDF_SECRET_PREPEND, feed);
    if (rc == RC_OK) rc = update(ctx, secret, secretLength);
    if (rc == RC_OK) rc = feedAll(list, KDF_SECRET_APPEND, feed);
    int32_t n = 0;
    if (rc == RC_OK) rc = result(ctx, output, &n);
    // Until this point *length still holds the caller's capacity, so a failed update or result
    // leaves it unchanged.
    if (rc == RC_OK) *length = static_cast<uint32_t>(n);
  }
  kvCryptoFree(ctx);
  return rc;
}
}  // namespace

int32_t kdfHash(KvCryptoSelector hash, const BCryptBufferDesc* list, const uint8_t* secret, int32_t secretLength,
                uint8_t* output, uint32_t* length) {
  KvCryptoCtx ctx{};
  // The init result is handed on unchecked; deriveInto tests it first and frees the context after
  // use.
  int32_t rc = kvCryptoHashInit(&ctx, hash);
  return deriveInto(&ctx, rc, kvCryptoHashUpdate, kvCryptoHashResult, list, secret, secretLength, output, length);
}

// The key is separate from the message, so kdfDerive can pass either a key from the list or the
// secret itself.
int32_t kdfHmac(KvCryptoSelector hash, const BCryptBufferDesc* list, const uint8_t* key, int32_t keyLength,
                const uint8_t* secret, int32_t secretLength, uint8_t* output, uint32_t* length) {
  KvCryptoCtx ctx{};
  int32_t rc = kvCryptoHmacInit(&ctx, hash, key, keyLength);
  return deriveInto(&ctx, rc, kvCryptoHmacUpdate, kvCryptoHmacResult, list, secret, secretLength, output, length);
}

// There is no capacity parameter: output must hold three digests of the chosen hash, 48 bytes for
// MD5 or 60 for SHA-1.
int32_t tlsPrfPHash(KvCryptoSelector hash, const uint8_t* key, int32_t keyLength, const uint8_t* label,
                    int32_t labelLength, const uint8_t* seed, int32_t seedLength, uint8_t* output) {
  // Three iterations: A(i) = HMAC(key, A(i-1)), A(0) = label || seed; block i = HMAC(key, A(i) || label || seed).
  uint8_t a[64];
  int32_t aLen = 0, produced = 0;
  int32_t rc = RC_OK;
  for (int i = 1; i <= 3 && rc == RC_OK; ++i) {
    int32_t n = sizeof(a);
    if (i == 1) {
      rc = hmacPieces(hash, key, keyLength, label, labelLength, seed, seedLength, nullptr, 0, a, &n);
    } else {
      // a is both input and output here, which works because hmacPieces writes the result only
      // after the last update has consumed the input.
      rc = hmacPieces(hash, key, keyLength, a, aLen, nullptr, 0, nullptr, 0, a, &n);
    }
    aLen = n;
    int32_t m = 0;
    if (rc == RC_OK) {
      rc = hmacPieces(hash, key, keyLength, a, aLen, label, labelLength, seed, seedLength, output + produced, &m);
    }
    // Blocks are packed without gaps: they start at 0, 16 and 32 for MD5, and at 0, 20 and 40 for
    // SHA-1.
    produced += m;
  }
  explicit_bzero(a, sizeof(a));
  return rc;
}

int32_t kdfTlsPrf(const BCryptBufferDesc* list, const uint8_t* secret, int32_t secretLength, uint8_t* output,
                  uint32_t* length) {
  const BCryptBuffer* label = kdfFindParam(list, KDF_TLS_PRF_LABEL);
  const BCryptBuffer* seed = kdfFindParam(list, KDF_TLS_PRF_SEED);
  // Checked ahead of the length rule, so a length query also fails when the label or seed is
  // absent.
  if (!label || !seed) return RC_BAD_ARGUMENT;
  bool proceed = false;
  int32_t rc = lengthRule(output, length, kTlsPrfLength, &proceed);
  if (!proceed) return rc;
  // S1 the first half of the secret, S2 the second (halves overlap by one byte for an odd length).
  int32_t half = (secretLength + 1) / 2;
  uint8_t md5[48], sha1[60];
  const auto* l = static_cast<const uint8_t*>(label->pvBuffer);
  const auto* s = static_cast<const uint8_t*>(seed->pvBuffer);
  int32_t ll = static_cast<int32_t>(label->cbBuffer), sl = static_cast<int32_t>(seed->cbBuffer);
  rc = tlsPrfPHash(kvCryptoAlgMD5, secret, half, l, ll, s, sl, md5);
  // S2 is counted back from the end. For 32 bytes, half is 16 and S2 starts at 16; for 5 bytes,
  // half is 3, S1 covers bytes 0 to 2 and S2 bytes 2 to 4.
  if (rc == RC_OK) rc = tlsPrfPHash(kvCryptoAlgSHA1, secret + secretLength - half, half, l, ll, s, sl, sha1);
  if (rc == RC_OK) {
    // The output is touched only after both streams succeeded, so a failure leaves no partial
    // result in it.
    for (int32_t i = 0; i < kTlsPrfLength; ++i) output[i] = md5[i] ^ sha1[i];
    *length = kTlsPrfLength;
  }
  explicit_bzero(md5, sizeof(md5));
  explicit_bzero(sha1, sizeof(sha1));
  return rc;
}

int32_t kdfNotSupported() { return RC_NOT_SUPPORTED; }

int32_t kdfDerive(const char* curve, int32_t kind, const BCryptBufferDesc* list, const uint8_t* secret,
                  uint8_t* output, uint32_t* length) {
  if (!secret || !length || !list) return RC_BAD_ARGUMENT;
  const EccCurveInfo* info = eccCurveFind(curve);
  if (!info) return RC_NOT_SUPPORTED;
  int32_t rc = checkList(list);
  if (rc != RC_OK) return rc;
  // The secret comes without a length: L bytes are read from it, so the caller must supply the
  // curve's full byte size. A 521-bit curve would need (521 + 7) / 8 = 66.
  int32_t L = eccCurveSize(info);
  KvCryptoSelector hash = nullptr;
  switch (kind) {
    case KDF_KIND_HASH:
      rc = kdfHashByName(kdfFindParam(list, KDF_HASH_ALGORITHM), &hash);
      return rc == RC_OK ? kdfHash(hash, list, secret, L, output, length) : rc;
    case KDF_KIND_HMAC: {
      const BCryptBuffer* key = kdfFindParam(list, KDF_HMAC_KEY);
      // The key entry must exist, but its length may be zero.
      if (!key) return RC_BAD_ARGUMENT;
      rc = kdfHashByName(kdfFindParam(list, KDF_HASH_ALGORITHM), &hash);
      return rc == RC_OK ? kdfHmac(hash, list, static_cast<const uint8_t*>(key->pvBuffer),
                                   static_cast<int32_t>(key->cbBuffer), secret, L, output, length)
                         : rc;
    }
    case KDF_KIND_HMAC_SECRET:
      // In this kind the secret serves as both HMAC key and message, so a key entry in the list is
      // treated as a contradiction.
      if (kdfFindParam(list, KDF_HMAC_KEY)) return RC_BAD_ARGUMENT;
      rc = kdfHashByName(kdfFindParam(list, KDF_HASH_ALGORITHM), &hash);
      return rc == RC_OK ? kdfHmac(hash, list, secret, L, secret, L, output, length) : rc;
    case KDF_KIND_TLS_PRF:
      // No hash name is looked up, because this PRF always combines MD5 and SHA-1.
      return kdfTlsPrf(list, secret, L, output, length);
    case KDF_KIND_SP800_56A:
      return kdfNotSupported();
    default:
      return RC_BAD_ARGUMENT;
  }
}
