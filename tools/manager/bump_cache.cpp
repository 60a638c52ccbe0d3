// The cardcf counter update.
#include "bump_cache.h"

#include "csp_callbacks.h"

// Takes cardcf from the card through its own read entry, raises the counters in the returned
// buffer and writes that same buffer back; a failed read ends it silently.
void BumpCacheFreshness(CARD_DATA& card, uint16_t files, uint16_t containers, uint8_t pins) {
  if (card.dwVersion == 0 || card.pfnCardReadFile == nullptr) return;
  char name[] = szCACHE_FILE;
  PBYTE data = nullptr;
  DWORD size = 0;
  if (card.pfnCardReadFile(&card, nullptr, name, 0, &data, &size) == 0 && data != nullptr &&
      size >= sizeof(CARD_CACHE_FILE_FORMAT)) {
    data[1] = static_cast<BYTE>(data[1] + pins);
    uint32_t counters = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
                        static_cast<uint32_t>(data[4]) << 16 | static_cast<uint32_t>(data[5]) << 24;
    // One file and two containers add 0x00010002; a carry out of the low 16 bits runs into the
    // high ones.
    counters += containers + static_cast<uint32_t>(files) * 65536u;
    for (int i = 0; i < 4; ++i) data[2 + i] = static_cast<BYTE>(counters >> (8 * i));
    if (card.pfnCardWriteFile) card.pfnCardWriteFile(&card, nullptr, name, 0, data, size);
  }
  if (data) CspFree(data);
}
