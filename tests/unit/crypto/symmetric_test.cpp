// Block ciphers in CBC and ECB, the four padding rules and the known answers, against OpenSSL.
#include <cstring>
#include <algorithm>

#include "crypto_test_util.h"
#include "platform/bcrypt.h"

using namespace cryptotest;

namespace {

// One cipher under test together with the recipe for checking it. The tests walk these rows, run
// the library with selector and key, and compare the result with OpenSSL run under oracle and
// oracleKey(key).
struct AlgRow {
  const char* label;
  KvCryptoSelector selector;
  int keyLen;
  int blockLen;
  const char* oracle;  // OpenSSL CBC cipher name
  // Key the oracle runs under, from ours.
  Bytes (*oracleKey)(const Bytes&);
};

// EDE encrypts, decrypts and encrypts again; with three equal keys the middle step undoes the
// first, so the result is plain DES. Only the first 8 bytes of k are read, so a 16-byte key gives
// the same oracle key as its first half.
Bytes kkk(const Bytes& k) {  // single DES as EDE3 under K||K||K
  Bytes o;
  for (int i = 0; i < 3; ++i) o.insert(o.end(), k.begin(), k.begin() + 8);
  return o;
}
// Widens a 16-byte two-key TDEA key to the 24 bytes the EDE3 cipher takes, by repeating the first
// 8 bytes at the end. Needs at least 16 bytes.
Bytes k1k2k1(const Bytes& k) {
  Bytes o(k.begin(), k.begin() + 16);
  o.insert(o.end(), k.begin(), k.begin() + 8);
  return o;
}
Bytes same(const Bytes& k) { return k; }

// Row order matters: later tests pick DES as kAlgs[0], the two DES3 rows as kAlgs[1] and kAlgs[2],
// and AES-128 as kAlgs[4]. The DES3_Lite row pairs a 16-byte key with kkk, so it expects bytes 8
// to 15 of the key to have no effect.
const AlgRow kAlgs[] = {
    {"DES", kvCryptoAlgDES, 8, 8, "DES-EDE3-CBC", kkk},
    {"DES3-2key", kvCryptoAlgDES3, 16, 8, "DES-EDE3-CBC", k1k2k1},
    {"DES3-3key", kvCryptoAlgDES3, 24, 8, "DES-EDE3-CBC", same},
    {"DES3_Lite", kvCryptoAlgDES3_Lite, 16, 8, "DES-EDE3-CBC", kkk},
    {"AES-128", kvCryptoAlgAES, 16, 16, "AES-128-CBC", same},
    {"AES-192", kvCryptoAlgAES, 24, 16, "AES-192-CBC", same},
    {"AES-256", kvCryptoAlgAES, 32, 16, "AES-256-CBC", same},
};
// Chosen around both block sizes: 0 is empty, 7 and 31 are one short of a boundary, 8 is whole for
// DES but not for AES, and 16 and 64 are whole for both.
const int kLengths[] = {0, 1, 7, 8, 13, 16, 31, 64};

// Padding by hand, as the oracle needs it.
Bytes padded(const Bytes& data, int padding, int bl) {
  Bytes o = data;
  size_t rem = data.size() % static_cast<size_t>(bl);
  // The count is 1 to bl and is also the value of each added byte. With 8-byte blocks, 13 bytes
  // leave rem 5 and gain 03 03 03; 16 bytes leave rem 0 and gain a full block of 08.
  if (padding == 1) {
    size_t n = static_cast<size_t>(bl) - rem;
    o.insert(o.end(), n, static_cast<uint8_t>(n));
  } else if (padding == 2) {
    // The marker is added even to aligned data, which then grows by a whole block. 13 bytes with
    // 8-byte blocks gain 80 00 00, while 7 bytes gain only the 80.
    o.push_back(0x80);
    while (o.size() % static_cast<size_t>(bl)) o.push_back(0);
  } else if (padding == 3 && rem) {
    while (o.size() % static_cast<size_t>(bl)) o.push_back(0);
  }
  // Padding 0 comes through unchanged, and so does padding 3 when the data is already aligned or
  // empty.
  return o;
}

// Each case makes a length query and a real call on the same context, checks the cipher text
// against OpenSSL, then decrypts that expected cipher text with a second context. The query must
// leave the chain alone, or the real call after it would not match the oracle.
TEST(CryptoCbc, FinalMatchesOpenSslForEveryAlgorithmPaddingAndLength) {
  Seeded r(20261);
  for (const AlgRow& a : kAlgs) {
    for (int padding = 0; padding <= 3; ++padding) {
      for (int len : kLengths) {
        SCOPED_TRACE(std::string(a.label) + " padding " + std::to_string(padding) + " length " +
                     std::to_string(len) + " " + r.trace());
        Bytes key = r.bytes(static_cast<size_t>(a.keyLen)), iv = r.bytes(static_cast<size_t>(a.blockLen));
        Bytes data = r.bytes(static_cast<size_t>(len));
        bool aligned = len % a.blockLen == 0;

        // encrypt
        Ctx enc;
        ASSERT_EQ(0, kvCryptoCbcInit(&enc, a.selector, 0, key.data(), a.keyLen, iv.data(), a.blockLen));
        int32_t want = -1;
        // A null output asks for the length only. For length 0 the input pointer may be null as
        // well, and that has to be accepted.
        int32_t rc = kvCryptoCbcFinal(&enc, data.data(), len, padding, nullptr, &want);
        // Without padding a partial block cannot be encrypted. The query and the real call must
        // both say so, and there is no cipher text left to compare.
        if (padding == 0 && !aligned) {
          EXPECT_EQ(RC_BAD_LENGTH, rc);
          Bytes out(static_cast<size_t>(len) + 32);
          int32_t n = 0;
          EXPECT_EQ(RC_BAD_LENGTH, kvCryptoCbcFinal(&enc, data.data(), len, padding, out.data(), &n));
          continue;
        }
        ASSERT_EQ(0, rc);
        // The extra byte keeps the vector non-empty when want is 0 (padding 0, length 0). An empty
        // vector may return a null data(), which would turn the real call into another query.
        Bytes out(static_cast<size_t>(want) + 1, 0xEE);
        int32_t got = 0;
        ASSERT_EQ(0, kvCryptoCbcFinal(&enc, data.data(), len, padding, out.data(), &got));
        Bytes expect = evpCipher(a.oracle, a.oracleKey(key), iv, padded(data, padding, a.blockLen), true);
        out.resize(static_cast<size_t>(got));
        EXPECT_EQ(toHex(expect), toHex(out));
        if (padding == 3) {
          EXPECT_GE(want, got);  // an upper bound
        } else {
          EXPECT_EQ(want, got);
        }

        // decrypt
        Ctx dec;
        ASSERT_EQ(0, kvCryptoCbcInit(&dec, a.selector, 1, key.data(), a.keyLen, iv.data(), a.blockLen));
        // Zero fill cannot be told from zeros that belong to the message, so padding 3 has no
        // decrypting form and is refused as an argument.
        if (padding == 3) {
          EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcFinal(&dec, expect.data(), got, 3, nullptr, &want));
          continue;
        }
        // Reached only with padding 0 and length 0, since paddings 1 and 2 always produce at least
        // one block. Encrypting nothing succeeds, but decrypting nothing is a length error.
        if (expect.empty()) {
          EXPECT_EQ(RC_BAD_LENGTH, kvCryptoCbcFinal(&dec, expect.data(), 0, padding, nullptr, &want));
          continue;
        }
        ASSERT_EQ(0, kvCryptoCbcFinal(&dec, expect.data(), got, padding, nullptr, &want));
        // When decrypting, the query gives the exact plain length and not a bound. 13 bytes under
        // padding 1 with 8-byte blocks became 16 bytes of cipher text, and the query must answer
        // 13.
        EXPECT_EQ(len, want);
        Bytes plain(expect.size() + 1, 0xEE);
        int32_t pn = 0;
        ASSERT_EQ(0, kvCryptoCbcFinal(&dec, expect.data(), got, padding, plain.data(), &pn));
        plain.resize(static_cast<size_t>(pn));
        EXPECT_EQ(toHex(data), toHex(plain));
      }
    }
  }
}

