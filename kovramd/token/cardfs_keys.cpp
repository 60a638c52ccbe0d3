// Cached card file system: the cache keys, their checks on read, and the access-condition routines.
#include <cstring>

#include "applet/kvj.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_context.h"
#include "tool/log.h"

namespace {
// Room for the longest key: "obj_" + a path text of up to 79 characters + "_%02x_ecc_pub_key".
constexpr int kKeyCapacity = 128;

// Returned by value, so the text lives only until the end of the statement that builds it. Callers
// use `.text` directly in the cache call; a stored pointer to it would dangle.
struct Key {
  char text[kKeyCapacity];
};

// The path text of `path` (sc_getPathStr writes into the path's own text, so a copy is used).
const char* pathText(const CardPath* path, CardPath* copy) {
  // The returned text lies inside `copy`, so the caller must own the copy and keep it until the
  // key is formatted. A negative length is treated as the empty path.
  cardPathCopy(copy, path);
  if (copy->length < 0) copy->length = 0;
  return sc_getPathStr(copy);
}

Key pathKey(const char* prefix, const CardPath* path, const char* suffix) {
  Key key{};
  CardPath copy{};
  toolFormat(key.text, kKeyCapacity, "%s%s%s", prefix, pathText(path, &copy), suffix);
  return key;
}

// The id is always two lower-case hex digits: id 0x0A with suffix "_info" gives "obj_", the path
// text, then "_0a_info". The suffix separates the records kept for one object.
Key objectKey(const CardPath* path, uint8_t id, const char* suffix) {
  Key key{};
  CardPath copy{};
  toolFormat(key.text, kKeyCapacity, "obj_%s_%02x%s", pathText(path, &copy), id, suffix);
  return key;
}

Key dataKey(uint8_t mode) {
  Key key{};
  toolFormat(key.text, kKeyCapacity, "data_%02x", mode);
  return key;
}

// The login roles now set: 1 user, 2 administrator, 4 companion user.
int32_t loginSet(const TokenContext* context) {
  // A set of bits, since several roles can be logged in at once: user and companion user together
  // give 1 | 4 = 5.
  return (context->userLoggedIn ? 1 : 0) | (context->adminLoggedIn ? 2 : 0) | (context->mvkUserVerified ? 4 : 0);
}

bool privateCacheHolds(const TokenContext* context) {
  return context->prvCache.length > 0 || context->prvCache.protectedBlock != nullptr;
}

// Private contents are served only while every login role that was set when the first of them was stored
// is still set; otherwise they go before anything is looked up or stored.
void privateBackstop(TokenContext* context) {
  // An empty private cache needs no check, whatever `loginSeen` still holds.
  if (!privateCacheHolds(context)) return;
  const int32_t seen = context->loginSeen;
  // Extra roles do no harm, missing ones do: seen 1 with 3 now set leaves 1 & ~3 = 0 and the
  // contents stay, while seen 3 with 1 now set leaves 2 and they are dropped. Contents stored with
  // no role set (seen 0) are dropped as well.
  if (seen == 0 || (seen & ~loginSet(context)) != 0) cardfs_dropPrivateCache(context);
}

KvCache* contentCache(TokenContext* context, int32_t prv) { return prv ? &context->prvCache : &context->pubCache; }

// A fixed-size value: exactly `size` bytes, else RC_GENERAL.
int32_t getFixed(KvCache* cache, const char* key, void* out, int32_t size) {
  uint8_t* buffer = static_cast<uint8_t*>(out);
  int32_t length = size;
  int32_t rc = kvCacheGet(cache, key, &buffer, &length);
  // A refused length and a value of another size both become RC_GENERAL, while other codes pass
  // unchanged. `out` is meaningful only on RC_OK.
  if (rc == RC_BAD_LENGTH || (rc == RC_OK && length != size)) rc = RC_GENERAL;
  return rc;
}

int32_t put(TokenContext* context, KvCache* cache, const char* key, const void* value, int32_t length) {
  // A dry run reports success although nothing is stored, so callers need no special case.
  if (context->probe) return RC_OK;
  return kvCacheSet(cache, key, value, length);
}
}  // namespace

// ---- access conditions ----

void acSetNone(uint8_t ac[10]) { memset(ac, AC_NEVER, 10); }

uint8_t acGet(const uint8_t ac[10], int32_t kind) {
  const int32_t position = kvjOpMapObjectKind(kind);
  // An unmapped kind reads as the strictest condition. The position is used unchecked, so the
  // mapping must stay below 10.
  return position < 0 ? static_cast<uint8_t>(AC_NEVER) : ac[position];
}

