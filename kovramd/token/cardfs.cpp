// Cached card file system: selection, file information, listings, contents, writes, creation, deletion,
// resizing, objects and keys, token data, and the renewal of the cache marker before the first write.
#include "token/cardfs.h"

#include <cstring>

#include "applet/kvj.h"
#include "crypto/crypto.h"
#include "token/cache_persistent.h"
#include "token/cfg_block.h"
#include "token/kvcache.h"
#include "token/token_context.h"
#include "token/token_identity.h"
#include "token/token_ops.h"
#include "tool/log.h"

namespace {
// One routine's log record under "CACHE_FS": the record, the path, execute, the body, the result.
struct FsCall {
  void* log;
  FsCall(const char* name, const CardPath* path) : log(logEnterFunction("CACHE_FS", name, LOG_CAT_CACHE)) {
    if (path != nullptr) {
      // A path with a negative length is logged as an empty one; working on a copy leaves the
      // caller's path untouched.
      CardPath copy{};
      cardPathCopy(&copy, path);
      if (copy.length < 0) copy.length = 0;
      logString(log, "path", sc_getPathStr(&copy));
    }
  }
  FsCall(const FsCall&) = delete;
  FsCall& operator=(const FsCall&) = delete;
  // Marks the execution at the end, so parameters logged through call.log after construction still
  // come before it. There is no destructor to close the record, so each return path has to pass
  // through here.
  int32_t leave(int32_t rc) {
    logEnterFunctionExecute(log);
    return logLeaveFunction(log, rc);
  }
};

const AppletOps* ops(const TokenContext* context) { return context->appletOps; }

// The type byte of a directory comes from the applet's table, so it must not be compared with a
// fixed constant.
bool isDf(const TokenContext* context, const CardFileInfo& info) { return info.type == ops(context)->dfType; }

// Results that leave the caches as they are.
bool expected(int32_t rc, int32_t a = RC_OK, int32_t b = RC_OK, int32_t c = RC_OK, int32_t d = RC_OK) {
  // Unused places default to RC_OK, which is accepted anyway, so they add nothing.
  return rc == RC_OK || rc == a || rc == b || rc == c || rc == d;
}

// Hands rc through, so it can wrap a return value. After an unexpected result the card's state is
// in doubt, and the caches are dropped rather than trusted.
int32_t invalidateUnless(TokenContext* context, int32_t rc, bool keep) {
  if (!keep) cardfs_invalidateCache(context);
  return rc;
}

// Length 0 passes here, while the -1 of an unknown selection does not. Creation and deletion also
// refuse 0, because such a path has no last identifier.
bool pathValid(const CardPath* path) { return path != nullptr && path->length >= 0 && path->length <= SCARD_MAXPATH; }

// The parent of a path and the last identifier.
void splitPath(const CardPath* path, CardPath* parent, uint16_t* id) {
  // The identifier is popped from the copy, so the caller's path stays whole. The path must hold
  // at least one identifier.
  cardPathCopy(parent, path);
  *id = cardPathPop(parent);
}

// Whether `path` is `prefix` or lies below it.
bool beginsWith(const CardPath* path, const CardPath* prefix) {
  // Whole identifiers are compared: 0x6666/0x5000/0x000B begins with 0x6666/0x5000, and a path
  // begins with itself.
  if (path->length < 0 || path->length < prefix->length) return false;
  for (int32_t i = 0; i < prefix->length; ++i) {
    if (path->items[i] != prefix->items[i]) return false;
  }
  return true;
}

// Drops a file's content from both caches.
void dropContent(TokenContext* context, const CardPath* path) {
  // Content sits under 0 or 1 depending on the file's read condition. Clearing both spares the
  // caller from knowing which one was used.
  cardfs_cacheClearContent(context, path, 0);
  cardfs_cacheClearContent(context, path, 1);
}

// The free-memory figure is cached like other token data by cardfs_getData, and creating, deleting
// or resizing a file makes it stale.
void dropFreeMemory(TokenContext* context) { cardfs_cacheClearData(context, ops(context)->freeMemMode); }

// The caching that a successful creation brings: the free-memory value goes, the new file's information
// is stored and selected, and the parent's cached listing gains the identifier.
int32_t noteCreated(TokenContext* context, const CardPath* path, uint8_t type, int32_t size, const uint8_t ac[10]) {
  CardPath parent{};
  uint16_t id = 0;
  splitPath(path, &parent, &id);
  dropFreeMemory(context);
  CardFileInfo info{};
  info.id = id;
  info.type = type;
  // A directory is recorded with size 0. For other types cardfs_create has already limited the
  // size to 0xFFFF, so the cast loses nothing.
  info.size = type == ops(context)->dfType ? 0 : static_cast<uint16_t>(size);
  memcpy(info.ac, ac, 10);
  cardfs_cachePutInfo(context, path, &info);
  // No select command is sent: this counts on the card leaving a new file selected. cardfs_select
  // will then skip the command for this path.
  cardPathCopy(&context->currentPath, path);
  uint16_t* list = nullptr;
  int32_t count = 0;
  // With no cached listing there is nothing to extend, and that is no error: the next
  // cardfs_listDir reads the listing from the card.
  if (cardfs_cacheGetDir(context, &parent, &list, &count) != RC_OK) return RC_OK;
  int32_t rc = RC_OK;
  // Room for one more 2-byte identifier: a listing of two entries grows from 4 to 6 bytes.
  auto* grown = static_cast<uint16_t*>(toolAlloc(2 * (count + 1)));
  if (grown == nullptr) {
    rc = RC_NO_MEMORY;
  } else {
    if (count > 0) memcpy(grown, list, 2 * static_cast<size_t>(count));
    grown[count] = id;
    rc = cardfs_cachePutDir(context, &parent, grown, count + 1);
  }
  toolFree(grown);
  toolFree(list);
  return rc;
}
}  // namespace

