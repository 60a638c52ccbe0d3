// Platform services of the library and its failure reports.
#include "tool/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/crash.h"
#include "platform/env.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/win.h"
#include "tool/log.h"
#include "tool/tool.h"

#ifndef KOVRA_VERSION_MAJOR
#define KOVRA_VERSION_MAJOR 0
#define KOVRA_VERSION_MINOR 0
#define KOVRA_VERSION_PATCH 0
#define KOVRA_VERSION_TWEAK 0
#endif

namespace {

constexpr const char* kModule = "Tool_windows";
constexpr const char* kInstallKey = "SOFTWARE\\ORVANTA\\AUTHENTICATION";
constexpr const char* kInstallSubfolders = "/Nexo/x64";
constexpr const char* kLogFolderName = "Kovra.log";

// ---- random ---------------------------------------------------------------------------------
std::atomic<uint32_t> g_randomState{0};

// ---- cached temporary folder ----------------------------------------------------------------
// Readers take the fast path without a lock (also from a fault handler); the folder is computed under
// the mutex and published by the release store of `ready`.
struct TempDirCache {
  std::mutex mutex;
  std::atomic<bool> ready{false};
  char path[MAX_PATH];
};
TempDirCache g_tempDir;

void tempDirReset() {
  std::lock_guard<std::mutex> lock(g_tempDir.mutex);
  g_tempDir.ready.store(false, std::memory_order_release);
}

void copyBounded(char* out, size_t capacity, const char* text) {
  size_t n = strnlen(text, capacity - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

// ---- install folder -------------------------------------------------------------------------
// With `log` false the routine calls nothing of the logging front end (the logging binder uses it).
DWORD installPathCore(char out[TOOL_INSTALL_PATH_CAPACITY], void* h, bool log) {
  out[0] = 0;
  HKEY key = nullptr;
  LONG rv = win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallKey, 0, KEY_READ | toolRegViewFlag(), &key);
  if (rv != ERROR_SUCCESS) {
    if (log) {
      logNumberHex(h, "rv", (uint32_t)rv);
      logOutput(h, "RegOpenKeyEx(HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION) error");
    }
    return (DWORD)rv;
  }
  char value[520 + 1];
  DWORD size = sizeof value - 1;
  DWORD type = REG_NONE;
  rv = win::RegQueryValueExA(key, "Path", nullptr, &type, (BYTE*)value, &size);
  win::RegCloseKey(key);
  if (rv == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rv = ERROR_INVALID_DATA;
  if (rv != ERROR_SUCCESS) {
    if (log) {
      logNumberHex(h, "rv", (uint32_t)rv);
      logOutput(h, "RegQueryValueExW(Path) error");
    }
    return (DWORD)rv;
  }
  value[size < sizeof value ? size : sizeof value - 1] = 0;
  size_t n = std::strlen(value);
  while (n > 1 && value[n - 1] == '/') value[--n] = 0;
  // A relative folder, or one that with the two subfolders does not fit, counts as not installed.
  size_t extra = std::strlen(kInstallSubfolders);
  if (value[0] != '/' || n + extra >= TOOL_INSTALL_PATH_CAPACITY) {
    if (log) {
      logNumberHex(h, "rv", ERROR_INVALID_DATA);
      logOutput(h, "RegQueryValueExW(Path) error");
    }
    return ERROR_INVALID_DATA;
  }
  if (n == 1) n = 0;  // "/" plus "/Nexo/x64"
  std::memcpy(out, value, n);
  std::memcpy(out + n, kInstallSubfolders, extra + 1);
  if (log) logString(h, "path", out);
  return ERROR_SUCCESS;
}

// ---- outside modules ------------------------------------------------------------------------
// A place that gave no module: logged (when logging may be used) and left as the last error.
HMODULE loadFailed(void* h, bool log, const std::string& full, DWORD err, const char* what) {
  if (log) {
    logString(h, "libFullName", full.c_str());
    logNumberHex(h, "rv", err);
    logOutput(h, what);
  }
  win::SetLastError(err);
  return nullptr;
}

HMODULE loadAt(const char* folder, const char* fileName, const char* requiredExport, void* h, bool log) {
  std::string full = std::string(folder) + "/" + fileName;
  HMODULE module = win::LoadLibraryA(full.c_str());
  if (module == nullptr) return loadFailed(h, log, full, win::GetLastError(), "LoadLibraryW error");
  if (requiredExport != nullptr && win::GetProcAddress(module, requiredExport) == nullptr) {
    win::FreeLibrary(module);
    return loadFailed(h, log, full, ERROR_PROC_NOT_FOUND, "GetProcAddress error");
  }
  return module;
}

HMODULE loadOutside(const char* fileName, const char* requiredExport, void* h, bool log) {
  if (fileName == nullptr || fileName[0] == 0 || std::strchr(fileName, '/') != nullptr) {
    win::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD lastError = ERROR_MOD_NOT_FOUND;
  char folder[PATH_MAX];
  if (win::moduleFolderOf((const void*)&loadOutside, folder, sizeof folder)) {
    HMODULE module = loadAt(folder, fileName, requiredExport, h, log);
    if (module != nullptr) return module;
    lastError = win::GetLastError();
  }
  char install[TOOL_INSTALL_PATH_CAPACITY];
  if (installPathCore(install, h, log) == ERROR_SUCCESS) {
    HMODULE module = loadAt(install, fileName, requiredExport, h, log);
    if (module != nullptr) return module;
    lastError = win::GetLastError();
  }
  win::SetLastError(lastError);
  return nullptr;
}

// ---- reports --------------------------------------------------------------------------------
constexpr const char* kAssertText =
    "Core assertion failed.\n\r\nProcess: %d\r\nThread: %d\r\nFile: \"%s\"\r\nLine: %d\r\nExpression:\"%s\"\r\n";
constexpr const char* kExceptionText = "Unexpected exception.\r\n\r\nProcess: %d\r\nThread: %d\r\nFunction: %s\r\n";
constexpr const char* kAssertBox =
    "The application has encountered an unexpected internal error and needs to close.\n\n"
    "We are sorry for the inconvenciece.\n";
constexpr const char* kExceptionBox =
    "An unexpected exception has occurred.\nThe applicaiton needs to close.\n\nWe are sorry for the "
    "inconvenciece.\n";
constexpr const char* kBoxCaption = "Nexo";
constexpr size_t kReportCapacity = 1024;

// Opens one private file in the log folder; -1 when the folder or the file cannot be used.
int openReportFile(const char* name) {
  char folder[MAX_PATH];
  if (!toolCreateLogFolder(folder)) return -1;
  return win::openPrivateFile(folder, name);
}

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    data += done;
    n -= (size_t)done;
  }
}

// Report file, then dump file; the dump is written first, then the text. Files that cannot be made are
// simply missing. Async-signal-safe once the temporary folder is cached.
[[noreturn]] void reportAndExit(const char* text, const win::FaultInfo* info, const char* entryName,
                                const char* boxText) {
  int a, b, c, d;
  toolGetModuleVersion(&a, &b, &c, &d);
  char name[64];
  win::formatSignalSafe(name, sizeof name, "nexo_assert_%d.%d.%d.%d.txt", a, b, c, d);
  int report = openReportFile(name);
  win::formatSignalSafe(name, sizeof name, "nexo_%d.%d.%d.%d.dmp", a, b, c, d);
  int dump = openReportFile(name);
  if (dump >= 0) {
    win::writeDump(dump, info, entryName);
    ::close(dump);
  }
  if (report >= 0) {
    writeAll(report, text, std::strlen(text));
    ::close(report);
  }
  if (toolIsInteractive()) win::MessageBoxA(nullptr, boxText, kBoxCaption, MB_TASKMODAL | MB_ICONERROR);
  _exit(255);
}

}  // namespace

// ---- random ---------------------------------------------------------------------------------

int toolRandom() {
  uint32_t state = g_randomState.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = state * 214013u + 2531011u;
  } while (!g_randomState.compare_exchange_weak(state, next, std::memory_order_relaxed));
  return (int)((next >> 16) & 0x7FFF);
}

