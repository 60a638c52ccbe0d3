// Logging front end: binds the optional outside logging library by name on first use; every call is a
// no-op (one read of the bind state) when it is absent. No routine's result depends on logging.
#pragma once
#include <cstdint>
#include "kovra/win32.h"

// Log handle of the calling thread's current function record.
#define LOG_CURRENT ((void*)(intptr_t)-1)

// Buffer types of logBufferTyped.
enum : uint32_t {
  LOG_BUF_TEXT = 8,
  LOG_BUF_HEX = 9,
  LOG_BUF_WORDS = 10,
  LOG_BUF_WIDE = 101,
  LOG_BUF_SENSITIVE_TEXT = 0x80000008u,
  LOG_BUF_SENSITIVE = 0x80000009u,
};

// Number formats of logNumberTyped (low 16 bits; high 16 bits name a value-name table).
enum : uint32_t {
  LOG_NUM_DEC = 1,
  LOG_NUM_BOOL = 2,
  LOG_NUM_HEX = 3,
  LOG_NUM_POINTER = 102,
  LOG_NUM_RESULT_HEX = 0x10003,
  LOG_NUM_MECHANISM = 0x20001,
  LOG_NUM_KEY_TYPE = 0x40001,
  LOG_NUM_OBJECT_CLASS = 0x50001,
};

// Categories of logEnterFunction.
enum : int32_t { LOG_CAT_DEFAULT = 0, LOG_CAT_TOKEN = 1, LOG_CAT_CACHE = 8 };

typedef void (*LogStructFormatter)(void* handle, const void* object);

// Bind state: -2 not looked for, -1 binding, 0 absent, 2 bound. Returns the state after binding.
int32_t logBind();

void* logEnterFunctionEx(int32_t flags, const char* module, const char* function, int32_t category);
void* logEnterFunction(const char* module, const char* function, int32_t category);
void* logEnterFunctionPlain(const char* module, const char* function);
void logEnterFunctionExecute(void* handle);
int32_t logLeaveFunction(void* handle, int32_t result);
void logOutput(void* handle, const char* text);
void logBufferTyped(void* handle, const char* name, uint32_t type, const void* data, int32_t length);
void logText(void* handle, const char* name, const char* text, int32_t length);
void logString(void* handle, const char* name, const char* text);
void logHexBuffer(void* handle, const char* name, const void* data, int32_t length);
void logSecureBuffer(void* handle, const char* name, const void* data, int32_t length);
// A NUL-terminated text logged as sensitive text (settings values, PIN texts).
void logSecureText(void* handle, const char* name, const char* text);
void logWideString(void* handle, const char* name, const WCHAR* text);
void logNumberTyped(void* handle, const char* name, uint32_t format, uintptr_t value);
// 32-bit values reach the logging library zero-extended.
void logNumber(void* handle, const char* name, uint32_t value);
void logNumberHex(void* handle, const char* name, uint32_t value);
void logPointer(void* handle, const char* name, const void* value);
void logStruct(void* handle, const char* name, LogStructFormatter formatter, const void* object, int32_t length);
int32_t logEnable(int32_t on);
int32_t logGetLevel();
