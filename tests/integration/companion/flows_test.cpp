// The host's companion-applet routines against the in-process simulated card, through the token
// layer's sequences: format, login, key directories, import, generation, signature, second
// authentication, deactivation, unblock, PUK fix-up; plus the simulator's tamper hooks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "companion.h"
#include "inproc.h"
#include "mvk_flows.h"

using namespace mvkflow;
using mvktest::toHex;

namespace {

using mvkfix::fixture;

// The 19 header bytes are the DER DigestInfo prefix for SHA-256 and the 32 bytes of 0x5C fill the
// digest field, 51 bytes in all; the length byte 0x31 (49) counts what follows the first two
// bytes. The same block is handed to the signing calls and compared after the public-key
// operation.
const Bytes kDigestInfo = cat(hex("3031300d060960864801650304020105000420"), Bytes(32, 0x5C));

// Every flow runs against both framings of the simulator's long wrapped answers: each piece wrapped on
// its own (the default), and one wrapping split raw (--companion-joined-sm).
class Flows : public ::testing::TestWithParam<bool> {
 protected:
  bool joined() const { return GetParam(); }
  // Starts a simulator and a zeroed context, so no channel, login or dry-run flag carries over.
  // PukFixUp calls this a second time in mid-test; `format` is not reset here apart from
  // `defaultAdmin`.
  void SetUp() override {
    std::string error;
    std::vector<std::string> options = {"--profile", "companion", "--companion-seed", "11"};
    if (joined()) options.push_back("--companion-joined-sm");
    driver_ = ksim::inprocOpen({options}, &error);
    ASSERT_NE(driver_, nullptr) << error;
    ASSERT_EQ(driver_->init(), 0u);
    std::memset(&ctx, 0, sizeof ctx);
    ctx.driver = driver_;
    ctx.slot.index = 0;
    ASSERT_EQ(driver_->initSlot(&ctx.slot), 0u);
    // -1 means that no path is known. It can't be 0, because that is the length selectPath records
    // for the root.
    ctx.currentPath.length = -1;
    // Binding the reference to a member of the temporary keeps the whole temporary alive until
    // SetUp ends, so the iterators used by `assign` stay valid.
    const auto& pin = ksim::CompanionConfig().adminPin;
    format.defaultAdmin.assign(pin.begin(), pin.end());
  }
  // The channel is closed first, while the simulator behind the context's driver still exists.
  void TearDown() override {
    isoSmClose(&ctx);
    ksim::inprocClose();
  }
  // Runs `fn` on the simulator's own applet object, bypassing the host code, to read card state or
  // arm a tamper hook. The ASSERT returns from the inner lambda alone: if the applet isn't found,
  // `fn` is skipped, the failure is recorded and the calling test goes on.
  template <class F>
  void withApplet(F fn) {
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      auto* applet = dynamic_cast<ksim::CompanionApplet*>(card.applet(ksim::kCompanionAid));
      ASSERT_NE(applet, nullptr);
      fn(*applet);
    });
  }
  std::string dump() {
    std::string out;
    withApplet([&](ksim::CompanionApplet& a) { out = a.dumpTree(); });
    return out;
  }
  // A PIN other than the default makes formatToken write access bytes that name the administrator,
  // which the PUK fix-up depends on. The ASSERT leaves this helper but not the calling test.
  void formatCustom() {
    format.newAdmin = block16("admin-new-0123");
    ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  }
  // The user PIN's counters as the card reports them.
  std::string userCounters() {
    // EXPECT is used because ASSERT needs a function returning void. Selecting the PIN object
    // reports its counters without using up a try.
    MvkFileInfo info;
    EXPECT_EQ(selectPath(&ctx, {0x0003}, &info), RC_OK);
    return toHex(info.counter, 4);
  }

  SlotDriver* driver_ = nullptr;
  TokenContext ctx;
  Format format;
};

TEST_P(Flows, FormatWithCustomAdministrationPin) {
  formatCustom();
  EXPECT_EQ(dump(), fixture("format_custom.txt"));
  // formatToken closes the channel before it creates the key directories and opens none
  // afterwards.
  EXPECT_EQ(ctx.mvkSmOpen, 0);
}

