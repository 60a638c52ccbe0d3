// RSA private-key objects of the on-card format (kind 3): a DF of the object directory holding the main
// applet's key object 0x31 (or, on Common Criteria tokens, naming a key of the companion applet), the
// second-authentication salt 000F and key 0x32 of an always-authenticate key, and the record (0001).
//
// The record commits the object: it is created last, after the key is in place and locked, and deleted
// first. A DF without its record is no object; the collector reclaims it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/rsa.h"
#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/mvk_token.h"
#include "token/token_context.h"
#include "token/token_log.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "Format5RSA";
constexpr uint8_t kKeyObject = 0x31;
constexpr uint8_t kSecondAuthObject = 0x32;
constexpr uint16_t kSaltFile = 0x000F;

bool isKeyId(uint32_t handle) { return handle >= 0x3000 && handle <= 0x3FFF; }
bool supportedBits(int32_t bits) { return bits == 1024 || bits == 2048; }
bool hasBytes(const AttrNode* node) { return node != nullptr && node->value != nullptr && node->length > 0; }

void saltPath(CardPath* path, uint16_t id) {
  format5ObjectPath(path, id);
  cardPathAppend(path, kSaltFile);
}

// The use value g: 0x11 for a private key on a token with a PIN, else 0x00.
int32_t useValue(TokenContext* context, const AttrTemplate* tmpl, uint8_t* use) {
  const int32_t pin = format5AnyPinExists(context);
  if (pin < 0) return pin;
  *use = tmplGetUlong(tmpl, CKA_PRIVATE, 0) != 0 && pin == 1 ? AC_USER : AC_ANYONE;
  return CKR_OK;
}

// The key record of an import wiped on every way out.
struct KeyRecord {
  KvRsaKey key{};
  KeyRecord() = default;
  KeyRecord(const KeyRecord&) = delete;
  KeyRecord& operator=(const KeyRecord&) = delete;
  ~KeyRecord() { kvRsaFree(&key); }
};

// A template that an import can build a key from: the exponent, both primes and either the private
// exponent or all three CRT values; prepared secure-import data needs the modulus and the exponent only.
bool importComplete(const AttrTemplate* tmpl, bool prepared) {
  if (tFind(tmpl, CKA_PUBLIC_EXPONENT) == nullptr) return false;
  if (prepared) return tFind(tmpl, CKA_MODULUS) != nullptr;
  if (tFind(tmpl, CKA_PRIME_1) == nullptr || tFind(tmpl, CKA_PRIME_2) == nullptr) return false;
  const bool crt = tFind(tmpl, CKA_EXPONENT_1) != nullptr && tFind(tmpl, CKA_EXPONENT_2) != nullptr &&
                   tFind(tmpl, CKA_COEFFICIENT) != nullptr;
  return crt || tFind(tmpl, CKA_PRIVATE_EXPONENT) != nullptr;
}

// 1 when slot 0, 2 or 4 of 0008 names the key, 0 when none does or the file is absent.
int32_t namedDefault(TokenContext* context, uint16_t id) {
  uint8_t slots[6];
  const int32_t rc = cardfs_read(context, format5Path(F5P_DEFAULT_KEYS), 0, slots, 6);
  if (rc == RC_NOT_FOUND) return 0;
  if (rc != RC_OK) return rc;
  for (int i = 0; i < 6; i += 2) {
    if ((slots[i] << 8 | slots[i + 1]) == id) return 1;
  }
  return 0;
}

// The companion reference of the record (0 for a main-applet key), with the result of reading it.
int32_t companionRef(TokenContext* context, uint16_t id, uint32_t* directory) {
  *directory = 0;
  AttrNode reference;
  attrInit(&reference, KVCKA_MORVEK_ID);
  const int32_t rc = format5ReadAttr(context, id, &reference);
  if (rc != CKR_OK) return rc;
  if (reference.error == 0) *directory = attrGetUlong(&reference);
  return CKR_OK;
}

// Removes what a create left (the record if any, the salt file, the DF) and what the caches know of it.
void undoCreate(TokenContext* context, uint16_t id, uint16_t companion = 0) {
  if (companion != 0) {
    (void)mvkDelRsaPrvKey(context, companion, nullptr, 0);
    (void)format5EnsureUserLogin(context);
  }
  CardPath path{};
  format5RecordPath(&path, id);
  (void)cardfs_remove(context, &path);
  saltPath(&path, id);
  (void)cardfs_remove(context, &path);
  format5ObjectPath(&path, id);
  (void)cardfs_remove(context, &path);
  format5ForgetObjectCache(context, id);
}

