// Key blobs of the card interface, without token or card: the CryptoAPI RSA blobs (private key in,
// public key out), the CNG EC blobs (private key in, public key out, an agreement's peer key), the text
// of a container key's identifier, and the checks of a key derivation's function name and parameter
// list. Every parser reads only as far as the header it has checked allows and writes none of its
// outputs when it fails.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kovra/win32.h"

// ---- RSA ----------------------------------------------------------------------------------------------
enum : uint32_t {
  CM_RSA_BLOB_HEADER = 20,   // BLOBHEADER (8) and RSAPUBKEY (12)
  CM_RSA_MAX_BITS = 16384,   // the largest modulus a blob is taken with (the token's limits come later)
  CM_RSA_PRIVATE_MAGIC = 0x32415352u,  // "RSA2"
  CM_RSA_PUBLIC_MAGIC = 0x31415352u,   // "RSA1"
};

// The header of a PRIVATEKEYBLOB: algorithm identifier, modulus bits, public exponent.
struct CmRsaBlobHeader {
  uint32_t algId;
  uint32_t bitLen;
  uint32_t pubExp;
};

// The header of a private RSA blob of `available` bytes (SIZE_MAX for caller memory of unknown length).
// RC_BAD_ARGUMENT: null, fewer than 20 bytes, not type 7 version 2 with "RSA2", an exponent of 0 or even,
// or fewer bytes than the components of its bit length need. The algorithm identifier and the bit length
// are the caller's to judge (against the token's limits) before the components are taken.
int32_t cmRsaPrivateBlobHeader(const uint8_t* blob, size_t available, CmRsaBlobHeader* header);
// The whole length of a private blob of `bitLen` bits: 20 + 9 * bitLen / 16.
size_t cmRsaPrivateBlobSize(uint32_t bitLen);

// The components of a private blob as big-endian copies, all inside one work area of
// cmRsaPrivateBlobSize(bitLen) - 20 bytes that the caller owns (and wipes).
struct CmRsaComponents {
  const uint8_t* modulus;          // bitLen / 8
  const uint8_t* prime1;           // bitLen / 16 each: prime1 .. coefficient
  const uint8_t* prime2;
  const uint8_t* exponent1;
  const uint8_t* exponent2;
  const uint8_t* coefficient;
  const uint8_t* privateExponent;  // bitLen / 8
  uint32_t modulusBytes;
  uint32_t primeBytes;
};
// Copies the components of a blob whose header was checked into `work` (`workSize` bytes), each reversed
// to big-endian; the blob stays as it is. RC_BAD_ARGUMENT for a bit length of 0, not a multiple of 16 or
// above CM_RSA_MAX_BITS; RC_BAD_LENGTH when the work area is too small.
int32_t cmRsaPrivateBlobComponents(const uint8_t* blob, const CmRsaBlobHeader& header, uint8_t* work,
                                   size_t workSize, CmRsaComponents* components);

// A 32-bit value as big-endian bytes without leading zeros (one zero byte for 0); the byte count.
size_t cmUintToMinimalBigEndian(uint32_t value, uint8_t out[4]);

// The length of a PUBLICKEYBLOB of `bitLen` bits: 20 + bitLen / 8.
size_t cmRsaPublicBlobSize(uint32_t bitLen);
// A PUBLICKEYBLOB of the card's big-endian modulus and exponent (leading zeros allowed), `bitLen` bits
// (a multiple of 8, at most CM_RSA_MAX_BITS), into `out` of `outSize` bytes. RC_BAD_DATA: the modulus
// needs more than bitLen / 8 bytes, the exponent is 0 or needs more than 4 bytes, the bit length is
// unusable. RC_BAD_LENGTH: `out` too small.
int32_t cmRsaPublicBlob(uint32_t algId, uint32_t bitLen, const uint8_t* modulus, size_t modulusLength,
                        const uint8_t* exponent, size_t exponentLength, uint8_t* out, size_t outSize);

// ---- EC -------------------------------------------------------------------------------------------------
enum : uint32_t { CM_EC_BLOB_HEADER = 8, CM_EC_MAX_COORD = 48 };

// The two curves of EC containers: object identifier text, bit size, coordinate bytes L.
struct CmEcCurve {
  const char* oid;
  uint32_t bits;
  uint32_t coordBytes;
};
// By identifier text; null for any other curve.
const CmEcCurve* cmEcCurveByOid(const char* oid);
// A container key specification: kind (0 exchange, 1 signature) and curve. RC_NOT_SUPPORTED for the
// P-521 ones (5, 8), RC_BAD_ARGUMENT for anything but 3, 4, 6, 7.
int32_t cmEcKeySpecInfo(uint32_t keySpec, int32_t* kind, const CmEcCurve** curve);

