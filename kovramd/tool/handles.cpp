// Registry of named objects by 32-bit handle: one table keyed "<category>_<handle as 8 hex digits>".
#include "platform/sync.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {
// Finds objects by category and handle in one table shared by all threads, with each entry read or
// changed under RegistryGuard. handleRegistryInit has to run before anything else, and
// handleRegistryFinal after the last use, since it deletes the lock. The table holds bare
// pointers: removing an entry or freeing the table does not free the object.
win::CRITICAL_SECTION g_registryLock;
bool g_registryReady = false;
ToolHashTable g_registry = {nullptr, 0, 0};
uint16_t g_handleCounter = 0;

void handleKey(char key[260], const char* category, uint32_t handle) {
  toolFormat(key, 260, "%s_%08lx", category, static_cast<unsigned long>(handle));
}

struct RegistryGuard {
  RegistryGuard() { win::EnterCriticalSection(&g_registryLock); }
  ~RegistryGuard() { win::LeaveCriticalSection(&g_registryLock); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
};
}  // namespace

void handleRegistryInit() {
  if (g_registryReady) return;
  win::InitializeCriticalSection(&g_registryLock);
  g_registry = {nullptr, 0, 0};
  g_registryReady = true;
}

void handleRegistryFinal() {
  if (!g_registryReady) return;
  g_registryReady = false;
  htFree(&g_registry);
  win::DeleteCriticalSection(&g_registryLock);
}

int32_t handleRegister(const char* category, uint32_t handle, void* object) {
  if (!category) return RC_BAD_ARGUMENT;
  char key[260];
  handleKey(key, category, handle);
  RegistryGuard guard;
  // A pair already registered gives RC_EXISTS and keeps its old object.
  return htPut(&g_registry, key, object);
}

void handleUnregister(const char* category, uint32_t handle) {
  if (!category) return;
  char key[260];
  handleKey(key, category, handle);
  RegistryGuard guard;
  htRemove(&g_registry, key);
}

void* handleLookup(const char* category, uint32_t handle) {
  if (!category) return nullptr;
  char key[260];
  handleKey(key, category, handle);
  RegistryGuard guard;
  return htGet(&g_registry, key);
}

uint32_t handleNew() {
  RegistryGuard guard;
  char key[260];
  for (;;) {
    ++g_handleCounter;
    // The random number's low 16 bits become the upper half: 0x0012 with counter 5 gives
    // 0x00120005.
    uint32_t candidate = (static_cast<uint32_t>(toolRandom()) << 16) | g_handleCounter;
    if (candidate < 255) continue;
    handleKey(key, "PkcsHandle", candidate);
    // Only the "PkcsHandle" category is checked, and nothing is stored; that takes a separate
    // handleRegister.
    if (!htGet(&g_registry, key)) return candidate;
  }
}
