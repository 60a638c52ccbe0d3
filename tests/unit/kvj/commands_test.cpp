// Every main-applet command routine: arguments → command bytes, canned answer → results; refused
// arguments send nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "script.h"
#include "tool/tool.h"

using namespace kvjtest;

namespace {

// Values wrap after 255, so a long run repeats every 256 bytes. That is how a piece from the
// middle of a longer run is written: byte 240 of seq(500) starts seq(240, 240), and byte 480
// starts seq(20, 224), because 480 - 256 = 224.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Encrypts independently of the code under test, so expected cryptograms come straight from
// OpenSSL. The input must be a multiple of the cipher's block size, and the key must be as long as
// the cipher reads, 24 bytes for three-key 3DES. An empty iv is passed on as null.
Bytes evpCipher(const EVP_CIPHER* type, const Bytes& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, type, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // Without this OpenSSL would append a whole padding block to aligned input: the 48-byte key
  // block would grow to 56 bytes, and adminMac would pick up the encrypted padding as its last
  // block.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// 3DES CBC-MAC, zero IV, zeros filling a partial block.
Bytes adminMac(const Bytes& key, Bytes input) {
  while (input.size() % 8) input.push_back(0);
  // In CBC each cipher block depends on the ones before it, so the last 8 bytes authenticate the
  // entire input. The FORMAT input is 5 + 9 + 8 = 22 bytes, filled to 24; input that is already
  // aligned gets no extra block. The input must not be empty, since the last block is taken from
  // the output.
  Bytes out = evpCipher(EVP_des_ede3_cbc(), key, Bytes(8, 0), input);
  return Bytes(out.end() - 8, out.end());
}

// On the wire the trailing FF bytes of a condition list are cut, so this one goes out as 04 05 00
// 00 00 00 00.
const uint8_t kAcOpen[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
// Trimming stops at one byte: a list made up of FF goes out as 04 01 FF, never as an empty value.
const uint8_t kAcFF[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Here it is trailing zeros that are cut. The leading zeros stay, because position matters, which
// leaves 05 07 00 00 00 00 13 15 12 in the expected commands.
const uint8_t kSm[16] = {0, 0, 0, 0, 0x13, 0x15, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Path elements are sent high byte first, giving 28 08 66 66 50 00 0E CC 00 01.
const uint16_t kCurvePath[4] = {0x6666, 0x5000, 0x0ECC, 0x0001};

// One exchange with the scripted card. The tables brace-initialise it in field order, so moving or
// inserting a field means touching the rows of each table.
struct Row {
  const char* name;
  // Used up in order, one for each command sent. The last two bytes are the status word; a refused
  // call needs no entry.
  std::vector<std::string> answers;  // hex, data and status word
  // The lambdas capture locals of the test by reference, which holds because run() calls them
  // before the test function returns.
  std::function<int32_t(TokenContext*)> call;
  std::vector<Bytes> sent;  // empty: nothing may go out
  // The mapped result rather than the status word: 6A82 becomes RC_NOT_FOUND, 6300 RC_WRONG_PIN
  // and 6983 RC_PIN_BLOCKED. It can also be an error found in an answer that ended in 9000.
  int32_t rc;
  // The default lets a row leave the last field out; run() then skips this step.
  std::function<void(TokenContext*)> check = nullptr;
};

// Gives each test a clean script and context, and run() to work through a table of rows. The
// buffers below are shared by the rows of a test and are not cleared between them.
class KvjCommands : public ::testing::Test {
 protected:
  // run() repeats this for each row, but a test that drives a command directly, such as
  // DirectoryPagesAreBounded, depends on it.
  void SetUp() override {
    Script::reset();
    freshContext(context);
  }
  // The default admin key is set without a context, so a fresh context does not replace it.
  // Clearing it here keeps it from reaching the next test even when a test ends early.
  void TearDown() override { kvjSetDefaultAdminKey(nullptr); }
  // The ASSERT below leaves only this function: the remaining rows are skipped, but the calling
  // test goes on and still reaches its own cleanup after the table.
  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Puts the row's name on failures raised inside its lambdas too, where the line number alone
      // would not tell which row was running.
      SCOPED_TRACE(row.name);
      Script::reset();
      // Rows change the context before their call, for instance setting smChallengeUses to 9; this
      // stops such values from leaking into the next row.
      freshContext(context);
      for (const std::string& a : row.answers) Script::answers.push_back(hex(a));
      EXPECT_EQ(row.call(&context), row.rc);
      // Must be an ASSERT, because the loop below indexes Script::sent by the size of row.sent. It
      // also fails a row whose refused arguments still caused a command to go out.
      ASSERT_EQ(Script::sent.size(), row.sent.size());
      // Compared as hex text so that a mismatch prints readable bytes; the index tells which
      // command of a multi-command row differs.
      for (size_t i = 0; i < row.sent.size(); ++i) EXPECT_EQ(toHex(Script::sent[i]), toHex(row.sent[i])) << i;
      // Runs after a wrong result code as well, so both failures show up in one go.
      if (row.check) row.check(&context);
    }
  }
  TokenContext context;
  // Large enough for the longest transfer in the tables, the 500-byte reads.
  uint8_t out[600] = {};
  // Goes in as the capacity and comes back as the length found. It keeps its value from row to
  // row, so a row that passes it sets it first.
  int32_t length = 0;
};

TEST_F(KvjCommands, SelectionDataAndLogins) {
  Bytes vol = seq(16, 0x40);
  KvjFileInfo info{};
  // Two kinds of refusal meet here. Bad arguments, such as a null buffer or length 0, stop before
  // anything is sent. Capacity can only be judged from the answer: GET DATA with room for 3 bytes
  // still sends its command, finds 4 bytes behind the header 11 04, and returns RC_BAD_LENGTH with
  // the length left at 3. The volatile data probe is different again: null outputs are accepted
  // there and the command goes out.
  run({
      {"SELECT APPLET", {"9000"}, [](TokenContext* c) { c->mvkSelected = c->mvkSmOpen = c->mvkUserVerified = 1; c->smChallengeUses = 9; return kvj_SELECT_APPLET(c); },
       {hex("00A4040007A000000312020200")}, 0,
       [](TokenContext* c) {
         EXPECT_EQ(c->kvjSelected, 1);
         // The expected value is -1 and not 0, since 0 is the length with which the root is
         // addressed further down.
         EXPECT_EQ(c->currentPath.length, -1);
         // The row sets these four to nonzero values first, so the zero sum shows that selecting
         // this applet drops the state kept for the other one.
         EXPECT_EQ(c->mvkSelected + c->mvkSmOpen + c->mvkUserVerified + c->smChallengeUses, 0);
       }},
      {"SELECT APPLET refused", {"6A82"}, [](TokenContext* c) { return kvj_SELECT_APPLET(c); },
       {hex("00A4040007A000000312020200")}, RC_NOT_FOUND, [](TokenContext* c) { EXPECT_EQ(c->kvjSelected, 0); }},
      {"GET DATA", {"1104010900009000"}, [&](TokenContext* c) { length = 4; return kvj_GET_DATA(c, 0x11, out, &length); },
       {hex("00CA011100")}, 0, [&](TokenContext*) { EXPECT_EQ(toHex(Bytes(out, out + length)), "01090000"); }},
      {"GET DATA too small", {"1104010900009000"}, [&](TokenContext* c) { length = 3; return kvj_GET_DATA(c, 0x11, out, &length); },
       {hex("00CA011100")}, RC_BAD_LENGTH, [&](TokenContext*) { EXPECT_EQ(length, 3); }},
      {"GET DATA without a header", {"119000"}, [&](TokenContext* c) { length = 8; return kvj_GET_DATA(c, 0x11, out, &length); },
       {hex("00CA011100")}, RC_GENERAL},
      {"GET DATA no buffer", {}, [&](TokenContext* c) { length = 8; return kvj_GET_DATA(c, 0x11, nullptr, &length); }, {}, RC_BAD_ARGUMENT},
      {"GET VOLATILE DATA", {"1010" + toHex(vol) + "9000"}, [&](TokenContext* c) { length = 16; return kvj_GET_VOLATILE_DATA(c, out, &length); },
       {hex("801C000000")}, 0, [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + 16), vol); }},
      {"GET VOLATILE DATA probe", {"6D00"}, [](TokenContext* c) { c->kvjSelected = 0; return kvj_GET_VOLATILE_DATA(c, nullptr, nullptr); },
       {hex("801C000000")}, RC_GENERAL},
      {"PUT VOLATILE DATA", {"9000"}, [&](TokenContext* c) { return kvj_PUT_VOLATILE_DATA(c, vol.data()); },
       {hex("801B0000121010") + vol}, 0},
      {"GET CHALLENGE", {"0102030405060708 9000"}, [&](TokenContext* c) { return kvj_GET_CHALLENGE(c, 0, out, 8); },
       {hex("8017000008")}, 0, [&](TokenContext*) { EXPECT_EQ(toHex(Bytes(out, out + 8)), "0102030405060708"); }},
      {"GET CHALLENGE for SM, short answer", {"01020304 9000"}, [&](TokenContext* c) { return kvj_GET_CHALLENGE(c, 1, out, 8); },
       {hex("8017010008")}, RC_BAD_LENGTH},
      {"GET CHALLENGE no length", {}, [&](TokenContext* c) { return kvj_GET_CHALLENGE(c, 0, out, 0); }, {}, RC_BAD_ARGUMENT},
      {"EXTERNAL AUTHENTICATE", {"6300"}, [](TokenContext* c) { Bytes r = seq(8); return kvj_EXTERNAL_AUTHENTICATE(c, 0x11, r.data(), 8); },
       {hex("801100110A1008") + seq(8)}, RC_WRONG_PIN},
      {"EXTERNAL AUTHENTICATE no data", {}, [](TokenContext* c) { return kvj_EXTERNAL_AUTHENTICATE(c, 0x11, nullptr, 8); }, {}, RC_BAD_ARGUMENT},
      {"VERIFY PIN", {"6983"}, [](TokenContext* c) { return kvj_VERIFY_PIN(c, (const uint8_t*)"plonk", 5); },
       {hex("0020003405706C6F6E6B")}, RC_PIN_BLOCKED},
      {"RESET SECURITY", {"9000"}, [](TokenContext* c) { return kvj_RESET_SECURITY(c, 0x11); }, {hex("80090211")}, 0},
      {"SELECT FILE root", {"9000"}, [](TokenContext* c) { return kvj_SELECT_FILE(c, nullptr, 0, nullptr); }, {hex("00A4000C")}, 0},
      {"SELECT FILE with info", {"010102 02020001 03020014 0408 0011FFFFFFFFFFFF 9000"},
       [&](TokenContext* c) { const uint16_t p[2] = {0x6666, 0x5000}; return kvj_SELECT_FILE(c, p, 2, &info); },
       {hex("00A40804046666500000")}, 0,
       [&](TokenContext*) {
         // The answer is a run of tag, length and value: 01 01 02 gives the type, 02 02 0001 the
         // identifier, 03 02 0014 the size 20, and 04 08 the conditions. Asking for info also
         // changes the command: P2 is 04 with a trailing length byte, against 0C and no such byte
         // when info is null.
         EXPECT_EQ(info.type, 2);
         EXPECT_EQ(info.id, 1);
         EXPECT_EQ(info.size, 20);
         EXPECT_EQ(info.ac[1], 0x11);
       }},
      {"SELECT FILE missing", {"6A82"}, [](TokenContext* c) { const uint16_t p[1] = {0x6666}; return kvj_SELECT_FILE(c, p, 1, nullptr); },
       {hex("00A4080C026666")}, RC_NOT_FOUND},
      {"SEND RAW APDU", {"6A80"}, [](TokenContext* c) { c->smNonceUses = c->smChallengeUses = 7; Bytes a = hex("80AA000000"); return kvj_SEND_RAW_APDU(c, a.data(), 5); },
       {hex("80AA000000")}, RC_BAD_ARGUMENT, [](TokenContext* c) { EXPECT_EQ(c->smNonceUses + c->smChallengeUses, 0); }},
  });
}

// READ splits at 240 bytes. 500 bytes from offset 10 become pieces of 240, 240 and 20 at offsets
// 10, 250 and 490, sent as 000A, 00FA and 01EA. A piece answered short ends READ with RC_GENERAL,
// because the bytes after it would land in the wrong place, while a single READ BINARY accepts a
// short answer and refuses only a longer one.
TEST_F(KvjCommands, Files) {
  // WRITE splits at 240 bytes as well. Each command carries 4 bytes of offset field and 2 bytes of
  // data header, so a full piece has length 246 (F6) and the last 20 bytes give 26 (1A). Writing
  // nothing succeeds without a command, whereas UPDATE BINARY with length 0 does send one, with an
  // empty data field.
  Bytes big = seq(500);
  uint16_t* list = nullptr;
  int32_t count = -1;
  // kvj_DIRECTORY hands over a list that the caller frees with toolFree, so each row first
  // releases the one left by the row before. count is deliberately left alone: a row that expects
  // 0 after a row that found 3 proves that the call wrote it.
  auto dir = [&](TokenContext* c) {
    toolFree(list);
    // A call that left the pointer untouched would otherwise leave a freed list here, to be freed
    // again by the next row.
    list = nullptr;
    return kvj_DIRECTORY(c, &list, &count);
  };
  // The six trailing FF bytes are cut, leaving 04 02 01 02 in the CREATE FILE command.
  const uint8_t ac12[8] = {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  run({
      {"READ BINARY", {"0102030405 9000"}, [&](TokenContext* c) { return kvj_READ_BINARY(c, 0x10, out, 5); },
       {hex("80180000040E02001005")}, 0, [&](TokenContext*) { EXPECT_EQ(toHex(Bytes(out, out + 5)), "0102030405"); }},
      {"READ BINARY longer than asked", {"010203040506 9000"}, [&](TokenContext* c) { return kvj_READ_BINARY(c, 0, out, 5); },
       {hex("80180000040E02000005")}, RC_GENERAL},
      {"READ BINARY length 0", {}, [&](TokenContext* c) { return kvj_READ_BINARY(c, 0, out, 0); }, {}, RC_BAD_ARGUMENT},
      {"READ in chunks", {toHex(seq(240)) + "9000", toHex(seq(240, 240)) + "9000", toHex(seq(20, 224)) + "9000"},
       [&](TokenContext* c) { return kvj_READ(c, 10, out, 500); },
       {hex("80180000040E02000AF0"), hex("80180000040E0200FAF0"), hex("80180000040E0201EA14")}, 0,
       [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + 500), seq(500)); }},
      {"READ ends at a piece answered short", {toHex(seq(240)) + "9000", toHex(seq(100, 240)) + "9000"},
       [&](TokenContext* c) { return kvj_READ(c, 0, out, 500); },
       {hex("80180000040E020000F0"), hex("80180000040E0200F0F0")}, RC_GENERAL},
      {"READ BINARY alone keeps a short answer", {"0102 9000"}, [&](TokenContext* c) { return kvj_READ_BINARY(c, 0, out, 5); },
       {hex("80180000040E02000005")}, 0},
      {"READ stops at the first failure", {toHex(seq(240)) + "9000", "6982"}, [&](TokenContext* c) { return kvj_READ(c, 0, out, 500); },
       {hex("80180000040E020000F0"), hex("80180000040E0200F0F0")}, RC_ACCESS_DENIED},
      {"WRITE of nothing", {}, [&](TokenContext* c) { return kvj_WRITE(c, 0, nullptr, 0); }, {}, 0},
      {"WRITE in chunks", {"9000", "9000", "9000"}, [&](TokenContext* c) { return kvj_WRITE(c, 0, big.data(), 500); },
       {hex("80150000F60E02000010F0") + Bytes(big.begin(), big.begin() + 240),
        hex("80150000F60E0200F010F0") + Bytes(big.begin() + 240, big.begin() + 480),
        hex("801500001A0E0201E01014") + Bytes(big.begin() + 480, big.end())}, 0},
      {"UPDATE BINARY empty", {"9000"}, [](TokenContext* c) { return kvj_UPDATE_BINARY(c, 3, nullptr, 0); },
       {hex("80150000060E0200031000")}, 0},
      {"CREATE FILE", {"9000"}, [&](TokenContext* c) { return kvj_CREATE_FILE(c, 2, 0x0001, 20, ac12, nullptr, nullptr, 0); },
       {hex("801601000F 010102 02020001 03020014 04020102")}, 0},
      {"CREATE FILE with FF conditions, descriptor and data", {"9000"},
       [&](TokenContext* c) { Bytes d = hex("AABB"); return kvj_CREATE_FILE(c, 2, 0x0002, 4, kAcFF, kSm, d.data(), 2); },
       {hex("801601001B 010102 02020002 03020004 0401FF 0507000000001315 12 1002AABB")}, 0},
      {"CREATE FILE data larger than the file", {}, [&](TokenContext* c) { Bytes d(5); return kvj_CREATE_FILE(c, 2, 1, 4, kAcFF, nullptr, d.data(), 5); }, {}, RC_BAD_ARGUMENT},
      {"CREATE FILE no conditions", {}, [&](TokenContext* c) { return kvj_CREATE_FILE(c, 1, 1, 0, nullptr, nullptr, nullptr, 0); }, {}, RC_BAD_ARGUMENT},
      {"DELETE FILE", {"6701"}, [](TokenContext* c) { return kvj_DELETE_FILE(c, 0x1234); }, {hex("00E40000021234")}, RC_BAD_STATE},
      {"WIPE", {"9000"}, [](TokenContext* c) { return kvj_WIPE(c); }, {hex("80040000026666")}, 0},
      {"RESIZE BINARY", {"6A84"}, [](TokenContext* c) { return kvj_RESIZE_BINARY(c, 0x30); }, {hex("801A01000403020030")}, RC_CARD_MEMORY},
      {"ADMIN FILE", {"9000"}, [](TokenContext* c) { return kvj_ADMIN_FILE(c, kAcOpen); }, {hex("800A0000070405 0000000000")}, 0},
      {"ADMIN OBJECT", {"9000"}, [](TokenContext* c) { return kvj_ADMIN_OBJECT(c, 0x31, kAcFF, kSm); }, {hex("800B00310C0401FF 0507000000001315 12")}, 0},
      {"ADMIN OBJECT descriptor only", {"9000"}, [](TokenContext* c) { return kvj_ADMIN_OBJECT(c, 0x31, nullptr, kSm); }, {hex("800B0031090507000000001315 12")}, 0},
      {"DIRECTORY two pages", {"0A0400010002 0B0101 9000", "0A020003 0B0100 9000"}, dir,
       {hex("80010000040902000000"), hex("80010000040902000200")}, 0,
       [&](TokenContext*) {
         // The first page holds identifiers 1 and 2, and its 0B 01 01 announces more. The next
         // request therefore starts at 0002, the number already held, and 0B 01 00 ends the
         // listing. The ASSERT guards the indexing below.
         ASSERT_EQ(count, 3);
         EXPECT_EQ(list[0], 1);
         EXPECT_EQ(list[2], 3);
       }},
      {"DIRECTORY empty 'more' page", {"0A0400010002 0B0101 9000", "0A00 0B0101 9000"}, dir,
       {hex("80010000040902000000"), hex("80010000040902000200")}, 0, [&](TokenContext*) { EXPECT_EQ(count, 2); }},
      {"DIRECTORY repeated page", {"0A0400010002 0B0101 9000", "0A0400010002 0B0101 9000"}, dir,
       {hex("80010000040902000000"), hex("80010000040902000200")}, 0, [&](TokenContext*) { EXPECT_EQ(count, 2); }},
      {"DIRECTORY repeats within and across pages", {"0A06000100010002 0B0101 9000", "0A06000200030001 0B0100 9000"}, dir,
       {hex("80010000040902000000"), hex("80010000040902000200")}, 0,
       [&](TokenContext*) {
         // The first page brings 1, 1, 2 and the second 2, 3, 1. Duplicates are dropped in order
         // of first appearance, and the second request starts at 2, the count of distinct
         // identifiers, not at 3, the count received. A page that adds nothing new ends the
         // listing even if it announces more, as the two rows above show.
         ASSERT_EQ(count, 3);
         EXPECT_EQ(list[0], 1);
         EXPECT_EQ(list[1], 2);
         EXPECT_EQ(list[2], 3);
       }},
      {"DIRECTORY odd length", {"0A03000100 0B0101 9000"}, dir, {hex("80010000040902000000")}, 0,
       [&](TokenContext*) {
         // Identifiers take two bytes, so a length of 3 cannot be split. The page counts as
         // holding none: the call succeeds with an empty list and asks for no further page,
         // although one was announced.
         EXPECT_EQ(count, 0);
         EXPECT_EQ(list, nullptr);
       }},
      {"DIRECTORY failing second page", {"0A0400010002 0B0101 9000", "6982"}, dir,
       {hex("80010000040902000000"), hex("80010000040902000200")}, RC_ACCESS_DENIED,
       [&](TokenContext*) {
         // The two identifiers of the first page are thrown away, so a caller never takes a
         // partial listing for a full one.
         EXPECT_EQ(count, 0);
         EXPECT_EQ(list, nullptr);
       }},
  });
  // dir frees only the list of the row before it, so the last one is left to this line.
  toolFree(list);
}

