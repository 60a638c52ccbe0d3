// The card shell: command parsing, SELECT routing, power and faults.
#include <gtest/gtest.h>

#include <poll.h>

#include "card.h"
#include "card_helpers.h"
#include "kovra/slotdriver.h"

namespace {

using simtest::Bytes;
using simtest::hex;
using simtest::makeCard;

// The response to a command given in hex, as hex; "LOST" or "ABSENT" when not answered.
std::string send(ksim::Card& card, const char* command) {
  Bytes c = hex(command);
  Bytes r;
  // The answer in hex includes the two status bytes at its end, so "AABB9000" is two bytes of data
  // and then 9000.
  switch (card.transmit(c.data(), c.size(), r)) {
    case ksim::Card::Outcome::Lost: return "LOST";
    case ksim::Card::Outcome::Absent: return "ABSENT";
    default: return ksim::bytesToHex(r.data(), r.size());
  }
}

// Each SELECT is the header 00A40400, a length byte, the AID and a final Le of 00. The length must
// match the AID: 07 here and for the loopback applet, 0C for the 12 bytes of the companion.
const char* kSelectMain = "00A4040007A000000312020200";
const char* kSelectCompanion = "00A404000CA000000164" "4D6F7276656B" "0100";
const char* kSelectLoop = "00A4040007F04B564C4F4F5000";

TEST(SimParser, Cases) {
  struct Case {
    const char* bytes;
    bool ok;
    // The ISO 7816 command case: 1 has neither data nor Le, 2 has Le, 3 has data and 4 has both.
    // Refused rows hold 0, which isn't compared.
    int caseNo;
    // The number of answer bytes allowed, already decoded: a short Le of 00 means 256 and an
    // extended Le of 0000 means 65536.
    uint32_t ne;
    size_t lc;
  };
  // A zero byte after the header with more bytes behind it starts the extended form. In
  // "80E0000000012C" the last two bytes are Le, 0x012C = 300. In "80E00000000002AABB07FE" they are
  // Lc 0002, two data bytes and Le 0x07FE = 2046.
  const Case cases[] = {
      {"80E00000", true, 1, 0, 0},
      {"80E0000000", true, 2, 256, 0},
      {"80E0000010", true, 2, 16, 0},
      {"80E0000002AABB", true, 3, 0, 2},
      {"80E0000002AABB00", true, 4, 256, 2},
      {"80E0000002AABB05", true, 4, 5, 2},
      {"80E00000000000", true, 2, 65536, 0},
      {"80E0000000000000", false, 0, 0, 0},
      {"80E0000000012C", true, 2, 300, 0},
      {"80E00000000002AABB", true, 3, 0, 2},
      {"80E00000000002AABB0000", true, 4, 65536, 2},
      {"80E00000000002AABB07FE", true, 4, 2046, 2},
      {"80E000", false, 0, 0, 0},
      {"80E0000002AABBCCDD", false, 0, 0, 0},
      {"80E000000000", false, 0, 0, 0},
      {"80E00000000000AA", false, 0, 0, 0},           // extended Lc of 0
      {"80E0000000000200", false, 0, 0, 0},           // Lc 2, 1 byte of data
      {"80E0000000000000AABB", false, 0, 0, 0},       // Lc 0 with trailing bytes
      {"80E0000000000100AA", false, 0, 0, 0},         // Lc 1 and a 1-byte Le
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes b = hex(c.bytes);
    ksim::Command command;
    ASSERT_EQ(ksim::parseCommand(b.data(), b.size(), command), c.ok);
    // The decoded fields are compared just for commands that parse.
    if (!c.ok) continue;
    EXPECT_EQ(command.caseNo, c.caseNo);
    EXPECT_EQ(command.ne, c.ne);
    EXPECT_EQ(command.data.size(), c.lc);
  }
  auto card = makeCard({"--test-applet"});
  // The main applet would answer this instruction with 6D00, so 6700 shows that the length is
  // refused before the instruction is looked at.
  EXPECT_EQ(send(*card, "80E0000002AABBCCDD"), "6700");
}

TEST(SimCard, SelectRouting) {
  auto card = makeCard({"--test-applet", "--profile", "companion"});
  // The main applet is selected at power-on: its stub refuses everything but SELECT.
  EXPECT_EQ(send(*card, "80E0000001AA01"), "6D00");
  EXPECT_EQ(send(*card, kSelectMain), "9000");
  // The selection must really move: the loopback instruction below is answered with data just
  // after its own applet has been selected.
  EXPECT_EQ(send(*card, kSelectCompanion), "9000");
  EXPECT_EQ(send(*card, "00FF000000"), "6D00");
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  // The loopback applet returns the command data for E0. Le has to be at least the data length, 2
  // here.
  EXPECT_EQ(send(*card, "80E0000002AABB02"), "AABB9000");
  // An unknown AID keeps the selection.
  EXPECT_EQ(send(*card, "00A4040005A00000000100"), "6A82");
  EXPECT_EQ(send(*card, "80E0000001CC01"), "CC9000");
  // A reset selects the main applet again.
  card->reset();
  EXPECT_EQ(send(*card, "80E0000001CC01"), "6D00");
  // The loopback applet is selected again before the power is cut, so that the 6D00 afterwards can
  // be put down to powerOff and not to the earlier reset.
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  card->powerOff();
  EXPECT_EQ(send(*card, "80E0000001CC01"), "6D00");
  ASSERT_FALSE(card->memoryLog().empty());
}

TEST(SimCard, NoDefaultAppletAndNoTestApplet) {
  auto card = makeCard({"--no-default-applet", "--test-applet"});
  // With no default applet nothing is selected at power-on, and a command other than SELECT gets
  // 6D00. The reset further down must return to that state, not to the applet selected last.
  EXPECT_EQ(send(*card, "80E0000001AA01"), "6D00");
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  EXPECT_EQ(send(*card, "80E0000001AA01"), "AA9000");
  card->reset();
  EXPECT_EQ(send(*card, "80E0000001AA01"), "6D00");

  auto plain = makeCard({});
  // Without --test-applet the loopback AID is simply unknown, hence 6A82.
  EXPECT_EQ(send(*plain, kSelectLoop), "6A82");
}

TEST(SimCard, LoopbackAndAnswerLimits) {
  auto card = makeCard({"--test-applet"});
  ASSERT_EQ(send(*card, kSelectLoop), "9000");
  // E2 answers Le bytes that count up from 0, E4 answers the status word given in P1 and P2, E6
  // stores its data and E8 reads it back. Later tests use the E6 and E8 pair to see whether a
  // command ran.
  EXPECT_EQ(send(*card, "80E2000004"), "000102039000");
  EXPECT_EQ(send(*card, "80E4658100"), "6581");
  EXPECT_EQ(send(*card, "80E6000003010203"), "9000");
  EXPECT_EQ(send(*card, "80E8000000"), "0102039000");
  std::string full = send(*card, "80E20000" "0007FE");
  // 2046 data bytes and 2 status bytes, each two hex digits, make 4096 characters.
  EXPECT_EQ(full.size(), (2046u + 2) * 2);
  // Over Ne, or over 2046 bytes: a simulator fault.
  EXPECT_EQ(send(*card, "80E0000002AABB01"), "6F00");
  EXPECT_EQ(send(*card, "80E0000002AABB"), "6F00");
  EXPECT_EQ(send(*card, "80E2000000" "07FF"), "6F00");
  EXPECT_EQ(send(*card, "00E0000000"), "6E00");
}

TEST(SimCard, Atrs) {
  auto two = makeCard({});
  EXPECT_EQ(ksim::bytesToHex(two->atr().data(), two->atr().size()), "3BD518008131FE7D9DAB4639D661");
  auto seven = makeCard({"--atr", "7"});
  EXPECT_EQ(ksim::bytesToHex(seven->atr().data(), seven->atr().size()), "3BD5180081313A7D8073C8211030");
  auto virt = makeCard({"--virtual-reader", "--atr", "4"});
  EXPECT_EQ(ksim::bytesToHex(virt->atr().data(), virt->atr().size()), "3BD618008131FE7D5A554C2056529A");
  // With --virtual-reader the ATR shown and the ATR of the token behind it differ, and tokenAtr
  // gives the second.
  EXPECT_EQ(ksim::bytesToHex(virt->tokenAtr().data(), virt->tokenAtr().size()), "3BD518008131FE7DDE2D8E7400F7");
  auto custom = makeCard({"--atr-hex", "3B02AABB"});
  EXPECT_EQ(ksim::bytesToHex(custom->atr().data(), custom->atr().size()), "3B02AABB");
}

TEST(SimOptions, Refused) {
  // Commands are counted from 1, so 0 is refused wherever a command number is expected. The ATR of
  // 68 digits would be 34 bytes, one more than the 33 ISO 7816 allows. --port is refused because
  // the second argument below is false.
  const std::vector<std::vector<std::string>> bad = {
      {"--atr", "9"}, {"--atr", "0"}, {"--atr-hex", "3B"}, {"--atr-hex", std::string(68, 'A')}, {"--atr-hex", "3BZZ"},
      {"--sw", "2"}, {"--sw", "0:9000"}, {"--sw", "2:90"}, {"--sw", "x:9000"}, {"--remove-at", "0"},
      {"--remove-at", "3:x"}, {"--remove-after", "0"}, {"--remove-after", "2:"}, {"--tear"}, {"--tear", "0"}, {"--tear", "2:"}, {"--tear", "2:x"}, {"--state"}, {"--port", "1"}, {"--bogus"},
  };
  for (const auto& words : bad) {
    ksim::CardOptions options;
    std::string error;
    EXPECT_FALSE(ksim::parseOptions(words, false, options, &error)) << words[0];
    EXPECT_FALSE(error.empty());
  }
  ksim::CardOptions options;
  // With true the slot options are accepted as well, and the slot name alone sets both the port
  // and the virtual reader. In "3:6581" the command number is decimal and the status word hex.
  EXPECT_TRUE(ksim::parseOptions({"--slot", "zul", "--sw", "3:6581", "--remove-at", "4:250"}, true, options, nullptr));
  EXPECT_EQ(options.port, 40016);
  EXPECT_TRUE(options.virtualReader);
  EXPECT_EQ(options.swFaults.at(3), 0x6581);
  EXPECT_EQ(options.removeAt, 4u);
  EXPECT_EQ(options.removeMs, 250);
  // Runs of spaces and tabs count as one separator, and those at either end give no empty words.
  EXPECT_EQ(ksim::splitWords("  --atr  3\t--test-applet "), (std::vector<std::string>{"--atr", "3", "--test-applet"}));
}

TEST(SimFaults, StatusWordOnCommandN) {
  auto card = makeCard({"--test-applet", "--sw", "3:6581", "--sw", "5:6A80"});
  EXPECT_EQ(send(*card, kSelectLoop), "9000");          // 1
  card->powerOff();                                       // counting goes on across power cycles
  EXPECT_EQ(send(*card, kSelectLoop), "9000");          // 2
  EXPECT_EQ(send(*card, "80E6000001AA"), "6581");       // 3: does not run
  EXPECT_EQ(send(*card, "80E8000000"), "9000");         // 4: the blob is still empty
  EXPECT_EQ(send(*card, "80E8000000"), "6A80");         // 5
  // Commands answered by a fault are counted like the others, so the total is 5 although two of
  // them never reached the applet.
  EXPECT_EQ(card->commandCount(), 5u);
}

TEST(SimFaults, RemoveAtCommandN) {
  auto card = makeCard({"--test-applet", "--remove-at", "3"});
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  EXPECT_EQ(send(*card, "80E0000001AA01"), "AA9000");
  EXPECT_EQ(send(*card, "80E6000001AA"), "LOST");
  EXPECT_FALSE(card->present());
  // No time was given after the command number, so -1 says that the card won't come back by itself
  // and insert() is needed.
  EXPECT_EQ(card->msUntilBack(), -1);
  EXPECT_EQ(send(*card, "80E8000000"), "ABSENT");
  card->insert();
  ASSERT_TRUE(card->present());
  // Back freshly powered: the main applet is selected, the removed command never ran.
  EXPECT_EQ(send(*card, "80E8000000"), "6D00");
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  EXPECT_EQ(send(*card, "80E8000000"), "9000");
}

TEST(SimFaults, RemoveAfterCommandN) {
  // The number before the colon is the command and the one after it the milliseconds until the
  // card returns.
  auto card = makeCard({"--test-applet", "--remove-after", "2:30"});
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  EXPECT_EQ(send(*card, "80E6000001AA"), "LOST");  // 2: runs, its answer is lost
  EXPECT_FALSE(card->present());
  EXPECT_GT(card->msUntilBack(), 0);
  // Puts the card back without waiting for the 30 ms to pass. The stored byte must survive this
  // power cycle, but the selection doesn't, so the applet is selected again before reading.
  card->insert();
  ASSERT_TRUE(card->present());
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  // The command that lost its answer did run: the blob holds its byte.
  EXPECT_EQ(send(*card, "80E8000000"), "AA9000");
}

TEST(SimFaults, RemoveForSomeMilliseconds) {
  auto card = makeCard({"--remove-at", "1:40"});
  EXPECT_EQ(send(*card, kSelectMain), "LOST");
  int64_t left = card->msUntilBack();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 40);
  // poll without descriptors is just a sleep in milliseconds. The 5 extra make sure that the
  // return time has passed before present() is asked.
  poll(nullptr, 0, int(left) + 5);
  EXPECT_TRUE(card->present());
  EXPECT_EQ(send(*card, kSelectMain), "9000");
}

