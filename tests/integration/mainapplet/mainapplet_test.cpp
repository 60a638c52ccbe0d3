// The main applet's host routines against the simulated token in process: the end-to-end table, and
// secure messaging recomputed with OpenSSL from the exchanged APDUs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "inproc.h"
#include "../shared/sim_tap.h"
#include "ossl.h"
#include "table.h"
#include "tool/tool.h"

using kvjtable::Bytes;

namespace {

// Takes the left operand by value, so a chain such as a + b + c appends into one working copy and
// leaves the named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives each test its own simulated card and a zeroed context whose driver is wrapped by Tap. The
// tests read Tap::log for what went over the wire and use its hooks to alter single exchanges, so
// a command must go through context.driver to be seen.
class MainAppletInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({{}}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    // Must come before the driver is stored, since clearing the context afterwards would wipe the
    // pointer that the slot calls go through.
    std::memset(&context, 0, sizeof context);
    context.driver = Tap::wrap(driver);
    ASSERT_EQ(context.driver->initSlot(&context.slot), 0u);
  }
  // Undoes SetUp in reverse: the slot is closed while its driver still runs, then the driver, then
  // the in-process card underneath.
  void TearDown() override {
    if (context.driver) {
      context.driver->finalSlot(&context.slot);
      context.driver->final();
    }
    ksim::inprocClose();
  }
  // 6666/5000 with the user's login and SM key objects, logged in, and a key DF 7001 whose SM
  // descriptor names the keys for creation (7..9) and generation (10..11).
  void secureTree() {
    const uint8_t open[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    const uint8_t user[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21, 0xFF, 0xFF};
    // No SELECT FILE stands between the creations: a new DF becomes the current one, so 5000 lands
    // inside 6666 and the key objects inside 5000. The paths selected later in the tests depend on
    // this nesting.
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x5000, 0, open, nullptr, nullptr, 0), 0);
    // The 3 is the try limit that LoginChallengeAraAndScope uses up. The 0 after it leaves the
    // login good for repeated use, unlike the 1 given to key 0x32 there.
    ASSERT_EQ(kvj_CREATE_MAC3_TEST(&context, nullptr, 0x11, user, nullptr, 3, 0, kvjtable::kUserKey.data()), 0);
    kvjtable::createSmObjects(&context);
    ASSERT_EQ(kvjtable::login(&context, 0x11, kvjtable::kUserKey), 0);
    uint8_t sm[16] = {};
    // 0x13 and 0x15 stand in both groups, 0x12 only in the one for creation. Generation therefore
    // passes with the two MACs alone, smKeys(0, 0, 1, 1), while key 0x32 is created here with
    // smKeys(1, 0, 1, 1).
    sm[7] = 0x13, sm[8] = 0x15, sm[9] = 0x12, sm[10] = 0x13, sm[11] = 0x15;
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x7001, 0, open, sm, nullptr, 0), 0);
  }
  // Needs 7001 current and 0x11 logged in, as secureTree leaves them. Its MAC'd command is the
  // first protected one, so it also fetches the first SM challenge. The descriptor passed here
  // puts the key's own later operations under secure messaging; a key made with a null descriptor
  // is used plain.
  void generateKey(int bits) {
    KvjRsaKeyInfo info{};
    info.bits = static_cast<uint32_t>(bits);
    const uint8_t ac[8] = {0x11, 0x63, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF};
    uint8_t sm[16] = {};
    sm[4] = 0x13, sm[5] = 0x15, sm[6] = 0x12;
    sm[7] = 0x13, sm[8] = 0x15, sm[9] = 0x12, sm[10] = 0x14;
    KvjSmKeys macs = kvjtable::smKeys(0, 0, 1, 1);
    ASSERT_EQ(kvj_GEN_RSA_KEY_PAIR(&context, &macs, ac, sm, &info), 0);
  }
  TokenContext context;
};

