// The crypto policy: parsing of the setting's text into rules and the key-size limits that built-in
// limits, a token's key information and the policy give together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkcs11/object.h"
#include "pkcs11/policy.h"
#include "pkcs11/token.h"
#include "test_env.h"

namespace {

// Feeds policy texts to the parser, compares the resulting rules, and then checks the key-size
// limits worked out from those rules, built-in ranges and the answers of a fake token. The parsed
// rules are shared state that policyParse and policyInit replace, so a test parses its own text
// before it asks anything. rules() copies them out for comparison, while runLimits sends table
// rows through tokenGetKeySizeLimits, with g_kind choosing what fakeGetKeyInfo answers.
// expectInChild runs a body that sets up global token state in a child process and turns its
// failures into the exit code.
void expectInChild(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

struct R {
  // 0 leaves a field open and -1 marks an unknown word: "RSA" gives algorithm 1 with the rest
  // open.
  int32_t operations, algorithm, mode, hash, minSize;
  bool operator==(const R& o) const {
    return operations == o.operations && algorithm == o.algorithm && mode == o.mode && hash == o.hash &&
           minSize == o.minSize;
  }
};

// Copies the table, because the next parse overwrites what policyRules points to.
std::vector<R> rules() {
  int32_t count = 0;
  const CryptoPolicyRule* r = policyRules(&count);
  std::vector<R> out;
  for (int32_t i = 0; i < count; ++i) out.push_back({r[i].operations, r[i].algorithm, r[i].mode, r[i].hash, r[i].minSize});
  return out;
}

// Makes failure messages readable, since R has no printer of its own.
std::string show(const std::vector<R>& rs) {
  std::string s;
  for (const R& r : rs)
    s += "{" + std::to_string(r.operations) + "," + std::to_string(r.algorithm) + "," + std::to_string(r.mode) +
         "," + std::to_string(r.hash) + "," + std::to_string(r.minSize) + "} ";
  return s;
}

// An unknown word still takes up a rule. With a known word beside it that part survives:
// "foo-RSA<2048" keeps algorithm 1 and size 2048.
constexpr R kUnknown = {-1, -1, -1, -1, 0};
constexpr R kUnwrapCbc = {0x20, 0, 2, 0, 0};

TEST(PolicyParse, Table) {
  struct Case {
    // Digits must follow '<' directly: "AES <  200 , DES" loses the size and everything after it.
    // Parsing also stops at a stray character, as in "RSA;DES". A size too large for int32_t is
    // capped at 2147483647. NONE empties the list wherever it stands, and ALL replaces it with one
    // fully open rule.
    std::string text;
    std::vector<R> rules;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {",RSA", {}},
      {"RSA", {{0, 1, 0, 0, 0}}},
      {"rsa", {{0, 1, 0, 0, 0}}},
      {"NONE, RSA", {}},
      {"RSA, NONE", {}},
      {"RSA, ALL", {{0, 0, 0, 0, 0}}},
      {"RSA<1024, RSA<2048", {{0, 1, 0, 0, 1024}, {0, 1, 0, 0, 2048}}},
      {"RSA, foo_bar", {{0, 1, 0, 0, 0}, kUnknown}},
      {"RSA-RAW", {{0, 1, 5, 0, 0}}},
      {"HMAC-SHA1", {{0, 3, 9, 3, 0}}},
      {"ECDSA, ECDH", {{0, 2, 12, 0, 0}, {0, 2, 11, 0, 0}}},
      {"SIGN-VERIFY-RSA", {{0x8, 1, 0, 0, 0}}},
      {"AES<200", {{0, 6, 0, 0, 200}}},
      {"AES <  200 , DES", {{0, 6, 0, 0, 0}}},
      {"  AES  <200  ,  DES ", {{0, 6, 0, 0, 200}, {0, 4, 0, 0, 0}}},
      {"RSA<", {{0, 1, 0, 0, 0}}},
      {"RSA<0, DES", {{0, 1, 0, 0, 0}}},
      {"RSA-", {{0, 1, 0, 0, 0}}},
      {"RSA,", {{0, 1, 0, 0, 0}}},
      {"RSA;DES", {{0, 1, 0, 0, 0}}},
      {"RSA<99999999999", {{0, 1, 0, 0, 2147483647}}},
      {"foo-RSA<2048", {{-1, 1, -1, -1, 2048}}},
      {"unwrap-pkcs1, unwrap-cbc", {kUnknown, kUnwrapCbc}},
      {"DES, RSA<1024 DES", {{0, 4, 0, 0, 0}, {0, 1, 0, 0, 1024}}},
  };
  for (const Case& c : cases) {
    policyParse(c.text.c_str());
    EXPECT_EQ(c.rules, rules()) << "\"" << c.text << "\" gave " << show(rules());
  }
}

TEST(PolicyParse, AtMostSixtyFourRules) {
  std::string text;
  // Unknown words fill all 64 places, so the DES that follows is dropped and stays allowed.
  for (int i = 0; i < 64; ++i) text += "foo, ";
  text += "DES";
  policyParse(text.c_str());
  EXPECT_EQ(64u, rules().size());
  EXPECT_TRUE(policyIsAlgAllowed(CKK_DES));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i ? ", RSA<" : "RSA<") + std::to_string(i + 1);
  policyParse(hundred.c_str());
  ASSERT_EQ(64u, rules().size());
  // Sizes count up from 1, so a last size of 64 shows that the first 64 rules are kept and the
  // later ones dropped.
  EXPECT_EQ(64, rules().back().minSize);
}

TEST(PolicyInit, SettingsAndKeyManagementSecurity) {
  struct Case {
    const char* disable;  // null: not set
    // "Strict" and "optimized" append the two unwrap items after the disable text, as the DES row
    // shows; "Compatible" appends none. Null leaves the value out of the hive.
    const char* security;
    std::vector<R> rules;
  } cases[] = {
      {nullptr, nullptr, {}},
      {"DES", "Strict", {{0, 4, 0, 0, 0}, kUnknown, kUnwrapCbc}},
      {nullptr, "optimized", {kUnknown, kUnwrapCbc}},
      {"DES", "Compatible", {{0, 4, 0, 0, 0}}},
      {"obsolete",
       nullptr,
       {{0, 0, 0, 2, 0},
        {0, 8, 0, 0, 0},
        {0, 4, 0, 0, 0},
        {0, 1, 0, 0, 1024},
        {0, 3, 0, 0, 80},
        {0, 7, 0, 0, 80},
        {0, 2, 0, 0, 160},
        {0, 0, 1, 0, 0},
        {0, 1, 5, 0, 0}}},
  };
  for (const Case& c : cases) {
    std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Crypto]\r\n";
    if (c.disable != nullptr) body += std::string("\"Disable-Crypto\"=\"") + c.disable + "\"\r\n";
    if (c.security != nullptr) body += std::string("\"Key-Management-Security\"=\"") + c.security + "\"\r\n";
    ASSERT_TRUE(kovratest::setMachineHive(body));
    // policyInit reads the settings, so the hive has to be in place before this call.
    policyInit();
    EXPECT_EQ(c.rules, rules()) << (c.disable ? c.disable : "-") << " / " << (c.security ? c.security : "-")
                                << " gave " << show(rules());
  }
  // A full text keeps what fits of the appended items within 260 characters.
  std::string longText(250, 'A');
  ASSERT_TRUE(kovratest::setMachineHive(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Crypto]\r\n\"Disable-Crypto\"=\"" + longText +
      "\"\r\n\"Key-Management-Security\"=\"Strict\"\r\n"));
  policyInit();
  // The 250 letters form one unknown word and so one rule. The cut remainder of the appended items
  // gives the second.
  EXPECT_EQ(2u, rules().size());
  ASSERT_TRUE(kovratest::resetHives());
}