// ---- caches and writes ----

void cardfs_invalidateCache(TokenContext* context) {
  void* h = logEnterFunction("CACHE_FS", "cardfs_invalidateCache", LOG_CAT_CACHE);
  logEnterFunctionExecute(h);
  // A negative length means that no selection is known, so the next cardfs_select cannot take its
  // shortcut and asks the card.
  context->currentPath.length = -1;
  kvCacheFree(&context->pubCache);
  cardfs_dropPrivateCache(context);
  kvCacheUpdate(&context->pubCache);
  logLeaveFunction(h, RC_OK);
}

int32_t cardfs_renewMarker(TokenContext* context) {
  // Every write takes the file away: a file sealed under the current marker before this write (by this
  // process's flush or by another process that refreshed in between) no longer tells what the card holds.
  KvCache* pub = &context->pubCache;
  if (pub->inTransaction && pub->updated) {
    cachePersistentClear(pub->sn);
  } else {
    kvCacheUpdate(pub);
  }
  // The file is dealt with above on each call, but the card gets a new marker just once while
  // markerRenewed stays set.
  if (context->markerRenewed) return RC_OK;
  uint8_t marker[16];
  int32_t rc = kvCryptoRandomGenerate(nullptr, marker, sizeof marker);
  if (rc != RC_OK) return rc;
  // Clears the lowest bit of the first byte, so 0x5B becomes 0x5A: markers made here have an even
  // first byte.
  marker[0] &= 0xFE;
  // If this fails, cacheMarker and markerRenewed keep their old values. The caller's write does
  // not go ahead, and the next one tries again with new random bytes.
  rc = ops(context)->putVolatileData(context, marker);
  if (rc == RC_OK) {
    // Only a marker the card holds may seal what this process writes.
    memcpy(context->cacheMarker, marker, 16);
    context->markerRenewed = 1;
  }
  return rc;
}

// The gate before commands that change a file: writing, changing conditions, creating, deleting
// and resizing all pass through it and send their command only after RC_OK. A null path renews the
// marker without selecting.
int32_t cardfs_beginWriteEx(TokenContext* context, const CardPath* path, int32_t /*flags*/) {
  FsCall call("cardfs_beginWriteEx", path);
  // A dry run leaves the marker and the cache file alone. In a real one the selection comes last,
  // so the path is the current one when the caller's command follows.
  int32_t rc = context->probe ? RC_OK : cardfs_renewMarker(context);
  if (rc == RC_OK && path != nullptr) rc = cardfs_select(context, path);
  return call.leave(rc);
}

int32_t cardfs_beginWrite(TokenContext* context, const CardPath* path) { return cardfs_beginWriteEx(context, path, 0); }

// ---- selection and information ----

int32_t cardfs_selectPath(TokenContext* context, const CardPath* path, CardFileInfo* info) {
  // Goes to the card without consulting the caches; cardfs_select and cardfs_getInfo do the
  // caching around it.
  FsCall call("cardfs_selectPath", path);
  memset(info, 0, sizeof *info);
  acSetNone(info->ac);
  if (!pathValid(path)) return call.leave(RC_BAD_ARGUMENT);
  const int32_t rc = ops(context)->opSelect(context, path->items, path->length, info);
  if (rc == RC_OK) {
    // A dry run selects nothing on the card.
    if (!context->probe) cardPathCopy(&context->currentPath, path);
  } else {
    // The zeroed record matters after RC_NOT_FOUND: its id of 0 is what the callers store to
    // remember that the file is missing.
    memset(info, 0, sizeof *info);
  }
  return call.leave(rc);
}

