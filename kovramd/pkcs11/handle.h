// Object handles: random-looking 28-bit values at or above 255, unique within the process, each with its
// record registered under "PkcsHandle". Assertion reports carry the source "PKCS11\PkcsHandle".
#pragma once
#include <cstdint>

#include "tool/tool.h"

struct PkcsHandle {
  ToolListNode link;
  int32_t kind;    // 2 for object handles
  int32_t handle;
  void* object;    // filled by the caller
};

void pkcsHandleTableInit();
// A new handle with its record; 0 when memory fails.
uint32_t pkcsHandleAllocate();
// The record of a handle, or null (also for 0).
PkcsHandle* pkcsHandleLookup(uint32_t handle);
void pkcsHandleFree(uint32_t handle);
// Live handles.
int32_t pkcsHandleCount();

// ---- test hooks ----
// Replaces the source of candidates (null: handleNew).
void pkcsHandleSetCandidateSource(uint32_t (*source)());
