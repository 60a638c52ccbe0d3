// The companion applet's token layer on a Common Criteria token, in process against the simulated card:
// the user's login, the user PIN's change and unblock, the PUK's fix-up, the reserved key directories
// (free-directory search, import, generation, signature, deletion, second authentication), the answers
// about keys and the token, and the applet primitives for companion paths through the cached file system.
#include "mvktoken_fixture.h"

using namespace mvktok;

namespace {

const ThreadRecord* thread() { return pkcsThreadDataPeek(); }

// ---- login ----

TEST_F(CcToken, LoginRightThenWrong) {
  open();
  const Bytes right = mvkfix::block16("1234"), wrong = mvkfix::block16("9999");
  ASSERT_EQ(mvkSelectAppletOnce(&context), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, right.data()), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 1);
  EXPECT_EQ(context.mvkSmOpen, 1);
  // The channel's first wrapped command used counter 1, its answer 2.
  EXPECT_EQ(toHex(context.mvkSmSsc, 8), "0000000000000002");
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 3);

  EXPECT_EQ(mvkLoginUser(&context, wrong.data()), RC_WRONG_PIN);
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_EQ(context.mvkSmOpen, 0);
  // The counters are read again: the card answered 63C2.
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 2);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 1), 3);
  EXPECT_EQ(mvkLoginUser(&context, right.data()), RC_OK);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 3);
}

TEST_F(CcToken, EnsureLoginTakesTheCachedBlock) {
  open();
  EXPECT_EQ(mvkEnsureUserLogin(&context), CKR_USER_NOT_LOGGED_IN);
  loginUser();
  ProtectedBuffer* secret = context.userSecret;
  ASSERT_NE(secret, nullptr);
  ASSERT_EQ(secret->decryptedSize, LS_LENGTH_CC);
  uint8_t plain[LS_LENGTH_CC];
  int32_t n = sizeof plain;
  ASSERT_EQ(pbRead(secret, plain, &n), 0);
  EXPECT_EQ(Bytes(plain + LS_OFF_PIN_BLOCK, plain + LS_LENGTH_CC), mvkfix::block16("1234"));
  EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 1);
  // Verified already: nothing is sent.
  const uint64_t before = commands();
  EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
  EXPECT_EQ(commands(), before);
}

// ---- change ----

TEST_F(CcToken, SetUserPin) {
  open();
  EXPECT_EQ(mvkSetUserPin(&context, kUserPin.data(), 4, str("5678").data(), 4), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("5678").data()), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("1234").data()), RC_WRONG_PIN);
  // A wrong old PIN (and not the new one either) changes nothing; the new one is tried only while it
  // cannot block the PIN.
  EXPECT_EQ(mvkSetUserPin(&context, str("0000").data(), 4, str("4321").data(), 4), RC_WRONG_PIN);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 1);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("5678").data()), RC_OK);
  EXPECT_EQ(mvkSetUserPin(&context, str("0000").data(), 4, str("4321").data(), 4), RC_WRONG_PIN);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 1);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("5678").data()), RC_OK);
  // A change that the companion made already (a tear before the main applet's) completes.
  EXPECT_EQ(mvkSetUserPin(&context, str("1234").data(), 4, str("5678").data(), 4), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("5678").data()), RC_OK);
  // A PIN over 16 bytes is refused before anything is sent.
  const uint64_t before = commands();
  const Bytes longPin(17, '1');
  EXPECT_EQ(mvkSetUserPin(&context, kUserPin.data(), 4, longPin.data(), 17), RC_BAD_LENGTH);
  EXPECT_EQ(commands(), before);
  uint8_t block[16];
  EXPECT_EQ(mvkPadPin16(longPin.data(), 17, block), RC_BAD_LENGTH);
  EXPECT_EQ(toHex(block, 16), std::string(32, 'F'));
  EXPECT_EQ(mvkPadPin16(nullptr, 0, block), RC_OK);
  EXPECT_EQ(toHex(block, 16), std::string(32, 'F'));
}

