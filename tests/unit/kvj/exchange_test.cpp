// The main-applet exchange: status words, response TLVs, dry run and progress, the applet probe, and the
// secure-messaging wrap and unwrap over the scripted driver.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "script.h"
#include "tool/tool.h"

using namespace kvjtest;

namespace {

// Checks the host side of the applet exchange without a card. The helpers that map status words,
// walk response TLVs and measure lengths are called directly on tables of input and expected
// output. The rest run command routines against the scripted driver: a test queues raw answers in
// Script, calls a routine, then compares the recorded command bytes, the result and the counters
// in TokenContext. Script's state is static and shared, so the fixture clears it together with the
// context before each test. Secure-messaging tests build the expected MAC and plaintext with
// OpenSSL, independently of the routines under test.
TEST(KvjStatusWords, MapTable) {
  struct {
    uint16_t sw;
    int32_t rc;
  } rows[] = {{0x9000, 0},
              {0x6300, RC_WRONG_PIN},     {0x6705, RC_WRONG_PIN},     {0x6400, RC_IO},
              {0x6701, RC_BAD_STATE},     {0x6703, RC_EXISTS},        {0x6A89, RC_EXISTS},
              {0x6A8A, RC_EXISTS},        {0x6704, RC_BAD_ARGUMENT},  {0x6708, RC_BAD_ARGUMENT},
              {0x6709, RC_BAD_ARGUMENT},  {0x6721, RC_BAD_ARGUMENT},  {0x6731, RC_BAD_ARGUMENT},
              {0x6A80, RC_BAD_ARGUMENT},  {0x6A86, RC_BAD_ARGUMENT},  {0x6706, RC_NOT_SUPPORTED},
              {0x6723, RC_NOT_SUPPORTED}, {0x6A81, RC_NOT_SUPPORTED}, {0x6707, RC_NOT_FOUND},
              {0x6A82, RC_NOT_FOUND},     {0x6A83, RC_NOT_FOUND},     {0x6A88, RC_NOT_FOUND},
              {0x6725, RC_BAD_DATA},      {0x6732, RC_CARD_MEMORY},   {0x6735, RC_CARD_MEMORY},
              {0x6A84, RC_CARD_MEMORY},   {0x6982, RC_ACCESS_DENIED}, {0x6983, RC_PIN_BLOCKED},
              {0x6988, RC_GENERAL},       {0x6985, RC_GENERAL},       {0x6986, RC_GENERAL},
              {0x6700, RC_GENERAL},       {0x6F00, RC_GENERAL},       {0x6D00, RC_GENERAL},
              {0x0000, RC_GENERAL},       {0x9001, RC_GENERAL}};
  for (const auto& r : rows) EXPECT_EQ(kvjMapStatusWord(r.sw), r.rc) << std::hex << r.sw;
}

// Each row is one response body, with le set to its size as the search limit. In 0102AABB 0301CC,
// tag 03 stands at offset 4 and its length at 5, so the value is at offset 6 with length 1. In
// 10FF0003 AABBCC, FF announces a two-byte length, which moves the value to offset 4.
TEST(KvjFindTag, Table) {
  struct Row {
    const char* data;
    uint8_t tag;
    // Zero accepts whatever length is found; another number must match the TLV's length exactly.
    int32_t required;
    int32_t found;
    int32_t offset;  // of the value
    int32_t length;
  } rows[] = {
      {"0102AABB 0301CC", 0x03, 0, 1, 6, 1},
      {"0102AABB 0301CC", 0x01, 2, 1, 2, 2},
      {"0102AABB 0301CC", 0x01, 3, 0, 0, 0},        // another length ends the search
      {"0101AA 0102BBBB", 0x01, 2, 0, 0, 0},        // ... even with a later match
      {"0102AABB 0305CC", 0x03, 0, 0, 0, 0},        // value past the end
      {"10FF0003 AABBCC", 0x10, 3, 1, 4, 3},        // long form
      {"10FF00", 0x10, 0, 0, 0, 0},                 // long header cut
      {"0100 0200 03", 0x03, 0, 0, 0, 0},           // lone tag byte
      {"", 0x01, 0, 0, 0, 0},
      {"0100 0201AA", 0x02, 1, 1, 4, 1},
  };
  for (const Row& r : rows) {
    KvjApdu apdu{};
    Bytes d = hex(r.data);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!d.empty()) std::memcpy(apdu.buffer, d.data(), d.size());
    apdu.le = static_cast<int32_t>(d.size());
    const uint8_t* v = nullptr;
    int32_t l = -1;
    EXPECT_EQ(kvjApduFindTag(&apdu, r.tag, r.required, &v, &l), r.found) << r.data;
    if (r.found) {
      EXPECT_EQ(v - apdu.buffer, r.offset) << r.data;
      EXPECT_EQ(l, r.length) << r.data;
    }
  }
}