// Raw calls carry the chain in the context, so cutting a run at any block boundaries must give the
// same bytes as one call. Both contexts start from the same key and IV, and OpenSSL then confirms
// the single-call result.
TEST(CryptoCbc, ChunkedRawEqualsOneCall) {
  for (const AlgRow& a : kAlgs) {
    for (uint32_t direction = 0; direction <= 1; ++direction) {
      Seeded r(777 + direction);
      SCOPED_TRACE(std::string(a.label) + " direction " + std::to_string(direction) + " " + r.trace());
      Bytes key = r.bytes(static_cast<size_t>(a.keyLen)), iv = r.bytes(static_cast<size_t>(a.blockLen));
      // Random bytes serve as cipher text too when direction is 1, because raw calls add and check
      // no padding.
      Bytes data = r.bytes(static_cast<size_t>(a.blockLen) * 40);
      Ctx one, chunked;
      ASSERT_EQ(0, kvCryptoCbcInit(&one, a.selector, direction, key.data(), a.keyLen, iv.data(), a.blockLen));
      ASSERT_EQ(0, kvCryptoCbcInit(&chunked, a.selector, direction, key.data(), a.keyLen, iv.data(), a.blockLen));
      Bytes whole(data.size()), parts(data.size());
      ASSERT_EQ(0, kvCryptoCbcRaw(&one, data.data(), static_cast<int32_t>(data.size()), whole.data()));
      size_t off = 0;
      while (off < data.size()) {
        size_t blocks = 1 + r.below(5);
        // Both operands of min are whole blocks, so the last piece is whole too. At least one
        // block is taken per turn, which ends the loop.
        size_t n = std::min(blocks * static_cast<size_t>(a.blockLen), data.size() - off);
        ASSERT_EQ(0, kvCryptoCbcRaw(&chunked, data.data() + off, static_cast<int32_t>(n), parts.data() + off));
        off += n;
      }
      EXPECT_EQ(toHex(whole), toHex(parts));
      Bytes expect = evpCipher(a.oracle, a.oracleKey(key), iv, data, direction == 0);
      EXPECT_EQ(toHex(expect), toHex(whole));
      // One byte past a block, 9 or 17, is refused because a raw call has no padding to complete
      // it.
      EXPECT_EQ(RC_BAD_LENGTH, kvCryptoCbcRaw(&one, data.data(), a.blockLen + 1, whole.data()));
      // A zero-length run succeeds even with null pointers, as there is nothing to read or write.
      EXPECT_EQ(0, kvCryptoCbcRaw(&one, nullptr, 0, nullptr));
    }
  }
}