// The logins issue's change on a Common Criteria token: the main applet first, then the companion; a tear
// between the two is completed by the same change, after which the new PIN logs in and signs.
TEST_F(CcToken, ChangeTornBetweenTheApplets) {
  open();
  loginUser();
  // The companion moved to the new PIN, the main applet did not (the change tore after the companion).
  ASSERT_EQ(mvkSetUserPin(&context, kUserPin.data(), 4, str("5678").data(), 4), RC_OK);
  forget();
  const Bytes newPin = str("5678");
  EXPECT_EQ(format5LoginUser(&context, newPin.data(), 4), uint32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(format5SetUserPin(&context, kUserPin.data(), 4, newPin.data(), 4, 0), 0u);
  forget();
  EXPECT_EQ(format5LoginUser(&context, newPin.data(), 4), 0u);
  generatesAndSigns();
}

// The companion refusing the old PIN (and not taking the new one) is a wrong PIN at the token operations,
// and the main applet keeps its PIN.
TEST_F(CcToken, ChangeRefusedByTheCompanion) {
  open();
  ASSERT_EQ(mvkSetUserPin(&context, kUserPin.data(), 4, str("5678").data(), 4), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("0000").data()), RC_WRONG_PIN);
  forget();
  EXPECT_EQ(format5SetUserPin(&context, kUserPin.data(), 4, str("9999").data(), 4, 0), uint32_t(CKR_PIN_INCORRECT));
  forget();
  EXPECT_EQ(format5LoginUser(&context, kUserPin.data(), 4), 0u);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 1);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("5678").data()), RC_OK);
}

TEST_F(CcToken, ChangeThroughTheMainApplet) {
  open();
  loginUser();
  const Bytes newPin = str("24680");
  EXPECT_EQ(format5SetUserPin(&context, kUserPin.data(), 4, newPin.data(), 5, 0), 0u);
  forget();
  EXPECT_EQ(format5LoginUser(&context, newPin.data(), 5), 0u);
  EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("1234").data()), RC_WRONG_PIN);
}

// ---- unblock and fix-up ----

TEST_F(CcToken, UnblockWithGivenAndDerivedPuk) {
  open();
  const Bytes wrong = mvkfix::block16("0000");
  for (int i = 0; i < 3; ++i) (void)mvkLoginUser(&context, wrong.data());
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("1234").data()), RC_PIN_BLOCKED);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), 10);
  EXPECT_EQ(mvkGetUnlockCount(&context, 1), 10);
  const Bytes puk = derivedPuk();
  EXPECT_EQ(mvkUnlockUserPin(&context, puk.data(), 16, mvkfix::block16("1111").data()), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), 9);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("1111").data()), RC_OK);

  // Derived from the cached administrator secret.
  EXPECT_EQ(mvkUnlockUserPin(&context, nullptr, 0, mvkfix::block16("2222").data()), CKR_USER_NOT_LOGGED_IN);
  loginSo();
  EXPECT_EQ(mvkUnlockUserPin(&context, nullptr, 0, mvkfix::block16("2222").data()), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("2222").data()), RC_OK);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), 8);
  // A wrong PUK spends a PUK try and leaves the user PIN alone.
  EXPECT_EQ(mvkUnlockUserPin(&context, str("nope").data(), 4, mvkfix::block16("3333").data()), RC_WRONG_PIN);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_PUK), 0), 2);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), 8);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("2222").data()), RC_OK);
}

TEST_F(CcToken, UnlockCountRunsOut) {
  open();
  const Bytes puk = derivedPuk();
  for (int i = 9; i >= 1; --i) {
    ASSERT_EQ(mvkUnlockUserPin(&context, puk.data(), 16, mvkfix::block16("1234").data()), RC_OK);
    EXPECT_EQ(mvkGetUnlockCount(&context, 0), i);
  }
  ASSERT_EQ(mvkUnlockUserPin(&context, puk.data(), 16, mvkfix::block16("1234").data()), RC_OK);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), -1);
  EXPECT_EQ(mvkGetUnlockCount(&context, 1), 10);
  EXPECT_EQ(mvkUnlockUserPin(&context, puk.data(), 16, mvkfix::block16("1234").data()), RC_PIN_BLOCKED);
}

