// A machine hive for the length of a test: KOVRA_MACHINE_HIVE points at a hive file written from a
// body of .reg sections, and the library's cached facts (the temporary folder among them) are dropped
// when the hive is set and again when the previous one comes back.
#pragma once
#include <cstdlib>
#include <string>

#include "fixture.h"
#include "platform/facts.h"

namespace kovratest {
class ScopedMachineHive {
 public:
  ScopedMachineHive(const std::string& path, const std::string& body) {
    const char* old = std::getenv("KOVRA_MACHINE_HIVE");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ok_ = writeHiveBody(path, body);
    setenv("KOVRA_MACHINE_HIVE", path.c_str(), 1);
    win::resetFacts();
  }
  ~ScopedMachineHive() {
    if (hadOld_) {
      setenv("KOVRA_MACHINE_HIVE", old_.c_str(), 1);
    } else {
      unsetenv("KOVRA_MACHINE_HIVE");
    }
    win::resetFacts();
  }
  ScopedMachineHive(const ScopedMachineHive&) = delete;
  ScopedMachineHive& operator=(const ScopedMachineHive&) = delete;
  bool ok() const { return ok_; }

 private:
  bool hadOld_ = false;
  bool ok_ = false;
  std::string old_;
};

// A REG_SZ line of a hive body: "name"="value" with \ and " escaped.
inline std::string regString(const std::string& name, const std::string& value) {
  std::string out = "\"" + name + "\"=\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"\r\n";
}
}  // namespace kovratest
