// The object layer's start (C_Initialize), its owner-checked lock and the module-version log.
#include "pkcs11/main.h"

#include <atomic>
#include <cstring>

#include "pkcs11/ckdefs.h"
#include "pkcs11/handle.h"
#include "pkcs11/policy.h"
#include "pkcs11/token.h"
#include "platform/crash.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tool/log.h"
#include "tool/services.h"

namespace {

// Starts the object layer and provides the lock it runs under. C_Initialize logs the versions,
// takes pkcsLock, waits out a running finalisation, then counts the call; only the call that
// raises g_counter to 1 loads the performance callback and sets up policy, handles and tokens.
// pkcsLock wraps globalLock and records the owning thread, so nested or foreign use is reported.
constexpr const char* kModule = "PKCS11.main";
constexpr int32_t kFinalisationChecks = 10;
constexpr DWORD kWaitMs = 1000;

// Id of the thread inside pkcsLock, 0 when nobody holds it.
std::atomic<uint32_t> pkcsLockThreadId{0};
// Changed under pkcsLock (the test hook aside).
std::atomic<int32_t> g_counter{0};  // negative while a finalisation runs
// Guarded by pkcsLock.
int32_t g_initCount[1] = {0};
int32_t g_serial[1] = {0};
KvjPerfCallback g_perfCallback = nullptr;
void (*g_sleep)(DWORD) = nullptr;

// One value of the version key: logged when present, a string, and at most 260 bytes.
void logVersionValue(void* log, HKEY key, const char* value, const char* name) {
  // One byte more than the size offered to the registry call, leaving room for the terminator
  // added below; registry strings may be stored without one.
  char buffer[MAX_PATH + 1];
  DWORD size = MAX_PATH;
  DWORD type = 0;
  if (win::RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS)
    return;
  if (type != REG_SZ || size > MAX_PATH) return;
  buffer[size] = '\0';
  logString(log, name, buffer);
}

}  // namespace

void pkcsLock() {
  globalLock();
  // Other threads are kept out by globalLock, so a nonzero id means this thread already holds
  // pkcsLock. globalLock itself may be entered again inside, as pkcsHandleTableInit does during
  // C_Initialize.
  if (pkcsLockThreadId.load() != 0) toolAssertFail("PKCS11\\PkcsThread", __LINE__, "pkcsLockThreadId==0");
  pkcsLockThreadId.store(win::GetCurrentThreadId());
}

void pkcsUnlock() {
  if (pkcsLockThreadId.load() != win::GetCurrentThreadId())
    toolAssertFail("PKCS11\\PkcsThread", __LINE__, "pkcsLockThreadId==MPF_CURRENT_THREAD_ID()");
  // Cleared while globalLock is still held; otherwise the next owner could find the old id and
  // report a false nesting.
  pkcsLockThreadId.store(0);
  globalUnlock();
}

KvjPerfCallback getPerformanceCounter() { return g_perfCallback; }

// Index into g_initCount and g_serial, which have one element each; another kind would need larger
// arrays.
int32_t getProviderKind() { return 0; }

void logModuleVersion() {
  void* log = logEnterFunction(kModule, "logModuleVersion", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  int a = 0, b = 0, c = 0, d = 0;
  toolGetModuleVersion(&a, &b, &c, &d);
  char version[64];
  toolFormat(version, sizeof(version), "%d.%d.%d.%d", a, b, c, d);
  logString(log, "moduleVersion", version);
  logOutput(log, "Kovra Version");
  HKEY key = nullptr;
  if (win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                         KEY_READ | toolRegViewFlag(), &key) == ERROR_SUCCESS) {
    logVersionValue(log, key, "ProductName", "productName");
    logVersionValue(log, key, "CurrentVersion", "currentVersion");
    logVersionValue(log, key, "CSDVersion", "csdVersion");
    logNumber(log, "win64", 1);
    logNumber(log, "process64", 1);
    logNumber(log, "rdp", toolIsRemoteSession() ? 1 : 0);
    logOutput(log, "Windows Version");
    win::RegCloseKey(key);
  }
  logLeaveFunction(log, 0);
}

int32_t C_Initialize(void* pInitArgs) {
  win::FaultGuard guard("C_InitializeMD");
  void* log = logEnterFunction(kModule, "C_Initialize", LOG_CAT_TOKEN);
  logPointer(log, "pInitArgs", pInitArgs);
  logEnterFunctionExecute(log);
  logModuleVersion();

  int32_t rc = CKR_OK;
  pkcsLock();
  // Looks at the counter at most ten times with nine waits of 1000 ms between, so a stuck
  // finalisation fails the call after about 9 seconds. Both ways out of the loop hold pkcsLock,
  // which the single unlock at the end relies on.
  for (int32_t checks = 1; g_counter < 0; ++checks) {
    if (checks >= kFinalisationChecks) {
      rc = CKR_CRYPTOKI_NOT_INITIALIZED;
      break;
    }
    // Released during the wait, since the finalising thread needs the lock to change g_counter.
    pkcsUnlock();
    if (g_sleep != nullptr) g_sleep(kWaitMs);
    else win::Sleep(kWaitMs);
    pkcsLock();
  }
  if (rc == CKR_OK) {
    ++toolWaiterCount;
    const int32_t kind = getProviderKind();
    // The serial advances only when the count leaves 0: two calls in a row give count 2 but serial
    // 1.
    if (g_initCount[kind] == 0) {
      ++g_serial[kind];
      logNumber(log, "newSerial", static_cast<uint32_t>(g_serial[kind]));
      logOutput(log, "Serial");
    }
    ++g_initCount[kind];
    // Later calls skip the setup and still return CKR_OK.
    if (++g_counter == 1) {
      toolPinModule();
      HMODULE perf = toolLoadOutsideModuleChecked(TOOL_PERF_COUNTER_FILE, "PerformanceCounter");
      // Without the library the callback stays null and initialisation carries on.
      if (perf != nullptr)
        g_perfCallback = reinterpret_cast<KvjPerfCallback>(
            reinterpret_cast<void*>(win::GetProcAddress(perf, "PerformanceCounter")));
      policyInit();
      pkcsHandleTableInit();
      tokensInitialize();
    }
    --toolWaiterCount;
  }
  pkcsUnlock();
  return logLeaveFunction(log, rc);
}

int32_t pkcsTestCounter() { return g_counter; }
// A negative value makes the next C_Initialize wait as if a finalisation were running.
void pkcsTestSetCounter(int32_t value) { g_counter = value; }
void pkcsTestSetSleep(void (*sleep)(DWORD)) { g_sleep = sleep; }
int32_t pkcsTestInitCount() { return g_initCount[0]; }
int32_t pkcsTestSerial() { return g_serial[0]; }
