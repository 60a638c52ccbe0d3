// A Common Criteria token in process: the main applet's tree (6666, 6666/5000, token information with the
// secure and Common Criteria bytes, both roles' PIN objects) and the companion applet laid out as a format
// leaves it (test-side commands, tests/integration/companion/mvk_flows.h). Secrets follow login_secret.h.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "../companion/mvk_flows.h"
#include "../shared/bare_context.h"
#include "applet/kvj.h"
#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "companion.h"
#include "format5/format5.h"
#include "inproc.h"
#include "login.h"
#include "login_oracle.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/paths.h"
#include "token/token_ops.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace mvktok {

using mvktest::Bytes;
using mvktest::cat;
using mvktest::hex;
using mvktest::toHex;

inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kUserPin = str("1234");
const Bytes kAdminPass = str("admin phrase");  // at most 16 bytes in Common Criteria mode
const Bytes kImportPin = str("import-7");
const Bytes kDigestInfo = cat(hex("3031300d060960864801650304020105000420"), Bytes(32, 0x5C));

// The derived PUK: the first 16 bytes of SHA-256 over the administrator key of the pass phrase.
inline Bytes derivedPuk(const Bytes& passphrase = kAdminPass) {
  const Bytes key = loginoracle::adminKey(passphrase);
  Bytes digest(32);
  unsigned n = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &n, EVP_sha256(), nullptr);
  digest.resize(16);
  return digest;
}

struct Layout {
  bool secondAuth = false;   // 0021 in every directory and 6666/5000/0009 = 2
  bool customAdmin = false;  // 0001 changed from the factory value
  bool derived = true;       // the PUK derived from the pass phrase, else "PUK-0042"
  int dirs2048 = 3;
  int dirs1024 = 1;
};

class CcToken : public ::testing::Test {
 public:
  void TearDown() override { close(); }

