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


class PinTear : public PinCard {};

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
