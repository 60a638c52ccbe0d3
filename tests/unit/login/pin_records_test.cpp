// The PIN files' bytes, typed by hand: PIN information, iteration count, history and last change, and the
// unmasking of unblock data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format5/format5.h"
#include "format5/pin_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PinRecords, PinInformation) {
  uint8_t salts[40];
  // The values 1 to 40 all differ, so a salt copied from the wrong place would show.
  for (int i = 0; i < 40; ++i) salts[i] = static_cast<uint8_t>(i + 1);
  uint8_t out[43];
  // The long form is 40 salt bytes, a zero flag and the value 7 twice, 43 bytes in all. With the
  // third argument 0, as below, the result is only 20 bytes.
  EXPECT_EQ(pinInfoBuild(salts, 7, 1, out), 43);
  EXPECT_EQ(Bytes(out, out + 40), Bytes(salts, salts + 40));
  EXPECT_EQ(Bytes(out + 40, out + 43), (Bytes{0, 7, 7}));
  EXPECT_EQ(pinInfoBuild(salts, 7, 0, out), 20);
  EXPECT_EQ(pinInfoChanging(out, 43), 0);
  // Byte 40 is the flag that pinInfoChanging reads. A length of 40 ends just before it, so the
  // answer is -1 rather than 0 or 1.
  out[40] = 1;
  EXPECT_EQ(pinInfoChanging(out, 43), 1);
  EXPECT_EQ(pinInfoChanging(out, 40), -1);
}

TEST(PinRecords, IterationCount) {
  // The content is a big-endian number of exactly four bytes: 0x05DC is 1500. 0x0F4240 is 1000000,
  // the largest count accepted, and one more is refused, as are zero and contents of three, five
  // or no bytes.
  struct Row {
    Bytes content;
    int32_t rc;
    uint32_t count;
  } rows[] = {
      {{0x00, 0x00, 0x05, 0xDC}, 0, 1500},   {{0x00, 0x00, 0x00, 0x01}, 0, 1},
      {{0x00, 0x0F, 0x42, 0x40}, 0, 1000000}, {{0x00, 0x0F, 0x42, 0x41}, 0x30, 0},
      {{0x00, 0x00, 0x00, 0x00}, 0x30, 0},   {{0x00, 0x05, 0xDC}, 0x30, 0},
      {{0x00, 0x00, 0x05, 0xDC, 0x00}, 0x30, 0}, {{}, 0x30, 0},
  };
  for (const Row& row : rows) {
    uint32_t count = 0;
    EXPECT_EQ(pinIterationsParse(row.content.data(), static_cast<int32_t>(row.content.size()), &count), row.rc);
    if (row.rc == 0) {
      EXPECT_EQ(count, row.count);
    }
  }
  uint8_t out[4];
  pinIterationsBuild(1500, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x00, 0x05, 0xDC}));
}

// A history entry is 40 bytes. Filling it with one tag lets the tests follow each entry by its
// value.
Bytes entry(uint8_t tag) { return Bytes(40, tag); }

TEST(PinRecords, HistoryFullDropsTheOldest) {
  Bytes old;
  for (uint8_t t : {1, 2, 3}) {
    const Bytes e = entry(t);
    old.insert(old.end(), e.begin(), e.end());
  }
  // Room for the three old entries and the new one, 4 x 40, although the limit of 3 means that
  // only 120 bytes are compared.
  Bytes out(160);
  const Bytes fresh = entry(9);
  // The new entry goes to the front and the others move back: 1, 2, 3 with 9 added becomes 9, 1,
  // 2, and 3 falls out.
  ASSERT_EQ(pinHistoryUpdate(old.data(), 120, fresh.data(), 3, out.data()), 3);
  out.resize(120);
  Bytes want = entry(9);
  for (uint8_t t : {1, 2}) {
    const Bytes e = entry(t);
    want.insert(want.end(), e.begin(), e.end());
  }
  EXPECT_EQ(out, want);
}

TEST(PinRecords, HistoryGrowsAndKeepsEntriesAfterALoweredSize) {
  Bytes old;
  for (uint8_t t : {1, 2, 3, 4, 5}) {
    const Bytes e = entry(t);
    old.insert(old.end(), e.begin(), e.end());
  }
  Bytes out(240);
  const Bytes fresh = entry(9);
  // Lowered from 5 to 2: the file keeps its five entries, a check compares the first two.
  EXPECT_EQ(pinHistoryUpdate(old.data(), 200, fresh.data(), 2, out.data()), 5);
  EXPECT_EQ(pinHistoryCheckCount(200, 2), 2);
  EXPECT_EQ(pinHistoryCheckCount(200, 9), 5);
  // Only whole entries count: 119 / 40 gives 2. The result is the smaller of that number and the
  // configured size, so a size of 0 compares nothing.
  EXPECT_EQ(pinHistoryCheckCount(119, 9), 2);
  EXPECT_EQ(pinHistoryCheckCount(200, 0), 0);
  // Two old entries and the new one stay below the limit of 5, so none is dropped and the old
  // first entry moves to byte 40.
  EXPECT_EQ(pinHistoryUpdate(old.data(), 80, fresh.data(), 5, out.data()), 3);
  EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 80), entry(1));
  // A missing history is valid input: null with length 0 yields a file with just the new entry.
  EXPECT_EQ(pinHistoryUpdate(nullptr, 0, fresh.data(), 3, out.data()), 1);
}

TEST(PinRecords, Age) {
  uint8_t stamp[2];
  // The day is stored big-endian in two bytes: 20000 is 0x4E20.
  pinDayBuild(20000, stamp);
  EXPECT_EQ(stamp[0], 0x4E);
  EXPECT_EQ(stamp[1], 0x20);
  EXPECT_EQ(pinAgeOf(20009, stamp, 2), 9);
  // A day before the stamp gives age 0, not a negative number. A short or missing stamp also
  // counts as age 0.
  EXPECT_EQ(pinAgeOf(19999, stamp, 2), 0);
  EXPECT_EQ(pinAgeOf(20009, stamp, 1), 0);
  EXPECT_EQ(pinAgeOf(20009, nullptr, 0), 0);
}

TEST(PinRecords, UnmaskUnblockData) {
  const uint8_t challenge[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  uint8_t response[24];
  for (int i = 0; i < 24; ++i) response[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t out[16];
  ASSERT_EQ(format5UnmaskUnblock(challenge, response, 24, out), 16);
  // The first 8 response bytes carry no output. Output block one is response bytes 8 to 15 XOR the
  // challenge, and block two is bytes 16 to 23 XOR bytes 0 to 7, not XOR the block just before it.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], response[8 + i] ^ challenge[i]) << i;
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], response[8 + i] ^ response[i - 8]) << i;
  // The output length is the response length minus 8, so 9 bytes give 1. A response of 8 leaves
  // nothing to unmask, and 25 exceeds the 24 that fit; both are refused.
  EXPECT_EQ(format5UnmaskUnblock(challenge, response, 9, out), 1);
  EXPECT_EQ(out[0], 0xA8 ^ 0x10);
  EXPECT_EQ(format5UnmaskUnblock(challenge, response, 8, out), 0x7);
  EXPECT_EQ(format5UnmaskUnblock(challenge, response, 25, out), 0x7);
}

}  // namespace
