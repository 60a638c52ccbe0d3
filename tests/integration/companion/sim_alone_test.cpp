// The simulated companion applet on its own, driven by an independent host (OpenSSL secure messaging).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "sim_client.h"

using namespace simtest;
using mvktest::toHex;

namespace {

using mvkfix::fixture;

// The fixed seed makes runs repeatable: applets built with the same seed can be compared with each
// other, while LoadRefusesForeignAndDamagedBlobs uses seed 9 to get a different key pair.
ksim::CompanionConfig seeded(uint64_t seed = 7) {
  ksim::CompanionConfig c;
  c.rngSeed = seed;
  return c;
}

class SimAlone : public ::testing::Test {
 protected:
  // Declared before the client, which keeps a reference to it, so the applet is built first and
  // destroyed last.
  ksim::CompanionApplet applet{seeded()};
  Client c{applet};
};

TEST_F(SimAlone, FactoryTreeAndFcp) {
  EXPECT_EQ(applet.dumpTree(),
            "3F00 MF active ac=0001000100010001FFFFFFFF\n"
            "  0001 PIN active ac=FFFF4001FFFFFFFFFFFFFFFF4000 85=0001000030 tries=3/3 unlocks=0/0\n");
  ASSERT_EQ(c.selectApplet(), 0x9000);
  Bytes fcp;
  ASSERT_EQ(c.select({0x0001}, &fcp), 0x9000);
  // The length 0x23 is 35 bytes: 4 for 83, 4 for 80, 8 for 85, 16 for 86 and 3 for 8A. Byte 16 of
  // the whole answer is the 33 inside the 85 field, with the tries left in its high nibble and the
  // limit in its low one. Later tests read fcp[16] on the strength of this layout, so a new field
  // ahead of it would shift them.
  EXPECT_EQ(toHex(fcp), "62238302000180020010850600010000330086" "0EFFFF4001FFFFFFFFFFFFFFFF40008A0104");
  ASSERT_EQ(c.select({}, &fcp), 0x9000);
  // The MF answer has no 80 or 85 field: 4 + 14 + 3 bytes give the length 0x15.
  EXPECT_EQ(toHex(fcp), "621583023F00860C0001000100010001FFFFFFFF8A0104");
}

struct StatusCase {
  const char* name;
  const char* apdu;
  uint16_t sw;
};

TEST_F(SimAlone, TransportErrors) {
  // The wrapped case is well formed as an APDU: its 0A covers ten data bytes, 87 through 77, and
  // the final 88 is read as Le. The 6988 therefore comes from the absent channel and not from the
  // outer parsing.
  const StatusCase cases[] = {
      {"unknown class", "40B0000010", 0x6E00},
      {"half secure-messaging bits", "84A4000C00", 0x6E00},
      {"class of the other command set", "80B0000010", 0x6E00},
      {"unknown instruction", "00FF000000", 0x6D00},
      {"bad P1 of SELECT", "80A4020C00", 0x6A86},
      {"bad P1-P2 of the channel command", "80860102", 0x6A86},
      {"GET RESPONSE with nothing pending", "00C0000010", 0x6985},
      {"wrapped command without a channel", "0CB00000 0A 8708 01 1122334455667788", 0x6988},
      {"extended length", "00B00000000010", 0x6700},
      {"missing path element", "80A4080C 04 3F000099 00", 0x6A82},
  };
  ASSERT_EQ(c.selectApplet(), 0x9000);
  // The cases share one selected applet and run in order, so none may leave an answer pending
  // ahead of the GET RESPONSE case. EXPECT lets the remaining rows run after a mismatch.
  for (const auto& k : cases) EXPECT_EQ(c.raw(hex(k.apdu)), k.sw) << k.name;
}

TEST_F(SimAlone, LongAnswerBehindGetResponse) {
  ASSERT_EQ(c.selectApplet(), 0x9000);
  Bytes first, rest;
  // The answer is 260 bytes, a 4-byte head and the 256-byte public value. Le 00 asks for 256, so 4
  // stay behind and the status is 6104.
  ASSERT_EQ(c.raw(hex("8048008000"), &first), 0x6104);
  EXPECT_EQ(first.size(), 256u);
  EXPECT_EQ(toHex(Bytes(first.begin(), first.begin() + 4)), "82820100");
  ASSERT_EQ(c.raw(hex("00C0000004"), &rest), 0x9000);
  EXPECT_EQ(cat(Bytes(first.begin() + 4, first.end()), rest), applet.dhPublic());
  // Another command drops what was pending.
  ASSERT_EQ(c.raw(hex("8048008000")), 0x6104);
  ASSERT_EQ(c.select({}), 0x9000);
  EXPECT_EQ(c.raw(hex("00C0000004")), 0x6985);
}

TEST_F(SimAlone, ChannelKeysFollowFromTheExchange) {
  ASSERT_EQ(c.selectApplet(), 0x9000);
  // Both sides derive the keys separately, the host from B^x and the applet from its own private
  // value, so equal keys show that the exchange and the derivation agree.
  ASSERT_EQ(c.openSm(), 0x9000);
  ASSERT_TRUE(applet.channelOpen());
  auto enc = applet.encKey(), mac = applet.macKey();
  EXPECT_EQ(toHex(enc.data(), 16), toHex(c.keys.enc, 16));
  EXPECT_EQ(toHex(mac.data(), 16), toHex(c.keys.mac, 16));
  EXPECT_EQ(toHex(applet.ssc().data(), 8), "0000000000000000");
  // B = 2^b mod p.
  EXPECT_EQ(mvktest::dhModExp(Bytes{2}, applet.dhPrivate()), applet.dhPublic());
  // The first wrapped command uses counter 1, its answer 2.
  EXPECT_EQ(c.verify(1, Bytes(16, 0x00)), 0x63C2);
  EXPECT_FALSE(c.smFailed);
  EXPECT_EQ(toHex(applet.ssc().data(), 8), "0000000000000002");
  EXPECT_EQ(toHex(c.keys.ssc, 8), "0000000000000002");
}

TEST_F(SimAlone, OpenSmRefusesBadPublicValues) {
  ASSERT_EQ(c.selectApplet(), 0x9000);
  // A working channel is opened first so that each refusal below can be shown to leave it and its
  // keys as they were.
  ASSERT_EQ(c.openSm(), 0x9000);
  auto enc = applet.encKey();
  for (const Bytes& y : mvktest::outOfRangeValues()) {
    // The data is 260 bytes, so plain() sends it as chained pieces of 255 and 5 bytes, and the
    // 6A80 is the answer to the last one.
    EXPECT_EQ(c.plain(0x80, 0x86, 0x00, 0x00, cat(hex("7C820100"), y), 0x20), 0x6A80);
    EXPECT_TRUE(applet.channelOpen());
    EXPECT_EQ(applet.encKey(), enc);
  }
  // The number 2 as a 256-byte big-endian value. With the value held constant, the two refusals
  // below turn on the length alone: first a head that announces 257 bytes while 256 follow, then a
  // head and value that agree on 255 bytes.
  Bytes two(256, 0);
  two[255] = 2;
  EXPECT_EQ(c.plain(0x80, 0x86, 0x00, 0x00, cat(hex("7C820101"), two), 0x20), 0x6A80);
  EXPECT_EQ(c.plain(0x80, 0x86, 0x00, 0x00, cat(hex("7C8200FF"), Bytes(two.begin() + 1, two.end())), 0x20), 0x6A80);
  EXPECT_EQ(applet.encKey(), enc);
  // CLOSE SM answers 9000 with or without a channel.
  EXPECT_EQ(c.plain(0x80, 0x86, 0xFF, 0xFF), 0x9000);
  EXPECT_FALSE(applet.channelOpen());
  EXPECT_EQ(c.plain(0x80, 0x86, 0xFF, 0xFF), 0x9000);
}

TEST_F(SimAlone, SecureMessagingDefectsCloseTheChannel) {
  ASSERT_EQ(c.selectApplet(), 0x9000);
  struct Defect {
    const char* name;
    // Takes the keys by reference because wrapping a command advances the send counter they hold.
    std::function<Bytes(mvktest::SmKeys&)> make;
  };
  const Bytes block(16, 0x11);
  const Defect defects[] = {
      {"flipped MAC bit",
       [&](mvktest::SmKeys& k) {
         Bytes a = mvktest::wrapCommand(k, 0x00, 0x20, 0x00, 0x81, block, -1);
         // With le = -1 nothing follows the MAC, so the last byte of the APDU is the last MAC
         // byte.
         a.back() ^= 0x01;
         return a;
       }},
      {"padding indicator 02",
       [&](mvktest::SmKeys& k) {
         Bytes a = mvktest::wrapCommand(k, 0x00, 0x20, 0x00, 0x81, block, -1);
         // Bytes 0 to 3 are the header, 4 is Lc, 5 the tag 87 and 6 its length, which fits one
         // byte for a 16-byte block. That puts the padding indicator at offset 7.
         a[7] = 0x02;
         return a;
       }},
      {"97 missing for a command with Le",
       [&](mvktest::SmKeys& k) {
         Bytes a = mvktest::wrapCommand(k, 0x00, 0x20, 0x00, 0x81, block, -1);
         // The added byte becomes an outer Le that the protected fields do not mention.
         a.push_back(0x00);
         return a;
       }},
      {"bytes after 8E",
       [&](mvktest::SmKeys& k) {
         Bytes a = mvktest::wrapCommand(k, 0x00, 0x20, 0x00, 0x81, block, -1);
         // Lc must grow by the two bytes added below. Without that they would lie outside the data
         // field, and the case would test the outer parsing instead of the check for bytes after
         // 8E.
         a[4] += 2;
         a.push_back(0x00);
         a.push_back(0x00);
         return a;
       }},
  };
  for (const auto& d : defects) {
    // A defect closes the channel, so each round opens a new one. This also replaces the host
    // keys, whose counter the previous round had advanced.
    ASSERT_EQ(c.openSm(), 0x9000);
    Bytes out;
    EXPECT_EQ(c.raw(d.make(c.keys), &out), 0x6988) << d.name;
    EXPECT_TRUE(out.empty()) << d.name;
    EXPECT_FALSE(applet.channelOpen()) << d.name;
  }
  // Not counted as tries.
  Bytes fcp;
  ASSERT_EQ(c.select({0x0001}, &fcp), 0x9000);
  // 33 means three tries left of three, although each defective command was a VERIFY of this PIN.
  EXPECT_EQ(fcp[16], 0x33);
}

TEST_F(SimAlone, ChainingJoinsPiecesAndLimitsTheTotal) {
  ASSERT_EQ(c.selectApplet(), 0x9000);
  // A piece of another command drops the chain: the final OPEN SM piece then lacks its head.
  Bytes y(256, 0);
  y[255] = 5;
  Bytes data = cat(hex("7C820100"), y);
  // Sent with raw(), since plain() would send the pieces back to back and leave no room for
  // another command. The 260 bytes split into 255 here and 5 in the final piece, and those 5 alone
  // do not start with the 7C head.
  ASSERT_EQ(c.raw(Client::apdu(0x90, 0x86, 0x00, 0x00, Bytes(data.begin(), data.begin() + 255), -1)), 0x9000);
  ASSERT_EQ(c.raw(hex("80A4000C00")), 0x9000);
  EXPECT_EQ(c.raw(Client::apdu(0x80, 0x86, 0x00, 0x00, Bytes(data.begin() + 255, data.end()), 0x20)), 0x6A80);
  // 2049 joined bytes.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(c.raw(Client::apdu(0x10, 0xD6, 0x00, 0x00, Bytes(255, 1), -1)), 0x9000);
  EXPECT_EQ(c.raw(Client::apdu(0x00, 0xD6, 0x00, 0x00, Bytes(9, 1), -1)), 0x6A80);
}

TEST_F(SimAlone, VerifyCountsTriesAndBlocks) {
  ASSERT_EQ(c.selectApplet(), 0x9000);
  ASSERT_EQ(c.openSm(), 0x9000);
  // Plain VERIFY of a PIN whose rule asks for secure messaging.
  EXPECT_EQ(c.plain(0x00, 0x20, 0x00, 0x81, kDefaultAdmin), 0x6982);
  EXPECT_EQ(c.verify(1, Bytes(16, 0)), 0x63C2);
  // A correct block restores the full count, so the next wrong one reports 63C2 again and not
  // 63C1. At 63C0 the PIN is blocked, and then even the right block is refused with 6983.
  EXPECT_EQ(c.verify(1, kDefaultAdmin), 0x9000);
  EXPECT_EQ(c.verify(1, Bytes(16, 0)), 0x63C2);
  EXPECT_EQ(c.verify(1, Bytes(16, 0)), 0x63C1);
  EXPECT_EQ(c.verify(1, Bytes(16, 0)), 0x63C0);
  EXPECT_EQ(c.verify(1, kDefaultAdmin), 0x6983);
  // secure() clears the flag on entry, so this covers the last answer alone: the 6983 came back
  // correctly wrapped.
  EXPECT_FALSE(c.smFailed);
  Bytes fcp;
  ASSERT_EQ(c.select({0x0001}, &fcp), 0x9000);
  // The high nibble has dropped to 0 tries left, and the limit of 3 in the low nibble is
  // unchanged.
  EXPECT_EQ(fcp[16], 0x03);
  // The blocked state survives a save and load.
  ksim::CompanionApplet again(seeded());
  ASSERT_TRUE(again.load(applet.save()));
  EXPECT_EQ(again.dumpTree(), applet.dumpTree());
}

// A 2048-bit key made with OpenSSL, loaded by the chained wrapped CHANGE RSA KEY.
struct TestKey {
  Bytes n, e, p, q, dp, dq, qinv;
  EVP_PKEY* pkey = nullptr;
  // The object owns pkey and its destructor frees it, so pass the key by reference and do not copy
  // it.
  explicit TestKey(int bits) {
    pkey = EVP_RSA_gen(unsigned(bits));
    auto get = [&](const char* name, size_t width) {
      BIGNUM* b = nullptr;
      EVP_PKEY_get_bn_param(pkey, name, &b);
      // Width 0 gives the shortest form, used for the exponent. A given width pads with leading
      // zeros, which matters for the CRT parts: record() joins them without separators, so a part
      // that came out one byte short would move all that follow.
      Bytes out(width ? width : size_t(BN_num_bytes(b)));
      BN_bn2binpad(b, out.data(), int(out.size()));
      BN_clear_free(b);
      return out;
    };
    // Half the modulus in bytes: 2048 / 16 = 128, the width of each prime and CRT value.
    size_t h = size_t(bits) / 16;
    n = get("n", size_t(bits) / 8);
    e = get("e", 0);
    p = get("rsa-factor1", h);
    q = get("rsa-factor2", h);
    dp = get("rsa-exponent1", h);
    dq = get("rsa-exponent2", h);
    qinv = get("rsa-coefficient1", h);
  }
  ~TestKey() { EVP_PKEY_free(pkey); }
  // For 2048 bits the four fields take 5, 260, 260 and 388 bytes, 913 in all, and the 4-byte head
  // brings the record to 917. The length is written in the two-byte form, here 03 91.
  Bytes record() const {
    Bytes inner = cat(cat(mvktest::tlv(0x90, e, true), mvktest::tlv(0x91, n, true)), mvktest::tlv(0x93, cat(p, q), true));
    inner = cat(inner, mvktest::tlv(0x94, cat(cat(dp, dq), qinv), true));
    return cat(Bytes{0x62, 0x82, uint8_t(inner.size() >> 8), uint8_t(inner.size())}, inner);
  }
  // Recovers the signed data with the public key, strips the PKCS #1 padding and compares it byte
  // for byte. No hashing takes place, so input must be exactly what went to the card in field 80.
  // A failed OpenSSL step gives false.
  bool verifies(const Bytes& input, const Bytes& sig) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(sig.size());
    size_t len = out.size();
    bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return ok && out == input;
  }
};

