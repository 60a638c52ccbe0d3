// CBC-MAC and the retail MAC, hashes and HMAC, against OpenSSL and the published vectors.
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// CBC-MAC by OpenSSL: last block of a zero-IV CBC over the padded data.
Bytes oracleCbcMac(const char* cipher, const Bytes& key, const Bytes& padded, size_t bl) {
  // The input must already be padded to whole blocks and hold at least one, or there is no last
  // block to return.
  Bytes c = evpCipher(cipher, key, Bytes(bl, 0), padded, true);
  return Bytes(c.end() - static_cast<long>(bl), c.end());
}

// Padding method 2: 0x80 is added even when the data already ends on a block, then zeros up to the
// boundary. With 8-byte blocks, 45 bytes become 48, 16 become 24, and empty data becomes one
// block.
Bytes iso2(const Bytes& data, size_t bl) {
  Bytes o = data;
  o.push_back(0x80);
  while (o.size() % bl) o.push_back(0);
  return o;
}

// MACs the same data in one update and in random pieces, then compares both with OpenSSL. A
// difference between the two contexts points to the buffering of partial blocks, while a
// difference from OpenSSL points to the cipher, key or padding.
TEST(CryptoMac, RandomChunkingEqualsOneShotAndOpenSsl) {
  struct Row {
    const char* label;
    KvCryptoSelector sel;
    int keyLen;
    size_t bl;
    const char* oracle;
  } rows[] = {{"DES3", kvCryptoAlgDES3, 16, 8, "DES-EDE3-CBC"},
              {"DES3-3key", kvCryptoAlgDES3, 24, 8, "DES-EDE3-CBC"},
              {"AES-256", kvCryptoAlgAES, 32, 16, "AES-256-CBC"}};
  // Short messages in small pieces, and long ones in pieces of up to 3000 bytes: partial blocks
  // carried across calls, runs of whole blocks longer than the stack chunk, and both in one call.
  struct Shape {
    uint32_t maxData, maxPiece;
  } shapes[] = {{200, 20}, {9000, 3000}};
  for (const Row& row : rows) {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      Seeded r(seed);
      // Odd seeds take the long shape and even seeds the short one, so the ten seeds give five
      // runs of each.
      const Shape& shape = shapes[seed % 2];
      SCOPED_TRACE(std::string(row.label) + " " + r.trace());
      Bytes key = r.bytes(static_cast<size_t>(row.keyLen));
      Bytes data = r.bytes(r.below(shape.maxData));
      Ctx one, chunked;
      ASSERT_EQ(0, kvCryptoMacInit(&one, row.sel, key.data(), row.keyLen));
      ASSERT_EQ(0, kvCryptoMacInit(&chunked, row.sel, key.data(), row.keyLen));
      ASSERT_EQ(0, kvCryptoMacUpdate(&one, data.data(), static_cast<int32_t>(data.size())));
      size_t off = 0;
      while (off < data.size()) {
        // The last piece is cut to what is left. A draw of 0 would only make an empty update,
        // which is accepted, and the loop draws again.
        size_t n = std::min<size_t>(r.below(shape.maxPiece), data.size() - off);
        ASSERT_EQ(0, kvCryptoMacUpdate(&chunked, data.data() + off, static_cast<int32_t>(n)));
        off += n;
      }
      // 16 bytes hold the larger of the two block sizes; the DES rows fill only 8.
      Bytes m1(16), m2(16);
      int32_t n1 = 0, n2 = 0;
      // Padding 2 in the result call must pad just as iso2 does for the oracle.
      ASSERT_EQ(0, kvCryptoMacResult(&one, 2, m1.data(), &n1));
      ASSERT_EQ(0, kvCryptoMacResult(&chunked, 2, m2.data(), &n2));
      ASSERT_EQ(static_cast<int32_t>(row.bl), n1);
      EXPECT_EQ(toHex(m1.data(), row.bl), toHex(m2.data(), row.bl));
      Bytes k = key;
      // A 16-byte DES3 key means K3 = K1. OpenSSL's EDE3 ciphers want 24 bytes, so the first 8 are
      // appended again.
      if (row.keyLen == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
      EXPECT_EQ(toHex(oracleCbcMac(row.oracle, k, iso2(data, row.bl), row.bl)), toHex(m1.data(), row.bl));
    }
  }
}

