// Fault guard, fault handlers, dump writer, message box sink and the signal-safe formatter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/win.h"

using kovratest::readFile;
using kovratest::TempFolder;

namespace {
// Where the test filter writes its dump (set before the death statement runs).
char g_dumpFolder[PATH_MAX];

// Stands in for the tool layer's exception report.
void reportFilter(const win::FaultInfo* info, const char* entryName) {
  // Runs in signal context inside the child process. The descriptor goes to writeDump even if the
  // open failed, as that call returns false for -1; only the close needs the test.
  const int fd = win::openPrivateFile(g_dumpFolder, "nexo_1.0.0.0.dmp");
  win::writeDump(fd, info, entryName);
  if (fd >= 0) close(fd);
  char line[128];
  // The line is formatted into a stack buffer without stdio, whose locks or heap use could hang if
  // the fault struck inside them. The parent's death test matches this text on stderr.
  const size_t n = win::formatSignalSafe(line, sizeof line, "filter: %s signal %d\n", entryName, info->signal);
  (void)!write(STDERR_FILENO, line, n);
  // _exit skips exit handlers and stream flushing, which must not run from a signal handler.
  // Status 255 tells the parent that the filter ran.
  _exit(255);
}

// The pointer itself is volatile, so the compiler cannot assume it is null and drop or replace the
// store. The sanitizer is switched off here because its own null check would otherwise report
// before the real SIGSEGV arrives.
__attribute__((no_sanitize("undefined"))) __attribute__((noinline)) void nullStore() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Exits with 42, distinct from the filter's 255, so the status alone shows which handler ran. The
// 17 is the length of the message with its newline.
void previousHandler(int, siginfo_t*, void*) {
  (void)!write(STDERR_FILENO, "previous handler\n", 17);
  _exit(42);
}

class FaultGuardTest : public ::testing::Test {
 protected:
  TempFolder tmp{"kovra-crash"};
  void SetUp() override {
    // In this style the child starts the test binary again and runs the test from its beginning,
    // so SetUp and everything before the death statement run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Strictly less, to leave room for the terminating zero that strcpy adds.
    ASSERT_LT(tmp.path().size(), sizeof g_dumpFolder);
    strcpy(g_dumpFolder, tmp.path().c_str());
  }
};

// Each guard puts back the name that was current before it, so leaving the inner scope shows the
// outer entry again and leaving the outer one shows null.
TEST_F(FaultGuardTest, GuardNamesTheEntryAndNests) {
  EXPECT_EQ(win::currentGuardedEntry(), nullptr);
  {
    win::FaultGuard outer("CardAcquireContext");
    EXPECT_STREQ(win::currentGuardedEntry(), "CardAcquireContext");
    {
      win::FaultGuard inner("C_InitializeMD");
      EXPECT_STREQ(win::currentGuardedEntry(), "C_InitializeMD");
    }
    EXPECT_STREQ(win::currentGuardedEntry(), "CardAcquireContext");
  }
  EXPECT_EQ(win::currentGuardedEntry(), nullptr);
}

TEST_F(FaultGuardTest, GuardedNullDereferenceReachesTheFilterWithItsEntry) {
  // The death statement runs in a fresh run of this test with a fixture of its own: it takes the
  // parent's folder from the environment.
  const char* inherited = getenv("KOVRA_TEST_DUMP_FOLDER");
  // In the parent the variable is normally unset and its own folder is used. The child finds the
  // parent's path there and keeps it, so both agree on where the dump lies.
  const std::string folderPath = inherited != nullptr ? inherited : tmp.path();
  // Has to live across EXPECT_EXIT, because the child inherits the environment as it is when it
  // starts.
  kovratest::ScopedEnv folder("KOVRA_TEST_DUMP_FOLDER", folderPath.c_str());
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        strcpy(g_dumpFolder, getenv("KOVRA_TEST_DUMP_FOLDER"));
        win::installFaultHandlers();
        win::setFaultFilter(&reportFilter);
        win::FaultGuard guard("CardReadFile");
        nullStore();
      },
      ::testing::ExitedWithCode(255), "filter: CardReadFile signal 11");
  // The child has ended by now, so the parent reads a finished file.
  const std::string dump = readFile(folderPath + "/nexo_1.0.0.0.dmp");
  EXPECT_NE(dump.find("Process: "), std::string::npos);
  EXPECT_NE(dump.find("\nThread: "), std::string::npos);
  EXPECT_NE(dump.find("Entry: CardReadFile\n"), std::string::npos);
  // On Linux, code 1 for SIGSEGV means that the address is not mapped, which fits the store to
  // address 0.
  EXPECT_NE(dump.find("Signal: 11 (SIGSEGV) code 1 address 0x0\n"), std::string::npos) << dump.substr(0, 300);
  EXPECT_NE(dump.find("Registers:\n"), std::string::npos);
