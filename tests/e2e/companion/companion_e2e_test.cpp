// The companion applet through a real pcscd: format, login, import, signature checked with OpenSSL,
// generation, unblock and PUK fix-up from the host's routines over the "pcsc" slot driver; the card's
// state file then holds the expected tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "applet/pcsc.h"
#include "companion.h"
#include "mvk_flows.h"
#include "platform/winscard.h"
#include "state.h"

using namespace mvkflow;

namespace {

// The card of each framing of long wrapped answers, and the variable that names its state file.
struct Framing {
  const char* name;
  const char* reader;
  const char* stateVariable;
};
const Framing kFramings[] = {
    {"PerPiece", "Kovra VPCD 00 00", "KOVRA_COMPANION_STATE"},
    {"Joined", "Kovra VPCD 00 01", "KOVRA_COMPANION_STATE_JOINED"},
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own PC/SC context and card connection. ctx only borrows the handles: the
// fixture releases them, after isoSmClose has run on the still connected card.
class CompanionE2e : public ::testing::TestWithParam<Framing> {
 protected:
  void SetUp() override {
    std::memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc_), SCARD_S_SUCCESS);
    DWORD protocol = 0;
    ASSERT_EQ(win::SCardConnectA(pcsc_, GetParam().reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol),
              SCARD_S_SUCCESS);
    ctx.driver = &pcscSlotDriver;
    ctx.slot.hContext = pcsc_;
    ctx.slot.hCard = card_;
    ctx.currentPath.length = -1;
    // The admin PIN comes from a default-built simulator configuration. The reference to its
    // member keeps that temporary alive until SetUp returns, so the copy below reads live data.
    const auto& pin = ksim::CompanionConfig().adminPin;
    format.defaultAdmin.assign(pin.begin(), pin.end());
  }
  void TearDown() override {
    isoSmClose(&ctx);
    // TearDown also runs after a failed SetUp, so handles that are still zero are skipped.
    if (card_) win::SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (pcsc_) win::SCardReleaseContext(pcsc_);
  }
  // The companion applet's tree from the card's state file.
  std::string stateTree() {
    // Each failure returns its own text instead of a tree, so the comparison in the test prints
    // the reason.
    const char* path = std::getenv(GetParam().stateVariable);
    if (!path) return "no state file";
    std::string bytes = readAll(path);
    ksim::StateBlobs blobs;
    std::string error;
    if (!ksim::decodeState(std::vector<uint8_t>(bytes.begin(), bytes.end()), blobs, &error)) return error;
    auto it = blobs.find(ksim::kCompanionAid);
    if (it == blobs.end()) return "no companion blob";
    // Loading the saved blob into a fresh applet shows what reached the file, not what the running
    // card holds in memory.
    ksim::CompanionApplet applet;
    if (!applet.load(it->second)) return "blob refused";
    return applet.dumpTree();
  }

  SCARDCONTEXT pcsc_ = 0;
  SCARDHANDLE card_ = 0;
  TokenContext ctx;
  Format format;
};

// The steps share one card and depend on their order: formatting sets the PINs that later steps
// use, and the PIN must be blocked before the unblock means anything.
TEST_P(CompanionE2e, FormatLoginImportSignGenerateUnblock) {
  format.newAdmin = block16("admin-new-0123");
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  EXPECT_EQ(stateTree(), mvkfix::fixture("format_custom.txt"));

  MvkFileInfo info;
  ASSERT_EQ(loginUser(&ctx, format.userPin, &info), RC_OK);
  // Three tries are left after a good login; the loop of wrong PINs further down uses them all.
  EXPECT_EQ(info.counter[0], 3);

  OsslKey key(2048);
  uint16_t dir = 0;
  ASSERT_EQ(importKey(&ctx, format.userPin, format.importPin, &key.record, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  uint32_t e = 0;
  uint8_t modulus[256];
  int32_t bits = 0;
  ASSERT_EQ(mvk_GET_RSA_PUBLIC_KEY(&ctx, 5, &e, modulus, &bits), RC_OK);
  EXPECT_EQ(Bytes(modulus, modulus + 256), key.modulus());
  // The 32 bytes after the prefix are a fixed pattern, not the hash of a message; both keys sign
  // this same 51-byte input.
  Bytes digestInfo = cat(hex("3031300d060960864801650304020105000420"), Bytes(32, 0x3A));
  uint8_t sig[256];
  ASSERT_EQ(sign(&ctx, format.userPin, dir, {}, digestInfo, sig), RC_OK);
  EXPECT_TRUE(key.verifies(digestInfo, sig, 256));

  ASSERT_EQ(generateKey(&ctx, format.userPin, 2048, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D2);
  // Its public key, sent plain and sent wrapped (a 270-byte answer in two pieces either way).
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  KvjApdu plain, wrapped;
  apduInit(&plain, 0x80, 0x48, 0x00, 0x85, -1);
  ASSERT_EQ(isoTransmitChained(&ctx, &plain, 0), RC_OK);
  ASSERT_EQ(plain.le, 270);
  ASSERT_EQ(openChannel(&ctx), RC_OK);
  // Select the key's directory again on the open channel, so that the wrapped command reads the
  // same key as the plain one.
  ASSERT_EQ(selectPath(&ctx, {dir}), RC_OK);
  apduInit(&wrapped, 0x80, 0x48, 0x00, 0x85, -1);
  ASSERT_EQ(isoTransmitChained(&ctx, &wrapped, 1), RC_OK);
  EXPECT_EQ(Bytes(wrapped.buffer, wrapped.buffer + wrapped.le), Bytes(plain.buffer, plain.buffer + plain.le));
  uint8_t sig2[256];
  ASSERT_EQ(sign(&ctx, format.userPin, dir, {}, digestInfo, sig2), RC_OK);
  // The modulus is bytes 9 to 264 of the 270-byte answer: 9 bytes before it, 256 of modulus, 5
  // after. The generated key is known only from this answer, so the check ties it to the
  // signature.
  EXPECT_TRUE(verifyPublic(Bytes(plain.buffer + 9, plain.buffer + 265), 65537, digestInfo, sig2));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(loginUser(&ctx, block16("999")), RC_WRONG_PIN);
  // Even the right PIN is refused now, which tells a blocked PIN from a wrong one.
  EXPECT_EQ(loginUser(&ctx, format.userPin), RC_PIN_BLOCKED);
  Bytes fresh = block16("135790");
  ASSERT_EQ(unblockByPuk(&ctx, format.puk, fresh), RC_OK);
  EXPECT_EQ(loginUser(&ctx, fresh), RC_OK);
  Bytes derived = block16("derived-puk-16b");
  // Replaces the PUK under the admin PIN set by the format above; the unblock that follows
  // succeeds only with the new value.
  ASSERT_EQ(fixupPuk(&ctx, format.newAdmin, derived), RC_OK);
  EXPECT_EQ(unblockByPuk(&ctx, derived, fresh), RC_OK);
}

// Runs the whole sequence once per reader, each with its own state file. The framing's name
// becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Framings, CompanionE2e, ::testing::ValuesIn(kFramings),
                         [](const ::testing::TestParamInfo<Framing>& info) { return std::string(info.param.name); });

}  // namespace
