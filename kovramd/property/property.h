// Settings table: named settings defined once at process attach, each read from the registry (policies,
// user and machine hives; per-program subkey first; current root before the former one) with a default.
#pragma once
#include <cstdint>

#include "tool/tool.h"

enum : int32_t { PROP_TYPE_INT = 0, PROP_TYPE_STR = 1 };
#define PROP_STRING_MAX 256

// Mode bits of a setting.
enum : int32_t {
  PROP_MODE_TABLE_ONLY = 0x01,    // no registry lookup
  PROP_MODE_RESERVED = 0x02,      // no effect on the lookup
  PROP_MODE_NO_DEFAULT = 0x04,    // found nowhere: RC_NOT_FOUND instead of the default
  PROP_MODE_NO_PROGRAM = 0x08,    // skip the per-program subkeys
  PROP_MODE_MACHINE_ONLY = 0x10,  // the machine hive only (no policies, no user hive)
  PROP_MODE_UNREADABLE = 0x20,    // the setting may not be read
  PROP_MODE_LIMIT = 0x40,
};

// Registry targets of the lookup.
enum : int32_t {
  PROP_TARGET_CURRENT_USER = 0,
  PROP_TARGET_LOCAL_MACHINE = 1,
  PROP_TARGET_POLICIES_CURRENT_USER = 2,
  PROP_TARGET_POLICIES_LOCAL_MACHINE = 3,
  PROP_TARGET_MACHINE_PLAIN = 4,
};

// A value: its length in bytes (4 for an integer; a string with its terminating zero) and the bytes.
struct PropValue {
  int32_t length;
  uint8_t bytes[PROP_STRING_MAX];
};

// One setting, owned by the table.
struct PropDef {
  int32_t mode;
  int32_t type;
  char* group;        // heap copy, "GENERAL" when none was given
  PropValue runtime;  // never set by the library (length 0)
  PropValue def;      // the default
};

// Create the table and its lock, remember the host program's file name and define every setting.
int32_t prop_Init();
// Free every record and the table, and delete the lock.
void propFinal();

int32_t kvPropDefineInt(const char* group, const char* name, int32_t mode, int32_t value);
int32_t kvPropDefineStr(const char* group, const char* name, int32_t mode, const char* value);

// Read a setting: 0; RC_UNDEFINED (not in the table); RC_WRONG_TYPE (the other type); RC_BAD_ARGUMENT
// (null name or output, or a setting that may not be read); RC_NOT_FOUND (found nowhere, no default).
extern "C" int32_t kvPropGetInt(const char* name, int* value);
extern "C" int32_t kvPropGetStr(const char* name, char value[PROP_STRING_MAX]);

// 0 when a value is found (in the registry) for the setting, read with the setting's own type;
// otherwise RC_NOT_FOUND (or RC_UNDEFINED, RC_BAD_ARGUMENT).
int32_t kvPropCheckNoDefault(const char* name);
// The integer, or 0 when it cannot be read (also for names that are not defined).
int32_t propGetIntOrZero(const char* name);

// The number of settings defined (0 before prop_Init and after propFinal).
int32_t propCount();
