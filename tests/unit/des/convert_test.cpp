// Byte reversal and ANSI / wide text conversion of the management tool.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "convert.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reverses a copy of each input in place. The three-byte row checks that the middle byte stays
// put, and the empty row calls with length 0.
TEST(ReverseBytes, Table) {
  struct Case {
    Bytes in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x42}, {0x42}},
      {{1, 2}, {2, 1}},
      {{1, 2, 3}, {3, 2, 1}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    Bytes b = c.in;
    ReverseBytes(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(b, c.out);
  }
  ReverseBytes(nullptr, 4);  // no buffer, no crash
}

// Runs the conversions under a UTF-8 locale and puts the previous one back.
class TextConversion : public testing::Test {
 protected:
  void SetUp() override {
    // A null locale argument only asks for the current name. The returned string may be
    // overwritten by the next setlocale call, so it is copied into previous_ first.
    const char* prev = std::setlocale(LC_CTYPE, nullptr);
    previous_ = prev ? prev : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { std::setlocale(LC_CTYPE, previous_.c_str()); }
  std::string previous_;
};

TEST_F(TextConversion, RoundTripsAsciiAndNonAscii) {
  const std::u16string texts[] = {u"", u"Card 01", u"Gr\u00FC\u00DFe \u20AC", u"key \U0001F511 end"};
  for (const std::u16string& t : texts) {
    // Copied into a std::string at once, because the conversion returns a static buffer that the
    // next call overwrites.
    std::string ansi = WideToAnsi(t.c_str());
    EXPECT_EQ(std::u16string(AnsiToWide(ansi.c_str())), t);
  }
  EXPECT_STREQ(WideToAnsi(u"\u00E9"), "\xC3\xA9");
}

TEST_F(TextConversion, EachCallOverwritesTheStaticBuffer) {
  char* first = WideToAnsi(u"first");
  char* second = WideToAnsi(u"2nd");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "2nd");
}

TEST_F(TextConversion, BadInputIsReplaced) {
  // 0xFF can start no UTF-8 sequence, so it becomes U+FFFD and the text goes on. The literal is
  // split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(std::u16string(AnsiToWide("a\xFF" "b")), u"a\uFFFD" "b");
  // E2 82 are the first two bytes of a three-byte character. Each leftover byte gives its own
  // U+FFFD, hence two.
  EXPECT_EQ(std::u16string(AnsiToWide("cut\xE2\x82")), u"cut\uFFFD\uFFFD");
  // 0xD800 is a high surrogate without its partner; EF BF BD is U+FFFD in UTF-8.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_STREQ(WideToAnsi(lone), "x\xEF\xBF\xBDy");
  EXPECT_STREQ(WideToAnsi(nullptr), "");
  EXPECT_EQ(AnsiToWide(nullptr)[0], 0);
}

TEST_F(TextConversion, LongTextsAreCutAtWholeCharactersAndTerminated) {
  std::u16string wide(3000, u'\u00E9');  // two bytes each in UTF-8
  std::string ansi = WideToAnsi(wide.c_str());
  EXPECT_EQ(ansi.size(), 2046u);  // 1023 whole characters fit before the terminator
  std::string narrow(5000, 'z');
  std::u16string back = AnsiToWide(narrow.c_str());
  EXPECT_EQ(back.size(), WIDE_BUFFER_CHARS - 1);
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "\xF0\x9F\x94\x91";  // two UTF-16 units each
  back = AnsiToWide(emoji.c_str());
  // 4094 units are 2047 whole pairs, so the last unit has to be a low surrogate.
  EXPECT_EQ(back.size(), 4094u);
  EXPECT_TRUE(back.back() >= 0xDC00 && back.back() <= 0xDFFF) << "a surrogate pair is never split";
}

TEST(TextConversionC, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  const char* prev = std::setlocale(LC_CTYPE, nullptr);
  std::string previous = prev ? prev : "C";
  std::setlocale(LC_CTYPE, "C");
  EXPECT_STREQ(WideToAnsi(u"A\u4E2DB"), "A?B");
  std::setlocale(LC_CTYPE, previous.c_str());
}

}  // namespace
