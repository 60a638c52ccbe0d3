// Token features and object dispatch over the fake applet primitives: finding by template, the token
// object, the PIN policy, the default key containers, token flags and handles of no object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_applet.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "test_env.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/token_context.h"

using namespace fakecard;

namespace {
// The tests edit a fake card's files directly, call the format5 functions, and check the returned
// codes and values, the file bytes or the recorded card calls. They share one card and one token
// context through the fixture; refresh() must follow a direct edit, because cached content could
// hide it. Query builds the attribute templates that go in and holds the answers that come back.
// Teardown checks that caches and card still agree.
const uint8_t kSerial[16] = {'F', 'E', 'A', 'T', 'U', 'R', 'E', 'S', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Ten access-condition bytes in the fake's order. Index 2 is the write condition, and the PIN
// policy takes its owner from it: 0x11 is the user, 0x21 the administrator.
const uint8_t kFree[10] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kUserWrite[10] = {0, 0, 0x11, 0x11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kAdminWrite[10] = {0, 0, 0x21, 0x21, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Path of an object under 6666/5000/0220. Kinds with a directory of their own keep the record one
// level below: object(0x3001, true) ends in 3001, 0001, and object(0x3001, false) names the
// directory.
std::vector<uint16_t> object(uint16_t id, bool record) {
  std::vector<uint16_t> p = {0x6666, 0x5000, 0x0220, id};
  if (record && format5IsDfKind(format5KindOfId(id))) p.push_back(0x0001);
  return p;
}

// A kind-3 record with a container name.
Bytes rsaRecord(const std::string& container) {
  // The name's length is written as a single byte, which is enough for the short names used here:
  // "Alpha" gives 9 + 1 + 5 + 8 = 23 bytes.
  Bytes r = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};  // flags, dates, label, subject, id
  r.push_back(static_cast<uint8_t>(container.size()));
  for (char c : container) r.push_back(static_cast<uint8_t>(c));
  for (int i = 0; i < 8; ++i) r.push_back(0);  // mechanisms, unwrap template, KSP, always login, two ids
  return r;
}

// Owns its template and frees it at the end of its scope, so nodes returned by ask() must be read
// before then.
struct Query {
  AttrTemplate t;
  Query() { tmplInit(&t); }
  ~Query() { tmplFree(&t); }
  Query& ulong(uint32_t type, uint32_t v) {
    tmplAddUlong(&t, type, v, nullptr);
    return *this;
  }
  Query& text(uint32_t type, const std::string& s) {
    AttrNode* n = nullptr;
    tmplAddBuffer(&t, type, static_cast<int32_t>(s.size()), &n);
    if (!s.empty()) std::memcpy(n->value, s.data(), s.size());
    return *this;
  }
  AttrNode* ask(uint32_t type, int32_t capacity) {
    AttrNode* n = nullptr;
    tmplAddBuffer(&t, type, capacity, &n);
    n->done = 0;
    return n;
  }
};

class Format5Features : public ::testing::Test {
 protected:
  Fake card;
  TokenContext context{};

  void SetUp() override {
    install(&card);
    card.addDf({0x6666});
    card.addDf({0x6666, 0x5000});
    card.addDf({0x6666, 0x5000, 0x0220});
    // Bytes 4 and 5, 0x04 0x38, are what TokenObject reads back as the PKI version.
    card.addFile({0x6666, 0x5000, 0x000A}, {5, 0, 3, 0, 0x04, 0x38, 0, 0, 'W'}, kFree);
    // Three two-byte slots, one for each container attribute, with zero meaning that no key is
    // chosen.
    card.addFile({0x6666, 0x5000, 0x0008}, Bytes(6, 0), kFree);
    card.addFile({0x6666, 0x5000, 0x0002}, {'t', 'o', 'k'}, kFree);
    context.appletOps = &card.ops;
    refresh();
  }
  void TearDown() override {
    EXPECT_EQ(consistency(&context, card), "");
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
    // The cache file takes its name from kSerial without the padding blanks; removing it keeps one
    // test's entries from reaching the next.
    unlink((kovratest::testEnv().tempDir + "/Kovra.cache/FEATURES.cache").c_str());
  }
  // The tests change the card directly: the caches start empty.
  void refresh() {
    cardfs_invalidateCache(&context);
    // The call from SetUp finds no transaction, as the context starts zeroed. Later calls end the
    // running pair before the marker is replaced below.
    if (context.pubCache.inTransaction) {
      kvCacheEndTransaction(&context.pubCache, context.cacheMarker);
      kvCacheEndTransaction(&context.prvCache, context.cacheMarker);
    }
    // A different marker makes anything stored under the former one stale, so the new caches
    // cannot take it up.
    ++card.volatileData[0];
    card.reset();
    // Minus one means that no selection is known; a remembered path would be wrong after the
    // reset.
    context.currentPath.length = -1;
    kvCacheInit(&context.pubCache, 1, kSerial);
    kvCacheInit(&context.prvCache, 0, kSerial);
    memcpy(context.cacheMarker, card.volatileData, 16);
    kvCacheBeginTransaction(&context.pubCache, context.cacheMarker);
    kvCacheBeginTransaction(&context.prvCache, context.cacheMarker);
    context.markerRenewed = 0;
    // Done last, so that call counts in a test leave out whatever the refresh itself sent.
    card.clearCalls();
  }
  // Returns the handles in listing order, which the tests compare too. Each handle is stored in
  // the node's pointer field itself, not behind it.
  std::vector<uint32_t> find(Query& q) {
    ToolListNode list;
    listInit(&list);
    EXPECT_EQ(format5FindObjects(&context, &q.t, &list), 0u);
    std::vector<uint32_t> out;
    for (ToolListNode* n = list.next; n != &list; n = n->next)
      out.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value)));
    listFreeAll(&list);
    return out;
  }
  uint32_t readUlong(uint32_t handle, uint32_t type, uint32_t* error = nullptr) {
    Query q;
    AttrNode* n = q.ask(type, 4);
    EXPECT_EQ(format5ReadObjectAttrs(&context, handle, &q.t), 0u);
    if (error) *error = n->error;
    // Flags can come back as a single byte; anything else is taken as a four-byte number. Callers
    // that ask for the error ignore the returned number.
    return n->length == 1 ? static_cast<uint8_t*>(n->value)[0] : attrGetUlong(n);
  }
  std::string readText(uint32_t handle, uint32_t type, uint32_t* rc = nullptr) {
    Query q;
    AttrNode* n = q.ask(type, 300);
    const uint32_t r = format5ReadObjectAttrs(&context, handle, &q.t);
    if (rc) *rc = r;
    if (r != 0 || n->error != 0) return "<error>";
    return std::string(static_cast<char*>(n->value), static_cast<size_t>(n->length));
  }
};
}  // namespace

