/*
 * Drives a card slot over PC/SC through a table of routines. The table pcscSlotDriver points to
 * the functions below, which keep their state in the slot they are given. Commands go through
 * pcscAPDU and control codes through pcscIoctl; both use the card handle stored in hCard, stamp
 * lastActivity and turn a PC/SC failure into a library code. The lock, unlock and update routines
 * log and report success. Apart from the two reserved entries, a routine opens a log scope, logs
 * its arguments, marks the start of execution and ends through leave.
 */
#include "applet/pcsc.h"

#include <cstring>

#include "platform/file.h"
#include "platform/winscard.h"
#include "tool/log.h"
#include "tool/tool.h"

// The routines below return RC_ values where the driver table expects slot-driver results, so the
// build must stop if the two sets of codes drift apart.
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

// Fixed answers for two table entries; they do not read the slot, so a null one is accepted.
uint32_t pcscReserved1(TokenSlot*) { return 0; }
uint32_t pcscReserved2(TokenSlot*) { return 48; }

// Closes the log scope and hands the result back in the unsigned type of the driver table, the
// same form the static_assert above compares.
uint32_t leave(void* log, int32_t result) { return static_cast<uint32_t>(logLeaveFunction(log, result)); }

// The slot's index and reader name, as every slot routine logs them.
void logSlot(void* log, const TokenSlot* slot) {
  logNumber(log, "slot->index", static_cast<uint32_t>(slot->index));
  // The length is bounded by the array, so a name that fills it without a terminator is not read
  // past its end.
  logText(log, "slot->name", slot->name, toolStrnlen(slot->name, sizeof slot->name));
}
}  // namespace

// The initialisers are positional and must follow the field order of SlotDriver. Swapping two
// routines of the same signature, such as pcscFinalSlot and pcscReleaseSlot, would still compile.
SlotDriver pcscSlotDriver = {
    nullptr,        // next
    0,              // slotCount
    nullptr,        // firstSlot
    "pcsc",         // name
    nullptr,        // module
    pcscInit,       pcscFinal, pcscInitSlot, pcscFinalSlot, pcscReleaseSlot, pcscReserved1, pcscUpdateAllSlots,
    pcscLock,       pcscUnlock, pcscAPDU,    pcscReserved2, pcscIoctl,
};

// Raises slotCount from its static 0 to 1; until this has run the table reports no slot.
uint32_t pcscInit(void) {
  void* log = logEnterFunction(kModule, "pcscInit", LOG_CAT_TOKEN);
  logEnterFunctionExecute(log);
  pcscSlotDriver.slotCount = 1;
  return leave(log, 0);
}

