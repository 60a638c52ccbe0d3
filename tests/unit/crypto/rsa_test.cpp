// RSA records, PKCS#1 v1.5 and the software engine, with OpenSSL keys and OpenSSL as the oracle;
// the multi-precision routines against BIGNUM.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// Lets unique_ptr own a BIGNUM; BN_clear_free also wipes the value, which matters for private key
// parts.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads an unencrypted PEM fixture named after the key length. The result is empty when the file
// cannot be opened or parsed, so a caller should check it before use.
Pkey loadKey(int bits) {
  std::string path = fixture("rsa/rsa" + std::to_string(bits) + ".pem");
  FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_NE(nullptr, f) << path;
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(k);
}

// The pointer must start as null, so that OpenSSL allocates the number; the returned Bn then owns
// it.
Bn param(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &b)) << name;
  return Bn(b);
}

// Writes a big-endian value with leading zeros to exactly width bytes. BN_bn2binpad returns -1 if
// the value does not fit, which fails the check.
Bytes fixed(const BIGNUM* b, size_t width) {
  Bytes o(width);
  EXPECT_EQ(static_cast<int>(width), BN_bn2binpad(b, o.data(), static_cast<int>(width)));
  return o;
}

Bn fromBytes(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// The key values as the import takes them: n and d have the width of the modulus, and the primes,
// CRT exponents and coefficient have half of it.
struct Parts {
  Bytes n, d, p, q, dp, dq, qi;
  uint32_t e;
};

// For 1024 bits, n and d take 128 bytes and the CRT values 64. Each temporary number lives until
// the end of its statement, long enough for fixed() to copy it.
Parts partsOf(EVP_PKEY* k, int bits) {
  size_t big = static_cast<size_t>(bits) / 8, half = static_cast<size_t>(bits) / 16;
  Parts r;
  r.n = fixed(param(k, OSSL_PKEY_PARAM_RSA_N).get(), big);
  r.d = fixed(param(k, OSSL_PKEY_PARAM_RSA_D).get(), big);
  r.p = fixed(param(k, OSSL_PKEY_PARAM_RSA_FACTOR1).get(), half);
  r.q = fixed(param(k, OSSL_PKEY_PARAM_RSA_FACTOR2).get(), half);
  r.dp = fixed(param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1).get(), half);
  r.dq = fixed(param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2).get(), half);
  r.qi = fixed(param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get(), half);
  r.e = static_cast<uint32_t>(BN_get_word(param(k, OSSL_PKEY_PARAM_RSA_E).get()));
  return r;
}

const int kBits[] = {512, 1024, 2048, 3072, 4096};

// ---- multi-precision ------------------------------------------------------------------------------

Bn bnOf(const MpDigit* a, int digits) {
  // Goes through mpEncode, 4 bytes per digit, so the comparisons in the tests below also depend on
  // that routine being right.
  Bytes b(static_cast<size_t>(digits) * 4);
  mpEncode(b.data(), b.size(), a, digits);
  return fromBytes(b.data(), b.size());
}

// Clears all digits up to total and fills the lowest used ones, so a routine may read past the
// used part and find zeros.
void randomDigits(Seeded& r, MpDigit* a, int total, int used) {
  mpZero(a, total);
  for (int i = 0; i < used; ++i) a[i] = static_cast<MpDigit>(r.rng());
  // Sets one of the high bits of the top digit, so the number has exactly used digits and, as a
  // divisor, is never zero.
  if (used) a[used - 1] |= 0x80000000u >> r.below(8);  // keep the top digit non-zero
}

