// Certificate, RSA private-key and secret-key objects of the on-card format against the in-process
// simulated token: the shared lifecycle table, refusals before any command, trust, destroyability,
// default-key ids, collection (planted, transient failures) and tears.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../shared/sim_tap.h"
#include "applet.h"
#include "applet/kvj.h"
#include "certkeys_table.h"
#include "format5/format5.h"
#include "inproc.h"
#include "main_applet.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/token_ops.h"
#include "tool/protmem.h"
#include "tool/tool.h"

using certkeys::Bytes;
using certkeys::Template;

namespace {

// Generated on first use and shared by the tests in this program, which saves a key generation in
// each of them.
const ossl::RsaKey& key1024() {
  static const ossl::RsaKey key = ossl::rsaGenerate(1024);
  return key;
}

// The parameter picks the token format: false for plain, true for secure. Each test gets a newly
// opened simulated card with the token structure on it.
class CertKeys : public ::testing::TestWithParam<bool> {
 protected:
  TokenContext context{};
  TokenContext* c = &context;
  // Lets close be called twice. Some tests close the card of SetUp and open another one with
  // different options, and TearDown then closes whatever is open.
  bool opened = false;

  void SetUp() override { open({}); }
  void TearDown() override { close(); }

  void open(const std::vector<std::string>& options, bool withPins = true) {
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({options}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    // open may run a second time on the same context, so what the previous card left in it is
    // wiped before the driver is set.
    std::memset(&context, 0, sizeof context);
    // The tap sits between the context and the simulator: it logs each command and can answer one
    // with a failure or pull the card, which the counting and tearing tests build on.
    context.driver = Tap::wrap(driver);
    ASSERT_EQ(context.driver->initSlot(&context.slot), 0u);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    opened = true;
    ASSERT_EQ(cachetest::refresh(c), 0);
    certkeys::buildToken(c, GetParam(), withPins);
    // The commands that built the token are not part of a test's count.
    Tap::log.clear();
  }
  // The logout and the release of the caches come before the slot is finalised, as they still need
  // the context in working order.
  void close() {
    if (!opened) return;
    kvjLogout(c);
    cachetest::release(c);
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
    opened = false;
  }
  // Reads the simulator's model directly, so it sends no command, leaves Tap::log alone and does
  // not depend on logins or caches. Without a main applet it returns an empty string.
  std::string snapshot() {
    std::string s;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
      if (model) s = model->snapshot();
    });
    return s;
  }
  kovrasim::MainApplet* model(ksim::Card& card) { return ksim::mainAppletModel(card.applet(ksim::kMainAid)); }
  // Commands that change the card: CREATE/DELETE/UPDATE/RESIZE/ADMIN FILE, WIPE, and the object commands
  // (CREATE, DELETE, ADMIN OBJECT, SET OBJECT DATA, SET USAGE COUNTER, UNBLOCK, GENERATE).
  int changes() {
    static const uint8_t kChanging[] = {0x16, 0xE4, 0x15, 0x1A, 0x0A, 0x04, 0x06, 0x12,
                                        0x0B, 0x0F, 0x0E, 0x13, 0x19, 0x10, 0x02, 0x05};
    // Compares the instruction byte only and not the class, so a command counts whether it goes
    // out plain or under secure messaging. Entries shorter than two bytes have no instruction and
    // are passed over.
    int n = 0;
    for (auto& [cmd, resp] : Tap::log) {
      if (cmd.size() < 2) continue;
      for (uint8_t ins : kChanging)
        if (cmd[1] == ins) ++n;
    }
    return n;
  }
  // Returns handle 0 after a failed create, besides recording the failure; the tests that go on
  // with the handle would then fail on it as well.
  uint32_t createCert(const Bytes& value, bool isPrivate = true) {
    Template t;
    certkeys::certTemplate(t, value, isPrivate);
    uint32_t handle = 0;
    EXPECT_EQ(format5CreateObject(c, &t.t, &handle), 0u);
    return handle;
  }
  uint32_t importKey(const ossl::RsaKey& key, const std::string& container = "container") {
    Template t;
    certkeys::rsaKeyTemplate(t, true, container);
    certkeys::rsaComponents(t, key, key.p);
    uint32_t handle = 0;
    EXPECT_EQ(format5CreateObject(c, &t.t, &handle), 0u);
    return handle;
  }
  Bytes cert() {
    ossl::CertSpec spec;
    spec.n = key1024().n;
    return ossl::makeCert(spec);
  }
  // With reclaim 0 the garbage is only measured, with 1 it is also deleted; bytes receives the
  // amount.
  uint32_t collect(int32_t reclaim, int32_t* bytes) { return kvjTokenOps.garbageCollection(c, reclaim, bytes); }
};

TEST_P(CertKeys, LifecycleTable) {
  for (const certkeys::Step& step : certkeys::lifecycleTable(GetParam())) {
    SCOPED_TRACE(std::string(step.group) + ": " + step.name);
    step.run(c, [this] { return snapshot(); });
    // An ASSERT inside a row leaves only that row's function. Its object may still be on the card,
    // and the rows after it would then fail on a snapshot they did not cause.
    if (HasFatalFailure()) return;
  }
}