// ---- key-size limits ----------------------------------------------------------------------------

enum FakeKind { FAKE_RSA_STEP, FAKE_RSA_FIXED, FAKE_EC_REFUSED };
// Chooses the fake's answer: RSA 1024 to 2048 in steps, RSA 1024 alone, or a refusal for EC.
FakeKind g_kind = FAKE_RSA_STEP;
// Handles passed to the fake, in call order; an empty list proves that the token was not asked.
std::vector<uint32_t> g_handles;

// The caller puts the key type into info beforehand. For types other than RSA and EC nothing is
// written and 0 is returned, which leaves the built-in limits standing, such as 16 to 32 for AES.
uint32_t fakeGetKeyInfo(TokenContext*, uint32_t handle, KeyInfo* info) {
  g_handles.push_back(handle);
  if (info->keyType == CKK_RSA) {
    info->minimum = 1024;
    info->maximum = g_kind == FAKE_RSA_FIXED ? 1024 : 2048;
    info->step = g_kind == FAKE_RSA_FIXED ? 0 : 1024;
    info->answered = 1;
    info->hwSign = 0x1000;
  } else if (info->keyType == CKK_EC) {
    // Returns before writing to info; the code comes out of tokenGetKeySizeLimits as its result.
    if (g_kind == FAKE_EC_REFUSED) return 0x70;
    info->minimum = 256;
    info->maximum = 384;
    info->hwSign = 0x4000;
    info->answered = 1;
  }
  return 0;
}