// The salt file and the DF of a key whose record is gone (the DF takes 0x31 and 0x32 with it).
int32_t deleteBody(TokenContext* context, uint16_t id) {
  CardPath path{};
  saltPath(&path, id);
  int32_t rc = cardfs_remove(context, &path);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return rc;
  format5ObjectPath(&path, id);
  rc = cardfs_remove(context, &path);
  format5ForgetObjectCache(context, id);
  return rc == RC_NOT_FOUND ? RC_OK : rc;
}

// The second-authentication key of an always-authenticate key, from KVCKA_2NDAUTH_PIN: on the companion
// applet for its keys, else 000F and 0x32 in the key's DF.
int32_t createSecondAuth(TokenContext* context, uint16_t id, uint16_t companion, const AttrTemplate* tmpl) {
  const AttrNode* pin = tFind(tmpl, KVCKA_2NDAUTH_PIN);
  const uint8_t* bytes = hasBytes(pin) ? static_cast<const uint8_t*>(pin->value) : nullptr;
  const int32_t length = bytes != nullptr ? pin->length : 0;
  if (companion == 0) return format5Create2ndAuthKey(context, id, bytes, length);
  int32_t rc = mvkCreate2ndAuthKey(context, companion, bytes, length);
  if (rc == CKR_OK) rc = format5EnsureUserLogin(context);
  return rc;
}

// Steps after the key is in place: the second-authentication key, the lock, then the record (naming the
// companion key when there is one).
int32_t finishKey(TokenContext* context, uint16_t id, uint16_t companion, AttrTemplate* tmpl,
                  bool alwaysAuthenticate) {
  int32_t rc = CKR_OK;
  if (companion != 0) {
    AttrNode* reference = tFind(tmpl, KVCKA_MORVEK_ID);
    if (reference != nullptr) attrSetUlongValue(reference, companion);
    else rc = tmplAddUlong(tmpl, KVCKA_MORVEK_ID, companion, nullptr);
  }
  if (rc == CKR_OK && alwaysAuthenticate) rc = createSecondAuth(context, id, companion, tmpl);
  if (rc == CKR_OK) rc = format5LockRsaKeyAccess(context, id);
  if (rc == CKR_OK) rc = format5CreateRegularFile(context, id, tmpl);
  return rc;
}

// The key's capability record: PKCS#1 keys where the applet holds them, hardware unwrap where it has it.
void capsFromTemplate(TokenContext* context, const AttrTemplate* tmpl, KvjRsaKeyInfo* caps) {
  const int32_t pkcs1 = kvjSupportsPkcs1Keys(context) ? 1 : 0;
  kvjRsaKeyCapsFromTemplate(caps, tmpl, pkcs1, ctxAppletFlagsSet(context) ? 1 : 0, pkcs1);
}

uint32_t unsupportedLength(const char* label, int32_t bits, int32_t result) {
  void* log = logEnterFunction(kModule, "format5CheckKeyLength", LOG_CAT_TOKEN);
  logNumber(log, label, static_cast<uint32_t>(bits));
  logOutput(log, "Unsupported key length");
  logLeaveFunction(log, result);
  return static_cast<uint32_t>(result);
}
}  // namespace

// ---- placement and the key DF ----

int32_t format5RsaKeyToCompanion(TokenContext* context, const AttrTemplate* tmpl, int32_t bits) {
  if (tmplGetUlong(tmpl, CKA_PRIVATE, 0) == 0) return 0;
  if (tmplGetUlong(tmpl, CKA_DECRYPT, 1) != 0 || tmplGetUlong(tmpl, CKA_UNWRAP, 1) != 0) return 0;
  if (!format5IsCcMode(context)) return 0;
  if (bits == 2048) return 1;
  return mvkHas1024Keys(context) == 1 ? 1 : 0;
}