TEST_F(CcToken, FixupThenUnblockByDerivedPuk) {
  Layout layout;
  layout.customAdmin = true;
  layout.derived = false;
  open(layout);
  EXPECT_EQ(mvkFixupPUK(&context, admin.data()), CKR_USER_NOT_LOGGED_IN);
  loginSo();
  // The pass phrase's PUK does not open the card's "PUK-0042" yet.
  EXPECT_EQ(mvkUnlockUserPin(&context, nullptr, 0, mvkfix::block16("1111").data()), RC_WRONG_PIN);
  EXPECT_EQ(mvkFixupPUK(&context, admin.data()), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_EQ(context.mvkSmOpen, 0);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_PUK), 0), 3);
  EXPECT_EQ(mvkUnlockUserPin(&context, nullptr, 0, mvkfix::block16("1111").data()), RC_OK);
  EXPECT_EQ(mvkLoginUser(&context, mvkfix::block16("1111").data()), RC_OK);
  EXPECT_EQ(mvkUnlockUserPin(&context, str("PUK-0042").data(), 8, mvkfix::block16("2").data()), RC_WRONG_PIN);
  // A wrong administration PIN changes nothing.
  EXPECT_EQ(mvkFixupPUK(&context, mvkfix::block16("not the admin").data()), RC_WRONG_PIN);
  EXPECT_EQ(mvkUnlockUserPin(&context, nullptr, 0, mvkfix::block16("1234").data()), RC_OK);
}

// ---- free directories ----

TEST_F(CcToken, FreeDirectorySearch) {
  open();
  loginUser();
  uint16_t dir = 0;
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 2048, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 1024, &dir), RC_OK);
  EXPECT_EQ(dir, 0x01D1);
  uint16_t a = 0, b = 0;
  ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &a), RC_OK);
  ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &b), RC_OK);
  EXPECT_EQ(a, 0x00D1);
  EXPECT_EQ(b, 0x00D2);
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 2048, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D3);

  // Removal mid-search (00D1 and its key known, 00D2 to be read): the removal, not "none free".
  CardPath d2 = dirPath(0x00D2);
  cardfs_cacheClearInfo(&context, &d2);
  ASSERT_TRUE(ksim::inprocRemove(0));
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 2048, &dir), RC_CARD_REMOVED);
  ASSERT_TRUE(ksim::inprocInsert(0));
  forget();
  loginUser();

  uint16_t c = 0;
  ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &c), RC_OK);
  EXPECT_EQ(c, 0x00D3);
  threadSetStatus(0);
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 2048, &dir), CKR_DEVICE_MEMORY);
  ASSERT_NE(thread(), nullptr);
  EXPECT_EQ(thread()->lastStatus, int32_t(0xFF000023));
  EXPECT_EQ(mvkGenKeyPair(&context, 2048, 65537, &dir), CKR_DEVICE_MEMORY);
}

