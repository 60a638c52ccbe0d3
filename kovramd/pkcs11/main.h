// The object layer's one-time start and its owner-checked lock. Assertion reports of the lock carry the
// source "PKCS11\PkcsThread".
#pragma once
#include <cstdint>

#include "kovra/win32.h"
#include "token/token_context.h"

// Start the object layer: 0, or CKR_CRYPTOKI_NOT_INITIALIZED (0x190) when a finalisation did not end in
// time. The argument is only logged. Kept inside the library (not exported).
int32_t C_Initialize(void* pInitArgs);
void pkcsLock();
void pkcsUnlock();
KvjPerfCallback getPerformanceCounter();
int32_t getProviderKind();
void logModuleVersion();

// ---- test hooks ----
// The object-layer counter (negative while a finalisation runs).
int32_t pkcsTestCounter();
void pkcsTestSetCounter(int32_t value);
// The waits of the start (null: win::Sleep).
void pkcsTestSetSleep(void (*sleep)(DWORD milliseconds));
// Initialisation count and serial of provider kind 0.
int32_t pkcsTestInitCount();
int32_t pkcsTestSerial();
