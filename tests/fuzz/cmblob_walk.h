// One input of the key-blob fuzz target. Byte 0 picks the parser, the rest is its input:
//   0 a private RSA blob, 1 a private EC blob, 2 an agreement's peer key, 3 a derivation's function
//   name and parameter list, 4 a key's RSA attributes (bit length, modulus, exponent) for a public blob,
//   5 a key's EC attributes (parameters, point) for a public blob.
// Every parser gets a heap copy of exactly its bytes, so a read past them is caught; what parses must
// stay inside the input, and a built blob must have its size and give back what it was built from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "minidriver/cm_keyblob.h"
#include "tool/rc.h"

namespace cmblobfuzz {
inline void check(bool ok) {
  if (!ok) std::abort();
}

inline bool inside(const uint8_t* p, size_t n, const std::vector<uint8_t>& in) {
  return p >= in.data() && p + n <= in.data() + in.size();
}

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void privateRsa(const std::vector<uint8_t>& in) {
  CmRsaBlobHeader h{};
  if (cmRsaPrivateBlobHeader(in.data(), in.size(), &h) != RC_OK) return;
  check(cmRsaPrivateBlobSize(h.bitLen) <= in.size());
  check(h.pubExp % 2 == 1);
  std::vector<uint8_t> work(cmRsaPrivateBlobSize(h.bitLen) - CM_RSA_BLOB_HEADER);
  CmRsaComponents c{};
  if (cmRsaPrivateBlobComponents(in.data(), h, work.data(), work.size(), &c) != RC_OK) return;
  check(c.modulusBytes == h.bitLen / 8 && c.primeBytes == h.bitLen / 16);
  // The modulus comes back reversed, the blob unchanged.
  for (uint32_t i = 0; i < c.modulusBytes; ++i) check(c.modulus[i] == in[CM_RSA_BLOB_HEADER + c.modulusBytes - 1 - i]);
  check(c.privateExponent + c.modulusBytes == work.data() + work.size());
}

inline void privateEc(const std::vector<uint8_t>& in) {
  CmEcPrivateBlob b{};
  if (cmEcPrivateBlobParse(in.data(), in.size(), &b) != RC_OK) return;
  const size_t L = b.curve->coordBytes;
  check(inside(b.x, L, in) && inside(b.y, L, in) && inside(b.d, L, in));
  check(le32(in.data() + 4) == L);
}

inline void peer(const std::vector<uint8_t>& in) {
  CmEcPeerBlob b{};
  if (cmEcPeerBlobParse(in.data(), in.size(), &b) != RC_OK) return;
  check(inside(b.xy, 2 * b.curve->coordBytes, in));
}

// Byte 0: name selector and flags; then a list: version, count (at most 8), per buffer its type and
// length, whose data follows in turn (lengths past the end are cut, a length byte of 255 with no data
// means a null pointer with a length).
inline void derivation(const std::vector<uint8_t>& in) {
  if (in.size() < 3) return;
  static const char16_t* const kNames[] = {u"HASH", u"HMAC", u"TLS_PRF", u"SP800_56A_CONCAT", u"HMACX", u"HAS",
                                           u""};
  const char16_t* name = kNames[in[0] % 7];
  int32_t kind = 0;
  uint32_t room = 0;
  if (cmKdfKindOf(name, (in[0] >> 3) & 3, &kind, &room) == RC_OK) check(room <= CM_KDF_MAX_OUTPUT && kind >= 1);
  std::vector<BCryptBuffer> buffers;
  std::vector<std::vector<uint8_t>> data;
  const size_t count = in[2] % 9;
  size_t pos = 3;
  data.reserve(count);
  for (size_t i = 0; i < count && pos + 2 <= in.size(); ++i) {
    const uint8_t type = in[pos], length = in[pos + 1];
    pos += 2;
    const size_t take = length == 255 ? 0 : (length < in.size() - pos ? length : in.size() - pos);
    data.emplace_back(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + take));
    pos += take;
    BCryptBuffer b{};
    b.BufferType = type;
    b.cbBuffer = length == 255 ? 4 : static_cast<ULONG>(take);
    b.pvBuffer = length == 255 || data.back().empty() ? nullptr : data.back().data();
    buffers.push_back(b);
  }
  BCryptBufferDesc list{};
  list.ulVersion = in[1] & 1;
  list.cBuffers = static_cast<ULONG>(buffers.size());
  list.pBuffers = buffers.empty() ? nullptr : buffers.data();
  if (cmKdfCheckParameters(&list) == RC_OK) {
    check(list.ulVersion == 0);
    for (const BCryptBuffer& b : buffers) check(b.BufferType <= CM_KDF_MAX_BUFFER_TYPE && (!b.cbBuffer || b.pvBuffer));
  }
}

