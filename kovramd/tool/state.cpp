// Library-wide state: module handle, attach and detach flags, the global lock, the per-thread record and
// the pinning of the library in its process.
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "platform/module.h"
#include "platform/sync.h"
#include "tool/tool.h"

namespace {
// Keeps the process-wide flags, one lock shared by the whole library and a lazily made record for
// each thread, held in a pthread key. threadKeyInit has to succeed before records can exist; until
// then the accessors return null. pkcsThreadData makes the caller's record on first use and the
// setters write through it. The record is released by threadDetach or, when the thread exits with
// its slot still filled, by the key's destructor.
HMODULE g_module = nullptr;
std::atomic<bool> g_notYetAttached{true};
std::atomic<bool> g_processDetaching{false};
std::atomic<bool> g_cancelAtDetach{false};
std::atomic<bool> g_pinned{false};

win::CRITICAL_SECTION g_globalLock;
bool g_globalLockReady = false;

pthread_key_t g_threadKey;
std::atomic<bool> g_threadKeyReady{false};

// Thread detach: glibc has already cleared the slot and hands the record over as the argument.
void threadRecordDestructor(void* arg) { threadRecordRelease(static_cast<ThreadRecord*>(arg)); }
}  // namespace

std::atomic<int32_t> toolWaiterCount{0};

void toolSetModuleHandle(HMODULE module) { g_module = module; }
HMODULE toolModuleHandle() { return g_module; }
bool toolProcessDetaching() { return g_processDetaching.load(); }
void toolSetProcessDetaching() { g_processDetaching.store(true); }
bool toolNotYetAttached() { return g_notYetAttached.load(); }
void toolSetNotYetAttached(bool on) { g_notYetAttached.store(on); }
bool toolCancelAtDetach() { return g_cancelAtDetach.load(); }
void toolSetCancelAtDetach(bool on) { g_cancelAtDetach.store(on); }

void toolPinModule() {
  bool expected = false;
  // The exchange lets one caller through even when several arrive together. The flag is set before
  // the pin call, so it records the attempt, not its result.
  if (!g_pinned.compare_exchange_strong(expected, true)) return;
  // Named by an address inside the library; the library stays loaded until the process ends.
  HMODULE self = nullptr;
  (void)win::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCSTR>(&toolPinModule), &self);
}

// ---- global lock --------------------------------------------------------------------------------
void globalLockInit() {
  // The ready flag is a plain bool, so init and final must not run at the same time as each other
  // or while another thread uses the lock.
  if (g_globalLockReady) return;
  win::InitializeCriticalSection(&g_globalLock);
  g_globalLockReady = true;
}

void globalLockFinal() {
  if (!g_globalLockReady) return;
  g_globalLockReady = false;
  win::DeleteCriticalSection(&g_globalLock);
}

void globalLock() { win::EnterCriticalSection(&g_globalLock); }
void globalUnlock() { win::LeaveCriticalSection(&g_globalLock); }

// ---- thread record ------------------------------------------------------------------------------
int32_t threadKeyInit() {
  if (g_threadKeyReady.load()) return RC_OK;
  if (pthread_key_create(&g_threadKey, threadRecordDestructor) != 0) return RC_NO_MEMORY;
  g_threadKeyReady.store(true);
  return RC_OK;
}

void threadKeyFinal() {
  if (!g_threadKeyReady.load()) return;
  // Must come before the flag is cleared, because threadDetach returns early once the key is not
  // ready. pthread_key_delete runs no destructors, so the caller's record has to be released here.
  threadDetach();
  g_threadKeyReady.store(false);
  pthread_key_delete(g_threadKey);
}

void threadDetach() {
  if (!g_threadKeyReady.load()) return;
  auto* record = static_cast<ThreadRecord*>(pthread_getspecific(g_threadKey));
  if (!record) return;
  // Emptying the slot first keeps the key's destructor from releasing the same record again when
  // the thread exits.
  pthread_setspecific(g_threadKey, nullptr);
  threadRecordRelease(record);
}

void threadRecordRelease(ThreadRecord* record) {
  if (!record) return;
  // The wait record would otherwise keep a pointer to freed memory. The waiter count drops only
  // for a thread that was linked.
  if (record->waitLink) {
    // The wait record begins with its back link to the waiting thread's record.
    static_cast<ToolWaitRecord*>(record->waitLink)->thread = nullptr;
    record->waitLink = nullptr;
    toolWaiterCount.fetch_sub(1);
  }
  if (record->overrides) {
    htFree(record->overrides);
    toolFree(record->overrides);
    record->overrides = nullptr;
  }
  toolFree(record);
}

ThreadRecord* pkcsThreadDataPeek() {
  if (!g_threadKeyReady.load()) return nullptr;
  return static_cast<ThreadRecord*>(pthread_getspecific(g_threadKey));
}

ThreadRecord* pkcsThreadData() {
  if (!g_threadKeyReady.load()) return nullptr;
  auto* record = static_cast<ThreadRecord*>(pthread_getspecific(g_threadKey));
  if (record) return record;
  record = static_cast<ThreadRecord*>(toolAlloc(sizeof(ThreadRecord)));
  if (!record) return nullptr;
  // Zeroing leaves waitLink and overrides null, which threadRecordRelease reads as nothing to
  // undo.
  std::memset(record, 0, sizeof(*record));
  record->threadId = win::GetCurrentThreadId();
  // Without a slot no later call could find the record, so it is freed at once and the caller sees
  // null.
  if (pthread_setspecific(g_threadKey, record) != 0) {
    toolFree(record);
    return nullptr;
  }
  return record;
}

// Null means that no record could be had and the value was not stored. An unknown kind stores
// nothing but still returns the record, creating it if needed.
ThreadRecord* threadSetLastError(int32_t kind, int32_t value) {
  ThreadRecord* record = pkcsThreadData();
  if (!record) return nullptr;
  switch (kind) {
    case ERR_KIND_STATUS: record->lastStatus = value; break;
    case ERR_KIND_SYSTEM: record->lastSystemError = value; break;
    case ERR_KIND_STATUS_WORD: record->lastStatusWord = value; break;
    case ERR_KIND_PIN_QUALITY: record->pinQualityFlags = value; break;
    default: break;
  }
  return record;
}

ThreadRecord* threadSetStatus(int32_t value) { return threadSetLastError(ERR_KIND_STATUS, value); }
ThreadRecord* threadSetPinQuality(int32_t flags) { return threadSetLastError(ERR_KIND_PIN_QUALITY, flags); }
