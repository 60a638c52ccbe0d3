// EC keys on the certkeys token: the lifecycle table (shared with tests/e2e/certkeys), and generation,
// import and deletion cut short at each of their commands (the card pulled before command k): after
// re-insertion and a refresh the key is either absent, and a reclaiming collection leaves the old snapshot
// (curve files once made may stay), or whole and usable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certkeys_table.h"
#include "crypto/der.h"
#include "ecc_table.h"
#include "format5/format5.h"
#include "inproc.h"
#include "main_applet.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "sim_tap.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"

namespace {
using Bytes = std::vector<uint8_t>;
using certkeys::Template;

Bytes oidDer(const char* curve) {
  uint8_t der[80];
  return Bytes(der, der + derOidFromText(curve, der));
}

void ecTemplate(Template& t, const char* curve) {
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).ulong(CKA_PRIVATE, 1).ulong(CKA_SIGN, 1);
  t.ulong(CKA_DERIVE, 1).bytes(CKA_START_DATE, {}).bytes(CKA_END_DATE, {}).text(CKA_LABEL, "ec").bytes(CKA_SUBJECT, {});
  t.bytes(CKA_ID, {0x0E}).bytes(CKA_ALLOWED_MECHANISMS, {}).bytes(CKA_UNWRAP_TEMPLATE, {});
  t.ulong(KVCKA_ALWAYS_LOGIN_USER, 0).text(KVCKA_CAPI_KEY_CONTAINER, "ec container").bytes(CKA_EC_PARAMS, oidDer(curve));
}

class EcToken : public ::testing::TestWithParam<bool> {
 protected:
  TokenContext context{};
  TokenContext* c = &context;
  bool opened = false;

  void SetUp() override {
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({{}}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    std::memset(&context, 0, sizeof context);
    context.driver = Tap::wrap(driver);
    ASSERT_EQ(context.driver->initSlot(&context.slot), 0u);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    opened = true;
    ASSERT_EQ(cachetest::refresh(c), 0);
    certkeys::buildToken(c, GetParam());
    Tap::log.clear();
  }
  void TearDown() override {
    if (!opened) return;
    kvjLogout(c);
    cachetest::release(c);
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
  }
  std::string snapshot() {
    std::string s;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
      if (model) s = model->snapshot();
    });
    return s;
  }
  // The applet never deletes curve files; the test takes them out of the card to start again.
  void dropCurveFiles() {
    // The card's current DF must not be the one taken out.
    (void)cardfs_select(c, nullptr);
    ASSERT_EQ(cardfs_select(c, format5Path(F5P_TOKEN_DF)), 0);
    ksim::inprocWithCard(0, [](ksim::Card& card) {
      kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
      // The host may have taken the token DF as selected without telling the card: select it on the card
      // too, so that no selection points into what is taken out.
      (void)model->apdu(Bytes{0x00, 0xA4, 0x08, 0x04, 0x04, 0x66, 0x66, 0x50, 0x00, 0x00});
      kovrasim::SimFile* token = model->findFile({0x6666, 0x5000});
      auto& children = token->children;
      for (auto it = children.begin(); it != children.end(); ++it) {
        if ((*it)->id == 0x0ECC) {
          children.erase(it);
          break;
        }
      }
    });
    cardfs_invalidateCache(c);
  }
  uint32_t create(const char* curve, bool generate, uint32_t* rc) {
    Template t;
    ecTemplate(t, curve);
    uint32_t handle = 0;
    if (generate) {
      *rc = format5GenEccKeyPair(c, curve, &t.t, &handle);
    } else {
      // A fixed private value below n.
      Bytes d(32, 0x11);
      t.bytes(CKA_VALUE, d);
      *rc = static_cast<uint32_t>(format5CreateEccPrvKey(c, &t.t, &handle));
    }
    return handle;
  }
  uint32_t collect(int32_t* bytes) { return kvjTokenOps.garbageCollection(c, 1, bytes); }

  void sweep(bool generate, bool withCurveFiles) {
    const char* curve = kCurveP256;
    if (!withCurveFiles) dropCurveFiles();
    const std::string old = snapshot();
    uint32_t rc = 0;
    Tap::log.clear();
    const uint32_t h = create(curve, generate, &rc);
    ASSERT_EQ(rc, 0u);
    const size_t commands = Tap::log.size();
    ASSERT_EQ(format5DelEccPrvKey(c, static_cast<uint16_t>(h)), 0);
    const std::string oldWithCurves = snapshot();
    if (withCurveFiles) {
      ASSERT_EQ(oldWithCurves, old);
    }
    for (size_t k = 1; k <= commands; ++k) {
      SCOPED_TRACE(k);
      if (!withCurveFiles) dropCurveFiles();
      certkeys::relogin(c);
      Tap::log.clear();
      Tap::faults = {{{}, static_cast<int>(k), 0, true}};
      (void)create(curve, generate, &rc);
      Tap::faults.clear();
      ksim::inprocInsert(0);
      ASSERT_EQ(cachetest::refresh(c), 0);
      certkeys::relogin(c);
      const std::vector<uint32_t> listed = certkeys::find(c, CKO_PRIVATE_KEY, CKK_EC);
      int32_t bytes = -1;
      if (listed.empty()) {
        ASSERT_EQ(collect(&bytes), 0u);
        std::string now = snapshot();
        if (now != old && now != oldWithCurves) {
          // Torn between 0ECC and its curve file: the next key's check makes the file.
          ASSERT_EQ(ensureCurveFile(c, curve, 1), 0);
          now = snapshot();
        }
        EXPECT_TRUE(now == old || now == oldWithCurves);
      } else {
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(certkeys::readAttr(c, listed[0], CKA_EC_POINT).size(), 67u);
        uint8_t hash[32] = {1};
        uint8_t signature[64];
        int32_t length = sizeof signature;
        EXPECT_EQ(format5ExecECDSA(c, listed[0], hash, sizeof hash, signature, &length), 0);
        ASSERT_EQ(collect(&bytes), 0u);
        EXPECT_EQ(bytes, 0);
        ASSERT_EQ(format5DelEccPrvKey(c, static_cast<uint16_t>(listed[0])), 0);
        EXPECT_EQ(snapshot(), oldWithCurves);
      }
    }
  }
};

