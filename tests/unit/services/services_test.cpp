// Platform services: files, version, folders, facts, sessions, install folder and PATH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/win.h"
#include "scoped_hive.h"
#include "tool/services.h"

namespace {

using kovratest::regString;
using kovratest::ScopedMachineHive;
using kovratest::TempFolder;

// Both key headers end in CRLF, so a value line from regString can be appended straight after them
// to make the hive text.
const char* kGeneralKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n";
const char* kInstallKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION]\r\n";

// Uses lstat, so a symbolic link reports itself and not its target. A path that is missing gives
// 0, which is neither a folder nor a link to S_ISDIR and S_ISLNK. The type bits are included, so
// callers mask with 07777 before comparing permissions.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---- files ----------------------------------------------------------------------------------

TEST(ToolFile, ReadWriteSeekSizeTruncateDelete) {
  TempFolder dir;
  std::string name = dir.file("data.bin");
  HANDLE h = win::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fileWrite(h, "0123456789", 10), 10);
  EXPECT_EQ(fileSize(h), 10);
  // Seek, truncate and delete return an error code, with 0 for success, while read, write and size
  // return a byte count.
  EXPECT_EQ(fileSeek(h, 4), 0u);
  char buf[8] = {};
  EXPECT_EQ(fileRead(h, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "456");
  // The read of 3 from offset 4 left the position at 7, so of the 8 bytes asked for just "789"
  // remains.
  EXPECT_EQ(fileRead(h, buf, 8), 3);  // only what is left
  // Truncation cuts at the current position, so this seek is what makes the size 4 afterwards.
  EXPECT_EQ(fileSeek(h, 4), 0u);
  EXPECT_EQ(fileTruncate(h), 0u);
  EXPECT_EQ(fileSize(h), 4);
  // A negative count and a null buffer give -1, which can't be mistaken for a count. The negative
  // offset after them gives a non-zero error code instead.
  EXPECT_EQ(fileRead(h, buf, -1), -1);
  EXPECT_EQ(fileWrite(h, nullptr, 1), -1);
  EXPECT_NE(fileSeek(h, -1), 0u);
  fileClose(h);
  // Closing a null or invalid handle has to return without harm, so cleanup code can call
  // fileClose without testing the handle first.
  fileClose(nullptr);
  fileClose(INVALID_HANDLE_VALUE);
  EXPECT_EQ(fileDelete(name.c_str()), 0u);
  EXPECT_EQ(fileDelete(name.c_str()), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fileDelete("\xff\xfe"), (DWORD)ERROR_NOT_ENOUGH_MEMORY);  // not UTF-8: cannot be converted
}

