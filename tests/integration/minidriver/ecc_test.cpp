// EC containers and DH agreements in process on Format5 tokens: creation by generation and import for the
// four key specifications, the public blobs and ECDSA signatures against OpenSSL, agreements and every
// derivation against OpenSSL's computation over the same secret, the agreement indexes, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecc_harness.h"
#include "pkcs11/dh_agreement.h"
#include "pkcs11/object.h"

namespace {
using namespace ecctest;

// Shared start for the tests below. open() and login() run in each test, so each gets its own card
// with the user logged in, and the error paths that need no login drop it themselves.
class Ecc : public EccCard {
 protected:
  void start(const char* fixture = "f5") {
    open(fixture);
    // A fatal assertion inside open() returns from open() alone, so its outcome has to be asked
    // for here before the card handle is used.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(login(), 0u);
  }
};

// Four specifications by three modes give 12 rows, each in its own container on one token. What
// the module reports is checked against OpenSSL: signature keys by verifying what they sign,
// exchange keys by an agreement with an OpenSSL peer.
TEST_F(Ecc, EveryKeySpecificationMadeAndUsed) {
  start();
  enum Mode { GenerateAnySize, GenerateCurveSize, Import };
  struct Row {
    DWORD keySpec;
    Mode mode;
  };
  std::vector<Row> rows;
  for (DWORD keySpec : {AT_ECDSA_P256, AT_ECDSA_P384, AT_ECDHE_P256, AT_ECDHE_P384})
    for (Mode mode : {GenerateAnySize, GenerateCurveSize, Import}) rows.push_back({keySpec, mode});
  int index = 0;
  for (const Row& row : rows) {
    const Curve& c = curveOfSpec(row.keySpec);
    const bool signs = isSignSpec(row.keySpec);
    SCOPED_TRACE(testing::Message() << "keySpec " << row.keySpec << " mode " << row.mode);
    ASSERT_EQ(putRecord(index, "ec-" + std::to_string(index)), 0u);
    Bytes scalar, xy;
    if (row.mode == Import) {
      ASSERT_TRUE(ossl::ecGenerate(c.name, scalar, xy));
      const Bytes blob = privateBlob(signs ? c.signPrivate : c.exchangePrivate, c.L, xy, scalar);
      // The specification passed differs from the row's in each case: AT_ECDHE_P384 rows get
      // AT_ECDSA_P256 and the other three get AT_ECDHE_P384. A module that followed the argument
      // would show the key under the wrong kind or curve further down.
      Bytes given = blob;
      // The blob's magic decides; the given EC key specification is not used.
      ASSERT_EQ(import(index, given, row.keySpec == AT_ECDHE_P384 ? AT_ECDSA_P256 : AT_ECDHE_P384), 0u);
      // The import takes a pointer to writable memory, so this compares the caller's bytes with a
      // copy kept from before the call.
      EXPECT_EQ(given, blob);
    } else {
      // A bit length of 0 leaves the size to the key specification; the other generation mode
      // names the curve's own size, which must be accepted too.
      ASSERT_EQ(generate(index, row.keySpec, row.mode == GenerateAnySize ? 0 : c.bits), 0u);
    }
    Bytes exchange, signature;
    ASSERT_EQ(publicKeys(index, &exchange, &signature), 0u);
    const Bytes& blob = signs ? signature : exchange;
    // The container was given one key, so the blob of the other kind has to come back empty.
    EXPECT_TRUE((signs ? exchange : signature).empty());
    // Four bytes of magic, four of little-endian coordinate length, then X and Y at L bytes each:
    // 8 + 64 = 72 on P-256 and 8 + 96 = 104 on P-384.
    ASSERT_EQ(blob.size(), 8 + 2 * c.L);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), magic(signs ? c.signPublic : c.exchangePublic));
    EXPECT_EQ(Bytes(blob.begin() + 4, blob.begin() + 8), le32(static_cast<uint32_t>(c.L)));
    const Bytes cardXY(blob.begin() + 8, blob.end());
    // A generated key has no outside reference for its point; there the verification or the
    // agreement below proves that the blob belongs to the card's private key.
    if (row.mode == Import) {
      EXPECT_EQ(cardXY, xy);
    }

