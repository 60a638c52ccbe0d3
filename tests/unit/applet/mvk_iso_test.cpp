// Companion applet exchange: status map, counter, TLV search, chaining, GET RESPONSE, secure
// messaging of commands and answers, the dry run and the channel commands, over a scripted card.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "mvk_fake_driver.h"

using namespace mvktest;

namespace {

// Runs the applet commands and the exchange beneath them against a fake card, then checks the
// bytes sent, the return code and what is left in the context. A test queues answers or installs a
// responder before it makes the call, and reads the commands back from `card.sent`. Secure
// messaging tests copy `card.keys` into an oracle that computes the expected commands and the
// card's answers independently. The oracle keeps its own send counter, so its wrap calls must
// follow the order of the real exchange: command, answer, next command. A skipped or swapped
// oracle call shifts the counter, and every later MAC in that test stops matching.
TEST(MvkIso, PrimeIsTheRfc3526Group14Prime) {
  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  Bytes expected(256);
  BN_bn2binpad(p, expected.data(), 256);
  BN_free(p);
  EXPECT_EQ(Bytes(kMvkDhPrime, kMvkDhPrime + 256), expected);
  EXPECT_EQ(toHex(kMvkAid, 12), "A0000001644D6F7276656B01");
}

// The 63Cx rows pin both ends of the range: 63C0 and 63CF count as a wrong PIN, while 63D0 just
// past it is a general error. 6100 is an error here too, because a pending 61xx has to be resolved
// by GET RESPONSE before the status is mapped.
TEST(MvkIso, StatusWordMap) {
  const struct {
    uint16_t sw;
    int32_t rc;
  } rows[] = {
      {0x9000, RC_OK},           {0x6283, RC_DEACTIVATED},   {0x6300, RC_WRONG_PIN},       {0x63C0, RC_WRONG_PIN},
      {0x63CF, RC_WRONG_PIN},    {0x6988, RC_WRONG_PIN},     {0x6501, RC_CARD_MEMORY},     {0x6502, RC_CARD_MEMORY},
      {0x6982, RC_ACCESS_DENIED}, {0x6985, RC_ACCESS_DENIED}, {0x6983, RC_PIN_BLOCKED},    {0x6986, RC_BAD_STATE},
      {0x6A80, RC_BAD_ARGUMENT}, {0x6A85, RC_BAD_ARGUMENT},  {0x6A87, RC_BAD_ARGUMENT},    {0x6A81, RC_NOT_SUPPORTED},
      {0x6A82, RC_NOT_FOUND},    {0x6A89, RC_EXISTS},        {0x63D0, RC_GENERAL},         {0x6A88, RC_GENERAL},
      {0x6F00, RC_GENERAL},      {0x6100, RC_GENERAL},       {0x0000, RC_GENERAL},
  };
  for (const auto& r : rows) EXPECT_EQ(isoStatusToError(r.sw), r.rc) << std::hex << r.sw;
}

// The counter is eight bytes, big-endian. A carry runs through each FF byte until one does not
// wrap, so 00FF becomes 0100, and all FF rolls over to zero without an error.
TEST(MvkIso, CounterCarriesLeftwards) {
  const struct {
    const char* before;
    const char* after;
  } rows[] = {
      {"0000000000000000", "0000000000000001"},
      {"00000000000000FF", "0000000000000100"},
      {"0000000000FFFFFF", "0000000001000000"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000"},
  };
  for (const auto& r : rows) {
    Bytes c = hex(r.before);
    smIncrementSsc(c.data());
    EXPECT_EQ(toHex(c), r.after);
  }
}

// Offsets count from the start of the data to the value, past tag and length: in 83 02 AA BB 86 01
// FF the object 86 starts at 4 and its value at 6. An object whose announced length runs past the
// end is reported as not found, not as a separate error.
TEST(MvkIso, BerTlvFind) {
  const struct {
    const char* data;
    uint8_t tag;
    int32_t rc;
    int32_t offset;  // of the value
    int32_t length;
  } rows[] = {
      {"8302AABB 8601FF", 0x86, RC_OK, 6, 1},
      {"8302AABB 8601FF", 0x83, RC_OK, 2, 2},
      {"8302AABB 8601FF", 0x80, RC_NOT_FOUND, 0, 0},
      {"818105" "00", 0x81, RC_NOT_FOUND, 0, 0},  // 5 bytes announced, one present
      {"9003010001 8282010000", 0x82, RC_NOT_FOUND, 0, 0},  // 256 announced
      {"8203AABBCC", 0x82, RC_OK, 2, 3},
      {"8280", 0x82, RC_NOT_FOUND, 0, 0},  // indefinite length
      {"86", 0x86, RC_NOT_FOUND, 0, 0},
  };
  for (const auto& r : rows) {
    Bytes d = hex(r.data);
    const uint8_t* v = nullptr;
    // Starts at -1 so that a length left unset cannot pass for a real one.
    int32_t n = -1;
    EXPECT_EQ(berTlvFind(d.data(), int32_t(d.size()), r.tag, &v, &n), r.rc) << r.data;
    if (r.rc == RC_OK) {
      EXPECT_EQ(v - d.data(), r.offset) << r.data;
      EXPECT_EQ(n, r.length) << r.data;
    }
  }
  // Long forms 81 and 82 are skipped over to a later tag.
  Bytes longer = cat(cat(Bytes{0x91, 0x81, 0x80}, Bytes(128, 1)), cat(cat(Bytes{0x93, 0x82, 0x01, 0x00}, Bytes(256, 2)),
                                                                      hex("8201AA")));
  // The wanted tag sits behind 3 + 128 and 4 + 256 bytes. Misreading either length form would land
  // the search inside the filler of ones or twos.
  const uint8_t* v = nullptr;
  int32_t n = 0;
  ASSERT_EQ(berTlvFind(longer.data(), int32_t(longer.size()), 0x82, &v, &n), RC_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(*v, 0xAA);
  EXPECT_EQ(berTlvFind(nullptr, 4, 0x82, &v, &n), RC_BAD_ARGUMENT);
}

// A plain command is cut at 255 data bytes, so 300 bytes go out as 255 and 45 (2D). The first
// piece carries the chaining bit 10 in its class byte and the last does not.
TEST(MvkIso, PlainChainOf300Bytes) {
  FakeCard card;
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  ASSERT_EQ(mvk_UPDATE_BINARY(&card.context, 0, data.data(), 300), RC_OK);
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0], cat(hex("10D60000FF"), Bytes(data.begin(), data.begin() + 255)));
  EXPECT_EQ(card.sent[1], cat(hex("00D600002D"), Bytes(data.begin() + 255, data.end())));
  // The byte count grows by the data plus 9 once per command, not per piece: 300 + 9 = 309, where
  // counting each of the two pieces would give 318.
  EXPECT_EQ(card.context.probeBytes, 309);
}

TEST(MvkIso, WrappedChainOf300BytesUsesItsOwnCounterPerPiece) {
  FakeCard card;
  card.openChannel();
  Bytes data(300, 0x5A);
  // A copy, so that the oracle's counter moves independently of the fake card's keys.
  SmKeys oracle = card.keys;
  // Wrapped pieces carry at most 220 plain bytes here, leaving room for padding, the object
  // headers and the MAC: 220 pads to 224, and the body becomes 4 + 1 + 224 + 10 = 239 bytes,
  // within the one-byte length.
  Bytes first = wrapCommand(oracle, 0x90, 0x24, 0x00, 0x85, Bytes(data.begin(), data.begin() + 220), -1);
  card.answer(wrapResponse(oracle, {}, 0x9000));
  Bytes second = wrapCommand(oracle, 0x80, 0x24, 0x00, 0x85, Bytes(data.begin() + 220, data.end()), -1);
  card.answer(wrapResponse(oracle, {}, 0x9000));
  KvjApdu apdu;
  // The two sides write the expected length differently: 0 in `apduInit` means none is sent, and
  // -1 goes out as 00. In the oracle a negative value means none, and 0 is sent as 00.
  apduInit(&apdu, 0x80, 0x24, 0x00, 0x85, 0);
  apduAppend(&apdu, data.data(), 300);
  ASSERT_EQ(isoTransmitChained(&card.context, &apdu, 1), RC_OK);
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(toHex(card.sent[0]), toHex(first));
  EXPECT_EQ(toHex(card.sent[1]), toHex(second));
  // The chaining class 90 combined with the secure messaging bits 0C gives 9C.
  EXPECT_EQ(card.sent[0][0], 0x9C);
  // Two commands and two answers each take one counter value: 1 and 3 for the commands, 2 and 4
  // for the answers.
  EXPECT_EQ(toHex(card.context.mvkSmSsc, 8), "0000000000000004");
}

// The 16-byte block is padded to 24, and the indicator byte makes the value 25 (19 hex). With two
// bytes of tag and length that is 27, and the 10-byte MAC object brings the body to 37 (25 hex).
TEST(MvkIso, WrappedVerifyIs37Bytes) {
  FakeCard card;
  card.openChannel();
  Bytes block(16, 0x31);
  SmKeys oracle = card.keys;
  Bytes expected = wrapCommand(oracle, 0x00, 0x20, 0x00, 0x83, block, -1);
  card.answer(wrapResponse(oracle, {}, 0x9000));
  ASSERT_EQ(mvk_VERIFY(&card.context, 3, block.data()), RC_OK);
  ASSERT_EQ(card.sent.size(), 1u);
  EXPECT_EQ(card.sent[0], expected);
  EXPECT_EQ(card.sent[0][4], 37);
  EXPECT_EQ(toHex(Bytes(card.sent[0].begin(), card.sent[0].begin() + 8)), "0C20008325871901");
  // After the opening the command used counter 1 and its answer 2.
  EXPECT_EQ(toHex(card.context.mvkSmSsc, 8), "0000000000000002");
}

// The low byte of 61xx becomes the length asked for in GET RESPONSE. 6100 means 256 or more bytes
// are waiting and is passed on as 00, which requests 256.
TEST(MvkIso, GetResponseFollows61xx) {
  for (uint16_t sw : {uint16_t(0x6110), uint16_t(0x6100)}) {
    FakeCard card;
    card.answer(cat(Bytes(4, 0xAB), Bytes{uint8_t(sw >> 8), uint8_t(sw)}));
    card.answer(cat(Bytes((sw & 0xFF) ? 0x10 : 0x100, 0xCD), hex("9000")));
    uint8_t buffer[256];
    ASSERT_EQ(mvk_READ_BINARY(&card.context, 0, buffer, 255), RC_OK);
    ASSERT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(toHex(card.sent[1]), sw == 0x6110 ? "00C0000010" : "00C0000000");
  }
}

// An error in a later piece decides the whole exchange: its status is the one reported, and the
// 200 bytes already received are wiped so that no caller can take them for a result.
TEST(MvkIso, FailingGetResponseLeavesNoData) {
  FakeCard card;
  card.answer(cat(Bytes(200, 0xAB), hex("6110")));
  card.answer(hex("6A82"));
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x48, 0x00, 0x85, -1);
  EXPECT_EQ(isoTransmitChained(&card.context, &apdu, 0), RC_NOT_FOUND);
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(apdu.sw, 0x6A82);
  EXPECT_EQ(apdu.le, 0);
  // The first piece of the answer is not left behind in the record.
  EXPECT_EQ(Bytes(apdu.buffer, apdu.buffer + 200), Bytes(200, 0));
}

