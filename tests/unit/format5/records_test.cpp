// Record files of the object directory over the fake applet primitives: object ids, the conditions a
// new record gets, rewrites in place, closing a record, deletion, garbage collection, and changes torn
// at every command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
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
const uint8_t kSerial[16] = {'F', 'O', 'R', 'M', 'A', 'T', '5', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Positions: read 0, delete 1, write 2, resize 3, administration 4.
const uint8_t kFree[10] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint16_t kObjects[] = {0x6666, 0x5000, 0x0220};

std::vector<uint16_t> objectPath(uint16_t id, bool record = true) {
  std::vector<uint16_t> p(std::begin(kObjects), std::end(kObjects));
  p.push_back(id);
  if (record && format5IsDfKind(format5KindOfId(id))) p.push_back(0x0001);
  return p;
}

// A kind-0 record: label, application, value, object id.
Bytes dataRecord(const std::string& label, size_t valueLength, uint8_t fill = 0x5A) {
  Bytes r;
  uint8_t p[3];
  auto put = [&](const Bytes& v) {
    const int32_t n = format5PutLength(p, static_cast<int32_t>(v.size()));
    for (int32_t i = 0; i < n; ++i) r.push_back(p[i]);
    for (uint8_t b : v) r.push_back(b);
  };
  put(Bytes(label.begin(), label.end()));
  put({});
  put(Bytes(valueLength, fill));
  put({});
  return r;
}

struct Template {
  AttrTemplate t;
  std::vector<std::string> texts;
  Template() { tmplInit(&t); }
  ~Template() { tmplFree(&t); }
  Template& ulong(uint32_t type, uint32_t v) {
    tmplAddUlong(&t, type, v, nullptr);
    return *this;
  }
  Template& bytes(uint32_t type, const Bytes& b) {
    AttrNode* node = nullptr;
    tmplAddBuffer(&t, type, static_cast<int32_t>(b.size()), &node);
    if (!b.empty()) std::memcpy(node->value, b.data(), b.size());
    return *this;
  }
  Template& text(uint32_t type, const std::string& s) { return bytes(type, Bytes(s.begin(), s.end())); }
};

void dataTemplate(Template& t, const std::string& label, size_t valueLength) {
  t.ulong(CKA_CLASS, 0).text(CKA_LABEL, label).text(CKA_APPLICATION, "").bytes(CKA_VALUE, Bytes(valueLength, 0x5A))
      .text(CKA_OBJECT_ID, "");
}

// As a refresh: the previous transaction ends (when one runs), the caches start anew under the card's
// marker, the selection is forgotten.
void startCaches(TokenContext* context, Fake& card) {
  if (context->pubCache.inTransaction) {
    kvCacheEndTransaction(&context->pubCache, context->cacheMarker);
    kvCacheEndTransaction(&context->prvCache, context->cacheMarker);
  }
  card.reset();
  context->currentPath.length = -1;
  kvCacheInit(&context->pubCache, 1, kSerial);
  kvCacheInit(&context->prvCache, 0, kSerial);
  memcpy(context->cacheMarker, card.volatileData, 16);
  kvCacheBeginTransaction(&context->pubCache, context->cacheMarker);
  kvCacheBeginTransaction(&context->prvCache, context->cacheMarker);
  context->markerRenewed = 0;
  card.clearCalls();
}

// The card was changed behind the caches' back (as by another program): they start empty.
void changedBehind(TokenContext* context, Fake& card) {
  cardfs_invalidateCache(context);
  ++card.volatileData[0];
  startCaches(context, card);
}

int g_draws[64];
int g_drawCount = 0;
int g_drawAt = 0;
int scriptedDraw() { return g_drawAt < g_drawCount ? g_draws[g_drawAt++] : 0x123; }
int constantDraw() { return 0x007; }

class Format5Records : public ::testing::Test {
 protected:
  Fake card;
  TokenContext context{};

  void SetUp() override {
    install(&card);
    build(&card, false, false);
    context.appletOps = &card.ops;
    refresh();
  }
  void TearDown() override {
    EXPECT_EQ(consistency(&context, card), "");
    format5SetRandomHook(nullptr);
    endCaches();
    unlink((kovratest::testEnv().tempDir + "/Kovra.cache/FORMAT5.cache").c_str());
  }
  void endCaches() {
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
  }
  static void build(Fake* f, bool pin, bool secure) {
    f->addDf({0x6666});
    f->addDf({0x6666, 0x5000});
    f->addDf({0x6666, 0x5000, 0x0220});
    f->addFile({0x6666, 0x5000, 0x000A}, {5, static_cast<uint8_t>(secure ? 1 : 0), 0, 0, 1, 0, 0, 0, 'W'}, kFree);
    if (pin) f->addFile({0x6666, 0x5000, 0x000F}, Bytes(secure ? 43 : 20, 0), kFree);
  }
  // The tests edit the card directly: every refresh starts from empty caches.
  void refresh() { changedBehind(&context, card); }
  Node* record(uint16_t id) { return card.find(objectPath(id)); }
  size_t mutations() const {
    return card.count("write") + card.count("resize") + card.count("create") + card.count("delete") +
           card.count("admin");
  }
};
}  // namespace

