// RSA containers on the formatted "plain" token in process: generation and import, the public blobs against
// OpenSSL's keys, signatures through the host's pad for every hash with and without DigestInfo and PSS,
// OpenSSL's ciphertexts decrypted, the default container, the refusals of each entry, and the key sizes.
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <set>

#include "format5/format5.h"
#include "minidriver/cm_keyblob.h"
#include "minidriver/cm_pki_codec.h"
#include "pkcs11/policy.h"
#include "pkcs11/schema.h"
#include "platform/facts.h"
#include "rsa_harness.h"

namespace {

using rsatest::Bytes;
using rsatest::PublicKey;
using rsatest::reversed;

// The buffer starts at EVP_MAX_MD_SIZE (64 bytes) and is cut to the length EVP_Digest reports, so
// "SHA1" gives 20 bytes and "SHA256" 32. The name is looked up in OpenSSL's table, so it must be
// one OpenSSL knows.
Bytes digestOf(const char* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr);
  out.resize(n);
  return out;
}

const Bytes kMessage = {'k', 'o', 'v', 'r', 'a', ' ', 'r', 's', 'a'};

// One hash in the two forms a signature check needs: `alg` goes into the host's signing record,
// while `name` both makes the digest in digestOf and tells OpenSSL which DigestInfo to expect. The
// two must name the same hash, or the verification fails for a correct signature.
struct Hash {
  ALG_ID alg;
  const char* name;
  const char16_t* bcrypt;
};
const Hash kHashes[] = {{CALG_MD5, "MD5", u"MD5"},
                        {CALG_SHA1, "SHA1", u"SHA1"},
                        {CALG_SHA_256, "SHA256", u"SHA256"},
                        {CALG_SHA_384, "SHA384", u"SHA384"},
                        {CALG_SHA_512, "SHA512", u"SHA512"}};

// Adds the checks that the tests share to the RSA harness. Both helpers take the key as parsed
// from the container's public blob, so OpenSSL works with what the card published and a wrong blob
// shows up as a failed verification or decryption.
class Rsa : public rsatest::RsaCard {
 protected:
  // The pad mode, the platform facts and the crypto policy are not held in the fixture, so they
  // would outlast a test. Resetting them here also covers a test that an ASSERT ended early, for
  // instance KeySizes while "RSA<2048" is in force. The harness closes down after that, already
  // under the defaults.
  void TearDown() override {
    mdPadSetMode(MD_PAD_REAL);
    win::setFacts(win::Facts{});
    policyParse("");
    RsaCard::TearDown();
  }

  // Every hash with its DigestInfo, the digest without one, PSS with SHA-256 (salt 32) and SHA-384 (salt 0):
  // each signature verifies with OpenSSL against the container's public blob.
  void signaturesVerify(int index, DWORD keySpec, const PublicKey& key) {
    // The default flags leave the DigestInfo to the host's pad, which picks it by `hash`. The
    // digest length changes with each round, from 16 bytes for MD5 to 64 for SHA512, but the
    // signature stays as long as the modulus.
    for (const Hash& h : kHashes) {
      SignRequest r;
      r.keySpec = keySpec;
      r.hash = h.alg;
      Bytes digest = digestOf(h.name, kMessage), sig;
      ASSERT_EQ(sign(index, r, digest, &sig), 0u) << h.name;
      EXPECT_EQ(sig.size(), key.n.size());
      EXPECT_TRUE(ossl::rsaVerifyPkcs1(key.n, key.e, h.name, digest, sig)) << h.name;
    }
    SignRequest raw;
    raw.keySpec = keySpec;
    // With this flag the pad puts the 32 digest bytes directly behind the PKCS#1 separator, with
    // no DigestInfo. The verification has to be told so too, as one that expects the SHA-256
    // prefix would reject this signature.
    raw.flags = CRYPT_NOHASHOID;
    const Bytes digest = digestOf("SHA256", kMessage);
    Bytes sig;
    ASSERT_EQ(sign(index, raw, digest, &sig), 0u);
    EXPECT_TRUE(ossl::rsaVerifyPkcs1(key.n, key.e, "", digest, sig));
    for (const auto& [hash, md, salt] : {std::tuple{u"SHA256", "SHA256", 32u}, std::tuple{u"SHA384", "SHA384", 0u}}) {
      // The request only points at this structure, so it must live until sign returns. The salt
      // length given here has to reach the pad unchanged, because the verification below demands
      // exactly the same length, 32 or 0.
      BCRYPT_PSS_PADDING_INFO pss{reinterpret_cast<LPCWSTR>(hash), salt};
      SignRequest r;
      r.keySpec = keySpec;
      // The flag says that the padding pointer and type in the record are to be used. Without it
      // the request would be an ordinary PKCS#1 one, which is why the pad's own note of its last
      // call is checked as well as the signature.
      r.flags = CARD_PADDING_INFO_PRESENT;
      r.padding = &pss;
      r.paddingType = CARD_PADDING_PSS;
      const Bytes d = digestOf(md, kMessage);
      ASSERT_EQ(sign(index, r, d, &sig), 0u) << md;
      EXPECT_TRUE(mdPadLast()->pss);
      EXPECT_TRUE(ossl::rsaVerifyPss(key.n, key.e, md, d, sig, static_cast<int>(salt))) << md;
    }
  }

  // OpenSSL's PKCS#1 ciphertext with padding 2 and 1 and a version-1 record, a raw ciphertext.
  void ciphertextsDecrypt(int index, const PublicKey& key) {
    // The length of 24 matters further down: the last 25 bytes of the raw block are the 00
    // separator and this message.
    const Bytes message = ossl::random(24);
    const Bytes cipher = ossl::rsaEncryptPkcs1(key.n, key.e, message);
    ASSERT_EQ(cipher.size(), key.n.size());
    Bytes plain;
    ASSERT_EQ(decrypt(index, cipher, 2, CARD_PADDING_PKCS1, &plain), 0u);
    EXPECT_EQ(plain, message);
    // Two ways to ask for the bare RSA result: version 2 with CARD_PADDING_NONE, and version 1,
    // where the padding type plays no part. Both hand back the whole encoded block, 00 02, nonzero
    // filler, 00 and the message, so a 1024-bit key gives 128 bytes here and not 24.
    for (const auto& [version, padding] : {std::pair{2u, DWORD(CARD_PADDING_NONE)}, std::pair{1u, DWORD(0)}}) {
      ASSERT_EQ(decrypt(index, cipher, version, padding, &plain), 0u);
      ASSERT_EQ(plain.size(), key.n.size());
      EXPECT_EQ(plain[0], 0x00);
      EXPECT_EQ(plain[1], 0x02);
      Bytes tail = {0x00};
      tail.insert(tail.end(), message.begin(), message.end());
      EXPECT_EQ(Bytes(plain.end() - 25, plain.end()), tail);
    }
    // A block without any padding structure. The first byte of 01 keeps its value below the
    // modulus, whose top bit is set, so the public operation followed by the card's private one
    // returns exactly these bytes. As it is not 00, a result that had lost or gained a leading
    // byte would show.
    Bytes m = ossl::random(key.n.size());
    m[0] = 0x01;
    ASSERT_EQ(decrypt(index, ossl::rsaPublic(key.n, key.e, m), 1, 0, &plain), 0u);
    EXPECT_EQ(plain, m);
  }
};

