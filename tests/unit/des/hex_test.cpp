// Hex routines of the tools' shared module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "des.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BinToHex, WritesTwoUpperCaseDigitsPerByteAndNoTerminator) {
  struct Case {
    Bytes in;
    std::string text;
  };
  const Case cases[] = {
      {{0x00, 0xAB, 0x9F}, "00AB9F"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF}, "0123456789CDEF"},
      {{0xFF}, "FF"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Four extra '#' characters follow the expected digits; a terminator or a surplus digit would
    // overwrite the first of them.
    std::string out(c.text.size() + 4, '#');
    BinToHex(c.in.data(), static_cast<uint32_t>(c.in.size()), out.data());
    EXPECT_EQ(out, c.text + "####");
  }
}

TEST(HexToBin, PairsOfDigitsOfEitherCaseAndOtherCharacters) {
  struct Case {
    std::string text;
    Bytes out;
  };
  // A pair gives 16 x first + second, kept modulo 256. For "0G" that is 0 - 16 = -16, stored as
  // 256 - 16 = 240 = 0xF0. These rows pin down the result for characters that are not hex digits,
  // which are not rejected.
  const Case cases[] = {
      {"00ab9F", {0x00, 0xAB, 0x9F}},
      {"00AB9f", {0x00, 0xAB, 0x9F}},
      {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
      {"0G", {0xF0}},    // G counts as 71 - 87 = -16
      {"0g", {0x10}},    // g counts as 103 - 87 = 16
      {"1 ", {0xD9}},    // 16 + (32 - 87) = -39
      {"G0", {0x00}},    // -16 x 16 = -256
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out(c.out.size() + 2, 0xEE);
    // Exactly the counted characters, no terminator: a read past them is caught by the sanitizer.
    std::vector<char> text(c.text.begin(), c.text.end());
    HexToBin(text.data(), static_cast<uint32_t>(text.size()), out.data());
    Bytes expected = c.out;
    expected.push_back(0xEE);
    expected.push_back(0xEE);
    EXPECT_EQ(out, expected);
  }
}

TEST(HexToBin, OddCountPairsTheLastDigitWithZero) {
  const std::string full = "ABCF";  // the F after the counted text must not be read
  Bytes out(3, 0xEE);
  // The count is in characters, not bytes. Three give two output bytes: AB, then C paired with
  // zero as C0. Reading the F would give CF instead, and the third byte must keep its 0xEE.
  HexToBin(full.data(), 3, out.data());
  EXPECT_EQ(out, (Bytes{0xAB, 0xC0, 0xEE}));

  std::vector<char> one{'7'};
  Bytes single(2, 0xEE);
  HexToBin(one.data(), 1, single.data());
  EXPECT_EQ(single, (Bytes{0x70, 0xEE}));
}

TEST(HexToBin, RoundTripWithBinToHex) {
  Bytes in(256);
  // Covers each possible byte value once, so each of the 16 digits occurs in both the high and the
  // low position.
  for (int i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
  std::string text(512, '\0');
  BinToHex(in.data(), 256, text.data());
  Bytes back(256);
  HexToBin(text.data(), 512, back.data());
  EXPECT_EQ(back, in);
}

}  // namespace
