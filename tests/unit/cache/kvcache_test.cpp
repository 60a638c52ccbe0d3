// Both caches in memory: transactions, Get/Set/Clear edge cases, key order, and a model test against a map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "cache_fixture.h"
#include "token/cache_records.h"
#include "token/kvcache.h"
#include "tool/protmem.h"

using namespace cachetest;

namespace {
// Drives one cache object through its transaction calls and checks both the results and the record
// area behind them. The fixture runs its tests once with a public and once with a private cache,
// and opens a transaction before each test. Tests that look at the records directly first call
// open(), because a private cache keeps them in a protected block, and then walk the area with
// keysOf or check it with cacheValidateArea. One test outside the fixture looks at the protected
// block itself once the transaction has ended.
const uint8_t kSerial[16] = {'M', 'E', 'M', 'O', 'R', 'Y', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kMarker[16] = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The keys of an area in order.
std::vector<std::string> keysOf(const KvCache& cache) {
  // The walk steps from record to record by r.size and stops at the first one that does not parse.
  // A damaged area therefore yields a shorter list, which the callers' comparisons then catch. A
  // private cache must be open before this runs.
  std::vector<std::string> keys;
  for (int32_t offset = 0; offset < cache.length;) {
    CacheRecordView r{};
    if (!cacheRecordAt(cache.data, cache.length, offset, &r)) break;
    keys.emplace_back(r.key);
    offset += r.size;
  }
  return keys;
}

// The parameter goes straight to kvCacheInit: 1 makes a public cache, 0 a private one. SetUp
// leaves the transaction open, so a test body can call Get, Set and Clear at once.
class MemoryCache : public ::testing::TestWithParam<int> {
 protected:
  KvCache cache{};
  void SetUp() override {
    ASSERT_EQ(kvCacheInit(&cache, GetParam(), kSerial), RC_OK);
    const int32_t rc = kvCacheBeginTransaction(&cache, kMarker);
    ASSERT_TRUE(rc == RC_OK || rc == RC_IO) << rc;  // no file: RC_IO, still in the transaction
    ASSERT_EQ(cache.inTransaction, 1);
  }
  void TearDown() override {
    kvCacheFree(&cache);
    unlink(cachePath("MEMORY.cache").c_str());
  }
  void open() {
    // Does nothing for a public cache, for a private one that has no block yet, or when the
    // records are already open. Tests call it again after cache operations, since they do not
    // count on the area still being open.
    if (!cache.pub && cache.protectedBlock != nullptr && cache.data == nullptr) pbOpen(cache.protectedBlock, &cache.data);
  }
};

TEST_P(MemoryCache, GetEdgeCases) {
  const Bytes info(32, 0x5A);
  ASSERT_EQ(kvCacheSet(&cache, "fs_6666_info", info.data(), 32), RC_OK);
  // The buffer is smaller than the 32-byte value, so Get must refuse and report the needed size
  // through length.
  uint8_t small[14] = {};
  uint8_t* out = small;
  int32_t length = 14;
  EXPECT_EQ(kvCacheGet(&cache, "fs_6666_info", &out, &length), RC_BAD_LENGTH);
  EXPECT_EQ(length, 32);
  EXPECT_EQ(small[0], 0);  // nothing copied
  length = 0;
  // With a null out pointer, Get only reports the size, even though length comes in as 0. The key
  // is spelt in the other case to show that look-up ignores it.
  EXPECT_EQ(kvCacheGet(&cache, "FS_6666_INFO", nullptr, &length), RC_OK);
  EXPECT_EQ(length, 32);
  // A null buffer behind a valid out pointer asks Get to allocate one, which the caller releases
  // with toolFree.
  out = nullptr;
  EXPECT_EQ(kvCacheGet(&cache, "fs_6666_info", &out, &length), RC_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out, out + length), info);
  toolFree(out);
  // A 0-length value comes back as no buffer.
  ASSERT_EQ(kvCacheSet(&cache, "empty", nullptr, 0), RC_OK);
  out = nullptr;
  // Starts at 99 so that a Get that succeeds without setting the length is noticed.
  length = 99;
  EXPECT_EQ(kvCacheGet(&cache, "empty", &out, &length), RC_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(kvCacheGet(&cache, "missing", nullptr, &length), RC_NOT_FOUND);
  EXPECT_EQ(kvCacheGet(&cache, nullptr, nullptr, &length), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvCacheGet(&cache, "empty", nullptr, nullptr), RC_BAD_ARGUMENT);
  // Null data is accepted with length 0, as for "empty" above, but not with a positive length.
  EXPECT_EQ(kvCacheSet(&cache, "x", nullptr, 3), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvCacheSet(&cache, "x", info.data(), -1), RC_BAD_ARGUMENT);
}

TEST_P(MemoryCache, SortedDescendingAndReplaced) {
  const uint8_t a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(kvCacheSet(&cache, "cfgBlock", a, 3), RC_OK);
  ASSERT_EQ(kvCacheSet(&cache, "fw", a, 8), RC_OK);
  ASSERT_EQ(kvCacheSet(&cache, "fs_6666_info", a, 2), RC_OK);
  ASSERT_EQ(kvCacheSet(&cache, "fs__info", a, 1), RC_OK);
  open();
  // Descending by byte: "w" is above "s", "_" (0x5F) is above "6" (0x36), and "f" is above "c".
  // The order of the Set calls plays no part.
  EXPECT_EQ(keysOf(cache), (std::vector<std::string>{"fw", "fs__info", "fs_6666_info", "cfgBlock"}));
  // Same length: in place, under the first spelling.
  const uint8_t b[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  const int32_t before = cache.length;
  ASSERT_EQ(kvCacheSet(&cache, "FW", b, 8), RC_OK);
  open();
  EXPECT_EQ(cache.length, before);
  EXPECT_EQ(keysOf(cache).front(), "fw");
  uint8_t got[8] = {};
  uint8_t* out = got;
  int32_t length = 8;
  ASSERT_EQ(kvCacheGet(&cache, "fw", &out, &length), RC_OK);
  EXPECT_EQ(got[7], 2);
  // Another length: the record moves to its place anew, spelt as now given.
  ASSERT_EQ(kvCacheSet(&cache, "FS_6666_INFO", b, 5), RC_OK);
  open();
  EXPECT_EQ(keysOf(cache), (std::vector<std::string>{"fw", "fs__info", "FS_6666_INFO", "cfgBlock"}));
  ASSERT_EQ(kvCacheClear(&cache, "Fs__Info"), RC_OK);
  ASSERT_EQ(kvCacheClear(&cache, "absent"), RC_OK);
  open();
  EXPECT_EQ(keysOf(cache), (std::vector<std::string>{"fw", "FS_6666_INFO", "cfgBlock"}));
  EXPECT_TRUE(cacheValidateArea(cache.data, cache.length, nullptr));
  EXPECT_EQ(cache.dirty, 1);
}

TEST_P(MemoryCache, TransactionRules) {
  EXPECT_EQ(kvCacheBeginTransaction(&cache, kMarker), RC_BAD_STATE);
  ASSERT_EQ(kvCacheSet(&cache, "k", "v", 1), RC_OK);
  EXPECT_EQ(kvCacheEndTransaction(&cache, kMarker), RC_OK);
  int32_t length = 0;
  EXPECT_EQ(kvCacheGet(&cache, "k", nullptr, &length), RC_BAD_STATE);
  EXPECT_EQ(kvCacheSet(&cache, "k", "v", 1), RC_BAD_STATE);
  EXPECT_EQ(kvCacheClear(&cache, "k"), RC_BAD_STATE);
  EXPECT_EQ(kvCacheUpdate(&cache), RC_BAD_STATE);
  EXPECT_EQ(kvCacheFlushPersistentData(&cache, kMarker), RC_BAD_STATE);
  EXPECT_EQ(kvCacheEndTransaction(&cache, kMarker), RC_BAD_STATE);
  EXPECT_EQ(kvCacheBeginTransaction(nullptr, kMarker), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvCacheBeginTransaction(&cache, nullptr), RC_BAD_ARGUMENT);
  // Both refused calls must leave the live cache alone, because the steps below still expect to
  // find "k" in it.
  EXPECT_EQ(kvCacheInit(nullptr, 1, kSerial), RC_BAD_ARGUMENT);
  EXPECT_EQ(kvCacheInit(&cache, 1, nullptr), RC_BAD_ARGUMENT);
  // The same marker keeps the records; another drops them.
  const int32_t rc = kvCacheBeginTransaction(&cache, kMarker);
  EXPECT_TRUE(rc == RC_OK || rc == RC_IO);
  EXPECT_EQ(kvCacheGet(&cache, "k", nullptr, &length), RC_OK);
  // The transaction has to end first, since a second begin inside an open one gives RC_BAD_STATE.
  kvCacheEndTransaction(&cache, kMarker);
  uint8_t other[16] = {0x20};
  kvCacheBeginTransaction(&cache, other);
  EXPECT_EQ(kvCacheGet(&cache, "k", nullptr, &length), RC_NOT_FOUND);
}

TEST(PrivateCache, RecordsStayProtectedBetweenTransactions) {
  KvCache cache{};
  ASSERT_EQ(kvCacheInit(&cache, 0, kSerial), RC_OK);
  // Must be RC_OK outright, without the RC_IO that the fixture tolerates for a missing file.
  ASSERT_EQ(kvCacheBeginTransaction(&cache, kMarker), RC_OK);
  const char secret[] = "private-value-0123456789";
  // sizeof counts the closing NUL, so 25 bytes are stored, and EXPECT_STREQ can later treat the
  // copy as a string.
  ASSERT_EQ(kvCacheSet(&cache, "fs_6666_0001_data", secret, sizeof secret), RC_OK);
  ASSERT_NE(cache.protectedBlock, nullptr);
  ASSERT_EQ(kvCacheEndTransaction(&cache, kMarker), RC_OK);
  EXPECT_EQ(cache.data, nullptr);
  const uint8_t* raw = pbData(cache.protectedBlock);
  // Searches the block's full capacity, not just the used part. The explicit length keeps zero
  // bytes from cutting the search short.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), cache.protectedBlock->capacity).find("private-value"),
            std::string::npos);
  kvCacheBeginTransaction(&cache, kMarker);
  char out[64] = {};
  uint8_t* p = reinterpret_cast<uint8_t*>(out);
  int32_t length = sizeof out;
  ASSERT_EQ(kvCacheGet(&cache, "fs_6666_0001_data", &p, &length), RC_OK);
  EXPECT_STREQ(out, secret);
  kvCacheFree(&cache);
  EXPECT_EQ(cache.protectedBlock, nullptr);
}

// Random Set/Clear/Get against a map keyed case-insensitively; the area stays valid after each step.
TEST_P(MemoryCache, ModelAgainstAMap) {
  // A fixed seed for each cache kind makes a failing step repeatable.
  std::mt19937 rng(1234 + GetParam());
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  // The eight characters fold to six ("a" and "b" come in both cases), so short keys often meet
  // again under another spelling, which exercises replacing and clearing.
  const char* alphabet = "aAbB_z09";
  std::map<std::string, Bytes> model;
  for (int step = 0; step < 3000; ++step) {
    std::string key;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) key += alphabet[rng() % 8];
    const int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      // Lengths run from 0 to 39, so empty values occur too. For those, Get hands back a null
      // buffer, and the comparison below sees an empty range.
      Bytes value(rng() % 40);
      for (auto& b : value) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(kvCacheSet(&cache, key.c_str(), value.data(), static_cast<int32_t>(value.size())), RC_OK);
      model[lower(key)] = value;
    } else if (op == 1) {
      ASSERT_EQ(kvCacheClear(&cache, key.c_str()), RC_OK);
      model.erase(lower(key));
    } else {
      uint8_t* out = nullptr;
      int32_t length = 0;
      const int32_t rc = kvCacheGet(&cache, key.c_str(), &out, &length);
      auto it = model.find(lower(key));
      if (it == model.end()) {
        ASSERT_EQ(rc, RC_NOT_FOUND) << key;
      } else {
        ASSERT_EQ(rc, RC_OK) << key;
        ASSERT_EQ(Bytes(out, out + length), it->second) << key;
      }
      toolFree(out);
    }
    open();
    ASSERT_TRUE(cacheValidateArea(cache.data, cache.length, nullptr)) << "step " << step;
  }
  open();
  // Equal counts show that no cleared key lingers and that no key is held twice under different
  // spellings.
  EXPECT_EQ(keysOf(cache).size(), model.size());
}

INSTANTIATE_TEST_SUITE_P(Both, MemoryCache, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param ? "Public" : "Private"; });
}  // namespace
