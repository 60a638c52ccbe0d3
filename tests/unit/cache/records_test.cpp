// Record area: key order, parsing and validation of hostile areas, and look-up.
#include <gtest/gtest.h>

#include <string>

#include "cache_fixture.h"
#include "token/cache_records.h"

using namespace cachetest;

namespace {
// Pins down the byte layout and the key order that the record area relies on. Records built from
// known keys and lengths go through comparison, validation and look-up, and the expected offsets
// follow from their sizes. A record takes 9 bytes plus its key and value, so "fw" with one byte of
// data fills 12. Each pair of keys is compared in both directions, so the order must be
// antisymmetric as well as correct.
TEST(CacheKeyOrder, OneCaseInsensitiveAsciiOrder) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"fw", "FW", 0},           {"fw", "fs_6666_info", 1}, {"fs_6666_info", "cfgBlock", 1},
      {"fs", "fs_", -1},         {"", "a", -1},             {"a", "", 1},
      // "_" (0x5F) sorts above the letters' upper case and below their lower case; only A-Z map.
      {"fs__info", "fs_3f00_info", 1}, {"fs__info", "fs_A", -1}, {"[", "a", -1},
      {"\x80", "z", 1},          {"ABC", "abd", -1},        {"data_14", "DATA_14", 0},
  };
  for (const auto& c : cases) {
    const int got = cacheKeyCompare(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    const int back = cacheKeyCompare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(CacheRecords, ValidationOfHostileAreas) {
  const Bytes good = concat({record("fw", {1, 2, 3, 4, 5, 6, 7, 8}), record("fs_3f00_info", Bytes(32, 0)),
                             record("cfgBlock", {})});
  struct {
    const char* name;
    Bytes area;
    bool ok;
    int32_t badOffset;
  } cases[] = {
      {"empty", {}, true, 0},
      {"three records", good, true, 0},
      {"keyLen 0", record("fw", {1}, 0), false, 0},
      {"keyLen -1", record("fw", {1}, -1), false, 0},
      {"keyLen past the end", record("fw", {1}, 100), false, 0},
      {"keyLen 0x7FFFFFFF", record("fw", {1}, 0x7FFFFFFF), false, 0},
      {"dataLen -1", record("fw", {1}, -2, -1), false, 0},
      {"dataLen past the end", record("fw", {1}, -2, 2), false, 0},
      {"lengths that overflow", record("fw", {1}, 0x7FFFFFF0, 0x7FFFFFF0), false, 0},
      {"key without NUL", record("fw", {1}, -2, -2, false), false, 0},
      {"inner NUL", record(std::string("f\0w", 3), {1}), false, 0},
      {"fw after FW", concat({record("FW", {1}), record("fw", {2})}), false, 12},
      {"ascending keys", concat({record("a", {1}), record("b", {2})}), false, 11},
      {"1 stray byte", concat({good, {0}}), false, static_cast<int32_t>(good.size())},
      {"7 stray bytes", concat({good, Bytes(7, 0)}), false, static_cast<int32_t>(good.size())},
  };
  for (const auto& c : cases) {
    // Starts at -1, which no case expects, so a refusal that does not report its offset is caught.
    int32_t bad = -1;
    EXPECT_EQ(cacheValidateArea(c.area.data(), static_cast<int32_t>(c.area.size()), &bad), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(bad, c.badOffset) << c.name;
    }
  }
  // The length is far beyond the real buffer of 89 bytes, so it has to be refused before any
  // record is read.
  EXPECT_FALSE(cacheValidateArea(good.data(), CACHE_AREA_MAX + 1, nullptr));
  EXPECT_FALSE(cacheValidateArea(nullptr, 8, nullptr));
  EXPECT_FALSE(cacheValidateArea(good.data(), -1, nullptr));
}

// The records start at 0, 12 and 34 and end at 52. Because keys descend, a search may stop at the
// first lower key, and that offset is also where an absent key would be inserted.
TEST(CacheRecords, LookUpStopsAtTheFirstLowerKey) {
  const Bytes area = concat({record("fw", {1}), record("fs_6666_info", {2}), record("cfgBlock", {3})});
  const auto n = static_cast<int32_t>(area.size());
  int32_t at = -1;
  EXPECT_EQ(cacheFindInArea(area.data(), n, "FW", &at), 0);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(cacheFindInArea(area.data(), n, "fs_6666_INFO", &at), 12);
  EXPECT_EQ(cacheFindInArea(area.data(), n, "cfgblock", &at), 34);
  // Absent keys: where they belong.
  EXPECT_EQ(cacheFindInArea(area.data(), n, "zz", &at), -1);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(cacheFindInArea(area.data(), n, "fs__info", &at), -1);
  EXPECT_EQ(at, 12);  // "_" sorts above the digits
  EXPECT_EQ(cacheFindInArea(area.data(), n, "fs_0000_info", &at), -1);
  // "0" is below "6", so this key belongs after fs_6666_info, in front of cfgBlock.
  EXPECT_EQ(at, 34);
  EXPECT_EQ(cacheFindInArea(area.data(), n, "a", &at), -1);
  // Lower than every key present, so its place is the end of the area.
  EXPECT_EQ(at, n);
  // A null area is acceptable here because its length is 0, and the insertion place is then 0.
  EXPECT_EQ(cacheFindInArea(nullptr, 0, "a", &at), -1);
  EXPECT_EQ(at, 0);
}
}  // namespace
