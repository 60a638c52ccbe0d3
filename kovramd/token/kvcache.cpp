// Token caches: transactions, records, key index, the public cache's file and its logging.
#include "token/kvcache.h"

#include <cstring>
#include <mutex>

#include "crypto/crypto.h"
#include "property/property.h"
#include "token/cache_persistent.h"
#include "token/cache_records.h"
#include "tool/log.h"
#include "tool/protmem.h"

namespace {
// Keeps token data as keyed records in one contiguous area and, for a public cache, mirrors that
// area in a file sealed with an HMAC. Records can be read or changed only inside a transaction:
// begin compares the file's MAC with the area's and reloads on a difference, get, set and clear
// work in memory, and flush or end writes a dirty area back. A change either overwrites a value in
// place or builds a new area in cacheSplice; the kept MAC and the key index describe the old bytes
// and are dropped with it.
#define CACHE_MODULE "Cache"

// The one byte in front of the record area in the MAC input, the same for every writer and reader.
constexpr uint8_t kCacheMacPrefix = 0x01;
// The public file is looked at again at the start of a transaction only after this many milliseconds.
constexpr int64_t kCacheCheckIntervalMs = 50;

// ---- the process-wide list of MACs whose contents were logged ----
constexpr int kLoggedMacCapacity = 50;
// Guards the two variables below, which the caches of the process share. The first g_loggedCount
// rows are in use, oldest first.
std::mutex g_loggedLock;
uint8_t g_loggedMacs[kLoggedMacCapacity][20];
int g_loggedCount = 0;

bool cacheMacLogged(const uint8_t mac[20]) {
  std::lock_guard<std::mutex> guard(g_loggedLock);
  for (int i = 0; i < g_loggedCount; ++i) {
    if (memcmp(g_loggedMacs[i], mac, 20) == 0) return true;
  }
  return false;
}

void cacheMacRemember(const uint8_t mac[20]) {
  std::lock_guard<std::mutex> guard(g_loggedLock);
  // With 50 rows held, rows 1 to 49 move down over row 0, so the oldest MAC is forgotten. The
  // count must drop to 49 before the copy below, or that would land past the array.
  if (g_loggedCount == kLoggedMacCapacity) {
    memmove(g_loggedMacs[0], g_loggedMacs[1], sizeof g_loggedMacs - sizeof g_loggedMacs[0]);
    --g_loggedCount;
  }
  memcpy(g_loggedMacs[g_loggedCount++], mac, 20);
}

// ---- logging of loaded records ----
bool cacheKeyMatches(const CacheRecordView& record, const char* prefix, const char* suffix, int32_t size) {
  // keyLen counts the terminating zero; the comparison must not.
  const int32_t keyLength = record.keyLen - 1;
  const auto prefixLength = static_cast<int32_t>(strlen(prefix));
  const auto suffixLength = static_cast<int32_t>(strlen(suffix));
  // Prefix and suffix may not overlap: "fs_dir" starts with "fs_" and ends with "_dir", but its 6
  // characters are fewer than the 7 needed.
  if (keyLength < prefixLength + suffixLength) return false;
  if (toolMemicmp(record.key, prefix, prefixLength) != 0) return false;
  if (toolMemicmp(record.key + keyLength - suffixLength, suffix, suffixLength) != 0) return false;
  // Size 0 accepts any value length. A nonzero size must match exactly, which lets cacheLogRecord
  // read fixed offsets without length checks of its own.
  return size == 0 || record.dataLen == size;
}

// Low byte first: the bytes 34 12 give 0x1234.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }

// Chooses a layout by key pattern and exact value size. A record that fits none, such as an
// "_info" value of unexpected length, reaches the last branch and is dumped as raw bytes.
void cacheLogRecord(void* h, const CacheRecordView& record) {
  const uint8_t* v = record.value;
  if (cacheKeyMatches(record, "fs_", "_dir", 0)) {
    logString(h, "dir", record.key);
    logBufferTyped(h, "dir", LOG_BUF_WORDS, v, record.dataLen);
  } else if (cacheKeyMatches(record, "fs_", "_info", 32)) {
    logString(h, "file", record.key);
    logNumberHex(h, "info->id", le16(v));
    logNumber(h, "info->size", le16(v + 2));
    logNumber(h, "info->type", v[4]);
    logHexBuffer(h, "info->ac", v + 6, 10);
    logNumber(h, "info->retry", v[16]);
    logNumber(h, "info->retryMax", v[17]);
    logNumber(h, "info->unlock", v[18]);
    logNumber(h, "info->unlockMax", v[19]);
  } else if (cacheKeyMatches(record, "obj_", "_rsa_info", 272)) {
    logString(h, "rsa", record.key);
    logNumber(h, "info->bits", static_cast<uint32_t>(cacheLoadI32(v)));
    logNumber(h, "info->pkcs1", v[4]);
    logNumber(h, "info->noRaw", v[5]);
    logNumber(h, "info->noDecrypt", v[6]);
    logNumberHex(h, "info->E", static_cast<uint32_t>(cacheLoadI32(v + 12)));
    logHexBuffer(h, "info->N", v + 16, 256);
  } else if (cacheKeyMatches(record, "obj_", "_info", 14)) {
    logString(h, "object", record.key);
    logNumberHex(h, "info->id", v[0]);
    logNumber(h, "info->type", v[1]);
    logNumber(h, "info->retry", v[2]);
    logNumber(h, "info->retryMax", v[3]);
    logHexBuffer(h, "info->ac", v + 4, 10);
  } else {
    logString(h, "cached", record.key);
    logHexBuffer(h, "cached", v, record.dataLen);
  }
}

// Only a public cache is ever loaded, so every value here is one that anyone may read off the card.
void cacheLogContents(void* h, KvCache* cache) {
  uint8_t mac[20];
  // An area already logged in this process is skipped. Marker and serial number form the MAC key,
  // so the same records under another marker are logged again.
  if (cacheComputeMac(cache, mac) != RC_OK || cacheMacLogged(mac)) return;
  cacheMacRemember(mac);
  for (int32_t offset = 0; offset < cache->length;) {
    CacheRecordView record{};
    if (!cacheRecordAt(cache->data, cache->length, offset, &record)) break;
    cacheLogRecord(h, record);
    offset += record.size;
  }
}

// ---- the record area ----

// The area readable: a private cache's view is opened on first use.
int32_t cacheOpenArea(KvCache* cache) {
  if (cache->pub || cache->protectedBlock == nullptr || cache->data != nullptr) return RC_OK;
  return pbOpen(cache->protectedBlock, &cache->data);
}

void cacheIndexClear(KvCache* cache) { htFree(&cache->keyIndex); }

// A new area of `newLength` bytes made of [0, offset) of the old one, a gap of `gap` bytes, then the old
// bytes from offset + removed on. The gap's place goes to *hole. On failure the cache is unchanged.
int32_t cacheSplice(KvCache* cache, int32_t offset, int32_t removed, int32_t gap, uint8_t** hole) {
  // Serves both insertion (removed 0) and removal (gap 0). With length 100 and offset 40, removing
  // 20 leaves 80 bytes, the tail of 40 moving from 60 to 40; a gap of 30 gives 130 bytes, the tail
  // of 60 moving from 40 to 70.
  int32_t rc = cacheOpenArea(cache);
  if (rc != RC_OK) return rc;
  // Summed in 64 bits so that a large gap cannot overflow before the range test.
  const int64_t newLength64 = static_cast<int64_t>(cache->length) - removed + gap;
  if (newLength64 < 0 || newLength64 > INT32_MAX - 1) return RC_NO_MEMORY;
  const auto newLength = static_cast<int32_t>(newLength64);
  uint8_t* block = nullptr;
  ProtectedBuffer* protectedBlock = nullptr;
  if (cache->pub) {
    // A public area is never null once made: a null area means "load the file first".
    block = static_cast<uint8_t*>(toolAlloc(newLength > 0 ? newLength : 1));
    if (block == nullptr) return RC_NO_MEMORY;
  } else if (newLength > 0) {
    // Reached only for a nonempty private area. One that shrinks to length 0 ends with neither
    // block nor view.
    if (pbCreate(newLength, &protectedBlock) != RC_OK) return RC_NO_MEMORY;
    if (pbOpen(protectedBlock, &block) != RC_OK) {
      pbFree(protectedBlock);
      return RC_NO_MEMORY;
    }
  }
  // Nothing from here on returns an error, and the old area is freed only after both parts are
  // copied.
  const int32_t tail = cache->length - offset - removed;
  if (offset > 0) memcpy(block, cache->data, static_cast<size_t>(offset));
  if (tail > 0) memcpy(block + offset + gap, cache->data + offset + removed, static_cast<size_t>(tail));
  if (cache->pub) {
    toolFree(cache->data);
  } else {
    pbFree(cache->protectedBlock);
    cache->protectedBlock = protectedBlock;
  }
  // Record views and value pointers into the old area are invalid from here on; callers must parse
  // again.
  cache->data = block;
  cache->length = newLength;
  if (hole != nullptr) *hole = block == nullptr ? nullptr : block + offset;
  return RC_OK;
}

// Makes room for one record and writes its header and key. The value bytes are left for the caller
// to fill through *value, and the caller must then call cacheChanged. The offset has to be the one
// cacheFindInArea gave for this key.
int32_t cacheInsertRecord(KvCache* cache, int32_t offset, const char* key, int32_t dataLength, uint8_t** value) {
  const size_t keyLength = strlen(key) + 1;
  // Tested in 64 bits before the narrowing casts. The key limit includes the terminating zero, so
  // a key has at most 65535 characters.
  if (keyLength > 0x10000 || dataLength < 0 ||
      static_cast<int64_t>(CACHE_RECORD_HEADER) + static_cast<int64_t>(keyLength) + dataLength > INT32_MAX / 2)
    return RC_NO_MEMORY;
  const auto size = static_cast<int32_t>(CACHE_RECORD_HEADER + keyLength + static_cast<size_t>(dataLength));
  uint8_t* hole = nullptr;
  const int32_t rc = cacheSplice(cache, offset, 0, size, &hole);
  if (rc != RC_OK) return rc;
  cacheStoreI32(hole, static_cast<int32_t>(keyLength));
  cacheStoreI32(hole + 4, dataLength);
  memcpy(hole + CACHE_RECORD_HEADER, key, keyLength);
  *value = hole + CACHE_RECORD_HEADER + keyLength;
  return RC_OK;
}

// Leaves the kept MAC and the index as they were; the caller must drop both.
int32_t cacheRemoveRecord(KvCache* cache, int32_t offset) {
  CacheRecordView record{};
  if (!cacheRecordAt(cache->data, cache->length, offset, &record)) return RC_GENERAL;
  return cacheSplice(cache, offset, record.size, 0, nullptr);
}

// The index holds offset + 1, because a null from htGet means no entry; offset 0 is stored as 1. A
// hit is only a hint: the record is parsed and its key compared, and an entry that does not fit
// sends cacheFindRecord to its scan.
bool cacheIndexLookup(KvCache* cache, const char* key, int32_t* offset) {
  const auto value = reinterpret_cast<uintptr_t>(htGet(&cache->keyIndex, key));
  if (value == 0 || value > static_cast<uintptr_t>(cache->length)) return false;
  CacheRecordView record{};
  const auto at = static_cast<int32_t>(value - 1);
  if (!cacheRecordAt(cache->data, cache->length, at, &record) || cacheKeyCompare(record.key, key) != 0) return false;
  *offset = at;
  return true;
}

void cacheIndexAdd(KvCache* cache, const char* key, int32_t offset) {
  (void)htPut(&cache->keyIndex, key, reinterpret_cast<void*>(static_cast<uintptr_t>(offset) + 1));
}

// The offset of a key's record, or -1; *insertAt receives where it belongs.
int32_t cacheFindRecord(KvCache* cache, const char* key, int32_t* insertAt, bool remember) {
  int32_t offset = -1;
  // An index hit does not set *insertAt, so a caller that needs a place to insert must scan.
  if (cacheIndexLookup(cache, key, &offset)) return offset;
  offset = cacheFindInArea(cache->data, cache->length, key, insertAt);
  if (offset >= 0 && remember) cacheIndexAdd(cache, key, offset);
  return offset;
}

// Must follow a change of the area's bytes: the MAC covers them, and the offsets in the index may
// have moved.
void cacheChanged(KvCache* cache) {
  cache->macValid = 0;
  cache->dirty = 1;
  cacheIndexClear(cache);
}

int32_t refuse(const KvCache* cache, const void* argument) {
  if (cache == nullptr || argument == nullptr) return RC_BAD_ARGUMENT;
  if (!cache->inTransaction) return RC_BAD_STATE;
  return RC_OK;
}

// A public cache without an area takes its file first; a private one opens its view.
int32_t cacheReady(KvCache* cache) {
  // A load without a usable file also returns RC_OK. The area then stays null with length 0, which
  // reads as empty, and the next access asks for a load again.
  if (cache->pub && cache->data == nullptr) {
    const int32_t rc = readPersistentCache(cache, nullptr);
    if (rc != RC_OK) return rc;
  }
  return cacheOpenArea(cache);
}

void storeMarker(KvCache* cache, const uint8_t* marker) {
  // The marker is half of the MAC key, so a new one outdates the kept MAC even when no record
  // changed.
  if (memcmp(cache->marker, marker, 16) != 0) cache->macValid = 0;
  memcpy(cache->marker, marker, 16);
}

// Writes the area and its MAC under the stored marker.
int32_t cacheWriteFile(void* h, KvCache* cache) {
  HANDLE file = cachePersistentOpen(cache->sn, true);
  if (file == nullptr) return RC_IO;
  uint8_t mac[20];
  int32_t rc = cacheOpenArea(cache);
  if (rc == RC_OK) rc = cacheComputeMac(cache, mac);
  if (rc == RC_OK) rc = cachePersistentWriteMac(file, mac);
  if (rc == RC_OK) rc = cachePersistentWriteData(file, cache->data, cache->length);
  cachePersistentClose(file);
  if (rc != RC_OK) {
    // A half-written file must not verify: take it away.
    cachePersistentClear(cache->sn);
    return rc;
  }
  // File and area now agree, so the next check at the start of a transaction may wait a full
  // interval.
  cache->lastSync = toolTickMs();
  logNumber(h, "written", static_cast<uint32_t>(cache->length));
  return RC_OK;
}
}  // namespace