// Fixed vectors that do not depend on the OpenSSL helper or on the padding code above, so a
// mistake shared by both sides of the other tests would still show here.
TEST(CryptoCbc, KnownAnswers) {
  // SP 800-38A F.2.1 / F.2.2 (CBC-AES128) and F.1.1 (ECB-AES128).
  Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  Bytes cbc = hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  Bytes ecb = hex(
      "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
      "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
  Bytes out(64);
  int32_t n = 0;
  Ctx e;
  ASSERT_EQ(0, kvCryptoCbcInit(&e, kvCryptoAlgAES, 0, key.data(), 16, iv.data(), 16));
  ASSERT_EQ(0, kvCryptoCbcFinal(&e, plain.data(), 64, 0, out.data(), &n));
  EXPECT_EQ(toHex(cbc), toHex(out));
  Ctx d;
  ASSERT_EQ(0, kvCryptoCbcInit(&d, kvCryptoAlgAES, 1, key.data(), 16, iv.data(), 16));
  // Encryption went through the final call with padding 0; decryption goes through the raw call,
  // so both entry points meet the published vector.
  ASSERT_EQ(0, kvCryptoCbcRaw(&d, cbc.data(), 64, out.data()));
  EXPECT_EQ(toHex(plain), toHex(out));
  Ctx x;
  ASSERT_EQ(0, kvCryptoEcbInit(&x, kvCryptoAlgAES, 0, key.data(), 16));
  ASSERT_EQ(0, kvCryptoEcb(&x, plain.data(), 64, out.data()));
  EXPECT_EQ(toHex(ecb), toHex(out));

  // Single DES: 133457799BBCDFF1 on 0123456789ABCDEF.
  Bytes dk = hex("133457799BBCDFF1"), dp = hex("0123456789ABCDEF");
  Ctx des;
  ASSERT_EQ(0, kvCryptoEcbInit(&des, kvCryptoAlgDES, 0, dk.data(), 8));
  ASSERT_EQ(0, kvCryptoEcb(&des, dp.data(), 8, out.data()));
  // The buffer still holds 64 bytes from the AES steps, so only the 8 bytes just written are
  // compared.
  EXPECT_EQ("85e813540f0ab405", toHex(out.data(), 8));

  // TDEA, SP 800-67's example ("The qufck brown fox jump").
  Bytes tk = hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  // Exactly 24 characters, three DES blocks; the terminating zero is not encrypted.
  const char* text = "The qufck brown fox jump";
  Ctx tdea;
  ASSERT_EQ(0, kvCryptoEcbInit(&tdea, kvCryptoAlgDES3, 0, tk.data(), 24));
  ASSERT_EQ(0, kvCryptoEcb(&tdea, reinterpret_cast<const uint8_t*>(text), 24, out.data()));
  EXPECT_EQ("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900", toHex(out.data(), 24));
}

TEST(CryptoCbc, PaddingEdgeCases) {
  Bytes key = hex("0123456789abcdef"), data(16, 0x41);
  Bytes zero8(8, 0);
  // outLength and lastPlainBlock count only when rc is 0. A null lastPlainBlock skips the look at
  // the padding block.
  struct Row {
    int padding;
    int length;
    int32_t rc;
    int32_t outLength;
    const char* lastPlainBlock;  // after decrypting with no padding
  } rows[] = {
      {1, 16, 0, 24, "0808080808080808"},
      {2, 16, 0, 24, "8000000000000000"},
      {3, 16, 0, 16, nullptr},
      {0, 13, RC_BAD_LENGTH, 0, nullptr},
      {4, 16, RC_BAD_ARGUMENT, 0, nullptr},
      {-1, 16, RC_BAD_ARGUMENT, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("padding " + std::to_string(row.padding));
    Ctx c;
    // No IV is given here, nor to the decrypting contexts below, so both sides start the chain
    // from the same state.
    ASSERT_EQ(0, kvCryptoCbcInit(&c, kvCryptoAlgDES, 0, key.data(), 8, nullptr, 0));
    Bytes out(32);
    int32_t n = 0;
    ASSERT_EQ(row.rc, kvCryptoCbcFinal(&c, data.data(), row.length, row.padding, out.data(), &n));
    if (row.rc) continue;
    EXPECT_EQ(row.outLength, n);
    if (row.lastPlainBlock) {
      Ctx d;
      ASSERT_EQ(0, kvCryptoCbcInit(&d, kvCryptoAlgDES, 1, key.data(), 8, nullptr, 0));
      Bytes plain(32);
      int32_t pn = 0;
      // Decrypting with padding 0 leaves the padding in the output. The 16 message bytes come
      // first, so bytes 16 to 23 are the block that the encryption added.
      ASSERT_EQ(0, kvCryptoCbcFinal(&d, out.data(), n, 0, plain.data(), &pn));
      EXPECT_EQ(row.lastPlainBlock, toHex(plain.data() + 16, 8));
    }
  }
  // Decrypting: a last block ending in 00 under padding 1, all zeros under padding 2.
  for (int padding : {1, 2}) {
    Ctx e, d;
    ASSERT_EQ(0, kvCryptoCbcInit(&e, kvCryptoAlgDES, 0, key.data(), 8, nullptr, 0));
    Bytes c8(8);
    int32_t n = 0;
    // Encrypting eight zeros with padding 0 makes a valid cipher block whose plain text is no
    // valid padding. Under padding 1 the count would be 0, below the minimum of 1; under padding 2
    // no 80 marker is found.
    ASSERT_EQ(0, kvCryptoCbcFinal(&e, zero8.data(), 8, 0, c8.data(), &n));
    ASSERT_EQ(0, kvCryptoCbcInit(&d, kvCryptoAlgDES, 1, key.data(), 8, nullptr, 0));
    Bytes p8(8);
    EXPECT_EQ(RC_BAD_DATA, kvCryptoCbcFinal(&d, c8.data(), 8, padding, p8.data(), &n));
    // The length query has to inspect the padding as well, so it reports the same error as the
    // real call.
    EXPECT_EQ(RC_BAD_DATA, kvCryptoCbcFinal(&d, c8.data(), 8, padding, nullptr, &n));
  }
}

TEST(CryptoCbc, HeldBlockIsConsumedByTheFinalStep) {
  // Two messages decrypted one after the other on one context: the second gets only its own plain text.
  Bytes key = hex("00112233445566778899aabbccddeeff"), iv(16, 0);
  Bytes m1 = hex("01020304"), m2 = hex("a1a2a3a4a5");
  Ctx e;
  ASSERT_EQ(0, kvCryptoCbcInit(&e, kvCryptoAlgAES, 0, key.data(), 16, iv.data(), 16));
  Bytes c1(32), c2(32);
  int32_t n1 = 0, n2 = 0;
  ASSERT_EQ(0, kvCryptoCbcFinal(&e, m1.data(), 4, 1, c1.data(), &n1));
  // The second message continues on the same context. Decryption below takes the messages in the
  // same order, so whatever state passes from one to the next must agree on both sides.
  ASSERT_EQ(0, kvCryptoCbcFinal(&e, m2.data(), 5, 1, c2.data(), &n2));
  Ctx d;
  ASSERT_EQ(0, kvCryptoCbcInit(&d, kvCryptoAlgAES, 1, key.data(), 16, iv.data(), 16));
  Bytes p(64);
  int32_t pn = 0;
  ASSERT_EQ(0, kvCryptoCbcFinal(&d, c1.data(), n1, 1, p.data(), &pn));
  EXPECT_EQ("01020304", toHex(p.data(), static_cast<size_t>(pn)));
  int32_t query = 0;
  // The answer must be 5, with nothing left over from the 4 bytes of the first message. The query
  // must also leave the context as it was, because the real call repeats the same input.
  ASSERT_EQ(0, kvCryptoCbcFinal(&d, c2.data(), n2, 1, nullptr, &query));
  EXPECT_EQ(5, query);
  ASSERT_EQ(0, kvCryptoCbcFinal(&d, c2.data(), n2, 1, p.data(), &pn));
  EXPECT_EQ("a1a2a3a4a5", toHex(p.data(), static_cast<size_t>(pn)));
}

TEST(CryptoCbc, SelectorKeyLengthsAndArguments) {
  // 48 bytes cover the longest length in the table, 40, so even a selector that read the key
  // before refusing it would stay inside the buffer.
  Bytes key(48, 0x5A);
  // Selectors are called directly here, without a mode. The rows fix the accepted lengths, 16, 24
  // and 32 for AES, 8 for DES, 16 and 24 for DES3, and show that a direction of 2 is refused.
  struct Row {
    KvCryptoSelector sel;
    int keyLen;
    uint32_t direction;
    int32_t rc;
  } rows[] = {
      {kvCryptoAlgAES, 16, 0, 0},  {kvCryptoAlgAES, 24, 1, 0},  {kvCryptoAlgAES, 32, 0, 0},
      {kvCryptoAlgAES, 40, 0, RC_BAD_ARGUMENT}, {kvCryptoAlgAES, 8, 0, RC_BAD_ARGUMENT},
      {kvCryptoAlgAES, 0, 0, RC_BAD_ARGUMENT},  {kvCryptoAlgDES, 8, 0, 0},
      {kvCryptoAlgDES, 16, 0, RC_BAD_ARGUMENT}, {kvCryptoAlgDES3, 16, 0, 0},
      {kvCryptoAlgDES3, 24, 0, 0},  {kvCryptoAlgDES3, 8, 0, RC_BAD_ARGUMENT},
      {kvCryptoAlgDES3, 32, 0, RC_BAD_ARGUMENT}, {kvCryptoAlgDES3_Lite, 24, 0, 0},
      {kvCryptoAlgDES, 8, 2, RC_BAD_ARGUMENT},
  };
  for (const Row& row : rows) {
    Ctx c;
    EXPECT_EQ(row.rc, row.sel(&c, row.direction, key.data(), row.keyLen)) << row.keyLen;
    // A refused selection must leave the whole context storage zero, with no key material or
    // half-built state in it.
    if (row.rc) {
      KvCryptoCtxStorage zero{};
      EXPECT_EQ(0, std::memcmp(c.get(), &zero, sizeof(zero)));
    }
  }
  Ctx c;
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoAlgAES(&c, 0, nullptr, 16));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoAlgAES(nullptr, 0, key.data(), 16));
  // The IV must be one block; a hash selector is no cipher.
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcInit(&c, kvCryptoAlgAES, 0, key.data(), 16, key.data(), 8));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcInit(&c, kvCryptoAlgSHA1, 0, key.data(), 16, nullptr, 0));
  // With a 16-byte key the third DES key is the first: EDE under K1 K2 K1.
  Ctx t;
  ASSERT_EQ(0, kvCryptoAlgDES3(&t, 0, key.data(), 16));
  Bytes in(8, 1), out(8);
  ASSERT_EQ(0, kvCryptoEcb(&t, in.data(), 8, out.data()));
  Bytes k = Bytes(key.begin(), key.begin() + 16);
  EXPECT_EQ(toHex(evpCipher("DES-EDE3-ECB", k1k2k1(k), {}, in, true)), toHex(out));
  // CbcFinal argument checks.
  int32_t n = 0;
  Ctx e;
  ASSERT_EQ(0, kvCryptoCbcInit(&e, kvCryptoAlgAES, 0, key.data(), 16, nullptr, 0));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcFinal(nullptr, in.data(), 8, 1, out.data(), &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcFinal(&e, in.data(), 8, 1, out.data(), nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcFinal(&e, in.data(), -1, 1, out.data(), &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoCbcFinal(&e, nullptr, 8, 1, out.data(), &n));
  // An encryption whose padded length passes INT32_MAX is refused before one byte is read, with
  // and without an output (the input pointer stands for a buffer of that size).
  for (int padding : {1, 2}) {
    // A value to detect writes: a refused call must leave the caller's length alone, so n is still
    // 5 after both calls.
    n = 5;
    // INT32_MAX - 15 is 2147483632, a multiple of 16, so both paddings add a full block and reach
    // 2147483648, one more than INT32_MAX. The buffer behind in is 8 bytes long, so the length has
    // to be refused before any access to the data.
    EXPECT_EQ(RC_BAD_LENGTH, kvCryptoCbcFinal(&e, in.data(), INT32_MAX - 15, padding, nullptr, &n));
    EXPECT_EQ(RC_BAD_LENGTH, kvCryptoCbcFinal(&e, in.data(), INT32_MAX - 15, padding, out.data(), &n));
    EXPECT_EQ(5, n);
  }
}

}  // namespace