TEST(MvkIso, AnswerBeyond2048BytesFails) {
  FakeCard card;
  card.openChannel();
  card.answer(cat(Bytes(256, 1), hex("6100")));
  // With the first answer these make eight pieces, exactly 2048 bytes. The ninth is the one that
  // exceeds the limit.
  for (int i = 0; i < 7; ++i) card.answer(cat(Bytes(256, 1), hex("6100")));
  card.answer(cat(Bytes(256, 1), hex("9000")));
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x48, 0x00, 0x80, -1);
  // Running over the limit gives the secure messaging error even for a plain command, so this code
  // alone does not tell a caller that the channel was closed.
  EXPECT_EQ(isoTransmitChained(&card.context, &apdu, 0), MVK_RC_SM_FAILURE);
  EXPECT_EQ(apdu.sw, 0x6988);
  EXPECT_EQ(apdu.le, 0);
  // A plain command's oversized answer does not touch the channel.
  EXPECT_EQ(card.context.mvkSmOpen, 1);
}

// Each row spoils the card's answer to a wrapped VERIFY.
TEST(MvkIso, TamperedAnswersAreRefusedAndCloseTheChannel) {
  struct Row {
    const char* name;
    std::function<Bytes(SmKeys&)> answer;
  };
  auto valid = [](SmKeys& k, const Bytes& data, uint16_t sw) { return wrapResponse(k, data, sw); };
  // Replaces only the trailing status word, which lies outside the MAC, so the protected part
  // stays valid.
  auto withSw = [](Bytes r, uint16_t sw) {
    r[r.size() - 2] = uint8_t(sw >> 8);
    r[r.size() - 1] = uint8_t(sw);
    return r;
  };
  // Builds an answer whose MAC is valid over `body` (without the trailing status word).
  auto macOver = [](SmKeys& k, const Bytes& body, uint16_t sw) {
    // Must step the counter before the MAC is computed, as a real answer does. Otherwise each row
    // would fail on its MAC and not on the defect it is meant to show.
    incSsc(k.ssc);
    Bytes macIn(k.ssc, k.ssc + 8);
    Bytes r = cat(body, cat(Bytes{0x8E, 0x08}, retailMac(k.mac, cat(macIn, body))));
    return cat(r, Bytes{uint8_t(sw >> 8), uint8_t(sw)});
  };
  const Row rows[] = {
      {"flipped MAC bit",
       [&](SmKeys& k) {
         Bytes r = valid(k, {}, 0x9000);
         // The last two bytes are the status word, so the third from the end is the final byte of
         // the MAC.
         r[r.size() - 3] ^= 0x01;
         return r;
       }},
      {"plain 9000", [](SmKeys&) { return hex("9000"); }},
      {"the card's plain 6988", [](SmKeys&) { return hex("6988"); }},
      {"99 missing", [&](SmKeys& k) { return macOver(k, {}, 0x9000); }},
      {"99 altered", [&](SmKeys& k) { return macOver(k, hex("99029000"), 0x63C2); }},
      {"outer status altered", [&](SmKeys& k) { return withSw(valid(k, {}, 0x9000), 0x63C1); }},
      {"bad padding",
       [&](SmKeys& k) {
         // The plaintext ends in 01 with no 80 marker before it. MAC and status are correct, which
         // leaves the padding check as the only one that can refuse it.
         Bytes p = Bytes{1, 2, 3, 4, 5, 6, 7, 1};
         return macOver(k, cat(tlv(0x87, cat(Bytes{0x01}, cbc2(k.enc, true, p))), hex("99029000")), 0x9000);
       }},
      {"indicator 02",
       [&](SmKeys& k) {
         // This plaintext is correctly padded, so only the indicator byte 02 in front of the
         // cryptogram is wrong.
         Bytes p = Bytes{1, 2, 0x80, 0, 0, 0, 0, 0};
         return macOver(k, cat(tlv(0x87, cat(Bytes{0x02}, cbc2(k.enc, true, p))), hex("99029000")), 0x9000);
       }},
      {"bytes after 8E",
       [&](SmKeys& k) {
         Bytes r = valid(k, {}, 0x9000);
         // Inserted before the status word, so the extra bytes directly follow the MAC object.
         r.insert(r.end() - 2, {0x00, 0x00});
         return r;
       }},
  };
  for (const Row& row : rows) {
    FakeCard card;
    card.openChannel();
    SmKeys oracle = card.keys;
    // The result is dropped. The call takes counter value 1 for the command, so that the answer
    // built next is made over 2.
    wrapCommand(oracle, 0x00, 0x20, 0x00, 0x83, Bytes(16, 0), -1);
    card.answer(row.answer(oracle));
    Bytes block(16, 0);
    EXPECT_EQ(mvk_VERIFY(&card.context, 3, block.data()), MVK_RC_SM_FAILURE) << row.name;
    // One refused answer ends the session: the channel is marked closed and its keys and counter
    // are zeroed, so later secure commands need a new opening.
    EXPECT_EQ(card.context.mvkSmOpen, 0) << row.name;
    EXPECT_EQ(toHex(card.context.mvkSmEncKey, 16), std::string(32, '0')) << row.name;
    EXPECT_EQ(toHex(card.context.mvkSmSsc, 8), std::string(16, '0')) << row.name;
  }
}

