// Default containers and derived certificate attributes over a small token engine holding byte-valued
// attributes: the container choice, stored names, writing, and the certificate class's answers, with
// certificates made by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/der.h"
#include "pkcs11/capi.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
using Bytes = std::vector<uint8_t>;
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The extended key usage for smart card logon. The tests expect a certificate that carries it to
// win over newer ones that do not.
constexpr const char* kLogon = "1.3.6.1.4.1.311.20.2.2";

// ---- the engine ----
struct Obj {
  // An attribute belongs in one of the two value maps, by its form. When a read looks it up, an
  // entry in failures comes first, then the numbers, then the bytes.
  std::map<uint32_t, uint32_t> ulongs;
  std::map<uint32_t, Bytes> bytes;
  std::map<uint32_t, int32_t> failures;  // a read of this type fails with the value
};
struct Engine {
  // A vector and not a map, because the order of the listing decides ties in the container choice.
  std::vector<std::pair<uint32_t, Obj>> objects;
  std::map<std::string, int> calls;
  uint32_t nextHandle = 0x9000;
  TokenOps ops{};
  // The pointer goes into the vector, so it is good only until the next object is added or
  // removed.
  Obj* find(uint32_t h) {
    for (auto& [k, o] : objects)
      if (k == h) return &o;
    return nullptr;
  }
};
Engine* g_engine = nullptr;

Bytes copyOf(const void* value, int32_t length) {
  Bytes out;
  if (value != nullptr && length > 0) {
    out.resize(static_cast<size_t>(length));
    std::memcpy(out.data(), value, out.size());
  }
  return out;
}

uint32_t flagOp(TokenContext*, uint32_t, uint32_t* value) {
  *value = 0;
  return 0;
}
// Answers a template from the stored object. A missing attribute marks only its own node and the
// call still returns 0, while a planned failure ends the whole read with that code.
uint32_t readOp(TokenContext*, uint32_t handle, AttrTemplate* tmpl) {
  ++g_engine->calls["read"];
  Obj* o = g_engine->find(handle);
  if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    // Nodes that are already answered keep their value.
    if (n->done) continue;
    auto f = o->failures.find(n->type);
    if (f != o->failures.end()) return static_cast<uint32_t>(f->second);
    // Answered as 1 for every object, so tests need not store it.
    if (n->type == CKA_TOKEN) {
      attrSetUlong(n, 1);
    } else if (auto u = o->ulongs.find(n->type); u != o->ulongs.end()) {
      attrSetUlong(n, u->second);
    } else if (auto b = o->bytes.find(n->type); b != o->bytes.end()) {
      attrSetBytes(n, b->second.data(), static_cast<int32_t>(b->second.size()));
    } else {
      attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  return 0;
}
// The search template is ignored and every object is reported, so the code under test also sees
// objects of other classes and has to sort them out itself.
uint32_t findOp(TokenContext*, const AttrTemplate*, ToolListNode* handles) {
  ++g_engine->calls["find"];
  for (auto& [h, o] : g_engine->objects)
    listInsertValueBefore(reinterpret_cast<void*>(static_cast<uintptr_t>(h)), handles);
  return 0;
}
uint32_t writeOp(TokenContext*, uint32_t handle, AttrTemplate* tmpl, PkcsObject*) {
  ++g_engine->calls["write"];
  Obj* o = g_engine->find(handle);
  if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // Each value is stored as plain bytes and replaces the former one. The number map is not
  // touched.
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) o->bytes[n->type] = copyOf(n->value, n->length);
  return 0;
}
uint32_t createOp(TokenContext*, AttrTemplate* tmpl, uint32_t* handle) {
  ++g_engine->calls["create"];
  Obj o;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    // These two are kept as numbers so that readOp can return them as such. For the byte
    // attributes the first occurrence in the template wins.
    if (n->type == CKA_CLASS || n->type == CKA_HW_FEATURE_TYPE) o.ulongs[n->type] = attrGetUlong(n);
    else if (o.bytes.find(n->type) == o.bytes.end()) o.bytes[n->type] = copyOf(n->value, n->length);
  }
  *handle = g_engine->nextHandle++;
  g_engine->objects.emplace_back(*handle, o);
  return 0;
}

