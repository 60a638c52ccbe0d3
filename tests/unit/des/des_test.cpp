// The DES/3DES module against OpenSSL's DES-EDE3 (single DES as DES-EDE3 under K||K||K).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "des.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0123" gives 01 23. An odd last digit is dropped by the division,
// and std::stoi throws if a pair does not start with a hex digit.
Bytes fromHex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Repeatable test bytes from a 32-bit xorshift generator, so that a failure shows the same data on
// each run. The state must not be zero, or it would stay zero: seed + 1 lies in 1 to 256 and the
// multiplier is odd, so the product never wraps to 0.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// OpenSSL DES-EDE3 without padding; cipher is "DES-EDE3" (ECB) or "DES-EDE3-CBC".
Bytes oracle(const char* cipher, bool encrypt, const Bytes& key24, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EXPECT_NE(c, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, key24.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr), 1);
  // Padding is on by default. Left on, encryption would append a block and decryption would try to
  // strip one, and the lengths would no longer match the routines under test.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

// CBC-MAC by the oracle: C = IV; C = E_or_D(C XOR block) for each block.
Bytes oracleMac(bool encrypt, const Bytes& key24, const Bytes& iv, const Bytes& in) {
  // Built from single ECB blocks because the MAC is also tested in mode 2, where each step
  // decrypts the XORed block; CBC decryption XORs after the cipher instead and gives another
  // result. With no input the loop is skipped and the IV comes back.
  Bytes chain = iv;
  for (size_t off = 0; off < in.size(); off += 8) {
    Bytes block(8);
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(chain[i] ^ in[off + i]);
    chain = oracle("DES-EDE3", encrypt, key24, {}, block);
  }
  return chain;
}

// The order matters: caseName uses the numeric value as an index into its table of names.
enum class Form { Ecb, Cbc, Mac };

// Mode 1 encrypts and mode 2 decrypts; other values are used only to provoke a refusal. The length
// is in bytes.
struct Case {
  bool triple;
  Form form;
  int32_t mode;
  uint32_t length;
};

// Gives the suffix of the parameterized test, which must be unique and free of punctuation: {true,
// Cbc, 2, 24} becomes "TripleCbcDecrypt24". Any mode but 1 reads as "Decrypt", so the refusal test
// adds the mode number to its trace.
std::string caseName(const Case& c) {
  static const char* forms[] = {"Ecb", "Cbc", "Mac"};
  return std::string(c.triple ? "Triple" : "Single") + forms[static_cast<int>(c.form)] +
         (c.mode == 1 ? "Encrypt" : "Decrypt") + std::to_string(c.length);
}

// Runs the routine under test; out must have room for length bytes (8 for a MAC).
int32_t run(const Case& c, const Bytes& in, const Bytes& iv, const Bytes& key24, uint8_t* out) {
  // key24 must hold 24 bytes even for single DES, which then uses only the first eight.
  const uint8_t* k1 = key24.data();
  const uint8_t* k2 = key24.data() + 8;
  const uint8_t* k3 = key24.data() + 16;
  switch (c.form) {
    case Form::Ecb:
      return c.triple ? TripleDesEcbCrypt(c.mode, in.data(), c.length, k1, k2, k3, out)
                      : DesEcbCrypt(c.mode, in.data(), c.length, k1, out);
    case Form::Cbc:
      return c.triple ? TripleDesCbcCrypt(c.mode, in.data(), c.length, iv.data(), k1, k2, k3, out)
                      : DesCbcCrypt(c.mode, in.data(), c.length, iv.data(), k1, out);
    case Form::Mac:
      return c.triple ? TripleDesCbcMac(c.mode, in.data(), c.length, iv.data(), k1, k2, k3, out)
                      : DesCbcMac(c.mode, in.data(), c.length, iv.data(), k1, out);
  }
  // Neither 1 (done) nor 0 (refused), so a form without a case above fails whichever result a test
  // expects.
  return -1;
}

class DesTable : public testing::TestWithParam<Case> {};

