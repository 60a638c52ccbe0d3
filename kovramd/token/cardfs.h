// Cached card file system: card files through the token's applet primitives (AppletOps), with the
// selection kept in step and repeated questions answered from the token's two caches (kvcache.h).
//
// Every routine takes the TokenContext first and returns 0 or a code of tool/rc.h. After a failure it
// cannot explain (anything but the few named per routine), a routine drops both caches and forgets the
// selection (cardfs_invalidateCache). Lengths, offsets and sizes of card files are 16-bit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tool/tool.h"

struct TokenContext;
struct KvjRsaKeyInfo;

// One byte per access position of the applet: 0x00 anyone, 0x11 user, 0x21 administrator, 0x63 either,
// 0xFF never.
struct AccessConditions {
  uint8_t bytes[10];
};
static_assert(sizeof(AccessConditions) == 10, "AccessConditions layout");

enum : uint8_t { AC_ANYONE = 0x00, AC_USER = 0x11, AC_ADMIN = 0x21, AC_EITHER = 0x63, AC_NEVER = 0xFF };
// Operation kinds of the access positions that this layer tests.
enum : int32_t { AC_KIND_DELETE = 1, AC_KIND_ADMIN = 2, AC_KIND_READ = 3, AC_KIND_WRITE = 4 };

// What a selection tells about a card file (kept in the public cache and the cache file as it stands).
struct CardFileInfo {
  uint16_t id;        // 0 marks a file known not to exist
  uint16_t size;      // 0 for a DF
  uint8_t type;       // the applet's DF or EF type (AppletOps head)
  uint8_t deactivated;  // companion applet: a deactivated directory (a free key directory)
  uint8_t ac[10];     // one byte per access position of the applet
  uint8_t retry;      // companion-applet PIN and key files; 0 otherwise
  uint8_t retryMax;
  uint8_t unlock;
  uint8_t unlockMax;
  uint8_t reserved1[12];
};
static_assert(sizeof(CardFileInfo) == 32, "CardFileInfo layout");
static_assert(offsetof(CardFileInfo, size) == 2 && offsetof(CardFileInfo, type) == 4 &&
                  offsetof(CardFileInfo, deactivated) == 5 && offsetof(CardFileInfo, ac) == 6 &&
                  offsetof(CardFileInfo, retry) == 16 &&
                  offsetof(CardFileInfo, retryMax) == 17 && offsetof(CardFileInfo, unlock) == 18 &&
                  offsetof(CardFileInfo, unlockMax) == 19 && offsetof(CardFileInfo, reserved1) == 20,
              "CardFileInfo offsets");

// What the applet tells about one object of a file (kept in the public cache).
struct CardObjectInfo {
  uint8_t id;
  uint8_t type;    // 0 on the main applet
  uint8_t retry;
  uint8_t retryMax;
  uint8_t ac[10];  // main applet: the card's 8 bytes, then 2 zero bytes
};
static_assert(sizeof(CardObjectInfo) == 14, "CardObjectInfo layout");
static_assert(offsetof(CardObjectInfo, retry) == 2 && offsetof(CardObjectInfo, ac) == 4, "CardObjectInfo offsets");

// The EC public point of key object 0x31, at most this long.
enum : int32_t { CARDFS_ECC_PUB_KEY_MAX = 132, CARDFS_CFG_BLOCK_MAX = 256 };

// ---- access conditions ----
// Positions come from the applet primitives' slot 0 (kvjOpMapObjectKind); a kind without one reads as
// AC_NEVER and is not stored.
void acSetNone(uint8_t ac[10]);
uint8_t acGet(const uint8_t ac[10], int32_t kind);
void acSet(uint8_t ac[10], int32_t kind, uint8_t value);

// ---- selection and information ----
// Null path: only forget the selection.
int32_t cardfs_select(TokenContext* context, const CardPath* path);
int32_t cardfs_ensureSelected(TokenContext* context, const CardPath* path);
int32_t cardfs_selectPath(TokenContext* context, const CardPath* path, CardFileInfo* info);
int32_t cardfs_getInfo(TokenContext* context, const CardPath* path, CardFileInfo* info);
// The identifiers of a DF; the caller frees *list (toolFree); none for an empty DF.
int32_t cardfs_listDir(TokenContext* context, const CardPath* path, uint16_t** list, int32_t* count);

// ---- contents ----
int32_t cardfs_read(TokenContext* context, const CardPath* path, int32_t offset, uint8_t* buffer, int32_t length);
// The whole card-module PKI map file (6666/5000/000B) in a new buffer (toolFree; none when empty).
int32_t cardfs_readPkiMap(TokenContext* context, uint8_t** buffer, int32_t* length);
int32_t cardfs_write_ex(TokenContext* context, const CardPath* path, int32_t offset, const uint8_t* data,
                        int32_t length, int32_t flags);
int32_t cardfs_write(TokenContext* context, const CardPath* path, int32_t offset, const uint8_t* data,
                     int32_t length);
int32_t cardfs_setAC(TokenContext* context, const CardPath* path, const uint8_t ac[10]);
// sm: a 16-byte secure-messaging descriptor or null; data: `size` bytes of initial content or null.
int32_t cardfs_create(TokenContext* context, const CardPath* path, uint8_t type, int32_t size, const uint8_t ac[10],
                      const uint8_t* sm, const uint8_t* data, int32_t flags);