TEST(ToolFile, LockExcludesAnotherOpenUntilReleased) {
  TempFolder dir;
  std::string name = dir.file("lock");
  // Both opens pass share mode 0 and must still succeed on the same file. The exclusion tested
  // below therefore comes from the lock and not from the open.
  HANDLE a = win::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  HANDLE b = win::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  ASSERT_EQ(fileLock(a), 0u);
  OVERLAPPED at = {};
  // LOCKFILE_FAIL_IMMEDIATELY is needed because this one thread also holds the lock through a. A
  // waiting request would block it before it could reach the unlock. The request covers one byte
  // at offset 0, so fileLock has to cover that byte for the two to collide.
  EXPECT_FALSE(win::LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  EXPECT_EQ(win::GetLastError(), (DWORD)ERROR_LOCK_VIOLATION);
  EXPECT_EQ(fileUnlock(a), 0u);
  // The same second handle gets the lock once the first has let go, so the refusal above came from
  // the lock and not from the handle.
  EXPECT_EQ(fileLock(b), 0u);
  EXPECT_EQ(fileUnlock(b), 0u);
  fileClose(a);
  fileClose(b);
}

// ---- version, security attributes -------------------------------------------------------------

TEST(ToolVersion, IsTheCompiledInFileVersion) {
  // The expected values include 0, so the variables start at -1 to show that each one is really
  // written.
  int a = -1, b = -1, c = -1, d = -1;
  toolGetModuleVersion(&a, &b, &c, &d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(d, 0);
}

TEST(ToolSecurityAttributes, CarryNoDescriptorAndNoInheritance) {
  SECURITY_ATTRIBUTES sa;
  // Filling the structure with a non-zero pattern first makes a field that was left unset fail the
  // checks below.
  std::memset(&sa, 0xAB, sizeof sa);
  ASSERT_TRUE(toolMakeSecurityAttributes(&sa));
  EXPECT_EQ(sa.nLength, sizeof sa);
  EXPECT_EQ(sa.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(sa.bInheritHandle, FALSE);
  EXPECT_FALSE(toolMakeSecurityAttributes(nullptr));
  EXPECT_EQ(toolIsWin64(), 1);
  EXPECT_EQ(toolRegViewFlag(), (DWORD)KEY_WOW64_64KEY);
}

// ---- temporary and log folders --------------------------------------------------------------

TEST(ToolTempDir, ConfiguredFolderIsMadeSharedAndHoldsTheLogFolder) {
  TempFolder dir;
  std::string temp = dir.file("temp");
  // The folder named here doesn't exist yet, so toolGetTempDir has to create it as well as return
  // its name.
  ScopedMachineHive hive(dir.file("machine.reg"), std::string(kGeneralKey) + regString("TempDir", temp));
  ASSERT_TRUE(hive.ok());
  char buf[MAX_PATH];
  toolGetTempDir(buf);
  EXPECT_EQ(std::string(buf), temp);
  // 01777 lets everybody create entries, while the sticky bit keeps users from deleting each
  // other's. The mode given to mkdir is reduced by the umask, for example 0777 to 0755 under 022,
  // so the exact comparison also catches a folder that was merely created with the right argument.
  EXPECT_EQ(modeOf(temp) & 07777, 01777u);
  // The buffer is output here: the folder name is worked out again from the configured value, and
  // the old content of buf isn't needed.
  ASSERT_TRUE(toolCreateLogFolder(buf));
  EXPECT_EQ(std::string(buf), temp + "/Kovra.log");
  EXPECT_TRUE(S_ISDIR(modeOf(buf)));
  EXPECT_EQ(modeOf(buf) & 07777, 01777u);
}

TEST(ToolTempDir, RelativeOrMissingValueGivesVarTmp) {
  TempFolder dir;
  // Three ways of having no usable value: no key at all, a path that doesn't start with a slash,
  // and an empty string. Each round writes its own hive under the same file name, after the
  // previous one has gone out of scope.
  for (const std::string& body : {std::string(), std::string(kGeneralKey) + regString("TempDir", "relative/temp"),
                                   std::string(kGeneralKey) + regString("TempDir", "")}) {
    ScopedMachineHive hive(dir.file("machine.reg"), body);
    char buf[MAX_PATH];
    toolGetTempDir(buf);
    EXPECT_STREQ(buf, "/var/tmp") << body;
  }
}

TEST(ToolTempDir, ExistingFolderIsKeptAsItIs) {
  TempFolder dir;
  std::string temp = dir.file("kept");
  // A mode other than 01777 is chosen on purpose. If the function also set permissions on a folder
  // that already exists, the final check would no longer find 0700.
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  ScopedMachineHive hive(dir.file("machine.reg"), std::string(kGeneralKey) + regString("TempDir", temp));
  char buf[MAX_PATH];
  toolGetTempDir(buf);
  EXPECT_EQ(std::string(buf), temp);
  EXPECT_EQ(modeOf(temp) & 07777, 0700u);
}

TEST(ToolTempDir, SymlinkedLogFolderIsRefused) {
  TempFolder dir;
  std::string temp = dir.file("temp");
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
  // The log folder's name is taken by a link to a real folder, so a check that follows links would
  // accept it as a directory.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (temp + "/Kovra.log").c_str()), 0);
  ScopedMachineHive hive(dir.file("machine.reg"), std::string(kGeneralKey) + regString("TempDir", temp));
  char buf[MAX_PATH];
  EXPECT_FALSE(toolCreateLogFolder(buf));
  // modeOf doesn't follow links, so this shows that the link itself is still there and was not
  // replaced by a folder.
  EXPECT_TRUE(S_ISLNK(modeOf(temp + "/Kovra.log")));
  // chmod follows links, so an unchanged 0700 on the target proves that the shared mode wasn't
  // applied through the link.
  EXPECT_EQ(modeOf(dir.file("elsewhere")) & 07777, 0700u);
}

// ---- message-box rule -----------------------------------------------------------------------

struct InteractiveCase {
  const char* process;
  DWORD session;
  bool vista;
  const char* station;
  bool interactive;
};

// The facts are shared by the whole process, so each case puts them back. Otherwise the last row
// would leak into later tests.
class ToolInteractive : public testing::TestWithParam<InteractiveCase> {
 protected:
  void TearDown() override { win::resetFacts(); }
};

TEST_P(ToolInteractive, FollowsTheRuleTable) {
  const InteractiveCase& c = GetParam();
  win::Facts f = win::defaultFacts();
  // The table holds bare names, but the facts carry a full path, so the rule has to work on the
  // last path component.
  std::snprintf(f.processPath, sizeof f.processPath, "/opt/host/%s", c.process);
  f.sessionId = c.session;
  f.vistaOrLater = c.vista;
  f.win7OrLater = c.vista;
  std::snprintf(f.windowStation, sizeof f.windowStation, "%s", c.station);
  win::setFacts(f);
  EXPECT_EQ(toolIsInteractive(), c.interactive);
}

// Logon processes are refused first, whatever their case, extension or session. After that a
// session other than 0 is interactive on any station. Session 0 is refused from Vista on, and
// before Vista it counts when the station is exactly "WinSta0". That name takes 8 bytes with its
// terminator, and "WinSta00" would take 9.
INSTANTIATE_TEST_SUITE_P(
    Rules, ToolInteractive,
    testing::Values(InteractiveCase{"winlogon.exe", 1, true, "WinSta0", false},
                    InteractiveCase{"LogonUI.EXE", 1, true, "WinSta0", false},
                    InteractiveCase{"winlogon", 0, false, "WinSta0", false},
                    InteractiveCase{"travane", 1, true, "Service-0x0", true},
                    InteractiveCase{"travane", 2, false, "other", true},
                    InteractiveCase{"svchost.exe", 0, true, "WinSta0", false},
                    InteractiveCase{"svchost.exe", 0, false, "WinSta0", true},
                    InteractiveCase{"svchost.exe", 0, false, "Service-0x0", false},
                    InteractiveCase{"svchost.exe", 0, false, "WinSta00", false},  // does not fit 8 bytes
                    InteractiveCase{"svchost.exe", 0, false, "winsta0", false}));

// ---- sessions -------------------------------------------------------------------------------

class ToolSession : public testing::Test {
 protected:
  void TearDown() override { win::resetFacts(); }
  // Starts from the defaults on each call, so nothing from an earlier call in the same test
  // carries over.
  void set(const char* client, WORD protocol, DWORD session) {
    win::Facts f = win::defaultFacts();
    std::snprintf(f.clientName, sizeof f.clientName, "%s", client);
    f.protocolType = protocol;
    f.sessionId = session;
    win::setFacts(f);
  }
};

TEST_F(ToolSession, ValueIsCopiedOnlyWhenItFits) {
  set("HOST-A", 0, 3);
  char out[16];
  std::memset(out, 'x', sizeof out);
  // "HOST-A" needs 6 characters and a terminator, so 7 is the smallest capacity that works and 6
  // must be refused.
  EXPECT_EQ(WTS_QuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTSClientName, out, 7), 0u);
  EXPECT_STREQ(out, "HOST-A");
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(WTS_QuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTSClientName, out, 6),
            (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'x'));  // nothing copied
  EXPECT_EQ(WTS_QuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTSClientName, nullptr, 16),
            (DWORD)ERROR_INVALID_PARAMETER);
  // 99 is not an information class the function handles, and it gives the same error as the null
  // buffer.
  EXPECT_EQ(WTS_QuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, 99, out, 16), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(toolSessionId(), 3u);
}

