// Logins, PIN changes, unblocking and second authentication of the on-card format, in process against
// the simulated token. Keys are derived test-side with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <array>
#include <sstream>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "../shared/bare_context.h"
#include "applet/kvj.h"
#include "consistency.h"
#include "pkcs11/attr.h"
#include "format5/format5.h"
#include "f5tree.h"
#include "fixture.h"
#include "inproc.h"
#include "main_applet.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "login_oracle.h"
#include "login_tree.h"
#include "token/login_secret.h"
#include "token/token_ops.h"
#include "tool/protmem.h"
#include "tool/tool.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

using loginoracle::adminKey;
using logintree::kAdminPass;
using logintree::kUserPin;
using loginoracle::md5;
using loginoracle::pkcs12Key;

class Login : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { open(GetParam()); }
  void TearDown() override { close(); }

  void open(bool secure) {
    openCard({});
    buildTree(secure);
  }
  void openCard(const std::vector<std::string>& options) {
    inproctest::openBareContext(options, &context);
    if (HasFatalFailure()) return;
    std::memset(&checker, 0, sizeof checker);
    checker.driver = context.driver;
    checker.slot = context.slot;
    opened = true;
  }
  void buildTree(bool secure, bool withUser = true) { logintree::buildTree(&context, secure, withUser); }
  void close() {
    if (!opened) return;
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
    for (ProtectedBuffer** secret : {&context.userSecret, &context.adminSecret, &context.secondAuthSecret}) {
      if (*secret) pbFree(*secret);
      *secret = nullptr;
    }
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
    opened = false;
  }
  uint32_t loginUser(const Bytes& pin) {
    return format5LoginUser(&context, pin.data(), static_cast<int32_t>(pin.size()));
  }
  uint32_t loginSo(const Bytes& pin) {
    return format5LoginSo(&context, pin.data(), static_cast<int32_t>(pin.size()));
  }
  // A fresh process's view: no flags, no secrets, nothing selected, caches dropped.
  void forget() {
    kvjLogout(&context);
    cardfs_invalidateCache(&context);
  }
  uint64_t commands() {
    uint64_t n = 0;
    ksim::inprocWithCard(0, [&](ksim::Card& card) { n = card.commandCount(); });
    return n;
  }
  int32_t secretLength(ProtectedBuffer* secret) { return secret ? secret->decryptedSize : -1; }
  // Both caches against the card: "" when no record claims what the card does not hold.
  std::string consistent() {
    return cachetest::consistency(&context, &context.pubCache, &checker) +
           cachetest::consistency(&context, &context.prvCache, &checker);
  }

  // Every PIN object a format creates, as the card holds it: kind, access bytes, descriptor, retry byte,
  // ara counter and value.
  void census(bool secure, bool rsm) {
    for (int admin = 0; admin < 2; ++admin) {
      SCOPED_TRACE(admin ? "administrator" : "user");
      const std::vector<uint16_t> df = admin ? std::vector<uint16_t>{0x6666} : std::vector<uint16_t>{0x6666, 0x5000};
      const uint8_t base = admin ? 0x10 : 0x00, alt = static_cast<uint8_t>(base + 9);
      uint8_t salt[20];
      ASSERT_EQ(cardfs_read(&context, format5Path(admin ? F5P_SO_PIN_INFO : F5P_USER_PIN_INFO), 0, salt, 20), 0);
      const Bytes s(salt, salt + 20);
      const Bytes& pin = admin ? kAdminPass : kUserPin;
      auto derived = [&](uint8_t offset) {
        if (offset == 0x11 && admin) return adminKey(pin);
        if (offset == 0x11) return pkcs12Key(pin, s, 999, secure ? 0 : 3);
        static const int kIds[5] = {0, 1, 3, 2, 4};
        return pkcs12Key(pin, s, 999, kIds[offset - 0x11]);
      };
      std::vector<Bytes> altValues;
      ksim::inprocWithCard(0, [&](ksim::Card& card) {
        kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
        ASSERT_NE(model, nullptr);
        for (uint8_t set : {base, alt}) {
          for (uint8_t offset = 0x11; offset <= 0x15; ++offset) {
            const uint8_t id = static_cast<uint8_t>(set + offset);
            SCOPED_TRACE(id);
            const kovrasim::SimObject* object = model->findObject(df, id);
            if (!secure && (set == alt || offset != 0x11)) {
              EXPECT_EQ(object, nullptr);
              continue;
            }
            ASSERT_NE(object, nullptr);
            std::array<uint8_t, 8> ac;
            ac.fill(0xFF);
            ac[0] = offset == 0x11 ? 0x00 : static_cast<uint8_t>(set + 0x11);
            ac[2] = static_cast<uint8_t>((secure ? (set == base ? alt : base) : base) + 0x11);
            // RSM: the user's login key is met by remote unblock alone (descriptor byte 13), the rest by it.
            const bool rsmLogin = rsm && !admin && set == base && offset == 0x11;
            if (!admin) ac[5] = rsm ? (rsmLogin ? 0x00 : 0x11) : 0x21;
            EXPECT_EQ(object->ac, ac);
            std::array<uint8_t, 16> sm{};
            if (secure) {
              const uint8_t other = set == base ? alt : base;
              sm[4] = static_cast<uint8_t>(other + 0x13);
              sm[5] = static_cast<uint8_t>(other + 0x15);
              sm[6] = static_cast<uint8_t>(other + 0x12);
            }
            if (rsmLogin) sm[13] = 0x23;
            EXPECT_EQ(object->sm, sm);
            EXPECT_EQ(object->cls, offset == 0x11 ? 0 : 1);
            if (offset == 0x11) {
              EXPECT_TRUE(object->isMac3());
              EXPECT_EQ(object->retry, 0x15);
              EXPECT_EQ(object->ara, 0);
            }
            if (set == base) {
              EXPECT_EQ(object->value, derived(offset));
            } else {
              altValues.push_back(object->value);
            }
          }
        }
        const kovrasim::SimObject* logical = model->findObject(df, 0x63);
        if (admin) {
          EXPECT_EQ(logical, nullptr);
        } else {
          ASSERT_NE(logical, nullptr);
          EXPECT_TRUE(logical->isLogical());
          EXPECT_EQ(logical->value, (Bytes{0x11, 0x21, 0xFF}));
          std::array<uint8_t, 8> none;
          none.fill(0xFF);
          EXPECT_EQ(logical->ac, none);
        }
      });
      // One random key in the whole alternate set, equal to none of the derived ones.
      for (const Bytes& value : altValues) {
        EXPECT_EQ(value, altValues.front());
        for (uint8_t offset = 0x11; offset <= 0x15; ++offset) EXPECT_NE(value, derived(offset));
      }
      EXPECT_EQ(altValues.size(), secure ? 5u : 0u);
    }
    EXPECT_EQ(consistent(), "");
  }

  TokenContext context;
  TokenContext checker;  // plain applet commands on the same card, no caches
  bool opened = false;
};

TEST_P(Login, PinObjectCensus) { census(GetParam(), false); }

// A secure token in RSM mode: the user's login key takes the remote-unblock conditions.
TEST_P(Login, PinObjectCensusRsm) {
  if (!GetParam()) GTEST_SKIP() << "RSM tokens are secure";
  close();
  openCard({});
  logintree::buildTree(&context, true, true, true);
  census(true, true);
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(loginSo(kAdminPass), 0u);
}

TEST_P(Login, CreatePinObjectsRefusesRetryCounters) {
  for (int retry : {0, 16}) {
    EXPECT_EQ(format5CreatePinObjects(&context, 0, 0, 0, 0, retry, kUserPin.data(), 4, 999), CKR_ARGUMENTS_BAD);
  }
}