// Trailing filler does not count, but at least one byte remains. Access bytes are filled with FF:
// 01 02 FF.. gives 2, all FF gives 1, and an FF followed by a later 00 still counts, so mid gives
// 8. The descriptor is filled with 00: a non-zero byte at index 13 gives 14. A null pointer gives
// 0.
TEST(KvjLengths, AccessAndDescriptor) {
  const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t two[8] = {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t mid[8] = {0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  uint8_t sm[16] = {};
  EXPECT_EQ(kvjAcLength(ff), 1);
  EXPECT_EQ(kvjAcLength(two), 2);
  EXPECT_EQ(kvjAcLength(mid), 8);
  EXPECT_EQ(kvjAcLength(nullptr), 0);
  EXPECT_EQ(kvjSmDescLength(sm), 1);
  sm[13] = 0x23;
  EXPECT_EQ(kvjSmDescLength(sm), 14);
  EXPECT_EQ(kvjSmDescLength(nullptr), 0);
}

class KvjTransmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Script::reset();
    freshContext(context);
  }
  TokenContext context;
};

// With probe set, a command is only measured, at its Lc plus 9 bytes: 27 + 11 + 9 = 47 here.
// kvjSelected is 0 on purpose, to show that the applet probe is held back as well.
TEST_F(KvjTransmitTest, DryRunSendsNothingAndCountsBytes) {
  context.probe = 1;
  context.kvjSelected = 0;
  uint8_t vol[16] = {};
  EXPECT_EQ(kvj_PUT_VOLATILE_DATA(&context, vol), 0);  // lc 18
  EXPECT_EQ(kvj_WIPE(&context), 0);                    // lc 2
  uint8_t ch[8];
  EXPECT_EQ(kvj_GET_CHALLENGE(&context, 0, ch, 8), 0);  // every command answers 0
  EXPECT_TRUE(Script::sent.empty());
  EXPECT_EQ(context.probeBytes, 18 + 9 + 2 + 9 + 0 + 9);
}

// Any result but 0 cancels the command being reported; the third call does so, with a value that
// can be recognised in the caller's result.
int32_t recordProgress(void* ctx, int32_t percent, const KvjApdu*) {
  auto* seen = static_cast<std::vector<int32_t>*>(ctx);
  seen->push_back(percent);
  return seen->size() == 3 ? 0x1234 : 0;
}

// Progress is reported before a command is sent, from the bytes counted so far: 0 of 22, 11 of 22,
// 22 of 22. Hence three reports but two commands sent, and the callback's own value comes back as
// the third result.
TEST_F(KvjTransmitTest, ProgressPercentagesAndCancel) {
  std::vector<int32_t> seen;
  context.progressCallback = &recordProgress;
  context.progressContext = &seen;
  context.probeTotal = 22;  // two WIPEs of 11 each
  EXPECT_EQ(kvj_WIPE(&context), 0);
  EXPECT_EQ(kvj_WIPE(&context), 0);
  EXPECT_EQ(kvj_WIPE(&context), 0x1234);  // cancelled before sending
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 50, 100}));
  EXPECT_EQ(Script::sent.size(), 2u);
  EXPECT_EQ(context.progressCallback, &recordProgress);
}