TEST_F(Format5Records, NewObjectIds) {
  uint16_t id = 0;
  ASSERT_EQ(format5NewObjectId(&context, 3, &id), 0);
  EXPECT_EQ(id, 0x3000);
  // Kind 0: serial 0 is 0x0000, refused: a drawn serial.
  g_draws[0] = 0x045;
  g_drawCount = 1;
  g_drawAt = 0;
  format5SetRandomHook(scriptedDraw);
  ASSERT_EQ(format5NewObjectId(&context, 0, &id), 0);
  EXPECT_EQ(id, 0x0045);
  // Highest serial + 1; 0x3EFF is followed by 0x3F00 (refused) and then by draws that skip taken ids.
  card.addFile(objectPath(0x3EFF, false), {}, kFree);
  card.addFile(objectPath(0x3010, false), {}, kFree);
  refresh();
  g_draws[0] = 0x010;
  g_draws[1] = 0xFFF;
  g_draws[2] = 0x022;
  g_drawCount = 3;
  g_drawAt = 0;
  ASSERT_EQ(format5NewObjectId(&context, 3, &id), 0);
  EXPECT_EQ(id, 0x3022);
  EXPECT_EQ(g_drawAt, 3);
  // A hook that always collides: the lowest free serial.
  card.addFile(objectPath(0x1000, false), {}, kFree);
  card.addFile(objectPath(0x1007, false), {}, kFree);
  card.addFile(objectPath(0x1FFF, false), {}, kFree);
  refresh();
  format5SetRandomHook(constantDraw);
  ASSERT_EQ(format5NewObjectId(&context, 1, &id), 0);
  EXPECT_EQ(id, 0x1001);
  // Foreign ids count toward the 256 entries.
  for (uint16_t i = 0; i < 251; ++i) card.addFile(objectPath(static_cast<uint16_t>(0x8000 + i), false), {}, kFree);
  refresh();
  EXPECT_EQ(format5NewObjectId(&context, 3, &id), CKR_DEVICE_MEMORY);
  EXPECT_EQ(id, 0);
}

TEST(Format5Kinds, InfoRoundTrip) {
  for (int32_t kind = 0; kind < 8; ++kind) {
    int32_t clazz = 0, keyType = 0, variant = 0;
    format5KindInfo(kind, &clazz, &keyType, &variant);
    EXPECT_EQ(format5KindOf(clazz, keyType, variant), kind);
  }
  EXPECT_EQ(format5KindOf(8, -1, 0), -1);
  EXPECT_EQ(format5KindOf(3, -1, 0), 3);
  CardPath p{};
  format5RecordPath(&p, 0x3001);
  EXPECT_EQ(p.length, 5);
  format5RecordPath(&p, 0x9001);
  EXPECT_EQ(p.length, 4);
}