TEST_P(Login, UserAndAdministratorLogin) {
  const bool secure = GetParam();
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(context.userLoggedIn, 1);
  EXPECT_EQ(secretLength(context.userSecret), secure ? 120 : 24);
  EXPECT_EQ(loginUser(str("9999")), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(context.userLoggedIn, 0);
  EXPECT_EQ(context.userSecret, nullptr);
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 4);
  EXPECT_EQ(format5GetRetry(&context, 0, 1), 5);
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 5);

  EXPECT_EQ(loginSo(kAdminPass), 0u);
  EXPECT_EQ(context.adminLoggedIn, 1);
  EXPECT_EQ(secretLength(context.adminSecret), secure ? 120 : 24);
  EXPECT_EQ(loginSo(str("wrong")), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(context.adminLoggedIn, 0);
  EXPECT_EQ(format5GetRetry(&context, 1, 0), 4);
  EXPECT_EQ(consistent(), "");
}

// The login table, as the end-to-end test runs it through pcscd: {user, administrator} x {right, wrong,
// wrong at one try left, blocked, removed at EXTERNAL AUTHENTICATE, 6982 there}.
TEST_P(Login, LoginTable) {
  const bool secure = GetParam();
  auto numberOf = [](const std::string& line) { return std::stoull(line.substr(0, line.find(' '))); };
  auto firstAfter = [&](const char* prefix, uint64_t after) -> uint64_t {
    for (const std::string& line : ksim::inprocLog(0)) {
      if (line.empty() || line[0] == '-' || line[0] == 'E') continue;
      const size_t command = line.find(' ', line.find(' ') + 1);
      if (numberOf(line) > after && line.compare(command + 1, std::strlen(prefix), prefix) == 0) return numberOf(line);
    }
    return 0;
  };
  for (bool admin : {false, true}) {
    const Bytes& pin = admin ? kAdminPass : kUserPin;
    const Bytes wrong = str("not the pin");
    uint64_t externalAuth = 0;
    for (const logintree::LoginRow& row : logintree::kLoginRows) {
      SCOPED_TRACE(std::string(admin ? "administrator, " : "user, ") + row.name);
      close();
      std::vector<std::string> faults;
      if (row.kind == logintree::kRemoved) faults = {"--remove-at", std::to_string(externalAuth)};
      if (row.kind == logintree::kRefused) faults = {"--sw", std::to_string(externalAuth) + ":6982"};
      openCard(faults);
      buildTree(secure);
      forget();
      const int before = logintree::wrongBefore(row, 5);
      for (int i = 0; i < before; ++i) {
        ASSERT_EQ(admin ? loginSo(wrong) : loginUser(wrong),
                  static_cast<uint32_t>(i + 1 < 5 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED));
      }
      context.markerRenewed = 0;  // a new entry of the card module
      const uint64_t mark = commands();
      const Bytes& given = row.kind == logintree::kWrong || row.kind == logintree::kLastTry ? wrong : pin;
      const uint32_t rc = admin ? loginSo(given) : loginUser(given);
      EXPECT_EQ(rc, row.want) << std::hex << rc;
      EXPECT_EQ(admin ? context.adminLoggedIn : context.userLoggedIn, rc == 0 ? 1 : 0);
      EXPECT_EQ((admin ? context.adminSecret : context.userSecret) != nullptr, rc == 0);
      if (row.kind == logintree::kRight) externalAuth = firstAfter("8011", mark);
      ASSERT_GT(externalAuth, 0u);
      if (row.kind == logintree::kWrong || row.kind == logintree::kLastTry) {
        // A refused try renews the marker, then reads the object again: other contexts see the count.
        const uint64_t put = firstAfter("801B", firstAfter("8011", mark));
        EXPECT_GT(put, 0u);
        EXPECT_GT(firstAfter("8007", put), 0u);
      }
      if (row.kind == logintree::kRemoved) ksim::inprocInsert(0);
      forget();
      const int left = logintree::triesAfter(row, 5);
      EXPECT_EQ(format5GetRetry(&context, admin, 0), left);
      EXPECT_EQ(admin ? loginSo(pin) : loginUser(pin), left ? 0u : static_cast<uint32_t>(CKR_PIN_LOCKED));
      EXPECT_EQ(consistent(), "");
    }
  }
}

