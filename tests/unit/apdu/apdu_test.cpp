// APDU builder: encoding, response split and TLV construction, over a recording fake slot driver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "applet/apdu.h"
#include "tool/tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records each command and answers with a programmed response, length and result.
struct RecordingDriver {
  static inline Bytes lastCommand;
  static inline int calls = 0;
  static inline Bytes answer = {0x90, 0x00};
  static inline uint32_t claimedLength = 0;  // 0: the answer's size
  static inline uint32_t result = 0;
  static inline uint32_t capacitySeen = 0;

  // Static so that it fits the plain function pointer in SlotDriver, which is why the recording
  // lives in static members. The copy goes by answer.size() and not by claimedLength, so a test
  // can claim 2049 bytes while two are written.
  static uint32_t apdu(TokenSlot*, const uint8_t* command, uint32_t length, uint8_t* response, uint32_t* responseLength) {
    ++calls;
    lastCommand.assign(command, command + length);
    capacitySeen = *responseLength;
    if (result != 0) return result;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = claimedLength ? claimedLength : static_cast<uint32_t>(answer.size());
    return 0;
  }
  // Static members outlive a test; SetUp calls this so that one test's answer or result does not
  // reach the next.
  static void reset() {
    lastCommand.clear();
    calls = 0;
    answer = {0x90, 0x00};
    claimedLength = 0;
    result = 0;
    capacitySeen = 0;
  }
};

class ApduTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(threadKeyInit(), RC_OK);
    RecordingDriver::reset();
    std::memset(&driver_, 0, sizeof driver_);
    driver_.name = "recording";
    driver_.apdu = RecordingDriver::apdu;
    std::memset(&context_, 0, sizeof context_);
    context_.driver = &driver_;
  }
  // context_ owns the copy that apduTransmit leaves when there is no driver; SetUp zeroed the
  // pointer, so it stays null where nothing was recorded.
  void TearDown() override { toolFree(context_.recordedApdu); }

  SlotDriver driver_;
  TokenContext context_;
};

