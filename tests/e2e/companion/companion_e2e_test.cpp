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

constexpr char kReader[] = "Kovra VPCD 00 00";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CompanionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc_), SCARD_S_SUCCESS);
    DWORD protocol = 0;
    ASSERT_EQ(win::SCardConnectA(pcsc_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol),
              SCARD_S_SUCCESS);
    ctx.driver = &pcscSlotDriver;
    ctx.slot.hContext = pcsc_;
    ctx.slot.hCard = card_;
    ctx.currentPath.length = -1;
    const auto& pin = ksim::CompanionConfig().adminPin;
    format.defaultAdmin.assign(pin.begin(), pin.end());
  }
  void TearDown() override {
    isoSmClose(&ctx);
    if (card_) win::SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (pcsc_) win::SCardReleaseContext(pcsc_);
  }
  // The companion applet's tree from the card's state file.
  std::string stateTree() {
    const char* path = std::getenv("KOVRA_COMPANION_STATE");
    if (!path) return "no state file";
    std::string bytes = readAll(path);
    ksim::StateBlobs blobs;
    std::string error;
    if (!ksim::decodeState(std::vector<uint8_t>(bytes.begin(), bytes.end()), blobs, &error)) return error;
    auto it = blobs.find(ksim::kCompanionAid);
    if (it == blobs.end()) return "no companion blob";
    ksim::CompanionApplet applet;
    if (!applet.load(it->second)) return "blob refused";
    return applet.dumpTree();
  }

  SCARDCONTEXT pcsc_ = 0;
  SCARDHANDLE card_ = 0;
  TokenContext ctx;
  Format format;
};

TEST_F(CompanionE2e, FormatLoginImportSignGenerateUnblock) {
  format.newAdmin = block16("admin-new-0123");
  ASSERT_EQ(formatToken(&ctx, format), RC_OK);
  EXPECT_EQ(stateTree(), mvkfix::fixture("format_custom.txt"));

  MvkFileInfo info;
  ASSERT_EQ(loginUser(&ctx, format.userPin, &info), RC_OK);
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
  Bytes digestInfo = cat(hex("3031300d060960864801650304020105000420"), Bytes(32, 0x3A));
  uint8_t sig[256];
  ASSERT_EQ(sign(&ctx, format.userPin, dir, {}, digestInfo, sig), RC_OK);
  EXPECT_TRUE(key.verifies(digestInfo, sig, 256));

  ASSERT_EQ(generateKey(&ctx, format.userPin, 2048, &dir), RC_OK);
  EXPECT_EQ(dir, 0x00D2);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(loginUser(&ctx, block16("999")), RC_WRONG_PIN);
  EXPECT_EQ(loginUser(&ctx, format.userPin), RC_PIN_BLOCKED);
  Bytes fresh = block16("135790");
  ASSERT_EQ(unblockByPuk(&ctx, format.puk, fresh), RC_OK);
  EXPECT_EQ(loginUser(&ctx, fresh), RC_OK);
  Bytes derived = block16("derived-puk-16b");
  ASSERT_EQ(fixupPuk(&ctx, format.newAdmin, derived), RC_OK);
  EXPECT_EQ(unblockByPuk(&ctx, derived, fresh), RC_OK);
}

}  // namespace