TEST_P(Login, BlockedPinIsLocked) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loginUser(str("0000")), static_cast<uint32_t>(CKR_PIN_INCORRECT)) << i;
  EXPECT_EQ(loginUser(str("0000")), static_cast<uint32_t>(CKR_PIN_LOCKED));
  EXPECT_EQ(loginUser(kUserPin), static_cast<uint32_t>(CKR_PIN_LOCKED));
  EXPECT_EQ(context.userLoggedIn, 0);
  EXPECT_EQ(context.userSecret, nullptr);
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, EnsureLoginFromTheCachedSecret) {
  EXPECT_EQ(format5EnsureUserLogin(&context), static_cast<int32_t>(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(loginUser(kUserPin), 0u);
  // Another process resets the card's security state.
  ASSERT_EQ(kvj_RESET_SECURITY(&context, 0x11), 0);
  context.userLoggedIn = 0;
  const size_t mark = ksim::inprocLog(0).size();
  EXPECT_EQ(format5EnsureUserLogin(&context), 0);
  EXPECT_EQ(context.userLoggedIn, 1);
  {
    // One GET CHALLENGE and one EXTERNAL AUTHENTICATE, from the kept secret.
    int challenges = 0, auths = 0;
    const auto log = ksim::inprocLog(0);
    for (size_t i = mark; i < log.size(); ++i) {
      challenges += log[i].find(" 80170000") != std::string::npos;
      auths += log[i].find(" 8011") != std::string::npos;
    }
    EXPECT_EQ(challenges, 1);
    EXPECT_EQ(auths, 1);
  }
  // Blocked meanwhile: locked, and the secret is gone.
  ASSERT_EQ(kvj_RESET_SECURITY(&context, 0x11), 0);
  context.userLoggedIn = 0;
  ksim::inprocWithCard(0, [](ksim::Card& card) {
    EXPECT_TRUE(ksim::mainAppletModel(card.applet(ksim::kMainAid))->setTries({0x6666, 0x5000}, 0x11, 0));
  });
  EXPECT_EQ(format5EnsureUserLogin(&context), static_cast<int32_t>(CKR_PIN_LOCKED));
  EXPECT_EQ(context.userSecret, nullptr);
  EXPECT_EQ(format5EnsureUserLogin(&context), static_cast<int32_t>(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(loginSo(kAdminPass), 0u);
  context.adminLoggedIn = 0;
  EXPECT_EQ(format5EnsureSoLogin(&context), 0);
  kvjLogoutAdminOnly(&context);
  EXPECT_EQ(format5EnsureSoLogin(&context), static_cast<int32_t>(CKR_USER_NOT_LOGGED_IN));
}

// A one-factor token (the tree builder's state: no PIN files): the user counts as logged in, and once its
// cache knows that, without a command.
TEST_P(Login, OneFactorNeedsNoLogin) {
  if (GetParam()) GTEST_SKIP() << "one state";
  kovratest::TempFolder dir("kovra-login-onefactor");
  const std::string state = dir.file("onefactor.state");
  ASSERT_TRUE(kovratest::writeFile(state, kovratest::readFile(f5tree::statePath("onefactor"))));
  close();
  openCard({"--state", state});
  EXPECT_EQ(format5EnsureUserLogin(&context), 0);
  const uint64_t before = commands();
  EXPECT_EQ(format5EnsureUserLogin(&context), 0);
  EXPECT_EQ(commands(), before);
  EXPECT_EQ(format5EnsureSoLogin(&context), static_cast<int32_t>(CKR_USER_NOT_LOGGED_IN));
}

TEST_P(Login, SessionKeysAreTheDerivedOnes) {
  if (!GetParam()) GTEST_SKIP() << "plain tokens have no secure-messaging keys";
  ASSERT_EQ(loginUser(kUserPin), 0u);
  uint8_t salt[20];
  ASSERT_EQ(cardfs_read(&context, format5Path(F5P_USER_PIN_INFO), 0, salt, 20), 0);
  const Bytes s(salt, salt + 20);
  KvjSmKeys keys{};
  ASSERT_EQ(kvjGetSessionSmKeysEx(&context, 0, 1, 1, &keys), 0);
  EXPECT_EQ(Bytes(keys.encKey, keys.encKey + 24), pkcs12Key(kUserPin, s, 999, 1));
  EXPECT_EQ(Bytes(keys.cmdMacKey, keys.cmdMacKey + 24), pkcs12Key(kUserPin, s, 999, 3));
  EXPECT_EQ(Bytes(keys.decKey, keys.decKey + 24), pkcs12Key(kUserPin, s, 999, 2));
  EXPECT_EQ(Bytes(keys.respMacKey, keys.respMacKey + 24), pkcs12Key(kUserPin, s, 999, 4));
}

// What the card holds of the user's PIN: the objects' values and tries, and the PIN information.
struct UserPinImage {
  std::vector<Bytes> values;
  std::vector<int> tries;
  Bytes pinInfo;
  bool operator==(const UserPinImage&) const = default;
};

UserPinImage userPinImage() {
  UserPinImage image;
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
    for (uint8_t id : {0x11, 0x12, 0x13, 0x14, 0x15, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}) {
      const kovrasim::SimObject* object = model->findObject({0x6666, 0x5000}, id);
      image.values.push_back(object ? object->value : Bytes{});
      image.tries.push_back(object ? object->tries : -1);
    }
    image.pinInfo = model->readPastAc({0x6666, 0x5000, 0x000F}).value_or(Bytes{});
  });
  return image;
}

TEST_P(Login, ChangeUserPin) {
  const Bytes next = str("56789");
  const UserPinImage before = userPinImage();
  EXPECT_EQ(format5SetUserPin(&context, str("0000").data(), 4, next.data(), 5, 0),
            static_cast<uint32_t>(CKR_PIN_INCORRECT));
  // A wrong old PIN: only the login key's tries differ.
  UserPinImage refused = userPinImage();
  EXPECT_EQ(refused.tries[0], before.tries[0] - 1);
  refused.tries[0] = before.tries[0];
  EXPECT_EQ(refused, before);
  const size_t mark = ksim::inprocLog(0).size();
  ASSERT_EQ(format5SetUserPin(&context, kUserPin.data(), 4, next.data(), 5, 3), 0u);
  if (!GetParam()) {
    // Plain tokens: one SET OBJECT DATA (the login key), the PIN information untouched.
    int setData = 0;
    const auto log = ksim::inprocLog(0);
    for (size_t i = mark; i < log.size(); ++i) setData += log[i].find(" 800F") != std::string::npos;
    EXPECT_EQ(setData, 1);
    EXPECT_EQ(userPinImage().pinInfo, before.pinInfo);
  }
  forget();
  EXPECT_EQ(loginUser(kUserPin), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(loginUser(next), 0u);
  EXPECT_EQ(format5CheckPinHistory(&context, kUserPin.data(), 4, 3), static_cast<uint32_t>(CKR_PIN_INVALID));
  EXPECT_EQ(format5CheckPinHistory(&context, str("4321").data(), 4, 3), 0u);
  EXPECT_EQ(format5CheckPinHistory(&context, kUserPin.data(), 4, 0), 0u);
  EXPECT_EQ(format5MustChangePin(&context), false);
  if (GetParam()) {
    uint8_t changing = 1;
    ASSERT_EQ(cardfs_read(&context, format5Path(F5P_USER_PIN_INFO), 40, &changing, 1), 0);
    EXPECT_EQ(changing, 0);
  }
  EXPECT_EQ(consistent(), "");
}

// The user's PIN history (0004, 40 bytes an entry, newest first): made by the first change, full at its
// size (the oldest goes), and a lowered size rewrites only its first entries.
TEST_P(Login, PinHistory) {
  std::vector<Bytes> pins = {kUserPin};
  for (int i = 1; i <= 6; ++i) pins.push_back(str("pin-" + std::to_string(i)));
  auto change = [&](int from, int size) {
    const Bytes& a = pins[static_cast<size_t>(from)];
    const Bytes& b = pins[static_cast<size_t>(from + 1)];
    return format5SetUserPin(&context, a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                             size);
  };
  auto inHistory = [&](int index, int size) {
    const Bytes& pin = pins[static_cast<size_t>(index)];
    return format5CheckPinHistory(&context, pin.data(), static_cast<int32_t>(pin.size()), size) ==
           static_cast<uint32_t>(CKR_PIN_INVALID);
  };
  auto historyBytes = [] {
    Bytes content;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      content = ksim::mainAppletModel(card.applet(ksim::kMainAid))->readPastAc({0x6666, 0x5000, 0x0004}).value_or(Bytes{});
    });
    return content;
  };
  EXPECT_TRUE(historyBytes().empty());  // no 0004 yet
  for (int i = 0; i < 4; ++i) ASSERT_EQ(change(i, 3), 0u) << i;
  // Size 3, four changes: the three PINs before the current one, the first gone.
  EXPECT_EQ(historyBytes().size(), 120u);
  EXPECT_FALSE(inHistory(0, 3));
  EXPECT_TRUE(inHistory(1, 3));
  EXPECT_TRUE(inHistory(3, 3));
  EXPECT_FALSE(inHistory(4, 3));  // the current PIN is not in the history
  EXPECT_FALSE(inHistory(3, 0));  // size 0: no check
  ASSERT_EQ(change(4, 5), 0u);
  EXPECT_EQ(historyBytes().size(), 160u);
  // Lowered to 2: the first two entries rewritten, newest first; the file keeps its length.
  ASSERT_EQ(change(5, 2), 0u);
  EXPECT_EQ(historyBytes().size(), 160u);
  EXPECT_TRUE(inHistory(5, 2));
  EXPECT_TRUE(inHistory(4, 2));
  EXPECT_FALSE(inHistory(3, 2));
  EXPECT_TRUE(inHistory(2, 5));  // a stale entry past the lowered size
  forget();
  EXPECT_EQ(loginUser(pins[6]), 0u);
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, ChangeAdministratorPassPhrase) {
  const Bytes next = str("a new administrator phrase");
  ASSERT_EQ(format5SetSoPin(&context, kAdminPass.data(), static_cast<int32_t>(kAdminPass.size()), next.data(),
                            static_cast<int32_t>(next.size())),
            0u);
  forget();
  EXPECT_EQ(loginSo(kAdminPass), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(loginSo(next), 0u);
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, PendingChangeIsCompletedByTheNewPin) {
  if (!GetParam()) GTEST_SKIP() << "two-phase changes are for secure tokens";
  // A change torn right after its commit: the alternate set holds the new PIN, byte 40 is 1.
  const Bytes next = str("2468");
  Format5LoginKey current, alternate;
  ASSERT_EQ(format5LoginKeyInitEmpty(&current, 0, 0, &context), 0);
  ASSERT_EQ(format5LoginKeyInitEmpty(&alternate, 1, 0, &context), 0);
  ASSERT_EQ(format5LoginKeyLoad(&current, kUserPin.data(), 4), 0);
  ASSERT_EQ(loginKey(&current), 0);
  ASSERT_EQ(format5LoginKeyRenew(&alternate, &current, next.data(), 4), 0);
  ASSERT_EQ(loginKey(&alternate), 0);
  ASSERT_EQ(format5SetKeyChanging(&current, 1), 0);
  loginKeyWipe(&current);
  loginKeyWipe(&alternate);
  forget();
  EXPECT_EQ(loginUser(kUserPin), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  // The refused resume spent a try of the alternate login key, and the counter shows it.
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 4);
  EXPECT_EQ(loginUser(next), 0u);
  uint8_t changing = 1;
  ASSERT_EQ(cardfs_read(&context, format5Path(F5P_USER_PIN_INFO), 40, &changing, 1), 0);
  EXPECT_EQ(changing, 0);
  forget();
  EXPECT_EQ(loginUser(next), 0u);
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 5);
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, UnblockByChallengeAndResponse) {
  const bool secure = GetParam();
  for (int i = 0; i < 5; ++i) loginUser(str("0000"));
  ASSERT_EQ(loginUser(kUserPin), static_cast<uint32_t>(CKR_PIN_LOCKED));
  // A pending change's alternate login key blocked as well: the unblock frees it too.
  if (secure) {
    ksim::inprocWithCard(0, [](ksim::Card& card) {
      EXPECT_TRUE(ksim::mainAppletModel(card.applet(ksim::kMainAid))->setTries({0x6666, 0x5000}, 0x1A, 0));
    });
  }
  uint8_t challenge[8];
  int32_t length = 0;
  EXPECT_EQ(format5UnlockGetChallenge(&context, nullptr, &length), 0u);
  EXPECT_EQ(length, 8);
  length = 7;
  EXPECT_EQ(format5UnlockGetChallenge(&context, challenge, &length), static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 8);
  length = 8;
  ASSERT_EQ(format5UnlockGetChallenge(&context, challenge, &length), 0u);
  const Bytes response = ossl::des3Ecb(adminKey(kAdminPass), Bytes(challenge, challenge + 8));
  const Bytes next = str("777777");
  EXPECT_EQ(format5UnlockComplete(&context, response.data(), 7, next.data(), 6, 5, 1),
            static_cast<uint32_t>(CKR_ARGUMENTS_BAD));
  toolSetDayNumberForTest(20100);
  ASSERT_EQ(format5UnlockComplete(&context, response.data(), 8, next.data(), 6, 5, 1), 0u);
  EXPECT_EQ(context.userLoggedIn, 0);
  EXPECT_EQ(context.adminLoggedIn, 0);
  forget();
  EXPECT_EQ(loginUser(next), 0u);
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 5);
  EXPECT_TRUE(format5MustChangePin(&context));
  toolSetDayNumberForTest(20103);
  EXPECT_EQ(format5GetUserPinAge(&context), 3);  // 0005 holds the day of the unblock
  toolSetDayNumberForTest(-1);
  ksim::inprocWithCard(0, [](ksim::Card& card) {
    const kovrasim::SimObject* alternate =
        ksim::mainAppletModel(card.applet(ksim::kMainAid))->findObject({0x6666, 0x5000}, 0x1A);
    if (alternate) {
      EXPECT_EQ(alternate->tries, 5);
    }
  });
  EXPECT_EQ(format5SetUserPin(&context, next.data(), 6, str("24680").data(), 5, 0), 0u);
  forget();
  EXPECT_EQ(loginUser(str("24680")), 0u);
  EXPECT_FALSE(format5MustChangePin(&context));
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, WrongUnblockResponseChangesNothing) {
  const UserPinImage before = userPinImage();
  uint8_t challenge[8];
  int32_t length = 8;
  ASSERT_EQ(format5UnlockGetChallenge(&context, challenge, &length), 0u);
  const Bytes response = ossl::des3Ecb(adminKey(str("not it")), Bytes(challenge, challenge + 8));
  EXPECT_EQ(format5UnlockComplete(&context, response.data(), 8, str("1111").data(), 4, 5, 0),
            static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(context.userLoggedIn, 0);
  EXPECT_EQ(context.adminLoggedIn, 0);
  EXPECT_EQ(userPinImage(), before);
  EXPECT_EQ(format5GetRetry(&context, 1, 0), 4);
  // The challenge served one response: the same one again spends no try.
  EXPECT_NE(format5UnlockComplete(&context, response.data(), 8, str("1111").data(), 4, 5, 0), 0u);
  EXPECT_EQ(format5GetRetry(&context, 1, 0), 4);
  EXPECT_EQ(userPinImage(), before);
  forget();
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, UnblockWithAnotherRetryCounterIsRefused) {
  ASSERT_EQ(loginSo(kAdminPass), 0u);
  const UserPinImage before = userPinImage();
  EXPECT_EQ(format5InitPin(&context, str("1111").data(), 4, 7, 0, nullptr, 0),
            static_cast<uint32_t>(CKR_DEVICE_ERROR));
  EXPECT_EQ(pkcsThreadData()->lastStatus, static_cast<int32_t>(0xFF00001E));
  // Nothing after the login key's GET TEST OBJECT INFO.
  const auto log = ksim::inprocLog(0);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(" 8007"), std::string::npos) << log.back();
  EXPECT_EQ(userPinImage(), before);
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, SetSoKeyDirectly) {
  const Bytes key = adminKey(str("fresh key"));
  ASSERT_EQ(loginSo(kAdminPass), 0u);
  const uint32_t rc = format5SetSoKey(&context, key.data());
  if (GetParam()) {
    EXPECT_EQ(rc, 0x80100004u);
    return;
  }
  ASSERT_EQ(rc, 0u);
  forget();
  uint8_t challenge[8];
  int32_t length = 8;
  ASSERT_EQ(format5UnlockGetChallenge(&context, challenge, &length), 0u);
  const Bytes response = ossl::des3Ecb(key, Bytes(challenge, challenge + 8));
  EXPECT_EQ(format5LoginSoKey(&context, response.data()), 0u);
  EXPECT_EQ(context.adminLoggedIn, 1);
  uint8_t salt[20];
  ASSERT_EQ(cardfs_read(&context, format5Path(F5P_SO_PIN_INFO), 0, salt, 20), 0);
  EXPECT_EQ(Bytes(salt, salt + 20), Bytes(20, 0));
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, PinAgeAndMustChange) {
  toolSetDayNumberForTest(20000);
  ASSERT_EQ(loginUser(kUserPin), 0u);
  ASSERT_EQ(format5SetUserPin(&context, kUserPin.data(), 4, str("5555").data(), 4, 0), 0u);
  toolSetDayNumberForTest(20009);
  EXPECT_EQ(format5GetUserPinAge(&context), 9);
  toolSetDayNumberForTest(19000);
  EXPECT_EQ(format5GetUserPinAge(&context), 0);
  toolSetDayNumberForTest(-1);
  EXPECT_EQ(format5SetMustChangePassword(&context), 0u);
  EXPECT_TRUE(format5MustChangePin(&context));
  EXPECT_EQ(consistent(), "");
}