// The remaining entries are null, so these tests must not reach any other token operation.
TokenOps fakeOps() {
  TokenOps ops{};
  ops.kind = 1;
  ops.getKeyInfo = fakeGetKeyInfo;
  return ops;
}

// Stands in for the platform's EC support. When it is false and the token has no operations, EC is
// refused with 0x70.
bool g_platformEcc = true;
bool platformEcc() { return g_platformEcc; }

enum TokenKind { TOK_RSA_STEP, TOK_RSA_FIXED, TOK_EC_REFUSED, TOK_SLOTLESS, TOK_NO_OPS };

struct LimitCase {
  const char* text;
  TokenKind token;
  uint32_t keyType;
  int32_t result;
  // The unit depends on the key type: bits for RSA and EC, bytes for AES and DES. The policy text
  // counts in bits, so "AES<200" gives a minimum of 200 / 8 = 25.
  uint32_t minimum, step, maximum;
};

// Runs each row against a fresh policy. Rows marked TOK_SLOTLESS use the token passed in and are
// skipped when it is null.
void runLimits(const LimitCase* cases, size_t n, PkcsToken* slotless) {
  static const TokenOps ops = fakeOps();
  PkcsToken* token = tokenCreate(nullptr, -1);
  ASSERT_NE(nullptr, token);
  policyTestSetPlatformEcc(platformEcc);
  for (size_t i = 0; i < n; ++i) {
    const LimitCase& c = cases[i];
    policyParse(c.text);
    PkcsToken* t = token;
    // Restored on each pass, because a TOK_NO_OPS row clears both the operations and the EC flag.
    token->ops = &ops;
    g_platformEcc = true;
    switch (c.token) {
      case TOK_RSA_STEP: g_kind = FAKE_RSA_STEP; break;
      case TOK_RSA_FIXED: g_kind = FAKE_RSA_FIXED; break;
      case TOK_EC_REFUSED: g_kind = FAKE_EC_REFUSED; break;
      case TOK_SLOTLESS: t = slotless; break;
      case TOK_NO_OPS:
        token->ops = nullptr;
        g_platformEcc = false;
        break;
    }
    if (t == nullptr) continue;
    KeyInfo info;
    SCOPED_TRACE(std::string(c.text) + " token " + std::to_string(c.token) + " key type " + std::to_string(c.keyType));
    EXPECT_EQ(c.result, tokenGetKeySizeLimits(t, c.keyType, &info));
    // After a refusal the contents of info are not compared.
    if (c.result == 0) {
      EXPECT_EQ(c.keyType, info.keyType);
      EXPECT_EQ(c.minimum, info.minimum);
      EXPECT_EQ(c.step, info.step);
      EXPECT_EQ(c.maximum, info.maximum);
    }
  }
  token->ops = nullptr;
  tokenDestroy(token);
  // Takes the hook out again so that later tests do not get the fake EC answer.
  policyTestSetPlatformEcc(nullptr);
}