// One container creation and what it should give. `keySpec` and `kind` are separate because an
// import goes by the algorithm in the blob: AT_SIGNATURE with a CALG_RSA_KEYX blob gives an
// exchange key (kind 0), and dwKeySpec 0 with CALG_RSA_SIGN a signature key (kind 1). For a
// generation the keySpec decides.
struct CreateRow {
  const char* name;
  DWORD flags;
  DWORD keySpec;  // given to the entry
  int bits;
  uint32_t algId;  // import: the blob's; generation: none
  uint32_t e;
  int kind;  // the kind the container gets
};

TEST_F(Rsa, RoundTrip) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  const CreateRow rows[] = {
      {"generation 1024 exchange", CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024, 0, 65537, 0},
      {"generation 2048 signature", CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 2048, 0, 65537, 1},
      {"import 1024 dwKeySpec 0 CALG_RSA_SIGN", CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 1024, CALG_RSA_SIGN, 65537, 1},
      {"import 2048 CALG_RSA_KEYX", CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE, 2048, CALG_RSA_KEYX, 65537, 0},
      {"import 1024 e = 3", CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 1024, CALG_RSA_KEYX, 3, 0},
  };
  // Each row gets an index of its own, so the keys of earlier rows stay on the card and a lookup
  // that ignored the index would find the wrong one.
  int index = 0;
  for (const CreateRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The map record comes before the key: the new key takes its container name from it, as the
    // name check below shows.
    putRecord(index, guidOf(index));
    ASSERT_FALSE(HasFatalFailure());
    ossl::RsaKey k;
    Bytes blob;
    if (row.flags == CARD_CREATE_CONTAINER_KEY_IMPORT) {
      k = ossl::rsaGenerate(row.bits, row.e);
      blob = ossl::rsaPrivateKeyBlob(k, row.algId);
      // The size argument is 0 since an import takes the size from the blob. create also checks
      // that the caller's blob comes back unchanged.
      ASSERT_EQ(create(index, row.flags, row.keySpec, 0, &blob), 0u);
    } else {
      ASSERT_EQ(create(index, row.flags, row.keySpec, static_cast<DWORD>(row.bits)), 0u);
    }
    Bytes kx, sig;
    ASSERT_EQ(blobs(index, &kx, &sig), 0u);
    const Bytes& mine = row.kind == 0 ? kx : sig;
    // The index was empty before this row, so a blob of the other kind would mean that the key was
    // filed under the wrong kind or under both.
    EXPECT_TRUE((row.kind == 0 ? sig : kx).empty());
    PublicKey key;
    ASSERT_TRUE(rsatest::parsePublicBlob(mine, &key));
    EXPECT_EQ(key.algId, row.kind == 1 ? uint32_t(CALG_RSA_SIGN) : uint32_t(CALG_RSA_KEYX));
    EXPECT_EQ(key.bits, static_cast<uint32_t>(row.bits));
    // A PUBLICKEYBLOB is an 8-byte header, 12 bytes of RSA fields and the modulus: 148 bytes for
    // 1024 bits and 276 for 2048.
    EXPECT_EQ(mine.size(), 20u + static_cast<size_t>(row.bits) / 8);
    if (row.flags == CARD_CREATE_CONTAINER_KEY_IMPORT) {
      // For an import the whole blob can be compared with one built from OpenSSL's key, which also
      // covers the exponent 3 of the last row. A generated key is not known beforehand, so only
      // its exponent is checked.
      EXPECT_EQ(mine, ossl::rsaPublicKeyBlob(k.n, k.e, key.algId));
    } else {
      EXPECT_EQ(key.e, 65537u);
    }
    // The key carries the container's name and an identifier of the module's form.
    PkcsObject* object = nullptr;
    ASSERT_EQ(cmFindContainerKey(token, index, row.kind, &object), 0);
    uint8_t name[256];
    int32_t length = 0;
    ASSERT_EQ(cmReadContainerName(object, name, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), static_cast<size_t>(length)), guidOf(index));
    // The identifier comes in a block allocated for the caller. The check on it is an EXPECT,
    // which goes on after a failure, so toolFree below is still reached.
    uint8_t* id = nullptr;
    int32_t idLength = 0;
    ASSERT_EQ(cmReadObjectIdAlloc(object, &id, &idLength), 0);
    EXPECT_TRUE(cmIsKeyIdText(id, static_cast<size_t>(idLength)));
    toolFree(id);

    signaturesVerify(index, row.kind == 0 ? AT_KEYEXCHANGE : AT_SIGNATURE, key);
    // Decryption is tried for exchange keys alone; a signature key is refused there, as
    // SigningAndDecryptionRefusals shows.
    if (row.kind == 0) ciphertextsDecrypt(index, key);
    ++index;
  }
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