TEST_P(Login, PinLengthBounds) {
  const Bytes longPin(257, '1');
  EXPECT_EQ(loginUser(longPin), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(format5SetUserPin(&context, kUserPin.data(), 4, longPin.data(), 257, 0),
            static_cast<uint32_t>(CKR_PIN_LEN_RANGE));
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 5);
  EXPECT_EQ(consistent(), "");
}

// The user's iteration count: 000D when the token has it, 999 without, 500 on applets with flags whatever 000D
// says; a malformed 000D or a failed read of it ends the login before any EXTERNAL AUTHENTICATE.
TEST_P(Login, IterationSource) {
  const bool secure = GetParam();
  struct Row {
    const char* name;
    Bytes file;  // 000D; empty: none
    std::vector<std::string> options;
    int count;   // the count the PIN objects are made with
    uint32_t want;
  } rows[] = {
      {"no 000D", {}, {}, 999, 0},
      {"1500", {0x00, 0x00, 0x05, 0xDC}, {}, 1500, 0},
      {"applet flags", {0x00, 0x00, 0x05, 0xDC}, {"--get-data", "35=04020030050101"}, 500, 0},
      {"3 bytes", {0x00, 0x05, 0xDC}, {}, 999, CKR_DEVICE_ERROR},
      {"count 0", {0x00, 0x00, 0x00, 0x00}, {}, 999, CKR_DEVICE_ERROR},
  };
  auto makeToken = [&](const Row& row) {
    logintree::buildTree(&context, secure, false);
    if (!row.file.empty()) {
      const uint8_t open[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      const uint16_t token[2] = {0x6666, 0x5000};
      ASSERT_EQ(kvj_SELECT_FILE(&context, token, 2, nullptr), 0);
      ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x000D, static_cast<uint16_t>(row.file.size()), open, nullptr,
                                row.file.data(), static_cast<int32_t>(row.file.size())),
                0);
      context.currentPath.length = -1;
    }
    ASSERT_EQ(format5CreatePinObjects(&context, secure, 0, 0, 0, 5, kUserPin.data(), 4, row.count), 0);
  };
  auto externalAuths = [](size_t from) {
    int n = 0;
    const auto log = ksim::inprocLog(0);
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].find(" 8011") != std::string::npos) ++n;
    return n;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    close();
    openCard(row.options);
    makeToken(row);
    if (HasFatalFailure()) return;
    forget();
    const size_t mark = ksim::inprocLog(0).size();
    EXPECT_EQ(loginUser(kUserPin), row.want);
    if (row.want != 0) {
      EXPECT_EQ(externalAuths(mark), 0);
      EXPECT_EQ(format5GetRetry(&context, 0, 0), 5);
      continue;
    }
    uint8_t salt[20];
    ASSERT_EQ(cardfs_read(&context, format5Path(F5P_USER_PIN_INFO), 0, salt, 20), 0);
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      const kovrasim::SimObject* key = ksim::mainAppletModel(card.applet(ksim::kMainAid))->findObject({0x6666, 0x5000}, 0x11);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->value, pkcs12Key(kUserPin, Bytes(salt, salt + 20), row.count, secure ? 0 : 3));
    });
  }
  // A refused READ BINARY of 000D: its failure comes back, no try spent.
  kovratest::TempFolder dir("kovra-login-iter");
  const std::string state = dir.file("token.state");
  close();
  openCard({"--state", state});
  makeToken(rows[1]);
  close();
  openCard({"--state", state});
  const size_t mark = ksim::inprocLog(0).size();
  ASSERT_EQ(loginUser(kUserPin), 0u);
  uint64_t read = 0;
  {
    const auto log = ksim::inprocLog(0);
    bool selected = false;
    for (size_t i = mark; i < log.size() && !read; ++i) {
      std::stringstream fields(log[i]);
      std::string number, ms, command;
      fields >> number >> ms >> command;
      if (command.rfind("00A4", 0) == 0) selected = command.find("66665000000D") != std::string::npos;
      else if (selected && command.rfind("8018", 0) == 0) read = std::stoull(number);
    }
  }
  ASSERT_GT(read, 0u);
  close();
  openCard({"--state", state, "--sw", std::to_string(read) + ":6982"});
  const size_t start = ksim::inprocLog(0).size();
  const uint32_t rc = loginUser(kUserPin);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(rc, static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_NE(rc, static_cast<uint32_t>(CKR_DEVICE_ERROR));
  EXPECT_EQ(externalAuths(start), 0);
  EXPECT_EQ(format5GetRetry(&context, 0, 0), 5);
  EXPECT_EQ(consistent(), "");
}