// With `newAdmin` left empty the administrator's access pairs are written as FF FF. One directory
// of each size is made, 00D1 and 01D1, each with its own second-authentication PIN.
TEST_P(Flows, FormatWithDefaultAdministrationPin) {
  format.dirs2048 = 1;
  format.dirs1024 = 1;
  format.secondAuth = true;
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  EXPECT_EQ(dump(), fixture("format_default.txt"));
}

TEST_P(Flows, FormatWithoutCommonCriteriaOnlyChangesTheAdministrationPin) {
  std::string factory = dump();
  format.cc = false;
  format.newAdmin = block16("other-admin");
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  // The tree must match the one before the run: without `cc` nothing is deleted or created.
  // Equality despite the new PIN also shows that a PIN's value isn't part of the dump.
  EXPECT_EQ(dump(), factory);
  // The new PIN is in force: a second run with the old current PIN fails as a wrong PIN.
  EXPECT_EQ(formatToken(&ctx, format), RC_WRONG_PIN);
  // Current and new PIN are now equal, so formatToken verifies the PIN and skips the change.
  format.currentAdmin = block16("other-admin");
  EXPECT_EQ(formatToken(&ctx, format), RC_OK);
}

TEST_P(Flows, LoginCountersBlockAndUnblockByPuk) {
  formatCustom();
  MvkFileInfo info;
  ASSERT_EQ(loginUser(&ctx, format.userPin, &info), RC_OK);
  // loginUser reads this information before it sends VERIFY, so these are the counters before the
  // login. In this test the first byte follows the tries left (03, 02 after one wrong PIN, 00
  // after three) and the third the unblocks left (0A, then 09).
  EXPECT_EQ(toHex(info.counter, 4), "03030A0A");
  EXPECT_EQ(ctx.mvkUserVerified, 1);
  EXPECT_EQ(loginUser(&ctx, block16("000000")), RC_WRONG_PIN);
  EXPECT_EQ(ctx.mvkUserVerified, 0);
  EXPECT_EQ(ctx.mvkSmOpen, 0);
  EXPECT_EQ(userCounters(), "02030A0A");
  EXPECT_EQ(loginUser(&ctx, block16("000000")), RC_WRONG_PIN);
  EXPECT_EQ(loginUser(&ctx, block16("000000")), RC_WRONG_PIN);
  // The PIN is the right one, yet three wrong tries in a row have used up the counter, so the card
  // answers blocked instead of verifying.
  EXPECT_EQ(loginUser(&ctx, format.userPin), RC_PIN_BLOCKED);
  EXPECT_EQ(userCounters(), "00030A0A");
  Bytes fresh = block16("777777");
  ASSERT_EQ(unblockByPuk(&ctx, format.puk, fresh), RC_OK);
  // The unblock restored the tries to 03 and cost one of the ten unblocks: 0A became 09.
  EXPECT_EQ(userCounters(), "0303090A");
  EXPECT_EQ(loginUser(&ctx, format.userPin), RC_WRONG_PIN);
  EXPECT_EQ(loginUser(&ctx, fresh), RC_OK);
  // A wrong PUK is refused and counted.
  EXPECT_EQ(unblockByPuk(&ctx, block16("bad"), fresh), RC_WRONG_PIN);
}

TEST_P(Flows, ChangeUserPin) {
  formatCustom();
  ASSERT_EQ(ensureLogin(&ctx, format.userPin), RC_OK);
  Bytes next = block16("24680");
  ASSERT_EQ(mvk_CHANGE_PIN(&ctx, 3, next.data()), RC_OK);
  ASSERT_EQ(mvk_SELECT_APPLET(&ctx), RC_OK);
  // loginUser is called directly because ensureLogin returns without sending VERIFY while
  // `mvkUserVerified` is set, and the new PIN would then go untested.
  EXPECT_EQ(loginUser(&ctx, next), RC_OK);
}

