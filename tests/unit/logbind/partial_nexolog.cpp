// A logging library that lacks kvLogEnterFunction_PrepareEx: binding it must leave logging off.
#include <cstdint>

// C linkage keeps the names unmangled, so a lookup by plain name can find them, and default
// visibility exports them even when the build hides symbols.
#define PARTIAL_EXPORT extern "C" __attribute__((visibility("default")))

PARTIAL_EXPORT void kvLogEnterFunction_Execute(void*) {}
// Adds 1 so that a call which did reach this library would show: 5 would come back as 6.
PARTIAL_EXPORT int32_t kvLogLeaveFunction_Execute(void*, int32_t result) { return result + 1; }
PARTIAL_EXPORT void kvLogOutput_Execute(void*, const char*) {}
PARTIAL_EXPORT void kvLogBuffer(void*, const char*, uint32_t, const void*, int32_t) {}
PARTIAL_EXPORT void kvLogNumber(void*, const char*, uint32_t, uintptr_t) {}
PARTIAL_EXPORT void kvLogNumber64(void*, const char*, uint32_t, int64_t) {}
PARTIAL_EXPORT void kvLogStruct(void*, const char*, void (*)(void*, const void*), const void*, int32_t) {}
PARTIAL_EXPORT int32_t kvLogEnable(void*, int32_t) { return 1; }
PARTIAL_EXPORT int32_t kvLogLevel(void) { return 0; }