// RSA keys in their object DF 6666/5000/0220/<id>: generated on the card, signed and decrypted with,
// checked by OpenSSL from the modulus the card reports.
class RsaKeys : public Login {
 protected:
  static constexpr uint16_t kId = logintree::kKeyId;
  void makeKey(int bits, int alwaysAuthenticate, const Bytes& secondPin = {}) {
    ASSERT_EQ(loginUser(kUserPin), 0u);
    logintree::makeRsaKey(&context, kId, bits, alwaysAuthenticate, secondPin);
  }
  Bytes modulus() { return logintree::rsaModulus(&context, kId); }
  bool verifies(const Bytes& digestInfo, const Bytes& signature) {
    return logintree::verifiesPkcs1(&context, kId, digestInfo, signature);
  }
};

TEST_P(RsaKeys, GeneratedKeySignsAndReportsItsAttributes) {
  makeKey(1024, 0);
  const Bytes data = str("digest info bytes of a signature");
  uint8_t sig[256];
  int32_t length = sizeof sig;
  ASSERT_EQ(kvjExecRsaPkcs1Sign(&context, kId, data.data(), static_cast<int32_t>(data.size()), sig, &length), 0);
  ASSERT_EQ(length, 128);
  EXPECT_TRUE(verifies(data, Bytes(sig, sig + length)));
  length = 10;
  EXPECT_EQ(kvjExecRsaPkcs1Sign(&context, kId, data.data(), static_cast<int32_t>(data.size()), sig, &length),
            CKR_BUFFER_TOO_SMALL);
  AttrNode node;
  attrInit(&node, CKA_PUBLIC_EXPONENT);
  uint8_t e[8];
  node.value = e;
  node.length = sizeof e;
  ASSERT_EQ(kvjReadRsaPrvKeyAttr(&context, kId, &node), 0);
  EXPECT_EQ(Bytes(e, e + node.length), (Bytes{0x01, 0x00, 0x01}));
  attrInit(&node, CKA_LABEL);
  EXPECT_EQ(kvjReadRsaPrvKeyAttr(&context, kId, &node), 0);
  EXPECT_EQ(node.error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  EXPECT_EQ(consistent(), "");
}

TEST_P(RsaKeys, SecondAuthenticationAllowsOneSignature) {
  const Bytes second = str("second");
  makeKey(1024, 1, second);
  const Bytes data = str("to be signed");
  uint8_t sig[256];
  int32_t length = sizeof sig;
  EXPECT_EQ(format5Login2ndAuthPin(&context, kId, str("wrong").data(), 5), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  ASSERT_EQ(format5Login2ndAuthPin(&context, kId, second.data(), static_cast<int32_t>(second.size())), 0u);
  EXPECT_NE(context.secondAuthSecret, nullptr);
  ASSERT_EQ(kvjExecRsaPkcs1Sign(&context, kId, data.data(), static_cast<int32_t>(data.size()), sig, &length), 0);
  EXPECT_TRUE(verifies(data, Bytes(sig, sig + length)));
  EXPECT_EQ(context.secondAuthSecret, nullptr);
  length = sizeof sig;
  EXPECT_NE(kvjExecRsaPkcs1Sign(&context, kId, data.data(), static_cast<int32_t>(data.size()), sig, &length), 0);
  // A second authentication kept for one key never serves another.
  ASSERT_EQ(format5Login2ndAuthPin(&context, kId, second.data(), static_cast<int32_t>(second.size())), 0u);
  EXPECT_EQ(format5Relogin2ndAuth(&context, kId + 1), static_cast<int32_t>(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(consistent(), "");
}

// A generated key's raw operation and hash signatures (SHA-1, SHA-256, the data given in two pieces),
// checked by OpenSSL with the modulus the card reports.
TEST_P(RsaKeys, RawAndHashSignaturesVerify) {
  makeKey(1024, 0);
  if (HasFatalFailure()) return;
  const Bytes n = modulus();
  Bytes in = ossl::random(n.size());
  in[0] = 0x01;  // below n
  uint8_t out[256];
  int32_t length = sizeof out;
  ASSERT_EQ(kvjExecRsaRaw(&context, kId, in.data(), static_cast<int32_t>(in.size()), out, &length), 0);
  ASSERT_EQ(static_cast<size_t>(length), n.size());
  EXPECT_EQ(ossl::rsaPublic(n, 0x10001, Bytes(out, out + length)), in);
  const Bytes data = str("the message to be hashed on the card and signed");
  for (const auto& [mechanism, md, bits] :
       {std::tuple{CKM_SHA1_RSA_PKCS, "SHA1", 1}, std::tuple{CKM_SHA256_RSA_PKCS, "SHA256", 256}}) {
    SCOPED_TRACE(md);
    ASSERT_EQ(kvjExecRsaSignHashInit(&context, kId, mechanism), 0);
    ASSERT_EQ(kvjExecRsaSignHashUpdate(&context, kId, mechanism, data.data(), 10), 0);
    ASSERT_EQ(kvjExecRsaSignHashUpdate(&context, kId, mechanism, data.data() + 10, static_cast<int32_t>(data.size() - 10)), 0);
    length = sizeof out;
    ASSERT_EQ(kvjExecRsaSignHashFinal(&context, kId, mechanism, out, &length), 0);
    EXPECT_TRUE(ossl::rsaVerifyPkcs1(n, 0x10001, md, ossl::sha(bits, data), Bytes(out, out + length)));
  }
  EXPECT_EQ(consistent(), "");
}

// The second-authentication key of a key DF: its salt file, object 0x32 (retry 15, ara 1, access 11 FF 11,
// secure tokens: descriptor 15 13 12) holding the test-side key, and its tries down to blocked.
TEST_P(RsaKeys, SecondAuthenticationKeyAndItsTries) {
  const bool secure = GetParam();
  const Bytes second = str("second");
  makeKey(1024, 1, second);
  if (HasFatalFailure()) return;
  CardPath df{};
  format5ObjectPath(&df, kId);
  const std::vector<uint16_t> dfPath(df.items, df.items + df.length);
  std::vector<uint16_t> saltPath = dfPath;
  saltPath.push_back(0x000F);
  auto tries = [&] {
    int n = -1;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      const kovrasim::SimObject* o = ksim::mainAppletModel(card.applet(ksim::kMainAid))->findObject(dfPath, 0x32);
      if (o) n = o->tries;
    });
    return n;
  };
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
    const std::optional<Bytes> salt = model->readPastAc(saltPath);
    ASSERT_TRUE(salt.has_value());
    ASSERT_EQ(salt->size(), 20u);
    const kovrasim::SimObject* o = model->findObject(dfPath, 0x32);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->isMac3());
    EXPECT_EQ(o->retry, 0x1F);  // 15 tries, as the login keys' 0x15 for 5
    EXPECT_EQ(o->ara, 1);
    EXPECT_EQ(o->ac, (std::array<uint8_t, 8>{0x11, 0xFF, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    std::array<uint8_t, 16> sm{};
    if (secure) {
      sm[4] = 0x15;
      sm[5] = 0x13;
      sm[6] = 0x12;
    }
    EXPECT_EQ(o->sm, sm);
    EXPECT_EQ(o->value, pkcs12Key(second, *salt, 999, 3));
  });
  EXPECT_EQ(format5Login2ndAuthPin(&context, kId, str("wrong").data(), 5), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(tries(), 14);
  EXPECT_EQ(context.secondAuthSecret, nullptr);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(format5Login2ndAuthPin(&context, kId, str("wrong").data(), 5), static_cast<uint32_t>(CKR_PIN_INCORRECT)) << i;
  }
  EXPECT_EQ(format5Login2ndAuthPin(&context, kId, str("wrong").data(), 5), static_cast<uint32_t>(CKR_PIN_LOCKED));
  EXPECT_EQ(format5Login2ndAuthPin(&context, kId, second.data(), static_cast<int32_t>(second.size())),
            static_cast<uint32_t>(CKR_PIN_LOCKED));
  EXPECT_EQ(tries(), 0);
  EXPECT_EQ(consistent(), "");
}

// A key of tests/fixtures/rsa in the library's record: every field big-endian at the end of its place.
struct FixtureKey {
  KvRsaKey record{};
  Bytes n;
  EVP_PKEY* pkey = nullptr;
  explicit FixtureKey(const std::string& name) {
    BIO* in = BIO_new_file((std::string(KOVRA_FIXTURE_DIR) + "/rsa/" + name).c_str(), "r");
    if (in) pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!pkey) return;
    const int bits = EVP_PKEY_get_bits(pkey);
    record.bits = static_cast<uint16_t>(bits);
    struct {
      const char* name;
      uint8_t* place;
      size_t size, length;
    } fields[] = {
        {"n", record.modulus, sizeof record.modulus, static_cast<size_t>(bits / 8)},
        {"e", record.publicExponent, sizeof record.publicExponent, 4},
        {"d", record.privateExponent, sizeof record.privateExponent, static_cast<size_t>(bits / 8)},
        {"rsa-factor1", record.prime1, sizeof record.prime1, static_cast<size_t>(bits / 16)},
        {"rsa-factor2", record.prime2, sizeof record.prime2, static_cast<size_t>(bits / 16)},
        {"rsa-exponent1", record.exponent1, sizeof record.exponent1, static_cast<size_t>(bits / 16)},
        {"rsa-exponent2", record.exponent2, sizeof record.exponent2, static_cast<size_t>(bits / 16)},
        {"rsa-coefficient1", record.coefficient, sizeof record.coefficient, static_cast<size_t>(bits / 16)},
    };
    for (const auto& f : fields) {
      BIGNUM* bn = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, f.name, &bn), 1) << f.name;
      EXPECT_EQ(BN_bn2binpad(bn, f.place + f.size - f.length, static_cast<int>(f.length)), static_cast<int>(f.length));
      BN_free(bn);
    }
    n.assign(record.modulus + sizeof record.modulus - bits / 8, record.modulus + sizeof record.modulus);
  }
  ~FixtureKey() {
    EVP_PKEY_free(pkey);
    std::memset(&record, 0, sizeof record);
  }
  // PKCS#1 v1.5 encryption under the public half.
  Bytes encrypt(const Bytes& plain) const { return ossl::rsaEncryptPkcs1(n, 0x10001, plain); }
};

