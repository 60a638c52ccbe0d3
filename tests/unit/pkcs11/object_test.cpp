// Object proxies over the fake engine: search order and filters, the private flag, ends of a search,
// schema defaults, fixed answers that send nothing, the feature proxies and a failed proxy allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_engine.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"

namespace {
using fakeengine::Engine;
using fakeengine::Object;

Object key(uint32_t type, bool isPrivate, const std::string& label) {
  Object o;
  o.clazz = CKO_PRIVATE_KEY;
  o.subtype = type;
  o.isPrivate = isPrivate;
  o.label = label;
  return o;
}

class ObjectLayer : public ::testing::Test {
 protected:
  Engine engine;
  PkcsToken* token = nullptr;
  void SetUp() override {
    pkcsHandleTableInit();
    fakeengine::install(&engine);
    token = tokenCreate(nullptr, -1);
    ASSERT_NE(token, nullptr);
    token->ops = &engine.ops;
  }
  void TearDown() override {
    while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
    tokenDestroy(token);
  }
  // Engine handles of the found proxies, in output order.
  std::vector<uint32_t> find(AttrTemplate* search, int32_t* rc = nullptr) {
    ToolListNode out;
    listInit(&out);
    const int32_t r = obFind(token, search, &out);
    if (rc) *rc = r;
    std::vector<uint32_t> engines;
    for (ToolListNode* n = out.next; n != &out; n = n->next) {
      PkcsObject* o = obFindByHandle(token, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                                                 reinterpret_cast<ToolValueNode*>(n)->value)));
      engines.push_back(o != nullptr ? (o->featureType != 0 ? o->featureType : o->engineHandle) : 0xDEAD);
    }
    listFreeAll(&out);
    return engines;
  }
};
}  // namespace

TEST_F(ObjectLayer, SearchOrderAndPrivateFilter) {
  Object info;
  info.clazz = CKO_HW_FEATURE;
  info.subtype = KVCKH_TOKEN_INFO;
  engine.objects = {{0x3001, key(CKK_RSA, true, "r")}, {0x6002, key(CKK_EC, true, "e")}, {0x200000, info}};
  AttrTemplate empty;
  tmplInit(&empty);
  // No login required: every object but the hardware feature, in the reverse of the engine's order.
  EXPECT_EQ(find(&empty), (std::vector<uint32_t>{0x6002, 0x3001}));
  // Login required: private objects stay out; a key-container search lists them and leaves class 3.
  engine.loginRequired = 1;
  EXPECT_EQ(find(&empty), std::vector<uint32_t>{});
  AttrTemplate containers;
  tmplInit(&containers);
  tmplAddUlong(&containers, CKA_CLASS, 0x80005001U, nullptr);
  EXPECT_EQ(find(&containers), (std::vector<uint32_t>{0x6002, 0x3001}));
  EXPECT_EQ(tmplGetUlong(&containers, CKA_CLASS, 0), CKO_PRIVATE_KEY);
  // A flag query that fails does not open the private objects.
  engine.loginRequired = 0;
  engine.flagResult = RC_COMM_ERROR;
  EXPECT_EQ(find(&empty), std::vector<uint32_t>{});
  engine.flagResult = 0;
  // A label search reads and compares.
  AttrTemplate byLabel;
  tmplInit(&byLabel);
  tmplAddBytesRef(&byLabel, CKA_LABEL, "r", 1, nullptr);
  EXPECT_EQ(find(&byLabel), (std::vector<uint32_t>{0x3001}));
  tmplFree(&byLabel);
  tmplFree(&containers);
  tmplFree(&empty);
}

TEST_F(ObjectLayer, FailuresEndOrSkipASearch) {
  engine.objects = {{0x3001, key(CKK_RSA, false, "a")}, {0x3002, key(CKK_RSA, false, "a")}};
  AttrTemplate byLabel;
  tmplInit(&byLabel);
  tmplAddBytesRef(&byLabel, CKA_LABEL, "a", 1, nullptr);
  struct Row {
    int32_t failure;
    bool ends;
  } rows[] = {{RC_CARD_REMOVED, true}, {RC_READER_UNAVAILABLE, true}, {RC_NO_CARD, true}, {CKR_DEVICE_REMOVED, true},
              {RC_CANCELLED, false}, {CKR_DEVICE_ERROR, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.failure);
    while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
    // The first object examined (the engine's last) fails its compare read.
    Object* last = engine.find(0x3002);
    last->failRead = 3;
    last->readFailure = r.failure;
    int32_t rc = 0;
    const auto found = find(&byLabel, &rc);
    if (r.ends) {
      EXPECT_EQ(rc, r.failure);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(found, (std::vector<uint32_t>{0x3001}));
    }
    last->failRead = 0;
  }
  tmplFree(&byLabel);
}