TEST_F(CcToken, ActiveEmptyDirectoryIsTaken) {
  open();
  loginUser();
  ASSERT_EQ(mvkEnsureUserLogin(&context), RC_OK);
  // A torn import: 00D1 activated, no key loaded.
  CardPath d1 = dirPath(0x00D1);
  ASSERT_EQ(cardfs_select(&context, &d1), RC_OK);
  ASSERT_EQ(mvk_ACTIVATE_FILE(&context), RC_OK);
  forget();
  EXPECT_TRUE(active(0x00D1));
  uint16_t dir = 0;
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 2048, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  loginUser();
  mvkflow::OsslKey key(2048);
  EXPECT_EQ(mvkCreatePrvKey(&context, &key.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  EXPECT_EQ(modulusOf(0x00D1), key.modulus());
}

// ---- import, generation, signature, deletion ----

TEST_F(CcToken, ImportSignDeleteReuse) {
  open();
  loginUser();
  for (int bits : {2048, 1024}) {
    SCOPED_TRACE(bits);
    mvkflow::OsslKey key(bits);
    uint16_t dir = 0;
    ASSERT_EQ(mvkCreatePrvKey(&context, &key.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
    EXPECT_EQ(dir, bits == 2048 ? 0x00D1 : 0x01D1);
    EXPECT_EQ(context.mvkUserVerified, 1);
    uint8_t sig[256];
    int32_t length = 0;
    ASSERT_EQ(sign(dir, sig, &length), RC_OK);
    EXPECT_EQ(length, bits / 8);
    EXPECT_TRUE(key.verifies(kDigestInfo, sig, size_t(length)));
    EXPECT_EQ(context.mvkUserVerified, 0);
    EXPECT_EQ(context.mvkSmOpen, 0);
    // A buffer too small for the signature.
    length = bits / 8 - 1;
    EXPECT_EQ(mvkExecSign(&context, dir, kDigestInfo.data(), int32_t(kDigestInfo.size()), sig, &length),
              RC_BAD_LENGTH);

    EXPECT_EQ(mvkDelRsaPrvKey(&context, dir, nullptr, 0), RC_OK);
    EXPECT_FALSE(active(dir));
    // A second delete completes with nothing sent but selections.
    const size_t from = log().size();
    EXPECT_EQ(mvkDelRsaPrvKey(&context, dir, nullptr, 0), RC_OK);
    EXPECT_FALSE(sent("00040000", from));
    // The directory is taken again.
    mvkflow::OsslKey again(bits);
    uint16_t next = 0;
    ASSERT_EQ(mvkCreatePrvKey(&context, &again.record, kImportPin.data(), int32_t(kImportPin.size()), &next), RC_OK);
    EXPECT_EQ(next, dir);
    ASSERT_EQ(sign(next, sig, &length), RC_OK);
    EXPECT_TRUE(again.verifies(kDigestInfo, sig, size_t(length)));
  }
}

TEST_F(CcToken, WrongImportPin) {
  open();
  loginUser();
  mvkflow::OsslKey key(2048);
  uint16_t dir = 0;
  threadSetStatus(0);
  EXPECT_EQ(mvkCreatePrvKey(&context, &key.record, str("wrong").data(), 5, &dir), RC_WRONG_PIN);
  EXPECT_EQ(thread()->lastStatus, int32_t(0xFF000026));
  EXPECT_FALSE(active(0x00D1));
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_IMPORT_PIN), 0), 2);
  EXPECT_EQ(mvkCreatePrvKey(&context, &key.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_IMPORT_PIN), 0), 3);
}

TEST_F(CcToken, GenerateAndReadAttributes) {
  open();
  loginUser();
  uint16_t dir = 0;
  ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &dir), RC_OK);
  uint8_t modulus[256];
  AttrNode node;
  attrInit(&node, CKA_MODULUS);
  node.value = modulus;
  node.length = sizeof modulus;
  EXPECT_EQ(mvkReadKeyDirAttr(&context, dir, &node), RC_OK);
  ASSERT_EQ(node.length, 256);
  EXPECT_EQ(Bytes(modulus, modulus + 256), modulusOf(dir));
  uint8_t e[8];
  attrInit(&node, CKA_PUBLIC_EXPONENT);
  node.value = e;
  node.length = sizeof e;
  EXPECT_EQ(mvkReadKeyDirAttr(&context, dir, &node), RC_OK);
  EXPECT_EQ(toHex(e, node.length), "010001");
  uint32_t flag = 7;
  attrInit(&node, KVCKA_MORVEK);
  node.value = &flag;
  node.length = 4;
  EXPECT_EQ(mvkReadKeyDirAttr(&context, dir, &node), RC_OK);
  EXPECT_EQ(attrGetUlong(&node), 1u);
  attrInit(&node, CKA_LABEL);
  EXPECT_EQ(mvkReadKeyDirAttr(&context, dir, &node), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(node.error, uint32_t(CKR_ATTRIBUTE_TYPE_INVALID));

  uint8_t sig[256];
  int32_t length = 0;
  ASSERT_EQ(sign(dir, sig, &length), RC_OK);
  EXPECT_TRUE(mvkflow::verifyPublic(modulusOf(dir), 65537, kDigestInfo, sig));
}

