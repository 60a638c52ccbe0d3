// Registry stand-in: .reg parser, hive files and drop-ins, trust checks, freshness and the query API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "platform/registry.h"

using kovratest::hiveText;
using kovratest::ScopedEnv;
using kovratest::TempFolder;
using kovratest::writeHive;
using kovratest::writeHiveBody;

namespace {
// Outcome of one lookup. rc starts at -1, which is not ERROR_SUCCESS, and bytes holds the raw
// data, including the NUL of a string.
struct Read {
  LONG rc = -1;
  DWORD type = 0;
  std::string bytes;
};

// Opens the key, asks for the size, reads the data and closes again. Since it opens the key anew
// on each call, it sees the hive files as they are at that moment; tests that rewrite a hive
// between two lookups depend on this.
Read queryA(HKEY root, const char* key, const char* name) {
  Read r;
  HKEY k = nullptr;
  r.rc = win::RegOpenKeyExA(root, key, 0, KEY_READ | KEY_WOW64_64KEY, &k);
  // Nothing was opened, so there is nothing to close.
  if (r.rc != ERROR_SUCCESS) return r;
  DWORD size = 0;
  // Null data asks for type and size only; a missing value already fails here.
  r.rc = win::RegQueryValueExA(k, name, nullptr, &r.type, nullptr, &size);
  if (r.rc == ERROR_SUCCESS) {
    r.bytes.assign(size, '\0');
    // size now goes in as the capacity of the buffer. For an empty value it is 0, and the call
    // must still succeed.
    r.rc = win::RegQueryValueExA(k, name, nullptr, &r.type, reinterpret_cast<LPBYTE>(r.bytes.data()), &size);
  }
  EXPECT_EQ(win::RegCloseKey(k), ERROR_SUCCESS);
  return r;
}

// String data is stored with its NUL: sz("text") is 5 bytes and sz("") is 1.
std::string sz(const std::string& text) { return text + std::string(1, '\0'); }
// The bytes in the memory order of the machine: on a little-endian one dword(7) is 07 00 00 00.
std::string dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Points the registry at hives in a private temporary folder. Members are built in the order
// written and destroyed in reverse, so the paths exist before the environment objects read them,
// and those objects go before the folder does.
class Registry : public ::testing::Test {
 protected:
  TempFolder tmp{"kovra-reg"};
  std::string machine = tmp.file("machine.reg");
  std::string user = tmp.file("user.reg");
  // Only the path: a test that wants drop-ins creates the folder itself. The name follows from the
  // hive, with ".reg" replaced by ".d".
  std::string dropIns = tmp.file("machine.d");
  ScopedEnv machineEnv{"KOVRA_MACHINE_HIVE", machine.c_str()};
  ScopedEnv userEnv{"KOVRA_USER_HIVE", user.c_str()};

  // Looks up a value under HKEY_LOCAL_MACHINE, by default in the key that kSection opens.
  Read machineValue(const char* name, const char* key = "SOFTWARE\\Kovra") {
    return queryA(HKEY_LOCAL_MACHINE, key, name);
  }
};

// One row of the parser table: a hive text, the value to ask for and the expected answer.
struct ParseCase {
  const char* what;
  std::string file;  // whole file text
  const char* key;
  // May be null, which asks for the unnamed value just as an empty name does.
  const char* name;
  std::optional<DWORD> type;  // nullopt: the value must be missing
  // Not looked at when type is nullopt.
  std::string bytes;
};

// Most hives here start with this section. Its spelling matches the default key of machineValue,
// though lookups ignore case.
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovra]\r\n";

