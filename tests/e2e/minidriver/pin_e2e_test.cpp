// PIN flows through a private pcscd: this program gives the "blank" token a PIN-initialised Format5 tree
// (the format's own host routines, through a linked context), then kovra-mdhost loads libkovramd.so in
// processes of its own and runs the PIN commands; between them this program asks the card, over a
// connection of its own, which verifications it still holds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../shared/mdhost_run.h"
#include "login_oracle.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "pin_tree.h"
#include "token/kvj_token.h"

namespace {

const char* kReader = "Kovra VPCD 00 00";

std::string hex(const pintest::Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02X", x);
    out += two;
  }
  return out;
}

// kovra-mdhost with the given commands, in a process of its own.
HostRun mdhost(const std::string& commands) { return runMdhost(kReader, commands); }

class PinE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mdPcscConnect(&pcsc_, kReader), 0u); }
  void TearDown() override { mdPcscDisconnect(&pcsc_); }

  // The tree, made once through a linked context of this process.
  void format() {
    CARD_DATA* card = mdCardDataNew(7, pcsc_.atr, pcsc_.atrLength, "Kovra", pcsc_.context, pcsc_.card);
    ASSERT_NE(card, nullptr);
    mdPcscBegin(&pcsc_);
    ASSERT_EQ(CardAcquireContext(card, 0), 0u);
    auto* token = static_cast<PkcsToken*>(card->pvVendorSpecific);
    auto build = [&] {
      pintest::buildTree(&token->context, pintest::TreeSpec{}, pintest::kAdminPass);
      (void)kvjLogout(&token->context);
    };
    CmCall call(card, "format");
    call.execute();
    EXPECT_EQ(call.run([&]() -> int32_t {
      build();
      return 0;
    }),
              0u);
    EXPECT_EQ(CardDeleteContext(card), 0u);
    mdPcscEnd(&pcsc_);
    mdCardDataFree(card);
  }

  // The test objects the card reports verified (GET DATA 0x20), over this program's connection.
  std::string verified() {
    const uint8_t command[5] = {0x00, 0xCA, 0x01, 0x20, 0x00};
    uint8_t response[258];
    size_t length = sizeof response;
    // The answer: tag 20, a length, the identifiers; then the status word.
    if (mdPcscTransmit(&pcsc_, command, sizeof command, response, &length) != 0 || length < 4) return "?";
    return hex(pintest::Bytes(response + 2, response + length - 2));
  }

  MdPcsc pcsc_{};
};

TEST_F(PinE2e, Flows) {
  format();
  if (HasFatalFailure()) return;
  const std::string key = hex(loginoracle::adminKey(pintest::kAdminPass));
  const std::string newKey = hex(loginoracle::adminKey(pintest::str("key phrase")));
  std::string bad = key;
  bad[0] = bad[0] == '0' ? '1' : '0';
  struct Row {
    const char* name;
    std::string commands;
    int status;
    std::vector<std::string> lines;
    const char* verifiedAfter;  // null: not asked
  };
  const std::vector<Row> rows = {
      {"wrong PIN", "login user 999999", 1, {"CardAuthenticatePin: 0x8010006B", "attempts remaining 4"}, nullptr},
      {"login and logout", "login user 246810 logout", 0,
       {"CardAuthenticatePin: 0x00000000", "CardDeauthenticate: 0x00000000"}, ""},
      {"both roles, then logout", "login admin " + key + " login user 246810 logout", 0,
       {"CardGetChallenge: 0x00000000", "CardAuthenticateChallenge: 0x00000000", "CardDeauthenticate: 0x00000000"},
       ""},
      {"both roles, the user logs out", "login admin " + key + " login user 246810 logout user", 0,
       {"CardDeauthenticateEx: 0x00000000"}, "21"},
      {"wrong key", "login admin " + bad, 1, {"CardAuthenticateChallenge: 0x8010006B", "attempts remaining 4"},
       nullptr},
      {"user PIN change", "chpin user 246810 135790 login user 135790 logout", 0,
       {"CardChangeAuthenticator: 0x00000000", "CardAuthenticatePin: 0x00000000"}, ""},
      {"old PIN refused", "login user 246810", 1, {"CardAuthenticatePin: 0x8010006B"}, nullptr},
      {"unblock", "unblock " + key + " 246810 login user 246810 logout", 0,
       {"CardUnblockPin: 0x00000000", "CardAuthenticatePin: 0x00000000"}, ""},
      {"unblock to a short PIN", "unblock " + key + " 12", 1, {"CardUnblockPin: 0x0000052D"}, nullptr},
      {"key change", "chkey " + key + " " + newKey + " login admin " + newKey + " logout admin", 0,
       {"CardChangeAuthenticator: 0x00000000", "CardAuthenticateChallenge: 0x00000000",
        "CardDeauthenticateEx: 0x00000000"},
       ""},
      {"old key refused", "login admin " + key, 1, {"CardAuthenticateChallenge: 0x8010006B"}, nullptr},
      {"bad key text", "login admin 0011", 1, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HostRun run = mdhost(row.commands);
    EXPECT_EQ(run.status, row.status) << run.output;
    for (const std::string& line : row.lines) EXPECT_TRUE(run.has(line)) << line << "\n" << run.output;
    if (row.verifiedAfter != nullptr) {
      mdPcscBegin(&pcsc_);
      EXPECT_EQ(verified(), row.verifiedAfter);
      mdPcscEnd(&pcsc_);
    }
  }
}

}  // namespace