TEST_P(EcToken, LifecycleTable) {
  for (const certkeys::Step& step : certkeys::ecLifecycleTable(GetParam())) {
    SCOPED_TRACE(std::string(step.group) + ": " + step.name);
    step.run(c, [this] { return snapshot(); });
    if (HasFatalFailure()) return;
  }
}

// A delete cut short: the key is whole, or gone once collected.
TEST_P(EcToken, DeletionTorn) {
  uint32_t rc = 0;
  uint32_t h = create(kCurveP256, true, &rc);
  ASSERT_EQ(rc, 0u);
  Tap::log.clear();
  ASSERT_EQ(format5DelEccPrvKey(c, static_cast<uint16_t>(h)), 0);
  const size_t commands = Tap::log.size();
  const std::string old = snapshot();
  for (size_t k = 1; k <= commands; ++k) {
    SCOPED_TRACE(k);
    certkeys::relogin(c);
    h = create(kCurveP256, true, &rc);
    ASSERT_EQ(rc, 0u);
    Tap::log.clear();
    Tap::faults = {{{}, static_cast<int>(k), 0, true}};
    (void)format5DelEccPrvKey(c, static_cast<uint16_t>(h));
    Tap::faults.clear();
    ksim::inprocInsert(0);
    ASSERT_EQ(cachetest::refresh(c), 0);
    certkeys::relogin(c);
    const std::vector<uint32_t> listed = certkeys::find(c, CKO_PRIVATE_KEY, CKK_EC);
    if (!listed.empty()) {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(certkeys::readAttr(c, listed[0], CKA_EC_POINT).size(), 67u);
      ASSERT_EQ(format5DelEccPrvKey(c, static_cast<uint16_t>(listed[0])), 0);
    }
    int32_t bytes = -1;
    ASSERT_EQ(collect(&bytes), 0u);
    EXPECT_EQ(snapshot(), old);
  }
}

TEST_P(EcToken, GenerationTornWithCurveFiles) {
  // A first key makes the curve files.
  uint32_t rc = 0;
  const uint32_t h = create(kCurveP256, true, &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(format5DelEccPrvKey(c, static_cast<uint16_t>(h)), 0);
  sweep(true, true);
}

TEST_P(EcToken, GenerationTornWithoutCurveFiles) { sweep(true, false); }

TEST_P(EcToken, ImportTorn) { sweep(false, false); }

INSTANTIATE_TEST_SUITE_P(Tokens, EcToken, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

}  // namespace
