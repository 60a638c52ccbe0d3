// The built-in slot driver "pcsc": APDU and control exchanges with PC/SC on the slot's card handle.
#pragma once
#include <cstdint>

#include "kovra/slotdriver.h"

// The driver's descriptor (static, for the life of the process).
extern SlotDriver pcscSlotDriver;

uint32_t pcscInit(void);
uint32_t pcscFinal(void);
uint32_t pcscInitSlot(TokenSlot* slot);
uint32_t pcscFinalSlot(TokenSlot* slot);
uint32_t pcscReleaseSlot(TokenSlot* slot);
uint32_t pcscUpdateAllSlots(void);
uint32_t pcscLock(TokenSlot* slot);
uint32_t pcscUnlock(TokenSlot* slot, int32_t disconnect);
// SCardTransmit (T=1) of the command on slot->hCard; the command is copied first, so the response buffer
// may overlap it. Failures: mapSCardError of the PC/SC result, also kept in lastError.
uint32_t pcscAPDU(TokenSlot* slot, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                  uint32_t* responseLength);
// SCardControl on slot->hCard with the caller's capacity.
uint32_t pcscIoctl(TokenSlot* slot, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                   uint32_t* outLength);
