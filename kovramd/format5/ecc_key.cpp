// EC private keys of the on-card format (kind 6) and the curve files they need: creation (generation and
// import), attributes, ECDSA, ECDH, deletion and collection.
//
// A key is a DF of the object directory holding key object 0x31 and its record id/0001; the record is
// made last and deleted first, so a DF without its record is no object (the collector reclaims it).
// Creation order: curve file, DF, key object, [salt file 000F, object 0x32], record.
#include <cstring>

#include "applet/kvj.h"
#include "crypto/der.h"
#include "crypto/ecc.h"
#include "format5/format5.h"
#include "format5/object_values.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "token/token_context.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "Format5ECC";
// The number has two uses: it names the second-authentication object in the key's DF, and
// keyAccess stores it as the condition for using the key.
constexpr uint8_t kSecondAuthObject = 0x32;
constexpr uint16_t kSaltFile = 0x000F;

// One of the two curves the format keeps.
struct Curve {
  // Points to kCurveP256 or kCurveP384, never to the caller's string. Because of that, curves can
  // be compared by pointer, as format5GenEccKeyPair and format5ExecECDH do.
  const char* oid;
  const EccCurveInfo* info;
  int32_t size;  // L
  Format5PathId file;
};

// Matches by text but stores the constant's own pointer. Null, another curve or a curve missing
// from the table gives false and leaves *out unchanged.
bool curveOf(const char* oid, Curve* out) {
  if (oid == nullptr) return false;
  Format5PathId file;
  if (std::strcmp(oid, kCurveP256) == 0) {
    oid = kCurveP256;
    file = F5P_CURVE_P256;
  } else if (std::strcmp(oid, kCurveP384) == 0) {
    oid = kCurveP384;
    file = F5P_CURVE_P384;
  } else {
    return false;
  }
  const EccCurveInfo* info = eccCurveFind(oid);
  if (info == nullptr) return false;
  *out = {oid, info, eccCurveSize(info), file};
  return true;
}

// Needs a Curve filled by a successful curveOf, since info is dereferenced without a check.
Format5CurveParams paramsOf(const Curve& c) {
  return {c.size, c.info->p, c.info->a, c.info->b, c.info->n, c.info->gx, c.info->gy};
}

// Handles of kind 6 run from 0x6000 to 0x6FFF, so they fit in 16 bits and the later cast to
// uint16_t loses nothing.
bool isEcHandle(uint32_t handle) { return handle >= 0x6000 && handle <= 0x6FFF; }

void fileOfKey(CardPath* path, uint16_t id, uint16_t file) {
  format5ObjectPath(path, id);
  cardPathAppend(path, file);
}

// 1 exists, 0 missing (only RC_NOT_FOUND), else the failure.
int32_t fileSize(TokenContext* context, const CardPath* path, int32_t* size) {
  CardFileInfo info{};
  *size = 0;
  const int32_t rc = cardfs_getInfo(context, path, &info);
  // Presence and size are separate answers: an empty file gives 1 with size 0. Callers must
  // compare with both 0 and 1 before using the result as an error code, as the codes can have
  // either sign.
  if (rc == RC_NOT_FOUND) return 0;
  if (rc != RC_OK) return rc;
  *size = info.size;
  return 1;
}

// Drops the cached answer about free memory, which creating a key object makes stale. The mode
// falls back to 0x14 without an applet table.
void dropFreeMemory(TokenContext* context) {
  (void)cardfs_cacheClearData(context, context->appletOps != nullptr ? context->appletOps->freeMemMode : 0x14);
}

