// Recording double of the logging library: the ten entry points record every call in memory.
#include "nexolog_recorder.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even
// when the build hides symbols.
#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Owns copies of everything a call passed by pointer. The pointers inside event stay null here;
// nexoRecorderGet fills them in its output from the strings and the vector.
struct Stored {
  NexoRecorderEvent event;
  std::string module;
  std::string name;
  std::vector<uint8_t> data;
  bool hasData;
};

// Guards g_events only; the counters and modes below are atomics and are read without it.
std::mutex g_mutex;
std::deque<Stored> g_events;  // a deque keeps the strings of earlier events in place
std::atomic<int32_t> g_bindCount{0};
std::atomic<int32_t> g_leaveOffset{0};
std::atomic<int32_t> g_level{0};
// Handles are plain numbers 0x10 apart, distinct and non-null, and point at no memory.
std::atomic<uintptr_t> g_nextHandle{0x10000};

// Runs when the library is loaded, before any entry is called. The counter has a constant
// initializer, so it is ready by then.
__attribute__((constructor)) void recorderLoad() { g_bindCount.fetch_add(1); }

// Copies all content before returning, so callers may reuse their buffers at once. Null strings
// are stored as empty ones.
void record(int32_t kind, const void* handle, const char* module, const char* name, uint32_t type, int32_t length,
            uint64_t value, int32_t category, const void* data, int32_t dataSize) {
  Stored s{};
  s.event.kind = kind;
  s.event.threadId = (uint32_t)syscall(SYS_gettid);
  s.event.handle = handle;
  s.event.type = type;
  s.event.length = length;
  s.event.value = value;
  s.event.category = category;
  s.module = module != nullptr ? module : "";
  s.name = name != nullptr ? name : "";
  // Null data and a size of zero or less are treated alike: both read back as a null pointer with
  // size 0.
  s.hasData = data != nullptr && dataSize > 0;
  if (s.hasData) s.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + dataSize);
  // Taken only after the copying is done, so events from several threads are ordered by when they
  // reach this lock.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(std::move(s));
}

// Size in bytes of a logged buffer, with the top bit of the type ignored. Types 10 and 101 count
// two-byte units, so length 5 means 10 bytes there and 5 bytes for other types.
int32_t bufferBytes(uint32_t type, int32_t length) {
  if (length <= 0) return 0;
  uint32_t base = type & 0x7FFFFFFFu;
  return (base == 10 || base == 101) ? length * 2 : length;
}

}  // namespace

RECORDER_EXPORT void* kvLogEnterFunction_PrepareEx(int32_t flags, const char* module, const char* function,
                                                   int32_t category) {
  void* handle = (void*)g_nextHandle.fetch_add(0x10);
  // The flags are sign-extended, so -1 is stored as 64 one bits; the leave entry stores its result
  // zero-extended, as 0xFFFFFFFF.
  record(NEXOREC_PREPARE, handle, module, function, 0, 0, (uint64_t)(int64_t)flags, category, nullptr, 0);
  return handle;
}

RECORDER_EXPORT void kvLogEnterFunction_Execute(void* h) {
  record(NEXOREC_EXECUTE, h, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0);
}

RECORDER_EXPORT int32_t kvLogLeaveFunction_Execute(void* h, int32_t result) {
  record(NEXOREC_LEAVE, h, nullptr, nullptr, 0, 0, (uint64_t)(uint32_t)result, 0, nullptr, 0);
  // The event holds the result as given, while the caller gets the shifted one: with offset 1,
  // result 5 is recorded as 5 and returned as 6. A test can tell by this whether the front end
  // passes the return value on.
  return result + g_leaveOffset.load();
}

RECORDER_EXPORT void kvLogOutput_Execute(void* h, const char* text) {
  record(NEXOREC_OUTPUT, h, nullptr, nullptr, 0, 0, 0, 0, text, text != nullptr ? (int32_t)std::strlen(text) : 0);
}

RECORDER_EXPORT void kvLogBuffer(void* h, const char* name, uint32_t type, const void* data, int32_t length) {
  // The top bit of the type marks sensitive content. The data pointer is dropped before record
  // sees it, but the stored type keeps the bit.
  bool sensitive = (type & 0x80000000u) != 0;
  record(NEXOREC_BUFFER, h, nullptr, name, type, length, 0, 0, sensitive ? nullptr : data,
         sensitive ? 0 : bufferBytes(type, length));
}

RECORDER_EXPORT void kvLogNumber(void* h, const char* name, uint32_t format, uintptr_t value) {
  record(NEXOREC_NUMBER, h, nullptr, name, format, 0, (uint64_t)value, 0, nullptr, 0);
}

RECORDER_EXPORT void kvLogNumber64(void* h, const char* name, uint32_t format, int64_t value) {
  record(NEXOREC_NUMBER64, h, nullptr, name, format, 0, (uint64_t)value, 0, nullptr, 0);
}

RECORDER_EXPORT void kvLogStruct(void* h, const char* name, void (*formatter)(void*, const void*), const void* object,
                                 int32_t length) {
  // Recorded before the formatter runs, so whatever the formatter logs follows this event. record
  // has released the mutex by then; holding it across the callback would deadlock on those nested
  // calls.
  record(NEXOREC_STRUCT, h, nullptr, name, 0, length, 0, 0, nullptr, 0);
  if (formatter != nullptr && object != nullptr) formatter(h, object);
}

RECORDER_EXPORT int32_t kvLogEnable(void* h, int32_t on) {
  record(NEXOREC_ENABLE, h, nullptr, nullptr, 0, 0, (uint64_t)(int64_t)on, 0, nullptr, 0);
  return 1;
}

// Answers the level set by the test and adds no event, so polling it does not change the count.
RECORDER_EXPORT int32_t kvLogLevel(void) { return g_level.load(); }

RECORDER_EXPORT int32_t nexoRecorderCount(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return (int32_t)g_events.size();
}

RECORDER_EXPORT int32_t nexoRecorderGet(int32_t index, NexoRecorderEvent* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Checked under the lock, since other threads may be adding events. On 0 the output is left
  // untouched.
  if (out == nullptr || index < 0 || (size_t)index >= g_events.size()) return 0;
  Stored& s = g_events[(size_t)index];
  *out = s.event;
  // These point into the stored event, not to copies, which is why a clear ends their validity.
  out->module = s.module.c_str();
  out->name = s.name.c_str();
  out->data = s.hasData ? s.data.data() : nullptr;
  out->dataSize = s.hasData ? (int32_t)s.data.size() : 0;
  return 1;
}

RECORDER_EXPORT void nexoRecorderClear(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Drops the events only; the bind count, leave offset, level and next handle carry on.
  g_events.clear();
}

RECORDER_EXPORT int32_t nexoRecorderBindCount(void) { return g_bindCount.load(); }

RECORDER_EXPORT void nexoRecorderSetLeaveOffset(int32_t offset) { g_leaveOffset.store(offset); }

RECORDER_EXPORT void nexoRecorderSetLevel(int32_t level) { g_level.store(level); }