// The rows fix how forgiving the parser is. A malformed line loses only itself, while a malformed
// section header also loses the values up to the next header. A missing or different file header
// loses the whole file. Of two values with the same name, ignoring case, the later one wins even
// if its type differs.
std::vector<ParseCase> parseCases() {
  // Limits worth knowing: a dword takes one to eight hex digits, so "000000001" is refused
  // although its value is 1. A hex byte has at most two digits. In the invalid UTF-8 row, C3
  // announces a second byte that 28 cannot be. A backslash at the end of a hex line joins the next
  // one, and the row after it checks that joining stops in time.
  return {
      {"plain string", hiveText(kSection + "\"s\"=\"text\"\r\n"), "SOFTWARE\\Kovra", "s", REG_SZ, sz("text")},
      {"escapes", hiveText(kSection + "\"s\"=\"a\\\\b\\\"c\"\r\n"), "SOFTWARE\\Kovra", "s", REG_SZ, sz("a\\b\"c")},
      {"escaped name", hiveText(kSection + "\"n\\\"q\"=\"v\"\r\n"), "SOFTWARE\\Kovra", "n\"q", REG_SZ, sz("v")},
      {"empty string", hiveText(kSection + "\"s\"=\"\"\r\n"), "SOFTWARE\\Kovra", "s", REG_SZ, sz("")},
      {"unnamed by null", hiveText(kSection + "@=\"def\"\r\n"), "SOFTWARE\\Kovra", nullptr, REG_SZ, sz("def")},
      {"unnamed by empty", hiveText(kSection + "@=\"def\"\r\n"), "SOFTWARE\\Kovra", "", REG_SZ, sz("def")},
      {"dword one digit", hiveText(kSection + "\"d\"=dword:7\r\n"), "SOFTWARE\\Kovra", "d", REG_DWORD, dword(7)},
      {"dword eight digits", hiveText(kSection + "\"d\"=dword:DEADbeef\r\n"), "SOFTWARE\\Kovra", "d", REG_DWORD,
       dword(0xDEADBEEF)},
      {"dword nine digits", hiveText(kSection + "\"d\"=dword:000000001\r\n"), "SOFTWARE\\Kovra", "d", std::nullopt, ""},
      {"dword empty", hiveText(kSection + "\"d\"=dword:\r\n"), "SOFTWARE\\Kovra", "d", std::nullopt, ""},
      {"dword not hex", hiveText(kSection + "\"d\"=dword:12g4\r\n"), "SOFTWARE\\Kovra", "d", std::nullopt, ""},
      {"hex", hiveText(kSection + "\"b\"=hex:01,ab,FF\r\n"), "SOFTWARE\\Kovra", "b", REG_BINARY, "\x01\xab\xff"},
      {"hex continued", hiveText(kSection + "\"b\"=hex:01,02,\\\r\n    03,04\r\n\"after\"=dword:1\r\n"),
       "SOFTWARE\\Kovra", "b", REG_BINARY, std::string("\x01\x02\x03\x04", 4)},
      {"line after continuation", hiveText(kSection + "\"b\"=hex:01,\\\r\n  02\r\n\"after\"=dword:1\r\n"),
       "SOFTWARE\\Kovra", "after", REG_DWORD, dword(1)},
      {"hex empty", hiveText(kSection + "\"b\"=hex:\r\n"), "SOFTWARE\\Kovra", "b", REG_BINARY, ""},
      {"hex bad byte", hiveText(kSection + "\"b\"=hex:01,1g\r\n"), "SOFTWARE\\Kovra", "b", std::nullopt, ""},
      {"hex three digits", hiveText(kSection + "\"b\"=hex:123\r\n"), "SOFTWARE\\Kovra", "b", std::nullopt, ""},
      {"other type skipped", hiveText(kSection + "\"x\"=hex(2):41,00\r\n"), "SOFTWARE\\Kovra", "x", std::nullopt, ""},
      {"comment", hiveText(kSection + ";\"s\"=\"x\"\r\n"), "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"value after comment", hiveText(kSection + "; note\r\n\"s\"=\"x\"\r\n"), "SOFTWARE\\Kovra", "s", REG_SZ, sz("x")},
      {"bom", "\xEF\xBB\xBF" + hiveText(kSection + "\"s\"=\"x\"\r\n"), "SOFTWARE\\Kovra", "s", REG_SZ, sz("x")},
      {"no header", kSection + "\"s\"=\"x\"\r\n", "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"other header", "REGEDIT4\r\n\r\n" + kSection + "\"s\"=\"x\"\r\n", "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"bad line skipped", hiveText(kSection + "garbage here\r\n\"s=broken\r\n\"s\"=\"ok\"\r\n"), "SOFTWARE\\Kovra",
       "s", REG_SZ, sz("ok")},
      {"unterminated string", hiveText(kSection + "\"s\"=\"open\r\n"), "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"text after string", hiveText(kSection + "\"s\"=\"a\" junk\r\n"), "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"invalid utf-8", hiveText(kSection + "\"s\"=\"\xC3\x28\"\r\n"), "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"later duplicate wins", hiveText(kSection + "\"d\"=dword:1\r\n\"D\"=dword:2\r\n"), "SOFTWARE\\Kovra", "d",
       REG_DWORD, dword(2)},
      {"duplicate of another type", hiveText(kSection + "\"d\"=dword:1\r\n\"d\"=\"two\"\r\n"), "SOFTWARE\\Kovra", "d",
       REG_SZ, sz("two")},
      {"section again", hiveText(kSection + "\"a\"=dword:1\r\n[HKEY_LOCAL_MACHINE\\software\\KOVRA]\r\n\"a\"=dword:3\r\n"),
       "SOFTWARE\\Kovra", "a", REG_DWORD, dword(3)},
      {"section implies parents", hiveText("[HKEY_LOCAL_MACHINE\\A\\B\\C]\r\n\"v\"=dword:1\r\n"), "A\\B", "v",
       std::nullopt, ""},
      {"case-insensitive names", hiveText("[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n\"Name\"=\"v\"\r\n"),
       "SOFTWARE\\fOO", "NAME", REG_SZ, sz("v")},
      {"value before any section", hiveText("\"s\"=\"x\"\r\n" + kSection), "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"other root in machine hive", hiveText("[HKEY_CURRENT_USER\\SOFTWARE\\Kovra]\r\n\"s\"=\"x\"\r\n" + kSection),
       "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"values of a bad section skipped", hiveText(kSection + "[HKEY_LOCAL_MACHINE\\\\X]\r\n\"s\"=\"x\"\r\n"),
       "SOFTWARE\\Kovra", "s", std::nullopt, ""},
      {"lf endings and spaces", hiveText("  [HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovra]\n  \"s\" = \"x\"  \n"),
       "SOFTWARE\\Kovra", "s", REG_SZ, sz("x")},
  };
}