#if defined(__x86_64__)
  EXPECT_NE(dump.find("rip"), std::string::npos);
#endif
  const size_t trace = dump.find("Backtrace:\n");
  const size_t maps = dump.find("Maps:\n");
  ASSERT_NE(trace, std::string::npos);
  ASSERT_NE(maps, std::string::npos);
  // The distance includes the 11 characters of the heading line, so more than 40 leaves at least
  // 30 for the frames.
  EXPECT_GT(maps - trace, 40u);  // at least a few frames
  // The search starts at the Maps heading, so the stack entry has to be in that section.
  EXPECT_NE(dump.find("[stack]", maps), std::string::npos);
}

// The signal is raised in software, without a faulting instruction, and must reach the filter in
// the same way. SIGFPE is 8 on Linux.
TEST_F(FaultGuardTest, GuardedRaisedSignalReachesTheFilter) {
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        win::installFaultHandlers();
        win::setFaultFilter(&reportFilter);
        win::FaultGuard guard("CardSignData");
        raise(SIGFPE);
      },
      ::testing::ExitedWithCode(255), "filter: CardSignData signal 8");
}

// The order matters: previousHandler is set before the install, so it is the one to be remembered
// as previous. The filter is set as well, but with no guard alive it must stay out; status 255
// would show that it ran.
TEST_F(FaultGuardTest, OutsideAGuardThePreviousHandlerRuns) {
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        struct sigaction action {};
        action.sa_sigaction = &previousHandler;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        win::installFaultHandlers();
        win::setFaultFilter(&reportFilter);
        nullStore();
      },
      ::testing::ExitedWithCode(42), "previous handler");
}

TEST_F(FaultGuardTest, OutsideAGuardTheDefaultActionRuns) {
  // The process must die from the signal itself, not exit with a status. Setting SIG_DFL first
  // makes the result independent of handlers already present in the child.
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        win::installFaultHandlers();
        win::setFaultFilter(&reportFilter);
        nullStore();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // Needed besides the first case: a bad store faults again when the handler returns, but a raised
  // signal does not repeat. Putting the default action back and returning would pass above and let
  // the process run on here.
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        signal(SIGILL, SIG_DFL);
        win::installFaultHandlers();
        win::setFaultFilter(&reportFilter);
        raise(SIGILL);
      },
      ::testing::KilledBySignal(SIGILL), "");
}

void faultingFilter(const win::FaultInfo*, const char*) { nullStore(); }

// The guard is still alive when the filter faults, so a handler that simply called the filter
// again would recurse. The expected end is death by SIGSEGV.
TEST_F(FaultGuardTest, AFaultInsideTheFilterEndsTheProcess) {
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        signal(SIGSEGV, SIG_DFL);
        win::installFaultHandlers();
        win::setFaultFilter(&faultingFilter);
        win::FaultGuard guard("CardDeleteFile");
        nullStore();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// A guard alone is not enough: with a null filter the fault passes on to the previous handler, as
// it does outside a guard.
TEST_F(FaultGuardTest, WithoutAFilterTheGuardedFaultGoesOn) {
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        struct sigaction action {};
        action.sa_sigaction = &previousHandler;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        win::installFaultHandlers();
        win::setFaultFilter(nullptr);
        win::FaultGuard guard("CardWriteFile");
        nullStore();
      },
      ::testing::ExitedWithCode(42), "previous handler");
}

TEST_F(FaultGuardTest, RestorePutsThePreviousHandlersBack) {
  // Each exit status names the step that failed: 3 for an install, 4 if installing left SIGBUS
  // unchanged, 5 if a restore missed a signal. Installing twice must not store the library's own
  // handler as the previous one, or the restore would not bring previousHandler back. At the end
  // even a guard with a filter leads to 42, since nothing is installed.
  EXPECT_EXIT(
      {
        win::restoreFaultHandlers();  // the test main's attach installed them
        struct sigaction action {};
        action.sa_sigaction = &previousHandler;
        action.sa_flags = SA_SIGINFO;
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &action, nullptr);
        if (!win::installFaultHandlers() || !win::installFaultHandlers()) _exit(3);
        struct sigaction now {};
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_sigaction == &previousHandler) _exit(4);
        win::restoreFaultHandlers();
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
          sigaction(sig, nullptr, &now);
          if (now.sa_sigaction != &previousHandler) _exit(5);
        }
        win::restoreFaultHandlers();  // nothing installed: nothing changes
        win::setFaultFilter(&reportFilter);
        win::FaultGuard guard("CardReadFile");
        nullStore();
      },
      ::testing::ExitedWithCode(42), "previous handler");
}