// Generating an RSA key is slow, so one key is made on first use and shared by all tests in the
// process.
const TestKey& sharedKey() {
  static TestKey key(2048);
  return key;
}

class Formatted : public SimAlone {
 protected:
  void SetUp() override {
    // Set before formatting: a block other than the factory one makes formatCard change the
    // administrator PIN and choose the access rules for a custom administrator.
    q.newAdmin = block16("admin-new-0123");
    formatCard(c, q);
    // An ASSERT inside formatCard leaves that function alone, so the failure has to be looked up
    // here to stop the set-up before a half-formatted card is saved.
    ASSERT_FALSE(HasFatalFailure());
    snapshot = applet.save();
  }
  // A fresh session on the formatted card.
  void fresh() {
    ASSERT_TRUE(applet.load(snapshot));
    ASSERT_EQ(c.selectApplet(), 0x9000);
    ASSERT_EQ(c.openSm(), 0x9000);
  }
  Bytes pinOf(uint8_t id) const {
    switch (id) {
      case 1:
        return q.newAdmin;
      case 2:
        return q.puk;
      case 3:
        return q.userPin;
      case 6:
        return q.importPin;
      default:
        // Matches the block of sixteen FF bytes that formatCard gives PIN 0021.
        return Bytes(16, 0xFF);
    }
  }
  FormatRequest q;
  Bytes snapshot;
};

