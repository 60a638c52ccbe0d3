// Feature objects and token modes of builder trees on the in-process card: which hardware-feature
// objects each tree lists (the partitions feature only with feature bit 14, given through the
// configuration block's item 21), and the Common Criteria and RSM bytes of the token information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_session.h"
#include "f5tree.h"
#include "format5/format5.h"
#include "format5_test.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "scoped_hive.h"
#include "token/kvj_token.h"
#include "tool/tool.h"

namespace {

// Searches by class and feature type together and hands back the handles found. The return code is
// checked with a non-fatal expectation, so a failed search is reported here and the caller still
// compares whatever list came back.
std::vector<uint32_t> findFeature(TokenContext* context, uint32_t feature) {
  f5test::Template find;
  find.ulong(CKA_CLASS, CKO_HW_FEATURE).ulong(CKA_HW_FEATURE_TYPE, feature);
  uint32_t rc = 0;
  std::vector<uint32_t> out = f5test::findObjects(context, &find.t, &rc);
  EXPECT_EQ(rc, 0u);
  return out;
}

TEST(Format5Features, FeatureObjectsOfEachTree) {
  struct Row {
    const char* state;
    std::vector<std::string> options;
    // pins covers four objects checked below as a group: PIN policy, PBA, private caching and
    // second authentication. They are expected together or not at all.
    bool pins, partitions;
  } rows[] = {
      {"onefactor", {}, false, false},
      {"plain", {}, true, false},
      {"login-secure", {}, true, false},
      {"plain", {"--cfg-item", "21=0040"}, true, true},
      {"onefactor", {"--cfg-item", "21=0040"}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.state) + (row.partitions ? " with feature bit 14" : ""));
    logintest::CardSession card;
    ASSERT_TRUE(card.openState(row.state, row.options));
    TokenContext* c = &card.context;
    // Builds the expected result as a whole list: a present object must be found exactly once
    // under its fixed handle, an absent one must give an empty list. A duplicate or an extra
    // handle therefore fails too.
    auto one = [](uint32_t handle, bool present) { return present ? std::vector<uint32_t>{handle} : std::vector<uint32_t>{}; };
    EXPECT_EQ(findFeature(c, KVCKH_TOKEN_INFO), one(F5H_TOKEN_INFO, true));
    EXPECT_EQ(findFeature(c, KVCKH_PIN_POLICY), one(F5H_PIN_POLICY, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_PBA), one(F5H_PBA, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_PRV_CACHING), one(F5H_PRIVATE_CACHING, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_2NDAUTH), one(F5H_SECOND_AUTH, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_DEFAULT_CONTAINERS), one(F5H_DEFAULT_KEYS, true));
    EXPECT_EQ(findFeature(c, KVCKH_PARTITIONS), one(F5H_PARTITIONS, row.partitions));
    // No row lists a battery object, so the search must succeed and find nothing.
    EXPECT_EQ(findFeature(c, KVCKH_BATTERY), std::vector<uint32_t>{});
  }
}

TEST(Format5Features, CommonCriteriaAndRsmBytes) {
  struct Row {
    const char* name;
    bool cc, rsm;
  } rows[] = {{"secure", false, false}, {"cc", true, false}, {"rsm", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    f5tree::Config config;
    // Both flags are set on top of Secure mode, which is why the secure-format check below expects
    // true in every row.
    config.mode = f5tree::Mode::Secure;
    config.cc = row.cc;
    config.rsm = row.rsm;
    f5tree::Token token(config);
    // The rows share one path, so each token has to be saved before its session opens; otherwise
    // the session would load the previous row's state.
    const std::string path = kovratest::testEnv().tempDir + "/modes.state";
    token.save(path);
    logintest::CardSession card;
    ASSERT_TRUE(card.open({"--state", path}));
    EXPECT_TRUE(format5IsSecureFormat(&card.context));
    EXPECT_EQ(format5IsCcMode(&card.context), row.cc);
    EXPECT_EQ(kvjIsRsmMode(&card.context), row.rsm);
    EXPECT_EQ(format5CheckValidFormat(&card.context), 0);
  }
}

// The policy's maximum PIN length comes from the setting "pqMaxLen"; in Common Criteria mode it is at
// most 16 (the companion applet's PIN block).
TEST(Format5Features, PinMaxLengthInCommonCriteriaMode) {
  const std::string temp = kovratest::testEnv().tempDir;
  // The dword is hexadecimal: 0x18 is 24, deliberately above the Common Criteria limit of 16. The
  // same setting must then read as 24 without CC and as 16 with it; a value of 16 or less would
  // not tell the two modes apart.
  kovratest::ScopedMachineHive hive(
      temp + "/pq-machine.reg",
      std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n") +
          kovratest::regString("TempDir", temp) +
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\PQ]\r\n\"pqMaxLen\"=dword:00000018\r\n");
  ASSERT_TRUE(hive.ok());
  for (bool cc : {false, true}) {
    SCOPED_TRACE(cc ? "CC" : "not CC");
    f5tree::Config config;
    config.mode = f5tree::Mode::Secure;
    config.cc = cc;
    f5tree::Token token(config);
    const std::string path = temp + "/pq.state";
    token.save(path);
    logintest::CardSession card;
    ASSERT_TRUE(card.open({"--state", path}));
    AttrNode node;
    attrInit(&node, KVCKA_PIN_MAX_LEN);
    uint8_t value[4];
    node.value = value;
    // The length goes in as the room in the buffer, four bytes for the number that attrGetUlong
    // takes out afterwards.
    node.length = sizeof value;
    ASSERT_EQ(format5ReadPQAttr(&card.context, &node), 0);
    EXPECT_EQ(attrGetUlong(&node), cc ? 16u : 24u);
  }
}

}  // namespace