// HMAC-SHA1 over the prefix byte and the area, under a 32-byte key made of marker and serial
// number. An empty area still has a MAC, over the prefix byte alone. A private cache needs its
// view open first, which cacheWriteFile sees to with cacheOpenArea.
int32_t cacheComputeMac(KvCache* cache, uint8_t mac[20]) {
  if (cache == nullptr || mac == nullptr) return RC_BAD_ARGUMENT;
  if (!cache->macValid) {
    uint8_t key[32];
    memcpy(key, cache->marker, 16);
    memcpy(key + 16, cache->sn, 16);
    KvCryptoCtx ctx{};
    int32_t outLength = 20;
    int32_t rc = kvCryptoHmacInit(&ctx, kvCryptoAlgSHA1, key, sizeof key);
    if (rc == RC_OK) rc = kvCryptoHmacUpdate(&ctx, &kCacheMacPrefix, 1);
    if (rc == RC_OK && cache->length > 0) rc = kvCryptoHmacUpdate(&ctx, cache->data, cache->length);
    if (rc == RC_OK) rc = kvCryptoHmacResult(&ctx, cache->mac, &outLength);
    kvCryptoFree(&ctx);
    // Wiped before the error return, so that the key leaves the stack on failure too.
    kvZeroMemory(key, sizeof key);
    if (rc != RC_OK) return rc;
    cache->macValid = 1;
  }
  memcpy(mac, cache->mac, 20);
  return RC_OK;
}