// Runs each routine on random numbers of s digits and compares it with the BIGNUM function of the
// same purpose. The steps build on each other: the product becomes the dividend, and b becomes
// first the divisor and then the modulus.
TEST(CryptoMpi, RoutinesAgainstBignum) {
  BN_CTX* ctx = BN_CTX_new();
  const int sizes[] = {1, 2, 7, 32, 64, 100, 128, 129};
  for (int s : sizes) {
    Seeded r(static_cast<uint32_t>(1000 + s));
    SCOPED_TRACE(std::to_string(s) + " digits, " + r.trace());
    MpDigit a[MP_MAX_DIGITS], b[MP_MAX_DIGITS], c[2 * MP_MAX_DIGITS], q[2 * MP_MAX_DIGITS], m[MP_MAX_DIGITS];
    randomDigits(r, a, MP_MAX_DIGITS, s);
    // b may have fewer significant digits than a, yet it is passed with the same count s, so
    // leading zero digits are covered in the operands and the divisor.
    randomDigits(r, b, MP_MAX_DIGITS, 1 + static_cast<int>(r.below(static_cast<uint32_t>(s))));
    Bn A = bnOf(a, s), B = bnOf(b, s), R(BN_new()), Q(BN_new());

    MpDigit carry = mpAdd(c, a, b, s);
    BN_add(R.get(), A.get(), B.get());
    // The carry becomes digit s, so the full sum is compared over s + 1 digits.
    c[s] = carry;
    EXPECT_EQ(0, BN_cmp(R.get(), bnOf(c, s + 1).get()));

    MpDigit borrow = mpSub(c, a, b, s);
    EXPECT_EQ(BN_cmp(A.get(), B.get()) < 0 ? 1u : 0u, borrow);
    // With a borrow the result has wrapped round, while BN_sub would give a negative number, so
    // only the borrow itself is checked in that case.
    if (!borrow) {
      BN_sub(R.get(), A.get(), B.get());
      EXPECT_EQ(0, BN_cmp(R.get(), bnOf(c, s).get()));
    }

    mpMul(c, a, b, s);
    BN_mul(R.get(), A.get(), B.get(), ctx);
    EXPECT_EQ(0, BN_cmp(R.get(), bnOf(c, 2 * s).get()));

    // Divide the double-width product plus a bit by b.
    c[0] ^= 0x5A5A5A5Au;
    Bn C = bnOf(c, 2 * s);
    MpDigit rem[MP_MAX_DIGITS];
    mpDiv(q, rem, c, 2 * s, b, s);
    BN_div(Q.get(), R.get(), C.get(), B.get(), ctx);
    EXPECT_EQ(0, BN_cmp(Q.get(), bnOf(q, 2 * s).get()));
    EXPECT_EQ(0, BN_cmp(R.get(), bnOf(rem, s).get()));

    // Shifts by fewer than 32 bits; 32 does nothing.
    mpCopy(m, a, s);
    MpDigit out = mpShl(m, m, 5, s);
    mpShr(m, m, 5, s);
    // The 5 bits pushed out on the left come back in the low end of out. Shifted up by 32 - 5 = 27
    // they fill the top bits that the right shift cleared, which restores a.
    m[s - 1] |= out << 27;
    EXPECT_EQ(0, mpCmp(m, a, s));
    EXPECT_EQ(0u, mpShl(m, a, 32, s));

    // Modular exponentiation and inverse, modulus b made odd.
    int bd = mpDigits(b, s);
    // Setting the lowest bit keeps the digit count bd valid, but it changes the value, so B has to
    // be built again.
    b[0] |= 1;
    B = bnOf(b, bd);
    MpDigit base[MP_MAX_DIGITS], e[MP_MAX_DIGITS];
    // The base is reduced below the modulus first and then has at most bd digits, the width used
    // from here on.
    mpMod(base, a, s, b, bd);
    randomDigits(r, e, MP_MAX_DIGITS, s > 4 ? 4 : s);
    // The exponent has its own digit count, at most 4, separate from the modulus.
    mpModExp(m, base, e, s > 4 ? 4 : s, b, bd);
    Bn E = bnOf(e, s > 4 ? 4 : s), Base = bnOf(base, bd);
    BN_mod_exp(R.get(), Base.get(), E.get(), B.get(), ctx);
    EXPECT_EQ(0, BN_cmp(R.get(), bnOf(m, bd).get()));
    // An inverse exists only if base and modulus share no factor; OpenSSL returns null otherwise
    // and the check is skipped. A modulus of 1 is left out as well.
    if (BN_mod_inverse(R.get(), Base.get(), B.get(), ctx) && !BN_is_one(B.get())) {
      mpModInv(m, base, b, bd);
      EXPECT_EQ(0, BN_cmp(R.get(), bnOf(m, bd).get()));
    }
  }
  BN_CTX_free(ctx);
}

// Digits are stored lowest first while bytes are big-endian. 11 bytes fill two digits and three
// bytes of the third, and the fourth must be cleared.
TEST(CryptoMpi, DecodeEncodeRoundTrip) {
  Bytes in = hex("0102030405060708090a0b");
  MpDigit a[4];
  mpDecode(a, 4, in.data(), in.size());
  EXPECT_EQ(0x08090a0bu, a[0]);
  EXPECT_EQ(0x04050607u, a[1]);
  EXPECT_EQ(0x00010203u, a[2]);
  EXPECT_EQ(0u, a[3]);
  // The output is shorter than the four digits' 16 bytes. The value needs only 11, so 14 bytes
  // give three leading zeros and lose nothing.
  Bytes out(14);
  mpEncode(out.data(), out.size(), a, 4);
  EXPECT_EQ("0000000102030405060708090a0b", toHex(out));
  // Ten full bytes below a top byte of 01 make 10 * 8 + 1 = 81 bits.
  EXPECT_EQ(81, mpBits(a, 4));
}

// ---- records --------------------------------------------------------------------------------------