int32_t cardfs_select(TokenContext* context, const CardPath* path) {
  if (path == nullptr) {
    // A null path just forgets the selection, so the next select goes to the card.
    context->currentPath.length = -1;
    return RC_OK;
  }
  // The most common case costs no command and no log record. It holds only while currentPath
  // matches the card, which is why cardfs_invalidateCache resets it.
  if (context->currentPath.length >= 0 && cardPathEquals(path, &context->currentPath)) return RC_OK;
  FsCall call("cardfs_select", path);
  CardFileInfo cached{};
  const bool known = cardfs_cacheGetInfo(context, path, &cached) == RC_OK;
  // A cached id of 0 records an earlier "not found", so the answer is given without asking the
  // card.
  if (known && cached.id == 0) return call.leave(RC_NOT_FOUND);
  CardFileInfo info{};
  const int32_t rc = cardfs_selectPath(context, path, &info);
  // Both outcomes are worth keeping: a found file with its information, a missing one as the
  // zeroed record.
  if (!known && expected(rc, RC_NOT_FOUND)) cardfs_cachePutInfo(context, path, &info);
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_NOT_FOUND)));
}

int32_t cardfs_ensureSelected(TokenContext* context, const CardPath* path) {
  // It is enough that the selection lies at or below the path: with 0x6666/0x5000/0x000B current,
  // a request for 0x6666/0x5000 sends nothing. Callers that need the exact file selected must use
  // cardfs_select.
  if (path != nullptr && context->currentPath.length >= 0 && beginsWith(&context->currentPath, path)) return RC_OK;
  return cardfs_select(context, path);
}

int32_t cardfs_getInfo(TokenContext* context, const CardPath* path, CardFileInfo* info) {
  // A cache hit has two meanings: an id of 0 is a remembered absence, any other id is a file that
  // exists.
  if (cardfs_cacheGetInfo(context, path, info) == RC_OK) return info->id == 0 ? RC_NOT_FOUND : RC_OK;
  FsCall call("cardfs_getInfo", path);
  const int32_t rc = cardfs_selectPath(context, path, info);
  if (expected(rc, RC_NOT_FOUND)) cardfs_cachePutInfo(context, path, info);
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_NOT_FOUND)));
}

int32_t cardfs_listDir(TokenContext* context, const CardPath* path, uint16_t** list, int32_t* count) {
  FsCall call("cardfs_listDir", path);
  *list = nullptr;
  *count = 0;
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return call.leave(rc);
  if (!isDf(context, info)) return call.leave(RC_BAD_STATE);
  if (cardfs_cacheGetDir(context, path, list, count) == RC_OK) return call.leave(RC_OK);
  // The directory command takes no path and lists whatever is selected, so the selection must come
  // directly before it.
  rc = cardfs_select(context, path);
  if (rc == RC_OK) rc = ops(context)->opDirectory(context, list, count);
  // A listing that cannot be cached is freed and reported as a failure, so the caller owns a list
  // only when the result is RC_OK.
  if (rc == RC_OK) rc = cardfs_cachePutDir(context, path, *list, *count);
  if (rc != RC_OK) {
    toolFree(*list);
    *list = nullptr;
    *count = 0;
  }
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_NOT_FOUND)));
}

// ---- contents ----

namespace {
// The whole content of a file from its cache, or read from the card and stored. *content: a new block
// (toolFree; none for an empty file).
int32_t fileContent(TokenContext* context, const CardPath* path, const CardFileInfo& info, uint8_t** content,
                    int32_t* length) {
  // 1 when reading needs some right, 0 when anyone may read. cardfs_write_ex derives the same
  // value; the two must agree, or a write would update one copy while reads use the other.
  const int32_t prv = acGet(info.ac, AC_KIND_READ) != AC_ANYONE;
  if (cardfs_cacheGetContent(context, path, prv, content, length) == RC_OK) return RC_OK;
  *content = nullptr;
  *length = 0;
  int32_t rc = cardfs_select(context, path);
  if (rc != RC_OK) return rc;
  uint8_t* buffer = nullptr;
  // An empty file needs no read command; it is cached with a null buffer and length 0.
  if (info.size > 0) {
    buffer = static_cast<uint8_t*>(toolAlloc(info.size));
    if (buffer == nullptr) return RC_NO_MEMORY;
    memset(buffer, 0, info.size);
    rc = ops(context)->opRead(context, 0, buffer, info.size, info.type);
  }
  if (rc == RC_OK) rc = cardfs_cachePutContent(context, path, prv, buffer, info.size);
  if (rc != RC_OK) {
    toolFree(buffer);
    return rc;
  }
  *content = buffer;
  *length = info.size;
  return RC_OK;
}
}  // namespace

