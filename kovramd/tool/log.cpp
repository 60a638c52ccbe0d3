// Logging front end. The outside logging library is looked for once, on the first logging call of the
// process; the thread that wins the compare-and-exchange of the bind state binds it while the others
// sleep 1 ms at a time. Afterwards the state and the entry points never change and are read without a
// lock. The binder itself never logs: it would wait on its own state -1.
#include "tool/log.h"

#include <atomic>
#include <cstring>

#include "kovra/nexolog.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "tool/services.h"

namespace {

enum : int32_t { BIND_UNBOUND = -2, BIND_BINDING = -1, BIND_ABSENT = 0, BIND_BOUND = 2 };

std::atomic<int32_t> g_bindState{BIND_UNBOUND};

// The ten entry points, in the library's order. kvLogNumber64 is bound and never called.
struct LogEntries {
  NexoLogPrepareExFn prepareEx;
  NexoLogEnterExecuteFn enterExecute;
  NexoLogLeaveExecuteFn leaveExecute;
  NexoLogOutputExecuteFn outputExecute;
  NexoLogBufferFn buffer;
  NexoLogNumberFn number;
  NexoLogNumber64Fn number64;
  NexoLogStructFn structure;
  NexoLogEnableFn enable;
  NexoLogLevelFn level;
};
// Written once by the binder before the release store of the state; read only after an acquire load
// that saw BIND_BOUND.
LogEntries g_entries;

// A looked-up symbol as the entry point type it is documented with.
template <typename T, typename P>
T entryAs(P proc) {
  static_assert(sizeof(T) == sizeof(P));
  T out;
  std::memcpy(&out, &proc, sizeof out);
  return out;
}

template <typename T>
void bindEntry(HMODULE module, const char* name, T& slot) {
  slot = entryAs<T>(win::GetProcAddress(module, name));
}

int32_t logBindNow() {
  HMODULE module = win::GetModuleHandleA(NEXOLOG_FILE_NAME);
  if (module == nullptr) module = toolLoadOutsideModuleQuiet(NEXOLOG_FILE_NAME, nullptr);
  if (module == nullptr) return BIND_ABSENT;
  bindEntry(module, "kvLogEnterFunction_PrepareEx", g_entries.prepareEx);
  bindEntry(module, "kvLogEnterFunction_Execute", g_entries.enterExecute);
  bindEntry(module, "kvLogLeaveFunction_Execute", g_entries.leaveExecute);
  bindEntry(module, "kvLogOutput_Execute", g_entries.outputExecute);
  bindEntry(module, "kvLogBuffer", g_entries.buffer);
  bindEntry(module, "kvLogNumber", g_entries.number);
  bindEntry(module, "kvLogNumber64", g_entries.number64);
  bindEntry(module, "kvLogStruct", g_entries.structure);
  bindEntry(module, "kvLogEnable", g_entries.enable);
  bindEntry(module, "kvLogLevel", g_entries.level);
  // The module stays loaded for the rest of the process, whether or not it is used.
  return g_entries.prepareEx != nullptr ? BIND_BOUND : BIND_ABSENT;
}

// The entry points when logging is on, else null. One read of the state once bound or absent.
inline const LogEntries* logOn() {
  int32_t state = g_bindState.load(std::memory_order_acquire);
  if (state < BIND_ABSENT) state = logBind();
  return state > BIND_ABSENT ? &g_entries : nullptr;
}

int32_t textLength(const char* text) {
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

}  // namespace

int32_t logBind() {
  int32_t state = g_bindState.load(std::memory_order_acquire);
  if (state >= BIND_ABSENT) return state;
  int32_t expected = BIND_UNBOUND;
  if (g_bindState.compare_exchange_strong(expected, BIND_BINDING, std::memory_order_acq_rel)) {
    g_bindState.store(logBindNow(), std::memory_order_release);
  }
  while ((state = g_bindState.load(std::memory_order_acquire)) == BIND_BINDING) win::Sleep(1);
  return state;
}

void* logEnterFunctionEx(int32_t flags, const char* module, const char* function, int32_t category) {
  const LogEntries* e = logOn();
  return e != nullptr ? e->prepareEx(flags, module, function, category) : nullptr;
}

void* logEnterFunction(const char* module, const char* function, int32_t category) {
  return logEnterFunctionEx(0, module, function, category);
}

void* logEnterFunctionPlain(const char* module, const char* function) {
  return logEnterFunctionEx(0, module, function, LOG_CAT_DEFAULT);
}

void logEnterFunctionExecute(void* handle) {
  const LogEntries* e = logOn();
  if (e != nullptr && e->enterExecute != nullptr) e->enterExecute(handle);
}

int32_t logLeaveFunction(void* handle, int32_t result) {
  // What the library answers is not used: no routine's result depends on logging.
  const LogEntries* e = logOn();
  if (e != nullptr && e->leaveExecute != nullptr) (void)e->leaveExecute(handle, result);
  return result;
}

void logOutput(void* handle, const char* text) {
  const LogEntries* e = logOn();
  if (e == nullptr || e->outputExecute == nullptr || e->level == nullptr) return;
  if (e->level() > 0) return;
  e->outputExecute(handle, text);
}

void logBufferTyped(void* handle, const char* name, uint32_t type, const void* data, int32_t length) {
  const LogEntries* e = logOn();
  if (e != nullptr && e->buffer != nullptr) e->buffer(handle, name, type, data, length);
}

void logText(void* handle, const char* name, const char* text, int32_t length) {
  logBufferTyped(handle, name, LOG_BUF_TEXT, text, length);
}

void logString(void* handle, const char* name, const char* text) {
  logBufferTyped(handle, name, LOG_BUF_TEXT, text, textLength(text));
}

void logHexBuffer(void* handle, const char* name, const void* data, int32_t length) {
  logBufferTyped(handle, name, LOG_BUF_HEX, data, length);
}

void logSecureBuffer(void* handle, const char* name, const void* data, int32_t length) {
  logBufferTyped(handle, name, LOG_BUF_SENSITIVE, data, length);
}

void logSecureText(void* handle, const char* name, const char* text) {
  logBufferTyped(handle, name, LOG_BUF_SENSITIVE_TEXT, text, textLength(text));
}

void logWideString(void* handle, const char* name, const WCHAR* text) {
  int32_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0 && n < INT32_MAX) ++n;
  }
  logBufferTyped(handle, name, LOG_BUF_WIDE, text, n);
}