TEST_F(CcToken, KeyInfo) {
  open();
  KeyInfo ki;
  std::memset(&ki, 0, sizeof ki);
  ki.keyType = CKK_RSA;
  EXPECT_EQ(mvkGetKeyInfo(&context, 0, &ki), RC_OK);
  KeyInfo want;
  std::memset(&want, 0, sizeof want);
  want.keyType = CKK_RSA;
  want.minimum = 2048;
  want.step = 1024;
  want.maximum = 2048;
  want.answered = 1;
  want.hwSign = 0x2100;
  want.noRsaRaw = 1;
  want.fips = 1;
  EXPECT_EQ(std::memcmp(&ki, &want, sizeof ki), 0);
  ki.keyType = CKK_EC;
  EXPECT_EQ(mvkGetKeyInfo(&context, 0, &ki), CKR_MECHANISM_INVALID);
}

// ---- second authentication ----

TEST_F(CcToken, SecondAuthentication) {
  Layout layout;
  layout.secondAuth = true;
  open(layout);
  ASSERT_TRUE(format5Is2ndAuthMode(&context));
  loginUser();
  uint16_t dir = 0;
  ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &dir), RC_OK);
  const Bytes pin = str("second");
  EXPECT_EQ(mvkCreate2ndAuthKey(&context, dir, pin.data(), int32_t(pin.size())), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_EQ(context.userLoggedIn, 1);
  EXPECT_EQ(mvkLogin2ndAuthPin(&context, dir, str("wrong").data(), 5), RC_WRONG_PIN);
  EXPECT_EQ(context.secondAuthSecret, nullptr);
  EXPECT_EQ(mvkLogin2ndAuthPin(&context, dir, pin.data(), int32_t(pin.size())), RC_OK);
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_NE(context.secondAuthSecret, nullptr);
  uint8_t sig[256];
  int32_t length = 0;
  ASSERT_EQ(sign(dir, sig, &length), RC_OK);
  EXPECT_TRUE(mvkflow::verifyPublic(modulusOf(dir), 65537, kDigestInfo, sig));
  EXPECT_EQ(context.mvkUserVerified, 0);
  EXPECT_EQ(context.secondAuthSecret, nullptr);
  // The next signature verifies the empty PIN, which the card refuses.
  const size_t from = log().size();
  EXPECT_EQ(sign(dir, sig, &length), RC_WRONG_PIN);
  EXPECT_FALSE(sent("0C2A9E8A", from));
  EXPECT_EQ(context.secondAuthSecret, nullptr);
  // Deletion with the PIN sets 0021 back to the empty PIN; the directory takes a new key and PIN.
  EXPECT_EQ(mvkDelRsaPrvKey(&context, dir, pin.data(), int32_t(pin.size())), RC_OK);
  EXPECT_FALSE(active(dir));
  uint16_t next = 0;
  ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &next), RC_OK);
  EXPECT_EQ(next, dir);
  EXPECT_EQ(mvkCreate2ndAuthKey(&context, next, str("again").data(), 5), RC_OK);
}

// ---- token attributes ----

TEST_F(CcToken, TokenAttributes) {
  open();
  auto ulong = [&](uint32_t type) {
    AttrNode node;
    uint32_t value = 0;
    attrInit(&node, type);
    node.value = &value;
    node.length = 4;
    EXPECT_EQ(kvjReadTokenObjAttr(&context, &node), 0);
    EXPECT_EQ(node.error, 0u) << std::hex << type;
    return value;
  };
  EXPECT_EQ(ulong(KVCKA_CC), 1u);
  EXPECT_EQ(ulong(KVCKA_RESERVED_RSA_KEYS_2048), 3u);
  EXPECT_EQ(ulong(KVCKA_RESERVED_RSA_KEYS_1024), 1u);
  EXPECT_EQ(ulong(KVCKA_UNLOCK_COUNT), 10u);
  EXPECT_EQ(ulong(KVCKA_UNLOCK_MAX), 10u);
  EXPECT_EQ(ulong(KVCKA_RETRY_IMPORT_PIN), 3u);
  EXPECT_EQ(ulong(KVCKA_RETRY_IMPORT_PIN_MAX), 3u);
  EXPECT_EQ(ulong(KVCKA_RETRY_PUK), 3u);
  EXPECT_EQ(mvkHas1024Keys(&context), 1);
  EXPECT_EQ(mvkCountKeyDirs(&context, 2048), 3);
  EXPECT_EQ(mvkCountKeyDirs(&context, 1024), 1);
}

