// CNG stand-in over OpenSSL 3, in the platform's private library context.
#include "platform/bcrypt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace win {
namespace {

// Carries out a set of CNG calls with OpenSSL: hashing, AES, DES and 3DES, random bytes, RSA key
// generation and export, and import and export of EC keys. Opening a provider prepares an Alg,
// from which keys and hashes are made; a handle is a pointer to one of these objects. Encryption
// and decryption share symTransform, which gets its cipher context from symContext and keeps the
// caller's IV in step with the key's chain state. RSA keys take two steps: BCryptGenerateKeyPair
// records the size, and BCryptFinalizeKeyPair makes the key, which cannot be exported before that.
// The caller owns each handle and ends it with the matching close or destroy call. Two test
// switches in globals make a chosen algorithm or the random generator fail.
enum AlgKind { ALG_RNG = 1, ALG_HASH, ALG_DES, ALG_3DES, ALG_AES, ALG_RSA, ALG_ECDSA, ALG_ECDH };
enum KeyKind { KEY_SYM = 1, KEY_RSA, KEY_EC };

// The magic is the first field of each object, so asAlg, asKey and asHash can test it before they
// know the type. A hash handle given to BCryptDestroyKey, for instance, fails the test and yields
// STATUS_INVALID_HANDLE. Keep the field first and the three values distinct.
constexpr uint32_t kAlgMagic = 0x4B564131u;   // live algorithm object
constexpr uint32_t kKeyMagic = 0x4B564B31u;   // live key object
constexpr uint32_t kHashMagic = 0x4B564831u;  // live hash object

struct CurveDef {
  const char* suffix;  // "P256", ...
  int nid;
  // Whole bytes, rounded up: 521 bits need 66, because 65 bytes hold only 520.
  ULONG size;  // coordinate and scalar bytes
  ULONG ecdsaPublic, ecdsaPrivate, ecdhPublic, ecdhPrivate;
};
constexpr CurveDef kCurves[] = {
    {"P256", NID_X9_62_prime256v1, 32, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC,
     BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC},
    {"P384", NID_secp384r1, 48, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC,
     BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC},
    {"P521", NID_secp521r1, 66, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC,
     BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC},
};
// Must be at least the largest size in kCurves, since the coordinate and scalar arrays in Key have
// this length.
constexpr ULONG kMaxCurveSize = 66;

struct Alg {
  uint32_t magic;
  AlgKind kind;
  // Fields that the kind does not use stay null, which OpenSSL's free functions accept, so freeAlg
  // needs no case for each kind.
  EVP_MD* md;             // hashes
  EVP_CIPHER* cipher[3];  // DES and 3DES: [0] DES-EDE3-ECB; AES: 128, 192, 256 ECB
  EVP_CIPHER* cbc[3];     // the same ciphers in CBC mode
  const CurveDef* curve;  // ECDSA / ECDH
};

struct Key {
  uint32_t magic;
  KeyKind kind;
  // symmetric: the cipher contexts are made on first use in each direction, for the key's
  // chaining mode, so that importing a key costs no key schedule it never uses
  EVP_CIPHER* cipher[2];  // ECB, CBC (references held by the key)
  bool cbc;               // chaining mode CBC (else ECB)
  EVP_CIPHER_CTX* enc;
  EVP_CIPHER_CTX* dec;
  ULONG block;
  // Holds the longest key, 32 bytes for AES-256, or the 24 bytes of the three DES parts. It is
  // kept after import because the contexts are made later and made again after a change of mode.
  uint8_t material[32];
  // CBC: the IV each context continues from after its last call (encrypt, decrypt), so that a
  // call that continues the chain needs no new set-up.
  uint8_t chain[2][16];
  // False when the context's position in the chain is not known; symContext then sets the IV anew
  // instead of trusting chain.
  bool chainKnown[2];
  // RSA
  ULONG bits;
  // Null until BCryptFinalizeKeyPair succeeds; exportRsa and a second finalize both go by this.
  EVP_PKEY* pkey;
  // EC
  const CurveDef* curve;
  bool isEcdh;
  bool hasPrivate;
  // Big-endian, padded on the left with zeros to curve->size; the bytes after that stay zero.
  uint8_t x[kMaxCurveSize], y[kMaxCurveSize], d[kMaxCurveSize];
};

struct Hash {
  uint32_t magic;
  EVP_MD_CTX* ctx;
  ULONG digest;
  // Set by BCryptFinishHash. From then on only BCryptDestroyHash accepts the handle.
  bool finished;
};

// Counts successful opens over the life of the process; closing a provider does not lower it.
std::atomic<int> g_openCount{0};
std::atomic<bool> g_failRandom{false};
std::mutex g_failLock;
char16_t g_failName[32] = {0};

bool wideEquals(LPCWSTR a, const char* b) {
  if (!a || !b) return false;
  size_t i = 0;
  for (; b[i]; ++i) {
    // A shorter a also ends here: its terminator differs from the non-zero b[i], so nothing after
    // it is read.
    if (a[i] != static_cast<char16_t>(static_cast<unsigned char>(b[i]))) return false;
  }
  return a[i] == 0;
}

bool wideStartsWith(LPCWSTR a, const char* prefix, LPCWSTR* rest) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (a[i] != static_cast<char16_t>(static_cast<unsigned char>(prefix[i]))) return false;
  }
  *rest = a + i;
  return true;
}

