// The card interface's key blobs: CryptoAPI RSA blobs against OpenSSL keys, the CNG EC blobs, the key
// identifier text, the derivation name and parameter checks, and the replay of the fuzz corpus.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/cmblob_walk.h"
#include "minidriver/cm_keyblob.h"
#include "tool/rc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Least significant byte first, whatever the host's byte order: 0x32415352 becomes 52 53 41 32,
// the text "RSA2".
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Reads one key number as big-endian bytes, padded with leading zeros to the given width. The
// width matters because a number may by chance be shorter than its field. OpenSSL allocates the
// BIGNUM as the pointer starts null, so it is freed here.
Bytes bnBytes(const EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  Bytes out(width);
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(width)), static_cast<int>(width)) << name;
  BN_free(bn);
  return out;
}

// Turns big-endian numbers into the little-endian form of the CryptoAPI blobs.
Bytes reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// A fresh OpenSSL key with its numbers taken out as the expected values. It owns the key, and the
// destructor frees it.
struct RsaKey {
  EVP_PKEY* key;
  uint32_t bits;
  // Big-endian: modulus, p, q, dP, dQ, qInv, d.
  Bytes parts[7];
  // The modulus and the private exponent take bits / 8 bytes and the five prime-sized numbers bits
  // / 16: 128 and 64 for a 1024-bit key.
  explicit RsaKey(uint32_t b) : key(EVP_RSA_gen(b)), bits(b) {
    const size_t n8 = bits / 8, n16 = bits / 16;
    const char* names[7] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                            OSSL_PKEY_PARAM_RSA_D};
    // The index ties three orders together: the names here, the parts, and the sequence in which
    // privateBlob writes them. Only the first and last entries have full width.
    for (int i = 0; i < 7; ++i) parts[i] = bnBytes(key, names[i], i == 0 || i == 6 ? n8 : n16);
  }
  ~RsaKey() { EVP_PKEY_free(key); }
  // Writes a private key blob by hand: type 7, version 2 and two zero bytes, then algorithm,
  // magic, bit length and exponent, 20 bytes in all, followed by the seven numbers in
  // little-endian order. For 1024 bits that is 20 + 2 x 128 + 5 x 64 = 596 bytes.
  Bytes privateBlob(uint32_t algId, uint32_t exponent = 65537) const {
    Bytes b = {7, 2, 0, 0};
    append(b, le32(algId));
    append(b, le32(0x32415352));
    append(b, le32(bits));
    append(b, le32(exponent));
    for (const Bytes& p : parts) append(b, reversed(p));
    return b;
  }
};

TEST(CmRsaPrivateBlob, ComponentsComeOutBigEndianAndTheBlobStays) {
  for (uint32_t bits : {1024u, 2048u}) {
    RsaKey k(bits);
    const Bytes blob = k.privateBlob(0xA400);
    // Kept for the comparison at the end: the byte order has to be turned in the work buffer,
    // while the caller's blob keeps its contents.
    const Bytes before = blob;
    ASSERT_EQ(blob.size(), cmRsaPrivateBlobSize(bits));
    CmRsaBlobHeader h{};
    ASSERT_EQ(cmRsaPrivateBlobHeader(blob.data(), blob.size(), &h), RC_OK);
    EXPECT_EQ(h.algId, 0xA400u);
    EXPECT_EQ(h.bitLen, bits);
    EXPECT_EQ(h.pubExp, 65537u);
    // The work buffer needs room for everything after the header. The last check in the loop
    // passes one byte less and expects a refusal.
    Bytes work(blob.size() - CM_RSA_BLOB_HEADER);
    CmRsaComponents c{};
    ASSERT_EQ(cmRsaPrivateBlobComponents(blob.data(), h, work.data(), work.size(), &c), RC_OK);
    // Listed in the order of RsaKey's parts, so that index i means the same number on both sides.
    const uint8_t* got[7] = {c.modulus, c.prime1, c.prime2, c.exponent1, c.exponent2, c.coefficient,
                             c.privateExponent};
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(Bytes(got[i], got[i] + k.parts[i].size()), k.parts[i]) << bits << " component " << i;
    EXPECT_EQ(c.modulusBytes, bits / 8);
    EXPECT_EQ(c.primeBytes, bits / 16);
    EXPECT_EQ(blob, before);
    EXPECT_EQ(cmRsaPrivateBlobComponents(blob.data(), h, work.data(), work.size() - 1, &c), RC_BAD_LENGTH);
  }
}