TEST(CryptoRsa, ImportsCompleteToOpenSslValues) {
  // Three imports of one key, the last with the primes in reverse order, must export the same
  // complete set of values.
  for (int bits : kBits) {
    SCOPED_TRACE(bits);
    Pkey k = loadKey(bits);
    ASSERT_TRUE(k);
    Parts P = partsOf(k.get(), bits);
    size_t big = static_cast<size_t>(bits) / 8, half = big / 2;

    // Full.
    KvRsaKey key;
    ASSERT_EQ(0, kvRsaImport(&key, bits, P.n.data(), P.e, P.d.data(), P.p.data(), P.q.data(), P.dp.data(),
                             P.dq.data(), P.qi.data()));
    // p, q and d only.
    KvRsaKey partial;
    // Here the modulus must be worked out from the primes, and the CRT exponents and coefficient
    // from p, q and d.
    ASSERT_EQ(0, kvRsaImport(&partial, bits, nullptr, P.e, P.d.data(), P.p.data(), P.q.data(), nullptr, nullptr,
                             nullptr));
    // q and p swapped: q > p on import.
    bool pBigger = std::memcmp(P.p.data(), P.q.data(), half) > 0;
    const Bytes& hi = pBigger ? P.p : P.q;
    const Bytes& lo = pBigger ? P.q : P.p;
    const Bytes& dhi = pBigger ? P.dp : P.dq;
    const Bytes& dlo = pBigger ? P.dq : P.dp;
    KvRsaKey swapped;
    ASSERT_EQ(0, kvRsaImport(&swapped, bits, P.n.data(), P.e, P.d.data(), lo.data(), hi.data(), dlo.data(),
                             dhi.data(), P.qi.data()));
    BN_CTX* ctx = BN_CTX_new();
    // The record keeps the larger prime first, so the coefficient must be lo^-1 mod hi. It is
    // computed here because the value in the file belongs to the file's own order of the primes.
    Bn expectQi(BN_mod_inverse(nullptr, fromBytes(lo.data(), half).get(), fromBytes(hi.data(), half).get(), ctx));
    BN_CTX_free(ctx);
    Bytes qiOfSwap = fixed(expectQi.get(), half);

    // The expected order is hi before lo whatever order was imported, and the exponents have to
    // move together with their primes.
    for (KvRsaKey* r : {&key, &partial, &swapped}) {
      Bytes n(big), d(big), p(half), q(half), dp(half), dq(half), qi(half);
      uint32_t e = 0;
      int32_t gotBits = 0;
      ASSERT_EQ(0, kvRsaGetBits(r, &gotBits));
      EXPECT_EQ(bits, gotBits);
      ASSERT_EQ(0, kvRsaExport(r, n.data(), &e, d.data(), p.data(), q.data(), dp.data(), dq.data(), qi.data()));
      EXPECT_EQ(toHex(P.n), toHex(n));
      EXPECT_EQ(65537u, e);
      EXPECT_EQ(toHex(hi), toHex(p));
      EXPECT_EQ(toHex(lo), toHex(q));
      EXPECT_EQ(toHex(dhi), toHex(dp));
      EXPECT_EQ(toHex(dlo), toHex(dq));
      EXPECT_EQ(toHex(qiOfSwap), toHex(qi));
    }
  }
}

// Decrypts the same input with a record that has the primes and one that has only d. Both must
// equal OpenSSL's c^d mod n, and encrypting must lead back to c.
TEST(CryptoRsa, EngineEqualsModExpWithCrtAndWithD) {
  BN_CTX* ctx = BN_CTX_new();
  for (int bits : kBits) {
    Seeded r(static_cast<uint32_t>(bits));
    SCOPED_TRACE(std::to_string(bits) + " " + r.trace());
    Pkey k = loadKey(bits);
    Parts P = partsOf(k.get(), bits);
    size_t big = static_cast<size_t>(bits) / 8;
    KvRsaKey crt, donly;
    ASSERT_EQ(0, kvRsaImport(&crt, bits, P.n.data(), P.e, P.d.data(), P.p.data(), P.q.data(), P.dp.data(),
                             P.dq.data(), P.qi.data()));
    ASSERT_EQ(0, kvRsaImport(&donly, bits, P.n.data(), P.e, P.d.data(), nullptr, nullptr, nullptr, nullptr, nullptr));
    Bytes c = r.bytes(big);
    // The modulus has its top bit set, so clearing the top bit of c keeps it below n; the engine
    // refuses larger input.
    c[0] &= 0x7F;
    Bn N = fromBytes(P.n.data(), big), D = fromBytes(P.d.data(), big), C = fromBytes(c.data(), big), M(BN_new());
    BN_mod_exp(M.get(), C.get(), D.get(), N.get(), ctx);
    Bytes expect = fixed(M.get(), big), out1(big), out2(big), back(big);
    ASSERT_EQ(0, kvRsaDecrypt(&crt, c.data(), out1.data()));
    ASSERT_EQ(0, kvRsaDecrypt(&donly, c.data(), out2.data()));
    EXPECT_EQ(toHex(expect), toHex(out1));
    EXPECT_EQ(toHex(expect), toHex(out2));
    ASSERT_EQ(0, kvRsaEncrypt(&crt, out1.data(), back.data()));
    EXPECT_EQ(toHex(c), toHex(back));
    // The modulus itself is not below the modulus.
    EXPECT_EQ(RC_BAD_DATA, kvRsaEncrypt(&crt, P.n.data(), back.data()));
    EXPECT_EQ(RC_BAD_DATA, kvRsaDecrypt(&crt, P.n.data(), back.data()));
  }
  BN_CTX_free(ctx);
}