TEST_F(MainAppletInProcess, EndToEndTable) {
  for (const kvjtable::Step& step : kvjtable::mainAppletTable(true)) {
    SCOPED_TRACE(std::string(step.group) + ": " + step.name);
    step.run(&context);
    // A fatal assertion inside a step returns from that step only. The steps share one card and
    // context, so going on would run the later ones from a state they do not expect.
    if (HasFatalFailure()) return;
  }
}

// The last wrapped command of the log, and its C' (the SM challenge of the last GET CHALLENGE P1 01
// with its last byte raised once per MAC'd command since).
struct Wrapped {
  Bytes command, response, challenge;
};
// Replays the log from the start, because C' depends on how many MAC'd commands followed the last
// challenge. At least one challenge must come before the first wrapped command; in the tests
// generateKey sees to that.
Wrapped lastWrapped() {
  Wrapped w;
  Bytes c;
  int uses = 0;
  for (auto& [cmd, resp] : Tap::log) {
    // Ten bytes are the 8-byte challenge plus the status word, so a GET CHALLENGE that failed does
    // not restart the count.
    if (cmd.size() >= 4 && cmd[1] == 0x17 && cmd[2] == 0x01 && resp.size() == 10) {
      c.assign(resp.begin(), resp.begin() + 8);
      uses = 0;
    }
    if (cmd.size() >= 4 && (cmd[0] & 0x04)) {
      bool macd = cmd.size() > 12;
      // Cuts off Le, one byte in the short form and two in the extended form, which a zero fifth
      // byte marks. The MAC object, 0D 08 and eight bytes, is the last ten bytes before that
      // point, so its tag sits at dataEnd - 10.
      size_t dataEnd = cmd.size() - (cmd[4] == 0 ? 2 : 1);
      if (macd && cmd[dataEnd - 10] == 0x0D) ++uses;
      w.command = cmd;
      w.response = resp;
      w.challenge = c;
      // The command itself is already counted, so the first one after a fetch uses the challenge
      // plus 1. Only the last byte changes, without a carry: FE at the third command gives 01.
      w.challenge[7] = static_cast<uint8_t>(c[7] + uses);
    }
  }
  return w;
}

// Splits a command's data into its TLVs (tag → value) in order.
std::vector<std::pair<uint8_t, Bytes>> tlvs(const Bytes& data) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  size_t i = 0;
  while (i + 2 <= data.size()) {
    uint8_t tag = data[i];
    size_t len = data[i + 1], header = 2;
    // FF announces a two-byte big-endian length: FF 01 08 means 264 bytes of value after a
    // four-byte header. Other lengths fit in the single byte.
    if (len == 0xFF) {
      len = static_cast<size_t>(data[i + 2] << 8 | data[i + 3]);
      header = 4;
    }
    out.emplace_back(tag, Bytes(data.begin() + static_cast<long>(i + header), data.begin() + static_cast<long>(i + header + len)));
    i += header + len;
  }
  return out;
}

