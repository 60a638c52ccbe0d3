// The token's state refresh as the card module runs it before its entries (begin the token's
// transaction, serial number, both caches set up anew, the card's cache marker, both caches' transactions)
// and the end of an entry (the public cache flushed to its file). Header-only: shared by the integration,
// end-to-end and benchmark programs.
#pragma once
#include <cstring>

#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_context.h"
#include "token/token_ops.h"

namespace cachetest {
// Refreshes the token's state; 0 or the first failure (a begin without a cache file is none).
inline int32_t refresh(TokenContext* context, bool cardChanged = true) {
  context->appletOps = &kvjAppletOps;
  int32_t rc = static_cast<int32_t>(kvjLock(context));
  if (rc != 0) return rc;
  if (cardChanged) {
    std::memset(context->serialNumber, ' ', sizeof context->serialNumber);
    rc = static_cast<int32_t>(kvjGetSN(context, reinterpret_cast<char*>(context->serialNumber)));
    if (rc != 0) return rc;
  }
  kvCacheInit(&context->pubCache, 1, context->serialNumber);
  kvCacheInit(&context->prvCache, 0, context->serialNumber);
  rc = kvjGetVolatileData(context, context->cacheMarker);
  if (rc != 0) return rc;
  for (KvCache* cache : {&context->pubCache, &context->prvCache}) {
    rc = kvCacheBeginTransaction(cache, context->cacheMarker);
    if (rc != 0 && rc != RC_IO) return rc;
  }
  context->markerRenewed = 0;
  return 0;
}

// The end of an entry: a dirty public cache goes to its file.
inline int32_t endCall(TokenContext* context) {
  if (!context->pubCache.dirty) return 0;
  return kvCacheFlushPersistentData(&context->pubCache, context->cacheMarker);
}

// Releases both caches (the token goes away).
inline void release(TokenContext* context) {
  kvCacheFree(&context->pubCache);
  kvCacheFree(&context->prvCache);
}
}  // namespace cachetest