// Works on the whole file even for a small request: 4 bytes from a file of 300 fetch and cache all
// 300, and later reads are answered from the cache while it lasts.
int32_t cardfs_read(TokenContext* context, const CardPath* path, int32_t offset, uint8_t* buffer, int32_t length) {
  FsCall call("cardfs_read", path);
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  if (offset < 0 || length < 0 || (buffer == nullptr && length > 0)) return call.leave(RC_BAD_ARGUMENT);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return call.leave(rc);
  if (isDf(context, info)) return call.leave(RC_GENERAL);
  // Tested on the file information, so a file that nobody may read is refused without a read
  // command.
  if (acGet(info.ac, AC_KIND_READ) == AC_NEVER) return call.leave(RC_ACCESS_DENIED);
  uint8_t* content = nullptr;
  int32_t contentLength = 0;
  rc = fileContent(context, path, info, &content, &contentLength);
  if (rc == RC_OK) {
    // The sum is taken in 64 bits so that it cannot overflow. In a file of 300 bytes, offset 250
    // with length 60 gives 310 and is refused whole, with nothing copied.
    if (static_cast<int64_t>(offset) + length > contentLength) {
      rc = RC_BAD_LENGTH;
    } else if (length > 0) {
      memcpy(buffer, content + offset, static_cast<size_t>(length));
    }
  }
  toolFree(content);
  // RC_BAD_LENGTH is in the list because a range past the end is the caller's error and says
  // nothing against the caches.
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_BAD_LENGTH, RC_ACCESS_DENIED, RC_NOT_FOUND)));
}

int32_t cardfs_readPkiMap(TokenContext* context, uint8_t** buffer, int32_t* length) {
  FsCall call("cardfs_readPkiMap", nullptr);
  *buffer = nullptr;
  *length = 0;
  CardPath path{};
  cardPathSet(&path, 0x6666, 0x5000, 0x000B, 0xFFFF);
  // Cuts the path to its first three identifiers; the 0xFFFF is not part of it.
  path.length = 3;
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &path, &info);
  if (rc != RC_OK) return call.leave(rc);
  uint8_t* block = nullptr;
  if (info.size > 0) {
    block = static_cast<uint8_t*>(toolAlloc(info.size));
    if (block == nullptr) return call.leave(RC_NO_MEMORY);
  }
  // For an empty map this passes a null block with length 0, and the caller gets RC_OK with no
  // buffer. Otherwise the caller frees the block.
  rc = cardfs_read(context, &path, 0, block, info.size);
  if (rc != RC_OK) {
    toolFree(block);
    return call.leave(rc);
  }
  *buffer = block;
  *length = info.size;
  return call.leave(RC_OK);
}

int32_t cardfs_write_ex(TokenContext* context, const CardPath* path, int32_t offset, const uint8_t* data,
                        int32_t length, int32_t flags) {
  FsCall call("cardfs_write_ex", path);
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  if (offset < 0 || length < 0 || (data == nullptr && length > 0)) return call.leave(RC_BAD_ARGUMENT);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return call.leave(rc);
  if (isDf(context, info)) return call.leave(RC_GENERAL);
  if (acGet(info.ac, AC_KIND_WRITE) == AC_NEVER) return call.leave(RC_ACCESS_DENIED);
  // A write never makes a file longer; that takes cardfs_resize first. Ending exactly at the
  // file's size is allowed.
  if (static_cast<int64_t>(offset) + length > info.size) return call.leave(RC_GENERAL);
  if (length == 0) return call.leave(RC_OK);
  const int32_t prv = acGet(info.ac, AC_KIND_READ) != AC_ANYONE;
  uint8_t* cached = nullptr;
  int32_t cachedLength = 0;
  // Looks in the cache only. On a miss the card is not read for comparison, and the full range is
  // sent.
  const bool haveCached = cardfs_cacheGetContent(context, path, prv, &cached, &cachedLength) == RC_OK;
  // The three describe the part still to be sent. With 10 20 30 40 cached and 10 25 30 40 to write
  // at 0, the front loses one byte and the back two, leaving the single byte 25 at offset 1.
  // Identical data shrinks to its last byte.
  int32_t at = offset;
  int32_t n = length;
  const uint8_t* from = data;
  if (haveCached) {
    // The cached copy contradicts the file information, and comparing against it could read past
    // its end. The write stops before the card is touched, and the caches are dropped so that a
    // new attempt starts from the card.
    if (cachedLength != info.size) {
      toolFree(cached);
      return call.leave(invalidateUnless(context, RC_GENERAL, false));
    }
    // Send only the changed middle; at least one byte always goes.
    while (n > 1 && from[0] == cached[at]) {
      ++from;
      ++at;
      --n;
    }
    while (n > 1 && from[n - 1] == cached[at + n - 1]) --n;
  }
  rc = cardfs_beginWriteEx(context, path, flags);
  if (rc == RC_OK) rc = ops(context)->opWrite(context, at, from, n, info.type);
  if (rc == RC_OK) {
    // Data that covers the whole file can be cached as it stands. A partial write needs the old
    // copy to patch; without one nothing is stored, since the other bytes are unknown.
    if (offset == 0 && length == info.size) {
      rc = cardfs_cachePutContent(context, path, prv, data, length);
    } else if (haveCached) {
      // Patches the full range that was asked for, not the trimmed one; the bytes left out were
      // equal anyway.
      memcpy(cached + offset, data, static_cast<size_t>(length));
      rc = cardfs_cachePutContent(context, path, prv, cached, cachedLength);
    }
  } else {
    // Pieces before a refused one may have landed: nothing cached may claim the old bytes.
    dropContent(context, path);
  }
  toolFree(cached);
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND)));
}