TEST(CryptoRsa, FaultyRecordFailsWithAZeroOutputInsteadOfAWrongResult) {
  // A wrong CRT result would give away a factor of n (gcd(m'^e - c, n)): one bit flipped in any one
  // private value must end in RC_GENERAL with nothing of the result left in the output.
  struct Row {
    const char* label;
    bool crt;
    size_t offset;  // of the field in the record
    size_t size;
  } rows[] = {
      {"prime 1", true, offsetof(KvRsaKey, prime1), sizeof(KvRsaKey::prime1)},
      {"prime 2", true, offsetof(KvRsaKey, prime2), sizeof(KvRsaKey::prime2)},
      {"exponent 1", true, offsetof(KvRsaKey, exponent1), sizeof(KvRsaKey::exponent1)},
      {"exponent 2", true, offsetof(KvRsaKey, exponent2), sizeof(KvRsaKey::exponent2)},
      {"coefficient", true, offsetof(KvRsaKey, coefficient), sizeof(KvRsaKey::coefficient)},
      {"private exponent", false, offsetof(KvRsaKey, privateExponent), sizeof(KvRsaKey::privateExponent)},
  };
  for (int bits : {1024, 2048}) {
    Pkey k = loadKey(bits);
    Parts P = partsOf(k.get(), bits);
    size_t big = static_cast<size_t>(bits) / 8;
    Seeded r(static_cast<uint32_t>(bits + 5));
    Bytes c = r.bytes(big);
    c[0] &= 0x7F;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(bits) + " " + row.label);
      KvRsaKey key;
      // A CRT record is imported without d, and a d record without primes. The damage therefore
      // cannot be hidden by falling back on an intact second form of the key.
      ASSERT_EQ(0, row.crt ? kvRsaImport(&key, bits, P.n.data(), P.e, nullptr, P.p.data(), P.q.data(), P.dp.data(),
                                         P.dq.data(), P.qi.data())
                           : kvRsaImport(&key, bits, P.n.data(), P.e, P.d.data(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
      Bytes good(big);
      // The undamaged record must work first; otherwise the later failure would prove nothing.
      ASSERT_EQ(0, kvRsaDecrypt(&key, c.data(), good.data()));
      // A bit in the middle of the value's bytes.
      reinterpret_cast<uint8_t*>(&key)[row.offset + row.size - (row.crt ? big / 4 : big / 2)] ^= 0x10;
      // The 0xEE fill shows that a failed check really writes zeros over the output.
      Bytes out(big, 0xEE);
      EXPECT_EQ(RC_GENERAL, kvRsaDecrypt(&key, c.data(), out.data()));
      EXPECT_EQ(toHex(Bytes(big, 0)), toHex(out));
    }
  }
  // The check needs the public exponent: a private record without one is incomplete.
  Pkey k = loadKey(1024);
  Parts P = partsOf(k.get(), 1024);
  KvRsaKey noE;
  // The import accepts a public exponent of 0; only the private operation refuses it.
  ASSERT_EQ(0, kvRsaImport(&noE, 1024, P.n.data(), 0, P.d.data(), P.p.data(), P.q.data(), P.dp.data(), P.dq.data(),
                           P.qi.data()));
  Bytes in(128, 0x01), out(128, 0xEE);
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaDecrypt(&noE, in.data(), out.data()));
  // This refusal comes before any work, so the output keeps its fill, unlike the zeroed output
  // after a failed check.
  EXPECT_EQ(toHex(Bytes(128, 0xEE)), toHex(out));
}

// len is used only for id 0, where random bytes stand in for a digest; the other rows take their
// length from the computed hash.
struct HashId {
  int32_t id;
  const char* md;  // null: no DigestInfo
  size_t len;
};
const HashId kHashIds[] = {{0, nullptr, 36}, {1, "MD5", 16}, {2, "SHA1", 20},
                           {5, "SHA256", 32}, {6, "SHA384", 48}, {7, "SHA512", 64}};