// ---- certificates ----
EVP_PKEY* rsaKey() { return EVP_RSA_gen(1024); }
EVP_PKEY* ecKey(int nid) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(nid);
  EC_KEY_generate_key(ec);
  EVP_PKEY* key = EVP_PKEY_new();
  // The EC key now belongs to the EVP_PKEY, so callers free only the latter.
  EVP_PKEY_assign_EC_KEY(key, ec);
  return key;
}
// Builds a certificate valid for one day from `when`. The flag withEku decides whether the usage
// extension is present at all, so an empty list with false means no extension.
Bytes makeCert(EVP_PKEY* key, std::vector<std::string> eku, bool withEku, int64_t when, long serial = 7) {
  X509* x = X509_new();
  // The encoded value 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(when));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(when + 86400));
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test CA"), -1, -1, 0);
  X509_set_issuer_name(x, issuer);
  // The certificate took a copy of the name, so this one is still ours to free.
  X509_NAME_free(issuer);
  X509_set_pubkey(x, key);
  if (withEku) {
    EXTENDED_KEY_USAGE* list = sk_ASN1_OBJECT_new_null();
    for (const std::string& oid : eku) sk_ASN1_OBJECT_push(list, OBJ_txt2obj(oid.c_str(), 1));
    X509_add1_ext_i2d(x, NID_ext_key_usage, list, 0, 0);
    // The extension was encoded from the list without taking it over, so the list and its objects
    // are freed here.
    sk_ASN1_OBJECT_pop_free(list, ASN1_OBJECT_free);
  }
  // Signed last, because the signature covers all the fields set above. The subject's own key
  // signs, although the issuer name differs.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}
// The modulus without leading zeros, because BN_num_bytes counts only the significant bytes.
Bytes modulusOf(EVP_PKEY* key) {
  const BIGNUM* n = nullptr;
  RSA_get0_key(EVP_PKEY_get0_RSA(key), &n, nullptr, nullptr);
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}
Bytes ecPointDer(EVP_PKEY* key) {
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
  unsigned char* buf = nullptr;
  const size_t n = EC_POINT_point2buf(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                      POINT_CONVERSION_UNCOMPRESSED, &buf, nullptr);
  Bytes out(n + 2);
  // Wraps the point in an OCTET STRING with a one-byte length, which holds up to 127 bytes. P-256
  // gives 65 and P-384 gives 97. The point itself starts with another 0x04, the mark of the
  // uncompressed form.
  out[0] = 0x04;
  out[1] = static_cast<uint8_t>(n);
  std::memcpy(out.data() + 2, buf, n);
  OPENSSL_free(buf);
  return out;
}
Bytes oidDer(const char* curve) {
  uint8_t der[80];
  return Bytes(der, der + derOidFromText(curve, der));
}

class Capi : public ::testing::Test {
 protected:
  Engine engine;
  PkcsToken* token = nullptr;
  void SetUp() override {
    // The handle table has to exist before the token is created.
    pkcsHandleTableInit();
    g_engine = &engine;
    engine.ops.kind = 1;
    engine.ops.getTokenFlag = flagOp;
    engine.ops.readObjectAttrs = readOp;
    engine.ops.findObjects = findOp;
    engine.ops.writeObject = writeOp;
    engine.ops.createObject = createOp;
    token = tokenCreate(nullptr, -1);
    ASSERT_NE(token, nullptr);
    // Connects the new token to the engine above, so every later read, search and write lands in
    // its maps and call counters.
    token->ops = &engine.ops;
  }
  // The token's objects are freed before the token, whose list links them. The cast relies on the
  // list node being at the start of PkcsObject.
  void TearDown() override {
    while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
    tokenDestroy(token);
  }
  // Appends the object, so the order of calls in a test is the order in which the engine lists the
  // objects.
  uint32_t add(const Obj& o) {
    const uint32_t h = engine.nextHandle++;
    engine.objects.emplace_back(h, o);
    return h;
  }
  uint32_t rsaContainer(EVP_PKEY* key, const std::string& name) {
    Obj o;
    o.ulongs = {{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}, {CKA_PRIVATE, 0}};
    Bytes n = modulusOf(key);
    n.insert(n.begin(), 0x00);  // as a number: leading zeros do not count
    o.bytes = {{CKA_MODULUS, n}, {KVCKA_CAPI_KEY_CONTAINER, str(name)}};
    return add(o);
  }
  uint32_t ecContainer(EVP_PKEY* key, const char* curve, const std::string& name) {
    Obj o;
    o.ulongs = {{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_EC}, {CKA_PRIVATE, 0}};
    o.bytes = {{CKA_EC_PARAMS, oidDer(curve)}, {CKA_EC_POINT, ecPointDer(key)}, {KVCKA_CAPI_KEY_CONTAINER, str(name)}};
    return add(o);
  }
  uint32_t certificate(const Bytes& value) {
    Obj o;
    // Only the encoded certificate is stored with these numbers, so subject, issuer, serial number
    // and check value have to be derived from it.
    o.ulongs = {{CKA_CLASS, CKO_CERTIFICATE}, {CKA_CERTIFICATE_TYPE, 0}, {CKA_CERTIFICATE_CATEGORY, 0}, {CKA_PRIVATE, 0}};
    o.bytes = {{CKA_VALUE, value}};
    return add(o);
  }
  // The proxy of the default-containers feature (no stored object on this engine).
  PkcsObject* proxy() {
    // Engine handle 0 marks an object that exists only in memory.
    PkcsObject* p = obCreate(token, 0);
    p->featureType = KVCKH_DEFAULT_CONTAINERS;
    return p;
  }
  std::string answer(PkcsObject* object, uint32_t type) {
    AttrNode node;
    attrInit(&node, type);
    uint8_t buffer[256];
    node.value = buffer;
    node.length = sizeof buffer;
    const int32_t rc = obRead_CapiAttr(object, &node);
    EXPECT_EQ(rc, 0);
    // A length of 0 or below becomes the empty string, which is how a test sees that no container
    // was named.
    return std::string(buffer, buffer + (node.length > 0 ? node.length : 0));
  }
  // Uses the object already known for this handle if there is one, so that no second one is
  // created for the same stored object.
  PkcsObject* proxyOf(uint32_t engineHandle) {
    PkcsObject* o = obFindByEngineHandle(token, engineHandle);
    return o != nullptr ? o : obCreate(token, engineHandle);
  }
};

// The engine lists objects in this order; the search examines them last first.
TEST_F(Capi, LogonBeatsANewerCertificateWithoutUsage) {
  EVP_PKEY* a = rsaKey();
  EVP_PKEY* b = rsaKey();
  rsaContainer(a, "logon");
  rsaContainer(b, "newer");
  certificate(makeCert(a, {kLogon}, true, 1600000000));
  certificate(makeCert(b, {}, false, 1700000000));
  // The certificate of "newer" starts 100000000 seconds later, yet the logon usage counts before
  // the date.
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "logon");
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST_F(Capi, NotBeforeThenTheContainerFoundLater) {
  EVP_PKEY* a = rsaKey();
  EVP_PKEY* b = rsaKey();
  rsaContainer(a, "first listed");
  rsaContainer(b, "second listed");
  const uint32_t ca = certificate(makeCert(a, {}, false, 1600000000));
  certificate(makeCert(b, {}, false, 1700000000));
  // "second listed" is examined first. The other one comes later but has the older certificate, so
  // it does not replace it.
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "second listed");
  // Equal notBefore: the container the search finds later (the engine's first) wins.
  engine.find(ca)->bytes[CKA_VALUE] = makeCert(a, {}, false, 1700000000);
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "first listed");
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST_F(Capi, ContainerWithoutCertificateWinsOnlyAgainstNothing) {
  EVP_PKEY* a = rsaKey();
  EVP_PKEY* b = rsaKey();
  rsaContainer(a, "bare");
  const uint32_t kb = rsaContainer(b, "certified");
  certificate(makeCert(b, {"1.3.6.1.5.5.7.3.2"}, true, 1600000000));  // no flag, but a notBefore
  // "bare" is examined last, a place that wins ties, but without a certificate it cannot replace a
  // container that has one.
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "certified");
  // Without any certificate the later found container stays.
  engine.objects.pop_back();
  // The certificate was added last, so pop_back() removed exactly that one. Two bare keys remain,
  // and the one examined last is kept.
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "bare");
  (void)kb;
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST_F(Capi, CngMayNameAnEcKeyCapiOnlyRsa) {
  EVP_PKEY* r = rsaKey();
  EVP_PKEY* e = ecKey(NID_X9_62_prime256v1);
  rsaContainer(r, "rsa");
  ecContainer(e, kCurveP256, "ec");
  certificate(makeCert(r, {}, false, 1600000000));
  certificate(makeCert(e, {kLogon}, true, 1600000000));
  PkcsObject* p = proxy();
  // The EC certificate has the logon usage, so it wins where EC keys are allowed. The three CAPI
  // names pass over it and take the RSA key without any usage.
  EXPECT_EQ(answer(p, KVCKA_CNG_DEFAULT_KC), "ec");
  EXPECT_EQ(answer(p, KVCKA_CAPI_DEFAULT_KC), "rsa");
  EXPECT_EQ(answer(p, KVCKA_CAPI_ENROLL_KC), "rsa");
  EXPECT_EQ(answer(p, KVCKA_CAPI_AUX_KC), "rsa");
  // The certificate of the EC key: same curve, equal X.
  PkcsObject* key = capiFindEcKey(token, kCurveP256, ecPointDer(e).data() + 3);
  // The offset of 3 in the call above skips the tag, the length and the 0x04 of the uncompressed
  // form, so the pointer is at X.
  ASSERT_NE(key, nullptr);
  PkcsObject* cert = capiFindCertForKey(key);
  ASSERT_NE(cert, nullptr);
  // The EC certificate was added last, so it is the engine's last object.
  EXPECT_EQ(cert->engineHandle, engine.objects.back().first);
  EVP_PKEY_free(r);
  EVP_PKEY_free(e);
}

