// String-keyed hash table with open addressing over prime sizes.
#include <cstring>

#include "tool/tool.h"

// Stores items in an array of htPrimes[power] places, so power 0 means no array. Lookup, insertion
// and removal all go through probe; htPut and htRemove then call resize when the table gets too
// full or too sparse. The table owns copies of its keys, while values stay the caller's and are
// not freed. Nothing here locks, so callers have to serialise access.
const int32_t htPrimes[23] = {0,       53,       97,       193,      389,      769,       1543,     3079,
                              6151,    12289,    24593,    49157,    98317,    196613,    393241,   786433,
                              1572869, 3145739,  6291469,  12582917, 25165843, 50331653,  100663319};

namespace {
constexpr const char* kSource = "Tool";
constexpr int32_t kPrimeCount = static_cast<int32_t>(sizeof(htPrimes) / sizeof(htPrimes[0]));

// Sum over the characters of (c x 613) XOR index, with c the signed 8-bit value; computed unsigned so
// that long keys wrap instead of overflowing.
uint32_t keyHash(const char* key) {
  if (!key) toolAssertFail(kSource, __LINE__, "key");
  uint32_t sum = 0;
  for (uint32_t i = 0; key[i] != '\0'; ++i) {
    auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    // For "ab": 97 x 613 XOR 0 = 59461 and 98 x 613 XOR 1 = 60075, in sum 119536.
    sum += (c * 613u) ^ i;
  }
  return sum;
}

int32_t tableSize(const ToolHashTable* table) { return htPrimes[table->power]; }

// The item holding the key, or (for an insertion) the place for it; null when the probe runs through
// every step without meeting an empty item, and always for a table of size 0.
ToolHashItem* probe(ToolHashItem* items, int32_t size, uint32_t hash, const char* key, bool forInsert) {
  if (size <= 0 || !items) return nullptr;
  auto usize = static_cast<uint32_t>(size);
  uint32_t index = hash % usize;
  ToolHashItem* firstDeleted = nullptr;
  for (uint32_t k = 0; k < usize; ++k) {
    ToolHashItem* item = &items[index];
    if (item->state == HST_EMPTY) {
      // A deleted place is reused only once an empty item proves that the key is not stored
      // further along.
      if (forInsert && firstDeleted) return firstDeleted;
      return item;
    }
    if (item->state == HST_USED) {
      if (static_cast<uint32_t>(item->hash) == hash && std::strcmp(item->key, key) == 0) return item;
    } else if (!firstDeleted) {
      firstDeleted = item;
    }
    // The step grows by one each round: from 50 in a table of 53 the probe visits 50, 51, 0, 3.
    // With a prime size p this reaches (p + 1) / 2 different places, so a probe can fail before
    // the table is full.
    index = static_cast<uint32_t>((static_cast<uint64_t>(index) + k + 1) % usize);
  }
  return nullptr;
}

int32_t resize(ToolHashTable* ht, int32_t newPower) {
  if (!(newPower >= 0 && newPower < kPrimeCount))
    toolAssertFail(kSource, __LINE__, "ht->power+1<(int)lengthof(htPrimes)");
  int32_t newSize = htPrimes[newPower];
  ToolHashItem* newItems = nullptr;
  if (newSize > 0) {
    size_t bytes = static_cast<size_t>(newSize) * sizeof(ToolHashItem);
    // toolAlloc takes an int, so a larger size has to be refused before the cast.
    if (bytes > 0x7FFFFFFFu) return RC_NO_MEMORY;
    newItems = static_cast<ToolHashItem*>(toolAlloc(static_cast<int>(bytes)));
    if (!newItems) return RC_NO_MEMORY;
    // Zeroed items must read as HST_EMPTY with a null key; they get no other set-up.
    std::memset(newItems, 0, bytes);
  }
  int32_t oldSize = tableSize(ht);
  int32_t moved = 0;
  for (int32_t i = 0; i < oldSize; ++i) {
    ToolHashItem* oldItem = &ht->items[i];
    if (oldItem->state != HST_USED) {
      if (oldItem->key != nullptr) toolAssertFail(kSource, __LINE__, "oldItem->key==NULL");
      continue;
    }
    uint32_t hash = keyHash(oldItem->key);
    ToolHashItem* item = probe(newItems, newSize, hash, oldItem->key, true);
    if (!item) toolAssertFail(kSource, __LINE__, "item");
    if (item->state != HST_EMPTY) toolAssertFail(kSource, __LINE__, "item->state==HST_EMPTY");
    item->state = HST_USED;
    item->hash = static_cast<int32_t>(hash);
    // The key string changes owner by pointer, so only the old array is freed below, not its keys.
    item->key = oldItem->key;
    item->value = oldItem->value;
    ++moved;
  }
  toolFree(ht->items);
  ht->items = newItems;
  ht->power = newPower;
  ht->count = moved;
  return RC_OK;
}
}  // namespace