// The conditions of a new record, and what reads back.
TEST(Format5RecordsCreate, ConditionsTable) {
  struct Row {
    bool isPrivate, modifiable, destroyable, pin, secure;
    int32_t kind;
    uint8_t read, del, write, resize, admin;
  } rows[] = {
      // private, modifiable, destroyable, PIN file, secure, kind: read, delete, write, kind 5, kind 2
      {false, true, true, false, false, 0, 0x00, 0x00, 0x00, 0x00, 0x00},
      {true, true, true, false, false, 0, 0x00, 0x00, 0x00, 0x00, 0xFF},
      {true, true, true, true, false, 0, 0x11, 0x11, 0x11, 0x11, 0xFF},
      {false, false, true, true, false, 0, 0x00, 0x00, 0xFF, 0x00, 0xFF},
      {false, true, false, true, false, 0, 0x00, 0xFF, 0x00, 0x00, 0xFF},
      {true, true, true, true, false, 1, 0x11, 0x63, 0x11, 0x11, 0xFF},
      {true, true, false, true, false, 1, 0x11, 0x63, 0x11, 0x11, 0xFF},
      {true, true, false, true, true, 1, 0x11, 0xFF, 0x11, 0x11, 0xFF},
      {true, true, true, true, false, 6, 0x00, 0x11, 0x11, 0x11, 0xFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " private " << r.isPrivate << " pin " << r.pin);
    Fake card;
    install(&card);
    card.enforce = false;
    TokenContext context{};
    context.appletOps = &card.ops;
    context.currentPath.length = -1;
    context.userLoggedIn = 1;
    startCaches(&context, card);
    card.addDf({0x6666});
    card.addDf({0x6666, 0x5000});
    card.addDf({0x6666, 0x5000, 0x0220});
    card.addFile({0x6666, 0x5000, 0x000A}, {5, static_cast<uint8_t>(r.secure), 0, 0, 1, 0, 0, 0, 'W'}, kFree);
    if (r.pin) card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
    const uint16_t id = static_cast<uint16_t>(r.kind << 12 | 1);
    if (format5IsDfKind(r.kind)) card.addDf(objectPath(id, false), kFree);
    Template t;
    if (r.kind == 0) {
      dataTemplate(t, "d", 3);
    } else if (r.kind == 1) {
      t.ulong(CKA_CLASS, 1).ulong(CKA_CERTIFICATE_CATEGORY, 0).text(CKA_LABEL, "c").bytes(CKA_ID, {1})
          .ulong(KVCKA_CERTIFICATE_ARCHIVED, 0).text(KVCKA_CERTIFICATE_FNAME, "").ulong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
    } else {
      t.ulong(CKA_CLASS, 3).ulong(CKA_KEY_TYPE, 3).text(CKA_START_DATE, "").text(CKA_END_DATE, "")
          .bytes(CKA_EC_PARAMS, {6, 8}).text(CKA_LABEL, "k").bytes(CKA_SUBJECT, {}).bytes(CKA_ID, {2})
          .bytes(CKA_ALLOWED_MECHANISMS, {}).bytes(CKA_UNWRAP_TEMPLATE, {}).ulong(KVCKA_ALWAYS_LOGIN_USER, 0)
          .text(KVCKA_CAPI_KEY_CONTAINER, "");
    }
    t.ulong(CKA_PRIVATE, r.isPrivate).ulong(CKA_MODIFIABLE, r.modifiable).ulong(KVCKA_DESTROYABLE, r.destroyable);
    ASSERT_EQ(format5CreateRegularFile(&context, id, &t.t), 0);
    Node* n = card.find(objectPath(id));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ac[0], r.read);
    EXPECT_EQ(n->ac[1], r.del);
    EXPECT_EQ(n->ac[2], r.write);
    EXPECT_EQ(n->ac[3], r.resize);
    EXPECT_EQ(n->ac[4], r.admin);
    for (auto [type, expected] : {std::pair{CKA_PRIVATE, r.isPrivate}, {CKA_MODIFIABLE, r.modifiable}}) {
      AttrNode node;
      attrInit(&node, type);
      // A private key's record is readable by anyone; its reader answers CKA_PRIVATE.
      ASSERT_EQ(r.kind == 6 ? format5ReadEccPrvKeyAttr(&context, id, &node) : format5ReadAttr(&context, id, &node), 0);
      EXPECT_EQ(attrGetUlong(&node), expected ? 1u : 0u);
      attrClear(&node);
    }
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
  }
}