// The retail MAC chains with single DES under K1 and applies K2 and K3 only to the last block. The
// expected value is built from these steps with OpenSSL and compared with the kvCryptoAlgDES3_Lite
// selector.
TEST(CryptoMac, RetailMacIsSingleDesCbcMacThenDecryptK2EncryptK3) {
  for (int keyLen : {16, 24}) {
    Seeded r(static_cast<uint32_t>(keyLen));
    SCOPED_TRACE(r.trace());
    Bytes key = r.bytes(static_cast<size_t>(keyLen)), data = r.bytes(45);
    Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
    // With a 16-byte key the final encryption uses K1 again.
    Bytes k3 = keyLen == 24 ? Bytes(key.begin() + 16, key.end()) : k1;
    // Repeating one 8-byte key three times turns EDE into single DES, because the middle
    // decryption undoes the first encryption.
    auto triple = [](const Bytes& k) {
      Bytes o;
      for (int i = 0; i < 3; ++i) o.insert(o.end(), k.begin(), k.end());
      return o;
    };
    Bytes reg = oracleCbcMac("DES-EDE3-CBC", triple(k1), iso2(data, 8), 8);
    // ECB uses no IV, hence the empty argument. The chaining value is one block, decrypted with K2
    // here and encrypted with K3 next.
    Bytes step = evpCipher("DES-EDE3-ECB", triple(k2), {}, reg, false);
    Bytes expect = evpCipher("DES-EDE3-ECB", triple(k3), {}, step, true);

    Ctx lite, full;
    ASSERT_EQ(0, kvCryptoMacInit(&lite, kvCryptoAlgDES3_Lite, key.data(), keyLen));
    // The padding is applied in the update here: 45 bytes become 48, so the stream is whole before
    // the result is asked for.
    ASSERT_EQ(0, kvCryptoMacUpdatePadded(&lite, data.data(), 45, 2));
    Bytes mac(8);
    int32_t n = 0;
    // The stream already ends on a block: padding 3 adds nothing.
    ASSERT_EQ(0, kvCryptoMacResult(&lite, 3, mac.data(), &n));
    EXPECT_EQ(toHex(expect), toHex(mac));

    ASSERT_EQ(0, kvCryptoMacInit(&full, kvCryptoAlgDES3, key.data(), keyLen));
    ASSERT_EQ(0, kvCryptoMacUpdate(&full, data.data(), 45));
    Bytes tmac(8);
    ASSERT_EQ(0, kvCryptoMacResult(&full, 2, tmac.data(), &n));
    // Full triple DES over the same key, data and padding must give another value, which shows
    // that the Lite selector really uses a different chain.
    EXPECT_NE(toHex(tmac), toHex(mac));
  }
}

// Checks what the MAC calls refuse, and that the context c can still be used after its refused
// calls.
TEST(CryptoMac, ResultAndUpdateRefusals) {
  Bytes key(16, 7), data(10, 1);
  Ctx c;
  ASSERT_EQ(0, kvCryptoMacInit(&c, kvCryptoAlgDES3, key.data(), 16));
  Bytes out(8);
  int32_t n = 0;
  // No data has been fed yet, and padding 0 adds none, so there is no block to take a MAC from.
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoMacResult(&c, 0, out.data(), &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoMacUpdate(&c, data.data(), -1));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoMacUpdate(&c, nullptr, 3));
  // Null data is allowed only with length 0.
  EXPECT_EQ(0, kvCryptoMacUpdate(&c, nullptr, 0));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoMacUpdate(nullptr, data.data(), 3));
  // A context that was never initialised is refused like a null one.
  Ctx empty;
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoMacUpdate(&empty, data.data(), 3));
  ASSERT_EQ(0, kvCryptoMacUpdate(&c, data.data(), 10));
  // 10 bytes leave 2 over after one 8-byte block. Padding 0 may not fill the gap, so the call
  // fails on the length, yet the stream can still be finished below.
  EXPECT_EQ(RC_BAD_LENGTH, kvCryptoMacUpdatePadded(&c, nullptr, 0, 0));
  // A null output still finishes the stream and gives the length.
  EXPECT_EQ(0, kvCryptoMacResult(&c, 1, nullptr, &n));
  EXPECT_EQ(8, n);
}