void cacheForgetLoggedMacs() {
  std::lock_guard<std::mutex> guard(g_loggedLock);
  g_loggedCount = 0;
}

// Releases the area and what was derived from it. The marker, serial number, dirty and
// inTransaction keep their values, so a cache can be emptied in the middle of a transaction.
int32_t kvCacheFree(KvCache* cache) {
  if (cache == nullptr) return RC_BAD_ARGUMENT;
  if (cache->pub) {
    toolFree(cache->data);
  } else if (cache->protectedBlock != nullptr) {
    // data is only a view into this block and is not freed by itself.
    pbFree(cache->protectedBlock);
  }
  cache->protectedBlock = nullptr;
  cache->data = nullptr;
  cache->length = 0;
  cache->macValid = 0;
  cacheIndexClear(cache);
  return RC_OK;
}

int32_t kvCacheInit(KvCache* cache, int32_t pub, const uint8_t* sn) {
  if (cache == nullptr || sn == nullptr) return RC_BAD_ARGUMENT;
  // Must come before the memset, which would lose the pointers. It reads the structure, so the
  // caller has to pass one that is zeroed or was initialised earlier.
  kvCacheFree(cache);
  memset(cache, 0, sizeof *cache);
  memcpy(cache->sn, sn, 16);
  cache->pub = pub ? 1 : 0;
  int value = 1;
  // An unreadable property counts as 1, so the file is used unless the property is 0.
  if (kvPropGetInt(pub ? "EnablePubCache" : "EnablePrvCache", &value) != RC_OK) value = 1;
  cache->enabled = value != 0 ? 1 : 0;
  return RC_OK;
}