void logNumberTyped(void* handle, const char* name, uint32_t format, uintptr_t value) {
  const LogEntries* e = logOn();
  if (e != nullptr && e->number != nullptr) e->number(handle, name, format, value);
}

void logNumber(void* handle, const char* name, uint32_t value) {
  logNumberTyped(handle, name, LOG_NUM_DEC, (uintptr_t)value);
}

void logNumberHex(void* handle, const char* name, uint32_t value) {
  logNumberTyped(handle, name, LOG_NUM_HEX, (uintptr_t)value);
}

void logPointer(void* handle, const char* name, const void* value) {
  logNumberTyped(handle, name, LOG_NUM_POINTER, (uintptr_t)value);
}

void logStruct(void* handle, const char* name, LogStructFormatter formatter, const void* object, int32_t length) {
  const LogEntries* e = logOn();
  if (e != nullptr && e->structure != nullptr) e->structure(handle, name, formatter, object, length);
}

int32_t logEnable(int32_t on) {
  const LogEntries* e = logOn();
  return e != nullptr && e->enable != nullptr ? e->enable(LOG_CURRENT, on) : 0;
}

int32_t logGetLevel() {
  const LogEntries* e = logOn();
  return e != nullptr && e->level != nullptr ? e->level() : NEXOLOG_LEVEL_OFF;
}
