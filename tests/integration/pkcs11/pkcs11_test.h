// Shared helpers of the object-layer integration tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_env.h"

namespace pkcs11test {

// Runs `body` in a child process (its own copy of the process-wide state); the child passes when no
// expectation failed.
inline void expectInChild(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// The machine hive names `folder` as the install root ("Path"); an empty folder names none.
inline bool useInstallRoot(const std::string& folder, const std::string& extra = "") {
  std::string body;
  if (!folder.empty())
    body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION]\r\n\"Path\"=\"" + folder + "\"\r\n\r\n";
  return kovratest::setMachineHive(body + extra);
}

inline std::string variantRoot(const char* variant) { return std::string(PKCS11_PLUGINS) + "/" + variant; }
inline std::string variantPlugin(const char* variant) {
  return variantRoot(variant) + "/Nexo/x64/libNexoTokenSimulatorMD.so";
}

}  // namespace pkcs11test
