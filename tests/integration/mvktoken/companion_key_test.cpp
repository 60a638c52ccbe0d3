// A key of the companion applet as the on-card format names it (a kind-3 record with the directory
// reference): key information routed to the companion layer, its attributes from the key directory and
// its PKCS#1 signature made there.
#include <unistd.h>

#include <filesystem>

#include "f5tree.h"
#include "mvktoken_fixture.h"

using namespace mvktok;

namespace {

TEST_F(CcToken, CompanionKeyOfARecord) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array. The
  // same array later names the directory to remove.
  char pattern[] = "/tmp/mvkkey.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string state = std::string(pattern) + "/cc.state";
  f5tree::Config c;
  c.mode = f5tree::Mode::Secure;
  c.cc = true;
  c.profile.companion = true;
  c.userPin = "1234";
  uint16_t handle = 0;
  {
    f5tree::Token t(c);
    // The record names directory 0x00D1 before any key exists there. The import below must
    // therefore land in that directory, which the assertion on dir confirms.
    handle = t.record(3, 0, {f5tree::flag(f5tree::attr::kPrivate, true), f5tree::flag(f5tree::attr::kSign, true),
                             f5tree::flag(f5tree::attr::kDecrypt, false),
                             f5tree::num(f5tree::attr::kMorvekId, 0x00D1)});
    t.save(state);
  }
  openCard({}, state);
  // Only the companion side is built here, because the main applet's tree comes from the saved
  // state.
  buildCompanion(Layout());
  // Drops the login flags, secrets and caches left by the formatting, so the checks start from
  // what the card holds.
  forget();
  loginUser();
  mvkflow::OsslKey key(2048);
  uint16_t dir = 0;
  ASSERT_EQ(mvkCreatePrvKey(&context, &key.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
  ASSERT_EQ(dir, 0x00D1);

  ASSERT_TRUE(format5RsaKeyOnSecondApplet(&context, handle));
  EXPECT_EQ(kvjGetSecondAppletKeyRef(&context, handle), 0x00D1u);
  KeyInfo ki;
  std::memset(&ki, 0, sizeof ki);
  ki.keyType = CKK_RSA;
  EXPECT_EQ(kvjGetKeyInfo(&context, handle, &ki), 0u);
  EXPECT_EQ(ki.minimum, 2048u);
  EXPECT_EQ(ki.maximum, 2048u);
  EXPECT_EQ(ki.hwSign, 0x2100u);
  EXPECT_EQ(ki.hwDecrypt, 0u);
  EXPECT_EQ(ki.noRsaRaw, 1u);
  EXPECT_EQ(ki.fips, 1u);

  uint8_t modulus[256];
  AttrNode node;
  attrInit(&node, CKA_MODULUS);
  node.value = modulus;
  // The length goes in as the buffer's capacity and comes back as the size of the value, which the
  // comparison below relies on.
  node.length = sizeof modulus;
  EXPECT_EQ(format5ReadRsaPrvKeyAttr(&context, handle, &node), 0);
  EXPECT_EQ(Bytes(modulus, modulus + node.length), key.modulus());
  attrInit(&node, KVCKA_USAGE_COUNTER);
  EXPECT_EQ(format5ReadRsaPrvKeyAttr(&context, handle, &node), 0);
  // An unavailable attribute is reported in the node while the call itself still returns 0, so
  // both are checked.
  EXPECT_EQ(node.error, uint32_t(CKR_ATTRIBUTE_TYPE_INVALID));

  uint8_t sig[256];
  int32_t length = sizeof sig;
  ASSERT_EQ(kvjExecRsaPkcs1Sign(&context, handle, kDigestInfo.data(), int32_t(kDigestInfo.size()), sig, &length), 0);
  EXPECT_EQ(length, 256);
  EXPECT_TRUE(key.verifies(kDigestInfo, sig, size_t(length)));
  // The length was an output of the signing call, so it is set to the full capacity again.
  length = sizeof sig;
  EXPECT_EQ(kvjExecRsaPkcs1Decrypt(&context, handle, sig, 256, sig, &length), CKR_FUNCTION_NOT_SUPPORTED);
  close();
  std::error_code ec;
  // The card is closed before its state directory goes, and the error_code overload keeps a failed
  // removal from throwing.
  std::filesystem::remove_all(pattern, ec);
}

}  // namespace
