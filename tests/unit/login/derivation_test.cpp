// Login keys derived by hand with OpenSSL: the identifier of each PIN object, the administrator key's bit
// packing, history and second-authentication keys, and the second-authentication record.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "login_oracle.h"
#include "token/login_secret.h"
#include "token/token_context.h"
#include "tool/protmem.h"

namespace {

using Bytes = std::vector<uint8_t>;

using loginoracle::adminKey;
using loginoracle::md5;
using loginoracle::pkcs12Key;

// Copies the 24 bytes at the pointer that loginKeyOf returns for a PIN object's offset, so that
// keys compare by value and the copy does not depend on the key structure afterwards.
Bytes keyOf(const Format5LoginKey& key, uint8_t offset) {
  const uint8_t* k = loginKeyOf(&key, offset);
  return Bytes(k, k + 24);
}

TEST(LoginDerivation, IdentifierOfEachObject) {
  EXPECT_EQ(kvjPkcs12IdOfObject(0x11), 0);
  EXPECT_EQ(kvjPkcs12IdOfObject(0x12), 1);
  // The identifiers do not follow the object order: 0x13 gives 3 and 0x14 gives 2, so the offset
  // minus 0x11 would be wrong for three of the five.
  EXPECT_EQ(kvjPkcs12IdOfObject(0x13), 3);
  EXPECT_EQ(kvjPkcs12IdOfObject(0x14), 2);
  EXPECT_EQ(kvjPkcs12IdOfObject(0x15), 4);
}

// One derivation: role, mode, PIN and the count passed in. For an administrator that count is not
// the one expected in the result.
struct DeriveRow {
  bool admin;
  bool secure;
  std::string pin;
  int iterations;
};

TEST(LoginDerivation, RoleModePinSaltCount) {
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const DeriveRow rows[] = {
      {false, false, "1234", 999}, {false, true, "1234", 999},  {false, true, "", 1500},
      {false, false, "", 500},     {true, false, "phrase", 1},  {true, true, "phrase", 777},
  };
  for (const DeriveRow& row : rows) {
    SCOPED_TRACE(row.pin + (row.admin ? " admin" : " user") + (row.secure ? " secure" : " plain"));
    Format5LoginKey key;
    ASSERT_EQ(format5LoginKeyInit(&key, 0, row.admin, nullptr, row.secure, 0, nullptr), 0);
    // The salt is placed in the key between init and derive, so that the oracle calls below can
    // work from the same 20 bytes.
    std::memcpy(key.salt, salt.data(), 20);
    const Bytes pin(row.pin.begin(), row.pin.end());
    ASSERT_EQ(format5LoginKeyDerive(&key, pin.data(), static_cast<int32_t>(pin.size()), row.iterations), 0);
    // The administrator's further keys always use 999 iterations.
    const int count = row.admin ? 999 : row.iterations;
    // The administrator's first key is expected from the passphrase alone: adminKey takes neither
    // salt nor count, so the rows with 1 and 777 iterations expect the same 0x11 key.
    if (row.admin) {
      EXPECT_EQ(keyOf(key, 0x11), adminKey(pin));
    } else {
      // The user's first key uses identifier 0 in secure mode but 3 in plain mode, although the
      // object table gives 0 for 0x11.
      EXPECT_EQ(keyOf(key, 0x11), pkcs12Key(pin, salt, count, row.secure ? 0 : 3));
    }
    if (row.secure) {
      EXPECT_EQ(keyOf(key, 0x12), pkcs12Key(pin, salt, count, 1));
      EXPECT_EQ(keyOf(key, 0x13), pkcs12Key(pin, salt, count, 3));
      EXPECT_EQ(keyOf(key, 0x14), pkcs12Key(pin, salt, count, 2));
      EXPECT_EQ(keyOf(key, 0x15), pkcs12Key(pin, salt, count, 4));
      uint8_t secret[LS_LENGTH_CC];
      // Five keys of 24 bytes make the 120. The loop below then checks that each key lies where
      // loginSecretOffset says.
      ASSERT_EQ(loginSecretBuild(&key, secret), 120);
      for (uint8_t offset = 0x11; offset <= 0x15; ++offset)
        EXPECT_EQ(Bytes(secret + loginSecretOffset(offset), secret + loginSecretOffset(offset) + 24), keyOf(key, offset));
    } else {
      // Plain mode derives no key for 0x12, which must stay all zeros.
      EXPECT_EQ(keyOf(key, 0x12), Bytes(24, 0));
    }
    loginKeyWipe(&key);
  }
}

TEST(LoginDerivation, AdministratorKeysKeepBitSevenClear) {
  for (int i = 0; i < 1000; ++i) {
    uint8_t length = 0;
    ASSERT_EQ(RAND_bytes(&length, 1), 1);
    // The remainder gives lengths from 0 to 64, so the empty phrase is among the possible cases.
    Bytes phrase(length % 65);
    if (!phrase.empty()) {
      ASSERT_EQ(RAND_bytes(phrase.data(), static_cast<int>(phrase.size())), 1);
    }
    uint8_t out[24];
    format5SoKeyFromPassphrase(phrase.data(), static_cast<int32_t>(phrase.size()), out);
    ASSERT_EQ(Bytes(out, out + 24), adminKey(phrase)) << i;
    for (uint8_t b : out) ASSERT_EQ(b & 0x80, 0);
  }
}

// Both keys use identifier 3 and the same PIN and salt, so only the count, 1024 against 999, tells
// them apart.
TEST(LoginDerivation, HistoryAndSecondAuthenticationKeys) {
  const Bytes salt(20, 0x5A);
  const Bytes pin = {'4', '2'};
  uint8_t out[24];
  ASSERT_EQ(format5DeriveHistoryKey(nullptr, pin.data(), 2, salt.data(), out), 0);
  EXPECT_EQ(Bytes(out, out + 24), pkcs12Key(pin, salt, 1024, 3));
  ASSERT_EQ(format5Derive2ndAuthKey(nullptr, pin.data(), 2, salt.data(), out), 0);
  EXPECT_EQ(Bytes(out, out + 24), pkcs12Key(pin, salt, 999, 3));
}

TEST(LoginSecret, ApplyRefusesAnotherLayout) {
  Format5LoginKey key;
  ASSERT_EQ(format5LoginKeyInit(&key, 0, 0, nullptr, 1, 0, nullptr), 0);
  uint8_t secret[136] = {};
  // The key's init arguments fix the one length that is accepted: 120 bytes here, and 136 after
  // the init below whose sixth argument is 1. A secret of any other tried length is refused.
  EXPECT_EQ(loginSecretApply(&key, secret, 24), RC_BAD_DATA);
  EXPECT_EQ(loginSecretApply(&key, secret, 136), RC_BAD_DATA);
  EXPECT_EQ(loginSecretApply(&key, secret, 120), 0);
  ASSERT_EQ(format5LoginKeyInit(&key, 0, 0, nullptr, 1, 1, nullptr), 0);
  // Each byte holds its own index, so a copied field shows where it came from: the PIN block
  // starts after five keys at 5 x 24 = 120, and the key of 0x13 is the third, at 2 x 24 = 48.
  for (int i = 0; i < 136; ++i) secret[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(loginSecretApply(&key, secret, 136), 0);
  EXPECT_EQ(key.pinBlock[0], 120);
  EXPECT_EQ(keyOf(key, 0x13)[0], 48);
}

TEST(LoginSecret, SecondAuthenticationRecordBelongsToOneKey) {
  TokenContext context{};
  const uint8_t key[24] = {1, 2, 3};
  uint8_t out[24];
  int32_t length = sizeof out;
  EXPECT_EQ(secondAuthLoad(&context, SA_APPLET_MAIN, 0x3001, out, &length), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(secondAuthStore(&context, SA_APPLET_MAIN, 0x3001, key, 24), 0);
  // A record answers only for the applet and the key reference it was stored under. Changing
  // either one gives the same result as having no record.
  EXPECT_EQ(secondAuthLoad(&context, SA_APPLET_MAIN, 0x3002, out, &length), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(secondAuthLoad(&context, SA_APPLET_COMPANION, 0x3001, out, &length), CKR_USER_NOT_LOGGED_IN);
  // The length goes in as the room available and comes out as the size. 16 is too small for the
  // 24-byte key, and the value is set again before the next call.
  length = 16;
  EXPECT_EQ(secondAuthLoad(&context, SA_APPLET_MAIN, 0x3001, out, &length), CKR_BUFFER_TOO_SMALL);
  length = sizeof out;
  ASSERT_EQ(secondAuthLoad(&context, SA_APPLET_MAIN, 0x3001, out, &length), 0);
  EXPECT_EQ(length, 24);
  EXPECT_EQ(Bytes(out, out + 24), Bytes(key, key + 24));
  secondAuthDrop(&context);
  // The pointer must be null again, as in a context that never stored a record.
  EXPECT_EQ(context.secondAuthSecret, nullptr);
}

}  // namespace
