// Object records at the byte level: prefixes, dates, expansion, encoding and decoding, typed by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format5/record_codec.h"

namespace {
using Bytes = std::vector<uint8_t>;

// A template view with owned values.
struct Tmpl {
  std::vector<Bytes> storage;
  // The pointers in here stay null until view() sets them.
  std::vector<Format5Value> items;
  Tmpl& bytes(uint32_t type, const Bytes& b) {
    storage.push_back(b);
    items.push_back({type, nullptr, static_cast<int32_t>(b.size())});
    return *this;
  }
  Tmpl& text(uint32_t type, const std::string& s) { return bytes(type, Bytes(s.begin(), s.end())); }
  Tmpl& flag(uint32_t type, bool v) { return bytes(type, Bytes{static_cast<uint8_t>(v ? 1 : 0)}); }
  // Copied in the host's byte order, as a caller of the library would pass a number.
  Tmpl& ulong(uint32_t type, uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return bytes(type, b);
  }
  // Sets the pointers last, when no more values are being added. After a further addition it has
  // to be called again, or the new item still has a null pointer.
  Format5Values view() {
    for (size_t i = 0; i < items.size(); ++i) items[i].value = storage[i].data();
    return {items.data(), static_cast<int32_t>(items.size())};
  }
};

// A null old record creates, any other updates. Size and encoding are two separate calls; a
// template that cannot be stored must fail in the first, and that is the result rc receives. An
// empty return means such a failure.
Bytes encode(int32_t kind, const Bytes* old, Tmpl& t, int32_t* rc = nullptr) {
  Format5Values v = t.view();
  int32_t size = 0;
  int32_t r = format5RecordSize(kind, old ? old->data() : nullptr, old ? static_cast<int32_t>(old->size()) : 0, &v, &size);
  if (rc) *rc = r;
  if (r != 0) return {};
  Bytes out(static_cast<size_t>(size));
  int32_t n = 0;
  r = format5EncodeRecord(kind, old ? old->data() : nullptr, old ? static_cast<int32_t>(old->size()) : 0, &v,
                          out.data(), &n);
  EXPECT_EQ(r, 0);
  // The announced size must be exact, not just large enough, because the buffer is returned uncut.
  EXPECT_EQ(n, size);
  return out;
}

// Returns the record with missing items filled in. An empty result is ambiguous for a caller that
// does not pass rc.
Bytes expand(int32_t kind, const Bytes& rec, int32_t* rc = nullptr) {
  int32_t n = 0;
  int32_t r = format5ExpandedSize(format5KindLayout(kind), rec.data(), static_cast<int32_t>(rec.size()), &n);
  if (rc) *rc = r;
  if (r != 0) return {};
  Bytes out(static_cast<size_t>(n));
  format5ExpandInto(format5KindLayout(kind), rec.data(), static_cast<int32_t>(rec.size()), out.data());
  return out;
}

Format5Answer decode(int32_t kind, const Bytes& rec, uint32_t type, int32_t* rc) {
  // Zeroed, so that after a refused type the answer still reads as kind 0 and length 0.
  Format5Answer a{};
  *rc = format5DecodeAttr(kind, rec.data(), static_cast<int32_t>(rec.size()), type, &a);
  return a;
}

Bytes answerBytes(const Format5Answer& a) { return Bytes(a.bytes, a.bytes + a.length); }

constexpr uint32_t kLabel = 0x3, kApp = 0x10, kValue = 0x11, kObjId = 0x12, kCategory = 0x87, kMidp = 0x88,
                   kKeyType = 0x100, kSubject = 0x101, kId = 0x102, kSign = 0x108, kDecrypt = 0x105,
                   kStart = 0x110, kEnd = 0x111, kModulus = 0x120, kModulusBits = 0x121, kExponent = 0x122,
                   kLocal = 0x163, kTrusted = 0x210,
                   kWrapT = 0x40000211, kUnwrapT = 0x40000212, kMechs = 0x40000600, kArchived = 0x8000000D,
                   kFname = 0x8000000C, kContainer = 0x80001301, kKsp = 0x80001304, kAlwaysLogin = 0x80001306,
                   kMorvek = 0xFFFF0001;
}  // namespace

