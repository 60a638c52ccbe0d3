// The machine values of a format and the small rules of the request: which nodes are the caller's, the
// owner rule of feature templates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format5/format_init.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/schema.h"
#include "test_env.h"
#include "token/cardfs.h"

namespace {

// The section header of a registry text, with its line end, so that a test can append value lines
// directly.
const std::string kKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Format]\r\n";

// Builds the comma-separated list of a hex value from consecutive bytes: hexBytes(3, 0x40) gives
// "40,41,42". The mask wraps past 0xFF and keeps each byte at two digits.
std::string hexBytes(int count, int first) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Exactly enough for a comma, two digits and the terminator.
    char b[4];
    std::snprintf(b, sizeof b, "%s%02x", i ? "," : "", (first + i) & 0xFF);
    out += b;
  }
  return out;
}

class FormatConfig : public ::testing::Test {
 protected:
  // The hives outlive a single test, so they are put back to keep one test's values out of the
  // next.
  void TearDown() override { kovratest::resetHives(); }
  int32_t read(FormatSecret which, std::string* value = nullptr) {
    uint8_t out[256];
    int32_t length = -1;
    const int32_t rc = formatConfigRead(which, out, &length);
    // The length counts only after success; on failure the string becomes empty, since the length
    // may still be -1.
    if (value) value->assign(reinterpret_cast<char*>(out), rc == 0 ? static_cast<size_t>(length) : 0);
    return rc;
  }
};

TEST_F(FormatConfig, ValuesOfTheirTypeAndLength) {
  ASSERT_TRUE(kovratest::setMachineHive(kKey + "\"DefaultAdminKey\"=hex:" + hexBytes(48, 0x40) +
                                        "\r\n\"CompanionAdminPin\"=hex:" + hexBytes(16, 0x30) +
                                        "\r\n\"ClearingPin\"=\"plonk\"\r\n\"ClearingPinHid\"=\"plonkQWV\"\r\n"
                                        "\"SimDefaultPin\"=\"5839146207\"\r\n"));
  std::string value;
  ASSERT_EQ(read(FMT_DEFAULT_ADMIN_KEY, &value), 0);
  ASSERT_EQ(value.size(), 48u);
  EXPECT_EQ(static_cast<uint8_t>(value[0]), 0x40);
  // The last of 48 bytes counting up from 0x40 is 0x40 + 47 = 0x6F, so the value arrived whole and
  // in order.
  EXPECT_EQ(static_cast<uint8_t>(value[47]), 0x6F);
  ASSERT_EQ(read(FMT_COMPANION_ADMIN_PIN, &value), 0);
  EXPECT_EQ(value.size(), 16u);
  ASSERT_EQ(read(FMT_CLEARING_PIN, &value), 0);
  EXPECT_EQ(value, "plonk");
  ASSERT_EQ(read(FMT_CLEARING_PIN_HID, &value), 0);
  EXPECT_EQ(value, "plonkQWV");
  ASSERT_EQ(read(FMT_SIM_DEFAULT_PIN, &value), 0);
  EXPECT_EQ(value, "5839146207");
}

TEST_F(FormatConfig, AbsentOrMalformedValuesAreNotFound) {
  EXPECT_EQ(read(FMT_DEFAULT_ADMIN_KEY), RC_NOT_FOUND);  // no key at all
  // Each value misses in its own way: the key is one byte short, the companion PIN has the right
  // 16 characters but is text instead of binary, the clearing PIN is one character too long, and
  // the next is a number. None may be returned in part.
  ASSERT_TRUE(kovratest::setMachineHive(kKey + "\"DefaultAdminKey\"=hex:" + hexBytes(47, 0) +
                                        "\r\n\"CompanionAdminPin\"=\"8316027495381624\"\r\n"
                                        "\"ClearingPin\"=\"plonkx\"\r\n\"ClearingPinHid\"=dword:00000001\r\n"
                                        "\"SimDefaultPin\"=\"\"\r\n"));
  for (FormatSecret which : {FMT_DEFAULT_ADMIN_KEY, FMT_COMPANION_ADMIN_PIN, FMT_CLEARING_PIN, FMT_CLEARING_PIN_HID,
                             FMT_SIM_DEFAULT_PIN}) {
    SCOPED_TRACE(formatConfigName(which));
    EXPECT_EQ(read(which), RC_NOT_FOUND);
  }
  // The user hive never holds them.
  ASSERT_TRUE(kovratest::setMachineHive(""));
  // A value that is accepted from the machine hive, so the refusal can only be due to where it is
  // stored.
  ASSERT_TRUE(kovratest::setUserHive(
      "[HKEY_CURRENT_USER\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Format]\r\n\"ClearingPin\"=\"plonk\"\r\n"));
  EXPECT_EQ(read(FMT_CLEARING_PIN), RC_NOT_FOUND);
}

