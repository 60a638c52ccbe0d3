// The minidriver host's state: the PC/SC connection, the loaded module and the CARD_DATA it fills.
// All zero or empty while no card is connected. Members of the main dialog.
#pragma once

#include <cstdint>

#include "kovra/cardmod.h"

inline constexpr DWORD kHostNameChars = 256;
inline constexpr DWORD kHostAtrBytes = 33;  // the longest ATR
inline constexpr DWORD kHostPathBytes = 256;

struct MinidriverHost {
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  char readerName[kHostNameChars] = {};
  WCHAR readerNameW[kHostNameChars] = {};
  char cardName[kHostNameChars] = {};
  WCHAR cardNameW[kHostNameChars] = {};
  BYTE atr[kHostAtrBytes] = {};
  DWORD atrLength = 0;
  char path[kHostPathBytes] = {};
  HMODULE module = nullptr;
  CARD_DATA cardData = {};
  BOOL certificateCompression = FALSE;
  DWORD maxContainers = 0;
  DWORD containersAvailable = 0;
  bool cardIdRead = false;
  BYTE cardId[16] = {};
};

// Writes the fields the host lends into `card` (version untouched): ATR, name, callbacks, cache
// context, handles.
void FillLentFields(CARD_DATA& card, MinidriverHost& host);

// The entries the host calls whatever the card does, named when the module left them empty
// (one line for stderr; empty when none is missing).
const char* MissingUnconditionalEntries(const CARD_DATA& card);
