// Companion applet on a Common Criteria token: its reserved RSA key directories (creation at format time,
// counts, the attributes of a directory's key), and the format of its part of the token.
#include <cstring>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "kovra/kvcrypto.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/mvk_token.h"
#include "token/paths.h"
#include "token/token_log.h"
#include "tool/tool.h"

// ==== key directories ===================================================================================

namespace {

constexpr uint8_t kKeyObject = 0x05;
constexpr uint16_t kSecondAuthPin = 0x0021;

// The access pairs of a directory, its key object and its second-authentication PIN; the pairs naming the
// administration PIN are FF FF while that PIN is the built-in default.
struct KeyDirAccess {
  uint8_t dir[12];
  uint8_t key[14];
  uint8_t pin[14];
  explicit KeyDirAccess(bool secondAuth, bool defaultAdmin) {
    const uint8_t a0 = defaultAdmin ? 0xFF : 0x00, a1 = defaultAdmin ? 0xFF : 0x01;
    const uint8_t d[12] = {0x00, 0x01, 0x00, 0x01, a0, a1, a0, a1, 0x00, 0x04, 0x00, 0x04};
    const uint8_t k[14] = {0x00, 0x00, 0x40, 0x07, a0, a1, a0, a1, 0x80, 0x04, 0xFF, 0xFF,
                           static_cast<uint8_t>(secondAuth ? 0xE1 : 0xE0), static_cast<uint8_t>(secondAuth ? 0x21 : 0x03)};
    const uint8_t p[14] = {0xFF, 0xFF, 0x41, 0x21, a0, a1, a0, a1, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x03};
    std::memcpy(dir, d, sizeof dir);
    std::memcpy(key, k, sizeof key);
    std::memcpy(pin, p, sizeof pin);
  }
};

uint16_t firstDirectory(int32_t bits) { return bits == 2048 ? MVK_DIR_2048 : MVK_DIR_1024; }

// Selects a companion path on the card (never from the cache) and records it as the current path.
int32_t selectOnCard(TokenContext* context, const CardPath* path) {
  CardFileInfo info{};
  return cardfs_selectPath(context, path, &info);
}

}  // namespace

int32_t mvkCreateKeyDir(TokenContext* context, uint16_t directory, int32_t bits, int32_t secondAuth,
                        int32_t defaultAdmin) {
  TokenCall call("mvkCreateKeyDir", "MorvekFromat");
  logNumberHex(call.log, "dir", directory);
  logNumber(call.log, "bits", static_cast<uint32_t>(bits));
  logNumber(call.log, "use2ndAuth", static_cast<uint32_t>(secondAuth));
  logNumber(call.log, "defaultAdmin", static_cast<uint32_t>(defaultAdmin));
  call.execute();
  if (!context || !mvkValidDirectory(directory) || (bits != 1024 && bits != 2048)) return call.leave(RC_BAD_ARGUMENT);
  const KeyDirAccess ac(secondAuth != 0, defaultAdmin != 0);
  CardPath dir{}, key{}, pin{};
  mvkDirPath(&dir, directory, 0);
  mvkDirPath(&key, directory, kKeyObject);
  mvkDirPath(&pin, directory, kSecondAuthPin);
  MvkPinBlock empty;
  int32_t rc = selectOnCard(context, mvkPath(MVK_P_ROOT));
  if (rc == RC_OK) rc = mvk_CREATE_DIR(context, directory, ac.dir);
  if (rc == RC_OK) rc = selectOnCard(context, &dir);
  if (rc == RC_OK) rc = mvk_CREATE_RSA_KEY(context, 0, ac.key, bits);
  if (rc == RC_OK && secondAuth) rc = mvk_CREATE_PIN(context, kSecondAuthPin, 0, 3, empty.b, ac.pin);
  if (rc == RC_OK) rc = selectOnCard(context, &dir);
  if (rc == RC_OK) rc = mvk_DEACTIVATE_FILE(context);
  for (const CardPath* changed : {&dir, &key, &pin}) cardfs_cacheClearInfo(context, changed);
  cardfs_cacheClearRsaInfo(context, &dir, kKeyObject);
  return call.leave(rc);
}

