// The card module's PIN entries on a copy of the formatted Common Criteria state (the host format's `cc`
// preset): logins, the user PIN's change on both applets (also torn at every command), and the
// unblock, which an 8-byte response cannot finish on such a token: it is refused and changes nothing.
#include <fstream>

#include "pin_harness.h"
#include "token/mvk_token.h"

using pintest::Bytes;
using pintest::PinCard;
using pintest::str;

namespace {

std::string manifestValue(const std::string& key) {
  std::ifstream in(std::string(KOVRA_BINARY_DIR) + "/tests/fixtures/format/cc.manifest");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

class PinCc : public PinCard {
 protected:
  void SetUp() override {
    PinCard::SetUp();
    stateSource = std::string(KOVRA_BINARY_DIR) + "/tests/fixtures/format/cc.state";
    stateOptions = {"--profile", "companion"};
    pin = str(manifestValue("user-pin"));
    adminPass = str(manifestValue("so-pin"));
    ASSERT_FALSE(pin.empty());
    ASSERT_FALSE(adminPass.empty());
  }
  // The companion applet takes the PIN block the last login cached.
  bool companionTakesTheLogin() { return mvkEnsureUserLogin(&token->context) == RC_OK; }

  Bytes pin;
};

TEST_F(PinCc, LoginChangeAndUnblock) {
  open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(format5IsCcMode(&token->context));
  DWORD attempts = 0;
  EXPECT_EQ(loginUser(pin, &attempts), 0u);
  EXPECT_EQ(attempts, 0xFFFFFFFFu);
  EXPECT_TRUE(companionTakesTheLogin());
  reattach();
  EXPECT_EQ(loginUser(str("135791"), &attempts), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(attempts, 4u);
  EXPECT_EQ(loginUser(pin), 0u);
  EXPECT_EQ(tries(false), 5);
  EXPECT_EQ(loginAdmin(), 0u);
  reattach();

  // The unblock: the response carries no PUK for the companion, so nothing is sent after the challenge
  // and neither applet changes.
  Tap::log.clear();
  EXPECT_EQ(unblock(str("135790")), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(commandsWith({0x80, 0x11}), 0);
  EXPECT_EQ(tries(false), 5);
  reattach();
  EXPECT_EQ(loginUser(str("135790"), &attempts), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(loginUser(pin), 0u);
  EXPECT_TRUE(companionTakesTheLogin());
  reattach();

  // The user's change moves both applets.
  const Bytes next = str("864200");
  EXPECT_EQ(changePin(u"user", pin, next), 0u);
  reattach();
  EXPECT_EQ(loginUser(next), 0u);
  EXPECT_TRUE(companionTakesTheLogin());
  reattach();
  EXPECT_EQ(loginUser(pin, &attempts), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(mvkLoginUser(&token->context, Bytes{'2', '4', '6', '8', '1', '0', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF}.data()),
            RC_WRONG_PIN);
}

// The user's change pulled at every command. The companion changes first, so the main applet holds the
// new PIN only when both do; with the old one in force on the main applet the same change completes.
TEST_F(PinCc, UserPinChangeTorn) {
  const Bytes next = str("864200");
  sweep([] {}, [&] { return changePin(u"user", pin, next); },
        [&](int) {
          const DWORD byNew = loginUser(next);
          const DWORD byOld = byNew == 0 ? 1u : loginUser(pin);
          EXPECT_TRUE((byNew == 0) != (byOld == 0)) << std::hex << byNew << " " << byOld;
          if (byNew != 0) {
            reattach();
            ASSERT_EQ(changePin(u"user", pin, next), 0u);
            reattach();
            ASSERT_EQ(loginUser(next), 0u);
          }
          EXPECT_TRUE(companionTakesTheLogin());
        });
}

}  // namespace
