// The main applet's configuration block (GET DATA mode 7): a list of items, each a tag byte, a length byte
// and the value. Self-contained, so that a fuzz target can compile it alone.
#pragma once
#include <cstdint>

// The value of the first item with `tag`, and its length; null (length 0) when the block has no such item.
// Items are considered while more than 2 bytes remain from their start; an item whose value runs past the
// end of the block is absent and ends the walk, so that nothing past the block is ever read.
const uint8_t* cfgBlockFindTag(const uint8_t* block, int32_t length, uint8_t tag, int32_t* valueLength);
