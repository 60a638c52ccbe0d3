// The main applet's host routines through the "pcsc" slot driver and a real pcscd with kovra-vcard behind
// a vpcd reader (scripts/with-pcscd starts them).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "applet/pcsc.h"
#include "platform/winscard.h"
#include "../shared/pcsc_token.h"
#include "table.h"
#include "tool/tool.h"

extern char** environ;

namespace {

using kvjtable::Bytes;

class MainAppletPcsc : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no step works without the thread
  // key.
  void SetUp() override { ASSERT_EQ(threadKeyInit(), RC_OK); }
};

TEST_F(MainAppletPcsc, EndToEndTable) {
  Token token;
  ASSERT_TRUE(token.connected());
  for (const kvjtable::Step& step : kvjtable::mainAppletTable(true)) {
    SCOPED_TRACE(std::string(step.group) + ": " + step.name);
    step.run(token.context());
    // A fatal failure inside a step returns from that step alone. The steps share one token, so
    // the table stops here instead of running on a state that an earlier step left half made.
    if (HasFatalFailure()) return;
  }
}

using MainAppletState = MainAppletPcsc;

// Content and volatile data survive a kovra-vcard restart; logins and challenges do not.
TEST_F(MainAppletState, SurvivesACardRestart) {
  // Fresh random bytes in each run, so a value left in the state by an earlier run cannot pass the
  // comparisons after the restart.
  Bytes volatileData = ossl::random(16), content = ossl::random(40);
  uint8_t challenge[8];
  {
    Token token;
    ASSERT_TRUE(token.connected());
    TokenContext* c = token.context();
    const uint8_t open[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    const uint8_t user[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21, 0xFF, 0xFF};
    ASSERT_EQ(kvj_PUT_VOLATILE_DATA(c, volatileData.data()), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvj_CREATE_MAC3_TEST(c, nullptr, 0x11, user, nullptr, 3, 0, kvjtable::kUserKey.data()), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0001, 40, open, nullptr, content.data(), 40), 0);
    ASSERT_EQ(kvjtable::selectPath(c, {0x6666}), 0);
    ASSERT_EQ(kvjtable::login(c, 0x11, kvjtable::kUserKey), 0);
    // The login is shown to exist before the restart; without this the empty list expected
    // afterwards would prove nothing.
    ASSERT_EQ(kvjtable::verifiedIds(c), Bytes{0x11});
    ASSERT_EQ(kvj_GET_CHALLENGE(c, 0, challenge, 8), 0);
  }
  const char* pidText = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  const char* state = std::getenv("KOVRA_MAIN_E2E_STATE");
  ASSERT_TRUE(pidText && state);
  pid_t first = static_cast<pid_t>(std::atoi(pidText));
  ASSERT_EQ(kill(first, SIGTERM), 0);
  // Signal 0 delivers nothing and just asks whether the process exists. The wait ends after 100
  // rounds of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && kill(first, 0) == 0; ++i) usleep(50 * 1000);
  // Until the reader has seen the card go.
  for (int i = 0; i < 100; ++i) {
    Token probe(1);
    if (!probe.connected()) break;
    usleep(50 * 1000);
  }
  std::string program = std::string(KOVRA_BINARY_DIR) + "/bin/kovra-vcard";
  std::vector<std::string> args = {program, "--slot", "kovra0", "--state", state};
  // The pointers refer to the strings in args, so args must stay unchanged until the spawn. The
  // closing null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t second = 0;
  ASSERT_EQ(posix_spawn(&second, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  {
    Token token;
    // EXPECT instead of ASSERT, so a failed connection still reaches the kill and waitpid at the
    // end.
    EXPECT_TRUE(token.connected());
    if (token.connected()) {
      TokenContext* c = token.context();
      uint8_t back[40];
      int32_t length = 16;
      EXPECT_EQ(kvj_GET_VOLATILE_DATA(c, back, &length), 0);
      EXPECT_EQ(Bytes(back, back + 16), volatileData);
      EXPECT_TRUE(kvjtable::verifiedIds(c).empty());
      ASSERT_EQ(kvjtable::selectPath(c, {0x6666}), 0);
      // The right answer to the challenge drawn before the restart, under the right key: what the
      // card refuses is the lost challenge, not a wrong cryptogram.
      Bytes response = ossl::des3Ecb(kvjtable::kUserKey, Bytes(challenge, challenge + 8));
      EXPECT_EQ(kvj_EXTERNAL_AUTHENTICATE(c, 0x11, response.data(), 8), RC_GENERAL);  // 6985: no challenge
      ASSERT_EQ(kvjtable::selectPath(c, {0x6666, 0x0001}), 0);
      EXPECT_EQ(kvj_READ(c, 0, back, 40), 0);
      EXPECT_EQ(Bytes(back, back + 40), content);
    }
  }
  kill(second, SIGTERM);
  int status = 0;
  // The second card is a child of this process, so it is reaped here.
  waitpid(second, &status, 0);
}

}  // namespace