TEST_F(Formatted, TreeMatchesFixture) { EXPECT_EQ(applet.dumpTree(), fixture("format_custom.txt")); }

TEST(SimFormat, DefaultAdministrationPinLeavesPairsClosed) {
  ksim::CompanionApplet applet(seeded());
  Client c(applet);
  FormatRequest q;
  q.dirs2048 = 1;
  q.dirs1024 = 1;
  // newAdmin keeps its factory value, so formatCard skips the PIN change and uses the other set of
  // access rules. This makes the expected tree differ from format_custom.txt.
  q.secondAuth = true;
  formatCard(c, q);
  EXPECT_EQ(applet.dumpTree(), fixture("format_default.txt"));
}

// Each command of the token layer's flows passes with the verifications it needs, and answers
// 6982 when any one of them is missing.
TEST_F(Formatted, EachFlowCommandNeedsEveryVerification) {
  struct Row {
    const char* name;
    std::vector<uint8_t> pins;                 // verified in the MF before the command
    std::function<void(Client&)> prepare;      // selections and verifications in the key directory
    std::function<uint16_t(Client&)> command;  // the command under test
  };
  auto activateD1 = [&](Client& k) {
    // Activate as the user, then forget that verification by a new session state.
    ASSERT_EQ(k.verify(3, q.userPin), 0x9000);
    // 6283 marks a deactivated directory. It is selected all the same, so ACTIVATE can act on it.
    ASSERT_EQ(k.select({0x00D1}), 0x6283);
    ASSERT_EQ(k.plain(0x00, 0x44, 0x00, 0x00), 0x9000);
    // Selecting the applet again drops the verifications and the channel, hence the new OPEN SM.
    // If the user's verification survived here, the rows without PIN 3 would pass where 6982 is
    // expected.
    ASSERT_EQ(k.selectApplet(), 0x9000);
    ASSERT_EQ(k.openSm(), 0x9000);
  };
  const Row rows[] = {
      {"CHANGE PIN of the user", {3}, nullptr, [&](Client& k) { return k.changePin(3, block16("654321")); }},
      {"UNLOCK of the user by PUK", {2}, nullptr, [&](Client& k) { return k.plain(0x80, 0x2C, 0x00, 0x83); }},
      {"CHANGE PIN of the user by PUK", {2}, nullptr, [&](Client& k) { return k.changePin(3, block16("654321")); }},
      {"UNLOCK of the PUK", {1}, nullptr, [&](Client& k) { return k.plain(0x80, 0x2C, 0x00, 0x82); }},
      {"CHANGE PIN of the PUK", {1}, nullptr, [&](Client& k) { return k.changePin(2, block16("PUK-0043")); }},
      {"CHANGE PIN of the administrator", {1}, nullptr, [&](Client& k) { return k.changePin(1, block16("x")); }},
      {"GENERATE SM KEY", {1}, nullptr, [&](Client& k) { return k.plain(0x80, 0x46, 0x00, 0x00); }},
      {"CREATE DIR in the MF", {1}, [&](Client& k) { ASSERT_EQ(k.select({}), 0x9000); },
       [&](Client& k) { return k.plain(0x00, 0xE0, 0x38, 0x00, createDir(0x00E9, FormatAccess(true).dir)); }},
      {"ACTIVATE of a key directory", {3}, [&](Client& k) { ASSERT_EQ(k.select({0x00D1}), 0x6283); },
       [&](Client& k) { return k.plain(0x00, 0x44, 0x00, 0x00); }},
      {"DELETE DIR of a key directory", {1}, [&](Client& k) { ASSERT_EQ(k.select({0x00D2}), 0x6283); },
       [&](Client& k) { return k.plain(0x00, 0xE4, 0x01, 0x00); }},
      {"GENERATE KEY PAIR", {3},
       [&](Client& k) {
         activateD1(k);
         ASSERT_EQ(k.select({0x00D1}), 0x9000);
       },
       [&](Client& k) { return k.plain(0x00, 0x47, 0x00, 0x85, hex("8100"), 0); }},
      {"CHANGE RSA KEY", {6, 3},
       [&](Client& k) {
         activateD1(k);
         ASSERT_EQ(k.select({0x00D1}), 0x9000);
       },
       [&](Client& k) { return k.secure(0x80, 0x24, 0x00, 0x85, sharedKey().record()); }},
      {"RSA SIGN", {3},
       [&](Client& k) {
         activateD1(k);
         // Loading the key takes both PINs. They are spent on the preparation and dropped again
         // below, so the signature depends on PIN 3 from the row alone.
         ASSERT_EQ(k.verify(3, q.userPin), 0x9000);
         ASSERT_EQ(k.verify(6, q.importPin), 0x9000);
         ASSERT_EQ(k.select({0x00D1}), 0x9000);
         ASSERT_EQ(k.secure(0x80, 0x24, 0x00, 0x85, sharedKey().record()), 0x9000);
         ASSERT_EQ(k.selectApplet(), 0x9000);
         ASSERT_EQ(k.openSm(), 0x9000);
         ASSERT_EQ(k.select({0x00D1, 0x0005}), 0x9000);
       },
       [&](Client& k) { return k.secure(0x00, 0x2A, 0x9E, 0x8A, mvktest::tlv(0x80, Bytes(35, 0x30)), 0); }},
      {"DEACTIVATE of a key directory", {3},
       [&](Client& k) {
         activateD1(k);
         ASSERT_EQ(k.select({0x00D1}), 0x9000);
       },
       [&](Client& k) { return k.plain(0x00, 0x04, 0x00, 0x00); }},
      {"CREATE PIN in the MF", {1}, [&](Client& k) { ASSERT_EQ(k.select({}), 0x9000); },
       [&](Client& k) {
         return k.plain(0x00, 0xE0, 0x08, 0x00, createPin(0x0031, 0, block16("x"), FormatAccess(true).puk));
       }},
      {"DELETE DIR of the MF", {1}, [&](Client& k) { ASSERT_EQ(k.select({}), 0x9000); },
       [&](Client& k) { return k.plain(0x00, 0xE4, 0x01, 0x00); }},
  };
  for (const Row& row : rows) {
    // Round -1 verifies all PINs and expects success; each later round leaves one out. CHANGE RSA
    // KEY with {6, 3} runs three times: with both, without 6 and without 3. The cast to int is
    // needed because -1 compared with an unsigned size would become a huge number and the loop
    // would not start.
    for (int missing = -1; missing < int(row.pins.size()); ++missing) {
      fresh();
      // Runs before the row's PINs are verified, because activateD1 selects the applet again and
      // would wipe them.
      if (row.prepare) row.prepare(c);
      for (int i = 0; i < int(row.pins.size()); ++i)
        if (i != missing) {
          ASSERT_EQ(c.verify(row.pins[size_t(i)], pinOf(row.pins[size_t(i)])), 0x9000) << row.name;
        }
      uint16_t sw = row.command(c);
      if (missing < 0)
        EXPECT_EQ(sw, 0x9000) << row.name;
      else
        EXPECT_EQ(sw, 0x6982) << row.name << " without PIN " << int(row.pins[size_t(missing)]);
    }
  }
}