int32_t cardfs_write(TokenContext* context, const CardPath* path, int32_t offset, const uint8_t* data,
                     int32_t length) {
  return cardfs_write_ex(context, path, offset, data, length, 0);
}

int32_t cardfs_setAC(TokenContext* context, const CardPath* path, const uint8_t ac[10]) {
  FsCall call("cardfs_setAC", path);
  logHexBuffer(call.log, "ac", ac, 10);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return call.leave(rc);
  // Equal conditions need no command, so neither the marker nor the cache file is touched.
  if (memcmp(info.ac, ac, 10) == 0) return call.leave(RC_OK);
  const bool file = !isDf(context, info);
  const bool wasFree = acGet(info.ac, AC_KIND_READ) == AC_ANYONE;
  const bool nowFree = acGet(ac, AC_KIND_READ) == AC_ANYONE;
  memcpy(info.ac, ac, 10);
  rc = cardfs_beginWrite(context, path);
  if (rc == RC_OK) rc = ops(context)->opAdminFile(context, info.type, info.ac);
  if (rc == RC_OK) {
    // The read condition decides which cache holds the content. Once it changes, the copy on the
    // old side must go, or content that now needs a right to read would stay in the public cache.
    if (file && wasFree && !nowFree) cardfs_cacheClearContent(context, path, 0);
    if (file && !wasFree && nowFree) cardfs_cacheClearContent(context, path, 1);
    rc = cardfs_cachePutInfo(context, path, &info);
  }
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND)));
}

int32_t cardfs_create(TokenContext* context, const CardPath* path, uint8_t type, int32_t size, const uint8_t ac[10],
                      const uint8_t* sm, const uint8_t* data, int32_t flags) {
  FsCall call("cardfs_create", path);
  logNumber(call.log, "type", type);
  logNumber(call.log, "size", static_cast<uint32_t>(size));
  if (!pathValid(path) || path->length == 0 || size < 0 || size > 0xFFFF || ac == nullptr)
    return call.leave(RC_BAD_ARGUMENT);
  // A file known to exist is refused at once. With no cached answer, or a remembered absence, the
  // decision is left to the card.
  CardFileInfo cached{};
  if (cardfs_cacheGetInfo(context, path, &cached) == RC_OK && cached.id != 0) return call.leave(RC_EXISTS);
  CardPath parent{};
  uint16_t id = 0;
  splitPath(path, &parent, &id);
  // The parent is selected because the creation command gets just the new identifier and acts in
  // the current directory.
  int32_t rc = cardfs_beginWriteEx(context, &parent, flags);
  if (rc == RC_OK) rc = ops(context)->opCreateFile(context, type, id, size, ac, sm, data);
  if (rc == RC_OK) {
    rc = noteCreated(context, path, type, size, ac);
  } else if (rc == RC_NOT_SUPPORTED && data != nullptr) {
    // Three steps: create open for writing and administration, write, then set the wanted conditions.
    uint8_t temporary[10];
    memcpy(temporary, ac, 10);
    // When anyone may write, the wanted conditions already allow the second step. Otherwise
    // writing is opened for the data and administration for the cardfs_setAC that follows.
    if (acGet(ac, AC_KIND_WRITE) != AC_ANYONE) {
      acSet(temporary, AC_KIND_ADMIN, AC_ANYONE);
      acSet(temporary, AC_KIND_WRITE, AC_ANYONE);
    }
    // Sent without selecting again, so it counts on the refused first command having left the
    // parent selected.
    rc = ops(context)->opCreateFile(context, type, id, size, temporary, sm, nullptr);
    if (rc == RC_OK) {
      // The file exists on the card now: whatever the caching gives, it must be written or taken away.
      if (noteCreated(context, path, type, size, temporary) != RC_OK) cardfs_invalidateCache(context);
      // Takes the file information that noteCreated has just cached, with the temporary
      // conditions, so the write check passes; after an invalidation it is read from the card.
      int32_t failure = cardfs_write_ex(context, path, 0, data, size, flags);
      // The wanted conditions are set only where they differ from the temporary ones, and only
      // after the data is written, since they may forbid writing.
      if (failure == RC_OK && (acGet(temporary, AC_KIND_ADMIN) != acGet(ac, AC_KIND_ADMIN) ||
                               acGet(temporary, AC_KIND_WRITE) != acGet(ac, AC_KIND_WRITE)))
        failure = cardfs_setAC(context, path, ac);
      if (failure != RC_OK) {
        // Never leave a half-written file open to anyone: take it away, or at least close it.
        logNumberHex(call.log, "failure", static_cast<uint32_t>(failure));
        if (cardfs_delete(context, path, 0) != RC_OK) {
          cardfs_setAC(context, path, ac);
          cardfs_invalidateCache(context);
        }
      }
      // Reports what went wrong with the write or the conditions, not how the clean-up went.
      rc = failure;
    }
  }
  // RC_EXISTS and RC_CARD_MEMORY are clear refusals that leave the card as it was known, so the
  // caches survive them.
  return call.leave(
      invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND, RC_EXISTS, RC_CARD_MEMORY)));
}

