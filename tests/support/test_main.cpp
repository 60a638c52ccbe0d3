// Shared main of the unit tests: per-run fixture hives and temporary folder, then the library's process
// attach before the first test and a full process detach after the last one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixture.h"
#include "test_env.h"
#include "tool/tool.h"

namespace kovratest {
namespace {
TestEnv g_env;
}  // namespace
// Set in the environment by the first process of a run, so that death-test children (which run the
// program again) share the run's folder instead of making their own.
constexpr const char* kRunFolderVariable = "KOVRA_TEST_RUN_FOLDER";

const TestEnv& testEnv() { return g_env; }

std::string tempDirSection() {
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" + g_env.tempDir +
         "\"\r\n\r\n";
}

bool setMachineHive(const std::string& body) { return writeHiveBody(g_env.machineHive, tempDirSection() + body); }
bool setUserHive(const std::string& body) { return writeHiveBody(g_env.userHive, body); }
bool resetHives() { return setMachineHive("") && setUserHive(""); }
}  // namespace kovratest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<kovratest::TempFolder> owned;
  const char* inherited = std::getenv(kovratest::kRunFolderVariable);
  kovratest::TestEnv& env = const_cast<kovratest::TestEnv&>(kovratest::testEnv());
  bool child = inherited != nullptr && inherited[0] == '/';
  if (child) {
    env.folder = inherited;
  } else {
    owned = std::make_unique<kovratest::TempFolder>("kovra-unit");
    env.folder = owned->path();
    setenv(kovratest::kRunFolderVariable, env.folder.c_str(), 1);
  }
  env.machineHive = env.folder + "/machine.reg";
  env.userHive = env.folder + "/user.reg";
  env.tempDir = env.folder + "/temp";
  setenv("KOVRA_MACHINE_HIVE", env.machineHive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", env.userHive.c_str(), 1);
  if (!child) {
    mkdir(env.tempDir.c_str(), 0700);
    if (!kovratest::resetHives()) {
      std::fprintf(stderr, "cannot write the fixture hives in %s\n", env.folder.c_str());
      return 2;
    }
  }

  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  int rc = RUN_ALL_TESTS();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return rc;
}
