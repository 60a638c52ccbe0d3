// Query entries of the recording double of the logging library (build/tests/nexolog-recorder/libNexoLog.so).
// The double exports the library's ten entry points and records every call; tests reach these entries
// with dlsym once the front end has bound the double. Sensitive buffers are recorded as type and length
// only, never their content.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum NexoRecorderKind {
  NEXOREC_PREPARE = 1,  // module, name = function, value = flags, category; handle = the one returned
  NEXOREC_EXECUTE = 2,
  NEXOREC_LEAVE = 3,    // value = result given
  NEXOREC_OUTPUT = 4,   // data = text
  NEXOREC_BUFFER = 5,   // name, type, length, data (absent when sensitive)
  NEXOREC_NUMBER = 6,   // name, type = format, value
  NEXOREC_NUMBER64 = 7,
  NEXOREC_STRUCT = 8,   // name, length
  NEXOREC_ENABLE = 9,   // value = on
};

typedef struct NexoRecorderEvent {
  int32_t kind;
  uint32_t threadId;
  const void* handle;
  const char* module;
  const char* name;
  uint32_t type;
  int32_t length;
  uint64_t value;
  int32_t category;
  const uint8_t* data;  // a copy of the content; null for sensitive buffers
  int32_t dataSize;
} NexoRecorderEvent;

// Number of events recorded; one event (pointers valid until the next clear); 0 when index is out of range.
int32_t nexoRecorderCount(void);
int32_t nexoRecorderGet(int32_t index, NexoRecorderEvent* out);
void nexoRecorderClear(void);
// How many times the double has been loaded into the process.
int32_t nexoRecorderBindCount(void);
// Mode: the leave entry returns result + offset (0 by default).
void nexoRecorderSetLeaveOffset(int32_t offset);
// What kvLogLevel answers (0 by default).
void nexoRecorderSetLevel(int32_t level);

typedef int32_t (*NexoRecorderCountFn)(void);
typedef int32_t (*NexoRecorderGetFn)(int32_t, NexoRecorderEvent*);
typedef void (*NexoRecorderClearFn)(void);
typedef int32_t (*NexoRecorderBindCountFn)(void);
typedef void (*NexoRecorderSetFn)(int32_t);

#ifdef __cplusplus
}
#endif
