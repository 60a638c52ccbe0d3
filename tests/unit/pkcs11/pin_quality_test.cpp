// PIN quality against a policy object of the fake engine: lengths, repeats, character classes beyond
// ASCII, ages and the must-change flag.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_engine.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"

namespace {
using fakeengine::Engine;
using fakeengine::Object;

// Checks the bit mask that pinCheckQuality returns for PINs held against one policy object of a
// fake engine. SetUp builds the handle table, installs the engine and then points the token at the
// engine's operations, an order the later calls rely on. The tests steer the outcome by writing
// attribute values through the policy pointer, or by setting the engine's must-change flag,
// between calls.
class PinQuality : public ::testing::Test {
 protected:
  Engine engine;
  PkcsToken* token = nullptr;
  // Points at the copy stored inside engine.objects, not at the local p of SetUp, so replacing the
  // contents of that container would leave it stale.
  Object* policy = nullptr;
  void SetUp() override {
    pkcsHandleTableInit();
    fakeengine::install(&engine);
    token = tokenCreate(nullptr, -1);
    ASSERT_NE(token, nullptr);
    token->ops = &engine.ops;
    Object p;
    p.clazz = CKO_HW_FEATURE;
    p.subtype = KVCKH_PIN_POLICY;
    engine.objects = {{0x210000, p}};
    policy = &engine.objects[0].second;
  }
  // The object list is circular: it is empty once the head points to itself. The loop ends because
  // obFree unlinks the object it frees.
  void TearDown() override {
    while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
    tokenDestroy(token);
  }
  uint32_t check(const std::string& pin, uint32_t request) {
    return pinCheckQuality(token, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<int32_t>(pin.size()), request);
  }
};
}  // namespace

TEST_F(PinQuality, Rules) {
  struct Row {
    const char* name;
    // For the character classes 1 forbids the class and 2 demands it: one Omega under upper case 1
    // gives 0x400, while the digit in "aaaa1" satisfies numbers 2.
    std::map<uint32_t, uint32_t> values;
    std::string pin;
    // Selects the rules to apply. 0x20000 asks for the maximum length, so the 40-character row
    // reports that bit and nothing else.
    uint32_t request;
    uint32_t expected;
  } rows[] = {
      {"five characters, four equal",
       {{KVCKA_PIN_MIN_LEN, 6}, {KVCKA_PIN_MAX_REPEATED, 3}, {KVCKA_PIN_NUMBERS, 2}},
       "aaaa1", 0x20003, 0x1 | 0x100},
      // A stored maximum of 0 reads as the setting "pqMaxLen" (20 by default).
      {"maximum 0 is the setting's", {{KVCKA_PIN_MAX_LEN, 0}}, std::string(40, 'x'), 0x20000, 0x20000},
      {"maximum 0, within the setting's", {{KVCKA_PIN_MAX_LEN, 0}}, std::string(20, 'x'), 0x20000, 0},
      {"maximum length", {{KVCKA_PIN_MAX_LEN, 4}}, "\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9", 0x20000, 0},
      {"maximum length exceeded", {{KVCKA_PIN_MAX_LEN, 3}}, "\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9", 0x20000, 0x20000},
      {"Latin-1 letter is special", {{KVCKA_PIN_SPECIAL, 1}}, "ab\xC3\xA9", 0x2, 0x1000},
      {"Omega upper", {{KVCKA_PIN_UPPER_CASE, 1}}, "\xCE\xA9", 0x2, 0x400},
      {"omega lower", {{KVCKA_PIN_LOWER_CASE, 1}}, "\xCF\x89", 0x2, 0x800},
      {"han is special", {{KVCKA_PIN_SPECIAL, 2}, {KVCKA_PIN_UPPER_CASE, 2}}, "\xE6\xBC\xA2", 0x2, 0x4000},
      {"mix level 3", {{KVCKA_PIN_MIX_CHARS, 1}, {KVCKA_PIN_MIX_LEVEL, 3}}, "abc12", 0x2, 0x2},
      {"mix off", {{KVCKA_PIN_MIX_CHARS, 0}, {KVCKA_PIN_MIX_LEVEL, 3}}, "abc12", 0x2, 0},
      {"broken UTF-8 counts bytes", {{KVCKA_PIN_MIN_LEN, 3}}, "\xE6\xBC", 0x1, 0x1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    policy->ulongs = r.values;
    // emplace keeps the row's own values and fills the missing types with 0, which switches most
    // rules off.
    for (uint32_t type : {KVCKA_PIN_MIN_LEN, KVCKA_PIN_MAX_LEN, KVCKA_PIN_MAX_REPEATED, KVCKA_PIN_NUMBERS,
                          KVCKA_PIN_SPECIAL, KVCKA_PIN_UPPER_CASE, KVCKA_PIN_LOWER_CASE, KVCKA_PIN_MIX_CHARS,
                          KVCKA_PIN_MIX_LEVEL, KVCKA_PIN_MIN_AGE, KVCKA_PIN_MAX_AGE})
      policy->ulongs.emplace(type, 0);
    EXPECT_EQ(check(r.pin, r.request), r.expected);
    // The thread data must carry the same mask, also when it is 0; otherwise the flags of the
    // previous row would linger.
    EXPECT_EQ(pkcsThreadData()->pinQualityFlags, static_cast<int32_t>(r.expected));
  }
}

TEST_F(PinQuality, MustChangeAndAges) {
  for (uint32_t type : {KVCKA_PIN_MIN_LEN, KVCKA_PIN_MAX_LEN, KVCKA_PIN_MIN_AGE, KVCKA_PIN_MAX_AGE})
    policy->ulongs[type] = 0;
  policy->ulongs[KVCKA_PIN_MIN_AGE] = 2;  // the PIN's age reads 0 here
  // Age 0 is below the minimum of 2, so a change is refused.
  EXPECT_EQ(check("1234", 0x8), 0x8u);
  EXPECT_EQ(check("1234", 0x4), 0u);  // maximum age 0 never expires
  engine.mustChange = 1;
  // Both bits are requested, but the maximum age of 0 adds no 0x4, which leaves the must-change
  // bit alone.
  EXPECT_EQ(check("1234", 0x44), 0x40u);
  EXPECT_EQ(check("1234", 0x8), 0u);  // a change asked for lifts the minimum age
}