int32_t format5CreateRsaKeyDir(TokenContext* context, uint8_t use, int32_t secureImport, uint16_t* id) {
  TokenCall call("format5CreateRsaKeyDir", kModule);
  call.execute();
  *id = 0;
  uint16_t newId = 0;
  int32_t rc = format5NewObjectId(context, F5K_RSA_PRIVATE, &newId);
  if (rc != CKR_OK) return call.leave(rc);
  const uint8_t owner = format5OwnerAccess(F5K_RSA_PRIVATE, use);
  uint8_t ac[10];
  acSetNone(ac);
  acSet(ac, 8, AC_ANYONE);
  acSet(ac, 7, AC_ANYONE);
  acSet(ac, AC_KIND_DELETE, owner);
  acSet(ac, 9, use);
  acSet(ac, 12, use);
  acSet(ac, 2, use);
  CardPath df{};
  format5ObjectPath(&df, newId);
  rc = kvjCreateKeyFile(context, &df, ac, secureImport);
  if (rc != CKR_OK) return call.leave(rc);
  *id = newId;
  logNumberHex(call.log, "handle", newId);
  return call.leave(CKR_OK);
}

int32_t format5LockRsaKeyAccess(TokenContext* context, uint16_t id) {
  CardPath df{};
  format5ObjectPath(&df, id);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &df, &info);
  if (rc != RC_OK) return rc;
  acSet(info.ac, 9, AC_NEVER);
  acSet(info.ac, 12, AC_NEVER);
  return cardfs_setAC(context, &df, info.ac);
}

// ---- import and generation ----

