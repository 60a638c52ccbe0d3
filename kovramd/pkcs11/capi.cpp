// Default key containers and the derived attributes of certificates, over the token's objects.
#include "pkcs11/capi.h"

#include <cstring>
#include <vector>

#include "crypto/der.h"
#include "crypto/crypto.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/object.h"
#include "pkcs11/schema.h"
#include "pkcs11/token.h"
#include "token/token_ops.h"
#include "tool/log.h"

namespace {
// Finds the key container that belongs to a certificate or serves as a default, and answers
// certificate attributes taken from the certificate's bytes. A Search yields handles that are
// resolved to objects, whose values are read into Value holders and compared or handed to the capi
// and x509 helpers. A stored default name counts only while its container exists; otherwise the
// container with the best certificate is chosen. Answers go into the caller's template nodes,
// where done marks those that later steps must leave alone. Pointers taken from a Value are good
// only while that Value lives.
constexpr const char* kModule = "PKCS11.capi";
constexpr uint32_t kKeyContainerClass = 0x80005001U;
constexpr int32_t kNameMax = 256;

// An attribute value read whole into the wiping allocator.
struct Value {
  AttrNode node;
  // The destructor releases the node, so a copy would free the same block twice; a short value
  // also points into its own node.
  Value() { attrInit(&node, 0); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { attrClear(&node); }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(node.value); }
  // Turns an unavailable value (-1) and a missing buffer into 0, so callers need only test for 0.
  int32_t length() const { return node.value != nullptr && node.length > 0 ? node.length : 0; }
};

// Through the object layer's read (schema checks and class answers): 0 or the failure.
int32_t readValue(PkcsObject* object, uint32_t type, Value* out) {
  int32_t rc = obGetAttributeAlloc(object, &out->node, type);
  // A read can succeed as a call and still fail for this one attribute; both cases end in one
  // result.
  if (rc == CKR_OK && out->node.error != 0) rc = static_cast<int32_t>(out->node.error);
  return rc;
}

// The engine's answer alone (the certificate's own value while its derived answers are built).
int32_t readEngineValue(PkcsObject* object, uint32_t type, Value* out) {
  // The first pass has no buffer and learns the length, the second reads into a buffer of that
  // size. A length of 0 ends after the first pass.
  for (int pass = 0; pass < 2; ++pass) {
    AttrTemplate one;
    tmplInit(&one);
    AttrNode* node = nullptr;
    int32_t rc = pass == 0 ? tmplAdd(&one, type, &node) : tmplAddBuffer(&one, type, out->node.length, &node);
    if (rc == CKR_OK) rc = obReadEngineAttributes(object, &one);
    if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
    if (rc == CKR_OK && pass == 0) {
      // The out node carries the size over to the second pass; its value is not set yet.
      out->node.length = node->length > 0 ? node->length : 0;
    } else if (rc == CKR_OK) {
      // attrInit overwrites without freeing, so any earlier buffer has to be cleared before it.
      attrClear(&out->node);
      attrInit(&out->node, type);
      if (node->length > 0) {
        rc = attrAllocValue(&out->node, node->length);
        // The bytes are copied out because tmplFree below releases the buffer they were read into.
        // The second answer may be shorter than the first promised.
        if (rc == CKR_OK) std::memcpy(out->node.value, node->value, static_cast<size_t>(node->length));
      }
    }
    // Runs on success and failure alike, before the result is looked at.
    tmplFree(&one);
    if (rc != CKR_OK) return rc;
    // An empty value is a success: out ends with no bytes and length 0.
    if (pass == 0 && out->node.length == 0) {
      attrClear(&out->node);
      attrInit(&out->node, type);
      return CKR_OK;
    }
  }
  return CKR_OK;
}

// The handles (PkcsObject) of a search, in the order found.
struct Search {
  AttrTemplate tmpl;
  ToolListNode found;
  Search() {
    tmplInit(&tmpl);
    listInit(&found);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    listFreeAll(&found);
    tmplFree(&tmpl);
  }
  // The add results must be checked before run, since a condition that was not added would widen
  // the search.
  int32_t add(uint32_t type, uint32_t value) { return tmplAddUlong(&tmpl, type, value, nullptr); }
  int32_t addBytes(uint32_t type, const uint8_t* bytes, int32_t length) {
    AttrNode* node = nullptr;
    int32_t rc = tmplAddBuffer(&tmpl, type, length, &node);
    if (rc == CKR_OK) attrSetBytes(node, bytes, length);
    // attrSetBytes marks the node as answered, and readers skip such nodes; as a search condition
    // it has to be open again.
    if (rc == CKR_OK) node->done = 0;
    return rc;
  }
  int32_t run(PkcsToken* token) { return obFind(token, &tmpl, &found); }
  // The list holds handle numbers stored in pointer fields. Handles that no longer resolve to an
  // object are left out, so the result may be shorter than the list.
  std::vector<PkcsObject*> objects(PkcsToken* token) const {
    std::vector<PkcsObject*> out;
    for (ToolListNode* n = found.next; n != &found; n = n->next) {
      const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value));
      PkcsObject* object = obFindByHandle(token, handle);
      if (object != nullptr) out.push_back(object);
    }
    return out;
  }
};

