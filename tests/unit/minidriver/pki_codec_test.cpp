// The container map's byte forms: PKI map entries, cmapfile records (GUID bounds), cardcf counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "minidriver/cm_pki_codec.h"
#include "tool/rc.h"

namespace {
using Bytes = std::vector<uint8_t>;

// An entry's offset is index * 8 + kind * 4 + field * 2. Index 1 with signature and certificate
// lands on bytes 14 and 15, while index 0 with exchange and key lands on bytes 0 and 1.
TEST(PkiMap, EntriesAtTheirOffsetsBigEndian) {
  Bytes map(16, 0);
  ASSERT_TRUE(cmMapSet(map.data(), 2, 1, CM_KIND_SIGNATURE, CM_FIELD_CERT, 0x1234));
  EXPECT_EQ(map[8 + 4 + 2], 0x12);
  EXPECT_EQ(map[8 + 4 + 3], 0x34);
  EXPECT_EQ(cmMapGet(map.data(), 2, 1, 1, 1), 0x1234);
  ASSERT_TRUE(cmMapSet(map.data(), 2, 0, CM_KIND_EXCHANGE, CM_FIELD_KEY, 0x3001));
  EXPECT_EQ(map[0], 0x30);
  EXPECT_EQ(map[1], 0x01);
}

TEST(PkiMap, OutsideTheMapReadsZeroAndWritesNothing) {
  // The 0xAB fill makes both mistakes visible: a stray write changes the map, and a read that
  // misses its bounds check would give 0xABAB instead of 0.
  Bytes map(16, 0xAB);
  const Bytes before = map;
  struct Row {
    int32_t index, kind, field;
  };
  // Each row puts one argument out of range while the other two stay valid. Index 2 is the first
  // one past a map of 2 containers.
  for (const Row& r : {Row{-1, 0, 0}, Row{2, 0, 0}, Row{0, 2, 0}, Row{0, 0, 2}, Row{0, -1, 0}}) {
    EXPECT_EQ(cmMapGet(map.data(), 2, r.index, r.kind, r.field), 0) << r.index << r.kind << r.field;
    EXPECT_FALSE(cmMapSet(map.data(), 2, r.index, r.kind, r.field, 1));
    EXPECT_FALSE(cmMapAssign(map.data(), 2, r.index, r.kind, r.field, 1));
  }
  EXPECT_EQ(map, before);
  EXPECT_EQ(cmMapGet(nullptr, 2, 0, 0, 0), 0);
}

TEST(PkiMap, AssignClearsOtherEntriesOfTheFieldOnly) {
  Bytes map(24, 0);
  cmMapSet(map.data(), 3, 0, 0, CM_FIELD_KEY, 0x3005);
  cmMapSet(map.data(), 3, 2, 1, CM_FIELD_KEY, 0x3005);
  cmMapSet(map.data(), 3, 1, 0, CM_FIELD_CERT, 0x3005);  // another field keeps it
  // The value moves to container 1, kind 1. Both earlier key entries holding 0x3005 must go to
  // zero, so a key id stays in one place, but the certificate entry with the same number survives.
  ASSERT_TRUE(cmMapAssign(map.data(), 3, 1, 1, CM_FIELD_KEY, 0x3005));
  EXPECT_EQ(cmMapGet(map.data(), 3, 0, 0, 0), 0);
  EXPECT_EQ(cmMapGet(map.data(), 3, 2, 1, 0), 0);
  EXPECT_EQ(cmMapGet(map.data(), 3, 1, 1, 0), 0x3005);
  EXPECT_EQ(cmMapGet(map.data(), 3, 1, 0, 1), 0x3005);
  // Zero clears only its own entry.
  cmMapSet(map.data(), 3, 0, 0, CM_FIELD_CERT, 0);
  ASSERT_TRUE(cmMapAssign(map.data(), 3, 1, 0, CM_FIELD_CERT, 0));
  EXPECT_EQ(cmMapGet(map.data(), 3, 1, 1, 0), 0x3005);
}

TEST(PkiMap, CountAndPlaceholder) {
  EXPECT_EQ(cmMapCount(0), 0);
  EXPECT_EQ(cmMapCount(7), 0);
  // The argument is a length in bytes and a partial entry is dropped: 17 / 8 gives 2, and 7 gives
  // 0.
  EXPECT_EQ(cmMapCount(17), 2);
  // The same bytes count as a placeholder with 1 as second argument but not with 0. Changing the
  // leading 0xFFFF to 0xFFFE is enough to make the map a real one.
  const Bytes torn = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(cmMapIsPlaceholder(torn.data(), 1));
  EXPECT_FALSE(cmMapIsPlaceholder(torn.data(), 0));
  const Bytes real = {0xFF, 0xFE, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(cmMapIsPlaceholder(real.data(), 1));
}

// Builds an 86-byte record: 40 UTF-16 units, low byte first, in bytes 0 to 79, then the flags at
// 80. Units past the 40th are dropped. Shorter names are ended by the zero fill, while a 40-unit
// name has no terminator.
Bytes recordWithGuid(const std::u16string& units, uint8_t flags = 1) {
  Bytes r(86, 0);
  for (size_t i = 0; i < units.size() && i < 40; ++i) {
    r[2 * i] = static_cast<uint8_t>(units[i]);
    r[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  r[80] = flags;
  return r;
}

std::string nameOf(const CmCmapRecord& r) { return std::string(reinterpret_cast<const char*>(r.name), r.nameLength); }

TEST(CmapRecord, DecodeGuidBounds) {
  struct Row {
    const char* what;
    std::u16string units;
    int32_t rc;
    std::string name;
  };
  const std::u16string forty(40, u'g');
  // The explicit length 5 keeps the units after the embedded zero; without it the string would
  // already end at "ab" and the decoder would not be tested. The pair D83D DE00 is U+1F600, which
  // takes four UTF-8 bytes.
  const Row rows[] = {
      {"empty", u"", 0, ""},
      {"stops at the first zero", std::u16string(u"ab\0cd", 5), 0, "ab"},
      {"unterminated: all 40 units", forty, 0, std::string(40, 'g')},
      {"pair", u"x\xD83D\xDE00", 0, "x\xF0\x9F\x98\x80"},
      {"umlaut", u"\u00E4", 0, "\xC3\xA4"},
      {"lone high surrogate", u"a\xD800", RC_BAD_DATA, ""},
      {"lone low surrogate", u"\xDC00" u"a", RC_BAD_DATA, ""},
      {"high surrogate cut by the 40-unit end", std::u16string(39, u'a') + u"\xD83D", RC_BAD_DATA, ""},
  };
  for (const Row& row : rows) {
    CmCmapRecord out;
    const Bytes r = recordWithGuid(row.units);
    EXPECT_EQ(cmCmapDecode(r.data(), &out), row.rc) << row.what;
    // The name is compared only after a successful decode; after RC_BAD_DATA the test expects
    // nothing of the output record.
    if (row.rc == 0) {
      EXPECT_EQ(nameOf(out), row.name) << row.what;
    }
  }
}

TEST(CmapRecord, FieldsLittleEndian) {
  Bytes r = recordWithGuid(u"N", 0x03);
  r[81] = 0x7F;
  // Sizes are stored low byte first: 00 08 reads as 0x0800 = 2048 and 00 04 as 0x0400 = 1024.
  r[82] = 0x00;
  r[83] = 0x08;
  r[84] = 0x00;
  r[85] = 0x04;
  CmCmapRecord out;
  ASSERT_EQ(cmCmapDecode(r.data(), &out), 0);
  EXPECT_EQ(out.flags, 0x03);
  EXPECT_EQ(out.reserved, 0x7F);
  EXPECT_EQ(out.sigBits, 2048);
  EXPECT_EQ(out.kxBits, 1024);
  // Encoding the decoded record must give back all 86 bytes, so the reserved byte 0x7F has to
  // survive the round trip too.
  Bytes back(86);
  ASSERT_EQ(cmCmapEncode(&out, back.data()), 0);
  EXPECT_EQ(back, r);
}

// Copies without a bounds check, so the name must fit the record's name array; the longest one
// used here has 40 bytes.
CmCmapRecord named(const std::string& name) {
  CmCmapRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.name, name.data(), name.size());
  r.nameLength = static_cast<int32_t>(name.size());
  r.flags = 1;
  return r;
}

// The limit counts UTF-8 bytes, not units, and a character is never split. 38 + 2 = 40 is too
// long, so the last character is dropped; 37 + 2 and 35 + 4 both make exactly 39 and fit.
TEST(CmapRecord, EncodeTakesWholeCharactersWithin39Bytes) {
  struct Row {
    const char* what;
    std::string name;
    std::u16string guid;  // the units before the terminating zero
  };
  const Row rows[] = {
      {"short", "N", u"N"},
      {"39 bytes", std::string(39, 'a'), std::u16string(39, u'a')},
      {"40 bytes cut to 39", std::string(40, 'a'), std::u16string(39, u'a')},
      {"38 a then a two-byte character: the character does not fit", std::string(38, 'a') + "\xC3\xA4",
       std::u16string(38, u'a')},
      {"37 a then a two-byte character: it fits", std::string(37, 'a') + "\xC3\xA4",
       std::u16string(37, u'a') + u"\u00E4"},
      {"a four-byte character at 36: two units", std::string(35, 'a') + "\xF0\x9F\x98\x80",
       std::u16string(35, u'a') + u"\xD83D\xDE00"},
  };
  for (const Row& row : rows) {
    const CmCmapRecord in = named(row.name);
    // The 0xEE fill proves that the encoder itself zeroes the units after the name instead of
    // relying on a cleared buffer.
    Bytes r(86, 0xEE);
    ASSERT_EQ(cmCmapEncode(&in, r.data()), 0) << row.what;
    size_t i = 0;
    for (; i < row.guid.size(); ++i)
      EXPECT_EQ(static_cast<char16_t>(r[2 * i] | r[2 * i + 1] << 8), row.guid[i]) << row.what << " unit " << i;
    for (; i < 40; ++i) EXPECT_EQ(r[2 * i] | r[2 * i + 1], 0) << row.what << " unit " << i;
    CmCmapRecord back;
    ASSERT_EQ(cmCmapDecode(r.data(), &back), 0) << row.what;
    EXPECT_LE(back.nameLength, 39) << row.what;
  }
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape. The byte 0xFF never occurs in valid UTF-8.
  const CmCmapRecord bad = named("a\xFF" "b");
  Bytes r(86);
  EXPECT_EQ(cmCmapEncode(&bad, r.data()), RC_BAD_DATA);
}

// Folding applies to ASCII letters only; the two bytes of the umlaut are the same on both sides.
// Names of different length differ even when one is a prefix of the other, and two empty names are
// equal.
TEST(CmapRecord, NamesCompareWithAsciiCaseFolded) {
  const uint8_t a[] = {'A', 'b', 0xC3, 0xA4};
  const uint8_t b[] = {'a', 'B', 0xC3, 0xA4};
  EXPECT_TRUE(cmNamesEqual(a, 4, b, 4));
  EXPECT_FALSE(cmNamesEqual(a, 3, b, 4));
  EXPECT_TRUE(cmNamesEqual(a, 0, b, 0));
}

TEST(Cardcf, BumpWrapsBothCounters) {
  struct Row {
    Bytes in, out;
  };
  // Bytes 0 and 1 stay as they are. Bytes 2-3 and 4-5 are separate little-endian counters: FF 00
  // becomes 00 01, 34 12 becomes 35 12, and FF FF wraps to zero without carrying into its
  // neighbour.
  const Row rows[] = {
      {{0, 7, 0, 0, 0, 0}, {0, 7, 1, 0, 1, 0}},
      {{1, 2, 0xFF, 0x00, 0x34, 0x12}, {1, 2, 0x00, 0x01, 0x35, 0x12}},
      {{0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    Bytes cf = row.in;
    cmCardcfBump(cf.data());
    EXPECT_EQ(cf, row.out);
  }
}
}  // namespace
