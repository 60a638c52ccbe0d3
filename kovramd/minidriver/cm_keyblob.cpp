// Key blobs of the card interface (see cm_keyblob.h).
#include "minidriver/cm_keyblob.h"

#include <cstring>

#include "crypto/der.h"
#include "tool/rc.h"

namespace {

// Converts keys between the blobs a caller exchanges and the big-endian numbers or raw points of
// the card side, and checks the names and parameter lists of key derivations. A private RSA blob
// takes two steps: the header check yields a bit length, which then sizes and splits the component
// copy. EC blobs are parsed in place, so the results point into the caller's memory. A non-null
// curve result refers to one of two shared constants, whose address identifies the curve. Nothing
// is allocated, and no state is kept between calls.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Copies `n` bytes reversed.
void copyReversed(uint8_t* to, const uint8_t* from, size_t n) {
  // The two ranges must not overlap: writing the front of `to` would destroy source bytes that are
  // still to be read from the back.
  for (size_t i = 0; i < n; ++i) to[i] = from[n - 1 - i];
}

// The bytes after leading zeros.
void skipZeros(const uint8_t** p, size_t* n) {
  // The length is tested before the byte is read, so a null pointer with length 0 is never
  // dereferenced. An all-zero number ends with length 0, which callers treat as a missing value.
  while (*n > 0 && **p == 0) {
    ++*p;
    --*n;
  }
}

// Callers get pointers to these two objects, and cmEcPublicBlob compares addresses, so a copy with
// equal fields is refused there.
const CmEcCurve kP256{kCurveP256, 256, 32};
const CmEcCurve kP384{kCurveP384, 384, 48};

}  // namespace

// ---- RSA ----------------------------------------------------------------------------------------------

size_t cmRsaPrivateBlobSize(uint32_t bitLen) { return CM_RSA_BLOB_HEADER + 9 * static_cast<size_t>(bitLen) / 16; }

int32_t cmRsaPrivateBlobHeader(const uint8_t* blob, size_t available, CmRsaBlobHeader* header) {
  if (!blob || !header || available < CM_RSA_BLOB_HEADER) return RC_BAD_ARGUMENT;
  if (blob[0] != 7 || blob[1] != 2 || le32(blob + 8) != CM_RSA_PRIVATE_MAGIC) return RC_BAD_ARGUMENT;
  const uint32_t bits = le32(blob + 12), exponent = le32(blob + 16);
  if (exponent == 0 || exponent % 2 == 0) return RC_BAD_ARGUMENT;
  // Bounds the later component reads, which get no blob length of their own. For 2048 bits the
  // blob must hold 20 + 9 * 2048 / 16 = 1172 bytes. A bit length of 0 or one that is not a
  // multiple of 16 can still pass here; the component step rejects it.
  if (available < cmRsaPrivateBlobSize(bits)) return RC_BAD_ARGUMENT;
  header->algId = le32(blob + 4);
  header->bitLen = bits;
  header->pubExp = exponent;
  return RC_OK;
}

// `header` must come from a successful cmRsaPrivateBlobHeader on this same blob, since the source
// length is not checked again. `work` must lie outside the blob because the parts are copied
// reversed.
int32_t cmRsaPrivateBlobComponents(const uint8_t* blob, const CmRsaBlobHeader& header, uint8_t* work,
                                   size_t workSize, CmRsaComponents* components) {
  if (!blob || !work || !components || header.bitLen == 0 || header.bitLen % 16 != 0 ||
      header.bitLen > CM_RSA_MAX_BITS)
    return RC_BAD_ARGUMENT;
  // The multiple-of-16 check makes both divisions exact, so the seven parts add up to `need`: for
  // 2048 bits, 2 * 256 + 5 * 128 = 1152.
  const size_t n8 = header.bitLen / 8, n16 = header.bitLen / 16;
  const size_t need = cmRsaPrivateBlobSize(header.bitLen) - CM_RSA_BLOB_HEADER;
  if (workSize < need) return RC_BAD_LENGTH;
  // In the blob's order: modulus, prime1, prime2, exponent1, exponent2, coefficient, privateExponent.
  const size_t sizes[7] = {n8, n16, n16, n16, n16, n16, n8};
  const uint8_t* parts[7];
  const uint8_t* from = blob + CM_RSA_BLOB_HEADER;
  uint8_t* to = work;
  for (int i = 0; i < 7; ++i) {
    copyReversed(to, from, sizes[i]);
    parts[i] = to;
    from += sizes[i];
    to += sizes[i];
  }
  // All these pointers lead into `work`, so they last only as long as it does, and wiping it
  // clears every component.
  components->modulus = parts[0];
  components->prime1 = parts[1];
  components->prime2 = parts[2];
  components->exponent1 = parts[3];
  components->exponent2 = parts[4];
  components->coefficient = parts[5];
  components->privateExponent = parts[6];
  components->modulusBytes = static_cast<uint32_t>(n8);
  components->primeBytes = static_cast<uint32_t>(n16);
  return RC_OK;
}