bool isNameType(uint32_t type) {
  return type == KVCKA_CAPI_DEFAULT_KC || type == KVCKA_CAPI_ENROLL_KC || type == KVCKA_CAPI_AUX_KC ||
         type == KVCKA_CNG_DEFAULT_KC;
}

// A proxy has a feature type but no object in the engine yet. capiUpdateDefaultContainers ends
// that state by setting the handle and clearing the feature type.
bool isProxy(const PkcsObject* object) { return object->featureType != 0 && object->engineHandle == 0; }

// The key's public part as a certificate shows it; the values stay in `a` and `b`.
bool keyOf(PkcsObject* key, Value* a, Value* b, CapiKey* out) {
  int32_t rc = CKR_OK;
  const uint32_t keyType = obReadUlong(key, CKA_KEY_TYPE, &rc);
  if (rc != CKR_OK) return false;
  if (keyType != CKK_EC) {
    if (readValue(key, CKA_MODULUS, a) != CKR_OK || a->length() == 0) return false;
    *out = {0, a->bytes(), a->length(), nullptr, nullptr, 0};
    return true;
  }
  if (readValue(key, CKA_EC_PARAMS, a) != CKR_OK || readValue(key, CKA_EC_POINT, b) != CKR_OK) return false;
  return capiEcKeyFromDer(a->bytes(), a->length(), b->bytes(), b->length(), out);
}

// Candidate certificates and their values, in search order; unreadable ones are left out.
struct CertValues {
  // The three vectors run in parallel: one index names the object, its value and its view.
  std::vector<PkcsObject*> objects;
  // Values are held by pointer because views point into them, and a short value lies inside the
  // node itself, so they must not move when the vector grows.
  std::vector<Value*> values;
  std::vector<CapiCertValue> views;
  CertValues() = default;
  CertValues(const CertValues&) = delete;
  CertValues& operator=(const CertValues&) = delete;
  ~CertValues() {
    for (Value* v : values) delete v;
  }
  void collect(PkcsToken* token) {
    Search search;
    int32_t rc = search.add(CKA_TOKEN, 1);
    if (rc == CKR_OK) rc = search.add(CKA_CLASS, CKO_CERTIFICATE);
    if (rc == CKR_OK) rc = search.add(CKA_CERTIFICATE_TYPE, 0);
    if (rc == CKR_OK) rc = search.add(CKA_CERTIFICATE_CATEGORY, 0);
    if (rc == CKR_OK) rc = search.run(token);
    // A failed search leaves the lists empty, which callers see as no certificate for any key.
    if (rc != CKR_OK) return;
    for (PkcsObject* cert : search.objects(token)) {
      auto* v = new Value;
      if (readValue(cert, CKA_VALUE, v) != CKR_OK || v->length() == 0) {
        delete v;
        continue;
      }
      // All three entries are added together, and only after the value was read, so the indexes
      // stay in step.
      objects.push_back(cert);
      values.push_back(v);
      views.push_back({v->bytes(), v->length()});
    }
  }
  // The index of the key's certificate, -1 for none.
  int32_t forKey(PkcsObject* key) const {
    Value a, b;
    CapiKey k{};
    // A key whose public part cannot be read counts as a key without a certificate.
    if (!keyOf(key, &a, &b, &k)) return -1;
    return capiBestCertForKey(views.data(), static_cast<int32_t>(views.size()), &k);
  }
};

// The container name of a key into `node` (an empty value when it cannot be read).
void answerName(PkcsObject* key, AttrNode* node) {
  Value name;
  if (key != nullptr && readValue(key, KVCKA_CAPI_KEY_CONTAINER, &name) == CKR_OK) {
    attrSetBytes(node, name.bytes(), name.length());
  } else {
    // No container is an answer, not an error: the node gets length 0 and is marked done.
    attrSetBytes(node, nullptr, 0);
  }
}

