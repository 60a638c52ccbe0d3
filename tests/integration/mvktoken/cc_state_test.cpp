// Logins, PIN changes, unblocks and companion keys on copies of the formatted Common Criteria states
// (<build>/tests/fixtures/format/cc.state and cc-2ndauth.state, made by the host format): the logins'
// flows across both applets, a change torn at every command and completed by repeating it or by the
// administrator's unblock, and an RSA key's life on the companion applet through the token operations.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "../certkeys/certkeys_table.h"
#include "card_session.h"
#include "consistency.h"
#include "mvktoken_fixture.h"

using namespace mvktok;

namespace {

std::string fixture(const std::string& preset, const std::string& ext) {
  return std::string(KOVRA_BINARY_DIR) + "/tests/fixtures/format/" + preset + "." + ext;
}

// The manifest's key=value lines.
std::map<std::string, std::string> manifest(const std::string& preset) {
  std::map<std::string, std::string> values;
  std::ifstream in(fixture(preset, "manifest"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class CcStateBase : public ::testing::Test {
 protected:
  virtual std::string preset() const = 0;
  void SetUp() override {
    const auto values = manifest(preset());
    ASSERT_FALSE(values.empty()) << fixture(preset(), "manifest");
    userPin = str(values.at("user-pin"));
    soPin = str(values.at("so-pin"));
    ASSERT_TRUE(session.openCopy(fixture(preset(), "state"), preset(), {"--profile", "companion"}));
    ASSERT_TRUE(format5IsCcMode(c));
  }
  void reopen(const std::vector<std::string>& extra = {}) {
    session.close();
    std::vector<std::string> options = {"--state", session.statePath(), "--profile", "companion"};
    options.insert(options.end(), extra.begin(), extra.end());
    ASSERT_TRUE(session.open(options));
  }
  void fresh() { ASSERT_EQ(session.reopenContext(), 0); }

  uint32_t login(const Bytes& pin) { return format5LoginUser(c, pin.data(), int32_t(pin.size())); }
  uint32_t change(const Bytes& from, const Bytes& to) {
    return format5SetUserPin(c, from.data(), int32_t(from.size()), to.data(), int32_t(to.size()), 0);
  }
  // The user PIN the two applets take: the main applet's login, then the companion's with the block the
  // login cached.
  bool worksOnBoth(const Bytes& pin) {
    const bool main = login(pin) == 0;
    const bool companion = main && mvkEnsureUserLogin(c) == RC_OK;
    fresh();
    return main && companion;
  }
  // Which of two PINs an applet takes: 1 the first, 2 the second, 0 neither. The main applet is asked by
  // its login, the companion by its VERIFY.
  int holds(const Bytes& a, const Bytes& b, bool onCompanion) {
    const auto takes = [&](const Bytes& pin) {
      if (!onCompanion) return login(pin) == 0;
      const Bytes block = mvkfix::block16(std::string(pin.begin(), pin.end()));
      return mvkSelectAppletOnce(c) == RC_OK && mvkLoginUser(c, block.data()) == RC_OK;
    };
    return takes(a) ? 1 : takes(b) ? 2 : 0;
  }
  int mainTries(int32_t admin) {
    cardfs_invalidateCache(c);
    uint8_t tries = 0xEE;
    EXPECT_EQ(kvjGetPinRetry(c, admin, &tries), 0);
    return tries;
  }
  uint64_t commands() {
    uint64_t n = 0;
    ksim::inprocWithCard(0, [&](ksim::Card& card) { n = card.commandCount(); });
    return n;
  }
  uint32_t unblock(const Bytes& newPin) {
    uint8_t challenge[8];
    int32_t length = 8;
    const uint32_t rc = format5UnlockGetChallenge(c, challenge, &length);
    if (rc != 0) return rc;
    const Bytes response = CcToken::unblockResponse(loginoracle::adminKey(soPin), challenge, derivedPuk(soPin));
    return format5UnlockComplete(c, response.data(), int32_t(response.size()), newPin.data(),
                                 int32_t(newPin.size()), 5, 0);
  }
  void blockUser() {
    const Bytes wrong = str("000000");
    for (int i = 0; i < 5; ++i) (void)login(wrong);
    for (int i = 0; i < 3; ++i) (void)mvkLoginUser(c, mvkfix::block16("000000").data());
    ASSERT_EQ(login(userPin), uint32_t(CKR_PIN_LOCKED));
    fresh();
  }
  // A key of the companion applet signs; OpenSSL checks it.
  void signsOnTheCompanion(uint16_t dir) {
    CardPath path{};
    mvkDirPath(&path, dir, 0);
    KvjRsaKeyInfo key{};
    ASSERT_EQ(cardfs_getRsaInfo(c, &path, 0x05, &key), RC_OK);
    uint8_t sig[256];
    int32_t length = sizeof sig;
    ASSERT_EQ(mvkExecSign(c, dir, kDigestInfo.data(), int32_t(kDigestInfo.size()), sig, &length), RC_OK);
    Bytes n;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      auto* applet = dynamic_cast<ksim::CompanionApplet*>(card.applet(ksim::kCompanionAid));
      ASSERT_NE(applet, nullptr);
      n = applet->keyModulus(dir, 0x0005);
    });
    EXPECT_TRUE(mvkflow::verifyPublic(n, 65537, kDigestInfo, sig));
  }
  // Both caches against the card (the main applet's records; plain commands through a second context).
  void consistent() {
    TokenContext checker{};
    checker.driver = c->driver;
    checker.slot = c->slot;
    ASSERT_EQ(kvj_SELECT_APPLET(&checker), 0);
    EXPECT_EQ(cachetest::consistency(c, &c->pubCache, &checker) + cachetest::consistency(c, &c->prvCache, &checker),
              "");
  }

  // The first free 2048-bit directory, as the card holds them.
  uint16_t firstFree() {
    cardfs_invalidateCache(c);
    uint16_t dir = 0;
    EXPECT_EQ(mvkFindFreeRsaDir(c, 2048, &dir), RC_OK);
    return dir;
  }
  // An RSA key that neither decrypts nor unwraps, imported through the object layer with `importPin`.
  uint32_t importKey(const ossl::RsaKey& key, const std::string& importPin, uint32_t* handle) {
    certkeys::Template t;
    certkeys::rsaKeyTemplate(t, true);
    certkeys::rsaComponents(t, key, key.p);
    t.without(KVCKA_IMPORT_PIN).text(KVCKA_IMPORT_PIN, importPin);
    t.without(CKA_DECRYPT).ulong(CKA_DECRYPT, 0).without(CKA_UNWRAP).ulong(CKA_UNWRAP, 0);
    return format5CreateObject(c, &t.t, handle);
  }
  // A PKCS #1 signature of the key object through the token operations (slot 59), checked by OpenSSL.
  void signsWith(uint32_t handle, const ossl::RsaKey& key) {
    const Bytes hash = ossl::sha(256, ossl::random(40));
    Bytes sig(512);
    int32_t length = int32_t(sig.size());
    ASSERT_EQ(kvjTokenOps.signInit(c, handle, CKM_RSA_PKCS), 0u);
    ASSERT_EQ(kvjTokenOps.signFinal(c, handle, CKM_RSA_PKCS, hash.data(), int32_t(hash.size()), sig.data(), &length),
              0u);
    sig.resize(size_t(length));
    EXPECT_TRUE(ossl::rsaVerifyPkcs1(key.n, key.e, "", hash, sig));
  }
  // `operation` (after `before`) on the state as it is now, pulled at each of its commands, before the
  // command runs and with its answer lost; `check` judges each run from a fresh context after the card is
  // back.
  void tearSweep(const std::function<void()>& before, const std::function<uint32_t()>& operation,
                 const std::function<void(uint64_t)>& check) {
    fresh();
    session.close();
    const std::string base = session.statePath() + ".base";
    std::filesystem::copy_file(session.statePath(), base, std::filesystem::copy_options::overwrite_existing);
    const auto restore = [&] {
      std::filesystem::copy_file(base, session.statePath(), std::filesystem::copy_options::overwrite_existing);
    };
    restore();
    reopen();
    before();
    const uint64_t first = commands() + 1;
    ASSERT_EQ(operation(), 0u);
    const uint64_t last = commands();
    ASSERT_GT(last, first);
    for (const char* fault : {"--remove-at", "--remove-after"}) {
      for (uint64_t k = first; k <= last; ++k) {
        SCOPED_TRACE(std::string(fault) + " " + std::to_string(k));
        restore();
        reopen({fault, std::to_string(k)});
        before();
        ASSERT_EQ(commands() + 1, first);
        (void)operation();
        ASSERT_TRUE(ksim::inprocInsert(0));
        fresh();
        check(k);
        if (HasFatalFailure()) return;
      }
    }
  }

  logintest::CardSession session;
  TokenContext* c = &session.context;
  Bytes userPin, soPin;
};

// Both formatted Common Criteria states.
class CcState : public CcStateBase, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string preset() const override { return GetParam(); }
};
// The state without second authentication (a companion signature needs no further PIN).
class CcKeys : public CcStateBase {
 protected:
  std::string preset() const override { return "cc"; }
};

TEST_P(CcState, Logins) {
  // The user on both applets.
  ASSERT_EQ(login(userPin), 0u);
  EXPECT_EQ(c->userLoggedIn, 1);
  EXPECT_EQ(mvkEnsureUserLogin(c), RC_OK);
  EXPECT_EQ(c->mvkUserVerified, 1);
  fresh();
  // A wrong PIN spends a main-applet try; the companion is not asked.
  const size_t from = ksim::inprocLog(0).size();
  EXPECT_EQ(login(str("135791")), uint32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(mainTries(0), 4);
  for (size_t i = from; i < ksim::inprocLog(0).size(); ++i)
    EXPECT_EQ(ksim::inprocLog(0)[i].find(" 00A4040"), std::string::npos) << ksim::inprocLog(0)[i];
  ASSERT_EQ(login(userPin), 0u);
  EXPECT_EQ(mainTries(0), 5);
  // Over 16 bytes is no PIN of this token: refused before a response is sent.
  fresh();
  const size_t before = ksim::inprocLog(0).size();
  const Bytes longPin(17, '1');
  EXPECT_EQ(login(longPin), uint32_t(CKR_PIN_INCORRECT));
  for (size_t i = before; i < ksim::inprocLog(0).size(); ++i)
    EXPECT_EQ(ksim::inprocLog(0)[i].find(" 801100"), std::string::npos) << ksim::inprocLog(0)[i];
  EXPECT_EQ(mainTries(0), 5);
  // The administrator by pass phrase, and a wrong one.
  EXPECT_EQ(format5LoginSo(c, soPin.data(), int32_t(soPin.size())), 0u);
  EXPECT_EQ(c->adminLoggedIn, 1);
  fresh();
  EXPECT_EQ(format5LoginSo(c, str("wrong").data(), 5), uint32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(mainTries(1), 9);
  EXPECT_EQ(format5LoginSo(c, soPin.data(), int32_t(soPin.size())), 0u);
  EXPECT_EQ(mainTries(1), 10);
  consistent();
}

TEST_P(CcState, ChangeAndUnblock) {
  const Bytes next = str("864200"), third = str("975310");
  // A wrong old PIN changes neither applet.
  EXPECT_EQ(change(str("111111"), next), uint32_t(CKR_PIN_INCORRECT));
  fresh();
  EXPECT_TRUE(worksOnBoth(userPin));
  ASSERT_EQ(change(userPin, next), 0u);
  fresh();
  EXPECT_TRUE(worksOnBoth(next));
  EXPECT_EQ(login(userPin), uint32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(mvkLoginUser(c, mvkfix::block16("246810").data()), RC_WRONG_PIN);
  fresh();
  // Blocked on both applets, then the administrator's unblock by response (the PUK the format derived
  // from the pass phrase, masked in the response).
  userPin = next;
  blockUser();
  ASSERT_EQ(unblock(third), 0u);
  fresh();
  EXPECT_TRUE(worksOnBoth(third));
  EXPECT_EQ(mvkGetUnlockCount(c, 0), 9);
  // The administrator's initialisation after a pass-phrase login (the PUK from the cached secret).
  userPin = third;
  blockUser();
  ASSERT_EQ(format5LoginSo(c, soPin.data(), int32_t(soPin.size())), 0u);
  ASSERT_EQ(format5InitPin(c, next.data(), int32_t(next.size()), 5, 0, nullptr, 0), 0u);
  fresh();
  EXPECT_TRUE(worksOnBoth(next));
  EXPECT_EQ(mvkGetUnlockCount(c, 0), 8);
  consistent();
}

// The change pulled at every command, before it runs and with its answer lost. After re-insertion one
// PIN works on both applets, or the two applets hold different PINs (a tear between them); repeating the
// same change completes it (odd commands), and so does the administrator's unblock (even ones). Then the
// new PIN logs in and a companion key signs.
TEST_F(CcKeys, ChangeTornAtEveryCommand) {
  const Bytes next = str("864200");
  ASSERT_EQ(login(userPin), 0u);
  uint16_t dir = 0;
  ASSERT_EQ(mvkGenKeyPair(c, 2048, 65537, &dir), RC_OK);
  int split = 0;
  tearSweep([] {}, [&] { return change(userPin, next); },
            [&](uint64_t k) {
              // Which PIN each applet holds (1 the old, 2 the new); a wrong try is made good by the right one.
              const int onMain = holds(userPin, next, false);
              const int companion = holds(userPin, next, true);
              fresh();
              EXPECT_TRUE((onMain == 1 || onMain == 2) && (companion == 1 || companion == 2))
                  << onMain << " " << companion;
              // The companion changes first: never the main applet alone.
              EXPECT_FALSE(onMain == 2 && companion == 1);
              if (onMain == 1 && companion == 2) ++split;
              if (onMain != 2 || companion != 2) {
                if (k % 2) {
                  ASSERT_EQ(change(userPin, next), 0u);
                } else {
                  ASSERT_EQ(unblock(next), 0u);
                }
                fresh();
              }
              ASSERT_TRUE(worksOnBoth(next));
              ASSERT_EQ(login(next), 0u);
              signsOnTheCompanion(dir);
              consistent();
            });
  // Some tears fall between the two applets' changes.
  EXPECT_GT(split, 0);
}

// An RSA key that neither decrypts nor unwraps goes to the companion applet: imported with the import PIN
// of the format, signed through the token operations (checked by OpenSSL), deleted; its directory is
// taken again by the next key. A wrong import PIN leaves no key and the directory free.
TEST_F(CcKeys, CompanionKeyLifecycle) {
  ASSERT_EQ(login(userPin), 0u);
  static const ossl::RsaKey key = ossl::rsaGenerate(2048);
  uint32_t handle = 0;
  ASSERT_EQ(importKey(key, "13572468", &handle), 0u);
  EXPECT_EQ(certkeys::readUlong(c, handle, KVCKA_MORVEK), 1u);
  EXPECT_EQ(certkeys::readAttr(c, handle, CKA_MODULUS), key.n);
  signsWith(handle, key);
  // A fresh process finds the key by its record and signs again.
  fresh();
  ASSERT_EQ(login(userPin), 0u);
  const std::vector<uint32_t> keys = certkeys::find(c, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  handle = keys[0];
  signsWith(handle, key);
  ASSERT_EQ(format5DestroyObject(c, handle, nullptr, 0), 0u);
  EXPECT_TRUE(certkeys::find(c, CKO_PRIVATE_KEY).empty());
  EXPECT_EQ(firstFree(), 0x00D1);
  // A wrong import PIN: refused, nothing listed, the directory still free.
  EXPECT_NE(importKey(key, "24681357", &handle), 0u);
  EXPECT_TRUE(certkeys::find(c, CKO_PRIVATE_KEY).empty());
  EXPECT_EQ(firstFree(), 0x00D1);
  ASSERT_EQ(importKey(key, "13572468", &handle), 0u);
  EXPECT_EQ(certkeys::readUlong(c, handle, KVCKA_MORVEK), 1u);
  signsWith(handle, key);
  consistent();
}

// A directory holding a key no record names (an import made on the companion alone) is counted by the
// collection and given back when it reclaims; a listed key's directory stays.
TEST_F(CcKeys, CollectionGivesBackUnnamedDirectories) {
  ASSERT_EQ(login(userPin), 0u);
  static const ossl::RsaKey key = ossl::rsaGenerate(2048);
  uint32_t handle = 0;
  ASSERT_EQ(importKey(key, "13572468", &handle), 0u);
  mvkflow::OsslKey loose(2048);
  const Bytes importPin = str("13572468");
  uint16_t dir = 0;
  ASSERT_EQ(mvkCreatePrvKey(c, &loose.record, importPin.data(), int32_t(importPin.size()), &dir), RC_OK);
  ASSERT_EQ(dir, 0x00D2);
  ASSERT_EQ(login(userPin), 0u);
  int32_t bytes = 0;
  ASSERT_EQ(kvjTokenOps.garbageCollection(c, 0, &bytes), 0u);
  EXPECT_EQ(bytes, 256);
  EXPECT_EQ(firstFree(), 0x00D3);
  ASSERT_EQ(kvjTokenOps.garbageCollection(c, 1, &bytes), 0u);
  EXPECT_EQ(bytes, 256);
  EXPECT_EQ(firstFree(), 0x00D2);
  ASSERT_EQ(kvjTokenOps.garbageCollection(c, 0, &bytes), 0u);
  EXPECT_EQ(bytes, 0);
  signsWith(handle, key);
  consistent();
}

// The import pulled at every command: afterwards the key is listed and signs, or no key is listed; the
// collection gives back a directory a torn import left without a record, so the next import takes the
// first directory again, and it signs.
TEST_F(CcKeys, ImportTornAtEveryCommand) {
  static const ossl::RsaKey key = ossl::rsaGenerate(2048);
  int listed = 0, none = 0;
  tearSweep([&] { ASSERT_EQ(login(userPin), 0u); },
            [&] {
              uint32_t handle = 0;
              return importKey(key, "13572468", &handle);
            },
            [&](uint64_t) {
              ASSERT_EQ(login(userPin), 0u);
              const std::vector<uint32_t> keys = certkeys::find(c, CKO_PRIVATE_KEY);
              ASSERT_LE(keys.size(), 1u);
              if (keys.size() == 1) {
                ++listed;
                EXPECT_EQ(certkeys::readAttr(c, keys[0], CKA_MODULUS), key.n);
                signsWith(keys[0], key);
                ASSERT_EQ(format5DestroyObject(c, keys[0], nullptr, 0), 0u);
              } else {
                ++none;
              }
              int32_t bytes = 0;
              ASSERT_EQ(kvjTokenOps.garbageCollection(c, 1, &bytes), 0u);
              EXPECT_EQ(firstFree(), 0x00D1);
              uint32_t handle = 0;
              ASSERT_EQ(importKey(key, "13572468", &handle), 0u);
              signsWith(handle, key);
              consistent();
            });
  EXPECT_GT(listed, 0);
  EXPECT_GT(none, 0);
}

INSTANTIATE_TEST_SUITE_P(Formatted, CcState, ::testing::Values("cc", "cc-2ndauth"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "cc" ? std::string("Cc") : std::string("CcSecondAuth");
                         });

}  // namespace