size_t cmUintToMinimalBigEndian(uint32_t value, uint8_t out[4]) {
  size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(value >> shift);
    // Skips zeros only until the first byte is stored, and never the last byte. 65537 gives 01 00
    // 01 and returns 3; 0 gives a single 00 and returns 1.
    if (n == 0 && byte == 0 && shift > 0) continue;
    out[n++] = byte;
  }
  return n;
}

size_t cmRsaPublicBlobSize(uint32_t bitLen) { return CM_RSA_BLOB_HEADER + static_cast<size_t>(bitLen) / 8; }

int32_t cmRsaPublicBlob(uint32_t algId, uint32_t bitLen, const uint8_t* modulus, size_t modulusLength,
                        const uint8_t* exponent, size_t exponentLength, uint8_t* out, size_t outSize) {
  if ((!modulus && modulusLength) || (!exponent && exponentLength)) return RC_BAD_ARGUMENT;
  if (bitLen == 0 || bitLen % 8 != 0 || bitLen > CM_RSA_MAX_BITS) return RC_BAD_DATA;
  const size_t n8 = bitLen / 8;
  skipZeros(&modulus, &modulusLength);
  skipZeros(&exponent, &exponentLength);
  // Besides rejecting a zero modulus, this keeps `n8 - modulusLength` in the padding below from
  // wrapping around. A shorter modulus is accepted: 255 bytes at 2048 bits get one zero byte at
  // the end.
  if (modulusLength == 0 || modulusLength > n8) return RC_BAD_DATA;
  if (exponentLength == 0 || exponentLength > 4) return RC_BAD_DATA;
  if (!out || outSize < cmRsaPublicBlobSize(bitLen)) return RC_BAD_LENGTH;
  uint32_t e = 0;
  // At most four bytes remain, so no bits are shifted out; 01 00 01 becomes 65537.
  for (size_t i = 0; i < exponentLength; ++i) e = e << 8 | exponent[i];
  out[0] = 6;  // PUBLICKEYBLOB
  out[1] = 2;
  out[2] = out[3] = 0;
  putLe32(out + 4, algId);
  putLe32(out + 8, CM_RSA_PUBLIC_MAGIC);
  putLe32(out + 12, bitLen);
  putLe32(out + 16, e);
  // Little-endian modulus, zero-filled above its significant bytes.
  copyReversed(out + CM_RSA_BLOB_HEADER, modulus, modulusLength);
  std::memset(out + CM_RSA_BLOB_HEADER + modulusLength, 0, n8 - modulusLength);
  return RC_OK;
}

// ---- EC -------------------------------------------------------------------------------------------------

const CmEcCurve* cmEcCurveByOid(const char* oid) {
  if (!oid) return nullptr;
  if (std::strcmp(oid, kP256.oid) == 0) return &kP256;
  if (std::strcmp(oid, kP384.oid) == 0) return &kP384;
  return nullptr;
}

// Either output may be null when the caller needs only the other one; both are left alone on
// failure.
int32_t cmEcKeySpecInfo(uint32_t keySpec, int32_t* kind, const CmEcCurve** curve) {
  int32_t k;
  const CmEcCurve* c;
  switch (keySpec) {
    case 3: k = 1, c = &kP256; break;
    case 4: k = 1, c = &kP384; break;
    case 6: k = 0, c = &kP256; break;
    case 7: k = 0, c = &kP384; break;
    case 5:
    case 8: return RC_NOT_SUPPORTED;
    default: return RC_BAD_ARGUMENT;
  }
  if (kind) *kind = k;
  if (curve) *curve = c;
  return RC_OK;
}