TEST(FormatRequestRules, OwnerRuleOfFeatureTemplates) {
  struct Row {
    // As with owner, -1 leaves the attribute out of the template, which is not the same as giving
    // it the value 0.
    int modifiable;  // -1: absent
    int owner;
    uint8_t rule;
  };
  // Modifiable decides first: absent or 0 means never, whatever the owner says. When it is 1,
  // owner 1 gives the rule to the user, and an absent or 0 owner to the administrator.
  for (const Row& row : {Row{-1, -1, AC_NEVER}, Row{0, 1, AC_NEVER}, Row{1, -1, AC_ADMIN}, Row{1, 0, AC_ADMIN},
                         Row{1, 1, AC_USER}}) {
    AttrTemplate t;
    tmplInit(&t);
    if (row.modifiable >= 0) tmplAddUlong(&t, CKA_MODIFIABLE, static_cast<uint32_t>(row.modifiable), nullptr);
    if (row.owner >= 0) tmplAddUlong(&t, KVCKA_OWNER, static_cast<uint32_t>(row.owner), nullptr);
    EXPECT_EQ(formatOwnerRule(&t), row.rule) << row.modifiable << " " << row.owner;
    tmplFree(&t);
  }
}

TEST(FormatRequestRules, SchemaDefaultsAreNotTheCallers) {
  FormatTemplate format;
  // Plain zeroing comes first so that fields outside the templates are defined; the templates
  // still need their own initialisation below. The cast tells the compiler that clearing a class
  // type is intended.
  std::memset(static_cast<void*>(&format), 0, sizeof format);
  AttrTemplate* all[] = {&format.tokenObject, &format.reserved, &format.pinPolicy, &format.secondAuth,
                         &format.privateCaching, &format.currentKey, &format.newKey, &format.deviceKey};
  for (AttrTemplate* tmpl : all) tmplInit(tmpl);
  AttrTemplate* t = &format.pinPolicy;
  ASSERT_EQ(tmplAddUlong(t, CKA_CLASS, CKO_HW_FEATURE, nullptr), 0);
  ASSERT_EQ(tmplAddUlong(t, CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY, nullptr), 0);
  ASSERT_EQ(tmplAddUlong(t, KVCKA_PIN_MIN_LEN, 6, nullptr), 0);
  // The check also adds nodes for attributes the caller did not give. Those carry mark 0, which is
  // what later tells them from the caller's.
  ASSERT_EQ(schemaCheckTemplate(t, schemaFind(CKO_HW_FEATURE, KVCKH_PIN_POLICY), 0), 0);
  EXPECT_EQ(tmplIsSet(t, KVCKA_PIN_MIN_LEN), 1);
  int added = 0;
  for (AttrNode* node = tmplFirst(t); node; node = tmplNext(t, node))
    if (node->type != CKA_CLASS && node->type != CKA_HW_FEATURE_TYPE && node->type != KVCKA_PIN_MIN_LEN) {
      EXPECT_EQ(node->mark, 0) << std::hex << node->type;
      ++added;
    }
  // Without any added node the loop would have proved nothing.
  EXPECT_GT(added, 0);
  // The format's private copy holds the caller's nodes only.
  FormatRequest request;
  ASSERT_EQ(formatRequestInit(&request, &format), 0);
  // Class, feature type and minimum length are left; the nodes added by the schema are not copied.
  EXPECT_EQ(tmplCount(&request.t.pinPolicy), 3);
  EXPECT_TRUE(formatGiven(&request.t.pinPolicy, KVCKA_PIN_MIN_LEN));
  EXPECT_EQ(formatUlong(&request.t.pinPolicy, KVCKA_PIN_MIN_LEN, 0), 6u);
  // The request has its own copies, so it is freed separately from the templates below.
  formatRequestFree(&request);
  for (AttrTemplate* tmpl : all) tmplFree(tmpl);
}

TEST(FormatRecords, Layouts) {
  EXPECT_EQ(sizeof(FormatOptions), 32u);
  // An odd size means the structure has an alignment of 1 and no padding; a wider field would
  // break this unless the layout is packed.
  EXPECT_EQ(sizeof(FormatCaps), 21u);
}

}  // namespace
