#include "applet/pcsc.h"

#include <cstring>

#include "platform/file.h"
#include "platform/winscard.h"
#include "tool/log.h"
#include "tool/tool.h"

static_assert(SLOT_RC_GENERAL == static_cast<uint32_t>(RC_GENERAL) &&
                  SLOT_RC_NOT_SUPPORTED == static_cast<uint32_t>(RC_NOT_SUPPORTED) &&
                  SLOT_RC_BAD_ARGUMENT == static_cast<uint32_t>(RC_BAD_ARGUMENT) &&
                  SLOT_RC_BAD_LENGTH == static_cast<uint32_t>(RC_BAD_LENGTH) &&
                  SLOT_RC_CARD_REMOVED == static_cast<uint32_t>(RC_CARD_REMOVED),
              "slot-driver results are the library's codes");

namespace {
constexpr const char* kModule = "PCSC";
// Largest command the driver sends (a KvjApdu's buffer).
constexpr uint32_t kCommandCapacity = 2050;

uint32_t pcscReserved1(TokenSlot*) { return 0; }
uint32_t pcscReserved2(TokenSlot*) { return 48; }

uint32_t leave(void* log, int32_t result) {
  logLeaveFunction(log, result);
  return static_cast<uint32_t>(result);
}
}  // namespace

SlotDriver pcscSlotDriver = {
    nullptr,        // next
    0,              // slotCount
    nullptr,        // firstSlot
    "pcsc",         // name
    nullptr,        // module
    pcscInit,       pcscFinal, pcscInitSlot, pcscFinalSlot, pcscReleaseSlot, pcscReserved1, pcscUpdateAllSlots,
    pcscLock,       pcscUnlock, pcscAPDU,    pcscReserved2, pcscIoctl,
};

uint32_t pcscInit(void) {
  pcscSlotDriver.slotCount = 1;
  return 0;
}

uint32_t pcscFinal(void) { return 0; }

uint32_t pcscInitSlot(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscInitSlot", LOG_CAT_DEFAULT);
  if (!slot) return leave(log, RC_BAD_ARGUMENT);
  logNumber(log, "slot->index", static_cast<uint32_t>(slot->index));
  slot->lastError = 0;
  slot->readerSlot = 1;
  if (slot->index < 0) {
    slot->slotKind = 32;
    slot->serial = 1;
  } else {
    slot->slotKind = 8;
    slot->serial = -1;
  }
  return leave(log, 0);
}

uint32_t pcscReleaseSlot(TokenSlot* slot) {
  if (!slot) return static_cast<uint32_t>(RC_BAD_ARGUMENT);
  slot->lastError = 0;
  slot->lastActivity = 0;
  slot->releasedAt = static_cast<uint64_t>(toolTickMs());
  return 0;
}

uint32_t pcscFinalSlot(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscFinalSlot", LOG_CAT_DEFAULT);
  if (!slot) return leave(log, RC_BAD_ARGUMENT);
  if (!toolProcessDetaching()) pcscReleaseSlot(slot);
  slot->hCard = 0;
  slot->hContext = 0;
  slot->lastActivity = 0;
  slot->lastError = 0;
  if (slot->file != nullptr && slot->file != INVALID_HANDLE_VALUE) {
    logOutput(log, "Close slot file");
    win::CloseHandle(slot->file);
  }
  slot->file = nullptr;
  return leave(log, 0);
}

uint32_t pcscUpdateAllSlots(void) {
  void* log = logEnterFunction(kModule, "pcscUpdateAllSlots", LOG_CAT_DEFAULT);
  return leave(log, 0);
}

uint32_t pcscLock(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscLock", LOG_CAT_DEFAULT);
  if (slot) {
    logNumber(log, "slot->index", static_cast<uint32_t>(slot->index));
    logText(log, "slot->name", slot->name, toolStrnlen(slot->name, sizeof slot->name));
  }
  return leave(log, 0);
}

uint32_t pcscUnlock(TokenSlot* slot, int32_t disconnect) {
  void* log = logEnterFunction(kModule, "pcscUnlock", LOG_CAT_DEFAULT);
  if (slot) {
    logNumber(log, "slot->index", static_cast<uint32_t>(slot->index));
    logText(log, "slot->name", slot->name, toolStrnlen(slot->name, sizeof slot->name));
  }
  logNumber(log, "disconnect", static_cast<uint32_t>(disconnect));
  return leave(log, 0);
}

uint32_t pcscAPDU(TokenSlot* slot, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                  uint32_t* responseLength) {
  void* log = logEnterFunction(kModule, "pcscAPDU", LOG_CAT_DEFAULT);
  if (!slot || !command || !response || !responseLength || commandLength > kCommandCapacity)
    return leave(log, RC_BAD_ARGUMENT);
  logSecureBuffer(log, "in", command, static_cast<int32_t>(commandLength));
  logNumber(log, "oSize", *responseLength);
  // Command and response share the caller's buffer: send from a copy, wiped afterwards.
  uint8_t copy[kCommandCapacity];
  std::memcpy(copy, command, commandLength);
  const uint32_t capacity = *responseLength;
  DWORD received = capacity;
  LONG rv = win::SCardTransmit(static_cast<SCARDHANDLE>(slot->hCard), SCARD_PCI_T1, copy, commandLength, nullptr,
                               response, &received);
  explicit_bzero(copy, sizeof copy);
  slot->lastActivity = static_cast<uint64_t>(toolTickMs());
  if (rv != SCARD_S_SUCCESS) {
    logNumberHex(log, "rv", static_cast<uint32_t>(rv));
    logOutput(log, "SCardTransmit");
    slot->transport = 0;
    slot->lastError = mapSCardError(rv);
    return leave(log, slot->lastError);
  }
  *responseLength = received;
  logSecureBuffer(log, "out", response, static_cast<int32_t>(received < capacity ? received : capacity));
  return leave(log, 0);
}

uint32_t pcscIoctl(TokenSlot* slot, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                   uint32_t* outLength) {
  void* log = logEnterFunction(kModule, "pcscIoctl", LOG_CAT_DEFAULT);
  if (!slot || !outLength || (inLength && !in)) return leave(log, RC_BAD_ARGUMENT);
  logNumberHex(log, "code", code);
  logHexBuffer(log, "in", in, static_cast<int32_t>(inLength));
  logNumber(log, "oSize", *outLength);
  const uint32_t capacity = *outLength;
  DWORD returned = 0;
  LONG rv = win::SCardControl(static_cast<SCARDHANDLE>(slot->hCard), code, in, inLength, out, capacity, &returned);
  slot->lastActivity = static_cast<uint64_t>(toolTickMs());
  if (rv != SCARD_S_SUCCESS) {
    logNumberHex(log, "rv", static_cast<uint32_t>(rv));
    logOutput(log, "SCardControl");
    return leave(log, mapSCardError(rv));
  }
  if (returned > capacity) return leave(log, RC_BAD_LENGTH);
  *outLength = returned;
  logHexBuffer(log, "out", out, static_cast<int32_t>(returned));
  return leave(log, 0);
}
