/*
 * Exercises how a setting is looked up across sixteen registry locations, and the rules for
 * defining and reading one. A test collects hive text in Hives, placing values by their index in
 * kOrder, installs it with write() and reads through getInt or getStr. The expected numbers
 * usually encode the location, so a wrong result tells which one was read. The fixture sets the
 * host program to explorer.exe, which has to match the subkey Hives::add writes, and resets facts
 * and hives around each test. Definitions go into the process-wide table, so tests that add
 * settings use names starting with "Test".
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/facts.h"
#include "property/property.h"
#include "test_env.h"

namespace {
using kovratest::setMachineHive;
using kovratest::setUserHive;

// All four roots end in a backslash because the group name is appended directly.
const char* kCurrent = "SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\";
// Within one hive and one subkey level, the former root is tried right after the current one.
const char* kFormer = "SOFTWARE\\MIRABOR\\KOVRA\\MIDDLEWARE\\";
// Policies come first in both hives, machine (0 to 3) before user (4 to 7). For ordinary keys it
// is the other way round: user (8 to 11) before machine (12 to 15). In each block of four the two
// program subkeys precede the two plain keys.
const char* kPolicyCurrent = "SOFTWARE\\POLICIES\\ORVANTA\\AUTHENTICATION\\Nexo\\";
const char* kPolicyFormer = "SOFTWARE\\POLICIES\\MIRABOR\\KOVRA\\MIDDLEWARE\\";

// A registry location: hive, root and whether the program subkey is used.
struct Location {
  bool machine;
  const char* root;
  // When set, "\explorer.exe" follows the group name in the key.
  bool program;
};

// The sixteen locations in the order the lookup tries them.
const Location kOrder[16] = {
    {true, kPolicyCurrent, true},   {true, kPolicyFormer, true},   {true, kPolicyCurrent, false},
    {true, kPolicyFormer, false},   {false, kPolicyCurrent, true}, {false, kPolicyFormer, true},
    {false, kPolicyCurrent, false}, {false, kPolicyFormer, false}, {false, kCurrent, true},
    {false, kFormer, true},         {false, kCurrent, false},      {false, kFormer, false},
    {true, kCurrent, true},         {true, kFormer, true},         {true, kCurrent, false},
    {true, kFormer, false},
};

// Text only accumulates: add() appends a section and nothing is removed, so a test can add a
// stronger location and write again. To drop values, start from a new Hives, since write()
// replaces what both hives held, with empty text too.
struct Hives {
  std::string machine, user;
  void add(const Location& at, const std::string& group, const std::string& line) {
    std::string section = std::string("[") + (at.machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + at.root +
                          group + (at.program ? "\\explorer.exe" : "") + "]\r\n" + line + "\r\n\r\n";
    (at.machine ? machine : user) += section;
  }
  // A failed ASSERT leaves only this function, not the calling test, which carries on with its
  // lookups.
  void write() const {
    ASSERT_TRUE(setMachineHive(machine));
    ASSERT_TRUE(setUserHive(user));
  }
};

// Formats eight hex digits, so 100 becomes dword:00000064. The buffer leaves room for a name of 46
// characters; a longer one would be cut short.
std::string dword(const char* name, uint32_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s\"=dword:%08x", name, v);
  return buf;
}
// The text goes in unescaped, so it must not contain quotes or backslashes.
std::string sz(const char* name, const std::string& v) { return std::string("\"") + name + "\"=\"" + v + "\""; }

// Starts from an unlikely value, so a lookup that stores nothing cannot pass for one that returned
// 0 or a default.
int getInt(const char* name, int32_t* rc = nullptr) {
  int v = -12345;
  int32_t r = kvPropGetInt(name, &v);
  if (rc) *rc = r;
  return v;
}

std::string getStr(const char* name, int32_t* rc = nullptr) {
  char v[PROP_STRING_MAX];
  // The filler keeps leftover zero bytes from standing in for a terminator the getter failed to
  // write.
  std::memset(v, 'Z', sizeof v);
  int32_t r = kvPropGetStr(name, v);
  if (rc) *rc = r;
  return r == RC_OK ? std::string(v) : std::string("<rc>");
}

// Every test starts from hives with only "TempDir" and a host program called explorer.exe.
class Settings : public testing::Test {
 protected:
  // Only the last part of the path matters for the program subkey. It is set through the facts
  // because the real test binary has another name.
  void SetUp() override {
    win::Facts f = win::facts();
    std::snprintf(f.processPath, sizeof f.processPath, "/opt/host/explorer.exe");
    win::setFacts(f);
    ASSERT_TRUE(kovratest::resetHives());
  }
  void TearDown() override {
    win::resetFacts();
    ASSERT_TRUE(kovratest::resetHives());
  }
};
}  // namespace

TEST_F(Settings, DefaultsAndCaseInsensitiveNames) {
  EXPECT_EQ(getInt("enablepubcache"), 1);
  EXPECT_EQ(getInt("EnablePubCache"), 1);
  EXPECT_EQ(getInt("PCSCSLOTS"), 8);
  EXPECT_EQ(getStr("key-management-security"), "Compatible");
  EXPECT_EQ(getStr("ClientlessUSB"), "Vid_0000&Pid_0000");
  EXPECT_EQ(getStr("ClientlessHID"), "Vid_0000&Pid_0000");
}

// All sixteen locations hold a distinct value; removing the winner each time reveals the next one.
TEST_F(Settings, PrecedenceOverTheSixteenLocations) {
  for (int first = 0; first < 16; ++first) {
    SCOPED_TRACE("first location " + std::to_string(first));
    Hives h;
    // Locations before "first" stay empty. With first = 2 the values 102 to 115 are written at
    // indexes 2 to 15, and 102 must win.
    for (int i = first; i < 16; ++i) h.add(kOrder[i], "GENERAL", dword("EnablePubCache", 100u + static_cast<uint32_t>(i)));
    h.write();
    EXPECT_EQ(getInt("EnablePubCache"), 100 + first);
  }
}

TEST_F(Settings, EachLocationAloneIsFound) {
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE("location " + std::to_string(i));
    Hives h;
    h.add(kOrder[i], "PQ", dword("pqMinLen", 40u + static_cast<uint32_t>(i)));
    h.write();
    EXPECT_EQ(getInt("pqMinLen"), 40 + i);
  }
}

TEST_F(Settings, ProgramSubkeyIsTheFileNameAsItIs) {
  Hives h;
  Location withoutExe = {true, kCurrent, false};
  // Written by hand because add() can only produce the explorer.exe subkey, and this key leaves
  // out the extension.
  h.machine += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL\\explorer]\r\n" +
               dword("PcscSlots", 3) + "\r\n\r\n";
  h.add(withoutExe, "GENERAL", dword("PcscSlots", 5));
  h.write();
  EXPECT_EQ(getInt("PcscSlots"), 5);  // "explorer" is not the program's subkey
  h.add({true, kCurrent, true}, "GENERAL", dword("PcscSlots", 6));
  h.write();
  EXPECT_EQ(getInt("PcscSlots"), 6);
  // Another host program does not see that subkey.
  win::Facts f = win::facts();
  std::snprintf(f.processPath, sizeof f.processPath, "/opt/host/other.exe");
  // The hives are untouched and still hold 6 under explorer.exe, so getting 5 shows that the
  // program name is taken from the facts at each lookup.
  win::setFacts(f);
  EXPECT_EQ(getInt("PcscSlots"), 5);
}

TEST_F(Settings, WrongTypeIsSkipped) {
  Hives h;
  h.add(kOrder[0], "GENERAL", sz("EnablePubCache", "1"));
  // Four bytes of binary data are not accepted as a number, even though they have the size of one.
  h.add(kOrder[2], "GENERAL", "\"EnablePubCache\"=hex:07,00,00,00");
  h.write();
  EXPECT_EQ(getInt("EnablePubCache"), 1);  // the default
  // Placed at the very last location, behind both unusable values. Zero counts as a found value
  // and overrides the default of 1.
  h.add(kOrder[15], "GENERAL", dword("EnablePubCache", 0));
  h.write();
  EXPECT_EQ(getInt("EnablePubCache"), 0);
  Hives s;
  s.add(kOrder[0], "Init", dword("DefaultLabel", 5));
  s.add(kOrder[9], "Init", sz("DefaultLabel", "label"));
  s.write();
  EXPECT_EQ(getStr("DefaultLabel"), "label");
}

TEST_F(Settings, StringLengths) {
  struct Case {
    std::string text;
    bool fits;
  };
  // The limit counts UTF-8 bytes, not characters: 255 fit and 256 do not. The last two cases both
  // have 128 characters and differ only in bytes. An empty string is a real value and must not
  // fall through.
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'b'), false},
      {std::string(300, 'c'), false},
      {"", true},
      {"K\xc3\xb6ln", true},
      {[] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\xc3\xb6";
         return s + "x";
       }(), true},  // 255 bytes from 128 characters
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xc3\xb6";
         return s;
       }(), false},  // 256 bytes from 128 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes");
    Hives h;
    h.add(kOrder[0], "Init", sz("DefaultLabel", c.text));
    // A value that is too long is passed over, not cut, so the search goes on to this last
    // location.
    h.add(kOrder[15], "Init", sz("DefaultLabel", "fallback"));
    h.write();
    int32_t rc;
    std::string got = getStr("DefaultLabel", &rc);
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(got, c.fits ? c.text : std::string("fallback"));
  }
  // Too long everywhere: the default.
  Hives h;
  h.add(kOrder[0], "CNG", sz("KspProviderName", std::string(300, 'x')));
  h.write();
  EXPECT_EQ(getStr("KspProviderName"), "Orvanta Smart Card Key Storage Provider");
}

TEST_F(Settings, ModeTableOnlyIgnoresTheRegistry) {
  Hives h;
  for (const Location& at : kOrder) h.add(at, "GENERAL", dword("Silent", 9));
  h.write();
  EXPECT_EQ(getInt("Silent"), 0);
  // The check for a configured value skips the registry as well, although all sixteen locations
  // hold one.
  EXPECT_EQ(kvPropCheckNoDefault("Silent"), RC_NOT_FOUND);
}

TEST_F(Settings, ModeNoDefault) {
  int32_t rc;
  getInt("RSA-2048", &rc);
  EXPECT_EQ(rc, RC_NOT_FOUND);
  // This getter folds the failure into 0, so its caller cannot tell a missing value from a stored
  // zero.
  EXPECT_EQ(propGetIntOrZero("RSA-2048"), 0);
  Hives h;
  h.add(kOrder[11], "Init", dword("RSA-2048", 1));
  h.write();
  EXPECT_EQ(getInt("RSA-2048", &rc), 1);
  EXPECT_EQ(rc, RC_OK);
  getStr("domain", &rc);
  EXPECT_EQ(rc, RC_NOT_FOUND);
}

TEST_F(Settings, MachineOnlyWithoutProgramSubkey) {
  // "SoftwareTokens" settings (mode 0x18) ignore the user hive, the policies and the program subkey.
  Hives h;
  for (int i = 0; i < 12; ++i) h.add(kOrder[i], "SoftwareTokens", dword("Serial", 50u + static_cast<uint32_t>(i)));
  // Indexes 12 and 13 are in the machine hive but under the program subkey, so the default of 1
  // still stands after this.
  h.add(kOrder[12], "SoftwareTokens", dword("Serial", 62));
  h.add(kOrder[13], "SoftwareTokens", dword("Serial", 63));
  h.write();
  EXPECT_EQ(getInt("Serial"), 1);
  // The weaker plain key is added first, so that 65 can be seen before the current root at index
  // 14 takes over with 64.
  h.add(kOrder[15], "SoftwareTokens", dword("Serial", 65));
  h.write();
  EXPECT_EQ(getInt("Serial"), 65);  // the former root of the machine hive
  h.add(kOrder[14], "SoftwareTokens", dword("Serial", 64));
  h.write();
  EXPECT_EQ(getInt("Serial"), 64);
}

TEST_F(Settings, MachineOnlyKeepsTheProgramSubkey) {
  ASSERT_EQ(kvPropDefineInt("TestGroup", "TestMachineOnly", PROP_MODE_MACHINE_ONLY, 5), RC_OK);
  Hives h;
  for (int i = 0; i < 12; ++i) h.add(kOrder[i], "TestGroup", dword("TestMachineOnly", 50u + static_cast<uint32_t>(i)));
  h.write();
  EXPECT_EQ(getInt("TestMachineOnly"), 5);
  h.add(kOrder[14], "TestGroup", dword("TestMachineOnly", 64));
  // Index 13 beats 14: the program subkey under the former root outranks the plain key under the
  // current one.
  h.add(kOrder[13], "TestGroup", dword("TestMachineOnly", 63));
  h.write();
  EXPECT_EQ(getInt("TestMachineOnly"), 63);
  h.add(kOrder[12], "TestGroup", dword("TestMachineOnly", 62));
  h.write();
  EXPECT_EQ(getInt("TestMachineOnly"), 62);
}

TEST_F(Settings, ModeUnreadableAndReserved) {
  // Defining such a setting works, but reading it is refused with RC_BAD_ARGUMENT, although it has
  // a default of 5.
  ASSERT_EQ(kvPropDefineInt("TestGroup", "TestSecret", PROP_MODE_UNREADABLE, 5), RC_OK);
  int32_t rc;
  getInt("TestSecret", &rc);
  EXPECT_EQ(rc, RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropCheckNoDefault("TestSecret"), RC_BAD_ARGUMENT);
  Hives h;
  h.add(kOrder[8], "UI", dword("RunExternalDialog", 1));  // mode 0x02 reads as usual
  h.write();
  EXPECT_EQ(getInt("RunExternalDialog"), 1);
}

TEST_F(Settings, CheckNoDefault) {
  // The table default of 15 does not count here; only a registry value does.
  EXPECT_EQ(kvPropCheckNoDefault("UserMaxRetry"), RC_NOT_FOUND);
  EXPECT_EQ(kvPropCheckNoDefault("NoSuchSetting"), RC_UNDEFINED);
  EXPECT_EQ(kvPropCheckNoDefault(nullptr), RC_BAD_ARGUMENT);
  Hives h;
  h.add(kOrder[14], "Init", dword("UserMaxRetry", 15));  // equal to the default: still found
  h.write();
  EXPECT_EQ(kvPropCheckNoDefault("UserMaxRetry"), RC_OK);
  // Read with the setting's own type: a string setting needs a REG_SZ value.
  Hives s;
  s.add(kOrder[14], "Init", dword("DefaultLabel", 1));
  s.write();
  EXPECT_EQ(kvPropCheckNoDefault("DefaultLabel"), RC_NOT_FOUND);
  // The number at index 14 is still there. The empty string at index 10 has the right type and is
  // enough to count as found.
  s.add(kOrder[10], "Init", sz("DefaultLabel", ""));
  s.write();
  EXPECT_EQ(kvPropCheckNoDefault("DefaultLabel"), RC_OK);
}

TEST_F(Settings, ResultsForBadCalls) {
  int v = 0;
  char s[PROP_STRING_MAX];
  EXPECT_EQ(kvPropGetInt("NoSuchSetting", &v), RC_UNDEFINED);
  EXPECT_EQ(kvPropGetStr("PcscSlots", s), RC_WRONG_TYPE);
  EXPECT_EQ(kvPropGetInt("KvvExtensions", &v), RC_WRONG_TYPE);
  EXPECT_EQ(kvPropGetInt(nullptr, &v), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropGetInt("PcscSlots", nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropGetStr("KvvExtensions", nullptr), RC_BAD_ARGUMENT);
  // An overlong name is just unknown to the getter, while the define call rejects one of 256
  // characters as a bad argument.
  EXPECT_EQ(kvPropGetInt(std::string(300, 'A').c_str(), &v), RC_UNDEFINED);
  // Neither this name nor the next is in the table, so an undefined setting gives 0 as well.
  EXPECT_EQ(propGetIntOrZero("PasswordTimeout"), 0);
  EXPECT_EQ(propGetIntOrZero("LogoutMode"), 0);
  EXPECT_EQ(propGetIntOrZero("PcscSlots"), 8);
}

TEST_F(Settings, DefineRules) {
  EXPECT_EQ(kvPropDefineInt("GENERAL", "PcscSlots", 0, 8), RC_OK);
  EXPECT_EQ(kvPropDefineInt("general", "pcscslots", 0, 8), RC_OK);
  EXPECT_EQ(kvPropDefineInt(nullptr, "PcscSlots", 0, 8), RC_OK);  // no group is "GENERAL"
  EXPECT_EQ(kvPropDefineInt("GENERAL", "PcscSlots", 0, 9), RC_EXISTS);
  EXPECT_EQ(kvPropDefineInt("GENERAL", "PcscSlots", 1, 8), RC_EXISTS);
  EXPECT_EQ(kvPropDefineInt("PQ", "PcscSlots", 0, 8), RC_EXISTS);
  // The type is part of what must agree, so a string definition cannot reuse the name of a number.
  EXPECT_EQ(kvPropDefineStr("GENERAL", "PcscSlots", 0, "8"), RC_EXISTS);
  EXPECT_EQ(kvPropDefineInt("GENERAL", nullptr, 0, 8), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropDefineInt("GENERAL", "TestBadMode", 64, 0), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropDefineInt("GENERAL", "TestBadMode", -1, 0), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropDefineInt("GENERAL", std::string(256, 'N').c_str(), 0, 0), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropDefineInt(std::string(256, 'G').c_str(), "TestLongGroup", 0, 0), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropDefineStr("TestGroup", "TestLongDefault", 0, std::string(256, 'd').c_str()), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvPropDefineStr("TestGroup", "TestFullDefault", 0, std::string(255, 'd').c_str()), RC_OK);
  EXPECT_EQ(getStr("TestFullDefault"), std::string(255, 'd'));
  // A null default is stored as the empty string, which is why defining it again with "" below
  // agrees.
  EXPECT_EQ(kvPropDefineStr("TestGroup", "TestNullDefault", 0, nullptr), RC_OK);
  EXPECT_EQ(getStr("TestNullDefault"), "");
  EXPECT_EQ(kvPropDefineStr("TestGroup", "TestNullDefault", 0, ""), RC_OK);
}

TEST_F(Settings, UserHiveChangeShowsAtTheNextLookup) {
  Hives h;
  h.add(kOrder[10], "GENERAL", dword("HidSlots", 7));
  h.write();
  EXPECT_EQ(getInt("HidSlots"), 7);
  Hives g;
  g.add(kOrder[10], "GENERAL", dword("HidSlots", 2));
  g.write();
  // No reload call comes between the write and this read, so a lookup must not keep serving the 7
  // it found earlier.
  EXPECT_EQ(getInt("HidSlots"), 2);
}

TEST_F(Settings, LookupsNeverCreateTheThreadRecordWithoutARegistryFailure) {
  // A new thread is used because the main one may already have a record from earlier tests.
  std::thread t([] {
    EXPECT_EQ(getInt("Silent"), 0);  // table only: the override table is consulted, no record made
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
  });
  t.join();
}

TEST_F(Settings, LookupsFromManyThreads) {
  Hives h;
  h.add(kOrder[10], "GENERAL", dword("SoftwareSlots", 11));
  // The hives are written before the threads start and stay unchanged until all have joined. Each
  // thread mixes a value from the registry with a table default, so both paths run concurrently.
  h.write();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(getInt("SoftwareSlots"), 11);
        EXPECT_EQ(getStr("KvvExtensions"), "kvv,kvvp");
      }
    });
  for (auto& t : threads) t.join();
}