// An unselected applet costs up to two extra exchanges: a probe, then a SELECT by name if the
// probe is refused. The caller's command follows in the same call, so the caller sees just its own
// result.
TEST_F(KvjTransmitTest, ProbeFailureSelectsTheApplet) {
  context.kvjSelected = 0;
  Script::answers = {hex("6D00"), hex("9000"), hex("9000")};
  EXPECT_EQ(kvj_WIPE(&context), 0);
  ASSERT_EQ(Script::sent.size(), 3u);
  EXPECT_EQ(toHex(Script::sent[0]), "801C000000");
  EXPECT_EQ(toHex(Script::sent[1]), "00A4040007A000000312020200");
  EXPECT_EQ(toHex(Script::sent[2]), "80040000026666");
  EXPECT_EQ(context.kvjSelected, 1);
  // Selected: no probe any more.
  Script::sent.clear();
  EXPECT_EQ(kvj_WIPE(&context), 0);
  EXPECT_EQ(Script::sent.size(), 1u);
}

TEST_F(KvjTransmitTest, ProbeSuccessMarksTheAppletSelected) {
  context.kvjSelected = 0;
  // A probe answer of TLV 10 with 16 bytes shows that the applet is already current, so WIPE
  // follows with no SELECT between them.
  Script::answers = {hex("1010" + std::string(32, '0') + "9000"), hex("9000")};
  EXPECT_EQ(kvj_WIPE(&context), 0);
  ASSERT_EQ(Script::sent.size(), 2u);
  EXPECT_EQ(context.kvjSelected, 1);
}

// A transport failure is not taken as "applet not selected": the result is passed up, and neither
// SELECT nor WIPE is tried on a missing card.
TEST_F(KvjTransmitTest, RemovedCardEndsAtTheProbe) {
  context.kvjSelected = 0;
  Script::failWith = static_cast<uint32_t>(RC_CARD_REMOVED);
  EXPECT_EQ(kvj_WIPE(&context), RC_CARD_REMOVED);
  ASSERT_EQ(Script::sent.size(), 1u);
  EXPECT_EQ(toHex(Script::sent[0]), "801C000000");
}

// ---- secure messaging over the scripted driver -------------------------------------------------

Bytes cbcMacIso2(const Bytes& key, Bytes data) {
  // The 80 byte is added even when the data already fill whole blocks, so 16 bytes grow to 24. The
  // loop below then fills up with zeros.
  data.push_back(0x80);
  while (data.size() % 8) data.push_back(0);
  Bytes out(data.size());
  int n = 0;
  uint8_t iv[8] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), iv);
  // The data are padded by hand above, so OpenSSL must not add padding of its own.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(c);
  // The MAC is the last cipher block of the chain, which started from a zero IV.
  return Bytes(out.end() - 8, out.end());
}

// The four keys share no byte value, so using the wrong key for a direction or purpose changes the
// result. They are filled in whatever the flags say; the flags alone select the protection.
KvjSmKeys keysWith(bool enc, bool dec, bool macC, bool macR) {
  KvjSmKeys k{};
  for (int i = 0; i < 24; ++i) {
    k.encKey[i] = static_cast<uint8_t>(0x10 + i);
    k.decKey[i] = static_cast<uint8_t>(0x30 + i);
    k.cmdMacKey[i] = static_cast<uint8_t>(0x50 + i);
    k.respMacKey[i] = static_cast<uint8_t>(0x70 + i);
  }
  k.encryptCommand = enc;
  k.decryptResponse = dec;
  k.macCommand = macC;
  k.macResponse = macR;
  return k;
}

