/*
 * Slot-driver interface: the descriptor a slot driver hands to KovraMD and the per-slot record that KovraMD
 * passes to each of its entries. Shared by the built-in PC/SC driver and the token-simulator plug-in, so the
 * layout is fixed (checked below for 64-bit targets). Plain C so that any plug-in can include it.
 */
#ifndef KOVRA_SLOTDRIVER_H
#define KOVRA_SLOTDRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "kovra/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TokenSlot TokenSlot;
typedef struct SlotDriver SlotDriver;

/* One slot of a driver (the `slot` member of a token's context). */
struct TokenSlot {
  int32_t slotId;        /* id of the owning token; -1 for tokens made without a driver */
  int32_t index;         /* the slot's number within its driver */
  TokenSlot* nextSlot;   /* the driver's next slot */
  uint64_t lastActivity; /* monotonic ms of the last APDU or control exchange */
  uint32_t transport;    /* transport word: cleared when a transmission fails */
  int32_t serial;        /* slot serial */
  int32_t readerSlot;    /* 1 for a slot of a real reader: it may be asked for the reader's product data */
  char name[260];        /* reader name */
  uint8_t atr[36];       /* the token's own ATR (simulator) */
  int32_t atrLength;
  HANDLE file;           /* a file handle of the slot, closed by finalSlot when set */
  int32_t slotKind;      /* slot-kind word: 8, or 32 for a negative index */
  uint64_t hContext;     /* PC/SC context */
  uint64_t hCard;        /* PC/SC card handle used by every exchange */
  int32_t inCall;        /* 1 during an interface call */
  uint64_t releasedAt;   /* monotonic ms of the last release */
  int32_t lastError;     /* the last transport failure, as an internal code */
};

/*
 * A slot driver. Every entry returns 0 or a failure code (an internal code of the library, 0xFFFFxxxx).
 * Buffers: `apdu` must accept a response buffer that overlaps the command; capacities are passed in
 * *responseLength / *outLength and replaced by the received length.
 */
struct SlotDriver {
  SlotDriver* next;     /* next registered driver (set at registration) */
  int32_t slotCount;    /* number of slots, set by init */
  TokenSlot* firstSlot; /* the driver's first slot (set at registration) */
  const char* name;     /* "pcsc" for the built-in driver */
  HMODULE module;       /* the plug-in's module, null for the built-in driver */
  uint32_t (*init)(void);
  uint32_t (*final)(void);
  uint32_t (*initSlot)(TokenSlot* slot);
  uint32_t (*finalSlot)(TokenSlot* slot);
  uint32_t (*releaseSlot)(TokenSlot* slot);
  uint32_t (*reserved1)(TokenSlot* slot); /* never called by the library */
  uint32_t (*updateAllSlots)(void);       /* never called by the library */
  uint32_t (*lock)(TokenSlot* slot);      /* never called by the library */
  uint32_t (*unlock)(TokenSlot* slot, int32_t disconnect);
  uint32_t (*apdu)(TokenSlot* slot, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                   uint32_t* responseLength);
  uint32_t (*reserved2)(TokenSlot* slot); /* never called by the library */
  uint32_t (*ioctl)(TokenSlot* slot, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                    uint32_t* outLength);
};

/* Results a slot driver gives besides 0 (the library's internal codes of the same meaning). */
#define SLOT_RC_GENERAL 0xFFFF0001u
#define SLOT_RC_NOT_SUPPORTED 0xFFFF0003u
#define SLOT_RC_BAD_ARGUMENT 0xFFFF0004u
#define SLOT_RC_BAD_LENGTH 0xFFFF0006u
#define SLOT_RC_CARD_REMOVED 0xFFFF0014u

/* Reader escape answered by the token's own reader driver (the simulator's drivers). */
#define SLOT_IOCTL_READER_ESCAPE 0x9C41264Cu

/* Exports of the token-simulator plug-in. */
#define SLOT_SIM_VERSION_EXPORT "NEXO_VERSION_9_0"
#define SLOT_SIM_INTERFACE_EXPORT "getInterface"
/* getInterface: the address of a static pointer to the plug-in's static descriptor. */
typedef SlotDriver** (*SlotSimGetInterface)(void);
/* What the plug-in exports (looked up by name; declared here for the plug-in itself). */
extern const char NEXO_VERSION_9_0[];
SlotDriver** getInterface(void);

/* The fixed ATR that the simulator's virtual card presents on its virtual reader. */
#define SIM_VIRTUAL_ATR_LENGTH 15
static const uint8_t kSimVirtualAtr[SIM_VIRTUAL_ATR_LENGTH] = {0x3B, 0xD6, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D,
                                                               0x5A, 0x55, 0x4C, 0x20, 0x56, 0x52, 0x9A};

#ifdef __cplusplus
#define KOVRA_SLOT_ASSERT(cond, text) static_assert(cond, text)
#else
#define KOVRA_SLOT_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KOVRA_SLOT_ASSERT(sizeof(SlotDriver) == 136, "SlotDriver layout");
KOVRA_SLOT_ASSERT(offsetof(SlotDriver, firstSlot) == 16, "SlotDriver.firstSlot");
KOVRA_SLOT_ASSERT(offsetof(SlotDriver, init) == 40, "SlotDriver.init");
KOVRA_SLOT_ASSERT(offsetof(SlotDriver, apdu) == 112, "SlotDriver.apdu");
KOVRA_SLOT_ASSERT(offsetof(SlotDriver, ioctl) == 128, "SlotDriver.ioctl");
KOVRA_SLOT_ASSERT(sizeof(TokenSlot) == 392, "TokenSlot layout");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, name) == 36, "TokenSlot.name");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, atr) == 296, "TokenSlot.atr");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, atrLength) == 332, "TokenSlot.atrLength");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, file) == 336, "TokenSlot.file");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, slotKind) == 344, "TokenSlot.slotKind");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, hContext) == 352, "TokenSlot.hContext");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, hCard) == 360, "TokenSlot.hCard");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, inCall) == 368, "TokenSlot.inCall");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, releasedAt) == 376, "TokenSlot.releasedAt");
KOVRA_SLOT_ASSERT(offsetof(TokenSlot, lastError) == 384, "TokenSlot.lastError");
#endif

#undef KOVRA_SLOT_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_SLOTDRIVER_H */