TEST_F(ObjectLayer, PrivateFlagIsReadAgainAfterAFailure) {
  engine.objects = {{0x3001, key(CKK_RSA, false, "k")}};
  engine.find(0x3001)->failPrivate = 1;
  PkcsObject* object = obCreate(token, 0x3001);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(obLoadSchema(object), CKR_DEVICE_ERROR);
  EXPECT_NE(object->schema, nullptr);
  EXPECT_EQ(object->isPrivate, 1u);
  EXPECT_EQ(object->privateKnown, 0u);
  EXPECT_EQ(obLoadSchema(object), 0);
  EXPECT_EQ(object->isPrivate, 0u);
  EXPECT_EQ(object->privateKnown, 1u);
}

TEST_F(ObjectLayer, FixedAnswersDefaultsAndInvalidTypes) {
  engine.objects = {{0x3001, key(CKK_RSA, true, "k")}};
  PkcsObject* object = obCreate(token, 0x3001);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(obLoadSchema(object), 0);
  const int reads = engine.calls["read"];
  // Length query of a BOOL and CKA_TOKEN: nothing reaches the engine.
  AttrTemplate t;
  tmplInit(&t);
  AttrNode* sign = nullptr;
  tmplAdd(&t, CKA_SIGN, &sign);
  sign->value = nullptr;  // a length query
  sign->length = 0;
  AttrNode* tok = nullptr;
  tmplAddBuffer(&t, CKA_TOKEN, 1, &tok);
  EXPECT_EQ(obGetAttributeValue(object, &t), 0);
  EXPECT_EQ(sign->length, 1);
  EXPECT_EQ(attrGetUlong(tok), 1u);
  EXPECT_EQ(engine.calls["read"], reads);
  tmplFree(&t);
  // An attribute the engine does not know but the schema lists: its default.
  EXPECT_EQ(obGetAttributeUlong(object, CKA_DECRYPT), 0u);
  // A type the class does not have: 0x12 on the node and as the result.
  AttrNode node;
  attrInit(&node, CKA_VALUE_LEN);
  EXPECT_EQ(obGetOneAttribute(object, &node, CKA_VALUE_LEN), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(node.error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  // The engine writes through slot 42.
  AttrTemplate w;
  tmplInit(&w);
  tmplAddBytesRef(&w, CKA_LABEL, "new", 3, nullptr);
  EXPECT_EQ(obWriteEngineObject(object, &w), 0);
  EXPECT_EQ(engine.find(0x3001)->label, "new");
  tmplFree(&w);
}

TEST_F(ObjectLayer, FeatureProxies) {
  AttrTemplate search;
  tmplInit(&search);
  tmplAddUlong(&search, CKA_CLASS, CKO_HW_FEATURE, nullptr);
  tmplAddUlong(&search, CKA_HW_FEATURE_TYPE, KVCKH_DEFAULT_CONTAINERS, nullptr);
  const auto first = find(&search);
  ASSERT_EQ(first, (std::vector<uint32_t>{KVCKH_DEFAULT_CONTAINERS}));
  PkcsObject* proxy = obFindByFeatureType(token, KVCKH_DEFAULT_CONTAINERS);
  ASSERT_NE(proxy, nullptr);
  const uint32_t handle = proxy->handle;
  find(&search);
  EXPECT_EQ(obFindByFeatureType(token, KVCKH_DEFAULT_CONTAINERS)->handle, handle);
  EXPECT_EQ(findPkcsFeatureObject(token, KVCKH_DEFAULT_CONTAINERS), proxy);
  // The policy proxy only with an initialised user PIN.
  AttrTemplate policy;
  tmplInit(&policy);
  tmplAddUlong(&policy, CKA_CLASS, CKO_HW_FEATURE, nullptr);
  tmplAddUlong(&policy, CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY, nullptr);
  engine.userPinInitialized = 0;
  EXPECT_EQ(find(&policy), std::vector<uint32_t>{});
  engine.userPinInitialized = 1;
  EXPECT_EQ(find(&policy), (std::vector<uint32_t>{KVCKH_PIN_POLICY}));
  PkcsObject* pp = obFindByFeatureType(token, KVCKH_PIN_POLICY);
  ASSERT_NE(pp, nullptr);
  // Answered from the settings: "pqMinLen" (6 by default).
  EXPECT_EQ(obGetAttributeUlong(pp, KVCKA_PIN_MIN_LEN), 6u);
  tmplFree(&policy);
  tmplFree(&search);
}