// ---- hashes and HMAC ------------------------------------------------------------------------------

struct HashRow {
  const char* label;
  KvCryptoSelector sel;
  const char* oracle;
  int digest;
  int block;
};
const HashRow kHashes[] = {
    {"MD5", kvCryptoAlgMD5, "MD5", 16, 64},          {"SHA1", kvCryptoAlgSHA1, "SHA1", 20, 64},
    {"SHA256", kvCryptoAlgSHA256, "SHA256", 32, 64}, {"SHA384", kvCryptoAlgSHA384, "SHA384", 48, 128},
    {"SHA512", kvCryptoAlgSHA512, "SHA512", 64, 128},
};

// Feeds each hash 333 bytes in pieces of 100, 100, 100 and 33, so neither a 64-byte nor a 128-byte
// block lines up with the pieces.
TEST(CryptoHash, EveryHashMatchesOpenSslInPieces) {
  for (const HashRow& h : kHashes) {
    Seeded r(99);
    SCOPED_TRACE(std::string(h.label) + " " + r.trace());
    Bytes data = r.bytes(333);
    Ctx c;
    ASSERT_EQ(0, kvCryptoHashInit(&c, h.sel));
    int32_t n = 0;
    // A null output only asks for the length and must not finish the hash: the updates after it
    // still count towards the digest.
    ASSERT_EQ(0, kvCryptoHashResult(&c, nullptr, &n));
    EXPECT_EQ(h.digest, n);
    EXPECT_EQ(0, kvCryptoHashUpdate(&c, nullptr, 0));  // length 0 reads nothing
    for (size_t off = 0; off < data.size(); off += 100) {
      ASSERT_EQ(0, kvCryptoHashUpdate(&c, data.data() + off, static_cast<int32_t>(std::min<size_t>(100, data.size() - off))));
    }
    // 64 bytes fit the longest digest; the buffer is then cut to the length reported.
    Bytes out(64);
    ASSERT_EQ(0, kvCryptoHashResult(&c, out.data(), &n));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(toHex(evpDigest(h.oracle, data)), toHex(out));
  }
  Bytes one = {'a', 'b', 'c'}, out(20);
  ASSERT_EQ(0, cryptoSha1(one.data(), 3, out.data()));
  // The well-known SHA-1 value of "abc", through the one-call function.
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", toHex(out));
}

// Once a digest has been written, further updates and a second digest are refused, while the
// length query keeps working. Only kvCryptoFree makes the context ready for a new hash here.
TEST(CryptoHash, FinishedHashRefusesWithoutReachingThePlatform) {
  Ctx c;
  ASSERT_EQ(0, kvCryptoHashInit(&c, kvCryptoAlgSHA256));
  Bytes out(32), data(4, 1);
  int32_t n = 0;
  ASSERT_EQ(0, kvCryptoHashResult(&c, out.data(), &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoHashUpdate(&c, data.data(), 4));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoHashResult(&c, out.data(), &n));
  EXPECT_EQ(0, kvCryptoHashResult(&c, nullptr, &n));
  EXPECT_EQ(32, n);
  // Released, the context takes a new hash.
  ASSERT_EQ(0, kvCryptoFree(&c));
  ASSERT_EQ(0, kvCryptoHashInit(&c, kvCryptoAlgSHA256));
  EXPECT_EQ(0, kvCryptoHashUpdate(&c, data.data(), 4));
  // A cipher selector is no hash.
  Ctx x;
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoHashInit(&x, kvCryptoAlgAES));
}