TEST_P(DesTable, MatchesOpenSsl) {
  const Case& c = GetParam();
  Bytes in = pattern(c.length, 1);
  Bytes iv = pattern(8, 2);
  Bytes key24 = pattern(24, 3);
  // With three equal keys, the first encryption and the middle decryption of EDE cancel out,
  // leaving one single DES operation to compare with.
  if (!c.triple) {
    std::memcpy(key24.data() + 8, key24.data(), 8);
    std::memcpy(key24.data() + 16, key24.data(), 8);
  }
  const bool encrypt = c.mode == 1;
  Bytes expected;
  switch (c.form) {
    case Form::Ecb: expected = oracle("DES-EDE3", encrypt, key24, {}, in); break;
    case Form::Cbc: expected = oracle("DES-EDE3-CBC", encrypt, key24, iv, in); break;
    case Form::Mac: expected = oracleMac(encrypt, key24, iv, in); break;
  }

  const size_t outLen = c.form == Form::Mac ? 8 : c.length;
  Bytes out(outLen + 8, 0xCC);  // 8 guard bytes after the output
  // Chaining that used the caller's IV as its working buffer would still give the right output, so
  // the IV is compared with this copy afterwards.
  const Bytes ivBefore = iv;
  ASSERT_EQ(run(c, in, iv, key24, out.data()), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(outLen)), expected);
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(outLen), out.end()), Bytes(8, 0xCC)) << "wrote past the output";
  EXPECT_EQ(iv, ivBefore) << "the IV buffer was written";

  if (c.form != Form::Mac) {
    // The same buffer as input and output gives the same bytes.
    Bytes inPlace = in;
    // At length 0 the vector would be empty and its data pointer could be null. Growing it to 8
    // bytes gives a real buffer, and the later resize cuts it back for the comparison.
    inPlace.resize(std::max<size_t>(inPlace.size(), 8));
    ASSERT_EQ(run(c, inPlace, iv, key24, inPlace.data()), 1);
    inPlace.resize(c.length);
    EXPECT_EQ(inPlace, expected) << "in place";
  }
}

// Two key kinds, three forms, two modes and four lengths make 48 combinations; leaving out the
// four empty MACs gives 44.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (bool triple : {false, true})
    for (Form form : {Form::Ecb, Form::Cbc, Form::Mac})
      for (int32_t mode : {1, 2})
        for (uint32_t length : {0u, 8u, 24u, 64u}) {
          if (form == Form::Mac && length == 0) continue;  // covered by EmptyMacGivesTheIv
          cases.push_back({triple, form, mode, length});
        }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllForms, DesTable, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& info) { return caseName(info.param); });

