/*
 * Checks the string-keyed hash table, which takes its size from a list of primes indexed by the
 * table's power. Lookups and removals work on an empty table without memory, and the first put
 * allocates it. Later puts and removals resize the table to keep its load between a quarter and
 * three quarters. Single cases fix the exact limits, and a long random run compares the table with
 * a std::map after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tool/tool.h"

namespace {
// Starts in the empty state (no items, power 0) and frees the items even when an ASSERT leaves the
// test early.
struct Table {
  ToolHashTable t = {nullptr, 0, 0};
  ~Table() { htFree(&t); }
  int size() const { return htPrimes[t.power]; }
};

void* val(intptr_t v) { return reinterpret_cast<void*>(v); }

// Walks the items in use and returns the position in the array, or -1. A position is meaningful
// only until the next resize, which moves the items.
int itemIndexOf(const ToolHashTable& t, const char* key) {
  for (ToolHashItem* it = htNext(&t, nullptr); it; it = htNext(&t, it))
    if (std::string(it->key) == key) return static_cast<int>(it - t.items);
  return -1;
}
}  // namespace

TEST(HashTable, PrimeSizes) {
  const int32_t expected[23] = {0,       53,       97,       193,      389,      769,      1543,    3079,
                                6151,    12289,    24593,    49157,    98317,    196613,   393241,  786433,
                                1572869, 3145739,  6291469,  12582917, 25165843, 50331653, 100663319};
  for (int i = 0; i < 23; ++i) EXPECT_EQ(htPrimes[i], expected[i]) << i;
}

TEST(HashTable, SizeZeroTableFindsNothingAndPutGrowsFirst) {
  Table t;
  EXPECT_EQ(htGet(&t.t, "a"), nullptr);
  // Removing from a table without items must neither crash nor allocate.
  htRemove(&t.t, "a");
  EXPECT_EQ(htNext(&t.t, nullptr), nullptr);
  EXPECT_EQ(t.t.items, nullptr);
  EXPECT_EQ(htPut(&t.t, "a", val(1)), RC_OK);
  // The growth check comes before the insertion, so the first put moves from power 0 to power 1,
  // which is 53 items.
  EXPECT_EQ(t.size(), 53);
  EXPECT_EQ(t.t.count, 1);
  EXPECT_EQ(htGet(&t.t, "a"), val(1));
  htFree(&t.t);
  EXPECT_EQ(t.t.items, nullptr);
  EXPECT_EQ(t.t.power, 0);
  EXPECT_EQ(t.t.count, 0);
  EXPECT_EQ(htGet(&t.t, "a"), nullptr);
}

TEST(HashTable, ExistingKeyKeepsFirstValueAndRemovedKeyReusesItsItem) {
  Table t;
  ASSERT_EQ(htPut(&t.t, "PkcsHandle_00260001", val(1)), RC_OK);
  ASSERT_EQ(htPut(&t.t, "other", val(3)), RC_OK);
  EXPECT_EQ(htPut(&t.t, "PkcsHandle_00260001", val(2)), RC_EXISTS);
  EXPECT_EQ(htGet(&t.t, "PkcsHandle_00260001"), val(1));
  int index = itemIndexOf(t.t, "PkcsHandle_00260001");
  ASSERT_GE(index, 0);
  htRemove(&t.t, "PkcsHandle_00260001");
  EXPECT_EQ(htGet(&t.t, "PkcsHandle_00260001"), nullptr);
  // The item is marked deleted rather than free, so that a search for another key that once passed
  // over it does not stop there. Its key is gone, but the place can be used again.
  EXPECT_EQ(t.t.items[index].state, HST_DELETED);
  EXPECT_EQ(t.t.items[index].key, nullptr);
  EXPECT_EQ(t.t.count, 1);
  EXPECT_EQ(htPut(&t.t, "PkcsHandle_00260001", val(4)), RC_OK);
  EXPECT_EQ(itemIndexOf(t.t, "PkcsHandle_00260001"), index);
  EXPECT_EQ(htGet(&t.t, "PkcsHandle_00260001"), val(4));
}

TEST(HashTable, KeysDifferingInCaseAreDifferent) {
  Table t;
  EXPECT_EQ(htPut(&t.t, "Key", val(1)), RC_OK);
  EXPECT_EQ(htPut(&t.t, "KEY", val(2)), RC_OK);
  EXPECT_EQ(htGet(&t.t, "key"), nullptr);
  EXPECT_EQ(htGet(&t.t, "Key"), val(1));
  EXPECT_EQ(htGet(&t.t, "KEY"), val(2));
}

TEST(HashTable, GrowsAtThreeQuartersAndShrinksBelowOneQuarter) {
  Table t;
  char key[32];
  // The limit for 53 items is 3 * 53 / 4 = 39, rounded down, so 39 keys still fit without growth.
  for (int i = 0; i < 39; ++i) {
    std::snprintf(key, sizeof key, "k%d", i);
    ASSERT_EQ(htPut(&t.t, key, val(i + 1)), RC_OK);
  }
  EXPECT_EQ(t.size(), 53);
  ASSERT_EQ(htPut(&t.t, "k39", val(40)), RC_OK);  // the 40th insertion
  EXPECT_EQ(t.size(), 97);
  EXPECT_EQ(t.t.count, 40);
  // Down to 24 items the table stays at 97; the 23rd leaves it at 53.
  for (int i = 39; i >= 24; --i) {
    std::snprintf(key, sizeof key, "k%d", i);
    htRemove(&t.t, key);
  }
  // 97 / 4 rounds down to 24, so 24 items are still enough for this size and 23 are not.
  EXPECT_EQ(t.t.count, 24);
  EXPECT_EQ(t.size(), 97);
  htRemove(&t.t, "k23");
  EXPECT_EQ(t.size(), 53);
  // Every remaining key survived both resizes.
  for (int i = 0; i < 23; ++i) {
    std::snprintf(key, sizeof key, "k%d", i);
    EXPECT_EQ(htGet(&t.t, key), val(i + 1)) << key;
  }
  // A 53-item table never shrinks.
  for (int i = 0; i < 23; ++i) {
    std::snprintf(key, sizeof key, "k%d", i);
    htRemove(&t.t, key);
  }
  EXPECT_EQ(t.t.count, 0);
  EXPECT_EQ(t.size(), 53);
  EXPECT_EQ(htNext(&t.t, nullptr), nullptr);
}

TEST(HashTable, LongKeysWithHighBytesHashWithoutOverflow) {
  Table t;
  // As a signed char 0x7f is 127 and 0xff is -1, so the hash meets long runs of both extremes.
  std::string a(200000, '\x7f');
  std::string b(200000, '\xff');
  ASSERT_EQ(htPut(&t.t, a.c_str(), val(1)), RC_OK);
  ASSERT_EQ(htPut(&t.t, b.c_str(), val(2)), RC_OK);
  EXPECT_EQ(htGet(&t.t, a.c_str()), val(1));
  EXPECT_EQ(htGet(&t.t, b.c_str()), val(2));
}

// Random puts, gets and removes checked against a shadow map, including size and count invariants.
TEST(HashTable, ModelRandomOperations) {
  // The fixed seed makes a failure repeatable, and the trace names the step and key.
  const unsigned seed = 20240611u;
  std::mt19937 rng(seed);
  Table t;
  std::map<std::string, intptr_t> model;
  int maxPower = 0;
  for (int step = 0; step < 60000; ++step) {
    // Phases make the table grow to several sizes and shrink back.
    int phase = (step / 10000) % 2;
    int keySpace = 3000;
    std::string key = "key" + std::to_string(rng() % keySpace);
    unsigned op = rng() % 10;
    // Of ten equally likely draws, even phases use 0-5 for put, 6-7 for remove and 8-9 for get.
    // Odd phases use 0-2 for put and 3-7 for remove, so the table loses keys more often.
    bool put = phase == 0 ? op < 6 : op < 3;
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " key " + key);
    if (put) {
      // Adding 1 keeps step 0 from storing a null value, which htGet could not tell from a missing
      // key.
      intptr_t v = static_cast<intptr_t>(step) + 1;
      int32_t rc = htPut(&t.t, key.c_str(), val(v));
      if (model.count(key)) {
        ASSERT_EQ(rc, RC_EXISTS);
      } else {
        ASSERT_EQ(rc, RC_OK);
        model[key] = v;
      }
    } else if (op < 8) {
      htRemove(&t.t, key.c_str());
      model.erase(key);
    } else {
      auto it = model.find(key);
      ASSERT_EQ(htGet(&t.t, key.c_str()), it == model.end() ? nullptr : val(it->second));
    }
    ASSERT_EQ(t.t.count, static_cast<int32_t>(model.size()));
    // With 97 items the count must stay between 24 and 72. The lower limit is skipped for power 1,
    // since the smallest allocated table may run empty.
    ASSERT_LE(t.t.count, (3 * t.size()) / 4);
    if (t.t.power >= 2) {
      ASSERT_GE(t.t.count, t.size() / 4);
    }
    maxPower = std::max(maxPower, t.t.power);
  }
  // A full walk sees exactly the model.
  std::map<std::string, intptr_t> walked;
  for (ToolHashItem* it = htNext(&t.t, nullptr); it; it = htNext(&t.t, it))
    walked[it->key] = reinterpret_cast<intptr_t>(it->value);
  EXPECT_EQ(walked, model) << "seed " << seed;
  // Power 6 is 1543 items, reached when more than 576 keys (three quarters of 769) are stored.
  EXPECT_GE(maxPower, 6) << "the run should have grown the table through several sizes";
}