// ---- files ----------------------------------------------------------------------------------

void fileClose(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) win::CloseHandle(h);
}

DWORD fileSeek(HANDLE h, int32_t offset) {
  win::SetLastError(ERROR_SUCCESS);
  if (win::SetFilePointer(h, offset, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    DWORD err = win::GetLastError();
    if (err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

int32_t fileRead(HANDLE h, void* buffer, int32_t n) {
  if (n < 0 || (buffer == nullptr && n > 0)) return -1;
  DWORD done = 0;
  if (!win::ReadFile(h, buffer, (DWORD)n, &done, nullptr)) return -1;
  return (int32_t)done;
}

int32_t fileWrite(HANDLE h, const void* buffer, int32_t n) {
  if (n < 0 || (buffer == nullptr && n > 0)) return -1;
  DWORD done = 0;
  if (!win::WriteFile(h, buffer, (DWORD)n, &done, nullptr)) return -1;
  return (int32_t)done;
}

int32_t fileSize(HANDLE h) {
  DWORD high = 0;
  win::SetLastError(ERROR_SUCCESS);
  DWORD low = win::GetFileSize(h, &high);
  if (low == INVALID_FILE_SIZE && win::GetLastError() != ERROR_SUCCESS) return -1;
  if (high != 0 || low > (DWORD)INT32_MAX) return -1;
  return (int32_t)low;
}

DWORD fileTruncate(HANDLE h) { return win::SetEndOfFile(h) ? ERROR_SUCCESS : win::GetLastError(); }

DWORD fileDelete(const char* name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  WCHAR* wide = toolUtf8ToWideAlloc(name);
  if (wide == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rv = win::DeleteFileW(wide) ? ERROR_SUCCESS : win::GetLastError();
  toolFree(wide);
  return rv;
}

DWORD fileLock(HANDLE h) {
  OVERLAPPED at = {};
  return win::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ? ERROR_SUCCESS : win::GetLastError();
}

DWORD fileUnlock(HANDLE h) {
  OVERLAPPED at = {};
  return win::UnlockFileEx(h, 0, 1, 0, &at) ? ERROR_SUCCESS : win::GetLastError();
}

// ---- version and folders --------------------------------------------------------------------

void toolGetModuleVersion(int* a, int* b, int* c, int* d) {
  if (a != nullptr) *a = KOVRA_VERSION_MAJOR;
  if (b != nullptr) *b = KOVRA_VERSION_MINOR;
  if (c != nullptr) *c = KOVRA_VERSION_PATCH;
  if (d != nullptr) *d = KOVRA_VERSION_TWEAK;
}

void toolGetTempDir(char buffer[MAX_PATH]) {
  if (!g_tempDir.ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_tempDir.mutex);
    if (!g_tempDir.ready.load(std::memory_order_relaxed)) {
      win::addFactsResetHook(&tempDirReset);
      if (!win::tempFolder(g_tempDir.path, sizeof g_tempDir.path)) copyBounded(g_tempDir.path, MAX_PATH, "/var/tmp");
      win::ensureSharedFolder(g_tempDir.path);
      g_tempDir.ready.store(true, std::memory_order_release);
    }
  }
  copyBounded(buffer, MAX_PATH, g_tempDir.path);
}

bool toolTempSubfolder(char buffer[MAX_PATH], const char* name) {
  toolGetTempDir(buffer);
  size_t n = std::strlen(buffer);
  size_t extra = std::strlen(name) + 1;
  if (n + extra >= MAX_PATH) return false;
  buffer[n] = '/';
  std::memcpy(buffer + n + 1, name, extra);
  return true;
}

bool toolCreateLogFolder(char buffer[MAX_PATH]) {
  return toolTempSubfolder(buffer, kLogFolderName) && win::ensureSharedFolder(buffer);
}

BOOL toolMakeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return FALSE;
  attributes->nLength = (DWORD)sizeof *attributes;
  attributes->lpSecurityDescriptor = nullptr;
  attributes->bInheritHandle = FALSE;
  return TRUE;
}

// ---- failure reports ------------------------------------------------------------------------

void toolAssertFail(const char* source, int line, const char* expression) {
  char text[kReportCapacity];
  win::formatSignalSafe(text, sizeof text, kAssertText, (int)win::GetCurrentProcessId(),
                        (int)win::GetCurrentThreadId(), source != nullptr ? source : "", line,
                        expression != nullptr ? expression : "");
  reportAndExit(text, nullptr, nullptr, kAssertBox);
}

void toolExceptionFilter(const win::FaultInfo* info, const char* entryName) {
  char text[kReportCapacity];
  DWORD thread = info != nullptr ? info->threadId : win::GetCurrentThreadId();
  win::formatSignalSafe(text, sizeof text, kExceptionText, (int)win::GetCurrentProcessId(), (int)thread,
                        entryName != nullptr ? entryName : "");
  reportAndExit(text, info, entryName, kExceptionBox);
}

void toolInstallFaultHandling() {
  // The filter runs inside a signal handler: make the temporary folder known beforehand.
  char folder[MAX_PATH];
  toolGetTempDir(folder);
  win::setFaultFilter(&toolExceptionFilter);
  win::installFaultHandlers();
}

void toolRestoreFaultHandling() {
  win::restoreFaultHandlers();
  win::setFaultFilter(nullptr);
}

bool toolIsInteractive() {
  if (toolIsProcess("winlogon") || toolIsProcess("logonui")) return false;
  if (toolSessionId() != 0) return true;
  if (toolIsVistaOrLater()) return false;
  const char* station = win::facts().windowStation;
  constexpr char kInteractiveStation[] = "WinSta0";  // fills the 8 bytes a station name may take
  return strnlen(station, sizeof kInteractiveStation) < sizeof kInteractiveStation &&
         std::strcmp(station, kInteractiveStation) == 0;
}

// ---- system and session facts ---------------------------------------------------------------

int toolIsWin64() { return 1; }

DWORD toolRegViewFlag() { return KEY_WOW64_64KEY; }

bool toolIsVistaOrLater() { return win::facts().vistaOrLater; }

bool toolIsWin7OrLater() { return win::facts().win7OrLater; }

DWORD toolSessionId() {
  DWORD id = 0;
  if (win::ProcessIdToSessionId(win::GetCurrentProcessId(), &id)) return id;
  return toolIsRemoteSession() ? 1 : 0;
}

bool toolIsRemoteSession() {
  WORD protocol = 0;
  if (WTS_QuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTSClientProtocolType, &protocol,
                                   sizeof protocol) != ERROR_SUCCESS)
    return false;
  return protocol != 0;
}

DWORD WTS_QuerySessionInformationA(HANDLE server, int32_t infoClass, void* output, DWORD capacity) {
  void* h = logEnterFunction(kModule, "WTS_QuerySessionInformationA", LOG_CAT_DEFAULT);
  logNumber(h, "sessionId", WTS_CURRENT_SESSION);
  logNumber(h, "info", (uint32_t)infoClass);
  logEnterFunctionExecute(h);
  if (output == nullptr) return (DWORD)logLeaveFunction(h, ERROR_INVALID_PARAMETER);
  LPSTR value = nullptr;
  DWORD bytes = 0;
  if (!win::WTSQuerySessionInformationA(server, WTS_CURRENT_SESSION, infoClass, &value, &bytes)) {
    DWORD rv = win::GetLastError();
    logNumberHex(h, "rv", rv);
    logOutput(h, "WTSQuerySessionInformationA error");
    return (DWORD)logLeaveFunction(h, (int32_t)rv);
  }
  DWORD rv = ERROR_SUCCESS;
  if (bytes > capacity) {
    rv = ERROR_INSUFFICIENT_BUFFER;
  } else {
    std::memcpy(output, value, bytes);
  }
  win::WTSFreeMemory(value);
  return (DWORD)logLeaveFunction(h, (int32_t)rv);
}

// ---- install folder and outside modules -----------------------------------------------------

DWORD getNexoInstallPath(char path[TOOL_INSTALL_PATH_CAPACITY]) {
  void* h = logEnterFunction(kModule, "getNexoInstallPath", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(h);
  return (DWORD)logLeaveFunction(h, (int32_t)installPathCore(path, h, true));
}

DWORD getNexoInstallPathQuiet(char path[TOOL_INSTALL_PATH_CAPACITY]) { return installPathCore(path, nullptr, false); }

HMODULE toolLoadOutsideModuleQuiet(const char* fileName, const char* requiredExport) {
  return loadOutside(fileName, requiredExport, nullptr, false);
}

HMODULE toolLoadOutsideModuleChecked(const char* fileName, const char* requiredExport) {
  void* h = logEnterFunction(kModule, "toolLoadOutsideModule", LOG_CAT_DEFAULT);
  logString(h, "libName", fileName);
  logEnterFunctionExecute(h);
  HMODULE module = loadOutside(fileName, requiredExport, h, true);
  DWORD err = module != nullptr ? ERROR_SUCCESS : win::GetLastError();
  logPointer(h, "module", module);
  logLeaveFunction(h, (int32_t)err);
  win::SetLastError(err);
  return module;
}

HMODULE toolLoadOutsideModule(const char* fileName) { return toolLoadOutsideModuleChecked(fileName, nullptr); }

HMODULE toolLoadTokenSimulator() {
  return toolLoadOutsideModuleChecked(TOOL_TOKEN_SIMULATOR_FILE, TOOL_TOKEN_SIMULATOR_EXPORT);
}

void toolAddToPath(const char* folder) {
  if (folder == nullptr) return;
  char canonical[PATH_MAX];
  struct stat st;
  if (::realpath(folder, canonical) == nullptr || ::stat(canonical, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const char* old = win::getEnv("PATH");
  std::string current = old != nullptr ? old : "";
  size_t start = 0;
  while (start <= current.size()) {
    size_t end = current.find(':', start);
    if (end == std::string::npos) end = current.size();
    // Entries are compared cut at 259 characters, without a trailing '/', canonicalised when they exist.
    std::string entry = current.substr(start, std::min<size_t>(end - start, MAX_PATH - 1));
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    char resolved[PATH_MAX];
    if (!entry.empty() && ::realpath(entry.c_str(), resolved) != nullptr) entry = resolved;
    if (entry == canonical) return;
    start = end + 1;
  }
  std::string updated = current.empty() ? std::string(canonical) : std::string(canonical) + ":" + current;
  ::setenv("PATH", updated.c_str(), 1);
}
