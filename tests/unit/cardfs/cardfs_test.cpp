// The cached card file system against the fake applet primitives: what is sent, what is cached, and that
// the caches never claim what the card does not hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "fake_applet.h"
#include "test_env.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/token_context.h"

using namespace fakecard;

namespace {
const uint8_t kSerial[16] = {'C', 'A', 'R', 'D', 'F', 'S', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Positions: read 0, delete 1, write 2, resize 3, administration 4.
const uint8_t kFree[10] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kUserRead[10] = {0x11, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kUserWrite[10] = {0, 0, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kNoRead[10] = {0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kNoWrite[10] = {0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 7 * i);
  return b;
}

class CardFs : public ::testing::Test {
 protected:
  Fake card;
  TokenContext context{};
  const CardPath root = path({});
  const CardPath df = path({0x6666});
  const CardPath x = path({0x6666, 0x0001});
  const CardPath y = path({0x6666, 0x0002});
  const CardPath missing = path({0x6666, 0x0009});

  void SetUp() override {
    install(&card);
    card.addDf({0x6666});
    card.addFile({0x6666, 0x0001}, pattern(100), kFree);
    card.addFile({0x6666, 0x0002}, pattern(64, 0x40), kUserRead);
    context.appletOps = &card.ops;
    context.currentPath.length = -1;
    refresh();
    card.clearCalls();
  }
  void TearDown() override {
    EXPECT_EQ(consistency(&context, card), "");
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
    unlink((kovratest::testEnv().tempDir + "/Kovra.cache/CARDFS.cache").c_str());
  }
  // As the card module's refresh: the previous transaction ends, the caches start anew under the card's
  // marker and the card's selection is forgotten.
  void refresh() {
    if (context.pubCache.inTransaction) {
      kvCacheEndTransaction(&context.pubCache, context.cacheMarker);
      kvCacheEndTransaction(&context.prvCache, context.cacheMarker);
    }
    card.reset();
    context.currentPath.length = -1;
    kvCacheInit(&context.pubCache, 1, kSerial);
    kvCacheInit(&context.prvCache, 0, kSerial);
    memcpy(context.cacheMarker, card.volatileData, 16);
    kvCacheBeginTransaction(&context.pubCache, context.cacheMarker);
    kvCacheBeginTransaction(&context.prvCache, context.cacheMarker);
    context.markerRenewed = 0;
  }
  int32_t read(const CardPath& p, Bytes* out, int32_t offset = 0, int32_t length = -1) {
    CardFileInfo info{};
    if (length < 0) {
      const int32_t rc = cardfs_getInfo(&context, &p, &info);
      if (rc != RC_OK) return rc;
      length = info.size;
    }
    out->assign(static_cast<size_t>(length), 0);
    return cardfs_read(&context, &p, offset, out->data(), length);
  }
  bool cachedInfo(const CardPath& p) {
    CardFileInfo info{};
    return cardfs_cacheGetInfo(&context, &p, &info) == RC_OK;
  }
};

TEST_F(CardFs, SecondReadKnownMissingAndSelectedPathSendNothing) {
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_EQ(out, pattern(100));
  EXPECT_EQ(card.count("select"), 1u);
  EXPECT_EQ(card.count("read"), 1u);
  card.clearCalls();
  ASSERT_EQ(read(x, &out, 10, 5), RC_OK);
  const Bytes whole = pattern(100);
  EXPECT_EQ(out, Bytes(whole.begin() + 10, whole.begin() + 15));
  EXPECT_EQ(read(missing, &out, 0, 1), RC_NOT_FOUND);
  card.clearCalls();
  EXPECT_EQ(read(missing, &out, 0, 1), RC_NOT_FOUND);  // remembered as missing
  EXPECT_EQ(cardfs_select(&context, &missing), RC_NOT_FOUND);
  EXPECT_EQ(card.calls.size(), 0u);
  ASSERT_EQ(cardfs_select(&context, &x), RC_OK);
  card.clearCalls();
  EXPECT_EQ(cardfs_select(&context, &x), RC_OK);  // already selected
  EXPECT_EQ(cardfs_ensureSelected(&context, &df), RC_OK);  // below the DF
  EXPECT_EQ(card.calls.size(), 0u);
  // Forgotten, then the root: a selection goes out (nothing selected is no path at all).
  ASSERT_EQ(cardfs_select(&context, nullptr), RC_OK);
  EXPECT_EQ(cardfs_select(&context, &root), RC_OK);
  EXPECT_EQ(card.count("select"), 1u);
  card.clearCalls();
  context.currentPath.length = -1;
  EXPECT_EQ(cardfs_ensureSelected(&context, &root), RC_OK);
  EXPECT_EQ(card.count("select"), 1u);
}

TEST_F(CardFs, ReadEdgeCases) {
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_EQ(read(x, &out, 95, 10), RC_BAD_LENGTH);
  EXPECT_TRUE(cachedInfo(x));  // caches kept
  card.addFile({0x6666, 0x0003}, pattern(10), kNoRead);
  const CardPath never = path({0x6666, 0x0003});
  EXPECT_EQ(read(never, &out, 0, 1), RC_ACCESS_DENIED);
  EXPECT_EQ(read(df, &out, 0, 1), RC_GENERAL);
  card.addFile({0x6666, 0x0004}, {}, kFree);
  const CardPath empty = path({0x6666, 0x0004});
  card.clearCalls();
  EXPECT_EQ(read(empty, &out), RC_OK);
  EXPECT_EQ(read(empty, &out), RC_OK);
  EXPECT_EQ(card.count("read"), 0u);  // nothing to read, an empty value cached
  uint8_t* content = nullptr;
  int32_t length = -1;
  EXPECT_EQ(cardfs_cacheGetContent(&context, &empty, 0, &content, &length), RC_OK);
  EXPECT_EQ(length, 0);
}

TEST_F(CardFs, UnexpectedFailureDropsCachesAndSelection) {
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  card.faults.push_back({"select", 1, RC_COMM_ERROR});
  EXPECT_EQ(read(y, &out, 0, 1), RC_COMM_ERROR);
  EXPECT_EQ(context.currentPath.length, -1);
  EXPECT_FALSE(cachedInfo(x));
  card.clearCalls();
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_EQ(card.count("read"), 1u);
}

TEST_F(CardFs, WritesSendOnlyTheChangedMiddle) {
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  Bytes data(out.begin() + 10, out.begin() + 20);
  data[2] ^= 0xFF;  // byte 12
  data[5] ^= 0xFF;  // byte 15
  card.clearCalls();
  ASSERT_EQ(cardfs_write(&context, &x, 10, data.data(), 10), RC_OK);
  ASSERT_EQ(card.count("write"), 1u);
  const Call& w = card.calls.back();
  EXPECT_EQ(w.a, 12);
  EXPECT_EQ(w.b, 4);
  card.clearCalls();
  ASSERT_EQ(cardfs_write(&context, &x, 10, data.data(), 10), RC_OK);  // unchanged now
  EXPECT_EQ(card.calls.back().op, "write");
  EXPECT_EQ(card.calls.back().a, 19);
  EXPECT_EQ(card.calls.back().b, 1);
  card.clearCalls();
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_EQ(card.count("read"), 0u);
  EXPECT_EQ(out, card.find({0x6666, 0x0001})->content);
  EXPECT_EQ(cardfs_write(&context, &x, 95, data.data(), 10), RC_GENERAL);
  card.addFile({0x6666, 0x0005}, pattern(10), kNoWrite);
  const CardPath ro = path({0x6666, 0x0005});
  EXPECT_EQ(cardfs_write(&context, &ro, 0, data.data(), 1), RC_ACCESS_DENIED);
  EXPECT_EQ(cardfs_write(&context, &df, 0, data.data(), 1), RC_GENERAL);
}

TEST_F(CardFs, MarkerRenewedOnceAndOnlyWhenTheCardTookIt) {
  const uint8_t old[16] = {};
  const uint8_t one[1] = {0xEE};
  // The card refuses the marker: nothing is written, the flag stays clear, the old marker stays.
  card.faults.push_back({"put", 1, RC_COMM_ERROR});
  EXPECT_EQ(cardfs_write(&context, &x, 0, one, 1), RC_COMM_ERROR);
  EXPECT_EQ(card.count("write"), 0u);
  EXPECT_EQ(context.markerRenewed, 0);
  EXPECT_EQ(memcmp(context.cacheMarker, old, 16), 0);
  refresh();
  card.clearCalls();
  ASSERT_EQ(cardfs_write(&context, &x, 0, one, 1), RC_OK);
  ASSERT_EQ(cardfs_write(&context, &x, 1, one, 1), RC_OK);
  EXPECT_EQ(card.count("put"), 1u);
  size_t put = 0, write = 0;
  for (size_t i = card.calls.size(); i-- > 0;) {
    if (card.calls[i].op == "put") put = i;
    if (card.calls[i].op == "write") write = i;
  }
  EXPECT_LT(put, write);  // the marker goes before the first write
  EXPECT_EQ(context.markerRenewed, 1);
  EXPECT_EQ(memcmp(context.cacheMarker, card.volatileData, 16), 0);
  EXPECT_EQ(context.cacheMarker[0] & 1, 0);
  refresh();
  card.clearCalls();
  ASSERT_EQ(cardfs_write(&context, &x, 2, one, 1), RC_OK);
  EXPECT_EQ(card.count("put"), 1u);  // a new window, a new marker
}

// A file sealed under the current marker after this window's first write (a flush here, or another process
// that refreshed in between) is taken away by the next write, though the marker is not renewed again.
TEST_F(CardFs, EveryWriteTakesTheFileAway) {
  const std::string file = kovratest::testEnv().tempDir + "/Kovra.cache/CARDFS.cache";
  const uint8_t one[1] = {0xEE};
  ASSERT_EQ(cardfs_write(&context, &x, 0, one, 1), RC_OK);
  ASSERT_EQ(kvCacheFlushPersistentData(&context.pubCache, context.cacheMarker), RC_OK);
  ASSERT_EQ(access(file.c_str(), F_OK), 0);
  ASSERT_EQ(cardfs_write(&context, &x, 1, one, 1), RC_OK);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  // Another process's flush under the same marker before this process flushed, then this process's next
  // write.
  KvCache other{};
  kvCacheInit(&other, 1, kSerial);
  kvCacheBeginTransaction(&other, context.cacheMarker);
  ASSERT_EQ(kvCacheSet(&other, "fw", "12345678", 8), RC_OK);
  ASSERT_EQ(kvCacheFlushPersistentData(&other, context.cacheMarker), RC_OK);
  kvCacheFree(&other);
  ASSERT_EQ(access(file.c_str(), F_OK), 0);
  ASSERT_EQ(cardfs_write(&context, &x, 2, one, 1), RC_OK);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(card.count("put"), 1u);
}

TEST_F(CardFs, FailedWritesDropTheContent) {
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  const Bytes fresh = pattern(100, 0x80);
  // The card took 60 bytes, then refused: nothing cached may claim the old bytes.
  card.faults.push_back({"write", 1, RC_ACCESS_DENIED, 60});
  EXPECT_EQ(cardfs_write(&context, &x, 0, fresh.data(), 100), RC_ACCESS_DENIED);
  card.clearCalls();
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_EQ(card.count("read"), 1u);
  EXPECT_EQ(out, card.find({0x6666, 0x0001})->content);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 60), Bytes(fresh.begin(), fresh.begin() + 60));
}

TEST_F(CardFs, ProtectionChangeMovesTheContentBetweenCaches) {
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  ASSERT_EQ(cardfs_setAC(&context, &x, kUserRead), RC_OK);
  uint8_t* content = nullptr;
  int32_t length = 0;
  EXPECT_EQ(cardfs_cacheGetContent(&context, &x, 0, &content, &length), RC_NOT_FOUND);
  card.clearCalls();
  ASSERT_EQ(cardfs_setAC(&context, &x, kUserRead), RC_OK);  // unchanged: no command
  EXPECT_EQ(card.calls.size(), 0u);
  context.userLoggedIn = 1;
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_EQ(card.count("read"), 1u);
  ASSERT_EQ(cardfs_cacheGetContent(&context, &x, 1, &content, &length), RC_OK);
  EXPECT_EQ(length, 100);
  toolFree(content);
}

TEST_F(CardFs, CreateAndDelete) {
  const CardPath z = path({0x6666, 0x0010});
  uint16_t* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(cardfs_listDir(&context, &df, &list, &count), RC_OK);
  EXPECT_EQ(count, 2);
  toolFree(list);
  Bytes out;
  EXPECT_EQ(read(z, &out, 0, 1), RC_NOT_FOUND);  // cached as missing
  card.clearCalls();
  ASSERT_EQ(cardfs_createFile(&context, &z, 2, 20, kFree, nullptr, nullptr), RC_OK);
  EXPECT_EQ(card.count("create"), 1u);
  ASSERT_EQ(cardfs_listDir(&context, &df, &list, &count), RC_OK);
  EXPECT_EQ(count, 3);  // appended to the cached listing
  toolFree(list);
  EXPECT_EQ(context.currentPath.length, 2);
  card.clearCalls();
  EXPECT_EQ(cardfs_createFile(&context, &z, 2, 20, kFree, nullptr, nullptr), RC_EXISTS);
  EXPECT_EQ(card.calls.size(), 0u);
  ASSERT_EQ(cardfs_remove(&context, &z), RC_OK);
  EXPECT_EQ(card.find({0x6666, 0x0010}), nullptr);
  card.clearCalls();
  EXPECT_EQ(cardfs_delete(&context, &z, 0), RC_NOT_FOUND);  // known missing
  EXPECT_EQ(card.calls.size(), 0u);
  // A listing that lacks the identifier: the card deletes, the caches go.
  card.addFile({0x6666, 0x0011}, pattern(4), kFree);
  const CardPath w = path({0x6666, 0x0011});
  ASSERT_EQ(cardfs_delete(&context, &w, 0), RC_OK);
  EXPECT_FALSE(cachedInfo(df));
  // A DF that is not empty: refused by the card, caches dropped, tree unchanged.
  refresh();
  CardFileInfo info{};
  ASSERT_EQ(cardfs_getInfo(&context, &x, &info), RC_OK);
  EXPECT_EQ(cardfs_delete(&context, &df, 0), RC_BAD_STATE);
  EXPECT_NE(card.find({0x6666}), nullptr);
  EXPECT_FALSE(cachedInfo(x));
}

TEST_F(CardFs, ThreeStepCreate) {
  const CardPath z = path({0x6666, 0x0020});
  const Bytes data = pattern(600, 3);
  struct {
    const char* name;
    std::vector<Fault> faults;
    int32_t rc;
    bool exists;  // the file on the card afterwards
  } cases[] = {
      {"success", {}, RC_OK, true},
      {"write fails", {{"write", 1, RC_COMM_ERROR}}, RC_COMM_ERROR, false},
      {"conditions fail", {{"admin", 1, RC_COMM_ERROR}}, RC_COMM_ERROR, false},
      {"delete fails too", {{"admin", 1, RC_COMM_ERROR}, {"delete", 1, RC_COMM_ERROR}}, RC_COMM_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (card.find({0x6666, 0x0020}) != nullptr) {
      // Changed behind this process's back, as another process would: with a new marker.
      card.find({0x6666})->children.pop_back();
      card.volatileData[1]++;
    }
    refresh();
    card.faults = c.faults;
    card.clearCalls();
    EXPECT_EQ(cardfs_createFile(&context, &z, 2, 600, kUserWrite, nullptr, data.data()), c.rc);
    // First the refused create with data, then one without data, open for writing and administration.
    std::vector<std::string> creates;
    for (const Call& call : card.calls)
      if (call.op == "create") creates.push_back(call.path);
    EXPECT_EQ(creates, (std::vector<std::string>{"6666 data", "6666"}));
    const Node* n = card.find({0x6666, 0x0020});
    EXPECT_EQ(n != nullptr, c.exists);
    if (n != nullptr) {
      EXPECT_EQ(memcmp(n->ac, kUserWrite, 10), 0);  // never left open
      if (c.rc == RC_OK) {
        EXPECT_EQ(n->content, data);
      }
    }
    EXPECT_EQ(consistency(&context, card), "");
  }
}

TEST_F(CardFs, Resize) {
  card.clearCalls();
  ASSERT_EQ(cardfs_resize(&context, &x, 100), RC_OK);  // unchanged size
  EXPECT_EQ(card.count("resize"), 0u);
  ASSERT_EQ(cardfs_resize(&context, &x, 120), RC_OK);
  EXPECT_EQ(card.find({0x6666, 0x0001})->content.size(), 120u);
  card.resizeSupported = false;
  card.clearCalls();
  ASSERT_EQ(cardfs_resize(&context, &x, 50), RC_OK);
  EXPECT_EQ(card.count("delete"), 1u);
  EXPECT_EQ(card.count("create"), 1u);
  EXPECT_EQ(card.find({0x6666, 0x0001})->content.size(), 50u);
  EXPECT_EQ(cardfs_resize(&context, &df, 10), RC_GENERAL);
  EXPECT_FALSE(cachedInfo(x));
}

TEST_F(CardFs, ObjectsKeysAndTokenData) {
  CardObjectInfo pin{0x11, 0, 3, 5, {0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  card.pins[0x11] = pin;
  CardObjectInfo got{};
  ASSERT_EQ(cardfs_getObjInfo(&context, &df, 0x11, &got), RC_OK);
  ASSERT_EQ(cardfs_getObjInfo(&context, &df, 0x11, &got), RC_OK);
  EXPECT_EQ(card.count("pin"), 1u);
  EXPECT_EQ(got.retryMax, 5);
  KvjRsaKeyInfo key{};
  key.bits = 1024;
  memset(key.N, 0xAB, sizeof key.N);
  card.rsa[0x31] = key;
  KvjRsaKeyInfo info{};
  ASSERT_EQ(cardfs_getRsaInfo(&context, &df, 0x31, &info), RC_OK);
  EXPECT_EQ(info.N[127], 0xAB);
  EXPECT_EQ(info.N[128], 0);  // the modulus tail zeroed
  EXPECT_EQ(info.N[255], 0);
  uint8_t point[132];
  int32_t length = sizeof point;
  card.kind = 5;
  AppletOps other = card.ops;
  other.kind = 5;
  context.appletOps = &other;
  EXPECT_EQ(cardfs_getEccPubKey(&context, &df, point, &length), RC_GENERAL);
  context.appletOps = &card.ops;
  // Token data: one GET DATA per mode; the configuration block once, items from it.
  card.getData[0x14] = {0, 0, 0x40, 0};
  uint8_t value[8];
  length = sizeof value;
  ASSERT_EQ(cardfs_getData(&context, 0x14, value, &length), RC_OK);
  length = sizeof value;
  ASSERT_EQ(cardfs_getData(&context, 0x14, value, &length), RC_OK);
  EXPECT_EQ(card.count("getdata"), 1u);
  card.cfgBlock = {0x01, 0x02, 0xAA, 0xBB, 0x11, 0x01, 0x07, 0x05, 0x09, 0x01};  // the last item runs past
  length = sizeof value;
  ASSERT_EQ(cardfs_getCfgItem(&context, 0x01, value, &length), RC_OK);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(cardfs_getCfgTag11(&context), 0x07);
  length = sizeof value;
  EXPECT_EQ(cardfs_getCfgItem(&context, 0x33, value, &length), RC_OK);
  EXPECT_EQ(length, 0);
  length = sizeof value;
  EXPECT_EQ(cardfs_getCfgItem(&context, 0x05, value, &length), RC_OK);
  EXPECT_EQ(length, 0);  // overrunning item: absent
  length = 1;
  EXPECT_EQ(cardfs_getCfgItem(&context, 0x01, value, &length), RC_BAD_LENGTH);
  EXPECT_EQ(card.count("cfg"), 1u);
}

TEST_F(CardFs, DryRunStoresNothing) {
  context.probe = 1;
  Bytes out;
  ASSERT_EQ(read(x, &out), RC_OK);
  EXPECT_FALSE(cachedInfo(x));
  const uint8_t one[1] = {1};
  ASSERT_EQ(cardfs_write(&context, &x, 0, one, 1), RC_OK);
  EXPECT_EQ(card.count("put"), 0u);  // no marker for a run that sends nothing
  EXPECT_EQ(context.markerRenewed, 0);
  context.probe = 0;
}

TEST_F(CardFs, FirmwareRecord) {
  const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cardfs_cachePutFw(&context, record), RC_OK);
  ASSERT_EQ(cardfs_getFw(&context), RC_OK);
  EXPECT_EQ(memcmp(context.fwRecord, record, 8), 0);
  EXPECT_EQ(context.fwLoaded, 1);
  // A miss on a slot that is not a reader: zeros, stored, result 0.
  refresh();
  context.fwLoaded = 0;
  ASSERT_EQ(kvCacheClear(&context.pubCache, "fw"), RC_OK);
  ASSERT_EQ(cardfs_getFw(&context), RC_OK);
  EXPECT_EQ(context.fwRecord[0], 0);
  uint8_t cached[8];
  EXPECT_EQ(cardfs_cacheGetFw(&context, cached), RC_OK);
  // A wrong length is no record.
  ASSERT_EQ(kvCacheSet(&context.pubCache, "fw", record, 7), RC_OK);
  EXPECT_EQ(cardfs_cacheGetFw(&context, cached), RC_GENERAL);
}

// Private contents are served only under the logins they were read under.
TEST_F(CardFs, PrivateCacheFollowsTheLogins) {
  struct {
    const char* name;
    void (*end)(TokenContext*);
  } cases[] = {
      {"drop", [](TokenContext* c) { cardfs_dropPrivateCache(c); }},
      {"user flag cleared below", [](TokenContext* c) { c->userLoggedIn = 0; }},
      {"companion flag cleared", [](TokenContext* c) { c->mvkUserVerified = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refresh();
    context.userLoggedIn = 1;
    context.mvkUserVerified = 1;
    Bytes out;
    ASSERT_EQ(read(y, &out), RC_OK);
    card.clearCalls();
    ASSERT_EQ(read(y, &out), RC_OK);
    EXPECT_EQ(card.count("read"), 0u);
    c.end(&context);
    context.userLoggedIn = 0;
    EXPECT_EQ(read(y, &out), RC_ACCESS_DENIED);  // the card asked again
    EXPECT_EQ(card.count("read"), 1u);
    context.mvkUserVerified = 0;
  }
  // Stored with no login at all: never served from memory.
  refresh();
  card.enforce = false;
  Bytes out;
  ASSERT_EQ(read(y, &out), RC_OK);
  card.clearCalls();
  ASSERT_EQ(read(y, &out), RC_OK);
  EXPECT_EQ(card.count("read"), 1u);
  card.enforce = true;
}
}  // namespace