int32_t cmEcPrivateBlobParse(const uint8_t* blob, size_t available, CmEcPrivateBlob* parsed) {
  if (!blob || !parsed || available < CM_EC_BLOB_HEADER) return RC_BAD_ARGUMENT;
  uint32_t keySpec;
  switch (le32(blob)) {
    case BCRYPT_ECDH_PRIVATE_P256_MAGIC: keySpec = 6; break;
    case BCRYPT_ECDSA_PRIVATE_P256_MAGIC: keySpec = 3; break;
    case BCRYPT_ECDH_PRIVATE_P384_MAGIC: keySpec = 7; break;
    case BCRYPT_ECDSA_PRIVATE_P384_MAGIC: keySpec = 4; break;
    case BCRYPT_ECDH_PRIVATE_P521_MAGIC:
    case BCRYPT_ECDSA_PRIVATE_P521_MAGIC: return RC_NOT_SUPPORTED;
    default: return RC_BAD_ARGUMENT;
  }
  const CmEcCurve* curve = nullptr;
  // The result can be ignored because the switch above lets through only specifications this
  // function accepts, so `curve` is set.
  cmEcKeySpecInfo(keySpec, nullptr, &curve);
  const size_t L = curve->coordBytes;
  // The stated length must match the curve of the magic, so the offsets below rest on the constant
  // and not on the blob. P-256 needs 8 + 3 * 32 = 104 bytes, P-384 needs 152.
  if (le32(blob + 4) != L || available < CM_EC_BLOB_HEADER + 3 * L) return RC_BAD_ARGUMENT;
  parsed->keySpec = keySpec;
  parsed->curve = curve;
  parsed->x = blob + CM_EC_BLOB_HEADER;
  parsed->y = parsed->x + L;
  parsed->d = parsed->y + L;
  return RC_OK;
}

int32_t cmEcPeerBlobParse(const uint8_t* blob, size_t available, CmEcPeerBlob* parsed) {
  if (!blob || !parsed || available < CM_EC_BLOB_HEADER) return RC_BAD_ARGUMENT;
  const CmEcCurve* curve;
  // Only key agreement magics are taken; an ECDSA public blob ends in RC_BAD_ARGUMENT.
  switch (le32(blob)) {
    case BCRYPT_ECDH_PUBLIC_P256_MAGIC: curve = &kP256; break;
    case BCRYPT_ECDH_PUBLIC_P384_MAGIC: curve = &kP384; break;
    case BCRYPT_ECDH_PUBLIC_P521_MAGIC: return RC_NOT_SUPPORTED;
    default: return RC_BAD_ARGUMENT;
  }
  const size_t L = curve->coordBytes;
  if (le32(blob + 4) != L || available < CM_EC_BLOB_HEADER + 2 * L) return RC_BAD_ARGUMENT;
  parsed->curve = curve;
  parsed->xy = blob + CM_EC_BLOB_HEADER;
  return RC_OK;
}

// A null curve gives 0.
size_t cmEcPublicBlobSize(const CmEcCurve* curve) {
  return curve ? CM_EC_BLOB_HEADER + 2 * static_cast<size_t>(curve->coordBytes) : 0;
}

int32_t cmEcPublicBlob(const CmEcCurve* curve, int32_t kind, const uint8_t* xy, uint8_t* out, size_t outSize) {
  if (curve != &kP256 && curve != &kP384) return RC_GENERAL;
  if ((kind != 0 && kind != 1) || !xy) return RC_BAD_ARGUMENT;
  const size_t L = curve->coordBytes;
  // Checked before the first write, so a short buffer stays untouched.
  if (!out || outSize < cmEcPublicBlobSize(curve)) return RC_BAD_LENGTH;
  uint32_t magic;
  if (curve == &kP256)
    magic = kind == 1 ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC : BCRYPT_ECDH_PUBLIC_P256_MAGIC;
  else
    magic = kind == 1 ? BCRYPT_ECDSA_PUBLIC_P384_MAGIC : BCRYPT_ECDH_PUBLIC_P384_MAGIC;
  putLe32(out, magic);
  putLe32(out + 4, static_cast<uint32_t>(L));
  std::memmove(out + CM_EC_BLOB_HEADER, xy, 2 * L);
  return RC_OK;
}