// An error status under a valid MAC is a genuine answer from the card. It is mapped like a plain
// one, and the channel stays open with its counter advanced, in contrast to the refused answers
// above.
TEST(MvkIso, WrappedWrongPinIsReadFromThe99Object) {
  FakeCard card;
  card.openChannel();
  SmKeys oracle = card.keys;
  wrapCommand(oracle, 0x00, 0x20, 0x00, 0x83, Bytes(16, 0), -1);
  card.answer(wrapResponse(oracle, {}, 0x63C2));
  Bytes block(16, 0);
  EXPECT_EQ(mvk_VERIFY(&card.context, 3, block.data()), RC_WRONG_PIN);
  EXPECT_EQ(card.context.mvkSmOpen, 1);
  EXPECT_EQ(toHex(card.context.mvkSmSsc, 8), "0000000000000002");
}

// The card sends one wrapped answer of 283 bytes (269 for the cryptogram object, 4 for the status
// object, 10 for the MAC) in raw slices. With slices of one byte, no slice can be checked by
// itself, so unwrapping has to wait for the last one.
TEST(MvkIso, WrappedAnswerInPiecesIsJoinedBeforeItIsChecked) {
  for (size_t piece : {size_t(1), size_t(7), size_t(255)}) {
    FakeCard card;
    card.openChannel();
    SmKeys oracle = card.keys;
    Bytes input(51, 0x22);
    wrapCommand(oracle, 0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, input), 0);
    Bytes sig(256, 0x77);
    Bytes whole = wrapResponse(oracle, sig, 0x9000);
    // Drops the final status word, because the responder adds its own to each slice.
    whole.resize(whole.size() - 2);
    size_t pos = 0;
    // Ignores the length asked for and returns its fixed slice size. The host must therefore go by
    // the bytes that arrive and the next 61xx.
    card.responder = [&](const Bytes&) {
      size_t n = std::min(piece, whole.size() - pos);
      Bytes out(whole.begin() + long(pos), whole.begin() + long(pos + n));
      pos += n;
      size_t left = whole.size() - pos;
      if (left == 0) return cat(out, hex("9000"));
      return cat(out, Bytes{0x61, uint8_t(left >= 256 ? 0 : left)});
    };
    uint8_t out[256];
    EXPECT_EQ(mvk_RSA_SIGN(&card.context, int32_t(input.size()), input.data(), out), RC_OK) << piece;
    EXPECT_EQ(Bytes(out, out + 256), sig) << piece;
  }
}

