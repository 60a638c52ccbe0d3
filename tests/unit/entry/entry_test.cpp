/*
 * Checks what DllMain sets up and releases as the process and its threads attach and detach. The
 * first test inspects the process as it stands, already attached. The others work in a child
 * process, because detaching clears state shared by the whole process, such as the properties and
 * protected buffers, that later tests need. A test that changes settings therefore detaches first,
 * edits them and attaches again, since the attach is what picks them up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "fixture.h"
#include "platform/facts.h"
#include "property/property.h"
#include "test_env.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {
// Failures recorded in the child do not reach the parent, so they travel as exit code 1. The
// "threadsafe" style starts the test program afresh for the child instead of only forking. The
// body is a plain function pointer, so the lambdas passed in cannot capture anything.
void expectInChild(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}
}  // namespace

TEST(Attach, EverySetUpRan) {
  EXPECT_FALSE(toolNotYetAttached());
  EXPECT_FALSE(toolProcessDetaching());
  EXPECT_FALSE(toolCancelAtDetach());
  EXPECT_EQ(propCount(), 97);
  std::string cache = kovratest::testEnv().tempDir + "/Kovra.cache";
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
  // check.
  ASSERT_EQ(lstat(cache.c_str(), &st), 0) << cache;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ProtectedBuffer* pb = nullptr;
  ASSERT_EQ(pbCreate(4, &pb), RC_OK);
  EXPECT_EQ(pbFree(pb), RC_OK);
}

TEST(AttachDeath, CancelAtDetachFollowsTheSettingOnVista) {
  expectInChild([] {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    ASSERT_TRUE(kovratest::setMachineHive(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL]\r\n\"CancelScardWait\"=dword:1\r\n"));
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_TRUE(toolCancelAtDetach());
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    // Cleared by hand so that the last check means something: the setting is still 1 in the hive,
    // and only an attach that honours it could turn the flag on again.
    toolSetCancelAtDetach(false);
    win::Facts f = win::facts();
    f.vistaOrLater = false;
    win::setFacts(f);
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_FALSE(toolCancelAtDetach());
    ASSERT_TRUE(kovratest::resetHives());
  });
}

TEST(AttachDeath, ProcessEndingOnlyMarksTheDetach) {
  expectInChild([] {
    static int ending = 1;
    // On a process detach, a non-null third argument means that the process is ending. The
    // properties then stay readable, unlike in the full detach below.
    DllMain(nullptr, DLL_PROCESS_DETACH, &ending);
    EXPECT_TRUE(toolProcessDetaching());
    EXPECT_EQ(propCount(), 97);
    EXPECT_EQ(propGetIntOrZero("PcscSlots"), 8);
  });
}

TEST(AttachDeath, FullDetachReleasesEverything) {
  expectInChild([] {
    // Gives this thread a record, so that the null result after the detach shows a release and not
    // a record that never existed.
    threadSetStatus(5);
    ASSERT_NE(pkcsThreadDataPeek(), nullptr);
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_TRUE(toolProcessDetaching());
    EXPECT_EQ(propCount(), 0);
    int v = 0;
    EXPECT_EQ(kvPropGetInt("PcscSlots", &v), RC_UNDEFINED);
    ProtectedBuffer* pb = nullptr;
    EXPECT_EQ(pbCreate(4, &pb), RC_BAD_STATE);
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
    EXPECT_EQ(pkcsThreadData(), nullptr);
    // Attaching again works.
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(propGetIntOrZero("PcscSlots"), 8);
  });
}

TEST(AttachDeath, ThreadDetachReleasesTheCallersRecord) {
  expectInChild([] {
    ASSERT_NE(threadSetStatus(1), nullptr);
    DllMain(nullptr, DLL_THREAD_DETACH, nullptr);
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
    DllMain(nullptr, DLL_THREAD_ATTACH, nullptr);  // nothing
    EXPECT_EQ(pkcsThreadDataPeek(), nullptr);
  });
}

// An assertion ends the process and names the expression in the report.
TEST(AttachDeath, AssertionReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(listInsertAfter(nullptr, nullptr), testing::ExitedWithCode(255), "");
  // The child wrote the report before it ended, so the parent can read it from the shared
  // temporary directory.
  std::string report = kovratest::readFile(kovratest::testEnv().tempDir + "/Kovra.log/nexo_assert_1.0.0.0.txt");
  EXPECT_NE(report.find("Core assertion failed."), std::string::npos) << report;
  EXPECT_NE(report.find("File: \"Tool\""), std::string::npos) << report;
  EXPECT_NE(report.find("Expression:\"pAfter\""), std::string::npos) << report;
}