TEST_F(Formatted, ImportSignAndPublicKey) {
  fresh();
  const TestKey& key = sharedKey();
  ASSERT_EQ(c.verify(3, q.userPin), 0x9000);
  ASSERT_EQ(c.verify(6, q.importPin), 0x9000);
  ASSERT_EQ(c.select({0x00D1}), 0x6283);
  // A deactivated directory takes nothing but SELECT, ACTIVATE and DELETE.
  EXPECT_EQ(c.secure(0x80, 0x24, 0x00, 0x85, key.record()), 0x6985);
  ASSERT_EQ(c.plain(0x00, 0x44, 0x00, 0x00), 0x9000);
  Bytes record = key.record();
  EXPECT_EQ(record.size(), 917u);
  // Parts that do not form one key.
  Bytes broken = record;
  // The last byte belongs to qinv, so the lengths and the other parts stay valid and just the CRT
  // coefficient no longer fits the primes. The good record succeeds right after, with no new
  // VERIFY: the refusal leaves the verifications in place.
  broken[record.size() - 1] ^= 1;
  EXPECT_EQ(c.secure(0x80, 0x24, 0x00, 0x85, broken), 0x6A80);
  EXPECT_EQ(c.secure(0x80, 0x24, 0x00, 0x85, record), 0x9000);
  EXPECT_FALSE(c.smFailed);
  // The public key via 61 0E.
  Bytes first;
  // The public key has 270 bytes: a 9-byte head, 256 bytes of modulus and 5 for the exponent
  // field. 256 come first, and 0E announces the other 14.
  ASSERT_EQ(c.raw(hex("8048008500"), &first), 0x610E);
  Bytes pub = first;
  ASSERT_EQ(c.collect(0x610E, pub), 0x9000);
  ASSERT_EQ(pub.size(), 270u);
  EXPECT_EQ(toHex(Bytes(pub.begin(), pub.begin() + 9)), "7F4982010981820100");
  EXPECT_EQ(Bytes(pub.begin() + 9, pub.begin() + 265), key.n);
  EXPECT_EQ(toHex(Bytes(pub.begin() + 265, pub.end())), "8203010001");
  // A wrapped signature in two pieces, each wrapped on its own: 250 bytes carrying 231 plaintext bytes
  // and 99 02 61 31, then (GET RESPONSE) 49 bytes carrying 25 and 99 02 90 00.
  Bytes digestInfo = hex("3031300d060960864801650304020105000420") ;
  digestInfo = cat(digestInfo, Bytes(32, 0xAB));
  // Saved with the key loaded and before any signature, so that the applet with joined framing
  // below signs with the same key.
  Bytes stateWithKey = applet.save();
  ASSERT_EQ(c.select({0x00D1, 0x0005}), 0x9000);
  Bytes wrapped = mvktest::wrapCommand(c.keys, 0x00, 0x2A, 0x9E, 0x8A, mvktest::tlv(0x80, digestInfo), 0);
  Bytes answer, part, sig;
  ASSERT_EQ(c.raw(wrapped, &answer), 0x6131);
  // 231 bytes are padded to 232 and the indicator makes 233. With 3 bytes for tag and length of
  // 87, 4 for the 99 field and 10 for the 8E field that gives 250. The second piece adds up the
  // same way: 32 + 1 + 2 + 4 + 10 = 49.
  EXPECT_EQ(answer.size(), 250u);
  // Must happen before the GET RESPONSE: each piece has its own MAC and counter step, and its 99
  // field repeats the status it came with, here 6131.
  ASSERT_TRUE(mvktest::unwrapResponse(c.keys, answer, 0x6131, part));
  EXPECT_EQ(part.size(), 231u);
  sig = part;
  ASSERT_EQ(c.raw(hex("00C0000031"), &answer), 0x9000);
  EXPECT_EQ(answer.size(), 49u);
  ASSERT_TRUE(mvktest::unwrapResponse(c.keys, answer, 0x9000, part));
  sig = cat(sig, part);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(key.verifies(digestInfo, sig));
  // The joined framing: one wrapping of 283 bytes, split 256 + 27.
  {
    ksim::CompanionConfig config = seeded();
    config.joinedSm = true;
    ksim::CompanionApplet joinedApplet(config);
    ASSERT_TRUE(joinedApplet.load(stateWithKey));
    Client j(joinedApplet, true);
    ASSERT_EQ(j.selectApplet(), 0x9000);
    ASSERT_EQ(j.openSm(), 0x9000);
    ASSERT_EQ(j.verify(3, q.userPin), 0x9000);
    ASSERT_EQ(j.select({0x00D1, 0x0005}), 0x9000);
    Bytes joined;
    ASSERT_EQ(j.raw(mvktest::wrapCommand(j.keys, 0x00, 0x2A, 0x9E, 0x8A, mvktest::tlv(0x80, digestInfo), 0), &joined),
              0x611B);
    // The single MAC covers the whole answer, so all raw bytes are gathered before unwrapping, and
    // the final 9000 is the status checked. 256 bytes are padded to 264, and 1 + 4 + 4 + 10 more
    // make 283.
    uint16_t sw = j.collect(0x611B, joined);
    ASSERT_EQ(sw, 0x9000);
    EXPECT_EQ(joined.size(), 283u);
    Bytes joinedSig;
    ASSERT_TRUE(mvktest::unwrapResponse(j.keys, joined, sw, joinedSig));
    // PKCS #1 v1.5 padding has no random part for signatures, so the same key and input give the
    // same bytes in both framings.
    EXPECT_EQ(joinedSig, sig);
  }
  // The signature ended the user's verification.
  EXPECT_EQ(c.secure(0x00, 0x2A, 0x9E, 0x8A, mvktest::tlv(0x80, digestInfo), 0), 0x6982);
  // Input longer than k - 11.
  ASSERT_EQ(c.verify(3, q.userPin), 0x9000);
  ASSERT_EQ(c.select({0x00D1, 0x0005}), 0x9000);
  // k is 256 bytes here, so 245 is the longest input that fits and 246 is one too many.
  EXPECT_EQ(c.secure(0x00, 0x2A, 0x9E, 0x8A, mvktest::tlv(0x80, Bytes(246, 1)), 0), 0x6A80);
}