TEST_F(MainAppletInProcess, WrappedCommandsRecomputedWithOpenSsl) {
  secureTree();
  generateKey(1024);
  if (HasFatalFailure()) return;
  KvjSmKeys all = kvjtable::smKeys(1, 1, 1, 1);
  // SIGN INIT: all four switches.
  ASSERT_EQ(kvj_RSA_SIGN_INIT(&context, &all, 1), 0);
  Wrapped w = lastWrapped();
  ASSERT_EQ(w.command[0], 0x84);
  size_t lc = w.command[4];
  Bytes data(w.command.begin() + 5, w.command.begin() + 5 + static_cast<long>(lc));
  auto t = tlvs(data);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ((std::vector<uint8_t>{t[0].first, t[1].first, t[2].first, t[3].first, t[4].first}),
            (std::vector<uint8_t>{0x32, 0x22, 0x34, 0x33, 0x0D}));
  // The plaintext is again a TLV: tag 10, length 1, the argument 1 given to SIGN INIT, then 80
  // where the padding begins.
  Bytes plain = ossl::des3Cbc(Bytes(all.encKey, all.encKey + 24), t[1].second, t[0].second, false);
  EXPECT_EQ(kvjtable::Bytes(plain.begin(), plain.begin() + 4), (Bytes{0x10, 0x01, 0x01, 0x80}));
  EXPECT_EQ(t[2].second, (Bytes{0x00, 0x00}));
  EXPECT_EQ(Bytes(t[3].second), Bytes(context.smNonce, context.smNonce + 8));
  Bytes macInput = {w.command[0], w.command[1], w.command[2], w.command[3], static_cast<uint8_t>(lc)};
  // Leaves out only the eight MAC bytes, so the header 0D 08 is itself covered by the MAC. The
  // challenge comes last and is not part of the command sent; both sides have to know it.
  macInput.insert(macInput.end(), data.begin(), data.end() - 8);
  macInput.insert(macInput.end(), w.challenge.begin(), w.challenge.end());
  EXPECT_EQ(ossl::cbcMac(Bytes(all.cmdMacKey, all.cmdMacKey + 24), macInput, 2), t[4].second);
  // The response: 32 00 then the MAC over it, the nonce and 90 00 0D 08.
  ASSERT_EQ(w.response.size(), 2u + 10 + 2);
  // The nonce is taken from the command because the response does not repeat it, which ties the
  // answer to this one request. The status word is MAC'd although it travels behind the MAC: 32 00
  // at bytes 0 to 1, 0D 08 at 2 to 3, the MAC at 4 to 11, 90 00 at 12 to 13.
  Bytes respMacInput = Bytes(w.response.begin(), w.response.begin() + 2) + t[3].second + Bytes{0x90, 0x00, 0x0D, 0x08};
  EXPECT_EQ(ossl::cbcMac(Bytes(all.respMacKey, all.respMacKey + 24), respMacInput, 2),
            Bytes(w.response.begin() + 4, w.response.begin() + 12));
}

TEST_F(MainAppletInProcess, EncryptedResponseOf2048BitSignature) {
  secureTree();
  generateKey(2048);
  if (HasFatalFailure()) return;
  KvjSmKeys all = kvjtable::smKeys(1, 1, 1, 1);
  uint8_t sig[256];
  Bytes in = {1, 2, 3};
  ASSERT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, &all, 256, in.data(), 3, sig), 0);
  Wrapped w = lastWrapped();
  ASSERT_EQ(w.command[4], 0x00);  // extended
  // The status word has to go first, or 90 00 would parse as a fourth object with tag 90 and no
  // value.
  auto r = tlvs(Bytes(w.response.begin(), w.response.end() - 2));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 0x32);
  EXPECT_EQ(r[1].first, 0x22);
  Bytes plain = ossl::des3Cbc(Bytes(all.decKey, all.decKey + 24), r[1].second, r[0].second, false);
  ASSERT_GE(plain.size(), 260u);
  // Tag 10 and the long length form 01 00, that is 256. The signature thus fills bytes 4 to 259,
  // which is why at least 260 bytes are required above.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), (Bytes{0x10, 0xFF, 0x01, 0x00}));
  EXPECT_EQ(Bytes(plain.begin() + 4, plain.begin() + 260), Bytes(sig, sig + 256));
  // Checking with the exported public key shows that the bytes are a real signature, not merely
  // that host and card decrypted the same value.
  uint32_t e = 0;
  uint8_t n[256];
  ASSERT_EQ(kvj_EXPORT_PUB_KEY(&context, 0x31, 1, &e, n), 0);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(Bytes(n, n + 256), e, "", in, Bytes(sig, sig + 256)));
}