namespace {

// Reference unpadding of one decrypted last block: bytes kept, or -1 for bad padding.
int referenceUnpad(const Bytes& b, int padding) {
  int bl = static_cast<int>(b.size());
  if (padding == 1) {
    int n = b[bl - 1];
    // A count of 0 or one longer than the block is invalid; the check also keeps the loop below
    // from starting at a negative index. With 8-byte blocks a last byte of 3 checks positions 5 to
    // 7 and keeps 5 bytes.
    if (n < 1 || n > bl) return -1;
    for (int j = bl - n; j < bl; ++j) {
      if (b[j] != n) return -1;
    }
    return bl - n;
  }
  int j = bl - 1;
  while (j >= 0 && b[j] == 0) --j;
  // The index of the marker equals the number of bytes before it, so it is the answer. j is -1
  // when the block is all zeros, and that case must be tested before b[j] is read.
  return (j < 0 || b[j] != 0x80) ? -1 : j;
}

// Cipher text is made with raw calls, so the last plain block can hold anything, even what no
// padding rule would produce. Both the query and the real decryption must then agree with
// referenceUnpad.
TEST(CryptoCbc, UnpaddingOfEveryLastBlockShapeEqualsTheRule) {
  // Last plain blocks of every shape that matters: each last-byte value over a run of itself, the
  // run with one byte changed at each place, 0x80 at each place before zeros, zeros only, and noise.
  for (const AlgRow* alg : {&kAlgs[0], &kAlgs[4]}) {
    int bl = alg->blockLen;
    Bytes key(static_cast<size_t>(alg->keyLen), 0x5B);
    std::vector<Bytes> blocks;
    for (int v = 0; v < 256; ++v) {
      Bytes run(static_cast<size_t>(bl), static_cast<uint8_t>(v));
      blocks.push_back(run);
      // The last byte stays v, so the claimed count does not change. With v = 3 and 8-byte blocks,
      // a change at position 5 or 6 breaks the padding, while one at 0 to 4 alters message bytes
      // only and 5 bytes are still kept.
      for (int k = 0; k < bl - 1; ++k) {
        Bytes changed = run;
        changed[static_cast<size_t>(k)] ^= 0x01;
        blocks.push_back(changed);
      }
    }
    for (int k = 0; k < bl; ++k) {
      Bytes mark(static_cast<size_t>(bl), 0);
      mark[static_cast<size_t>(k)] = 0x80;
      blocks.push_back(mark);
      Bytes other = mark;
      // 81 in place of the marker must be rejected, which shows that the whole byte is compared
      // and not just its top bit.
      other[static_cast<size_t>(k)] = 0x81;
      blocks.push_back(other);
      // At k = 0 the earlier marker would be the same byte, and the block a duplicate of mark.
      if (k) {
        Bytes early = mark;
        early[0] = 0x80;  // 0x80 earlier as well: only the last non-zero byte counts
        blocks.push_back(early);
      }
    }
    Seeded r(77);
    for (int i = 0; i < 64; ++i) blocks.push_back(r.bytes(static_cast<size_t>(bl)));
    for (const Bytes& last : blocks) {
      for (int padding : {1, 2}) {
        SCOPED_TRACE(std::string(alg->label) + " padding " + std::to_string(padding) + " block " + toHex(last) +
                     " " + r.trace());
        // 16 bytes are two DES blocks or one AES block. They put the padding block behind other
        // data, so the lengths expected below are 16 + expect.
        Bytes plain(16, 0x33);  // whole blocks of both sizes before the last one
        plain.insert(plain.end(), last.begin(), last.end());
        Bytes cipher(plain.size());
        Ctx e;
        ASSERT_EQ(0, kvCryptoCbcInit(&e, alg->selector, 0, key.data(), alg->keyLen, nullptr, 0));
        ASSERT_EQ(0, kvCryptoCbcRaw(&e, plain.data(), static_cast<int32_t>(plain.size()), cipher.data()));
        int expect = referenceUnpad(last, padding);
        Ctx d;
        ASSERT_EQ(0, kvCryptoCbcInit(&d, alg->selector, 1, key.data(), alg->keyLen, nullptr, 0));
        // No valid length is negative, so a call that succeeded without setting the length could
        // not pass the comparison.
        int32_t query = -7;
        int32_t rc = kvCryptoCbcFinal(&d, cipher.data(), static_cast<int32_t>(cipher.size()), padding, nullptr, &query);
        Bytes out(cipher.size(), 0);
        int32_t n = -7;
        int32_t rc2 = kvCryptoCbcFinal(&d, cipher.data(), static_cast<int32_t>(cipher.size()), padding, out.data(), &n);
        if (expect < 0) {
          EXPECT_EQ(RC_BAD_DATA, rc);
          EXPECT_EQ(RC_BAD_DATA, rc2);
        } else {
          ASSERT_EQ(0, rc);
          ASSERT_EQ(0, rc2);
          EXPECT_EQ(16 + expect, query);
          ASSERT_EQ(16 + expect, n);
          EXPECT_EQ(toHex(plain.data(), static_cast<size_t>(n)), toHex(out.data(), static_cast<size_t>(n)));
        }
      }
    }
  }
}

}  // namespace