// Signatures go both ways: ours is verified by OpenSSL, and OpenSSL's is recovered and checked by
// ours. Padding and the RSA operation are separate calls here, so signing is pad then private
// operation, and verifying is public operation then unpad.
TEST(CryptoRsa, SignaturesCrossCheckWithOpenSsl) {
  for (int bits : {1024, 2048, 4096}) {
    Pkey k = loadKey(bits);
    Parts P = partsOf(k.get(), bits);
    KvRsaKey key;
    ASSERT_EQ(0, kvRsaImport(&key, bits, P.n.data(), P.e, P.d.data(), P.p.data(), P.q.data(), P.dp.data(),
                             P.dq.data(), P.qi.data()));
    size_t big = static_cast<size_t>(bits) / 8;
    for (const HashId& h : kHashIds) {
      Seeded r(static_cast<uint32_t>(bits + h.id));
      SCOPED_TRACE(std::to_string(bits) + " id " + std::to_string(h.id) + " " + r.trace());
      Bytes msg = r.bytes(50);
      Bytes hash = h.md ? evpDigest(h.md, msg) : r.bytes(h.len);
      // Ours signs, OpenSSL verifies.
      Bytes block(big), sig(big);
      ASSERT_EQ(0, kvRsaPadForSign(hash.data(), static_cast<int32_t>(hash.size()), block.data(),
                                   static_cast<int32_t>(big), h.id));
      ASSERT_EQ(0, kvRsaDecrypt(&key, block.data(), sig.data()));
      EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(k.get(), nullptr);
      ASSERT_EQ(1, EVP_PKEY_verify_init(v));
      ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING));
      // Without a digest set, OpenSSL pads the bytes as they are, with no DigestInfo, which
      // matches id 0.
      if (h.md) {
        ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(v, EVP_get_digestbyname(h.md)));
      }
      EXPECT_EQ(1, EVP_PKEY_verify(v, sig.data(), sig.size(), hash.data(), hash.size()));
      EVP_PKEY_CTX_free(v);
      // OpenSSL signs, ours verifies.
      EVP_PKEY_CTX* s = EVP_PKEY_CTX_new(k.get(), nullptr);
      ASSERT_EQ(1, EVP_PKEY_sign_init(s));
      ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(s, RSA_PKCS1_PADDING));
      if (h.md) {
        ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(s, EVP_get_digestbyname(h.md)));
      }
      size_t sl = big;
      Bytes osig(big);
      ASSERT_EQ(1, EVP_PKEY_sign(s, osig.data(), &sl, hash.data(), hash.size()));
      EVP_PKEY_CTX_free(s);
      Bytes recovered(big);
      ASSERT_EQ(0, kvRsaEncrypt(&key, osig.data(), recovered.data()));
      EXPECT_EQ(0, kvRsaUnpadAndVerify(recovered.data(), static_cast<int32_t>(big), hash.data(),
                                       static_cast<int32_t>(hash.size()), h.id));
      // One changed bit in the hash must fail against the same recovered block.
      hash[0] ^= 1;
      EXPECT_EQ(RC_BAD_DATA, kvRsaUnpadAndVerify(recovered.data(), static_cast<int32_t>(big), hash.data(),
                                                 static_cast<int32_t>(hash.size()), h.id));
    }
  }
}

TEST(CryptoRsa, EncryptionCrossChecksWithOpenSsl) {
  for (int bits : {512, 2048}) {
    Seeded r(static_cast<uint32_t>(bits * 3));
    SCOPED_TRACE(std::to_string(bits) + " " + r.trace());
    Pkey k = loadKey(bits);
    Parts P = partsOf(k.get(), bits);
    KvRsaKey key;
    ASSERT_EQ(0, kvRsaImport(&key, bits, P.n.data(), P.e, P.d.data(), P.p.data(), P.q.data(), P.dp.data(),
                             P.dq.data(), P.qi.data()));
    size_t big = static_cast<size_t>(bits) / 8;
    // The longest message that fits: two header bytes, at least 8 padding bytes and a zero take
    // 11, so a 512-bit key leaves 53.
    Bytes data = r.bytes(big - 11);
    Bytes block(big), c(big);
    ASSERT_EQ(0, kvRsaPadForEncrypt(data.data(), static_cast<int32_t>(data.size()), block.data(),
                                    static_cast<int32_t>(big), 0, nullptr));
    // The padding runs from byte 2 to byte 9 here. A zero among them would be taken for the
    // separator, and the message would start too early.
    for (size_t i = 2; i < big - data.size() - 1; ++i) EXPECT_NE(0, block[i]) << i;
    ASSERT_EQ(0, kvRsaEncrypt(&key, block.data(), c.data()));
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(k.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(d));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(d, RSA_PKCS1_PADDING));
    Bytes plain(big);
    // pl gives the capacity on entry and the message length on return.
    size_t pl = big;
    ASSERT_EQ(1, EVP_PKEY_decrypt(d, plain.data(), &pl, c.data(), c.size()));
    EVP_PKEY_CTX_free(d);
    plain.resize(pl);
    EXPECT_EQ(toHex(data), toHex(plain));

    EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(k.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(e));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING));
    Bytes oc(big);
    size_t ol = big;
    Bytes small = r.bytes(20);
    ASSERT_EQ(1, EVP_PKEY_encrypt(e, oc.data(), &ol, small.data(), small.size()));
    EVP_PKEY_CTX_free(e);
    Bytes ob(big), out(big);
    int32_t n = 0;
    ASSERT_EQ(0, kvRsaDecrypt(&key, oc.data(), ob.data()));
    // A null output only asks for the length, and the second call copies the data.
    ASSERT_EQ(0, kvRsaUnpadDecrypted(ob.data(), static_cast<int32_t>(big), nullptr, &n));
    EXPECT_EQ(20, n);
    ASSERT_EQ(0, kvRsaUnpadDecrypted(ob.data(), static_cast<int32_t>(big), out.data(), &n));
    EXPECT_EQ(toHex(small), toHex(out.data(), 20));
  }
}