// The size of a wrapped piece that carries `plain` bytes (minimal BER lengths).
size_t wrappedLength(size_t plain) {
  // With no data only the status object (4 bytes) and the MAC object (10) remain.
  if (plain == 0) return 14;
  // Padding adds one to eight bytes, and the indicator adds one more: 25 plain bytes give 32 + 1 =
  // 33. With tag, length and the closing 14 bytes the piece is 49 (31 hex) long. The status word
  // after it is not counted.
  size_t value = (plain / 8 + 1) * 8 + 1;
  return 1 + (value < 0x80 ? 1 : value < 0x100 ? 2 : 3) + value + 14;
}

// A long answer to a wrapped command as the card frames it, one element per exchange (data, then the
// status word). Per piece: each piece of at most 231 plaintext bytes wrapped on its own, 99 equal to
// the 61xx announcing the next wrapped piece or, on the last, `sw`. Joined: one wrapping split raw
// into pieces of 256 bytes.
std::vector<Bytes> framed(SmKeys& k, const Bytes& plain, uint16_t sw, bool perPiece) {
  std::vector<Bytes> out;
  if (perPiece) {
    std::vector<Bytes> chunks;
    // 231 is the most that fits a 256-byte answer: it wraps to 250 bytes, while 232 would pad to
    // 240 and need 258. Empty `plain` yields no pieces at all in this framing.
    for (size_t at = 0; at < plain.size(); at += 231)
      chunks.emplace_back(plain.begin() + long(at), plain.begin() + long(std::min(plain.size(), at + 231)));
    for (size_t j = 0; j < chunks.size(); ++j) {
      // Zero marks the last piece, which then carries `sw`. A real length is at least 14, so the
      // two cannot be confused.
      size_t next = j + 1 < chunks.size() ? wrappedLength(chunks[j + 1].size()) : 0;
      out.push_back(wrapResponse(k, chunks[j], next ? uint16_t(0x6100 | (next & 0xFF)) : sw));
    }
    return out;
  }
  Bytes whole = wrapResponse(k, plain, sw);
  // The status word is taken off here and put back on the last slice only; the earlier ones end in
  // 61xx.
  whole.resize(whole.size() - 2);
  for (size_t at = 0; at < whole.size(); at += 256) {
    size_t n = std::min<size_t>(256, whole.size() - at);
    Bytes piece(whole.begin() + long(at), whole.begin() + long(at + n));
    size_t left = whole.size() - at - n;
    out.push_back(cat(piece, left ? Bytes{0x61, uint8_t(left >= 256 ? 0 : left)} : Bytes{uint8_t(sw >> 8), uint8_t(sw)}));
  }
  return out;
}