TEST(SimFaults, TearAfterCommandN) {
  // Unlike --remove-after, the named command still gets its answer. The loss hits the command
  // after it, so AA is stored and BB is not.
  auto card = makeCard({"--test-applet", "--tear", "2"});
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  EXPECT_EQ(send(*card, "80E6000001AA"), "9000");
  EXPECT_EQ(send(*card, "80E6000001BB"), "LOST");  // command 3 does not run
  EXPECT_FALSE(card->present());
  int64_t left = card->msUntilBack();
  // With no time given the card stays away for 1000 ms. The lower bound leaves 100 ms for the
  // calls made in between.
  EXPECT_GT(left, 900);
  EXPECT_LE(left, 1000);
  card->insert();
  EXPECT_EQ(send(*card, kSelectLoop), "9000");
  EXPECT_EQ(send(*card, "80E8000000"), "AA9000");
}

TEST(SimFaults, TearWithItsOwnTime) {
  auto brief = makeCard({"--test-applet", "--tear", "1:40"});
  EXPECT_EQ(send(*brief, kSelectLoop), "9000");
  EXPECT_EQ(send(*brief, "80E6000001AA"), "LOST");
  const int64_t left = brief->msUntilBack();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 40);
  poll(nullptr, 0, int(left) + 5);
  EXPECT_TRUE(brief->present());
  // At once: the next command finds the card back, freshly powered, the torn command not run.
  auto now = makeCard({"--test-applet", "--tear", "1:0"});
  EXPECT_EQ(send(*now, kSelectLoop), "9000");
  EXPECT_EQ(send(*now, "80E6000001AA"), "LOST");
  // With a time of 0 the card is back without a wait or a call to insert(), yet the selection is
  // gone as after any power loss.
  EXPECT_TRUE(now->present());
  EXPECT_EQ(send(*now, "80E8000000"), "6D00");
  EXPECT_EQ(send(*now, kSelectLoop), "9000");
  EXPECT_EQ(send(*now, "80E8000000"), "9000");
}


}  // namespace

