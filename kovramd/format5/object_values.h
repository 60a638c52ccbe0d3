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

// ---- EC curve files and public points ----

// The domain parameters of one curve: `size` (L) big-endian bytes each.
struct Format5CurveParams {
  int32_t size;
  const uint8_t* p;
  const uint8_t* a;
  const uint8_t* b;
  const uint8_t* n;
  const uint8_t* gx;
  const uint8_t* gy;
};
enum : int32_t { FORMAT5_CURVE_SIZE_MAX = 66, FORMAT5_EC_POINT_DER_MAX = 3 + 2 * FORMAT5_CURVE_SIZE_MAX + 1 };

// The content of a curve file: p, a, b, n, Gx, Gy, 6 * size bytes into `out`; false for bad arguments.
bool format5CurveFileBuild(const Format5CurveParams* curve, uint8_t* out);
// 0 when the file is exactly 6 * size bytes holding the curve's six numbers in file order, else 0x30.
int32_t format5CurveFileCheck(const uint8_t* file, int32_t length, const Format5CurveParams* curve);
// CKA_EC_POINT from the card's point (X then Y): the DER OCTET STRING of the uncompressed point,
// 04 len 04 X Y. 0; 0x30 when the point is not 2 * size bytes; 0x150 when `*outLength` (capacity in,
// length out) is too small (the length needed is given back).
int32_t format5EcPointValue(const uint8_t* point, int32_t length, int32_t size, uint8_t* out, int32_t* outLength);