TEST_F(Format5Records, PrivateRecordWithoutLoginSendsNoRead) {
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  const uint8_t prv[10] = {0x11, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  card.addFile(objectPath(0x0001), dataRecord("secret", 4), prv);
  refresh();
  AttrNode node;
  attrInit(&node, CKA_LABEL);
  EXPECT_EQ(format5ReadAttr(&context, 0x0001, &node), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(card.count("read"), 0u);
  context.userLoggedIn = 1;
  attrInit(&node, CKA_LABEL);
  node.value = nullptr;
  ASSERT_EQ(format5ReadAttr(&context, 0x0001, &node), 0);
  EXPECT_EQ(node.length, 6);
  attrClear(&node);
}

TEST_F(Format5Records, RewritesInPlace) {
  card.addFile(objectPath(0x0001), dataRecord("a", 4), kFree);
  refresh();
  // One changed byte: one write of one byte.
  {
    Template t;
    t.text(CKA_LABEL, "b");
    ASSERT_EQ(format5WriteRegular(&context, 0x0001, &t.t), 0);
    ASSERT_EQ(card.count("write"), 1u);
    EXPECT_EQ(card.calls.back().b, 1);
    EXPECT_EQ(record(0x0001)->content, dataRecord("b", 4));
  }
  // Growth: the resize comes first; shrink: last.
  for (auto [label, resizeFirst] : {std::pair{std::string("longer label"), true}, {std::string("s"), false}}) {
    card.clearCalls();
    Template t;
    t.text(CKA_LABEL, label);
    ASSERT_EQ(format5WriteRegular(&context, 0x0001, &t.t), 0);
    std::vector<std::string> ops;
    for (const Call& c : card.calls) {
      if (c.op == "write" || c.op == "resize") ops.push_back(c.op);
    }
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops.front(), resizeFirst ? "resize" : "write");
    EXPECT_EQ(record(0x0001)->content, dataRecord(label, 4));
  }
  // Equal records: nothing is written.
  card.clearCalls();
  Template same;
  same.text(CKA_LABEL, "s");
  ASSERT_EQ(format5WriteRegular(&context, 0x0001, &same.t), 0);
  EXPECT_EQ(mutations(), 0u);
}

TEST_F(Format5Records, CardsWithoutInPlaceResize) {
  card.resizeSupported = false;
  card.addFile(objectPath(0x0001), dataRecord("abc", 4), kFree);
  refresh();
  // A refused shrink keeps the longer file, which reads as the new record.
  Template shrink;
  shrink.text(CKA_LABEL, "a");
  ASSERT_EQ(format5WriteRegular(&context, 0x0001, &shrink.t), 0);
  EXPECT_EQ(record(0x0001)->content.size(), dataRecord("abc", 4).size());
  AttrNode node;
  attrInit(&node, CKA_LABEL);
  node.value = nullptr;
  ASSERT_EQ(format5ReadAttr(&context, 0x0001, &node), 0);
  EXPECT_EQ(node.length, 1);
  // A refused growth re-creates the file and writes the whole record.
  Template grow;
  grow.text(CKA_LABEL, std::string(20, 'g'));
  ASSERT_EQ(format5WriteRegular(&context, 0x0001, &grow.t), 0);
  Bytes expected = dataRecord(std::string(20, 'g'), 4);
  expected.push_back(0x5A);  // the kept tail of the earlier shrink stays trailing bytes
  expected.push_back(0x00);
  EXPECT_EQ(record(0x0001)->content.size(), expected.size());
  EXPECT_EQ(record(0x0001)->content, expected);
}

TEST_F(Format5Records, ClosingARecord) {
  // With a PIN file every record's kind-2 position is 0xFF: refused before anything is sent.
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  const uint8_t closed[10] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  card.addFile(objectPath(0x0001), dataRecord("a", 4), closed);
  card.addFile(objectPath(0x0002), dataRecord("a", 4), kFree);
  refresh();
  Template t;
  t.text(CKA_LABEL, "b").ulong(CKA_MODIFIABLE, 0);
  EXPECT_EQ(format5WriteRegular(&context, 0x0001, &t.t), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(mutations(), 0u);
  EXPECT_EQ(record(0x0001)->content, dataRecord("a", 4));
  // Administrable: the content, then the write condition 0xFF.
  ASSERT_EQ(format5WriteRegular(&context, 0x0002, &t.t), 0);
  EXPECT_EQ(card.calls.back().op, "admin");
  EXPECT_EQ(record(0x0002)->ac[2], 0xFF);
  EXPECT_EQ(record(0x0002)->content, dataRecord("b", 4));
}

TEST_F(Format5Records, DeleteLogsInTheRoleItsConditionNames) {
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  const uint8_t admin[10] = {0, 0x21, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  card.addFile(objectPath(0x0001), dataRecord("a", 4), admin);
  refresh();
  EXPECT_EQ(format5DelRegular(&context, 0x0001), RC_ACCESS_DENIED);
  context.adminLoggedIn = 1;
  EXPECT_EQ(format5DelRegular(&context, 0x0001), 0);
  EXPECT_EQ(record(0x0001), nullptr);
}

TEST_F(Format5Records, GarbageCollection) {
  card.addFile(objectPath(0x0001), dataRecord("ok", 4), kFree);
  card.addFile(objectPath(0x0002), {0x05, 'a'}, kFree);  // does not expand
  card.addFile(objectPath(0x0003), {}, kFree);           // empty: expands with defaults
  card.addFile(objectPath(0x8001), {0xFF}, kFree);       // foreign
  card.addFile(objectPath(0x2004), {0x00}, kFree);       // half a flag word
  refresh();
  int32_t bytes = -1;
  ASSERT_EQ(format5GarbageCollection(&context, 0, &bytes), 0u);
  EXPECT_EQ(bytes, 3);
  EXPECT_NE(record(0x0002), nullptr);
  ASSERT_EQ(format5GarbageCollection(&context, 1, &bytes), 0u);
  EXPECT_EQ(bytes, 3);
  EXPECT_EQ(record(0x0002), nullptr);
  EXPECT_EQ(record(0x2004), nullptr);
  EXPECT_NE(record(0x0001), nullptr);
  EXPECT_NE(record(0x0003), nullptr);
  EXPECT_NE(card.find(objectPath(0x8001)), nullptr);
  // A failed read is no garbage: it ends the collection, nothing deleted.
  card.addFile(objectPath(0x0005), {0x05, 'a'}, kFree);
  for (int32_t failure : {static_cast<int32_t>(RC_IO), static_cast<int32_t>(0x80100017), static_cast<int32_t>(RC_ACCESS_DENIED)}) {
    refresh();
    card.faults.push_back({"read", 1, failure, 0, false});
    ASSERT_EQ(format5GarbageCollection(&context, 1, &bytes), static_cast<uint32_t>(failure));
    EXPECT_NE(record(0x0005), nullptr);
    card.faults.clear();
  }
  // Without a login where a user PIN exists and no secret is cached: 0x101, nothing counted.
  card.addFile({0x6666, 0x5000, 0x000F}, Bytes(20, 0), kFree);
  refresh();
  bytes = -1;
  EXPECT_EQ(format5GarbageCollection(&context, 1, &bytes), static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(bytes, 0);
}

// Every change torn before each of its commands, and after it with the answer lost: the record reads
// as the old one or the new one, or (inside a guard) does not expand; the caches agree with the card and
// a next change works.
TEST(Format5Tears, EveryCommand) {
  struct Change {
    const char* name;
    Bytes before;  // empty: the record does not exist yet
    std::function<int32_t(TokenContext*)> run;
    Bytes after;
    bool guarded;
  };
  auto rewrite = [](std::string label, size_t value) {
    return [label, value](TokenContext* c) {
      Template t;
      t.text(CKA_LABEL, label).bytes(CKA_VALUE, Bytes(value, 0x5A));
      return format5WriteRegular(c, 0x0001, &t.t);
    };
  };
  auto create = [](size_t value) {
    return [value](TokenContext* c) {
      Template t;
      dataTemplate(t, "new", value);
      return format5CreateRegularFile(c, 0x0001, &t.t);
    };
  };
  std::vector<Change> changes = {
      {"create 100", {}, create(100), dataRecord("new", 100), false},
      {"create 400", {}, create(400), dataRecord("new", 400), true},
      {"one byte", dataRecord("a", 10), rewrite("b", 10), dataRecord("b", 10), false},
      {"guarded rewrite", dataRecord("a", 300, 0x11), rewrite("b", 300), dataRecord("b", 300), true},
      {"growth", dataRecord("a", 10), rewrite("a", 400), dataRecord("a", 400), true},
      {"shrink", dataRecord("abc", 400), rewrite("a", 300), dataRecord("a", 300), true},
      {"small shrink", dataRecord("abc", 10), rewrite("a", 10), dataRecord("a", 10), false},
      {"delete", dataRecord("a", 10), [](TokenContext* c) { return format5DelRegular(c, 0x0001); }, {}, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A clean run counts the commands.
    std::vector<std::pair<std::string, int32_t>> commands;  // op and its occurrence
    {
      Fake card;
      install(&card);
      TokenContext context{};
      context.appletOps = &card.ops;
      startCaches(&context, card);
      card.addDf({0x6666});
      card.addDf({0x6666, 0x5000});
      card.addDf({0x6666, 0x5000, 0x0220});
      if (!change.before.empty()) card.addFile(objectPath(0x0001), change.before, kFree);
      ASSERT_EQ(change.run(&context), 0);
      std::map<std::string, int32_t> seen;
      for (const Call& call : card.calls) {
        if (call.op == "write" || call.op == "resize" || call.op == "create" || call.op == "delete" ||
            call.op == "admin")
          commands.push_back({call.op, ++seen[call.op]});
      }
      Node* n = card.find(objectPath(0x0001));
      if (change.after.empty()) {
        EXPECT_EQ(n, nullptr);
      } else {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->content, change.after);
      }
      kvCacheFree(&context.pubCache);
      kvCacheFree(&context.prvCache);
    }
    ASSERT_FALSE(commands.empty());
    for (size_t k = 0; k < commands.size(); ++k) {
      for (bool answerLost : {false, true}) {
        SCOPED_TRACE(testing::Message() << "command " << k + 1 << " " << commands[k].first << (answerLost ? " lost" : " before"));
        if (answerLost && commands[k].first != "write") continue;
        Fake card;
        install(&card);
        TokenContext context{};
        context.appletOps = &card.ops;
        startCaches(&context, card);
        card.addDf({0x6666});
        card.addDf({0x6666, 0x5000});
        card.addDf({0x6666, 0x5000, 0x0220});
        if (!change.before.empty()) card.addFile(objectPath(0x0001), change.before, kFree);
        // A pulled card: the command lands wholly (answer lost) or not at all.
        card.faults.push_back({commands[k].first, commands[k].second, RC_IO, answerLost ? 0x10000 : 0, false});
        EXPECT_NE(change.run(&context), 0);
        card.faults.clear();
        // Re-inserted: the refresh starts the caches again.
        startCaches(&context, card);
        Node* n = card.find(objectPath(0x0001));
        const Format5LayoutItem* layout = format5KindLayout(0);
        auto readsAs = [&](const Bytes& rec) {
          if (n == nullptr) return rec.empty();
          if (rec.empty()) return false;
          // Equal after expansion up to trailing bytes: compare the four items.
          for (uint32_t type : {CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID}) {
            Format5Answer a{}, b{};
            Bytes e(n->content);
            int32_t len = 0;
            if (format5ExpandedSize(layout, e.data(), static_cast<int32_t>(e.size()), &len) != 0) return false;
            Bytes ex(static_cast<size_t>(len));
            format5ExpandInto(layout, e.data(), static_cast<int32_t>(e.size()), ex.data());
            if (format5DecodeAttr(0, ex.data(), len, type, &a) != 0) return false;
            if (format5DecodeAttr(0, rec.data(), static_cast<int32_t>(rec.size()), type, &b) != 0) return false;
            if (Bytes(a.bytes, a.bytes + a.length) != Bytes(b.bytes, b.bytes + b.length)) return false;
          }
          return true;
        };
        const bool unexpandable =
            n != nullptr && !format5RecordExpands(layout, n->content.data(), static_cast<int32_t>(n->content.size()));
        EXPECT_TRUE(readsAs(change.before) || readsAs(change.after) || (change.guarded && unexpandable));
        EXPECT_EQ(consistency(&context, card), "");
        // The collection takes away an unexpandable record cleanly.
        if (unexpandable) {
          int32_t bytes = 0;
          ASSERT_EQ(format5GarbageCollection(&context, 1, &bytes), 0u);
          EXPECT_GT(bytes, 0);
          EXPECT_EQ(card.find(objectPath(0x0001)), nullptr);
          n = nullptr;
        }
        // A next change works.
        if (n != nullptr) {
          Template t;
          t.text(CKA_LABEL, "next");
          EXPECT_EQ(format5WriteRegular(&context, 0x0001, &t.t), 0);
        }
        EXPECT_EQ(consistency(&context, card), "");
        kvCacheFree(&context.pubCache);
        kvCacheFree(&context.prvCache);
      }
    }
  }
}
