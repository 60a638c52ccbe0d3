// A card-module context on the in-process simulated token, as the shared virtual reader serves it: a
// Format5 tree with the user PIN and the administrator's pass phrase made by the format's own host
// routines, a context record from the C host, and the entries called directly. Every APDU passes the
// tap, which counts them and injects status words and removals.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../shared/sim_tap.h"
#include "pin_tree.h"
#include "applet/kvj.h"
#include "format5/format5.h"
#include "inproc.h"
#include "login_oracle.h"
#include "main_applet.h"
#include "md_context.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "ossl.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "platform/facts.h"
#include "property/property.h"
#include "test_env.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace pintest {

class PinCard : public ::testing::Test {
 public:
  PkcsToken* token = nullptr;
  CARD_DATA* card = nullptr;
  Bytes adminPass = kAdminPass;

 protected:
  void SetUp() override { Tap::log.clear(); }
  void TearDown() override { close(); }

  void open(const TreeSpec& spec = {}) {
    std::string error;
    std::vector<std::string> options;
    if (!stateSource.empty()) {
      // A copy of a formatted state instead of the built tree.
      const std::string copy = kovratest::testEnv().tempDir + "/pin-card.state";
      std::error_code failed;
      std::filesystem::copy_file(stateSource, copy, std::filesystem::copy_options::overwrite_existing, failed);
      ASSERT_FALSE(failed) << stateSource << ": " << failed.message();
      options = {"--state", copy};
      options.insert(options.end(), stateOptions.begin(), stateOptions.end());
    }
    SlotDriver* driver = ksim::inprocOpen({options}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    driver_ = Tap::wrap(driver);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    opened_ = true;
    if (stateSource.empty()) {
      build(spec);
    } else {
      std::memset(&builder_, 0, sizeof builder_);
      ASSERT_EQ(driver_->initSlot(&builder_.slot), 0u);
    }
    if (HasFatalFailure()) return;
    attach();
  }
  // Set before opening: the state file the card starts from (a copy of it), and its card options.
  std::string stateSource;
  std::vector<std::string> stateOptions;

  // Runs `operation` once to count its commands, then once per command on a fresh card with the card
  // pulled at that command; `check` looks at the card from a new context after it is back.
  void sweep(const std::function<void()>& prepare, const std::function<DWORD()>& operation,
             const std::function<void(int)>& check) {
    open();
    if (HasFatalFailure()) return;
    prepare();
    Tap::log.clear();
    ASSERT_EQ(operation(), 0u);
    const int total = commands();
    ASSERT_GT(total, 0);
    close();
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE(k);
      open();
      if (HasFatalFailure()) return;
      prepare();
      Tap::faults.push_back({{}, k, 0, true});
      const DWORD rc = operation();
      EXPECT_TRUE(Tap::faults.empty());
      Tap::faults.clear();
      // A card pulled during the closing logout of an unblock finds the work done: success.
      EXPECT_TRUE(rc == static_cast<DWORD>(SCARD_W_REMOVED_CARD) || rc == 0) << std::hex << rc;
      ksim::inprocInsert(0);
      reattach();
      check(k);
      close();
      if (HasFailure()) return;
    }
  }

  // A context of a new process on the card: a token and a context record of its own.
  void attach() {
    int32_t rc = -1;
    const mdtest::Context c = mdtest::acquire(driver_, &rc);
    token = c.token;
    card = c.card;
    ASSERT_NE(token, nullptr);
    ASSERT_NE(card, nullptr);
    // What CardAcquireContext does once the token is found.
    ASSERT_EQ(rc, 0);
    Tap::log.clear();
  }

  void close() {
    if (!opened_) return;
    detach();
    EXPECT_EQ(mdAllocOutstanding(), 0);
    Tap::inner->finalSlot(&builder_.slot);
    Tap::inner->final();
    ksim::inprocClose();
    Tap::onRemove = nullptr;
    Tap::faults.clear();
    opened_ = false;
  }

  // The context goes as its host deletes it; the card stays.
  void detach() {
    mdtest::Context c{token, card};
    mdtest::release(c);
    token = nullptr;
    card = nullptr;
  }
  void reattach() {
    detach();
    attach();
  }

  int32_t update() { return mdtest::update(card, token); }
  // Lets the next refresh of the token state run (at most one a second).
  void ageState() { token->lastUpdateMs -= 2000; }