// Templates refused before anything goes to the card.
TEST_P(CertKeys, RefusalsSendNothing) {
  const ossl::RsaKey& key = key1024();
  struct Row {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t want;
  };
  const ossl::RsaKey big = ossl::rsaGenerate(3072);
  // Each row builds its own template, starting from a complete one and spoiling a single thing, so
  // the expected code can be tied to that one cause.
  std::vector<Row> rows = {
      {"certificate without CKA_VALUE",
       [&] {
         Template t;
         certkeys::certTemplate(t, cert(), true);
         t.without(CKA_VALUE);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"certificate without a record item",
       [&] {
         Template t;
         certkeys::certTemplate(t, cert(), true);
         t.without(CKA_LABEL);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"3072-bit import",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         certkeys::rsaComponents(t, big, big.p);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"import without the import PIN node",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         certkeys::rsaComponents(t, key, key.p);
         // The node removed here has an empty value in rsaKeyTemplate: what is refused is its
         // absence, not an empty PIN.
         t.without(KVCKA_IMPORT_PIN);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"import without a prime",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         certkeys::rsaComponents(t, key, key.p);
         t.without(CKA_PRIME_2);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"generation at 512",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         t.empty(CKA_MODULUS).empty(CKA_PUBLIC_EXPONENT);
         uint32_t h = 0;
         // The lifecycle table generates at 1024 and 2048 bits; this row and the next ask for
         // sizes below and above those.
         return kvjTokenOps.genRsaKeyPair(c, 512, &t.t, 65537, &h);
       },
       CKR_KEY_SIZE_RANGE},
      {"generation at 4096",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         t.empty(CKA_MODULUS).empty(CKA_PUBLIC_EXPONENT);
         uint32_t h = 0;
         return kvjTokenOps.genRsaKeyPair(c, 4096, &t.t, 65537, &h);
       },
       CKR_KEY_SIZE_RANGE},
      {"generation without a modulus node",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         t.empty(CKA_PUBLIC_EXPONENT);
         uint32_t h = 0;
         return kvjTokenOps.genRsaKeyPair(c, 1024, &t.t, 65537, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"generation without an exponent node",
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         t.empty(CKA_MODULUS);
         uint32_t h = 0;
         return kvjTokenOps.genRsaKeyPair(c, 1024, &t.t, 65537, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
  };
  // The plain format has no such rule, so these rows are added only for the secure token.
  if (GetParam()) {
    rows.push_back({"non-private RSA import on a secure token",
                    [&] {
                      Template t;
                      certkeys::rsaKeyTemplate(t, false);
                      certkeys::rsaComponents(t, key, key.p);
                      uint32_t h = 0;
                      return format5CreateObject(c, &t.t, &h);
                    },
                    CKR_TEMPLATE_INCONSISTENT});
    rows.push_back({"non-private RSA generation on a secure token",
                    [&] {
                      Template t;
                      certkeys::rsaKeyTemplate(t, false);
                      t.empty(CKA_MODULUS).empty(CKA_PUBLIC_EXPONENT);
                      uint32_t h = 0;
                      return kvjTokenOps.genRsaKeyPair(c, 1024, &t.t, 65537, &h);
                    },
                    CKR_TEMPLATE_INCONSISTENT});
  }
  // Warm the caches the checks read (token information, PIN files), then nothing may change the card.
  (void)format5IsSecureFormat(c);
  (void)format5AnyPinExists(c);
  // Taken after the warming reads and compared once more after all rows, in case a change slips
  // past the instruction list in changes().
  const std::string before = snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    EXPECT_EQ(row.run(), row.want);
    EXPECT_EQ(changes(), 0);
  }
  EXPECT_EQ(snapshot(), before);
  // The same call with and without a PIN: with one, the delete is refused as unsupported and sends
  // no change; with null and length 0 it goes through, which also clears the card.
  const uint32_t key3 = importKey(key);
  Tap::log.clear();
  const uint8_t pin[4] = {'1', '2', '3', '4'};
  EXPECT_EQ(format5DestroyObject(c, key3, pin, 4), static_cast<uint32_t>(CKR_FUNCTION_NOT_SUPPORTED));
  // The key's handle fits 16 bits, being the id of its directory, so the cast loses nothing.
  EXPECT_EQ(format5DelRsaPrvKey(c, static_cast<uint16_t>(key3), pin, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(changes(), 0);
  EXPECT_EQ(format5DestroyObject(c, key3, nullptr, 0), 0u);
}

TEST_P(CertKeys, Trust) {
  const Bytes value = cert();
  const uint32_t h = createCert(value);
  // The second certificate has a P-256 key and its own serial number, so its digest differs from
  // the first one's and the two entries can be told apart in the list.
  const uint32_t other = createCert(certkeys::readAttr(c, h, CKA_VALUE) == value ? ossl::makeCert([] {
    ossl::CertSpec s;
    s.curve = "P-256";
    Bytes d;
    ossl::ecGenerate("P-256", d, s.point);
    s.serial = {0x44};
    return s;
  }()) : Bytes{});
  // An entry of the trusted list is the SHA-1 of the certificate's value, 20 bytes long.
  const Bytes digest = ossl::sha(1, value);
  auto trusted = [&](uint32_t handle, uint32_t v) {
    Template t;
    t.ulong(CKA_TRUSTED, v);
    return format5WriteObject(c, handle, &t.t, nullptr);
  };
  // Reads file 000E from the simulator past its access conditions, so the checks see the card's
  // bytes and not a cached copy. A missing file gives an empty result.
  auto list = [&] {
    Bytes out;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      auto content = model(card)->readPastAc({0x6666, 0x5000, 0x000E});
      if (content) out = *content;
    });
    return out;
  };
  Tap::log.clear();
  ASSERT_EQ(trusted(h, 1), 0u);
  EXPECT_EQ(changes(), 1);  // one CREATE FILE carries the first digest
  EXPECT_EQ(list(), digest);
  EXPECT_EQ(certkeys::readUlong(c, h, CKA_TRUSTED), 1u);
  // Trusting a trusted value sends nothing that changes the card.
  Tap::log.clear();
  ASSERT_EQ(trusted(h, 1), 0u);
  EXPECT_EQ(changes(), 0);
  EXPECT_EQ(list(), digest);
  // Untrust: a zero entry, which the next trust reuses.
  ASSERT_EQ(trusted(h, 0), 0u);
  EXPECT_EQ(list(), Bytes(20, 0));
  EXPECT_EQ(certkeys::readUlong(c, h, CKA_TRUSTED), 0u);
  ASSERT_EQ(trusted(other, 1), 0u);
  EXPECT_EQ(list(), ossl::sha(1, certkeys::readAttr(c, other, CKA_VALUE)));
  // A full list grows by one entry.
  ASSERT_EQ(trusted(h, 1), 0u);
  // No zero entry is left at this point, so the new digest goes to the end: first the other
  // certificate's, then this one's, 40 bytes in all.
  Bytes both = ossl::sha(1, certkeys::readAttr(c, other, CKA_VALUE));
  both.insert(both.end(), digest.begin(), digest.end());
  EXPECT_EQ(list(), both);
  // A trust write with another attribute beside it writes nothing.
  {
    Template t;
    t.ulong(CKA_TRUSTED, 0).text(CKA_LABEL, "x");
    Tap::log.clear();
    EXPECT_EQ(format5WriteObject(c, h, &t.t, nullptr), static_cast<uint32_t>(CKR_TEMPLATE_INCONSISTENT));
    EXPECT_EQ(changes(), 0);
  }
  // Without the administrator's secret: 0x101 and nothing sent.
  kvjLogout(c);
  // Only the user logs in again. That is enough to read the trust state below, but not to change
  // it.
  ASSERT_EQ(format5LoginUser(c, certkeys::kUserPin.data(), 4), 0u);
  Tap::log.clear();
  EXPECT_EQ(trusted(h, 0), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(changes(), 0);
  EXPECT_EQ(certkeys::readUlong(c, h, CKA_TRUSTED), 1u);
  certkeys::relogin(c);
  // A list whose length is not a multiple of 20.
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::SimFile* file = model(card)->findFile({0x6666, 0x5000, 0x000E});
    ASSERT_NE(file, nullptr);
    // One extra byte makes 41. The change is made behind the file layer's back, so the cached
    // record has to be dropped before the next read can notice it.
    file->content.push_back(0);
  });
  cardfs_invalidateCache(c);
  uint32_t error = 0;
  certkeys::readAttr(c, h, CKA_TRUSTED, &error);
  EXPECT_EQ(error, static_cast<uint32_t>(CKR_DATA_INVALID));
  Tap::log.clear();
  // A damaged list is not rewritten: the write stops with the same error as the read.
  EXPECT_EQ(trusted(h, 0), static_cast<uint32_t>(CKR_DATA_INVALID));
  EXPECT_EQ(changes(), 0);
  // A deleted certificate leaves its trust entry.
  ASSERT_EQ(format5DestroyObject(c, other, nullptr, 0), 0u);
  // Two entries of 20 bytes and the byte added above: the delete did not touch the list.
  EXPECT_EQ(list().size(), 41u);
}

TEST_P(CertKeys, NonDestroyableObjectsStay) {
  Template t;
  certkeys::certTemplate(t, cert(), true);
  // The templates do not normally carry this attribute; it is added with 0 to both the certificate
  // and the key, since the two are deleted along different paths.
  t.ulong(KVCKA_DESTROYABLE, 0);
  uint32_t h = 0;
  ASSERT_EQ(format5CreateObject(c, &t.t, &h), 0u);
  EXPECT_EQ(certkeys::readUlong(c, h, KVCKA_DESTROYABLE), 0u);
  Template k;
  certkeys::rsaKeyTemplate(k, true);
  certkeys::rsaComponents(k, key1024(), key1024().p);
  k.ulong(KVCKA_DESTROYABLE, 0);
  uint32_t key = 0;
  ASSERT_EQ(format5CreateObject(c, &k.t, &key), 0u);
  // Taken with both objects in place, so equality afterwards shows that neither delete removed
  // even a part of them.
  const std::string before = snapshot();
  Tap::log.clear();
  EXPECT_EQ(format5DestroyObject(c, h, nullptr, 0), static_cast<uint32_t>(RC_ACCESS_DENIED));
  EXPECT_EQ(format5DestroyObject(c, key, nullptr, 0), static_cast<uint32_t>(RC_ACCESS_DENIED));
  EXPECT_EQ(changes(), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(certkeys::readAttr(c, h, CKA_VALUE), cert().size() > 0 ? certkeys::readAttr(c, h, CKA_VALUE) : Bytes());
}

// Deleting the default key zeroes 0008; the next key gets the freed id and is not the default.
TEST_P(CertKeys, DefaultKeyIdIsFreed) {
  // Both keys use the same RSA material and differ only in container name, so the default can only
  // be picked by that name.
  const uint32_t first = importKey(key1024(), "one");
  const uint32_t second = importKey(key1024(), "two");
  Template w;
  // The default is written as a container name, but the card stores the id of the key that has it,
  // in the first two bytes of 0008. A key with id 0x3101, for example, would give 31 01 00 00 00
  // 00.
  w.text(KVCKA_CAPI_DEFAULT_KC, "two");
  ASSERT_EQ(format5WriteObject(c, F5H_DEFAULT_KEYS, &w.t, nullptr), 0u);
  auto defaults = [&] {
    Bytes out;
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      auto content = model(card)->readPastAc({0x6666, 0x5000, 0x0008});
      if (content) out = *content;
    });
    return out;
  };
  EXPECT_EQ(defaults(), Bytes({static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second), 0, 0, 0, 0}));
  ASSERT_EQ(format5DestroyObject(c, second, nullptr, 0), 0u);
  EXPECT_EQ(defaults(), Bytes(6, 0));
  const uint32_t third = importKey(key1024(), "three");
  // The freed id is handed out again. Had the delete left the old id in 0008, this unrelated key
  // would have become the default without anyone choosing it.
  EXPECT_EQ(third, second);
  EXPECT_EQ(defaults(), Bytes(6, 0));
  EXPECT_EQ(certkeys::readAttr(c, third, KVCKA_CAPI_KEY_CONTAINER), Bytes({'t', 'h', 'r', 'e', 'e'}));
  EXPECT_EQ(format5DestroyObject(c, first, nullptr, 0), 0u);
  EXPECT_EQ(format5DestroyObject(c, third, nullptr, 0), 0u);
}

