/* A stand-in of the outside performance counter: it counts the reports it gets. */
#include <stdint.h>

/* Exports the entry that the start test looks up by name, and a getter for how often it was
   called; the arguments are dropped and the count is a plain static without a lock. */
#define EXPORT __attribute__((visibility("default")))

static int g_reports;

EXPORT void PerformanceCounter(uint32_t kind, uint32_t mechanism, uint32_t keyType, uint32_t bits,
                               uint64_t durationMs, int32_t source, const uint16_t* appletVersion,
                               const uint16_t* osRelease, int32_t notReaderSlot, int32_t secureMessaging) {
  (void)kind, (void)mechanism, (void)keyType, (void)bits, (void)durationMs, (void)source, (void)appletVersion,
      (void)osRelease, (void)notReaderSlot, (void)secureMessaging;
  ++g_reports;
}

EXPORT int perfCounterReports(void) { return g_reports; }