TEST_F(ToolSession, RemoteWhenTheClientProtocolIsNotConsole) {
  set("", 0, 1);
  EXPECT_FALSE(toolIsRemoteSession());
  set("client", 2, 1);
  EXPECT_TRUE(toolIsRemoteSession());
  WORD protocol = 0;
  // The protocol is a WORD, so a capacity of 2 is an exact fit.
  EXPECT_EQ(WTS_QuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTSClientProtocolType, &protocol, 2), 0u);
  EXPECT_EQ(protocol, 2);
}

TEST(ToolFacts, VersionTestsFollowTheFacts) {
  win::Facts f = win::defaultFacts();
  f.vistaOrLater = true;
  // The two flags are set apart from each other, so a function that read the wrong one would fail
  // here.
  f.win7OrLater = false;
  win::setFacts(f);
  EXPECT_TRUE(toolIsVistaOrLater());
  EXPECT_FALSE(toolIsWin7OrLater());
  // There is no fixture to clean up, so the reset is done in the body. The last check then relies
  // on the default facts.
  win::resetFacts();
  EXPECT_TRUE(toolIsWin7OrLater());
}

// ---- install folder -------------------------------------------------------------------------

struct InstallCase {
  const char* label;
  std::string body;
  DWORD rv;
  // Expected on failure too: a refused row must leave an empty string and not a partial path.
  std::string path;
};