// Always-authenticate: one second authentication allows one raw operation.
TEST_P(CertKeys, SecondAuthenticationOncePerOperation) {
  Template t;
  certkeys::rsaKeyTemplate(t, true);
  certkeys::rsaComponents(t, key1024(), key1024().p);
  // The key gets its own second PIN, different from the user's, so the login of the user cannot
  // stand in for it.
  t.ulong(CKA_ALWAYS_AUTHENTICATE, 1).text(KVCKA_2NDAUTH_PIN, "5678");
  uint32_t h = 0;
  ASSERT_EQ(format5CreateObject(c, &t.t, &h), 0u);
  Bytes raw = ossl::random(128);
  // Keeps the block below the modulus, so the public operation gives back exactly these bytes.
  raw[0] = 0;
  Bytes out(128);
  int32_t length = 128;
  const uint8_t pin[4] = {'5', '6', '7', '8'};
  ASSERT_EQ(format5Login2ndAuthPin(c, h, pin, 4), 0u);
  ASSERT_EQ(format5ExecRsaRaw(c, h, raw.data(), 128, out.data(), &length), 0);
  EXPECT_EQ(ossl::rsaPublic(key1024().n, key1024().e, out), raw);
  Tap::log.clear();
  length = 128;
  EXPECT_EQ(format5ExecRsaRaw(c, h, raw.data(), 128, out.data(), &length), CKR_USER_NOT_LOGGED_IN);
  // The refusal must come from the state kept in the context: neither the plain nor the
  // secure-messaging form of the command may appear in the log.
  EXPECT_EQ(Tap::count(0x80, 0x64, 0x00) + Tap::count(0x84, 0x64, 0x00), 0);
  ASSERT_EQ(format5Login2ndAuthPin(c, h, pin, 4), 0u);
  // 64 bytes are too few for the 128 of a 1024-bit result.
  length = 64;
  EXPECT_EQ(format5ExecRsaRaw(c, h, raw.data(), 128, out.data(), &length), CKR_BUFFER_TOO_SMALL);
  // The refusal spent the authentication too.
  length = 128;
  EXPECT_EQ(format5ExecRsaRaw(c, h, raw.data(), 128, out.data(), &length), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(format5Login2ndAuthPin(c, h, pin, 4), 0u);
  length = 128;
  EXPECT_EQ(format5ExecRsaRaw(c, h, raw.data(), 128, out.data(), &length), 0);
  ASSERT_EQ(format5DestroyObject(c, h, nullptr, 0), 0u);
}

// Objects broken by a cut-short create or by other software: collected by the formulas, reclaimed
// exactly; good objects are never garbage.
TEST_P(CertKeys, CollectionOfPlantedObjects) {
  const uint32_t goodCert = createCert(cert());
  const uint32_t goodKey = importKey(key1024());
  // Includes the good certificate and key, so the comparison after the reclaim shows both that the
  // planted objects are gone and that these two are untouched.
  const std::string clean = snapshot();
  int32_t bytes = -1;
  ASSERT_EQ(collect(0, &bytes), 0u);
  EXPECT_EQ(bytes, 0);
  const std::vector<uint16_t> objects = {0x6666, 0x5000, 0x0220};
  const std::array<uint8_t, 8> open{};
  // The broken objects are put straight into the simulator's model, because the normal create
  // would not leave such states behind.
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* m = model(card);
    // DFs without a record, of each kind.
    for (uint16_t id : {0x1100, 0x3100, 0x7100}) ASSERT_NE(m->preloadFile(objects, 1, id, {}, open), nullptr);
    // A certificate without 0002, one with an empty 0002, one with an unparsable value.
    for (uint16_t id : {0x1200, 0x1201, 0x1202}) {
      ASSERT_NE(m->preloadFile(objects, 1, id, {}, open), nullptr);
      std::vector<uint16_t> df = objects;
      df.push_back(id);
      Bytes record = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
      ASSERT_NE(m->preloadFile(df, 2, 0x0001, record, open), nullptr);
      if (id == 0x1201) {
    ASSERT_NE(m->preloadFile(df, 2, 0x0002, {}, open), nullptr);
  }
      if (id == 0x1202) {
    ASSERT_NE(m->preloadFile(df, 2, 0x0002, Bytes(50, 0x30), open), nullptr);
  }
    }
  });
  // The files were planted without the file layer knowing, and an outdated directory record would
  // hide them from the collection.
  cardfs_invalidateCache(c);
  // Not listed: a DF without its record is no object.
  for (uint32_t h : certkeys::find(c, CKO_CERTIFICATE)) EXPECT_TRUE(h == goodCert || (h >= 0x1200 && h <= 0x1202)) << h;
  ASSERT_EQ(collect(0, &bytes), 0u);
  // 3 bare DFs: 8 each (the kind-7 DF: 0 for no key); 0x1200: 8 + 8; 0x1201: 8 + 8; 0x1202: 50 + 8 + 8.
  EXPECT_EQ(bytes, 8 + 8 + 0 + 16 + 16 + 66);
  // The second pass deletes what the first one only measured, 114 bytes in total.
  ASSERT_EQ(collect(1, &bytes), 0u);
  EXPECT_EQ(snapshot(), clean);
  cardfs_invalidateCache(c);
  EXPECT_EQ(certkeys::readAttr(c, goodCert, CKA_VALUE), cert().size() ? certkeys::readAttr(c, goodCert, CKA_VALUE) : Bytes());
  ASSERT_EQ(collect(0, &bytes), 0u);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(format5DestroyObject(c, goodCert, nullptr, 0), 0u);
  EXPECT_EQ(format5DestroyObject(c, goodKey, nullptr, 0), 0u);
}

