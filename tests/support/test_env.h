// The per-run environment that the shared unit-test main sets up before the library attaches: a
// private folder with the two hive files and the temporary folder ("TempDir") inside it.
#pragma once
#include <string>

namespace kovratest {
struct TestEnv {
  std::string folder;       // the run's private folder
  std::string machineHive;  // $KOVRA_MACHINE_HIVE
  std::string userHive;     // $KOVRA_USER_HIVE
  std::string tempDir;      // the machine value "TempDir"
};
const TestEnv& testEnv();

// The machine hive section that names the temporary folder; every machine hive of the run keeps it.
std::string tempDirSection();
// Rewrite the machine hive: the "TempDir" section, then `body` (hive sections and values).
bool setMachineHive(const std::string& body);
// Rewrite the user hive with `body`.
bool setUserHive(const std::string& body);
// Both hives back to the start of the run (only "TempDir").
bool resetHives();
}  // namespace kovratest
