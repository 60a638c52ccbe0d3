// Values of the on-card format's objects that are checked or built byte by byte: pure routines over the
// caller's buffers, with no card, no allocation and no other header of the library (the fuzz target
// compiles them alone).
#pragma once
#include <cstdint>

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
