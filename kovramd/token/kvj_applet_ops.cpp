// The main applet's applet primitives (kvjAppletOps): each slot routes a companion path (first identifier
// FFFF) to the companion applet's token layer and everything else to the main applet's commands.
#include <cstring>

#include "applet/kvj.h"
#include "applet/mvk_iso.h"
#include "kovra/kvcrypto.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {

// Implements the operations table for a card that carries two applets. Most file and object
// operations test the context's current path, kvjOpSelect the path passed in; on the companion's
// side they call an mvkOp routine or, where there is none, answer RC_GENERAL. On the main side
// they check arguments, translate between the token layer's structures and the card's, and send
// the kvj command. Some, such as kvjOpGetData and kvjOpGetChallenge, go to the main applet's
// command without a path test. A successful main-applet select also updates the login flags in the
// context.
constexpr uint16_t kCompanionMarker = 0xFFFF;
constexpr int32_t kMaxCreateData = 300;  // larger initial contents are written after an empty create

// Dereferences the context, so callers must test it for null first.
bool companionCurrent(const TokenContext* context) {
  return kvjIsCompanionPath(context->currentPath.items, context->currentPath.length);
}

// A second identifier of 0 means that only the first is compared. The path 6666 5000 0001 is
// inside both 6666 and 6666 5000; the path 6666 alone is inside the first only.
bool pathInside(const uint16_t* path, int32_t count, uint16_t first, uint16_t second) {
  if (count < 1 || path[0] != first) return false;
  return second == 0 || (count >= 2 && path[1] == second);
}

}  // namespace

// A null or empty path counts as the main applet's.
bool kvjIsCompanionPath(const uint16_t* path, int32_t count) {
  return path && count > 0 && path[0] == kCompanionMarker;
}

// Several kinds share a result, so the mapping cannot be reversed. An unknown kind gives -1, which
// a caller must test for before using the result.
int32_t kvjOpMapObjectKind(int32_t kind) {
  switch (kind) {
    case 1: return 1;
    case 2: case 14: return 4;
    case 3: case 8: case 11: return 0;
    case 4: case 9: return 2;
    case 5: case 12: return 3;
    case 13: return 5;
    default: return -1;
  }
}

int32_t kvjPutVolatileData(TokenContext* context, const uint8_t* data) {
  TokenCall call("kvjPutVolatileData");
  call.execute();
  if (!context || !data) return call.leave(RC_BAD_ARGUMENT);
  // Read before the command is sent. The applet is selected again even if the command failed, and
  // the caller gets the command's result, not that of the reselection.
  const bool companionWasSelected = context->mvkSelected != 0;
  int32_t rc = kvj_PUT_VOLATILE_DATA(context, data);
  // The main applet's command took the card away from the companion applet: give it back.
  if (companionWasSelected) (void)mvk_SELECT_APPLET(context);
  return call.leave(rc);
}

// A null path is accepted only with count 0. The info structure is optional and, for the main
// applet, is written only after the card has accepted the selection.
int32_t kvjOpSelect(TokenContext* context, const uint16_t* path, int32_t count, CardFileInfo* info) {
  TokenCall call("kvjOpSelect");
  logNumber(call.log, "count", static_cast<uint32_t>(count));
  call.execute();
  if (!context || count < 0 || count > SCARD_MAXPATH || (count && !path)) return call.leave(RC_BAD_ARGUMENT);
  // The marker itself is not sent on: FFFF 0001 becomes the path 0001 with count 1. This return
  // comes before the login handling, so the main applet's login flags stay as they are.
  if (kvjIsCompanionPath(path, count)) return call.leave(mvkOpSelect(context, path + 1, count - 1, info));
  KvjFileInfo file;
  std::memset(&file, 0, sizeof file);
  std::memset(file.ac, 0xFF, sizeof file.ac);
  int32_t rc = kvj_SELECT_FILE(context, path, count, info ? &file : nullptr);
  // Callers see a single code for a file that cannot be selected, whichever of the two the command
  // gave.
  if (rc == RC_BAD_STATE) rc = RC_NOT_FOUND;
  if (rc) return call.leave(rc);
  // Leaving a role's DF drops its login on the card.
  bool ended = false;
  // Selecting 6666 5000 keeps both logins, 6666 alone ends the user's and keeps the
  // administrator's, and a path outside 6666 ends both. A failed selection has already returned
  // and changes neither flag.
  if (!pathInside(path, count, 0x6666, 0x5000) && context->userLoggedIn) {
    context->userLoggedIn = 0;
    ended = true;
  }
  if (!pathInside(path, count, 0x6666, 0) && context->adminLoggedIn) {
    context->adminLoggedIn = 0;
    ended = true;
  }
  // Called after both flags are final, and once even if both logins ended.
  if (ended) kvjLoginEnded(context);
  if (info) {
    info->id = file.id;
    info->size = file.size;
    info->type = file.type;
    // The card supplies 8 condition bytes, while the token layer's array has 10; the last two are
    // set to FF.
    std::memcpy(info->ac, file.ac, 8);
    info->ac[8] = 0xFF;
    info->ac[9] = 0xFF;
  }
  return call.leave(0);
}