int32_t cardfs_createFile(TokenContext* context, const CardPath* path, uint8_t type, int32_t size,
                          const uint8_t ac[10], const uint8_t* sm, const uint8_t* data) {
  return cardfs_create(context, path, type, size, ac, sm, data, 0);
}

int32_t cardfs_delete(TokenContext* context, const CardPath* path, int32_t /*flags*/) {
  FsCall call("cardfs_delete", path);
  if (!pathValid(path) || path->length == 0) return call.leave(RC_BAD_ARGUMENT);
  CardFileInfo cached{};
  // A remembered absence answers at once; without a cached record the card decides.
  if (cardfs_cacheGetInfo(context, path, &cached) == RC_OK && cached.id == 0) return call.leave(RC_NOT_FOUND);
  CardPath parent{};
  uint16_t id = 0;
  splitPath(path, &parent, &id);
  // As in creation, the command names only an identifier, so the parent has to be the current
  // directory.
  int32_t rc = cardfs_beginWriteEx(context, &parent, 0);
  if (rc == RC_OK) rc = ops(context)->opDeleteFile(context, id);
  if (rc == RC_OK) {
    cardfs_cacheClearDir(context, path);
    dropFreeMemory(context);
    cardfs_cacheClearInfo(context, path);
    dropContent(context, path);
    const CardFileInfo missing{};
    // The old record is replaced by one with id 0, so later calls for this path give RC_NOT_FOUND
    // without a command until a creation overwrites it.
    cardfs_cachePutInfo(context, path, &missing);
    uint16_t* list = nullptr;
    int32_t count = 0;
    if (cardfs_cacheGetDir(context, &parent, &list, &count) == RC_OK) {
      int32_t kept = 0;
      for (int32_t i = 0; i < count; ++i) {
        // Compacts the list in place: removing B from A, B, C leaves A, C and a kept count of 2.
        if (list[i] != id) list[kept++] = list[i];
      }
      // The card has just deleted a file that the cached listing did not contain, so the listing
      // was wrong and the caches are dropped as a whole.
      if (kept == count) {
        cardfs_invalidateCache(context);
      } else {
        rc = cardfs_cachePutDir(context, &parent, list, kept);
      }
      toolFree(list);
    }
  }
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND)));
}

int32_t cardfs_remove(TokenContext* context, const CardPath* path) { return cardfs_delete(context, path, 0); }

int32_t cardfs_resize(TokenContext* context, const CardPath* path, int32_t size) {
  return cardfs_resizeEx(context, path, size, 0);
}

