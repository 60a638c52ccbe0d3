// Loader of outside modules: own folder first, then the install folder; absolute paths only; a module
// without the required export is freed and the next place tried.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/module.h"
#include "platform/win.h"
#include "scoped_hive.h"
#include "tool/services.h"

namespace {

using kovratest::regString;
using kovratest::ScopedMachineHive;

const char* kInstallKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION]\r\n";

std::string placeOf(HMODULE module) {
  auto place = reinterpret_cast<const char* (*)()>(dlsym(module, "kovraTestPluginPlace"));
  return place != nullptr ? place() : "?";
}

bool isLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

class Loader : public testing::Test {
 protected:
  kovratest::TempFolder dir_;
  ScopedMachineHive hive_{dir_.file("machine.reg"), std::string(kInstallKey) + regString("Path", LOADER_INSTALL_ROOT)};
};

TEST_F(Loader, OwnFolderWins) {
  HMODULE module = toolLoadOutsideModule("libKovraLoaderBoth.so");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(placeOf(module), "own");
  EXPECT_FALSE(isLoaded(std::string(LOADER_INSTALL_ROOT) + "/Nexo/x64/libKovraLoaderBoth.so"));
  win::FreeLibrary(module);
}

TEST_F(Loader, InstallFolderWhenNotBeside) {
  HMODULE module = toolLoadOutsideModule("libKovraLoaderInstallOnly.so");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(placeOf(module), "install");
  win::FreeLibrary(module);
}

TEST_F(Loader, SimulatorWithoutVersionIsUnloadedAndTheNextPlaceTried) {
  HMODULE module = toolLoadTokenSimulator();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(placeOf(module), "install");
  EXPECT_NE(dlsym(module, "NEXO_VERSION_9_0"), nullptr);
  EXPECT_FALSE(isLoaded(std::string(LOADER_OWN) + "/libNexoTokenSimulatorMD.so"));
  win::FreeLibrary(module);
}

TEST_F(Loader, ModuleWithoutTheExportIsFreedAndTheNextPlaceTried) {
  // Own folder: refused for want of the export; install folder: nothing there, so its 126 is what stays.
  win::SetLastError(0);
  EXPECT_EQ(toolLoadOutsideModuleChecked("libKovraLoaderBadOnly.so", TOOL_TOKEN_SIMULATOR_EXPORT), nullptr);
  EXPECT_EQ(win::GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(isLoaded(std::string(LOADER_OWN) + "/libKovraLoaderBadOnly.so"));
  // Without the requirement the same module is fine.
  HMODULE module = toolLoadOutsideModuleQuiet("libKovraLoaderBadOnly.so", nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(placeOf(module), "own");
  win::FreeLibrary(module);
}

TEST_F(Loader, MissingEverywhereGives126) {
  win::SetLastError(0);
  EXPECT_EQ(toolLoadOutsideModule("libKovraLoaderNowhere.so"), nullptr);
  EXPECT_EQ(win::GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST(LoaderNotInstalled, OnlyTheOwnFolderIsTried) {
  kovratest::TempFolder dir;
  ScopedMachineHive hive(dir.file("machine.reg"), std::string(kInstallKey) + regString("Path", "relative/x"));
  HMODULE module = toolLoadOutsideModule("libKovraLoaderBoth.so");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(placeOf(module), "own");
  win::FreeLibrary(module);
  EXPECT_EQ(toolLoadOutsideModule("libKovraLoaderInstallOnly.so"), nullptr);
  // The own folder is the last place: a module there without the export leaves 127.
  win::SetLastError(0);
  EXPECT_EQ(toolLoadOutsideModuleChecked("libKovraLoaderBadOnly.so", TOOL_TOKEN_SIMULATOR_EXPORT), nullptr);
  EXPECT_EQ(win::GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  EXPECT_FALSE(isLoaded(std::string(LOADER_OWN) + "/libKovraLoaderBadOnly.so"));
}

TEST(LoaderNames, RelativeOrFolderNamesAreRefused) {
  for (const char* name : {"../loader-install/Nexo/x64/libKovraLoaderInstallOnly.so", "sub/libKovraLoaderBoth.so",
                           LOADER_OWN "/libKovraLoaderBoth.so", ""}) {
    win::SetLastError(0);
    EXPECT_EQ(toolLoadOutsideModule(name), nullptr) << name;
    EXPECT_EQ(win::GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << name;
  }
  EXPECT_EQ(toolLoadOutsideModule(nullptr), nullptr);
  // The platform loader itself takes absolute paths only: no search order.
  EXPECT_EQ(win::LoadLibraryA("libKovraLoaderBoth.so"), nullptr);
  EXPECT_EQ(win::GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

}  // namespace