// Checks the bytes in front of the hash for ids 0 to 7 and the limits of the block size. The index
// in the table is the id.
TEST(CryptoRsa, SignaturePrefixesAndBlockLayout) {
  const char* prefixes[] = {
      "",
      "3020300c06082a864886f70d020505000410",
      "3021300906052b0e03021a05000414",
      "3020300c06082a864886f70d020205000410",
      "3020300c06082a864886f70d020405000410",
      "3031300d060960864801650304020105000420",
      "3041300d060960864801650304020205000430",
      "3051300d060960864801650304020305000440",
  };
  for (int id = 0; id < 8; ++id) {
    // The same 16 bytes are used for each id: padding does not compare the hash length with the
    // id, so the caller has to pass the right one.
    Bytes hash(16, 0xAB), block(128);
    ASSERT_EQ(0, kvRsaPadForSign(hash.data(), 16, block.data(), 128, id));
    std::string expect = std::string(prefixes[id]) + toHex(hash);
    // The block has 256 hex digits, so the substring is its tail: the prefix and the hash must
    // stand at the very end.
    EXPECT_EQ(expect, toHex(block).substr(256 - expect.size())) << id;
  }
  Bytes h32(32, 0x11), block(256);
  ASSERT_EQ(0, kvRsaPadForSign(h32.data(), 32, block.data(), 256, 5));
  EXPECT_EQ("0001", toHex(block.data(), 2));
  // The 19-byte prefix and 32-byte hash start at 256 - 51 = 205, so the separator is at 204 and FF
  // fills bytes 2 to 203.
  for (int i = 2; i < 204; ++i) ASSERT_EQ(0xFF, block[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(0, block[204]);
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaPadForSign(h32.data(), 32, block.data(), 61, 5));
  // 62 is the smallest block: 19 + 32 bytes of content plus 11 for the header, 8 padding bytes and
  // the separator. The upper limit is 512 bytes, a 4096-bit key.
  EXPECT_EQ(0, kvRsaPadForSign(h32.data(), 32, block.data(), 62, 5));
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaPadForSign(h32.data(), 32, block.data(), 513, 5));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaPadForSign(h32.data(), 32, block.data(), 256, 8));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaPadForSign(nullptr, 32, block.data(), 256, 5));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaPadForSign(h32.data(), -1, block.data(), 256, 5));
}

// Each row changes a fresh copy of a valid block or of its hash, and each must end in the same
// RC_BAD_DATA.
TEST(CryptoRsa, VerifyMutations) {
  Bytes hash(32, 0x42), good(256);
  ASSERT_EQ(0, kvRsaPadForSign(hash.data(), 32, good.data(), 256, 5));
  ASSERT_EQ(0, kvRsaUnpadAndVerify(good.data(), 256, hash.data(), 32, 5));
  struct Row {
    const char* label;
    // The lambdas capture nothing, so they convert to plain function pointers. They get both
    // buffers, though each changes only one.
    void (*mutate)(Bytes& block, Bytes& hash);
  } rows[] = {
      {"one FF is FE", [](Bytes& b, Bytes&) { b[100] = 0xFE; }},
      {"hash differs in one bit", [](Bytes&, Bytes& h) { h[31] ^= 0x01; }},
      {"separator one byte early",
       [](Bytes& b, Bytes&) {
         b[203] = 0x00;
         b[204] = 0xFF;
       }},
      {"block type 02", [](Bytes& b, Bytes&) { b[1] = 0x02; }},
      {"leading byte", [](Bytes& b, Bytes&) { b[0] = 0x01; }},
      {"prefix byte", [](Bytes& b, Bytes&) { b[210] ^= 0x40; }},
  };
  for (const Row& row : rows) {
    Bytes b = good, h = hash;
    row.mutate(b, h);
    EXPECT_EQ(RC_BAD_DATA, kvRsaUnpadAndVerify(b.data(), 256, h.data(), 32, 5)) << row.label;
  }
}