TEST_F(CcToken, NoThousandTwentyFourDirectories) {
  Layout layout;
  layout.dirs1024 = 0;
  layout.dirs2048 = 2;
  open(layout);
  EXPECT_EQ(mvkHas1024Keys(&context), 0);
  EXPECT_EQ(mvkCountKeyDirs(&context, 1024), 0);
  EXPECT_EQ(mvkCountKeyDirs(&context, 2048), 2);
  uint16_t dir = 0;
  EXPECT_EQ(mvkFindFreeRsaDir(&context, 1024, &dir), CKR_DEVICE_MEMORY);
}

// ---- applet primitives on companion paths ----

TEST_F(CcToken, AdaptersThroughTheCachedFileSystem) {
  open();
  CardFileInfo user = info(*mvkPath(MVK_P_USER_PIN));
  EXPECT_EQ(user.id, 0x0003);
  EXPECT_EQ(user.type, 2);
  EXPECT_EQ(user.size, 16);
  EXPECT_EQ(user.retry, 3);
  EXPECT_EQ(user.retryMax, 3);
  EXPECT_EQ(user.unlock, 10);
  EXPECT_EQ(user.unlockMax, 10);
  EXPECT_EQ(user.deactivated, 0);
  EXPECT_EQ(toHex(user.ac, 10), std::string(20, 'F'));
  CardFileInfo d1 = info(dirPath(0x00D1));
  EXPECT_EQ(d1.type, 1);
  EXPECT_EQ(d1.deactivated, 1);
  CardFileInfo root = info(*mvkPath(MVK_P_ROOT));
  EXPECT_EQ(root.type, 1);
  EXPECT_EQ(root.deactivated, 0);

  // Deleting 0001 while the current path is FFFF/00D1 selects 3F00/00D1/0001 on the card.
  CardPath d = dirPath(0x00D1);
  ASSERT_EQ(cardfs_select(&context, &d), RC_OK);
  size_t from = log().size();
  (void)kvjOpDeleteFile(&context, 0x0001);
  EXPECT_TRUE(sent("80A4080C063F0000D10001", from));

  // An elementary file: created (administration PIN verified), written and read back.
  ASSERT_EQ(cardfs_beginWrite(&context, nullptr), RC_OK);
  ASSERT_EQ(mvkOpenChannelIfNeeded(&context), RC_OK);
  ASSERT_EQ(mvk_VERIFY(&context, 1, admin.data()), RC_OK);
  CardPath ef = dirPath(0x0020);
  uint8_t ac[10];
  acSetNone(ac);
  ac[0] = 0x00;  // read: always
  ac[1] = 0x01;  // delete: PIN 0001
  ac[2] = 0x00;  // write: always
  from = log().size();
  ASSERT_EQ(cardfs_create(&context, &ef, 2, 64, ac, nullptr, nullptr, 0), RC_OK);
  EXPECT_TRUE(sent("00E00100", from));
  bool pairs = false;
  for (const std::string& line : log())
    if (line.find("8608") != std::string::npos && line.find("00E00100") != std::string::npos)
      pairs = line.find("860800000000FFFF0001") != std::string::npos;
  EXPECT_TRUE(pairs);
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(cardfs_write(&context, &ef, 0, data.data(), 64), RC_OK);
  cardfs_invalidateCache(&context);
  uint8_t back[64] = {};
  ASSERT_EQ(cardfs_read(&context, &ef, 0, back, 64), RC_OK);
  EXPECT_EQ(Bytes(back, back + 64), data);
  CardFileInfo efInfo = info(ef);
  EXPECT_EQ(efInfo.type, 2);
  EXPECT_EQ(efInfo.size, 64);
  EXPECT_EQ(toHex(efInfo.ac, 3), "000100");

  // What companion paths do not have: answered here, nothing sent.
  ASSERT_EQ(cardfs_select(&context, &ef), RC_OK);
  const uint64_t before = commands();
  EXPECT_EQ(kvjOpCreateFile(&context, 2, 0x0021, 4, ac, nullptr, data.data()), RC_NOT_SUPPORTED);
  EXPECT_EQ(kvjOpCreateFile(&context, 1, 0x0021, 0, ac, nullptr, nullptr), RC_GENERAL);
  EXPECT_EQ(kvjOpResize(&context, 32), RC_GENERAL);
  uint16_t* list = nullptr;
  int32_t count = 0;
  EXPECT_EQ(kvjOpDirectory(&context, &list, &count), RC_GENERAL);
  EXPECT_EQ(kvjOpAdminFile(&context, 2, ac), RC_GENERAL);
  EXPECT_EQ(commands(), before);
}

}  // namespace