TEST_F(Registry, ParserTable) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.what);
    // Every round replaces the same file, so the table also depends on the registry noticing each
    // replacement.
    ASSERT_TRUE(writeHive(machine, c.file));
    const Read r = machineValue(c.name, c.key);
    if (!c.type) {
      // A value the parser dropped looks exactly like one that was never written; the query gives
      // no parse error.
      EXPECT_EQ(r.rc, ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(r.rc, ERROR_SUCCESS);
    EXPECT_EQ(r.type, *c.type);
    EXPECT_EQ(r.bytes, c.bytes);
  }
}

TEST_F(Registry, SectionMakesEveryParentKey) {
  ASSERT_TRUE(writeHiveBody(machine, "[HKEY_LOCAL_MACHINE\\A\\B\\C]\r\n\"v\"=dword:1\r\n"));
  // Case is ignored, and so are a leading and a trailing backslash.
  for (const char* key : {"A", "A\\B", "a\\b\\c", "\\A\\B\\"}) {
    HKEY k = nullptr;
    EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k), ERROR_SUCCESS) << key;
    win::RegCloseKey(k);
  }
  // Preset to a value that is not null, to show that a failed open clears it.
  HKEY k = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\X", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  // Relative to an open key.
  HKEY a = nullptr;
  ASSERT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &a), ERROR_SUCCESS);
  // The path continues below the open key: "b\\C" under A reaches A\B\C, where the value is.
  const Read r = queryA(a, "b\\C", "v");
  EXPECT_EQ(r.rc, ERROR_SUCCESS);
  EXPECT_EQ(win::RegCloseKey(a), ERROR_SUCCESS);
}

