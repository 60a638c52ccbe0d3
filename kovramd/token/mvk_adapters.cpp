// Companion applet: the applet primitives that the main applet's AppletOps route here for companion paths
// (FFFF first, dropped on the way to the card), and the shared pieces of the companion token layer: the
// applet's selection, the secure channel opened when needed, and a path's cached information dropped with
// the card write begun. Log module "MorvekToken".
#include <cstring>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "applet/mvk_parse.h"
#include "kovra/kvcrypto.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "token/paths.h"
#include "token/token_ops.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {

constexpr const char* kModule = "MorvekToken";

// GET RSA PUBLIC KEY of an object that holds no key.
constexpr uint16_t kSwNoKey = 0x6A88;

}  // namespace

MvkPinBlock::MvkPinBlock() { std::memset(b, 0xFF, sizeof b); }
MvkPinBlock::~MvkPinBlock() { kvZeroMemory(b, sizeof b); }

void mvkDirPath(CardPath* path, uint32_t directory, uint16_t object) {
  std::memset(path, 0, sizeof *path);
  cardPathSet(path, 0xFFFF, static_cast<uint16_t>(directory), object, 0);
}

int32_t mvkSelectAppletOnce(TokenContext* context) {
  if (!context) return RC_BAD_ARGUMENT;
  if (context->mvkSelected) return RC_OK;
  return mvk_SELECT_APPLET(context);
}

int32_t mvkForgetPath(TokenContext* context, const CardPath* path) {
  if (!context) return RC_BAD_ARGUMENT;
  if (path) cardfs_cacheClearInfo(context, path);
  return cardfs_beginWrite(context, nullptr);
}

int32_t mvkOpenChannelIfNeeded(TokenContext* context) {
  int32_t rc = mvkSelectAppletOnce(context);
  if (rc == RC_OK) rc = cardfs_select(context, mvkPath(MVK_P_ROOT));
  if (rc != RC_OK || context->mvkSmOpen) return rc;
  uint8_t publicValue[256];
  rc = mvk_GET_SM_PUBLIC_KEY(context, publicValue);
  if (rc == RC_OK) rc = mvk_OPEN_SM(context, publicValue);
  kvZeroMemory(publicValue, sizeof publicValue);
  return rc;
}

int32_t mvkOpSelect(TokenContext* context, const uint16_t* path, int32_t count, CardFileInfo* info) {
  TokenCall call("mvkOpSelect", kModule);
  logNumber(call.log, "count", static_cast<uint32_t>(count));
  call.execute();
  if (!context || count < 0 || count >= SCARD_MAXPATH || (count && !path)) return call.leave(RC_BAD_ARGUMENT);
  int32_t rc = mvkSelectAppletOnce(context);
  if (rc != RC_OK) return call.leave(rc);
  MvkFileInfo file;
  std::memset(&file, 0, sizeof file);
  rc = mvk_SELECT_FILE(context, path, count, info ? &file : nullptr);
  if (rc == RC_OK && info) mvkToCardFileInfo(&file, info);
  return call.leave(rc);
}

namespace {
// The current (companion) DF's path on the card with `id` appended: its count, or -1 when the current
// path is no companion DF.
int32_t childOfCurrent(const TokenContext* context, uint16_t id, uint16_t path[SCARD_MAXPATH]) {
  const CardPath& current = context->currentPath;
  if (!kvjIsCompanionPath(current.items, current.length) || current.length >= SCARD_MAXPATH) return -1;
  const int32_t count = current.length - 1;
  if (count > 0) std::memcpy(path, current.items + 1, sizeof(uint16_t) * static_cast<size_t>(count));
  path[count] = id;
  return count + 1;
}
}  // namespace

int32_t mvkOpDeleteFile(TokenContext* context, uint16_t id) {
  TokenCall call("mvkOpDeleteFile", kModule);
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  uint16_t path[SCARD_MAXPATH];
  const int32_t count = childOfCurrent(context, id, path);
  if (count < 0) return call.leave(RC_BAD_STATE);
  int32_t rc = mvkSelectAppletOnce(context);
  if (rc == RC_OK) rc = mvk_SELECT_FILE(context, path, count, nullptr);
  if (rc == RC_OK) rc = mvk_DELETE_FILE(context);
  // The card's current file is now the parent DF, which is what the cached path names.
  return call.leave(rc);
}

