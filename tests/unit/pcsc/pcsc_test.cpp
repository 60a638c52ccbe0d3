// The built-in "pcsc" slot driver over the fake WinSCard.
#include <gtest/gtest.h>

#include <cstring>

#include "applet/apdu.h"
#include "applet/pcsc.h"
#include "fake_winscard.h"
#include "tool/tool.h"

namespace {

// Gives each test a zeroed token context bound to the pcsc driver and a fake in its default state.
// The card handle needs more than 32 bits, so a truncated handle would show, and the nonzero
// transport value makes it visible when the driver clears it.
class PcscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread data must exist first, since a test reads the last system error from it.
    ASSERT_EQ(threadKeyInit(), RC_OK);
    fakescard::reset();
    std::memset(&context_, 0, sizeof context_);
    context_.driver = &pcscSlotDriver;
    context_.slot.hCard = 0x1122334455667788ull;
    context_.slot.transport = 0xABCD;
  }
  TokenContext context_;
};

TEST_F(PcscTest, TransmitFailuresAreMappedAndKept) {
  struct Case {
    LONG rv;
    int32_t rc;
  };
  const Case cases[] = {
      {SCARD_W_REMOVED_CARD, RC_CARD_REMOVED},
      {SCARD_E_NOT_TRANSACTED, RC_IO},
      {SCARD_E_UNSUPPORTED_FEATURE, RC_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.rv);
    // A failure clears the transport and sets the last error, so both are put back for each case;
    // otherwise the second case would pass on leftovers of the first.
    fakescard::state().transmitResult = c.rv;
    context_.slot.transport = 0xABCD;
    context_.slot.lastError = 0;
    context_.slot.lastActivity = 0;
    int64_t before = toolTickMs();
    KvjApdu apdu;
    apduInit(&apdu, 0x00, 0xB0, 0, 0, -1);
    EXPECT_EQ(apduTransmit(&context_, &apdu), c.rc);
    EXPECT_EQ(context_.slot.lastError, c.rc);
    EXPECT_EQ(context_.slot.transport, 0u);
    EXPECT_GE(static_cast<int64_t>(context_.slot.lastActivity), before);
    // Two codes are kept: the slot holds the mapped RC value, the thread data the raw PC/SC one.
    EXPECT_EQ(pkcsThreadData()->lastSystemError, c.rv);
  }
}

TEST_F(PcscTest, TransmitUsesTheCardHandleAndASeparateSendBuffer) {
  // Three data bytes followed by the status word 6A 82. An error status from the card is still a
  // completed exchange, so the transmit returns 0 and the slot keeps its transport.
  fakescard::state().answer = {0x01, 0x02, 0x03, 0x6A, 0x82};
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xA4, 0x04, 0x00, -1);
  uint8_t aid[] = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
  apduAppend(&apdu, aid, sizeof aid);
  int64_t before = toolTickMs();
  ASSERT_EQ(apduTransmit(&context_, &apdu), 0);
  const auto& s = fakescard::state();
  EXPECT_EQ(s.lastCard, 0x1122334455667788ull);
  EXPECT_EQ(s.capacity, 2048u);
  EXPECT_EQ(s.recvBuffer, apdu.buffer);
  // The answer is received into apdu.buffer, so the command has to be sent from other memory.
  EXPECT_NE(s.sendBuffer, static_cast<const void*>(apdu.buffer));
  // Four header bytes, the length 07, the seven bytes of the AID and a closing 00 for the expected
  // length, 13 bytes in all.
  EXPECT_EQ(s.sent, (std::vector<uint8_t>{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02, 0x00}));
  // After the exchange le holds the data length without the status word: 5 - 2 = 3.
  EXPECT_EQ(apdu.le, 3);
  EXPECT_EQ(apdu.sw, 0x6A82);
  EXPECT_EQ(context_.slot.transport, 0xABCDu);  // a good exchange leaves it
  EXPECT_EQ(context_.slot.lastError, 0);
  EXPECT_GE(static_cast<int64_t>(context_.slot.lastActivity), before);
}

TEST_F(PcscTest, OverlongCommandIsRefusedBeforeTheCard) {
  uint8_t big[2051] = {};
  uint32_t length = 2048;
  EXPECT_EQ(pcscAPDU(&context_.slot, big, sizeof big, big, &length), static_cast<uint32_t>(RC_BAD_ARGUMENT));
  EXPECT_EQ(pcscAPDU(nullptr, big, 4, big, &length), static_cast<uint32_t>(RC_BAD_ARGUMENT));
  // The return codes alone would not show whether the card was reached; the untouched counter
  // does.
  EXPECT_EQ(fakescard::state().transmits, 0);
}

