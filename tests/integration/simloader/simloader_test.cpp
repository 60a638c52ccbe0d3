// toolLoadTokenSimulator: own folder first, then the install folder ("Path" + /Nexo/x64); a module
// lacking "NEXO_VERSION_9_0" is refused and the next folder is tried.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fixture.h"
#include "platform/module.h"
#include "platform/win.h"
#include "tool/services.h"

namespace {

std::string moduleFile(HMODULE module) {
  char name[MAX_PATH] = {};
  win::GetModuleFileNameA(module, name, sizeof name);
  return name;
}

std::string ownFolder() {
  char folder[MAX_PATH] = {};
  win::moduleFolderOf(reinterpret_cast<const void*>(&ownFolder), folder, sizeof folder);
  return folder;
}

const std::string kStagedPlugin = std::string(KOVRA_BINARY_DIR) + "/sim-stage/libNexoTokenSimulatorMD.so";

// A machine hive whose install folder holds the good plug-in (or none without `install`).
class SimLoader : public ::testing::Test {
 protected:
  void prepare(bool install) {
    std::string body;
    if (install) {
      std::string target = folder_.path() + "/Nexo/x64";
      ASSERT_EQ(std::system(("mkdir -p '" + target + "' && cp '" + kStagedPlugin + "' '" + target + "/'").c_str()), 0);
      body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION]\r\n\"Path\"=\"" + folder_.path() + "\"\r\n";
    }
    ASSERT_TRUE(kovratest::writeHiveBody(folder_.file("machine.reg"), body));
    env_.reset();
    env_ = std::make_unique<kovratest::ScopedEnv>("KOVRA_MACHINE_HIVE", folder_.file("machine.reg").c_str());
    if (install) {
      char path[TOOL_INSTALL_PATH_CAPACITY];
      ASSERT_EQ(getNexoInstallPath(path), 0u);
      ASSERT_EQ(std::string(path), folder_.path() + "/Nexo/x64");
    }
  }
  kovratest::TempFolder folder_;
  std::unique_ptr<kovratest::ScopedEnv> env_;
};

TEST_F(SimLoader, OwnFolder) {
  ASSERT_EQ(ownFolder(), std::string(KOVRA_BINARY_DIR) + "/sim-stage");
  prepare(false);
  HMODULE module = toolLoadTokenSimulator();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(moduleFile(module), kStagedPlugin);
  EXPECT_NE(win::GetProcAddress(module, "getInterface"), nullptr);
  win::FreeLibrary(module);
}

TEST_F(SimLoader, InstallFolder) {
  ASSERT_EQ(ownFolder(), std::string(KOVRA_BINARY_DIR) + "/tests");
  struct stat st {};
  ASSERT_NE(stat((ownFolder() + "/libNexoTokenSimulatorMD.so").c_str(), &st), 0);
  prepare(false);
  EXPECT_EQ(toolLoadTokenSimulator(), nullptr);
  prepare(true);
  HMODULE module = toolLoadTokenSimulator();
  ASSERT_NE(module, nullptr);
  char real[PATH_MAX];
  ASSERT_NE(realpath((folder_.path() + "/Nexo/x64/libNexoTokenSimulatorMD.so").c_str(), real), nullptr);
  EXPECT_EQ(moduleFile(module), real);
  win::FreeLibrary(module);
}

TEST_F(SimLoader, LackingExport) {
  ASSERT_EQ(ownFolder(), std::string(KOVRA_BINARY_DIR) + "/tests/sim-noversion");
  // The build beside this program lacks the export: refused, and with no install folder nothing loads.
  prepare(false);
  EXPECT_EQ(toolLoadTokenSimulator(), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The install folder is tried next.
  prepare(true);
  HMODULE module = toolLoadTokenSimulator();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(moduleFile(module).find("/Nexo/x64/libNexoTokenSimulatorMD.so"), std::string::npos);
  win::FreeLibrary(module);
}

}  // namespace
