// The cardcf counter update every card-changing command runs first, so that hosts that cache the
// card's files see the change.
#pragma once

#include <cstdint>

#include "kovra/cardmod.h"

// Reads the root's cardcf, adds `pins` to byte 1 (wrapping) and containers + files x 65536 to
// bytes 2-5 read as one 32-bit little-endian number, and writes it back (same length). Nothing
// without an open context; a cardcf shorter than 6 bytes is left as it is. The result is not
// reported.
void BumpCacheFreshness(CARD_DATA& card, uint16_t files, uint16_t containers, uint8_t pins);