int32_t format5CreateRsaPrvKey(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle) {
  TokenCall call("format5CreateRsaPrvKey", kModule);
  call.execute();
  if (context == nullptr || handle == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  *handle = 0;
  // Everything that can be refused is refused before the first command.
  const AttrNode* importPin = tFind(tmpl, KVCKA_IMPORT_PIN);
  const AttrNode* prepared = tFind(tmpl, KVCKA_SECURE_IMPORT);
  const bool hasPrepared = hasBytes(prepared);
  if (importPin == nullptr || !importComplete(tmpl, hasPrepared)) return call.leave(CKR_TEMPLATE_INCOMPLETE);
  KeyRecord record;
  int32_t rc = tmplToRsaKey(tmpl, &record.key);
  if (rc != CKR_OK) return call.leave(rc);
  rsaKeyComplete(&record.key);
  const int32_t bits = rsaKeyBits(&record.key);
  if (!supportedBits(bits)) return call.leave(static_cast<int32_t>(unsupportedLength("info.bits", bits, CKR_ATTRIBUTE_VALUE_INVALID)));
  rc = format5CheckRecordTemplate(F5K_RSA_PRIVATE, tmpl);
  if (rc != CKR_OK) return call.leave(rc);
  const bool isPrivate = tmplGetUlong(tmpl, CKA_PRIVATE, 0) != 0;
  if (!isPrivate && format5IsSecureFormat(context)) return call.leave(CKR_TEMPLATE_INCONSISTENT);
  const bool alwaysAuthenticate = tmplGetUlong(tmpl, CKA_ALWAYS_AUTHENTICATE, 0) != 0;
  const bool toCompanion = isPrivate && format5RsaKeyToCompanion(context, tmpl, bits) == 1;
  // Keys for the companion applet need the import PIN it protects them with.
  if (toCompanion && !hasBytes(importPin)) return call.leave(CKR_FUNCTION_FAILED);
  uint8_t use = AC_ANYONE;
  rc = useValue(context, tmpl, &use);
  if (rc == CKR_OK && isPrivate) rc = format5EnsureUserLogin(context);
  if (rc != CKR_OK) return call.leave(rc);
  KvjRsaKeyInfo caps{};
  capsFromTemplate(context, tmpl, &caps);
  caps.usageCounter = static_cast<int32_t>(tmplGetUlong(tmpl, KVCKA_USAGE_COUNTER, 0));

  uint16_t id = 0;
  rc = format5CreateRsaKeyDir(context, use, hasPrepared ? 1 : 0, &id);
  if (rc != CKR_OK) return call.leave(rc);
  CardPath df{};
  format5ObjectPath(&df, id);
  uint16_t companion = 0;
  if (toCompanion) {
    rc = mvkCreatePrvKey(context, &record.key, static_cast<const uint8_t*>(importPin->value), importPin->length,
                         &companion);
    if (rc == CKR_OK) rc = format5EnsureUserLogin(context);
  } else {
    rc = format5EnsureUserLogin(context);
    if (rc == CKR_OK) rc = cardfs_beginWrite(context, &df);
    if (rc == CKR_OK)
      rc = kvjImportRsaPrvKey(context, use, alwaysAuthenticate ? 1 : 0, &record.key, &caps,
                              hasPrepared ? static_cast<const uint8_t*>(prepared->value) : nullptr,
                              hasPrepared ? prepared->length : 0);
  }
  if (context->appletOps != nullptr) (void)cardfs_cacheClearData(context, context->appletOps->freeMemMode);
  if (rc == CKR_OK) rc = finishKey(context, id, companion, tmpl, alwaysAuthenticate);
  secretWipe(&caps, sizeof caps);
  if (rc != CKR_OK) {
    undoCreate(context, id, companion);
    return call.leave(rc);
  }
  *handle = id;
  logNumberHex(call.log, "*handle", id);
  return call.leave(CKR_OK);
}

uint32_t format5GenRsaKeyPair(TokenContext* context, int32_t bits, AttrTemplate* tmpl, uint32_t exponent,
                              uint32_t* handle) {
  TokenCall call("format5GenRsaKeyPair", kModule);
  logNumber(call.log, "bits", static_cast<uint32_t>(bits));
  logNumber(call.log, "e", exponent);
  call.execute();
  if (context == nullptr || handle == nullptr) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  *handle = 0;
  AttrNode* modulus = tFind(tmpl, CKA_MODULUS);
  AttrNode* publicExponent = tFind(tmpl, CKA_PUBLIC_EXPONENT);
  if (modulus == nullptr || publicExponent == nullptr)
    return static_cast<uint32_t>(call.leave(CKR_TEMPLATE_INCOMPLETE));
  if (!supportedBits(bits)) return static_cast<uint32_t>(call.leave(static_cast<int32_t>(unsupportedLength("bits", bits, CKR_KEY_SIZE_RANGE))));
  int32_t rc = format5CheckRecordTemplate(F5K_RSA_PRIVATE, tmpl);
  if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  const bool isPrivate = tmplGetUlong(tmpl, CKA_PRIVATE, 0) != 0;
  if (!isPrivate && format5IsSecureFormat(context)) return static_cast<uint32_t>(call.leave(CKR_TEMPLATE_INCONSISTENT));
  const bool toCompanion = isPrivate && format5RsaKeyToCompanion(context, tmpl, bits) == 1;
  const bool alwaysAuthenticate = tmplGetUlong(tmpl, CKA_ALWAYS_AUTHENTICATE, 0) != 0;
  uint8_t use = AC_ANYONE;
  rc = useValue(context, tmpl, &use);
  if (rc == CKR_OK && isPrivate) rc = format5EnsureUserLogin(context);
  if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  KvjRsaKeyInfo caps{};
  capsFromTemplate(context, tmpl, &caps);
  caps.bits = static_cast<uint32_t>(bits);
  caps.E = exponent;
  caps.usageCounter = static_cast<int32_t>(tmplGetUlong(tmpl, KVCKA_USAGE_COUNTER, 0));

  uint16_t id = 0;
  rc = format5CreateRsaKeyDir(context, use, 0, &id);
  if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  CardPath df{};
  format5ObjectPath(&df, id);
  uint16_t companion = 0;
  KvjRsaKeyInfo generated{};
  if (toCompanion) {
    rc = mvkGenKeyPair(context, bits, exponent, &companion);
    // The modulus is read while the companion applet is still selected; the main applet's user session,
    // which that selection ended, is taken up again after it, before the key's record is written there.
    AttrNode n;
    attrInit(&n, CKA_MODULUS);
    n.value = generated.N;
    n.length = static_cast<int32_t>(sizeof generated.N);
    if (rc == CKR_OK) rc = mvkReadKeyDirAttr(context, companion, &n);
    if (rc == CKR_OK && n.error != 0) rc = static_cast<int32_t>(n.error);
    if (rc == CKR_OK) generated.bits = static_cast<uint32_t>(n.length) * 8;
    n.value = nullptr;
    if (rc == CKR_OK) rc = format5EnsureUserLogin(context);
  } else {
    rc = format5EnsureUserLogin(context);
    if (rc == CKR_OK) rc = cardfs_beginWrite(context, &df);
    if (rc == CKR_OK) rc = kvjGenRsaKeyPair(context, use, alwaysAuthenticate ? 1 : 0, &caps);
    if (rc == CKR_OK) rc = cardfs_getRsaInfo(context, &df, kKeyObject, &generated);
  }
  if (context->appletOps != nullptr) (void)cardfs_cacheClearData(context, context->appletOps->freeMemMode);
  if (rc == CKR_OK && generated.bits != static_cast<uint32_t>(bits)) rc = CKR_DEVICE_ERROR;
  if (rc == CKR_OK) {
    if (modulus->value == nullptr || modulus->length < bits / 8) rc = attrAllocValue(modulus, bits / 8);
    if (rc == CKR_OK) {
      std::memcpy(modulus->value, generated.N, static_cast<size_t>(bits / 8));
      modulus->length = bits / 8;
      modulus->done = 1;
      modulus->error = 0;
    }
  }
  if (rc == CKR_OK) attrSetBytes(publicExponent, nullptr, 0);
  if (rc == CKR_OK) rc = finishKey(context, id, companion, tmpl, alwaysAuthenticate);
  if (rc != CKR_OK) {
    undoCreate(context, id, companion);
    return static_cast<uint32_t>(call.leave(rc));
  }
  *handle = id;
  logNumberHex(call.log, "*hPrv", id);
  return static_cast<uint32_t>(call.leave(CKR_OK));
}

// ---- attributes and writes ----

int32_t format5ReadRsaPrvKeyAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  const uint32_t type = node->type;
  switch (type) {
    case CKA_CLASS: attrSetUlong(node, CKO_PRIVATE_KEY); return CKR_OK;
    case CKA_PRIVATE: case CKA_SENSITIVE: case CKA_ALWAYS_SENSITIVE: attrSetUlong(node, 1); return CKR_OK;
    case CKA_KEY_TYPE: attrSetUlong(node, CKK_RSA); return CKR_OK;
    case CKA_EXTRACTABLE: case CKA_WRAP_WITH_TRUSTED: case KVCKA_IDENTRUS_IDENTITY_KEY: case KVCKA_IDENTRUS_UTILITY_KEY:
    case KVCKA_CERTIFICATE_ARCHIVED:
      attrSetUlong(node, 0);
      return CKR_OK;
    case KVCKA_CERTIFICATE_FNAME: attrSetBytes(node, nullptr, 0); return CKR_OK;
    case CKA_MODULUS_BITS: attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID); return CKR_OK;
    case KVCKA_MORVEK: case CKA_MODULUS: case CKA_PUBLIC_EXPONENT: case KVCKA_USAGE_COUNTER: {
      // A companion key is answered by the companion applet; the main applet's keys by the card.
      uint32_t companion = 0;
      const int32_t rc = companionRef(context, id, &companion);
      if (rc != CKR_OK) return rc;
      if (companion == 0) return kvjReadRsaPrvKeyAttr(context, id, node);
      if (type == KVCKA_USAGE_COUNTER) {
        attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID);
        return CKR_OK;
      }
      const int32_t read = mvkReadKeyDirAttr(context, companion, node);
      return read == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_OK : read;
    }
    default: break;
  }
  if (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) {
    attrSetError(node, CKR_ATTRIBUTE_SENSITIVE);
    return CKR_OK;
  }
  return format5ReadAttr(context, id, node);
}

