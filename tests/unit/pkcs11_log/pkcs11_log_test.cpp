// Templates in the log: names from the dictionary (or "a%08lx"), values by format, secrets only as
// sensitive buffers; and the module-version record with the system's version values.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fixture.h"
#include "nexolog_recorder.h"
#include "pkcs11/attr.h"
#include "pkcs11/main.h"
#include "tool/log.h"
#include "tool/tool.h"

namespace {

// Handle of the recorder module, set once in main before the tests run. The helpers below look
// their functions up in it, so a failed dlopen shows up as a failed assertion in SetUp, before the
// first lookup.
void* g_recorder = nullptr;

// F has to be the function pointer type that belongs to the given export, since dlsym yields only
// an untyped address and the cast cannot check it.
template <typename F>
F entry(const char* name) {
  return reinterpret_cast<F>(dlsym(g_recorder, name));
}

// Takes a snapshot: reads the count once, sizes the vector to it and fills each slot by index. The
// structs carry pointers for name and data, which is why the tests take a new snapshot after a
// clear.
std::vector<NexoRecorderEvent> events() {
  auto count = entry<NexoRecorderCountFn>("nexoRecorderCount");
  auto get = entry<NexoRecorderGetFn>("nexoRecorderGet");
  std::vector<NexoRecorderEvent> out(static_cast<size_t>(count()));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(1, get(static_cast<int32_t>(i), &out[i]));
  return out;
}

void clearEvents() { entry<NexoRecorderClearFn>("nexoRecorderClear")(); }

// Returns the first match in index order, by kind and exact name. The result points into the
// vector passed in, so it is valid only while that vector is neither destroyed nor reassigned. A
// null result means the event was not logged.
const NexoRecorderEvent* named(const std::vector<NexoRecorderEvent>& all, int32_t kind, const char* name) {
  for (const NexoRecorderEvent& e : all)
    if (e.kind == kind && e.name != nullptr && std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Matches a prefix, not a substring: find must return 0, so text later in the line does not count.
bool hasOutput(const std::vector<NexoRecorderEvent>& all, const char* text) {
  for (const NexoRecorderEvent& e : all)
    if (e.kind == NEXOREC_OUTPUT && e.data != nullptr &&
        std::string(reinterpret_cast<const char*>(e.data), static_cast<size_t>(e.dataSize)).find(text) == 0)
      return true;
  return false;
}

// A missing event gives an empty string, so a comparison fails with a readable message instead of
// a null access. Trailing zero bytes are cut, so it does not matter whether the logged size counts
// the terminator.
std::string text(const NexoRecorderEvent* e) {
  if (e == nullptr || e->data == nullptr) return "";
  std::string s(reinterpret_cast<const char*>(e->data), static_cast<size_t>(e->dataSize));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Writes the high nibble first: 0xDE gives index 13, then 14, so "de" or "DE".
std::string hexOf(const std::vector<uint8_t>& b, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += (upper ? up : lo)[c >> 4];
    s += (upper ? up : lo)[c & 15];
  }
  return s;
}

// Looks through the data and the names of events of every kind. The strings are built with an
// explicit size, so zero bytes do not end the search early. The numeric value field is not
// searched.
bool eventsContain(const std::vector<NexoRecorderEvent>& all, const std::string& needle) {
  for (const NexoRecorderEvent& e : all) {
    if (e.data != nullptr && e.dataSize > 0) {
      std::string d(reinterpret_cast<const char*>(e.data), static_cast<size_t>(e.dataSize));
      if (d.find(needle) != std::string::npos) return true;
    }
    if (e.name != nullptr && std::string(e.name).find(needle) != std::string::npos) return true;
  }
  return false;
}

class Pkcs11Log : public testing::Test {
 protected:
  // The handle is checked first because clearEvents calls through it. Clearing comes after
  // logBind, so each test starts from an empty record whatever binding has logged.
  void SetUp() override {
    ASSERT_NE(nullptr, g_recorder);
    ASSERT_EQ(2, logBind());
    clearEvents();
  }
};

// Builds one template with a node for each way of logging a value, logs it twice, then checks the
// recorded events by kind, name and type. The two secrets must appear in no event, neither as hex
// nor as raw bytes.
TEST_F(Pkcs11Log, TemplateValuesNamesAndSecrets) {
  const std::vector<uint8_t> secret = {0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x57, 0x9B, 0xDF};
  const std::vector<uint8_t> prime = {0xC0, 0xFF, 0xEE, 0x42, 0x24, 0x68, 0xAC, 0xE0};
  AttrTemplate tmpl;
  tmplInit(&tmpl);
  AttrNode* a;
  ASSERT_EQ(0, tmplAddBytesRef(&tmpl, CKA_VALUE, secret.data(), static_cast<int32_t>(secret.size()), &a));
  ASSERT_EQ(0, tmplAddBytesRef(&tmpl, CKA_PRIME_1, prime.data(), static_cast<int32_t>(prime.size()), &a));
  ASSERT_EQ(0, tmplAddBytesRef(&tmpl, CKA_LABEL, "my key", 6, &a));
  ASSERT_EQ(0, tmplAddUlong(&tmpl, CKA_CLASS, 3, &a));
  ASSERT_EQ(0, tmplAddUlong(&tmpl, CKA_KEY_TYPE, 0, &a));
  ASSERT_EQ(0, tmplAddUlong(&tmpl, CKA_SIGN, 1, &a));
  ASSERT_EQ(0, tmplAddUlong(&tmpl, KVCKA_PIN_MIN_LEN, 6, &a));
  static const uint8_t unknown[2] = {0xAB, 0xCD};
  ASSERT_EQ(0, tmplAddBytesRef(&tmpl, 0x12345678, unknown, 2, &a));
  // A null pointer with a length of 33: there are no bytes to show, so the length is expected as a
  // number under the bracketed name.
  ASSERT_EQ(0, tmplAddBytesRef(&tmpl, CKA_SUBJECT, nullptr, 33, &a));
  ASSERT_EQ(0, tmplAddBuffer(&tmpl, CKA_ID, 8, &a));
  // Here a still points to the node added last, CKA_ID, so only that one carries the error.
  attrSetError(a, CKR_ATTRIBUTE_TYPE_INVALID);

  void* log = logEnterFunction("PKCS11.test", "values", LOG_CAT_DEFAULT);
  // Values go before sizes, and the checks need that order: CKA_CLASS is a number in both passes,
  // and named returns the earlier one, with value 3 and not the length.
  logStruct(log, "template", attrLogValue, &tmpl, 0);
  logStruct(log, "sizes", attrLogSize, &tmpl, 0);
  logLeaveFunction(log, 0);
  std::vector<NexoRecorderEvent> all = events();

  // Both digit cases are searched, since a hex dump could use either.
  for (bool upper : {false, true}) {
    EXPECT_FALSE(eventsContain(all, hexOf(secret, upper)));
    EXPECT_FALSE(eventsContain(all, hexOf(prime, upper)));
  }
  EXPECT_FALSE(eventsContain(all, std::string(secret.begin(), secret.end())));
  EXPECT_FALSE(eventsContain(all, std::string(prime.begin(), prime.end())));
  const NexoRecorderEvent* value = named(all, NEXOREC_BUFFER, "CKA_VALUE");
  ASSERT_NE(nullptr, value);
  EXPECT_EQ(LOG_BUF_SENSITIVE, value->type);
  // The length of a sensitive buffer is still recorded, though its bytes must not be.
  EXPECT_EQ(8, value->length);
  const NexoRecorderEvent* p = named(all, NEXOREC_BUFFER, "CKA_PRIME_1");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(LOG_BUF_SENSITIVE, p->type);
  EXPECT_EQ("my key", text(named(all, NEXOREC_BUFFER, "CKA_LABEL")));
  const NexoRecorderEvent* cls = named(all, NEXOREC_NUMBER, "CKA_CLASS");
  ASSERT_NE(nullptr, cls);
  EXPECT_EQ(static_cast<uint32_t>(LOG_NUM_OBJECT_CLASS), cls->type);
  EXPECT_EQ(3u, cls->value);
  const NexoRecorderEvent* kt = named(all, NEXOREC_NUMBER, "CKA_KEY_TYPE");
  ASSERT_NE(nullptr, kt);
  EXPECT_EQ(static_cast<uint32_t>(LOG_NUM_KEY_TYPE), kt->type);
  const NexoRecorderEvent* sign = named(all, NEXOREC_NUMBER, "CKA_SIGN");
  ASSERT_NE(nullptr, sign);
  EXPECT_EQ(static_cast<uint32_t>(LOG_NUM_BOOL), sign->type);
  EXPECT_EQ(1u, sign->value);
  const NexoRecorderEvent* minLen = named(all, NEXOREC_NUMBER, "KVCKA_PIN_MIN_LEN");
  ASSERT_NE(nullptr, minLen);
  EXPECT_EQ(6u, minLen->value);
  const NexoRecorderEvent* unknownEvent = named(all, NEXOREC_BUFFER, "a12345678");
  ASSERT_NE(nullptr, unknownEvent);
  EXPECT_EQ(LOG_BUF_HEX, unknownEvent->type);
  const NexoRecorderEvent* subject = named(all, NEXOREC_NUMBER, "[CKA_SUBJECT]");
  ASSERT_NE(nullptr, subject);
  EXPECT_EQ(33u, subject->value);
  const NexoRecorderEvent* err = named(all, NEXOREC_NUMBER, "CKA_ID(err)");
  ASSERT_NE(nullptr, err);
  // 0x12 is the numeric value of CKR_ATTRIBUTE_TYPE_INVALID set above.
  EXPECT_EQ(0x12u, err->value);
  // Sizes: each node by name with its length.
  int sizes = 0;
  // The value pass logs CKA_VALUE as a buffer, so a number event of that name can come only from
  // the size pass, and exactly one is expected.
  for (const NexoRecorderEvent& e : all)
    if (e.kind == NEXOREC_NUMBER && e.name != nullptr && std::strcmp(e.name, "CKA_VALUE") == 0) {
      EXPECT_EQ(8u, e.value);
      ++sizes;
    }
  EXPECT_EQ(1, sizes);
  tmplFree(&tmpl);
}

// Ten bytes offered to a five-byte buffer. The report comes from attrSetBytes itself, without an
// entered log function around it.
TEST_F(Pkcs11Log, BufferTooSmallIsLogged) {
  AttrTemplate tmpl;
  tmplInit(&tmpl);
  AttrNode* a;
  ASSERT_EQ(0, tmplAddBuffer(&tmpl, CKA_LABEL, 5, &a));
  attrSetBytes(a, "0123456789", 10);
  std::vector<NexoRecorderEvent> all = events();
  EXPECT_TRUE(hasOutput(all, "Attribute buffer is small"));
  const NexoRecorderEvent* type = named(all, NEXOREC_NUMBER, "a->type");
  ASSERT_NE(nullptr, type);
  EXPECT_EQ(CKA_LABEL, type->value);
  tmplFree(&tmpl);
}

// The module version and the system's version key from a machine hive.
class ModuleVersion : public Pkcs11Log {
 protected:
  void useHive(const std::string& body) {
    ASSERT_TRUE(kovratest::writeHiveBody(folder_.file("machine.reg"), body));
    // Ends the old scope before the new one starts. A plain assignment would build the new
    // ScopedEnv first and destroy the old one afterwards, so the old destructor would run last.
    env_.reset();
    env_ = std::make_unique<kovratest::ScopedEnv>("KOVRA_MACHINE_HIVE", folder_.file("machine.reg").c_str());
    clearEvents();
  }
  // Declared before env_ so that it is destroyed after it: the variable's scope ends while the
  // folder still exists.
  kovratest::TempFolder folder_;
  std::unique_ptr<kovratest::ScopedEnv> env_;
};

const char* kVersionKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n";

TEST_F(ModuleVersion, ValuesOfTheVersionKey) {
  // A product name of 300 characters is expected to be left out entirely, not shortened, while the
  // other values of the same key are still logged.
  useHive(std::string(kVersionKey) + "\"ProductName\"=\"" + std::string(300, 'P') +
          "\"\r\n\"CurrentVersion\"=\"6.3\"\r\n\"CSDVersion\"=\"Service Pack 1\"\r\n");
  logModuleVersion();
  std::vector<NexoRecorderEvent> all = events();
  EXPECT_EQ("1.0.0.0", text(named(all, NEXOREC_BUFFER, "moduleVersion")));
  EXPECT_TRUE(hasOutput(all, "Kovra Version"));
  EXPECT_EQ(nullptr, named(all, NEXOREC_BUFFER, "productName"));
  EXPECT_EQ("6.3", text(named(all, NEXOREC_BUFFER, "currentVersion")));
  EXPECT_EQ("Service Pack 1", text(named(all, NEXOREC_BUFFER, "csdVersion")));
  for (const char* n : {"win64", "process64"}) {
    const NexoRecorderEvent* e = named(all, NEXOREC_NUMBER, n);
    ASSERT_NE(nullptr, e) << n;
    EXPECT_EQ(1u, e->value);
  }
  // Only the presence of this record is checked, not its value.
  EXPECT_NE(nullptr, named(all, NEXOREC_NUMBER, "rdp"));
  EXPECT_TRUE(hasOutput(all, "Windows Version"));

  // The second hive has a CSDVersion of the wrong type, a dword, and no CurrentVersion. Both must
  // be skipped without stopping ProductName from being logged.
  useHive(std::string(kVersionKey) + "\"ProductName\"=\"Some System\"\r\n\"CSDVersion\"=dword:7\r\n");
  logModuleVersion();
  // Reassigning the vector invalidates event pointers taken from the first snapshot; the checks
  // below look their events up anew.
  all = events();
  EXPECT_EQ("Some System", text(named(all, NEXOREC_BUFFER, "productName")));
  EXPECT_EQ(nullptr, named(all, NEXOREC_BUFFER, "currentVersion"));
  EXPECT_EQ(nullptr, named(all, NEXOREC_BUFFER, "csdVersion"));
}

// With an empty hive body the module's own version is still logged, but the whole system part is
// absent, including win64, which does not come from a hive value in the other test.
TEST_F(ModuleVersion, WithoutTheKeyOnlyTheVersion) {
  useHive("");
  logModuleVersion();
  std::vector<NexoRecorderEvent> all = events();
  EXPECT_EQ("1.0.0.0", text(named(all, NEXOREC_BUFFER, "moduleVersion")));
  EXPECT_TRUE(hasOutput(all, "Kovra Version"));
  EXPECT_FALSE(hasOutput(all, "Windows Version"));
  EXPECT_EQ(nullptr, named(all, NEXOREC_NUMBER, "win64"));
}

}  // namespace

// The result of dlopen is not examined here; SetUp reports a null handle for each test.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Loaded before any logging call, so that the front end takes the module already in the process.
  g_recorder = dlopen(PKCS11LOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);
  toolSetNotYetAttached(false);
  cryptoInitDefaultRng();
  return RUN_ALL_TESTS();
}