TEST_F(MainAppletInProcess, ChallengeServes255CommandsAndSurvivesReselection) {
  secureTree();
  // Taken before the key is generated, so the differences below include the fetch made for that
  // first protected command.
  int before = Tap::count(0x80, 0x17, 0x01);
  generateKey(1024);  // the first protected command
  if (HasFatalFailure()) return;
  KvjSmKeys macs = kvjtable::smKeys(1, 1, 1, 1);
  // Generation used the challenge once, and 254 more uses make 255, the most that one challenge
  // serves.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(kvj_RSA_SIGN_INIT(&context, &macs, 0), 0) << i;
  EXPECT_EQ(Tap::count(0x80, 0x17, 0x01) - before, 1);
  ASSERT_EQ(kvj_RSA_SIGN_INIT(&context, &macs, 0), 0);  // the 256th fetches a new one
  EXPECT_EQ(Tap::count(0x80, 0x17, 0x01) - before, 2);
  // Selecting the applet ends the login and the SM challenge. The second challenge had served just
  // one command, yet the next protected command fetches a third. The login is repeated in 5000,
  // where object 0x11 lives, before going down to 7001.
  ASSERT_EQ(kvj_SELECT_APPLET(&context), 0);
  ASSERT_EQ(kvjtable::selectPath(&context, {0x6666, 0x5000}), 0);
  ASSERT_EQ(kvjtable::login(&context, 0x11, kvjtable::kUserKey), 0);
  ASSERT_EQ(kvjtable::selectPath(&context, {0x6666, 0x5000, 0x7001}), 0);
  EXPECT_EQ(kvj_RSA_SIGN_INIT(&context, &macs, 0), 0);
  EXPECT_EQ(Tap::count(0x80, 0x17, 0x01) - before, 3);
}

TEST_F(MainAppletInProcess, TamperedMacsAreRefused) {
  secureTree();
  generateKey(1024);
  if (HasFatalFailure()) return;
  KvjSmKeys all = kvjtable::smKeys(1, 1, 1, 1);
  // A flipped command MAC: the card answers 6988; the next command is fine.
  Tap::onCommand = [](Bytes& c) { c[c.size() - 2] ^= 0x01; };
  // The byte before the one-byte Le is the last MAC byte. The key generation has already fetched a
  // challenge, so the hook meets SIGN INIT itself and not a GET CHALLENGE. The hook is not
  // cleared, so the success that follows relies on it acting once.
  EXPECT_EQ(kvj_RSA_SIGN_INIT(&context, &all, 1), RC_GENERAL);
  EXPECT_EQ(Tap::log.back().second, (Bytes{0x69, 0x88}));
  EXPECT_EQ(kvj_RSA_SIGN_INIT(&context, &all, 1), 0);
  // Flipped response MAC, missing MAC, data after the MAC: refused although the card said 9000.
  const std::function<void(Bytes&)> tamper[] = {
      [](Bytes& r) { r[r.size() - 3] ^= 0x01; },
      [](Bytes& r) { r.erase(r.end() - 12, r.end() - 2); },
      [](Bytes& r) { r.insert(r.end() - 2, {0x32, 0x01, 0xAA}); },
  };
  // The offsets count back over the two status bytes: -3 is the last MAC byte, -12 to -2 is the
  // whole ten-byte MAC object, and the extra object goes in just ahead of the status word. The
  // logged 9000 shows that the host, not the card, refuses.
  for (const auto& t : tamper) {
    Tap::onResponse = t;
    EXPECT_EQ(kvj_RSA_SIGN_INIT(&context, &all, 1), RC_GENERAL);
    EXPECT_EQ(Bytes(Tap::log.back().second.end() - 2, Tap::log.back().second.end()), (Bytes{0x90, 0x00}));
  }
  // The refusals leave the session usable: the same keys work again without a new login.
  EXPECT_EQ(kvj_RSA_SIGN_INIT(&context, &all, 1), 0);
  // Response MAC alone: the nonce goes, no MAC and no challenge.
  int challenges = Tap::count(0x80, 0x17, 0x01);
  KvjSmKeys respOnly = kvjtable::smKeys(0, 0, 0, 1);
  EXPECT_EQ(kvj_RSA_SIGN_INIT(&context, &respOnly, 1), RC_GENERAL);  // the group demands the command MAC: 6988
  EXPECT_EQ(Tap::log.back().second, (Bytes{0x69, 0x88}));
  Bytes sent = Tap::log.back().first;
  auto t = tlvs(Bytes(sent.begin() + 5, sent.end() - 1));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].first, 0x33);
  // The challenge feeds only the command MAC, so a command without one must not cause a fetch.
  EXPECT_EQ(Tap::count(0x80, 0x17, 0x01), challenges);
}

