// Token context: what every token, applet and on-card-format routine receives. Data only; lower layers
// may include this header to reach the fields they own.
#pragma once
#include <cstdint>

#include "kovra/slotdriver.h"

struct TokenContext {
  SlotDriver* driver;  // null: APDUs are recorded instead of sent
  TokenSlot slot;
  uint64_t savedCard;  // card handles saved and restored around each card-module call
  uint64_t lastCard;
  uint8_t* recordedApdu;  // the last APDU built without a slot driver (wiping allocator)
  int32_t recordedApduLength;
};