int32_t kvjOpDirectory(TokenContext* context, uint16_t** list, int32_t* count) {
  TokenCall call("kvjOpDirectory");
  call.execute();
  // Cleared before the argument check, so that a caller may free the list after any failure.
  if (list) *list = nullptr;
  if (count) *count = 0;
  if (!context || !list || !count) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(RC_GENERAL);
  return call.leave(kvj_DIRECTORY(context, list, count));
}

int32_t kvjOpDeleteFile(TokenContext* context, uint16_t id) {
  TokenCall call("kvjOpDeleteFile");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(mvkOpDeleteFile(context, id));
  return call.leave(kvj_DELETE_FILE(context, id));
}

int32_t kvjOpCreateFile(TokenContext* context, uint8_t type, uint16_t id, int32_t size, const uint8_t* ac,
                        const uint8_t* sm, const uint8_t* data) {
  TokenCall call("kvjOpCreateFile");
  logNumber(call.log, "type", type);
  logNumberHex(call.log, "id", id);
  logNumber(call.log, "size", static_cast<uint32_t>(size));
  // Logging reads 10 bytes, so ac must hold that many although only the first 5 reach the main
  // applet's command.
  if (ac) logHexBuffer(call.log, "ac", ac, 10);
  call.execute();
  if (!context || !ac || size < 0 || size > 0xFFFF) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) {
    // The companion's create call takes no initial contents, so they are refused here rather than
    // dropped.
    if (data) return call.leave(RC_NOT_SUPPORTED);
    return call.leave(mvkOpCreateFile(context, type, id, size, ac));
  }
  // Type 1 is the table's dfType: a directory has no contents, and whatever size was passed is
  // replaced by 0.
  if (type == 1) {
    if (data) return call.leave(RC_GENERAL);
    size = 0;
  }
  // The limit applies only together with data: 300 bytes go out with the create command, 301 are
  // refused, and an empty file may be as large as 0xFFFF.
  if (data && size > kMaxCreateData) return call.leave(RC_NOT_SUPPORTED);
  uint8_t conditions[8];
  std::memcpy(conditions, ac, 5);
  std::memset(conditions + 5, 0xFF, 3);
  // The cast loses nothing, because sizes above 0xFFFF were refused at the top.
  return call.leave(kvj_CREATE_FILE(context, type, id, static_cast<uint16_t>(size), conditions, sm, data,
                                    data ? size : 0));
}

int32_t kvjOpResize(TokenContext* context, int32_t size) {
  TokenCall call("kvjOpResize");
  logNumber(call.log, "size", static_cast<uint32_t>(size));
  call.execute();
  if (!context || size < 0 || size > 0xFFFF) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(RC_GENERAL);
  return call.leave(kvj_RESIZE_BINARY(context, static_cast<uint16_t>(size)));
}

// The type is only logged. Offset, buffer and length are passed on unchecked, so their limits are
// those of the routine called.
int32_t kvjOpRead(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length, uint8_t type) {
  TokenCall call("kvjOpRead");
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  logNumber(call.log, "type", type);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(mvkOpRead(context, offset, buffer, length));
  return call.leave(kvj_READ(context, offset, buffer, length));
}

// Handles type and range as kvjOpRead does.
int32_t kvjOpWrite(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length, uint8_t type) {
  TokenCall call("kvjOpWrite");
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  logNumber(call.log, "type", type);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(mvkOpWrite(context, offset, data, length));
  return call.leave(kvj_WRITE(context, offset, data, length));
}

int32_t kvjOpAdminFile(TokenContext* context, uint8_t type, const uint8_t* ac) {
  TokenCall call("kvjOpAdminFile");
  logNumber(call.log, "type", type);
  if (ac) logHexBuffer(call.log, "ac", ac, 10);
  call.execute();
  if (!context || !ac) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(RC_GENERAL);
  return call.leave(kvj_ADMIN_FILE(context, ac));  // the card's 8 condition bytes
}

int32_t kvjOpGetData(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length) {
  TokenCall call("kvjOpGetData");
  logNumberHex(call.log, "mode", mode);
  call.execute();
  return call.leave(kvj_GET_DATA(context, mode, buffer, length));
}

// Fetches the block that cfgBlockFindTag walks. The length is passed through as a pointer, and
// neither it nor the context is checked here.
int32_t kvjOpGetConfigBlock(TokenContext* context, uint8_t* buffer, int32_t* length) {
  TokenCall call("kvjOpGetConfigBlock");
  call.execute();
  return call.leave(kvj_GET_DATA(context, 0x07, buffer, length));
}