bool wideEqualsWide(LPCWSTR a, const char16_t* b) {
  size_t i = 0;
  for (; b[i]; ++i) {
    if (a[i] != b[i]) return false;
  }
  return a[i] == 0;
}

bool providerFailing(LPCWSTR algId) {
  std::lock_guard<std::mutex> guard(g_failLock);
  // A first character of zero means that the switch is off.
  return g_failName[0] != 0 && wideEqualsWide(algId, g_failName);
}

Alg* asAlg(BCRYPT_HANDLE h) {
  auto* a = static_cast<Alg*>(h);
  return (a && a->magic == kAlgMagic) ? a : nullptr;
}
Key* asKey(BCRYPT_HANDLE h) {
  auto* k = static_cast<Key*>(h);
  return (k && k->magic == kKeyMagic) ? k : nullptr;
}
Hash* asHash(BCRYPT_HANDLE h) {
  auto* x = static_cast<Hash*>(h);
  return (x && x->magic == kHashMagic) ? x : nullptr;
}

void freeAlg(Alg* a) {
  EVP_MD_free(a->md);
  for (EVP_CIPHER* c : a->cipher) EVP_CIPHER_free(c);
  for (EVP_CIPHER* c : a->cbc) EVP_CIPHER_free(c);
  a->magic = 0;
  delete a;
}

void freeKey(Key* k) {
  EVP_CIPHER_CTX_free(k->enc);
  EVP_CIPHER_CTX_free(k->dec);
  for (EVP_CIPHER* c : k->cipher) EVP_CIPHER_free(c);
  EVP_PKEY_free(k->pkey);
  k->magic = 0;
  // Wipes the key bytes and the private scalar held in the object. It must come after the frees
  // above, because it also overwrites the pointers they need.
  OPENSSL_cleanse(k, sizeof(*k));
  delete k;
}

// Owners of OpenSSL objects for the EC routines.
struct EcWork {
  EC_GROUP* group = nullptr;
  BN_CTX* bnctx = nullptr;
  BIGNUM* p = nullptr;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  BIGNUM* d = nullptr;
  EC_POINT* point = nullptr;
  ~EcWork() {
    EC_POINT_free(point);
    BN_free(p);
    BN_free(x);
    BN_free(y);
    // The scalar is secret, so it is cleared before its memory is released, unlike the public
    // numbers.
    BN_clear_free(d);
    BN_CTX_free(bnctx);
    EC_GROUP_free(group);
  }
  bool init(const CurveDef* c) {
    group = EC_GROUP_new_by_curve_name_ex(bcryptLibCtx(), nullptr, c->nid);
    bnctx = BN_CTX_new_ex(bcryptLibCtx());
    p = BN_new();
    x = BN_new();
    y = BN_new();
    point = group ? EC_POINT_new(group) : nullptr;
    // Also loads the field prime into p for the range check in importEcc. When a step fails, the
    // destructor frees whatever was made.
    return group && bnctx && p && x && y && point && EC_GROUP_get_curve(group, p, nullptr, nullptr, bnctx);
  }
};

bool allZero(const uint8_t* b, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= b[i];
  return acc == 0;
}