TEST_F(Formatted, GenerateBothSizes) {
  for (int bits : {1024, 2048}) {
    ksim::CompanionApplet a(seeded());
    Client k(a);
    FormatRequest r;
    r.dirs2048 = 1;
    r.dirs1024 = 1;
    formatCard(k, r);
    // formatCard closes the channel before it makes the directories, and the wrapped VERIFY needs
    // one.
    ASSERT_EQ(k.openSm(), 0x9000);
    ASSERT_EQ(k.verify(3, r.userPin), 0x9000);
    uint16_t dir = bits == 1024 ? 0x01D1 : 0x00D1;
    ASSERT_EQ(k.select({dir}), 0x6283);
    ASSERT_EQ(k.plain(0x00, 0x44, 0x00, 0x00), 0x9000);
    EXPECT_EQ(k.plain(0x00, 0x47, 0x00, 0x85, hex("8103010001"), 0), 0x9000);
    Bytes pub;
    ASSERT_EQ(k.plain(0x80, 0x48, 0x00, 0x85, {}, 0, &pub), 0x9000);
    // For 1024 bits the lengths take fewer bytes: a 4-byte outer head, 3 + 128 for the modulus and
    // 5 for the exponent make 140.
    EXPECT_EQ(pub.size(), bits == 1024 ? 140u : 270u);
    EXPECT_EQ(a.keyModulus(dir, 0x0005).size(), size_t(bits / 8));
  }
}