int32_t kvjOpGetPinInfo(TokenContext* context, uint8_t id, CardObjectInfo* info) {
  TokenCall call("kvjOpGetPinInfo");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context || !info) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(RC_GENERAL);
  KvjPinInfo pin;
  std::memset(&pin, 0, sizeof pin);
  // Read into a local structure first, so that a failure leaves the caller's info unchanged.
  int32_t rc = kvj_GET_TEST_OBJECT_INFO(context, id, &pin);
  if (rc) return call.leave(rc);
  info->id = id;
  info->type = 0;
  info->retry = pin.retry;
  info->retryMax = pin.retryMax;
  std::memcpy(info->ac, pin.ac, 8);
  // The card supplies 8 condition bytes. The last two are 0 here, whereas kvjOpSelect sets them to
  // FF.
  info->ac[8] = 0;
  info->ac[9] = 0;
  return call.leave(0);
}

int32_t kvjOpAdminObject(TokenContext* context, uint8_t id, const uint8_t* ac) {
  TokenCall call("kvjOpAdminObject");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context || !ac) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(RC_GENERAL);
  return call.leave(kvj_ADMIN_OBJECT(context, id, ac, nullptr));
}

int32_t kvjOpGetRsaKeyInfo(TokenContext* context, uint8_t id, KvjRsaKeyInfo* info) {
  TokenCall call("kvjOpGetRsaKeyInfo");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context || !info) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(mvkOpReadPublicKey(context, id, info));
  // Two commands are needed: the first gives the key's size and flags, the second exports the
  // public part, and its size argument depends on the first.
  int32_t b2048 = 0, pkcs1 = 0, noRaw = 0, noDecrypt = 0, hwUnwrap = 0, usage = 0;
  int32_t rc = kvj_GET_RSA_KEY_INFO(context, id, &b2048, &pkcs1, &noRaw, &noDecrypt, &hwUnwrap, &usage);
  if (rc) return call.leave(rc);
  KvjRsaKeyInfo key;
  std::memset(&key, 0, sizeof key);
  key.bits = b2048 ? 2048 : 1024;
  key.pkcs1 = pkcs1 ? 1 : 0;
  key.noRaw = noRaw ? 1 : 0;
  key.noDecrypt = noDecrypt ? 1 : 0;
  key.hwUnwrap = hwUnwrap ? 1 : 0;
  key.usageCounter = usage;
  rc = kvj_EXPORT_PUB_KEY(context, id, b2048 ? 1 : 0, &key.E, key.N);
  // Copied only when both commands succeeded, so the caller never sees a half-filled structure.
  if (rc == 0) std::memcpy(info, &key, sizeof key);
  return call.leave(rc);
}

int32_t kvjOpDeleteObject(TokenContext* context, uint8_t id) {
  TokenCall call("kvjOpDeleteObject");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  if (companionCurrent(context)) return call.leave(RC_GENERAL);
  return call.leave(kvj_DELETE_OBJECT(context, id));
}

int32_t kvjOpGetChallenge(TokenContext* context, uint8_t* buffer, int32_t length) {
  TokenCall call("kvjOpGetChallenge");
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  return call.leave(kvj_GET_CHALLENGE(context, 0, buffer, length));
}

// Only the id is logged, not the authentication data.
int32_t kvjOpExternalAuthenticate(TokenContext* context, uint8_t id, const uint8_t* data, int32_t length) {
  TokenCall call("kvjOpExternalAuthenticate");
  logNumberHex(call.log, "id", id);
  call.execute();
  return call.leave(kvj_EXTERNAL_AUTHENTICATE(context, id, data, length));
}

// Designated initialisers must follow the order in which AppletOps declares its members, so a new
// slot has to be added at the matching place. dfType has to agree with the type that
// kvjOpCreateFile treats as a directory.
const AppletOps kvjAppletOps = {
    .kind = 2,
    .dfType = 1,
    .efType = 2,
    .freeMemMode = 0x14,
    .reserved = 0,
    .opMapObjectKind = kvjOpMapObjectKind,
    .putVolatileData = kvjPutVolatileData,
    .opSelect = kvjOpSelect,
    .opDirectory = kvjOpDirectory,
    .opDeleteFile = kvjOpDeleteFile,
    .opCreateFile = kvjOpCreateFile,
    .opResize = kvjOpResize,
    .opRead = kvjOpRead,
    .opWrite = kvjOpWrite,
    .opAdminFile = kvjOpAdminFile,
    .opGetData = kvjOpGetData,
    .opGetConfigBlock = kvjOpGetConfigBlock,
    .opGetPinInfo = kvjOpGetPinInfo,
    .opAdminObject = kvjOpAdminObject,
    .opGetRsaKeyInfo = kvjOpGetRsaKeyInfo,
    .opDeleteObject = kvjOpDeleteObject,
    .opGetChallenge = kvjOpGetChallenge,
    .opExternalAuthenticate = kvjOpExternalAuthenticate,
};