TEST_F(Rsa, TheSameIndexAndKindAgainReplacesTheKey) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  // Kind 1 is the signature key. It is read before the import so that the replacement can be told
  // from the old key by its modulus.
  const PublicKey first = publicKey(0, 1);
  std::vector<PkcsObject*> before;
  // The count is taken with both kinds in place. The import over the signature key must leave it
  // as it is: one more would be the old key left behind without a map entry, one less would mean
  // that the exchange key went too.
  ASSERT_EQ(cmListKeyContainers(token, &before), 0);
  const ossl::RsaKey k = ossl::rsaGenerate(1024);
  const Bytes blob = ossl::rsaPrivateKeyBlob(k, CALG_RSA_SIGN);
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 0, &blob), 0u);
  const PublicKey second = publicKey(0, 1);
  EXPECT_NE(first.n, second.n);
  EXPECT_EQ(second.n, k.n);
  std::vector<PkcsObject*> after;
  ASSERT_EQ(cmListKeyContainers(token, &after), 0);
  EXPECT_EQ(after.size(), before.size()) << "the old key stays";
  // The exchange key is untouched; removing the container takes both.
  EXPECT_FALSE(publicKey(0, 0).n.empty());
  ASSERT_EQ(CardDeleteContainer(card, 0, 0), 0u);
  Bytes kx, sig;
  EXPECT_EQ(blobs(0, &kx, &sig), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  std::vector<PkcsObject*> none;
  ASSERT_EQ(cmListKeyContainers(token, &none), 0);
  // One call removed both kinds, hence two keys fewer than in the earlier list.
  EXPECT_EQ(none.size(), before.size() - 2);
  EXPECT_EQ(CardDeleteContainer(card, 0, 0), 0u) << "an empty index";
  // The last argument is reserved and must be 0. The index is already empty here, so the refusal
  // comes from the argument and not from a missing container.
  EXPECT_EQ(CardDeleteContainer(card, 0, 1), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

TEST_F(Rsa, TheDefaultRecordMakesTheKeyTheTokensDefault) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  // The token's default-containers record (6666/5000/0008) as the card holds it.
  const Bytes before = tokenFile(0x0008);
  // First a record with just the valid flag: the creation must leave the default-containers record
  // byte for byte as it was. The second creation, with the default flag, then has to be what
  // changes it.
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  EXPECT_EQ(tokenFile(0x0008), before) << "a record without the default flag";
  putRecord(1, guidOf(1), CM_CMAP_VALID | CM_CMAP_DEFAULT);
  ASSERT_EQ(create(1, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
  // Default, enrolment and auxiliary container: the new key's id, three times.
  PkcsObject* key = nullptr;
  ASSERT_EQ(cmFindContainerKey(token, 1, 1, &key), 0);
  // The key's id is the low 16 bits of the handle, stored high byte first. `id` holds the high
  // byte here and `low` the other, so a handle ending in 0x1234 gives the record 12 34 12 34 12
  // 34.
  const auto id = static_cast<uint8_t>(key->engineHandle >> 8), low = static_cast<uint8_t>(key->engineHandle);
  EXPECT_EQ(tokenFile(0x0008), (Bytes{id, low, id, low, id, low}));
  const std::string name = guidOf(1);
  uint8_t text[256];
  int32_t length = 0;
  // Reading the name goes the whole way back, from the id in the record to the key and from there
  // to its container name, so it fails if the record names a key that cannot be found.
  ASSERT_EQ(cmReadDefaultContainerName(token, text, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)), name);
}

TEST_F(Rsa, BeforeVistaTheEntryPadsDataWithoutAHashIdentifierItself) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
  const PublicKey key = publicKey(0, 1);
  SignRequest r;
  r.flags = CRYPT_NOHASHOID;
  const Bytes data = digestOf("SHA1", kMessage);
  Bytes byHost, bySelf;
  // The reference signature, made while the facts still say Vista or later, so the host's pad
  // builds the block.
  ASSERT_EQ(sign(0, r, data, &byHost), 0u);
  win::Facts facts;
  facts.vistaOrLater = false;
  win::setFacts(facts);
  // Counted after the first signature, so that any further call of the pad shows as a difference.
  const long pads = mdPadCalls();
  ASSERT_EQ(sign(0, r, data, &bySelf), 0u);
  EXPECT_EQ(mdPadCalls(), pads) << "the host's pad was asked";
  // PKCS#1 v1.5 signatures have no random part: the same key and data give the same bytes.
  // Equality therefore shows that the entry built the very block the host's pad would have built.
  EXPECT_EQ(bySelf, byHost);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(key.n, key.e, "", data, bySelf));
  // With a hash identifier the host pads as before.
  r.flags = 0;
  ASSERT_EQ(sign(0, r, digestOf("SHA256", kMessage), &bySelf), 0u);
  EXPECT_EQ(mdPadCalls(), pads + 1);
}

// The token's key information with hwDecrypt bit 0x1: the card removes PKCS#1 padding itself.
namespace cardunpads {
// The token's operations are a table of plain function pointers, which cannot carry state, so the
// replacement functions keep theirs here: `ops` is the altered copy, `real` the table they pass
// calls on to, and `mechanisms` the order in which decryptions asked for their mechanism.
TokenOps ops;
const TokenOps* real = nullptr;
std::vector<uint32_t> mechanisms;
// The real answer is fetched first and the bit is added only to a successful one for an actual
// key; handle 0 keeps the token's own answer.
uint32_t keyInfo(TokenContext* context, uint32_t handle, KeyInfo* info) {
  const uint32_t rc = real->getKeyInfo(context, handle, info);
  if (rc == 0 && handle != 0) info->hwDecrypt |= 0x1;
  return rc;
}
uint32_t cryptFinal(TokenContext* context, uint32_t handle, uint32_t mechanism, int32_t encrypt, const uint8_t* data,
                    int32_t length, uint8_t* out, int32_t* outLength) {
  // The mechanism is noted before the call goes on unchanged, so an operation that fails is
  // recorded too.
  mechanisms.push_back(mechanism);
  return real->cryptFinal(context, handle, mechanism, encrypt, data, length, out, outLength);
}
}  // namespace cardunpads

TEST_F(Rsa, AKeyWhoseTokenRemovesThePaddingDecryptsThroughMode1) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  const PublicKey key = publicKey(0, 0);
  cardunpads::real = token->ops;
  // The whole table is copied before two entries are replaced, so all other operations go straight
  // to the token's own functions. The key was made and read beforehand, through the untouched
  // table.
  cardunpads::ops = *token->ops;
  cardunpads::ops.getKeyInfo = cardunpads::keyInfo;
  cardunpads::ops.cryptFinal = cardunpads::cryptFinal;
  cardunpads::mechanisms.clear();
  token->ops = &cardunpads::ops;
  const Bytes message = ossl::random(16);
  Bytes plain;
  const DWORD rc = decrypt(0, ossl::rsaEncryptPkcs1(key.n, key.e, message), 2, CARD_PADDING_PKCS1, &plain);
  // Copied at once, because the next decryption adds its own mechanism to the list. The first one
  // must have asked for CKM_RSA_PKCS exactly once, with no raw attempt beside it.
  const std::vector<uint32_t> seen = cardunpads::mechanisms;
  ASSERT_EQ(decrypt(0, ossl::rsaEncryptPkcs1(key.n, key.e, message), 2, CARD_PADDING_NONE, &plain), 0u);
  token->ops = cardunpads::real;
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(seen, std::vector<uint32_t>{CKM_RSA_PKCS});
  EXPECT_EQ(cardunpads::mechanisms.back(), CKM_RSA_X_509) << "no padding stays raw";
  // With the token's own table back, the same request gets its padding removed by the entry, and
  // here the plaintext itself is compared.
  ASSERT_EQ(decrypt(0, ossl::rsaEncryptPkcs1(key.n, key.e, message), 2, CARD_PADDING_PKCS1, &plain), 0u);
  EXPECT_EQ(plain, message) << "unpadded by the entry";
}

