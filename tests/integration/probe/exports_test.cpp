// The shared libraries export exactly their documented names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {
// The names `nm -D --defined-only` lists for a library.
std::set<std::string> definedExports(const std::string& library) {
  std::set<std::string> names;
  std::string command = std::string(KOVRA_NM) + " -D --defined-only '" + library + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    if (in >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ(pclose(p), 0) << command;
  return names;
}

// The names of the global: part of a version script.
std::set<std::string> scriptExports(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> names;
  std::string word;
  bool global = false;
  while (in >> word) {
    if (word == "global:") {
      global = true;
    } else if (word.rfind("local:", 0) == 0) {
      global = false;
    } else if (global) {
      if (!word.empty() && word.back() == ';') word.pop_back();
      if (!word.empty()) names.insert(word);
    }
  }
  return names;
}
}  // namespace

TEST(Exports, LibraryExportsExactlyItsVersionScript) {
  std::set<std::string> expected = scriptExports(KOVRA_EXPORTS_MAP);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(expected.count("kvPropGetInt"));
  const std::set<std::string> exported = definedExports(KOVRA_LIBRARY);
  EXPECT_EQ(exported, expected);
  // The card module's one entry; the function table's entries and the library entry stay inside.
  EXPECT_TRUE(exported.count("CardAcquireContext"));
  for (const std::string& name : exported) {
    if (name == "CardAcquireContext") continue;
    EXPECT_NE(name.rfind("Card", 0), 0u) << name;
    EXPECT_NE(name.rfind("MD", 0), 0u) << name;
    EXPECT_NE(name, "DllMain");
  }
}

TEST(Exports, LoggingLibraryExportsItsTenNames) {
  const std::set<std::string> expected = {
      "kvLogEnterFunction_PrepareEx", "kvLogEnterFunction_Execute", "kvLogLeaveFunction_Execute",
      "kvLogOutput_Execute",          "kvLogBuffer",                "kvLogNumber",
      "kvLogNumber64",                "kvLogStruct",                "kvLogEnable",
      "kvLogLevel"};
  EXPECT_EQ(definedExports(KOVRA_NEXOLOG), expected);
}