// A card that announces another page forever, one new identifier at a time, is asked no more pages
// than the largest directory needs (65535 identifiers in full pages of 125).
TEST_F(KvjCommands, DirectoryPagesAreBounded) {
  // More answers than the limit allows, so it is the limit that ends the loop and not a script
  // that has run dry. Answer i carries the single identifier i, high byte first, and no page looks
  // like a repeat.
  for (int i = 0; i < 600; ++i)
    Script::answers.push_back(hex("0A02") + Bytes{uint8_t(i >> 8), uint8_t(i)} + hex("0B0101 9000"));
  uint16_t* list = nullptr;
  int32_t count = 0;
  // Reaching the limit is not an error: what was collected is returned.
  EXPECT_EQ(kvj_DIRECTORY(&context, &list, &count), 0);
  // 65535 / 125 = 524.28, rounded up to 525 pages.
  EXPECT_EQ(Script::sent.size(), 525u);
  ASSERT_EQ(count, 525);
  // Identifiers start at 0, so the last of the 525 is 524.
  EXPECT_EQ(list[524], 524);
  // The last request starts at 020C, which is 524, the number of identifiers held before it.
  EXPECT_EQ(toHex(Script::sent.back()), "800100000409020" "20C00");
  toolFree(list);
}

// Covers creating, changing and querying objects. Values up to 128 bytes appear with a one-byte
// length, but 256 bytes need FF followed by two length bytes. SET OBJECT DATA shows both levels:
// the field header 29 FF 01 00 and 256 bytes of data make 260, so the command length itself takes
// the extended form 00 01 04.
TEST_F(KvjCommands, Objects) {
  Bytes key = seq(24, 0xA0);
  KvjPinInfo pin{};
  // The starting values differ from what the first key info row expects, so an output that is
  // never written fails it. usage starts at 99 because -1 is a real result there.
  int32_t b2048 = -1, pkcs1 = -1, noRaw = -1, noDecrypt = -1, hw = -1, usage = 99, alg = 0, size = 0;
  // The usage counter is translated: 0000 in the answer is reported as -1, FFFF as 0, and other
  // values as they are, such as 0005 as 5. The description behind tag 1A must be 3 bytes long; the
  // row that answers with 2 ends in RC_GENERAL.
  auto rsaInfo = [&](TokenContext* c) { return kvj_GET_RSA_KEY_INFO(c, 0x31, &b2048, &pkcs1, &noRaw, &noDecrypt, &hw, &usage); };
  Bytes n256 = seq(256, 1);
  run({
      {"DELETE OBJECT", {"6A88"}, [](TokenContext* c) { return kvj_DELETE_OBJECT(c, 0x31); }, {hex("80120031")}, RC_NOT_FOUND},
      {"CREATE MAC3 TEST", {"9000"}, [&](TokenContext* c) { return kvj_CREATE_MAC3_TEST(c, nullptr, 0x11, kAcOpen, kSm, 0x23, 1, key.data()); },
       {hex("800600003C 180100 190111 1A03030000 060113 04050000000000 1D020001 0507000000001315 12 1018") + key}, 0},
      {"CREATE MAC3 TEST no key", {}, [&](TokenContext* c) { return kvj_CREATE_MAC3_TEST(c, nullptr, 0x11, kAcOpen, nullptr, 3, 0, nullptr); }, {}, RC_BAD_ARGUMENT},
      {"CREATE PIN", {"9000"}, [](TokenContext* c) { return kvj_CREATE_PIN(c, kAcFF, (const uint8_t*)"plonk", 5); },
       {hex("8006000018 180100 190134 1A03000500 06010F 0401FF 1005706C6F6E6B")}, 0},
      {"CREATE SM OBJECT", {"9000"}, [&](TokenContext* c) { return kvj_CREATE_SM_OBJECT(c, 0x12, 4, 1, kAcOpen, nullptr, key.data()); },
       {hex("800600002F 180101 1A03040200 190112 060110 04050000000000 1018") + key}, 0},
      {"CREATE SM OBJECT bad algorithm", {}, [&](TokenContext* c) { return kvj_CREATE_SM_OBJECT(c, 0x12, 5, 1, kAcOpen, nullptr, key.data()); }, {}, RC_BAD_ARGUMENT},
      {"CREATE LOGICAL TEST", {"9000"}, [](TokenContext* c) { Bytes d = hex("1121FF"); return kvj_CREATE_LOGICAL_TEST(c, kAcFF, d.data()); },
       {hex("8006000016 180100 190163 1A03020000 060110 0401FF 10031121FF")}, 0},
      {"SET USAGE COUNTER", {"9000"}, [](TokenContext* c) { return kvj_SET_USAGE_COUNTER(c, 7); }, {hex("800E0031041C020007")}, 0},
      {"SET OBJECT DATA long", {"9000"}, [&](TokenContext* c) { return kvj_SET_OBJECT_DATA(c, nullptr, 0x31, 0x29, n256.data(), 256); },
       {hex("800F0031000104 29FF0100") + n256}, 0},
      {"UNBLOCK OBJECT", {"9000"}, [&](TokenContext* c) { return kvj_UNBLOCK_OBJECT(c, 0x11, key.data()); }, {hex("801300111A1018") + key}, 0},
      {"GET RSA KEY INFO 2048 PKCS#1", {"1A03097F00 24020000 9000"}, rsaInfo, {hex("800700310410021A2400")}, 0,
       [&](TokenContext*) { EXPECT_EQ((std::vector<int32_t>{b2048, pkcs1, noRaw, noDecrypt, hw, usage}), (std::vector<int32_t>{1, 1, 0, 0, 0, -1})); }},
      {"GET RSA KEY INFO plain with unwrap", {"1A03050301 2402FFFF 9000"}, rsaInfo, {hex("800700310410021A2400")}, 0,
       [&](TokenContext*) { EXPECT_EQ((std::vector<int32_t>{b2048, pkcs1, noRaw, noDecrypt, hw, usage}), (std::vector<int32_t>{0, 0, 0, 0, 1, 0})); }},
      {"GET RSA KEY INFO counter", {"1A03093300 24020005 9000"}, rsaInfo, {hex("800700310410021A2400")}, 0,
       [&](TokenContext*) { EXPECT_EQ((std::vector<int32_t>{noRaw, noDecrypt, usage}), (std::vector<int32_t>{1, 1, 5})); }},
      {"GET RSA KEY INFO short description", {"1A020903 9000"}, rsaInfo, {hex("800700310410021A2400")}, RC_GENERAL},
      {"GET SECRET KEY INFO", {"1A03061C00 9000"}, [&](TokenContext* c) { return kvj_GET_SECRET_KEY_INFO(c, &alg, &size); },
       {hex("80070031031001 1A00")}, 0, [&](TokenContext*) { EXPECT_EQ((std::vector<int32_t>{alg, size}), (std::vector<int32_t>{6, 72})); }},
      {"GET SECRET KEY INFO 3DES", {"1A03040000 9000"}, [&](TokenContext* c) { return kvj_GET_SECRET_KEY_INFO(c, &alg, &size); },
       {hex("80070031031001 1A00")}, 0, [&](TokenContext*) { EXPECT_EQ(size, 24); }},
      {"GET TEST OBJECT INFO", {"0408 00FF21FFFFFFFFFF 200100 230102 060113 9000"}, [&](TokenContext* c) { return kvj_GET_TEST_OBJECT_INFO(c, 0x11, &pin); },
       {hex("80070011061004 0420230600")}, 0,
       [&](TokenContext*) {
         // granted comes from 20 01 00, retry from 23 01 02, and retryMax is the 3 in 06 01 13.
         // The row below leaves out the 23 field: missing tries are an error and are not reported
         // as 0.
         EXPECT_EQ((std::vector<int>{pin.id, pin.granted, pin.retry, pin.retryMax, pin.ac[2], pin.ac[7]}), (std::vector<int>{0x11, 0, 2, 3, 0x21, 0xFF}));
       }},
      {"GET TEST OBJECT INFO without tries", {"0408 00FF21FFFFFFFFFF 200100 060113 9000"}, [&](TokenContext* c) { return kvj_GET_TEST_OBJECT_INFO(c, 0x11, &pin); },
       {hex("80070011061004 0420230600")}, RC_GENERAL},
  });
}