// Fixture keys imported: the card's modulus is the key's, the parts go in their order and lengths, the key
// signs and decrypts for OpenSSL, refuses SET OBJECT DATA afterwards, and a usage counter of 3 allows three
// operations; renewed with kvjSetRsaUsageCounter it allows as many again.
TEST_P(RsaKeys, ImportedKeyAndItsUsageCounter) {
  const bool secure = GetParam();
  for (const char* name : {"rsa1024.pem", "rsa2048.pem"}) {
    SCOPED_TRACE(name);
    FixtureKey fixture(name);
    ASSERT_NE(fixture.pkey, nullptr);
    const uint16_t id = static_cast<uint16_t>(kId + (fixture.n.size() == 256 ? 1 : 0));
    ASSERT_EQ(loginUser(kUserPin), 0u);
    logintree::makeKeyDf(&context, id);
    if (HasFatalFailure()) return;
    const size_t mark = ksim::inprocLog(0).size();
    KvjRsaKeyInfo info{};
    info.usageCounter = 3;
    ASSERT_EQ(kvjImportRsaPrvKey(&context, 0x11, 0, &fixture.record, &info, nullptr, 0), 0);
    EXPECT_EQ(info.bits, fixture.n.size() * 8);
    if (!secure) {
      // Plain SET OBJECT DATA: the modulus, then p, q, dP, dQ, qInv, each of its length.
      std::vector<std::string> tags;
      const auto log = ksim::inprocLog(0);
      for (size_t i = mark; i < log.size(); ++i) {
        std::stringstream fields(log[i]);
        std::string number, ms, command;
        fields >> number >> ms >> command;
        if (command.rfind("800F0031", 0) != 0) continue;
        const bool extended = command.compare(8, 2, "00") == 0;
        tags.push_back(command.substr(extended ? 14 : 10, extended ? 8 : 4));
      }
      const std::string h = fixture.n.size() == 256 ? "80" : "40";
      const std::vector<std::string> want = {fixture.n.size() == 256 ? "29FF0100" : "2980", "2C" + h, "2D" + h,
                                             "2A" + h, "2B" + h, "2E" + h};
      EXPECT_EQ(tags, want);
    }
    KvjRsaKeyInfo onCard{};
    ASSERT_EQ(kvjReadRsaKeyInfo(&context, id, &onCard), 0);
    EXPECT_EQ(Bytes(onCard.N, onCard.N + onCard.bits / 8), fixture.n);
    EXPECT_EQ(onCard.usageCounter, 3);
    // Written once: the parts can no longer be set.
    CardPath df{};
    format5ObjectPath(&df, id);
    ASSERT_EQ(cardfs_ensureSelected(&context, &df), 0);
    EXPECT_NE(kvj_SET_OBJECT_DATA(&context, nullptr, 0x31, 0x2C, fixture.n.data(), static_cast<int32_t>(fixture.n.size() / 2)), 0);
    context.currentPath.length = -1;

    const Bytes plain = str("a session key to unwrap");
    const Bytes wrapped = fixture.encrypt(plain);
    ASSERT_EQ(wrapped.size(), fixture.n.size());
    uint8_t out[256];
    int32_t length = sizeof out;
    ASSERT_EQ(kvjExecRsaPkcs1Decrypt(&context, id, wrapped.data(), static_cast<int32_t>(wrapped.size()), out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), plain);
    // Each operation renews the marker: the next information comes from the card.
    EXPECT_EQ(kvjGetRsaUsageCounter(&context, id), 2);
    const Bytes data = str("a DigestInfo of the message");
    for (int i = 0; i < 2; ++i) {
      length = sizeof out;
      ASSERT_EQ(kvjExecRsaPkcs1Sign(&context, id, data.data(), static_cast<int32_t>(data.size()), out, &length), 0) << i;
      EXPECT_TRUE(logintree::verifiesPkcs1(&context, id, data, Bytes(out, out + length)));
    }
    EXPECT_EQ(kvjGetRsaUsageCounter(&context, id), -1);  // spent (0 on the card; -1 to the caller)
    length = sizeof out;
    EXPECT_NE(kvjExecRsaPkcs1Sign(&context, id, data.data(), static_cast<int32_t>(data.size()), out, &length), 0);
    ASSERT_EQ(kvjSetRsaUsageCounter(&context, id, 2), 0);
    EXPECT_EQ(kvjGetRsaUsageCounter(&context, id), 2);
    for (int i = 0; i < 2; ++i) {
      length = sizeof out;
      EXPECT_EQ(kvjExecRsaPkcs1Sign(&context, id, data.data(), static_cast<int32_t>(data.size()), out, &length), 0) << i;
    }
    length = sizeof out;
    EXPECT_NE(kvjExecRsaPkcs1Sign(&context, id, data.data(), static_cast<int32_t>(data.size()), out, &length), 0);
    EXPECT_EQ(consistent(), "");
  }
}