// Without a command MAC no card challenge is fetched, so the protected command is the single one
// sent. The script's default bare 9000 then fails the call, because a response MAC was required.
TEST_F(KvjTransmitTest, ResponseMacAloneSendsTheNonceOnly) {
  KvjSmKeys keys = keysWith(false, false, false, true);
  Bytes data = hex("AABB");
  // The card's answer: 32 00, then the MAC over it, the nonce and 90 00 0D 08.
  Script::answers.clear();
  EXPECT_EQ(kvj_SET_OBJECT_DATA(&context, &keys, 0x12, 0x10, data.data(), 2), RC_GENERAL);  // no MAC came
  ASSERT_EQ(Script::sent.size(), 1u);
  Bytes sent = Script::sent[0];
  // 84 0F 00 12, Lc, 32 04 10 02 AA BB, 34 02 00 00 (no Le asked), 33 08 N, Le 00
  EXPECT_EQ(toHex(Bytes(sent.begin(), sent.begin() + 15)), "840F00121432041002AABB34020000");
  EXPECT_EQ(sent[15], 0x33);
  // Lc 20 is made of 6 bytes of TLV 32, 4 of TLV 34 and 10 of TLV 33; header, Lc and Le bring the
  // whole to 26.
  EXPECT_EQ(sent.size(), 4u + 1 + 20 + 1);
  Bytes nonce(sent.begin() + 17, sent.begin() + 25);
  EXPECT_EQ(toHex(nonce), toHex(Bytes(context.smNonce, context.smNonce + 8)));
  // A newly made nonce is left with 254 uses after this first command.
  EXPECT_EQ(context.smNonceUses, 254);
  EXPECT_EQ(context.smChallengeUses, 0);

}