TEST(Format5Codec, LengthPrefixes) {
  // The size is that of the prefix itself, -1 if it cannot be read. FF 00 05 takes three bytes and
  // announces 5, whereas FF alone or with a single further byte is cut short.
  struct Row {
    Bytes in;
    int32_t size;
    int32_t length;
  } rows[] = {{{}, -1, 0}, {{0xFF}, -1, 0}, {{0xFF, 0x00}, -1, 0}, {{0xFF, 0x00, 0x05}, 3, 5},
              {{0xFE}, 1, 254}, {{0x00, 0x01}, 1, 0}};
  for (const Row& r : rows) {
    int32_t n = -7;
    EXPECT_EQ(format5GetLength(r.in.data(), static_cast<int32_t>(r.in.size()), &n), r.size);
    if (r.size > 0) {
      EXPECT_EQ(n, r.length);
    }
  }
  uint8_t out[3];
  // 254 is the largest length a single byte can hold, since FF marks the long form; 255 therefore
  // already takes three bytes.
  EXPECT_EQ(format5PutLength(out, 254), 1);
  EXPECT_EQ(out[0], 0xFE);
  EXPECT_EQ(format5PutLength(out, 255), 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xFF, 0x00, 0xFF}));
  // Two length bytes end at 0xFFFF. The null output shows that the refusal comes before anything
  // is written.
  EXPECT_EQ(format5PutLength(nullptr, 0x10000), -1);
}

TEST(Format5Codec, HandEncodedKinds01) {
  Tmpl t0;
  t0.text(kLabel, "a").text(kApp, "").bytes(kValue, {1, 2}).text(kObjId, "");
  // Four items, each behind its length: 01 61 is the label, 00 the empty application, 02 01 02 the
  // value and 00 the empty object id.
  EXPECT_EQ(encode(0, nullptr, t0), (Bytes{0x01, 0x61, 0x00, 0x02, 0x01, 0x02, 0x00}));
  Tmpl t1;
  t1.ulong(kCategory, 2).text(kLabel, "L").bytes(kId, {1}).flag(kArchived, false).text(kFname, "").ulong(kMidp, 0);
  EXPECT_EQ(encode(1, nullptr, t1), (Bytes{0x02, 0x01, 0x4C, 0x01, 0x01, 0x00, 0x00, 0x00}));
  // A category other than 2 stores 0.
  Tmpl t1b;
  t1b.ulong(kCategory, 3).text(kLabel, "").bytes(kId, {}).flag(kArchived, true).text(kFname, "").ulong(kMidp, 0x1234);
  // Of 0x1234 just the low byte 0x34 is stored, because this item is one byte wide.
  EXPECT_EQ(encode(1, nullptr, t1b), (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x34}));
}

TEST(Format5Codec, LongLabelPrefixes) {
  // Both sides of the prefix boundary: 254 still fits one byte, 255 does not, and 300 is written
  // as FF 01 2C.
  for (int32_t n : {254, 255, 300}) {
    Tmpl t;
    t.text(kLabel, std::string(static_cast<size_t>(n), 'x')).text(kApp, "").text(kValue, "").text(kObjId, "");
    Bytes rec = encode(0, nullptr, t);
    if (n < 255) {
      EXPECT_EQ(rec[0], n);
    } else {
      EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 3), (Bytes{0xFF, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}));
    }
    int32_t rc = 0;
    Format5Answer a = decode(0, rec, kLabel, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.length, n);
  }
  // Readers take the long prefix for short lengths too.
  Bytes longShort = {0xFF, 0x00, 0x01, 'z', 0x00, 0x00, 0x00};
  int32_t rc = 0;
  EXPECT_EQ(answerBytes(decode(0, longShort, kLabel, &rc)), (Bytes{'z'}));
}