// The stored name of `type` through the engine, at most 256 bytes.
int32_t storedName(PkcsObject* object, uint32_t type, uint8_t out[kNameMax], int32_t* length) {
  // Reads in one pass with a buffer of the maximum size, so no length question is needed. On
  // failure out and *length are left untouched.
  AttrTemplate one;
  tmplInit(&one);
  AttrNode* node = nullptr;
  int32_t rc = tmplAddBuffer(&one, type, kNameMax, &node);
  if (rc == CKR_OK) rc = obReadEngineAttributes(object, &one);
  if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
  if (rc == CKR_OK) {
    *length = node->length > 0 && node->length <= kNameMax ? node->length : 0;
    if (*length > 0) std::memcpy(out, node->value, static_cast<size_t>(*length));
  }
  tmplFree(&one);
  return rc;
}
}  // namespace

// ---- finding keys and certificates ----

PkcsObject* capiFindContainerByName(PkcsToken* token, const uint8_t* name, int32_t length) {
  // An empty name finds nothing, so obRead_CapiAttr treats an empty stored default as not set.
  if (token == nullptr || name == nullptr || length <= 0) return nullptr;
  Search search;
  int32_t rc = search.add(CKA_TOKEN, 1);
  if (rc == CKR_OK) rc = search.add(CKA_CLASS, kKeyContainerClass);
  if (rc == CKR_OK) rc = search.addBytes(KVCKA_CAPI_KEY_CONTAINER, name, length);
  if (rc == CKR_OK) rc = search.run(token);
  if (rc != CKR_OK) return nullptr;
  const std::vector<PkcsObject*> found = search.objects(token);
  // If several containers share the name, the first one found wins.
  return found.empty() ? nullptr : found.front();
}

PkcsObject* capiFindKeyByModulus(PkcsToken* token, const uint8_t* modulus, int32_t length) {
  if (token == nullptr || modulus == nullptr || length <= 0) return nullptr;
  Search search;
  int32_t rc = search.add(CKA_TOKEN, 1);
  if (rc == CKR_OK) rc = search.add(CKA_CLASS, kKeyContainerClass);
  if (rc == CKR_OK) rc = search.add(CKA_KEY_TYPE, CKK_RSA);
  if (rc == CKR_OK) rc = search.run(token);
  if (rc != CKR_OK) return nullptr;
  // The modulus is compared here, key by key, and is not part of the search conditions. A key
  // whose modulus cannot be read is passed over, and the first match ends the loop.
  for (PkcsObject* key : search.objects(token)) {
    Value value;
    if (readValue(key, CKA_MODULUS, &value) != CKR_OK) continue;
    if (toolBigEndianEqual(value.bytes(), value.length(), modulus, length)) return key;
  }
  return nullptr;
}

PkcsObject* capiFindEcKey(PkcsToken* token, const char* curve, const uint8_t* xy) {
  if (token == nullptr || curve == nullptr || xy == nullptr) return nullptr;
  uint8_t oid[OID_DER_MAX + 2];
  const size_t oidLength = derOidFromText(curve, oid);
  uint8_t point[160];
  const int bits = std::strcmp(curve, kCurveP256) == 0 ? 256 : std::strcmp(curve, kCurveP384) == 0 ? 384
                   : std::strcmp(curve, kCurveP521) == 0 ? 521 : 0;
  // The first call only asks for the size, so the point is written only if it fits. A curve
  // outside the three listed leaves bits at 0 and the function returns null.
  const size_t pointLength = bits != 0 && derEcPoint(bits, nullptr, nullptr) <= sizeof point ? derEcPoint(bits, xy, point) : 0;
  if (oidLength == 0 || pointLength == 0) return nullptr;
  Search search;
  int32_t rc = search.add(CKA_TOKEN, 1);
  if (rc == CKR_OK) rc = search.add(CKA_CLASS, kKeyContainerClass);
  if (rc == CKR_OK) rc = search.add(CKA_KEY_TYPE, CKK_EC);
  // Curve and point go into the search in encoded form, so the engine does the matching and no key
  // has to be read here.
  if (rc == CKR_OK) rc = search.addBytes(CKA_EC_PARAMS, oid, static_cast<int32_t>(oidLength));
  if (rc == CKR_OK) rc = search.addBytes(CKA_EC_POINT, point, static_cast<int32_t>(pointLength));
  if (rc == CKR_OK) rc = search.run(token);
  if (rc != CKR_OK) return nullptr;
  const std::vector<PkcsObject*> found = search.objects(token);
  return found.empty() ? nullptr : found.front();
}