// The 2048-bit public key template as the applet answers GET RSA PUBLIC KEY: 7F 49 82 01 09 {81 n, 82 e}.
Bytes publicKeyTemplate(const Bytes& modulus) {
  // A 256-byte modulus gives 4 + 256 bytes and the exponent object 5, so the inner length is 265
  // (0109) and the whole template 270 bytes.
  Bytes inner = cat(tlv(0x81, modulus), hex("8203010001"));
  return cat(cat(hex("7F4982"), Bytes{uint8_t(inner.size() >> 8), uint8_t(inner.size())}), inner);
}

// The host has to accept both framings of the same answer. Wrapped singly, each piece takes a
// counter value, so command and two pieces end at 3; a joined answer takes one, ending at 2. GET
// RESPONSE itself goes out plain and takes none. The lengths follow from the framing: the
// signature leaves 25 plain bytes, wrapped to 31 hex, or 283 - 256 = 27 raw bytes, 1B hex.
TEST(MvkIso, LongWrappedAnswersInBothFramings) {
  Bytes sig(256);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = uint8_t(0x30 + i * 5);
  Bytes modulus(256);
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = uint8_t(0xC1 ^ i);
  Bytes pubKey = publicKeyTemplate(modulus);
  ASSERT_EQ(pubKey.size(), 270u);
  Bytes input(51, 0x22);
  const struct Row {
    const char* name;
    bool perPiece;
    bool signature;  // else GET RSA PUBLIC KEY sent wrapped
    std::vector<std::string> getResponses;
    const char* ssc;
  } rows[] = {
      {"signature, per piece", true, true, {"00C0000031"}, "0000000000000003"},
      {"signature, joined", false, true, {"00C000001B"}, "0000000000000002"},
      {"public key, per piece", true, false, {"00C0000039"}, "0000000000000003"},
      {"public key, joined", false, false, {"00C0000023"}, "0000000000000002"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCard card;
    card.openChannel();
    SmKeys oracle = card.keys;
    // The command has to be wrapped before the answers are framed, since both draw on the same
    // oracle counter.
    Bytes command = row.signature ? wrapCommand(oracle, 0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, input), 0)
                                  : wrapCommand(oracle, 0x80, 0x48, 0x00, 0x85, {}, 0);
    std::vector<Bytes> pieces = framed(oracle, row.signature ? sig : pubKey, 0x9000, row.perPiece);
    ASSERT_EQ(pieces.size(), row.getResponses.size() + 1);
    for (const Bytes& p : pieces) card.answer(p);
    if (row.signature) {
      uint8_t out[256] = {};
      ASSERT_EQ(mvk_RSA_SIGN(&card.context, int32_t(input.size()), input.data(), out), RC_OK);
      EXPECT_EQ(Bytes(out, out + 256), sig);
    } else {
      KvjApdu apdu;
      apduInit(&apdu, 0x80, 0x48, 0x00, 0x85, -1);
      ASSERT_EQ(isoTransmitChained(&card.context, &apdu, 1), RC_OK);
      EXPECT_EQ(Bytes(apdu.buffer, apdu.buffer + apdu.le), pubKey);
      EXPECT_EQ(apdu.sw, 0x9000);
    }
    ASSERT_EQ(card.sent.size(), pieces.size());
    EXPECT_EQ(toHex(card.sent[0]), toHex(command));
    for (size_t i = 0; i < row.getResponses.size(); ++i) EXPECT_EQ(toHex(card.sent[i + 1]), row.getResponses[i]);
    EXPECT_EQ(toHex(card.context.mvkSmSsc, 8), row.ssc);
    EXPECT_EQ(card.context.mvkSmOpen, 1);
  }
}