TEST(ToolInstallPath, BoundedAbsoluteFolderPlusNexoX64) {
  std::string fits(250, 'a');  // "/" + 249 + "/Nexo/x64" = 259 bytes
  fits[0] = '/';
  // One character more makes 260 bytes before the terminator, the first length that is refused.
  std::string tooLong = fits + "b";
  // Trailing slashes are dropped before the suffix is added, so "/" gives "/Nexo/x64" without a
  // doubled slash. The two rows that are too long fail differently: 251 characters give
  // ERROR_INVALID_DATA, while 901 give ERROR_MORE_DATA.
  const InstallCase cases[] = {
      {"no key", "", ERROR_FILE_NOT_FOUND, ""},
      {"no value", std::string(kInstallKey) + regString("Other", "/opt"), ERROR_FILE_NOT_FOUND, ""},
      {"plain", std::string(kInstallKey) + regString("Path", "/opt/orvanta"), 0, "/opt/orvanta/Nexo/x64"},
      {"trailing slash", std::string(kInstallKey) + regString("Path", "/opt/orvanta//"), 0, "/opt/orvanta/Nexo/x64"},
      {"root", std::string(kInstallKey) + regString("Path", "/"), 0, "/Nexo/x64"},
      {"relative", std::string(kInstallKey) + regString("Path", "opt/orvanta"), ERROR_INVALID_DATA, ""},
      {"empty", std::string(kInstallKey) + regString("Path", ""), ERROR_INVALID_DATA, ""},
      {"fits", std::string(kInstallKey) + regString("Path", fits), 0, fits + "/Nexo/x64"},
      {"too long", std::string(kInstallKey) + regString("Path", tooLong), ERROR_INVALID_DATA, ""},
      {"far too long", std::string(kInstallKey) + regString("Path", "/" + std::string(900, 'c')), ERROR_MORE_DATA, ""},
      {"dword", std::string(kInstallKey) + "\"Path\"=dword:00000001\r\n", ERROR_INVALID_DATA, ""},
  };
  TempFolder dir;
  for (const InstallCase& c : cases) {
    ScopedMachineHive hive(dir.file("machine.reg"), c.body);
    char path[TOOL_INSTALL_PATH_CAPACITY];
    // The fill leaves no terminator in the buffer, so reading it as a string depends on the
    // function writing one even when it fails.
    std::memset(path, 'z', sizeof path);
    EXPECT_EQ(getNexoInstallPath(path), c.rv) << c.label;
    EXPECT_EQ(std::string(path), c.path) << c.label;
    char quiet[TOOL_INSTALL_PATH_CAPACITY];
    // The quiet variant must agree with the other one on both the code and the path in each row.
    EXPECT_EQ(getNexoInstallPathQuiet(quiet), c.rv) << c.label;
    EXPECT_EQ(std::string(quiet), c.path) << c.label;
  }
}

// ---- PATH -----------------------------------------------------------------------------------

class ToolPath : public testing::Test {
 protected:
  // toolAddToPath changes the environment of the whole test process. The value is copied into a
  // string because a later setenv may invalidate the pointer from getenv.
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_ = p != nullptr ? p : "";
  }
  void TearDown() override { setenv("PATH", old_.c_str(), 1); }
  std::string old_;
};

TEST_F(ToolPath, FolderGoesInFrontOnceCanonicalised) {
  TempFolder dir;
  std::string real = dir.file("bin");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("alias").c_str()), 0);
  char canonical[PATH_MAX];
  // The expected text comes from realpath because the temporary folder may itself be reached
  // through a link.
  ASSERT_NE(::realpath(real.c_str(), canonical), nullptr);
  setenv("PATH", "/usr/bin:/bin", 1);
  toolAddToPath(dir.file("alias").c_str());
  std::string expected = std::string(canonical) + ":/usr/bin:/bin";
  EXPECT_EQ(std::string(std::getenv("PATH")), expected);
  // A trailing slash and the alias both resolve to the folder already in front, so neither call
  // may add a second entry.
  toolAddToPath((real + "/").c_str());  // already there, written otherwise
  toolAddToPath(dir.file("alias").c_str());
  EXPECT_EQ(std::string(std::getenv("PATH")), expected);
}

TEST_F(ToolPath, EntryWrittenOtherwiseCountsAsPresent) {
  TempFolder dir;
  std::string real = dir.file("bin");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("alias").c_str()), 0);
  // Here the entry in PATH is the one written differently, so existing entries must be resolved
  // before they are compared. The match leaves their text as it was.
  std::string path = "/usr/bin:" + dir.file("alias") + "/:/bin";
  setenv("PATH", path.c_str(), 1);
  toolAddToPath(real.c_str());
  EXPECT_EQ(std::string(std::getenv("PATH")), path);
}

TEST_F(ToolPath, MissingFolderOrFileChangesNothing) {
  TempFolder dir;
  ASSERT_TRUE(kovratest::writeFile(dir.file("file"), "x"));
  setenv("PATH", "/usr/bin", 1);
  toolAddToPath(dir.file("missing").c_str());
  toolAddToPath(dir.file("file").c_str());
  toolAddToPath(nullptr);
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin");
  // With PATH unset the result must be the folder alone. A separator left at the end would make an
  // empty entry, which a PATH search takes as the current folder.
  unsetenv("PATH");
  toolAddToPath(dir.path().c_str());
  char canonical[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), canonical), nullptr);
  EXPECT_STREQ(std::getenv("PATH"), canonical);
}

}  // namespace