TEST_F(PcscTest, Ioctl) {
  uint8_t out[16];
  // The length works both ways: it goes in as the buffer's capacity and comes back as the number
  // of bytes returned. It is therefore set again before later calls.
  uint32_t length = sizeof out;
  fakescard::state().controlResult = SCARD_E_UNSUPPORTED_FEATURE;
  EXPECT_EQ(pcscIoctl(&context_.slot, SLOT_IOCTL_READER_ESCAPE, nullptr, 0, out, &length),
            static_cast<uint32_t>(RC_NOT_SUPPORTED));
  EXPECT_EQ(fakescard::state().controlCode, SLOT_IOCTL_READER_ESCAPE);
  EXPECT_EQ(fakescard::state().controlCapacity, 16u);
  // SetUp zeroed this field, so even a failed control call counts as activity.
  EXPECT_NE(context_.slot.lastActivity, 0u);

  fakescard::state().controlResult = 0;
  fakescard::state().controlReturned = 5;
  length = sizeof out;
  EXPECT_EQ(pcscIoctl(&context_.slot, 0x42000DACu, nullptr, 0, out, &length), 0u);
  EXPECT_EQ(length, 5u);

  // A length above the capacity is not believed.
  fakescard::state().controlReturned = 17;
  length = sizeof out;
  EXPECT_EQ(pcscIoctl(&context_.slot, 0x42000DACu, nullptr, 0, out, &length), static_cast<uint32_t>(RC_BAD_LENGTH));
  // On RC_BAD_LENGTH the caller's length keeps the capacity, 16, and not the claimed 17.
  EXPECT_EQ(length, 16u);

  // Buffers the caller does not have never reach PC/SC.
  const int controls = fakescard::state().controls;
  length = sizeof out;
  // Three refusals: an output length without a buffer, an input length of 4 without input, and no
  // length variable at all.
  EXPECT_EQ(pcscIoctl(&context_.slot, 0x42000DACu, nullptr, 0, nullptr, &length),
            static_cast<uint32_t>(RC_BAD_ARGUMENT));
  EXPECT_EQ(pcscIoctl(&context_.slot, 0x42000DACu, nullptr, 4, out, &length), static_cast<uint32_t>(RC_BAD_ARGUMENT));
  EXPECT_EQ(pcscIoctl(&context_.slot, 0x42000DACu, nullptr, 0, out, nullptr), static_cast<uint32_t>(RC_BAD_ARGUMENT));
  EXPECT_EQ(fakescard::state().controls, controls);
  // The fake still claims 17 bytes from above. With the claim and the capacity both zero, a null
  // output buffer is acceptable.
  fakescard::state().controlReturned = 0;
  length = 0;
  EXPECT_EQ(pcscIoctl(&context_.slot, 0x42000DACu, nullptr, 0, nullptr, &length), 0u);  // nothing asked back
}

TEST_F(PcscTest, SlotRoutines) {
  EXPECT_EQ(pcscSlotDriver.init(), 0u);
  EXPECT_EQ(pcscSlotDriver.slotCount, 1);
  EXPECT_STREQ(pcscSlotDriver.name, "pcsc");
  EXPECT_EQ(pcscSlotDriver.module, nullptr);
  EXPECT_EQ(pcscSlotDriver.reserved1(&context_.slot), 0u);
  EXPECT_EQ(pcscSlotDriver.reserved2(&context_.slot), 48u);
  EXPECT_EQ(pcscSlotDriver.updateAllSlots(), 0u);
  EXPECT_EQ(pcscSlotDriver.lock(&context_.slot), 0u);
  EXPECT_EQ(pcscSlotDriver.unlock(&context_.slot, 1), 0u);

  struct Case {
    int32_t index, kind, serial;
  };
  // The kind and serial depend on the slot's index: 0 gives kind 8 and serial -1, while -1 gives
  // kind 32 and serial 1.
  for (const Case c : {Case{0, 8, -1}, Case{-1, 32, 1}}) {
    TokenSlot slot;
    std::memset(&slot, 0, sizeof slot);
    slot.index = c.index;
    // Starts from an error so that the check for 0 proves initSlot cleared it.
    slot.lastError = RC_IO;
    EXPECT_EQ(pcscSlotDriver.initSlot(&slot), 0u);
    EXPECT_EQ(slot.readerSlot, 1);
    EXPECT_EQ(slot.slotKind, c.kind);
    EXPECT_EQ(slot.serial, c.serial);
    EXPECT_EQ(slot.lastError, 0);
  }

  TokenSlot slot;
  std::memset(&slot, 0, sizeof slot);
  // Release has to clear both seeded fields and stamp releasedAt, which the memset left at zero.
  slot.lastError = RC_IO;
  slot.lastActivity = 5;
  EXPECT_EQ(pcscSlotDriver.releaseSlot(&slot), 0u);
  EXPECT_EQ(slot.lastError, 0);
  EXPECT_EQ(slot.lastActivity, 0u);
  EXPECT_NE(slot.releasedAt, 0u);

  // A per-context token's slot that never ran initSlot: harmless.
  std::memset(&slot, 0, sizeof slot);
  // Made-up handles. The fake's SCardDisconnect and SCardReleaseContext answer SCARD_E_NO_SERVICE,
  // so a result of 0 with both handles zeroed does not depend on those calls succeeding.
  slot.hCard = 7;
  slot.hContext = 9;
  EXPECT_EQ(pcscSlotDriver.finalSlot(&slot), 0u);
  EXPECT_EQ(slot.hCard, 0u);
  EXPECT_EQ(slot.hContext, 0u);
  EXPECT_EQ(slot.file, nullptr);
  EXPECT_EQ(pcscSlotDriver.final(), 0u);
}

}  // namespace