// Runs init, one update and result for a single message. It uses EXPECT because the ASSERT macros
// need a function returning void, so after a failure it still goes on to return the bytes.
Bytes ourHmac(KvCryptoSelector sel, const Bytes& key, const Bytes& data) {
  Ctx c;
  EXPECT_EQ(0, kvCryptoHmacInit(&c, sel, key.data(), static_cast<int32_t>(key.size())));
  EXPECT_EQ(0, kvCryptoHmacUpdate(&c, data.data(), static_cast<int32_t>(data.size())));
  Bytes out(64);
  int32_t n = 0;
  EXPECT_EQ(0, kvCryptoHmacResult(&c, out.data(), &n));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Compares fixed published results, independent of the linked OpenSSL. The 80-byte and 131-byte
// keys are longer than the block of their hash and so must be hashed before use.
TEST(CryptoHmac, PublishedVectors) {
  struct Row {
    KvCryptoSelector sel;
    Bytes key;
    Bytes data;
    const char* mac;
  };
  Bytes what = {'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n', 't', ' ',
                'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'};
  std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  std::string bigData =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  Bytes jefe = {'J', 'e', 'f', 'e'};
  Row rows[] = {
      // RFC 2202
      {kvCryptoAlgMD5, Bytes(16, 0x0b), Bytes({'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}), "9294727a3638bb1c13f48ef8158bfc9d"},
      {kvCryptoAlgMD5, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
      {kvCryptoAlgSHA1, Bytes(20, 0x0b), Bytes({'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {kvCryptoAlgSHA1, Bytes(80, 0xaa), Bytes(big.begin(), big.end()), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 cases 1, 2, 6 and 7 (the 131-byte key)
      {kvCryptoAlgSHA256, Bytes(20, 0x0b), Bytes({'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {kvCryptoAlgSHA256, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {kvCryptoAlgSHA256, Bytes(131, 0xaa), Bytes(big.begin(), big.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {kvCryptoAlgSHA256, Bytes(131, 0xaa), Bytes(bigData.begin(), bigData.end()),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {kvCryptoAlgSHA512, Bytes(131, 0xaa), Bytes(big.begin(), big.end()),
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mac, toHex(ourHmac(row.sel, row.key, row.data)));
  }
}

// HMAC pads a key of up to one block with zeros and hashes a longer one first. Key lengths of 63,
// 64 and 65, or 127, 128 and 129 for SHA-384 and SHA-512, catch a wrong comparison at that limit.
TEST(CryptoHmac, KeysAroundTheBlockSizeMatchOpenSsl) {
  for (const HashRow& h : kHashes) {
    for (int delta : {-1, 0, 1}) {
      Seeded r(static_cast<uint32_t>(h.block + delta));
      SCOPED_TRACE(std::string(h.label) + " key " + std::to_string(h.block + delta) + " " + r.trace());
      Bytes key = r.bytes(static_cast<size_t>(h.block + delta)), data = r.bytes(77);
      EXPECT_EQ(toHex(hmacOracle(h.oracle, key, data)), toHex(ourHmac(h.sel, key, data)));
    }
  }
  // A finished HMAC refuses more data and a second result.
  Ctx c;
  Bytes key(10, 1), out(20);
  int32_t n = 0;
  ASSERT_EQ(0, kvCryptoHmacInit(&c, kvCryptoAlgSHA1, key.data(), 10));
  // No update was made: the MAC of an empty message is valid and finishes the context.
  ASSERT_EQ(0, kvCryptoHmacResult(&c, out.data(), &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoHmacUpdate(&c, key.data(), 10));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoHmacResult(&c, out.data(), &n));
  EXPECT_EQ(0, kvCryptoHmacResult(&c, nullptr, &n));
  EXPECT_EQ(20, n);
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoHmacUpdate(&c, nullptr, 1));
}

}  // namespace
