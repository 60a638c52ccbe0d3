// WinSCard stand-in: translation of pcsc-lite's results, protocols and states, and the card database.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "kovra/slotdriver.h"
#include "platform/winscard.h"

namespace {

TEST(WinscardTranslation, Results) {
  struct Case {
    long lite;
    uint32_t win;
  };
  const Case cases[] = {
      {0, 0},
      {0x8010001FL, 0x80100022u},  // pcsc-lite's UNEXPECTED/UNSUPPORTED_FEATURE
      {0x80100069L, 0x80100069u},
      {static_cast<long>(static_cast<int32_t>(0x80100069u)), 0x80100069u},  // sign-extended
      {0x8010000AL, 0x8010000Au},
      {0x80100016L, 0x80100016u},
  };
  // Both sides are compared as unsigned 32-bit values, so the sign of the result type plays no
  // part. A code widened with or without its sign must give the same answer.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(win::scardResultFromLite(c.lite)), c.win) << c.lite;
}

TEST(WinscardTranslation, Protocols) {
  struct Case {
    unsigned long lite;
    DWORD win;
  };
  // T0 and T1 have the same bits on both sides, and 3 is simply both of them. Raw has a different
  // bit, so a mixed value such as 6 has to be translated bit by bit. Each row is checked in both
  // directions.
  const Case cases[] = {{0, 0}, {1, SCARD_PROTOCOL_T0}, {2, SCARD_PROTOCOL_T1}, {3, SCARD_PROTOCOL_Tx},
                        {4, SCARD_PROTOCOL_RAW}, {6, SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_T1}};
  for (const auto& c : cases) {
    EXPECT_EQ(win::scardProtocolFromLite(c.lite), c.win) << c.lite;
    EXPECT_EQ(win::scardProtocolToLite(c.win), c.lite) << c.win;
  }
}

TEST(WinscardTranslation, CardStates) {
  struct Case {
    unsigned long state, protocol;
    DWORD win;
  };
  // The state bits add up as a card advances, and the furthest one decides: 0x14 is powered, 0x34
  // negotiable. Bits from 0x10000 upwards do not count, so 0x30034 equals 0x34. A negotiable card
  // with an active protocol is reported as specific.
  const Case cases[] = {
      {0x0000, 0, SCARD_UNKNOWN},     {0x0001, 0, SCARD_UNKNOWN},    {0x0002, 0, SCARD_ABSENT},
      {0x0004, 0, SCARD_PRESENT},     {0x0008, 0, SCARD_SWALLOWED},  {0x0014, 0, SCARD_POWERED},
      {0x0034, 0, SCARD_NEGOTIABLE},  {0x30034, 0, SCARD_NEGOTIABLE}, {0x0040, 0, SCARD_SPECIFIC},
      {0x0034, 2, SCARD_SPECIFIC},    {0x10002, 0, SCARD_ABSENT},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win::scardStateFromLite(c.state, c.protocol), c.win) << std::hex << c.state << " " << c.protocol;
}

// ---- card database ------------------------------------------------------------------------------

using Bytes = std::vector<BYTE>;
// The first two ATRs differ only at bytes 6 and 13, and so do the last two. The first pair names
// the same card, while of the second pair only kAtr3 finds any.
const Bytes kAtr1 = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0xA5};
const Bytes kAtr2 = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61};
const Bytes kAtr3 = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0x33};
const Bytes kAtr4 = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0xF7};

class CardDatabase : public ::testing::Test {
 protected:
  // As a member it is set up before the test body runs, so each test starts with this card
  // database.
  kovratest::ScopedEnv hive_{"KOVRA_MACHINE_HIVE", KOVRA_FIXTURE_DIR "/carddb.reg"};

  // Returns the whole list with the NUL after each name and the one that closes the list. When a
  // failure is expected it returns an empty string, which differs from an empty list of two NULs.
  static std::string list(const BYTE* atr, LONG expect = SCARD_S_SUCCESS) {
    char buffer[512];
    DWORD length = sizeof buffer;
    EXPECT_EQ(win::SCardListCardsA(0, atr, nullptr, 0, buffer, &length), expect);
    if (expect != SCARD_S_SUCCESS) return "";
    EXPECT_GE(length, 2u);
    EXPECT_EQ(buffer[length - 1], '\0');
    EXPECT_EQ(buffer[length - 2], '\0');
    // The explicit length keeps the NULs between names. Without it the string would end after the
    // first name.
    return std::string(buffer, length);
  }
};

using namespace std::string_literals;