int32_t cardfs_resizeEx(TokenContext* context, const CardPath* path, int32_t size, int32_t flags) {
  FsCall call("cardfs_resize", path);
  logNumber(call.log, "size", static_cast<uint32_t>(size));
  if (size < 0 || size > 0xFFFF) return call.leave(RC_BAD_ARGUMENT);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return call.leave(rc);
  if (isDf(context, info)) return call.leave(invalidateUnless(context, RC_GENERAL, false));
  // The size is already right, so no command is sent and the contents stay cached.
  if (info.size == size) return call.leave(RC_OK);
  rc = cardfs_beginWrite(context, path);
  if (rc == RC_OK) rc = ops(context)->opResize(context, size);
  // With this flag the caller rules out the replacement below, which would lose the contents. The
  // file is unchanged, and so are the caches.
  if (rc == RC_NOT_SUPPORTED && (flags & CARDFS_IN_PLACE) != 0) return call.leave(rc);
  if (rc == RC_NOT_SUPPORTED) {
    // Replaces the file by a new one of the same type and conditions. The old contents are not
    // carried over, and if the creation fails the file is gone, so a caller that needs the bytes
    // must read them beforehand.
    rc = cardfs_delete(context, path, 0);
    if (rc == RC_OK) rc = cardfs_createFile(context, path, info.type, size, info.ac, nullptr, nullptr);
  }
  if (rc == RC_OK) {
    // The rest of info was read before the change and still holds on both routes.
    info.size = static_cast<uint16_t>(size);
    rc = cardfs_cachePutInfo(context, path, &info);
    dropFreeMemory(context);
    // The old copy has the old length, and cardfs_write_ex would refuse to work with it.
    dropContent(context, path);
  }
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND, RC_CARD_MEMORY)));
}

// ---- objects, keys and token data ----

int32_t cardfs_getObjInfo(TokenContext* context, const CardPath* path, uint8_t id, CardObjectInfo* info) {
  // A hit returns before a log record is opened and without changing the selection, so callers
  // must not count on the path being selected afterwards.
  if (cardfs_cacheGetObjInfo(context, path, id, info) == RC_OK) return RC_OK;
  FsCall call("cardfs_getObjInfo", path);
  logNumberHex(call.log, "id", id);
  memset(info, 0, sizeof *info);
  int32_t rc = cardfs_select(context, path);
  if (rc == RC_OK) rc = ops(context)->opGetPinInfo(context, id, info);
  if (rc == RC_OK) rc = cardfs_cachePutObjInfo(context, path, id, info);
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND)));
}

int32_t cardfs_getRsaInfo(TokenContext* context, const CardPath* path, uint8_t id, KvjRsaKeyInfo* info) {
  if (cardfs_cacheGetRsaInfo(context, path, id, info) == RC_OK) return RC_OK;
  FsCall call("cardfs_getRsaInfo", path);
  logNumberHex(call.log, "id", id);
  memset(info, 0, sizeof *info);
  int32_t rc = cardfs_select(context, path);
  if (rc == RC_OK) rc = ops(context)->opGetRsaKeyInfo(context, id, info);
  if (rc == RC_OK) {
    // A 1024-bit key uses 128 bytes of N. The rest is zeroed so that the cached record holds no
    // leftovers, and the cap keeps an overlong bit count from the card inside the array.
    const uint32_t used = info->bits / 8 < sizeof info->N ? info->bits / 8 : sizeof info->N;
    memset(info->N + used, 0, sizeof info->N - used);
    rc = cardfs_cachePutRsaInfo(context, path, id, info);
  }
  return call.leave(invalidateUnless(context, rc, expected(rc, RC_ACCESS_DENIED, RC_NOT_FOUND)));
}

int32_t cardfs_getEccPubKey(TokenContext* context, const CardPath* path, uint8_t* buffer, int32_t* length) {
  FsCall call("cardfs_getEccPubKey", path);
  if (buffer == nullptr || length == nullptr || *length < 0) return call.leave(RC_BAD_ARGUMENT);
  // The export command is used for this one kind of applet; for others the call fails before the
  // cache or the card is asked.
  if (ops(context)->kind != 2) return call.leave(invalidateUnless(context, RC_GENERAL, false));
  uint8_t point[CARDFS_ECC_PUB_KEY_MAX];
  int32_t n = sizeof point;
  int32_t rc = cardfs_cacheGetEccPubKey(context, path, point, &n);
  if (rc != RC_OK) {
    // The failed cache look-up may have changed n, so the full capacity is set again for the
    // export.
    n = sizeof point;
    rc = cardfs_select(context, path);
    if (rc == RC_OK) rc = kvj_EXPORT_ECC_PUB_KEY(context, point, &n);
    // The length comes from the card's answer and is checked before the point is cached or copied.
    if (rc == RC_OK && (n < 0 || n > CARDFS_ECC_PUB_KEY_MAX)) rc = RC_GENERAL;
    if (rc == RC_OK) rc = cardfs_cachePutEccPubKey(context, path, point, n);
    if (rc != RC_OK) return call.leave(invalidateUnless(context, rc, expected(rc, RC_NOT_FOUND)));
  }
  // *length is the capacity on entry and the size needed on return. The point is cached by now, so
  // a second call with a larger buffer need not fetch it again.
  if (n > *length) {
    *length = n;
    return call.leave(RC_BAD_LENGTH);
  }
  memcpy(buffer, point, static_cast<size_t>(n));
  *length = n;
  return call.leave(RC_OK);
}