TEST(RsaKeyCaps, FromTemplate) {
  struct Row {
    std::vector<uint32_t> mechanisms;
    int pkcs1, unwrap, withUnwrap;
    uint8_t wantPkcs1, wantNoRaw, wantHwUnwrap;
  } rows[] = {
      {{0x40}, 1, 0, 0, 1, 1, 0},
      {{0x40, 0x0D}, 1, 0, 0, 1, 0, 0},
      {{}, 1, 0, 0, 1, 0, 0},
      {{0x40}, 0, 0, 0, 0, 0, 0},
      {{0x40}, 0, 1, 1, 1, 1, 1},
      {{0x40}, 0, 1, 0, 0, 0, 1},
  };
  for (const Row& row : rows) {
    AttrTemplate tmpl;
    tmplInit(&tmpl);
    if (!row.mechanisms.empty()) {
      ASSERT_EQ(tmplAddBytesRef(&tmpl, CKA_ALLOWED_MECHANISMS, row.mechanisms.data(),
                                static_cast<int32_t>(row.mechanisms.size() * 4), nullptr),
                0);
    }
    KvjRsaKeyInfo info{};
    kvjRsaKeyCapsFromTemplate(&info, &tmpl, row.pkcs1, row.unwrap, row.withUnwrap);
    EXPECT_EQ(info.pkcs1, row.wantPkcs1);
    EXPECT_EQ(info.noRaw, row.wantNoRaw);
    EXPECT_EQ(info.hwUnwrap, row.wantHwUnwrap);
    EXPECT_EQ(info.noDecrypt, 0);
    tmplFree(&tmpl);
  }
}

