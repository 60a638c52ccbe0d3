/*
 * Checks bounded formatting, bounded string length, case-blind comparison, byte reversal and the
 * conversions between UTF-8 and UTF-16. The conversion test takes each string to UTF-16 and back
 * and compares the result with the start. Later tests cover size queries, short outputs and
 * malformed bytes. The counting routines are looser than the converters: a five-byte form counts
 * as one character but fails to convert.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tool/tool.h"

TEST(Text, FormatAlwaysTerminates) {
  char out[8];
  // The whole text is "Pk_00000026", 11 characters. Eight bytes hold seven of them and the NUL,
  // and the result is the count stored, not the count wanted as with snprintf.
  EXPECT_EQ(toolFormat(out, sizeof out, "%s_%08lx", "Pk", 0x26UL), 7);
  EXPECT_STREQ(out, "Pk_0000");
  EXPECT_EQ(toolFormat(out, sizeof out, "%d", 42), 2);
  EXPECT_STREQ(out, "42");
  // A size of 1 leaves room for the NUL alone, so the "42" from the call before is gone.
  EXPECT_EQ(toolFormat(out, 1, "%d", 42), 0);
  EXPECT_STREQ(out, "");
}

TEST(Text, StrnlenMemicmpReverse) {
  EXPECT_EQ(toolStrnlen("abc", 10), 3);
  EXPECT_EQ(toolStrnlen("abcdef", 4), 4);
  const char noNul[3] = {'a', 'b', 'c'};
  // There is no NUL in the array, so the bound has to stop the scan.
  EXPECT_EQ(toolStrnlen(noNul, 3), 3);
  EXPECT_EQ(toolMemicmp("CmCk", "cmck", 4), 0);
  EXPECT_LT(toolMemicmp("abc", "abd", 3), 0);
  EXPECT_GT(toolMemicmp("b", "A", 1), 0);
  EXPECT_EQ(toolMemicmp("abX", "abY", 2), 0);
  uint8_t buf[5] = {1, 2, 3, 4, 5};
  toolReverseBytes(buf, 5);
  EXPECT_EQ(std::memcmp(buf, "\x05\x04\x03\x02\x01", 5), 0);
  toolReverseBytes(buf, 0);
}

TEST(Text, Utf8ToUtf16AndBack) {
  struct Case {
    const char* utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"K\xc3\xb6ln", u"K\u00f6ln"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x94\x91", u"\U0001F511"},
  };
  for (const Case& c : cases) {
    WCHAR wide[16];
    // The result includes the NUL: "abc" gives 4, and the last case gives 3, a surrogate pair plus
    // the NUL.
    int n = toolUtf8ToWide(wide, 16, c.utf8, -1);  // NUL converted
    ASSERT_EQ(n, static_cast<int>(c.wide.size()) + 1) << c.utf8;
    EXPECT_EQ(std::u16string(wide, static_cast<size_t>(n - 1)), c.wide);
    EXPECT_EQ(wide[n - 1], 0);
    char back[256];
    EXPECT_EQ(toolWideToAnsi(back, wide), static_cast<int>(std::strlen(c.utf8)) + 1);
    EXPECT_STREQ(back, c.utf8);
    WCHAR* alloc = toolUtf8ToWideAlloc(c.utf8);
    ASSERT_NE(alloc, nullptr);
    // Two bytes per unit, with the terminator compared too.
    EXPECT_EQ(std::memcmp(alloc, wide, static_cast<size_t>(n) * 2), 0);
    toolFree(alloc);
  }
}

TEST(Text, ConversionCodesSizesAndFailures) {
  // Size only.
  EXPECT_EQ(toolConvert(CONV_UTF8_TO_UTF16, "ab\xc3\xb6", 4, nullptr, 0), 6);
  // Lengths are in bytes on both sides. Three units are 6 bytes in, and 2 + 1 + 2 = 5 bytes out.
  const char16_t w[] = u"\u00e9t\u00e9";
  EXPECT_EQ(toolConvert(CONV_UTF16_TO_ANSI, w, 6, nullptr, 0), 5);
  // Too small an output fails as a whole.
  char out[4];
  EXPECT_EQ(toolConvert(CONV_UTF16_TO_ANSI, w, 6, out, 4), 0);
  // Malformed input fails: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80"})
    EXPECT_EQ(toolConvert(CONV_UTF8_TO_UTF16, bad, static_cast<int>(std::strlen(bad)), nullptr, 0), 0) << bad;
  // A high surrogate followed by a plain letter, so the pair is incomplete.
  const char16_t lone[] = {0xD800, 'a', 0};
  EXPECT_EQ(toolConvert(CONV_UTF16_TO_ANSI, lone, 4, nullptr, 0), 0);
  EXPECT_EQ(toolConvert(0x103, "a", 1, nullptr, 0), 0);
  EXPECT_EQ(toolUtf8ToWideAlloc("\xff"), nullptr);
  EXPECT_EQ(toolUtf8ToWideAlloc(nullptr), nullptr);
  // An explicit length converts just those bytes.
  WCHAR wide[4];
  // An explicit length adds no NUL, hence 2 and not 3.
  EXPECT_EQ(toolUtf8ToWide(wide, 4, "abcdef", 2), 2);
  EXPECT_EQ(toolUtf8ToWide(wide, 2, "abcdef", 3), 0);
}

TEST(Text, WideToAnsiFitsTwoHundredFiftySixBytes) {
  // toolWideToAnsi takes no output size, so its limit is fixed: 255 characters and the NUL fill
  // 256 bytes, and one more character gives 0.
  std::u16string fits(255, u'x');
  char out[256];
  EXPECT_EQ(toolWideToAnsi(out, reinterpret_cast<const WCHAR*>(fits.c_str())), 256);
  std::u16string over(256, u'x');
  EXPECT_EQ(toolWideToAnsi(out, reinterpret_cast<const WCHAR*>(over.c_str())), 0);
}

TEST(Text, Utf8Counting) {
  struct Case {
    const char* bytes;
    int len;
    int count;
  };
  const Case cases[] = {
      {"abc", 3, 3},
      {"a\xc3\xb6" "b", 4, 3},
      {"\xe2\x82\xac\xf0\x9f\x94\x91", 7, 2},
      {"ab\x80" "cd", 5, 2},           // stops at the malformed byte
      {"a\xe2\x82", 3, 1},             // cut sequence
      {"\xf8\x88\x80\x80\x80z", 6, 2},  // five-byte form counts
      {"\xfc\x84\x80\x80\x80\x80", 6, 1},
      {"\xfe", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(toolUtf8Length(c.bytes, c.len), c.count) << c.bytes;
  // One character of each length from one to four bytes. The index counts characters, so index 2
  // starts at byte 3.
  const char* s = "a\xc3\xb6\xe2\x82\xac\xf0\x9f\x94\x91";
  EXPECT_EQ(toolUtf8CharAt(s, 0), 0x61u);
  EXPECT_EQ(toolUtf8CharAt(s, 1), 0xF6u);
  EXPECT_EQ(toolUtf8CharAt(s, 2), 0x20ACu);
  EXPECT_EQ(toolUtf8CharAt(s, 3), 0x1F511u);
  EXPECT_EQ(toolUtf8CharAt(s, 4), 0u);  // past the end
  // A malformed character gives 0, the same result as an index past the end.
  EXPECT_EQ(toolUtf8CharAt("a\x80", 1), 0u);
  EXPECT_EQ(toolUtf8CharAt("\xc3", 0), 0u);  // the NUL is no continuation byte
}