PkcsObject* capiFindKeyForCert(PkcsObject* certificate) {
  if (certificate == nullptr) return nullptr;
  Value value;
  // Takes the engine's own value, since certDeriveAttributes calls this while it is still building
  // the certificate's answers.
  if (readEngineValue(certificate, CKA_VALUE, &value) != CKR_OK || value.length() == 0) return nullptr;
  const auto n = static_cast<size_t>(value.length());
  const char* curve = nullptr;
  const uint8_t* xy = nullptr;
  // EC is tried first, then RSA. A certificate with any other kind of key gives null. The value
  // stays in scope until the lookup has finished.
  if (x509GetEcPublicKey(value.bytes(), n, &curve, &xy)) return capiFindEcKey(certificate->token, curve, xy);
  const uint8_t* modulus = nullptr;
  size_t modulusLength = 0;
  if (x509GetRsaModulus(value.bytes(), n, &modulus, &modulusLength))
    return capiFindKeyByModulus(certificate->token, modulus, static_cast<int32_t>(modulusLength));
  return nullptr;
}

PkcsObject* capiFindCertForKey(PkcsObject* key) {
  if (key == nullptr) return nullptr;
  void* log = logEnterFunctionPlain(kModule, "capiFindCertForKey");
  CertValues certs;
  certs.collect(key->token);
  const int32_t i = certs.forKey(key);
  // The index refers to certs.objects because forKey works on the parallel views.
  PkcsObject* found = i >= 0 ? certs.objects[static_cast<size_t>(i)] : nullptr;
  if (found != nullptr) logNumberHex(log, "cert", found->handle);
  // The failure code goes only to the log; the caller sees null.
  logLeaveFunction(log, found != nullptr ? CKR_OK : CKR_FUNCTION_FAILED);
  return found;
}

// ---- default containers ----

int32_t obReadProxy_CapiAttr(PkcsObject* object, AttrNode* node) {
  void* log = logEnterFunctionPlain(kModule, "obReadProxy_CapiAttr");
  logNumberHex(log, "type", node->type);
  logNumber(log, "size", static_cast<uint32_t>(node->length));
  PkcsToken* token = object != nullptr ? object->token : nullptr;
  PkcsObject* chosen = nullptr;
  Search keys;
  int32_t rc = keys.add(CKA_TOKEN, 1);
  if (rc == CKR_OK) rc = keys.add(CKA_CLASS, kKeyContainerClass);
  // Only the CNG default may name a key that is not RSA; the other names are limited to RSA
  // containers.
  if (rc == CKR_OK && node->type != KVCKA_CNG_DEFAULT_KC) rc = keys.add(CKA_KEY_TYPE, CKK_RSA);
  if (rc == CKR_OK && token != nullptr) rc = keys.run(token);
  const std::vector<PkcsObject*> containers = rc == CKR_OK && token != nullptr ? keys.objects(token)
                                                                               : std::vector<PkcsObject*>{};
  if (!containers.empty()) {
    // The certificates are read once, before the loop, and serve all the keys.
    CertValues certs;
    certs.collect(token);
    // Both usages start at zero, so a key without a certificate competes with an empty usage. A
    // container is taken only when capiIsBetterCandidate prefers it to the best so far.
    CapiUsage best{};
    for (PkcsObject* key : containers) {
      CapiUsage usage{};
      const int32_t i = certs.forKey(key);
      if (i >= 0) capiCertUsage(certs.views[static_cast<size_t>(i)].bytes, certs.views[static_cast<size_t>(i)].length,
                                &usage);
      if (capiIsBetterCandidate(&usage, &best)) {
        best = usage;
        chosen = key;
      }
    }
  }
  answerName(chosen, node);
  // The error test matters: after a buffer that was too small, length is the size needed and
  // exceeds the bytes that value holds.
  if (node->value != nullptr && node->length > 0 && node->error == 0)
    logHexBuffer(log, "value", node->value, node->length);
  logLeaveFunction(log, CKR_OK);
  return CKR_OK;
}

