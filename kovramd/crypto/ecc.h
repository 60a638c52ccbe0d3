// Elliptic curves: the table of the three NIST curves, the CNG ECC blob routines, the bridge to
// the system's libcrypto (loaded at run time, never linked) and the key derivation that the card
// module applies to an ECDH shared secret.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kovra/kvcrypto.h"
#include "kovra/win32.h"
#include "tool/protmem.h"

// One supported curve (read-only data). Domain parameters are big-endian, byte-size bytes each.
struct EccCurveInfo {
  int32_t bits;
  int32_t nid;                 // the curve's number in libcrypto
  const WCHAR* ecdsaName;      // CNG algorithm identifier
  uint32_t ecdsaPublicMagic;
  uint32_t ecdsaPrivateMagic;
  const WCHAR* ecdhName;
  uint32_t ecdhPublicMagic;
  uint32_t ecdhPrivateMagic;
  const uint8_t* p;
  const uint8_t* n;
  const uint8_t* a;
  const uint8_t* b;
  const uint8_t* gx;
  const uint8_t* gy;
};

// By object identifier text (the constants of crypto/der.h); null for any other text.
const EccCurveInfo* eccCurveFind(const char* curve);
int32_t eccCurveBits(const char* curve);
// (bits + 7) / 8 of the curve.
int32_t eccCurveSize(const EccCurveInfo* info);
// Whether CNG serves EC keys: the runtime core's cached answer.
inline bool cngEccAvailable() { return cngEccSupported(); }

// CNG blobs.
int32_t cngImportEcc(const char* curve, BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, int32_t reserved,
                     const uint8_t* privateScalar);
int32_t cngExportEccPublic(const char* curve, BCRYPT_KEY_HANDLE key, uint8_t* xy);
int32_t cngEccPublicFromPrivate(const char* curve, const uint8_t* privateScalar, uint8_t* xy);

// Point and scalar checks with the table's constants (own multi-precision routines).
bool eccPointOnCurve(const EccCurveInfo* info, const uint8_t* xy);
bool eccScalarValid(const EccCurveInfo* info, const uint8_t* scalar);

// Loading of the system libcrypto: RC_OK when every entry point used resolved, else
// RC_NOT_SUPPORTED (the next call tries again).
int32_t opensslLoad();
// Test only: the soname to load (null restores "libcrypto.so.3"); takes effect while not loaded.
void eccTestSetLibraryName(const char* soname);

// Key derivation of an ECDH secret (byte size of the curve) by a CNG parameter list.
enum : int32_t { KDF_KIND_HASH = 1, KDF_KIND_HMAC = 2, KDF_KIND_HMAC_SECRET = 3, KDF_KIND_TLS_PRF = 4,
                 KDF_KIND_SP800_56A = 5 };
int32_t kdfDerive(const char* curve, int32_t kind, const BCryptBufferDesc* list, const uint8_t* secret,
                  uint8_t* output, uint32_t* length);
const BCryptBuffer* kdfFindParam(const BCryptBufferDesc* list, ULONG type);
// The hash selector named by a KDF_HASH_ALGORITHM buffer (SHA-1 when the buffer is null).
int32_t kdfHashByName(const BCryptBuffer* buffer, KvCryptoSelector* hash);
int32_t kdfHash(KvCryptoSelector hash, const BCryptBufferDesc* list, const uint8_t* secret, int32_t secretLength,
                uint8_t* output, uint32_t* length);
int32_t kdfHmac(KvCryptoSelector hash, const BCryptBufferDesc* list, const uint8_t* key, int32_t keyLength,
                const uint8_t* secret, int32_t secretLength, uint8_t* output, uint32_t* length);
int32_t tlsPrfPHash(KvCryptoSelector hash, const uint8_t* key, int32_t keyLength, const uint8_t* label,
                    int32_t labelLength, const uint8_t* seed, int32_t seedLength, uint8_t* output);
int32_t kdfTlsPrf(const BCryptBufferDesc* list, const uint8_t* secret, int32_t secretLength, uint8_t* output,
                  uint32_t* length);
int32_t kdfNotSupported();
