// Companion applet command set: the bytes of every command, the wrapped ones against an independent
// computation, and the parsing of FCPs, public keys and signatures.
#include <gtest/gtest.h>

#include <cstring>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "crypto/rsa.h"
#include "mvk_fake_driver.h"

using namespace mvktest;

namespace {

// Access bytes in the three lengths that go under tag 86: 8 for a file, 12 for a directory, 14 for
// PINs, logical objects and keys. SELECT_FILE tells the types apart by the same lengths.
const uint8_t kAc8[8] = {0x00, 0x11, 0x00, 0x21, 0x00, 0x63, 0xFF, 0xFF};
const uint8_t kAc12[12] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x04};
const uint8_t kAc14[14] = {0xFF, 0xFF, 0x40, 0x10, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x02, 0x40, 0x00};

// One call and the hex of the command it must send; blanks in apdu are there for reading and hex()
// skips them.
struct PlainRow {
  const char* name;
  std::function<int32_t(TokenContext*)> call;
  const char* apdu;
};

// Lengths nest: in the create file row Lc 17 covers 62 15 and its 21 bytes, which are 4 for the
// id, 4 for the size, 3 for 8A and 10 for tag 86 with kAc8. A select path goes out behind the root
// id 3F00, so two ids give Lc 6. Key index 0 is file 0005 and appears as 85 in P2; an exponent of
// 0 sends tag 81 empty.
TEST(MvkCmd, PlainCommandBytes) {
  static const uint16_t path[2] = {0x00D1, 0x0005};
  static const uint8_t block[16] = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t rule[12] = {0xE3, 0x0A, 0x89, 0x02, 0x00, 0x01, 0x89, 0x02, 0x00, 0x03, 0x88, 0x00};
  static const uint8_t upd[3] = {0xAA, 0xBB, 0xCC};
  const PlainRow rows[] = {
      {"select root", [](TokenContext* c) { return mvk_SELECT_FILE(c, nullptr, 0, nullptr); }, "80A4000C00"},
      {"select path", [](TokenContext* c) { return mvk_SELECT_FILE(c, path, 2, nullptr); }, "80A4080C063F0000D1000500"},
      {"update", [](TokenContext* c) { return mvk_UPDATE_BINARY(c, 0x0102, upd, 3); }, "00D6010203AABBCC"},
      {"delete file", [](TokenContext* c) { return mvk_DELETE_FILE(c); }, "00E40000"},
      {"delete dir", [](TokenContext* c) { return mvk_DELETE_DIR(c); }, "00E40100"},
      {"activate", [](TokenContext* c) { return mvk_ACTIVATE_FILE(c); }, "00440000"},
      {"deactivate", [](TokenContext* c) { return mvk_DEACTIVATE_FILE(c); }, "00040000"},
      {"create file", [](TokenContext* c) { return mvk_CREATE_FILE(c, 0x1234, 0x0100, kAc8); },
       "00E0010017621583021234800201008A010486080011002100" "63FFFF"},
      {"create dir", [](TokenContext* c) { return mvk_CREATE_DIR(c, 0x00D1, kAc12); },
       "00E0380017621583" "0200D18A0104860C000100010001000100040004"},
      {"create pin", [](TokenContext* c) { return mvk_CREATE_PIN(c, 0x0003, 0, 10, block, kAc14); },
       "00E0080036 6234 83020003 80020010 8A0104 8505000100003A 860EFFFF401000010001FFFF00024000"
       "811031323334FFFFFFFFFFFFFFFFFFFFFFFF"},
      {"create logical", [](TokenContext* c) { return mvk_CREATE_LOGICAL(c, 0x0004, rule, 12, kAc14); },
       "00E008002D622B830200048A010485040001" "0F00860EFFFF401000010001FFFF00024000810CE30A89020001890200038800"},
      {"create rsa key", [](TokenContext* c) { return mvk_CREATE_RSA_KEY(c, 0, kAc14, 2048); },
       "00E00800256223830200058002010" "08A0104850405042000860EFFFF401000010001FFFF000240008F00"},
      {"unlock", [](TokenContext* c) { return mvk_UNLOCK(c, 3); }, "802C0083"},
      {"generate 65537", [](TokenContext* c) { return mvk_GENERATE_KEY_PAIR(c, 0, 2048, 65537); },
       "0047008505810301000100"},
      {"generate default exponent", [](TokenContext* c) { return mvk_GENERATE_KEY_PAIR(c, 0, 1024, 0); },
       "004700850281" "0000"},
      {"generate sm key", [](TokenContext* c) { return mvk_GENERATE_SM_KEY(c); }, "80460000"},
      {"close sm", [](TokenContext* c) { return mvk_CLOSE_SM(c); }, "8086FFFF"},
  };
  for (const auto& row : rows) {
    FakeCard card;
    card.openChannel();  // plain commands stay plain with the channel open
    EXPECT_EQ(row.call(&card.context), RC_OK) << row.name;
    ASSERT_EQ(card.sent.size(), 1u) << row.name;
    EXPECT_EQ(toHex(card.sent[0]), toHex(hex(row.apdu))) << row.name;
  }
}