// Success needs TLV 0D to hold a MAC over the bytes before it, the nonce sent and 90 00 0D 08. On
// the wire the nonce is left out, which ties an answer to its command. Data placed after the MAC
// are refused, while a bare error status is mapped as usual.
TEST_F(KvjTransmitTest, UnwrapAcceptsOnlyAuthenticatedData) {
  KvjSmKeys keys = keysWith(false, false, false, true);
  Bytes rk(keys.respMacKey, keys.respMacKey + 24);
  struct Row {
    const char* name;
    // A function rather than fixed bytes, since the MAC depends on the nonce, which is known only
    // inside the loop.
    std::function<Bytes(const Bytes& nonce)> answer;
    int32_t rc;
    std::string data;
  } rows[] = {
      {"verified", [&](const Bytes& n) { Bytes b = hex("3202CAFE"); return b + hex("0D08") + cbcMacIso2(rk, b + n + hex("90000D08")) + hex("9000"); }, 0, "CAFE"},
      {"verified without 32", [&](const Bytes& n) { Bytes b = hex("0101AA"); return b + hex("0D08") + cbcMacIso2(rk, b + n + hex("90000D08")) + hex("9000"); }, 0, ""},
      {"flipped MAC", [&](const Bytes& n) { Bytes b = hex("3202CAFE"); Bytes m = cbcMacIso2(rk, b + n + hex("90000D08")); m[0] ^= 1; return b + hex("0D08") + m + hex("9000"); }, RC_GENERAL, ""},
      {"MAC's last bit flipped", [&](const Bytes& n) { Bytes b = hex("3202CAFE"); Bytes m = cbcMacIso2(rk, b + n + hex("90000D08")); m[7] ^= 0x80; return b + hex("0D08") + m + hex("9000"); }, RC_GENERAL, ""},
      {"no MAC", [&](const Bytes&) { return hex("3202CAFE 9000"); }, RC_GENERAL, ""},
      {"32 after the MAC", [&](const Bytes& n) { Bytes b = hex("3202CAFE"); return b + hex("0D08") + cbcMacIso2(rk, b + n + hex("90000D08")) + hex("3201AA 9000"); }, RC_GENERAL, ""},
      {"error status goes bare", [&](const Bytes&) { return hex("6982"); }, RC_ACCESS_DENIED, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Script::reset();
    // The nonce the wrap will send: the current one with its last byte raised.
    Bytes nonce(context.smNonce, context.smNonce + 8);
    // A use count above 0 makes the wrap raise the current nonce instead of making a new one, so
    // the test can predict it: ..0708 becomes ..0709. The context is not reset between rows, so
    // the nonce carries on from row to row.
    if (context.smNonceUses == 0) {
      context.smNonceUses = 100;
      nonce = hex("0102030405060708");
      std::memcpy(context.smNonce, nonce.data(), 8);
    }
    nonce[7] = static_cast<uint8_t>(nonce[7] + 1);
    Script::answers.push_back(r.answer(nonce));
    // A probe would take the single queued answer meant for the protected command.
    context.kvjSelected = 1;
    KvjApdu apdu;
    apduInit(&apdu, 0x80, 0x0C, 0x14, 0x31, -1);
    apduAppendTlv(&apdu, 0x10, nonce.data(), 8);
    EXPECT_EQ(kvjTransmit(&context, &keys, &apdu), r.rc);
    if (r.rc == 0) {
      // The caller gets the value of TLV 32 without its header: 3202CAFE is returned as CAFE with
      // le 2. An authenticated answer without a 32 gives le 0.
      EXPECT_EQ(toHex(Bytes(apdu.buffer, apdu.buffer + apdu.le)), r.data);
    } else if (r.rc == RC_GENERAL) {
      EXPECT_EQ(apdu.le, 0);  // refused data are dropped
      EXPECT_EQ(apdu.buffer[0], 0);
    }
  }
}

// A command MAC needs a challenge from the card first. If that fails, the wrap must stop and
// return the cause, not a general error.
TEST_F(KvjTransmitTest, ChallengeFailureEndsTheWrapWithItsOwnResult) {
  KvjSmKeys keys = keysWith(false, false, true, false);
  Bytes data = hex("AABB");
  struct Row {
    const char* name;
    Bytes answer;
    uint32_t transport;
    int32_t rc;
  } rows[] = {
      {"refused by the card", hex("6982"), 0, RC_ACCESS_DENIED},
      {"short challenge", hex("0102 9000"), 0, RC_BAD_LENGTH},
      {"card removed", {}, static_cast<uint32_t>(RC_CARD_REMOVED), RC_CARD_REMOVED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Script::reset();
    freshContext(context);
    if (r.transport) Script::failWith = r.transport;
    else Script::answers.push_back(r.answer);
    EXPECT_EQ(kvj_SET_OBJECT_DATA(&context, &keys, 0x12, 0x10, data.data(), 2), r.rc);
    // Only the GET CHALLENGE for SM went out; the protected command did not.
    ASSERT_EQ(Script::sent.size(), 1u);
    EXPECT_EQ(toHex(Script::sent[0]), "8017010008");
    // No uses may be credited for a challenge that was never received.
    EXPECT_EQ(context.smChallengeUses, 0);
  }
}

// The size is checked before the challenge is requested, so an oversized command leaves the card
// untouched although a command MAC is on. The 4 bytes added to the data are the object's TLV
// header with a long-form length.
TEST_F(KvjTransmitTest, WrapOver320BytesSendsNothing) {
  KvjSmKeys keys = keysWith(true, true, true, true);
  Bytes data(280, 0x11);  // 284 + 16 + 30 > 320
  EXPECT_EQ(kvj_SET_OBJECT_DATA(&context, &keys, 0x31, 0x29, data.data(), 280), RC_GENERAL);
  EXPECT_TRUE(Script::sent.empty());
  Bytes fits(270, 0x11);  // 274 + 16 + 30 = 320
  // Remaining challenge uses spare the GET CHALLENGE, so the count of one below is the protected
  // command itself.
  context.smChallengeUses = 5;
  EXPECT_EQ(kvj_SET_OBJECT_DATA(&context, &keys, 0x31, 0x29, fits.data(), 270), RC_GENERAL);  // bare 9000
  EXPECT_EQ(Script::sent.size(), 1u);
}

// Padding is added even to whole blocks: 16 bytes become 24, with 80 and seven zeros at the end.
// Encryption alone needs no challenge, so one command goes out.
TEST_F(KvjTransmitTest, EncryptedSixteenBytesCarryAFullPaddingBlock) {
  KvjSmKeys keys = keysWith(true, false, false, false);
  Bytes data(14, 0x22);  // TLV 10 0E ...: 16 bytes of command data
  Script::answers.push_back(hex("3200 9000"));
  EXPECT_EQ(kvj_SET_OBJECT_DATA(&context, &keys, 0x31, 0x10, data.data(), 14), 0);
  ASSERT_EQ(Script::sent.size(), 1u);
  Bytes s = Script::sent[0];
  EXPECT_EQ(s[5], 0x32);
  EXPECT_EQ(s[6], 24);
  // Header and Lc take 5 bytes and the TLV 32 header 2, so the ciphertext covers 7 to 30. Tag 22
  // follows at 31, and its value, the IV, starts at 33.
  EXPECT_EQ(s[7 + 24], 0x22);
  // Decrypt with OpenSSL and find the data with its padding block.
  Bytes iv(s.begin() + 33, s.begin() + 41), enc(s.begin() + 7, s.begin() + 31), plain(24);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, keys.encKey, iv.data());
  // With padding on, OpenSSL would hold back the last block, which is the one this test wants to
  // see.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, plain.data(), &n, enc.data(), 24);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(toHex(plain), "100E" + toHex(data) + "8000000000000000");
}

}  // namespace