int32_t mvkCountKeyDirs(TokenContext* context, int32_t bits) {
  TokenCall call("mvkCountKeyDirs", "MorvekRSA");
  logNumber(call.log, "bits", static_cast<uint32_t>(bits));
  call.execute();
  if (!context) return call.leave(-1);
  int32_t count = 0;
  for (; count < MVK_MAX_KEY_DIRS; ++count) {
    CardPath dir{};
    mvkDirPath(&dir, static_cast<uint16_t>(firstDirectory(bits) + count), 0);
    CardFileInfo info{};
    const int32_t rc = cardfs_getInfo(context, &dir, &info);
    if (rc == RC_NOT_FOUND) break;
    if (rc != RC_OK) return call.leave(-1);
  }
  return call.leave(count);
}

int32_t mvkHas1024Keys(TokenContext* context) {
  TokenCall call("mvkHas1024Keys", "MorvekRSA");
  call.execute();
  if (!context) return call.leave(0);
  CardPath dir{};
  mvkDirPath(&dir, MVK_DIR_1024, 0);
  CardFileInfo info{};
  return call.leave(cardfs_getInfo(context, &dir, &info) == RC_OK ? 1 : 0);
}

int32_t mvkReadKeyDirAttr(TokenContext* context, uint32_t directory, AttrNode* node) {
  TokenCall call("mvkReadKeyDirAttr", "MorvekRSA");
  logNumberHex(call.log, "dir", directory);
  if (node) logNumberHex(call.log, "a", node->type);
  call.execute();
  if (!context || !node || !mvkValidDirectory(directory)) return call.leave(CKR_ARGUMENTS_BAD);
  if (node->type != CKA_MODULUS && node->type != CKA_PUBLIC_EXPONENT && node->type != KVCKA_MORVEK) {
    attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID);
    return call.leave(CKR_ATTRIBUTE_TYPE_INVALID);
  }
  CardPath dir{};
  mvkDirPath(&dir, directory, 0);
  KvjRsaKeyInfo info{};
  // A read the cache cannot answer selects the companion applet, which ends the main applet's user
  // session; a user logged in before the read is logged in there again.
  const bool user = context->userLoggedIn != 0;
  const int32_t rc = cardfs_getRsaInfo(context, &dir, kKeyObject, &info);
  if (user && !context->userLoggedIn) (void)format5EnsureUserLogin(context);
  if (rc != RC_OK) return call.leave(rc);
  if (node->type == CKA_MODULUS) {
    const uint32_t length = info.bits / 8 <= sizeof info.N ? info.bits / 8 : sizeof info.N;
    attrSetBytes(node, info.N, static_cast<int32_t>(length));
  } else if (node->type == CKA_PUBLIC_EXPONENT) {
    attrSetMinimalInt(node, info.E);
  } else {
    attrSetUlong(node, 1);
  }
  return call.leave(RC_OK);
}

// ==== format ============================================================================================

// The companion applet's part of a token format: PIN 0001 verified with its current value and changed to
// the new one, and in Common Criteria mode the applet emptied and given its PINs, logical objects and
// reserved key directories. The main format (format5/format_init.cpp) runs the stages in its own order.

