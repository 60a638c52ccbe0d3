// The configuration block's item walk.
#include "token/cfg_block.h"

const uint8_t* cfgBlockFindTag(const uint8_t* block, int32_t length, uint8_t tag, int32_t* valueLength) {
  if (valueLength) *valueLength = 0;
  if (!block || length <= 0) return nullptr;
  int32_t at = 0;
  while (length - at > 2) {
    int32_t itemLength = block[at + 1];
    if (itemLength > length - at - 2) return nullptr;  // runs past the block: absent, and the walk ends
    if (block[at] == tag) {
      if (valueLength) *valueLength = itemLength;
      return block + at + 2;
    }
    at += 2 + itemLength;
  }
  return nullptr;
}