int32_t kvCacheBeginTransaction(KvCache* cache, const uint8_t* marker) {
  void* h = logEnterFunction(CACHE_MODULE, "kvCacheBeginTransaction", LOG_CAT_CACHE);
  if (cache != nullptr) logNumber(h, "pub", static_cast<uint32_t>(cache->pub));
  logEnterFunctionExecute(h);
  if (cache == nullptr || marker == nullptr) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  if (cache->inTransaction) return logLeaveFunction(h, RC_BAD_STATE);
  cache->inTransaction = 1;
  // Compared before storeMarker overwrites the old marker. Once the records are dropped, a public
  // cache has no area, and the condition below then looks at the file whatever lastSync says.
  if ((cache->data != nullptr || cache->length > 0 || cache->protectedBlock != nullptr) &&
      memcmp(marker, cache->marker, 16) != 0)
    kvCacheFree(cache);
  storeMarker(cache, marker);
  int32_t rc = RC_OK;
  const int64_t now = toolTickMs();
  // With an area in memory and a last look at 1000 ms, a start at 1049 skips the file and one at
  // 1050 checks it.
  if (cache->pub &&
      (cache->data == nullptr || cache->lastSync == 0 || now - cache->lastSync >= kCacheCheckIntervalMs)) {
    cache->lastSync = now;
    HANDLE file = cachePersistentOpen(cache->sn, false);
    if (file == nullptr) {
      rc = RC_IO;
    } else {
      uint8_t fileMac[20];
      uint8_t ownMac[20];
      rc = cachePersistentReadMac(file, fileMac);
      if (rc == RC_OK) rc = cacheComputeMac(cache, ownMac);
      // Equal MACs mean the same records under the same marker and serial number, so the area is
      // kept. A cache without an area compares as an empty one; if the file is empty too, loading
      // is left to cacheReady.
      if (rc == RC_OK && memcmp(fileMac, ownMac, 20) != 0) rc = readPersistentCache(cache, file);
      cachePersistentClose(file);
    }
  }
  return logLeaveFunction(h, rc);
}