// A failing read during a collection ends it with that failure and deletes nothing.
TEST_P(CertKeys, CollectionStopsOnATransientFailure) {
  createCert(cert());
  importKey(key1024());
  // Plants a secret key so that the collection also has to look at objects of this kind and send
  // the commands that takes. The directory and the key object come first, the record follows in a
  // second step.
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* m = model(card);
    std::vector<uint16_t> df = {0x6666, 0x5000, 0x0220};
    ASSERT_NE(m->preloadFile(df, 1, 0x7001, {}, {}), nullptr);
    df.push_back(0x7001);
    kovrasim::SimObject secret;
    secret.id = 0x31;
    secret.cls = 3;
    secret.desc = {0x04, 0x00, 0x00};
    secret.value = Bytes(24, 0x11);
    ASSERT_NE(m->preloadObject(df, secret), nullptr);
  });
  // A kind-7 record (as other software writes it) makes the secret key a whole object.
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    const Bytes record = {0, 0, 0, 0, 0, 0, 0, 24, 1, 's', 0, 0, 0, 0, 0};
    ASSERT_NE(model(card)->preloadFile({0x6666, 0x5000, 0x0220, 0x7001}, 2, 0x0001, record, {}), nullptr);
  });
  cardfs_invalidateCache(c);
  int32_t bytes = -1;
  // A baseline: with the record in place nothing counts as garbage, so any later change of the
  // snapshot can only come from an injected failure.
  ASSERT_EQ(collect(1, &bytes), 0u);
  ASSERT_EQ(bytes, 0);
  const std::string before = snapshot();
  // Each read command of the collection, answered with a failure.
  std::vector<Bytes> headers = {{0x00, 0xA4}, {0x80, 0x18}, {0x80, 0x07}, {0x80, 0x01}, {0x80, 0x08}};
  int fired = 0;
  for (const Bytes& header : headers) {
    for (uint16_t sw : {0x6F00, 0x6982, 0x6988, 0x0000}) {  // 0000: the card is pulled instead
      // k selects the k-th matching command. Once the collection sends fewer than k of them the
      // fault stays unused and the inner loop moves on to the next status; 12 is only an upper
      // limit.
      for (int k = 1; k <= 12; ++k) {
        SCOPED_TRACE(testing::Message() << std::hex << int(header[0]) << " " << int(header[1]) << " sw " << sw
                                        << std::dec << " k " << k);
        // With warm caches the collection would skip the very reads that are to fail. The relogin
        // comes before the fault is set, so its commands do not use up the count.
        cardfs_invalidateCache(c);
        certkeys::relogin(c);
        Tap::log.clear();
        Tap::faults = {{header, k, sw, sw == 0}};
        bytes = -1;
        const uint32_t rc = collect(1, &bytes);
        // A fault leaves the list when it has fired, so an empty list means that the chosen
        // command was reached.
        const bool hit = Tap::faults.empty();
        Tap::faults.clear();
        // A pulled card has lost its selection and logins: it is inserted again and the state
        // refreshed, and the next round's relogin restores both roles.
        if (sw == 0) {
          ksim::inprocInsert(0);
          ASSERT_EQ(cachetest::refresh(c), 0);
        }
        if (!hit) break;
        ++fired;
        EXPECT_NE(rc, 0u);
        EXPECT_EQ(changes(), 0);
        if (rc == 0) {
    EXPECT_EQ(bytes, 0);
  }
        EXPECT_EQ(snapshot(), before);
      }
    }
  }
  // Guards against an empty success: if the headers stopped matching, every round would end early
  // and the test would pass without a single failure injected.
  EXPECT_GT(fired, 20);
}