void acSet(uint8_t ac[10], int32_t kind, uint8_t value) {
  const int32_t position = kvjOpMapObjectKind(kind);
  if (position >= 0) ac[position] = value;
}

// ---- token data ----

int32_t cardfs_cacheGetData(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length) {
  // The address is that of the local parameter, so the caller's own pointer never changes.
  return kvCacheGet(&context->pubCache, dataKey(mode).text, &buffer, length);
}
int32_t cardfs_cachePutData(TokenContext* context, uint8_t mode, const uint8_t* value, int32_t length) {
  return put(context, &context->pubCache, dataKey(mode).text, value, length);
}
int32_t cardfs_cacheClearData(TokenContext* context, uint8_t mode) {
  // Clears do not test `probe`, so they take effect in a dry run too.
  return kvCacheClear(&context->pubCache, dataKey(mode).text);
}

int32_t cardfs_cacheGetCfgBlock(TokenContext* context, uint8_t* buffer, int32_t* length) {
  return kvCacheGet(&context->pubCache, "cfgBlock", &buffer, length);
}
int32_t cardfs_cachePutCfgBlock(TokenContext* context, const uint8_t* value, int32_t length) {
  return put(context, &context->pubCache, "cfgBlock", value, length);
}

int32_t cardfs_cacheGetFw(TokenContext* context, uint8_t record[8]) {
  return getFixed(&context->pubCache, "fw", record, 8);
}
int32_t cardfs_cachePutFw(TokenContext* context, const uint8_t record[8]) {
  return put(context, &context->pubCache, "fw", record, 8);
}

// ---- file system ----

int32_t cardfs_cacheGetDir(TokenContext* context, const CardPath* path, uint16_t** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  // A null buffer asks the cache for a new block, which passes to the caller on success.
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  int32_t rc = kvCacheGet(&context->pubCache, pathKey("fs_", path, "_dir").text, &buffer, &length);
  if (rc != RC_OK) return rc;
  // Identifiers take two bytes each, so an odd length cannot be a list. The block is freed here
  // because the caller has not received it yet.
  if (length % 2 != 0) {
    toolFree(buffer);
    return RC_GENERAL;
  }
  // Little-endian identifiers, as the cache keeps them.
  for (int32_t i = 0; i < length / 2; ++i) {
    // Converted in place to the machine's byte order: the bytes 00 50 become 0x5000. Each pair is
    // read completely before it is overwritten.
    const uint16_t id = static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8);
    memcpy(buffer + 2 * i, &id, 2);
  }
  *list = reinterpret_cast<uint16_t*>(buffer);
  *count = length / 2;
  return RC_OK;
}

