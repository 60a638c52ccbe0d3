// A card pulled at every command of a user PIN change, an administrator key change and an unblock made
// through the card module; afterwards a new context finds exactly one PIN (or key) in force, and an
// interrupted unblock is either done or completed by a second one.
#include "pin_harness.h"

using pintest::Bytes;
using pintest::kRetry;
using pintest::kUserPin;
using pintest::PinCard;
using pintest::str;

namespace {

constexpr DWORD kRemoved = static_cast<DWORD>(SCARD_W_REMOVED_CARD);

class PinTear : public PinCard {
 protected:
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
      EXPECT_TRUE(rc == kRemoved || rc == 0) << std::hex << rc;
      ksim::inprocInsert(0);
      reattach();
      check(k);
      close();
      if (HasFailure()) return;
    }
  }
};

TEST_F(PinTear, UserPinChange) {
  const Bytes newPin = str("135790");
  sweep([] {}, [&] { return changePin(u"user", kUserPin, newPin); },
        [&](int) {
          const DWORD byNew = loginUser(newPin);
          const DWORD byOld = loginUser(kUserPin);
          EXPECT_TRUE((byNew == 0) != (byOld == 0)) << std::hex << byNew << " " << byOld;
        });
}

TEST_F(PinTear, AdministratorKeyChange) {
  const Bytes newKey = loginoracle::adminKey(str("key phrase"));
  Bytes response;
  sweep(
      [&] {
        Bytes c;
        ASSERT_EQ(challenge(&c), 0u);
        response = this->response(c, adminKey());
      },
      [&] {
        Bytes r = response, k = newKey;
        return CardChangeAuthenticator(card, const_cast<LPWSTR>(u"admin"), r.data(), 8, k.data(), 24, 0,
                                       CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, nullptr);
      },
      [&](int) {
        const DWORD byNew = loginAdminWith(newKey);
        const DWORD byOld = loginAdminWith(adminKey());
        EXPECT_TRUE((byNew == 0) != (byOld == 0)) << std::hex << byNew << " " << byOld;
      });
}

TEST_F(PinTear, Unblock) {
  const Bytes newPin = str("135790");
  Bytes response;
  sweep(
      [&] {
        for (int i = 0; i < kRetry; ++i) loginUser(str("000000"));
        ASSERT_EQ(tries(false), 0);
        Bytes c;
        ASSERT_EQ(challenge(&c), 0u);
        response = this->response(c, adminKey());
      },
      [&] {
        Bytes r = response, p = newPin;
        return CardUnblockPin(card, const_cast<LPWSTR>(u"user"), r.data(), 8, p.data(), 6, 0,
                              CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
      },
      [&](int) {
        if (loginUser(newPin) == 0) return;
        EXPECT_EQ(unblock(newPin), 0u);
        EXPECT_EQ(loginUser(newPin), 0u);
        EXPECT_EQ(tries(false), kRetry);
      });
}

}  // namespace