uint32_t pcscFinal(void) {
  void* log = logEnterFunction(kModule, "pcscFinal", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  return leave(log, 0);
}

uint32_t pcscInitSlot(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscInitSlot", LOG_CAT_TOKEN);
  if (slot) logNumber(log, "slot->index", static_cast<uint32_t>(slot->index));
  logEnterFunctionExecute(log);
  if (!slot) return leave(log, RC_BAD_ARGUMENT);
  slot->lastError = 0;
  slot->readerSlot = 1;
  // The sign of the index picks the values: index -1 gives slotKind 32 and serial 1, index 0 gives
  // slotKind 8 and serial -1.
  if (slot->index < 0) {
    slot->slotKind = 32;
    slot->serial = 1;
  } else {
    slot->slotKind = 8;
    slot->serial = -1;
  }
  return leave(log, 0);
}

// Resets the error and activity marks and stamps the release time; the handles and the slot file
// stay as they are.
uint32_t pcscReleaseSlot(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscReleaseSlot", LOG_CAT_DEFAULT);
  if (slot) logSlot(log, slot);
  logEnterFunctionExecute(log);
  if (!slot) return leave(log, RC_BAD_ARGUMENT);
  slot->lastError = 0;
  slot->lastActivity = 0;
  slot->releasedAt = static_cast<uint64_t>(toolTickMs());
  return leave(log, 0);
}

uint32_t pcscFinalSlot(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscFinalSlot", LOG_CAT_DEFAULT);
  if (slot) logSlot(log, slot);
  logEnterFunctionExecute(log);
  if (!slot) return leave(log, RC_BAD_ARGUMENT);
  // The release step is left out while the process is detaching; the fields below are cleared in
  // both cases.
  if (!toolProcessDetaching()) pcscReleaseSlot(slot);
  slot->hCard = 0;
  slot->hContext = 0;
  slot->lastActivity = 0;
  slot->lastError = 0;
  // Null and INVALID_HANDLE_VALUE both mean that no file is open. The field is nulled afterwards,
  // so a second call does not close the handle twice.
  if (slot->file != nullptr && slot->file != INVALID_HANDLE_VALUE) {
    logOutput(log, "Close slot file");
    win::CloseHandle(slot->file);
  }
  slot->file = nullptr;
  return leave(log, 0);
}

uint32_t pcscUpdateAllSlots(void) {
  void* log = logEnterFunction(kModule, "pcscUpdateAllSlots", LOG_CAT_TOKEN);
  logEnterFunctionExecute(log);
  return leave(log, 0);
}

uint32_t pcscLock(TokenSlot* slot) {
  void* log = logEnterFunction(kModule, "pcscLock", LOG_CAT_DEFAULT);
  if (slot) logSlot(log, slot);
  logEnterFunctionExecute(log);
  return leave(log, 0);
}

uint32_t pcscUnlock(TokenSlot* slot, int32_t disconnect) {
  void* log = logEnterFunction(kModule, "pcscUnlock", LOG_CAT_DEFAULT);
  if (slot) logSlot(log, slot);
  logNumber(log, "disconnect", static_cast<uint32_t>(disconnect));
  logEnterFunctionExecute(log);
  return leave(log, 0);
}

uint32_t pcscAPDU(TokenSlot* slot, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                  uint32_t* responseLength) {
  void* log = logEnterFunction(kModule, "pcscAPDU", LOG_CAT_DEFAULT);
  // Worked out before the logging, which already reads the command and *responseLength.
  const bool valid = slot && command && response && responseLength && commandLength <= kCommandCapacity;
  if (valid) {
    logSecureBuffer(log, "in", command, static_cast<int32_t>(commandLength));
    logNumber(log, "oSize", *responseLength);
  }
  logEnterFunctionExecute(log);
  if (!valid) return leave(log, RC_BAD_ARGUMENT);
  // Command and response share the caller's buffer: send from a copy, wiped afterwards.
  uint8_t copy[kCommandCapacity];
  std::memcpy(copy, command, commandLength);
  // The size the caller offered is kept, because received is overwritten by the call and the log
  // of the response must stay within the buffer.
  const uint32_t capacity = *responseLength;
  DWORD received = capacity;
  LONG rv = win::SCardTransmit(static_cast<SCARDHANDLE>(slot->hCard), SCARD_PCI_T1, copy, commandLength, nullptr,
                               response, &received);
  // Wiped before the result is looked at, so the failure path does not leave the command on the
  // stack either.
  explicit_bzero(copy, sizeof copy);
  slot->lastActivity = static_cast<uint64_t>(toolTickMs());
  if (rv != SCARD_S_SUCCESS) {
    logNumberHex(log, "rv", static_cast<uint32_t>(rv));
    logOutput(log, "SCardTransmit");
    // On failure *responseLength keeps the caller's value; only the slot's transport and lastError
    // change.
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
  // A null buffer is accepted only together with a length of 0, in either direction.
  const bool valid = slot && outLength && (inLength == 0 || in) && (*outLength == 0 || out);
  logNumberHex(log, "code", code);
  if (valid) {
    logHexBuffer(log, "in", in, static_cast<int32_t>(inLength));
    logNumber(log, "oSize", *outLength);
  }
  logEnterFunctionExecute(log);
  if (!valid) return leave(log, RC_BAD_ARGUMENT);
  const uint32_t capacity = *outLength;
  DWORD returned = 0;
  LONG rv = win::SCardControl(static_cast<SCARDHANDLE>(slot->hCard), code, in, inLength, out, capacity, &returned);
  slot->lastActivity = static_cast<uint64_t>(toolTickMs());
  if (rv != SCARD_S_SUCCESS) {
    logNumberHex(log, "rv", static_cast<uint32_t>(rv));
    logOutput(log, "SCardControl");
    return leave(log, mapSCardError(rv));
  }
  // A count above the capacity is refused before *outLength is written, so the caller never sees a
  // length larger than its buffer.
  if (returned > capacity) return leave(log, RC_BAD_LENGTH);
  *outLength = returned;
  logHexBuffer(log, "out", out, static_cast<int32_t>(returned));
  return leave(log, 0);
}