namespace {

constexpr const char* kFormatModule = "MorvekFromat";
constexpr int32_t kStatusKeyMismatch = static_cast<int32_t>(0xFF00001D);
constexpr uint8_t kAdminPin = 0x01;

// Access bytes: the pairs marked (A) are FF FF while the administration PIN stays the default.
struct AccessPlan {
  bool custom;
  void pair(uint8_t* at, uint8_t a, uint8_t b, bool marked) const {
    at[0] = marked && !custom ? 0xFF : a;
    at[1] = marked && !custom ? 0xFF : b;
  }
};

void pukAccess(const AccessPlan& p, uint8_t ac[14]) {
  p.pair(ac + 0, 0xFF, 0xFF, false);
  p.pair(ac + 2, 0x40, 0x01, true);
  p.pair(ac + 4, 0x00, 0x01, true);
  p.pair(ac + 6, 0x00, 0x01, true);
  p.pair(ac + 8, 0xFF, 0xFF, false);
  p.pair(ac + 10, 0x00, 0x01, true);
  p.pair(ac + 12, 0x40, 0x00, false);
}

void userAccess(const AccessPlan& p, uint8_t ac[14]) {
  p.pair(ac + 0, 0xFF, 0xFF, false);
  p.pair(ac + 2, 0x40, 0x10, false);
  p.pair(ac + 4, 0x00, 0x01, true);
  p.pair(ac + 6, 0x00, 0x01, true);
  p.pair(ac + 8, 0xFF, 0xFF, false);
  p.pair(ac + 10, 0x00, 0x02, false);
  p.pair(ac + 12, 0x40, 0x00, false);
}

void logicalAccess(const AccessPlan& p, uint8_t ac[14]) {
  p.pair(ac + 0, 0xFF, 0xFF, false);
  for (int i = 1; i <= 3; ++i) p.pair(ac + 2 * i, 0x00, 0x01, true);
  for (int i = 4; i <= 6; ++i) p.pair(ac + 2 * i, 0xFF, 0xFF, false);
}

const uint8_t kRule0004[] = {0xE3, 0x0A, 0x89, 0x02, 0x00, 0x01, 0x89, 0x02, 0x00, 0x03, 0x88, 0x00};
const uint8_t kRule0007[] = {0xE3, 0x10, 0x89, 0x02, 0x00, 0x06, 0x89, 0x02, 0x00, 0x01,
                             0x89, 0x02, 0x00, 0x03, 0x88, 0x00, 0x87, 0x00};
const uint8_t kRule0010[] = {0xE3, 0x0A, 0x89, 0x02, 0x00, 0x02, 0x89, 0x02, 0x00, 0x03, 0x88, 0x00};

// A 16-byte value of a request node: 1 given, 0 not given, -1 of another length.
int32_t value16(const AttrTemplate* tmpl, uint32_t type, uint8_t out[16]) {
  const AttrNode* node = tFind(tmpl, type);
  if (!node || !node->value || node->length <= 0) return 0;
  if (node->length != 16) return -1;
  std::memcpy(out, node->value, 16);
  return 1;
}

// A PIN block of a request node (at most 16 bytes): 1 given, 0 not, -1 too long.
int32_t pinBlockOf(const AttrTemplate* tmpl, uint32_t type, uint8_t out[16]) {
  const AttrNode* node = tFind(tmpl, type);
  if (!node || !node->value || node->length <= 0) return 0;
  if (node->length > 16) return -1;
  return mvkPadPin16(static_cast<const uint8_t*>(node->value), node->length, out) == 0 ? 1 : -1;
}

int32_t defaultAdminPin(uint8_t out[16]) {
  uint8_t value[256];
  int32_t length = 0;
  const int32_t rc = formatConfigRead(FMT_COMPANION_ADMIN_PIN, value, &length);
  if (rc == 0) std::memcpy(out, value, 16);
  kvZeroMemory(value, sizeof value);
  return rc ? CKR_TEMPLATE_INCOMPLETE : 0;
}

int32_t openChannel(TokenContext* context) {
  uint8_t publicValue[256];
  int32_t rc = mvk_SELECT_APPLET(context);
  if (rc == 0) rc = mvk_SELECT_FILE(context, nullptr, 0, nullptr);
  if (rc == 0) rc = mvk_CLOSE_SM(context);
  if (rc == 0) rc = mvk_GET_SM_PUBLIC_KEY(context, publicValue);
  if (rc == 0) rc = mvk_OPEN_SM(context, publicValue);
  kvZeroMemory(publicValue, sizeof publicValue);
  return rc;
}

int32_t secondAuthFlag(const FormatRequest* request) {
  const uint32_t mode = formatUlong(&request->t.secondAuth, KVCKA_2NDAUTH_CREATE, 0);
  return mode >= 1 && mode <= 3 ? 1 : 0;
}

}  // namespace

