// Feature objects and token modes of builder trees on the in-process card: which hardware-feature
// objects each tree lists (the partitions feature only with feature bit 14, given through the
// configuration block's item 21), and the Common Criteria and RSM bytes of the token information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_session.h"
#include "f5tree.h"
#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "tool/tool.h"

namespace {

std::vector<uint32_t> findFeature(TokenContext* context, uint32_t feature) {
  AttrTemplate find;
  tmplInit(&find);
  tmplAddUlong(&find, CKA_CLASS, CKO_HW_FEATURE, nullptr);
  tmplAddUlong(&find, CKA_HW_FEATURE_TYPE, feature, nullptr);
  ToolListNode list;
  listInit(&list);
  EXPECT_EQ(format5FindObjects(context, &find, &list), 0u);
  std::vector<uint32_t> out;
  for (ToolListNode* n = list.next; n != &list; n = n->next)
    out.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value)));
  listFreeAll(&list);
  tmplFree(&find);
  return out;
}

TEST(Format5Features, FeatureObjectsOfEachTree) {
  struct Row {
    const char* state;
    std::vector<std::string> options;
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
    auto one = [](uint32_t handle, bool present) { return present ? std::vector<uint32_t>{handle} : std::vector<uint32_t>{}; };
    EXPECT_EQ(findFeature(c, KVCKH_TOKEN_INFO), one(F5H_TOKEN_INFO, true));
    EXPECT_EQ(findFeature(c, KVCKH_PIN_POLICY), one(F5H_PIN_POLICY, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_PBA), one(F5H_PBA, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_PRV_CACHING), one(F5H_PRIVATE_CACHING, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_2NDAUTH), one(F5H_SECOND_AUTH, row.pins));
    EXPECT_EQ(findFeature(c, KVCKH_DEFAULT_CONTAINERS), one(F5H_DEFAULT_KEYS, true));
    EXPECT_EQ(findFeature(c, KVCKH_PARTITIONS), one(F5H_PARTITIONS, row.partitions));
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
    config.mode = f5tree::Mode::Secure;
    config.cc = row.cc;
    config.rsm = row.rsm;
    f5tree::Token token(config);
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

}  // namespace