TEST(MvkCmd, ReadSplitsIntoPiecesOf240) {
  FakeCard card;
  // Answers with as many bytes as the command asks for (cmd[4]), all equal to the low offset byte
  // (cmd[3]), so the buffer shows which piece filled it.
  card.responder = [](const Bytes& cmd) { return cat(Bytes(cmd[4], uint8_t(cmd[3])), hex("9000")); };
  uint8_t buffer[500];
  // 500 bytes go as 240 + 240 + 20 from offsets 100, 340 and 580, which are 0064, 0154 and 0244 in
  // P1 and P2.
  ASSERT_EQ(mvk_READ(&card.context, 100, buffer, 500), RC_OK);
  ASSERT_EQ(card.sent.size(), 3u);
  EXPECT_EQ(toHex(card.sent[0]), "00B00064F0");
  EXPECT_EQ(toHex(card.sent[1]), "00B00154F0");
  EXPECT_EQ(toHex(card.sent[2]), "00B0024414");
  EXPECT_EQ(buffer[0], 0x64);
  EXPECT_EQ(buffer[240], 0x54);
  EXPECT_EQ(buffer[499], 0x44);
  // The first failing piece stops the read.
  FakeCard failing;
  failing.answer(cat(Bytes(240, 0), hex("9000")));
  failing.answerSw(0x6B00);
  EXPECT_EQ(mvk_READ(&failing.context, 0, buffer, 500), RC_GENERAL);
  EXPECT_EQ(failing.sent.size(), 2u);
  EXPECT_EQ(mvk_READ_BINARY(&failing.context, 0, nullptr, 10), RC_BAD_ARGUMENT);
  EXPECT_EQ(mvk_READ_BINARY(&failing.context, 0, buffer, 0), RC_BAD_ARGUMENT);
  EXPECT_EQ(mvk_UPDATE_BINARY(&failing.context, 0, nullptr, 3), RC_BAD_ARGUMENT);
}

TEST(MvkCmd, WriteSplitsIntoPiecesOf240) {
  FakeCard card;
  Bytes data(500, 0x3C);
  // Offsets 10, 250 and 490 are 000A, 00FA and 01EA; the last piece has 20 bytes, hex 14.
  ASSERT_EQ(mvk_WRITE(&card.context, 10, data.data(), 500), RC_OK);
  ASSERT_EQ(card.sent.size(), 3u);
  EXPECT_EQ(toHex(Bytes(card.sent[0].begin(), card.sent[0].begin() + 5)), "00D6000AF0");
  EXPECT_EQ(toHex(Bytes(card.sent[1].begin(), card.sent[1].begin() + 5)), "00D600FAF0");
  EXPECT_EQ(toHex(Bytes(card.sent[2].begin(), card.sent[2].begin() + 5)), "00D601EA14");
}