TEST(CryptoRsa, DecryptedBlockUnpadding) {
  // Unpadding accepts an empty padding string: the separator follows directly after 00 02 and
  // leaves the data 61 62.
  Bytes emptyPs = hex("0002006162");
  uint8_t out[8];
  int32_t n = 0;
  ASSERT_EQ(0, kvRsaUnpadDecrypted(emptyPs.data(), 5, out, &n));
  EXPECT_EQ(2, n);
  EXPECT_EQ("6162", toHex(out, 2));
  Bytes noZero = hex("0002010203");
  EXPECT_EQ(RC_BAD_DATA, kvRsaUnpadDecrypted(noZero.data(), 5, out, &n));
  Bytes wrongType = hex("00010000");
  EXPECT_EQ(RC_BAD_DATA, kvRsaUnpadDecrypted(wrongType.data(), 4, out, &n));
  // The length passed is far beyond the real 5-byte buffer, so the limit must be checked before
  // the block is read.
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaUnpadDecrypted(emptyPs.data(), 513, out, &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaUnpadDecrypted(emptyPs.data(), -1, out, &n));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaUnpadDecrypted(emptyPs.data(), 5, out, nullptr));
  Bytes block(64);
  Bytes data(54, 1);
  // 54 bytes need 54 + 11 = 65, one more than the block has.
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaPadForEncrypt(data.data(), 54, block.data(), 64, 0, nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaPadForEncrypt(data.data(), 10, block.data(), 64, 1, nullptr));
}