// Replaces the area with the file's contents. The marker must be stored beforehand, since a file
// sealed under another one counts as a mismatch. A missing or rejected file still returns RC_OK
// and leaves the area null; a failed allocation returns RC_NO_MEMORY.
int32_t readPersistentCache(KvCache* cache, HANDLE file) {
  void* h = logEnterFunction(CACHE_MODULE, "readPersistentCache", LOG_CAT_CACHE);
  logEnterFunctionExecute(h);
  if (cache == nullptr || !cache->pub) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  kvCacheFree(cache);
  if (!cache->enabled) return logLeaveFunction(h, RC_OK);
  cache->lastSync = toolTickMs();
  // A handle passed in stays open for its caller; one opened here is closed here.
  const bool opened = file == nullptr;
  if (opened) file = cachePersistentOpen(cache->sn, false);
  if (file == nullptr) return logLeaveFunction(h, RC_OK);
  int32_t rc = RC_OK;
  uint8_t fileMac[20];
  int32_t size = 0;
  if (cachePersistentReadMac(file, fileMac) == RC_OK && cachePersistentGetDataSize(file, &size) == RC_OK) {
    if (size > CACHE_AREA_MAX) {
      logNumber(h, "size", static_cast<uint32_t>(size));
      logOutput(h, "record area too large");
      cachePersistentClear(cache->sn);
    } else if (auto* block = static_cast<uint8_t*>(toolAlloc(size > 0 ? size : 1)); block == nullptr) {
      rc = RC_NO_MEMORY;
    } else if (cachePersistentReadData(file, block, size) != RC_OK) {
      toolFree(block);
    } else {
      // The block enters the cache before it is checked because cacheComputeMac works on the
      // cache. macValid must be 0, or a kept MAC would be compared instead of one over these
      // bytes.
      cache->data = block;
      cache->length = size;
      cache->macValid = 0;
      uint8_t ownMac[20];
      int32_t badOffset = 0;
      if (cacheComputeMac(cache, ownMac) != RC_OK || memcmp(ownMac, fileMac, 20) != 0) {
        logOutput(h, "MAC mismatch");
        kvCacheFree(cache);
        cachePersistentClear(cache->sn);
      } else if (!cacheValidateArea(cache->data, cache->length, &badOffset)) {
        // Sealed but malformed: nothing of it is used.
        logNumber(h, "badOffset", static_cast<uint32_t>(badOffset));
        logOutput(h, "bad record");
        kvCacheFree(cache);
        cachePersistentClear(cache->sn);
      } else {
        cacheLogContents(h, cache);
      }
    }
  }
  if (opened) cachePersistentClose(file);
  return logLeaveFunction(h, rc);
}

