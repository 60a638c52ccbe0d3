// PKCS#12 key derivation against OpenSSL's PKCS12_key_gen_uni.
#include <openssl/pkcs12.h>

#include "crypto/rsa.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// Encodes the PIN as a big-endian BMPString with its two-byte terminator, 2 * length + 2 bytes in
// all. 'c' 'a' 'f' E9 gives 00 63 00 61 00 66 00 E9 00 00, and an empty PIN gives 00 00.
Bytes bmp(const Bytes& pin) {
  Bytes o;
  for (uint8_t b : pin) {
    o.push_back(0);
    o.push_back(b);
  }
  o.push_back(0);
  o.push_back(0);
  return o;
}

// The salt must hold at least 20 bytes, because that length is fixed in the call, as is the
// 24-byte output. The casts are needed for OpenSSL's non-const parameters.
Bytes oracle(const Bytes& pass, const Bytes& salt, int id, int iterations, const EVP_MD* md) {
  Bytes out(24);
  EXPECT_EQ(1, PKCS12_key_gen_uni(const_cast<unsigned char*>(pass.data()), static_cast<int>(pass.size()),
                                  const_cast<unsigned char*>(salt.data()), 20, id, iterations, 24, out.data(), md));
  return out;
}

// The 24-byte output is longer than a SHA-1 digest of 20, so a second round is needed and the
// update between rounds is covered too.
TEST(CryptoPkcs12, MatchesOpenSslForPinsIterationsAndIds) {
  Seeded r(12);
  Bytes salt = r.bytes(20);
  std::vector<Bytes> pins;
  // The encoded lengths are 2, 4, 128, 130 and 132. The password is repeated to a multiple of 64
  // bytes, so 63 characters fill exactly two blocks and 64 need a third.
  for (size_t len : {0u, 1u, 63u, 64u, 65u}) pins.push_back(r.bytes(len));
  pins.push_back(Bytes({'c', 'a', 'f', 0xE9}));  // one byte above 0x7F, zero-extended
  for (const Bytes& pin : pins) {
    for (int iterations : {1, 999, 1024}) {
      // In PKCS#12 the id separates the purposes: 1 for a key, 2 for an IV, 3 for a MAC key.
      for (uint8_t id : {1, 2, 3}) {
        SCOPED_TRACE("pin " + std::to_string(pin.size()) + " iterations " + std::to_string(iterations) + " id " +
                     std::to_string(id) + " " + r.trace());
        Bytes ours(24);
        // With 0 as first argument the result must equal the SHA-1 derivation. This function takes
        // the raw PIN and encodes it itself, while pkcs12DeriveKey below gets the encoded
        // password.
        ASSERT_EQ(0, pkcs12DeriveKeyFromPin(0, pin.data(), static_cast<int32_t>(pin.size()), salt.data(), 0,
                                            iterations, id, ours.data()));
        EXPECT_EQ(toHex(oracle(bmp(pin), salt, id, iterations, EVP_sha1())), toHex(ours));
        if (iterations == 1) {
          // SHA-256 through the general routine (v = 64 as for every selector).
          Bytes pass = bmp(pin), o256(24);
          ASSERT_EQ(0, pkcs12DeriveKey(kvCryptoAlgSHA256, pass.data(), static_cast<int32_t>(pass.size()),
                                       salt.data(), 0, 1, id, o256.data()));
          EXPECT_EQ(toHex(oracle(pass, salt, id, 1, EVP_sha256())), toHex(o256));
        }
      }
    }
  }
}

// Covers the edges of the PIN and the iteration count. Each refused call then spoils one argument
// of an otherwise valid call, so the code can be traced to that argument.
TEST(CryptoPkcs12, EmptyPinZeroIterationsAndRefusals) {
  Bytes salt(20, 0x11), out(24), again(24);
  // The empty PIN derives from the two-byte BMPString 00 00.
  ASSERT_EQ(0, pkcs12DeriveKeyFromPin(0, nullptr, 0, salt.data(), 0, 5, 1, out.data()));
  EXPECT_EQ(toHex(oracle(Bytes{0, 0}, salt, 1, 5, EVP_sha1())), toHex(out));
  // 0 iterations behave as 1.
  Bytes pin = {'1', '2'};
  ASSERT_EQ(0, pkcs12DeriveKeyFromPin(0, pin.data(), 2, salt.data(), 0, 0, 1, out.data()));
  ASSERT_EQ(0, pkcs12DeriveKeyFromPin(0, pin.data(), 2, salt.data(), 0, 1, 1, again.data()));
  EXPECT_EQ(toHex(again), toHex(out));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKey(nullptr, pin.data(), 2, salt.data(), 0, 1, 1, out.data()));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKey(kvCryptoAlgSHA1, pin.data(), 2, nullptr, 0, 1, 1, out.data()));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKey(kvCryptoAlgSHA1, pin.data(), 2, salt.data(), 0, 1, 1, nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKey(kvCryptoAlgSHA1, pin.data(), -1, salt.data(), 0, 1, 1, out.data()));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKey(kvCryptoAlgSHA1, pin.data(), 2, salt.data(), 0, -1, 1, out.data()));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKey(kvCryptoAlgSHA1, nullptr, 2, salt.data(), 0, 1, 1, out.data()));
  EXPECT_EQ(RC_BAD_ARGUMENT, pkcs12DeriveKeyFromPin(0, nullptr, 3, salt.data(), 0, 1, 1, out.data()));
}

}  // namespace