TEST_F(MainAppletInProcess, PlainWhileTheGroupNamesKeysAndWrappedWhenItNamesNone) {
  secureTree();
  if (HasFatalFailure()) return;
  KvjRsaKeyInfo info{};
  info.bits = 1024;
  const uint8_t ac[8] = {0x11, 0x63, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF};
  // Two different refusals: a plain command fails the access check, while a wrapped one lacking
  // the demanded MACs gets 6988. Neither may leave a key behind, since the same DF must still
  // accept the generation below.
  EXPECT_EQ(kvj_GEN_RSA_KEY_PAIR(&context, nullptr, ac, nullptr, &info), RC_ACCESS_DENIED);
  KvjSmKeys noMac = kvjtable::smKeys(1, 0, 0, 0);  // the DF demands both MACs
  EXPECT_EQ(kvj_GEN_RSA_KEY_PAIR(&context, &noMac, ac, nullptr, &info), RC_GENERAL);
  EXPECT_EQ(Tap::log.back().second, (Bytes{0x69, 0x88}));
  KvjSmKeys macs = kvjtable::smKeys(0, 0, 1, 1);
  ASSERT_EQ(kvj_GEN_RSA_KEY_PAIR(&context, &macs, ac, nullptr, &info), 0);
  // The key object has no SM descriptor: its operations come plain, and wrapped they are refused.
  uint8_t sig[128];
  Bytes in = {7};
  EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, &macs, 128, in.data(), 1, sig), RC_GENERAL);
  EXPECT_EQ(Tap::log.back().second, (Bytes{0x69, 0x88}));
  EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, nullptr, 128, in.data(), 1, sig), 0);
  // A command never under SM, wrapped by hand: 6E00.
  Bytes raw = {0x84, 0x1C, 0x00, 0x00, 0x00};
  EXPECT_EQ(kvj_SEND_RAW_APDU(&context, raw.data(), 5), RC_GENERAL);
  EXPECT_EQ(Tap::log.back().second, (Bytes{0x6E, 0x00}));
}