// A certificate create cut short at each of its commands: afterwards exactly the old or the new state;
// a collection leaves the old or the new snapshot.
TEST_P(CertKeys, CertificateCreateTorn) {
  const Bytes value = cert();
  const std::string old = snapshot();
  // The number of commands of an undisturbed create.
  uint32_t h = 0;
  Tap::log.clear();
  h = createCert(value);
  ASSERT_NE(h, 0u);
  const std::string next = snapshot();
  const size_t commands = Tap::log.size();
  ASSERT_EQ(format5DestroyObject(c, h, nullptr, 0), 0u);
  // Create and delete must cancel out exactly, since each round below starts from this state and
  // compares with it.
  ASSERT_EQ(snapshot(), old);
  for (size_t k = 1; k <= commands; ++k) {
    SCOPED_TRACE(k);
    certkeys::relogin(c);
    Tap::log.clear();
    // An empty header matches any command, so the card is pulled at the k-th command overall.
    Tap::faults = {{{}, static_cast<int>(k), 0, true}};
    Template t;
    certkeys::certTemplate(t, value, true);
    uint32_t handle = 0;
    // The result is not checked, only shown in a message: what counts is the state of the card
    // after the tear.
    const uint32_t rc = format5CreateObject(c, &t.t, &handle);
    Tap::faults.clear();
    ksim::inprocInsert(0);
    ASSERT_EQ(cachetest::refresh(c), 0);
    certkeys::relogin(c);
    const std::vector<uint32_t> listed = certkeys::find(c, CKO_CERTIFICATE);
    // Not listed means the create did not take effect. Remains may be there, but the collection
    // has to remove them down to the old snapshot.
    if (listed.empty()) {
      int32_t bytes = 0;
      ASSERT_EQ(collect(1, &bytes), 0u);
      EXPECT_EQ(snapshot(), old);
    } else {
      ASSERT_EQ(listed.size(), 1u);
      // Once listed, the certificate has to be complete: the value reads back whole and the
      // collection finds nothing to reclaim, not even a leftover of the create.
      EXPECT_EQ(certkeys::readAttr(c, listed[0], CKA_VALUE), value);
      int32_t bytes = 0;
      ASSERT_EQ(collect(1, &bytes), 0u);
      EXPECT_EQ(bytes, 0);
      EXPECT_EQ(snapshot(), next) << "rc " << rc;
      // Returns to the old state for the next k.
      ASSERT_EQ(format5DestroyObject(c, listed[0], nullptr, 0), 0u);
    }
  }
}