    if (signs) {
      // 20 bytes (a SHA-1 hash), L bytes, 64 bytes (cut to the first L), and SHA-512 on P-384.
      for (size_t n : {size_t{20}, size_t{32}, size_t{64}}) {
        SCOPED_TRACE(n);
        const Bytes data = ossl::random(n);
        Bytes rs;
        ASSERT_EQ(sign(index, row.keySpec, data, &rs), 0u);
        ASSERT_EQ(rs.size(), 2 * c.L);
        // With 64 bytes of data this keeps 32 on P-256 and 48 on P-384; 20 and 32 bytes stay whole
        // on both curves.
        const Bytes signedPart(data.begin(), data.begin() + static_cast<long>(std::min(n, c.L)));
        EXPECT_TRUE(ossl::ecdsaVerify(c.name, cardXY, signedPart, rs));
        if (n > c.L) {
          // Only the first L bytes count.
          Bytes other = data;
          // The changed byte is number 64, past L on both curves. The new signature is verified
          // against the old first L bytes rather than compared with rs, because two ECDSA
          // signatures over the same input may differ.
          other.back() ^= 0xFF;
          Bytes rs2;
          ASSERT_EQ(sign(index, row.keySpec, other, &rs2), 0u);
          EXPECT_TRUE(ossl::ecdsaVerify(c.name, cardXY, signedPart, rs2));
        }
      }
      // The addresses are compared, so this relies on curveOfSpec returning a reference to the
      // shared kP384 object and not to a copy.
      if (&c == &kP384) {
        const Bytes digest = ossl::sha(512, ossl::random(100));
        Bytes rs;
        ASSERT_EQ(sign(index, row.keySpec, digest, &rs), 0u);
        // The 64-byte digest goes to the verifier whole, unlike in the loop above: ECDSA itself
        // takes the leftmost 384 bits, which are the 48 bytes the card should have signed.
        EXPECT_TRUE(ossl::ecdsaVerify(c.name, cardXY, digest, rs));
      }
      // A size query answers 2L and sends no ECDSA.
      Tap::log.clear();
      DWORD size = 0;
      Bytes none;
      ASSERT_EQ(sign(index, row.keySpec, ossl::random(32), &none, CARD_BUFFER_SIZE_ONLY, &size), 0u);
      EXPECT_EQ(size, 2 * c.L);
      EXPECT_TRUE(none.empty());
      EXPECT_EQ(ecdsaCommands(), 0);
      ASSERT_EQ(sign(index, row.keySpec, ossl::random(32), &none), 0u);
      // The log was not cleared after the size query, so the count of one covers both calls.
      EXPECT_EQ(ecdsaCommands(), 1);
    } else {
      // The card's key is the one the blob shows: OpenSSL's ECDH with it gives the card's secret.
      BYTE agreement = 0;
      Bytes z;
      // The peer's key pair comes from OpenSSL, and z is the secret as OpenSSL computes it. The
      // card's own secret is not handed out, so the two are compared through a SHA-256 derivation.
      ASSERT_TRUE(agreeWithPeer(index, c, &agreement, &z));
      Bytes derived;
      Params hash;
      hash.add(KDF_HASH_ALGORITHM, utf16("SHA256"));
      ASSERT_EQ(derive(agreement, u"HASH", 0, hash.get(), &derived), 0u);
      EXPECT_EQ(derived, digest("SHA256", z));
      ASSERT_EQ(destroy(agreement), 0u);
    }
    ++index;
  }
  // Signatures, derived keys and other blocks from the host's allocator must all have been
  // returned after the 12 rows; one block left behind by any of them shows up here.
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// A container holds at most one signature key and one exchange key. A creation replaces the key of
// its own kind, even across curves, and leaves the other kind alone.
TEST_F(Ecc, CreatingAgainReplacesTheKeyOfThatKind) {
  start();
  ASSERT_EQ(putRecord(0, "replace"), 0u);
  ASSERT_EQ(generate(0, AT_ECDSA_P256), 0u);
  const Bytes first = point(0, AT_ECDSA_P256);
  ASSERT_EQ(generate(0, AT_ECDHE_P384), 0u);
  // The exchange key joins; the signature key stays.
  Bytes exchange, signature;
  ASSERT_EQ(publicKeys(0, &exchange, &signature), 0u);
  // The first 8 bytes are the blob's header, which point() leaves out.
  EXPECT_EQ(Bytes(signature.begin() + 8, signature.end()), first);
  EXPECT_EQ(exchange.size(), 8 + 2 * kP384.L);
  ASSERT_EQ(generate(0, AT_ECDSA_P384), 0u);
  const Bytes second = point(0, AT_ECDSA_P384);
  EXPECT_EQ(second.size(), 2 * kP384.L);
  // One key of each kind is left on the token for the container.
  std::vector<PkcsObject*> keys;
  ASSERT_EQ(cmListKeyContainers(token, &keys), 0);
  // Three keys were created. A count of three would mean that the replaced P-256 key was dropped
  // from the container but still takes up room on the token.
  EXPECT_EQ(keys.size(), 2u);
}