TEST_F(Registry, WideQueryGivesUtf16WithNul) {
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"Path\"=\"/opt/\xC3\xA4\xF0\x9F\x94\x91\"\r\n"));
  HKEY k = nullptr;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\KOVRA", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(win::RegQueryValueExW(k, u"PATH", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // Eight UTF-16 units: five for "/opt/", one for the umlaut and two, a surrogate pair, for the
  // key sign. With the NUL that makes 9 * 2 = 18 bytes.
  const std::u16string expected = u"/opt/\u00E4\U0001F511";
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, (expected.size() + 1) * 2);
  // Filled with 'x', so the comparison below proves that the final NUL was really written.
  std::u16string got(size / 2, u'x');
  ASSERT_EQ(win::RegQueryValueExW(k, u"Path", nullptr, &type, reinterpret_cast<LPBYTE>(got.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(got, expected + u'\0');
  // The ANSI call gives UTF-8.
  char narrow[64];
  // size is both input and output: it must be set to the capacity before a call, as the previous
  // call left the data size in it.
  size = sizeof narrow;
  ASSERT_EQ(win::RegQueryValueExA(k, "Path", nullptr, &type, reinterpret_cast<LPBYTE>(narrow), &size),
            ERROR_SUCCESS);
  // In UTF-8 the same text takes 5 + 2 + 4 bytes and a NUL, 12 in all.
  EXPECT_EQ(size, strlen("/opt/\xC3\xA4\xF0\x9F\x94\x91") + 1);
  EXPECT_STREQ(narrow, "/opt/\xC3\xA4\xF0\x9F\x94\x91");
  win::RegCloseKey(k);
}

TEST_F(Registry, QuerySizesAndErrors) {
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"s\"=\"abcd\"\r\n\"d\"=dword:2a\r\n"));
  HKEY k = nullptr;
  ASSERT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // Null data: size and type only.
  EXPECT_EQ(win::RegQueryValueExA(k, "s", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // Four letters and the NUL.
  EXPECT_EQ(size, 5u);
  // A short buffer: 234 and the size, nothing copied.
  char buffer[8] = "zzzzzzz";
  // Room for the letters but not for the NUL, which counts as too short.
  size = 4;
  EXPECT_EQ(win::RegQueryValueExA(k, "s", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buffer, "zzzzzzz");
  size = 2;
  EXPECT_EQ(win::RegQueryValueExW(k, u"s", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size), ERROR_MORE_DATA);
  // The wide call reports bytes, not characters: five units of two bytes each.
  EXPECT_EQ(size, 10u);
  // DWORD through both calls.
  DWORD v = 0;
  size = sizeof v;
  // Asks for "D" although the file says "d": value names ignore case as well.
  EXPECT_EQ(win::RegQueryValueExA(k, "D", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 0x2Au);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  v = 0;
  size = sizeof v;
  EXPECT_EQ(win::RegQueryValueExW(k, u"d", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 0x2Au);
  // Missing value, bad arguments.
  EXPECT_EQ(win::RegQueryValueExA(k, "none", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Data without a size pointer is refused, since the capacity would be unknown.
  EXPECT_EQ(win::RegQueryValueExA(k, "s", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), nullptr),
            ERROR_INVALID_PARAMETER);
  DWORD reserved = 0;
  // The reserved parameter must be null.
  EXPECT_EQ(win::RegQueryValueExA(k, "s", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win::RegCloseKey(k), ERROR_SUCCESS);
  // A closed or invented handle.
  EXPECT_EQ(win::RegQueryValueExA(k, "s", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  // The root itself can be queried and "closed".
  EXPECT_EQ(win::RegQueryValueExA(HKEY_LOCAL_MACHINE, "s", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, WriteAccessIsRefused) {
  ASSERT_TRUE(writeHiveBody(machine, kSection));
  // Each mask contains a right beyond reading. KEY_ALL_ACCESS includes read access and is still
  // refused as a whole, not reduced to what could be granted.
  for (DWORD access : {static_cast<DWORD>(KEY_SET_VALUE), static_cast<DWORD>(KEY_CREATE_SUB_KEY),
                       static_cast<DWORD>(KEY_WRITE), static_cast<DWORD>(KEY_ALL_ACCESS), GENERIC_WRITE, DELETE}) {
    HKEY k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra", 0, access, &k), ERROR_ACCESS_DENIED)
        << access;
    EXPECT_EQ(k, nullptr);
  }
  HKEY k = nullptr;
  EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra", 0, KEY_READ | KEY_WOW64_64KEY, &k),
            ERROR_SUCCESS);
  win::RegCloseKey(k);
  EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A known root without content reports a missing key; the invented root in the next check
  // reports a bad handle.
  EXPECT_EQ(win::RegOpenKeyExA(HKEY_CLASSES_ROOT, "x", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, EnumeratesSubkeys) {
  ASSERT_TRUE(writeHiveBody(machine,
                            "[HKEY_LOCAL_MACHINE\\Cards\\beta]\r\n[HKEY_LOCAL_MACHINE\\Cards\\Alpha\\Deep]\r\n"
                            "[HKEY_LOCAL_MACHINE\\Cards\\Gamma-long-name]\r\n"));
  HKEY k = nullptr;
  ASSERT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "cards", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    // Goes in as the capacity with the NUL and comes back as the length without it, so it has to
    // be set anew in each round.
    DWORD chars = 64;
    const LONG rc = win::RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Must be an ASSERT: with an EXPECT, an error that persists would keep the loop running for
    // ever.
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(chars, std::char_traits<char16_t>::length(name));
    names.emplace_back(name);
  }
  // Sorted without regard to case, with the spelling of the file kept; a plain byte order would
  // put "Gamma-long-name" before "beta". Only direct children are listed, so "Deep" is absent.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"Gamma-long-name"}));
  WCHAR small[5];
  DWORD chars = 5;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(win::RegEnumKeyExW(k, 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  char narrow[16];
  chars = sizeof narrow;
  // Index 1 is "beta" in the sorted order, although it stands first in the file.
  EXPECT_EQ(win::RegEnumKeyExA(k, 1, narrow, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(narrow, "beta");
  EXPECT_EQ(chars, 4u);
  win::RegCloseKey(k);
}

TEST_F(Registry, UserHiveIsSeparate) {
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"where\"=\"machine\"\r\n"));
  // The user file also carries a machine section, which must show up under neither root.
  ASSERT_TRUE(writeHiveBody(user, "[HKEY_CURRENT_USER\\SOFTWARE\\Kovra]\r\n\"where\"=\"user\"\r\n" + kSection +
                                      "\"only\"=\"machine section in user file\"\r\n"));
  EXPECT_EQ(queryA(HKEY_CURRENT_USER, "SOFTWARE\\Kovra", "where").bytes, sz("user"));
  EXPECT_EQ(machineValue("where").bytes, sz("machine"));
  // Asking for "only" under the user root shows that the foreign section was dropped and not filed
  // under HKEY_CURRENT_USER.
  EXPECT_EQ(queryA(HKEY_CURRENT_USER, "SOFTWARE\\Kovra", "only").rc, ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, UserHiveFallsBackToXdgThenHome) {
  // The fixture sets this variable, and it has to be out of the way for the fallbacks to be
  // reached.
  ScopedEnv noUser("KOVRA_USER_HIVE", nullptr);
  mkdir(tmp.file("xdg").c_str(), 0700);
  mkdir(tmp.file("xdg/kovra").c_str(), 0700);
  mkdir(tmp.file("home").c_str(), 0700);
  mkdir(tmp.file("home/.config").c_str(), 0700);
  mkdir(tmp.file("home/.config/kovra").c_str(), 0700);
  // Stops inside the string value; each hive below adds its own text and the closing quote.
  const std::string body = "[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"";
  ASSERT_TRUE(writeHiveBody(tmp.file("xdg/kovra/user.reg"), body + "xdg\"\r\n"));
  ASSERT_TRUE(writeHiveBody(tmp.file("home/.config/kovra/user.reg"), body + "home\"\r\n"));
  // Set for both blocks, so the first one also shows that XDG_CONFIG_HOME comes before HOME.
  ScopedEnv home("HOME", tmp.file("home").c_str());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.file("xdg").c_str());
    EXPECT_EQ(queryA(HKEY_CURRENT_USER, "K", "v").bytes, sz("xdg"));
  }
  {
    // A relative folder is ignored and the lookup goes on to .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/xdg");
    EXPECT_EQ(queryA(HKEY_CURRENT_USER, "K", "v").bytes, sz("home"));
  }
}

TEST_F(Registry, MissingHiveIsEmpty) {
  ScopedEnv none("KOVRA_MACHINE_HIVE", tmp.file("absent.reg").c_str());
  EXPECT_EQ(machineValue("x").rc, ERROR_FILE_NOT_FOUND);
  HKEY k = nullptr;
  // A null subkey opens the root itself, which exists even without a hive file.
  EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &k), ERROR_SUCCESS);
  win::RegCloseKey(k);
}

TEST_F(Registry, DropInsMergeInNameOrder) {
  ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"a\"=\"main\"\r\n\"b\"=\"main\"\r\n\"c\"=\"main\"\r\n"));
  // Written before 10-first.reg, so the result cannot come from the order of creation.
  ASSERT_TRUE(writeHiveBody(dropIns + "/20-second.reg", kSection + "\"b\"=\"second\"\r\n"));
  ASSERT_TRUE(writeHiveBody(dropIns + "/10-first.reg", kSection + "\"a\"=\"first\"\r\n\"b\"=\"first\"\r\n"));
  ASSERT_TRUE(writeHiveBody(dropIns + "/30-ignored.txt", kSection + "\"c\"=\"not a .reg\"\r\n"));
  ASSERT_TRUE(writeHiveBody(dropIns + "/.99-hidden.reg", kSection + "\"c\"=\"hidden\"\r\n"));
  EXPECT_EQ(machineValue("a").bytes, sz("first"));
  // All three files set b: main, then 10-first, then 20-second, and the last one wins. For a,
  // 10-first is the last file that sets it.
  EXPECT_EQ(machineValue("b").bytes, sz("second"));
  // Neither the .txt file nor the hidden one may count, though both set c.
  EXPECT_EQ(machineValue("c").bytes, sz("main"));
  // A new drop-in is seen at the next lookup.
  ASSERT_TRUE(writeHiveBody(dropIns + "/40-new.reg", kSection + "\"c\"=\"new\"\r\n"));
  EXPECT_EQ(machineValue("c").bytes, sz("new"));
  // A hive name without ".reg" gets ".d" appended.
  const std::string other = tmp.file("hive");
  ASSERT_TRUE(writeHiveBody(other, kSection + "\"a\"=\"main\"\r\n"));
  // "machine.reg" leads to "machine.d", but "hive" leads to "hive.d".
  ASSERT_EQ(mkdir((other + ".d").c_str(), 0755), 0);
  ASSERT_TRUE(writeHiveBody(other + ".d/x.reg", kSection + "\"a\"=\"drop\"\r\n"));
  ScopedEnv env("KOVRA_MACHINE_HIVE", other.c_str());
  EXPECT_EQ(machineValue("a").bytes, sz("drop"));
}

TEST_F(Registry, UntrustedFilesAreSkipped) {
  // Giving a file to another owner takes root, and the expected results assume that the test's own
  // files belong to root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another owner";
  ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=\"main\"\r\n"));
  const std::string drop = dropIns + "/50-drop.reg";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"trusted", 0644, 0},
               {"owned by nobody", 0644, 65534},
               {"group-writable", 0664, 0},
               {"writable by others", 0646, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeHiveBody(drop, kSection + "\"v\"=\"drop\"\r\n"));
    // Mode and owner are changed after writing, because writing puts a fresh file in place with
    // mode 0644.
    ASSERT_EQ(chmod(drop.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is, so only the owner varies.
    ASSERT_EQ(chown(drop.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    // A refused drop-in does not fail the lookup: the value of the main hive shows through
    // instead.
    EXPECT_EQ(machineValue("v").bytes, sz(c.owner == 0 && c.mode == 0644 ? "drop" : "main"));
  }
  // The main hive is checked the same way.
  unlink(drop.c_str());
  ASSERT_EQ(chmod(machine.c_str(), 0666), 0);
  // The drop-in is gone and the main hive refused, so nothing is left to supply the value.
  EXPECT_EQ(machineValue("v").rc, ERROR_FILE_NOT_FOUND);
  // A folder in place of the file.
  unlink(machine.c_str());
  // A folder passes no check for a regular file, and the hive counts as empty.
  ASSERT_EQ(mkdir(machine.c_str(), 0755), 0);
  EXPECT_EQ(machineValue("v").rc, ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, UnreadableDropInIsSkippedForAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The child must be able to enter the temporary folder after it has given up root.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"public\"=\"main\"\r\n"));
  ASSERT_TRUE(writeHiveBody(dropIns + "/10-secret.reg", kSection + "\"AdminKey\"=hex:01,02,03\r\n"));
  // Readable by its owner, root, alone.
  ASSERT_EQ(chmod((dropIns + "/10-secret.reg").c_str(), 0600), 0);
  ASSERT_TRUE(writeHiveBody(dropIns + "/20-public.reg", kSection + "\"public\"=\"drop\"\r\n"));
  EXPECT_EQ(machineValue("AdminKey").rc, ERROR_SUCCESS);  // root reads it
  // The child inherits the memory of the parent, including the hives just read with AdminKey in
  // them. Its own lookup must not answer from that.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to go first: after setuid the process lacks the right to change it. _exit
    // skips destructors, so the child does not remove the folder the parent still uses.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // Each step has its own exit code, so the status seen by the parent tells which one failed.
    if (machineValue("AdminKey").rc != ERROR_FILE_NOT_FOUND) _exit(11);
    // The unreadable file is passed over alone; the drop-in sorted after it is still merged.
    if (machineValue("public").bytes != sz("drop")) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code below is meaningful only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Registry, RenameIsSeenAtOnce) {
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=dword:1\r\n"));
  EXPECT_EQ(machineValue("v").bytes, dword(1));
  // Same size, same second: only the inode tells the files apart.
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=dword:2\r\n"));
  EXPECT_EQ(machineValue("v").bytes, dword(2));
  // Once more, so that the comparison is with the second file and not with the one first read.
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=dword:3\r\n"));
  EXPECT_EQ(machineValue("v").bytes, dword(3));
}

TEST_F(Registry, ChangeInPlaceIsSeen) {
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=dword:1\r\n"));
  EXPECT_EQ(machineValue("v").bytes, dword(1));
  // The new text is as long as the old one, so the size gives no hint of the change.
  ASSERT_TRUE(kovratest::writeFile(machine, hiveText(kSection + "\"v\"=dword:5\r\n")));
  // The first entry leaves the access time alone; the second sets a modification time far in the
  // past, which differs from the earlier one even on a coarse clock.
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};  // a distinct mtime
  ASSERT_EQ(utimensat(AT_FDCWD, machine.c_str(), times, 0), 0);
  EXPECT_EQ(machineValue("v").bytes, dword(5));
}

TEST_F(Registry, UnchangedFilesAreNotParsedAgain) {
  ASSERT_EQ(mkdir(dropIns.c_str(), 0755), 0);
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=dword:1\r\n"));
  ASSERT_TRUE(writeHiveBody(dropIns + "/a.reg", kSection + "\"w\"=dword:1\r\n"));
  EXPECT_EQ(machineValue("v").rc, ERROR_SUCCESS);
  // Taken after the first lookup, when both files have been parsed once.
  const uint64_t parsed = win::registryParseCount();
  // Each round opens the key again, so the files are checked five times without being parsed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(machineValue("w").rc, ERROR_SUCCESS);
  EXPECT_EQ(win::registryParseCount(), parsed);
  ASSERT_TRUE(writeHiveBody(dropIns + "/a.reg", kSection + "\"w\"=dword:2\r\n"));
  EXPECT_EQ(machineValue("w").bytes, dword(2));
  // A change in one file rebuilds the whole merged hive, so the unchanged main file is parsed
  // again as well.
  EXPECT_EQ(win::registryParseCount(), parsed + 2);  // the main file and the drop-in
}

TEST_F(Registry, OpenKeyKeepsItsSnapshot) {
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"v\"=dword:1\r\n"));
  HKEY k = nullptr;
  ASSERT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra", 0, KEY_READ, &k), ERROR_SUCCESS);
  // The new hive no longer has the key that k refers to.
  ASSERT_TRUE(writeHiveBody(machine, "[HKEY_LOCAL_MACHINE\\Other]\r\n"));
  DWORD v = 0;
  DWORD size = sizeof v;
  // k goes on reading the data it was opened on, so a key stays usable while files change. A null
  // type pointer is accepted.
  EXPECT_EQ(win::RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  win::RegCloseKey(k);
  // A fresh open sees the new file, where the key is gone.
  EXPECT_EQ(machineValue("v").rc, ERROR_FILE_NOT_FOUND);
}

// A section path nested a million keys deep (a 2 MB file) is skipped with a notice; the sections
// around it, and one exactly at the depth limit, stay.
TEST_F(Registry, SectionNestedTooDeepIsSkipped) {
  // Static because the sink is a plain function pointer: a lambda converts to one only without
  // captures, and so cannot reach a local variable.
  static std::string notices;
  notices.clear();
  // The previous sink is kept so that it can be put back at the end.
  const win::RegistryNoticeSink old = win::setRegistryNoticeSink([](const char* path, const char* text) {
    notices += std::string(path) + ": " + text + "\n";
  });
  std::string atLimit = "[HKEY_LOCAL_MACHINE";
  // 512 keys below the root, the deepest path that is still accepted.
  for (int i = 0; i < 512; ++i) atLimit += "\\k";
  std::string deep = "[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 1000000; ++i) deep += "\\a";
  // "lost" follows the skipped header and is dropped with it. Opening kSection a second time shows
  // that parsing resumes at the next good header and adds to the same key.
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"before\"=dword:1\r\n" + atLimit + "]\r\n\"v\"=dword:2\r\n" + deep +
                                         "]\r\n\"lost\"=dword:3\r\n" + kSection + "\"after\"=dword:4\r\n"));
  EXPECT_EQ(machineValue("before").bytes, dword(1));
  EXPECT_EQ(machineValue("after").bytes, dword(4));
  std::string limitKey = "k";
  // Starts at 1 because the string already holds one key, which makes 512 again.
  for (int i = 1; i < 512; ++i) limitKey += "\\k";
  EXPECT_EQ(machineValue("v", limitKey.c_str()).bytes, dword(2));
  HKEY a = nullptr;
  // Not even the first key of the deep path may exist: the section is refused as a whole and not
  // cut at the limit.
  EXPECT_EQ(win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a", 0, KEY_READ, &a), ERROR_FILE_NOT_FOUND);
  // The notice has to name the hive file, so that an administrator can find the section.
  EXPECT_NE(notices.find(machine + ": "), std::string::npos) << notices;
  EXPECT_NE(notices.find("deeper than 512"), std::string::npos) << notices;
  // The next snapshot replaces this one: dropping it must not run out of stack either.
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"before\"=dword:5\r\n"));
  EXPECT_EQ(machineValue("before").bytes, dword(5));
  win::setRegistryNoticeSink(old);
}

// A hex value continued over a million lines, under a name of a million characters, is joined in
// linear time: whether a line continues is decided once, not by scanning the joined line again.
TEST_F(Registry, LongContinuedHexValue) {
  constexpr size_t kLines = 1000000;
  const std::string name(1000000, 'n');
  // Holds the first byte, 00, and ends in a continuation, so the loop starts at 1.
  std::string body = kSection + "\"" + name + "\"=hex:00,\\\n";
  std::string expected(1, '\0');
  for (size_t i = 1; i < kLines; ++i) {
    char line[8];
    // Every line but the last ends in a comma and a backslash. The longest is six characters and a
    // NUL, which fits the eight bytes.
    std::snprintf(line, sizeof line, " %02x%s", static_cast<unsigned>(i & 0xFF), i + 1 < kLines ? ",\\\n" : "\n");
    body += line;
    expected += static_cast<char>(i & 0xFF);
  }
  body += "\"next\"=dword:9\r\n";
  ASSERT_TRUE(writeHiveBody(machine, body));
  const Read big = machineValue(name.c_str());
  EXPECT_EQ(big.type, static_cast<DWORD>(REG_BINARY));
  // A plain true or false check, so that a failure prints the size and not a million bytes.
  EXPECT_TRUE(big.bytes == expected) << big.bytes.size();
  // The line after the long value must be read as a value of its own.
  EXPECT_EQ(machineValue("next").bytes, dword(9));
}
}  // namespace

namespace {
TEST(HiveWriter, ReplacesAtomicallyAndLeavesNothingBehind) {
  TempFolder tmp("kovra-writer");
  const std::string path = tmp.file("machine.reg");
  ASSERT_TRUE(writeHiveBody(path, "[HKEY_LOCAL_MACHINE\\A]\r\n"));
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  // Others may read the file but not write it; the registry skips hives that group or others can
  // write.
  EXPECT_EQ(first.st_mode & 0777, 0644u);
  ASSERT_TRUE(writeHiveBody(path, "[HKEY_LOCAL_MACHINE\\B]\r\n"));
  struct stat second {};
  ASSERT_EQ(stat(path.c_str(), &second), 0);
  // Replacing by rename means that a reader finds either the old file or the new one, never half
  // of one. RenameIsSeenAtOnce relies on the new inode.
  EXPECT_NE(first.st_ino, second.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(kovratest::readFile(path), hiveText("[HKEY_LOCAL_MACHINE\\B]\r\n"));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    ++entries;
    // A temporary file left behind by the writer would show up here.
    EXPECT_EQ(entry.path().filename(), "machine.reg");
  }
  EXPECT_EQ(entries, 1);
  // The writer reports a missing folder as failure and does not create it.
  EXPECT_FALSE(writeHive(tmp.file("no/such/machine.reg"), "x"));
}
}  // namespace