TEST_F(Rsa, CreationRefusals) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  const ossl::RsaKey k1024 = ossl::rsaGenerate(1024);
  const Bytes good = ossl::rsaPrivateKeyBlob(k1024, CALG_RSA_KEYX);
  // Nothing is created without a user login.
  EXPECT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 0, &good), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  // Gives a copy of the valid blob with some bytes replaced, so each row is wrong in one field.
  // The offsets used below are 0 for the type, 1 for the version, 4 for the algorithm, 11 for the
  // last character of the "RSA2" magic and 16 for the exponent. Numbers are little-endian: {2, 0,
  // 1, 0} at 16 is 0x00010002, or 65538, an even exponent.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  // A well-formed key, so its size is the one thing to refuse.
  const Bytes big = ossl::rsaPrivateKeyBlob(ossl::rsaGenerate(4096), CALG_RSA_KEYX);
  struct Row {
    const char* name;
    DWORD flags, keySpec, bits;
    Bytes blob;
    bool withBlob;
    DWORD pinId;
    LONG rc;
  };
  const Row rows[] = {
      {"P-521 signature keySpec", 1, AT_ECDSA_P521, 0, {}, false, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
      {"P-521 exchange keySpec", 1, AT_ECDHE_P521, 0, {}, false, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
      {"dwKeySpec 0 generated", 1, 0, 1024, {}, false, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"dwKeySpec 9", 1, 9, 1024, {}, false, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"dwKeySpec 255", 1, 255, 1024, {}, false, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"flags 0", 0, AT_KEYEXCHANGE, 1024, {}, false, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"flags 3", 3, AT_KEYEXCHANGE, 1024, {}, false, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"PIN 2", 1, AT_KEYEXCHANGE, 1024, {}, false, ROLE_ADMIN, SCARD_E_INVALID_PARAMETER},
      {"1536 bits", 1, AT_KEYEXCHANGE, 1536, {}, false, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
      {"512 bits", 1, AT_KEYEXCHANGE, 512, {}, false, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
      {"4096 bits", 1, AT_KEYEXCHANGE, 4096, {}, false, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
      {"import without a blob", 2, 0, 0, {}, false, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"import of bType 6", 2, 0, 0, with(0, {6}), true, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"import of version 1", 2, 0, 0, with(1, {1}), true, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"import of RSA1", 2, 0, 0, with(11, {'1'}), true, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"import with exponent 0", 2, 0, 0, with(16, {0, 0, 0, 0}), true, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"import with an even exponent", 2, 0, 0, with(16, {2, 0, 1, 0}), true, ROLE_USER, SCARD_E_INVALID_PARAMETER},
      {"import of algorithm 0x6602", 2, 0, 0, with(4, {0x02, 0x66}), true, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
      {"import of 4096 bits", 2, 0, 0, big, true, ROLE_USER, SCARD_E_UNSUPPORTED_FEATURE},
  };
  // Taken after the login and the map record, so the rows alone can account for a difference. A
  // refusal that came after a key had been made would show up as one more entry in the second
  // list.
  std::vector<PkcsObject*> before;
  ASSERT_EQ(cmListKeyContainers(token, &before), 0);
  for (const Row& row : rows) {
    Bytes copy = row.blob;
    // The Ex entry is called directly since create has no PIN argument. The null blob is chosen by
    // `withBlob` and not by an empty vector, and the copy lets the check below see whether the
    // entry wrote to the caller's blob.
    const DWORD rc = CardCreateContainerEx(card, 0, row.flags, row.keySpec, row.bits, row.withBlob ? copy.data() : nullptr,
                                           row.pinId);
    EXPECT_EQ(rc, static_cast<DWORD>(row.rc)) << row.name;
    EXPECT_EQ(copy, row.blob) << row.name;
  }
  std::vector<PkcsObject*> after;
  ASSERT_EQ(cmListKeyContainers(token, &after), 0);
  EXPECT_EQ(after.size(), before.size());
  Bytes kx, sig;
  EXPECT_EQ(blobs(0, &kx, &sig), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  EXPECT_EQ(CardCreateContainer(nullptr, 0, 1, AT_KEYEXCHANGE, 1024, nullptr), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  // An exponent refused before anything changed: the old key of that kind stays.
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 0, &good), 0u);
  // An exponent of 4, with the modulus of the key that was just stored. Replacing a key removes
  // the old one, so the exponent has to be judged before that step; otherwise this refusal would
  // cost the container its key.
  const Bytes even = with(16, {4, 0, 0, 0});
  EXPECT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 0, &even), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(publicKey(0, 0).n, k1024.n);
}

TEST_F(Rsa, SigningAndDecryptionRefusals) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  const Bytes digest = digestOf("SHA256", kMessage);
  Bytes sig;
  DWORD size = 0;

  SignRequest r;
  // Asks for the length alone: 1024 bits make 128 bytes. No block is returned and the pad is not
  // called, so a host can size its buffer without a signature taking place.
  r.flags = CARD_BUFFER_SIZE_ONLY;
  const long pads = mdPadCalls();
  ASSERT_EQ(sign(0, r, digest, &sig, &size), 0u);
  EXPECT_EQ(size, 128u);
  EXPECT_TRUE(sig.empty());
  EXPECT_EQ(mdPadCalls(), pads);

  struct SignRow {
    const char* name;
    DWORD keySpec, flags, version;
    ALG_ID hash;
    int padMode;  // MD_PAD_*; -1: no pad callback
    size_t dataLength;
    LONG rc;
  };
  // The rows with a failing or missing pad show that the answer then depends on the hash: 0,
  // 0x10000000 and the hash-class identifiers 0x8004 and 0x800C give an unsupported feature, while
  // 0x2203, of another algorithm class, gives an invalid parameter. The row of 129 bytes is one
  // more than the 1024-bit modulus holds.
  const SignRow signRows[] = {
      {"flags 0x8", AT_SIGNATURE, 0x8, 2, CALG_SHA_256, MD_PAD_REAL, 32, SCARD_E_INVALID_PARAMETER},
      {"flags 0x80000000", AT_SIGNATURE, 0x80000000U, 2, CALG_SHA_256, MD_PAD_REAL, 32, SCARD_E_INVALID_PARAMETER},
      {"version 3", AT_SIGNATURE, 0, 3, CALG_SHA_256, MD_PAD_REAL, 32, static_cast<LONG>(ERROR_REVISION_MISMATCH)},
      {"dwKeySpec 0", 0, 0, 2, CALG_SHA_256, MD_PAD_REAL, 32, SCARD_E_INVALID_PARAMETER},
      {"dwKeySpec 9", 9, 0, 2, CALG_SHA_256, MD_PAD_REAL, 32, SCARD_E_INVALID_PARAMETER},
      {"data longer than the modulus", AT_SIGNATURE, 0, 2, CALG_SHA_256, MD_PAD_REAL, 129, SCARD_F_INTERNAL_ERROR},
      {"pad refused, hash 0", AT_SIGNATURE, 0, 2, 0, MD_PAD_REFUSE, 32, SCARD_E_UNSUPPORTED_FEATURE},
      {"pad refused, hash 0x8004", AT_SIGNATURE, 0, 2, 0x8004, MD_PAD_REFUSE, 20, SCARD_E_UNSUPPORTED_FEATURE},
      {"pad refused, hash 0x10000000", AT_SIGNATURE, 0, 2, 0x10000000, MD_PAD_REFUSE, 32, SCARD_E_UNSUPPORTED_FEATURE},
      {"pad refused, hash 0x2203", AT_SIGNATURE, 0, 2, 0x2203, MD_PAD_REFUSE, 32, SCARD_E_INVALID_PARAMETER},
      {"no pad callback, hash 0x800C", AT_SIGNATURE, 0, 2, CALG_SHA_256, -1, 32, SCARD_E_UNSUPPORTED_FEATURE},
      {"no pad callback, hash 0x2203", AT_SIGNATURE, 0, 2, 0x2203, -1, 32, SCARD_E_INVALID_PARAMETER},
      {"pad without a block", AT_SIGNATURE, 0, 2, CALG_SHA_256, MD_PAD_NO_BLOCK, 32, SCARD_E_INVALID_PARAMETER},
      {"pad one byte short", AT_SIGNATURE, 0, 2, CALG_SHA_256, MD_PAD_SHORT, 32, SCARD_E_INVALID_PARAMETER},
      {"the real pad, an unknown hash", AT_SIGNATURE, 0, 2, 0x8099, MD_PAD_REAL, 32, SCARD_E_UNSUPPORTED_FEATURE},
  };
  // Kept so that each row can start from the real callback, since a row with mode -1 sets the
  // pointer to null.
  const auto pad = card->pfnCspPadData;
  for (const SignRow& row : signRows) {
    SignRequest q;
    q.keySpec = row.keySpec;
    q.flags = row.flags;
    q.version = row.version;
    q.hash = row.hash;
    if (row.padMode < 0) card->pfnCspPadData = nullptr;
    else mdPadSetMode(row.padMode);
    // Compared after the call, which proves that the refusal came before any private-key command.
    // The check on outstanding blocks covers the pad modes that do hand over a block: it has to be
    // freed although the signature is refused.
    const int operations = rsatest::keyOperations();
    EXPECT_EQ(sign(0, q, Bytes(row.dataLength, 0x5A), &sig), static_cast<DWORD>(row.rc)) << row.name;
    card->pfnCspPadData = pad;
    mdPadSetMode(MD_PAD_REAL);
    EXPECT_EQ(mdAllocOutstanding(), 0) << row.name;
    EXPECT_EQ(rsatest::keyOperations(), operations) << row.name << ": a refusal sent a key operation";
  }
  EXPECT_EQ(CardSignData(card, nullptr), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));

  Bytes plain;
  const PublicKey key = publicKey(0, 0);
  const Bytes cipher = ossl::rsaEncryptPkcs1(key.n, key.e, Bytes{1, 2, 3});
  // 127 bytes, one less than the modulus. The calls after it each change one argument of a request
  // that is otherwise good: the key kind, the padding type, the record version and the index.
  // Padding type 0 is refused here under version 2, although a version 1 record with 0 decrypts
  // raw.
  EXPECT_EQ(decrypt(0, Bytes(cipher.begin() + 1, cipher.end()), 2, CARD_PADDING_PKCS1, &plain),
            static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  EXPECT_EQ(decrypt(0, cipher, 2, CARD_PADDING_PKCS1, &plain, AT_SIGNATURE), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(decrypt(0, cipher, 2, CARD_PADDING_OAEP, &plain), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
  EXPECT_EQ(decrypt(0, cipher, 2, CARD_PADDING_PSS, &plain), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(decrypt(0, cipher, 2, 0, &plain), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(decrypt(0, cipher, 3, CARD_PADDING_PKCS1, &plain), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
  EXPECT_EQ(decrypt(1, cipher, 2, CARD_PADDING_PKCS1, &plain), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  // A bigger buffer is fine; the answer is the plaintext's length.
  ASSERT_EQ(decrypt(0, cipher, 2, CARD_PADDING_PKCS1, &plain, AT_KEYEXCHANGE, 300), 0u);
  // The buffer had 300 bytes: the 128 of the ciphertext in little-endian order, followed by zeros.
  // The entry must use the first 128 and then set cbData to 3, which is where the helper cuts the
  // plaintext.
  EXPECT_EQ(plain, (Bytes{1, 2, 3}));
  // A PKCS#1 decryption of a block that is not type 2 fails and leaves the caller's data.
  Bytes notPadded = ossl::random(128);
  notPadded[0] = 0x00;
  notPadded[1] = 0x01;
  // The error code is left open, but the helper compares the whole buffer with its state before
  // the call, so a raw block written back before the padding was checked would be noticed.
  EXPECT_NE(decrypt(0, ossl::rsaPublic(key.n, key.e, notPadded), 2, CARD_PADDING_PKCS1, &plain), 0u);
  CARD_RSA_DECRYPT_INFO nodata{2, 0, AT_KEYEXCHANGE, nullptr, 128, nullptr, CARD_PADDING_PKCS1};
  EXPECT_EQ(CardRSADecrypt(card, &nodata), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));

  // Without the user's login nothing is signed or decrypted.
  reattach();
  // The new context sees the same card and keys but has no login, so the valid requests from above
  // now fail for that reason alone.
  EXPECT_EQ(sign(0, SignRequest{}, digest, &sig), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(decrypt(0, cipher, 2, CARD_PADDING_PKCS1, &plain), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
}

TEST_F(Rsa, KeySizes) {
  // A token state with the limits it should report. An `rsaStep` of 0 means that a single size is
  // allowed, in which case the minimum and the maximum are equal.
  struct State {
    const char* preset;
    std::vector<std::string> options;
    const char* policy;  // the "Disable-Crypto" rules in force
    DWORD rsaMin, rsaMax, rsaStep;
    bool p256, p384;
  };
  // The policy row raises the minimum and leaves the maximum and the step alone. The rows with
  // card options show that RSA and the curves are limited independently: one narrows RSA to 1024
  // bits and keeps both curves, the others drop one or both curves and keep the RSA range.
  const State states[] = {
      {"plain", {}, "", 1024, 2048, 1024, true, true},
      {"plain", {}, "RSA<2048", 2048, 2048, 1024, true, true},
      {"plain", {"--get-data", "17=00"}, "", 1024, 1024, 0, true, true},
      {"plain", {"--get-data", "35=050100"}, "", 1024, 2048, 1024, false, false},
      {"plain", {"--get-data", "35=04020020050100"}, "", 1024, 2048, 1024, true, false},
      {"fips", {}, "", 2048, 2048, 0, true, true},
  };
  for (const State& s : states) {
    SCOPED_TRACE(std::string(s.preset) + (s.options.empty() ? "" : " " + s.options[1]) + " " + s.policy);
    // Set before the card is opened, so the rules hold from the first command on. It also replaces
    // the rule of the state before, which would otherwise carry over.
    policyParse(s.policy);
    openPreset(s.preset, s.options);
    ASSERT_FALSE(HasFatalFailure());
    // Goes through every key specification, 1 to 8, and the value on either side of them, so the
    // line between unsupported (a known kind this token lacks) and invalid (no such kind) is
    // tested at both ends.
    for (DWORD keySpec = 0; keySpec <= 9; ++keySpec) {
      CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
      const DWORD rc = CardQueryKeySizes(card, keySpec, 0, &sizes);
      DWORD want = 0;
      CARD_KEY_SIZES expect{CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
      if (keySpec == 1 || keySpec == 2) {
        // The fields are version, minimum, default, maximum and step, so this entry reports the
        // maximum as its default: 1024, 2048, 2048, 1024 on the plain token.
        expect = {CARD_KEY_SIZES_CURRENT_VERSION, s.rsaMin, s.rsaMax, s.rsaMax, s.rsaStep};
      } else if (keySpec == 3 || keySpec == 6 || keySpec == 4 || keySpec == 7) {
        const bool small = keySpec == 3 || keySpec == 6;
        const DWORD bits = small ? 256 : 384;
        if (small ? s.p256 : s.p384) expect = {CARD_KEY_SIZES_CURRENT_VERSION, bits, bits, bits, 1};
        else want = SCARD_E_UNSUPPORTED_FEATURE;
      } else if (keySpec == 5 || keySpec == 8) {
        want = SCARD_E_UNSUPPORTED_FEATURE;
      } else {
        want = SCARD_E_INVALID_PARAMETER;
      }
      EXPECT_EQ(rc, want) << "keySpec " << keySpec;
      if (want == 0) {
        EXPECT_EQ(std::memcmp(&sizes, &expect, sizeof sizes), 0)
            << "keySpec " << keySpec << ": " << sizes.dwMinimumBitlen << " " << sizes.dwDefaultBitlen << " "
            << sizes.dwMaximumBitlen << " " << sizes.dwIncrementalBitlen;
        // "Key Sizes" answers the same limits with the minimum as the default.
        CARD_KEY_SIZES property{};
        DWORD length = 0;
        ASSERT_EQ(CardGetProperty(card, u"Key Sizes", reinterpret_cast<PBYTE>(&property), sizeof property, &length, keySpec),
                  0u)
            << "keySpec " << keySpec;
        // The one field in which the two answers differ: for RSA on the plain token the property's
        // default is 1024 where the entry above gave 2048. For a curve the minimum, default and
        // maximum are the same, so nothing changes.
        expect.dwDefaultBitlen = expect.dwMinimumBitlen;
        EXPECT_EQ(length, sizeof property);
        EXPECT_EQ(std::memcmp(&property, &expect, sizeof property), 0) << "Key Sizes, keySpec " << keySpec;
      }
    }
    // The version, the flags and the pointer are each refused in turn. The version is put back to
    // 1 before the flags are tried, or the mismatch could hide their refusal.
    CARD_KEY_SIZES sizes{2, 0, 0, 0, 0};
    EXPECT_EQ(CardQueryKeySizes(card, 1, 0, &sizes), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
    sizes.dwVersion = 1;
    EXPECT_EQ(CardQueryKeySizes(card, 1, 1, &sizes), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(CardQueryKeySizes(card, 1, 0, nullptr), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    // Creation follows the same limits.
    ASSERT_EQ(login(), 0u);
    putRecord(0, guidOf(0));
    for (DWORD bits : {1024u, 1536u, 2048u}) {
      // A step of 0 is handled apart because it cannot be a divisor. Otherwise a size must lie in
      // the range and on a step from the minimum: with 1024 to 2048 by 1024, 1536 is off by 512
      // and refused; under "RSA<2048" 1024 and 1536 both fall below the minimum.
      const bool allowed = s.rsaStep == 0 ? bits == s.rsaMin
                                          : bits >= s.rsaMin && bits <= s.rsaMax && (bits - s.rsaMin) % s.rsaStep == 0;
      EXPECT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, bits),
                allowed ? 0u : static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE))
          << bits;
    }
    // The next state opens a fresh copy of its fixture, so the keys made here do not reach it.
    close();
  }
  policyParse("");
}

}  // namespace


namespace {
// On a token with the companion applet a 2048-bit signature key lives there, and that applet pads what it
// signs itself: a PKCS#1 v1.5 block from the host's pad is signed as its T; a PSS block cannot be, and
// nothing is sent for it. The key is made by the token's own import (with the companion's import PIN of
// the "cc" format) and recorded in the map as a creation records it.
TEST_F(Rsa, CompanionKeysSignTheirPkcs1PayloadAndRefusePss) {
  openPreset("cc");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_FALSE(HasFatalFailure());
  const ossl::RsaKey k = ossl::rsaGenerate(2048);
  const std::string importPin = "13572468", name = guidOf(0), id = "0123456789abcdef";
  const uint8_t e[3] = {0x01, 0x00, 0x01};
  AttrTemplate t;
  tmplInit(&t);
  // The template marks the key as a private signature key that can neither decrypt nor unwrap. The
  // class and key type must agree with those given to tmplCheckForClass below, which has to accept
  // the template before the token is asked to create anything.
  for (const auto& [type, value] : {std::pair{CKA_TOKEN, 1u}, {CKA_PRIVATE, 1u}, {CKA_CLASS, CKO_PRIVATE_KEY},
                                    {CKA_KEY_TYPE, CKK_RSA}, {CKA_SIGN, 1u}, {KVCKA_CAPI_KEYSIGNATURE, 1u},
                                    {CKA_DECRYPT, 0u}, {CKA_UNWRAP, 0u}, {CKA_SENSITIVE, 1u}})
    ASSERT_EQ(tmplAddUlong(&t, type, value, nullptr), 0);
  const std::pair<uint32_t, const Bytes*> parts[] = {{CKA_MODULUS, &k.n},       {CKA_PRIVATE_EXPONENT, &k.d},
                                                     {CKA_PRIME_1, &k.p},       {CKA_PRIME_2, &k.q},
                                                     {CKA_EXPONENT_1, &k.dp},   {CKA_EXPONENT_2, &k.dq},
                                                     {CKA_COEFFICIENT, &k.qinv}};
  for (const auto& [type, value] : parts)
    ASSERT_EQ(tmplAddBytesRef(&t, type, value->data(), static_cast<int32_t>(value->size()), nullptr), 0);
  ASSERT_EQ(tmplAddBytesRef(&t, CKA_PUBLIC_EXPONENT, e, 3, nullptr), 0);
  ASSERT_EQ(tmplAddBytesRef(&t, CKA_ID, id.data(), 16, nullptr), 0);
  ASSERT_EQ(tmplAddBytesRef(&t, KVCKA_CAPI_KEY_CONTAINER, name.data(), static_cast<int32_t>(name.size()), nullptr), 0);
  ASSERT_EQ(tmplAddBytesRef(&t, KVCKA_IMPORT_PIN, importPin.data(), static_cast<int32_t>(importPin.size()), nullptr), 0);
  ASSERT_EQ(tmplCheckForClass(&t, CKO_PRIVATE_KEY, CKK_RSA, SCHEMA_MASK_CREATE), 0);
  uint32_t handle = 0;
  // The result is kept and the template freed before the assertion, so a failed creation does not
  // leak it.
  const uint32_t made = token->ops->createObject(&token->context, &t, &handle);
  tmplFree(&t);
  ASSERT_EQ(made, 0u);
  PkcsObject* key = obCreate(token, handle);
  ASSERT_NE(key, nullptr);
  // createObject knows nothing of the container map, so the key is entered here under index 0,
  // kind 1. Without this step the interface would have no key at the index, and the reads and
  // signatures below would fail.
  ASSERT_EQ(cmSetMapKey(token, 0, 1, key), 0);
  // A precondition for the rest: a key on the main applet would sign the PSS block as well, and
  // the refusals below would fail for a reason that has nothing to do with padding.
  ASSERT_TRUE(format5RsaKeyOnSecondApplet(&token->context, handle)) << "not a companion key";

  const PublicKey pub = publicKey(0, 1);
  EXPECT_EQ(pub.n, k.n);
  // The companion applet's import, reads and signatures end the main applet's verification on the card;
  // the token layer takes it up again, so the interface's user stays logged in throughout.
  auto relogin = [&] { EXPECT_TRUE(token->context.userLoggedIn) << "the companion step ended the login"; };
  relogin();
  const Bytes digest = digestOf("SHA256", kMessage);
  Bytes sig;
  ASSERT_EQ(sign(0, SignRequest{}, digest, &sig), 0u);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(k.n, k.e, "SHA256", digest, sig));
  SignRequest raw;
  raw.flags = CRYPT_NOHASHOID;
  relogin();
  ASSERT_EQ(sign(0, raw, digest, &sig), 0u);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(k.n, k.e, "", digest, sig));

  BCRYPT_PSS_PADDING_INFO pss{reinterpret_cast<LPCWSTR>(u"SHA256"), 32};
  SignRequest r;
  r.flags = CARD_PADDING_INFO_PRESENT;
  r.padding = &pss;
  r.paddingType = CARD_PADDING_PSS;
  relogin();
  // The counter takes in the private-key commands of both applets, so it would also catch a PSS
  // block sent to the wrong one.
  const int operations = rsatest::keyOperations();
  EXPECT_EQ(sign(0, r, digest, &sig), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
  EXPECT_EQ(rsatest::keyOperations(), operations) << "a PSS block went to the card";

  // Blocks of a host pad that are not exactly PKCS#1 v1.5 type 1 are refused the same way.
  const auto pad = card->pfnCspPadData;
  for (const int shape : {0, 1, 2}) {
    SCOPED_TRACE(shape);
    // A lambda can be stored in the callback pointer only if it captures nothing, so the shape
    // reaches it through a static, set anew in each round.
    static int g_shape;
    g_shape = shape;
    card->pfnCspPadData = [](PCARD_SIGNING_INFO, DWORD width, DWORD* length, PBYTE* padded) -> DWORD {
      // Big-endian: 00 01, 7 FF (shape 0) or 00 02 and random bytes (1) or 00 01 FF.. without the 00 (2).
      Bytes block(width, 0xFF);
      // Shape 0 has FF in bytes 2 to 8 and the 00 at 9: seven filler bytes where type 1 needs at
      // least eight. Shape 1 has block type 02 with its 00 at byte 20. Shape 2 is FF to the end,
      // so no separator marks where the payload starts.
      block[0] = 0x00;
      block[1] = g_shape == 1 ? 0x02 : 0x01;
      if (g_shape == 0) block[9] = 0x00;
      if (g_shape == 1) block[20] = 0x00;
      *padded = static_cast<PBYTE>(mdHostAlloc(width));
      // The block is built big-endian for easy reading and handed over reversed, as the host's pad
      // returns it least significant byte first.
      for (DWORD i = 0; i < width; ++i) (*padded)[i] = block[width - 1 - i];
      *length = width;
      return 0;
    };
    relogin();
    const int before = rsatest::keyOperations();
    // The entry received a block from the pad but must still free it when refusing; the count of
    // outstanding blocks at the end of the test checks all three rounds.
    EXPECT_EQ(sign(0, SignRequest{}, digest, &sig), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_EQ(rsatest::keyOperations(), before);
  }
  card->pfnCspPadData = pad;
  EXPECT_EQ(mdAllocOutstanding(), 0);
}
}  // namespace

namespace {
// A 2048-bit signature key generated through the interface on a companion token goes to the companion
// applet; it signs without a new login, and the user stays logged in for the main applet's entries.
TEST_F(Rsa, CompanionKeyGeneratedThroughTheInterfaceSignsAndKeepsTheLogin) {
  openPreset("cc");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  // Both map records are written before the first key is made, so nothing but the companion's own
  // steps lies between the login and the second creation.
  putRecord(0, guidOf(0));
  putRecord(1, guidOf(1));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 2048), 0u);
  EXPECT_TRUE(token->context.userLoggedIn) << "the companion's generation ended the main applet's login";
  const PublicKey pub = publicKey(0, 1);
  ASSERT_EQ(pub.n.size(), 256u);
  const Bytes digest = digestOf("SHA256", kMessage);
  // The second round is the real test of the login: it starts after a companion signature, where
  // the first starts after the generation and the reading of the public key.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Bytes sig;
    ASSERT_EQ(sign(0, SignRequest{}, digest, &sig), 0u);
    EXPECT_TRUE(ossl::rsaVerifyPkcs1(pub.n, pub.e, "SHA256", digest, sig));
    EXPECT_TRUE(token->context.userLoggedIn) << "the companion's signature ended the main applet's login";
  }
  // A main-applet key made next, with no login in between, works as well.
  ASSERT_EQ(create(1, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  const PublicKey kx = publicKey(1, 0);
  Bytes sig;
  SignRequest r;
  r.keySpec = AT_KEYEXCHANGE;
  ASSERT_EQ(sign(1, r, digest, &sig), 0u);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(kx.n, kx.e, "SHA256", digest, sig));
  EXPECT_EQ(mdAllocOutstanding(), 0);
}
}  // namespace

namespace {
// Each allocation of the host's that an entry asks for refused in turn: ERROR_OUTOFMEMORY, nothing handed
// out, nothing left with the host, and the next call works.
TEST_F(Rsa, EachHostAllocationRefusedInTurn) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  const Bytes digest = digestOf("SHA256", kMessage);
  win::Facts preVista;
  preVista.vistaOrLater = false;
  struct Entry {
    const char* name;
    std::function<DWORD()> call;
    // The answer when the n-th allocation is refused, in order; the host's pad allocates its block itself
    // and answers the refusal as its failure, which the entry reports by the hash algorithm.
    std::vector<LONG> answers;
  };
  // Reading the container allocates a block for each of its two public keys, which is why both
  // kinds were created. Signing allocates the padded block and then the signature. When the entry
  // pads by itself, the first block is its own request, so that refusal is reported as out of
  // memory and not as a failed pad.
  const Entry entries[] = {
      {"CardGetContainerInfo",
       [&] {
         Bytes kx, sig;
         return blobs(0, &kx, &sig);
       },
       {ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY}},
      {"CardSignData", [&] { return sign(0, SignRequest{}, digest, nullptr); },
       {SCARD_E_UNSUPPORTED_FEATURE, ERROR_OUTOFMEMORY}},
      {"CardSignData padding itself",
       [&] {
         // The older platform is set for this call alone and undone before the result is returned,
         // so the entry can be called repeatedly and the others are not affected.
         win::setFacts(preVista);
         SignRequest r;
         r.flags = CRYPT_NOHASHOID;
         const DWORD rc = sign(0, r, digest, nullptr);
         win::setFacts(win::Facts{});
         return rc;
       },
       {ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY}},
  };
  for (const Entry& e : entries) {
    // Runs one step past the listed answers. For CardSignData, n = 1 gives the pad's failure, n =
    // 2 out of memory and n = 3 success, as there is no third allocation to refuse. An allocation
    // added to an entry would make that last step fail and call for a new row.
    for (size_t n = 1; n <= e.answers.size() + 1; ++n) {
      mdAllocFailAt(static_cast<long>(n));
      const DWORD rc = e.call();
      // Switched off right away: in the last step the refusal was never used up and would
      // otherwise strike the follow-up call.
      mdAllocFailAt(0);
      EXPECT_EQ(mdAllocOutstanding(), 0) << e.name << " at allocation " << n;
      EXPECT_EQ(rc, n <= e.answers.size() ? static_cast<DWORD>(e.answers[n - 1]) : 0u)
          << e.name << " at allocation " << n;
      EXPECT_EQ(e.call(), 0u) << e.name << ": the next call after allocation " << n;
    }
  }
}
}  // namespace

namespace {
// The map write refused (6982 on its UPDATE, 6A84 on its RESIZE): the creation fails and the key it made is
// gone again, in this context and for the next one.
TEST_F(Rsa, ARefusedMapWriteLeavesNoNewKey) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  const struct {
    Bytes header;
    uint16_t sw;
  } faults[] = {{{0x80, 0x1A}, 0x6A84}, {{0x80, 0x15}, 0x6982}};  // the first write grows the map
  for (const auto& f : faults) {
    SCOPED_TRACE(std::to_string(f.sw));
    std::vector<PkcsObject*> before;
    ASSERT_EQ(cmListKeyContainers(token, &before), 0);
    const std::set<uint16_t> directoriesBefore = keyDirectories();
    // Aimed at the first command that begins with this header. An armed fault leaves the list when
    // it strikes, so the empty list checked below proves that the command was really sent.
    Tap::faults.push_back({f.header, 1, f.sw, false});
    EXPECT_NE(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
    EXPECT_TRUE(Tap::faults.empty()) << "the map was not written";
    Tap::faults.clear();
    Bytes kx, sig;
    EXPECT_EQ(blobs(0, &kx, &sig), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    // The checks are repeated in a new context because the first could be right from its caches
    // alone. The list of keys then comes from a fresh reading, and the key directories from the
    // card itself.
    reattach();
    ASSERT_EQ(login(), 0u);
    std::vector<PkcsObject*> after;
    ASSERT_EQ(cmListKeyContainers(token, &after), 0);
    EXPECT_EQ(after.size(), before.size()) << "the new key stayed";
    EXPECT_EQ(keyDirectories(), directoriesBefore) << "the card kept the new key's directory";
  }
}
}  // namespace

namespace {
// Every RSA entry without card data, and with card data whose context is gone: SCARD_E_INVALID_PARAMETER,
// nothing sent, nothing handed out.
TEST_F(Rsa, NoCardAndADeletedContext) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  CARD_DATA* gone = static_cast<CARD_DATA*>(mdCardDataNew(7, nullptr, 0, "Kovra", 0, 1));
  ASSERT_NE(gone, nullptr);
  Bytes digest(32, 1), data(128, 2);
  // Both cases must be refused in the same way, so they share one loop. The structures are built
  // anew inside it, so what one case wrote could not pass for the other's result.
  for (CARD_DATA* c : {static_cast<CARD_DATA*>(nullptr), gone}) {
    const size_t sent = Tap::log.size();
    CARD_SIGNING_INFO s{CARD_SIGNING_INFO_CURRENT_VERSION, 0, AT_KEYEXCHANGE, 0, CALG_SHA_256, digest.data(), 32,
                        nullptr, 0, nullptr, 0};
    CARD_RSA_DECRYPT_INFO d{2, 0, AT_KEYEXCHANGE, data.data(), 128, nullptr, CARD_PADDING_PKCS1};
    // The sevens are markers: an entry that cleared or filled the structure before refusing would
    // change them. The decryption data and its length serve the same purpose, and the command log
    // shows that the card was not asked either.
    CARD_KEY_SIZES k{CARD_KEY_SIZES_CURRENT_VERSION, 7, 7, 7, 7};
    CONTAINER_INFO i{CONTAINER_INFO_CURRENT_VERSION, 0, 0, nullptr, 0, nullptr};
    const LONG kInvalid = SCARD_E_INVALID_PARAMETER;
    EXPECT_EQ(CardCreateContainer(c, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024, nullptr), DWORD(kInvalid));
    EXPECT_EQ(CardCreateContainerEx(c, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 256, nullptr, ROLE_USER),
              DWORD(kInvalid));
    EXPECT_EQ(CardDeleteContainer(c, 0, 0), DWORD(kInvalid));
    EXPECT_EQ(CardSignData(c, &s), DWORD(kInvalid));
    EXPECT_EQ(CardRSADecrypt(c, &d), DWORD(kInvalid));
    EXPECT_EQ(CardQueryKeySizes(c, AT_KEYEXCHANGE, 0, &k), DWORD(kInvalid));
    EXPECT_EQ(CardGetContainerInfo(c, 0, 0, &i), DWORD(kInvalid));
    EXPECT_EQ(s.pbSignedData, nullptr);
    EXPECT_EQ(s.cbSignedData, 0u);
    EXPECT_EQ(d.cbData, 128u);
    EXPECT_EQ(data, Bytes(128, 2));
    EXPECT_EQ(k.dwMinimumBitlen, 7u);
    EXPECT_EQ(i.pbKeyExPublicKey, nullptr);
    EXPECT_EQ(Tap::log.size(), sent);
  }
  mdCardDataFree(gone);
  Bytes kx, sig;
  // Uses the fixture's own card data, which stayed open throughout: the refused deletion must not
  // have touched its container.
  EXPECT_EQ(blobs(0, &kx, &sig), 0u) << "the container is still there";
}

// A card pulled before the state is read again: the creation answers the card's absence, not a size refusal.
TEST_F(Rsa, ACreationOnAPulledCardAnswersItsAbsence) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  // Pulled after the login, with nothing telling the module. The size asked for below is one the
  // plain token allows, so answering with a size refusal would mean that limits were judged from a
  // state that could not be read.
  ksim::inprocRemove(0);
  EXPECT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048), DWORD(SCARD_W_REMOVED_CARD));
  // The card goes back before the fixture is taken down, so the teardown finds it in the reader.
  ksim::inprocInsert(0);
}
}  // namespace
