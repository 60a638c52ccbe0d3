// Default containers and derived certificate attributes on the simulated token, through the object layer
// over the on-card format: RSA and EC keys with OpenSSL certificates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certkeys_table.h"
#include "crypto/der.h"
#include "format5/format5.h"
#include "inproc.h"
#include "pkcs11/capi.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"
#include "refresh.h"
#include "sim_tap.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"

namespace {
using certkeys::Bytes;
using certkeys::Template;

// The extended key usage that marks a certificate for Windows smart card logon. Certificates A and
// E below carry it and B does not, which is what drives the choice of default container.
constexpr const char* kLogon = "1.3.6.1.4.1.311.20.2.2";

// The fixture uses a whole PkcsToken and not a bare context, because the proxies and lookups
// tested here work on the token's object list.
class CapiOnToken : public ::testing::Test {
 protected:
  PkcsToken* token = nullptr;
  // Points into token, so it must not be used once tokenDestroy has run.
  TokenContext* c = nullptr;

  void SetUp() override {
    pkcsHandleTableInit();
    token = tokenCreate(nullptr, -1);
    ASSERT_NE(token, nullptr);
    token->ops = &kvjTokenOps;
    c = &token->context;
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({{}}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    c->driver = driver;
    c->slot.slotId = 0;
    c->slot.index = 0;
    ASSERT_EQ(driver->initSlot(&c->slot), 0u);
    // The refresh takes the token's lock, reads the serial number and sets up both caches, all of
    // which building the token relies on.
    ASSERT_EQ(cachetest::refresh(c), 0);
    certkeys::buildToken(c, false);
  }
  // The object list is circular with token->objects as its head, so it is empty once next points
  // back at the head; the loop ends because obFree takes the object off the list. The token goes
  // last, since c and the slot used by the steps before it live inside it.
  void TearDown() override {
    while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
    kvjLogout(c);
    cachetest::release(c);
    c->driver->finalSlot(&c->slot);
    c->driver->final();
    ksim::inprocClose();
    tokenDestroy(token);
  }
  // Failures are reported with EXPECT, as gtest's ASSERT macros cannot be used in a function that
  // returns a value. A failed create is therefore recorded and the caller goes on with whatever
  // handle was left in h.
  uint32_t importRsa(const ossl::RsaKey& key, const std::string& container) {
    Template t;
    certkeys::rsaKeyTemplate(t, true, container);
    certkeys::rsaComponents(t, key, key.p);
    uint32_t h = 0;
    EXPECT_EQ(format5CreateObject(c, &t.t, &h), 0u);
    return h;
  }
  // The template holds the curve and the private scalar but no public point, so the later match by
  // point cannot take the point from here.
  uint32_t importEc(const Bytes& scalar, const std::string& container) {
    uint8_t oid[80];
    const size_t n = derOidFromText(kCurveP256, oid);
    Template t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).ulong(CKA_PRIVATE, 1).ulong(CKA_SIGN, 1);
    t.ulong(CKA_DERIVE, 1).text(CKA_START_DATE, "").text(CKA_END_DATE, "").text(CKA_LABEL, "ec").text(CKA_SUBJECT, "");
    t.bytes(CKA_ID, {9}).text(CKA_ALLOWED_MECHANISMS, "").text(CKA_UNWRAP_TEMPLATE, "");
    t.ulong(KVCKA_ALWAYS_LOGIN_USER, 0).text(KVCKA_CAPI_KEY_CONTAINER, container);
    t.bytes(CKA_EC_PARAMS, Bytes(oid, oid + n)).bytes(CKA_VALUE, scalar);
    uint32_t h = 0;
    EXPECT_EQ(format5CreateObject(c, &t.t, &h), 0u);
    return h;
  }
  uint32_t addCert(const Bytes& value) {
    Template t;
    certkeys::certTemplate(t, value, false);
    uint32_t h = 0;
    EXPECT_EQ(format5CreateObject(c, &t.t, &h), 0u);
    return h;
  }
  // Looks for an existing proxy first, so that asking twice for one handle does not make a second
  // object for it.
  PkcsObject* proxyOf(uint32_t engine) {
    PkcsObject* o = obFindByEngineHandle(token, engine);
    return o != nullptr ? o : obCreate(token, engine);
  }
  // Reads the attribute through obRead_CapiAttr directly. The node borrows the stack buffer:
  // length goes in as the capacity and comes back as the size of the value, and zero or a negative
  // length gives an empty string.
  std::string name(PkcsObject* object, uint32_t type) {
    AttrNode node;
    attrInit(&node, type);
    uint8_t buffer[256];
    node.value = buffer;
    node.length = sizeof buffer;
    EXPECT_EQ(obRead_CapiAttr(object, &node), 0);
    return std::string(buffer, buffer + (node.length > 0 ? node.length : 0));
  }
  // Unlike name, this goes through the general attribute read on the certificate's proxy, so it
  // also covers the dispatch to the derived attribute.
  std::string container(uint32_t cert) {
    AttrNode node;
    attrInit(&node, KVCKA_CAPI_KEY_CONTAINER);
    uint8_t buffer[256];
    node.value = buffer;
    node.length = sizeof buffer;
    EXPECT_EQ(obGetOneAttribute(proxyOf(cert), &node, KVCKA_CAPI_KEY_CONTAINER), 0);
    return std::string(buffer, buffer + (node.length > 0 ? node.length : 0));
  }
};

TEST_F(CapiOnToken, ChoiceAndKeyContainersOfCertificates) {
  const ossl::RsaKey a = ossl::rsaGenerate(1024), b = ossl::rsaGenerate(1024);
  Bytes scalar, xy;
  ASSERT_TRUE(ossl::ecGenerate("P-256", scalar, xy));
  importRsa(a, "alpha");
  importRsa(b, "beta");
  importEc(scalar, "ec");
  ossl::CertSpec spec;
  spec.n = a.n;
  spec.eku = ossl::CertSpec::Eku::List;
  spec.ekus = {kLogon};
  spec.notBefore = 1600000000;
  const uint32_t certA = addCert(ossl::makeCert(spec));
  spec.n = b.n;
  spec.eku = ossl::CertSpec::Eku::None;
  // B starts later than A but has no logon usage, so a choice by date alone would give "beta" and
  // fail the check for "alpha".
  spec.notBefore = 1700000000;
  const uint32_t certB = addCert(ossl::makeCert(spec));
  ossl::CertSpec ec;
  ec.curve = "P-256";
  ec.point = xy;
  ec.eku = ossl::CertSpec::Eku::List;
  ec.ekus = {kLogon};
  // The latest start of the three, with the logon usage: CNG prefers this one, while the CAPI
  // default must stay on the RSA key.
  ec.notBefore = 1800000000;
  const uint32_t certE = addCert(ossl::makeCert(ec));
  ossl::CertSpec lone;
  // Only the modulus is kept and the key is never imported, so this certificate has no partner on
  // the token and its container must read empty.
  lone.n = ossl::rsaGenerate(1024).n;
  const uint32_t certL = addCert(ossl::makeCert(lone));

  // The key container of each certificate, found by modulus or by curve and point.
  EXPECT_EQ(container(certA), "alpha");
  EXPECT_EQ(container(certB), "beta");
  EXPECT_EQ(container(certE), "ec");
  EXPECT_EQ(container(certL), "");

  // The token's default-containers object (0008 empty): the logon certificate's container; CNG may
  // take the EC key with its newer logon certificate.
  PkcsObject* defaults = findPkcsFeatureObject(token, KVCKH_DEFAULT_CONTAINERS);
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(name(defaults, KVCKA_CAPI_DEFAULT_KC), "alpha");
  EXPECT_EQ(name(defaults, KVCKA_CNG_DEFAULT_KC), "ec");
  EXPECT_EQ(name(defaults, KVCKA_CAPI_AUX_KC), "alpha");

  // The certificate of each key.
  std::vector<PkcsObject*> keys;
  // The opposite direction from the container checks: from the key's modulus to the proxy, then to
  // the certificate made from it.
  PkcsObject* rsaKey = capiFindKeyByModulus(token, a.n.data(), static_cast<int32_t>(a.n.size()));
  ASSERT_NE(rsaKey, nullptr);
  PkcsObject* cert = capiFindCertForKey(rsaKey);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->engineHandle, certA);
  // No length is passed with the point, so xy has to hold the complete P-256 point.
  PkcsObject* ecKey = capiFindEcKey(token, kCurveP256, xy.data());
  ASSERT_NE(ecKey, nullptr);
  cert = capiFindCertForKey(ecKey);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->engineHandle, certE);
}

}  // namespace