TEST_F(MainAppletInProcess, LoginChallengeAraAndScope) {
  secureTree();
  if (HasFatalFailure()) return;
  // The challenge survives SELECT FILE and serves once.
  uint8_t challenge[8];
  ASSERT_EQ(kvj_GET_CHALLENGE(&context, 0, challenge, 8), 0);
  ASSERT_EQ(kvjtable::selectPath(&context, {0x6666, 0x5000}), 0);
  Bytes response = ossl::des3Ecb(kvjtable::kUserKey, Bytes(challenge, challenge + 8));
  EXPECT_EQ(kvj_EXTERNAL_AUTHENTICATE(&context, 0x11, response.data(), 8), 0);
  // The challenge is spent, so even the right response fails. This costs no try: the wrong logins
  // below still find all three.
  EXPECT_EQ(kvj_EXTERNAL_AUTHENTICATE(&context, 0x11, response.data(), 8), RC_GENERAL);  // 6985
  // The last try blocks; blocked answers 6983 unchecked; UNBLOCK needs its condition (admin, 0x21).
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kvjtable::login(&context, 0x11, kvjtable::kUserKey, false), RC_WRONG_PIN);
  EXPECT_EQ(kvjtable::login(&context, 0x11, kvjtable::kUserKey, false), RC_PIN_BLOCKED);
  // The right key is refused as well, so a blocked object does not reveal whether the key was
  // correct.
  EXPECT_EQ(kvjtable::login(&context, 0x11, kvjtable::kUserKey), RC_PIN_BLOCKED);
  EXPECT_EQ(kvj_UNBLOCK_OBJECT(&context, 0x11, kvjtable::kUserKey.data()), RC_ACCESS_DENIED);
  // An ara-1 second-authentication key serves one signature.
  const uint8_t ac2[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(kvjtable::selectPath(&context, {0x6666, 0x5000}), 0);
  const uint8_t admin[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(kvj_CREATE_MAC3_TEST(&context, nullptr, 0x21, admin, nullptr, 3, 0, kvjtable::kAdminKey.data()), 0);
  (void)ac2;
  // Unblocking in 6666/5000 needs 0x21, which lives here for this test.
  const uint8_t userUnblock[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21, 0xFF, 0xFF};
  (void)userUnblock;
  // Fulfils the 0x21 that secureTree put in the user object's access bytes, the condition that
  // made the unblocking above fail.
  ASSERT_EQ(kvjtable::login(&context, 0x21, kvjtable::kAdminKey), 0);
  EXPECT_EQ(kvj_UNBLOCK_OBJECT(&context, 0x11, kvjtable::kUserKey.data()), 0);
  EXPECT_EQ(kvjtable::login(&context, 0x11, kvjtable::kUserKey), 0);
  ASSERT_EQ(kvjtable::selectPath(&context, {0x6666, 0x5000, 0x7001}), 0);
  const uint8_t ac32[8] = {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  KvjSmKeys keys = kvjtable::smKeys(1, 0, 1, 1);
  uint8_t secondKey[24];
  std::memset(secondKey, 0x5A, sizeof secondKey);
  // 15 tries, and a login that serves once. The key generated next names 0x32 in its first access
  // byte, so signing asks for this login instead of 0x11.
  ASSERT_EQ(kvj_CREATE_MAC3_TEST(&context, &keys, 0x32, ac32, nullptr, 15, 1, secondKey), 0);
  KvjRsaKeyInfo info{};
  info.bits = 1024;
  const uint8_t keyAc[8] = {0x32, 0x63, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF};
  KvjSmKeys macs = kvjtable::smKeys(0, 0, 1, 1);
  ASSERT_EQ(kvj_GEN_RSA_KEY_PAIR(&context, &macs, keyAc, nullptr, &info), 0);
  Bytes k2(secondKey, secondKey + 24);
  ASSERT_EQ(kvjtable::login(&context, 0x32, k2), 0);
  uint8_t sig[128];
  Bytes in = {1};
  EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, nullptr, 128, in.data(), 1, sig), 0);
  // The first signature used up the login, so the same call is denied until 0x32 logs in again.
  EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, nullptr, 128, in.data(), 1, sig), RC_ACCESS_DENIED);
  ASSERT_EQ(kvjtable::login(&context, 0x32, k2), 0);
  EXPECT_EQ(kvj_RSA_EXEC_PKCS1_SIGN(&context, nullptr, 128, in.data(), 1, sig), 0);
  // Leaving the DF drops 0x11, SELECT APPLET drops everything.
  ASSERT_EQ(kvjtable::selectPath(&context, {0x6666}), 0);
  // 0x11 and 0x21 belong to 5000 and 0x32 to 7001, so moving up to 6666 leaves the scope of all
  // three.
  EXPECT_TRUE(kvjtable::verifiedIds(&context).empty());
}

TEST_F(MainAppletInProcess, FormatUnderTheDefaultKeyBinding) {
  uint8_t challenge[8];
  const uint8_t ac[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(kvj_GET_CHALLENGE(&context, 0, challenge, 8), 0);
  size_t before = Tap::log.size();
  EXPECT_EQ(kvj_FORMAT(&context, ac, nullptr, challenge), RC_NOT_FOUND);
  // Without a bound key FORMAT stops before sending anything. The challenge is therefore still
  // unused and serves the second attempt, while ERASE FILES needs a fresh one.
  EXPECT_EQ(Tap::log.size(), before);
  Bytes key = kvjtable::defaultAppletKey();
  kvjSetDefaultAdminKey(key.data());
  EXPECT_EQ(kvj_FORMAT(&context, ac, nullptr, challenge), 0);
  ASSERT_EQ(kvj_GET_CHALLENGE(&context, 0, challenge, 8), 0);
  EXPECT_EQ(kvj_ERASE_FILES(&context, nullptr, challenge), 0);
  // The binding is set without a context and so outlives this fixture; clearing it keeps later
  // tests in the process from starting with a key.
  kvjSetDefaultAdminKey(nullptr);
}

}  // namespace
