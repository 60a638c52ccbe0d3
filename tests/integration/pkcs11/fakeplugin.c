/* A fake token-simulator plug-in for the object layer's start. The variant is chosen at build time:
 *   FAKE_SLOTS=n          init reports n slots
 *   FAKE_INIT_FAILS       init fails
 *   FAKE_NO_INTERFACE     no "getInterface" export
 *   FAKE_NULL_INTERFACE   getInterface returns null
 *   FAKE_NULL_DESCRIPTOR  getInterface returns the address of a null pointer
 * Every entry appends a line to a call log that the test reads through fakePluginCalls() of the
 * driver's module. */
#include <stdio.h>
#include <string.h>

#include "kovra/slotdriver.h"

#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_SLOTS
#define FAKE_SLOTS 2
#endif

static char g_calls[4096];

static void record(const char* format, int a, int b) {
  size_t used = strlen(g_calls);
  if (used + 64 < sizeof g_calls) snprintf(g_calls + used, sizeof g_calls - used, format, a, b);
}

static uint32_t fakeInit(void);
static uint32_t fakeFinal(void) {
  record("final\n", 0, 0);
  return 0;
}
static uint32_t fakeInitSlot(TokenSlot* slot) {
  record("initSlot %d %d\n", slot->slotId, slot->index);
  snprintf(slot->name, sizeof slot->name, "FAKE %d", slot->index);
  return 0;
}
static uint32_t fakeFinalSlot(TokenSlot* slot) {
  record("finalSlot %d %d\n", slot->slotId, slot->index);
  return 0;
}
static uint32_t fakeReleaseSlot(TokenSlot* slot) {
  record("releaseSlot %d %d\n", slot->slotId, slot->index);
  return 0;
}
static uint32_t fakeUnlock(TokenSlot* slot, int32_t disconnect) {
  record("unlock %d %d\n", slot->slotId, disconnect);
  return 0;
}

static SlotDriver g_descriptor = {
    NULL, 0, NULL, "fake", NULL, fakeInit, fakeFinal, fakeInitSlot, fakeFinalSlot, fakeReleaseSlot,
    NULL, NULL, NULL, fakeUnlock, NULL, NULL, NULL,
};

static uint32_t fakeInit(void) {
  record("init\n", 0, 0);
#ifdef FAKE_INIT_FAILS
  return SLOT_RC_BAD_ARGUMENT;
#else
  g_descriptor.slotCount = FAKE_SLOTS;
  return 0;
#endif
}

EXPORT const char NEXO_VERSION_9_0[] = "9.0";

EXPORT const char* fakePluginCalls(void) { return g_calls; }

#ifndef FAKE_NO_INTERFACE
#if defined(FAKE_NULL_DESCRIPTOR)
static SlotDriver* g_pointer = NULL;
#else
static SlotDriver* g_pointer = &g_descriptor;
#endif
EXPORT SlotDriver** getInterface(void) {
  record("getInterface\n", 0, 0);
#if defined(FAKE_NULL_INTERFACE)
  (void)g_pointer;
  return NULL;
#else
  return &g_pointer;
#endif
}
#endif