TEST(Dump, WithoutASignal) {
  TempFolder tmp("kovra-dump");
  const int fd = win::openPrivateFile(tmp.path().c_str(), "nexo_assert.dmp");
  ASSERT_GE(fd, 0);
  win::warmUpBacktrace();
  EXPECT_TRUE(win::writeDump(fd, nullptr, nullptr));
  close(fd);
  const std::string dump = readFile(tmp.file("nexo_assert.dmp"));
  // rfind with position 0 can match only at the start, so this checks that the dump begins with
  // these lines, the process id included.
  EXPECT_EQ(dump.rfind("Kovra crash dump\nProcess: " + std::to_string(getpid()) + "\nThread: ", 0), 0u);
  // Null fault info and a null entry name leave out their lines, while registers, backtrace and
  // maps are still written.
  EXPECT_EQ(dump.find("Signal:"), std::string::npos);
  EXPECT_EQ(dump.find("Entry:"), std::string::npos);
  EXPECT_NE(dump.find("Registers:\n"), std::string::npos);
  EXPECT_NE(dump.find("Backtrace:\n"), std::string::npos);
  EXPECT_NE(dump.find("[stack]"), std::string::npos);
  EXPECT_FALSE(win::writeDump(-1, nullptr, nullptr));
}

// Volatile keeps the null hidden from the compiler, which could otherwise warn about or rewrite a
// null argument for %s.
const char* volatile g_nullText = nullptr;

TEST(SignalSafeFormat, Table) {
  // All rows share this buffer. The comma expression formats first and then yields out, which is
  // copied into got before the next row overwrites it.
  char out[64];
  struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {(win::formatSignalSafe(out, sizeof out, "%d|%i", -5, 0), out), "-5|0"},
      {(win::formatSignalSafe(out, sizeof out, "%u", 4294967295u), out), "4294967295"},
      {(win::formatSignalSafe(out, sizeof out, "%s_%08lx", "PkcsHandle", 0x260001UL), out), "PkcsHandle_00260001"},
      {(win::formatSignalSafe(out, sizeof out, "%x %X", 0xbeefu, 0xbeefu), out), "beef BEEF"},
      {(win::formatSignalSafe(out, sizeof out, "%lld", static_cast<long long>(LLONG_MIN)), out), "-9223372036854775808"},
      {(win::formatSignalSafe(out, sizeof out, "%llu", 18446744073709551615ULL), out), "18446744073709551615"},
      {(win::formatSignalSafe(out, sizeof out, "%5d|%-5d|%05d", 42, 42, -42), out), "   42|42   |-0042"},
      {(win::formatSignalSafe(out, sizeof out, "%-4s|%4s", "ab", "ab"), out), "ab  |  ab"},
      {(win::formatSignalSafe(out, sizeof out, "%p %p", reinterpret_cast<void*>(0x1f), nullptr), out), "0x1f 0x0"},
      {(win::formatSignalSafe(out, sizeof out, "%c%%%s", 'A', g_nullText), out), "A%(null)"},
      {(win::formatSignalSafe(out, sizeof out, "%zu", static_cast<size_t>(123)), out), "123"},
      {(win::formatSignalSafe(out, sizeof out, "\"%s\"\r\n", "C_InitializeMD"), out), "\"C_InitializeMD\"\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  char small[6];
  // Six bytes hold five characters and the terminator. The result is the number written, 5, and
  // not the 13 that snprintf would return for the full text.
  EXPECT_EQ(win::formatSignalSafe(small, sizeof small, "Process: %d", 1234), 5u);
  EXPECT_STREQ(small, "Proce");
  EXPECT_EQ(win::formatSignalSafe(small, 0, "x"), 0u);
}

std::string g_box;
// Returns 7, which differs from IDOK, so the test can see that the sink's result is passed through
// to the caller.
int recordingSink(HWND, const char* text, const char* caption, UINT type) {
  g_box = std::string(caption) + "|" + text + "|" + std::to_string(type);
  return 7;
}

TEST(MessageBox, SinkIsReplaceable) {
  const win::MessageBoxSink old = win::setMessageBoxSink(&recordingSink);
  EXPECT_EQ(win::MessageBoxA(nullptr, "An unexpected exception has occurred.", "Nexo",
                             MB_OK | MB_ICONERROR | MB_TASKMODAL),
            7);
  // MB_OK is zero, so it does not show in the expected number.
  EXPECT_EQ(g_box, "Nexo|An unexpected exception has occurred.|" + std::to_string(MB_ICONERROR | MB_TASKMODAL));
  // The sink builds strings from its arguments, which a null pointer would not allow. The expected
  // "||0" shows that null text and caption arrive as empty strings.
  win::MessageBoxA(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(g_box, "||0");
  EXPECT_EQ(win::setMessageBoxSink(old), &recordingSink);
  // The default sink writes to stderr.
  testing::internal::CaptureStderr();
  win::setMessageBoxSink(nullptr);
  EXPECT_EQ(win::MessageBoxA(nullptr, "text", "Nexo", 0), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Nexo: text\n");
  // Puts back the sink found at the start, so later tests in this process are not affected.
  win::setMessageBoxSink(old);
}
}  // namespace
