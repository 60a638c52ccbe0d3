// Cached card file system: the records that the applet primitives fill and the caches keep.
#pragma once
#include <cstddef>
#include <cstdint>

// What a selection tells about a card file (kept in the public cache and the cache file as it stands).
struct CardFileInfo {
  uint16_t id;        // 0 marks a file known not to exist
  uint16_t size;      // 0 for a DF
  uint8_t type;       // the applet's DF or EF type (AppletOps head)
  uint8_t reserved0;
  uint8_t ac[10];     // one byte per access position of the applet
  uint8_t retry;      // companion-applet PIN and key files; 0 otherwise
  uint8_t retryMax;
  uint8_t unlock;
  uint8_t unlockMax;
  uint8_t reserved1[12];
};
static_assert(sizeof(CardFileInfo) == 32, "CardFileInfo layout");
static_assert(offsetof(CardFileInfo, type) == 4 && offsetof(CardFileInfo, ac) == 6 &&
                  offsetof(CardFileInfo, retry) == 16 && offsetof(CardFileInfo, reserved1) == 20,
              "CardFileInfo offsets");

// What the applet tells about one object of a file.
struct CardObjectInfo {
  uint8_t id;
  uint8_t type;  // 0 on the main applet
  uint8_t retry;
  uint8_t retryMax;
  uint8_t ac[10];  // main applet: the card's 8 bytes, then 2 zero bytes
};
static_assert(sizeof(CardObjectInfo) == 14, "CardObjectInfo layout");