TEST(Format5Codec, Dates) {
  // Days count from 1970-01-01. For 20000229 there are 10957 days up to the start of 2000 and 59
  // more, 11016 or 0x2B08. 0xFFFF stands for no date, so 21490605 at 0xFFFE is the last one that
  // can be stored; impossible days, wrong lengths and a letter O among the digits all end at
  // 0xFFFF.
  struct Row {
    std::string text;
    uint16_t day;
  } rows[] = {{"19700101", 0x0000}, {"20000229", 0x2B08}, {"21490605", 0xFFFE}, {"21490606", 0xFFFF},
              {"19691231", 0xFFFF}, {"20010229", 0xFFFF}, {"20000230", 0xFFFF}, {"2000022", 0xFFFF},
              {"2000O229", 0xFFFF}, {"20001301", 0xFFFF}, {"20000100", 0xFFFF}};
  for (const Row& r : rows) {
    EXPECT_EQ(format5DateToDay(reinterpret_cast<const uint8_t*>(r.text.data()), static_cast<int32_t>(r.text.size())), r.day)
        << r.text;
    uint8_t out[8];
    // Only real dates can be turned back; 0xFFFF is checked separately after the loop.
    if (r.day != 0xFFFF) {
      ASSERT_TRUE(format5DayToDate(r.day, out));
      EXPECT_EQ(std::string(out, out + 8), r.text);
    }
  }
  uint8_t out[8];
  EXPECT_FALSE(format5DayToDate(0xFFFF, out));
  // Through a record: an invalid date reads back empty.
  Tmpl t;
  t.ulong(kSign, 1).text(kStart, "20000230").text(kEnd, "19700101").bytes(kModulus, {1, 2}).bytes(kExponent, {3})
      .text(kLabel, "").bytes(kSubject, {}).bytes(kId, {}).bytes(kMechs, {}).bytes(kWrapT, {});
  Bytes rec = encode(2, nullptr, t);
  // The first two bytes are the flag word with the sign bit, then FFFF for 30 February and 0000
  // for day 0.
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 6), (Bytes{0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00}));
  int32_t rc = 0;
  EXPECT_EQ(decode(2, rec, kStart, &rc).length, 0);
  Format5Answer end = decode(2, rec, kEnd, &rc);
  EXPECT_EQ(std::string(end.bytes, end.bytes + end.length), "19700101");
  // The bit count is not in the template; it follows from the modulus, two bytes making 16 bits.
  EXPECT_EQ(decode(2, rec, kModulusBits, &rc).ulong, 16u);
}

TEST(Format5Codec, SecretKeyTypes) {
  // Kind 4: DES by the length of CKA_VALUE, with short and long prefixes.
  struct Row {
    // Only the length prefix; the loop below adds the body.
    Bytes valueItem;
    uint32_t expected;
  } rows[] = {{{0x10}, 0x14}, {{0x18}, 0x15}, {{0x08}, 0x13}, {{0xFF, 0x00, 0x10}, 0x14}, {{0xFF, 0x00, 0x18}, 0x15}};
  for (const Row& r : rows) {
    // Two flag bytes, two empty-handed date pairs and the stored type 1, which covers the three
    // DES types alike. Only the length of the value that follows tells them apart: 8 gives 0x13,
    // 16 gives 0x14 and 24 gives 0x15.
    Bytes rec = {0, 0, 0, 0, 0, 0, 0x01};
    for (uint8_t b : r.valueItem) rec.push_back(b);
    int32_t n = 0;
    format5GetLengthAny(r.valueItem.data(), &n);
    // Adds the announced number of value bytes and six zeros for the items behind them, so that
    // the record is long enough.
    rec.resize(rec.size() + static_cast<size_t>(n) + 6, 0);
    int32_t rc = 0;
    Format5Answer a = decode(4, rec, kKeyType, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.ulong, r.expected);
  }
  // Kind 7: by the CKA_VALUE_LEN byte; other stored types.
  Bytes rec7 = {0, 0, 0, 0, 0, 0, 0x01, 24, 0, 0, 0, 0, 0, 0};
  int32_t rc = 0;
  EXPECT_EQ(decode(7, rec7, kKeyType, &rc).ulong, 0x15u);
  // For the other stored types the length byte, still 24, plays no part. An unknown code such as 9
  // reads as 0x10, the same as code 0.
  for (auto [stored, type] : {std::pair{2, 0x1Fu}, {3, 0x12u}, {0, 0x10u}, {9, 0x10u}}) {
    rec7[6] = static_cast<uint8_t>(stored);
    EXPECT_EQ(decode(7, rec7, kKeyType, &rc).ulong, type);
  }
  // Encoding: a missing CKA_VALUE_LEN takes the value's length.
  Tmpl t;
  t.ulong(kKeyType, 0x15).bytes(kValue, Bytes(24, 7)).text(kLabel, "").bytes(kId, {}).flag(kTrusted, false)
      .bytes(kMechs, {}).bytes(kWrapT, {}).bytes(kUnwrapT, {}).text(kStart, "").text(kEnd, "");
  Bytes r7 = encode(7, nullptr, t);
  ASSERT_GE(r7.size(), 8u);
  // Type 0x15 is stored as code 1, and the 24 in the next byte comes from the size of the value.
  EXPECT_EQ(r7[6], 1);
  EXPECT_EQ(r7[7], 24);
}

