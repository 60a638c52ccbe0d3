// Values of the on-card objects that are checked byte by byte: the trusted-certificate list, the curve
// files and the card's EC points. Pure routines over caller buffers; no card access and no other kovramd
// header (the fuzz target compiles this file alone).
#pragma once
#include <cstdint>

// ---- trusted-certificate list (6666/5000/000E) ----
enum : int32_t {
  F5_TRUSTED_ENTRY = 20,     // one SHA-1 digest
  F5_TRUSTED_BAD_LENGTH = 0x20,  // a list whose length is not a multiple of 20
};

// Scans the list's bytes for `digest`: *found gets the offset of its entry or -1, *freeEntry the offset
// of the first all-zero entry or -1. 0, or F5_TRUSTED_BAD_LENGTH (outputs -1) for a length that is not a
// multiple of 20 or negative. A null list of length 0 is the empty list. An all-zero digest is never
// found (a zero entry is a free one).
int32_t format5TrustedScan(const uint8_t* list, int32_t length, const uint8_t digest[20], int32_t* found,
                           int32_t* freeEntry);