TEST(CmRsaPrivateBlob, RefusedHeaders) {
  RsaKey k(1024);
  const Bytes good = k.privateBlob(0x2400);
  // A row patches a valid blob: the given bytes go to offset at, and available is the length told
  // to the parser. The buffer itself stays whole, so the short rows fail on the stated length
  // alone.
  struct Row {
    const char* what;
    size_t at;
    Bytes bytes;
    size_t available;
  };
  // The offsets follow the header: type at 0, version at 1, magic at 8, bit length at 12, exponent
  // at 16. Of the last two rows, 20 bytes is a full header with no numbers after it, and 19 is not
  // even that.
  const Row rows[] = {
      {"type 6", 0, {6}, good.size()},
      {"version 1", 1, {1}, good.size()},
      {"magic RSA1", 8, le32(0x31415352), good.size()},
      {"exponent 0", 16, le32(0), good.size()},
      {"exponent even", 16, le32(65536), good.size()},
      {"one byte short", 0, {}, good.size() - 1},
      {"header only", 0, {}, 20},
      {"short header", 0, {}, 19},
  };
  for (const Row& r : rows) {
    Bytes b = good;
    // Rows without bytes keep the valid blob and test only the length.
    if (!r.bytes.empty()) std::memcpy(b.data() + r.at, r.bytes.data(), r.bytes.size());
    // Marker values: a refused header must leave the caller's structure untouched, which the check
    // of algId shows.
    CmRsaBlobHeader h{1, 2, 3};
    EXPECT_EQ(cmRsaPrivateBlobHeader(b.data(), r.available, &h), RC_BAD_ARGUMENT) << r.what;
    EXPECT_EQ(h.algId, 1u) << r.what << ": output written";
  }
  CmRsaBlobHeader h{};
  EXPECT_EQ(cmRsaPrivateBlobHeader(nullptr, 100, &h), RC_BAD_ARGUMENT);
  // The bit length is judged only when the components are taken.
  Bytes odd = good;
  // 1000 bits are 125 whole bytes, but half of that is no whole number of bytes for a prime. The
  // header alone passes, and the large work buffer rules out lack of room as the cause of the
  // later refusal.
  std::memcpy(odd.data() + 12, le32(1000).data(), 4);
  ASSERT_EQ(cmRsaPrivateBlobHeader(odd.data(), odd.size(), &h), RC_OK);
  Bytes work(4096);
  CmRsaComponents c{};
  EXPECT_EQ(cmRsaPrivateBlobComponents(odd.data(), h, work.data(), work.size(), &c), RC_BAD_ARGUMENT);
}