namespace {

// The administrator's initialisation of a blocked user PIN on a Common Criteria token: the companion's PUK
// (derived from the cached administrator secret) first, then the main applet's objects.
TEST_F(CcToken, AdministratorUnblocksBothApplets) {
  open();
  blockUser();
  loginSo();
  const Bytes fresh = str("97531");
  EXPECT_EQ(format5InitPin(&context, fresh.data(), 5, 5, 0, nullptr, 0), 0u);
  forget();
  EXPECT_EQ(format5LoginUser(&context, fresh.data(), 5), 0u);
  EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), 9);
  generatesAndSigns();
}

// After a tear between the applets' changes, the administrator's unblock also recovers the token.
TEST_F(CcToken, AdministratorRecoversATornChange) {
  open();
  loginUser();
  ASSERT_EQ(mvkSetUserPin(&context, kUserPin.data(), 4, str("5678").data(), 4), RC_OK);
  forget();
  loginSo();
  EXPECT_EQ(format5InitPin(&context, str("2468").data(), 4, 5, 0, nullptr, 0), 0u);
  forget();
  EXPECT_EQ(format5LoginUser(&context, str("2468").data(), 4), 0u);
  EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
}

// The administrator's unblock by response on a Common Criteria token: the response logs the administrator
// in on the main applet only until the companion applet is selected, so the main applet's objects and salts
// are written first, then the companion's PIN is unblocked with the PUK the response carries.
TEST_F(CcToken, UnblockByResponse) {
  for (const bool derived : {true, false}) {
    SCOPED_TRACE(derived ? "derived PUK" : "given PUK");
    Layout layout;
    layout.derived = derived;
    open(layout);
    blockUser();
    const Bytes puk = derived ? derivedPuk() : str("PUK-0042");
    const Bytes fresh = str("97531");
    ASSERT_EQ(unblockByResponse(puk, fresh), 0u);
    EXPECT_EQ(context.adminLoggedIn, 0);
    EXPECT_EQ(context.userLoggedIn, 0);
    forget();
    EXPECT_EQ(format5LoginUser(&context, fresh.data(), 5), 0u);
    EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
    EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 3);
    EXPECT_EQ(mvkGetUnlockCount(&context, 0), 9);
    generatesAndSigns();
    close();
  }
}