// The policy raises the minimum to the next size the step allows: from 1024 in steps of 1024,
// "RSA<1500" becomes 2048. If that passes the maximum, as with "RSA<2049", the result is 0x70. The
// first matching rule decides, so "RSA<1024, RSA<2048" still lets a fixed 1024-bit key through.
// Rules that name a mode, such as RSA-RAW, leave the limits alone.
const LimitCase kLimits[] = {
    {"", TOK_RSA_STEP, CKK_RSA, 0, 1024, 1024, 2048},
    {"", TOK_RSA_STEP, CKK_EC, 0, 256, 0, 384},
    {"", TOK_RSA_STEP, CKK_AES, 0, 16, 0, 32},
    {"", TOK_RSA_STEP, CKK_RC2, 0, 0, 0, 0},
    {"RSA<1500", TOK_RSA_STEP, CKK_RSA, 0, 2048, 1024, 2048},
    {"RSA<2048", TOK_RSA_STEP, CKK_RSA, 0, 2048, 1024, 2048},
    {"RSA<1024", TOK_RSA_STEP, CKK_RSA, 0, 1024, 1024, 2048},
    {"RSA<2049", TOK_RSA_STEP, CKK_RSA, 0x70, 0, 0, 0},
    {"RSA<1500", TOK_RSA_FIXED, CKK_RSA, 0x70, 0, 0, 0},
    {"RSA<1024", TOK_RSA_FIXED, CKK_RSA, 0, 1024, 0, 1024},
    {"RSA<99999999999", TOK_RSA_STEP, CKK_RSA, 0x70, 0, 0, 0},
    {"AES<99999999999", TOK_RSA_STEP, CKK_AES, 0x70, 0, 0, 0},
    {"RSA<1024, RSA<2048", TOK_RSA_FIXED, CKK_RSA, 0, 1024, 0, 1024},
    {"rsa", TOK_RSA_STEP, CKK_RSA, 0x70, 0, 0, 0},
    {"rsa", TOK_RSA_STEP, CKK_EC, 0, 256, 0, 384},
    {"RSA-RAW, ECB", TOK_RSA_STEP, CKK_RSA, 0, 1024, 1024, 2048},
    {"Obsolete", TOK_RSA_STEP, CKK_DES, 0x70, 0, 0, 0},
    {"Obsolete", TOK_RSA_STEP, CKK_RC2, 0x70, 0, 0, 0},
    {"Obsolete", TOK_RSA_STEP, CKK_GENERIC_SECRET, 0, 80, 0, 2048},
    {"Obsolete", TOK_RSA_STEP, CKK_RC4, 0, 80, 0, 128},
    {"Obsolete", TOK_RSA_STEP, CKK_RSA, 0, 1024, 1024, 2048},
    {"Obsolete", TOK_RSA_STEP, CKK_EC, 0, 256, 0, 384},
    {"Obsolete", TOK_RSA_STEP, CKK_DES3, 0, 24, 0, 24},
    {"Obsolete", TOK_RSA_STEP, CKK_AES, 0, 16, 0, 32},
    {"ECC<300", TOK_RSA_STEP, CKK_EC, 0, 300, 0, 384},
    {"ECC<400", TOK_RSA_STEP, CKK_EC, 0x70, 0, 0, 0},
    {"", TOK_EC_REFUSED, CKK_EC, 0x70, 0, 0, 0},
    {"", TOK_EC_REFUSED, CKK_RSA, 0, 1024, 1024, 2048},
    {"", TOK_NO_OPS, CKK_EC, 0x70, 0, 0, 0},
    {"", TOK_NO_OPS, CKK_RSA, 0, 512, 0, 2048},
    {"AES<200", TOK_NO_OPS, CKK_AES, 0, 25, 0, 32},
    {"", TOK_NO_OPS, 0x23, 0, 20, 0, 32},
};

