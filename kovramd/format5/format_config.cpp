// The machine values of a format: the factory secrets the tokens carry (default administration key,
// companion administration PIN, clearing PINs, the simulated token's PIN). They live in the machine hive
// only, never in the library; each is read when a format needs it and wiped by the caller after use.
#include <cstring>

#include "format5/format_init.h"
#include "kovra/kvcrypto.h"
#include "platform/registry.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Format";

struct SecretRow {
  const char* name;
  DWORD type;
  int32_t minimum;  // bytes (REG_BINARY) or characters (REG_SZ, without the terminator)
  int32_t maximum;
};
constexpr SecretRow kRows[] = {
    {"DefaultAdminKey", REG_BINARY, 48, 48},
    {"CompanionAdminPin", REG_BINARY, 16, 16},
    {"ClearingPin", REG_SZ, 5, 5},
    {"ClearingPinHid", REG_SZ, 8, 8},
    {"SimDefaultPin", REG_SZ, 1, 256},
};

}  // namespace

const char* formatConfigKey() { return kKey; }

const char* formatConfigName(FormatSecret which) {
  if (which < 0 || which >= static_cast<int32_t>(sizeof kRows / sizeof kRows[0])) return "";
  return kRows[which].name;
}

int32_t formatConfigRead(FormatSecret which, uint8_t out[256], int32_t* length) {
  TokenCall call("formatConfigRead", "JavaAppletToken");
  logText(call.log, "name", formatConfigName(which), static_cast<int32_t>(std::strlen(formatConfigName(which))));
  call.execute();
  if (!out || !length || which < 0 || which >= static_cast<int32_t>(sizeof kRows / sizeof kRows[0]))
    return call.leave(RC_BAD_ARGUMENT);
  *length = 0;
  const SecretRow& row = kRows[which];
  HKEY key = nullptr;
  if (win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    logOutput(call.log, "no format values in the machine hive");
    return call.leave(RC_NOT_FOUND);
  }
  uint8_t value[260];
  DWORD type = 0, size = sizeof value;
  LONG err = win::RegQueryValueExA(key, row.name, nullptr, &type, value, &size);
  win::RegCloseKey(key);
  int32_t rc = RC_NOT_FOUND;
  if (err == ERROR_SUCCESS && type == row.type) {
    int32_t n = static_cast<int32_t>(size);
    // A text comes with its terminator; it ends at the first zero.
    if (type == REG_SZ) n = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(value), size));
    if (n >= row.minimum && n <= row.maximum && n <= 256) {
      std::memcpy(out, value, static_cast<size_t>(n));
      *length = n;
      logSecureBuffer(call.log, "value", out, n);
      rc = 0;
    }
  }
  kvZeroMemory(value, sizeof value);
  if (rc) logOutput(call.log, "format value absent or malformed");
  return call.leave(rc);
}
