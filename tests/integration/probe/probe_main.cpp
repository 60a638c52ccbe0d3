// A host program that loads libkovramd.so by the path given and runs one scenario against it.
// Exit status 0 when every check of the scenario held; each failed check is printed.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture.h"

namespace {
// These signatures are written out by hand because dlsym returns untyped addresses; they have to
// match the library's own definitions, since no compiler or linker compares the two.
typedef int32_t (*PropGetIntFn)(const char* name, int* value);
typedef int32_t (*PropGetStrFn)(const char* name, char value[256]);

// Counts failed checks; any value above zero makes main end with status 1.
int g_failures = 0;

// A failed check doesn't stop the scenario, so one run can report several failures.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "probe: check failed: %s\n", what);
    ++g_failures;
  }
}

// lstat doesn't follow links, so a symbolic link to a folder does not count as a folder.
bool isFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unset variable becomes an empty string, because building a std::string from null or passing
// null to strcmp is undefined.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value is the text of eight hexadecimal digits, so "00000002" is expected to read back as 2.
std::string userSection(const char* value) {
  return std::string("[HKEY_CURRENT_USER\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL]\r\n") +
         "\"EnablePubCache\"=dword:" + value + "\r\n";
}
}  // namespace

// Status 1 means a failed check, 2 a bad command line or scenario, and 3 a library that could not
// be loaded.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <library> settings|logging|release\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[2];
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "probe: %s\n", dlerror());
    return 3;
  }
  auto getInt = reinterpret_cast<PropGetIntFn>(dlsym(library, "kvPropGetInt"));
  auto getStr = reinterpret_cast<PropGetStrFn>(dlsym(library, "kvPropGetStr"));
  check(getInt && getStr, "kvPropGetInt and kvPropGetStr are exported");
  check(dlsym(library, "DllMain") == nullptr, "DllMain is not exported");
  // Every scenario calls through these pointers, so going on with a null one would crash instead
  // of reporting.
  if (!getInt || !getStr) return 1;

  int value = -1;
  if (scenario == "settings") {
    check(getInt("enablepubcache", &value) == 0 && value == 1, "enablepubcache is 1");
    check(kovratest::writeHiveBody(env("KOVRA_USER_HIVE"), userSection("00000000")), "user hive written");
    // Back to -1, which no check expects, so the 0 below has to come from this lookup.
    value = -1;
    check(getInt("EnablePubCache", &value) == 0 && value == 0, "a user-hive change shows at the next lookup");
    check(kovratest::writeHiveBody(env("KOVRA_USER_HIVE"), userSection("00000002")), "user hive written again");
    check(getInt("EnablePubCache", &value) == 0 && value == 2, "a second change shows too");
    std::string temp = env("KOVRA_PROBE_TEMP");
    check(isFolder(temp), "the temporary folder exists");
    check(isFolder(temp + "/Kovra.cache"), "the cache folder exists");
  } else if (scenario == "logging") {
    // The size must stay at the 256 of PropGetStrFn: an array parameter is really a pointer, so
    // the compiler does not enforce it.
    char text[256];
    check(getStr("DefaultLabel", text) == 0 && std::strcmp(text, env("KOVRA_PROBE_SECRET")) == 0,
          "the string setting is read from the machine hive");
    check(getInt("PcscSlots", &value) == 0 && value == 8, "PcscSlots is 8");
  } else if (scenario == "release") {
    char text[256];
    // A hundred rounds make 200 lookups, so memory lost per call would add up.
    for (int i = 0; i < 100; ++i) {
      check(getInt("PcscSlots", &value) == 0 && value == 8, "PcscSlots is 8");
      check(getStr("KvvExtensions", text) == 0, "KvvExtensions is read");
    }
  } else {
    std::fprintf(stderr, "probe: unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  // The library is linked to stay loaded: closing drops the reference only.
  check(dlclose(library) == 0, "dlclose");
  return g_failures == 0 ? 0 : 1;
}