namespace {

TEST(SimCard, MainAppletProfileOptions) {
  auto card = makeCard({"--profile", "companion,erase-first", "--serial", "0A0B0C0D"});
  EXPECT_EQ(send(*card, "00CA011600"), "1601019000");
  std::string block = send(*card, "00CA010700");
  // The first 4 digits are the tag and length of the block. Then comes item 01 with length 04 and
  // the serial, 6 bytes or 12 digits.
  EXPECT_EQ(block.substr(4, 12), "01040A0B0C0D");
  EXPECT_NE(block.find("110101"), std::string::npos);  // the companion applet is there
  EXPECT_EQ(send(*card, "0020003405706C6F6E6B"), "9000");  // clearing PIN 0x34 "plonk"
  ksim::CardOptions options;
  std::string error;
  // One unknown name spoils the whole profile list, even next to a valid one. The key of 2 bytes
  // and the serial of 5 bytes are refused for their length.
  EXPECT_FALSE(ksim::parseOptions({"--profile", "companion,bogus"}, false, options, &error));
  EXPECT_FALSE(ksim::parseOptions({"--applet-key", "0011"}, false, options, &error));
  EXPECT_FALSE(ksim::parseOptions({"--serial", "01020304FF"}, false, options, &error));
}

}  // namespace
