// Minimal cache routines for the object layer until the token cache arrives: records are dropped and the
// transaction ends; nothing is ever written to a file.
#include "token/kvcache.h"

#include "tool/protmem.h"

int32_t kvCacheFree(KvCache* cache) {
  if (cache == nullptr) return RC_BAD_ARGUMENT;
  if (cache->protectedBlock != nullptr) {
    pbFree(cache->protectedBlock);
    cache->protectedBlock = nullptr;
  } else if (cache->data != nullptr) {
    toolFree(cache->data);
  }
  cache->data = nullptr;
  cache->length = 0;
  cache->macValid = 0;
  htFree(&cache->keyIndex);
  return RC_OK;
}

int32_t kvCacheEndTransaction(KvCache* cache, const uint8_t* marker) {
  (void)marker;
  if (cache == nullptr) return RC_BAD_ARGUMENT;
  cache->inTransaction = 0;
  return RC_OK;
}