// Policy text objects of the table that the literal "Obsolete" stands for.
const char* kObsoleteText = "MD5, RC2, DES, RSA<1024, GenericSecret<80, RC4<80, ECC<160, ECB, RSA-RAW";

TEST(KeySizeLimits, Table) {
  std::vector<LimitCase> cases(std::begin(kLimits), std::end(kLimits));
  // Works on a copy of the constant table and swaps the placeholder word for the full text before
  // the parser sees it.
  for (LimitCase& c : cases)
    if (std::string(c.text) == "Obsolete") c.text = kObsoleteText;
  runLimits(cases.data(), cases.size(), nullptr);
}

TEST(KeySizeLimits, SlotlessTokenKeepsBuiltInLimitsWithThePolicy) {
  expectInChild([] {
    // Creates the global tokens, which is why the body runs in a child process.
    ASSERT_EQ(0, tokensInitialize());
    PkcsToken* slotless = tokenSlotless();
    ASSERT_NE(nullptr, slotless);
    static const LimitCase cases[] = {
        {"AES<200", TOK_SLOTLESS, CKK_AES, 0, 25, 0, 32},
        {"", TOK_SLOTLESS, CKK_RSA, 0, 512, 0, 2048},
        {"", TOK_SLOTLESS, CKK_EC, 0, 256, 0, 521},
        {"DES", TOK_SLOTLESS, CKK_DES, 0x70, 0, 0, 0},
    };
    // The slotless token is never asked, even with an operations table.
    static const TokenOps ops = fakeOps();
    // A usable table is attached on purpose: if the code did ask the slotless token, g_handles
    // would not stay empty.
    slotless->ops = &ops;
    g_handles.clear();
    runLimits(cases, sizeof(cases) / sizeof(cases[0]), slotless);
    EXPECT_TRUE(g_handles.empty());
    slotless->ops = nullptr;
  });
}

TEST(KeySizeLimits, EngineHandleOfTheObject) {
  static const TokenOps ops = fakeOps();
  PkcsToken* token = tokenCreate(nullptr, -1);
  ASSERT_NE(nullptr, token);
  token->ops = &ops;
  policyParse("");
  g_kind = FAKE_RSA_STEP;
  g_handles.clear();
  KeyInfo info;
  ASSERT_EQ(0, tokenGetKeySizeLimits(token, CKK_RSA, &info));
  PkcsObject object{};
  object.token = token;
  object.engineHandle = 0x3001;
  ASSERT_EQ(0, objectGetKeySizeLimits(&object, &info));
  // This value comes from the fake, so it shows that the engine's answer reached the caller.
  EXPECT_EQ(0x1000u, info.hwSign);
  // The query by token passes handle 0, and the query by object passes the object's own handle.
  EXPECT_EQ((std::vector<uint32_t>{0, 0x3001}), g_handles);
  // An object without an engine handle gets the built-in limits; the token is not asked.
  object.engineHandle = 0;
  ASSERT_EQ(0, objectGetKeySizeLimits(&object, &info));
  EXPECT_EQ(512u, info.minimum);
  // info still held 0x1000 from the previous call, so the function has to reset it rather than
  // merge into it.
  EXPECT_EQ(0u, info.hwSign);
  EXPECT_EQ(2u, g_handles.size());
  token->ops = nullptr;
  tokenDestroy(token);
}

}  // namespace