TEST(RsaImport, PreparedDataLengthIsExact) {
  TokenContext context{};
  KvRsaKey key{};
  KvjRsaKeyInfo info{};
  Bytes prepared = {0x00, 20, 0x00, 16};
  prepared.resize(4 + 20 + 5 * 16 + 1, 0x55);
  EXPECT_EQ(kvjImportRsaPrvKey(&context, 0x11, 0, &key, &info, prepared.data(), static_cast<int32_t>(prepared.size())),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(context.recordedApdu, nullptr);
}

// Every command of a PIN change torn once before it runs and once after it ran (its answer lost): on the
// card that stays behind exactly one of the old and the new PIN logs in, and a later login leaves no
// pending change.
class TearSweep : public Login {
 protected:
  void SetUp() override {}
  // The number of the first command after `after` in a card log whose text starts with `prefix` (and holds
  // `part`); 0 if none.
  static uint64_t commandNumber(const std::vector<std::string>& log, const std::string& prefix, uint64_t after,
                                const std::string& part = "") {
    for (const std::string& line : log) {
      const size_t space = line.find(' ');
      if (line.empty() || line[0] == '-' || line[0] == 'E' || space == std::string::npos) continue;
      const uint64_t n = std::stoull(line.substr(0, space));
      const size_t command = line.find(' ', space + 1);
      if (n > after && command != std::string::npos && line.compare(command + 1, prefix.size(), prefix) == 0 &&
          line.find(part, command + 1) != std::string::npos)
        return n;
    }
    return 0;
  }
  struct Measured {
    uint64_t start = 0, n = 0;              // commands before the flow, and the flow's
    std::vector<std::string> log;           // the card's log of a clean run
  };
  // `flow` after `prepare` on a copy of `base`, each of its commands torn once before it runs and once
  // after it ran (its answer lost). After each torn run the card is put back and the run's caches are
  // checked against it; `judge(state, k, ran, measured)` then looks at the card left behind (its state file): command
  // k was the torn one, `ran` whether it ran.
  Measured tornRuns(const std::string& base, const std::string& run, const std::function<void()>& prepare,
                    const std::function<uint32_t()>& flow,
                    const std::function<void(const std::string&, uint64_t, bool, const Measured&)>& judge) {
    Measured m;
    copyFile(base, run);
    openCard({"--state", run});
    prepare();
    m.start = commands();
    EXPECT_EQ(flow(), 0u);
    m.n = commands() - m.start;
    m.log = ksim::inprocLog(0);
    close();
    EXPECT_GT(m.n, 1u);
    for (uint64_t k = m.start + 1; k <= m.start + m.n; ++k) {
      for (const char* mode : {"--remove-at", "--remove-after"}) {
        SCOPED_TRACE(std::string(mode) + " command " + std::to_string(k - m.start) + " of " + std::to_string(m.n));
        copyFile(base, run);
        openCard({"--state", run, mode, std::to_string(k)});
        prepare();
        EXPECT_EQ(commands(), m.start);
        (void)flow();
        ksim::inprocInsert(0);
        EXPECT_EQ(consistent(), "");
        close();
        judge(run, k, std::string(mode) == "--remove-after", m);
      }
    }
    return m;
  }
  void copyFile(const std::string& from, const std::string& to) {
    ASSERT_TRUE(kovratest::writeFile(to, kovratest::readFile(from)));
  }
  // 0 when the PIN logs in on a fresh process's view of the state.
  uint32_t tryLogin(const std::string& state, const Bytes& pin, bool admin, int* changing) {
    openCard({"--state", state});
    const uint32_t rc = admin ? loginSo(pin) : loginUser(pin);
    *changing = -1;
    uint8_t byte = 0;
    if (rc == 0 && cardfs_read(&context, format5Path(admin ? F5P_SO_PIN_INFO : F5P_USER_PIN_INFO), 40, &byte, 1) == 0)
      *changing = byte;
    if (rc == 0) {
      EXPECT_EQ(format5GetRetry(&context, admin, 0), format5GetRetry(&context, admin, 1));
    }
    close();
    return rc;
  }
  // A PIN change torn anywhere: exactly one of the old and the new PIN logs in, the new one exactly when
  // the commit ran (secure: byte 40 = 1 written; plain: the login key's SET OBJECT DATA), and a login leaves
  // no pending change and the login key's tries at their maximum.
  void sweep(bool admin) {
    const bool secure = GetParam();
    kovratest::TempFolder dir("kovra-login-tear");
    const std::string base = dir.file("base.state"), run = dir.file("run.state");
    const std::string a = dir.file("a.state"), b = dir.file("b.state");
    openCard({"--state", base});
    buildTree(secure);
    close();
    const Bytes& oldPin = admin ? kAdminPass : kUserPin;
    const Bytes newPin = str("0246813579");
    auto flow = [&] {
      return admin ? format5SetSoPin(&context, oldPin.data(), static_cast<int32_t>(oldPin.size()), newPin.data(),
                                     static_cast<int32_t>(newPin.size()))
                   : format5SetUserPin(&context, oldPin.data(), static_cast<int32_t>(oldPin.size()), newPin.data(),
                                       static_cast<int32_t>(newPin.size()), 0);
    };
    tornRuns(base, run, [] {}, flow, [&](const std::string& state, uint64_t k, bool ran, const Measured& m) {
      // UPDATE BINARY of offset 40 (0E 02 00 28) with 10 01 01; plain: SET OBJECT DATA.
      const uint64_t commit = secure ? commandNumber(m.log, "80150000", m.start, "0E020028100101")
                                     : commandNumber(m.log, "800F", m.start);
      ASSERT_GT(commit, 0u);
      copyFile(state, a);
      copyFile(state, b);
      int changingOld = -1, changingNew = -1;
      const bool oldWorks = tryLogin(a, oldPin, admin, &changingOld) == 0;
      const bool newWorks = tryLogin(b, newPin, admin, &changingNew) == 0;
      EXPECT_NE(oldWorks, newWorks);
      EXPECT_EQ(newWorks, k > commit || (k == commit && ran));
      if (secure && oldWorks) {
        EXPECT_EQ(changingOld, 0);
      }
      if (secure && newWorks) {
        EXPECT_EQ(changingNew, 0);
      }
    });
  }
};

TEST_P(TearSweep, UserChange) { sweep(false); }

// The resume of a pending change torn anywhere: the new PIN still logs in (completing it), the old never.
TEST_P(TearSweep, ResumeOfAPendingChange) {
  if (!GetParam()) GTEST_SKIP() << "two-phase changes are for secure tokens";
  kovratest::TempFolder dir("kovra-login-tear");
  const std::string base = dir.file("base.state"), run = dir.file("run.state");
  const std::string a = dir.file("a.state"), b = dir.file("b.state");
  const Bytes next = str("2468");
  openCard({"--state", base});
  buildTree(true);
  Format5LoginKey current, alternate;
  ASSERT_EQ(format5LoginKeyInitEmpty(&current, 0, 0, &context), 0);
  ASSERT_EQ(format5LoginKeyInitEmpty(&alternate, 1, 0, &context), 0);
  ASSERT_EQ(format5LoginKeyLoad(&current, kUserPin.data(), 4), 0);
  ASSERT_EQ(loginKey(&current), 0);
  ASSERT_EQ(format5LoginKeyRenew(&alternate, &current, next.data(), 4), 0);
  ASSERT_EQ(loginKey(&alternate), 0);
  ASSERT_EQ(format5SetKeyChanging(&current, 1), 0);
  loginKeyWipe(&current);
  loginKeyWipe(&alternate);
  close();
  tornRuns(base, run, [] {}, [&] { return loginUser(next); },
           [&](const std::string& state, uint64_t, bool, const Measured&) {
             copyFile(state, a);
             copyFile(state, b);
             int changing = -1;
             EXPECT_NE(tryLogin(a, kUserPin, false, &changing), 0u);
             EXPECT_EQ(tryLogin(b, next, false, &changing), 0u);
             EXPECT_EQ(changing, 0);
           });
}

// An unblock torn anywhere: the administrator's response still logs in, and a second run completes.
TEST_P(TearSweep, Unblock) {
  const bool secure = GetParam();
  kovratest::TempFolder dir("kovra-login-tear");
  const std::string base = dir.file("base.state"), run = dir.file("run.state");
  openCard({"--state", base});
  buildTree(secure);
  close();
  const Bytes next = str("13579");
  auto flow = [&]() -> uint32_t {
    uint8_t challenge[8];
    int32_t length = 8;
    const uint32_t rc = format5UnlockGetChallenge(&context, challenge, &length);
    if (rc != 0) return rc;
    const Bytes response = ossl::des3Ecb(adminKey(kAdminPass), Bytes(challenge, challenge + 8));
    return format5UnlockComplete(&context, response.data(), 8, next.data(), static_cast<int32_t>(next.size()), 5, 0);
  };
  tornRuns(base, run, [] {}, flow, [&](const std::string& state, uint64_t, bool, const Measured&) {
    openCard({"--state", state});
    EXPECT_EQ(flow(), 0u);
    EXPECT_EQ(consistent(), "");
    close();
    int changing = -1;
    EXPECT_EQ(tryLogin(state, next, false, &changing), 0u);
  });
}
TEST_P(TearSweep, AdministratorChange) { sweep(true); }

// The administrator's key set directly (plain tokens), torn anywhere: exactly one of the pass phrase and
// the new key logs in, the key exactly when its SET OBJECT DATA ran.
TEST_P(TearSweep, SetSoKey) {
  if (GetParam()) GTEST_SKIP() << "secure tokens refuse a direct key";
  kovratest::TempFolder dir("kovra-login-tear");
  const std::string base = dir.file("base.state"), run = dir.file("run.state");
  const std::string a = dir.file("a.state"), b = dir.file("b.state");
  openCard({"--state", base});
  buildTree(false);
  close();
  const Bytes key = adminKey(str("the new key"));
  auto keyLogsIn = [&]() -> uint32_t {
    uint8_t challenge[8];
    int32_t length = 8;
    const uint32_t rc = format5UnlockGetChallenge(&context, challenge, &length);
    if (rc != 0) return rc;
    const Bytes response = ossl::des3Ecb(key, Bytes(challenge, challenge + 8));
    return format5LoginSoKey(&context, response.data());
  };
  tornRuns(
      base, run, [&] { ASSERT_EQ(loginSo(kAdminPass), 0u); }, [&] { return format5SetSoKey(&context, key.data()); },
      [&](const std::string& state, uint64_t k, bool ran, const Measured& m) {
        // The commit: SET OBJECT DATA of the login key.
        const uint64_t commit = commandNumber(m.log, "800F", m.start);
        ASSERT_GT(commit, 0u);
        copyFile(state, a);
        copyFile(state, b);
        openCard({"--state", a});
        const bool oldWorks = loginSo(kAdminPass) == 0;
        close();
        openCard({"--state", b});
        const bool newWorks = keyLogsIn() == 0;
        close();
        EXPECT_NE(oldWorks, newWorks);
        EXPECT_EQ(newWorks, k > commit || (k == commit && ran));
      });
}

// Initialisation of the user PIN on a token without one (no 000F), torn anywhere: the administrator's
// response still logs in, and a second run completes with the PIN logging in.
TEST_P(TearSweep, InitialisationWithoutPinInformation) {
  const bool secure = GetParam();
  kovratest::TempFolder dir("kovra-login-tear");
  const std::string base = dir.file("base.state"), run = dir.file("run.state");
  openCard({"--state", base});
  buildTree(secure, false);
  close();
  const Bytes pin = str("13579");
  auto init = [&] { return format5InitPin(&context, pin.data(), static_cast<int32_t>(pin.size()), 5, 0, nullptr, 0); };
  tornRuns(
      base, run, [&] { ASSERT_EQ(loginSo(kAdminPass), 0u); }, init,
      [&](const std::string& state, uint64_t, bool, const Measured&) {
        openCard({"--state", state});
        uint8_t challenge[8];
        int32_t length = 8;
        ASSERT_EQ(format5UnlockGetChallenge(&context, challenge, &length), 0u);
        const Bytes response = ossl::des3Ecb(adminKey(kAdminPass), Bytes(challenge, challenge + 8));
        EXPECT_EQ(format5LoginSoKey(&context, response.data()), 0u);
        ASSERT_EQ(loginSo(kAdminPass), 0u);
        EXPECT_EQ(init(), 0u);
        EXPECT_EQ(consistent(), "");
        close();
        int changing = -1;
        EXPECT_EQ(tryLogin(state, pin, false, &changing), 0u);
      });
}


INSTANTIATE_TEST_SUITE_P(Tokens, TearSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

INSTANTIATE_TEST_SUITE_P(Tokens, RsaKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

INSTANTIATE_TEST_SUITE_P(Tokens, Login, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

}  // namespace