// Each way of spoiling one piece of a three-piece wrapped answer, applied to each piece in turn.
TEST(MvkIso, EverySpoiledPieceFailsTheAnswer) {
  Bytes plain(600);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 3);
  using Spoil = std::function<Bytes(SmKeys&, const Bytes& chunk, uint16_t sw, const Bytes& valid)>;
  auto withSw = [](Bytes r, uint16_t sw) {
    r[r.size() - 2] = uint8_t(sw >> 8);
    r[r.size() - 1] = uint8_t(sw);
    return r;
  };
  const struct Row {
    const char* name;
    Spoil spoil;
    bool firstJoins;  // spoiling the first piece makes it read as the joined framing: every piece is fetched
  } rows[] = {
      {"MAC flipped",
       [](SmKeys&, const Bytes&, uint16_t, const Bytes& valid) {
         Bytes r = valid;
         r[r.size() - 3] ^= 0x80;
         return r;
       },
       false},
      {"bare", [](SmKeys&, const Bytes& chunk, uint16_t sw, const Bytes&) { return cat(chunk, Bytes{uint8_t(sw >> 8), uint8_t(sw)}); },
       true},
      {"bytes after 8E",
       [](SmKeys&, const Bytes&, uint16_t, const Bytes& valid) {
         Bytes r = valid;
         r.insert(r.end() - 2, {0x00, 0x00});
         return r;
       },
       true},
      {"a plain status word alone", [](SmKeys&, const Bytes&, uint16_t, const Bytes&) { return hex("6985"); }, false},
      {"99 other than the status word sent",
       [&](SmKeys& k, const Bytes& chunk, uint16_t sw, const Bytes&) {
         // The piece is wrapped properly around a different status, so its MAC holds and only the
         // comparison of the 99 object with the status word sent can catch it.
         return withSw(wrapResponse(k, chunk, sw == 0x9000 ? 0x6100 : 0x9000), sw);
       },
       false},
  };
  for (const Row& row : rows) {
    for (size_t spoilt = 0; spoilt < 3; ++spoilt) {
      SCOPED_TRACE(std::string(row.name) + ", piece " + std::to_string(spoilt));
      FakeCard card;
      card.openChannel();
      SmKeys oracle = card.keys;
      wrapCommand(oracle, 0x80, 0x48, 0x00, 0x85, {}, 0);
      // Taken after the command, with the counter at 1, as the starting point for rebuilding any
      // single piece.
      SmKeys before = oracle;
      std::vector<Bytes> pieces = framed(oracle, plain, 0x9000, true);
      ASSERT_EQ(pieces.size(), 3u);
      // Rebuild the spoiled piece with the counter value it has in the valid answer.
      SmKeys at = before;
      // Stops one short of the piece's own value, because `wrapResponse` steps the counter before
      // using it: for piece 2 this gives 3, and the piece is wrapped with 4.
      for (size_t j = 0; j < spoilt; ++j) incSsc(at.ssc);
      Bytes chunk(plain.begin() + long(231 * spoilt), plain.begin() + long(std::min<size_t>(600, 231 * (spoilt + 1))));
      // Keeps the original status word, so the spoiled piece still announces the next one
      // correctly.
      uint16_t sw = uint16_t(pieces[spoilt][pieces[spoilt].size() - 2] << 8 | pieces[spoilt].back());
      pieces[spoilt] = row.spoil(at, chunk, sw, pieces[spoilt]);
      for (const Bytes& p : pieces) card.answer(p);
      KvjApdu apdu;
      apduInit(&apdu, 0x80, 0x48, 0x00, 0x85, -1);
      EXPECT_EQ(isoTransmitChained(&card.context, &apdu, 1), MVK_RC_SM_FAILURE);
      EXPECT_EQ(apdu.sw, 0x6988);
      EXPECT_EQ(apdu.le, 0);
      EXPECT_EQ(Bytes(apdu.buffer, apdu.buffer + 600), Bytes(600, 0));
      EXPECT_EQ(card.context.mvkSmOpen, 0);
      // The exchange stops at the piece that fails, so `spoilt` + 1 commands were sent. A first
      // piece that is not a complete wrapped answer looks like the start of a joined one, which
      // can only be judged once all three are in.
      EXPECT_EQ(card.sent.size(), spoilt == 0 && row.firstJoins ? 3u : spoilt + 1);
    }
  }
}