// Byte i is i * 7 + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, the values repeat after 256
// bytes and no sooner, so a lost or shifted byte shows up in a comparison.
Bytes data(int n) {
  Bytes d(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
  return d;
}

struct EncodingCase {
  // le 0 asks for no response data and -1 for the maximum, which is encoded as zeros; a non-zero
  // ext forces the long form even for small lengths.
  int lc, le, ext;
  Bytes lcField;  // between header and data
  Bytes leField;  // after the data
};

// The short form holds while lc and le both fit one byte, as with 255 and 255. When either passes
// 255 both fields go long, so le 256 turns lc 255 into 00 00 FF. A long le has its own leading 00
// when no lc field precedes it: 00 01 2C for le 300 alone, but 00 10 for le 16 after data.
TEST_F(ApduTest, EncodingTable) {
  const EncodingCase cases[] = {
      {0, 0, 0, {}, {}},
      {0, -1, 0, {}, {0x00}},
      {5, -1, 0, {0x05}, {0x00}},
      {0, -1, 1, {}, {0x00, 0x00, 0x00}},
      {300, 0, 0, {0x00, 0x01, 0x2C}, {}},
      {5, -1, 1, {0x00, 0x00, 0x05}, {0x00, 0x00}},
      {0, 300, 0, {}, {0x00, 0x01, 0x2C}},
      {255, 255, 0, {0xFF}, {0xFF}},
      {10, 16, 1, {0x00, 0x00, 0x0A}, {0x00, 0x10}},
      {255, 256, 0, {0x00, 0x00, 0xFF}, {0x01, 0x00}},
      {2039, -1, 0, {0x00, 0x07, 0xF7}, {0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lc " << c.lc << " le " << c.le << " ext " << c.ext);
    KvjApdu apdu;
    apduInit(&apdu, 0x80, 0xCA, 0x12, 0x34, c.le);
    apdu.extended = c.ext;
    Bytes d = data(c.lc);
    if (c.lc) {
      ASSERT_NE(apduAppend(&apdu, d.data(), c.lc), nullptr);
    }
    ASSERT_EQ(apduTransmit(&context_, &apdu), 0);
    Bytes expected = {0x80, 0xCA, 0x12, 0x34};
    expected.insert(expected.end(), c.lcField.begin(), c.lcField.end());
    expected.insert(expected.end(), d.begin(), d.end());
    expected.insert(expected.end(), c.leField.begin(), c.leField.end());
    EXPECT_EQ(RecordingDriver::lastCommand, expected);
    EXPECT_EQ(RecordingDriver::capacitySeen, 2048u);
  }
  // The last row fills the buffer exactly: 4 header bytes, 3 of lc, 2039 of data and 2 of le. It
  // has to stay last for this check.
  EXPECT_EQ(RecordingDriver::lastCommand.size(), 2048u);
}

// With 2039 data bytes a long lc and le still fit in 2048. A failed append spoils the block: lc
// stays above 2039, so apduTransmit refuses it even if the caller ignored the null result.
TEST_F(ApduTest, DataReaching2040IsNeverSent) {
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xD6, 0, 0, 0);
  Bytes d = data(2039);
  ASSERT_NE(apduAppend(&apdu, d.data(), 2039), nullptr);
  EXPECT_EQ(apduAppendByte(&apdu, 0xAA), nullptr);
  EXPECT_GT(apdu.lc, 2039);
  EXPECT_EQ(apduTransmit(&context_, &apdu), RC_GENERAL);
  EXPECT_EQ(RecordingDriver::calls, 0);

  // A huge length never wraps lc back into range.
  apduInit(&apdu, 0x00, 0xD6, 0, 0, 0);
  ASSERT_NE(apduAppend(&apdu, d.data(), 100), nullptr);
  // 100 + INT32_MAX overflows a signed 32-bit sum, so the length has to be refused before it is
  // added.
  EXPECT_EQ(apduAppend(&apdu, nullptr, INT32_MAX), nullptr);
  EXPECT_EQ(apduTransmit(&context_, &apdu), RC_GENERAL);
  EXPECT_EQ(apduAppend(&apdu, nullptr, -1), nullptr);
  EXPECT_EQ(apduTransmit(&context_, &apdu), RC_GENERAL);
  EXPECT_EQ(RecordingDriver::calls, 0);
}

TEST_F(ApduTest, LeOutOfRangeAndNullArguments) {
  KvjApdu apdu;
  // Just outside the accepted range of -1 to 65536, plus the extreme negative value.
  for (int le : {-2, 65537, INT32_MIN}) {
    apduInit(&apdu, 0x00, 0xB0, 0, 0, le);
    EXPECT_EQ(apduTransmit(&context_, &apdu), RC_BAD_ARGUMENT) << le;
  }
  apduInit(&apdu, 0x00, 0xB0, 0, 0, 65536);
  EXPECT_EQ(apduTransmit(&context_, &apdu), 0);
  // 65536 does not fit 16 bits; its low half, 00 00, goes out behind the leading 00 of a command
  // without data.
  EXPECT_EQ(RecordingDriver::lastCommand, (Bytes{0x00, 0xB0, 0, 0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(apduTransmit(nullptr, &apdu), RC_BAD_ARGUMENT);
  EXPECT_EQ(apduTransmit(&context_, nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(RecordingDriver::calls, 1);
}

// On success the last two bytes become sw and le is set to the count before them: 01 02 90 00
// gives le 2 and sw 9000. Fewer than two bytes, or a claimed length above the 2048 offered, is an
// internal error.
TEST_F(ApduTest, ResponseSplit) {
  struct Case {
    Bytes answer;
    uint32_t claimed;
    int32_t result;
    int32_t le;
    uint16_t sw;
  };
  Bytes big(2048, 0x5A);
  big[2046] = 0x90;
  big[2047] = 0x00;
  const Case cases[] = {
      {{}, 0, SCARD_F_INTERNAL_ERROR, 0, 0},
      {{0x90}, 0, SCARD_F_INTERNAL_ERROR, 0, 0},
      {{0x90, 0x00}, 2049, SCARD_F_INTERNAL_ERROR, 0, 0},
      {{0x90, 0x00}, 0, 0, 0, 0x9000},
      {{0x01, 0x02, 0x90, 0x00}, 0, 0, 2, 0x9000},
      {big, 0, 0, 2046, 0x9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.size());
    RecordingDriver::answer = c.answer;
    RecordingDriver::claimedLength = c.claimed;
    KvjApdu apdu;
    apduInit(&apdu, 0x00, 0xB0, 0, 0, -1);
    apdu.sw = 0;
    EXPECT_EQ(apduTransmit(&context_, &apdu), c.result);
    if (c.result == 0) {
      EXPECT_EQ(apdu.le, c.le);
      EXPECT_EQ(apdu.sw, c.sw);
      EXPECT_EQ(0, std::memcmp(apdu.buffer, c.answer.data(), static_cast<size_t>(c.le)));
    }
  }
}

// An error status from the card is not a transport failure: the result stays 0, so a caller has to
// look at apdu.sw or the thread's lastStatusWord.
TEST_F(ApduTest, StatusWordIsReturnedAndKeptForTheThread) {
  RecordingDriver::answer = {0x6A, 0x82};
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xA4, 0x04, 0x00, 0);
  EXPECT_EQ(apduTransmit(&context_, &apdu), 0);
  EXPECT_EQ(apdu.sw, 0x6A82);
  EXPECT_EQ(apdu.le, 0);
  ASSERT_NE(pkcsThreadData(), nullptr);
  EXPECT_EQ(pkcsThreadData()->lastStatusWord, 0x6A82);
}

TEST_F(ApduTest, DriverFailureComesBackUnchanged) {
  for (uint32_t failure : {static_cast<uint32_t>(RC_CARD_REMOVED), 0x80100016u, 0x12345678u}) {
    RecordingDriver::result = failure;
    KvjApdu apdu;
    apduInit(&apdu, 0x00, 0xB0, 0, 0, 0);
    EXPECT_EQ(static_cast<uint32_t>(apduTransmit(&context_, &apdu)), failure);
  }
}

// Without a driver apduTransmit reports 9000 with no data and keeps the encoded command in the
// context. The ten bytes are 4 of header, 1 of lc, 4 of PIN and the 00 that stands for le -1.
TEST_F(ApduTest, WithoutDriverTheCommandIsRecorded) {
  context_.driver = nullptr;
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x20, 0x00, 0x01, -1);
  Bytes pin = {'1', '2', '3', '4'};
  apduAppend(&apdu, pin.data(), 4);
  ASSERT_EQ(apduTransmit(&context_, &apdu), 0);
  EXPECT_EQ(apdu.sw, 0x9000);
  EXPECT_EQ(apdu.le, 0);
  Bytes expected = {0x80, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4', 0x00};
  ASSERT_EQ(context_.recordedApduLength, 10);
  EXPECT_EQ(Bytes(context_.recordedApdu, context_.recordedApdu + 10), expected);

  // The next command replaces the copy.
  apduInit(&apdu, 0x00, 0x84, 0x00, 0x00, 8);
  ASSERT_EQ(apduTransmit(&context_, &apdu), 0);
  ASSERT_EQ(context_.recordedApduLength, 5);
  EXPECT_EQ(Bytes(context_.recordedApdu, context_.recordedApdu + 5), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_EQ(RecordingDriver::calls, 0);
}

// ---- TLVs ---------------------------------------------------------------------------------------

Bytes built(const KvjApdu& apdu) { return Bytes(apdu.buffer, apdu.buffer + apdu.lc); }

TEST(ApduTlv, Construction) {
  KvjApdu apdu;
  Bytes v3 = {0xA1, 0xA2, 0xA3};

  apduInit(&apdu, 0, 0, 0, 0, 0);
  apduAppendTlv(&apdu, 0x81, v3.data(), 3);
  apduAppendByte(&apdu, 0x01);
  apduAppendByte(&apdu, 0x02);
  EXPECT_EQ(built(apdu), (Bytes{0x81, 0x05, 0xA1, 0xA2, 0xA3, 0x01, 0x02}));

  // Nested TLVs count in both headers; a new nested TLV closes only the inner one.
  apduInit(&apdu, 0, 0, 0, 0, 0);
  // The outer length ends at 10: six bytes for 81 with its four-byte value and four for 82 with
  // the word, high byte first. The inner 81 stops at 4 when 82 begins.
  apduAppendTlv(&apdu, 0x70, nullptr, 0);
  apduAppendNestedTlv(&apdu, 0x81, v3.data(), 3);
  apduAppendByte(&apdu, 0xB0);
  apduAppendNestedTlvWord(&apdu, 0x82, 0x1234);
  EXPECT_EQ(built(apdu), (Bytes{0x70, 0x0A, 0x81, 0x04, 0xA1, 0xA2, 0xA3, 0xB0, 0x82, 0x02, 0x12, 0x34}));

  apduInit(&apdu, 0, 0, 0, 0, 0);
  apduAppendTlv(&apdu, 0x70, nullptr, 0);
  apduAppendTag8A(&apdu);
  EXPECT_EQ(built(apdu), (Bytes{0x70, 0x03, 0x8A, 0x01, 0x04}));

  apduInit(&apdu, 0, 0, 0, 0, 0);
  apduAppendTlvByte(&apdu, 0x83, 0x7F);
  // A new top-level TLV closes the one before: 83 keeps length 1, and the trailing 00 counts in
  // 84, whose length goes from 2 to 3.
  apduAppendTlvWord(&apdu, 0x84, 0xBEEF);
  apduAppendByte(&apdu, 0x00);
  EXPECT_EQ(built(apdu), (Bytes{0x83, 0x01, 0x7F, 0x84, 0x03, 0xBE, 0xEF, 0x00}));
}

TEST(ApduTlv, LongForm) {
  struct Case {
    int length;
    Bytes header;
  };
  // FF in the length byte announces a two-byte length, so 254 is the largest short one and 255
  // itself is written FF 00 FF.
  const Case cases[] = {{254, {0xC1, 0xFE}}, {255, {0xC1, 0xFF, 0x00, 0xFF}}, {300, {0xC1, 0xFF, 0x01, 0x2C}}};
  for (const auto& c : cases) {
    KvjApdu apdu;
    apduInit(&apdu, 0, 0, 0, 0, 0);
    Bytes v = data(c.length);
    ASSERT_NE(apduAppendTlvLong(&apdu, 0xC1, v.data(), c.length), nullptr);
    Bytes expected = c.header;
    expected.insert(expected.end(), v.begin(), v.end());
    EXPECT_EQ(built(apdu), expected) << c.length;
  }
  // Both headers close: bytes after a long TLV are in no header.
  KvjApdu apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  apduAppendTlv(&apdu, 0x70, nullptr, 0);
  apduAppendNestedTlv(&apdu, 0x81, nullptr, 0);
  apduAppendTlvLong(&apdu, 0xC1, nullptr, 0);
  apduAppendByte(&apdu, 0xEE);
  EXPECT_EQ(built(apdu), (Bytes{0x70, 0x02, 0x81, 0x00, 0xC1, 0x00, 0xEE}));
}

TEST(ApduTlv, LengthsNeverWrap) {
  TokenContext context;
  // A zeroed context has no driver, and there an accepted command would give 0; RC_GENERAL below
  // therefore comes from the failed append.
  std::memset(&context, 0, sizeof context);
  Bytes v = data(256);

  KvjApdu apdu;
  apduInit(&apdu, 0, 0, 0, 0, 0);
  EXPECT_EQ(apduAppendTlv(&apdu, 0x81, v.data(), 256), nullptr);
  EXPECT_EQ(apduTransmit(&context, &apdu), RC_GENERAL);

  // An open header whose count would pass 255.
  apduInit(&apdu, 0, 0, 0, 0, 0);
  ASSERT_NE(apduAppendTlv(&apdu, 0x81, v.data(), 250), nullptr);
  EXPECT_NE(apduAppend(&apdu, v.data(), 5), nullptr);
  EXPECT_EQ(apdu.buffer[1], 255);
  EXPECT_EQ(apduAppendByte(&apdu, 0x01), nullptr);
  EXPECT_EQ(apdu.buffer[1], 255);
  EXPECT_EQ(apduTransmit(&context, &apdu), RC_GENERAL);

  // The inner header too.
  apduInit(&apdu, 0, 0, 0, 0, 0);
  apduAppendTlv(&apdu, 0x70, nullptr, 0);
  apduAppendNestedTlv(&apdu, 0x81, v.data(), 200);
  // Both inner lengths fit a byte, but the outer one would reach 2 + 200 + 2 + 60 = 264.
  EXPECT_EQ(apduAppendNestedTlv(&apdu, 0x82, v.data(), 60), nullptr);
  EXPECT_EQ(apduTransmit(&context, &apdu), RC_GENERAL);
  toolFree(context.recordedApdu);
}

}  // namespace