TEST_F(Formatted, UnlockByPukAndExhaustion) {
  fresh();
  // Three wrong blocks use up the tries, so even the right PIN is refused next.
  for (int i = 0; i < 3; ++i) c.verify(3, Bytes(16, 0));
  EXPECT_EQ(c.verify(3, q.userPin), 0x6983);
  ASSERT_EQ(c.verify(2, q.puk), 0x9000);
  // The first UNLOCK is the one that lifts the block, yet the others count as well, so the limit
  // of 10 set by formatCard is used up and the eleventh fails.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c.plain(0x80, 0x2C, 0x00, 0x83), 0x9000) << i;
  EXPECT_EQ(c.plain(0x80, 0x2C, 0x00, 0x83), 0x6983);
  Bytes fcp;
  ASSERT_EQ(c.select({0x0003}, &fcp), 0x9000);
  // 33 shows the tries restored by the unlocks. 0A has the unlocks left in the high nibble, now 0,
  // and the limit of 10 in the low one.
  EXPECT_EQ(toHex(Bytes(fcp.begin() + 12, fcp.begin() + 18)), "00010000" "33" "0A");
  // The PUK itself (no unlock limit) stays unlockable.
  fresh();
  ASSERT_EQ(c.verify(1, q.newAdmin), 0x9000);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.plain(0x80, 0x2C, 0x00, 0x82), 0x9000);
}