TEST(Format5Codec, FlagsAndMechanisms) {
  Tmpl t;
  t.flag(kSign, true).flag(kDecrypt, true).flag(kLocal, true).text(kStart, "").text(kEnd, "").text(kLabel, "k")
      .bytes(kSubject, {}).bytes(kId, {9}).text(kContainer, "c").bytes(kUnwrapT, {}).flag(kKsp, true)
      .flag(kAlwaysLogin, false);
  // Three mechanisms and one stray byte, which must be dropped: 12 bytes come back.
  Bytes mech(13);
  for (int i = 0; i < 13; ++i) mech[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  t.bytes(kMechs, mech);
  Bytes rec = encode(3, nullptr, t);
  EXPECT_EQ(rec[0], 0x10);
  // The flag word is 0x1012, high byte first: local is 0x1000, sign 0x0010 and decrypt 0x0002.
  EXPECT_EQ(rec[1], 0x12);
  int32_t rc = 0;
  Format5Answer m = decode(3, rec, kMechs, &rc);
  EXPECT_EQ(m.kind, FORMAT5_ANSWER_MECHANISMS);
  ASSERT_EQ(m.length, 12);
  uint32_t first;
  std::memcpy(&first, mech.data(), 4);
  // The record's mechanism bytes run from low to high whatever the host's order is, so the number
  // is compared byte by byte through shifts.
  EXPECT_EQ(m.bytes[0], static_cast<uint8_t>(first));
  EXPECT_EQ(m.bytes[3], static_cast<uint8_t>(first >> 24));
  // The template did not give this item, so creation stored its default of 0 instead of failing.
  EXPECT_EQ(decode(3, rec, kMorvek, &rc).ulong, 0u);
  // Clearing one flag keeps the others.
  Tmpl c;
  c.flag(kDecrypt, false);
  // An update with a single flag: 0x1012 loses 0x0002 and becomes 0x1010, and everything behind
  // the flag word must be carried over unchanged.
  Bytes next = encode(3, &rec, c);
  EXPECT_EQ(next[0], 0x10);
  EXPECT_EQ(next[1], 0x10);
  EXPECT_EQ(Bytes(next.begin() + 2, next.end()), Bytes(rec.begin() + 2, rec.end()));
  // Starts as true, so the false below has to be written by the call. Its return value only says
  // whether the type is a flag at all.
  bool v = true;
  EXPECT_TRUE(format5ReadFlagAttr(0x1010, kDecrypt, &v));
  EXPECT_FALSE(v);
  EXPECT_FALSE(format5ReadFlagAttr(0x1010, kLabel, &v));
  EXPECT_EQ(decode(3, rec, kModulus, &rc).kind, 0);
  EXPECT_EQ(rc, FORMAT5_TYPE_INVALID);
}

TEST(Format5Codec, ExpansionOfOldAndBrokenRecords) {
  // Missing items get defaults; trailing bytes are kept.
  int32_t rc = 0;
  // Only the label is there; the three missing items are added as empty ones, one zero length byte
  // each.
  EXPECT_EQ(expand(0, {0x01, 'a'}, &rc), (Bytes{0x01, 'a', 0x00, 0x00, 0x00}));
  EXPECT_EQ(expand(0, {}, &rc), (Bytes{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(expand(0, {0, 0, 0, 0, 0xEE, 0xFF}, &rc), (Bytes{0, 0, 0, 0, 0xEE, 0xFF}));
  // An old kind-3 record without the four last fixed items.
  Bytes old3 = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  Bytes e3 = expand(3, old3, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(e3.size(), old3.size() + 6);
  // An item past the end, half a fixed item, or an undecodable prefix: 0x30.
  for (auto [kind, rec] : {std::pair{0, Bytes{0x05, 'a'}}, {2, Bytes{0x00}}, {0, Bytes{0xFF, 0x00}},
                           {3, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}}}) {
    expand(kind, rec, &rc);
    EXPECT_EQ(rc, FORMAT5_DEVICE_ERROR);
  }
  // A rewrite of an old record stores the full layout.
  Tmpl t;
  t.text(kLabel, "n");
  Bytes next = encode(3, &e3, t);
  EXPECT_TRUE(format5RecordExpands(format5KindLayout(3), next.data(), static_cast<int32_t>(next.size())));
  Format5Answer a = decode(3, next, kLabel, &rc);
  EXPECT_EQ(answerBytes(a), (Bytes{'n'}));
}

TEST(Format5Codec, IncompleteCreateIsRefused) {
  Tmpl t;
  t.text(kLabel, "a").text(kApp, "");
  int32_t rc = 0;
  encode(0, nullptr, t, &rc);
  // Value and object id are missing. An update would take them from the old record, but a creation
  // has nothing to take them from.
  EXPECT_EQ(rc, FORMAT5_TEMPLATE_INCOMPLETE);
  Tmpl k7;  // CKA_VALUE_LEN without CKA_VALUE
  k7.ulong(kKeyType, 0x1F).text(kLabel, "").bytes(kId, {}).flag(kTrusted, false).bytes(kMechs, {}).bytes(kWrapT, {})
      .bytes(kUnwrapT, {}).text(kStart, "").text(kEnd, "");
  encode(7, nullptr, k7, &rc);
  EXPECT_EQ(rc, FORMAT5_TEMPLATE_INCOMPLETE);
  // Kinds run from 0 to 7; callers must expect a null layout beyond that.
  EXPECT_EQ(format5KindLayout(8), nullptr);
}

// Random complete templates of each kind encode, expand to themselves and decode back item by item.
TEST(Format5Codec, RandomTemplatesRoundTrip) {
  std::mt19937 rng(7);
  for (int32_t kind = 0; kind < 8; ++kind) {
    for (int round = 0; round < 40; ++round) {
      Tmpl t;
      std::vector<std::pair<uint32_t, Bytes>> vars;
      // The layout has no count; an item of size 0 ends it.
      for (const Format5LayoutItem* it = format5KindLayout(kind); it->size != 0; ++it) {
        if (it->type == FORMAT5_FLAG_WORD) continue;
        if (it->size < 0) {
          // A third of the values have 250 to 269 bytes, so lengths fall on both sides of the
          // change from the one-byte to the three-byte prefix.
          Bytes b(rng() % 3 == 0 ? 250 + rng() % 20 : rng() % 40);
          for (auto& x : b) x = static_cast<uint8_t>(rng());
          // Whole mechanisms only, because a stray tail would be dropped and the comparison below
          // would fail.
          if (it->type == kMechs) b.resize(b.size() - b.size() % 4);
          t.bytes(it->type, b);
          // Just the variable items are kept for comparison; the fixed ones are covered by the
          // byte-for-byte checks on the whole record.
          vars.push_back({it->type, b});
        } else if (it->type == kStart || it->type == kEnd) {
          t.text(it->type, "20240131");
        } else {
          t.ulong(it->type, rng() % 2);
        }
      }
      Bytes rec = encode(kind, nullptr, t);
      ASSERT_FALSE(rec.empty());
      int32_t rc = 0;
      // A complete record has nothing to fill in, so expanding it must change nothing.
      EXPECT_EQ(expand(kind, rec, &rc), rec);
      for (auto& [type, b] : vars) {
        Format5Answer a = decode(kind, rec, type, &rc);
        ASSERT_EQ(rc, 0);
        if (type == kMechs) {
          Bytes host(static_cast<size_t>(a.length));
          for (int32_t i = 0; i < a.length; i += 4) {
            // Mechanisms come back in the record's low-to-high order and are turned into host
            // numbers before being compared with what was put in.
            uint32_t m = static_cast<uint32_t>(a.bytes[i] | a.bytes[i + 1] << 8 | a.bytes[i + 2] << 16 |
                                               static_cast<uint32_t>(a.bytes[i + 3]) << 24);
            std::memcpy(host.data() + i, &m, 4);
          }
          EXPECT_EQ(host, b);
        } else {
          EXPECT_EQ(answerBytes(a), b) << kind << " " << type;
        }
      }
      // Re-encoding with an empty template gives the same bytes.
      Tmpl none;
      // An update without attributes takes each item from the old record, so any item lost or
      // altered on the way would show here.
      EXPECT_EQ(encode(kind, &rec, none), rec);
    }
  }
}
