// Companion applet on a Common Criteria token: its reserved RSA key directories (creation at format time,
// counts, the attributes of a directory's key), and the format of its part of the token.
#include <cstring>

#include "applet/mvk_cmd.h"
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
  const int32_t rc = cardfs_getRsaInfo(context, &dir, kKeyObject, &info);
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
