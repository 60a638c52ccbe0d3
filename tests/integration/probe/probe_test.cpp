// Runs the probe program against a copy of libkovramd.so in a temporary folder, one run per scenario.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

extern char** environ;

namespace {
// Goes into the machine hive as DefaultLabel and to the probe as KOVRA_PROBE_SECRET, so the probe
// can compare the two without the text being compiled into it.
const char* kSecret = "Label-Tr0ub4dor-9241";

// An empty result counts as failure, so an unreadable or empty source isn't passed on as a
// library.
bool copyFile(const std::string& from, const std::string& to) {
  std::string content = kovratest::readFile(from);
  return !content.empty() && kovratest::writeFile(to, content) && chmod(to.c_str(), 0755) == 0;
}

// The separator goes between bytes only: "La" in upper case with a space gives "4C 61".
std::string hex(const std::string& s, bool upper, const char* separator) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a negative char would be widened to int and print as eight digits, which
    // the four-byte buffer would cut short.
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", static_cast<unsigned char>(s[i]));
    if (i) out += separator;
    out += b;
  }
  return out;
}

// A fresh run folder: lib/ with the library copy (and the logging library when asked), the two hives,
// and the place of the temporary folder (made by the library itself).
struct ProbeRun {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  kovratest::TempFolder folder{"kovra-probe"};
  std::string lib = folder.file("lib");
  std::string temp = folder.file("temp");
  std::string machine = folder.file("machine.reg");
  std::string user = folder.file("user.reg");

  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow; a failed step is recorded and set-up goes on.
  ProbeRun(bool withLogging, const std::string& machineBody) {
    EXPECT_EQ(mkdir(lib.c_str(), 0700), 0);
    EXPECT_TRUE(copyFile(KOVRA_LIBRARY, lib + "/libkovramd.so"));
    if (withLogging) {
      EXPECT_TRUE(copyFile(KOVRA_NEXOLOG, lib + "/libNexoLog.so"));
    }
    // TempDir comes first and a blank line closes its section, so machineBody must open with a
    // section header of its own.
    std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" +
                       temp + "\"\r\n\r\n" + machineBody;
    EXPECT_TRUE(kovratest::writeHiveBody(machine, body));
    EXPECT_TRUE(kovratest::writeHiveBody(user, ""));
  }

  // The probe's exit status (-1 when it did not exit normally).
  int run(const char* scenario) {
    // envp will hold pointers into these strings, so vars must stay unchanged and alive until the
    // spawn has returned.
    std::vector<std::string> vars = {"KOVRA_MACHINE_HIVE=" + machine, "KOVRA_USER_HIVE=" + user,
                                     "KOVRA_PROBE_TEMP=" + temp, std::string("KOVRA_PROBE_SECRET=") + kSecret};
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    // Inherited KOVRA_ variables are dropped, so the caller's environment can neither duplicate
    // nor override the ones set above.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KOVRA_", 6) != 0) envp.push_back(*e);
    // posix_spawn finds the end of the environment by this null entry.
    envp.push_back(nullptr);
    std::string library = lib + "/libkovramd.so";
    std::string probe = KOVRA_PROBE;
    char* argv[] = {probe.data(), library.data(), const_cast<char*>(scenario), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A probe killed by a signal has no exit status and gives -1, so a crash fails the tests'
    // comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A log folder that cannot be opened gives an empty list, the same as a folder without matching
  // files.
  std::vector<std::string> logFiles() const {
    std::vector<std::string> out;
    std::string folderPath = temp + "/Kovra.log";
    DIR* d = opendir(folderPath.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "NexoLog_", 8) == 0) out.push_back(folderPath + "/" + e->d_name);
    closedir(d);
    return out;
  }
};

// Gives 0 when the path cannot be read, which S_ISDIR rejects, so a missing folder fails the type
// check.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}
}  // namespace

TEST(Probe, SettingsThroughTheExportsAndFolders) {
  ProbeRun run(false, "");
  ASSERT_EQ(run.run("settings"), 0);
  EXPECT_TRUE(S_ISDIR(modeOf(run.temp)));
  mode_t cache = modeOf(run.temp + "/Kovra.cache");
  EXPECT_TRUE(S_ISDIR(cache));
  // The mask removes the file type bits and keeps the permissions: full access for all users plus
  // the sticky bit, which lets only an entry's owner, the folder's owner or root delete it.
  EXPECT_EQ(cache & 07777, 01777u);
  EXPECT_TRUE(run.logFiles().empty());  // no logging library, no log
}

TEST(Probe, LogHasEntriesButNoSettingText) {
  ProbeRun run(true,
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Log]\r\n\"Level\"=dword:00000000\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Init]\r\n\"DefaultLabel\"=\"" +
                   std::string(kSecret) + "\"\r\n");
  ASSERT_EQ(run.run("logging"), 0);
  std::vector<std::string> logs = run.logFiles();
  ASSERT_EQ(logs.size(), 1u);
  std::string log = kovratest::readFile(logs[0]);
  // These names must be found first; otherwise an empty log would pass the searches for absent
  // text below.
  EXPECT_NE(log.find("kvPropGetStr"), std::string::npos);
  EXPECT_NE(log.find("kvPropGetInt"), std::string::npos);
  EXPECT_NE(log.find("prop_Init"), std::string::npos);
  std::string secret = kSecret;
  // Looks for the whole text, its first ten characters, and the whole text as hex in both cases,
  // with and without spaces, as a buffer dump might print it.
  for (const std::string& form : {secret, secret.substr(0, 10), hex(secret, false, ""), hex(secret, true, ""),
                                  hex(secret, false, " "), hex(secret, true, " ")})
    EXPECT_EQ(log.find(form), std::string::npos) << form;
  // Neither do the string defaults appear in clear.
  EXPECT_EQ(log.find("DizedIrodAvozud"), std::string::npos);
  EXPECT_EQ(log.find("Orvanta Smart Card Key Storage Provider"), std::string::npos);
}

// The process ends with the library loaded; under the sanitizers nothing it allocated is leaked.
TEST(Probe, ReleaseIsClean) {
  ProbeRun run(true, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Log]\r\n\"Level\"=dword:00000003\r\n");
  // A leak report from the sanitizer changes the process's exit status, so comparing with 0 covers
  // leaks as well as failed checks.
  EXPECT_EQ(run.run("release"), 0);
}
