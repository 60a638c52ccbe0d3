// Failure reports: each case ends a forked child with exit code 255; the parent reads what it left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/crash.h"
#include "platform/facts.h"
#include "platform/msgbox.h"
#include "platform/sync.h"
#include "scoped_hive.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {

using kovratest::readFile;
using kovratest::regString;
using kovratest::ScopedMachineHive;
using kovratest::TempFolder;

const char* kReportName = "nexo_assert_1.0.0.0.txt";
const char* kDumpName = "nexo_1.0.0.0.dmp";
// Compared byte for byte with what the sink recorded, so the library's text has to match this one
// exactly, spelling included.
const char* kAssertBox =
    "The application has encountered an unexpected internal error and needs to close.\n\nWe are sorry for the "
    "inconvenciece.\n";
const char* kExceptionBox =
    "An unexpected exception has occurred.\nThe applicaiton needs to close.\n\nWe are sorry for the "
    "inconvenciece.\n";

// Where the message-box sink of a child writes what it was shown.
std::string g_boxFile;

// Runs in the child, whose memory the parent cannot see, so the box is recorded in a file as
// caption, type and text separated by bars. Appending means a box shown twice would fail the exact
// comparisons. Returning IDOK lets the caller go on as if the user had pressed OK.
int recordingSink(HWND, const char* text, const char* caption, UINT type) {
  int fd = ::open(g_boxFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char head[64];
    int n = std::snprintf(head, sizeof head, "%s|%u|", caption, type);
    (void)!::write(fd, head, (size_t)n);
    (void)!::write(fd, text, std::strlen(text));
    ::close(fd);
  }
  return IDOK;
}

// The process and thread ids of a report, or -1.
long idAfter(const std::string& text, const char* label) {
  std::smatch m;
  // The line end is part of the pattern, so an id followed by anything else on its line counts as
  // missing and gives -1.
  if (!std::regex_search(text, m, std::regex(std::string(label) + ": (\\d+)\r\n"))) return -1;
  return std::stol(m[1]);
}

// Sanitizer checks are off here so that the write reaches the installed fault handling as a real
// memory fault and is not reported by the sanitizer first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void touchNull() {
  volatile int* volatile p = nullptr;  // the compiler cannot know it is null
  *p = 1;
}

// The parent only prepares paths and reads results. Hive, facts and message-box sink are set by
// childSetup inside the forked child, so they end with it, and the files under dir_ carry the
// outcome back.
class Reports : public testing::Test {
 protected:
  void SetUp() override {
    // The fast style forks and runs the statement directly, so the child writes below the same
    // folder that the parent's dir_ names.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Only a path at this point. Nothing is created, so a test can leave the folder to the
    // library, make it with makeFolders, or put something else in its place.
    temp_ = dir_.file("temp");
    logFolder_ = temp_ + "/Kovra.log";
    g_boxFile = dir_.file("box.txt");
  }
  void TearDown() override { win::resetFacts(); }

  // Runs in the child: its own hive (TempDir), facts (a desktop session unless told) and sink.
  void childSetup(DWORD session = 1, const char* process = "/usr/bin/travane") {
    static std::string body;
    // The TempDir value is what sends the reports of the child into this test's own folder.
    body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n" + regString("TempDir", temp_);
    kovratest::writeHiveBody(dir_.file("machine.reg"), body);
    setenv("KOVRA_MACHINE_HIVE", dir_.file("machine.reg").c_str(), 1);
    // Starts from the default facts and changes just the session and the process path, the two
    // inputs of the message-box rule.
    win::Facts f = win::defaultFacts();
    f.sessionId = session;
    std::snprintf(f.processPath, sizeof f.processPath, "%s", process);
    win::setFacts(f);
    win::setMessageBoxSink(&recordingSink);
  }