TEST_F(Capi, NoContainerAnswersEmpty) {
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "");
}

TEST_F(Capi, StoredNamesAndFallbacks) {
  EVP_PKEY* a = rsaKey();
  EVP_PKEY* b = rsaKey();
  rsaContainer(a, "alpha");
  rsaContainer(b, "beta");
  // This makes "beta" the computed choice, so an answer of "alpha" below can come only from a
  // stored name.
  certificate(makeCert(b, {kLogon}, true, 1600000000));
  Obj stored;
  stored.ulongs = {{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, KVCKH_DEFAULT_CONTAINERS}};
  // "gone" and "deleted" match no container on the engine, so these two stored names are stale.
  stored.bytes = {{KVCKA_CAPI_DEFAULT_KC, str("alpha")}, {KVCKA_CAPI_ENROLL_KC, str("gone")},
                  {KVCKA_CAPI_AUX_KC, str("deleted")}};
  const uint32_t h = add(stored);
  PkcsObject* object = proxyOf(h);
  EXPECT_EQ(answer(object, KVCKA_CAPI_DEFAULT_KC), "alpha");
  // A stale name: the computed choice, the stored object unchanged.
  EXPECT_EQ(answer(object, KVCKA_CAPI_ENROLL_KC), "beta");
  EXPECT_EQ(engine.find(h)->bytes[KVCKA_CAPI_ENROLL_KC], str("gone"));
  // AUX falls back to the stored default; CNG reads the stored default.
  EXPECT_EQ(answer(object, KVCKA_CAPI_AUX_KC), "alpha");
  // No CNG name is stored here at all, unlike the AUX name, which is stored but stale.
  EXPECT_EQ(answer(object, KVCKA_CNG_DEFAULT_KC), "alpha");
  // capiReadAttributes: the four names, anything else 0x12.
  AttrTemplate t;
  tmplInit(&t);
  AttrNode *n1 = nullptr, *n2 = nullptr;
  tmplAddBuffer(&t, KVCKA_CAPI_DEFAULT_KC, 256, &n1);
  tmplAddBuffer(&t, CKA_LABEL, 16, &n2);
  // The call succeeds although one attribute is unknown; that error is reported only in its own
  // node.
  EXPECT_EQ(capiReadAttributes(object, &t), 0);
  EXPECT_EQ(std::string(static_cast<char*>(n1->value), static_cast<size_t>(n1->length)), "alpha");
  EXPECT_EQ(n2->error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  tmplFree(&t);
  // A failing read of the stored name is returned.
  engine.find(h)->failures[KVCKA_CAPI_DEFAULT_KC] = CKR_DEVICE_ERROR;
  AttrNode node;
  attrInit(&node, KVCKA_CAPI_DEFAULT_KC);
  // A real read error is passed on and not covered by the computed choice, unlike a stale name.
  EXPECT_EQ(obRead_CapiAttr(object, &node), CKR_DEVICE_ERROR);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST_F(Capi, FailingReadDropsOneCandidateNeverTheAnswer) {
  EVP_PKEY* a = rsaKey();
  EVP_PKEY* b = rsaKey();
  rsaContainer(a, "alpha");
  rsaContainer(b, "beta");
  certificate(makeCert(a, {}, false, 1600000000));
  const uint32_t cb = certificate(makeCert(b, {kLogon}, true, 1600000000));
  engine.find(cb)->failures[CKA_VALUE] = CKR_DEVICE_ERROR;
  // With its logon usage "beta" would win. Its certificate cannot be read, so "alpha" is chosen,
  // and answer() also checks that the failure is not returned.
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "alpha");
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST_F(Capi, KeyWithTwoCertificatesIsJudgedOnTheNewer) {
  EVP_PKEY* a = rsaKey();
  EVP_PKEY* b = rsaKey();
  const uint32_t ka = rsaContainer(a, "alpha");
  rsaContainer(b, "beta");
  certificate(makeCert(a, {kLogon}, true, 1500000000));
  const uint32_t newer = certificate(makeCert(a, {}, false, 1700000000));
  certificate(makeCert(b, {}, false, 1600000000));
  // alpha's newer certificate has no flag but a later notBefore than beta's.
  EXPECT_EQ(answer(proxy(), KVCKA_CAPI_DEFAULT_KC), "alpha");
  // "alpha" would win on its older certificate too, through the logon usage, so only this lookup
  // shows that the newer one is taken.
  PkcsObject* cert = capiFindCertForKey(proxyOf(ka));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->engineHandle, newer);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST_F(Capi, WritingDefaultAloneSetsEnrollAndAProxyIsStoredOnce) {
  PkcsObject* p = proxy();
  AttrTemplate t;
  tmplInit(&t);
  const Bytes name = str("container");
  tmplAddBytesRef(&t, KVCKA_CAPI_DEFAULT_KC, name.data(), static_cast<int32_t>(name.size()), nullptr);
  ASSERT_EQ(capiUpdateDefaultContainers(p, &t), 0);
  EXPECT_EQ(engine.calls["create"], 1);
  // Storing turns the proxy into an ordinary object: the feature mark is cleared and the handle of
  // the created object is set.
  EXPECT_EQ(p->featureType, 0u);
  ASSERT_NE(p->engineHandle, 0u);
  Obj* stored = engine.find(p->engineHandle);
  ASSERT_NE(stored, nullptr);
  // The template held only the default name, so the enroll name was filled in from it.
  EXPECT_EQ(stored->bytes[KVCKA_CAPI_ENROLL_KC], name);
  EXPECT_EQ(stored->bytes[KVCKA_CAPI_DEFAULT_KC], name);
  // The next write goes to the stored object.
  ASSERT_EQ(capiUpdateDefaultContainers(p, &t), 0);
  EXPECT_EQ(engine.calls["create"], 1);
  // The count is 1 after two updates, so the first update went through create alone.
  EXPECT_EQ(engine.calls["write"], 1);
  // The name is only borrowed by the template. Clearing values that a node does not own leaves
  // tmplFree nothing of ours to handle.
  for (AttrNode* n = tmplFirst(&t); n != nullptr; n = tmplNext(&t, n))
    if (!n->ownsValue) n->value = nullptr;
  tmplFree(&t);
}

TEST_F(Capi, DerivedCertificateAttributes) {
  EVP_PKEY* r = rsaKey();
  EVP_PKEY* e = ecKey(NID_secp384r1);
  rsaContainer(r, "rsa container");
  ecContainer(e, kCurveP384, "ec container");
  const Bytes rsaCert = makeCert(r, {}, false, 1600000000, 0x1234567);
  const Bytes ecCert = makeCert(e, {}, false, 1600000000);
  EVP_PKEY* lone = rsaKey();
  const Bytes loneCert = makeCert(lone, {}, false, 1600000000);
  const uint32_t hr = certificate(rsaCert);
  const uint32_t he = certificate(ecCert);
  const uint32_t hl = certificate(loneCert);
  Bytes broken = rsaCert;
  // Cuts the encoding off after 50 bytes, so the outer length promises more than is there and the
  // certificate cannot be parsed.
  broken.resize(50);
  const uint32_t hb = certificate(broken);

  // Reads through obGetOneAttribute and so through the handling of the object's class. The output
  // is assigned only on success, so after a failure it still holds the former value.
  auto read = [&](uint32_t h, uint32_t type, Bytes* out) {
    AttrNode node;
    attrInit(&node, type);
    uint8_t buffer[2048];
    node.value = buffer;
    node.length = sizeof buffer;
    const int32_t rc = obGetOneAttribute(proxyOf(h), &node, type);
    if (rc == 0 && out) out->assign(buffer, buffer + node.length);
    return rc;
  };
  // Subject, issuer and serial as OpenSSL encodes them; the check value is SHA-1[0..2].
  const unsigned char* p = rsaCert.data();
  // d2i_X509 moves the pointer it is given, so it gets a separate variable.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(rsaCert.size()));
  ASSERT_NE(x, nullptr);
  // Takes over the buffer that OpenSSL allocated: copies it and frees it.
  auto der = [](int n, unsigned char* buf) {
    Bytes out = copyOf(buf, n);
    OPENSSL_free(buf);
    return out;
  };
  unsigned char* buf = nullptr;
  int length = i2d_X509_NAME(X509_get_subject_name(x), &buf);
  const Bytes subject = der(length, buf);
  // i2d allocates a new buffer only when the pointer is null. The old one has just been freed, so
  // it must not be passed again.
  buf = nullptr;
  length = i2d_X509_NAME(X509_get_issuer_name(x), &buf);
  const Bytes issuer = der(length, buf);
  buf = nullptr;
  length = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &buf);
  const Bytes serial = der(length, buf);
  X509_free(x);
  uint8_t digest[20];
  SHA1(rsaCert.data(), rsaCert.size(), digest);
  Bytes v;
  ASSERT_EQ(read(hr, CKA_SUBJECT, &v), 0);
  EXPECT_EQ(v, subject);
  ASSERT_EQ(read(hr, CKA_ISSUER, &v), 0);
  EXPECT_EQ(v, issuer);
  ASSERT_EQ(read(hr, CKA_SERIAL_NUMBER, &v), 0);
  EXPECT_EQ(v, serial);
  ASSERT_EQ(read(hr, CKA_CHECK_VALUE, &v), 0);
  // The check value is the first three bytes of the SHA-1 over the whole encoded certificate.
  EXPECT_EQ(v, Bytes(digest, digest + 3));
  ASSERT_EQ(read(hr, CKA_CERTIFICATE_TYPE, &v), 0);
  ASSERT_EQ(read(hr, KVCKA_CAPI_KEY_CONTAINER, &v), 0);
  EXPECT_EQ(v, str("rsa container"));
  ASSERT_EQ(read(he, KVCKA_CAPI_KEY_CONTAINER, &v), 0);
  EXPECT_EQ(v, str("ec container"));
  ASSERT_EQ(read(hl, KVCKA_CAPI_KEY_CONTAINER, &v), 0);
  // No key matches this certificate, which is an empty answer with success and not an error.
  EXPECT_TRUE(v.empty());
  // The check value fails as well, although a hash could be taken over any bytes.
  for (uint32_t type : {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_CHECK_VALUE})
    EXPECT_EQ(read(hb, type, nullptr), CKR_DEVICE_ERROR) << type;
  // The stored value itself is returned as it is, even though it does not parse.
  ASSERT_EQ(read(hb, CKA_VALUE, &v), 0);
  EXPECT_EQ(v, broken);
  EVP_PKEY_free(r);
  EVP_PKEY_free(e);
  EVP_PKEY_free(lone);
}

}  // namespace