namespace {

// Lengths around the stack chunk (2048 bytes) of runs between overlapping buffers.
const size_t kRunLengths[] = {8, 16, 48, 2048, 2064, 5008};

TEST(CryptoCbc, LongRawRunsApartInPlaceAndOverlappingEqualOpenSsl) {
  for (const AlgRow& a : kAlgs) {
    for (uint32_t direction = 0; direction <= 1; ++direction) {
      for (size_t len : kRunLengths) {
        if (len % static_cast<size_t>(a.blockLen)) continue;
        Seeded r(static_cast<uint32_t>(len * 2 + direction));
        SCOPED_TRACE(std::string(a.label) + " direction " + std::to_string(direction) + " length " +
                     std::to_string(len) + " " + r.trace());
        Bytes key = r.bytes(static_cast<size_t>(a.keyLen)), iv = r.bytes(static_cast<size_t>(a.blockLen));
        Bytes data = r.bytes(len);
        Bytes expect = evpCipher(a.oracle, a.oracleKey(key), iv, data, direction == 0);
        // Two calls, split at a block boundary, so that the second continues the first one's chain.
        size_t split = len / 2 / static_cast<size_t>(a.blockLen) * static_cast<size_t>(a.blockLen);
        // Each layout gets a fresh context, so all three start from the same chain. For AES and
        // length 5008 the split is 2496; for one-block runs it is 0, and the first call handles an
        // empty run.
        auto run = [&](uint8_t* in, uint8_t* out) {
          Ctx c;
          ASSERT_EQ(0, kvCryptoCbcInit(&c, a.selector, direction, key.data(), a.keyLen, iv.data(), a.blockLen));
          ASSERT_EQ(0, kvCryptoCbcRaw(&c, in, static_cast<int32_t>(split), out));
          ASSERT_EQ(0, kvCryptoCbcRaw(&c, in + split, static_cast<int32_t>(len - split), out + split));
        };
        Bytes in = data, apart(len);
        run(in.data(), apart.data());
        EXPECT_EQ(toHex(expect), toHex(apart)) << "apart";
        EXPECT_EQ(toHex(data), toHex(in)) << "input kept";
        Bytes same = data;
        // In place, decryption overwrites each cipher block with plain text, yet the next block
        // still needs that cipher block for its XOR, so the library has to keep a copy.
        run(same.data(), same.data());
        EXPECT_EQ(toHex(expect), toHex(same)) << "in place";
        // The output one block before the input in one buffer.
        Bytes shifted(len + static_cast<size_t>(a.blockLen));
        std::memcpy(shifted.data() + a.blockLen, data.data(), len);
        // Each output block lands on the input block before it. The second call even writes its
        // first block over the last input block of the first call, so the chain must come from the
        // context and not from the buffer.
        run(shifted.data() + a.blockLen, shifted.data());
        EXPECT_EQ(toHex(expect), toHex(shifted.data(), len)) << "overlapping";
      }
    }
  }
}

TEST(CryptoCbc, LongFinalInPlaceAndInPiecesEqualsOpenSsl) {
  for (const AlgRow& a : kAlgs) {
    size_t bl = static_cast<size_t>(a.blockLen);
    // 2047 pads to exactly 2048, 2048 gains a whole block, and 5001 pads to 5008 with either block
    // size.
    for (size_t len : {size_t{2047}, size_t{2048}, size_t{5001}}) {
      Seeded r(static_cast<uint32_t>(len + bl));
      SCOPED_TRACE(std::string(a.label) + " length " + std::to_string(len) + " " + r.trace());
      Bytes key = r.bytes(static_cast<size_t>(a.keyLen)), iv = r.bytes(bl), data = r.bytes(len);
      Bytes expect = evpCipher(a.oracle, a.oracleKey(key), iv, padded(data, 1, a.blockLen), true);
      // Encryption in place, the buffer sized for the padding.
      Bytes buf = data;
      // Encryption writes more than it reads, so the buffer must grow before the call; the input
      // length passed is still len.
      buf.resize(expect.size());
      int32_t n = 0;
      Ctx e;
      ASSERT_EQ(0, kvCryptoCbcInit(&e, a.selector, 0, key.data(), a.keyLen, iv.data(), a.blockLen));
      ASSERT_EQ(0, kvCryptoCbcFinal(&e, buf.data(), static_cast<int32_t>(len), 1, buf.data(), &n));
      ASSERT_EQ(static_cast<int32_t>(expect.size()), n);
      EXPECT_EQ(toHex(expect), toHex(buf));
      // Decryption in place: the length query first, then the plain text.
      Ctx d;
      ASSERT_EQ(0, kvCryptoCbcInit(&d, a.selector, 1, key.data(), a.keyLen, iv.data(), a.blockLen));
      int32_t query = 0;
      // The query works on the buffer that is decrypted next, so it must leave both the cipher
      // text and the chain untouched.
      ASSERT_EQ(0, kvCryptoCbcFinal(&d, buf.data(), n, 1, nullptr, &query));
      EXPECT_EQ(static_cast<int32_t>(len), query);
      int32_t pn = 0;
      ASSERT_EQ(0, kvCryptoCbcFinal(&d, buf.data(), n, 1, buf.data(), &pn));
      ASSERT_EQ(static_cast<int32_t>(len), pn);
      EXPECT_EQ(toHex(data), toHex(buf.data(), len));
      // Decryption without padding in pieces of whole blocks on one context: the pieces join up.
      Ctx p;
      ASSERT_EQ(0, kvCryptoCbcInit(&p, a.selector, 1, key.data(), a.keyLen, iv.data(), a.blockLen));
      Bytes joined;
      for (size_t off = 0; off < expect.size();) {
        size_t piece = std::min(bl * (1 + r.below(400)), expect.size() - off);
        Bytes out(piece);
        int32_t got = 0;
        ASSERT_EQ(0, kvCryptoCbcFinal(&p, expect.data() + off, static_cast<int32_t>(piece), 0, out.data(), &got));
        // With padding 0 every piece comes back in full; no block is held for a later call.
        ASSERT_EQ(static_cast<int32_t>(piece), got);
        joined.insert(joined.end(), out.begin(), out.end());
        off += piece;
      }
      // Nothing strips the padding here, so the joined text is the padded message and not data
      // itself.
      EXPECT_EQ(toHex(padded(data, 1, a.blockLen)), toHex(joined));
    }
  }
}

// The same contract with the platform's 3DES provider made unavailable: two-key and three-key TDEA
// must still match OpenSSL and decrypt back, though the context has no platform key for the run.
TEST(CryptoCbc, TripleDesWithoutPlatformDesEde3GoesKeyByKey) {
  cryptoTestResetProviders();
  // Set before any context is initialised, because the choice of how to run the cipher shows in
  // the context right after kvCryptoCbcInit.
  win::bcryptTestFailProvider(u"3DES");
  for (const AlgRow* a : {&kAlgs[1], &kAlgs[2]}) {
    Seeded r(static_cast<uint32_t>(a->keyLen));
    SCOPED_TRACE(std::string(a->label) + " " + r.trace());
    Bytes key = r.bytes(static_cast<size_t>(a->keyLen)), iv = r.bytes(8), data = r.bytes(200);
    Bytes expect = evpCipher(a->oracle, a->oracleKey(key), iv, data, true);
    Ctx e, d;
    ASSERT_EQ(0, kvCryptoCbcInit(&e, a->selector, 0, key.data(), a->keyLen, iv.data(), 8));
    // Shows that the fallback is in use; without this check the test could pass through the
    // platform's own 3DES.
    EXPECT_EQ(nullptr, e.get()->run.cngKey);
    Bytes out(200), back(200);
    ASSERT_EQ(0, kvCryptoCbcRaw(&e, data.data(), 200, out.data()));
    EXPECT_EQ(toHex(expect), toHex(out));
    ASSERT_EQ(0, kvCryptoCbcInit(&d, a->selector, 1, key.data(), a->keyLen, iv.data(), 8));
    ASSERT_EQ(0, kvCryptoCbcRaw(&d, out.data(), 200, back.data()));
    EXPECT_EQ(toHex(data), toHex(back));
  }
  // Lifts the forced failure and resets again, so that tests after this one do not inherit it.
  win::bcryptTestFailProvider(nullptr);
  cryptoTestResetProviders();
}

}  // namespace
