/*
 * Checks the built-in settings table against a written list, parsed at run time into one record
 * per setting. The first test probes each entry by defining it again, identically and with one
 * property changed, then reads its default. The second writes a machine hive with a distinct value
 * for every setting and reads them all back through the same getters. Both use the process-wide
 * settings table and hives, so the first needs hives that hold none of these settings, and the
 * second resets the hives when it is done.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "property/property.h"
#include "test_env.h"

namespace {
// The settings of the suite as its documentation lists them, one per line.
// group | name | type | mode | default
const char* const kListed = R"(
GENERAL|EnablePubCache|int|0|1
GENERAL|EnablePrvCache|int|0|1
GENERAL|PcscSlots|int|0|8
GENERAL|HidSlots|int|0|4
GENERAL|RemoteSlots|int|0|0
GENERAL|RemotePlugin|string|0|""
GENERAL|SoftwareSlots|int|0|2
GENERAL|KvvExtensions|string|0|"kvv,kvvp"
GENERAL|KvvMaxUnlocks|int|0|20
SoftwareTokens|FileName|string|0x18|""
SoftwareTokens|Serial|int|0x18|1
SoftwareTokens|Emulate|int|0x18|0
Simulate|SimCardType|string|0|""
Simulate|SimCardVersion|string|0|""
Crypto|Disable-Crypto|string|0|""
Crypto|Key-Management-Security|string|0|"Compatible"
GENERAL|Silent|int|0x01|0
GENERAL|ParentWindow|int|0x01|0
GENERAL|SingleLogon|int|0|0
GENERAL|SingleLogonTimeout|int|0|0
GENERAL|IgnoreSilentMode|int|0|0
GENERAL|InitKeyForFixUpPUK|string|0|""
GENERAL|TolerantFinalize|int|0|0
GENERAL|CacheMarkerTimeout|int|0|0
GENERAL|MechHardwareOnly|int|0|0
GENERAL|SensitiveSecret|int|0|0
GENERAL|TolerantX509Attributes|int|0|0
GENERAL|TolerantFindObjects|int|0|0
GENERAL|CompatSysDir|int|0|0
GENERAL|DestroyableObjects|int|0x01|1
GENERAL|AdminGenKey|int|0|0
GENERAL|CompatFips|int|0|0
GENERAL|EmulateConnectedVR|int|0|0
GENERAL|ApiMode|int|0|0
GENERAL|ManageApp|int|0x01|0
CAPI|ProviderName|string|0|"Kovra Base Cryptographic Provider"
CAPI|OverwriteDefaultCertificate|int|0|0
CAPI|SignPaddingOnBoard|int|0|0
GENERAL|LegacyManufacturerName|int|0|0
SyncPin|domain|string|0x04|""
GENERAL|ClientlessUSB|string|0|"Vid_0000&Pid_0000"
GENERAL|ClientlessHID|string|0|"Vid_0000&Pid_0000"
GENERAL|HubServiceNames|string|0|""
GENERAL|KvvLogoffUnplug|int|0|0
GENERAL|CancelScardWait|int|0|0
GENERAL|ReuseDHsession|string|0|"DizedIrodAvozud"
GENERAL|PreservePelorin|int|0|0
PQ|pqMinLen|int|0|6
PQ|pqMaxLen|int|0|20
PQ|pqMixChars|int|0|1
PQ|pqMixLevel|int|0|3
PQ|pqMaxAge|int|0|0
PQ|pqMinAge|int|0|0
PQ|pqWarnPeriod|int|0|0
PQ|pqHistorySize|int|0|10
PQ|pqNumbers|int|0|0
PQ|pqLowerCase|int|0|0
PQ|pqUpperCase|int|0|0
PQ|pqSpecial|int|0|0
PQ|pqMaxRepeated|int|0|3
PQ|pqCheckInit|int|0|0
PQ|pqModifiable|int|0|1
PQ|pqOwner|int|0|0
PQ|pqProxy|int|0|0
PQ|pqAdminMaxAge|int|0|0
Init|HMAC-SHA1|int|0x04|0
Init|RSA-2048|int|0x04|0
Init|RSA-AREA-SIZE|int|0x04|0
Init|LEGACY-FORMAT-VERSION|int|0|4
Init|LEGACY-CARDMODULE-AREA-SIZE|int|0|0
Init|MINIDRIVER-COMPATIBLE|int|0|1
Init|AllowInitColor|int|0|0
Init|IgnoreOpenSessions|int|0|0
Init|DeriveUnblockFromAdmin|int|0|0
Init|UserMaxRetry|int|0|15
Init|AdminMaxRetry|int|0|15
Init|DefaultLabel|string|0|""
Init|Certification|int|0|1
Init|KeepTokenInit|int|0|0
Init|PrvCachingMode|int|0|2
Init|PrvCachingModify|int|0|0
Init|PrvCachingOwner|int|0|0
Init|2ndAuthMode|int|0|0
Init|2ndAuthModify|int|0|0
Init|2ndAuthOwner|int|0|0
Init|RSM|int|0|0
Identrus|IdentrusIdentity|string|0|"1.2.840.114021.1.4.2,1.2.840.114021.1.13.2,1.2.840.114021.1.22.2,1.2.840.114021.1.30.2,1.2.840.114021.1.10.1"
Identrus|IdentrusUtility|string|0|"1.2.840.114021.1.5.2,1.2.840.114021.1.14.2,1.2.840.114021.1.23.2,1.2.840.114021.1.31.2"
GENERAL|NonRepudiationOID|string|0|"1.3.6.1.5.5.7.1.3"
CertStore|PropagateUserCertificates|int|0|1
CertStore|PropagateCACertificates|int|0|1
CertStore|RemoveFromStoreOnRemoveFromToken|int|0|1
CertStore|SynchronizeStore|int|0|1
UI|RunExternalDialog|int|0x02|0
UI|AntiKeyLoggerOn|int|0|0
CNG|KspProviderName|string|0|"Orvanta Smart Card Key Storage Provider"
CNG|KspPropagationMode|int|0|2
)";


struct Listed {
  std::string group, name, type, defaultText;
  int mode;
};

// Splits each line of kListed at its first four bars and takes the rest as the default. The raw
// string starts with a line break, so the first line read is empty and is skipped. Lines must have
// all five fields, since the position of each bar is used without a check.
std::vector<Listed> listed() {
  std::vector<Listed> out;
  std::istringstream in(kListed);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      size_t bar = line.find('|', start);
      f.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    f.push_back(line.substr(start));  // a default may hold no bar but keeps its quotes
    // The fields are reordered here: the list has the mode before the default, Listed has it last.
    // Base 0 lets stoi accept both spellings in the list, so "0x18" gives 24 and "0" gives 0.
    out.push_back({f[0], f[1], f[2], f[4], std::stoi(f[3], nullptr, 0)});
  }
  return out;
}

// Strips the quotes from a string default, so a bare pair of quotes becomes the empty string. Text
// that does not begin with a quote is returned as it is.
std::string unquoted(const std::string& s) { return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s; }
}  // namespace

TEST(SettingsTable, HoldsExactlyTheListedSettings) {
  std::vector<Listed> all = listed();
  ASSERT_EQ(all.size(), 97u);
  // The count is taken before and after the loop, so neither an accepted repeat nor a refused
  // definition may add an entry.
  EXPECT_EQ(propCount(), 97);
  for (const Listed& s : all) {
    SCOPED_TRACE(s.group + "\\" + s.name);
    // Defining a setting again with the same group, mode and default is accepted only when all agree.
    if (s.type == "int") {
      int def = std::stoi(s.defaultText);
      EXPECT_EQ(kvPropDefineInt(s.group.c_str(), s.name.c_str(), s.mode, def), RC_OK);
      EXPECT_EQ(kvPropDefineInt(s.group.c_str(), s.name.c_str(), s.mode, def + 1), RC_EXISTS);
      // Flipping this one bit always gives a different mode that is still in the accepted range,
      // for example 0x18 becomes 0x1a. The refusal is therefore RC_EXISTS and not RC_BAD_ARGUMENT.
      EXPECT_EQ(kvPropDefineInt(s.group.c_str(), s.name.c_str(), s.mode ^ 0x02, def), RC_EXISTS);
      EXPECT_EQ(kvPropDefineInt("OtherGroup", s.name.c_str(), s.mode, def), RC_EXISTS);
      int v = -1;
      int32_t rc = kvPropGetInt(s.name.c_str(), &v);
      // Settings of this mode, such as RSA-2048, report that nothing was found although the table
      // holds a default for them.
      if (s.mode & PROP_MODE_NO_DEFAULT) {
        EXPECT_EQ(rc, RC_NOT_FOUND);
      } else {
        EXPECT_EQ(rc, RC_OK);
        EXPECT_EQ(v, def);
      }
      char text[PROP_STRING_MAX];
      // The type is judged before the value is looked up: a setting without a usable default, such
      // as HMAC-SHA1, still gives RC_WRONG_TYPE here and not RC_NOT_FOUND.
      EXPECT_EQ(kvPropGetStr(s.name.c_str(), text), RC_WRONG_TYPE);
    } else {
      ASSERT_EQ(s.type, "string");
      std::string def = unquoted(s.defaultText);
      EXPECT_EQ(kvPropDefineStr(s.group.c_str(), s.name.c_str(), s.mode, def.c_str()), RC_OK);
      // Every listed default is well under the 255-byte limit, so one more character makes it
      // different without making it too long.
      EXPECT_EQ(kvPropDefineStr(s.group.c_str(), s.name.c_str(), s.mode, (def + "x").c_str()), RC_EXISTS);
      EXPECT_EQ(kvPropDefineStr(s.group.c_str(), s.name.c_str(), s.mode ^ 0x02, def.c_str()), RC_EXISTS);
      char text[PROP_STRING_MAX];
      int32_t rc = kvPropGetStr(s.name.c_str(), text);
      if (s.mode & PROP_MODE_NO_DEFAULT) {
        EXPECT_EQ(rc, RC_NOT_FOUND);
      } else {
        EXPECT_EQ(rc, RC_OK);
        EXPECT_EQ(std::string(text), def);
      }
      int v;
      EXPECT_EQ(kvPropGetInt(s.name.c_str(), &v), RC_WRONG_TYPE);
    }
  }
  EXPECT_EQ(propCount(), 97);
}

// One machine hive with a value for every setting under its own group: each is read from there unless
// it never looks at the registry.
TEST(SettingsTable, EverySettingIsReadUnderItsGroup) {
  std::vector<Listed> all = listed();
  std::string body;
  for (size_t i = 0; i < all.size(); ++i) {
    const Listed& s = all[i];
    // Each setting gets its own section header, so the same section turns up many times, GENERAL
    // even with other groups in between. The hive reader has to merge them for every value to be
    // found.
    body += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\" + s.group + "]\r\n";
    // The index makes each value unique, so a value taken from the wrong setting shows up.
    // HidSlots at index 3 is written as dword:1003 and must read back as 0x1003, which is 4099.
    if (s.type == "int")
      body += "\"" + s.name + "\"=dword:" + std::to_string(1000 + i) + "\r\n\r\n";
    else
      body += "\"" + s.name + "\"=\"value " + std::to_string(i) + "\"\r\n\r\n";
  }
  ASSERT_TRUE(kovratest::setMachineHive(body));
  for (size_t i = 0; i < all.size(); ++i) {
    const Listed& s = all[i];
    SCOPED_TRACE(s.group + "\\" + s.name);
    // These settings must keep their listed default although the hive offers another value:
    // DestroyableObjects stays 1.
    bool tableOnly = (s.mode & PROP_MODE_TABLE_ONLY) != 0;
    if (s.type == "int") {
      int v = -1;
      // Settings without a usable default succeed here too, because the hive now supplies a value.
      ASSERT_EQ(kvPropGetInt(s.name.c_str(), &v), RC_OK);
      // dword: takes hex digits, so 1000 + i is read as hex.
      int expected = static_cast<int>(std::stoul(std::to_string(1000 + i), nullptr, 16));
      EXPECT_EQ(v, tableOnly ? std::stoi(s.defaultText) : expected);
    } else {
      char text[PROP_STRING_MAX];
      ASSERT_EQ(kvPropGetStr(s.name.c_str(), text), RC_OK);
      EXPECT_EQ(std::string(text), tableOnly ? unquoted(s.defaultText) : "value " + std::to_string(i));
    }
  }
  ASSERT_TRUE(kovratest::resetHives());
}