int32_t cmEcPublicBlobFromAttributes(const uint8_t* params, size_t paramsLength, const uint8_t* point,
                                     size_t pointLength, int32_t kind, uint8_t* out, size_t outSize,
                                     size_t* written) {
  if (!written || (!params && paramsLength) || (!point && pointLength)) return RC_BAD_ARGUMENT;
  // Absent parameters and an unrecognised curve both end as a null curve, and so as RC_GENERAL.
  const CmEcCurve* curve = params ? cmEcCurveByOid(ecCurveFromParams(params, paramsLength)) : nullptr;
  if (!curve) return RC_GENERAL;
  const uint8_t* xy = point ? ecPointRaw(point, pointLength, curve->coordBytes) : nullptr;
  if (!xy) return RC_BAD_DATA;
  const int32_t rc = cmEcPublicBlob(curve, kind, xy, out, outSize);
  // `written` changes only on success.
  if (rc == RC_OK) *written = cmEcPublicBlobSize(curve);
  return rc;
}

// ---- key identifier -----------------------------------------------------------------------------------

void cmKeyIdFromBytes(const uint8_t random[8], char out[CM_KEY_ID_LENGTH]) {
  static const char kHex[] = "0123456789abcdef";
  for (int half = 0; half < 2; ++half) {
    const uint32_t v = le32(random + 4 * half);
    // The highest hex digit comes first, so each group of four bytes appears reversed: 01 02 03 04
    // is read as 0x04030201 and written "04030201".
    for (int i = 0; i < 8; ++i) out[8 * half + i] = kHex[(v >> (28 - 4 * i)) & 0xF];
  }
}

bool cmIsKeyIdText(const uint8_t* text, size_t length) {
  if (!text || length != CM_KEY_ID_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    // Upper-case digits are refused, matching the lower-case table that cmKeyIdFromBytes writes
    // from.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- key derivation -----------------------------------------------------------------------------------

namespace {

// True when the caller's NUL-terminated text equals `ascii`; reads no unit past the first difference.
bool sameName(const char16_t* name, const char* ascii) {
  for (size_t i = 0;; ++i) {
    const char16_t u = name[i];
    // Comparing before testing for the end also settles unequal lengths: "HAS" against "HASH"
    // differs at its terminator, and nothing after it is read.
    if (u != static_cast<unsigned char>(ascii[i])) return false;
    if (u == 0) return true;
  }
}

}  // namespace

int32_t cmKdfKindOf(const char16_t* name, uint32_t flags, int32_t* kind, uint32_t* capacity) {
  if (!name || !kind || !capacity) return RC_BAD_ARGUMENT;
  int32_t k;
  uint32_t room = CM_KDF_MAX_OUTPUT;
  // A known name with an unsupported flag fails its own branch, matches no other name and ends in
  // RC_BAD_ARGUMENT.
  if (sameName(name, "HASH") && flags == 0) {
    k = CM_KDF_HASH;
  } else if (sameName(name, "HMAC") && (flags == 0 || flags == 1)) {
    // For HMAC the flag selects between two separate kinds, while the capacity stays the same.
    k = flags == 0 ? CM_KDF_HMAC : CM_KDF_HMAC_SECRET;
  } else if (sameName(name, "TLS_PRF") && flags == 0) {
    k = CM_KDF_TLS_PRF;
    room = CM_KDF_TLS_PRF_OUTPUT;
  } else if (sameName(name, "SP800_56A_CONCAT") && flags == 0) {
    k = CM_KDF_SP800_56A;
  } else {
    return RC_BAD_ARGUMENT;
  }
  *kind = k;
  *capacity = room;
  return RC_OK;
}

int32_t cmKdfCheckParameters(const BCryptBufferDesc* list) {
  if (!list || list->ulVersion != BCRYPTBUFFER_VERSION) return RC_BAD_ARGUMENT;
  // An empty list may have a null buffer array; the loop then does not run.
  if (list->cBuffers && !list->pBuffers) return RC_BAD_ARGUMENT;
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    const BCryptBuffer& b = list->pBuffers[i];
    // Checks only the type and the presence of the data; the bytes behind `pvBuffer` are not read
    // here.
    if ((b.cbBuffer && !b.pvBuffer) || b.BufferType > CM_KDF_MAX_BUFFER_TYPE) return RC_BAD_ARGUMENT;
  }
  return RC_OK;
}
