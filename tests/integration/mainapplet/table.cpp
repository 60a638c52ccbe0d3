/*
 * Builds an ordered list of test steps, each a closure that drives the host library through one
 * token context and checks the answers with gtest. Cryptographic results are compared with OpenSSL
 * through the ossl helpers, and refusals are checked by their return codes. The steps lean on each
 * other: the selected directory, the logins, the SM key objects and the files left by one step are
 * what the next ones start from. What the host must remember between steps, such as an exported
 * modulus, sits in one State shared by the closures. The small helpers for paths, logins and keys
 * also serve other tests through the header.
 */
#include "table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tool/tool.h"

namespace kvjtable {

// 24 bytes, a three-part 3DES key, checked under login id 0x11; kAdminKey belongs to 0x21. The
// header's extern declarations give both constants external linkage, which a const at namespace
// scope would otherwise lack.
const Bytes kUserKey = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24,
                        0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
const Bytes kAdminKey = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xB1, 0xB2, 0xB3, 0xB4,
                         0xB5, 0xB6, 0xB7, 0xB8, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};

// One buffer of 48 bytes, the MAC half first: index 0 holds 0x40 and index 23 holds 0x57, then
// index 24 starts again at 0x60. The admin step passes it whole as the current key.
Bytes defaultAppletKey() {
  Bytes k(48);
  for (int i = 0; i < 24; ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  for (int i = 0; i < 24; ++i) k[24 + i] = static_cast<uint8_t>(0x60 + i);
  return k;
}

// Selects by a path of file ids that starts below the root, so {0x6666, 0x5000} reaches the same
// directory whatever was selected before. The ids are copied into a vector to give the C-style
// call a pointer and a count.
int32_t selectPath(TokenContext* c, std::initializer_list<uint16_t> path, KvjFileInfo* info) {
  std::vector<uint16_t> p(path);
  return kvj_SELECT_FILE(c, p.data(), static_cast<int32_t>(p.size()), info);
}

// Challenge and response: the token's 8 random bytes, one DES block, are encrypted under the key
// with 3DES ECB and sent back for object id. With right set to false the response is spoilt on
// purpose, to exercise the failure path.
int32_t login(TokenContext* c, uint8_t id, const Bytes& key, bool right) {
  uint8_t challenge[8];
  int32_t rc = kvj_GET_CHALLENGE(c, 0, challenge, 8);
  // Without a challenge there is nothing to answer, so its error goes to the caller and no
  // authentication is attempted.
  if (rc) return rc;
  Bytes response = ossl::des3Ecb(key, Bytes(challenge, challenge + 8));
  // Flipping one bit always changes the byte, so this response can never equal the correct one.
  if (!right) response[3] ^= 0x40;
  return kvj_EXTERNAL_AUTHENTICATE(c, id, response.data(), 8);
}

// Reads the ids of the logins now held, one byte each. A failed read gives the single byte 0xEE,
// which differs from an empty list and from the ids used here, so a comparison fails instead of
// mistaking an error for "no logins".
Bytes verifiedIds(TokenContext* c) {
  uint8_t data[255];
  int32_t length = sizeof data;
  if (kvj_GET_DATA(c, 0x20, data, &length) != 0) return {0xEE};
  return Bytes(data, data + length);
}

// The key bytes are the same on each call and only the four switches vary, so any result matches
// the objects loaded by createSmObjects(). Each key starts with the id of its object, 0x12 to
// 0x15, and grows by its own step, which keeps the four distinct.
KvjSmKeys smKeys(bool enc, bool dec, bool macC, bool macR) {
  KvjSmKeys k{};
  for (int i = 0; i < 24; ++i) {
    k.encKey[i] = static_cast<uint8_t>(0x12 + 3 * i);
    k.cmdMacKey[i] = static_cast<uint8_t>(0x13 + 5 * i);
    k.decKey[i] = static_cast<uint8_t>(0x14 + 7 * i);
    // The cast wraps modulo 256: at i = 22 the sum is 21 + 242 = 263, stored as 7.
    k.respMacKey[i] = static_cast<uint8_t>(0x15 + 11 * i);
  }
  k.encryptCommand = enc;
  k.decryptResponse = dec;
  k.macCommand = macC;
  k.macResponse = macR;
  return k;
}

// Only the key bytes of smKeys() matter here, hence the switches all off. EXPECT lets the
// remaining objects be created even when one call fails.
void createSmObjects(TokenContext* c) {
  KvjSmKeys k = smKeys(0, 0, 0, 0);
  // use by anyone; rewrite by the user
  const uint8_t ac[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21, 0xFF, 0xFF};
  // The two cipher keys pass 4 and the two MAC keys 3; the argument after it is 1 for the command
  // side and 0 for the response side.
  EXPECT_EQ(kvj_CREATE_SM_OBJECT(c, 0x12, 4, 1, ac, nullptr, k.encKey), 0);
  EXPECT_EQ(kvj_CREATE_SM_OBJECT(c, 0x13, 3, 1, ac, nullptr, k.cmdMacKey), 0);
  EXPECT_EQ(kvj_CREATE_SM_OBJECT(c, 0x14, 4, 0, ac, nullptr, k.decKey), 0);
  EXPECT_EQ(kvj_CREATE_SM_OBJECT(c, 0x15, 3, 0, ac, nullptr, k.respMacKey), 0);
}

namespace {

// The access bytes the root is expected to report on a fresh token. The format in the last step
// writes the same eight values, so a later run finds the root as this one did.
const uint8_t kOpen[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
// Access bytes for the RSA and EC keys of the table. They name login 0x11 and, in the second
// place, 0x63, the id under which the logical test over 0x11 and 0x21 is queried. Steps that use
// those keys therefore rely on the logins made earlier.
const uint8_t kUserKeyAc[8] = {0x11, 0x63, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF};

// Values one step obtains and a later one checks against. The closures hold it by shared pointer,
// so it outlives the function that builds the table, and each table built has its own.
struct State {
  // Modulus and exponent of the key generated in 0x7001, filled by the "public key" step; the
  // signature and raw steps after it verify against them.
  Bytes n1024;
  uint32_t e = 0;
  Bytes ecPoint;
  Bytes newAppletKey;
};

// Puts the fixed 19 bytes in front of the digest, 19 + 32 = 51 bytes in all. PKCS1_SIGN pads
// whatever bytes it is given, so the caller has to supply the hash prefix itself; the prefix suits
// a 32-byte digest only.
Bytes digestInfoSha256(const Bytes& digest) {
  static const uint8_t prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes out(prefix, prefix + sizeof prefix);
  out.resize(sizeof prefix + digest.size());
  std::memcpy(out.data() + sizeof prefix, digest.data(), digest.size());
  return out;
}

// Exports the public key of object 0x31 in the current directory and returns the first length
// bytes of the modulus, at most 256. The exponent goes to the caller's e.
Bytes exportModulus(TokenContext* c, int32_t length, uint32_t* e, int32_t extended = 0) {
  uint8_t modulus[256] = {};
  int32_t rc = kvj_EXPORT_PUB_KEY(c, 0x31, extended, e, modulus);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_EQ(rc, 0);
  return Bytes(modulus, modulus + length);
}

}  // namespace

// Builds the steps without running any. An ASSERT that fails inside a closure ends that step
// alone, so whoever runs the list decides whether to go on. The format step is appended last
// because it removes everything the others created.
std::vector<Step> mainAppletTable(bool with2048) {
  auto s = std::make_shared<State>();
  std::vector<Step> steps = {
      // ---- selection and probe ----
      {"selection", "probe finds the applet selected at power-up",
       [](TokenContext* c) {
         // With the context's flag cleared the host no longer records a selection, so the call
         // below has to succeed by finding the applet itself.
         c->kvjSelected = 0;
         EXPECT_EQ(kvj_GET_VOLATILE_DATA(c, nullptr, nullptr), 0);
       }},
      {"selection", "SELECT APPLET", [](TokenContext* c) {
         EXPECT_EQ(kvj_SELECT_APPLET(c), 0);
         EXPECT_EQ(c->kvjSelected, 1);
       }},
      {"selection", "root information", [](TokenContext* c) {
         KvjFileInfo info{};
         // A null path with a count of zero selects the root, id 0x3F00. Its type, 1, is also the
         // value passed to CREATE_FILE for directories.
         ASSERT_EQ(kvj_SELECT_FILE(c, nullptr, 0, &info), 0);
         EXPECT_EQ(info.type, 1);
         EXPECT_EQ(info.id, 0x3F00);
         EXPECT_EQ(Bytes(info.ac, info.ac + 8), Bytes(kOpen, kOpen + 8));
       }},
      // ---- files ----
      {"files", "tree and file with initial data", [](TokenContext* c) {
         const uint8_t root[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00};
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6666, 0, root, nullptr, nullptr, 0), 0);
         // A new directory becomes the current one, so this one lands inside 0x6666 and the file
         // after it inside 0x5000.
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x5000, 0, kOpen, nullptr, nullptr, 0), 0);
         Bytes head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         // The file is 300 bytes long but only its first 10 are supplied at creation.
         ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0001, 300, kOpen, nullptr, head.data(), 10), 0);
         uint8_t back[10];
         ASSERT_EQ(kvj_READ(c, 0, back, 10), 0);  // the new file is selected
         EXPECT_EQ(Bytes(back, back + 10), head);
       }},
      {"files", "write and read across chunks", [](TokenContext* c) {
         Bytes data = ossl::random(300);
         // 300 bytes are more than the 255 that a short APDU can carry, so both the write and the
         // read need several commands.
         ASSERT_EQ(kvj_WRITE(c, 0, data.data(), 300), 0);
         uint8_t back[300];
         ASSERT_EQ(kvj_READ(c, 0, back, 300), 0);
         EXPECT_EQ(Bytes(back, back + 300), data);
         // Offset 299 plus 2 bytes ends at 301, one past the end of the 300-byte file.
         EXPECT_EQ(kvj_UPDATE_BINARY(c, 299, data.data(), 2), RC_BAD_ARGUMENT);
       }},
      {"files", "resize keeps the prefix", [](TokenContext* c) {
         ASSERT_EQ(kvj_RESIZE_BINARY(c, 320), 0);
         KvjFileInfo info{};
         // Selecting again by path fetches the file's information anew, so the size comes from the
         // token. The 20 bytes gained, 300 to 319, must read as zero.
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000, 0x0001}, &info), 0);
         EXPECT_EQ(info.size, 320);
         uint8_t tail[20];
         ASSERT_EQ(kvj_READ(c, 300, tail, 20), 0);
         EXPECT_EQ(Bytes(tail, tail + 20), Bytes(20, 0));
       }},
      {"files", "directory and delete", [](TokenContext* c) {
         // The file was selected until now; listing and deleting work on the current directory, so
         // its parent is selected first.
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000}), 0);
         uint16_t* list = nullptr;
         int32_t count = 0;
         ASSERT_EQ(kvj_DIRECTORY(c, &list, &count), 0);
         ASSERT_EQ(count, 1);
         EXPECT_EQ(list[0], 0x0001);
         // The listing allocated this array and the caller owns it; it has to be released with
         // toolFree.
         toolFree(list);
         EXPECT_EQ(kvj_DELETE_FILE(c, 0x0001), 0);
         EXPECT_EQ(kvj_DELETE_FILE(c, 0x0001), RC_NOT_FOUND);
         ASSERT_EQ(kvj_DIRECTORY(c, &list, &count), 0);
         EXPECT_EQ(count, 0);
         EXPECT_EQ(selectPath(c, {0x6666, 0x7777}), RC_NOT_FOUND);
       }},
      // ---- volatile data and GET DATA ----
      {"data", "volatile data", [](TokenContext* c) {
         Bytes v = ossl::random(16);
         ASSERT_EQ(kvj_PUT_VOLATILE_DATA(c, v.data()), 0);
         uint8_t back[16];
         int32_t length = 16;
         ASSERT_EQ(kvj_GET_VOLATILE_DATA(c, back, &length), 0);
         EXPECT_EQ(Bytes(back, back + 16), v);
       }},
      {"data", "GET DATA profile", [](TokenContext* c) {
         uint8_t data[255];
         int32_t length = sizeof data;
         ASSERT_EQ(kvj_GET_DATA(c, 0x11, data, &length), 0);
         EXPECT_EQ(Bytes(data, data + length), (Bytes{0x01, 0x09, 0x00, 0x00}));
         // length is the buffer's capacity on entry and the answer's size on return. The previous
         // call left 4 in it, too little for the 6 bytes or more expected next.
         length = sizeof data;
         ASSERT_EQ(kvj_GET_DATA(c, 0x07, data, &length), 0);
         ASSERT_GE(length, 6);
         EXPECT_EQ(data[0], 0x01);
         EXPECT_EQ(data[1], 0x04);
         // A capacity of exactly 4 checks that an answer which just fits is accepted.
         length = 4;
         EXPECT_EQ(kvj_GET_DATA(c, 0x14, data, &length), 0);
         EXPECT_EQ(length, 4);
         length = sizeof data;
         EXPECT_EQ(kvj_GET_DATA(c, 0x99, data, &length), RC_NOT_FOUND);
       }},
      // ---- login objects ----
      {"login", "administrator and user objects", [](TokenContext* c) {
         const uint8_t admin[8] = {0x00, 0xFF, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
         const uint8_t user[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21, 0xFF, 0xFF};
         const uint8_t none[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
         // The administrator's object goes into 0x6666 and the user's one level lower, into
         // 0x5000. The later check on the scope of logins depends on this difference.
         ASSERT_EQ(selectPath(c, {0x6666}), 0);
         ASSERT_EQ(kvj_CREATE_MAC3_TEST(c, nullptr, 0x21, admin, nullptr, 3, 0, kAdminKey.data()), 0);
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000}), 0);
         ASSERT_EQ(kvj_CREATE_MAC3_TEST(c, nullptr, 0x11, user, nullptr, 3, 0, kUserKey.data()), 0);
         EXPECT_EQ(kvj_CREATE_MAC3_TEST(c, nullptr, 0x11, user, nullptr, 3, 0, kUserKey.data()), RC_EXISTS);
         const uint8_t either[3] = {0x11, 0x21, 0xFF};
         // No id is passed in; the object is later queried as 0x63.
         ASSERT_EQ(kvj_CREATE_LOGICAL_TEST(c, none, either), 0);
       }},
      {"login", "user login and its presence", [](TokenContext* c) {
         EXPECT_EQ(login(c, 0x11, kUserKey), 0);
         EXPECT_EQ(verifiedIds(c), Bytes{0x11});
       }},
      {"login", "a wrong response costs a try and the login", [](TokenContext* c) {
         // The user is still logged in from the step before, so this shows that a wrong response
         // also withdraws a login already held, besides lowering the tries from 3 to 2.
         EXPECT_EQ(login(c, 0x11, kUserKey, false), RC_WRONG_PIN);
         KvjPinInfo info{};
         ASSERT_EQ(kvj_GET_TEST_OBJECT_INFO(c, 0x11, &info), 0);
         EXPECT_EQ(info.retry, 2);
         EXPECT_EQ(info.retryMax, 3);
         EXPECT_EQ(info.granted, 0);
         EXPECT_EQ(info.ac[5], 0x21);
         EXPECT_TRUE(verifiedIds(c).empty());
       }},
      {"login", "administrator from 6666/5000, then the user again", [](TokenContext* c) {
         // The administrator's object lies in the parent directory, yet it can be answered from
         // 0x5000.
         EXPECT_EQ(login(c, 0x21, kAdminKey), 0);
         EXPECT_EQ(login(c, 0x11, kUserKey), 0);
         KvjPinInfo info{};
         ASSERT_EQ(kvj_GET_TEST_OBJECT_INFO(c, 0x11, &info), 0);
         // The correct response brings the count back from 2 to its maximum of 3.
         EXPECT_EQ(info.retry, 3);
         EXPECT_EQ(info.granted, 1);
         ASSERT_EQ(kvj_GET_TEST_OBJECT_INFO(c, 0x63, &info), 0);
         EXPECT_EQ(info.granted, 1);
       }},
      {"login", "reset security and the scope of logins", [](TokenContext* c) {
         // Only login 0x11 is dropped; the administrator's stays.
         EXPECT_EQ(kvj_RESET_SECURITY(c, 0x11), 0);
         EXPECT_EQ(verifiedIds(c), Bytes{0x21});
         EXPECT_EQ(login(c, 0x11, kUserKey), 0);
         // Moving up to 0x6666 leaves the directory that holds the user's object, and the user's
         // login ends with it, while the administrator's object is in 0x6666 itself.
         ASSERT_EQ(selectPath(c, {0x6666}), 0);
         EXPECT_EQ(verifiedIds(c), Bytes{0x21});
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000}), 0);
         // Leaves both logins in place for the key steps that follow.
         EXPECT_EQ(login(c, 0x11, kUserKey), 0);
       }},
      // ---- secure messaging ----
      {"sm", "SM keys and a secure key DF", [](TokenContext* c) {
         // The current directory is 0x5000, so the SM objects are created there, above the key
         // directories that refer to them by id.
         createSmObjects(c);
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x0220, 0, kOpen, nullptr, nullptr, 0), 0);
         uint8_t sm[16] = {};
         // The entries are ids of SM key objects, 0x13 and 0x15 being the two MAC keys. Which
         // operation a position governs depends on what is created: position 10 holds 0x13 for
         // this directory but 0x14 for the RSA key in the next step.
         sm[7] = 0x13, sm[8] = 0x15, sm[9] = 0x12, sm[10] = 0x13, sm[11] = 0x15;
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x7001, 0, kOpen, sm, nullptr, 0), 0);
       }},
      {"sm", "generation needs the MACs", [](TokenContext* c) {
         KvjRsaKeyInfo info{};
         info.bits = 1024;
         uint8_t sm[16] = {};
         sm[7] = 0x13, sm[8] = 0x15, sm[9] = 0x12, sm[10] = 0x14;
         // The user is logged in, so the refusal comes from the missing secure messaging. The same
         // call with both MAC switches on then succeeds.
         EXPECT_EQ(kvj_GEN_RSA_KEY_PAIR(c, nullptr, kUserKeyAc, sm, &info), RC_ACCESS_DENIED);
         KvjSmKeys macs = smKeys(0, 0, 1, 1);
         EXPECT_EQ(kvj_GEN_RSA_KEY_PAIR(c, &macs, kUserKeyAc, sm, &info), 0);
       }},
      {"sm", "public key", [s](TokenContext* c) {
         s->n1024 = exportModulus(c, 128, &s->e);
         EXPECT_EQ(s->e, 65537u);
         // The top bit set means the modulus really has 1024 bits.
         EXPECT_EQ(s->n1024[0] & 0x80, 0x80);
       }},
      {"sm", "PKCS#1 signature under all four switches", [s](TokenContext* c) {
         Bytes info = digestInfoSha256(ossl::sha(256, {1, 2, 3}));
         uint8_t sig[128];
         // The key's own SM entries name all four objects, so a plain call is refused even though
         // the login is present.
         EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 128, info.data(), (int32_t)info.size(), sig), RC_ACCESS_DENIED);
         KvjSmKeys all = smKeys(1, 1, 1, 1);
         ASSERT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, &all, 128, info.data(), (int32_t)info.size(), sig), 0);
         // The empty digest name makes OpenSSL compare the padded content with info as it stands,
         // without adding a prefix.
         EXPECT_TRUE(ossl::rsaVerifyPkcs1(s->n1024, s->e, "", info, Bytes(sig, sig + 128)));
       }},
      {"sm", "hash signing in three steps", [s](TokenContext* c) {
         KvjSmKeys all = smKeys(1, 1, 1, 1);
         Bytes msg = ossl::random(700);
         ASSERT_EQ(kvj_RSA_SIGN_INIT(c, &all, 1), 0);
         ASSERT_EQ(kvj_RSA_SIGN_UPDATE(c, &all, msg.data(), 250), 0);
         // The refused chunk must leave the running hash untouched: 250 + 250 + 200 = 700 bytes
         // are fed in all, and the final signature is checked over exactly those.
         EXPECT_EQ(kvj_RSA_SIGN_UPDATE(c, &all, msg.data() + 250, 450), RC_GENERAL);  // too long to wrap
         ASSERT_EQ(kvj_RSA_SIGN_UPDATE(c, &all, msg.data() + 250, 250), 0);
         ASSERT_EQ(kvj_RSA_SIGN_UPDATE(c, &all, msg.data() + 500, 200), 0);
         uint8_t sig[128];
         ASSERT_EQ(kvj_RSA_SIGN_FINAL(c, &all, 128, sig), 0);
         EXPECT_TRUE(ossl::rsaVerifyPkcs1(s->n1024, s->e, "SHA256", ossl::sha(256, msg), Bytes(sig, sig + 128)));
         EXPECT_EQ(kvj_RSA_SIGN_FINAL(c, &all, 128, sig), RC_GENERAL);  // no INIT any more (6985)
       }},
      {"sm", "raw operation and decryption", [s](TokenContext* c) {
         KvjSmKeys all = smKeys(1, 1, 1, 1);
         Bytes x = ossl::random(128);
         // The modulus starts with a byte of at least 0x80, so a leading 0x01 keeps x below it, as
         // a raw operation requires.
         x[0] = 0x01;
         uint8_t y[128];
         ASSERT_EQ(kvj_RSA_EXEC_RAW(c, &all, 128, x.data(), y), 0);
         EXPECT_EQ(ossl::rsaPublic(s->n1024, s->e, Bytes(y, y + 128)), x);
         Bytes secret = ossl::random(24);
         Bytes cipher = ossl::rsaEncryptPkcs1(s->n1024, s->e, secret);
         uint8_t plain[128];
         int32_t length = sizeof plain;
         ASSERT_EQ(kvj_RSA_EXEC_PKCS1_DECRYPT(c, &all, 128, cipher.data(), plain, &length), 0);
         EXPECT_EQ(Bytes(plain, plain + length), secret);
         Bytes big(128, 0xFF);
         EXPECT_EQ(kvj_RSA_EXEC_RAW(c, &all, 128, big.data(), y), RC_BAD_ARGUMENT);  // not below n
       }},
      // ---- imported RSA keys and usage counter ----
      {"rsa", "imported key with a usage counter", [](TokenContext* c) {
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000, 0x0220}), 0);
         // This key has object id 0x31 like the one in 0x7001, so a directory of its own keeps the
         // two apart.
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x7003, 0, kOpen, nullptr, nullptr, 0), 0);
         ossl::RsaKey k = ossl::rsaGenerate(1024);
         KvjRsaKeyInfo info{};
         info.bits = 1024;
         info.pkcs1 = 1;
         info.usageCounter = 2;
         ASSERT_EQ(kvj_CREATE_RSA_KEY(c, nullptr, kUserKeyAc, nullptr, 65537, &info), 0);
         uint8_t sig[128];
         Bytes in = {0xAB};
         // The key has no parts yet. This failed attempt does not use up the counter of 2, since
         // two signatures still succeed further down.
         EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 128, in.data(), 1, sig), RC_GENERAL);  // incomplete: 6985
         // Tags paired with the key's parts. The table points into k instead of copying, so k has
         // to live until the loop is done.
         const std::pair<uint8_t, const Bytes*> parts[] = {{0x29, &k.n}, {0x2C, &k.p}, {0x2D, &k.q},
                                                           {0x2A, &k.dp}, {0x2B, &k.dq}, {0x2E, &k.qinv}};
         for (auto& [tag, value] : parts)
           ASSERT_EQ(kvj_SET_OBJECT_DATA(c, nullptr, 0x31, tag, value->data(), (int32_t)value->size()), 0);
         for (int i = 0; i < 2; ++i) {
           ASSERT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 128, in.data(), 1, sig), 0);
           EXPECT_TRUE(ossl::rsaVerifyPkcs1(k.n, 65537, "", in, Bytes(sig, sig + 128)));
         }
         // The third signature finds the counter used up.
         EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 128, in.data(), 1, sig), RC_ACCESS_DENIED);
         // Each output starts with a value other than the one expected, so one the call leaves
         // unwritten shows up in the comparison. The used-up counter is reported as -1.
         int32_t b2048 = -1, pkcs1 = -1, noRaw = -1, noDecrypt = -1, hw = -1, usage = 0;
         ASSERT_EQ(kvj_GET_RSA_KEY_INFO(c, 0x31, &b2048, &pkcs1, &noRaw, &noDecrypt, &hw, &usage), 0);
         EXPECT_EQ((std::vector<int32_t>{b2048, pkcs1, noRaw, noDecrypt, hw, usage}),
                   (std::vector<int32_t>{0, 1, 0, 0, 0, -1}));
         // Setting the counter to 1 makes the exhausted key usable again.
         ASSERT_EQ(kvj_SET_USAGE_COUNTER(c, 1), 0);
         EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 128, in.data(), 1, sig), 0);
       }},
      // ---- EC ----
      {"ec", "curve files", [](TokenContext* c) {
         const uint8_t readOnly[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000}), 0);
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x0ECC, 0, kOpen, nullptr, nullptr, 0), 0);
         Bytes p256 = ossl::curveFile("P-256"), p384 = ossl::curveFile("P-384");
         // Six values of 32 bytes make 192; for P-384 six of 48 make 288.
         ASSERT_EQ(kvj_CREATE_FILE(c, 3, 0x0001, 192, readOnly, nullptr, p256.data(), 192), 0);
         // Creating the first curve file left it selected, so the directory is selected again
         // before the second is added.
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000, 0x0ECC}), 0);
         ASSERT_EQ(kvj_CREATE_FILE(c, 3, 0x0002, 288, readOnly, nullptr, p384.data(), 288), 0);
       }},
      {"ec", "P-256 key pair, ECDSA and ECDH", [s](TokenContext* c) {
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000, 0x0220}), 0);
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6001, 0, kOpen, nullptr, nullptr, 0), 0);
         // The curve is given by its file's path from the root, because the current directory is
         // the key's own, 0x6001.
         const uint16_t path[4] = {0x6666, 0x5000, 0x0ECC, 0x0001};
         ASSERT_EQ(kvj_GEN_ECC_KEY_PAIR(c, nullptr, kUserKeyAc, nullptr, 256, path, 4, 0), 0);
         uint8_t point[132];
         int32_t length = sizeof point;
         ASSERT_EQ(kvj_EXPORT_ECC_PUB_KEY(c, point, &length), 0);
         ASSERT_EQ(length, 64);
         s->ecPoint.assign(point, point + 64);
         Bytes hash = ossl::sha(256, {9, 9, 9});
         uint8_t rs[64];
         ASSERT_EQ(kvj_ECDSA(c, nullptr, hash.data(), 32, rs, 64), 0);
         EXPECT_TRUE(ossl::ecdsaVerify("P-256", s->ecPoint, hash, Bytes(rs, rs + 64)));
         Bytes peer, shared;
         ASSERT_TRUE(ossl::ecdhPeer("P-256", s->ecPoint, peer, shared));
         uint8_t x[32];
         ASSERT_EQ(kvj_ECDH(c, nullptr, peer.data(), 64, x, 32), 0);
         EXPECT_EQ(Bytes(x, x + 32), shared);
         // The last of the 64 bytes is the low byte of Y. X stays the same and still fits the
         // curve, so the token has to check the whole point to refuse it.
         peer[63] ^= 1;  // off the curve
         EXPECT_EQ(kvj_ECDH(c, nullptr, peer.data(), 64, x, 32), RC_BAD_ARGUMENT);
       }},
      {"ec", "imported P-384 key that may not derive", [](TokenContext* c) {
         ASSERT_EQ(selectPath(c, {0x6666, 0x5000, 0x0220}), 0);
         ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6002, 0, kOpen, nullptr, nullptr, 0), 0);
         const uint16_t path[4] = {0x6666, 0x5000, 0x0ECC, 0x0002};
         Bytes d = ossl::random(48);
         // The group order of P-384 begins with 0xFF, so a first byte of 0x3F keeps the random d
         // below it and above zero.
         d[0] = 0x3F;
         // The final 1, where the P-256 key passed 0, is what forbids ECDH for this key.
         ASSERT_EQ(kvj_CREATE_ECC_KEY(c, nullptr, kUserKeyAc, nullptr, path, 4, d.data(), 48, nullptr, 1), 0);
         uint8_t point[132];
         int32_t length = sizeof point;
         ASSERT_EQ(kvj_EXPORT_ECC_PUB_KEY(c, point, &length), 0);
         ASSERT_EQ(length, 96);
         Bytes hash = ossl::sha(256, {1});
         uint8_t rs[96];
         ASSERT_EQ(kvj_ECDSA(c, nullptr, hash.data(), 32, rs, 96), 0);
         EXPECT_TRUE(ossl::ecdsaVerify("P-384", Bytes(point, point + 96), hash, Bytes(rs, rs + 96)));
         uint8_t x[48];
         // The key's own point serves as the peer: it is valid on this curve, so the refusal can
         // only concern the permission.
         EXPECT_EQ(kvj_ECDH(c, nullptr, point, 96, x, 48), RC_ACCESS_DENIED);
       }},
  };
  // Added before the admin step, while the directories and logins still exist.
  if (with2048) {
    steps.push_back({"rsa", "2048-bit PKCS#1 key without raw operations", [](TokenContext* c) {
                       ASSERT_EQ(selectPath(c, {0x6666, 0x5000, 0x0220}), 0);
                       ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x7002, 0, kOpen, nullptr, nullptr, 0), 0);
                       KvjRsaKeyInfo info{};
                       info.bits = 2048;
                       info.pkcs1 = 1;
                       info.noRaw = 1;
                       ASSERT_EQ(kvj_GEN_RSA_KEY_PAIR(c, nullptr, kUserKeyAc, nullptr, &info), 0);
                       uint32_t e = 0;
                       uint8_t n[256];
                       EXPECT_EQ(kvj_EXPORT_PUB_KEY(c, 0x31, 0, &e, n), RC_GENERAL);  // 6700: never cut
                       ASSERT_EQ(kvj_EXPORT_PUB_KEY(c, 0x31, 1, &e, n), 0);
                       Bytes modulus(n, n + 256);
                       Bytes info2 = digestInfoSha256(ossl::sha(256, {4, 5}));
                       uint8_t sig[256];
                       ASSERT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 256, info2.data(), (int32_t)info2.size(), sig), 0);
                       EXPECT_TRUE(ossl::rsaVerifyPkcs1(modulus, e, "", info2, Bytes(sig, sig + 256)));
                       // A leading 0x01 keeps x below the 2048-bit modulus, so the raw operation
                       // is refused because of noRaw and not for its range. The same bytes are the
                       // message signed below.
                       Bytes x(256, 0x01);
                       EXPECT_EQ(kvj_RSA_EXEC_RAW(c, nullptr, 256, x.data(), sig), RC_ACCESS_DENIED);
                       // 0 selects SHA-1 here, where the earlier hash signing passed 1 for
                       // SHA-256.
                       ASSERT_EQ(kvj_RSA_SIGN_INIT(c, nullptr, 0), 0);
                       ASSERT_EQ(kvj_RSA_SIGN_UPDATE(c, nullptr, x.data(), 256), 0);
                       ASSERT_EQ(kvj_RSA_SIGN_FINAL(c, nullptr, 256, sig), 0);
                       EXPECT_TRUE(ossl::rsaVerifyPkcs1(modulus, e, "SHA1", ossl::sha(1, x), Bytes(sig, sig + 256)));
                     }});
  }
  steps.push_back({"admin", "change the applet key, then format", [s](TokenContext* c) {
                     Bytes old = defaultAppletKey();
                     s->newAppletKey = ossl::random(48);
                     Bytes iv = ossl::random(8);
                     uint8_t challenge[8];
                     ASSERT_EQ(kvj_GET_CHALLENGE(c, 0, challenge, 8), 0);
                     ASSERT_EQ(kvj_CHANGE_APPLET_KEY(c, old.data(), s->newAppletKey.data(), iv.data(), challenge), 0);
                     const uint8_t ac[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
                     // A new challenge is fetched before each call that proves knowledge of the
                     // applet key, also after a refused one.
                     ASSERT_EQ(kvj_GET_CHALLENGE(c, 0, challenge, 8), 0);
                     // The old key must now fail, which shows that the change took effect. This
                     // check and those up to the second key change use EXPECT, so that a mismatch
                     // does not end the step before the default key is put back.
                     EXPECT_EQ(kvj_FORMAT(c, ac, old.data(), challenge), RC_WRONG_PIN);
                     ASSERT_EQ(kvj_GET_CHALLENGE(c, 0, challenge, 8), 0);
                     EXPECT_EQ(kvj_FORMAT(c, ac, s->newAppletKey.data(), challenge), 0);
                     EXPECT_EQ(selectPath(c, {0x6666}), RC_NOT_FOUND);
                     EXPECT_TRUE(verifiedIds(c).empty());
                     // leave the token with its default key for the next run
                     ASSERT_EQ(kvj_GET_CHALLENGE(c, 0, challenge, 8), 0);
                     ASSERT_EQ(kvj_CHANGE_APPLET_KEY(c, s->newAppletKey.data(), old.data(), iv.data(), challenge), 0);
                     ASSERT_EQ(kvj_GET_CHALLENGE(c, 0, challenge, 8), 0);
                     // Succeeds only if the default key is in force again, and leaves no files
                     // behind for the next run.
                     EXPECT_EQ(kvj_ERASE_FILES(c, old.data(), challenge), 0);
                   }});
  return steps;
}

}  // namespace kvjtable