int32_t obRead_CapiAttr(PkcsObject* object, AttrNode* node) {
  if (object == nullptr || node == nullptr) return CKR_ARGUMENTS_BAD;
  if (isProxy(object)) return obReadProxy_CapiAttr(object, node);
  void* log = logEnterFunctionPlain(kModule, "obRead_CapiAttr");
  logNumberHex(log, "type", node->type);
  // The CNG default has no stored name of its own here; it is read from the CAPI default.
  const uint32_t stored = node->type == KVCKA_CNG_DEFAULT_KC ? KVCKA_CAPI_DEFAULT_KC : node->type;
  uint8_t name[kNameMax];
  int32_t length = 0;
  int32_t rc = storedName(object, stored, name, &length);
  // A failed read writes nothing into name, so leaving before the wipe below loses nothing.
  if (rc != CKR_OK) {
    logLeaveFunction(log, rc);
    return rc;
  }
  // The stored name may outlive its container, so it is used only if a container of that name is
  // still found.
  bool named = capiFindContainerByName(object->token, name, length) != nullptr;
  // The auxiliary name falls back to the stored default before a container is worked out from the
  // certificates.
  if (!named && node->type == KVCKA_CAPI_AUX_KC) {
    rc = storedName(object, KVCKA_CAPI_DEFAULT_KC, name, &length);
    named = rc == CKR_OK && capiFindContainerByName(object->token, name, length) != nullptr;
  }
  if (named) {
    attrSetBytes(node, name, length);
  } else {
    // Replaces rc, so a failed read of the fallback name above does not reach the caller.
    rc = obReadProxy_CapiAttr(object, node);
  }
  if (rc == CKR_OK && node->value != nullptr && node->length > 0 && node->error == 0)
    logHexBuffer(log, "value", node->value, node->length);
  // explicit_bzero is used because a plain memset of a buffer about to go out of scope may be
  // optimised away.
  explicit_bzero(name, sizeof name);
  logLeaveFunction(log, rc);
  return rc;
}

int32_t capiReadAttributes(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->done) continue;
    if (!isNameType(n->type)) {
      // A foreign type is an error of that node only, and the remaining nodes are still answered.
      attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID);
      continue;
    }
    const int32_t rc = obRead_CapiAttr(object, n);
    // A failed read ends the loop, and the nodes after it stay unanswered.
    if (rc != CKR_OK) return rc;
  }
  return CKR_OK;
}

int32_t capiReadProxyAttributes(PkcsObject* proxy, AttrTemplate* tmpl) {
  if (proxy == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->done) continue;
    // With no engine object behind the proxy, its class and feature type have to be answered here.
    if (n->type == CKA_CLASS) attrSetUlong(n, CKO_HW_FEATURE);
    else if (n->type == CKA_HW_FEATURE_TYPE) attrSetUlong(n, KVCKH_DEFAULT_CONTAINERS);
    else if (isNameType(n->type)) (void)obReadProxy_CapiAttr(proxy, n);
    else attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return CKR_OK;
}

// Writes default names. An object in the engine is updated in place; a proxy is first created
// there and then becomes an ordinary object.
int32_t capiUpdateDefaultContainers(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  void* log = logEnterFunctionPlain(kModule, "capiUpdateDefaultContainers");
  auto leave = [&](int32_t rc) {
    logLeaveFunction(log, rc);
    return rc;
  };
  const AttrNode* def = tFind(tmpl, KVCKA_CAPI_DEFAULT_KC);
  // Setting the default also sets the enrollment container unless the caller gives one. The extra
  // node is added to the caller's own template.
  if (def != nullptr && tFind(tmpl, KVCKA_CAPI_ENROLL_KC) == nullptr) {
    const int32_t length = def->value != nullptr && def->length > 0 ? def->length : 0;
    AttrNode* enroll = nullptr;
    int32_t rc = tmplAddBuffer(tmpl, KVCKA_CAPI_ENROLL_KC, length, &enroll);
    if (rc != CKR_OK) return leave(rc);
    attrSetBytes(enroll, def->value, length);
    // Reopened after attrSetBytes, since the write must not take the node for one already dealt
    // with.
    enroll->done = 0;
  }
  if (!isProxy(object)) return leave(obWriteEngineObject(object, tmpl));
  // The template is checked against the schema for creation before anything reaches the engine.
  int32_t rc = tmplCheckForClass(tmpl, CKO_HW_FEATURE, KVCKH_DEFAULT_CONTAINERS, SCHEMA_MASK_CREATE);
  if (rc != CKR_OK) return leave(rc);
  PkcsToken* token = object->token;
  if (token == nullptr || token->ops == nullptr || token->ops->createObject == nullptr)
    return leave(CKR_FUNCTION_NOT_SUPPORTED);
  uint32_t handle = 0;
  rc = static_cast<int32_t>(token->ops->createObject(&token->context, tmpl, &handle));
  if (rc != CKR_OK) return leave(rc);
  // Changed only after the engine accepted the object, so a failure leaves the proxy as it was.
  // From now on isProxy is false and the next update takes the write path.
  object->engineHandle = handle;
  object->featureType = 0;
  return leave(CKR_OK);
}