TEST(Des, KnownAnswers) {
  struct Known {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // Fixed vectors that do not depend on OpenSSL, so an error shared with the oracle's set-up would
  // still show here.
  const Known known[] = {{"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
                         {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"}};
  for (const Known& k : known) {
    SCOPED_TRACE(k.key);
    Bytes key = fromHex(k.key), plain = fromHex(k.plain), cipher = fromHex(k.cipher);
    Bytes out(8);
    ASSERT_EQ(DesCryptBlock(1, plain.data(), key.data(), out.data()), 1);
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(DesCryptBlock(2, cipher.data(), key.data(), out.data()), 1);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(DesEcbCrypt(1, plain.data(), 8, key.data(), out.data()), 1);
    EXPECT_EQ(out, cipher);
    // K1 = K2 = K3 gives single DES.
    ASSERT_EQ(TripleDesEcbCrypt(1, plain.data(), 8, key.data(), key.data(), key.data(), out.data()), 1);
    EXPECT_EQ(out, cipher);
    // The parity bits are ignored.
    Bytes flipped = key;
    // DES uses seven bits of each key byte, and the lowest one is parity. The first key byte 0x13
    // becomes 0x12, yet the cipher text must stay the same.
    for (auto& b : flipped) b ^= 0x01;
    ASSERT_EQ(DesCryptBlock(1, plain.data(), flipped.data(), out.data()), 1);
    EXPECT_EQ(out, cipher);
  }
}

TEST(Des, RefusedCallsLeaveTheOutputUntouched) {
  struct Bad {
    int32_t mode;
    uint32_t length;
  };
  // Either the length is no multiple of 8 under a valid mode, or the mode is neither 1 nor 2 with
  // a valid length, so each row has a single reason for refusal.
  const Bad bad[] = {{1, 12}, {2, 12}, {0, 8}, {3, 8}, {-1, 8}, {1, 7}, {1, 1}};
  const Bytes in = pattern(16, 4), iv = pattern(8, 5), key24 = pattern(24, 6);
  for (const Bad& b : bad)
    for (bool triple : {false, true})
      for (Form form : {Form::Ecb, Form::Cbc, Form::Mac}) {
        Case c{triple, form, b.mode, b.length};
        SCOPED_TRACE(caseName(c) + " mode " + std::to_string(b.mode));
        // Length 12 holds one whole block. A routine that ciphered it before noticing the
        // remainder would change these bytes, so the check has to come before the first write.
        Bytes out(16, 0x5A);
        EXPECT_EQ(run(c, in, iv, key24, out.data()), 0);
        EXPECT_EQ(out, Bytes(16, 0x5A));
      }
}

TEST(Des, MissingBuffersAreRefused) {
  const Bytes in = pattern(8, 7), iv = pattern(8, 8), key = pattern(24, 9);
  Bytes out(8, 0x11);
  EXPECT_EQ(DesEcbCrypt(1, nullptr, 8, key.data(), out.data()), 0);
  EXPECT_EQ(DesEcbCrypt(1, in.data(), 8, nullptr, out.data()), 0);
  EXPECT_EQ(DesCbcCrypt(1, in.data(), 8, nullptr, key.data(), out.data()), 0);
  // Only the second key is missing, so checking the first key alone is not enough.
  EXPECT_EQ(TripleDesCbcCrypt(1, in.data(), 8, iv.data(), key.data(), nullptr, key.data(), out.data()), 0);
  EXPECT_EQ(TripleDesCbcMac(1, in.data(), 8, iv.data(), key.data(), key.data(), key.data(), nullptr), 0);
  EXPECT_EQ(DesCryptBlock(1, in.data(), key.data(), nullptr), 0);
  // One buffer serves the calls above, so this single comparison catches a write by any that
  // received it.
  EXPECT_EQ(out, Bytes(8, 0x11));
}

TEST(Des, EmptyInput) {
  const Bytes iv = pattern(8, 10), key = pattern(24, 11);
  Bytes out(8, 0x77);
  const uint8_t* none = nullptr;
  // A null input is accepted when the length is 0, while the same null with length 8 is refused in
  // MissingBuffersAreRefused.
  EXPECT_EQ(DesEcbCrypt(1, none, 0, key.data(), out.data()), 1);
  EXPECT_EQ(TripleDesCbcCrypt(2, none, 0, iv.data(), key.data(), key.data() + 8, key.data() + 16, out.data()), 1);
  EXPECT_EQ(out, Bytes(8, 0x77)) << "an empty input writes nothing";
}

TEST(Des, EmptyMacGivesTheIv) {
  const Bytes iv = pattern(8, 12), key = pattern(24, 13);
  Bytes mac(8, 0);
  ASSERT_EQ(DesCbcMac(1, nullptr, 0, iv.data(), key.data(), mac.data()), 1);
  EXPECT_EQ(mac, iv);
  // Cleared so that the second result cannot be left over from the first call.
  std::fill(mac.begin(), mac.end(), 0);
  ASSERT_EQ(TripleDesCbcMac(2, nullptr, 0, iv.data(), key.data(), key.data() + 8, key.data() + 16, mac.data()), 1);
  EXPECT_EQ(mac, iv);
}

// The first CBC block is E(P1 XOR IV); with a zero IV that is E(P1), the ECB result.
TEST(Des, TripleCbcOneBlockZeroIvEqualsEcb) {
  const Bytes in = pattern(8, 14), key = pattern(24, 15), zero(8, 0);
  Bytes cbc(8), ecb(8);
  ASSERT_EQ(TripleDesCbcCrypt(1, in.data(), 8, zero.data(), key.data(), key.data() + 8, key.data() + 16, cbc.data()), 1);
  ASSERT_EQ(TripleDesEcbCrypt(1, in.data(), 8, key.data(), key.data() + 8, key.data() + 16, ecb.data()), 1);
  EXPECT_EQ(cbc, ecb);
}

TEST(Des, TripleCbcDecryptUndoesEncryptWithDistinctKeys) {
  const Bytes in = pattern(64, 16), iv = pattern(8, 17), key = pattern(24, 18);
  // If K1 equalled K2, the first two steps would cancel and the test would only exercise single
  // DES under K3.
  ASSERT_NE(Bytes(key.begin(), key.begin() + 8), Bytes(key.begin() + 8, key.begin() + 16));
  Bytes enc(64), dec(64);
  ASSERT_EQ(TripleDesCbcCrypt(1, in.data(), 64, iv.data(), key.data(), key.data() + 8, key.data() + 16, enc.data()), 1);
  // Without this, routines that merely copied their input would pass the round trip.
  ASSERT_NE(enc, in);
  ASSERT_EQ(TripleDesCbcCrypt(2, enc.data(), 64, iv.data(), key.data(), key.data() + 8, key.data() + 16, dec.data()), 1);
  EXPECT_EQ(dec, in);
}

TEST(Des, SingleCbcRoundTripAndChaining) {
  const Bytes in = pattern(24, 19), iv = pattern(8, 20), key = pattern(8, 21);
  Bytes enc(24), dec(24);
  ASSERT_EQ(DesCbcCrypt(1, in.data(), 24, iv.data(), key.data(), enc.data()), 1);
  ASSERT_EQ(DesCbcCrypt(2, enc.data(), 24, iv.data(), key.data(), dec.data()), 1);
  EXPECT_EQ(dec, in);
  // Each cipher block depends on the one before: the second block is E(P2 XOR C1).
  Bytes x(8), c2(8);
  for (int i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(in[8 + i] ^ enc[i]);
  // Recomputes the second block through the one-block routine, which ties the CBC chaining to
  // DesCryptBlock without the oracle.
  ASSERT_EQ(DesCryptBlock(1, x.data(), key.data(), c2.data()), 1);
  EXPECT_EQ(c2, Bytes(enc.begin() + 8, enc.begin() + 16));
}

}  // namespace
