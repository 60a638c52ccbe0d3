// Token caches: the public cache (file-backed, see cache_persistent.h) and the private cache (memory only,
// inside a protected buffer). Both hold one record area (cache_records.h) and live inside a transaction
// from each refresh of the token's state until the token is released.
#pragma once
#include <cstdint>

#include "tool/tool.h"

struct ProtectedBuffer;

struct KvCache {
  int32_t pub;            // 1: the public cache; 0: the private one
  int32_t updated;        // the file was deleted in this transaction (kvCacheUpdate)
  int32_t inTransaction;
  int32_t dirty;          // a record changed since the file was last written
  int32_t enabled;        // "EnablePubCache" / "EnablePrvCache": governs only the file
  int64_t lastSync;       // toolTickMs of the last load, check or write of the file; 0 = never
  uint8_t sn[16];         // the token's serial number, space-padded
  uint8_t marker[16];     // the cache marker of the current transaction
  uint8_t mac[20];        // MAC of the record area, kept while macValid
  int32_t macValid;
  uint8_t* data;          // the record area (public: a library block; private: the open view, or null)
  int32_t length;         // bytes in the record area
  ProtectedBuffer* protectedBlock;  // private cache only
  ToolHashTable keyIndex;  // key text -> record offset + 1; emptied by every change
};

int32_t kvCacheInit(KvCache* cache, int32_t pub, const uint8_t* sn);
int32_t kvCacheFree(KvCache* cache);
int32_t kvCacheBeginTransaction(KvCache* cache, const uint8_t* marker);
int32_t kvCacheEndTransaction(KvCache* cache, const uint8_t* marker);
int32_t kvCacheFlushPersistentData(KvCache* cache, const uint8_t* marker);
int32_t kvCacheUpdate(KvCache* cache);
// buffer null: the length only; *buffer null: a new block (toolFree) of the value's length (none for 0);
// else *length is the capacity on entry (RC_BAD_LENGTH and the value's length when it is too small).
int32_t kvCacheGet(KvCache* cache, const char* key, uint8_t** buffer, int32_t* length);
int32_t kvCacheSet(KvCache* cache, const char* key, const void* value, int32_t length);
int32_t kvCacheClear(KvCache* cache, const char* key);
// Loads the public cache from its file (opened here when `file` is null).
int32_t readPersistentCache(KvCache* cache, HANDLE file);

// The MAC of the record area under marker and serial (kept until the area changes).
int32_t cacheComputeMac(KvCache* cache, uint8_t mac[20]);
// Test support: forget the process-wide list of MACs already logged.
void cacheForgetLoggedMacs();