int32_t mvkFormatBegin(TokenContext* context, const FormatRequest* request, MvkFormatState* state) {
  TokenCall call("mvkFormatBegin", kFormatModule);
  call.execute();
  if (!context || !request || !state) return call.leave(CKR_ARGUMENTS_BAD);
  std::memset(state, 0, sizeof *state);
  state->request = request;
  uint8_t factory[16];
  const int32_t hasCurrent = value16(&request->t.currentKey, CKA_VALUE, state->current);
  const int32_t hasNew = value16(&request->t.newKey, CKA_VALUE, state->next);
  if (hasCurrent < 0 || hasNew < 0) return call.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  // The factory value is needed for a value not given; with both given it only tells whether the new
  // one is the default (a value that is not configured is not the default).
  const bool haveFactory = defaultAdminPin(factory) == 0;
  if ((!hasCurrent || !hasNew) && !haveFactory) return call.leave(CKR_TEMPLATE_INCOMPLETE);
  if (!hasCurrent) std::memcpy(state->current, factory, 16);
  if (!hasNew) std::memcpy(state->next, factory, 16);
  state->defaultAdmin = haveFactory && std::memcmp(state->next, factory, 16) == 0;
  state->changeAdmin = std::memcmp(state->current, state->next, 16) != 0;
  kvZeroMemory(factory, sizeof factory);
  int32_t rc = openChannel(context);
  if (rc == 0) {
    rc = mvk_VERIFY(context, kAdminPin, state->current);
    if (rc == RC_WRONG_PIN || rc == RC_PIN_BLOCKED) threadSetLastError(ERR_KIND_STATUS, kStatusKeyMismatch);
    state->adminVerified = rc == 0;
  }
  return call.leave(rc);
}

int32_t mvkFormatChangeAdmin(TokenContext* context, MvkFormatState* state) {
  TokenCall call("mvkFormatChangeAdmin", kFormatModule);
  call.execute();
  if (!context || !state) return call.leave(CKR_ARGUMENTS_BAD);
  if (!state->changeAdmin) return call.leave(0);
  // The main applet's key change took the card from the companion applet.
  int32_t rc = openChannel(context);
  if (rc == 0) rc = mvk_VERIFY(context, kAdminPin, state->current);
  if (rc == 0) rc = mvk_CHANGE_PIN(context, kAdminPin, state->next);
  if (rc == 0) rc = mvk_VERIFY(context, kAdminPin, state->next);
  return call.leave(rc);
}