// The form of the command follows the size of the answer as well as its data. PKCS1 SIGN sends
// only 23 bytes, but a 256-byte signature with its 4-byte header exceeds what a one-byte expected
// length can ask for, so the command goes extended and ends in 00 00. SIGN FINAL does the same for
// 256 bytes and stays short for 128.
TEST_F(KvjCommands, RsaAndEc) {
  // The sizes tie the EC rows together. A 64-byte signature means 32-byte halves, so ECDSA puts 12
  // zeros before the 20-byte hash and refuses one of 33 bytes. ECDH wants a result half as long as
  // the peer point: 32 fits 64, while 48 is refused before sending.
  Bytes in128 = seq(128, 3), in256 = seq(256, 5), hash = seq(20, 0x50), point = seq(64, 9);
  uint32_t e = 0;
  uint8_t modulus[256] = {};
  KvjRsaKeyInfo gen{};
  // The size is sent as a code in the first byte behind tag 1A: 09 for 2048 bits here, 05 for the
  // 1024 bits of imp. A size of 0 is refused.
  gen.bits = 2048;
  gen.pkcs1 = 1;
  gen.noDecrypt = 1;
  // Sent without leading zeros, as 28 03 01 00 01.
  gen.E = 65537;
  KvjRsaKeyInfo imp{};
  imp.bits = 1024;
  imp.usageCounter = 5;
  Bytes d32 = seq(32, 0x77);
  run({
      {"RSA EXEC RAW", {"1080" + toHex(in128) + "9000"}, [&](TokenContext* c) { return kvj_RSA_EXEC_RAW(c, nullptr, 128, in128.data(), out); },
       {hex("800C0331821080") + in128 + hex("00")}, 0, [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + 128), in128); }},
      {"RSA EXEC RAW wrong length", {"107F" + toHex(seq(127)) + "9000"}, [&](TokenContext* c) { return kvj_RSA_EXEC_RAW(c, nullptr, 128, in128.data(), out); },
       {hex("800C0331821080") + in128 + hex("00")}, RC_BAD_LENGTH},
      {"RSA EXEC RAW no key length", {}, [&](TokenContext* c) { return kvj_RSA_EXEC_RAW(c, nullptr, 0, in128.data(), out); }, {}, RC_BAD_ARGUMENT},
      {"PKCS1 SIGN 2048 goes extended", {"10FF0100" + toHex(in256) + "9000"},
       [&](TokenContext* c) { return kvj_RSA_EXEC_PKCS1_SIGN(c, nullptr, 256, hash.data(), 20, out); },
       {hex("800C1031000017101501") + hash + hex("0000")}, 0, [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + 256), in256); }},
      {"PKCS1 DECRYPT", {"1003AABBCC 9000"}, [&](TokenContext* c) { length = 3; return kvj_RSA_EXEC_PKCS1_DECRYPT(c, nullptr, 128, in128.data(), out, &length); },
       {hex("800C1131831081 02") + in128 + hex("00")}, 0, [&](TokenContext*) { EXPECT_EQ(length, 3); }},
      {"PKCS1 DECRYPT beyond the capacity", {"1003AABBCC 9000"}, [&](TokenContext* c) { length = 2; return kvj_RSA_EXEC_PKCS1_DECRYPT(c, nullptr, 128, in128.data(), out, &length); },
       {hex("800C1131831081 02") + in128 + hex("00")}, RC_BAD_LENGTH},
      {"PKCS1 DECRYPT bad padding", {"6725"}, [&](TokenContext* c) { length = 200; return kvj_RSA_EXEC_PKCS1_DECRYPT(c, nullptr, 128, in128.data(), out, &length); },
       {hex("800C1131831081 02") + in128 + hex("00")}, RC_BAD_DATA},
      {"SIGN INIT", {"9000"}, [](TokenContext* c) { return kvj_RSA_SIGN_INIT(c, nullptr, 1); }, {hex("800C0A3103100101")}, 0},
      {"SIGN UPDATE", {"9000"}, [](TokenContext* c) { Bytes d = hex("AABBCC"); return kvj_RSA_SIGN_UPDATE(c, nullptr, d.data(), 3); }, {hex("800C0B31051003AABBCC")}, 0},
      {"SIGN UPDATE nothing", {}, [](TokenContext* c) { Bytes d = hex("AA"); return kvj_RSA_SIGN_UPDATE(c, nullptr, d.data(), 0); }, {}, RC_BAD_ARGUMENT},
      {"SIGN FINAL", {"3680" + toHex(in128) + "9000"}, [&](TokenContext* c) { return kvj_RSA_SIGN_FINAL(c, nullptr, 128, out); }, {hex("800C0C3100")}, 0},
      {"SIGN FINAL 2048", {"36FF0100" + toHex(in256) + "9000"}, [&](TokenContext* c) { return kvj_RSA_SIGN_FINAL(c, nullptr, 256, out); }, {hex("800C0C31000000")}, 0},
      {"EXPORT PUB KEY", {"2980" + toHex(in128) + "2803010001 9000"}, [&](TokenContext* c) { return kvj_EXPORT_PUB_KEY(c, 0x31, 0, &e, modulus); },
       {hex("8008003100")}, 0,
       [&](TokenContext*) {
         // 01 00 01 is 65536 + 1. An exponent that is missing, or that at 5 bytes cannot fit into
         // 32 bits, ends in RC_GENERAL.
         EXPECT_EQ(e, 65537u);
         EXPECT_EQ(Bytes(modulus, modulus + 128), in128);
       }},
      {"EXPORT PUB KEY extended, no exponent", {"2980" + toHex(in128) + "9000"}, [&](TokenContext* c) { return kvj_EXPORT_PUB_KEY(c, 0x31, 1, &e, modulus); },
       {hex("80080031000000")}, RC_GENERAL},
      {"EXPORT PUB KEY exponent of 5 bytes", {"28050100000001 9000"}, [&](TokenContext* c) { return kvj_EXPORT_PUB_KEY(c, 0x31, 0, &e, nullptr); },
       {hex("8008003100")}, RC_GENERAL},
      {"GEN RSA KEY PAIR", {"9000"}, [&](TokenContext* c) { return kvj_GEN_RSA_KEY_PAIR(c, nullptr, kAcOpen, kSm, &gen); },
       {hex("8019000020 180103 190131 1A03093F00 04050000000000 0507000000001315 12 2803010001")}, 0},
      {"CREATE RSA KEY", {"9000"}, [&](TokenContext* c) { return kvj_CREATE_RSA_KEY(c, nullptr, kAcFF, nullptr, 3, &imp); },
       {hex("8006000019 180103 190131 1A03050300 0401FF 280103 1C020005 26020001")}, 0},
      {"CREATE RSA KEY no bits", {}, [&](TokenContext* c) { KvjRsaKeyInfo z{}; return kvj_CREATE_RSA_KEY(c, nullptr, kAcFF, nullptr, 3, &z); }, {}, RC_BAD_ARGUMENT},
      {"CREATE ECC KEY", {"9000"}, [&](TokenContext* c) { return kvj_CREATE_ECC_KEY(c, nullptr, kAcFF, nullptr, kCurvePath, 4, d32.data(), 32, nullptr, 0); },
       {hex("800600003A 180103 190131 1A030B0300 1020") + d32 + hex("0401FF 2808666650000ECC0001")}, 0},
      {"CREATE ECC KEY no path", {}, [&](TokenContext* c) { return kvj_CREATE_ECC_KEY(c, nullptr, kAcFF, nullptr, nullptr, 0, d32.data(), 32, nullptr, 0); }, {}, RC_BAD_ARGUMENT},
      {"GEN ECC KEY PAIR", {"9000"}, [&](TokenContext* c) { return kvj_GEN_ECC_KEY_PAIR(c, nullptr, kAcFF, nullptr, 256, kCurvePath, 4, 1); },
       {hex("8019000018 180103 190131 1A030B0100 0401FF 2808666650000ECC0001")}, 0},
      {"EXPORT ECC PUB KEY", {"1040" + toHex(point) + "9000"}, [&](TokenContext* c) { length = 132; return kvj_EXPORT_ECC_PUB_KEY(c, out, &length); },
       {hex("8008003100")}, 0, [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + length), point); }},
      {"EXPORT ECC PUB KEY missing", {"9000"}, [&](TokenContext* c) { length = 132; return kvj_EXPORT_ECC_PUB_KEY(c, out, &length); },
       {hex("8008003100")}, 0x30},
      {"ECDSA right-aligns the hash", {"3640" + toHex(point) + "9000"}, [&](TokenContext* c) { return kvj_ECDSA(c, nullptr, hash.data(), 20, out, 64); },
       {hex("800C1231221020") + Bytes(12, 0) + hash + hex("00")}, 0, [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + 64), point); }},
      {"ECDSA wrong length", {"3620" + toHex(seq(32)) + "9000"}, [&](TokenContext* c) { return kvj_ECDSA(c, nullptr, hash.data(), 20, out, 64); },
       {hex("800C1231221020") + Bytes(12, 0) + hash + hex("00")}, RC_GENERAL},
      {"ECDSA hash too long", {}, [&](TokenContext* c) { return kvj_ECDSA(c, nullptr, point.data(), 33, out, 64); }, {}, RC_BAD_ARGUMENT},
      {"ECDH", {"1020" + toHex(seq(32)) + "9000"}, [&](TokenContext* c) { return kvj_ECDH(c, nullptr, point.data(), 64, out, 32); },
       {hex("800C1431421040") + point + hex("00")}, 0, [&](TokenContext*) { EXPECT_EQ(Bytes(out, out + 32), seq(32)); }},
      {"ECDH bad peer", {"6A80"}, [&](TokenContext* c) { return kvj_ECDH(c, nullptr, point.data(), 64, out, 32); },
       {hex("800C1431421040") + point + hex("00")}, RC_BAD_ARGUMENT},
      {"ECDH length mismatch", {}, [&](TokenContext* c) { return kvj_ECDH(c, nullptr, point.data(), 64, out, 48); }, {}, RC_BAD_ARGUMENT},
  });
}