TEST(CmRsaPublicBlob, ExactBytes) {
  // 64-bit modulus given with two leading zeros, exponent 3 given in 8 bytes.
  const Bytes modulus = {0, 0, 0xC1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes exponent = {0, 0, 0, 0, 0, 0, 0, 3};
  // 20 header bytes and 8 modulus bytes make the 28 checked below.
  Bytes out(cmRsaPublicBlobSize(64));
  ASSERT_EQ(out.size(), 28u);
  ASSERT_EQ(cmRsaPublicBlob(0x2400, 64, modulus.data(), modulus.size(), exponent.data(), exponent.size(),
                            out.data(), out.size()),
            RC_OK);
  // The two leading zeros are gone, and the modulus is turned round so that its top byte 0xC1
  // comes last. The algorithm 0x2400 appears as 00 24, and the 8-byte exponent shrinks to the four
  // bytes 3, 0, 0, 0.
  const Bytes expect = {6, 2, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1', 64, 0, 0, 0, 3, 0, 0, 0,
                        8, 7, 6, 5, 4, 3, 2, 0xC1};
  EXPECT_EQ(out, expect);
  // A shorter modulus is zero-filled at the top (little-endian end).
  const Bytes shortMod = {0x81, 1};
  ASSERT_EQ(cmRsaPublicBlob(0xA400, 64, shortMod.data(), 2, exponent.data(), exponent.size(), out.data(),
                            out.size()),
            RC_OK);
  // The big-endian bytes 81 01 become 01 81, followed by six zeros up to the 8 bytes of a 64-bit
  // modulus.
  EXPECT_EQ(Bytes(out.begin() + 20, out.end()), (Bytes{1, 0x81, 0, 0, 0, 0, 0, 0}));
}

TEST(CmRsaPublicBlob, RefusedAttributes) {
  // mod9 has nine significant bytes for a 64-bit key, and e5 has five for an exponent field of
  // four. The rows below hold references to these vectors, which therefore have to outlive them.
  const Bytes mod9(9, 0x80), mod8(8, 0x80), e5 = {1, 0, 0, 0, 1}, e0 = {0, 0}, e = {1, 0, 1};
  Bytes out(64);
  struct Row {
    const char* what;
    uint32_t bits;
    const Bytes& m;
    const Bytes& x;
    size_t outSize;
    int32_t rc;
  };
  // Bad attribute values give RC_BAD_DATA, while a buffer that is too small gives RC_BAD_LENGTH:
  // the last row offers 27 bytes where 28 are needed.
  const Row rows[] = {
      {"modulus longer than the bits", 64, mod9, e, 64, RC_BAD_DATA},
      {"exponent of 5 significant bytes", 64, mod8, e5, 64, RC_BAD_DATA},
      {"exponent zero", 64, mod8, e0, 64, RC_BAD_DATA},
      {"bits not whole bytes", 60, mod8, e, 64, RC_BAD_DATA},
      {"bits 0", 0, mod8, e, 64, RC_BAD_DATA},
      {"output one short", 64, mod8, e, 27, RC_BAD_LENGTH},
  };
  for (const Row& r : rows)
    EXPECT_EQ(cmRsaPublicBlob(0xA400, r.bits, r.m.data(), r.m.size(), r.x.data(), r.x.size(), out.data(),
                              r.outSize),
              r.rc)
        << r.what;
}

TEST(CmEcBlobs, KeySpecTable) {
  struct Row {
    uint32_t spec;
    int32_t rc;
    int32_t kind;
    uint32_t L;
  };
  // Specifications 3 and 4 are signature keys (kind 1), 6 and 7 key exchange keys (kind 0), each
  // pair with 32 and 48 coordinate bytes. 5 and 8 are recognised but not supported, which is a
  // different result from the unknown numbers 0, 1, 9 and 255.
  const Row rows[] = {{3, RC_OK, 1, 32}, {4, RC_OK, 1, 48}, {6, RC_OK, 0, 32}, {7, RC_OK, 0, 48},
                      {5, RC_NOT_SUPPORTED, 0, 0}, {8, RC_NOT_SUPPORTED, 0, 0}, {0, RC_BAD_ARGUMENT, 0, 0},
                      {1, RC_BAD_ARGUMENT, 0, 0}, {9, RC_BAD_ARGUMENT, 0, 0}, {255, RC_BAD_ARGUMENT, 0, 0}};
  for (const Row& r : rows) {
    int32_t kind = -1;
    const CmEcCurve* curve = nullptr;
    EXPECT_EQ(cmEcKeySpecInfo(r.spec, &kind, &curve), r.rc) << r.spec;
    // A refused specification gives no curve to look at, so the pointer must not be followed.
    if (r.rc != RC_OK) continue;
    EXPECT_EQ(kind, r.kind) << r.spec;
    EXPECT_EQ(curve->coordBytes, r.L) << r.spec;
    // Compares addresses: the lookup by specification and the lookup by object identifier must
    // lead to the same curve entry, not to equal copies.
    EXPECT_EQ(curve, cmEcCurveByOid(r.L == 32 ? "1.2.840.10045.3.1.7" : "1.3.132.0.34"));
  }
  // The object identifier of P-521, a curve that the lookup does not offer.
  EXPECT_EQ(cmEcCurveByOid("1.3.132.0.35"), nullptr);
}

// Builds a CNG blob: four magic characters, the coordinate length in little-endian order, then
// body bytes counting up from 0. The body size is separate from cbKey so that a row can make the
// two disagree.
Bytes ecBlob(const char* magic, uint32_t cbKey, size_t body) {
  Bytes b(magic, magic + 4);
  append(b, le32(cbKey));
  for (size_t i = 0; i < body; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(CmEcBlobs, PrivateBlobs) {
  struct Row {
    const char* magic;
    uint32_t cbKey;
    size_t body;
    int32_t rc;
    uint32_t spec;
  };
  // A private blob carries x, y and d, so the body is three times the coordinate length: 96 for 32
  // and 144 for 48. Magic, cbKey and body must all agree. The 66-byte rows are well formed at 3 x
  // 66 = 198 and get RC_NOT_SUPPORTED, while a public magic such as ECS1 is a bad argument.
  const Row rows[] = {
      {"ECS2", 32, 96, RC_OK, 3},          {"ECK2", 32, 96, RC_OK, 6},
      {"ECS4", 48, 144, RC_OK, 4},         {"ECK4", 48, 144, RC_OK, 7},
      {"ECS4", 32, 144, RC_BAD_ARGUMENT, 0}, {"ECK2", 32, 95, RC_BAD_ARGUMENT, 0},
      {"ECS6", 66, 198, RC_NOT_SUPPORTED, 0}, {"ECK6", 66, 198, RC_NOT_SUPPORTED, 0},
      {"ECS1", 32, 96, RC_BAD_ARGUMENT, 0},  {"RSA2", 32, 96, RC_BAD_ARGUMENT, 0},
  };
  for (const Row& r : rows) {
    const Bytes b = ecBlob(r.magic, r.cbKey, r.body);
    CmEcPrivateBlob p{};
    EXPECT_EQ(cmEcPrivateBlobParse(b.data(), b.size(), &p), r.rc) << r.magic << " " << r.body;
    if (r.rc != RC_OK) continue;
    EXPECT_EQ(p.keySpec, r.spec);
    // The result points into the blob and copies nothing, so the blob must outlive it. With
    // 32-byte coordinates x starts at 8, y at 40 and d at 72.
    EXPECT_EQ(p.x, b.data() + 8);
    EXPECT_EQ(p.y, b.data() + 8 + r.cbKey);
    EXPECT_EQ(p.d, b.data() + 8 + 2 * r.cbKey);
  }
  CmEcPrivateBlob p{};
  // Seven bytes cannot hold the 8-byte header. The temporary vector lives until the call has
  // returned, so its data stays valid.
  EXPECT_EQ(cmEcPrivateBlobParse(ecBlob("ECS2", 32, 0).data(), 7, &p), RC_BAD_ARGUMENT);
}

TEST(CmEcBlobs, PeerBlobs) {
  struct Row {
    const char* magic;
    uint32_t cbKey;
    size_t body;
    int32_t rc;
  };
  // A peer key has no private part, so the body is twice the coordinate length, 64 or 96. ECS1 has
  // a fitting size but marks a signature key, which is refused for key agreement.
  const Row rows[] = {{"ECK1", 32, 64, RC_OK},           {"ECK3", 48, 96, RC_OK},
                      {"ECK1", 32, 63, RC_BAD_ARGUMENT}, {"ECK3", 32, 96, RC_BAD_ARGUMENT},
                      {"ECK5", 66, 132, RC_NOT_SUPPORTED}, {"ECS1", 32, 64, RC_BAD_ARGUMENT}};
  for (const Row& r : rows) {
    const Bytes b = ecBlob(r.magic, r.cbKey, r.body);
    CmEcPeerBlob p{};
    EXPECT_EQ(cmEcPeerBlobParse(b.data(), b.size(), &p), r.rc) << r.magic << " " << r.body;
    // The coordinates are not copied: xy points just behind the 8-byte header in the caller's
    // blob.
    if (r.rc == RC_OK) {
      EXPECT_EQ(p.xy, b.data() + 8);
    }
  }
}

TEST(CmEcBlobs, PublicBlobFromAttributes) {
  // The curve parameters as DER object identifiers: tag 06, a length, then the encoded numbers.
  // The P-384 and P-521 values differ only in their last byte.
  const Bytes p256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  const Bytes p384 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
  const Bytes p521 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
  // Makes a point attribute: an octet string (tag 04 and a length) around an uncompressed point
  // (04, then the coordinates). The number of coordinate bytes comes from the second argument
  // alone, so 64 gives 04 41 04 01 02 and so on.
  auto point = [](size_t L, size_t coords) {
    Bytes b = {0x04, static_cast<uint8_t>(coords + 1), 0x04};
    for (size_t i = 0; i < coords; ++i) b.push_back(static_cast<uint8_t>(i + 1));
    (void)L;
    return b;
  };
  // The parameters are references to the vectors above, but the point is held by value because it
  // comes from a temporary.
  struct Row {
    const char* what;
    const Bytes& params;
    Bytes pt;
    int32_t kind;
    int32_t rc;
    const char* magic;
  };
  // The curve comes from the parameters, and the point has to fit it. Kind 1 selects the ECS magic
  // and kind 0 the ECK one. A curve without a blob gives RC_GENERAL, and a point of the wrong size
  // gives RC_BAD_DATA.
  const Row rows[] = {
      {"P-256 signature", p256, point(32, 64), 1, RC_OK, "ECS1"},
      {"P-256 exchange", p256, point(32, 64), 0, RC_OK, "ECK1"},
      {"P-384 signature", p384, point(48, 96), 1, RC_OK, "ECS3"},
      {"P-384 exchange", p384, point(48, 96), 0, RC_OK, "ECK3"},
      {"P-521 has no blob here", p521, point(66, 132), 1, RC_GENERAL, nullptr},
      {"point of the other curve", p256, point(48, 96), 1, RC_BAD_DATA, nullptr},
      {"point one short", p384, point(48, 95), 0, RC_BAD_DATA, nullptr},
  };
  for (const Row& r : rows) {
    uint8_t out[8 + 96];
    size_t written = 0;
    EXPECT_EQ(cmEcPublicBlobFromAttributes(r.params.data(), r.params.size(), r.pt.data(), r.pt.size(), r.kind,
                                           out, sizeof(out), &written),
              r.rc)
        << r.what;
    if (r.rc != RC_OK) {
      // After a failure the reported size must still be 0, so that a caller cannot take the buffer
      // for a blob.
      EXPECT_EQ(written, 0u) << r.what;
      continue;
    }
    // Takes off tag, length and the uncompressed marker: (67 - 3) / 2 = 32.
    const size_t L = (r.pt.size() - 3) / 2;
    EXPECT_EQ(written, 8 + 2 * L);
    EXPECT_EQ(std::memcmp(out, r.magic, 4), 0) << r.what;
    EXPECT_EQ(Bytes(out + 4, out + 8), le32(static_cast<uint32_t>(L)));
    EXPECT_EQ(Bytes(out + 8, out + 8 + 2 * L), Bytes(r.pt.begin() + 3, r.pt.end()));
  }
  // One byte less than the 8 + 64 that a P-256 blob needs.
  uint8_t small[8 + 63];
  size_t written = 0;
  const Bytes pt = point(32, 64);
  EXPECT_EQ(cmEcPublicBlobFromAttributes(p256.data(), p256.size(), pt.data(), pt.size(), 1, small, sizeof(small),
                                         &written),
            RC_BAD_LENGTH);
}

TEST(CmKeyId, TwoLittleEndianHalvesInLowerCaseHex) {
  const uint8_t random[8] = {0x01, 0x02, 0x03, 0xA4, 0xff, 0x00, 0x10, 0x0B};
  char text[CM_KEY_ID_LENGTH];
  cmKeyIdFromBytes(random, text);
  // Each half is a 32-bit little-endian number: 01 02 03 A4 reads as a4030201 and FF 00 10 0B as
  // 0b1000ff. The text has no terminating zero, hence the explicit length.
  EXPECT_EQ(std::string(text, sizeof(text)), "a40302010b1000ff");
  EXPECT_TRUE(cmIsKeyIdText(reinterpret_cast<const uint8_t*>(text), sizeof(text)));
  // One fault each: an upper-case letter, 15 characters, 17 characters, and a letter that is no
  // hex digit.
  const std::string bad[] = {"A40302010b1000ff", "a40302010b1000f", "a40302010b1000ffe", "a40302010b1000fg"};
  for (const std::string& b : bad)
    EXPECT_FALSE(cmIsKeyIdText(reinterpret_cast<const uint8_t*>(b.data()), b.size())) << b;
}

TEST(CmKdf, NamesAndFlags) {
  struct Row {
    const char16_t* name;
    uint32_t flags;
    int32_t rc;
    int32_t kind;
    uint32_t capacity;
  };
  // Names match exactly, with case and full length, so "hash", "HAS" and "HASHX" are refused. Flag
  // 1 is accepted for HMAC only, where it selects another kind. The capacity is 48 for TLS_PRF and
  // 1024 for the other names.
  const Row rows[] = {
      {u"HASH", 0, RC_OK, CM_KDF_HASH, 1024},          {u"HASH", 1, RC_BAD_ARGUMENT, 0, 0},
      {u"HMAC", 0, RC_OK, CM_KDF_HMAC, 1024},          {u"HMAC", 1, RC_OK, CM_KDF_HMAC_SECRET, 1024},
      {u"HMAC", 2, RC_BAD_ARGUMENT, 0, 0},             {u"TLS_PRF", 0, RC_OK, CM_KDF_TLS_PRF, 48},
      {u"TLS_PRF", 1, RC_BAD_ARGUMENT, 0, 0},          {u"SP800_56A_CONCAT", 0, RC_OK, CM_KDF_SP800_56A, 1024},
      {u"hash", 0, RC_BAD_ARGUMENT, 0, 0},             {u"HASHX", 0, RC_BAD_ARGUMENT, 0, 0},
      {u"HAS", 0, RC_BAD_ARGUMENT, 0, 0},              {u"", 0, RC_BAD_ARGUMENT, 0, 0},
  };
  for (const Row& r : rows) {
    int32_t kind = -1;
    uint32_t capacity = 0;
    EXPECT_EQ(cmKdfKindOf(r.name, r.flags, &kind, &capacity), r.rc);
    // Kind and capacity are compared only after success; the zeros in the refused rows are
    // fillers.
    if (r.rc == RC_OK) {
      EXPECT_EQ(kind, r.kind);
      EXPECT_EQ(capacity, r.capacity);
    }
  }
  int32_t kind;
  uint32_t capacity;
  EXPECT_EQ(cmKdfKindOf(nullptr, 0, &kind, &capacity), RC_BAD_ARGUMENT);
}

TEST(CmKdf, ParameterLists) {
  uint8_t data[4] = {1, 2, 3, 4};
  // The second buffer shows that null data is fine when its length is 0. nullData below has length
  // 4 with no data and is refused.
  BCryptBuffer ok[2] = {{4, KDF_HASH_ALGORITHM, data}, {0, KDF_TLS_PRF_SEED, nullptr}};
  BCryptBuffer nullData[1] = {{4, KDF_HMAC_KEY, nullptr}};
  BCryptBuffer type7[1] = {{4, 7, data}};
  BCryptBuffer type6[1] = {{4, 6, data}};
  struct Row {
    const char* what;
    BCryptBufferDesc list;
    int32_t rc;
  };
  // A list gives version, count and buffers. Version 0 is accepted and 1 is not, an empty list
  // needs no buffer pointer, and type 6 still passes where type 7 fails.
  const Row rows[] = {
      {"two buffers", {0, 2, ok}, RC_OK},
      {"no buffers", {0, 0, nullptr}, RC_OK},
      {"type 6", {0, 1, type6}, RC_OK},
      {"version 1", {1, 2, ok}, RC_BAD_ARGUMENT},
      {"count without buffers", {0, 1, nullptr}, RC_BAD_ARGUMENT},
      {"length without data", {0, 1, nullData}, RC_BAD_ARGUMENT},
      {"type 7", {0, 1, type7}, RC_BAD_ARGUMENT},
  };
  for (const Row& r : rows) EXPECT_EQ(cmKdfCheckParameters(&r.list), r.rc) << r.what;
  EXPECT_EQ(cmKdfCheckParameters(nullptr), RC_BAD_ARGUMENT);
}

TEST(CmBlobFuzzCorpus, Replays) {
  int replayed = 0;
  for (const char* dir : {"/tests/fuzz/cmblob_corpus", "/tests/fuzz/regressions/cmblob"}) {
    const std::string folder = std::string(KOVRA_SOURCE_DIR) + dir;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened is passed over; the count after the loop then fails if no
    // input was replayed at all.
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
      const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      cmblobfuzz::runOne(input.data(), input.size());
      ++replayed;
    }
    closedir(d);
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