int32_t mvkOpRead(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length) {
  TokenCall call("mvkOpRead", kModule);
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  if (!context || !buffer || length < 0 || length > 0xFFFF) return call.leave(RC_BAD_ARGUMENT);
  return call.leave(mvk_READ(context, offset, buffer, length));
}

int32_t mvkOpWrite(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length) {
  TokenCall call("mvkOpWrite", kModule);
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  if (!context || length < 0 || length > 0xFFFF || (length && !data)) return call.leave(RC_BAD_ARGUMENT);
  return call.leave(mvk_WRITE(context, offset, data, length));
}

int32_t mvkOpCreateFile(TokenContext* context, uint8_t kind, uint16_t id, int32_t size, const uint8_t* ac) {
  TokenCall call("mvkOpCreateFile", kModule);
  logNumber(call.log, "kind", kind);
  logNumberHex(call.log, "id", id);
  logNumber(call.log, "size", static_cast<uint32_t>(size));
  call.execute();
  if (!context || !ac || size < 0 || size > 0xFFFF) return call.leave(RC_BAD_ARGUMENT);
  if (kind != 2) return call.leave(RC_GENERAL);
  // Pairs (flags, id): 0 read, 1 update, 3 delete; a condition of 0xFF leaves its pair FF FF.
  uint8_t pairs[16];
  std::memset(pairs, 0xFF, sizeof pairs);
  const struct {
    int32_t pair;
    uint8_t condition;
  } kMap[] = {{0, ac[0]}, {1, ac[2]}, {3, ac[1]}};
  for (const auto& m : kMap) {
    if (m.condition == 0xFF) continue;
    pairs[2 * m.pair] = 0x00;
    pairs[2 * m.pair + 1] = m.condition;
  }
  logHexBuffer(call.log, "ac", pairs, 8);
  uint16_t path[SCARD_MAXPATH];
  const int32_t count = childOfCurrent(context, id, path);
  if (count < 0) return call.leave(RC_BAD_STATE);
  int32_t rc = mvk_CREATE_FILE(context, id, static_cast<uint16_t>(size), pairs);
  // The card keeps its current file; the cached file system takes the new file as selected.
  if (rc == RC_OK) rc = mvk_SELECT_FILE(context, path, count, nullptr);
  return call.leave(rc);
}

int32_t mvkOpReadPublicKey(TokenContext* context, uint8_t id, KvjRsaKeyInfo* info) {
  TokenCall call("mvkOpReadPublicKey", kModule);
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context || !info) return call.leave(RC_BAD_ARGUMENT);
  KvjRsaKeyInfo key;
  std::memset(&key, 0, sizeof key);
  int32_t bits = 0;
  threadSetLastError(ERR_KIND_STATUS_WORD, 0);
  int32_t rc = mvk_GET_RSA_PUBLIC_KEY(context, id, &key.E, key.N, &bits);
  if (rc == RC_GENERAL) {
    // A key object that holds no key yet (created by a format, or a torn import or generation).
    const ThreadRecord* thread = pkcsThreadDataPeek();
    if (thread && thread->lastStatusWord == kSwNoKey) rc = RC_NOT_FOUND;
  }
  if (rc != RC_OK) return call.leave(rc);
  key.bits = static_cast<uint32_t>(bits);
  key.pkcs1 = 1;
  key.noRaw = 1;
  key.noDecrypt = 1;
  key.hwUnwrap = 0;
  key.usageCounter = 0;
  std::memcpy(info, &key, sizeof key);
  logNumber(call.log, "info->bits", key.bits);
  return call.leave(RC_OK);
}

int32_t mvkGetKeyInfo(TokenContext* context, uint32_t reserved, KeyInfo* info) {
  (void)reserved;
  TokenCall call("kvjGetKeyInfo", kModule);
  if (info) logNumberTyped(call.log, "ki->keyType", LOG_NUM_KEY_TYPE, info->keyType);
  call.execute();
  if (!context || !info) return call.leave(CKR_ARGUMENTS_BAD);
  if (info->keyType != CKK_RSA) return call.leave(CKR_MECHANISM_INVALID);
  // The reserved directories hold 2048-bit keys that sign only (the card pads), in FIPS-compatible mode.
  info->minimum = 2048;
  info->step = 1024;
  info->maximum = 2048;
  info->answered = 1;
  info->hwSign = 0x2100;
  info->hwDecrypt = 0;
  info->hwDerive = 0;
  info->noRsaRaw = 1;
  info->fips = 1;
  return call.leave(RC_OK);
}