// Wrapped commands against the independent computation; every answer is a valid wrapped 9000.
TEST(MvkCmd, WrappedCommandBytes) {
  Bytes block(16, 0x39);
  {
    FakeCard card;
    card.openChannel();
    // The oracle gets its own copy of keys and counter, while the applet works on those in the
    // context. Wrapping moves the counter, so o must see the command first and then the answer, as
    // the applet does.
    SmKeys o = card.keys;
    Bytes expected = wrapCommand(o, 0x80, 0x24, 0x00, 0x83, cat(hex("62128110"), block), -1);
    card.answer(wrapResponse(o, {}, 0x9000));
    ASSERT_EQ(mvk_CHANGE_PIN(&card.context, 3, block.data()), RC_OK);
    EXPECT_EQ(card.sent[0], expected);
  }
  {
    FakeCard card;
    card.openChannel();
    SmKeys o = card.keys;
    Bytes input(35, 0x44);
    Bytes expected = wrapCommand(o, 0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, input), 0);
    card.answer(wrapResponse(o, Bytes(128, 0x99), 0x9000));
    uint8_t sig[256];
    ASSERT_EQ(mvk_RSA_SIGN(&card.context, 35, input.data(), sig), RC_OK);
    EXPECT_EQ(card.sent[0], expected);
    // 97 01 00 before the MAC, and the outer Le.
    const Bytes& s = card.sent[0];
    // Counted from the end: 1 byte of outer Le, 10 of MAC object (8E 08 and 8 bytes), then the 3
    // bytes checked here.
    EXPECT_EQ(toHex(Bytes(s.end() - 14, s.end() - 11)), "970100");
    EXPECT_EQ(s.back(), 0x00);
    EXPECT_EQ(Bytes(sig, sig + 128), Bytes(128, 0x99));
  }
}