TEST_F(CcToken, UnblockByResponseRefusals) {
  open();
  blockUser();
  const Bytes fresh = str("97531");
  // A role's tries on the main applet, as the card holds them.
  const auto triesOf = [&](int32_t admin) {
    cardfs_invalidateCache(&context);
    uint8_t tries = 0xEE;
    EXPECT_EQ(kvjGetPinRetry(&context, admin, &tries), 0);
    return int(tries);
  };
  const auto mainUserTries = [&] { return triesOf(0); };
  const auto adminTries = [&] { return triesOf(1); };
  const int adminBefore = adminTries();

  // Eight bytes carry no PUK, and no administrator secret outlives the response login: refused before
  // the response is sent.
  {
    uint8_t challenge[8];
    int32_t length = 8;
    ASSERT_EQ(format5UnlockGetChallenge(&context, challenge, &length), 0u);
    const Bytes response = logintest::adminResponse(loginoracle::adminKey(kAdminPass), challenge);
    const size_t from = log().size();
    EXPECT_EQ(format5UnlockComplete(&context, response.data(), 8, fresh.data(), 5, 5, 0),
              uint32_t(CKR_USER_NOT_LOGGED_IN));
    EXPECT_FALSE(sent("801100", from));
    EXPECT_EQ(mainUserTries(), 0);
  }
  // A wrong response: refused by the main applet, the administrator's tries one down, nothing else.
  EXPECT_EQ(unblockByResponse(derivedPuk(), fresh, loginoracle::adminKey(str("other phrase"))),
            uint32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(adminTries(), adminBefore - 1);
  EXPECT_EQ(mainUserTries(), 0);
  EXPECT_EQ(mvkGetUnlockCount(&context, 0), 10);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 0);

  // The right response with a wrong PUK: the main applet holds the new PIN whole, the companion refuses
  // and stays blocked; the same unblock with the right PUK completes.
  EXPECT_EQ(unblockByResponse(str("PUK-9999"), fresh), uint32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(adminTries(), adminBefore);
  forget();
  EXPECT_EQ(format5LoginUser(&context, fresh.data(), 5), 0u);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 0);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_PUK), 0), 2);
  EXPECT_NE(mvkEnsureUserLogin(&context), RC_OK);
  forget();
  ASSERT_EQ(unblockByResponse(derivedPuk(), fresh), 0u);
  forget();
  EXPECT_EQ(format5LoginUser(&context, fresh.data(), 5), 0u);
  EXPECT_EQ(mvkEnsureUserLogin(&context), RC_OK);
  EXPECT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_PUK), 0), 3);
}

}  // namespace

#include "../cardfs/refresh.h"

namespace {

// Two processes on one token: B found 00D1 free; A imports into 00D1; B, after its refresh, takes 00D2.
TEST_F(CcToken, SecondContextRefreshesBeforeItsImport) {
  open();
  TokenContext b{};
  b.driver = context.driver;
  b.slot = context.slot;
  ASSERT_EQ(kvjInit(&b), 0u);
  ASSERT_EQ(cachetest::refresh(&context), 0);
  ASSERT_EQ(cachetest::refresh(&b), 0);
  ASSERT_EQ(format5LoginUser(&b, kUserPin.data(), 4), 0u);
  uint16_t dir = 0;
  ASSERT_EQ(mvkFindFreeRsaDir(&b, 2048, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  EXPECT_EQ(cachetest::endCall(&b), 0);

  ASSERT_EQ(cachetest::refresh(&context, false), 0);
  loginUser();
  mvkflow::OsslKey first(2048), second(2048);
  ASSERT_EQ(mvkCreatePrvKey(&context, &first.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  EXPECT_EQ(cachetest::endCall(&context), 0);

  ASSERT_EQ(cachetest::refresh(&b, false), 0);
  ASSERT_EQ(mvkCreatePrvKey(&b, &second.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D2);
  EXPECT_EQ(modulusOf(0x00D1), first.modulus());
  EXPECT_EQ(modulusOf(0x00D2), second.modulus());
  uint8_t sig[256];
  int32_t length = sizeof sig;
  ASSERT_EQ(mvkExecSign(&b, 0x00D1, kDigestInfo.data(), int32_t(kDigestInfo.size()), sig, &length), RC_OK);
  EXPECT_TRUE(first.verifies(kDigestInfo, sig, size_t(length)));
  isoSmClose(&b);
  if (b.userSecret) pbFree(b.userSecret);
  cachetest::release(&b);
}

}  // namespace
