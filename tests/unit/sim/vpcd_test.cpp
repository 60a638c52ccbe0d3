// vpcd's framing over a socket pair.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vpcd_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both ends of the link live in one thread: the test writes and reads on fds_[0], the card side
// works on fds_[1]. A frame must therefore be written before handle() is called for it.
class VpcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ksim::CardOptions options;
    // Removal at 3 counts command APDUs, not frames: the ATR request and the four control frames
    // of the first test come before its SELECT and do not use up the count.
    ASSERT_TRUE(ksim::parseOptions({"--virtual-reader", "--test-applet", "--remove-at", "3"}, false, options, nullptr));
    card_ = ksim::Card::open(options, nullptr);
    ASSERT_NE(card_, nullptr);
  }
  // A descriptor of -1 means not open or already closed, so a test that closes an end itself must
  // store -1 to avoid a second close here.
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void frame(const Bytes& payload) { ASSERT_TRUE(ksim::vpcdWriteFrame(fds_[0], payload.data(), payload.size())); }
  // The zero timeout makes this a snapshot. That is enough because handle() has returned by then,
  // and whatever it wrote to the pair is already readable.
  bool pending() {
    pollfd p{fds_[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  Bytes answer() {
    Bytes payload;
    EXPECT_TRUE(ksim::vpcdReadFrame(fds_[0], payload));
    return payload;
  }
  ksim::LinkResult handle() { return ksim::vpcdHandleFrame(fds_[1], *card_); }

  int fds_[2] = {-1, -1};
  std::unique_ptr<ksim::Card> card_;
};

TEST_F(VpcdTest, ControlsAndApdus) {
  frame({ksim::VPCD_CTRL_ATR});
  ASSERT_EQ(handle(), ksim::LinkResult::Ok);
  // The last byte, 9A, is the XOR of the bytes from D6 to 52, so changing one of them means
  // recomputing it.
  EXPECT_EQ(answer(), Bytes({0x3B, 0xD6, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x5A, 0x55, 0x4C, 0x20, 0x56, 0x52, 0x9A}));
  // Power controls and unknown ones are never answered.
  for (uint8_t control : {uint8_t(ksim::VPCD_CTRL_ON), uint8_t(ksim::VPCD_CTRL_RESET), uint8_t(9), uint8_t(ksim::VPCD_CTRL_OFF)}) {
    frame({control});
    ASSERT_EQ(handle(), ksim::LinkResult::Ok);
    EXPECT_FALSE(pending()) << int(control);
  }
  // OFF is the last control in the list above, so the card is off when the next command arrives.
  EXPECT_FALSE(card_->powered());
  // Sent without a power-on control before it: the command itself brings the card up, as powered()
  // shows below.
  frame({0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0, 0x4B, 0x56, 0x4C, 0x4F, 0x4F, 0x50, 0x00});
  ASSERT_EQ(handle(), ksim::LinkResult::Ok);
  EXPECT_EQ(answer(), Bytes({0x90, 0x00}));
  EXPECT_TRUE(card_->powered());
  // A 2046-byte answer passes the framing.
  frame({0x80, 0xE2, 0x00, 0x00, 0x00, 0x07, 0xFE});
  ASSERT_EQ(handle(), ksim::LinkResult::Ok);
  Bytes big = answer();
  // The extended Le 07 FE asks for 2046 bytes. Two status bytes follow, giving 2048, with the
  // first of them at index 2046.
  ASSERT_EQ(big.size(), 2048u);
  EXPECT_EQ(big[2046], 0x90);
  // Command 3 is the removal: no answer, the connection is to be closed.
  frame({0x80, 0xE8, 0x00, 0x00, 0x00});
  EXPECT_EQ(handle(), ksim::LinkResult::CardGone);
  EXPECT_FALSE(pending());
}

TEST_F(VpcdTest, ClosedOrBrokenConnection) {
  // The two-byte length 00 05 announces five payload bytes, but just one follows.
  uint8_t half[3] = {0x00, 0x05, 0x00};  // a frame cut short
  ASSERT_EQ(write(fds_[0], half, sizeof half), 3);
  // Closing the writing end turns the four missing bytes into an end of stream.
  close(fds_[0]);
  fds_[0] = -1;
  EXPECT_EQ(handle(), ksim::LinkResult::Closed);
  // The first call met the end inside a frame; this one meets it before any frame starts. Both
  // count as closed.
  EXPECT_EQ(handle(), ksim::LinkResult::Closed);
}

}  // namespace