int32_t cardfs_createFile(TokenContext* context, const CardPath* path, uint8_t type, int32_t size,
                          const uint8_t ac[10], const uint8_t* sm, const uint8_t* data);
int32_t cardfs_delete(TokenContext* context, const CardPath* path, int32_t flags);
int32_t cardfs_remove(TokenContext* context, const CardPath* path);
int32_t cardfs_resize(TokenContext* context, const CardPath* path, int32_t size);
// CARDFS_IN_PLACE: a card that cannot resize answers RC_NOT_SUPPORTED instead of the file being deleted
// and created anew at the new size (zeroed). cardfs_resize is flags 0.
enum : int32_t { CARDFS_IN_PLACE = 0x1 };
int32_t cardfs_resizeEx(TokenContext* context, const CardPath* path, int32_t size, int32_t flags);

// ---- objects, keys and token data ----
int32_t cardfs_getObjInfo(TokenContext* context, const CardPath* path, uint8_t id, CardObjectInfo* info);
int32_t cardfs_getRsaInfo(TokenContext* context, const CardPath* path, uint8_t id, KvjRsaKeyInfo* info);
// `length`: the buffer's capacity in, the point's length out.
int32_t cardfs_getEccPubKey(TokenContext* context, const CardPath* path, uint8_t* buffer, int32_t* length);
// Fills fwRecord (8 bytes) once.
int32_t cardfs_getFw(TokenContext* context);
int32_t cardfs_getData(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length);
// Tag 0: the whole configuration block; else the first item's value (length 0 and 0 when absent).
int32_t cardfs_getCfgItem(TokenContext* context, uint8_t tag, uint8_t* buffer, int32_t* length);
// The one-byte item 0x11, 0 when absent.
uint8_t cardfs_getCfgTag11(TokenContext* context);

// ---- caches and writes ----
void cardfs_invalidateCache(TokenContext* context);
// Frees and wipes the private cache: called wherever a login ends.
void cardfs_dropPrivateCache(TokenContext* context);
int32_t cardfs_renewMarker(TokenContext* context);
int32_t cardfs_beginWrite(TokenContext* context, const CardPath* path);
int32_t cardfs_beginWriteEx(TokenContext* context, const CardPath* path, int32_t flags);

// ---- cache keys (cardfs_keys.cpp) ----
// A get applies the key's check; a put does nothing during a dry run (`probe`); a clear removes the key.
int32_t cardfs_cacheGetData(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length);
int32_t cardfs_cachePutData(TokenContext* context, uint8_t mode, const uint8_t* value, int32_t length);
int32_t cardfs_cacheClearData(TokenContext* context, uint8_t mode);
int32_t cardfs_cacheGetCfgBlock(TokenContext* context, uint8_t* buffer, int32_t* length);
int32_t cardfs_cachePutCfgBlock(TokenContext* context, const uint8_t* value, int32_t length);
int32_t cardfs_cacheGetFw(TokenContext* context, uint8_t record[8]);
int32_t cardfs_cachePutFw(TokenContext* context, const uint8_t record[8]);
// *list: a new block (toolFree), none for an empty DF.
int32_t cardfs_cacheGetDir(TokenContext* context, const CardPath* path, uint16_t** list, int32_t* count);
int32_t cardfs_cachePutDir(TokenContext* context, const CardPath* path, const uint16_t* list, int32_t count);
int32_t cardfs_cacheClearDir(TokenContext* context, const CardPath* path);
int32_t cardfs_cacheGetInfo(TokenContext* context, const CardPath* path, CardFileInfo* info);
int32_t cardfs_cachePutInfo(TokenContext* context, const CardPath* path, const CardFileInfo* info);
int32_t cardfs_cacheClearInfo(TokenContext* context, const CardPath* path);
// `prv`: the private cache, else the public one. *buffer: a new block (toolFree), none for 0 bytes.
int32_t cardfs_cacheGetContent(TokenContext* context, const CardPath* path, int32_t prv, uint8_t** buffer,
                               int32_t* length);
int32_t cardfs_cachePutContent(TokenContext* context, const CardPath* path, int32_t prv, const uint8_t* value,
                               int32_t length);
int32_t cardfs_cacheClearContent(TokenContext* context, const CardPath* path, int32_t prv);
int32_t cardfs_cacheGetObjInfo(TokenContext* context, const CardPath* path, uint8_t id, CardObjectInfo* info);
int32_t cardfs_cachePutObjInfo(TokenContext* context, const CardPath* path, uint8_t id, const CardObjectInfo* info);
int32_t cardfs_cacheClearObjInfo(TokenContext* context, const CardPath* path, uint8_t id);
int32_t cardfs_cacheGetRsaInfo(TokenContext* context, const CardPath* path, uint8_t id, KvjRsaKeyInfo* info);
int32_t cardfs_cachePutRsaInfo(TokenContext* context, const CardPath* path, uint8_t id, const KvjRsaKeyInfo* info);
int32_t cardfs_cacheClearRsaInfo(TokenContext* context, const CardPath* path, uint8_t id);
int32_t cardfs_cacheGetEccPubKey(TokenContext* context, const CardPath* path, uint8_t* buffer, int32_t* length);
int32_t cardfs_cachePutEccPubKey(TokenContext* context, const CardPath* path, const uint8_t* value, int32_t length);
int32_t cardfs_cacheClearEccPubKey(TokenContext* context, const CardPath* path);