// Bytes 0-1: bit length (big-endian), byte 2: modulus length; the modulus, then the exponent.
inline void publicRsa(const std::vector<uint8_t>& in) {
  if (in.size() < 3) return;
  const uint32_t bits = static_cast<uint32_t>(in[0]) << 8 | in[1];
  const size_t modulusLength = in[2] < in.size() - 3 ? in[2] : in.size() - 3;
  const uint8_t* modulus = in.data() + 3;
  const uint8_t* exponent = modulus + modulusLength;
  const size_t exponentLength = in.size() - 3 - modulusLength;
  std::vector<uint8_t> out(cmRsaPublicBlobSize(bits));
  if (cmRsaPublicBlob(0xA400, bits, modulus, modulusLength, exponent, exponentLength, out.data(), out.size()) !=
      RC_OK)
    return;
  check(out.size() == 20 + bits / 8);
  check(out[0] == 6 && out[1] == 2 && le32(out.data() + 8) == CM_RSA_PUBLIC_MAGIC && le32(out.data() + 12) == bits);
  uint64_t e = 0;
  for (size_t i = 0; i < exponentLength; ++i) e = e << 8 | exponent[i];
  check(e == le32(out.data() + 16) && e != 0);
  // The little-endian modulus read back big-endian equals the card's, leading zeros aside.
  size_t n = modulusLength;
  const uint8_t* m = modulus;
  while (n && *m == 0) ++m, --n;
  for (size_t i = 0; i < bits / 8; ++i) check(out[20 + i] == (i < n ? m[n - 1 - i] : 0));
}

// Byte 0: the kind (bit 0) and the parameters' length; the parameters, then the point.
inline void publicEc(const std::vector<uint8_t>& in) {
  if (in.size() < 1) return;
  const size_t paramsLength = (in[0] >> 1) < in.size() - 1 ? (in[0] >> 1) : in.size() - 1;
  const uint8_t* params = in.data() + 1;
  const uint8_t* point = params + paramsLength;
  const size_t pointLength = in.size() - 1 - paramsLength;
  uint8_t out[CM_EC_BLOB_HEADER + 2 * CM_EC_MAX_COORD];
  size_t written = 0;
  if (cmEcPublicBlobFromAttributes(paramsLength ? params : nullptr, paramsLength, pointLength ? point : nullptr,
                                   pointLength, in[0] & 1, out, sizeof(out), &written) != RC_OK)
    return;
  const uint32_t L = le32(out + 4);
  check((L == 32 || L == 48) && written == CM_EC_BLOB_HEADER + 2 * L);
  check(pointLength >= 2 * L + 3);  // OCTET STRING header, 04, X, Y
  check(std::memcmp(out + CM_EC_BLOB_HEADER, point + pointLength - 2 * L, 2 * L) == 0);
}

inline void runOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x4000) return;
  const std::vector<uint8_t> in(data + 1, data + size);
  switch (data[0] % 6) {
    case 0: privateRsa(in); break;
    case 1: privateEc(in); break;
    case 2: peer(in); break;
    case 3: derivation(in); break;
    case 4: publicRsa(in); break;
    default: publicEc(in); break;
  }
}
}  // namespace cmblobfuzz