namespace {

struct PerfCall {
  uint32_t kind, mechanism, keyType, bits;
  int32_t source, notReader, sm;
  uint16_t version, release;
};
// The callbacks receive no user pointer here, so their records are kept in globals that the test
// must clear itself.
std::vector<PerfCall> g_perf;
int g_versionReads = 0;

// Version and release arrive as pointers and are copied at once; the unnamed 64-bit argument is
// not recorded.
void perfRecorder(uint32_t kind, uint32_t mechanism, uint32_t keyType, uint32_t bits, uint64_t, int32_t source,
                  const uint16_t* version, const uint16_t* release, int32_t notReader, int32_t sm) {
  g_perf.push_back({kind, mechanism, keyType, bits, source, notReader, sm, *version, *release});
}
void versionReader(TokenContext*, uint16_t* version, uint16_t* release) {
  ++g_versionReads;
  *version = 0x0901;
  *release = 0x000C;
}

// Of five calls two are reported: the first has no recorder, the fourth fails and the fifth is a
// dry run.
TEST_F(KvjTransmitTest, PerformanceReportsGoToTheInstalledRecorder) {
  g_perf.clear();
  g_versionReads = 0;
  uint8_t in[128] = {}, out[128];
  // No recorder: nothing happens.
  Script::answers = {hex("1080" + std::string(256, '0') + "9000")};
  EXPECT_EQ(kvj_RSA_EXEC_RAW(&context, nullptr, 128, in, out), 0);
  context.perfCallback = &perfRecorder;
  context.versionReader = &versionReader;
  context.slot.readerSlot = 0;
  // One answer for each call in order: a 128-byte RSA result in TLV 10, a 64-byte ECDSA signature
  // in TLV 36, then a refusal.
  Script::answers = {hex("1080" + std::string(256, '0') + "9000"), hex("3640" + std::string(128, '0') + "9000"),
                     hex("6982")};
  EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, nullptr, 128, in, 20, out), 0);
  EXPECT_EQ(kvj_ECDSA(&context, nullptr, in, 32, out, 64), 0);
  EXPECT_EQ(kvj_ECDSA(&context, nullptr, in, 32, out, 64), RC_ACCESS_DENIED);  // failures are not reported
  context.probe = 1;
  EXPECT_EQ(kvj_RSA_SIGN_FINAL(&context, nullptr, 128, out), RC_BAD_LENGTH);  // dry run: no report
  ASSERT_EQ(g_perf.size(), 2u);
  // Sizes are reported in bits: 128 bytes give 1024, and the 32-byte ECDSA input below gives 256.
  EXPECT_EQ((std::vector<uint32_t>{g_perf[0].kind, g_perf[0].mechanism, g_perf[0].keyType, g_perf[0].bits}),
            (std::vector<uint32_t>{0x800, 1, 0, 1024}));
  EXPECT_EQ((std::vector<uint32_t>{g_perf[1].kind, g_perf[1].mechanism, g_perf[1].keyType, g_perf[1].bits}),
            (std::vector<uint32_t>{0x800, 0x1041, 3, 256}));
  EXPECT_EQ(g_perf[0].source, 2);
  EXPECT_EQ(g_perf[0].notReader, 1);
  // No secure-messaging keys were passed, hence 0.
  EXPECT_EQ(g_perf[0].sm, 0);
  EXPECT_EQ(g_perf[1].version, 0x0901);
  EXPECT_EQ(g_perf[1].release, 0x000C);
  // The version is read for the first report and reused for the second, which still carries both
  // values.
  EXPECT_EQ(g_versionReads, 1);
}

}  // namespace