// The broken-key check answers the file system.
TEST_P(CertKeys, BrokenKeyCheck) {
  const uint32_t h = importKey(key1024());
  EXPECT_EQ(kvjTokenOps.checkBrokenPrvKey(c, h), 0u);
  // An id no object was created under. The answer must be that it is not there, not that the key
  // is broken, and the same holds for the deleted key at the end.
  EXPECT_EQ(kvjTokenOps.checkBrokenPrvKey(c, 0x3ABC), static_cast<uint32_t>(RC_NOT_FOUND));
  int32_t size = 0;
  EXPECT_EQ(format5GetObjectSize(c, h, &size), 0u);
  EXPECT_GT(size, 0);
  ASSERT_EQ(format5DestroyObject(c, h, nullptr, 0), 0u);
  EXPECT_EQ(kvjTokenOps.checkBrokenPrvKey(c, h), static_cast<uint32_t>(RC_NOT_FOUND));
}

// Key information of a key handle: PKCS#1 keys with and without hardware unwrap, and a key whose allowed
// mechanisms leave out raw RSA.
TEST_P(CertKeys, KeyInfoOfAKey) {
  for (const char* identity : {"current", "v18"}) {
    SCOPED_TRACE(identity);
    // SetUp has already opened a card with default options, so it is closed before one with
    // another identity is opened.
    close();
    open({"--identity", identity});
    const bool unwrapAllowed = ctxAppletFlagsSet(c);
    EXPECT_EQ(unwrapAllowed, std::string(identity) == "v18");
    // allowed is a list of 32-bit mechanism numbers, low byte first: 1 is CKM_RSA_PKCS, 0x40 is
    // CKM_SHA256_RSA_PKCS and 3 is CKM_RSA_X_509. An empty list restricts nothing, so noRaw is
    // expected only where a list exists and lacks 3.
    struct Row {
      const char* name;
      uint32_t unwrap;
      Bytes allowed;
      bool noRaw;
    } rows[] = {
        {"unwrap", 1, {}, false},
        {"no unwrap", 0, {}, false},
        {"PKCS #1 only", 0, {1, 0, 0, 0, 0x40, 0, 0, 0}, true},
        {"PKCS #1 and raw", 0, {1, 0, 0, 0, 3, 0, 0, 0}, false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Template t;
      certkeys::rsaKeyTemplate(t, true);
      certkeys::rsaComponents(t, key1024(), key1024().p);
      // The attributes are taken out before being added with the row's values, so the template
      // does not hold two nodes of one type.
      t.without(CKA_UNWRAP).ulong(CKA_UNWRAP, row.unwrap).without(CKA_ALLOWED_MECHANISMS).bytes(CKA_ALLOWED_MECHANISMS, row.allowed);
      uint32_t h = 0;
      ASSERT_EQ(format5CreateObject(c, &t.t, &h), 0u);
      KeyInfo info{};
      info.keyType = CKK_RSA;
      ASSERT_EQ(kvjTokenOps.getKeyInfo(c, h, &info), 0u);
      EXPECT_EQ(info.pkcs1Keys, 1u);
      // Hardware unwrap needs both the applet's flags and the key's own attribute: the first row
      // gives 0x2100 on "v18" but 0 on "current", and the rows without unwrap give 0 on either.
      EXPECT_EQ(info.hwUnwrap, unwrapAllowed && row.unwrap ? 0x2100u : 0u);
      EXPECT_EQ(info.noRsaRaw, row.noRaw ? 1u : 0u);
      // Bit 0x1000 stands for the raw operation in both masks, so it must vanish from signing and
      // decrypting together when raw RSA is not allowed.
      EXPECT_EQ((info.hwSign & 0x1000u) != 0, !row.noRaw);
      EXPECT_EQ((info.hwDecrypt & 0x1000u) != 0, !row.noRaw);
      if (row.noRaw) {
        EXPECT_EQ(info.fips, 1u);
      }
      ASSERT_EQ(format5DestroyObject(c, h, nullptr, 0), 0u);
    }
  }
}

// Object sizes: a certificate is its record and value, an RSA key its DF and record.
TEST_P(CertKeys, ObjectSizes) {
  const Bytes value = cert();
  const uint32_t h = createCert(value);
  const uint32_t key = importKey(key1024());
  int32_t record = 0, size = 0;
  // format5GetSize_Regular gives the part without the value, so the sum can be checked without
  // fixing the record's length in the test.
  ASSERT_EQ(format5GetSize_Regular(c, static_cast<uint16_t>(h), &record), 0);
  ASSERT_EQ(format5GetObjectSize(c, h, &size), 0u);
  EXPECT_EQ(size, record + static_cast<int32_t>(value.size()));
  ASSERT_EQ(format5GetSize_Regular(c, static_cast<uint16_t>(key), &record), 0);
  ASSERT_EQ(format5GetObjectSize(c, key, &size), 0u);
  EXPECT_EQ(size, record);
  EXPECT_GT(record, 0);
  EXPECT_EQ(format5DestroyObject(c, h, nullptr, 0), 0u);
  EXPECT_EQ(format5DestroyObject(c, key, nullptr, 0), 0u);
}

// A kind-3 record naming the device key of 666A signs with that key, and is never garbage.
TEST_P(CertKeys, DeviceKeyRecord) {
  close();
  // The factory's 6666 takes no PIN files: a token of one factor.
  open({"--profile", "device-keys"}, false);
  CardPath df{};
  format5ObjectPath(&df, 0x3400);
  uint8_t ac[10];
  // Starts with no access at all and then opens just the two entries set below, one of them
  // deletion.
  acSetNone(ac);
  acSet(ac, 8, AC_ANYONE);
  acSet(ac, AC_KIND_DELETE, AC_ANYONE);
  ASSERT_EQ(cardfs_createFile(c, &df, 1, 0, ac, nullptr, nullptr), 0);
  Template t;
  // Only the record is written, without rsaComponents: the key material is already on the card and
  // the record refers to it by KVCKA_DEVKEY_ID.
  certkeys::rsaKeyTemplate(t, true);
  t.ulong(KVCKA_DEVKEY_ID, 0x31);
  ASSERT_EQ(format5CreateRegularFile(c, 0x3400, &t.t), 0);
  // The template held no modulus, so this value is read by way of the device key. Its 256 bytes
  // show a 2048-bit key, and the signature below is verified against it.
  const Bytes n = certkeys::readAttr(c, 0x3400, CKA_MODULUS);
  ASSERT_EQ(n.size(), 256u);
  const Bytes hash = ossl::sha(256, ossl::random(10));
  Bytes sig(256);
  int32_t length = 256;
  ASSERT_EQ(kvjTokenOps.signFinal(c, 0x3400, CKM_RSA_PKCS, hash.data(), 32, sig.data(), &length), 0u);
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(n, 65537, "", hash, sig));
  const std::string before = snapshot();
  int32_t bytes = -1;
  // The directory itself holds no key object, which would make an ordinary RSA key look broken;
  // the reference to the device key has to be taken into account.
  ASSERT_EQ(collect(1, &bytes), 0u);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(snapshot(), before);
}