  void open(const Layout& layout = Layout(), const std::vector<std::string>& extra = {}) {
    openCard(extra);
    buildMain(layout);
    buildCompanion(layout);
    forget();
  }
  void openCard(const std::vector<std::string>& extra, const std::string& state = "") {
    std::vector<std::string> options = {"--profile", "companion", "--companion-seed", "7"};
    if (!state.empty()) options.insert(options.end(), {"--state", state});
    options.insert(options.end(), extra.begin(), extra.end());
    inproctest::openBareContext(options, &context);
    if (HasFatalFailure()) return;
    opened = true;
    const auto& pin = ksim::CompanionConfig().adminPin;
    factoryAdmin.assign(pin.begin(), pin.end());
  }
  void buildMain(const Layout& layout) {
    const uint8_t open[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(kvj_SELECT_FILE(&context, nullptr, 0, nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
    const uint16_t root[1] = {0x6666};
    ASSERT_EQ(kvj_SELECT_FILE(&context, root, 1, nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x5000, 0, open, nullptr, nullptr, 0), 0);
    const uint16_t token[2] = {0x6666, 0x5000};
    ASSERT_EQ(kvj_SELECT_FILE(&context, token, 2, nullptr), 0);
    const uint8_t info[8] = {5, 1, 0, 0, 0, 0, 1, 0};  // secure, Common Criteria
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x000A, 8, open, nullptr, info, 8), 0);
    const uint8_t zeros[2] = {0, 0};
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x0005, 2, open, nullptr, zeros, 2), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x0006, 1, open, nullptr, zeros, 1), 0);
    if (layout.secondAuth) {
      const uint8_t mode[1] = {2};
      ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x0009, 1, open, nullptr, mode, 1), 0);
    }
    context.currentPath.length = -1;
    ASSERT_TRUE(format5IsCcMode(&context));
    ASSERT_EQ(format5CreatePinObjects(&context, 1, 1, 0, 1, 5, kAdminPass.data(), int32_t(kAdminPass.size()), 999), 0);
    ASSERT_EQ(format5CreatePinObjects(&context, 1, 1, 0, 0, 5, kUserPin.data(), int32_t(kUserPin.size()), 999), 0);
  }
  void buildCompanion(const Layout& layout) {
    mvkflow::Format f;
    f.defaultAdmin = factoryAdmin;
    if (layout.customAdmin) f.newAdmin = mvkfix::block16("admin-new-0123");
    admin = f.newAdmin.empty() ? factoryAdmin : f.newAdmin;
    f.userPin = mvkfix::block16("1234");
    f.puk = layout.derived ? derivedPuk() : mvkfix::block16("PUK-0042");
    f.importPin = mvkfix::block16("import-7");
    f.dirs2048 = layout.dirs2048;
    f.dirs1024 = layout.dirs1024;
    f.secondAuth = layout.secondAuth;
    ASSERT_EQ(mvkflow::formatToken(&context, f), RC_OK);
  }
  void close() {
    if (!opened) return;
    isoSmClose(&context);
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
    for (ProtectedBuffer** secret : {&context.userSecret, &context.adminSecret, &context.secondAuthSecret}) {
      if (*secret) pbFree(*secret);
      *secret = nullptr;
    }
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
    opened = false;
  }
  // A fresh process's view: no flags, no secrets, nothing selected, caches dropped.
  void forget() {
    kvjLogout(&context);
    for (ProtectedBuffer** secret : {&context.userSecret, &context.adminSecret, &context.secondAuthSecret}) {
      if (*secret) pbFree(*secret);
      *secret = nullptr;
    }
    (void)kvjLock(&context);
    context.markerRenewed = 0;
    cardfs_invalidateCache(&context);
  }
  void loginUser() { ASSERT_EQ(format5LoginUser(&context, kUserPin.data(), int32_t(kUserPin.size())), 0u); }
  // Both applets' user PINs blocked by wrong tries.
  void blockUser() {
    const Bytes wrong = str("0000");
    for (int i = 0; i < 5; ++i) (void)format5LoginUser(&context, wrong.data(), 4);
    for (int i = 0; i < 3; ++i) (void)mvkLoginUser(&context, mvkfix::block16("0000").data());
    ASSERT_EQ(format5LoginUser(&context, kUserPin.data(), 4), uint32_t(CKR_PIN_LOCKED));
    ASSERT_EQ(mvkGetRetryCount(&context, mvkPath(MVK_P_USER_PIN), 0), 0);
    forget();
  }
  // The unblock by response as the unblock-response tool computes it: the challenge under the
  // administrator key, then the companion's PUK masked by the challenge and the first 8 response bytes.
  static Bytes unblockResponse(const Bytes& adminKey, const uint8_t challenge[8], const Bytes& puk) {
    Bytes response = logintest::adminResponse(adminKey, challenge);
    for (size_t i = 0; i < puk.size(); ++i)
      response.push_back(uint8_t(puk[i] ^ (i < 8 ? challenge[i] : response[i - 8])));
    return response;
  }
  uint32_t unblockByResponse(const Bytes& puk, const Bytes& newPin,
                             const Bytes& adminKey = loginoracle::adminKey(kAdminPass)) {
    uint8_t challenge[8];
    int32_t length = 8;
    const uint32_t rc = format5UnlockGetChallenge(&context, challenge, &length);
    if (rc != 0) return rc;
    const Bytes response = unblockResponse(adminKey, challenge, puk);
    return format5UnlockComplete(&context, response.data(), int32_t(response.size()), newPin.data(),
                                 int32_t(newPin.size()), 5, 0);
  }
  void loginSo() { ASSERT_EQ(format5LoginSo(&context, kAdminPass.data(), int32_t(kAdminPass.size())), 0u); }

  uint64_t commands() {
    uint64_t n = 0;
    ksim::inprocWithCard(0, [&](ksim::Card& card) { n = card.commandCount(); });
    return n;
  }
  std::vector<std::string> log() { return ksim::inprocLog(0); }
  // Whether any exchange logged since `from` sent a command beginning with `prefix` (hex).
  bool sent(const std::string& prefix, size_t from = 0) {
    const auto lines = log();
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const size_t a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string command = line.substr(b + 1, line.find(' ', b + 1) - b - 1);
      std::string upper;
      for (char c : command) upper += char(std::toupper(static_cast<unsigned char>(c)));
      if (upper.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  template <class F>
  void withApplet(F fn) {
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      auto* applet = dynamic_cast<ksim::CompanionApplet*>(card.applet(ksim::kCompanionAid));
      ASSERT_NE(applet, nullptr);
      fn(*applet);
    });
  }
  std::string dumpTree() {
    std::string out;
    withApplet([&](ksim::CompanionApplet& a) { out = a.dumpTree(); });
    return out;
  }
  static CardPath dirPath(uint16_t dir, uint16_t object = 0) {
    CardPath p{};
    mvkDirPath(&p, dir, object);
    return p;
  }
  CardFileInfo info(const CardPath& path) {
    CardFileInfo i{};
    EXPECT_EQ(cardfs_getInfo(&context, &path, &i), RC_OK) << sc_getPathStr(const_cast<CardPath*>(&path));
    return i;
  }
  // The card's word on a directory: deactivated, and whether its key object holds a key.
  bool active(uint16_t dir) {
    cardfs_invalidateCache(&context);
    return !info(dirPath(dir)).deactivated;
  }
  Bytes modulusOf(uint16_t dir) {
    Bytes n;
    withApplet([&](ksim::CompanionApplet& a) { n = a.keyModulus(dir, 0x0005); });
    return n;
  }
  // A key generated on the companion signs (the user logged in); OpenSSL checks the signature.
  void generatesAndSigns() {
    uint16_t dir = 0;
    ASSERT_EQ(mvkGenKeyPair(&context, 2048, 65537, &dir), RC_OK);
    uint8_t sig[256];
    int32_t length = 0;
    ASSERT_EQ(sign(dir, sig, &length), RC_OK);
    EXPECT_TRUE(mvkflow::verifyPublic(modulusOf(dir), 65537, kDigestInfo, sig));
  }
  int32_t sign(uint16_t dir, uint8_t* sig, int32_t* length) {
    *length = 256;
    return mvkExecSign(&context, dir, kDigestInfo.data(), int32_t(kDigestInfo.size()), sig, length);
  }

  TokenContext context;
  bool opened = false;
  Bytes factoryAdmin;
  Bytes admin;  // the current administration PIN block
};

}  // namespace mvktok