void* htGet(const ToolHashTable* table, const char* key) {
  uint32_t hash = keyHash(key);
  ToolHashItem* item = probe(table->items, tableSize(table), hash, key, false);
  // A stored null value looks the same as a missing key.
  return (item && item->state == HST_USED) ? item->value : nullptr;
}

int32_t htPut(ToolHashTable* table, const char* key, void* value) {
  uint32_t hash = keyHash(key);
  ToolHashItem* item = probe(table->items, tableSize(table), hash, key, true);
  // Either the table has no array yet, in which case the first insertion grows it from 0 to 53
  // places, or the probe ran out of steps.
  if (!item) {
    if (table->power + 1 >= kPrimeCount) return RC_NO_MEMORY;
    int32_t rc = resize(table, table->power + 1);
    if (rc != RC_OK) return rc;
    item = probe(table->items, tableSize(table), hash, key, true);
    if (!item) return RC_NO_MEMORY;
  }
  if (item->state == HST_USED) return RC_EXISTS;
  size_t keyLen = std::strlen(key) + 1;
  if (keyLen > 0x7FFFFFFFu) return RC_NO_MEMORY;
  char* copy = static_cast<char*>(toolAlloc(static_cast<int>(keyLen)));
  if (!copy) return RC_NO_MEMORY;
  std::memcpy(copy, key, keyLen);
  // The item is filled only after the key copy exists, so a failed allocation leaves no half-made
  // entry.
  item->state = HST_USED;
  item->hash = static_cast<int32_t>(hash);
  item->key = copy;
  item->value = value;
  table->count += 1;
  // With 53 places the limit is 159 / 4 = 39, so the 40th entry grows the table to 97.
  int32_t size = tableSize(table);
  // The value is stored; a table that cannot grow any further (or whose growth finds no memory) keeps
  // working at its present size.
  if (table->count > (3 * size) / 4 && table->power + 1 < kPrimeCount) (void)resize(table, table->power + 1);
  return RC_OK;
}

void htRemove(ToolHashTable* table, const char* key) {
  uint32_t hash = keyHash(key);
  ToolHashItem* item = probe(table->items, tableSize(table), hash, key, false);
  if (!item || item->state != HST_USED) return;
  toolFree(item->key);
  item->key = nullptr;
  item->value = nullptr;
  // Marking it HST_EMPTY instead would end later probes here and hide keys stored beyond it.
  item->state = HST_DELETED;
  table->count -= 1;
  // Shrinks one step below a quarter full: 97 places drop to 53 once fewer than 24 entries remain.
  // If memory runs out, the larger array stays in use.
  if (table->power >= 2 && table->count < tableSize(table) / 4) (void)resize(table, table->power - 1);
}

// Null starts the walk. A resize frees the array, so an item must not be carried across htPut or
// htRemove.
ToolHashItem* htNext(const ToolHashTable* table, const ToolHashItem* item) {
  int32_t size = tableSize(table);
  if (size <= 0 || !table->items) return nullptr;
  int32_t i = item ? static_cast<int32_t>(item - table->items) + 1 : 0;
  if (i < 0) return nullptr;
  for (; i < size; ++i)
    if (table->items[i].state == HST_USED) return &table->items[i];
  return nullptr;
}

void htFree(ToolHashTable* table) {
  int32_t size = tableSize(table);
  // Places not in use have a null key, which toolFree ignores.
  for (int32_t i = 0; i < size && table->items; ++i) toolFree(table->items[i].key);
  toolFree(table->items);
  table->items = nullptr;
  table->power = 0;
  table->count = 0;
}