int32_t kvCacheFlushPersistentData(KvCache* cache, const uint8_t* marker) {
  void* h = logEnterFunction(CACHE_MODULE, "kvCacheFlushPersistentData", LOG_CAT_CACHE);
  logEnterFunctionExecute(h);
  int32_t rc = refuse(cache, marker);
  if (rc != RC_OK) return logLeaveFunction(h, rc);
  if (cache->pub && cache->dirty && cache->enabled) {
    storeMarker(cache, marker);
    // Reset so that a later kvCacheUpdate in this transaction deletes the file written here.
    cache->updated = 0;
    cache->dirty = 0;
    rc = cacheWriteFile(h, cache);
  }
  return logLeaveFunction(h, rc);
}

int32_t kvCacheEndTransaction(KvCache* cache, const uint8_t* marker) {
  void* h = logEnterFunction(CACHE_MODULE, "kvCacheEndTransaction", LOG_CAT_CACHE);
  logEnterFunctionExecute(h);
  int32_t rc = refuse(cache, marker);
  if (rc != RC_OK) return logLeaveFunction(h, rc);
  // The protected block and the length stay, so the records outlive the transaction. data must
  // become null, because cacheOpenArea takes any other value for an open view.
  if (!cache->pub && cache->protectedBlock != nullptr && cache->data != nullptr) {
    pbClose(cache->protectedBlock);
    cache->data = nullptr;
  }
  // Stored before the write, so that the file is sealed under the marker the next transaction is
  // expected to present.
  storeMarker(cache, marker);
  cache->inTransaction = 0;
  cache->updated = 0;
  if (cache->pub && cache->dirty && cache->enabled) {
    cache->dirty = 0;
    rc = cacheWriteFile(h, cache);
  }
  return logLeaveFunction(h, rc);
}

int32_t kvCacheUpdate(KvCache* cache) {
  if (cache == nullptr) return RC_BAD_ARGUMENT;
  if (!cache->inTransaction) return RC_BAD_STATE;
  // One delete per transaction is enough; flush and end reset the flag because they may write the
  // file again. The records in memory are untouched.
  if (cache->pub && !cache->updated) {
    cache->updated = 1;
    cachePersistentClear(cache->sn);
  }
  return RC_OK;
}