TEST_P(Flows, ImportSignatureAndPublicKey) {
  formatCustom();
  OsslKey key(2048);
  uint16_t dir = 0;
  ASSERT_EQ(importKey(&ctx, format.userPin, format.importPin, &key.record, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  uint32_t e = 0;
  uint8_t modulus[256];
  int32_t bits = 0;
  // importKey leaves the chosen directory selected, so key 5 can be read without another select.
  ASSERT_EQ(mvk_GET_RSA_PUBLIC_KEY(&ctx, 5, &e, modulus, &bits), RC_OK);
  EXPECT_EQ(bits, 2048);
  EXPECT_EQ(e, 65537u);
  EXPECT_EQ(Bytes(modulus, modulus + 256), key.modulus());
  uint8_t sig[256];
  ASSERT_EQ(sign(&ctx, format.userPin, dir, {}, kDigestInfo, sig), RC_OK);
  EXPECT_TRUE(key.verifies(kDigestInfo, sig, 256));
  // A successful sign closes the channel and drops the login, so the imports below log in again by
  // themselves.
  EXPECT_EQ(ctx.mvkUserVerified, 0);
  EXPECT_EQ(ctx.mvkSmOpen, 0);
  // The next import goes to the next free directory; a wrong import PIN is refused.
  EXPECT_EQ(importKey(&ctx, format.userPin, block16("wrong"), &key.record, &dir), RC_WRONG_PIN);
  // The refused import stopped at the import PIN, before any directory was searched or activated.
  // It therefore used up no directory, and this one gets 00D2, next after 00D1.
  ASSERT_EQ(importKey(&ctx, format.userPin, format.importPin, &key.record, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D2);
}

TEST_P(Flows, GenerateBothSizesAndFindFreeDirectories) {
  format.newAdmin = block16("admin-new-0123");
  format.dirs2048 = 1;
  format.dirs1024 = 1;
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  for (int bits : {1024, 2048}) {
    uint16_t dir = 0;
    ASSERT_EQ(generateKey(&ctx, format.userPin, bits, &dir), RC_OK) << bits;
    EXPECT_EQ(dir, bits == 2048 ? 0x00D1 : 0x01D1);
    uint32_t e = 0;
    uint8_t modulus[256];
    int32_t got = 0;
    ASSERT_EQ(mvk_GET_RSA_PUBLIC_KEY(&ctx, 5, &e, modulus, &got), RC_OK);
    EXPECT_EQ(got, bits);
    Bytes simModulus;
    // The modulus is read straight from the simulator, so the host's parsing of the public-key
    // answer is checked against a second source.
    withApplet([&](ksim::CompanionApplet& a) { simModulus = a.keyModulus(dir, 0x0005); });
    EXPECT_EQ(Bytes(modulus, modulus + bits / 8), simModulus);
    uint8_t sig[256];
    ASSERT_EQ(sign(&ctx, format.userPin, dir, {}, kDigestInfo, sig), RC_OK);
    // verifyPublic takes as many signature bytes as the modulus has: 128 of the 256-byte buffer
    // for the 1024-bit key, all of it for the 2048-bit one.
    EXPECT_TRUE(verifyPublic(simModulus, e, kDigestInfo, sig));
  }
  // Every reserved directory holds a key: the search runs into a missing one.
  uint16_t dir = 0;
  // With `dirs2048` at 1 the search finds 00D1 active, moves on to 00D2 and returns the error of
  // that select.
  EXPECT_EQ(findFreeDir(&ctx, 2048, &dir), RC_NOT_FOUND);
}

TEST_P(Flows, SecondAuthenticationVerifyChangeSignAndDeactivate) {
  format.newAdmin = block16("admin-new-0123");
  format.dirs2048 = 1;
  format.secondAuth = true;
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  uint16_t dir = 0;
  ASSERT_EQ(generateKey(&ctx, format.userPin, 2048, &dir), RC_OK);
  // Set the second-authentication PIN.
  Bytes empty(16, 0xFF), second = block16("2nd-pin");
  ASSERT_EQ(ensureLogin(&ctx, format.userPin), RC_OK);
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  ASSERT_EQ(mvk_VERIFY(&ctx, 0x21, empty.data()), RC_OK);
  // After PIN 21 has been verified the user login counts as spent, as it does in sign. Clearing
  // the flag makes the next ensureLogin send VERIFY for the user PIN again.
  ctx.mvkUserVerified = 0;
  ASSERT_EQ(mvk_CHANGE_PIN(&ctx, 0x21, second.data()), RC_OK);
  // Without it the signature is refused; with it the signature works.
  uint8_t sig[256];
  // `empty` holds 16 bytes, so sign does send VERIFY for PIN 21, and the card refuses it because
  // the PIN has changed. Passing {} would skip that VERIFY altogether.
  EXPECT_EQ(sign(&ctx, format.userPin, dir, empty, kDigestInfo, sig), RC_WRONG_PIN);
  ASSERT_EQ(sign(&ctx, format.userPin, dir, second, kDigestInfo, sig), RC_OK);
  uint32_t e = 0;
  uint8_t modulus[256];
  int32_t bits = 0;
  ASSERT_EQ(mvk_GET_RSA_PUBLIC_KEY(&ctx, 5, &e, modulus, &bits), RC_OK);
  EXPECT_TRUE(verifyPublic(Bytes(modulus, modulus + 256), e, kDigestInfo, sig));
  // Deletion: back to the empty PIN, then the directory is deactivated and free again.
  ASSERT_EQ(ensureLogin(&ctx, format.userPin), RC_OK);
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  ASSERT_EQ(mvk_VERIFY(&ctx, 0x21, second.data()), RC_OK);
  ctx.mvkUserVerified = 0;
  // Restores the PIN that a newly formatted directory has, so the next key placed here can start
  // from the same known block.
  ASSERT_EQ(mvk_CHANGE_PIN(&ctx, 0x21, empty.data()), RC_OK);
  ASSERT_EQ(ensureLogin(&ctx, format.userPin), RC_OK);
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  // Deactivation is what marks a directory as free: findFreeDir looks at that flag and not at
  // whether a key is present.
  ASSERT_EQ(mvk_DEACTIVATE_FILE(&ctx), RC_OK);
  uint16_t freeDir = 0;
  ASSERT_EQ(findFreeDir(&ctx, 2048, &freeDir), RC_OK);
  EXPECT_EQ(freeDir, dir);
}

TEST_P(Flows, PukFixUp) {
  formatCustom();
  Bytes derived = block16("derived-puk-16b");
  ASSERT_EQ(fixupPuk(&ctx, format.newAdmin, derived), RC_OK);
  // The old PUK must fail and the derived one must work; checking both shows that the value was
  // replaced rather than added.
  EXPECT_EQ(unblockByPuk(&ctx, format.puk, format.userPin), RC_WRONG_PIN);
  EXPECT_EQ(unblockByPuk(&ctx, derived, format.userPin), RC_OK);
  // With the default administration PIN the PUK's pairs are closed.
  Flows::TearDown();
  Flows::SetUp();
  format.newAdmin.clear();
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  // The administration PIN passed here is the one the format has just verified, so the refusal
  // comes from the access bytes of the PUK and not from a wrong PIN.
  EXPECT_EQ(fixupPuk(&ctx, format.defaultAdmin, derived), RC_ACCESS_DENIED);
}

TEST_P(Flows, FileCommands) {
  formatCustom();
  ASSERT_EQ(openChannel(&ctx), RC_OK);
  ASSERT_EQ(mvk_VERIFY(&ctx, 1, format.newAdmin.data()), RC_OK);
  // Four two-byte pairs. The last two are 0001, the id of the administration PIN verified just
  // above; the others are 0000.
  const uint8_t ac[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
  ASSERT_EQ(mvk_CREATE_FILE(&ctx, 0x0101, 500, ac), RC_OK);
  EXPECT_EQ(mvk_CREATE_FILE(&ctx, 0x0101, 500, ac), RC_EXISTS);
  MvkFileInfo info;
  ASSERT_EQ(selectPath(&ctx, {0x0101}, &info), RC_OK);
  EXPECT_EQ(info.type, MVK_TYPE_FILE);
  EXPECT_EQ(info.size, 500);
  Bytes data(500);
  // Multiples of 7 modulo 256 (252 at index 36, then 3 at 37) repeat after 256 bytes and not
  // sooner, so a block written or read at a nearby wrong offset shows up. At 500 bytes the file is
  // also longer than the 255 data bytes of a short command.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(mvk_WRITE(&ctx, 0, data.data(), 500), RC_OK);
  Bytes back(500);
  ASSERT_EQ(mvk_READ(&ctx, 0, back.data(), 500), RC_OK);
  EXPECT_EQ(back, data);
  // Two bytes at offset 499 would end at 501, one past the 500-byte file.
  EXPECT_EQ(mvk_UPDATE_BINARY(&ctx, 499, data.data(), 2), RC_GENERAL);  // 6A84
  ASSERT_EQ(mvk_DEACTIVATE_FILE(&ctx), RC_OK);
  // A deactivated file refuses reads but can still be selected, which is how its state is reported
  // and how it is reached for activation.
  EXPECT_EQ(mvk_READ_BINARY(&ctx, 0, back.data(), 10), RC_ACCESS_DENIED);
  EXPECT_EQ(selectPath(&ctx, {0x0101}, &info), RC_OK);
  EXPECT_EQ(info.deactivated, 1);
  ASSERT_EQ(mvk_ACTIVATE_FILE(&ctx), RC_OK);
  ASSERT_EQ(mvk_DELETE_FILE(&ctx), RC_OK);
  EXPECT_EQ(selectPath(&ctx, {0x0101}, &info), RC_NOT_FOUND);
  // The plain read of a file whose content looks like secure messaging comes back unchanged.
  ASSERT_EQ(mvk_CREATE_FILE(&ctx, 0x0102, 11, ac), RC_OK);
  ASSERT_EQ(selectPath(&ctx, {0x0102}), RC_OK);
  // Tag 87, length 9, indicator 01 and eight bytes have the shape of an encrypted data object. The
  // channel is open at this point, so the read must decide by how the command was sent and not by
  // what the answer looks like.
  Bytes lookalike = hex("870901AABBCCDDEEFF0011");
  ASSERT_EQ(mvk_UPDATE_BINARY(&ctx, 0, lookalike.data(), 11), RC_OK);
  ASSERT_EQ(mvk_READ_BINARY(&ctx, 0, back.data(), 11), RC_OK);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 11), lookalike);
  EXPECT_EQ(ctx.mvkSmOpen, 1);
}

TEST_P(Flows, DryRunSendsNothing) {
  size_t before = ksim::inprocLog(0).size();
  // Set after SetUp, whose driver calls are real. From here on the commands add to `probeBytes`
  // and the card's log must not grow.
  ctx.probe = 1;
  format.newAdmin = block16("admin-new-0123");
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  EXPECT_EQ(ksim::inprocLog(0).size(), before);
  EXPECT_GT(ctx.probeBytes, 1000);
  EXPECT_EQ(ctx.mvkSmOpen, 0);
}

// One way to spoil a wrapped answer, with the label shown when a check fails.
struct TamperRow {
  const char* name;
  ksim::CompanionTamper::Answer answer;
};

TEST_P(Flows, TamperedAnswersFailAndCloseTheChannel) {
  using A = ksim::CompanionTamper::Answer;
  const TamperRow rows[] = {
      {"flipped MAC bit", A::FlipMac},     {"plain 9000", A::Plain9000},      {"99 missing", A::Drop99},
      {"99 altered", A::Alter99},          {"bad padding", A::BadPadding},    {"indicator 02", A::BadIndicator},
      {"bytes after 8E", A::TrailingBytes}, {"over 2048 bytes", A::Oversize},
  };
  formatCustom();
  for (const auto& row : rows) {
    // Each row starts afresh, since the row before it ended with the channel closed.
    ASSERT_EQ(mvk_SELECT_APPLET(&ctx), RC_OK);
    ASSERT_EQ(openChannel(&ctx), RC_OK);
    withApplet([&](ksim::CompanionApplet& a) { a.tamper().nextWrapped = row.answer; });
    KvjApdu apdu;
    // This is VERIFY for the user PIN: P2 83 is 0x80 combined with PIN number 3. The PIN is right,
    // so the failure has to come from the spoiled answer, and the rows use up no tries.
    apduInit(&apdu, 0x00, 0x20, 0x00, 0x83, 0);
    apduAppend(&apdu, format.userPin.data(), 16);
    EXPECT_EQ(isoTransmitChained(&ctx, &apdu, 1), MVK_RC_SM_FAILURE) << row.name;
    // 6988 is the ISO 7816-4 status for incorrect secure messaging objects. The length must be 0
    // so that a caller gets no data from an answer that failed its check.
    EXPECT_EQ(apdu.sw, 0x6988) << row.name;
    EXPECT_EQ(apdu.le, 0) << row.name;
    EXPECT_EQ(ctx.mvkSmOpen, 0) << row.name;
    // The card counted the command and its answer.
    withApplet([&](ksim::CompanionApplet& a) {
      // The counter is 0 when a channel opens, 1 after the command and 2 after the wrapped answer.
      // A plain 9000 is not wrapped, so it stays at 1 in that row.
      EXPECT_EQ(toHex(a.ssc().data(), 8), row.answer == A::Plain9000 ? "0000000000000001" : "0000000000000002")
          << row.name;
    });
  }
}

TEST_P(Flows, WrappedSignatureInSmallPieces) {
  formatCustom();
  uint16_t dir = 0;
  ASSERT_EQ(generateKey(&ctx, format.userPin, 2048, &dir), RC_OK);
  Bytes modulus;
  withApplet([&](ksim::CompanionApplet& a) { modulus = a.keyModulus(dir, 5); });
  // A 256-byte signature is no multiple of 7 or 255 (36 x 7 = 252 leaves 4, 255 leaves 1), so
  // short last pieces are covered as well as single bytes.
  for (size_t piece : {size_t(1), size_t(7), size_t(255)}) {
    withApplet([&](ksim::CompanionApplet& a) { a.tamper().pieceSize = piece; });
    uint8_t sig[256];
    ASSERT_EQ(sign(&ctx, format.userPin, dir, {}, kDigestInfo, sig), RC_OK) << piece;
    EXPECT_TRUE(verifyPublic(modulus, 65537, kDigestInfo, sig)) << piece;
  }
}

TEST_P(Flows, BadCardPublicValuesAndShortR) {
  ASSERT_EQ(mvk_SELECT_APPLET(&ctx), RC_OK);
  for (const Bytes& b : mvktest::outOfRangeValues()) {
    withApplet([&](ksim::CompanionApplet& a) { a.tamper().publicValue = b; });
    uint8_t got[256];
    // Fetching the value succeeds even when it is out of range; the refusal belongs to OPEN SM,
    // which must leave no channel behind.
    ASSERT_EQ(mvk_GET_SM_PUBLIC_KEY(&ctx, got), RC_OK);
    EXPECT_EQ(mvk_OPEN_SM(&ctx, got), RC_GENERAL);
    EXPECT_EQ(ctx.mvkSmOpen, 0);
  }
  withApplet([&](ksim::CompanionApplet& a) {
    a.tamper().publicValue.clear();
    // One byte short of the 32 that the opening command asks for.
    a.tamper().openSmAnswerLength = 31;
  });
  uint8_t b[256];
  ASSERT_EQ(mvk_GET_SM_PUBLIC_KEY(&ctx, b), RC_OK);
  EXPECT_EQ(mvk_OPEN_SM(&ctx, b), RC_GENERAL);
  EXPECT_EQ(ctx.mvkSmOpen, 0);
}

TEST_P(Flows, ChannelKeysEqualTheCardsAndAnIndependentComputation) {
  ASSERT_EQ(mvk_SELECT_APPLET(&ctx), RC_OK);
  ASSERT_EQ(openChannel(&ctx), RC_OK);
  withApplet([&](ksim::CompanionApplet& a) {
    auto enc = a.encKey(), mac = a.macKey();
    EXPECT_EQ(toHex(ctx.mvkSmEncKey, 16), toHex(enc.data(), 16));
    EXPECT_EQ(toHex(ctx.mvkSmMacKey, 16), toHex(mac.data(), 16));
    // Recomputes the card's public value as 2 to its private exponent with the test's own
    // arithmetic, independently of the applet.
    EXPECT_EQ(mvktest::dhModExp(Bytes{2}, a.dhPrivate()), a.dhPublic());
  });
  // The opening command went as 255 + 5 bytes; it and its R are in the card's log.
  std::vector<std::string> log = ksim::inprocLog(0);
  bool first = false, second = false;
  for (const auto& line : log) {
    // The 260 data bytes are the header 7C 82 01 00 and a 256-byte value. The first command
    // carries FF (255) of them with the chaining bit set in class 90; the second, class 80,
    // carries the last 5 and ends with the expected length 20.
    if (line.find(" 90860000FF7C820100") != std::string::npos) first = true;
    if (line.find(" 808600000") != std::string::npos && line.find("20 ") != std::string::npos) second = true;
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

// A spoiled 2048-bit signature answer fails and closes the channel: under the per-piece framing each of
// its two pieces spoiled in turn, under the joined framing its one wrapping.
TEST_P(Flows, SpoiledPieceOfAWrappedSignature) {
  using A = ksim::CompanionTamper::Answer;
  const TamperRow rows[] = {
      {"flipped MAC bit", A::FlipMac}, {"bare", A::Bare},           {"99 altered", A::Alter99},
      {"bytes after 8E", A::TrailingBytes}, {"99 missing", A::Drop99},
  };
  formatCustom();
  uint16_t dir = 0;
  ASSERT_EQ(generateKey(&ctx, format.userPin, 2048, &dir), RC_OK);
  for (const auto& row : rows) {
    for (size_t piece = 0; piece < (joined() ? 1u : 2u); ++piece) {
      SCOPED_TRACE(std::string(row.name) + ", piece " + std::to_string(piece));
      // Disarms the hook before logging in, because login sends wrapped commands of its own and
      // would otherwise receive the spoiled answer.
      withApplet([&](ksim::CompanionApplet& a) {
        a.tamper().nextWrapped = A::None;
        a.tamper().piece = 0;
      });
      // The previous round closed the channel. Clearing the flag forces a full login, which opens
      // a new one.
      ctx.mvkUserVerified = 0;
      ASSERT_EQ(ensureLogin(&ctx, format.userPin), RC_OK);
      ASSERT_EQ(selectPath(&ctx, {dir, 0x0005}), RC_OK);
      withApplet([&](ksim::CompanionApplet& a) {
        // Armed after login and select, so the next wrapped answer is the signature's. For the
        // same reason mvk_RSA_SIGN is called directly: sign could log in first.
        a.tamper().nextWrapped = row.answer;
        a.tamper().piece = piece;
      });
      uint8_t sig[256];
      EXPECT_EQ(mvk_RSA_SIGN(&ctx, int32_t(kDigestInfo.size()), kDigestInfo.data(), sig), MVK_RC_SM_FAILURE);
      EXPECT_EQ(ctx.mvkSmOpen, 0);
      // The hook clears itself once used, so this proves that the chosen piece was really spoiled.
      withApplet([&](ksim::CompanionApplet& a) { EXPECT_EQ(a.tamper().nextWrapped, A::None); });
    }
  }
}

// GET RSA PUBLIC KEY of a 2048-bit key sent wrapped: its 270-byte answer comes back in two wrapped
// pieces (per piece) or one wrapping of 291 bytes (joined), equal to the plain answer.
TEST_P(Flows, WrappedPublicKeyOfA2048BitKey) {
  formatCustom();
  uint16_t dir = 0;
  ASSERT_EQ(generateKey(&ctx, format.userPin, 2048, &dir), RC_OK);
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  KvjApdu plain;
  // The length goes in as -1 and comes back as the number of bytes received.
  apduInit(&plain, 0x80, 0x48, 0x00, 0x85, -1);
  ASSERT_EQ(isoTransmitChained(&ctx, &plain, 0), RC_OK);
  ASSERT_EQ(plain.le, 270);
  ASSERT_EQ(openChannel(&ctx), RC_OK);
  // openChannel selects the root even when the channel is already open, so the directory has to be
  // selected again.
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  size_t before = ksim::inprocLog(0).size();
  uint8_t counterBefore = ctx.mvkSmSsc[7];
  KvjApdu wrapped;
  apduInit(&wrapped, 0x80, 0x48, 0x00, 0x85, -1);
  ASSERT_EQ(isoTransmitChained(&ctx, &wrapped, 1), RC_OK);
  EXPECT_EQ(Bytes(wrapped.buffer, wrapped.buffer + wrapped.le), Bytes(plain.buffer, plain.buffer + plain.le));
  std::vector<std::string> log = ksim::inprocLog(0);
  ASSERT_EQ(log.size(), before + 2);
  // The last log line is GET RESPONSE with the length still to fetch. Joined, 270 bytes pad to
  // 272, the 87 object takes 277, 99 takes 4 and 8E takes 10, giving 291; after 256 of them 35 (23
  // hex) remain. Per piece, the second wrapping is 57 bytes (39 hex): 43 + 4 + 10.
  EXPECT_NE(log.back().find(joined() ? " 00C0000023" : " 00C0000039"), std::string::npos) << log.back();
  withApplet([&](ksim::CompanionApplet& a) {
    EXPECT_EQ(toHex(a.ssc().data(), 8), toHex(ctx.mvkSmSsc, 8));
  });
  // The command and one answer step (joined), or one step per piece.
  EXPECT_EQ(ctx.mvkSmSsc[7] - counterBefore, joined() ? 2 : 3);
}

INSTANTIATE_TEST_SUITE_P(Framings, Flows, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Joined" : "PerPiece"; });

}  // namespace