int32_t cardfs_cachePutDir(TokenContext* context, const CardPath* path, const uint16_t* list, int32_t count) {
  // Arguments are checked before the dry-run test, so a bad call fails in a dry run too. The limit
  // of 0x8000 entries keeps the value within 65536 bytes; a null list is accepted only with count
  // 0.
  if (count < 0 || count > 0x8000 || (count > 0 && list == nullptr)) return RC_BAD_ARGUMENT;
  if (context->probe) return RC_OK;
  uint8_t* bytes = count > 0 ? static_cast<uint8_t*>(toolAlloc(2 * count)) : nullptr;
  if (count > 0 && bytes == nullptr) return RC_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    // Low byte first, whatever the machine's order: 0x5000 is stored as 00 50, matching
    // cardfs_cacheGetDir.
    bytes[2 * i] = static_cast<uint8_t>(list[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(list[i] >> 8);
  }
  // An empty DF is stored as a value of 0 bytes, which keeps "known to be empty" apart from "not
  // cached".
  const int32_t rc = kvCacheSet(&context->pubCache, pathKey("fs_", path, "_dir").text, bytes, 2 * count);
  toolFree(bytes);
  return rc;
}

int32_t cardfs_cacheClearDir(TokenContext* context, const CardPath* path) {
  return kvCacheClear(&context->pubCache, pathKey("fs_", path, "_dir").text);
}

int32_t cardfs_cacheGetInfo(TokenContext* context, const CardPath* path, CardFileInfo* info) {
  int32_t rc = getFixed(&context->pubCache, pathKey("fs_", path, "_info").text, info, sizeof *info);
  // Guards against a record of another file under this key. Id 0 passes because it marks a file
  // known not to exist, and an empty path has no identifier to compare. `info` is already filled
  // when this check fails.
  if (rc == RC_OK && path->length > 0 && info->id != 0 && info->id != cardPathCurrent(path)) rc = RC_GENERAL;
  return rc;
}
int32_t cardfs_cachePutInfo(TokenContext* context, const CardPath* path, const CardFileInfo* info) {
  return put(context, &context->pubCache, pathKey("fs_", path, "_info").text, info, sizeof *info);
}
int32_t cardfs_cacheClearInfo(TokenContext* context, const CardPath* path) {
  return kvCacheClear(&context->pubCache, pathKey("fs_", path, "_info").text);
}

int32_t cardfs_cacheGetContent(TokenContext* context, const CardPath* path, int32_t prv, uint8_t** buffer,
                               int32_t* length) {
  // Must come before the lookup, or contents from an ended login could still be returned.
  if (prv) privateBackstop(context);
  *buffer = nullptr;
  return kvCacheGet(contentCache(context, prv), pathKey("fs_", path, "_data").text, buffer, length);
}

int32_t cardfs_cachePutContent(TokenContext* context, const CardPath* path, int32_t prv, const uint8_t* value,
                               int32_t length) {
  // Tested first, so a dry run neither drops the private cache nor changes `loginSeen`.
  if (context->probe) return RC_OK;
  if (prv) {
    privateBackstop(context);
    // Only the first private store records the roles; later ones leave them alone. The backstop
    // has to run before this, because a cache it has just emptied must take the present roles.
    if (!privateCacheHolds(context)) context->loginSeen = loginSet(context);
  }
  return kvCacheSet(contentCache(context, prv), pathKey("fs_", path, "_data").text, value, length);
}

int32_t cardfs_cacheClearContent(TokenContext* context, const CardPath* path, int32_t prv) {
  return kvCacheClear(contentCache(context, prv), pathKey("fs_", path, "_data").text);
}

// ---- objects and keys ----

int32_t cardfs_cacheGetObjInfo(TokenContext* context, const CardPath* path, uint8_t id, CardObjectInfo* info) {
  int32_t rc = getFixed(&context->pubCache, objectKey(path, id, "_info").text, info, sizeof *info);
  // Unlike file information, id 0 gets no exemption here: the record must carry the id asked for.
  if (rc == RC_OK && info->id != id) rc = RC_GENERAL;
  return rc;
}
int32_t cardfs_cachePutObjInfo(TokenContext* context, const CardPath* path, uint8_t id, const CardObjectInfo* info) {
  return put(context, &context->pubCache, objectKey(path, id, "_info").text, info, sizeof *info);
}
int32_t cardfs_cacheClearObjInfo(TokenContext* context, const CardPath* path, uint8_t id) {
  return kvCacheClear(&context->pubCache, objectKey(path, id, "_info").text);
}

int32_t cardfs_cacheGetRsaInfo(TokenContext* context, const CardPath* path, uint8_t id, KvjRsaKeyInfo* info) {
  // Only the size is checked. The structure is stored as its raw bytes, so a changed layout of
  // equal size would go unnoticed.
  return getFixed(&context->pubCache, objectKey(path, id, "_rsa_info").text, info, sizeof *info);
}
int32_t cardfs_cachePutRsaInfo(TokenContext* context, const CardPath* path, uint8_t id, const KvjRsaKeyInfo* info) {
  return put(context, &context->pubCache, objectKey(path, id, "_rsa_info").text, info, sizeof *info);
}
int32_t cardfs_cacheClearRsaInfo(TokenContext* context, const CardPath* path, uint8_t id) {
  return kvCacheClear(&context->pubCache, objectKey(path, id, "_rsa_info").text);
}

int32_t cardfs_cacheGetEccPubKey(TokenContext* context, const CardPath* path, uint8_t* buffer, int32_t* length) {
  // The object id is fixed at 0x31, so there is one cached point per path.
  return kvCacheGet(&context->pubCache, objectKey(path, 0x31, "_ecc_pub_key").text, &buffer, length);
}
int32_t cardfs_cachePutEccPubKey(TokenContext* context, const CardPath* path, const uint8_t* value, int32_t length) {
  // Checked before the dry-run test in `put`: 132 bytes pass, 133 give RC_BAD_LENGTH even in a dry
  // run.
  if (length > CARDFS_ECC_PUB_KEY_MAX) return RC_BAD_LENGTH;
  return put(context, &context->pubCache, objectKey(path, 0x31, "_ecc_pub_key").text, value, length);
}
int32_t cardfs_cacheClearEccPubKey(TokenContext* context, const CardPath* path) {
  return kvCacheClear(&context->pubCache, objectKey(path, 0x31, "_ecc_pub_key").text);
}

void cardfs_dropPrivateCache(TokenContext* context) {
  if (context == nullptr) return;
  kvCacheFree(&context->prvCache);
  // Reset together with the contents, so the next private store starts with the roles set at that
  // time.
  context->loginSeen = 0;
}