int32_t kvCacheGet(KvCache* cache, const char* key, uint8_t** buffer, int32_t* length) {
  int32_t rc = refuse(cache, key);
  if (rc == RC_OK && length == nullptr) rc = RC_BAD_ARGUMENT;
  if (rc == RC_OK) rc = cacheReady(cache);
  if (rc != RC_OK) return rc;
  // Only reads fill the index; set and clear would empty it again at once.
  const int32_t offset = cacheFindRecord(cache, key, nullptr, true);
  if (offset < 0) return RC_NOT_FOUND;
  CacheRecordView record{};
  if (!cacheRecordAt(cache->data, cache->length, offset, &record)) return RC_GENERAL;
  if (buffer == nullptr) {
    *length = record.dataLen;
    return RC_OK;
  }
  if (*buffer == nullptr) {
    // An empty value succeeds without a block: *buffer stays null, so callers must go by the
    // return code.
    if (record.dataLen > 0) {
      *buffer = static_cast<uint8_t*>(toolAlloc(record.dataLen));
      if (*buffer == nullptr) return RC_NO_MEMORY;
      memcpy(*buffer, record.value, static_cast<size_t>(record.dataLen));
    }
    *length = record.dataLen;
    return RC_OK;
  }
  // For a capacity of 16 and a value of 32 bytes, *length becomes 32 and nothing is copied, so the
  // caller can retry with enough room.
  if (record.dataLen > *length) {
    *length = record.dataLen;
    return RC_BAD_LENGTH;
  }
  if (record.dataLen > 0) memcpy(*buffer, record.value, static_cast<size_t>(record.dataLen));
  *length = record.dataLen;
  return RC_OK;
}

int32_t kvCacheSet(KvCache* cache, const char* key, const void* value, int32_t length) {
  int32_t rc = refuse(cache, key);
  if (rc == RC_OK && (length < 0 || (value == nullptr && length > 0))) rc = RC_BAD_ARGUMENT;
  if (rc == RC_OK) rc = cacheReady(cache);
  if (rc != RC_OK) return rc;
  int32_t insertAt = 0;
  int32_t offset = cacheFindRecord(cache, key, &insertAt, false);
  uint8_t* place = nullptr;
  CacheRecordView record{};
  // A value of equal length is overwritten in place and no record moves. Any other length means
  // removal and a new insertion.
  if (offset >= 0 && cacheRecordAt(cache->data, cache->length, offset, &record) && record.dataLen == length) {
    place = const_cast<uint8_t*>(record.value);
  } else {
    if (offset >= 0) {
      rc = cacheRemoveRecord(cache, offset);
      if (rc != RC_OK) return rc;
      cacheIndexClear(cache);
      // Done before the insertion, which can fail: the old record is already gone, and the kept
      // MAC would no longer fit the area.
      cacheChanged(cache);
      (void)cacheFindInArea(cache->data, cache->length, key, &insertAt);
    }
    // insertAt comes from a scan either way: the one in cacheFindRecord for a new key, the one
    // after the removal for a replaced key.
    rc = cacheInsertRecord(cache, insertAt, key, length, &place);
    if (rc != RC_OK) return rc;
  }
  if (length > 0) memcpy(place, value, static_cast<size_t>(length));
  cacheChanged(cache);
  return RC_OK;
}

int32_t kvCacheClear(KvCache* cache, const char* key) {
  int32_t rc = refuse(cache, key);
  if (rc == RC_OK) rc = cacheReady(cache);
  if (rc != RC_OK) return rc;
  const int32_t offset = cacheFindRecord(cache, key, nullptr, false);
  // Clearing a key that is not there succeeds and leaves dirty alone, so it causes no write.
  if (offset >= 0) {
    rc = cacheRemoveRecord(cache, offset);
    if (rc != RC_OK) return rc;
    cache->macValid = 0;
    cache->dirty = 1;
  }
  cacheIndexClear(cache);
  return RC_OK;
}