// A card that announces more with every GET RESPONSE but brings nothing: the exchange ends at the
// first such answer (the card below would otherwise keep the loop for 3000 rounds).
TEST(MvkIso, GetResponseThatBringsNothingEndsTheExchange) {
  const struct Row {
    const char* name;
    bool secure;
    bool perPiece;
  } rows[] = {{"plain", false, false}, {"secure, joined framing", true, false}, {"secure, per piece", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCard card;
    card.openChannel();
    SmKeys oracle = card.keys;
    // Only a secure command uses up a counter value, so the oracle must stay put for the plain
    // row.
    if (row.secure) wrapCommand(oracle, 0x80, 0x48, 0x00, 0x85, {}, 0);
    size_t calls = 0;
    card.responder = [&](const Bytes&) -> Bytes {
      ++calls;
      if (calls > 3000) return hex("9000");
      // The later pieces are correctly wrapped but hold no data, and 0E announces the 14 bytes of
      // another such piece. A valid MAC is thus not enough to keep the exchange going.
      if (row.perPiece) return wrapResponse(oracle, calls == 1 ? Bytes(20, 0xAB) : Bytes{}, 0x610E);
      return calls == 1 ? cat(Bytes(10, 0xAB), hex("6101")) : hex("6101");
    };
    KvjApdu apdu;
    apduInit(&apdu, 0x80, 0x48, 0x00, 0x85, -1);
    // The error depends on how the command was sent: a plain exchange ends in a general error and
    // leaves the open channel alone, a secure one closes it.
    EXPECT_EQ(isoTransmitChained(&card.context, &apdu, row.secure), row.secure ? int32_t(MVK_RC_SM_FAILURE) : int32_t(RC_GENERAL));
    EXPECT_EQ(apdu.sw, row.secure ? 0x6988 : 0x6F00);
    EXPECT_EQ(apdu.le, 0);
    EXPECT_EQ(Bytes(apdu.buffer, apdu.buffer + 20), Bytes(20, 0));
    EXPECT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(toHex(card.sent[1]), row.perPiece ? "00C000000E" : "00C0000001");
    EXPECT_EQ(card.context.mvkSmOpen, row.secure ? 0 : 1);
  }
}

// Unwrapping depends on how the command was sent, not on the channel being open or on what the
// answer looks like. These file contents begin like the objects 87 and 8E and must come back
// unchanged, with the counter still at zero.
TEST(MvkIso, PlainReadWithTheChannelOpenIsNotUnwrapped) {
  for (const char* content : {"870901AABBCCDDEEFF0011", "8E08AABBCCDDEEFF0011"}) {
    FakeCard card;
    card.openChannel();
    Bytes data = hex(content);
    card.answer(cat(data, hex("9000")));
    uint8_t buffer[16] = {};
    ASSERT_EQ(mvk_READ_BINARY(&card.context, 0, buffer, int32_t(data.size())), RC_OK);
    EXPECT_EQ(Bytes(buffer, buffer + data.size()), data);
    EXPECT_EQ(card.context.mvkSmOpen, 1);
    EXPECT_EQ(toHex(card.context.mvkSmSsc, 8), "0000000000000000");
  }
}

TEST(MvkIso, SecureCommandWithoutChannelSendsNothing) {
  FakeCard card;
  Bytes block(16, 0x31);
  EXPECT_EQ(mvk_VERIFY(&card.context, 3, block.data()), RC_BAD_STATE);
  EXPECT_TRUE(card.sent.empty());
}

// A dry run returns success and adds up the bytes that the commands would take, without touching
// the card or the channel. Selecting the applet adds nothing; the others add their data plus 9.
TEST(MvkIso, DryRunCountsAndSendsNothing) {
  FakeCard card;
  card.context.probe = 1;
  Bytes block(16, 0x31);
  card.openChannel();
  EXPECT_EQ(mvk_SELECT_APPLET(&card.context), RC_OK);
  EXPECT_EQ(card.context.probeBytes, 0);
  EXPECT_EQ(card.context.mvkSmOpen, 1);
  EXPECT_EQ(mvk_VERIFY(&card.context, 3, block.data()), RC_OK);
  EXPECT_EQ(card.context.probeBytes, 16 + 9);
  uint8_t b[256] = {};
  EXPECT_EQ(mvk_GET_SM_PUBLIC_KEY(&card.context, b), RC_OK);
  EXPECT_EQ(card.context.probeBytes, 25 + 9);
  EXPECT_EQ(mvk_OPEN_SM(&card.context, b), RC_OK);
  // The opening sends 260 data bytes, a 4-byte header and the 256-byte public value, and the usual
  // 9 come on top.
  EXPECT_EQ(card.context.probeBytes, 34 + 269);
  EXPECT_EQ(toHex(card.context.mvkSmEncKey, 16), toHex(card.keys.enc, 16));
  MvkFileInfo info;
  uint16_t path[1] = {0x0003};
  EXPECT_EQ(mvk_SELECT_FILE(&card.context, path, 1, &info), RC_OK);
  EXPECT_TRUE(card.sent.empty());
  // Without a dry run the secure flag needs the channel.
  card.context.probe = 0;
  // The channel has to be closed first, as the dry run left it open and VERIFY would otherwise be
  // sent.
  isoSmClose(&card.context);
  EXPECT_EQ(mvk_VERIFY(&card.context, 3, block.data()), RC_BAD_STATE);
}

TEST(MvkIso, ProgressCallbackMayCancel) {
  FakeCard card;
  struct Seen {
    int calls = 0;
    int32_t percent = -1;
  } seen;
  card.context.progressContext = &seen;
  // The lambda captures nothing and gets its state through the context pointer. A nonzero return
  // cancels the command and becomes its return code.
  card.context.progressCallback = [](void* ctx, int32_t percent, const KvjApdu*) -> int32_t {
    auto* s = static_cast<Seen*>(ctx);
    s->calls++;
    s->percent = percent;
    return s->calls == 2 ? 0x150 : 0;
  };
  card.context.probeTotal = 200;
  card.context.probeBytes = 50;
  EXPECT_EQ(mvk_DELETE_FILE(&card.context), RC_OK);
  // 50 of 200 bytes is 25 percent, so the callback sees the count before the running command is
  // added to it.
  EXPECT_EQ(seen.percent, 25);
  EXPECT_EQ(mvk_DELETE_FILE(&card.context), 0x150);
  // The cancelled second command never reached the card, so the callback runs ahead of sending.
  EXPECT_EQ(card.sent.size(), 1u);
}

// Selecting the applet starts a new session on the card, so the channel, the login flags and the
// challenge count from the previous one must go. This happens only once the card has accepted the
// select.
TEST(MvkIso, SelectAppletResetsState) {
  FakeCard card;
  card.openChannel();
  card.context.mvkUserVerified = 1;
  card.context.kvjSelected = 1;
  card.context.smChallengeUses = 3;
  card.context.userLoggedIn = 1;
  card.context.adminLoggedIn = 1;
  ASSERT_EQ(mvk_SELECT_APPLET(&card.context), RC_OK);
  EXPECT_EQ(toHex(card.sent[0]), "00A404000CA0000001644D6F7276656B0100");
  EXPECT_EQ(card.context.mvkSmOpen, 0);
  EXPECT_EQ(toHex(card.context.mvkSmMacKey, 16), std::string(32, '0'));
  EXPECT_EQ(card.context.mvkUserVerified, 0);
  EXPECT_EQ(card.context.kvjSelected, 0);
  EXPECT_EQ(card.context.smChallengeUses, 0);
  EXPECT_EQ(card.context.userLoggedIn, 0);
  EXPECT_EQ(card.context.adminLoggedIn, 0);
  EXPECT_EQ(card.context.mvkSelected, 1);
  // A length of -1 follows the select, so no earlier path is kept as the current one.
  EXPECT_EQ(card.context.currentPath.length, -1);
  // A failed select changes nothing.
  card.openChannel();
  card.answerSw(0x6A82);
  EXPECT_EQ(mvk_SELECT_APPLET(&card.context), RC_NOT_FOUND);
  EXPECT_EQ(card.context.mvkSmOpen, 1);
}

TEST(MvkIso, GetSmPublicKeyNeedsExactly256Bytes) {
  FakeCard card;
  Bytes b(256, 0x42);
  // The 4-byte object header uses up part of the first answer: 4 + 252 = 256 bytes, which leaves 4
  // for GET RESPONSE.
  card.answer(cat(cat(hex("82820100"), Bytes(b.begin(), b.begin() + 252)), hex("6104")));
  card.answer(cat(Bytes(b.begin() + 252, b.end()), hex("9000")));
  uint8_t out[256] = {};
  ASSERT_EQ(mvk_GET_SM_PUBLIC_KEY(&card.context, out), RC_OK);
  EXPECT_EQ(toHex(card.sent[0]), "8048008000");
  EXPECT_EQ(toHex(card.sent[1]), "00C0000004");
  EXPECT_EQ(Bytes(out, out + 256), b);
  // A well-formed object of 255 bytes is still refused; the value is not padded to size.
  card.answer(cat(cat(hex("8281FF"), Bytes(255, 1)), hex("9000")));
  EXPECT_EQ(mvk_GET_SM_PUBLIC_KEY(&card.context, out), RC_GENERAL);
}

// The host's secret is random, so the test plays the card: it collects the host's public value
// from the commands and derives the same keys from its own side of the exchange.
TEST(MvkIso, OpenSmDerivesKeysFromTheExchange) {
  FakeCard card;
  Bytes bPriv = hex("0123456789ABCDEF");
  Bytes bPub = dhModExp(Bytes{2}, bPriv);
  Bytes r(32);
  // All 32 bytes differ, so taking the wrong part of R for either key would show.
  for (int i = 0; i < 32; ++i) r[size_t(i)] = uint8_t(0xC0 + i);
  Bytes y;
  card.responder = [&](const Bytes& cmd) {
    if (cmd[0] == 0x90) {
      // Skips five header bytes and the four bytes 7C 82 01 00, which leaves 255 - 4 = 251 bytes
      // of the public value in the chained piece.
      y = Bytes(cmd.begin() + 9, cmd.end());
      return hex("9000");
    }
    // The last five bytes follow the header; the final byte of the command is the expected length,
    // 20 hex for the 32 bytes of R.
    y = cat(y, Bytes(cmd.begin() + 5, cmd.end() - 1));
    return cat(r, hex("9000"));
  };
  ASSERT_EQ(mvk_OPEN_SM(&card.context, bPub.data()), RC_OK);
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(toHex(Bytes(card.sent[0].begin(), card.sent[0].begin() + 9)), "90860000FF7C820100");
  EXPECT_EQ(card.sent[1].size(), 4u + 1 + 5 + 1);
  EXPECT_EQ(toHex(Bytes(card.sent[1].begin(), card.sent[1].begin() + 5)), "8086000005");
  EXPECT_EQ(card.sent[1].back(), 0x20);
  ASSERT_EQ(y.size(), 256u);
  SmKeys expected;
  deriveKeys(dhModExp(y, bPriv), r, expected);
  EXPECT_EQ(toHex(card.context.mvkSmEncKey, 16), toHex(expected.enc, 16));
  EXPECT_EQ(toHex(card.context.mvkSmMacKey, 16), toHex(expected.mac, 16));
  EXPECT_EQ(card.context.mvkSmOpen, 1);
}

// The public value is checked before anything is sent: 0, 1, p-1, p and larger values are refused
// without contacting the card.
TEST(MvkIso, OpenSmRefusesBadCardValues) {
  for (const Bytes& b : outOfRangeValues()) {
    FakeCard card;
    EXPECT_EQ(mvk_OPEN_SM(&card.context, b.data()), RC_GENERAL);
    EXPECT_TRUE(card.sent.empty());
  }
  // A 31-byte R leaves the channel as it was.
  FakeCard card;
  // Opens a channel beforehand to show that its keys are replaced only after the whole exchange
  // has succeeded.
  card.openChannel();
  card.answer(hex("9000"));
  card.answer(cat(Bytes(31, 1), hex("9000")));
  // 2 to the power 5 is 32, a value inside the permitted range, so the short R is what makes the
  // opening fail.
  Bytes b = dhModExp(Bytes{2}, hex("05"));
  EXPECT_EQ(mvk_OPEN_SM(&card.context, b.data()), RC_GENERAL);
  EXPECT_EQ(toHex(card.context.mvkSmEncKey, 16), toHex(card.keys.enc, 16));
  EXPECT_EQ(card.context.mvkSmOpen, 1);
}

TEST(MvkIso, CloseSmWipesTheChannel) {
  FakeCard card;
  card.openChannel();
  ASSERT_EQ(mvk_CLOSE_SM(&card.context), RC_OK);
  // Four header bytes alone, with neither data nor an expected length.
  EXPECT_EQ(toHex(card.sent[0]), "8086FFFF");
  EXPECT_EQ(card.context.mvkSmOpen, 0);
  EXPECT_EQ(toHex(card.context.mvkSmEncKey, 16), std::string(32, '0'));
}

TEST(MvkIso, PerformanceReport) {
  // Static, so that the lambda can fill it without a capture.
  static std::vector<uint64_t> args;
  FakeCard card;
  card.context.slot.readerSlot = 0;
  card.context.perfCallback = [](uint32_t kind, uint32_t mechanism, uint32_t keyType, uint32_t bits, uint64_t,
                                 int32_t source, const uint16_t* a, const uint16_t* b, int32_t notReader,
                                 int32_t sm) {
    // The unnamed 64-bit argument is not recorded, and of the two strings only the first character
    // is kept, where 0 means empty.
    args = {kind, mechanism, keyType, bits, uint64_t(source), *a, *b, uint64_t(notReader), uint64_t(sm)};
  };
  perfReport(&card.context, 2048, 1, 2048, toolTickMs());
  EXPECT_EQ(args, (std::vector<uint64_t>{2048, 1, 0, 2048, 5, 0, 0, 1, 1}));
  args.clear();
  // A dry run reports nothing, so `args` stays as cleared above.
  card.context.probe = 1;
  perfReport(&card.context, 2048, 1, 2048, toolTickMs());
  EXPECT_TRUE(args.empty());
}

}  // namespace