NTSTATUS importEcc(Alg* alg, LPCWSTR blobType, BCRYPT_KEY_HANDLE* phKey, const uint8_t* in, ULONG cbIn) {
  const CurveDef* c = alg->curve;
  bool isEcdh = alg->kind == ALG_ECDH;
  bool priv;
  if (wideEquals(blobType, "ECCPUBLICBLOB")) {
    priv = false;
  } else if (wideEquals(blobType, "ECCPRIVATEBLOB")) {
    priv = true;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  if (!in || cbIn < sizeof(BCRYPT_ECCKEY_BLOB)) return STATUS_INVALID_PARAMETER;
  BCRYPT_ECCKEY_BLOB hdr;
  std::memcpy(&hdr, in, sizeof(hdr));
  // The magic ties a blob to its use as well as its curve: an ECDH P256 blob is refused by an
  // ECDSA P256 provider.
  ULONG wantMagic = isEcdh ? (priv ? c->ecdhPrivate : c->ecdhPublic) : (priv ? c->ecdsaPrivate : c->ecdsaPublic);
  if (hdr.dwMagic != wantMagic || hdr.cbKey != c->size) return STATUS_INVALID_PARAMETER;
  ULONG L = c->size;
  // The length must match exactly: X and Y, then the scalar in a private blob. For P256 that is 64
  // or 96 bytes after the header.
  if (cbIn != sizeof(hdr) + (priv ? 3 : 2) * L) return STATUS_INVALID_PARAMETER;
  const uint8_t* X = in + sizeof(hdr);
  const uint8_t* Y = X + L;
  const uint8_t* D = Y + L;

  EcWork w;
  // w frees its objects on every return below, while the key has to be freed by hand on failure.
  if (!w.init(c)) return STATUS_INTERNAL_ERROR;
  auto* key = new (std::nothrow) Key{};
  if (!key) return STATUS_NO_MEMORY;
  key->magic = kKeyMagic;
  key->kind = KEY_EC;
  key->curve = c;
  key->isEcdh = isEcdh;
  NTSTATUS st = STATUS_SUCCESS;
  if (priv) {
    w.d = BN_bin2bn(D, static_cast<int>(L), nullptr);
    const BIGNUM* order = EC_GROUP_get0_order(w.group);
    // A scalar must lie between 1 and order - 1. Zero would give the point at infinity, which has
    // no affine coordinates.
    if (!w.d || !order || BN_is_zero(w.d) || BN_cmp(w.d, order) >= 0) {
      st = STATUS_INVALID_PARAMETER;
    } else if (!EC_POINT_mul(w.group, w.point, w.d, nullptr, nullptr, w.bnctx) ||
               !EC_POINT_get_affine_coordinates(w.group, w.point, w.x, w.y, w.bnctx) ||
               BN_bn2binpad(w.x, key->x, static_cast<int>(L)) < 0 ||
               BN_bn2binpad(w.y, key->y, static_cast<int>(L)) < 0) {
      st = STATUS_INTERNAL_ERROR;
    } else if (!allZero(X, 2 * L) && (CRYPTO_memcmp(X, key->x, L) != 0 || CRYPTO_memcmp(Y, key->y, L) != 0)) {
      // A given public point must be the one that belongs to the scalar.
      st = STATUS_INVALID_PARAMETER;
    } else {
      // Reached when X and Y are all zero, which means that no public point was given, or when
      // they match the point computed from the scalar. The computed point is already in key->x and
      // key->y.
      std::memcpy(key->d, D, L);
      key->hasPrivate = true;
    }
  } else {
    // Coordinates must be below the field prime, so that a point has just one accepted encoding.
    // For P521 the 66 bytes could hold 528 bits, well above the prime. The point must also satisfy
    // the curve equation.
    if (!BN_bin2bn(X, static_cast<int>(L), w.x) || !BN_bin2bn(Y, static_cast<int>(L), w.y)) {
      st = STATUS_INTERNAL_ERROR;
    } else if (BN_cmp(w.x, w.p) >= 0 || BN_cmp(w.y, w.p) >= 0 ||
               !EC_POINT_set_affine_coordinates(w.group, w.point, w.x, w.y, w.bnctx) ||
               EC_POINT_is_on_curve(w.group, w.point, w.bnctx) != 1) {
      st = STATUS_INVALID_PARAMETER;
    } else {
      std::memcpy(key->x, X, L);
      std::memcpy(key->y, Y, L);
    }
  }
  if (st != STATUS_SUCCESS) {
    freeKey(key);
    return st;
  }
  *phKey = key;
  return STATUS_SUCCESS;
}

NTSTATUS exportRsa(Key* k, PUCHAR out, ULONG cbOut, ULONG* pcbResult) {
  if (!k->pkey) return STATUS_INVALID_HANDLE;  // not finalized
  ULONG bits = k->bits;
  // BCryptGenerateKeyPair admits only multiples of 64 bits, so both divisions are exact. The
  // exponent 65537 is 0x010001, three bytes. For 2048 bits the parts are 256 and 128 bytes, and
  // the blob is the header plus 3 + 512 + 640 = 1155 bytes.
  ULONG cbMod = bits / 8, cbPrime = bits / 16, cbExp = 3;
  ULONG total = static_cast<ULONG>(sizeof(BCRYPT_RSAKEY_BLOB)) + cbExp + 2 * cbMod + 5 * cbPrime;
  if (!pcbResult) return STATUS_INVALID_PARAMETER;
  *pcbResult = total;
  // A null output asks for the size, which has just been stored. It is stored for a buffer that is
  // too small as well.
  if (!out) return STATUS_SUCCESS;
  if (cbOut < total) return STATUS_BUFFER_TOO_SMALL;
  static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_N,
                                       OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                       OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
  // Runs in parallel with kNames, whose order is the order of the parts in the blob. Change both
  // together, along with total.
  const ULONG widths[] = {cbExp, cbMod, cbPrime, cbPrime, cbPrime, cbPrime, cbPrime, cbMod};
  BCRYPT_RSAKEY_BLOB hdr{BCRYPT_RSAFULLPRIVATE_MAGIC, bits, cbExp, cbMod, cbPrime, cbPrime};
  std::memcpy(out, &hdr, sizeof(hdr));
  PUCHAR pos = out + sizeof(hdr);
  for (int i = 0; i < 8; ++i) {
    BIGNUM* bn = nullptr;
    // BN_bn2binpad pads on the left to the fixed width and fails if the number does not fit, so
    // each part starts where the header says it does.
    bool ok = EVP_PKEY_get_bn_param(k->pkey, kNames[i], &bn) == 1 &&
              BN_bn2binpad(bn, pos, static_cast<int>(widths[i])) == static_cast<int>(widths[i]);
    BN_clear_free(bn);
    if (!ok) {
      // Clears everything written so far, so a failed export leaves no part of the private key in
      // the caller's buffer.
      OPENSSL_cleanse(out, total);
      return STATUS_INTERNAL_ERROR;
    }
    pos += widths[i];
  }
  return STATUS_SUCCESS;
}

NTSTATUS exportEcc(Key* k, LPCWSTR blobType, PUCHAR out, ULONG cbOut, ULONG* pcbResult) {
  // Only the public half leaves through here; for a key with a private scalar, too, the blob holds
  // just X and Y.
  if (!wideEquals(blobType, "ECCPUBLICBLOB")) return STATUS_NOT_SUPPORTED;
  ULONG L = k->curve->size;
  ULONG total = static_cast<ULONG>(sizeof(BCRYPT_ECCKEY_BLOB)) + 2 * L;
  if (!pcbResult) return STATUS_INVALID_PARAMETER;
  *pcbResult = total;
  if (!out) return STATUS_SUCCESS;
  if (cbOut < total) return STATUS_BUFFER_TOO_SMALL;
  BCRYPT_ECCKEY_BLOB hdr{k->isEcdh ? k->curve->ecdhPublic : k->curve->ecdsaPublic, L};
  std::memcpy(out, &hdr, sizeof(hdr));
  std::memcpy(out + sizeof(hdr), k->x, L);
  std::memcpy(out + sizeof(hdr) + L, k->y, L);
  return STATUS_SUCCESS;
}

// The key's cipher context for one direction in its chaining mode, made on first use; in CBC it
// starts from iv.
EVP_CIPHER_CTX* symContext(Key* k, bool encrypt, const uint8_t* iv) {
  // A reference, so the assignment at the end stores the new context in the key. Contexts and
  // chain state are changed without a lock, so one key must not be used by two threads at the same
  // time.
  EVP_CIPHER_CTX*& ctx = encrypt ? k->enc : k->dec;
  int d = encrypt ? 0 : 1;
  if (ctx) {
    // ECB needs no set-up between calls. In CBC, an IV equal to the one the context would go on
    // from means that the caller continues its chain, and the context is used as it stands.
    if (!iv || (k->chainKnown[d] && std::memcmp(k->chain[d], iv, k->block) == 0)) return ctx;
    // A null cipher, a null key and -1 keep what the context has and replace only the IV, so no
    // new key schedule is needed. On failure the context stays in the key and the next call sets
    // the IV again.
    k->chainKnown[d] = EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) == 1;
    return k->chainKnown[d] ? ctx : nullptr;
  }
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Padding must be off: when decrypting with it on, OpenSSL holds back the last block, and 16
  // bytes in would give 0 out, which symTransform treats as an error.
  if (!c || EVP_CipherInit_ex2(c, k->cipher[k->cbc ? 1 : 0], k->material, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  // chain is not filled in here. symTransform must store it after a successful update or clear
  // chainKnown after a failed one, or the next call would compare against an old value.
  k->chainKnown[d] = iv != nullptr;
  ctx = c;
  return ctx;
}

// ECB keys take no IV. CBC keys take an IV of one block, which is updated to the last cipher block,
// so that consecutive calls continue one chain.
NTSTATUS symTransform(BCRYPT_KEY_HANDLE hKey, PUCHAR in, ULONG cbIn, void* padding, PUCHAR iv, ULONG cbIv,
                      PUCHAR out, ULONG cbOut, ULONG* pcbResult, ULONG flags, bool encrypt) {
  Key* k = asKey(hKey);
  if (!k || k->kind != KEY_SYM) return STATUS_INVALID_HANDLE;
  if (padding || flags) return STATUS_NOT_SUPPORTED;  // no padding
  // A CBC key needs an IV of exactly one block, and an ECB key refuses one, rather than ignoring
  // it.
  if (k->cbc ? (!iv || cbIv != k->block) : (iv || cbIv)) return STATUS_INVALID_PARAMETER;
  if (!pcbResult || (cbIn && !in)) return STATUS_INVALID_PARAMETER;
  // Only whole blocks pass: 20 bytes with AES are refused. The upper limit is there because
  // EVP_CipherUpdate takes its length as an int.
  if (cbIn % k->block != 0 || cbIn > static_cast<ULONG>(INT_MAX)) return STATUS_INVALID_BUFFER_SIZE;
  *pcbResult = cbIn;
  if (!out) return STATUS_SUCCESS;
  if (cbOut < cbIn) return STATUS_BUFFER_TOO_SMALL;
  // Succeeds without touching the IV; the code below reads the last block of the data, which does
  // not exist here.
  if (cbIn == 0) return STATUS_SUCCESS;
  EVP_CIPHER_CTX* ctx = symContext(k, encrypt, iv);
  if (!ctx) return STATUS_NO_MEMORY;
  int d = encrypt ? 0 : 1;
  // Decrypting in place overwrites the last cipher block: keep it first.
  uint8_t last[16];
  if (k->cbc && !encrypt) std::memcpy(last, in + cbIn - k->block, k->block);
  int outl = 0;
  if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(cbIn)) != 1 || outl != static_cast<int>(cbIn)) {
    // After a failed update it is unknown how far the context moved, so the next CBC call must set
    // its IV again.
    k->chainKnown[d] = false;
    return STATUS_INTERNAL_ERROR;
  }
  if (k->cbc) {
    // The next IV is the last cipher block, which is in the output when encrypting and in the
    // input when decrypting. For 48 bytes of AES that is bytes 32 to 47. The same block goes into
    // chain, so passing this IV again takes the short way in symContext.
    std::memcpy(iv, encrypt ? out + cbIn - k->block : last, k->block);
    std::memcpy(k->chain[d], iv, k->block);
  }
  return STATUS_SUCCESS;
}

}  // namespace