TEST(MvkCmd, ChangeRsaKey2048GoesInFiveWrappedPieces) {
  FakeCard card;
  card.openChannel();
  KvRsaKey key;
  std::memset(&key, 0, sizeof key);
  uint8_t *n, *e, *p, *q, *dp, *dq, *qi;
  // Hands out pointers into key, so the fills below write the key itself; null is passed for the
  // two fields this test does not use.
  rsaKeyFields(&key, 2048, &n, &e, nullptr, &p, &q, &dp, &dq, &qi, nullptr);
  std::memset(n, 0xA1, 256);
  // e is four bytes, high byte first, and the rest is still zero from the memset: 00 01 00 01 is
  // 65537, sent without its leading zero as 90 03 01 00 01.
  e[1] = 0x01;
  e[3] = 0x01;
  std::memset(p, 0xB2, 128);
  std::memset(q, 0xB3, 128);
  std::memset(dp, 0xC4, 128);
  std::memset(dq, 0xC5, 128);
  std::memset(qi, 0xC6, 128);
  // Tag 90 is the exponent, 91 the modulus, 93 p and q together, 94 dp, dq and qi together (3 *
  // 128 = 384, hex 0180). That is 5 + 260 + 260 + 388 = 913 bytes, and the four-byte 62 82 header
  // makes 917.
  Bytes inner = cat(cat(hex("9003010001"), cat(hex("91820100"), Bytes(256, 0xA1))),
                    cat(hex("93820100"), cat(Bytes(128, 0xB2), Bytes(128, 0xB3))));
  inner = cat(inner, cat(hex("94820180"), cat(cat(Bytes(128, 0xC4), Bytes(128, 0xC5)), Bytes(128, 0xC6))));
  Bytes data = cat(Bytes{0x62, 0x82, uint8_t(inner.size() >> 8), uint8_t(inner.size())}, inner);
  ASSERT_EQ(data.size(), 917u);
  SmKeys o = card.keys;
  std::vector<Bytes> expected;
  // 917 bytes split into four pieces of 220 and one of 37. Class 90 marks a piece with more to
  // follow, 80 the last one. The answer is wrapped inside the loop, right after its command,
  // because both move the counter in o.
  for (size_t pos = 0; pos < data.size(); pos += 220) {
    size_t len = std::min<size_t>(220, data.size() - pos);
    bool last = pos + len == data.size();
    expected.push_back(wrapCommand(o, last ? 0x80 : 0x90, 0x24, 0x00, 0x85,
                                   Bytes(data.begin() + long(pos), data.begin() + long(pos + len)), -1));
    card.answer(wrapResponse(o, {}, 0x9000));
  }
  ASSERT_EQ(expected.size(), 5u);
  ASSERT_EQ(mvk_CHANGE_RSA_KEY(&card.context, 0, &key), RC_OK);
  ASSERT_EQ(card.sent.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(toHex(card.sent[i]), toHex(expected[i])) << i;
}

struct SelectRow {
  const char* name;
  const char* answer;
  int32_t rc;
  uint8_t type;
  uint16_t size;
  const char* counters;
  int32_t deactivated;
};

// The type follows from the length of tag 86: 8 bytes give 1, 12 give 0x38 and 14 give 8, while 10
// bytes or no tag 86 is RC_GENERAL. Counters are the half-bytes after the first four bytes of tag
// 85: 33 A0 becomes 03 03 0A 00, a lone 23 becomes 02 03 00 00, and a tag 85 of four bytes leaves
// zeros.
TEST(MvkCmd, SelectFileParsesTheFcp) {
  const SelectRow rows[] = {
      {"file", "621583020101800200408A01048608001100210063FFFF9000", RC_OK, 1, 0x40, "00000000", 0},
      {"file without 80", "621183020101 8A0104 8608001100210063FFFF 9000", RC_OK, 1, 0, "00000000", 0},
      {"directory", "6215830200D18A0104860C0001000100010001000400049000", RC_OK, 0x38, 0, "00000000", 0},
      {"pin with 85 of 6", "6223830200038002001085060001000033A0860EFFFF401000010001FFFF000240008A01049000", RC_OK,
       8, 0x10, "03030A00", 0},
      {"pin with 85 of 5", "6222830200038002001085050001000023860EFFFF401000010001FFFF000240008A01049000", RC_OK, 8,
       0x10, "02030000", 0},
      {"key with 85 of 4", "622183020005800201008504050420008" "60E00004007000100018004FFFFE0038A01049000", RC_OK, 8,
       0x100, "00000000", 0},
      {"86 of 10 bytes", "6210830200D1860A00010001000100010004" "9000", RC_GENERAL, 0, 0, "00000000", 0},
      {"86 missing", "620483020001" "9000", RC_GENERAL, 0, 0, "00000000", 0},
      {"deactivated", "6283", RC_OK, 0x38, 0, "00000000", 1},
      {"missing", "6A82", RC_NOT_FOUND, 0, 0, "00000000", 0},
  };
  for (const auto& row : rows) {
    FakeCard card;
    card.answer(hex(row.answer));
    MvkFileInfo info;
    // Filled with 5A so that a field left unset differs from the expected zeros, and a write on
    // failure shows.
    std::memset(&info, 0x5A, sizeof info);
    uint16_t path[1] = {0x00D1};
    EXPECT_EQ(mvk_SELECT_FILE(&card.context, path, 1, &info), row.rc) << row.name;
    if (row.rc != RC_OK) {
      // A refused or malformed answer leaves the caller's record as it was.
      MvkFileInfo untouched;
      std::memset(&untouched, 0x5A, sizeof untouched);
      EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0) << row.name;
      continue;
    }
    EXPECT_EQ(info.type, row.type) << row.name;
    // The id comes from the path and not from the FCP: the first row carries 0101 under tag 83 and
    // still gives 00D1.
    EXPECT_EQ(info.id, 0x00D1) << row.name;
    EXPECT_EQ(info.size, row.size) << row.name;
    EXPECT_EQ(toHex(info.counter, 4), row.counters) << row.name;
    EXPECT_EQ(info.deactivated, row.deactivated) << row.name;
    // 6283 comes without an FCP, so there are no access bytes to parse and all 16 are FF.
    if (row.deactivated) {
      EXPECT_EQ(toHex(info.ac, 16), std::string(32, 'F')) << row.name;
    }
  }
  FakeCard root;
  root.answer(hex("621583023F00860C0001000100010001FFFFFFFF8A01049000"));
  MvkFileInfo info;
  ASSERT_EQ(mvk_SELECT_FILE(&root.context, nullptr, 0, &info), RC_OK);
  EXPECT_EQ(info.id, 0x3F00);
  EXPECT_EQ(info.type, 0x38);
  // Twelve access bytes from the card; the last four of ac are filled with FF.
  EXPECT_EQ(toHex(info.ac, 16), "0001000100010001FFFFFFFFFFFFFFFF");
}