// The records are empty, so only the ids can tell them apart: the top hex digit is the kind, 3 for
// 0x3001. A found record's handle equals its id, while pseudo-objects have handles from 0x200000
// up.
TEST_F(Format5Features, FindTable) {
  for (uint16_t id : {0x3001, 0x6002, 0x1003, 0x0004, 0x3005, 0x2006}) {
    if (format5IsDfKind(format5KindOfId(id))) card.addDf(object(id, false), kFree);
    card.addFile(object(id, true), {}, kFree);
  }
  // Eight is none of the kinds, so this file must stay out of the results, even for the query
  // without a class.
  card.addFile(object(0x8001, false), {}, kFree);
  refresh();
  struct Row {
    const char* name;
    std::function<void(Query&)> build;
    // Order counts: with no class the ids come as they were added, but private keys come kind 6
    // before kind 3.
    std::vector<uint32_t> expected;
  } rows[] = {
      {"no class", [](Query&) {}, {0x3001, 0x6002, 0x1003, 0x0004, 0x3005, 0x2006}},
      {"private keys: EC first", [](Query& q) { q.ulong(CKA_CLASS, 3); }, {0x6002, 0x3001, 0x3005}},
      {"RSA private keys", [](Query& q) { q.ulong(CKA_CLASS, 3).ulong(CKA_KEY_TYPE, 0); }, {0x3001, 0x3005}},
      {"EC private keys", [](Query& q) { q.ulong(CKA_CLASS, 3).ulong(CKA_KEY_TYPE, 3); }, {0x6002}},
      {"certificates", [](Query& q) { q.ulong(CKA_CLASS, 1); }, {0x1003}},
      {"public keys: none", [](Query& q) { q.ulong(CKA_CLASS, 2); }, {}},
      {"token info", [](Query& q) { q.ulong(CKA_CLASS, 5).ulong(CKA_HW_FEATURE_TYPE, KVCKH_TOKEN_INFO); }, {0x200000}},
      {"policy without 0003", [](Query& q) { q.ulong(CKA_CLASS, 5).ulong(CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY); }, {}},
      {"containers", [](Query& q) { q.ulong(CKA_CLASS, 5).ulong(CKA_HW_FEATURE_TYPE, KVCKH_DEFAULT_CONTAINERS); }, {0x270000}},
      {"caching without PIN", [](Query& q) { q.ulong(CKA_CLASS, 5).ulong(CKA_HW_FEATURE_TYPE, KVCKH_PRV_CACHING); }, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Query q;
    r.build(q);
    EXPECT_EQ(find(q), r.expected);
  }
  // With 0003 and a PIN-information file the conditional pseudo-objects appear.
  card.addFile({0x6666, 0x5000, 0x0003}, Bytes(14, 0), kUserWrite);
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  refresh();
  Query policy;
  policy.ulong(CKA_CLASS, 5).ulong(CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY);
  EXPECT_EQ(find(policy), (std::vector<uint32_t>{0x210000}));
  Query caching;
  caching.ulong(CKA_CLASS, 5).ulong(CKA_HW_FEATURE_TYPE, KVCKH_2NDAUTH);
  EXPECT_EQ(find(caching), (std::vector<uint32_t>{0x240000}));
  // A card that cannot answer is no absent file.
  refresh();
  card.faults.push_back({"select", 1, RC_IO, 0, false});
  ToolListNode list;
  listInit(&list);
  EXPECT_EQ(format5FindObjects(&context, &policy.t, &list), static_cast<uint32_t>(RC_IO));
  EXPECT_EQ(listCount(&list), 0);
}

TEST_F(Format5Features, TokenObject) {
  EXPECT_EQ(readText(F5H_TOKEN_INFO, CKA_LABEL), "tok");
  EXPECT_EQ(readUlong(F5H_TOKEN_INFO, KVCKA_RETRY_USER), 0xFFFFFFFFu);
  EXPECT_EQ(readUlong(F5H_TOKEN_INFO, KVCKA_ONE_FACTOR), 1u);
  EXPECT_EQ(readUlong(F5H_TOKEN_INFO, KVCKA_HAS_SO), 0u);
  EXPECT_EQ(readUlong(F5H_TOKEN_INFO, KVCKA_USER_PIN_ITER), 999u);
  EXPECT_EQ(readUlong(F5H_TOKEN_INFO, CKA_TOKEN), 1u);
  EXPECT_EQ(readText(F5H_TOKEN_INFO, KVCKA_INIT_PKI_VERSION), std::string("\x04\x38", 2));
  // Labels: 32 bytes fill the file; an empty label is one zero byte; growth resizes first, a shrink last.
  const std::string full(32, 'L');
  Query w1;
  w1.text(CKA_LABEL, full);
  ASSERT_EQ(format5WriteObject(&context, F5H_TOKEN_INFO, &w1.t, nullptr), 0u);
  EXPECT_EQ(card.find({0x6666, 0x5000, 0x0002})->content.size(), 32u);
  // The label grows from 3 to 32 bytes, so room is made first and the content follows as the one
  // call after it.
  EXPECT_EQ(card.calls[card.calls.size() - 2].op, "resize");
  EXPECT_EQ(readText(F5H_TOKEN_INFO, CKA_LABEL), full);
  card.clearCalls();
  Query w2;
  w2.text(CKA_LABEL, "");
  ASSERT_EQ(format5WriteObject(&context, F5H_TOKEN_INFO, &w2.t, nullptr), 0u);
  EXPECT_EQ(card.find({0x6666, 0x5000, 0x0002})->content, (Bytes{0}));
  EXPECT_EQ(card.calls.back().op, "resize");
  EXPECT_EQ(readText(F5H_TOKEN_INFO, CKA_LABEL), "");
  // Refused before anything is sent.
  card.clearCalls();
  Query none, tooLong, zero;
  tooLong.text(CKA_LABEL, std::string(33, 'x'));
  zero.text(CKA_LABEL, std::string("a\0b", 3));
  none.ulong(CKA_PRIVATE, 0);
  EXPECT_EQ(format5WriteObject(&context, F5H_TOKEN_INFO, &none.t, nullptr), static_cast<uint32_t>(CKR_TEMPLATE_INCOMPLETE));
  EXPECT_EQ(format5WriteObject(&context, F5H_TOKEN_INFO, &tooLong.t, nullptr), static_cast<uint32_t>(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_EQ(format5WriteObject(&context, F5H_TOKEN_INFO, &zero.t, nullptr), static_cast<uint32_t>(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_TRUE(card.calls.empty());
  // Without 000A the PKI version reads 04 37.
  auto& files = card.find({0x6666, 0x5000})->children;
  files.erase(std::find_if(files.begin(), files.end(), [](const std::unique_ptr<Node>& n) { return n->id == 0x000A; }));
  refresh();
  EXPECT_EQ(readText(F5H_TOKEN_INFO, KVCKA_INIT_PKI_VERSION), std::string("\x04\x37", 2));
}

TEST_F(Format5Features, PinPolicy) {
  // 14 bytes, mix level 2, owned by the user.
  card.addFile({0x6666, 0x5000, 0x0003}, {0, 1, 0, 90, 0, 7, 6, 3, 0x03, 2, 2, 1, 0, 0}, kUserWrite);
  refresh();
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_MIN_AGE), 1u);
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_MAX_AGE), 90u);
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_MIN_LEN), 6u);
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_MIX_CHARS), 1u);
  // Byte 8 holds two settings: bit 0 is the mixed-characters flag, bit 1 set means level 2 and
  // clear means level 3. So 0x03 reads as flag 1, level 2.
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_MIX_LEVEL), 2u);
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_NUMBERS), 2u);
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_OWNER), 1u);
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, CKA_MODIFIABLE), 1u);
  uint32_t error = 0;
  readUlong(F5H_PIN_POLICY, CKA_LABEL, &error);
  EXPECT_EQ(error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  // Writing needs the owner's login.
  Query w;
  w.ulong(KVCKA_PIN_MIN_LEN, 8).ulong(KVCKA_PIN_MIX_LEVEL, 3);
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  refresh();
  EXPECT_EQ(format5WriteObject(&context, F5H_PIN_POLICY, &w.t, nullptr), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
  context.userLoggedIn = 1;
  ASSERT_EQ(format5WriteObject(&context, F5H_PIN_POLICY, &w.t, nullptr), 0u);
  // Two bytes change: the length in byte 6 goes from 6 to 8, and byte 8 from 0x03 to 0x01 for
  // level 3. Everything the template does not name is kept.
  EXPECT_EQ(card.find({0x6666, 0x5000, 0x0003})->content, (Bytes{0, 1, 0, 90, 0, 7, 8, 3, 0x01, 2, 2, 1, 0, 0}));
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_PIN_MIX_LEVEL), 3u);
  // A 9-byte policy of older software stays 9 bytes; an administrator's needs the administrator.
  Node* file = card.find({0x6666, 0x5000, 0x0003});
  file->content = {0, 0, 0, 0, 0, 0, 4, 0, 0};
  std::memcpy(file->ac, kAdminWrite, 10);
  refresh();
  // The user's login from above does not count for a file whose write condition is 0x21.
  EXPECT_EQ(format5WriteObject(&context, F5H_PIN_POLICY, &w.t, nullptr), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
  context.adminLoggedIn = 1;
  ASSERT_EQ(format5WriteObject(&context, F5H_PIN_POLICY, &w.t, nullptr), 0u);
  EXPECT_EQ(file->content, (Bytes{0, 0, 0, 0, 0, 0, 8, 0, 0}));
  EXPECT_EQ(readUlong(F5H_PIN_POLICY, KVCKA_OWNER), 0u);
  // Unexpected owners cannot be written; under 9 bytes reads 0x30.
  for (uint8_t owner : {0x00, 0xFF}) {
    file->ac[2] = owner;
    refresh();
    EXPECT_EQ(format5WriteObject(&context, F5H_PIN_POLICY, &w.t, nullptr), static_cast<uint32_t>(CKR_DEVICE_ERROR));
    EXPECT_EQ(readUlong(F5H_PIN_POLICY, CKA_MODIFIABLE), 0u);
  }
  file->content.resize(8);
  refresh();
  Format5PinPolicy p{};
  EXPECT_EQ(format5ReadPinPolicy(&context, &p), CKR_DEVICE_ERROR);
  // The format's initial content.
  Query build;
  build.ulong(KVCKA_PIN_MIX_CHARS, 1).ulong(KVCKA_PIN_MAX_AGE, 0x1234);
  // The buffer takes 30 bytes: 14 of policy and 16 zeros. 0x1234 lands in bytes 2 and 3, high byte
  // first, and the minimum length, not given, becomes 4.
  uint8_t initial[30];
  format5BuildPinPolicy(&build.t, initial);
  EXPECT_EQ(Bytes(initial, initial + 14), (Bytes{0, 0, 0x12, 0x34, 0, 0, 4, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(initial + 14, initial + 30), Bytes(16, 0));
}

TEST_F(Format5Features, DefaultKeyContainers) {
  card.addDf(object(0x3001, false), kFree);
  card.addFile(object(0x3001, true), rsaRecord("Alpha"), kFree);
  card.addDf(object(0x3002, false), kFree);
  card.addFile(object(0x3002, true), rsaRecord("alpha"), kFree);
  card.addDf(object(0x6003, false), kFree);
  card.addFile(object(0x6003, true), {}, kFree);
  refresh();
  EXPECT_EQ(readText(F5H_DEFAULT_KEYS, KVCKA_CAPI_DEFAULT_KC), "");
  // Case-insensitive, the first of the listing.
  Query w;
  // "ALPHA" fits both kind-3 keys and picks 0x3001, stored as 0x30, 0x01. "none" fits no key, yet
  // the write succeeds and its slot stays zero.
  w.text(KVCKA_CAPI_DEFAULT_KC, "ALPHA").text(KVCKA_CAPI_AUX_KC, "none");
  ASSERT_EQ(format5WriteObject(&context, F5H_DEFAULT_KEYS, &w.t, nullptr), 0u);
  Node* slots = card.find({0x6666, 0x5000, 0x0008});
  EXPECT_EQ(slots->content, (Bytes{0x30, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(readText(F5H_DEFAULT_KEYS, KVCKA_CAPI_DEFAULT_KC), "Alpha");
  // A dead id and a kind-6 id name nothing.
  slots->content = {0x30, 0x09, 0x60, 0x03, 0x30, 0x02};
  refresh();
  EXPECT_EQ(readText(F5H_DEFAULT_KEYS, KVCKA_CAPI_DEFAULT_KC), "");
  EXPECT_EQ(readText(F5H_DEFAULT_KEYS, KVCKA_CAPI_ENROLL_KC), "");
  EXPECT_EQ(readText(F5H_DEFAULT_KEYS, KVCKA_CAPI_AUX_KC), "alpha");
  // Clearing: every slot naming the key, one command.
  slots->content = {0x30, 0x02, 0x30, 0x01, 0x30, 0x02};
  refresh();
  ASSERT_EQ(format5ClearDefaultKeyContainer(&context, 0x3002), 0);
  EXPECT_EQ(slots->content, (Bytes{0, 0, 0x30, 0x01, 0, 0}));
  EXPECT_EQ(card.count("write"), 1u);
  uint32_t error = 0;
  readUlong(F5H_DEFAULT_KEYS, CKA_LABEL, &error);
  EXPECT_EQ(error, static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
  Query bad;
  bad.text(CKA_LABEL, "x");
  EXPECT_EQ(format5WriteObject(&context, F5H_DEFAULT_KEYS, &bad.t, nullptr), static_cast<uint32_t>(CKR_ATTRIBUTE_TYPE_INVALID));
}

TEST_F(Format5Features, FlagsAndHandles) {
  struct Row {
    uint32_t flag;
    uint32_t expected;
  } rows[] = {{0x1, 1}, {0x4, 0}, {0x8, 0}, {0x400, 1}, {0x40000, 0}, {0x80000, 0}, {0x400000, 0}, {0x2, 77}};
  for (const Row& r : rows) {
    // Seeded with 77 to show whether the function stored anything: flag 0x2 succeeds but leaves
    // the value alone.
    uint32_t v = 77;
    EXPECT_EQ(format5GetTokenFlag(&context, r.flag, &v), 0u);
    EXPECT_EQ(v, r.expected) << std::hex << r.flag;
  }
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  card.addFile({0x6666, 0x5000, 0x0006}, {1}, kFree);
  CardObjectInfo pin{};
  // The user PIN has one try of five left, so 0x10000 and 0x20000 turn on while 0x40000 remains 0.
  pin.id = 0x11;
  pin.retry = 1;
  pin.retryMax = 5;
  card.pins[0x11] = pin;
  refresh();
  for (auto [flag, expected] : {std::pair{0x4u, 1u}, {0x8u, 1u}, {0x10000u, 1u}, {0x20000u, 1u}, {0x40000u, 0u}, {0x80000u, 1u}}) {
    uint32_t v = 77;
    EXPECT_EQ(format5GetTokenFlag(&context, flag, &v), 0u);
    EXPECT_EQ(v, expected) << std::hex << flag;
  }
  // A card that cannot answer: the failure, the value left as passed.
  refresh();
  card.faults.push_back({"select", 1, RC_IO, 0, false});
  uint32_t v = 77;
  EXPECT_EQ(format5GetTokenFlag(&context, 0x4, &v), static_cast<uint32_t>(RC_IO));
  EXPECT_EQ(v, 77u);
  refresh();
  // Pseudo and invalid handles.
  int32_t size = -1;
  // File 0003 does not exist in this test, yet the policy's handle is accepted and has size 0.
  EXPECT_EQ(format5GetObjectSize(&context, F5H_PIN_POLICY, &size), 0u);
  EXPECT_EQ(size, 0);
  // 0x260000 lies among the pseudo-object handles but names none; 0x0001 is a well-formed record
  // handle with no record behind it.
  EXPECT_EQ(format5GetObjectSize(&context, 0x260000, &size), static_cast<uint32_t>(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(format5GetObjectSize(&context, 0x0001, &size), static_cast<uint32_t>(CKR_OBJECT_HANDLE_INVALID));
  EXPECT_EQ(format5DestroyObject(&context, F5H_TOKEN_INFO, nullptr, 0), static_cast<uint32_t>(CKR_DEVICE_ERROR));
  EXPECT_EQ(format5DestroyObject(&context, 0x300000, nullptr, 0), static_cast<uint32_t>(CKR_OBJECT_HANDLE_INVALID));
  const uint8_t somePin[4] = {1, 2, 3, 4};
  // Kind 6 is refused as unsupported even with a PIN passed. No 0x6001 record exists here, so the
  // answer does not depend on finding one.
  EXPECT_EQ(format5DestroyObject(&context, 0x6001, somePin, 4), static_cast<uint32_t>(CKR_FUNCTION_NOT_SUPPORTED));
  Query q;
  q.ask(CKA_LABEL, 8);
  EXPECT_EQ(format5ReadObjectAttrs(&context, 0x2001, &q.t), static_cast<uint32_t>(CKR_OBJECT_HANDLE_INVALID));
  Query c;
  // Class 2 is refused for creation, in line with FindTable, where the same class finds nothing.
  c.ulong(CKA_CLASS, 2);
  uint32_t handle = 0;
  EXPECT_EQ(format5CreateObject(&context, &c.t, &handle), static_cast<uint32_t>(CKR_TEMPLATE_INCONSISTENT));
}