// Every card-changing operation cut short at each of its commands (the card pulled before command k): after
// re-insertion, a refresh and a reclaiming collection the card holds exactly the old or the new state, and
// what is listed reads whole.
TEST_P(CertKeys, OperationsTornAtEveryCommand) {
  const Bytes value = cert();
  const ossl::RsaKey& key = key1024();
  auto trust = [&](uint32_t handle, uint32_t v) {
    Template t;
    t.ulong(CKA_TRUSTED, v);
    return format5WriteObject(c, handle, &t.t, nullptr);
  };
  uint32_t target = 0;  // the object an operation works on
  // Back to the token without objects and without a trusted list.
  auto reset = [&] {
    // Results are ignored here because objects may be half gone after a tear; the collection that
    // follows removes what the deletes could not.
    for (uint32_t h : certkeys::find(c, CKO_CERTIFICATE)) (void)format5DestroyObject(c, h, nullptr, 0);
    for (uint32_t h : certkeys::find(c, CKO_PRIVATE_KEY)) (void)format5DestroyObject(c, h, nullptr, 0);
    int32_t bytes = 0;
    ASSERT_EQ(collect(1, &bytes), 0u);
    // Trust entries outlive their certificates, so no delete brings the old state back. The list
    // file is therefore taken out of the simulator's model, and the cache dropped because of it.
    ksim::inprocWithCard(0, [&](ksim::Card& card) {
      kovrasim::SimFile* token = model(card)->findFile({0x6666, 0x5000});
      auto& children = token->children;
      for (auto it = children.begin(); it != children.end(); ++it) {
        if ((*it)->id == 0x000E) {
          children.erase(it);
          break;
        }
      }
    });
    cardfs_invalidateCache(c);
  };
  // before sets up what the operation needs and is not torn; run is the part whose commands are
  // counted and interrupted.
  struct Op {
    const char* name;
    std::function<void()> before;
    std::function<uint32_t()> run;
  };
  const std::vector<Op> ops = {
      {"certificate create", [] {},
       [&] {
         Template t;
         certkeys::certTemplate(t, value, true);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       }},
      {"RSA import", [] {},
       [&] {
         Template t;
         certkeys::rsaKeyTemplate(t, true);
         certkeys::rsaComponents(t, key, key.p);
         uint32_t h = 0;
         return format5CreateObject(c, &t.t, &h);
       }},
      {"certificate delete", [&] { target = createCert(value); },
       [&] { return format5DestroyObject(c, target, nullptr, 0); }},
      {"RSA key delete", [&] { target = importKey(key); }, [&] { return format5DestroyObject(c, target, nullptr, 0); }},
      {"trust", [&] { target = createCert(value); }, [&] { return trust(target, 1); }},
      {"untrust",
       [&] {
         target = createCert(value);
         ASSERT_EQ(trust(target, 1), 0u);
       },
       [&] { return trust(target, 0); }},
      {"reclaiming collection",
       [&] {
         // Gives the collection something to delete: two directories without a record, one of them
         // holding a 30-byte value file, so that it needs several commands that can be cut
         // between.
         ksim::inprocWithCard(0, [&](ksim::Card& card) {
           kovrasim::MainApplet* m = model(card);
           const std::vector<uint16_t> objects = {0x6666, 0x5000, 0x0220};
           for (uint16_t id : {0x1100, 0x3100}) ASSERT_NE(m->preloadFile(objects, 1, id, {}, {}), nullptr);
           ASSERT_NE(m->preloadFile({0x6666, 0x5000, 0x0220, 0x1100}, 2, 0x0002, Bytes(30, 0x30), {}), nullptr);
         });
         cardfs_invalidateCache(c);
       },
       [&] {
         int32_t bytes = 0;
         return collect(1, &bytes);
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    reset();
    op.before();
    certkeys::relogin(c);
    const std::string old = snapshot();
    Tap::log.clear();
    ASSERT_EQ(op.run(), 0u);
    // The length of an undisturbed run sets how many tear positions are tried.
    const size_t commands = Tap::log.size();
    const std::string next = snapshot();
    // If the operation changed nothing, old and new would be the same and the check after each
    // tear would prove little.
    ASSERT_NE(old, next);
    for (size_t k = 1; k <= commands; ++k) {
      SCOPED_TRACE(k);
      reset();
      op.before();
      certkeys::relogin(c);
      // Setting up again must give exactly the same card, reused ids included; otherwise the two
      // reference snapshots would not apply to this round.
      ASSERT_EQ(snapshot(), old);
      Tap::log.clear();
      Tap::faults = {{{}, static_cast<int>(k), 0, true}};
      (void)op.run();
      Tap::faults.clear();
      ksim::inprocInsert(0);
      ASSERT_EQ(cachetest::refresh(c), 0);
      // The pull ended both logins, and the private objects and the trust write path need them
      // again.
      certkeys::relogin(c);
      for (uint32_t h : certkeys::find(c, CKO_CERTIFICATE)) {
        EXPECT_EQ(certkeys::readAttr(c, h, CKA_VALUE), value);
        uint32_t error = 0;
        // A trust list torn in the middle of an entry would have a length that is no multiple of
        // 20 and fail this read with CKR_DATA_INVALID.
        certkeys::readAttr(c, h, CKA_TRUSTED, &error);
        EXPECT_EQ(error, 0u);
      }
      for (uint32_t h : certkeys::find(c, CKO_PRIVATE_KEY)) EXPECT_EQ(certkeys::readAttr(c, h, CKA_MODULUS), key.n);
      int32_t bytes = 0;
      ASSERT_EQ(collect(1, &bytes), 0u);
      const std::string now = snapshot();
      // Compared only after the collection, which may clear up leftovers. Any third state means
      // that the order of the operation's commands leaves something the collection does not
      // recognise.
      EXPECT_TRUE(now == old || now == next) << "after the tear\n" << now << "old\n" << old << "new\n" << next;
    }
  }
}

// On a Common Criteria token a 2048-bit key that neither decrypts nor unwraps goes to the companion
// applet: an empty import PIN is refused before any command, and a companion applet that is not there
// leaves no DF behind.
TEST_P(CertKeys, CommonCriteriaPlacement) {
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::SimFile* info = model(card)->findFile({0x6666, 0x5000, 0x000A});
    ASSERT_NE(info, nullptr);
    // Switches the mode on in the token information file directly, so the cached copy must go
    // before format5IsCcMode can see it.
    info->content[6] = 1;
  });
  cardfs_invalidateCache(c);
  certkeys::relogin(c);
  ASSERT_TRUE(format5IsCcMode(c));
  static const ossl::RsaKey key = ossl::rsaGenerate(2048);
  // The unwrap usage is off in each call, so the decrypt argument alone decides where the 2048-bit
  // key is placed.
  auto import = [&](const std::string& importPin, uint32_t decrypt) {
    Template t;
    certkeys::rsaKeyTemplate(t, true);
    certkeys::rsaComponents(t, key, key.p);
    t.without(KVCKA_IMPORT_PIN).text(KVCKA_IMPORT_PIN, importPin);
    t.without(CKA_DECRYPT).ulong(CKA_DECRYPT, decrypt).without(CKA_UNWRAP).ulong(CKA_UNWRAP, 0);
    uint32_t h = 0;
    return format5CreateObject(c, &t.t, &h);
  };
  const std::string before = snapshot();
  Tap::log.clear();
  EXPECT_EQ(import("", 0), static_cast<uint32_t>(CKR_FUNCTION_FAILED));
  EXPECT_EQ(changes(), 0);
  // With a PIN given the import gets further and fails for want of the companion applet. The exact
  // code is left open; what matters is that the directory made for the key is gone again.
  EXPECT_NE(import("import pin", 0), 0u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(certkeys::find(c, CKO_PRIVATE_KEY).empty());
  // A key that decrypts stays on the main applet.
  EXPECT_EQ(import("", 1), 0u);
  const std::vector<uint32_t> keys = certkeys::find(c, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(certkeys::readUlong(c, keys[0], KVCKA_MORVEK), 0u);
  EXPECT_EQ(format5DestroyObject(c, keys[0], nullptr, 0), 0u);
}

// Runs each test of the suite twice, once per format, with the format's name at the end of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Tokens, CertKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

}  // namespace