  // The temporary and log folders as the library would make them.
  void makeFolders() {
    ASSERT_EQ(::mkdir(temp_.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(logFolder_.c_str(), 01777), 0);
  }
  // An assertion report in a child; the parent goes on once the child has ended with 255.
  void assertInChild() {
    // Code 255 is also the proof that toolAssertFail does not return: if it did, the child would
    // not end with that code and the expectation would fail.
    EXPECT_EXIT(
        {
          childSetup();
          toolAssertFail("x.cpp", 4, "false");
        },
        testing::ExitedWithCode(255), "");
  }

  std::string report() const { return readFile(logFolder_ + "/" + kReportName); }
  std::string dump() const { return readFile(logFolder_ + "/" + kDumpName); }

  TempFolder dir_;
  std::string temp_;
  std::string logFolder_;
};

TEST_F(Reports, AssertionTextIsExactAndTheDumpHasBacktraceAndMaps) {
  EXPECT_EXIT(
      {
        childSetup();
        toolAssertFail("kovramd/token/cache.cpp", 412, "size <= capacity");
      },
      testing::ExitedWithCode(255), "");
  std::string text = report();
  long pid = idAfter(text, "Process");
  long tid = idAfter(text, "Thread");
  ASSERT_GT(pid, 0) << text;
  char expected[1024];
  // The ids cannot be known beforehand, so they are taken from the report and put back into the
  // expected text; everything else is fixed here. Note the first line ends in "\n\r\n", unlike the
  // exception report.
  std::snprintf(expected, sizeof expected,
                "Core assertion failed.\n\r\nProcess: %ld\r\nThread: %ld\r\nFile: \"%s\"\r\nLine: %d\r\n"
                "Expression:\"%s\"\r\n",
                pid, tid, "kovramd/token/cache.cpp", 412, "size <= capacity");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(tid, pid);  // the child's main thread
  std::string d = dump();
  // Leaving out the first letter accepts the word with a capital or a small b.
  EXPECT_NE(d.find("acktrace"), std::string::npos) << d.substr(0, 400);
  // Linux marks the main thread's stack with this label in the process's memory map, so finding it
  // shows that the map was copied into the dump.
  EXPECT_NE(d.find("[stack]"), std::string::npos) << "no memory map in the dump";
  struct stat st;
  ASSERT_EQ(::stat((logFolder_ + "/" + kReportName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((logFolder_ + "/" + kDumpName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(g_boxFile), std::string("Nexo|") + std::to_string(MB_TASKMODAL | MB_ICONERROR) + "|" + kAssertBox);
}

TEST_F(Reports, TooLongExpressionIsCutToTheReportBuffer) {
  EXPECT_EXIT(
      {
        childSetup();
        static std::string longExpression(3000, 'e');
        toolAssertFail("a.cpp", 1, longExpression.c_str());
      },
      testing::ExitedWithCode(255), "");
  std::string text = report();
  // A 1024-byte buffer less its terminator. The 3000-character expression uses up the rest, so the
  // closing quote and line end are cut off as well.
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.rfind("Expression:\"eeee", std::string::npos) != std::string::npos, true);
}

struct BoxCase {
  DWORD session;
  const char* process;
  bool shown;
};

TEST_F(Reports, MessageBoxFollowsTheRule) {
  // Session 0 suppresses the box whatever this service is called. In other sessions the process
  // name decides, and the two logon programs are recognised with and without the .exe ending.
  const BoxCase cases[] = {
      {1, "/usr/bin/travane", true},
      {0, "/usr/sbin/service", false},  // session 0 on a later system
      {1, "/usr/bin/LogonUI.exe", false},
      {2, "/usr/bin/winlogon", false},
  };
  // The box file is removed at the start of each round, because the sink appends and an older
  // entry would count as a box shown now.
  for (const BoxCase& c : cases) {
    ::unlink(g_boxFile.c_str());
    EXPECT_EXIT(
        {
          childSetup(c.session, c.process);
          toolAssertFail("x.cpp", 2, "false");
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(!readFile(g_boxFile).empty(), c.shown) << c.process << " session " << c.session;
    EXPECT_FALSE(report().empty()) << c.process;  // the files are written either way
  }
}

TEST_F(Reports, GuardedNullDereferenceNamesItsEntry) {
  // The order matters: childSetup points the report at the test folder, the handler is installed
  // next, and the guard has to be alive when the fault happens because its name becomes the
  // Function line.
  EXPECT_EXIT(
      {
        childSetup();
        toolInstallFaultHandling();
        win::FaultGuard guard("CardReadFile");
        touchNull();
      },
      testing::ExitedWithCode(255), "");
  std::string text = report();
  long pid = idAfter(text, "Process");
  long tid = idAfter(text, "Thread");
  ASSERT_GT(pid, 0) << text;
  char expected[256];
  std::snprintf(expected, sizeof expected, "Unexpected exception.\r\n\r\nProcess: %ld\r\nThread: %ld\r\nFunction: %s\r\n",
                pid, tid, "CardReadFile");
  EXPECT_EQ(text, expected);
  std::string d = dump();
  EXPECT_NE(d.find("CardReadFile"), std::string::npos);
  EXPECT_NE(d.find("[stack]"), std::string::npos);
  EXPECT_EQ(readFile(g_boxFile), std::string("Nexo|") + std::to_string(MB_TASKMODAL | MB_ICONERROR) + "|" + kExceptionBox);
}

TEST_F(Reports, FaultOnAnotherThreadNamesThatThread) {
  EXPECT_EXIT(
      {
        childSetup();
        toolInstallFaultHandling();
        std::thread worker([] {
          // The guard is made inside the worker, on the thread that faults. The handler ends the
          // whole process, so the join after it does not return.
          win::FaultGuard guard("CardSignData");
          touchNull();
        });
        worker.join();
      },
      testing::ExitedWithCode(255), "");
  std::string text = report();
  long pid = idAfter(text, "Process");
  long tid = idAfter(text, "Thread");
  ASSERT_GT(pid, 0) << text;
  EXPECT_GT(tid, 0);
  EXPECT_NE(tid, pid);
  EXPECT_NE(text.find("\r\nFunction: CardSignData\r\n"), std::string::npos);
}

TEST_F(Reports, ExceptionFilterCalledDirectlyForACaughtException) {
  EXPECT_EXIT(
      {
        childSetup(0, "/usr/sbin/service");
        try {
          // Thrown and caught so that an exception is really being handled while the filter runs.
          throw std::runtime_error("x");
        } catch (...) {
          // Everything but the thread id stays zero, so the filter has to manage without details
          // of a fault.
          win::FaultInfo info = {};
          info.threadId = win::GetCurrentThreadId();
          toolExceptionFilter(&info, "C_InitializeMD");
        }
      },
      testing::ExitedWithCode(255), "");
  EXPECT_NE(report().find("\r\nFunction: C_InitializeMD\r\n"), std::string::npos);
  EXPECT_TRUE(readFile(g_boxFile).empty());
}

TEST_F(Reports, SymlinkedLogFolderIsLeftUntouchedAndTheProcessStillEnds) {
  ASSERT_EQ(::mkdir(temp_.c_str(), 01777), 0);
  std::string elsewhere = dir_.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), logFolder_.c_str()), 0);
  assertInChild();
  struct stat st;
  // lstat looks at the link itself; stat would follow it and describe the target folder.
  ASSERT_EQ(::lstat(logFolder_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(::stat((elsewhere + "/" + kReportName).c_str(), &st), 0);
  EXPECT_NE(::stat((elsewhere + "/" + kDumpName).c_str(), &st), 0);
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  // The target's mode is checked too, since changing permissions through the link would count as
  // touching it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Reports, PlantedLinkIsNotFollowed) {
  makeFolders();
  std::string victim = dir_.file("victim");
  ASSERT_TRUE(kovratest::writeFile(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), (logFolder_ + "/" + kReportName).c_str()), 0);
  assertInChild();
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st;
  // The link must also still be there: it is neither followed nor replaced by a fresh report.
  ASSERT_EQ(::lstat((logFolder_ + "/" + kReportName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(dump().empty());  // the other file is still written
}

TEST_F(Reports, AnotherUsersFileIsLeftAlone) {
  // Root is needed for the chown, and it makes the test stricter: file permissions would not stop
  // root from overwriting the dump, so the library has to check the owner itself.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  makeFolders();
  std::string theirs = logFolder_ + "/" + kDumpName;
  ASSERT_TRUE(kovratest::writeFile(theirs, "their dump"));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  assertInChild();
  EXPECT_EQ(readFile(theirs), "their dump");
  struct stat st;
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(report().empty());
}

TEST_F(Reports, LogFolderOpenToAllOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_EQ(::mkdir(temp_.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(logFolder_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(logFolder_.c_str(), 65534, 65534), 0);
  // Set by a separate chmod because the umask may take bits away from the mode given to mkdir.
  ASSERT_EQ(::chmod(logFolder_.c_str(), 0777), 0);  // anyone could swap the files in it
  assertInChild();
  struct stat st;
  EXPECT_NE(::lstat((logFolder_ + "/" + kReportName).c_str(), &st), 0);
  EXPECT_NE(::lstat((logFolder_ + "/" + kDumpName).c_str(), &st), 0);
  ASSERT_EQ(::lstat(logFolder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(Reports, UnusableTemporaryFolderStillEndsTheProcess) {
  // A plain file stands where the folder should be, so no report can be written below it. The
  // child still has to end with 255.
  ASSERT_TRUE(kovratest::writeFile(temp_, "not a folder"));
  assertInChild();
  EXPECT_EQ(readFile(temp_), "not a folder");
}

TEST_F(Reports, ToolAssertMacroReportsTheFailedExpression) {
  EXPECT_EXIT(
      {
        childSetup();
        int size = 3;
        TOOL_ASSERT("kovramd/tool/x.cpp", size == 4);
      },
      testing::ExitedWithCode(255), "");
  // The text stops before the line number, so moving the macro within the test does not break it.
  EXPECT_NE(report().find("File: \"kovramd/tool/x.cpp\"\r\nLine: "), std::string::npos);
  EXPECT_NE(report().find("Expression:\"size == 4\"\r\n"), std::string::npos);
}

}  // namespace