TEST_F(Formatted, SecondAuthPinHoldsOnlyInItsDirectory) {
  ksim::CompanionApplet a(seeded());
  Client k(a);
  FormatRequest r;
  r.dirs2048 = 1;
  r.secondAuth = true;
  r.newAdmin = block16("admin-new-0123");
  formatCard(k, r);
  ASSERT_EQ(k.openSm(), 0x9000);
  ASSERT_EQ(k.verify(3, r.userPin), 0x9000);
  ASSERT_EQ(k.select({0x00D1}), 0x6283);
  ASSERT_EQ(k.plain(0x00, 0x44, 0x00, 0x00), 0x9000);
  ASSERT_EQ(k.plain(0x00, 0x47, 0x00, 0x85, hex("8100"), 0), 0x9000);
  // VERIFY of 0021 needs the user and ends the user's verification.
  ASSERT_EQ(k.verify(0x21, Bytes(16, 0xFF)), 0x9000);
  EXPECT_EQ(k.verify(0x21, Bytes(16, 0xFF)), 0x6982);
  // The user has to be verified again before 0021 can be, since the VERIFY above used that up.
  ASSERT_EQ(k.verify(3, r.userPin), 0x9000);
  ASSERT_EQ(k.select({0x00D1}), 0x9000);
  ASSERT_EQ(k.verify(0x21, Bytes(16, 0xFF)), 0x9000);
  ASSERT_EQ(k.changePin(0x21, block16("2nd")), 0x9000);
  // Leaving the directory ends it: the signature then fails.
  ASSERT_EQ(k.select({}), 0x9000);
  ASSERT_EQ(k.select({0x00D1, 0x0005}), 0x9000);
  Bytes in = mvktest::tlv(0x80, Bytes(40, 0x42));
  EXPECT_EQ(k.secure(0x00, 0x2A, 0x9E, 0x8A, in, 0), 0x6982);
  ASSERT_EQ(k.verify(3, r.userPin), 0x9000);
  ASSERT_EQ(k.select({0x00D1}), 0x9000);
  ASSERT_EQ(k.verify(0x21, block16("2nd")), 0x9000);
  // Moving from the directory to the key inside it keeps the verification of 0021, unlike the step
  // up to the MF tried above.
  ASSERT_EQ(k.select({0x00D1, 0x0005}), 0x9000);
  Bytes sig;
  EXPECT_EQ(k.secure(0x00, 0x2A, 0x9E, 0x8A, in, 0, &sig), 0x9000);
  EXPECT_EQ(sig.size(), 256u);
}

TEST(SimState, LoadRefusesForeignAndDamagedBlobs) {
  ksim::CompanionApplet a(seeded());
  Bytes blob = a.save();
  ksim::CompanionApplet b(seeded(9));
  EXPECT_FALSE(b.load({}));
  EXPECT_FALSE(b.load(Bytes(blob.begin(), blob.end() - 1)));
  Bytes bad = blob;
  bad[0] ^= 1;
  EXPECT_FALSE(b.load(bad));
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(b.load(longer));
  // Shows that the refused loads left b with its own key pair, so the equality after the good load
  // is the work of that load.
  EXPECT_NE(b.dhPublic(), a.dhPublic());
  ASSERT_TRUE(b.load(blob));
  EXPECT_EQ(b.dhPublic(), a.dhPublic());
  EXPECT_EQ(b.dumpTree(), a.dumpTree());
}

}  // namespace
