// Token caches: the public cache (also kept in a file per token) and the private cache (memory only,
// inside a protected buffer). Records back to back: keyLen (4, LE), dataLen (4, LE), key with its zero
// byte, value; sorted by key, descending, case-insensitively.
#pragma once
#include <cstdint>

#include "tool/tool.h"

struct ProtectedBuffer;

struct KvCache {
  int32_t pub;            // 1 for the public cache, 0 for the private one
  int32_t updated;        // the first update of this transaction deleted the file
  int32_t inTransaction;
  int32_t dirty;          // a record changed since the file was last written
  int32_t enabled;        // "EnablePubCache" / "EnablePrvCache": governs the persistent file only
  int64_t lastSync;       // toolTickMs() of the last load, check or write of the file; 0 = never
  uint8_t sn[16];         // the token's serial number, space-padded
  uint8_t marker[16];     // the cache marker of the current transaction
  uint8_t mac[20];        // MAC of the record area under marker and sn, while macValid is set
  int32_t macValid;
  uint8_t* data;          // record area: a library block (public) or the opened protected block (private)
  int32_t length;         // bytes in the record area
  ProtectedBuffer* protectedBlock;  // the private cache's block; none for the public cache
  ToolHashTable keyIndex;           // key text -> record offset + 1
};

// Drop all records (the private cache's protected block is freed), clear macValid, empty the key index.
// Transaction state, marker, dirty and updated stay.
int32_t kvCacheFree(KvCache* cache);
// End the cache transaction that began with a state refresh (called when a token is released).
int32_t kvCacheEndTransaction(KvCache* cache, const uint8_t* marker);
