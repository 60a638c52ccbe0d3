// Curve files and CKA_EC_POINT values at the byte level.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/der.h"
#include "crypto/ecc.h"
#include "format5/object_values.h"

namespace {
using Bytes = std::vector<uint8_t>;

Format5CurveParams paramsOf(const char* curve) {
  const EccCurveInfo* c = eccCurveFind(curve);
  return {eccCurveSize(c), c->p, c->a, c->b, c->n, c->gx, c->gy};
}

TEST(CurveFile, FileOrderIsPABNGxGy) {
  for (const char* curve : {kCurveP256, kCurveP384}) {
    SCOPED_TRACE(curve);
    const Format5CurveParams params = paramsOf(curve);
    const auto L = static_cast<size_t>(params.size);
    Bytes file(6 * L);
    ASSERT_TRUE(format5CurveFileBuild(&params, file.data()));
    // The table's own field order differs (p, n, a, b, x, y): the file must not follow it.
    EXPECT_TRUE(std::equal(params.a, params.a + L, file.begin() + static_cast<long>(L)));
    EXPECT_TRUE(std::equal(params.n, params.n + L, file.begin() + static_cast<long>(3 * L)));
    EXPECT_EQ(format5CurveFileCheck(file.data(), static_cast<int32_t>(file.size()), &params), 0);
    for (size_t part = 0; part < 6; ++part) {
      Bytes changed = file;
      changed[part * L + L - 1] ^= 1;
      EXPECT_EQ(format5CurveFileCheck(changed.data(), static_cast<int32_t>(changed.size()), &params), 0x30) << part;
    }
    // A file of another length, even one whose prefix matches.
    Bytes longer = file;
    longer.push_back(0);
    EXPECT_EQ(format5CurveFileCheck(longer.data(), static_cast<int32_t>(longer.size()), &params), 0x30);
    EXPECT_EQ(format5CurveFileCheck(file.data(), static_cast<int32_t>(file.size()) - params.size, &params), 0x30);
    EXPECT_EQ(format5CurveFileCheck(nullptr, 0, &params), 0x30);
  }
  const Format5CurveParams p256 = paramsOf(kCurveP256), p384 = paramsOf(kCurveP384);
  Bytes file(6 * 32);
  ASSERT_TRUE(format5CurveFileBuild(&p256, file.data()));
  EXPECT_EQ(format5CurveFileCheck(file.data(), static_cast<int32_t>(file.size()), &p384), 0x30);
}

TEST(EcPointValue, DerOfTheUncompressedPoint) {
  struct Row {
    int32_t size;
    Bytes head;
  } rows[] = {{32, {0x04, 0x41, 0x04}}, {48, {0x04, 0x61, 0x04}}, {66, {0x04, 0x81, 0x85, 0x04}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    Bytes xy(static_cast<size_t>(2 * r.size));
    for (size_t i = 0; i < xy.size(); ++i) xy[i] = static_cast<uint8_t>(i);
    uint8_t out[FORMAT5_EC_POINT_DER_MAX];
    int32_t length = sizeof out;
    ASSERT_EQ(format5EcPointValue(xy.data(), static_cast<int32_t>(xy.size()), r.size, out, &length), 0);
    Bytes expected = r.head;
    expected.insert(expected.end(), xy.begin(), xy.end());
    EXPECT_EQ(Bytes(out, out + length), expected);
    // The same bytes as the DER writer's, and the reader takes them back.
    uint8_t der[FORMAT5_EC_POINT_DER_MAX];
    ASSERT_EQ(derEcPoint(8 * r.size, xy.data(), der), static_cast<size_t>(length));
    EXPECT_EQ(Bytes(der, der + length), expected);
    EXPECT_NE(ecPointRaw(out, static_cast<size_t>(length), static_cast<size_t>(r.size)), nullptr);
    // A point that is not 2L bytes is the card's fault.
    length = sizeof out;
    EXPECT_EQ(format5EcPointValue(xy.data(), static_cast<int32_t>(xy.size()) + 1, r.size, out, &length), 0x30);
    EXPECT_EQ(format5EcPointValue(xy.data(), static_cast<int32_t>(xy.size()) - 2, r.size, out, &length), 0x30);
    // Too small a buffer gives the length needed.
    int32_t small = static_cast<int32_t>(expected.size()) - 1;
    EXPECT_EQ(format5EcPointValue(xy.data(), static_cast<int32_t>(xy.size()), r.size, out, &small), 0x150);
    EXPECT_EQ(small, static_cast<int32_t>(expected.size()));
  }
}

}  // namespace