bool format5RsaKeyOnSecondApplet(TokenContext* context, uint32_t handle) {
  if (!isKeyId(handle)) return false;
  // KVCKA_MORVEK is true exactly for a record naming a companion key; the record answers without a
  // command to the companion applet.
  uint32_t companion = 0;
  return companionRef(context, static_cast<uint16_t>(handle), &companion) == CKR_OK && companion != 0;
}

int32_t format5RsaKeyAttrFlag(TokenContext* context, uint16_t id, uint32_t type, bool* value) {
  *value = false;
  AttrNode node;
  attrInit(&node, type);
  const int32_t rc = format5ReadRsaPrvKeyAttr(context, id, &node);
  if (rc != CKR_OK) return rc;
  if (node.error != 0) return static_cast<int32_t>(node.error);
  *value = attrGetUlong(&node) != 0;
  return CKR_OK;
}

bool format5RsaKeyAttrBool(TokenContext* context, uint16_t id, uint32_t type) {
  bool value = false;
  return format5RsaKeyAttrFlag(context, id, type, &value) == CKR_OK && value;
}

int32_t format5WriteRsaObject(TokenContext* context, uint16_t id, AttrTemplate* tmpl) {
  TokenCall call("format5WriteRsaObject", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  const AttrNode* counter = tFind(tmpl, KVCKA_USAGE_COUNTER);
  if (counter == nullptr) return call.leave(format5WriteRegular(context, id, tmpl));
  // The usage counter lives in the key object; another attribute beside it would be dropped.
  if (tmplCount(tmpl) != 1) return call.leave(CKR_TEMPLATE_INCONSISTENT);
  const uint32_t value = attrGetUlong(counter);
  if (value > 0xFFFF) return call.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  int32_t rc = format5EnsureUserLogin(context);
  if (rc == CKR_OK) rc = kvjSetRsaUsageCounter(context, id, static_cast<uint16_t>(value));
  return call.leave(rc);
}

// ---- deletion, size, checks and collection ----

int32_t format5DelRsaPrvKey(TokenContext* context, uint16_t id, const uint8_t* pin, int32_t pinLength) {
  TokenCall call("format5DelRsaPrvKey", kModule);
  logNumberHex(call.log, "handle", id);
  if (pin != nullptr && pinLength > 0) logBufferTyped(call.log, "pin", LOG_BUF_SENSITIVE_TEXT, pin, pinLength);
  call.execute();
  if (context == nullptr || pinLength < 0 || (pinLength > 0 && pin == nullptr)) return call.leave(CKR_ARGUMENTS_BAD);
  uint32_t companion = 0;
  int32_t rc = companionRef(context, id, &companion);
  if (rc != CKR_OK) return call.leave(rc);
  if (companion != 0) {
    bool alwaysAuthenticate = false;
    rc = format5RsaKeyAttrFlag(context, id, CKA_ALWAYS_AUTHENTICATE, &alwaysAuthenticate);
    if (rc != CKR_OK) return call.leave(rc);
    if ((pinLength > 0) != alwaysAuthenticate) return call.leave(CKR_ARGUMENTS_BAD);
  } else if (pinLength > 0) {
    return call.leave(CKR_FUNCTION_NOT_SUPPORTED);
  }
  bool destroyable = true;
  rc = format5RsaKeyAttrFlag(context, id, KVCKA_DESTROYABLE, &destroyable);
  if (rc != CKR_OK) return call.leave(rc);
  if (!destroyable) return call.leave(RC_ACCESS_DENIED);
  if (companion != 0) {
    // The record's delete condition and its login come first, so that a refusal leaves the companion key;
    // the companion key goes before the record, and a directory already free counts as deleted, so a
    // repeated delete completes.
    CardPath recordPath{};
    format5RecordPath(&recordPath, id);
    CardFileInfo info{};
    rc = cardfs_getInfo(context, &recordPath, &info);
    if (rc != RC_OK) return call.leave(rc);
    const uint8_t del = acGet(info.ac, AC_KIND_DELETE);
    if (del == AC_NEVER) return call.leave(RC_ACCESS_DENIED);
    if ((del == AC_ADMIN || del == AC_EITHER) && context->adminSecret != nullptr) rc = format5EnsureSoLogin(context);
    else if (del != AC_ANYONE) rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return call.leave(rc);
    rc = mvkDelRsaPrvKey(context, companion, pin, pinLength);
    if (rc == RC_NOT_FOUND) rc = CKR_OK;
    if (rc == CKR_OK) rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return call.leave(rc);
  }
  // Zeroing 0008 needs the user; the login comes before the record goes, so a refusal deletes nothing.
  const int32_t named = namedDefault(context, id);
  if (named < 0) return call.leave(named);
  if (named == 1) {
    rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return call.leave(rc);
  }
  // 0008 lets go of the key before its record goes: an interruption between the two leaves a key that is
  // no longer the default, never a default naming an id the format hands to the next object.
  if (named == 1) {
    rc = format5ClearDefaultKeyContainer(context, id);
    if (rc != CKR_OK) return call.leave(rc);
  }
  rc = format5DelRegular(context, id);
  if (rc != RC_OK) return call.leave(rc);
  return call.leave(deleteBody(context, id));
}

int32_t format5GetSize_RsaPrvKey(TokenContext* context, uint16_t id, int32_t* size) {
  TokenCall call("format5GetSize_RsaPrvKey", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  if (size == nullptr) return call.leave(RC_BAD_ARGUMENT);
  *size = 0;
  CardPath df{};
  format5ObjectPath(&df, id);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &df, &info);
  if (rc != RC_OK) return call.leave(rc);
  int32_t record = 0;
  rc = format5GetSize_Regular(context, id, &record);
  if (rc != CKR_OK) return call.leave(rc);
  *size = info.size + record;
  logNumber(call.log, "*size", static_cast<uint32_t>(*size));
  return call.leave(CKR_OK);
}

uint32_t format5CheckBrokenPrvKey(TokenContext* context, uint32_t handle) {
  TokenCall call("format5CheckBrokenPrvKey", kModule);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  if (context == nullptr || handle > 0xFFFF) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  CardPath path{};
  format5RecordPath(&path, static_cast<uint16_t>(handle));
  CardFileInfo info{};
  return static_cast<uint32_t>(call.leave(cardfs_getInfo(context, &path, &info)));
}

int32_t format5GarbageCollection_RsaPrvKey(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes) {
  TokenCall call("format5GarbageCollection_RsaPrvKey", kModule);
  logNumberHex(call.log, "handle", id);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  // A piece is missing only when the card says so; a piece is broken only when read whole and refused.
  // Any other failure ends the collection before anything is deleted.
  CardPath recordPath{};
  format5RecordPath(&recordPath, id);
  CardFileInfo recordInfo{};
  int32_t rc = cardfs_getInfo(context, &recordPath, &recordInfo);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const bool hasRecord = rc == RC_OK;
  bool recordGood = false;
  bool alwaysAuthenticate = false;
  bool companion = false;
  uint32_t companionDir = 0;
  if (hasRecord) {
    const int32_t valid = format5RecordValid(context, id);
    if (valid != 0 && valid != 1) return call.leave(valid);
    recordGood = valid == 1;
  }
  if (recordGood) {
    const uint32_t types[3] = {KVCKA_DEVKEY_ID, KVCKA_MORVEK_ID, CKA_ALWAYS_AUTHENTICATE};
    uint32_t values[3] = {};
    for (int i = 0; i < 3; ++i) {
      AttrNode node;
      attrInit(&node, types[i]);
      rc = format5ReadAttr(context, id, &node);
      if (rc != CKR_OK) return call.leave(rc);
      values[i] = node.error == 0 ? attrGetUlong(&node) : 0;
    }
    if (values[0] != 0) return call.leave(CKR_OK);  // device keys are never garbage
    companion = values[1] != 0;
    companionDir = values[1];
    alwaysAuthenticate = values[2] != 0;
    if (companion && alwaysAuthenticate) return call.leave(CKR_OK);
  }
  CardPath df{};
  format5ObjectPath(&df, id);
  CardPath salt{};
  saltPath(&salt, id);
  CardFileInfo saltInfo{};
  rc = cardfs_getInfo(context, &salt, &saltInfo);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const bool hasSalt = rc == RC_OK;
  CardObjectInfo objectInfo{};
  rc = cardfs_getObjInfo(context, &df, kSecondAuthObject, &objectInfo);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const bool hasSecondAuth = rc == RC_OK;
  int32_t keySize = 0;
  bool keyMissing = false;
  if (companion) {
    uint8_t n[256];
    AttrNode modulus;
    attrInit(&modulus, CKA_MODULUS);
    modulus.value = n;
    modulus.length = sizeof n;
    rc = mvkReadKeyDirAttr(context, companionDir, &modulus);
    modulus.value = nullptr;
    if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
    if (rc == RC_OK && modulus.error == 0) keySize = 4 * modulus.length;
    keyMissing = rc == RC_NOT_FOUND || keySize == 0;
  } else {
    KvjRsaKeyInfo info{};
    rc = cardfs_getRsaInfo(context, &df, kKeyObject, &info);
    if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
    if (rc == RC_OK) keySize = static_cast<int32_t>(info.bits / 2);
    keyMissing = rc == RC_NOT_FOUND || keySize == 0;
    kvZeroMemory(&info, sizeof info);
  }
  rc = format5EnsureUserLogin(context);
  if (rc != CKR_OK) return call.leave(rc);
  const bool garbage = keyMissing || !recordGood || (alwaysAuthenticate && (!hasSecondAuth || !hasSalt));
  if (garbage) {
    const int32_t saltSize = hasSalt ? saltInfo.size : 0;
    const int32_t recordSize = hasRecord ? recordInfo.size : 0;
    if (bytes) *bytes = saltSize + 8 + (hasSecondAuth ? 64 : 0) + recordSize + keySize;
    logString(call.log, "sc_getPathStr(&path)", df.text);
    logOutput(call.log, "Grabage detected");
    if (reclaim) {
      if (companion) {
        rc = mvkDelRsaPrvKey(context, companionDir, nullptr, 0);
        if (rc == RC_NOT_FOUND) rc = CKR_OK;
        if (rc == CKR_OK) rc = format5EnsureUserLogin(context);
        if (rc != CKR_OK) return call.leave(rc);
      }
      if (hasRecord) {
        rc = format5DelRegular(context, id);
        if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
      }
      rc = format5ClearDefaultKeyContainer(context, id);
      if (rc != CKR_OK) return call.leave(rc);
      rc = deleteBody(context, id);
      if (rc != RC_OK) return call.leave(rc);
    }
  }
  if (bytes) logNumber(call.log, "*size", static_cast<uint32_t>(*bytes));
  return call.leave(CKR_OK);
}

int32_t format5GarbageCollection_CompanionDirs(TokenContext* context, int32_t reclaim, int32_t* bytes) {
  TokenCall call("format5GarbageCollection_CompanionDirs", kModule);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  // The directories the key records name.
  uint16_t* list = nullptr;
  int32_t count = 0;
  int32_t rc = cardfs_listDir(context, format5Path(F5P_OBJECTS), &list, &count);
  if (rc != RC_OK) return call.leave(rc);
  std::vector<uint32_t> named;
  for (int32_t i = 0; i < count && rc == CKR_OK; ++i) {
    if (list[i] >= 0x8000 || format5KindOfId(list[i]) != F5K_RSA_PRIVATE) continue;
    CardPath record{};
    format5RecordPath(&record, list[i]);
    CardFileInfo info{};
    rc = cardfs_getInfo(context, &record, &info);
    if (rc == RC_NOT_FOUND) {
      rc = CKR_OK;
      continue;
    }
    uint32_t directory = 0;
    if (rc == RC_OK) rc = companionRef(context, list[i], &directory);
    if (rc == CKR_OK && directory != 0) named.push_back(directory);
  }
  toolFree(list);
  if (rc != CKR_OK) return call.leave(rc);
  // Active directories holding a key that none of them names.
  int32_t total = 0;
  bool deactivated = false;
  for (const uint16_t first : {uint16_t(MVK_DIR_2048), uint16_t(MVK_DIR_1024)}) {
    for (int32_t i = 0; i < MVK_MAX_KEY_DIRS && rc == CKR_OK; ++i) {
      const uint16_t id = static_cast<uint16_t>(first + i);
      CardPath dir{};
      mvkDirPath(&dir, id, 0);
      CardFileInfo info{};
      rc = cardfs_getInfo(context, &dir, &info);
      if (rc == RC_NOT_FOUND) {
        rc = CKR_OK;
        break;
      }
      if (rc != RC_OK || info.deactivated) continue;
      if (std::find(named.begin(), named.end(), id) != named.end()) continue;
      KvjRsaKeyInfo key{};
      rc = cardfs_getRsaInfo(context, &dir, 0x05, &key);
      if (rc == RC_NOT_FOUND) {
        rc = CKR_OK;  // no key: free already
        continue;
      }
      if (rc != RC_OK) break;
      logNumberHex(call.log, "unnamed dir", id);
      total += static_cast<int32_t>(key.bits / 8);
      if (reclaim) {
        rc = mvkDelRsaPrvKey(context, id, nullptr, 0);
        deactivated = true;
      }
    }
  }
  // The companion's selection ended the main applet's session.
  if (deactivated) {
    const int32_t relogin = format5EnsureUserLogin(context);
    if (rc == CKR_OK) rc = relogin;
  }
  if (bytes) *bytes = total;
  return call.leave(rc);
}

// ---- raw RSA ----

int32_t format5ExecRsaRaw(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                          int32_t* outLength) {
  TokenCall call("format5ExecRsaRaw", kModule);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  if (context == nullptr || outLength == nullptr || handle > 0xFFFF) return call.leave(CKR_ARGUMENTS_BAD);
  AttrNode modulus;
  attrInit(&modulus, CKA_MODULUS);
  int32_t rc = format5ReadRsaPrvKeyAttr(context, static_cast<uint16_t>(handle), &modulus);
  if (rc == CKR_OK && modulus.error != 0) rc = static_cast<int32_t>(modulus.error);
  if (rc != CKR_OK) {
    secondAuthDrop(context);
    return call.leave(rc);
  }
  // The answer is the modulus length: a smaller buffer is refused before the key is used.
  if (*outLength < modulus.length) {
    *outLength = modulus.length;
    secondAuthDrop(context);
    return call.leave(CKR_BUFFER_TOO_SMALL);
  }
  // The login and the second authentication of an always-authenticate key run in kvjPrepareRsaKey.
  rc = kvjExecRsaRaw(context, handle, in, inLength, out, outLength);
  secondAuthDrop(context);
  return call.leave(rc);
}
