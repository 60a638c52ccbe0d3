// The main applet's token layer through the "pcsc" slot driver and a real pcscd with kovra-vcard behind a
// vpcd reader (scripts/with-pcscd starts them): the shared v18 table, and the token's ATRs as PC/SC
// reports them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../integration/shared/sim_tap.h"
#include "../shared/card_restart.h"
#include "../shared/pcsc_token.h"
#include "applet/pcsc.h"
#include "platform/winscard.h"
#include "token_table.h"
#include "tool/tool.h"

extern char** environ;

namespace {

using tokentable::Bytes;
using tokentable::toHex;

// Counts the control requests that reach the "pcsc" driver beside the shared tap's APDU log.
int g_ioctls = 0;
uint32_t countingIoctl(TokenSlot* slot, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                       uint32_t* outLength) {
  ++g_ioctls;
  return pcscSlotDriver.ioctl(slot, code, in, inLength, out, outLength);
}

// The ATR that PC/SC reports for the token's connection.
Bytes statusAtr(TokenContext* context) {
  char name[256];
  DWORD nameLength = sizeof name, state = 0, protocol = 0;
  BYTE atr[40];
  DWORD atrLength = sizeof atr;
  if (win::SCardStatusA(context->slot.hCard, name, &nameLength, &state, &protocol, atr, &atrLength) != SCARD_S_SUCCESS)
    return {};
  return Bytes(atr, atr + atrLength);
}

class TokenPcsc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(threadKeyInit(), RC_OK); }
};

TEST_F(TokenPcsc, V18Table) {
  Token token;
  ASSERT_TRUE(token.connected());
  TokenContext& context = *token.context();
  context.driver = Tap::wrap(&pcscSlotDriver);
  Tap::outer.ioctl = countingIoctl;
  g_ioctls = 0;
  ASSERT_EQ(context.slot.readerSlot, 0);  // a per-context token: the reader is never asked
  tokentable::startToken(&context);
  tokentable::Env env{false, [](const std::string& h) { return Tap::count(tokentable::hex(h)); },
                      [] { Tap::log.clear(); }};
  for (const tokentable::Step& step : tokentable::v18Table()) {
    SCOPED_TRACE(step.name);
    step.run(&context, env);
    if (HasFatalFailure()) break;
  }
  tokentable::endToken(&context);
  EXPECT_EQ(g_ioctls, 0);
}

TEST_F(TokenPcsc, AtrsReachTheMatchUnchanged) {
  pid_t card = runningCard();
  ASSERT_GT(card, 0);
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    const std::vector<std::string> options =
        n <= 8 ? std::vector<std::string>{"--atr", std::to_string(n)}
               : std::vector<std::string>{"--atr-hex", toHex(kSimVirtualAtr, SIM_VIRTUAL_ATR_LENGTH)};
    card = restartCard(card, options);
    ASSERT_GT(card, 0);
    Token token;
    ASSERT_TRUE(token.connected());
    const Bytes atr = statusAtr(token.context());
    if (n <= 8) {
      EXPECT_EQ(toHex(atr.data(), atr.size()), toHex(kKvjAtrs[n - 1], 14));
      EXPECT_EQ(kvjMatchAtr(atr.data(), static_cast<int32_t>(atr.size())), 0u);
    } else {
      EXPECT_EQ(toHex(atr.data(), atr.size()), toHex(kSimVirtualAtr, SIM_VIRTUAL_ATR_LENGTH));
      EXPECT_EQ(kvjMatchAtr(atr.data(), static_cast<int32_t>(atr.size())), 0xE1u);
    }
  }
  kill(card, SIGTERM);
  waitpid(card, nullptr, 0);
}

}  // namespace