TEST(MvkCmd, PublicKeyHeadersOfFourAndFiveBytes) {
  for (int bits : {1024, 2048}) {
    FakeCard card;
    Bytes n(size_t(bits / 8), 0x9D);
    Bytes inner = cat(tlv(0x81, n), hex("8203010001"));
    // 7F49 is a two-byte tag, so 7F goes in front of a TLV with tag 49. For 1024 bits the content
    // is 131 + 5 = 136 bytes behind 7F 49 81 88; for 2048 bits it is 260 + 5 = 265 behind 7F 49 82
    // 01 09.
    Bytes answer = cat(Bytes{0x7F}, tlv(0x49, inner));
    ASSERT_EQ(answer.size(), bits == 1024 ? 140u : 270u);
    card.answer(cat(answer, hex("9000")));
    uint32_t e = 0;
    uint8_t modulus[256];
    int32_t gotBits = 0;
    ASSERT_EQ(mvk_GET_RSA_PUBLIC_KEY(&card.context, 5, &e, modulus, &gotBits), RC_OK) << bits;
    // This call takes the file id 5, where generate and change take index 0 for the same P2 of 85.
    EXPECT_EQ(toHex(card.sent[0]), "8048008500");
    EXPECT_EQ(e, 65537u);
    EXPECT_EQ(gotBits, bits);
    EXPECT_EQ(Bytes(modulus, modulus + bits / 8), n);
  }
  const Bytes bad[] = {
      hex("7F49810D 8104AABBCCDD 8203010001"),                    // modulus of 4 bytes
      cat(Bytes{0x7F}, tlv(0x49, tlv(0x81, Bytes(128, 0x9D)))),  // no exponent
      cat(Bytes{0x7F}, tlv(0x49, cat(tlv(0x81, Bytes(128, 0x9D)), hex("8205 0100000001")))),  // 5-byte exponent
  };
  for (const Bytes& b : bad) {
    FakeCard card;
    card.answer(cat(b, hex("9000")));
    uint32_t e = 0;
    uint8_t modulus[256];
    int32_t gotBits = 0;
    EXPECT_EQ(mvk_GET_RSA_PUBLIC_KEY(&card.context, 5, &e, modulus, &gotBits), RC_GENERAL) << toHex(b);
  }
}

TEST(MvkCmd, SignatureMustBe128Or256Bytes) {
  FakeCard card;
  card.openChannel();
  SmKeys o = card.keys;
  Bytes input(20, 1);
  // The result is dropped on purpose: the call moves o past the command, so that the answer
  // wrapped next has the counter the applet expects.
  wrapCommand(o, 0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, input), 0);
  card.answer(wrapResponse(o, Bytes(255, 0x12), 0x9000));
  uint8_t sig[256];
  EXPECT_EQ(mvk_RSA_SIGN(&card.context, 20, input.data(), sig), RC_GENERAL);
}

}  // namespace