OSSL_LIB_CTX* bcryptLibCtx() {
  // No configuration file is read for this context; "default" is loaded by name.
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // A failure here is kept for the life of the process, because the static is set up once. To
    // OpenSSL a null context means its default one, so BCryptOpenAlgorithmProvider refuses to go
    // on with null, and the other calls need a handle from it.
    if (c && !OSSL_PROVIDER_load(c, "default")) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
  if (!phAlgorithm) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  if (!pszAlgId || pszImplementation || dwFlags) return STATUS_INVALID_PARAMETER;
  // Lets a test make one algorithm unavailable; the caller sees the same status as for an unknown
  // name.
  if (providerFailing(pszAlgId)) return STATUS_NOT_FOUND;
  OSSL_LIB_CTX* lib = bcryptLibCtx();
  if (!lib) return STATUS_NOT_FOUND;

  auto* a = new (std::nothrow) Alg{};
  if (!a) return STATUS_NO_MEMORY;
  a->magic = kAlgMagic;
  static const struct {
    const char* cng;
    const char* ossl;
  } kHashes[] = {{"MD5", "MD5"}, {"SHA1", "SHA1"}, {"SHA256", "SHA2-256"}, {"SHA384", "SHA2-384"},
                 {"SHA512", "SHA2-512"}};
  bool found = false;
  LPCWSTR rest = nullptr;
  if (wideEquals(pszAlgId, "RNG") || wideEquals(pszAlgId, "FIPS186DSARNG")) {
    a->kind = ALG_RNG;
    found = true;
  } else if (wideEquals(pszAlgId, "DES") || wideEquals(pszAlgId, "3DES")) {
    // Both names use the EDE3 ciphers; the kind is kept apart because BCryptImportKey expects 8
    // key bytes for one and 24 for the other.
    a->kind = pszAlgId[0] == u'3' ? ALG_3DES : ALG_DES;
    a->cipher[0] = EVP_CIPHER_fetch(lib, "DES-EDE3-ECB", nullptr);
    a->cbc[0] = EVP_CIPHER_fetch(lib, "DES-EDE3-CBC", nullptr);
    // Both modes must be present, since a key made here may be switched to CBC at any time.
    // Whatever was fetched before a failure is released by freeAlg.
    found = a->cipher[0] && a->cbc[0];
  } else if (wideEquals(pszAlgId, "AES")) {
    a->kind = ALG_AES;
    a->cipher[0] = EVP_CIPHER_fetch(lib, "AES-128-ECB", nullptr);
    a->cipher[1] = EVP_CIPHER_fetch(lib, "AES-192-ECB", nullptr);
    a->cipher[2] = EVP_CIPHER_fetch(lib, "AES-256-ECB", nullptr);
    a->cbc[0] = EVP_CIPHER_fetch(lib, "AES-128-CBC", nullptr);
    a->cbc[1] = EVP_CIPHER_fetch(lib, "AES-192-CBC", nullptr);
    a->cbc[2] = EVP_CIPHER_fetch(lib, "AES-256-CBC", nullptr);
    found = a->cipher[0] && a->cipher[1] && a->cipher[2] && a->cbc[0] && a->cbc[1] && a->cbc[2];
  } else if (wideEquals(pszAlgId, "RSA")) {
    a->kind = ALG_RSA;
    // Nothing is kept from this; it only makes the open fail if the library context offers no RSA.
    EVP_PKEY_CTX* probe = EVP_PKEY_CTX_new_from_name(lib, "RSA", nullptr);
    found = probe != nullptr;
    EVP_PKEY_CTX_free(probe);
  } else if (wideStartsWith(pszAlgId, "ECDSA_", &rest) || wideStartsWith(pszAlgId, "ECDH_", &rest)) {
    a->kind = pszAlgId[3] == u'S' ? ALG_ECDSA : ALG_ECDH;  // "ECDSA_" or "ECDH_"
    for (const CurveDef& c : kCurves) {
      // The rest of the name must equal a suffix in full. With "ECDH_P256" the rest is "P256"; an
      // unknown curve leaves the pointer null and the open ends in STATUS_NOT_FOUND.
      if (wideEquals(rest, c.suffix)) a->curve = &c;
    }
    if (a->curve) {
      EC_GROUP* g = EC_GROUP_new_by_curve_name_ex(lib, nullptr, a->curve->nid);
      found = g != nullptr;
      EC_GROUP_free(g);
    }
  } else {
    for (const auto& h : kHashes) {
      if (wideEquals(pszAlgId, h.cng)) {
        a->kind = ALG_HASH;
        a->md = EVP_MD_fetch(lib, h.ossl, nullptr);
        found = a->md != nullptr;
        break;
      }
    }
  }
  if (!found) {
    freeAlg(a);
    return STATUS_NOT_FOUND;
  }
  g_openCount.fetch_add(1, std::memory_order_relaxed);
  *phAlgorithm = a;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
  Alg* a = asAlg(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  freeAlg(a);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput, ULONG) {
  static const char16_t kEcb[] = u"ChainingModeECB";
  static const char16_t kCbc[] = u"ChainingModeCBC";
  // The value is a wide text with its terminator, as CNG callers pass it.
  auto is = [&](const char16_t* value, size_t size) {
    // The size includes the terminator: 15 characters and a zero are 16 units, so 32 bytes must be
    // passed and 30 are refused.
    return pbInput && cbInput == size && std::memcmp(pbInput, value, size) == 0;
  };
  if (Key* k = asKey(hObject)) {
    if (k->kind != KEY_SYM || !pszProperty || !wideEquals(pszProperty, "ChainingMode")) return STATUS_NOT_SUPPORTED;
    bool cbc = is(kCbc, sizeof(kCbc));
    if (!cbc && !is(kEcb, sizeof(kEcb))) return STATUS_NOT_SUPPORTED;
    // Contexts are bound to the mode they were made for, so a real change drops both and forgets
    // the chains. Setting the mode the key already has keeps them, and a running chain goes on.
    if (cbc != k->cbc) {
      // The contexts of the other mode are made again on next use.
      EVP_CIPHER_CTX_free(k->enc);
      EVP_CIPHER_CTX_free(k->dec);
      k->enc = k->dec = nullptr;
      k->chainKnown[0] = k->chainKnown[1] = false;
      k->cbc = cbc;
    }
    return STATUS_SUCCESS;
  }
  Alg* a = asAlg(hObject);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!pszProperty || !wideEquals(pszProperty, "ChainingMode") ||
      (a->kind != ALG_DES && a->kind != ALG_3DES && a->kind != ALG_AES)) {
    return STATUS_NOT_SUPPORTED;
  }
  // Providers stay in ECB; a key is switched to CBC on its own.
  return is(kEcb, sizeof(kEcb)) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE, LPCWSTR pszBlobType,
                         BCRYPT_KEY_HANDLE* phKey, PUCHAR, ULONG, PUCHAR pbInput, ULONG cbInput, ULONG) {
  Alg* a = asAlg(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!phKey) return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  if (a->kind != ALG_DES && a->kind != ALG_3DES && a->kind != ALG_AES) return STATUS_NOT_SUPPORTED;
  if (!wideEquals(pszBlobType, "KeyDataBlob")) return STATUS_NOT_SUPPORTED;
  BCRYPT_KEY_DATA_BLOB_HEADER hdr;
  if (!pbInput || cbInput < sizeof(hdr)) return STATUS_INVALID_PARAMETER;
  std::memcpy(&hdr, pbInput, sizeof(hdr));
  // The stated key length must account for the rest of the input exactly. The size check above
  // keeps the subtraction from wrapping below zero.
  if (hdr.dwMagic != BCRYPT_KEY_DATA_BLOB_MAGIC || hdr.dwVersion != BCRYPT_KEY_DATA_BLOB_VERSION1 ||
      hdr.cbKeyData != cbInput - sizeof(hdr)) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint8_t* keyBytes = pbInput + sizeof(hdr);
  int idx = 0;
  if (a->kind == ALG_DES) {
    if (hdr.cbKeyData != 8) return STATUS_INVALID_PARAMETER;
  } else if (a->kind == ALG_3DES) {
    if (hdr.cbKeyData != 24) return STATUS_INVALID_PARAMETER;  // K1||K2||K3
  } else {
    // Picks the slot in the provider's cipher arrays: 16, 24 or 32 bytes give 0, 1 or 2. DES and
    // 3DES stay at slot 0.
    idx = hdr.cbKeyData == 16 ? 0 : hdr.cbKeyData == 24 ? 1 : hdr.cbKeyData == 32 ? 2 : -1;
    if (idx < 0) return STATUS_INVALID_PARAMETER;
  }
  auto* k = new (std::nothrow) Key{};
  if (!k) return STATUS_NO_MEMORY;
  k->magic = kKeyMagic;
  k->kind = KEY_SYM;
  k->block = a->kind == ALG_AES ? 16 : 8;
  if (a->kind == ALG_DES) {
    // EDE encrypts, decrypts and encrypts again; with equal parts the first two steps cancel out
    // and one DES encryption remains.
    for (int i = 0; i < 3; ++i) std::memcpy(k->material + 8 * i, keyBytes, 8);  // K||K||K is single DES
  } else {
    std::memcpy(k->material, keyBytes, hdr.cbKeyData);
  }
  k->cipher[0] = a->cipher[idx];
  k->cipher[1] = a->cbc[idx];
  // The key takes its own references, so the provider may be closed while the key is in use. A
  // reference that was not gained is set to null, so that freeKey does not release one that
  // belongs to the provider.
  if (EVP_CIPHER_up_ref(k->cipher[0]) != 1) k->cipher[0] = nullptr;
  if (EVP_CIPHER_up_ref(k->cipher[1]) != 1) k->cipher[1] = nullptr;
  if (!k->cipher[0] || !k->cipher[1]) {
    freeKey(k);
    return STATUS_INTERNAL_ERROR;
  }
  *phKey = k;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return symTransform(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags,
                      true);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return symTransform(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags,
                      false);
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  Key* k = asKey(hKey);
  if (!k) return STATUS_INVALID_HANDLE;
  freeKey(k);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR, ULONG,
                          PUCHAR pbSecret, ULONG cbSecret, ULONG) {
  Alg* a = asAlg(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!phHash) return STATUS_INVALID_PARAMETER;
  *phHash = nullptr;
  if (a->kind != ALG_HASH) return STATUS_NOT_SUPPORTED;
  if (pbSecret || cbSecret) return STATUS_NOT_SUPPORTED;  // keyed hashes are built above this layer
  auto* h = new (std::nothrow) Hash{};
  if (!h) return STATUS_NO_MEMORY;
  h->magic = kHashMagic;
  h->ctx = EVP_MD_CTX_new();
  // Keeps the digest running in OpenSSL's own context; the object buffer that CNG callers may pass
  // is ignored.
  if (!h->ctx || EVP_DigestInit_ex2(h->ctx, a->md, nullptr) != 1) {
    EVP_MD_CTX_free(h->ctx);
    delete h;
    return STATUS_INTERNAL_ERROR;
  }
  h->digest = static_cast<ULONG>(EVP_MD_get_size(a->md));
  *phHash = h;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG) {
  Hash* h = asHash(hHash);
  if (!h || h->finished) return STATUS_INVALID_HANDLE;
  if (cbInput && !pbInput) return STATUS_INVALID_PARAMETER;
  // Empty input is accepted and leaves the digest as it is, even with a null pointer.
  if (cbInput && EVP_DigestUpdate(h->ctx, pbInput, cbInput) != 1) return STATUS_INTERNAL_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG) {
  Hash* h = asHash(hHash);
  if (!h || h->finished) return STATUS_INVALID_HANDLE;
  // The buffer must have exactly the digest's size, 32 bytes for SHA256. This is checked before
  // the hash is marked finished, so a call with a wrong size can be repeated.
  if (!pbOutput || cbOutput != h->digest) return STATUS_INVALID_PARAMETER;
  unsigned int n = 0;
  // Set before the final step, so the hash cannot be continued even if that step fails.
  h->finished = true;
  if (EVP_DigestFinal_ex(h->ctx, pbOutput, &n) != 1 || n != h->digest) return STATUS_INTERNAL_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  Hash* h = asHash(hHash);
  if (!h) return STATUS_INVALID_HANDLE;
  EVP_MD_CTX_free(h->ctx);
  h->magic = 0;
  delete h;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG) {
  Alg* a = asAlg(hAlgorithm);
  if (!a || a->kind != ALG_RNG) return STATUS_INVALID_HANDLE;
  if (cbBuffer && !pbBuffer) return STATUS_INVALID_PARAMETER;
  // Comes after the argument checks, so a bad handle or pointer is reported as such even while the
  // test switch is on.
  if (g_failRandom.load(std::memory_order_relaxed)) return STATUS_UNSUCCESSFUL;
  if (cbBuffer && RAND_bytes_ex(bcryptLibCtx(), pbBuffer, cbBuffer, 0) != 1) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength, ULONG) {
  Alg* a = asAlg(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!phKey) return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  if (a->kind != ALG_RSA) return STATUS_NOT_SUPPORTED;
  // For example, 1000 is refused, since 1000 % 64 is 40. exportRsa relies on this for its part
  // sizes.
  if (dwLength < 512 || dwLength > 16384 || dwLength % 64 != 0) return STATUS_INVALID_PARAMETER;
  auto* k = new (std::nothrow) Key{};
  if (!k) return STATUS_NO_MEMORY;
  k->magic = kKeyMagic;
  k->kind = KEY_RSA;
  k->bits = dwLength;
  *phKey = k;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE hKey, ULONG) {
  Key* k = asKey(hKey);
  // A key that already has its RSA pair is refused, so the pair cannot be replaced. After a failed
  // generation pkey is still null and the call may be made again.
  if (!k || k->kind != KEY_RSA || k->pkey) return STATUS_INVALID_HANDLE;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(bcryptLibCtx(), "RSA", nullptr);
  size_t bits = k->bits;
  unsigned int e = 65537;
  // The parameters point to the locals bits and e, which must stay alive until they have been set
  // on the context.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &e), OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  bool ok = pctx && EVP_PKEY_keygen_init(pctx) == 1 && EVP_PKEY_CTX_set_params(pctx, params) == 1 &&
            EVP_PKEY_generate(pctx, &pkey) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return STATUS_INTERNAL_ERROR;
  }
  k->pkey = pkey;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE, LPCWSTR pszBlobType, PUCHAR pbOutput,
                         ULONG cbOutput, ULONG* pcbResult, ULONG) {
  Key* k = asKey(hKey);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!pszBlobType) return STATUS_INVALID_PARAMETER;
  if (k->kind == KEY_RSA) {
    if (!wideEquals(pszBlobType, "RSAFULLPRIVATEBLOB")) return STATUS_NOT_SUPPORTED;
    return exportRsa(k, pbOutput, cbOutput, pcbResult);
  }
  if (k->kind == KEY_EC) return exportEcc(k, pszBlobType, pbOutput, cbOutput, pcbResult);
  // Symmetric keys cannot be exported.
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG) {
  Alg* a = asAlg(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!phKey || !pszBlobType) return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  if (a->kind != ALG_ECDSA && a->kind != ALG_ECDH) return STATUS_NOT_SUPPORTED;
  return importEcc(a, pszBlobType, phKey, pbInput, cbInput);
}

void bcryptTestFailProvider(LPCWSTR algId) {
  std::lock_guard<std::mutex> guard(g_failLock);
  size_t i = 0;
  if (algId) {
    // Keeps at most 31 characters, to leave room for the terminator. A null name stores just the
    // terminator, which turns the switch off.
    for (; algId[i] && i + 1 < sizeof(g_failName) / sizeof(g_failName[0]); ++i) g_failName[i] = algId[i];
  }
  g_failName[i] = 0;
}

int bcryptTestOpenCount() { return g_openCount.load(std::memory_order_relaxed); }

void bcryptTestFailRandom(bool fail) { g_failRandom.store(fail, std::memory_order_relaxed); }

}  // namespace win