// Builds the three authenticated commands by hand and compares them with what the routines send.
// The challenge enters the MAC but is not part of the command, so only the MAC ties a command to
// it.
TEST_F(KvjCommands, Administration) {
  Bytes oldKey = seq(48, 0x40), newKey = seq(48, 0x90), iv = seq(8, 0xE0), challenge = seq(8, 0xC0);
  // A 48-byte applet key is two 24-byte halves: the first makes MACs, the second encrypts. The
  // whole new key is encrypted under the second half of the old one.
  Bytes encrypted = evpCipher(EVP_des_ede3_cbc(), Bytes(oldKey.begin() + 24, oldKey.end()), iv, newKey);
  Bytes macKey(oldKey.begin(), oldKey.begin() + 24);
  // 0D 08 announces the MAC that follows and is itself covered by it, so it belongs to the MAC
  // input.
  Bytes changeData = hex("1030") + encrypted + hex("2208") + iv + hex("0D08");
  // The header is authenticated with its final length, which already counts the MAC: 50 + 10 + 2
  // bytes of data plus 8 make 70, or 46 in hex. With the challenge the input is 75 bytes, filled
  // to 80.
  Bytes changeMac = adminMac(macKey, hex("8010000046") + changeData + challenge);
  Bytes formatData = hex("04050000000000 0D08");
  // The length is 9 + 8 = 17, or 11 in hex. FORMAT takes only the 24-byte MAC half, because it
  // encrypts nothing.
  Bytes formatMac = adminMac(macKey, hex("8002000011") + formatData + challenge);
  // Apart from the MAC header there is no data, so the length is 2 + 8 = 10, or 0A.
  Bytes eraseMac = adminMac(macKey, hex("800500000A0D08") + challenge);
  // Order matters: the row without a default key must stay ahead of the one that installs it,
  // since no later row takes it back. The rows after it pass their key explicitly and do not
  // depend on it.
  run({
      {"CHANGE APPLET KEY", {"9000"}, [&](TokenContext* c) { return kvj_CHANGE_APPLET_KEY(c, oldKey.data(), newKey.data(), iv.data(), challenge.data()); },
       {hex("8010000046") + changeData + changeMac}, 0},
      {"CHANGE APPLET KEY wrong key", {"6300"}, [&](TokenContext* c) { return kvj_CHANGE_APPLET_KEY(c, oldKey.data(), newKey.data(), iv.data(), challenge.data()); },
       {hex("8010000046") + changeData + changeMac}, RC_WRONG_PIN},
      {"CHANGE APPLET KEY no IV", {}, [&](TokenContext* c) { return kvj_CHANGE_APPLET_KEY(c, oldKey.data(), newKey.data(), nullptr, challenge.data()); }, {}, RC_BAD_ARGUMENT},
      {"FORMAT", {"9000"}, [&](TokenContext* c) { return kvj_FORMAT(c, kAcOpen, macKey.data(), challenge.data()); },
       {hex("8002000011") + formatData + formatMac}, 0},
      {"FORMAT without a default key", {}, [&](TokenContext* c) { return kvj_FORMAT(c, kAcOpen, nullptr, challenge.data()); }, {}, RC_NOT_FOUND},
      {"FORMAT with the default key", {"9000"}, [&](TokenContext* c) { kvjSetDefaultAdminKey(macKey.data()); return kvj_FORMAT(c, kAcOpen, nullptr, challenge.data()); },
       {hex("8002000011") + formatData + formatMac}, 0},
      {"FORMAT no challenge", {}, [&](TokenContext* c) { return kvj_FORMAT(c, kAcOpen, macKey.data(), nullptr); }, {}, RC_BAD_ARGUMENT},
      {"ERASE FILES", {"9000"}, [&](TokenContext* c) { return kvj_ERASE_FILES(c, macKey.data(), challenge.data()); },
       {hex("800500000A0D08") + eraseMac}, 0},
  });
  // Passing null removes the key installed by the table, which the next check confirms.
  kvjSetDefaultAdminKey(nullptr);
  uint8_t k[24];
  EXPECT_EQ(kvjGetDefaultAdminKey(k), RC_NOT_FOUND);
}

}  // namespace