int32_t mvkFormatFinish(TokenContext* context, MvkFormatState* state) {
  TokenCall call("mvkFormatFinish", kFormatModule);
  call.execute();
  if (!context || !state || !state->request) return call.leave(CKR_ARGUMENTS_BAD);
  const FormatRequest* request = state->request;
  if (!request->cc) return call.leave(0);
  const AttrTemplate* token = &request->t.tokenObject;
  uint8_t user[16], puk[16], import[16];
  int32_t rc = 0;
  if (request->t.userPinLength > 16) rc = RC_BAD_LENGTH;
  if (rc == 0) rc = mvkPadPin16(request->t.userPin, request->t.userPinLength, user);
  const int32_t givenPuk = rc == 0 ? pinBlockOf(token, KVCKA_PUK, puk) : 0;
  if (givenPuk < 0) rc = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rc == 0 && givenPuk == 0) rc = mvkPukFromPassphrase(request->t.soPin, request->t.soPinLength, puk);
  const int32_t givenImport = rc == 0 ? pinBlockOf(token, KVCKA_IMPORT_PIN, import) : 0;
  if (givenImport < 0) rc = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rc == 0 && givenImport == 0) rc = kvCryptoRandomGenerate(nullptr, import, sizeof import);
  // Step 5: the applet emptied under the new administration PIN, and a fresh channel key.
  if (rc == 0) rc = openChannel(context);
  if (rc == 0) rc = mvk_VERIFY(context, kAdminPin, state->next);
  if (rc == 0) rc = mvk_DELETE_DIR(context);
  if (rc == 0) rc = mvk_VERIFY(context, kAdminPin, state->next);
  if (rc == 0) rc = mvk_GENERATE_SM_KEY(context);
  if (rc == 0) rc = mvk_CLOSE_SM(context);
  if (rc == 0) {
    uint8_t publicValue[256];
    rc = mvk_GET_SM_PUBLIC_KEY(context, publicValue);
    if (rc == 0) rc = mvk_OPEN_SM(context, publicValue);
    kvZeroMemory(publicValue, sizeof publicValue);
  }
  // Steps 8 and 9: the PINs and the logical objects.
  const AccessPlan plan{state->defaultAdmin == 0};
  uint8_t ac[14];
  if (rc == 0) {
    pukAccess(plan, ac);
    rc = mvk_CREATE_PIN(context, 0x0002, 0, 0, puk, ac);
  }
  if (rc == 0) {
    userAccess(plan, ac);
    rc = mvk_CREATE_PIN(context, 0x0003, 0, request->t.rsmOff ? 11 : 10, user, ac);
  }
  if (rc == 0) {
    pukAccess(plan, ac);
    rc = mvk_CREATE_PIN(context, 0x0006, 0, 0, import, ac);
  }
  logicalAccess(plan, ac);
  if (rc == 0) rc = mvk_CREATE_LOGICAL(context, 0x0004, kRule0004, sizeof kRule0004, ac);
  if (rc == 0) rc = mvk_CREATE_LOGICAL(context, 0x0007, kRule0007, sizeof kRule0007, ac);
  if (rc == 0) rc = mvk_CREATE_LOGICAL(context, 0x0010, kRule0010, sizeof kRule0010, ac);
  if (rc == 0) rc = mvk_CLOSE_SM(context);
  // Step 10: the reserved key directories, each left deactivated (free).
  const uint32_t large = formatUlong(token, KVCKA_RESERVED_RSA_KEYS_2048, 0);
  const uint32_t small = formatUlong(token, KVCKA_RESERVED_RSA_KEYS_1024, 0);
  const int32_t count2048 = large >= 1 && large <= 256 ? static_cast<int32_t>(large) : 3;
  const int32_t count1024 = small <= 256 ? static_cast<int32_t>(small) : 0;
  const int32_t secondAuth = secondAuthFlag(request);
  for (int32_t i = 0; rc == 0 && i < count2048; ++i)
    rc = mvkCreateKeyDir(context, static_cast<uint16_t>(0x00D1 + i), 2048, secondAuth, state->defaultAdmin);
  for (int32_t i = 0; rc == 0 && i < count1024; ++i)
    rc = mvkCreateKeyDir(context, static_cast<uint16_t>(0x01D1 + i), 1024, secondAuth, state->defaultAdmin);
  if (rc == 0) rc = mvk_SELECT_FILE(context, nullptr, 0, nullptr);
  kvZeroMemory(user, sizeof user);
  kvZeroMemory(puk, sizeof puk);
  kvZeroMemory(import, sizeof import);
  return call.leave(rc);
}

void mvkFormatEnd(MvkFormatState* state) {
  if (state) kvZeroMemory(state, sizeof *state);
}

int32_t mvkFormatToken(TokenContext* context, const FormatRequest* request) {
  TokenCall call("mvkFormatToken", kFormatModule);
  call.execute();
  MvkFormatState state;
  int32_t rc = mvkFormatBegin(context, request, &state);
  if (rc == 0) rc = mvkFormatChangeAdmin(context, &state);
  if (rc == 0) rc = mvkFormatFinish(context, &state);
  mvkFormatEnd(&state);
  return call.leave(rc);
}