// One agreement per curve serves all nine derivations, so the test also shows that deriving does
// not use up the secret.
TEST_F(Ecc, DerivationsEqualOpenSslsOverTheSharedSecret) {
  start();
  int index = 0;
  for (const Curve* c : {&kP256, &kP384}) {
    SCOPED_TRACE(c->name);
    ASSERT_TRUE(exchangeKey(index, *c));
    BYTE agreement = 0;
    Bytes z;
    ASSERT_TRUE(agreeWithPeer(index, *c, &agreement, &z));
    // The secret has the full coordinate width, 32 or 48 bytes. Dropping a leading zero byte would
    // change every hash over it.
    ASSERT_EQ(z.size(), c->L);
    const Bytes prepend = {0x01, 0x02, 0x03}, append = {0xA0, 0xA1}, key = {0x5A, 0x5B, 0x5C, 0x5D, 0x5E};
    const Bytes label = {'l', 'a', 'b', 'e', 'l'}, seed = ossl::random(32);
    struct Row {
      const char16_t* kdf;
      DWORD flags;
      Params params;
      Bytes expected;
    };
    std::vector<Row> rows;
    for (const char* md : {"SHA1", "SHA256", "SHA384", "SHA512", "MD5"}) {
      // The hash name stands between the two data buffers in the list, so the type of a buffer,
      // not its place, has to decide its use. The input hashed is 01 02 03, then z, then A0 A1.
      Row row{u"HASH", 0, {}, digest(md, cat({prepend, z, append}))};
      row.params.add(KDF_SECRET_PREPEND, prepend).add(KDF_HASH_ALGORITHM, utf16(md)).add(KDF_SECRET_APPEND, append);
      rows.push_back(row);
    }
    // Without a hash name: SHA-1; two prepends in list order.
    Row plain{u"HASH", 0, {}, digest("SHA1", cat({prepend, append, z}))};
    // The bytes of append serve as a second prepend here, giving 01 02 03 A0 A1 followed by z; the
    // reverse order would give another hash.
    plain.params.add(KDF_SECRET_PREPEND, prepend).add(KDF_SECRET_PREPEND, append);
    rows.push_back(plain);
    // With flags 0 the HMAC key comes from the list and the secret is part of the message.
    Row withKey{u"HMAC", 0, {}, hmac("SHA256", key, cat({prepend, z, append}))};
    withKey.params.add(KDF_HASH_ALGORITHM, utf16("SHA256")).add(KDF_HMAC_KEY, key).add(KDF_SECRET_PREPEND, prepend)
        .add(KDF_SECRET_APPEND, append);
    rows.push_back(withKey);
    // Flag 1 makes the secret itself the HMAC key, so the list carries none. The secret still
    // opens the message as well, which is why z appears twice.
    Row secretKey{u"HMAC", 1, {}, hmac("SHA384", z, cat({z, append}))};
    secretKey.params.add(KDF_HASH_ALGORITHM, utf16("SHA384")).add(KDF_SECRET_APPEND, append);
    rows.push_back(secretKey);
    Row prf{u"TLS_PRF", 0, {}, tls1Prf(z, label, seed)};
    prf.params.add(KDF_TLS_PRF_LABEL, label).add(KDF_TLS_PRF_SEED, seed);
    rows.push_back(prf);
    for (Row& row : rows) {
      // Four characters are copied because the shortest names used here, HASH and HMAC, have just
      // four; TLS_PRF shows as TLS_. The size tells the hashes apart.
      SCOPED_TRACE(testing::Message() << std::string(row.kdf, row.kdf + 4).c_str() << " " << row.expected.size());
      // An empty expectation would mean that the reference computation itself gave nothing to
      // compare with.
      ASSERT_FALSE(row.expected.empty());
      DWORD size = 0;
      // The size query comes first, as a caller would do it to size its buffer, and must agree
      // with the length that the real derivation then yields.
      ASSERT_EQ(derive(agreement, row.kdf, row.flags, row.params.get(), nullptr, true, &size), 0u);
      EXPECT_EQ(size, row.expected.size());
      Bytes derived;
      ASSERT_EQ(derive(agreement, row.kdf, row.flags, row.params.get(), &derived), 0u);
      EXPECT_EQ(derived, row.expected);
    }
    ++index;
  }
  // Both agreements are still alive at this point, so their records are not among the blocks
  // counted here.
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// Indexes run from 1 to 255 and the lowest free one is given out. The test fills them all, opens a
// gap at 7, and finally empties the table.
TEST_F(Ecc, AgreementIndexesAreTheSmallestFree) {
  start();
  ASSERT_TRUE(exchangeKey(0, kP256));
  const Bytes xy = point(0, AT_ECDHE_P256);
  Bytes peerXY, z;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", xy, peerXY, z));
  const Bytes peer = peerBlob("ECK1", 32, peerXY);
  // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would not end.
  for (int expected = 1; expected <= 255; ++expected) {
    BYTE got = 0;
    ASSERT_EQ(agree(0, peer, &got), 0u) << expected;
    ASSERT_EQ(got, expected);
  }
  BYTE got = 0xEE;
  Tap::log.clear();
  // The 256th agreement finds no index. The table is checked before the card is asked, so no ECDH
  // is sent and the caller's byte keeps its 0xEE.
  EXPECT_EQ(agree(0, peer, &got), static_cast<DWORD>(SCARD_E_NO_MEMORY));
  EXPECT_EQ(got, 0xEE);
  EXPECT_EQ(ecdhCommands(), 0);
  ASSERT_EQ(destroy(7), 0u);
  // The first call freed the index, so the second one names an agreement that does not exist.
  EXPECT_EQ(destroy(7), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  ASSERT_EQ(agree(0, peer, &got), 0u);
  EXPECT_EQ(got, 7);
  // Every agreement holds the same secret.
  Params hash;
  Bytes a, b;
  // Index 7 was made last and 255 before it, both with the same peer. Equal results show that
  // reusing the gap disturbed no neighbour.
  ASSERT_EQ(derive(7, u"HASH", 0, hash.get(), &a), 0u);
  ASSERT_EQ(derive(255, u"HASH", 0, hash.get(), &b), 0u);
  EXPECT_EQ(a, digest("SHA1", z));
  EXPECT_EQ(b, a);
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(destroy(static_cast<BYTE>(i)), 0u);
  ASSERT_EQ(agree(0, peer, &got), 0u);
  EXPECT_EQ(got, 1);
}

// Each row breaks one rule of a creation, and the log must show that no command that alters the
// card went out before the refusal.
TEST_F(Ecc, CreationRefusals) {
  start();
  ASSERT_EQ(putRecord(0, "refused"), 0u);
  Bytes scalar, xy;
  ASSERT_TRUE(ossl::ecGenerate("P-384", scalar, xy));
  const Bytes good = privateBlob("ECS4", 48, xy, scalar);
  Bytes shortKey = good;
  // Byte 4 is the low byte of the little-endian length. Writing 32 over 48 makes the length
  // contradict the ECS4 magic while the blob keeps its P-384 size.
  shortKey[4] = 32;
  Bytes p521 = good;
  // This turns ECS4 into ECS6, the P-521 magic. Nothing else is changed, so the answer is for an
  // unsupported curve, not for a malformed blob as with the ECX4 made below.
  p521[3] = '6';
  Bytes foreign = good;
  foreign[2] = 'X';
  // In flags, 1 asks for a generation and 2 for an import. nullBlob is kept apart from blob
  // because data() of an empty vector need not be a null pointer.
  struct Row {
    const char* name;
    DWORD flags, keySpec, bits;
    Bytes blob;
    bool nullBlob;
    LONG rc;
  };
  const Row rows[] = {
      {"P-521 signature", 1, AT_ECDSA_P521, 0, {}, true, SCARD_E_UNSUPPORTED_FEATURE},
      {"P-521 exchange", 1, AT_ECDHE_P521, 0, {}, true, SCARD_E_UNSUPPORTED_FEATURE},
      {"P-256 at 384 bits", 1, AT_ECDSA_P256, 384, {}, true, SCARD_E_INVALID_PARAMETER},
      {"P-384 at 256 bits", 1, AT_ECDHE_P384, 256, {}, true, SCARD_E_INVALID_PARAMETER},
      {"ECS4 with cbKey 32", 2, AT_ECDSA_P384, 0, shortKey, false, SCARD_E_INVALID_PARAMETER},
      {"ECS6", 2, AT_ECDSA_P384, 0, p521, false, SCARD_E_UNSUPPORTED_FEATURE},
      {"another magic", 2, AT_ECDSA_P384, 0, foreign, false, SCARD_E_INVALID_PARAMETER},
      {"no blob", 2, AT_ECDSA_P256, 0, {}, true, SCARD_E_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    Bytes blob = row.blob;
    EXPECT_EQ(CardCreateContainerEx(card, 0, row.flags, row.keySpec, row.bits, row.nullBlob ? nullptr : blob.data(),
                                    ROLE_USER),
              static_cast<DWORD>(row.rc));
    EXPECT_EQ(changingCommands(), 0);
  }
  // Without a login nothing is made.
  ASSERT_EQ(CardDeauthenticate(card, const_cast<LPWSTR>(u"user"), 0), 0u);
  Tap::log.clear();
  EXPECT_EQ(generate(0, AT_ECDSA_P256), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  Bytes blob = good;
  EXPECT_EQ(import(0, blob), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(changingCommands(), 0);
  Bytes exchange, signature;
  // The record written at the start is still there, but none of the refused creations may have
  // attached a key to it.
  EXPECT_EQ(publicKeys(0, &exchange, &signature), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

TEST_F(Ecc, SigningRefusals) {
  start();
  ASSERT_EQ(putRecord(0, "sign"), 0u);
  ASSERT_EQ(generate(0, AT_ECDSA_P256), 0u);
  Bytes rs;
  Tap::log.clear();
  // Only CRYPT_NOHASHOID, the size query and the padding-info flag may be set.
  EXPECT_EQ(sign(0, AT_ECDSA_P256, ossl::random(32), &rs, CRYPT_TYPE2_FORMAT),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(sign(0, AT_ECDSA_P256, ossl::random(32), &rs, 0x8), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(sign(0, AT_ECDSA_P256, ossl::random(32), &rs, CRYPT_NOHASHOID | CARD_PADDING_INFO_PRESENT), 0u);
  EXPECT_EQ(rs.size(), 64u);
  // The container has no P-384 or exchange key.
  EXPECT_EQ(sign(0, AT_ECDHE_P256, ossl::random(32), &rs), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  EXPECT_EQ(sign(1, AT_ECDSA_P256, ossl::random(32), &rs), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  // A P-384 specification finds the P-256 key of the kind and signs with its curve.
  ASSERT_EQ(sign(0, AT_ECDSA_P384, ossl::random(48), &rs), 0u);
  // 64 bytes are two P-256 coordinates; a signature sized by the requested P-384 would have 96.
  EXPECT_EQ(rs.size(), 64u);
  ASSERT_EQ(CardDeauthenticate(card, const_cast<LPWSTR>(u"user"), 0), 0u);
  Tap::log.clear();
  EXPECT_EQ(sign(0, AT_ECDSA_P256, ossl::random(32), &rs), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  // The missing login has to be noticed before the card is asked to sign. The log was cleared just
  // above because earlier calls in this test did sign.
  EXPECT_EQ(ecdsaCommands(), 0);
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// The bad peer blobs and unsuitable containers must be turned down by the module itself, without
// an ECDH being sent and without touching the caller's index.
TEST_F(Ecc, AgreementRefusals) {
  start();
  ASSERT_TRUE(exchangeKey(0, kP256));
  ASSERT_TRUE(exchangeKey(1, kP256));
  // Container 1 now holds a key of each kind. An agreement there is refused although its exchange
  // key matches the peer's curve.
  ASSERT_EQ(generate(1, AT_ECDSA_P256), 0u);
  const Bytes xy = point(0, AT_ECDHE_P256);
  Bytes peerXY, z;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", xy, peerXY, z));
  Bytes offCurve = peerXY;
  // For a given X the curve has just the two values y and p - y, so flipping the last bit of Y
  // takes the point off it while all lengths stay right.
  offCurve.back() ^= 0x01;
  Bytes p384Scalar, p384XY;
  ASSERT_TRUE(ossl::ecGenerate("P-384", p384Scalar, p384XY));
  const Bytes good = peerBlob("ECK1", 32, peerXY);
  struct Row {
    const char* name;
    int index;
    Bytes blob;
    DWORD length;  // 0xFFFFFFFF: the blob's
    LONG rc;
  };
  // The lengths are chosen to leave one fault per row. The cbKey 48 row pads the 64-byte point
  // with 32 zeros to the 96 bytes that length calls for, so just magic and length disagree. A full
  // P-256 blob has 72 bytes, so 71 is one short, and 7 does not even cover the header.
  const Row rows[] = {
      {"ECK5", 0, peerBlob("ECK5", 66, Bytes(132, 1)), 0xFFFFFFFF, SCARD_E_UNSUPPORTED_FEATURE},
      {"ECS1", 0, peerBlob("ECS1", 32, peerXY), 0xFFFFFFFF, SCARD_E_INVALID_PARAMETER},
      {"ECK2", 0, peerBlob("ECK2", 32, peerXY), 0xFFFFFFFF, SCARD_E_INVALID_PARAMETER},
      {"cbKey 48 on ECK1", 0, peerBlob("ECK1", 48, cat({peerXY, Bytes(32, 0)})), 0xFFFFFFFF, SCARD_E_INVALID_PARAMETER},
      {"dwPublicKey 8 + 2L - 1", 0, good, 8 + 64 - 1, SCARD_E_INVALID_PARAMETER},
      {"dwPublicKey 7", 0, good, 7, SCARD_E_INVALID_PARAMETER},
      {"off the curve", 0, peerBlob("ECK1", 32, offCurve), 0xFFFFFFFF, SCARD_E_INVALID_PARAMETER},
      {"P-384 peer on P-256", 0, peerBlob("ECK3", 48, p384XY), 0xFFFFFFFF, SCARD_E_INVALID_PARAMETER},
      {"container with a signature key", 1, good, 0xFFFFFFFF, SCARD_E_INVALID_PARAMETER},
      {"container without keys", 5, good, 0xFFFFFFFF, SCARD_E_NO_KEY_CONTAINER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    BYTE got = 0xEE;
    EXPECT_EQ(agree(row.index, row.blob, &got, row.length), static_cast<DWORD>(row.rc));
    EXPECT_EQ(got, 0xEE);
    // This includes the point off the curve: the module checks it before anything reaches the
    // card's private key.
    EXPECT_EQ(ecdhCommands(), 0);
  }
  // The record's own rules.
  Bytes blob = good;
  CARD_DH_AGREEMENT_INFO info{};
  info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  info.dwPublicKey = static_cast<DWORD>(blob.size());
  info.pbPublicKey = blob.data();
  // Flags and version are put back after their own check, so each refusal has a single cause.
  info.dwFlags = 1;
  EXPECT_EQ(CardConstructDHAgreement(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  info.dwFlags = 0;
  info.dwVersion = 1;
  EXPECT_EQ(CardConstructDHAgreement(card, &info), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
  info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  info.pbPublicKey = nullptr;
  EXPECT_EQ(CardConstructDHAgreement(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CardConstructDHAgreement(card, nullptr), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CardConstructDHAgreement(nullptr, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));

  // An agreement, then the login goes: no new one, no derivation, no destruction; a size query still.
  BYTE agreement = 0;
  ASSERT_EQ(agree(0, good, &agreement), 0u);
  ASSERT_EQ(CardDeauthenticate(card, const_cast<LPWSTR>(u"user"), 0), 0u);
  Tap::log.clear();
  EXPECT_EQ(agree(0, good, nullptr), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(ecdhCommands(), 0);
  Params none;
  DWORD size = 0;
  EXPECT_EQ(derive(agreement, u"HASH", 0, none.get(), nullptr, true, &size), 0u);
  // A size query touches no secret, which is why it works without a login. 20 is the length of
  // SHA-1, the hash used when the list names none.
  EXPECT_EQ(size, 20u);
  Bytes derived;
  EXPECT_EQ(derive(agreement, u"HASH", 0, none.get(), &derived), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(destroy(agreement), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_EQ(login(), 0u);
  // The agreement has outlived both the logout and the refused destruction, and after the new
  // login it still yields the same secret.
  EXPECT_EQ(derive(agreement, u"HASH", 0, none.get(), &derived), 0u);
  EXPECT_EQ(derived, digest("SHA1", z));
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// Derivation errors fall into two groups: a malformed request gives SCARD_E_INVALID_PARAMETER,
// while SP800_56A_CONCAT and an unknown hash name give SCARD_F_INTERNAL_ERROR. Callers can tell
// them apart, so the codes must not be merged.
TEST_F(Ecc, DerivationRefusals) {
  start();
  ASSERT_TRUE(exchangeKey(0, kP256));
  BYTE agreement = 0;
  Bytes z;
  ASSERT_TRUE(agreeWithPeer(0, kP256, &agreement, &z));
  Params none;
  Params badType;
  badType.add(7, {1});
  Params badHash;
  badHash.add(KDF_HASH_ALGORITHM, utf16("SHA3"));
  Params noKey;
  Params tlsNoSeed;
  tlsNoSeed.add(KDF_TLS_PRF_LABEL, {'x'});
  Params withKey;
  withKey.add(KDF_HMAC_KEY, {1, 2, 3});
  struct Row {
    const char* name;
    const char16_t* kdf;
    DWORD flags;
    Params* params;
    BYTE index;
    LONG rc;
  };
  // Flag 1 belongs to HMAC alone and excludes a key in the list, since the secret is then the key.
  // One agreement exists, so agreement + 1 names none.
  const Row rows[] = {
      {"HASH with flags 1", u"HASH", 1, &none, agreement, SCARD_E_INVALID_PARAMETER},
      {"TLS_PRF with flags 1", u"TLS_PRF", 1, &none, agreement, SCARD_E_INVALID_PARAMETER},
      {"HMAC with flags 2", u"HMAC", 2, &withKey, agreement, SCARD_E_INVALID_PARAMETER},
      {"an unknown name", u"HASH2", 0, &none, agreement, SCARD_E_INVALID_PARAMETER},
      {"a name in lower case", u"hash", 0, &none, agreement, SCARD_E_INVALID_PARAMETER},
      {"a buffer of type 7", u"HASH", 0, &badType, agreement, SCARD_E_INVALID_PARAMETER},
      {"no agreement of the index", u"HASH", 0, &none, static_cast<BYTE>(agreement + 1), SCARD_E_INVALID_PARAMETER},
      {"index 0", u"HASH", 0, &none, 0, SCARD_E_INVALID_PARAMETER},
      {"SP800_56A_CONCAT", u"SP800_56A_CONCAT", 0, &none, agreement, SCARD_F_INTERNAL_ERROR},
      {"HMAC without a key", u"HMAC", 0, &noKey, agreement, SCARD_E_INVALID_PARAMETER},
      {"HMAC with the secret and a key", u"HMAC", 1, &withKey, agreement, SCARD_E_INVALID_PARAMETER},
      {"TLS_PRF without a seed", u"TLS_PRF", 0, &tlsNoSeed, agreement, SCARD_E_INVALID_PARAMETER},
      {"an unknown hash", u"HASH", 0, &badHash, agreement, SCARD_F_INTERNAL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out;
    EXPECT_EQ(derive(row.index, row.kdf, row.flags, row.params->get(), &out), static_cast<DWORD>(row.rc));
    EXPECT_TRUE(out.empty());
  }
  // From here the record is filled by hand, to pass shapes of the list that the rows above do not
  // cover. It is repaired step by step, each call failing on the one thing still wrong.
  CARD_DERIVE_KEY info{};
  info.dwVersion = CARD_DERIVE_KEY_VERSION;
  info.pwszKDF = const_cast<LPWSTR>(u"HASH");
  info.bSecretAgreementIndex = agreement;
  EXPECT_EQ(CardDeriveKey(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));  // no list
  BCryptBufferDesc list{1, 0, nullptr};
  info.pParameterList = &list;
  EXPECT_EQ(CardDeriveKey(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));  // version 1
  list = {0, 2, nullptr};
  EXPECT_EQ(CardDeriveKey(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));  // buffers missing
  BCryptBuffer empty{4, KDF_SECRET_APPEND, nullptr};
  list = {0, 1, &empty};
  EXPECT_EQ(CardDeriveKey(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));  // data missing
  // An empty list of version 0 is valid, so the missing name is what the next call is refused for.
  list = {0, 0, nullptr};
  info.pwszKDF = nullptr;
  EXPECT_EQ(CardDeriveKey(card, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  info.pwszKDF = const_cast<LPWSTR>(u"HASH");
  info.dwVersion = CARD_DERIVE_KEY_VERSION_TWO;
  EXPECT_EQ(CardDeriveKey(card, &info), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
  info.dwVersion = CARD_DERIVE_KEY_VERSION;
  // The same record with everything repaired succeeds, which shows that the refusals above came
  // from the fields under test.
  EXPECT_EQ(CardDeriveKey(card, &info), 0u);
  ASSERT_NE(info.pbDerivedKey, nullptr);
  // The derived key is a host block that now belongs to the caller; without this call the count at
  // the end of the test would not be zero.
  mdFreeBlock(info.pbDerivedKey);
  EXPECT_EQ(CardDeriveKey(nullptr, &info), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CardDeriveKey(card, nullptr), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  // The agreement exists, so the nonzero flags are the cause of this refusal.
  EXPECT_EQ(CardDestroyDHAgreement(card, agreement, 1), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CardDestroyDHAgreement(nullptr, agreement, 0), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// An unterminated "SHA1" of 8 bytes names SHA-1, and the caller's list stays as it was.
TEST_F(Ecc, AnUnterminatedHashNameServesAndIsNotRewritten) {
  start();
  ASSERT_TRUE(exchangeKey(0, kP384));
  BYTE agreement = 0;
  Bytes z;
  ASSERT_TRUE(agreeWithPeer(0, kP384, &agreement, &z));
  Params params;
  // Passing false leaves off the terminator: four characters of two bytes are 8 bytes. The reader
  // has to stop at the buffer's length, since looking for a zero would run past its end.
  params.add(KDF_HASH_ALGORITHM, utf16("SHA1", false));
  BCryptBufferDesc* list = params.get();
  Bytes derived;
  ASSERT_EQ(derive(agreement, u"HASH", 0, list, &derived), 0u);
  EXPECT_EQ(derived, digest("SHA1", z));
  // A length of 10 here would mean that room for a terminator had been added in the caller's own
  // list.
  EXPECT_EQ(list->pBuffers[0].cbBuffer, 8u);
  EXPECT_EQ(params.items[0].second, utf16("SHA1", false));
}

// Outside the certification host a derivation after missing indexes 3 and 95 works as ever.
TEST_F(Ecc, MissingIndexesMoveNothingOutsideTheCertificationHost) {
  start();
  // The test holds for an ordinary host process alone, so that condition is checked before
  // anything is derived.
  ASSERT_FALSE(cmIsCmckHost());
  ASSERT_TRUE(exchangeKey(0, kP256));
  BYTE agreement = 0;
  Bytes z;
  ASSERT_TRUE(agreeWithPeer(0, kP256, &agreement, &z));
  // The next calls rest on this: 1 is the sole agreement, so 3 and 95 name none.
  ASSERT_EQ(agreement, 1);
  Params none;
  Bytes out;
  EXPECT_EQ(derive(3, u"HASH", 0, none.get(), &out), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(derive(95, u"HASH", 0, none.get(), &out), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(derive(1, u"HASH", 0, none.get(), &out), 0u);
  EXPECT_EQ(out, digest("SHA1", z));
}

// A failed ECDH leaves no agreement behind and its index free.
TEST_F(Ecc, AFailedAgreementKeepsNoRecord) {
  start();
  ASSERT_TRUE(exchangeKey(0, kP256));
  const Bytes xy = point(0, AT_ECDHE_P256);
  Bytes peerXY, z;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", xy, peerXY, z));
  // The first command starting with these header bytes is answered 6F00 and the card stays in
  // place. The fault is used up by that, so the second agreement goes through without clearing
  // Tap::faults.
  Tap::faults.push_back({{0x80, 0x0C, 0x14}, 1, 0x6F00, false});
  BYTE got = 0xEE;
  EXPECT_NE(agree(0, peerBlob("ECK1", 32, peerXY), &got), 0u);
  EXPECT_EQ(got, 0xEE);
  // The token's own table is searched, because the error returned to the caller would not reveal a
  // record left behind.
  EXPECT_EQ(dhAgreementFind(&token->dhAgreements, 1), nullptr);
  ASSERT_EQ(agree(0, peerBlob("ECK1", 32, peerXY), &got), 0u);
  EXPECT_EQ(got, 1);
  // One ECDH that failed and one that worked: the refused attempt did reach the card, unlike the
  // refusals in the tests above.
  EXPECT_EQ(ecdhCommands(), 2);
}

}  // namespace

namespace {
using namespace ecctest;

class EccLimits : public EccCard {};

// The token's EC key sizes decide which curves a container may take; a refused size sends nothing that
// changes the card.
TEST_F(EccLimits, TheTokensEcSizesDecide) {
  // Each row opens a card with its own options; p256 and p384 say which curves that card should
  // then accept.
  struct Row {
    const char* name;
    std::vector<std::string> options;
    bool p256, p384;
  };
  const Row rows[] = {
      {"both curves", {}, true, true},
      {"P-256 only", {"--get-data", "35=04020020050100"}, true, false},
      {"no EC", {"--get-data", "35=050100"}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open("f5", true, row.options);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(login(), 0u);
    ASSERT_EQ(putRecord(0, "limits"), 0u);
    Bytes d, xy;
    ASSERT_TRUE(ossl::ecGenerate("P-384", d, xy));
    const DWORD refused = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
    Tap::log.clear();
    // All three requests are made before any is judged, so that the command count below covers
    // them together. The import carries a P-384 key and so follows the p384 column.
    const DWORD p256 = generate(0, AT_ECDHE_P256);
    const DWORD p384 = generate(0, AT_ECDSA_P384, 384);
    const DWORD imported = import(0, privateBlob("ECS4", 48, xy, d));
    EXPECT_EQ(p256, row.p256 ? 0u : refused);
    EXPECT_EQ(p384, row.p384 ? 0u : refused);
    EXPECT_EQ(imported, row.p384 ? 0u : refused);
    // A row that allows a curve changes the card by its successful creation, so a count of zero
    // can be asked of the row without curves alone.
    if (!row.p256 && !row.p384) {
      EXPECT_EQ(changingCommands(), 0);
    }
    close();
  }
}

class EccMemory : public EccCard {};

// The host's allocator refusing the signature's or the derived key's block: ERROR_OUTOFMEMORY, nothing
// handed out, and the next call works.
TEST_F(EccMemory, RefusedHostBlocks) {
  open("f5");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  ASSERT_EQ(putRecord(0, "memory"), 0u);
  ASSERT_EQ(generate(0, AT_ECDSA_P384), 0u);
  ASSERT_TRUE(exchangeKey(1, kP256));
  BYTE agreement = 0;
  Bytes z;
  ASSERT_TRUE(agreeWithPeer(1, kP256, &agreement, &z));
  const DWORD noMemory = static_cast<DWORD>(ERROR_OUTOFMEMORY);

  Bytes rs;
  // Makes the next host allocation fail, and 0 further down switches that off. It is armed after
  // all keys and the agreement are made, so that the signature's block is the one refused.
  mdAllocFailAt(1);
  EXPECT_EQ(sign(0, AT_ECDSA_P384, ossl::random(48), &rs), noMemory);
  EXPECT_TRUE(rs.empty());
  // A failed call must also have returned whatever it had taken from the host before the refusal.
  EXPECT_EQ(mdAllocOutstanding(), 0);
  mdAllocFailAt(0);
  EXPECT_EQ(sign(0, AT_ECDSA_P384, ossl::random(48), &rs), 0u);
  EXPECT_EQ(rs.size(), 96u);

  Params params;
  params.add(KDF_TLS_PRF_LABEL, {'l'}).add(KDF_TLS_PRF_SEED, {1, 2, 3});
  Bytes derived;
  mdAllocFailAt(1);
  EXPECT_EQ(derive(agreement, u"TLS_PRF", 0, params.get(), &derived), noMemory);
  EXPECT_TRUE(derived.empty());
  EXPECT_EQ(mdAllocOutstanding(), 0);
  mdAllocFailAt(0);
  // The agreement is unharmed by the failed derivation: the same parameters now give the expected
  // bytes.
  ASSERT_EQ(derive(agreement, u"TLS_PRF", 0, params.get(), &derived), 0u);
  EXPECT_EQ(derived, tls1Prf(z, {'l'}, {1, 2, 3}));
}

}  // namespace

namespace {
using namespace ecctest;

class EccOddCurve : public EccCard {};

// f5-odd's key on a curve the module does not know: signing and agreeing with it fail inside, send no
// ECDSA or ECDH, and leave nothing with the host.
TEST_F(EccOddCurve, AKeyOfAnUnknownCurveIsNotUsed) {
  open("f5-odd");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  Bytes cmap;
  ASSERT_EQ(read("mscp", "cmapfile", &cmap), 0u);
  // The terminator is part of the bytes compared, so a longer name that merely begins with curve
  // does not match.
  const Bytes name = utf16("curve");
  int index = -1;
  // A map record takes 86 bytes and begins with the container's name, so a match at offset 172
  // means index 2. The bound skips an incomplete record at the end.
  for (size_t at = 0; at + 86 <= cmap.size(); at += 86)
    if (std::equal(name.begin(), name.end(), cmap.begin() + static_cast<long>(at))) index = static_cast<int>(at / 86);
  ASSERT_GE(index, 0);
  Bytes scalar, peerXY;
  // The peer is a proper P-256 point, so a refusal cannot be put down to the peer's blob.
  ASSERT_TRUE(ossl::ecGenerate("P-256", scalar, peerXY));
  Tap::log.clear();
  const DWORD internal = static_cast<DWORD>(SCARD_F_INTERNAL_ERROR);
  const DWORD asSignature = sign(index, AT_ECDSA_P256, ossl::random(32), nullptr);
  const DWORD asExchange = sign(index, AT_ECDHE_P256, ossl::random(32), nullptr);
  BYTE agreement = 0xEE;
  const DWORD agreed = agree(index, peerBlob("ECK1", 32, peerXY), &agreement);
  // The key is of one kind; the other finds no key.
  EXPECT_TRUE((asSignature == internal) != (asExchange == internal)) << std::hex << asSignature << " " << asExchange;
  // If the odd key is the exchange key, the agreement fails on its curve. If it is the signature
  // key, the container is refused as one with a signature key, as in AgreementRefusals.
  EXPECT_EQ(agreed, asExchange == internal ? internal : static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(agreement, 0xEE);
  EXPECT_EQ(ecdsaCommands(), 0);
  EXPECT_EQ(ecdhCommands(), 0);
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

}  // namespace