// Looks in the context first, then in the cache, then asks the reader. A cache hit sets fwLoaded,
// which ends later calls at the first line.
int32_t cardfs_getFw(TokenContext* context) {
  if (context->fwLoaded) return RC_OK;
  FsCall call("cardfs_getFw", nullptr);
  if (cardfs_cacheGetFw(context, context->fwRecord) == RC_OK) {
    context->fwLoaded = 1;
    return call.leave(RC_OK);
  }
  memset(context->fwRecord, 0, sizeof context->fwRecord);
  // For another kind of slot the zeroed record is cached and reported as RC_OK, so success does
  // not prove that the record has contents.
  if (context->slot.readerSlot == 1) {
    // Only a reader slot can be asked; a failure stores nothing, so the next call asks again.
    const int32_t rc = tokenReadProductInfo(context);
    if (rc != RC_OK) {
      // Removes whatever a failed read may have left behind, so a partial record is never taken
      // for a real one.
      memset(context->fwRecord, 0, sizeof context->fwRecord);
      return call.leave(rc);
    }
  }
  cardfs_cachePutFw(context, context->fwRecord);
  return call.leave(RC_OK);
}

int32_t cardfs_getData(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length) {
  const int32_t cached = cardfs_cacheGetData(context, mode, buffer, length);
  // RC_BAD_LENGTH means that the value is cached but the buffer is too small; asking the card
  // would not help, so it goes straight to the caller.
  if (cached == RC_OK || cached == RC_BAD_LENGTH) return cached;
  FsCall call("cardfs_getData", nullptr);
  logNumberHex(call.log, "mode", mode);
  int32_t rc = ops(context)->opGetData(context, mode, buffer, length);
  if (rc == RC_OK) rc = cardfs_cachePutData(context, mode, buffer, *length);
  // A failure here leaves the caches alone, unlike in the file routines.
  return call.leave(rc);
}

int32_t cardfs_getCfgItem(TokenContext* context, uint8_t tag, uint8_t* buffer, int32_t* length) {
  FsCall call("cardfs_getCfgItem", nullptr);
  logNumber(call.log, "tag", tag);
  if (length == nullptr || *length < 0 || (buffer == nullptr && *length > 0)) return call.leave(RC_BAD_ARGUMENT);
  uint8_t block[CARDFS_CFG_BLOCK_MAX];
  int32_t blockLength = sizeof block;
  // The block is fetched and cached whole, so one command serves requests for different tags.
  if (cardfs_cacheGetCfgBlock(context, block, &blockLength) != RC_OK) {
    blockLength = sizeof block;
    const int32_t rc = ops(context)->opGetConfigBlock(context, block, &blockLength);
    if (rc != RC_OK) return call.leave(rc);
    // Checked before the block is cached or searched, because the search trusts this length as the
    // end of the block.
    if (blockLength < 0 || blockLength > CARDFS_CFG_BLOCK_MAX) return call.leave(RC_GENERAL);
    cardfs_cachePutCfgBlock(context, block, blockLength);
  }
  const uint8_t* value = block;
  int32_t valueLength = blockLength;
  // Tag 0 asks for the whole block; any other tag narrows value and valueLength to that item.
  if (tag != 0) value = cfgBlockFindTag(block, blockLength, tag, &valueLength);
  // A missing tag is not an error: the result is RC_OK with *length 0, so callers must look at the
  // length.
  if (value == nullptr) valueLength = 0;
  if (valueLength > *length) return call.leave(RC_BAD_LENGTH);
  if (valueLength > 0) memcpy(buffer, value, static_cast<size_t>(valueLength));
  *length = valueLength;
  return call.leave(RC_OK);
}

uint8_t cardfs_getCfgTag11(TokenContext* context) {
  uint8_t value = 0;
  int32_t length = 1;
  // The one-byte buffer turns a longer item into RC_BAD_LENGTH, and the length test catches a
  // missing one, which succeeds with length 0. Both give 0, the same as an item whose value is 0.
  if (cardfs_getCfgItem(context, 0x11, &value, &length) != RC_OK || length != 1) return 0;
  return value;
}
