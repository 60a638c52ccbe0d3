// The card shell's reader escape: requests, areas, options, faults, removal and its log lines.
#include <gtest/gtest.h>

#include "card.h"
#include "card_helpers.h"
#include "kovra/slotdriver.h"

namespace {

using simtest::Bytes;
using simtest::hex;
using simtest::makeCard;

// The answer as hex, or "rc=XXXXXXXX".
std::string escape(ksim::Card& card, const char* request) {
  Bytes in = hex(request);
  Bytes out;
  // A non-zero code means there is no answer to show, so the code itself is returned as text that
  // can be compared in the same way.
  uint32_t rc = card.escape(SLOT_IOCTL_READER_ESCAPE, in.data(), in.size(), out);
  if (rc) {
    char text[16];
    std::snprintf(text, sizeof text, "rc=%08X", rc);
    return text;
  }
  return ksim::bytesToHex(out.data(), out.size());
}

constexpr const char* kProduct = "02000000";
// After the four-byte word come C0, the area, the offset, and last the count plus one in
// little-endian order: 0x0019 = 25 asks for 24 bytes, and 0x0005 for 4. The spaces are for the
// reader and are taken out by strip.
constexpr const char* kBuildRead = "01000000C0A00000000019 00";  // area A0, 24 bytes
constexpr const char* kConfigRead = "01000000C0A903000000 0500";  // area A9 from 3, 4 bytes

std::string strip(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') out.push_back(*p);
  return out;
}

TEST(SimEscape, DefaultAnswers) {
  auto card = makeCard({});
  EXPECT_EQ(escape(*card, kProduct), "000702054B4F5652");
  // 24 bytes of area data are followed by one status byte, 00 for success.
  EXPECT_EQ(escape(*card, strip(kBuildRead).c_str()),
            "000102030405060708090A" "00001234" "0F1011121314151617" "00");  // the build big-endian at 11
  EXPECT_EQ(escape(*card, strip(kConfigRead).c_str()), "0301000600");  // the word LE at answer bytes 1-2
}

TEST(SimEscape, OptionsChangeTheAnswers) {
  auto card = makeCard({"--escape-product", "0600:1.1", "--escape-build", "12345678", "--escape-config", "ABCD",
                        "--escape-opaque", "01020304"});
  // The product number comes first in little-endian order, so 0600 reads 00 06. The two version
  // numbers and the four opaque bytes follow.
  EXPECT_EQ(escape(*card, kProduct), "0006010101020304");
  std::string build = escape(*card, strip(kBuildRead).c_str());
  // Byte 11 of the answer starts at hex digit 22, and its 4 bytes take 8 digits.
  EXPECT_EQ(build.substr(22, 8), "12345678");
  EXPECT_EQ(escape(*card, strip(kConfigRead).c_str()), "03CDAB0600");
}

TEST(SimEscape, RequestTable) {
  auto card = makeCard({});
  struct Row {
    const char* request;
    const char* answer;
  };
  // A request under 4 bytes or with an unknown word gives one error code, and bad data after a
  // known word gives the other. Reading outside an area is no such error: the answer comes back
  // with zeros and status 01. Area A9 has 8 bytes, so two bytes from offset 6 still fit, while two
  // from offset 7 don't.
  const Row rows[] = {
      {"", "rc=FFFF0003"},                           // under 4 bytes
      {"020000", "rc=FFFF0003"},
      {"03000000", "rc=FFFF0003"},                   // unknown word
      {"01000000C0A90000000001", "rc=FFFF0004"},     // 7 bytes of data
      {"01000000C0A900000000010000", "rc=FFFF0004"},  // 9 bytes
      {"01000000B0A9000000000100", "rc=FFFF0004"} /* no C0 */,
      {"01000000C0A90000010001", "rc=FFFF0004"},
      {"01000000C0A900000001 0100", "rc=FFFF0004"},  // reserved byte set
      {"01000000C0A9000000000000", "rc=FFFF0004"},   // n + 1 = 0
      {"01000000C0A9000000000001", "rc=FFFF0004"},   // n + 1 = 256
      {"01000000C0A9000000000100", "00"},            // n = 0
      {"01000000C0A9060000000300", "060700"},        // the last two bytes
      {"01000000C0A9070000000300", "000001"},        // past the end
      {"01000000C0B0000000000300", "000001"},        // unknown area
  };
  for (const Row& row : rows) EXPECT_EQ(escape(*card, strip(row.request).c_str()), row.answer) << row.request;
}

TEST(SimEscape, FaultsAndNoEscape) {
  auto shortCard = makeCard({"--escape-fault", "short"});
  // The short fault drops the last byte of the answer. For a read that is the status byte, so the
  // four data bytes stay whole.
  EXPECT_EQ(escape(*shortCard, kProduct), "000702054B4F56");
  EXPECT_EQ(escape(*shortCard, strip(kConfigRead).c_str()), "03010006");
  auto statusCard = makeCard({"--escape-fault", "status"});
  // The status fault changes the last byte to 01 and leaves the data as it was.
  EXPECT_EQ(escape(*statusCard, strip(kConfigRead).c_str()), "0301000601");
  auto none = makeCard({"--no-escape"});
  EXPECT_EQ(escape(*none, kProduct), "rc=FFFF0003");
  EXPECT_EQ(escape(*none, strip(kConfigRead).c_str()), "rc=FFFF0003");
  Bytes out;
  // An unknown control code is refused before the fault option can matter, and a null request of
  // length 0 is accepted as input.
  EXPECT_EQ(shortCard->escape(0x42000DACu, nullptr, 0, out), SLOT_RC_NOT_SUPPORTED);
}

TEST(SimEscape, RemovedCardAndLogLinesAndNoCounting) {
  // The fault is set on command 1, so it would be used up by the first escape if escapes were
  // counted.
  auto card = makeCard({"--sw", "1:6A82"});
  EXPECT_EQ(escape(*card, kProduct), "000702054B4F5652");
  // Escapes are not commands: the first APDU is still command 1.
  Bytes select = hex("00A4040007A0000003120202");
  Bytes response;
  ASSERT_EQ(card->transmit(select.data(), select.size(), response), ksim::Card::Outcome::Answered);
  EXPECT_EQ(ksim::bytesToHex(response.data(), response.size()), "6A82");
  card->remove();
  EXPECT_EQ(escape(*card, kProduct), "rc=FFFF0014");
  std::vector<std::string> escapes;
  for (const std::string& line : card->memoryLog())
    if (line.rfind("E ", 0) == 0) escapes.push_back(line);
  // The escape that failed on the removed card is logged as well, with its code in place of the
  // answer.
  ASSERT_EQ(escapes.size(), 2u);
  EXPECT_NE(escapes[0].find(" 02000000 000702054B4F5652"), std::string::npos) << escapes[0];
  EXPECT_NE(escapes[1].find(" 02000000 rc=FFFF0014"), std::string::npos) << escapes[1];
}

TEST(SimEscape, BadOptionsAreRefused) {
  // Item numbers run from 1 to 255, so 0 and 256 are both refused. The value of 510 digits is 255
  // bytes, too long for a block of at most 254.
  const std::vector<std::vector<std::string>> bad = {
      {"--escape-product", "700:2.5"},   {"--escape-product", "0700:2"},  {"--escape-product", "0700:256.1"},
      {"--escape-build", "1234"},        {"--escape-config", "12345"},    {"--escape-opaque", "0102"},
      {"--escape-fault", "late"},        {"--identity", "v17"},           {"--get-data", "1=00"},
      {"--get-data", "11"},              {"--cfg-item", "0=00"},          {"--cfg-item", "256=00"},
      {"--cfg-item", "7=" + std::string(510, 'A')},
  };
  for (const auto& words : bad) {
    ksim::CardOptions options;
    std::string error;
    EXPECT_FALSE(ksim::parseOptions(words, false, options, &error)) << words[0] << " " << words[1];
    EXPECT_FALSE(error.empty());
  }
  // Items that each fit but make a block over 254 bytes.
  ksim::CardOptions options;
  std::string error;
  // Each value is 200 bytes and passes by itself. The sum is known when the block is built, so
  // parseOptions succeeds and the refusal comes from Card::open.
  ASSERT_TRUE(ksim::parseOptions({"--cfg-item", "7=" + std::string(400, 'A'), "--cfg-item", "19=" + std::string(400, 'B')},
                                 false, options, &error));
  EXPECT_EQ(ksim::Card::open(options, &error), nullptr);
  EXPECT_NE(error.find("254"), std::string::npos);
}

TEST(SimEscape, IdentityOptionsReachTheApplet) {
  auto card = makeCard({"--identity", "v18", "--serial", "01020304", "--get-data", "35=none", "--cfg-item", "2=none"});
  auto send = [&](const char* command) {
    Bytes c = hex(command), r;
    // The outcome isn't checked here: a card that gave no answer would leave r empty, and the
    // comparisons below would fail.
    card->transmit(c.data(), c.size(), r);
    return ksim::bytesToHex(r.data(), r.size());
  };
  EXPECT_EQ(send("00CA011100"), "1104010800039000");
  EXPECT_EQ(send("00CA013500"), "6A88");
  // Skips the tag and length of the block, then reads item 01 with its 4-byte serial and the start
  // of item 03. The value "none" removes an item altogether and does not leave an empty one
  // behind.
  EXPECT_EQ(send("00CA010700").substr(4, 16), "0104010203040304");  // item 2 removed: item 3 follows
}

}  // namespace
