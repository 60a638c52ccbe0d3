// Settings table and its registry lookup.
#include "property/property.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "platform/facts.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tool/log.h"

namespace {
constexpr const char* kModule = "Property";
constexpr const char* kSource = "PROPERTY\\Property";
// Used whenever a caller passes a null group, for the stored definition as well as for the log
// line.
constexpr const char* kDefaultGroup = "GENERAL";

// One row of the built-in table that prop_Init feeds through kvPropDefineInt or kvPropDefineStr.
// `type` decides which default column counts: integer rows use `intDefault` and leave `strDefault`
// null, string rows use `strDefault` and ignore `intDefault`. `mode` is a set of PROP_MODE_ bits
// that propGet and propRegSearch test.
struct Definition {
  const char* group;
  const char* name;
  int32_t type;
  int32_t mode;
  int32_t intDefault;
  const char* strDefault;
};

// Every setting of the suite; many are read only by the suite's other modules.
constexpr Definition kDefinitions[] = {
    {"GENERAL", "EnablePubCache", PROP_TYPE_INT, 0, 1, nullptr},
    {"GENERAL", "EnablePrvCache", PROP_TYPE_INT, 0, 1, nullptr},
    {"GENERAL", "PcscSlots", PROP_TYPE_INT, 0, 8, nullptr},
    {"GENERAL", "HidSlots", PROP_TYPE_INT, 0, 4, nullptr},
    {"GENERAL", "RemoteSlots", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "RemotePlugin", PROP_TYPE_STR, 0, 0, ""},
    {"GENERAL", "SoftwareSlots", PROP_TYPE_INT, 0, 2, nullptr},
    {"GENERAL", "KvvExtensions", PROP_TYPE_STR, 0, 0, "kvv,kvvp"},
    {"GENERAL", "KvvMaxUnlocks", PROP_TYPE_INT, 0, 20, nullptr},
    {"SoftwareTokens", "FileName", PROP_TYPE_STR, 0x18, 0, ""},
    {"SoftwareTokens", "Serial", PROP_TYPE_INT, 0x18, 1, nullptr},
    {"SoftwareTokens", "Emulate", PROP_TYPE_INT, 0x18, 0, nullptr},
    {"Simulate", "SimCardType", PROP_TYPE_STR, 0, 0, ""},
    {"Simulate", "SimCardVersion", PROP_TYPE_STR, 0, 0, ""},
    {"Crypto", "Disable-Crypto", PROP_TYPE_STR, 0, 0, ""},
    {"Crypto", "Key-Management-Security", PROP_TYPE_STR, 0, 0, "Compatible"},
    {"GENERAL", "Silent", PROP_TYPE_INT, 0x01, 0, nullptr},
    {"GENERAL", "ParentWindow", PROP_TYPE_INT, 0x01, 0, nullptr},
    {"GENERAL", "SingleLogon", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "SingleLogonTimeout", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "IgnoreSilentMode", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "InitKeyForFixUpPUK", PROP_TYPE_STR, 0, 0, ""},
    {"GENERAL", "TolerantFinalize", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "CacheMarkerTimeout", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "MechHardwareOnly", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "SensitiveSecret", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "TolerantX509Attributes", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "TolerantFindObjects", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "CompatSysDir", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "DestroyableObjects", PROP_TYPE_INT, 0x01, 1, nullptr},
    {"GENERAL", "AdminGenKey", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "CompatFips", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "EmulateConnectedVR", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "ApiMode", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "ManageApp", PROP_TYPE_INT, 0x01, 0, nullptr},
    {"CAPI", "ProviderName", PROP_TYPE_STR, 0, 0, "Kovra Base Cryptographic Provider"},
    {"CAPI", "OverwriteDefaultCertificate", PROP_TYPE_INT, 0, 0, nullptr},
    {"CAPI", "SignPaddingOnBoard", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "LegacyManufacturerName", PROP_TYPE_INT, 0, 0, nullptr},
    {"SyncPin", "domain", PROP_TYPE_STR, 0x04, 0, ""},
    {"GENERAL", "ClientlessUSB", PROP_TYPE_STR, 0, 0, "Vid_0000&Pid_0000"},
    {"GENERAL", "ClientlessHID", PROP_TYPE_STR, 0, 0, "Vid_0000&Pid_0000"},
    {"GENERAL", "HubServiceNames", PROP_TYPE_STR, 0, 0, ""},
    {"GENERAL", "KvvLogoffUnplug", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "CancelScardWait", PROP_TYPE_INT, 0, 0, nullptr},
    {"GENERAL", "ReuseDHsession", PROP_TYPE_STR, 0, 0, "DizedIrodAvozud"},
    {"GENERAL", "PreservePelorin", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqMinLen", PROP_TYPE_INT, 0, 6, nullptr},
    {"PQ", "pqMaxLen", PROP_TYPE_INT, 0, 20, nullptr},
    {"PQ", "pqMixChars", PROP_TYPE_INT, 0, 1, nullptr},
    {"PQ", "pqMixLevel", PROP_TYPE_INT, 0, 3, nullptr},
    {"PQ", "pqMaxAge", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqMinAge", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqWarnPeriod", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqHistorySize", PROP_TYPE_INT, 0, 10, nullptr},
    {"PQ", "pqNumbers", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqLowerCase", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqUpperCase", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqSpecial", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqMaxRepeated", PROP_TYPE_INT, 0, 3, nullptr},
    {"PQ", "pqCheckInit", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqModifiable", PROP_TYPE_INT, 0, 1, nullptr},
    {"PQ", "pqOwner", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqProxy", PROP_TYPE_INT, 0, 0, nullptr},
    {"PQ", "pqAdminMaxAge", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "HMAC-SHA1", PROP_TYPE_INT, 0x04, 0, nullptr},
    {"Init", "RSA-2048", PROP_TYPE_INT, 0x04, 0, nullptr},
    {"Init", "RSA-AREA-SIZE", PROP_TYPE_INT, 0x04, 0, nullptr},
    {"Init", "LEGACY-FORMAT-VERSION", PROP_TYPE_INT, 0, 4, nullptr},
    {"Init", "LEGACY-CARDMODULE-AREA-SIZE", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "MINIDRIVER-COMPATIBLE", PROP_TYPE_INT, 0, 1, nullptr},
    {"Init", "AllowInitColor", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "IgnoreOpenSessions", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "DeriveUnblockFromAdmin", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "UserMaxRetry", PROP_TYPE_INT, 0, 15, nullptr},
    {"Init", "AdminMaxRetry", PROP_TYPE_INT, 0, 15, nullptr},
    {"Init", "DefaultLabel", PROP_TYPE_STR, 0, 0, ""},
    {"Init", "Certification", PROP_TYPE_INT, 0, 1, nullptr},
    {"Init", "KeepTokenInit", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "PrvCachingMode", PROP_TYPE_INT, 0, 2, nullptr},
    {"Init", "PrvCachingModify", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "PrvCachingOwner", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "2ndAuthMode", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "2ndAuthModify", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "2ndAuthOwner", PROP_TYPE_INT, 0, 0, nullptr},
    {"Init", "RSM", PROP_TYPE_INT, 0, 0, nullptr},
    {"Identrus", "IdentrusIdentity", PROP_TYPE_STR, 0, 0, "1.2.840.114021.1.4.2,1.2.840.114021.1.13.2,1.2.840.114021.1.22.2,1.2.840.114021.1.30.2,1.2.840.114021.1.10.1"},
    {"Identrus", "IdentrusUtility", PROP_TYPE_STR, 0, 0, "1.2.840.114021.1.5.2,1.2.840.114021.1.14.2,1.2.840.114021.1.23.2,1.2.840.114021.1.31.2"},
    {"GENERAL", "NonRepudiationOID", PROP_TYPE_STR, 0, 0, "1.3.6.1.5.5.7.1.3"},
    {"CertStore", "PropagateUserCertificates", PROP_TYPE_INT, 0, 1, nullptr},
    {"CertStore", "PropagateCACertificates", PROP_TYPE_INT, 0, 1, nullptr},
    {"CertStore", "RemoveFromStoreOnRemoveFromToken", PROP_TYPE_INT, 0, 1, nullptr},
    {"CertStore", "SynchronizeStore", PROP_TYPE_INT, 0, 1, nullptr},
    {"UI", "RunExternalDialog", PROP_TYPE_INT, 0x02, 0, nullptr},
    {"UI", "AntiKeyLoggerOn", PROP_TYPE_INT, 0, 0, nullptr},
    {"CNG", "KspProviderName", PROP_TYPE_STR, 0, 0, "Orvanta Smart Card Key Storage Provider"},
    {"CNG", "KspPropagationMode", PROP_TYPE_INT, 0, 2, nullptr},
};

// A hive with two alternative key prefixes. Both prefixes must end in a backslash, because
// propRegStep appends the group name directly to them.
struct Root {
  HKEY hive;
  const char* current;
  const char* former;
};

// Indexed by target.
const Root kRoots[] = {
    {HKEY_CURRENT_USER, "SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\", "SOFTWARE\\MIRABOR\\KOVRA\\MIDDLEWARE\\"},
    {HKEY_LOCAL_MACHINE, "SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\", "SOFTWARE\\MIRABOR\\KOVRA\\MIDDLEWARE\\"},
    {HKEY_CURRENT_USER, "SOFTWARE\\POLICIES\\ORVANTA\\AUTHENTICATION\\Nexo\\",
     "SOFTWARE\\POLICIES\\MIRABOR\\KOVRA\\MIDDLEWARE\\"},
    {HKEY_LOCAL_MACHINE, "SOFTWARE\\POLICIES\\ORVANTA\\AUTHENTICATION\\Nexo\\",
     "SOFTWARE\\POLICIES\\MIRABOR\\KOVRA\\MIDDLEWARE\\"},
    {HKEY_LOCAL_MACHINE, "SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\", "SOFTWARE\\MIRABOR\\KOVRA\\MIDDLEWARE\\"},
};

// Protects `g_table` and `g_program`. It exists only between prop_Init and propFinal, so functions
// test `g_ready` before they enter it.
win::CRITICAL_SECTION g_lock;
// Becomes true as the last step of the setup in prop_Init, so whoever sees it set also finds an
// initialised lock, table and program name.
std::atomic<bool> g_ready{false};
// Maps the upper-cased setting name to a heap-allocated PropDef. The table's values are owned by
// this module and released one by one in propFinal.
ToolHashTable g_table = {nullptr, 0, 0};
// Empty means that there is no program subkey to search; propRegSearch then goes straight to the
// group keys.
char g_program[MAX_PATH] = {0};

// Holds the lock for a scope, so the many early returns in propDefine and propGet release it too.
// Copying is disabled because a copy would leave the critical section a second time.
struct TableGuard {
  TableGuard() { win::EnterCriticalSection(&g_lock); }
  ~TableGuard() { win::LeaveCriticalSection(&g_lock); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
};

// The program subkey is the executable's file name as it is, extension kept ("explorer.exe").
void rememberProgram() {
  const char* path = win::facts().processPath;
  // A path such as "/opt/app/tool" gives "tool"; a path without a slash is taken whole.
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  toolFormat(g_program, sizeof g_program, "%s", base);
}

// New process facts (tests): take the program name again.
void programReset() {
  // The hook stays registered after propFinal, when the lock has been deleted, so it must do
  // nothing unless the module is ready.
  if (!g_ready) return;
  TableGuard guard;
  rememberProgram();
}

// Upper-cased copy of a name of at most 255 characters; false when it is longer.
bool upperName(const char* name, char out[PROP_STRING_MAX]) {
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    // Tested before the write, so one byte is left for the terminator. On failure `out` is not
    // terminated and must not be used.
    if (i >= PROP_STRING_MAX - 1) return false;
    char c = name[i];
    // Only ASCII letters change, independent of the locale: "pqMinLen" becomes "PQMINLEN". This
    // makes lookups by setting name case-insensitive.
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[i] = '\0';
  return true;
}

void freeDef(PropDef* def) {
  if (!def) return;
  toolFree(def->group);
  toolFree(def);
}

// Adds a setting with its default to the table. Repeating an identical definition succeeds without
// a change, while a differing one under the same name gives RC_EXISTS and keeps the first.
// `length` counts the bytes of `value`, including the terminator for a string.
int32_t propDefine(const char* group, const char* name, int32_t mode, int32_t type, const void* value,
                   int32_t length) {
  if (!(type == PROP_TYPE_INT || type == PROP_TYPE_STR))
    toolAssertFail(kSource, __LINE__, "type==PROP_TYPE_INT || type==PROP_TYPE_STR");
  if (!group) group = kDefaultGroup;
  if (!name || !value || length < 0 || length > PROP_STRING_MAX || mode < 0 || mode >= PROP_MODE_LIMIT)
    return RC_BAD_ARGUMENT;
  if (toolStrnlen(group, PROP_STRING_MAX) >= PROP_STRING_MAX) return RC_BAD_ARGUMENT;
  char key[PROP_STRING_MAX];
  if (!upperName(name, key)) return RC_BAD_ARGUMENT;
  if (!g_ready) return RC_BAD_STATE;

  TableGuard guard;
  // The key is the name alone, without the group. A second "Serial" under a group other than
  // "SoftwareTokens" would therefore collide with the existing one and get RC_EXISTS.
  auto* existing = static_cast<PropDef*>(htGet(&g_table, key));
  if (existing) {
    // The lengths are compared before the bytes, so memcmp stays within the new value. The group
    // is compared without regard to case, as registry key names are too.
    bool same = existing->type == type && existing->mode == mode && existing->def.length == length &&
                std::memcmp(existing->def.bytes, value, static_cast<size_t>(length)) == 0 &&
                strcasecmp(existing->group, group) == 0;
    return same ? RC_OK : RC_EXISTS;
  }
  auto* def = static_cast<PropDef*>(toolAlloc(sizeof(PropDef)));
  if (!def) return RC_NO_MEMORY;
  // Zeroing gives the new setting no runtime value (its length is 0), and leaves `group` null in
  // case its allocation fails and freeDef is called.
  std::memset(def, 0, sizeof(*def));
  size_t groupLen = std::strlen(group) + 1;
  def->group = static_cast<char*>(toolAlloc(static_cast<int>(groupLen)));
  if (!def->group) {
    freeDef(def);
    return RC_NO_MEMORY;
  }
  std::memcpy(def->group, group, groupLen);
  def->mode = mode;
  def->type = type;
  def->def.length = length;
  std::memcpy(def->def.bytes, value, static_cast<size_t>(length));
  int32_t rc = htPut(&g_table, key, def);
  // The table takes ownership only when the insertion succeeds; otherwise the record is still ours
  // to free.
  if (rc != RC_OK) freeDef(def);
  return rc;
}

// Read one registry value into `out` (4 bytes for an integer, PROP_STRING_MAX for a string).
int32_t propRegQuery(HKEY hive, const char* keyName, const char* valueName, int32_t type, PropValue* out) {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY selects the 64-bit registry view, so that 32-bit and 64-bit processes read the
  // same settings.
  LONG err = win::RegOpenKeyExA(hive, keyName, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (err != ERROR_SUCCESS) return mapWin32Error(err);
  int32_t rc = RC_OK;
  // Strings are read through the wide API and then converted. The first query only obtains type
  // and size, the second fetches the data. `out->length` is set only on full success, so a failed
  // attempt leaves it as it was.
  if (type == PROP_TYPE_STR) {
    WCHAR* wideName = toolUtf8ToWideAlloc(valueName);
    WCHAR* data = nullptr;
    DWORD valueType = 0, size = 0;
    if (!wideName) {
      rc = RC_NO_MEMORY;
    } else if ((err = win::RegQueryValueExW(key, wideName, nullptr, &valueType, nullptr, &size)) != 0) {
      rc = mapWin32Error(err);
    } else if (valueType != REG_SZ) {
      // Only plain REG_SZ is accepted; REG_EXPAND_SZ, for one, is refused because nothing here
      // expands variables.
      rc = RC_WRONG_TYPE;
    } else if (size > 0x100000) {
      // The limit of 1 MiB also keeps the size within the range of the int cast in the allocation
      // below.
      rc = RC_BAD_LENGTH;
    } else if (!(data = static_cast<WCHAR*>(toolAlloc(static_cast<int>(size) + 2)))) {
      // The two extra bytes in the request above hold one more UTF-16 unit, so a terminator can be
      // written even if the stored value has none.
      rc = RC_NO_MEMORY;
    } else {
      DWORD got = size;
      // The value may change between the two queries, so error and type are checked again. If it
      // has grown beyond the buffer, this call fails instead of overrunning it.
      err = win::RegQueryValueExW(key, wideName, nullptr, &valueType, reinterpret_cast<LPBYTE>(data), &got);
      if (err != 0) {
        rc = mapWin32Error(err);
      } else if (valueType != REG_SZ) {
        rc = RC_WRONG_TYPE;
      } else {
        // The text up to its first NUL (a value without one is terminated here), NUL included.
        int units = 0;
        // Halving drops an odd trailing byte. With 7 bytes stored, 9 were allocated and at most 3
        // units are scanned; the terminator then goes into bytes 6 and 7, still inside the buffer.
        int maxUnits = static_cast<int>(got / 2);
        while (units < maxUnits && data[units] != 0) ++units;
        data[units] = 0;
        // This call has no output buffer and only measures. The terminator is part of the input,
        // so `need` includes it: "kvv" has 3 units, 8 bytes go in and 4 are needed. An empty value
        // still needs 1, which is why zero or less counts as bad data.
        int need = toolConvert(CONV_UTF16_TO_ANSI, data, (units + 1) * 2, nullptr, 0);
        if (need <= 0) {
          rc = RC_BAD_DATA;
        } else if (need > PROP_STRING_MAX) {
          rc = RC_BAD_LENGTH;  // 256 text bytes or more do not fit with the terminator
        } else if (toolConvert(CONV_UTF16_TO_ANSI, data, (units + 1) * 2, out->bytes, PROP_STRING_MAX) != need) {
          rc = RC_BAD_DATA;
        } else {
          out->length = need;
        }
      }
    }
    // Reached on success and on each failure of the string branch; both pointers start out null or
    // come from their allocators.
    toolFree(data);
    toolFree(wideName);
  } else {
    DWORD valueType = 0, size = sizeof(int32_t);
    uint8_t bytes[sizeof(int32_t)] = {0};
    err = win::RegQueryValueExA(key, valueName, nullptr, &valueType, bytes, &size);
    // ERROR_MORE_DATA is let through so that the type is judged first. An 8-byte REG_QWORD thus
    // yields RC_WRONG_TYPE, while a REG_DWORD whose stored size is not 4 yields RC_BAD_DATA.
    if (err != 0 && err != ERROR_MORE_DATA) {
      rc = mapWin32Error(err);
    } else if (valueType != REG_DWORD) {
      rc = RC_WRONG_TYPE;
    } else if (err != 0 || size != sizeof(int32_t)) {
      rc = RC_BAD_DATA;
    } else {
      std::memcpy(out->bytes, bytes, sizeof(int32_t));
      out->length = sizeof(int32_t);
    }
  }
  win::RegCloseKey(key);
  return rc;
}

// One step of the search: the current root, then the former one.
int32_t propRegStep(int32_t target, const PropDef* def, const char* name, bool withProgram, PropValue* out) {
  const Root& root = kRoots[target];
  for (const char* prefix : {root.current, root.former}) {
    char keyName[1024];
    if (withProgram)
      toolFormat(keyName, sizeof keyName, "%s%s\\%s", prefix, def->group, g_program);
    else
      toolFormat(keyName, sizeof keyName, "%s%s", prefix, def->group);
    // Any failure moves on to the next prefix, not just a missing key. A value of the wrong type
    // under the current root is therefore skipped, and a usable one under the former root is
    // taken.
    if (propRegQuery(root.hive, keyName, name, def->type, out) == RC_OK) return RC_OK;
  }
  return RC_NOT_FOUND;
}

// Searches from the highest precedence to the lowest and stops at the first usable value. Within
// one target the program subkey beats the plain group key: for "explorer.exe",
// GENERAL\explorer.exe is tried before GENERAL. Targets outrank programs, so a machine policy in
// the plain group key wins over a user's program-specific value. A complete miss costs 4 targets x
// 2 keys x 2 prefixes = 16 key reads.
int32_t propRegSearch(const PropDef* def, const char* name, PropValue* out) {
  bool program = (def->mode & PROP_MODE_NO_PROGRAM) == 0 && g_program[0] != '\0';
  // Such settings consult a single machine target, so nothing in a user's hive can supply their
  // value.
  if (def->mode & PROP_MODE_MACHINE_ONLY) {
    if (program && propRegStep(PROP_TARGET_MACHINE_PLAIN, def, name, true, out) == RC_OK) return RC_OK;
    return propRegStep(PROP_TARGET_MACHINE_PLAIN, def, name, false, out);
  }
  static constexpr int32_t kOrder[] = {PROP_TARGET_POLICIES_LOCAL_MACHINE, PROP_TARGET_POLICIES_CURRENT_USER,
                                       PROP_TARGET_CURRENT_USER, PROP_TARGET_LOCAL_MACHINE};
  for (int32_t target : kOrder) {
    if (program && propRegStep(target, def, name, true, out) == RC_OK) return RC_OK;
    if (propRegStep(target, def, name, false, out) == RC_OK) return RC_OK;
  }
  return RC_NOT_FOUND;
}

// The lookup. `type` -1 reads with the setting's own type and never falls back to the default.
int32_t propGet(const char* name, int32_t type, void* output, int32_t size) {
  bool checkOnly = type < 0;
  if (!checkOnly && !(type == PROP_TYPE_INT || type == PROP_TYPE_STR))
    toolAssertFail(kSource, __LINE__, "type==PROP_TYPE_INT || type==PROP_TYPE_STR");
  // The size acts as a capacity class: four bytes for an integer, or a full string buffer, which
  // has room for either type.
  if (!(size == static_cast<int32_t>(sizeof(int)) || size == PROP_STRING_MAX))
    toolAssertFail(kSource, __LINE__, "size==sizeof(int) || size==PROP_STRING_MAX");
  if (!output || !name) return RC_BAD_ARGUMENT;
  char key[PROP_STRING_MAX];
  // A name too long to be a key cannot have been defined, so it gets the same answer as an unknown
  // one.
  if (!upperName(name, key)) return RC_UNDEFINED;
  if (!g_ready) return RC_UNDEFINED;

  // Held until the return, registry search included, because `def` points into the table and the
  // search reads `g_program`. Other lookups wait meanwhile.
  TableGuard guard;
  auto* def = static_cast<const PropDef*>(htGet(&g_table, key));
  if (!def) return RC_UNDEFINED;
  if (!checkOnly && def->type != type) return RC_WRONG_TYPE;
  if (def->mode & PROP_MODE_UNREADABLE) return RC_BAD_ARGUMENT;

  const PropValue* found = nullptr;
  PropValue value;
  value.length = 0;
  // A length of 0 means "not set". An empty string is still a value, since its terminator gives it
  // length 1.
  if (def->runtime.length > 0) {
    found = &def->runtime;
  } else if (ThreadRecord* record = pkcsThreadDataPeek(); record && record->overrides) {
    found = static_cast<const PropValue*>(htGet(record->overrides, key));
  }
  // `value` is used only when the search succeeds; its bytes are not initialised before that.
  if (!found && (def->mode & PROP_MODE_TABLE_ONLY) == 0 && propRegSearch(def, name, &value) == RC_OK)
    found = &value;
  int32_t rc = RC_OK;
  if (!found) {
    // Without a default to fall back on, the caller learns that nobody has configured the setting.
    if (checkOnly || (def->mode & PROP_MODE_NO_DEFAULT)) rc = RC_NOT_FOUND;
    else found = &def->def;
  }
  if (found) {
    if (!(found->length >= 0 && found->length <= size)) toolAssertFail(kSource, __LINE__, "s<=size");
    std::memcpy(output, found->bytes, static_cast<size_t>(found->length));
    if (def->type == PROP_TYPE_STR) {
      // A string always leaves the table terminated.
      auto* text = static_cast<char*>(output);
      // The stored length includes the terminator, so its last byte is overwritten: "kvv" has
      // length 4 and index 3 is set. With length 0 nothing was copied and the first byte is set
      // instead.
      text[found->length > 0 ? found->length - 1 : 0] = '\0';
    }
  }
  // The local copy may hold a sensitive setting. explicit_bzero is used because a plain memset of
  // a dying variable can be optimised away.
  explicit_bzero(&value, sizeof value);
  return rc;
}
}  // namespace

// The integer is handed over by address and kept as its four native bytes, the same form in which
// propRegQuery stores a REG_DWORD.
int32_t kvPropDefineInt(const char* group, const char* name, int32_t mode, int32_t value) {
  void* h = logEnterFunction(kModule, "kvPropDefineInt", LOG_CAT_DEFAULT);
  logString(h, "group", group ? group : kDefaultGroup);
  logString(h, "name", name ? name : "(null)");
  logNumberHex(h, "mode", static_cast<uint32_t>(mode));
  logNumber(h, "value", static_cast<uint32_t>(value));
  logEnterFunctionExecute(h);
  int32_t rc = propDefine(group, name, mode, PROP_TYPE_INT, &value, sizeof(value));
  return logLeaveFunction(h, rc);
}

// A null value is stored as an empty string, so propDefine receives at least the terminator.
int32_t kvPropDefineStr(const char* group, const char* name, int32_t mode, const char* value) {
  void* h = logEnterFunction(kModule, "kvPropDefineStr", LOG_CAT_DEFAULT);
  if (!value) value = "";
  logString(h, "group", group ? group : kDefaultGroup);
  logString(h, "name", name ? name : "(null)");
  logNumberHex(h, "mode", static_cast<uint32_t>(mode));
  logSecureText(h, "value", value);
  logEnterFunctionExecute(h);
  // The bounded scan avoids running through an overlong text. 255 characters give length 256,
  // which fits; 256 or more give 257, which is rejected.
  size_t length = strnlen(value, PROP_STRING_MAX) + 1;
  int32_t rc = length > PROP_STRING_MAX
                   ? RC_BAD_ARGUMENT
                   : propDefine(group, name, mode, PROP_TYPE_STR, value, static_cast<int32_t>(length));
  return logLeaveFunction(h, rc);
}

extern "C" __attribute__((visibility("default"))) int32_t kvPropGetInt(const char* name, int* value) {
  void* h = logEnterFunction(kModule, "kvPropGetInt", LOG_CAT_DEFAULT);
  logString(h, "name", name ? name : "(null)");
  logEnterFunctionExecute(h);
  int32_t rc = propGet(name, PROP_TYPE_INT, value, sizeof(int));
  // `value` may be dereferenced only after RC_OK, since propGet reports a null pointer as
  // RC_BAD_ARGUMENT.
  if (rc == RC_OK) logNumber(h, "*value", static_cast<uint32_t>(*value));
  return logLeaveFunction(h, rc);
}

// The caller's buffer must really hold PROP_STRING_MAX bytes, as that size is passed on whatever
// the length of the text. The result is logged through logSecureText, unlike the name.
extern "C" __attribute__((visibility("default"))) int32_t kvPropGetStr(const char* name,
                                                                       char value[PROP_STRING_MAX]) {
  void* h = logEnterFunction(kModule, "kvPropGetStr", LOG_CAT_DEFAULT);
  logString(h, "name", name ? name : "(null)");
  logEnterFunctionExecute(h);
  int32_t rc = propGet(name, PROP_TYPE_STR, value, PROP_STRING_MAX);
  if (rc == RC_OK) logSecureText(h, "value", value);
  return logLeaveFunction(h, rc);
}

// Tells whether a setting has been given a value, as opposed to having just its default, which
// yields RC_NOT_FOUND. Type -1 makes it work for integers and strings alike; the value itself is
// wiped and not returned.
int32_t kvPropCheckNoDefault(const char* name) {
  uint8_t buffer[PROP_STRING_MAX];
  int32_t rc = propGet(name, -1, buffer, PROP_STRING_MAX);
  explicit_bzero(buffer, sizeof buffer);
  return rc;
}

// Turns every failure into 0, such as an unknown name or a string setting. The table default still
// applies: "PcscSlots" with nothing configured gives 8, not 0.
int32_t propGetIntOrZero(const char* name) {
  int value = 0;
  return kvPropGetInt(name, &value) == RC_OK ? value : 0;
}

// Gives the number of defined settings, and 0 outside the span between prop_Init and propFinal,
// when there is no lock to take.
int32_t propCount() {
  if (!g_ready) return 0;
  TableGuard guard;
  return g_table.count;
}

// The lock, table and program name are set up only when the module is not ready, but the
// definitions run on each call. A repeated call is harmless because propDefine accepts identical
// definitions.
int32_t prop_Init() {
  void* h = logEnterFunction(kModule, "prop_Init", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(h);
  if (!g_ready) {
    win::InitializeCriticalSection(&g_lock);
    g_table = {nullptr, 0, 0};
    rememberProgram();
    win::addFactsResetHook(&programReset);
    g_ready = true;
  }
  int32_t result = RC_OK;
  for (const Definition& d : kDefinitions) {
    int32_t rc = d.type == PROP_TYPE_INT ? kvPropDefineInt(d.group, d.name, d.mode, d.intDefault)
                                         : kvPropDefineStr(d.group, d.name, d.mode, d.strDefault);
    // One failing definition does not stop the others; the first error is what the caller gets.
    if (rc != RC_OK && result == RC_OK) result = rc;
  }
  return logLeaveFunction(h, result);
}

// Releases the definitions and returns the module to the state before prop_Init, which may then be
// called again. When the module is not ready it does nothing.
void propFinal() {
  if (!g_ready) return;
  {
    TableGuard guard;
    // Only the values are freed during the walk. The items must stay intact for htNext to
    // continue, and htFree disposes of them afterwards.
    for (ToolHashItem* item = htNext(&g_table, nullptr); item; item = htNext(&g_table, item))
      freeDef(static_cast<PropDef*>(item->value));
    htFree(&g_table);
    g_ready = false;
  }
  // The inner block has ended by now, so the guard has left the critical section before it is
  // deleted.
  win::DeleteCriticalSection(&g_lock);
}