  // ---- the card ----
  std::vector<uint8_t> verified() {
    std::vector<uint8_t> ids;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* model = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (model != nullptr) ids = model->verifiedIds();
    });
    return ids;
  }
  int tries(bool admin) {
    int n = -1;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* model = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (model == nullptr) return;
      const kovrasim::SimObject* o =
          admin ? model->findObject({0x6666}, 0x21) : model->findObject({0x6666, 0x5000}, 0x11);
      if (o != nullptr) n = o->tries;
    });
    return n;
  }
  int commands() { return static_cast<int>(Tap::log.size()); }
  int commandsWith(const Bytes& header) { return Tap::count(header); }

  // ---- entries ----
  DWORD loginUser(const Bytes& pin, DWORD* attempts = nullptr) {
    return CardAuthenticatePin(card, const_cast<LPWSTR>(u"user"), const_cast<PBYTE>(pin.data()),
                               static_cast<DWORD>(pin.size()), attempts);
  }
  DWORD challenge(Bytes* out, bool ex = false) {
    PBYTE data = nullptr;
    DWORD length = 0;
    const DWORD rc = ex ? CardGetChallengeEx(card, ROLE_ADMIN, &data, &length, 0)
                        : CardGetChallenge(card, &data, &length);
    if (rc == 0) {
      out->assign(data, data + length);
      mdFreeBlock(data);
    }
    return rc;
  }
  Bytes response(const Bytes& challengeBytes, const Bytes& key) { return ossl::des3Ecb(key, Bytes(challengeBytes.begin(), challengeBytes.begin() + 8)); }
  Bytes adminKey() const { return loginoracle::adminKey(adminPass); }
  // Challenge and response in two entries, the response with CardAuthenticateChallenge.
  DWORD loginAdmin(DWORD* attempts = nullptr) { return loginAdminWith(adminKey(), attempts); }
  DWORD loginAdminWith(const Bytes& key, DWORD* attempts = nullptr) {
    Bytes c;
    DWORD rc = challenge(&c);
    if (rc != 0) return rc;
    Bytes r = response(c, key);
    return CardAuthenticateChallenge(card, r.data(), 8, attempts);
  }
  DWORD unblock(const Bytes& pin, DWORD* attempts = nullptr, bool ex = false) {
    Bytes c;
    DWORD rc = challenge(&c);
    if (rc != 0) return rc;
    Bytes r = response(c, adminKey());
    Bytes p = pin;
    if (ex)
      return CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, r.data(), 8, ROLE_USER, p.data(),
                                       static_cast<DWORD>(p.size()), 0, attempts);
    return CardUnblockPin(card, const_cast<LPWSTR>(u"user"), r.data(), 8, p.data(), static_cast<DWORD>(p.size()), 0,
                          CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
  }
  DWORD changePin(const char16_t* name, const Bytes& oldPin, const Bytes& newPin, DWORD* attempts = nullptr) {
    Bytes o = oldPin, n = newPin;
    return CardChangeAuthenticator(card, const_cast<LPWSTR>(name), o.data(), static_cast<DWORD>(o.size()), n.data(),
                                   static_cast<DWORD>(n.size()), 0, CARD_AUTHENTICATE_PIN_PIN, attempts);
  }
  bool userIn() const { return token->context.userLoggedIn != 0; }
  bool adminIn() const { return token->context.adminLoggedIn != 0; }

 private:
  void build(const TreeSpec& spec) {
    TokenContext* c = &builder_;
    std::memset(c, 0, sizeof *c);
    c->driver = driver_;
    ASSERT_EQ(driver_->initSlot(&c->slot), 0u);
    c->appletOps = &kvjAppletOps;
    std::memcpy(c->serialNumber, "builder         ", 16);
    uint8_t marker[16] = {};
    ASSERT_EQ(kvCacheInit(&c->pubCache, 0, c->serialNumber), 0);
    ASSERT_EQ(kvCacheInit(&c->prvCache, 0, c->serialNumber), 0);
    ASSERT_EQ(kvCacheBeginTransaction(&c->pubCache, marker), 0);
    ASSERT_EQ(kvCacheBeginTransaction(&c->prvCache, marker), 0);
    ASSERT_EQ(kvjInit(c), 0u);
    ASSERT_EQ(kvjLock(c), 0u);
    pintest::buildTree(c, spec, adminPass);
    if (HasFatalFailure()) return;
    // The card as a fresh process finds it: nobody verified.
    (void)kvjLogout(c);
    (void)kvj_SELECT_FILE(c, nullptr, 0, nullptr);
    kvCacheFree(&c->pubCache);
    kvCacheFree(&c->prvCache);
    for (ProtectedBuffer** s : {&c->userSecret, &c->adminSecret, &c->secondAuthSecret}) {
      if (*s) pbFree(*s);
      *s = nullptr;
    }
    ASSERT_TRUE(verified().empty());
  }

  SlotDriver* driver_ = nullptr;
  TokenContext builder_{};
  bool opened_ = false;
};

}  // namespace pintest