// Generated keys are checked by their arithmetic, n = p * q with p above q and the exact bit
// length, and by a round trip. The table of refused sizes and exponents follows.
TEST(CryptoRsa, GenerationAndRefusals) {
  BN_CTX* ctx = BN_CTX_new();
  for (int bits : {512, 1024, 2048}) {
    SCOPED_TRACE(bits);
    KvRsaKey key;
    // Exponent 0 asks for the default, which the export shows to be 65537.
    ASSERT_EQ(0, kvRsaGenerate(&key, bits, 0));
    size_t big = static_cast<size_t>(bits) / 8, half = big / 2;
    Bytes n(big), d(big), p(half), q(half);
    uint32_t e = 0;
    ASSERT_EQ(0, kvRsaExport(&key, n.data(), &e, d.data(), p.data(), q.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(65537u, e);
    Bn N = fromBytes(n.data(), big), P = fromBytes(p.data(), half), Q = fromBytes(q.data(), half), PQ(BN_new());
    BN_mul(PQ.get(), P.get(), Q.get(), ctx);
    EXPECT_EQ(0, BN_cmp(N.get(), PQ.get()));
    EXPECT_EQ(bits, BN_num_bits(N.get()));
    EXPECT_GT(BN_cmp(P.get(), Q.get()), 0);
    Bytes m(big, 0x33), c(big), back(big);
    // A leading zero byte keeps the message below the modulus, whose top bit is set.
    m[0] = 0;
    ASSERT_EQ(0, kvRsaEncrypt(&key, m.data(), c.data()));
    ASSERT_EQ(0, kvRsaDecrypt(&key, c.data(), back.data()));
    EXPECT_EQ(toHex(m), toHex(back));
  }
  BN_CTX_free(ctx);
  struct Row {
    int bits;
    uint32_t exponent;
    int32_t rc;
  } rows[] = {{0, 0, RC_BAD_LENGTH},    {64, 0, RC_BAD_ARGUMENT}, {448, 0, RC_BAD_ARGUMENT},
              {1000, 0, RC_BAD_LENGTH}, {4160, 0, RC_BAD_LENGTH}, {-64, 0, RC_BAD_LENGTH},
              {1024, 3, RC_BAD_ARGUMENT}};
  for (const Row& row : rows) {
    KvRsaKey key;
    // The fill makes any write visible. Byte 100 lies inside the modulus field, which starts at
    // offset 2.
    std::memset(&key, 0x77, sizeof(key));
    EXPECT_EQ(row.rc, kvRsaGenerate(&key, row.bits, row.exponent)) << row.bits;
    // Refused lengths leave the record alone; a refused exponent comes after the zero-fill.
    EXPECT_EQ(row.exponent == 3 ? 0 : 0x77, reinterpret_cast<uint8_t*>(&key)[100]) << row.bits;
  }
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaGenerate(nullptr, 1024, 0));
}

// Checks that records lacking a needed part, or claiming too many bits, are refused by the
// operations and not only by the import.
TEST(CryptoRsa, IncompleteAndOversizedRecordsAreRefused) {
  Pkey k = loadKey(1024);
  Parts P = partsOf(k.get(), 1024);
  Bytes in(128, 0x01), out(128);
  KvRsaKey pub;
  ASSERT_EQ(0, kvRsaImport(&pub, 1024, P.n.data(), P.e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // A public record with n and e alone is enough to encrypt.
  EXPECT_EQ(0, kvRsaEncrypt(&pub, in.data(), out.data()));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaDecrypt(&pub, in.data(), out.data()));  // no private part
  // p and q without d: no CRT exponents to complete, so no private operation.
  KvRsaKey noD;
  ASSERT_EQ(0, kvRsaImport(&noD, 1024, P.n.data(), P.e, nullptr, P.p.data(), P.q.data(), nullptr, nullptr, nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaDecrypt(&noD, in.data(), out.data()));
  // The import would refuse 4097 bits, so the length is set directly in a copy to reach the check
  // inside the operations.
  KvRsaKey big = pub;
  big.bits = 4097;
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaEncrypt(&big, in.data(), out.data()));
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaDecrypt(&big, in.data(), out.data()));
  KvRsaKey empty;
  // A record that was only initialised has length 0 and counts as a bad argument, not as a bad
  // length.
  kvRsaInit(&empty);
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaEncrypt(&empty, in.data(), out.data()));
  EXPECT_EQ(RC_BAD_LENGTH, kvRsaImport(&empty, 4097, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaImport(&empty, -1, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaInit(nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaFree(nullptr));
  ASSERT_EQ(0, kvRsaFree(&pub));
  // Freeing resets the length, so the record then looks like an empty one.
  EXPECT_EQ(0, pub.bits);
}

// Pins the byte layout of the record. Fields have a fixed width for 4096 bits and values are
// right-aligned in them, so every address but those of e and the result area depends on the key
// length.
TEST(CryptoRsa, FieldAddressesFollowTheLength) {
  KvRsaKey key;
  kvRsaInit(&key);
  uint8_t *n, *e, *d, *p, *q, *dp, *dq, *qi, *res;
  rsaKeyFields(&key, 2048, &n, &e, &d, &p, &q, &dp, &dq, &qi, &res);
  auto* base = reinterpret_cast<uint8_t*>(&key);
  // The record was only initialised before, so rsaKeyFields itself must have stored the length.
  EXPECT_EQ(2048, rsaKeyBits(&key));
  // The modulus field has 512 bytes from offset 2; a 2048-bit value takes the last 256 and starts
  // at 258.
  EXPECT_EQ(2 + 512 - 256, n - base);
  EXPECT_EQ(1022, e - base);
  EXPECT_EQ(1026 + 512 - 256, d - base);
  // Prime fields have 256 bytes, so a 128-byte prime starts at 1538 + 128 = 1666.
  EXPECT_EQ(1538 + 256 - 128, p - base);
  EXPECT_EQ(2562 + 256 - 128, qi - base);
  EXPECT_EQ(2818, res - base);
}

}  // namespace

namespace {

TEST(CryptoRsa, DecryptedBlockUnpaddingForEveryZeroPosition) {
  // 00 02, a padding string, then the first zero at each place of a 16-byte block (or none), with
  // each header byte wrong in turn: the data after the first zero, or RC_BAD_DATA.
  const int len = 16;
  // zeroAt equal to len stands for a block without any separator.
  for (int zeroAt = 2; zeroAt <= len; ++zeroAt) {
    for (int header = 0; header < 3; ++header) {
      Bytes block(len);
      // The fill runs from 0x40 to 0x4F, so the only zeros after the header are the ones placed
      // below.
      for (int i = 0; i < len; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(0x40 + i);
      block[0] = header == 1 ? 0x01 : 0x00;
      block[1] = header == 2 ? 0x01 : 0x02;
      if (zeroAt < len) block[static_cast<size_t>(zeroAt)] = 0;
      // If the search took the last zero instead of the first, this one would shorten the data.
      if (zeroAt + 2 < len) block[static_cast<size_t>(zeroAt + 2)] = 0;  // a later zero is data
      SCOPED_TRACE(toHex(block));
      Bytes out(len, 0xEE);
      int32_t n = -1;
      int32_t rc = kvRsaUnpadDecrypted(block.data(), len, out.data(), &n);
      if (header != 0 || zeroAt == len) {
        EXPECT_EQ(RC_BAD_DATA, rc);
        // A refused block must leave the length variable as it was.
        EXPECT_EQ(-1, n);
        continue;
      }
      ASSERT_EQ(0, rc);
      // A zero at 2 leaves 16 - 2 - 1 = 13 bytes, and one at 15 leaves none, which is still a
      // success.
      ASSERT_EQ(len - zeroAt - 1, n);
      EXPECT_EQ(toHex(block.data() + zeroAt + 1, static_cast<size_t>(n)), toHex(out.data(), static_cast<size_t>(n)));
      int32_t q = -1;
      ASSERT_EQ(0, kvRsaUnpadDecrypted(block.data(), len, nullptr, &q));
      EXPECT_EQ(n, q);
    }
  }
}

}  // namespace
