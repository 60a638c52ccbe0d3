/*
 * ABI of the outside logging library (libNexoLog.so) that KovraMD binds by name on first use.
 * Plain C. Every entry accepts a null handle; the handle value -1 is the calling thread's current
 * function record.
 */
#ifndef KOVRA_NEXOLOG_H
#define KOVRA_NEXOLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File name of the library, looked for beside KovraMD and in the install folder. */
#define NEXOLOG_FILE_NAME "libNexoLog.so"

/* kvLogLevel when logging is off. */
#define NEXOLOG_LEVEL_OFF 0x7FFFFFFF

/* Buffer content marked sensitive: never written, only its length. */
#define NEXOLOG_SENSITIVE 0x80000000u

/* Machine key and value that switch the library on (REG_DWORD, the level). */
#define NEXOLOG_REG_KEY "SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Log"
#define NEXOLOG_REG_LEVEL "Level"

typedef void (*NexoLogFormatter)(void* h, const void* object);

/* Pushes a new record for one call on the thread's stack; null when logging is off. flags 0, or -1 for
 * the persistent cache file layer; category 0 default, 1 token layers, 8 caches. */
void* kvLogEnterFunction_PrepareEx(int32_t flags, const char* module, const char* function, int32_t category);
/* Emits the prepared entry with the arguments logged so far. */
void kvLogEnterFunction_Execute(void* h);
/* Emits the exit of a record, pops the thread's stack down to it and returns result. */
int32_t kvLogLeaveFunction_Execute(void* h, int32_t result);
/* A free-text event; written only at level 0 or below. */
void kvLogOutput_Execute(void* h, const char* text);
/* A named buffer: type 8 text, 9 hex, 10 16-bit values, 101 wide text (length in elements); with bit
 * 0x80000000 its content is hidden. */
void kvLogBuffer(void* h, const char* name, uint32_t type, const void* data, int32_t length);
/* A named number: format low 16 bits 1 decimal, 2 boolean, 3 hex (the low 32 bits), 102 pointer; high
 * 16 bits name a value-name table. 32-bit values arrive zero-extended. */
void kvLogNumber(void* h, const char* name, uint32_t format, uintptr_t value);
void kvLogNumber64(void* h, const char* name, uint32_t format, int64_t value);
/* A structure: the library calls formatter(h, object), which logs its fields. */
void kvLogStruct(void* h, const char* name, NexoLogFormatter formatter, const void* object, int32_t length);
/* Switches logging of the calling thread off (0) or on; returns the previous state. */
int32_t kvLogEnable(void* h, int32_t on);
/* The configured level, or NEXOLOG_LEVEL_OFF. */
int32_t kvLogLevel(void);

typedef void* (*NexoLogPrepareExFn)(int32_t, const char*, const char*, int32_t);
typedef void (*NexoLogEnterExecuteFn)(void*);
typedef int32_t (*NexoLogLeaveExecuteFn)(void*, int32_t);
typedef void (*NexoLogOutputExecuteFn)(void*, const char*);
typedef void (*NexoLogBufferFn)(void*, const char*, uint32_t, const void*, int32_t);
typedef void (*NexoLogNumberFn)(void*, const char*, uint32_t, uintptr_t);
typedef void (*NexoLogNumber64Fn)(void*, const char*, uint32_t, int64_t);
typedef void (*NexoLogStructFn)(void*, const char*, NexoLogFormatter, const void*, int32_t);
typedef int32_t (*NexoLogEnableFn)(void*, int32_t);
typedef int32_t (*NexoLogLevelFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_NEXOLOG_H */
