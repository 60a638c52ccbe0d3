// Injectable process and session facts with Linux defaults.
#include "platform/facts.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/win.h"

namespace win {
namespace {
// Answers Windows-style questions about the process and its session from one record, g_facts,
// filled from Linux defaults on first use or replaced by setFacts. The query functions read that
// record through facts(). A replacement is stored under g_lock, and the reset hooks then run so
// that results derived from the old record can be dropped.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Facts g_facts;
bool g_set = false;

constexpr int kMaxHooks = 16;
FactsResetHook g_hooks[kMaxHooks];
int g_hookCount = 0;

// Cuts text that does not fit and always terminates it: with capacity 4, "abcdef" becomes "abc".
// Capacity must be at least 1.
void copyText(char* out, size_t capacity, const char* text) {
  size_t n = strlen(text);
  if (n >= capacity) n = capacity - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

bool nonEmpty(const char* value) { return value != nullptr && *value != '\0'; }
}  // namespace

Facts defaultFacts() {
  Facts f{};
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) != nullptr) {
    copyText(f.processPath, sizeof f.processPath, resolved);
  } else {
    // readlink writes no terminator, so one byte is held back for it; a failure (-1) gives an
    // empty path.
    ssize_t n = readlink("/proc/self/exe", f.processPath, sizeof f.processPath - 1);
    f.processPath[n > 0 ? n : 0] = '\0';
  }
  // DISPLAY=":0" gives 1; a variable that is set but empty counts as unset.
  f.sessionId = (nonEmpty(getEnv("DISPLAY")) || nonEmpty(getEnv("WAYLAND_DISPLAY"))) ? 1 : 0;
  f.vistaOrLater = true;
  f.win7OrLater = true;
  copyText(f.windowStation, sizeof f.windowStation, "WinSta0");
  f.clientName[0] = '\0';
  f.protocolType = 0;
  return f;
}

const Facts& facts() {
  pthread_mutex_lock(&g_lock);
  if (!g_set) {
    // Runs with g_lock held, and the mutex is not recursive, so defaultFacts must never call
    // facts().
    g_facts = defaultFacts();
    g_set = true;
  }
  pthread_mutex_unlock(&g_lock);
  return g_facts;
}

void setFacts(const Facts& newFacts) {
  pthread_mutex_lock(&g_lock);
  g_facts = newFacts;
  // The caller's arrays may be full to the last byte; later strlen calls rely on these
  // terminators.
  g_facts.processPath[sizeof g_facts.processPath - 1] = '\0';
  g_facts.windowStation[sizeof g_facts.windowStation - 1] = '\0';
  g_facts.clientName[sizeof g_facts.clientName - 1] = '\0';
  g_set = true;
  pthread_mutex_unlock(&g_lock);
  // Called after the unlock because a hook may call facts(), which takes the same lock.
  runFactsResetHooks();
}

void resetFacts() { setFacts(defaultFacts()); }

bool addFactsResetHook(FactsResetHook hook) {
  if (hook == nullptr) return false;
  pthread_mutex_lock(&g_lock);
  bool ok = true;
  bool present = false;
  // Duplicates are looked for before the capacity check, so adding a known hook to a full list
  // still returns true.
  for (int i = 0; i < g_hookCount; ++i) present = present || g_hooks[i] == hook;
  if (!present) {
    if (g_hookCount < kMaxHooks) {
      g_hooks[g_hookCount++] = hook;
    } else {
      ok = false;
    }
  }
  pthread_mutex_unlock(&g_lock);
  return ok;
}

void runFactsResetHooks() {
  FactsResetHook hooks[kMaxHooks];
  pthread_mutex_lock(&g_lock);
  const int count = g_hookCount;
  // Hooks run from a copy, without the lock; one added meanwhile waits for the next run.
  memcpy(hooks, g_hooks, sizeof hooks);
  pthread_mutex_unlock(&g_lock);
  for (int i = 0; i < count; ++i) hooks[i]();
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (sessionId == nullptr || processId != static_cast<DWORD>(getpid())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = facts().sessionId;
  return TRUE;
}

BOOL WTSQuerySessionInformationA(HANDLE server, DWORD sessionId, int infoClass, LPSTR* buffer,
                                 DWORD* bytesReturned) {
  if (buffer == nullptr || bytesReturned == nullptr || server != WTS_CURRENT_SERVER_HANDLE ||
      (sessionId != WTS_CURRENT_SESSION && sessionId != facts().sessionId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Facts& f = facts();
  size_t size = 0;
  char* out = nullptr;
  if (infoClass == WTSClientName) {
    // An empty client name still gives a buffer of 1 byte, the terminator.
    size = strlen(f.clientName) + 1;
    out = static_cast<char*>(malloc(size));
    if (out != nullptr) memcpy(out, f.clientName, size);
  } else if (infoClass == WTSClientProtocolType) {
    size = sizeof(WORD);
    out = static_cast<char*>(malloc(size));
    if (out != nullptr) memcpy(out, &f.protocolType, size);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *buffer = out;
  *bytesReturned = static_cast<DWORD>(size);
  return TRUE;
}

void WTSFreeMemory(void* memory) { free(memory); }
}  // namespace win