TEST_F(CardDatabase, ListsCardsByAtr) {
  EXPECT_EQ(list(kAtr1.data()), "Kovra Token\0\0"s);  // mask 00 at bytes 6 and 13
  EXPECT_EQ(list(kAtr2.data()), "Kovra Token\0\0"s);
  EXPECT_EQ(list(kSimVirtualAtr), "Kovra Simulated Token\0\0"s);
  // Names in case-insensitive order.
  EXPECT_EQ(list(kAtr3.data()), "aardvark card\0Zeta Card\0\0"s);
  // No match (a 13-byte entry that is a prefix of this ATR does not count): success, empty list.
  EXPECT_EQ(list(kAtr4.data()), "\0\0"s);
  // A null ATR matches every card, so "Short Card" appears as well, which none of the ATRs above
  // brings up.
  EXPECT_EQ(list(nullptr), "aardvark card\0Kovra Simulated Token\0Kovra Token\0Short Card\0Zeta Card\0\0"s);
}

TEST_F(CardDatabase, BufferSizes) {
  DWORD length = 0;
  // A null buffer asks for the size: 13 + 1 for the first name, 9 + 1 for the second and 1 to
  // close the list make 25.
  ASSERT_EQ(win::SCardListCardsA(0, kAtr3.data(), nullptr, 0, nullptr, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(length, 25u);
  // One byte less than needed. The call fails but still reports the full size.
  char small[24];
  length = sizeof small;
  EXPECT_EQ(win::SCardListCardsA(0, kAtr3.data(), nullptr, 0, small, &length), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 25u);
  EXPECT_EQ(win::SCardListCardsA(0, kAtr3.data(), nullptr, 0, small, nullptr), SCARD_E_INVALID_PARAMETER);
  // An ATR whose structure runs past 33 bytes.
  Bytes bad(40, 0xFF);
  // The call gets no ATR length and has to work it out from the bytes. After a valid first byte,
  // each 0xFF announces still more interface bytes, so the structure runs past the limit.
  bad[0] = 0x3B;
  length = 0;
  EXPECT_EQ(win::SCardListCardsA(0, bad.data(), nullptr, 0, nullptr, &length), SCARD_E_INVALID_ATR);
}

TEST_F(CardDatabase, NoHiveListsNothing) {
  kovratest::TempFolder folder;
  // Replaces the fixture's setting with a file that is not there. That counts as an empty
  // database, not as an error.
  kovratest::ScopedEnv none("KOVRA_MACHINE_HIVE", folder.file("missing.reg").c_str());
  EXPECT_EQ(list(kAtr2.data()), "\0\0"s);
}

TEST_F(CardDatabase, ProviderNames) {
  struct Case {
    const char* card;
    DWORD provider;
    LONG rv;
    const char* name;
  };
  // Card names match without regard to case. A known card lacking the asked provider gives
  // ERROR_FILE_NOT_FOUND, an unknown card its own code. A backslash is part of the name and does
  // not lead into a subkey. Provider 7 is refused even for a known card.
  const Case cases[] = {
      {"Kovra Token", SCARD_PROVIDER_CARD_MODULE, SCARD_S_SUCCESS, "libkovramd.so"},
      {"kovra token", SCARD_PROVIDER_CSP, SCARD_S_SUCCESS, "Kovra Base Card Provider"},
      {"Kovra Token", SCARD_PROVIDER_KSP, SCARD_S_SUCCESS, "Kovra Card Key Storage Provider"},
      {"Zeta Card", SCARD_PROVIDER_CARD_MODULE, ERROR_FILE_NOT_FOUND, nullptr},
      {"No Such Card", SCARD_PROVIDER_CARD_MODULE, SCARD_E_UNKNOWN_CARD, nullptr},
      {"Calais\\Kovra Token", SCARD_PROVIDER_CARD_MODULE, SCARD_E_UNKNOWN_CARD, nullptr},
      {"Kovra Token", 7, SCARD_E_INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    char buffer[260];
    DWORD length = sizeof buffer;
    EXPECT_EQ(win::SCardGetCardTypeProviderNameA(0, c.card, c.provider, buffer, &length), c.rv);
    if (c.name) {
      EXPECT_STREQ(buffer, c.name);
      EXPECT_EQ(length, std::strlen(c.name) + 1);
    }
  }
  char small[5];
  DWORD length = sizeof small;
  EXPECT_EQ(win::SCardGetCardTypeProviderNameA(0, "Kovra Token", SCARD_PROVIDER_CARD_MODULE, small, &length),
            SCARD_E_INSUFFICIENT_BUFFER);
  // "libkovramd.so" has 13 characters, plus the NUL.
  EXPECT_EQ(length, 14u);
}

}  // namespace
