// The simulator's slot-driver entries through the in-process driver.
#include <gtest/gtest.h>

#include <cstring>

#include "inproc.h"

namespace {

// Opens a driver with two slots, one for each list of words, and leaves slot_ zeroed so that it
// refers to slot 0.
class SimDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    driver_ = ksim::inprocOpen({{"--test-applet", "--atr", "5"}, {"--atr", "3"}}, &error);
    ASSERT_NE(driver_, nullptr) << error;
    ASSERT_EQ(driver_->init(), 0u);
    std::memset(&slot_, 0, sizeof slot_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp fails, so driver_ may still be null here.
    // inprocClose has to follow in any case, because another inprocOpen is refused while one
    // driver is open.
    if (driver_) driver_->final();
    ksim::inprocClose();
  }
  SlotDriver* driver_ = nullptr;
  TokenSlot slot_;
};

TEST_F(SimDriverTest, InitSlot) {
  EXPECT_EQ(driver_->slotCount, 2);
  for (int index : {0, 1}) {
    TokenSlot slot;
    // The pattern shows that initSlot itself writes the fields checked below. The index is an
    // input, so it is set after the fill.
    std::memset(&slot, 0xEE, sizeof slot);
    slot.index = index;
    ASSERT_EQ(driver_->initSlot(&slot), 0u);
    EXPECT_EQ(slot.atrLength, 14);
    // The two slots were opened with different ATR options, and this byte tells which card
    // answered.
    EXPECT_EQ(slot.atr[8], index == 0 ? 0x68 : 0xDE);
    EXPECT_EQ(std::string(slot.name), "Kovra SIM 00 0" + std::to_string(index));
    EXPECT_EQ(slot.readerSlot, 1);
    EXPECT_EQ(slot.slotKind, 8);
    EXPECT_EQ(slot.serial, -1);
    EXPECT_EQ(slot.lastError, 0);
  }
  slot_.index = 2;
  // Slots are numbered from 0, so with two of them index 2 is the first that is refused. slot_
  // keeps that index for the calls below, which return their fixed values all the same.
  EXPECT_EQ(driver_->initSlot(&slot_), SLOT_RC_BAD_ARGUMENT);
  EXPECT_EQ(driver_->reserved1(&slot_), 0u);
  EXPECT_EQ(driver_->reserved2(&slot_), 48u);
  EXPECT_EQ(driver_->updateAllSlots(), 0u);
  EXPECT_EQ(driver_->lock(&slot_), 0u);
  EXPECT_EQ(driver_->unlock(&slot_, 1), 0u);
}

TEST_F(SimDriverTest, ApduSharesTheBufferAndChecksTheCapacity) {
  ASSERT_EQ(driver_->initSlot(&slot_), 0u);
  uint8_t buffer[64] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0, 0x4B, 0x56, 0x4C, 0x4F, 0x4F, 0x50, 0x00};
  // On entry the length is the capacity of the buffer, and on return the number of bytes in the
  // answer. It must be set again before each call.
  uint32_t length = sizeof buffer;
  // Command and answer share one buffer, so the driver must be done with the command before it
  // writes the answer. The 13 bytes are 4 of header, Lc, 7 of AID and Le.
  ASSERT_EQ(driver_->apdu(&slot_, buffer, 13, buffer, &length), 0u);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(buffer[0], 0x90);
  EXPECT_NE(slot_.lastActivity, 0u);

  uint8_t echo[] = {0x80, 0xE0, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x03};
  std::memcpy(buffer, echo, sizeof echo);
  length = sizeof buffer;
  ASSERT_EQ(driver_->apdu(&slot_, buffer, sizeof echo, buffer, &length), 0u);
  // Three echoed bytes and the two status bytes.
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(0, std::memcmp(buffer, "\x01\x02\x03\x90\x00", 5));

  // A non-zero value makes it visible that the failing call clears the field.
  slot_.transport = 0x55;
  // One byte less than the 5 the answer needs. The command is copied in again because the last
  // answer overwrote it.
  length = 4;
  std::memcpy(buffer, echo, sizeof echo);
  EXPECT_EQ(driver_->apdu(&slot_, buffer, sizeof echo, buffer, &length), SLOT_RC_BAD_LENGTH);
  EXPECT_EQ(slot_.lastError, int32_t(SLOT_RC_BAD_LENGTH));
  EXPECT_EQ(slot_.transport, 0u);
}

TEST_F(SimDriverTest, RemovedCard) {
  ASSERT_EQ(driver_->initSlot(&slot_), 0u);
  ASSERT_TRUE(ksim::inprocRemove(0));
  uint8_t buffer[16] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  uint32_t length = sizeof buffer;
  slot_.transport = 1;
  EXPECT_EQ(driver_->apdu(&slot_, buffer, 5, buffer, &length), SLOT_RC_CARD_REMOVED);
  EXPECT_EQ(slot_.lastError, int32_t(SLOT_RC_CARD_REMOVED));
  EXPECT_EQ(slot_.transport, 0u);
  ASSERT_TRUE(ksim::inprocInsert(0));
  length = sizeof buffer;
  // The return value tells whether an answer came back, not what its status word says, which this
  // test leaves unread.
  EXPECT_EQ(driver_->apdu(&slot_, buffer, 5, buffer, &length), 0u);
  std::vector<std::string> log = ksim::inprocLog(0);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("00A4040000"), std::string::npos);
}

TEST_F(SimDriverTest, Ioctl) {
  uint8_t out[8];
  uint32_t length = sizeof out;
  // Without input there is no request for the escape to answer, and the result is the same as for
  // an unknown control code.
  EXPECT_EQ(driver_->ioctl(&slot_, SLOT_IOCTL_READER_ESCAPE, nullptr, 0, out, &length), SLOT_RC_NOT_SUPPORTED);
  EXPECT_NE(slot_.lastActivity, 0u);
  EXPECT_EQ(driver_->ioctl(&slot_, 0x42000DACu, nullptr, 0, out, &length), SLOT_RC_NOT_SUPPORTED);
  // The product answer of the reader escape, and an answer larger than the capacity.
  const uint8_t product[4] = {0x02, 0x00, 0x00, 0x00};
  length = sizeof out;
  ASSERT_EQ(driver_->ioctl(&slot_, SLOT_IOCTL_READER_ESCAPE, product, 4, out, &length), 0u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(ksim::bytesToHex(out, length), "000702054B4F5652");
  // The product answer takes 8 bytes, so a capacity of 7 is one short and must give an error
  // instead of a cut answer.
  length = 7;
  EXPECT_EQ(driver_->ioctl(&slot_, SLOT_IOCTL_READER_ESCAPE, product, 4, out, &length), SLOT_RC_BAD_LENGTH);
}

TEST(SimDriverOpen, OneAtATimeAndBadOptions) {
  std::string error;
  EXPECT_EQ(ksim::inprocOpen({{"--atr", "12"}}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  SlotDriver* first = ksim::inprocOpen({{}}, &error);
  ASSERT_NE(first, nullptr);
  // While the first driver is open a second open returns null, even with valid options.
  EXPECT_EQ(ksim::inprocOpen({{}}, &error), nullptr);
  ksim::inprocClose();
}

}  // namespace
