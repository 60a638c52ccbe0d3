// Certificate and RSA key objects through the "pcsc" slot driver, a private pcscd and kovra-vcard
// (scripts/with-pcscd): the lifecycle table of the in-process test, with the card's persistent state
// taken from its state file after every row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../shared/pcsc_token.h"
#include "applet.h"
#include "certkeys_table.h"
#include "ecc_table.h"
#include "format5/format5.h"
#include "token/cardfs.h"
#include "main_applet.h"
#include "refresh.h"
#include "state.h"
#include "token/kvj_token.h"
#include "tool/tool.h"

namespace {

// The main applet's snapshot from the card's state file.
std::string stateSnapshot() {
  const char* path = std::getenv("KOVRA_CERTKEYS_E2E_STATE");
  if (!path) return "no state file";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  ksim::StateBlobs blobs;
  std::string error;
  if (!ksim::decodeState(std::vector<uint8_t>(bytes.begin(), bytes.end()), blobs, &error)) return error;
  auto it = blobs.find(ksim::kMainAid);
  if (it == blobs.end()) return "no main-applet blob";
  kovrasim::MainApplet applet;
  if (!applet.load(it->second.data(), it->second.size())) return "blob refused";
  return applet.snapshot();
}

class CertKeysPcsc : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_EQ(threadKeyInit(), RC_OK); }
};

TEST_P(CertKeysPcsc, LifecycleTable) {
  Token token;
  ASSERT_TRUE(token.connected());
  TokenContext* c = token.context();
  ASSERT_EQ(cachetest::refresh(c), 0);
  certkeys::buildToken(c, GetParam());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(stateSnapshot().find("0220"), std::string::npos) << stateSnapshot();
  for (const certkeys::Step& step : certkeys::lifecycleTable(GetParam())) {
    SCOPED_TRACE(std::string(step.group) + ": " + step.name);
    step.run(c, stateSnapshot);
    if (HasFatalFailure()) break;
  }
  kvjLogout(c);
  cachetest::release(c);
}

TEST_P(CertKeysPcsc, EcLifecycleTable) {
  Token token;
  ASSERT_TRUE(token.connected());
  TokenContext* c = token.context();
  ASSERT_EQ(cachetest::refresh(c), 0);
  // The card keeps its state across the tests of one kind: the token is built once.
  CardFileInfo objects{};
  if (cardfs_getInfo(c, format5Path(F5P_OBJECTS), &objects) == RC_NOT_FOUND) certkeys::buildToken(c, GetParam());
  else certkeys::relogin(c);
  ASSERT_FALSE(HasFatalFailure());
  for (const certkeys::Step& step : certkeys::ecLifecycleTable(GetParam())) {
    SCOPED_TRACE(std::string(step.group) + ": " + step.name);
    step.run(c, stateSnapshot);
    if (HasFatalFailure()) break;
  }
  kvjLogout(c);
  cachetest::release(c);
}

INSTANTIATE_TEST_SUITE_P(Tokens, CertKeysPcsc, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

}  // namespace