// ---- certificate attributes ----

int32_t certCheckValue(const uint8_t* cert, int32_t length, uint8_t out[3]) {
  if (cert == nullptr || length <= 0 || out == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t digest[20];
  if (cryptoSha1(cert, length, digest) != 0) return CKR_FUNCTION_FAILED;
  // The check value is the first three bytes of the SHA-1 digest of the whole certificate.
  std::memcpy(out, digest, 3);
  return CKR_OK;
}

// Works in stages: fixed answers, fields parsed from the certificate, the container name, and last
// the engine for the nodes still open.
int32_t certDeriveAttributes(PkcsObject* certificate, AttrTemplate* tmpl) {
  if (certificate == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  // The certificate is read and parsed only when a node asks for something derived from it.
  bool parts = false;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    if (n->done) continue;
    if (n->type == CKA_CERTIFICATE_TYPE) attrSetUlong(n, 0);
    else if (n->type == CKA_SUBJECT || n->type == CKA_ISSUER || n->type == CKA_SERIAL_NUMBER ||
             n->type == CKA_CHECK_VALUE)
      parts = true;
  }
  if (parts) {
    Value value;
    int32_t rc = readEngineValue(certificate, CKA_VALUE, &value);
    if (rc != CKR_OK) return rc;
    const auto n = static_cast<size_t>(value.length());
    const uint8_t *subject = nullptr, *issuer = nullptr, *serial = nullptr;
    size_t subjectLength = 0, issuerLength = 0, serialLength = 0;
    // All three fields must parse even if one was asked for, so a malformed or empty certificate
    // fails the whole call.
    if (n == 0 || !x509GetSubject(value.bytes(), n, &subject, &subjectLength) ||
        !x509GetIssuer(value.bytes(), n, &issuer, &issuerLength) ||
        !x509GetSerial(value.bytes(), n, &serial, &serialLength))
      return CKR_DEVICE_ERROR;
    void* log = logEnterFunctionPlain(kModule, "certDeriveAttributes");
    logHexBuffer(log, "sn", serial, static_cast<int32_t>(serialLength));
    logOutput(log, "Cert serial");
    logLeaveFunction(log, CKR_OK);
    uint8_t check[3];
    for (AttrNode* a = tmplFirst(tmpl); a != nullptr && rc == CKR_OK; a = tmplNext(tmpl, a)) {
      if (a->done) continue;
      // The value is at hand already, so it is answered here. When no parsed field is wanted, this
      // loop does not run and the engine supplies it.
      if (a->type == CKA_VALUE) attrSetBytes(a, value.bytes(), value.length());
      else if (a->type == CKA_SUBJECT) attrSetBytes(a, subject, static_cast<int32_t>(subjectLength));
      else if (a->type == CKA_ISSUER) attrSetBytes(a, issuer, static_cast<int32_t>(issuerLength));
      else if (a->type == CKA_SERIAL_NUMBER) attrSetBytes(a, serial, static_cast<int32_t>(serialLength));
      else if (a->type == CKA_CHECK_VALUE) {
        rc = certCheckValue(value.bytes(), value.length(), check);
        if (rc == CKR_OK) attrSetBytes(a, check, 3);
      }
    }
    if (rc != CKR_OK) return rc;
  }
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    // Kept apart from the parsed fields because it needs a search for the matching key.
    if (n->done || n->type != KVCKA_CAPI_KEY_CONTAINER) continue;
    PkcsObject* key = capiFindKeyForCert(certificate);
    // A certificate without a key on the token gets an empty container name, not an error.
    if (key == nullptr) {
      attrSetBytes(n, nullptr, 0);
      continue;
    }
    Value name;
    const int32_t rc = readValue(key, KVCKA_CAPI_KEY_CONTAINER, &name);
    if (rc != CKR_OK) return rc;
    attrSetBytes(n, name.bytes(), name.length());
  }
  // Goes last so that the engine finds the derived nodes marked done and fills in only the others.
  return obReadEngineAttributes(certificate, tmpl);
}