// A private EC blob: "ECS2", "ECK2", "ECS4" or "ECK4", cbKey = L, then X, Y, d.
struct CmEcPrivateBlob {
  uint32_t keySpec;  // 3, 4, 6 or 7, from the magic
  const CmEcCurve* curve;
  const uint8_t* x;  // inside the blob; L bytes each
  const uint8_t* y;
  const uint8_t* d;
};
// RC_NOT_SUPPORTED for "ECS6" and "ECK6"; RC_BAD_ARGUMENT for null, fewer than 8 bytes, another magic,
// a cbKey other than the curve's L, or fewer than 8 + 3L bytes.
int32_t cmEcPrivateBlobParse(const uint8_t* blob, size_t available, CmEcPrivateBlob* parsed);

// A peer's public key: "ECK1" or "ECK3", cbKey = L, then X and Y.
struct CmEcPeerBlob {
  const CmEcCurve* curve;
  const uint8_t* xy;  // inside the blob; 2L bytes
};
// RC_NOT_SUPPORTED for "ECK5"; RC_BAD_ARGUMENT for null, another magic, a cbKey other than L, or fewer
// than 8 + 2L bytes.
int32_t cmEcPeerBlobParse(const uint8_t* blob, size_t available, CmEcPeerBlob* parsed);

// The length of a public EC blob on `curve`: 8 + 2L.
size_t cmEcPublicBlobSize(const CmEcCurve* curve);
// A public EC blob ("ECS1"/"ECK1" on P-256, "ECS3"/"ECK3" on P-384 by kind) of X || Y. RC_GENERAL for a
// curve without a blob form, RC_BAD_ARGUMENT for a kind other than 0 or 1, RC_BAD_LENGTH for a short
// `out`.
int32_t cmEcPublicBlob(const CmEcCurve* curve, int32_t kind, const uint8_t* xy, uint8_t* out, size_t outSize);
// The same from a key's stored attributes: CKA_EC_PARAMS (DER) and CKA_EC_POINT (DER OCTET STRING of an
// uncompressed point). RC_GENERAL for a curve the parameters do not name or that has no blob form,
// RC_BAD_DATA (the device's fault) when the point is not 2L bytes of that curve.
int32_t cmEcPublicBlobFromAttributes(const uint8_t* params, size_t paramsLength, const uint8_t* point,
                                     size_t pointLength, int32_t kind, uint8_t* out, size_t outSize,
                                     size_t* written);

// ---- key identifier -----------------------------------------------------------------------------------
enum : size_t { CM_KEY_ID_LENGTH = 16 };
// The identifier text of 8 random bytes: each half read as a little-endian 32-bit value, written as 8
// lower-case hex digits; 16 characters, no terminator.
void cmKeyIdFromBytes(const uint8_t random[8], char out[CM_KEY_ID_LENGTH]);
// True for a text of exactly this form (16 lower-case hex characters).
bool cmIsKeyIdText(const uint8_t* text, size_t length);

// ---- key derivation -----------------------------------------------------------------------------------
enum : uint32_t { CM_KDF_MAX_OUTPUT = 1024, CM_KDF_TLS_PRF_OUTPUT = 48, CM_KDF_MAX_BUFFER_TYPE = 6 };
// The derivation kinds, with the values of the crypto layer's KDF_KIND_* (asserted where both are seen).
enum : int32_t { CM_KDF_HASH = 1, CM_KDF_HMAC = 2, CM_KDF_HMAC_SECRET = 3, CM_KDF_TLS_PRF = 4,
                 CM_KDF_SP800_56A = 5 };
// The derivation kind a function name and flags select, and the output
// capacity: "HASH" 0, "HMAC" 0 or 1, "TLS_PRF" 0 (48 bytes), "SP800_56A_CONCAT" 0. The name is read unit
// by unit up to its first difference from every known name. RC_BAD_ARGUMENT for any other name or flag.
int32_t cmKdfKindOf(const char16_t* name, uint32_t flags, int32_t* kind, uint32_t* capacity);
// A caller's parameter list: present, version 0, its buffers present when it has any, each buffer's data
// present when it has a length, each type at most 6. RC_BAD_ARGUMENT otherwise.
int32_t cmKdfCheckParameters(const BCryptBufferDesc* list);
