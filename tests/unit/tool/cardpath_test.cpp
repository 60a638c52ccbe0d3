/*
 * Checks the fixed-size path of 16-bit card file identifiers: appending, popping, comparing,
 * copying and its text form. A length of -1 means that nothing is selected, and the operations
 * tried here treat it like an empty path. The text is built on request into a buffer inside the
 * path itself, so it lives as long as the path does. Overfilling a path or giving it an impossible
 * length ends the process instead of returning an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tool/tool.h"

namespace {
// Zeroing first gives a valid empty path with length 0, on which the appends then build.
CardPath make(std::initializer_list<uint16_t> ids) {
  CardPath p;
  std::memset(&p, 0, sizeof p);
  for (uint16_t id : ids) cardPathAppend(&p, id);
  return p;
}
// The 0xAB filling stands for leftover memory: with length -1, no result may depend on the
// identifiers or the text.
CardPath nothingSelected() {
  CardPath p;
  std::memset(&p, 0xAB, sizeof p);
  p.length = -1;
  return p;
}
}  // namespace

TEST(CardPath, TextForm) {
  struct Case {
    std::initializer_list<uint16_t> ids;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x3F00}, "3f00"},
      {{0x3F00, 0x6666}, "3f00_6666"},
      {{0x3F00, 0x6666, 0x5000}, "3f00_6666_5000"},
      {{0xFFFF, 0x0003}, "ffff_0003"},
  };
  for (const Case& c : cases) {
    CardPath p = make(c.ids);
    EXPECT_STREQ(sc_getPathStr(&p), c.text);
    // The returned pointer must be the path's own buffer, so callers have nothing to free.
    EXPECT_EQ(sc_getPathStr(&p), p.text);
  }
  // Sixteen identifiers fill the 80-byte text buffer exactly.
  CardPath full = make({});
  for (int i = 0; i < SCARD_MAXPATH; ++i) cardPathAppend(&full, static_cast<uint16_t>(0xA000 + i));
  std::string text = sc_getPathStr(&full);
  // Sixteen groups of 4 digits and 15 separators make 79 characters, plus the terminator 80. The
  // last group starts at 15 * 5 = 75.
  EXPECT_EQ(text.size(), 79u);
  EXPECT_EQ(text.substr(0, 10), "a000_a001_");
  EXPECT_EQ(text.substr(75), "a00f");
}

TEST(CardPath, EmptyPath) {
  CardPath p = make({});
  // An empty path reports 0x3F00 as current, whereas popping it gives 0 and leaves the length at
  // 0, not -1.
  EXPECT_EQ(cardPathCurrent(&p), 0x3F00);
  EXPECT_EQ(cardPathPop(&p), 0);
  EXPECT_EQ(p.length, 0);
}

TEST(CardPath, NothingSelectedCountsAsEmpty) {
  CardPath p = nothingSelected();
  EXPECT_EQ(cardPathCurrent(&p), 0x3F00);
  EXPECT_EQ(cardPathPop(&p), 0);
  EXPECT_STREQ(sc_getPathStr(&p), "");
  CardPath empty = make({});
  EXPECT_TRUE(cardPathEquals(&p, &empty));
  cardPathAppend(&p, 0x3F00);  // starts afresh
  EXPECT_EQ(p.length, 1);
  EXPECT_EQ(cardPathCurrent(&p), 0x3F00);
  EXPECT_STREQ(sc_getPathStr(&p), "3f00");
}

TEST(CardPath, SetStopsAtTheFirstZeroAndPopsInReverse) {
  CardPath p = nothingSelected();
  cardPathSet(&p, 0x3F00, 0x6666, 0, 0x5000);
  EXPECT_EQ(p.length, 2);
  EXPECT_STREQ(sc_getPathStr(&p), "3f00_6666");
  cardPathSet(&p, 0x3F00, 0x6666, 0x5000, 0xB000);
  EXPECT_EQ(p.length, 4);
  EXPECT_EQ(cardPathPop(&p), 0xB000);
  EXPECT_EQ(cardPathCurrent(&p), 0x5000);
  EXPECT_EQ(p.length, 3);
  // A zero in first place ends the list at once, so 0x1111 is ignored and the earlier four
  // identifiers are dropped.
  cardPathSet(&p, 0, 0x1111, 0, 0);
  EXPECT_EQ(p.length, 0);
}

TEST(CardPath, EqualsAndCopy) {
  CardPath a = make({0x3F00, 0x6666});
  CardPath b = make({0x3F00, 0x6666});
  CardPath c = make({0x3F00, 0x6667});
  CardPath d = make({0x3F00});
  EXPECT_TRUE(cardPathEquals(&a, &b));
  EXPECT_FALSE(cardPathEquals(&a, &c));
  EXPECT_FALSE(cardPathEquals(&a, &d));
  sc_getPathStr(&a);
  CardPath e = nothingSelected();
  cardPathCopy(&e, &a);
  // Comparing the whole structure shows that the copy also replaces the 0xAB bytes in the unused
  // entries and the text buffer.
  EXPECT_EQ(std::memcmp(&e, &a, sizeof a), 0);
}

TEST(CardPathDeath, TooLongEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CardPath full = make({});
  for (int i = 0; i < SCARD_MAXPATH; ++i) cardPathAppend(&full, 1);
  EXPECT_EXIT(cardPathAppend(&full, 2), testing::ExitedWithCode(255), "");
  CardPath bad = make({});
  // 17 is one more than the identifiers a path can hold, so formatting must stop before reading
  // beyond them.
  bad.length = 17;
  EXPECT_EXIT(sc_getPathStr(&bad), testing::ExitedWithCode(255), "");
}