// The private value as the card takes it: leading zeros dropped, 1 to L bytes, right-aligned in L, in
// [1, n - 1]. 0 or 0x13.
int32_t privateValue(const Curve& c, const AttrNode* node, uint8_t out[FORMAT5_CURVE_SIZE_MAX]) {
  // For P-256, with L = 32, a 33-byte value with one leading zero becomes 32 bytes and fills the
  // field, while a 30-byte value lands at offset 2 behind two zero bytes. A value of zeros only
  // shrinks to length 0 and is refused.
  const auto* v = static_cast<const uint8_t*>(node->value);
  int32_t n = node->value != nullptr ? node->length : 0;
  while (n > 0 && *v == 0) {
    ++v;
    --n;
  }
  if (n < 1 || n > c.size) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The whole buffer is cleared, not just L bytes, so the padding in front of a short value is
  // zero and nothing old stays behind a P-256 key in a buffer sized for the larger curve.
  std::memset(out, 0, FORMAT5_CURVE_SIZE_MAX);
  std::memcpy(out + c.size - n, v, static_cast<size_t>(n));
  if (!eccScalarValid(c.info, out)) {
    // A refused scalar is still key material handed in by the caller, so it does not stay in the
    // buffer.
    secretWipe(out, FORMAT5_CURVE_SIZE_MAX);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// The record's template: the caller's, with the class, key type, curve and origin the record needs when
// the caller left them out (values copied into the wiping allocator, freed with the template).
struct RecordTemplate {
  // Copying is deleted because both copies would free the same nodes.
  AttrTemplate tmpl;
  RecordTemplate() { tmplInit(&tmpl); }
  RecordTemplate(const RecordTemplate&) = delete;
  RecordTemplate& operator=(const RecordTemplate&) = delete;
  ~RecordTemplate() { tmplFree(&tmpl); }
  // Adds only what the caller left out and never overwrites. Once an addition fails, rc keeps that
  // error and the later ones are skipped; the destructor frees what was added so far.
  int32_t build(const AttrTemplate* from, const Curve& c, bool generated) {
    tmplCopyForRead(&tmpl, from);
    int32_t rc = CKR_OK;
    if (tFind(&tmpl, CKA_CLASS) == nullptr) rc = tmplAddUlong(&tmpl, CKA_CLASS, CKO_PRIVATE_KEY, nullptr);
    if (rc == CKR_OK && tFind(&tmpl, CKA_KEY_TYPE) == nullptr) rc = tmplAddUlong(&tmpl, CKA_KEY_TYPE, CKK_EC, nullptr);
    if (rc == CKR_OK && tFind(&tmpl, CKA_PRIVATE) == nullptr) rc = tmplAddUlong(&tmpl, CKA_PRIVATE, 1, nullptr);
    // Only a generated key is marked as made on the token; an import gets no CKA_LOCAL added.
    if (rc == CKR_OK && generated && tFind(&tmpl, CKA_LOCAL) == nullptr)
      rc = tmplAddUlong(&tmpl, CKA_LOCAL, 1, nullptr);
    if (rc == CKR_OK && tFind(&tmpl, CKA_EC_PARAMS) == nullptr) {
      uint8_t der[OID_DER_MAX + 2];
      const size_t n = derOidFromText(c.oid, der);
      AttrNode* node = nullptr;
      // derOidFromText gives 0 when it cannot encode the curve. That is reported as a device error
      // because the text is one of the two constants and not caller input.
      rc = n > 0 ? tmplAdd(&tmpl, CKA_EC_PARAMS, &node) : CKR_DEVICE_ERROR;
      if (rc == CKR_OK) attrSetBytes(node, der, static_cast<int32_t>(n));
      // A failure to store the bytes shows up in the node, so it has to be turned into the return
      // code here.
      if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
    }
    return rc;
  }
};

// The key object's 8 access bytes: use = 0x32 for an always-authenticate key, else g.
void keyAccess(uint8_t ac[8], bool alwaysAuthenticate, uint8_t g) {
  // The other seven bytes stay 0xFF. Putting 0x32 in the first ties each use of the key to the
  // second-authentication object, which createKey must therefore create for such a key.
  std::memset(ac, 0xFF, 8);
  ac[0] = alwaysAuthenticate ? kSecondAuthObject : g;
}

// The key object's secure-messaging descriptor on secure tokens.
void keyDescriptor(uint8_t sm[16]) {
  // Filled in every case, but createKey passes null in its place when the token format is not
  // secure.
  std::memset(sm, 0, 16);
  sm[7] = 0x13;
  sm[8] = 0x15;
  sm[9] = 0x12;
  sm[10] = 0x14;
}

// The curve file's path as identifiers.
int32_t curvePathIds(const Curve& c, uint16_t* ids) {
  // The caller's array must have room for the whole path; createKey passes one of SCARD_MAXPATH
  // entries. The return value is the number of identifiers written.
  const CardPath* p = format5Path(c.file);
  for (int32_t i = 0; i < p->length; ++i) ids[i] = p->items[i];
  return p->length;
}

// Removes what a create made, record first; every failure is ignored (the collector finds the rest).
void undoCreate(TokenContext* context, uint16_t id, bool salt) {
  // The record goes first so that an undo that breaks off leaves a DF without a record, which is
  // no object, rather than a visible key with parts missing.
  CardPath path{};
  format5RecordPath(&path, id);
  (void)cardfs_remove(context, &path);
  if (salt) {
    fileOfKey(&path, id, kSaltFile);
    (void)cardfs_remove(context, &path);
  }
  format5ObjectPath(&path, id);
  (void)cardfs_remove(context, &path);
  // The id can be handed out again, and answers cached for the failed key must not be found under
  // it.
  format5ForgetObjectCache(context, id);
}

// Joins two ways of failing: the call's own code and the error in the node. *value is 0 on
// failure, so callers have to check the return code before taking 0 as "not set".
int32_t readRecordBool(TokenContext* context, uint16_t id, uint32_t type, int32_t* value) {
  AttrNode node;
  attrInit(&node, type);
  int32_t rc = format5ReadAttr(context, id, &node);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  *value = rc == CKR_OK && attrGetUlong(&node) != 0 ? 1 : 0;
  attrClear(&node);
  return rc;
}

struct Creation {
  bool generate;
  Curve curve;
  bool derive;
  bool alwaysAuthenticate;
  // Borrowed from the caller's template, which must outlive the Creation. It stays null when no
  // second PIN was given.
  const AttrNode* secondPin;
  // Holds the private value of an import and stays zero for a generation. The destructor wipes it,
  // so no return path needs to do it.
  uint8_t d[FORMAT5_CURVE_SIZE_MAX];
  ~Creation() { secretWipe(d, sizeof d); }
};

// Steps 3 onwards of a creation, all checks done: login, curve file, DF, key, second authentication,
// record; a failure after the DF undoes the create.
int32_t createKey(TokenContext* context, void* log, Creation& k, const AttrTemplate* record, uint16_t* out) {
  // The login and the curve file come before the DF because a failure there needs no undo, and
  // because the key commands below name the curve file by its path.
  int32_t rc = format5EnsureUserLogin(context);
  if (rc == CKR_OK) rc = ensureCurveFile(context, k.curve.oid, 1);
  if (rc != CKR_OK) return rc;
  const int32_t pin = format5AnyPinExists(context);
  if (pin < 0) return pin;
  // With a PIN the key's DF and its use require the user; without one there is nobody to log in,
  // so both are open to anyone.
  const uint8_t g = pin == 1 ? AC_USER : AC_ANYONE;
  uint16_t id = 0;
  // From here on the card holds a DF for this key. Later errors are collected in rc and must reach
  // the undoCreate at the end; an early return would leave the DF behind.
  rc = format5CreateEccKeyDir(context, 0, g, &id);
  if (rc != CKR_OK) return rc;
  logNumberHex(log, "id", id);
  CardPath df{};
  format5ObjectPath(&df, id);
  const bool secure = format5IsSecureFormat(context);
  KvjSmKeys keys{};
  uint8_t sm[16];
  keyDescriptor(sm);
  uint8_t ac[8];
  keyAccess(ac, k.alwaysAuthenticate, g);
  uint16_t curvePath[SCARD_MAXPATH];
  const int32_t count = curvePathIds(k.curve, curvePath);
  // Generation needs both MACs, an import also the command encryption.
  if (secure) rc = kvjGetSessionSmKeysEx(context, 0, k.generate ? 0 : 1, 0, &keys);
  // The key commands receive the curve's path but not the DF's, so they depend on the DF being the
  // current selection.
  if (rc == CKR_OK) rc = cardfs_ensureSelected(context, &df);
  if (rc == CKR_OK) {
    const KvjSmKeys* smKeys = secure ? &keys : nullptr;
    if (k.generate) {
      rc = kvj_GEN_ECC_KEY_PAIR(context, smKeys, ac, secure ? sm : nullptr, k.curve.info->bits, curvePath, count,
                                k.derive ? 0 : 1);
    } else {
      uint8_t q[2 * FORMAT5_CURVE_SIZE_MAX];
      // The public point is optional. If ECC is not supported here or the computation fails, null
      // is passed and the import still goes on; q is not initialized in that case and must not be
      // used.
      const bool havePoint = kvjIsEccSupported(context) && cngEccPublicFromPrivate(k.curve.oid, k.d, q) == RC_OK;
      rc = kvj_CREATE_ECC_KEY(context, smKeys, ac, secure ? sm : nullptr, curvePath, count, k.d, k.curve.size,
                              havePoint ? q : nullptr, k.derive ? 0 : 1);
    }
    // Runs after a failed command too, since the amount of free memory is then uncertain.
    dropFreeMemory(context);
  }
  // Wiped on success and failure alike, before the second authentication and the record are dealt
  // with.
  secretWipe(&keys, sizeof keys);
  if (rc == CKR_OK && k.alwaysAuthenticate) {
    const auto* p = k.secondPin != nullptr ? static_cast<const uint8_t*>(k.secondPin->value) : nullptr;
    const int32_t n = p != nullptr ? k.secondPin->length : 0;
    // Done after the key object and before the record, so an always-authenticate key becomes
    // visible only once its second authentication exists. A missing PIN is passed on as null with
    // length 0.
    rc = format5Create2ndAuthKey(context, id, p, n);
  }
  if (rc == CKR_OK) rc = format5CreateRegularFile(context, id, record);
  if (rc != CKR_OK) {
    // The salt file is removed only for keys that could have one. rc keeps the original failure,
    // as undoCreate reports nothing.
    undoCreate(context, id, k.alwaysAuthenticate);
    return rc;
  }
  *out = id;
  return CKR_OK;
}

// The checks every creation makes before its first command.
int32_t checkCreation(const AttrTemplate* tmpl, Creation& k, RecordTemplate& record) {
  // The caller must have set k.curve and k.generate, which the record template is built from. Only
  // an explicit CKA_PRIVATE of 0 is refused; left out, it counts as 1.
  if (tmplGetUlong(tmpl, CKA_PRIVATE, 1) == 0) return CKR_TEMPLATE_INCONSISTENT;
  k.derive = tmplGetUlong(tmpl, CKA_DERIVE, 0) != 0;
  k.alwaysAuthenticate = tmplGetUlong(tmpl, CKA_ALWAYS_AUTHENTICATE, 0) != 0;
  k.secondPin = tFind(tmpl, KVCKA_2NDAUTH_PIN);
  int32_t rc = record.build(tmpl, k.curve, k.generate);
  // The completed template is checked, not the caller's, so values added by build pass through the
  // same rules.
  if (rc == CKR_OK) rc = format5CheckRecordTemplate(F5K_EC_PRIVATE, &record.tmpl);
  return rc;
}
}  // namespace

// ---- curve files ----

const CardPath* format5CurvePath(const char* curve) {
  // Null for a curve the format does not keep, so the result must be checked before it is used as
  // a path.
  Curve c{};
  return curveOf(curve, &c) ? format5Path(c.file) : nullptr;
}

// With create nonzero, a missing directory or curve file is made first. With create 0 nothing is
// written and a missing file gives RC_NOT_FOUND. In both cases the content is then compared with
// the built-in parameters.
int32_t ensureCurveFile(TokenContext* context, const char* curve, int32_t create) {
  TokenCall call("ensureCurveFile", kModule);
  if (curve) logString(call.log, "curve", curve);
  logNumber(call.log, "create", static_cast<uint32_t>(create));
  call.execute();
  Curve c{};
  if (context == nullptr || !curveOf(curve, &c)) return call.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  const Format5CurveParams params = paramsOf(c);
  const CardPath* file = format5Path(c.file);
  int32_t size = 0;
  int32_t rc;
  if (create) {
    // The directory has to exist before a curve file can be created in it. An existing one is left
    // as it is.
    rc = fileSize(context, format5Path(F5P_CURVES), &size);
    if (rc == 0) {
      uint8_t ac[10];
      acSetNone(ac);
      acSet(ac, 8, AC_ANYONE);
      acSet(ac, 9, AC_ANYONE);
      rc = cardfs_createFile(context, format5Path(F5P_CURVES), 1, 0, ac, nullptr, nullptr);
      if (rc != RC_OK) return call.leave(rc);
    } else if (rc < 0 || rc > 1) {
      return call.leave(rc);
    }
    rc = fileSize(context, file, &size);
    if (rc == 0) {
      uint8_t content[6 * FORMAT5_CURVE_SIZE_MAX];
      (void)format5CurveFileBuild(&params, content);
      uint8_t ac[10];
      acSetNone(ac);
      acSet(ac, AC_KIND_READ, AC_ANYONE);
      // The file holds six values of L bytes: 6 * 32 = 192 for P-256 and 6 * 48 = 288 for P-384.
      // It is readable by anyone, so the check below needs no login for it.
      rc = cardfs_createFile(context, file, 3, 6 * c.size, ac, nullptr, content);
      if (rc != RC_OK) return call.leave(rc);
    } else if (rc != 1) {
      return call.leave(rc);
    }
  }
  // Asked again even right after creation, so a new file passes the same size and content checks
  // as one that was already there.
  rc = fileSize(context, file, &size);
  if (rc == 0) return call.leave(RC_NOT_FOUND);
  if (rc != 1) return call.leave(rc);
  // The exact size is required before the read: it also guarantees that the content fits the
  // buffer, which is sized for the larger curve.
  if (size != 6 * c.size) return call.leave(CKR_DEVICE_ERROR);
  uint8_t content[6 * FORMAT5_CURVE_SIZE_MAX];
  rc = cardfs_read(context, file, 0, content, size);
  if (rc != RC_OK) return call.leave(rc);
  // Parameters that differ from the built-in ones stop the operation here, before a key is created
  // on or used with a wrong curve.
  return call.leave(format5CurveFileCheck(content, size, &params));
}

// ---- creation ----

int32_t format5CreateEccKeyDir(TokenContext* context, int32_t secureImport, uint8_t g, uint16_t* id) {
  // Makes only the empty key DF. On success the caller owns its cleanup if a later step fails; on
  // failure *id stays 0.
  TokenCall call("format5CreateEccKeyDir", kModule);
  logNumber(call.log, "secureImport", static_cast<uint32_t>(secureImport));
  logNumberHex(call.log, "g", g);
  call.execute();
  if (context == nullptr || id == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  *id = 0;
  uint16_t fresh = 0;
  int32_t rc = format5NewObjectId(context, F5K_EC_PRIVATE, &fresh);
  if (rc != CKR_OK) return call.leave(rc);
  uint8_t ac[10];
  acSetNone(ac);
  acSet(ac, 8, AC_ANYONE);
  // The caller's condition g guards deletion and the other operations set here. With AC_USER, a
  // key can therefore not be removed without the user login.
  acSet(ac, AC_KIND_DELETE, g);
  acSet(ac, 9, g);
  acSet(ac, 12, g);
  acSet(ac, AC_KIND_ADMIN, g);
  CardPath df{};
  format5ObjectPath(&df, fresh);
  // A reused id must not find the old key's answers in the caches.
  format5ForgetObjectCache(context, fresh);
  rc = kvjCreateKeyFile(context, &df, ac, secureImport);
  if (rc != CKR_OK) return call.leave(rc);
  *id = fresh;
  logNumberHex(call.log, "*id", fresh);
  return call.leave(CKR_OK);
}

// Generates on the card. Only the private key's handle is returned; the public point is read later
// through format5ReadEccPoint.
uint32_t format5GenEccKeyPair(TokenContext* context, const char* curve, AttrTemplate* tmpl, uint32_t* handle) {
  TokenCall call("format5GenEccKeyPair", kModule);
  if (curve) logString(call.log, "ECC curve", curve);
  call.execute();
  if (context == nullptr || handle == nullptr || tmpl == nullptr)
    return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  *handle = 0;
  Creation k{};
  k.generate = true;
  if (tmplGetUlong(tmpl, CKA_PRIVATE, 1) == 0) return static_cast<uint32_t>(call.leave(CKR_TEMPLATE_INCONSISTENT));
  if (!curveOf(curve, &k.curve)) return static_cast<uint32_t>(call.leave(CKR_ATTRIBUTE_VALUE_INVALID));
  // A template naming another curve than the one asked for is inconsistent.
  const AttrNode* params = tFind(tmpl, CKA_EC_PARAMS);
  if (params != nullptr) {
    const char* named = params->value != nullptr
                            ? ecCurveFromParams(static_cast<const uint8_t*>(params->value),
                                                static_cast<size_t>(params->length > 0 ? params->length : 0))
                            : nullptr;
    // A pointer comparison, valid because both sides refer to the shared curve constants.
    // CKA_EC_PARAMS that is present but has no value gives null here and is refused as well.
    if (named != k.curve.oid) return static_cast<uint32_t>(call.leave(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  RecordTemplate record;
  int32_t rc = checkCreation(tmpl, k, record);
  uint16_t id = 0;
  if (rc == CKR_OK) rc = createKey(context, call.log, k, &record.tmpl, &id);
  if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  *handle = id;
  logNumberHex(call.log, "*hPrv", id);
  return static_cast<uint32_t>(call.leave(CKR_OK));
}

// Imports a key given as a plain private value. The curve comes from CKA_EC_PARAMS, so both that
// and CKA_VALUE are required, and the curve must be known before the value's length can be judged.
int32_t format5CreateEccPrvKey(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle) {
  TokenCall call("format5CreateEccPrvKey", kModule);
  call.execute();
  if (context == nullptr || handle == nullptr || tmpl == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  *handle = 0;
  const AttrNode* value = tFind(tmpl, CKA_VALUE);
  const AttrNode* params = tFind(tmpl, CKA_EC_PARAMS);
  if (value == nullptr || params == nullptr) return call.leave(CKR_TEMPLATE_INCOMPLETE);
  Creation k{};
  k.generate = false;
  if (tmplGetUlong(tmpl, CKA_PRIVATE, 1) == 0) return call.leave(CKR_TEMPLATE_INCONSISTENT);
  const char* named = params->value != nullptr
                          ? ecCurveFromParams(static_cast<const uint8_t*>(params->value),
                                              static_cast<size_t>(params->length > 0 ? params->length : 0))
                          : nullptr;
  // Parameters that are empty or name no known curve give null, which curveOf refuses.
  if (!curveOf(named, &k.curve)) return call.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  void* log = logEnterFunction(kModule, "format5CreateEccPrvKey", LOG_CAT_TOKEN);
  logString(log, "curve", k.curve.oid);
  logOutput(log, "ECC curve");
  logLeaveFunction(log, 0);
  // Merely naming the attribute does no harm: an empty one is ignored, and only one with content
  // is refused.
  const AttrNode* secure = tFind(tmpl, KVCKA_SECURE_IMPORT);
  if (secure != nullptr && secure->value != nullptr && secure->length > 0)
    return call.leave(CKR_FUNCTION_NOT_SUPPORTED);
  // Fills k.d in the form the card takes. When this fails, the template checks and the creation
  // are skipped and the Creation still wipes its buffer.
  int32_t rc = privateValue(k.curve, value, k.d);
  RecordTemplate record;
  if (rc == CKR_OK) rc = checkCreation(tmpl, k, record);
  uint16_t id = 0;
  if (rc == CKR_OK) rc = createKey(context, call.log, k, &record.tmpl, &id);
  if (rc != CKR_OK) return call.leave(rc);
  *handle = id;
  logNumberHex(call.log, "*handle", id);
  return call.leave(CKR_OK);
}

// ---- attributes ----

int32_t format5EccKeyCurve(TokenContext* context, uint16_t id, const char** curve) {
  // *curve ends up as one of the shared constants, so the caller does not free it and may compare
  // it by pointer. It is null whenever the call fails.
  if (curve) *curve = nullptr;
  if (context == nullptr || curve == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t der[64];
  AttrNode node;
  attrInit(&node, CKA_EC_PARAMS);
  // The node borrows the stack buffer, with its capacity as the length, so it must not be cleared
  // with attrClear as the node in readRecordBool is.
  node.value = der;
  node.length = sizeof der;
  int32_t rc = format5ReadAttr(context, id, &node);
  if (rc != CKR_OK) return rc;
  // The length now describes what was read. It is held against the buffer once more before it is
  // used to parse der.
  if (node.error != 0 || node.length <= 0 || node.length > static_cast<int32_t>(sizeof der))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  Curve c{};
  if (!curveOf(ecCurveFromParams(der, static_cast<size_t>(node.length)), &c)) return CKR_ATTRIBUTE_VALUE_INVALID;
  *curve = c.oid;
  return CKR_OK;
}

int32_t format5KeyNeedsAuth(TokenContext* context, uint16_t id, int32_t* needs) {
  if (needs) *needs = 0;
  if (context == nullptr || needs == nullptr) return CKR_ARGUMENTS_BAD;
  return readRecordBool(context, id, CKA_ALWAYS_AUTHENTICATE, needs);
}

int32_t format5ReadEccPoint(TokenContext* context, uint16_t id, AttrNode* node) {
  const char* oid = nullptr;
  int32_t rc = format5EccKeyCurve(context, id, &oid);
  Curve c{};
  // An unusable curve in the record is a fault in the card's data and not in the caller's request,
  // so it is reported as a device error.
  if (rc != CKR_OK) return rc == CKR_ATTRIBUTE_VALUE_INVALID ? CKR_DEVICE_ERROR : rc;
  (void)curveOf(oid, &c);
  CardPath df{};
  format5ObjectPath(&df, id);
  uint8_t point[CARDFS_ECC_PUB_KEY_MAX];
  int32_t length = sizeof point;
  // length goes in as the capacity of the buffer and comes back as the size of the point. A point
  // that does not fit is turned into a device error below.
  rc = cardfs_getEccPubKey(context, &df, point, &length);
  if (rc == RC_BAD_LENGTH) rc = CKR_DEVICE_ERROR;
  if (rc != RC_OK) return rc;
  uint8_t der[FORMAT5_EC_POINT_DER_MAX];
  int32_t derLength = sizeof der;
  // Needs the curve size to judge the point and wraps it in DER, the form in which CKA_EC_POINT is
  // answered.
  rc = format5EcPointValue(point, length, c.size, der, &derLength);
  if (rc != CKR_OK) return CKR_DEVICE_ERROR;
  attrSetBytes(node, der, derLength);
  return CKR_OK;
}

// The fixed answers hold for every key of this kind and are given without reading the record, so
// what a record says about them has no effect.
int32_t format5ReadEccPrvKeyAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  if (context == nullptr || node == nullptr) return CKR_ARGUMENTS_BAD;
  switch (node->type) {
    case CKA_CLASS: attrSetUlong(node, CKO_PRIVATE_KEY); return CKR_OK;
    case CKA_KEY_TYPE: attrSetUlong(node, CKK_EC); return CKR_OK;
    case CKA_PRIVATE: case CKA_SENSITIVE: case CKA_ALWAYS_SENSITIVE: case CKA_NEVER_EXTRACTABLE:
      attrSetUlong(node, 1);
      return CKR_OK;
    case CKA_EXTRACTABLE: case CKA_WRAP_WITH_TRUSTED: attrSetUlong(node, 0); return CKR_OK;
    // The refusal goes into the node while the call succeeds, so a caller can tell a sensitive
    // attribute from a failed read.
    case CKA_VALUE: attrSetError(node, CKR_ATTRIBUTE_SENSITIVE); return CKR_OK;
    case CKA_EC_POINT: return format5ReadEccPoint(context, id, node);
    default: return format5ReadAttr(context, id, node);
  }
}

// ---- operations ----

namespace {
// What ECDSA and ECDH share: the key's curve checked, the user logged in, the curve file matching, the
// key's DF selected, a second authentication for always-authenticate keys, the session keys on secure
// tokens. `keys` gets the secure-messaging keys (all four) when *secure is set.
int32_t prepareKeyUse(TokenContext* context, uint16_t id, const Curve& c, KvjSmKeys* keys, bool* secure) {
  *secure = false;
  // Callers must run secondAuthDrop and wipe keys whatever this returns, since it can fail after
  // the second authentication has been made.
  int32_t rc = format5EnsureUserLogin(context);
  // Called with create 0: using a key never writes a curve file, and a missing or different one
  // ends the operation.
  if (rc == CKR_OK) rc = ensureCurveFile(context, c.oid, 0);
  if (rc != CKR_OK) return rc;
  CardPath df{};
  format5ObjectPath(&df, id);
  rc = cardfs_ensureSelected(context, &df);
  int32_t needs = 0;
  if (rc == CKR_OK) rc = format5KeyNeedsAuth(context, id, &needs);
  // Only always-authenticate keys get here with needs set; for the others the user login is
  // enough.
  if (rc == CKR_OK && needs) rc = format5Relogin2ndAuth(context, id);
  if (rc == CKR_OK && format5IsSecureFormat(context)) {
    rc = kvjGetSessionSmKeysEx(context, 0, 1, 1, keys);
    *secure = rc == CKR_OK;
  }
  // Reading the record and the second authentication may have moved the selection.
  if (rc == CKR_OK) rc = cardfs_ensureSelected(context, &df);
  return rc;
}
}  // namespace

// Signs with the card and returns 2 * L bytes. A null out or a short buffer reports the size
// needed before any login or key operation, so asking for the size does not use up a second
// authentication.
int32_t format5ExecECDSA(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                         int32_t* outLength) {
  TokenCall call("format5ExecECDSA", kModule);
  logNumberHex(call.log, "handle", handle);
  logNumber(call.log, "inLen", static_cast<uint32_t>(inLength));
  call.execute();
  if (context == nullptr || outLength == nullptr || inLength < 0 || (inLength > 0 && in == nullptr) ||
      !isEcHandle(handle))
    return call.leave(CKR_ARGUMENTS_BAD);
  const auto id = static_cast<uint16_t>(handle);
  const char* oid = nullptr;
  int32_t rc = format5EccKeyCurve(context, id, &oid);
  if (rc != CKR_OK) return call.leave(rc);
  Curve c{};
  (void)curveOf(oid, &c);
  // 2 * 32 = 64 bytes for P-256 and 2 * 48 = 96 for P-384.
  const int32_t signature = 2 * c.size;
  if (out == nullptr || *outLength < signature) {
    *outLength = signature;
    return call.leave(CKR_BUFFER_TOO_SMALL);
  }
  // The leftmost L bytes, as ECDSA truncates a longer hash.
  const int32_t used = inLength < c.size ? inLength : c.size;
  KvjSmKeys keys{};
  bool secure = false;
  rc = prepareKeyUse(context, id, c, &keys, &secure);
  // A 48-byte hash with a P-256 key is sent as its first 32 bytes, while a 20-byte hash is passed
  // with its real length and not padded here.
  if (rc == CKR_OK) rc = kvj_ECDSA(context, secure ? &keys : nullptr, in, used, out, signature);
  // Runs on failure as well, so one second authentication never carries over to the next
  // operation.
  secondAuthDrop(context);
  secretWipe(&keys, sizeof keys);
  // After a card failure *outLength keeps the caller's value.
  if (rc == CKR_OK) *outLength = signature;
  return call.leave(rc);
}

// out has no length parameter: the caller must provide L bytes, 32 for P-256 and 48 for P-384. The
// point is X followed by Y, 64 or 96 bytes; the 65-byte form with a leading format byte is
// refused.
uint32_t format5ExecECDH(TokenContext* context, uint32_t handle, const char* curve, const uint8_t* point,
                         int32_t pointLength, uint8_t* out) {
  TokenCall call("format5ExecECDH", kModule);
  logNumberHex(call.log, "handle", handle);
  if (curve) logString(call.log, "curve", curve);
  logNumber(call.log, "inLen", static_cast<uint32_t>(pointLength));
  call.execute();
  if (context == nullptr || out == nullptr || !isEcHandle(handle))
    return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  const auto id = static_cast<uint16_t>(handle);
  const char* oid = nullptr;
  int32_t rc = format5EccKeyCurve(context, id, &oid);
  if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  Curve c{};
  (void)curveOf(oid, &c);
  Curve given{};
  // The caller's curve must be the key's own. Both pointers come from curveOf, so comparing
  // addresses is enough.
  if (!curveOf(curve, &given) || given.oid != c.oid)
    return static_cast<uint32_t>(call.leave(CKR_ATTRIBUTE_VALUE_INVALID));
  // Only a point of the key's curve goes to the card: an off-curve point would let a card that does not
  // check it leak the key.
  if (point == nullptr || pointLength != 2 * c.size || !eccPointOnCurve(c.info, point))
    return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  KvjSmKeys keys{};
  bool secure = false;
  rc = prepareKeyUse(context, id, c, &keys, &secure);
  if (rc == CKR_OK) rc = kvj_ECDH(context, secure ? &keys : nullptr, point, pointLength, out, c.size);
  secondAuthDrop(context);
  secretWipe(&keys, sizeof keys);
  return static_cast<uint32_t>(call.leave(rc));
}

// ---- deletion and collection ----

int32_t format5DelEccPrvKey(TokenContext* context, uint16_t id) {
  TokenCall call("format5DelEccPrvKey", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  if (context == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  // Once the record is gone the key is no longer an object, and the remaining steps only free its
  // space. If this fails, the key keeps all its parts.
  int32_t rc = format5DelRegular(context, id);
  if (rc != CKR_OK) return call.leave(rc);
  CardPath path{};
  // Many keys have no salt file, so the result of this removal is ignored.
  fileOfKey(&path, id, kSaltFile);
  (void)cardfs_remove(context, &path);
  format5ObjectPath(&path, id);
  CardFileInfo info{};
  rc = cardfs_getInfo(context, &path, &info);
  // The login is made only when the DF's delete condition asks for the user and a user secret is
  // present. Otherwise the removal is tried as things stand and the card decides.
  if (rc == RC_OK && acGet(info.ac, AC_KIND_DELETE) == AC_USER && context->userSecret != nullptr)
    rc = format5EnsureUserLogin(context);
  if (rc == RC_OK) rc = cardfs_remove(context, &path);
  format5ForgetObjectCache(context, id);
  return call.leave(rc);
}

// Collects the state of the record, public point, salt file and object 0x32 before judging.
// Nothing is deleted while any of these questions has failed with something other than "not
// found".
int32_t format5GarbageCollection_EccPrvKey(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes) {
  TokenCall call("format5GarbageCollection_EccPrvKey", kModule);
  logNumberHex(call.log, "handle", id);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  if (context == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  // A piece is missing only when the card says so; any other failure ends the collection untouched.
  const int32_t valid = format5RecordValid(context, id);
  if (valid != 0 && valid != 1 && valid != RC_NOT_FOUND) return call.leave(valid);
  // A broken record still takes up space, so its length is counted; a missing one counts as 0.
  const int32_t recordSize = valid == RC_NOT_FOUND ? 0 : format5RecordLength(context, id);
  CardPath df{};
  format5ObjectPath(&df, id);
  uint8_t point[CARDFS_ECC_PUB_KEY_MAX];
  int32_t pointLength = sizeof point;
  int32_t rc = cardfs_getEccPubKey(context, &df, point, &pointLength);
  // No public point means no usable key object. The length was preset to the buffer size, so it
  // has to be set to 0 here.
  if (rc == RC_NOT_FOUND) pointLength = 0;
  else if (rc != RC_OK) return call.leave(rc);
  CardPath salt{};
  fileOfKey(&salt, id, kSaltFile);
  int32_t saltSize = 0;
  const int32_t hasSalt = fileSize(context, &salt, &saltSize);
  if (hasSalt != 0 && hasSalt != 1) return call.leave(hasSalt);
  CardObjectInfo object{};
  rc = cardfs_getObjInfo(context, &df, kSecondAuthObject, &object);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const bool has32 = rc == RC_OK;
  int32_t needs = 0;
  // Only a valid record can say whether the second authentication is needed. Without one, needs
  // stays 0, but the key is garbage anyway.
  if (valid == 1) {
    rc = format5KeyNeedsAuth(context, id, &needs);
    if (rc != CKR_OK) return call.leave(rc);
  }
  // An ordinary key needs a point and a valid record. An always-authenticate key also needs both
  // object 0x32 and the salt file, as it could not be used with either missing.
  const bool good = pointLength > 0 && valid == 1 && (!needs || (has32 && hasSalt == 1));
  if (!good) {
    // With a point of 64 bytes, a record of 100 and no second authentication, the total is 0 + 0 +
    // 100 + 128 + 8 = 236.
    const int32_t total = saltSize + (has32 ? 64 : 0) + recordSize + 2 * pointLength + 8;
    if (bytes) *bytes = total;
    void* log = logEnterFunction(kModule, "format5GarbageCollection_EccPrvKey", LOG_CAT_TOKEN);
    logString(log, "sc_getPathStr(&path)", df.text);
    logOutput(log, "Grabage detected");
    logLeaveFunction(log, 0);
    // The salt file is always included because a broken record cannot tell whether there is one.
    // Failed removals are not reported, so *bytes is what was found and not proof of what was
    // freed.
    if (reclaim) undoCreate(context, id, true);
    logNumber(call.log, "*size", static_cast<uint32_t>(total));
  }
  return call.leave(CKR_OK);
}
