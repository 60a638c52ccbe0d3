// The on-card format's face to the token-operations table: finding, creating, reading, sizing, writing
// and destroying objects by handle, the token's pseudo-objects (token information, PIN policy, default
// key containers) and the token flags.
#include <cstring>

#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "property/property.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_context.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {
// The two names go to TokenCall beside the function name: kToken for the calls on objects, the
// token and its flags, kFeatures for the PIN policy and default container code.
constexpr const char* kToken = "Format5Token";
constexpr const char* kFeatures = "Format5Features";

// Token flags (CKF_).
enum : uint32_t {
  kRng = 0x1,
  kLoginRequired = 0x4,
  kUserPinInitialized = 0x8,
  kTokenInitialized = 0x400,
  kUserPinCountLow = 0x10000,
  kUserPinFinalTry = 0x20000,
  kUserPinLocked = 0x40000,
  kUserPinToBeChanged = 0x80000,
  kSoPinCountLow = 0x100000,
  kSoPinFinalTry = 0x200000,
  kSoPinLocked = 0x400000,
};

// Regular handles are the card's own 16-bit object ids, so the kind of a private key follows from
// its range alone: 0x3005 is RSA, 0x6005 is EC. The upper bound also keeps the wide pseudo-object
// handles out.
bool isRsaPrivate(uint32_t handle) { return handle >= 0x3000 && handle <= 0x3FFF; }
bool isEcPrivate(uint32_t handle) { return handle >= 0x6000 && handle <= 0x6FFF; }
// The size test comes first, so format5KindOfId is asked only about handles that fit a 16-bit id.
bool isCertificate(uint32_t handle) { return handle < 0x10000 && format5KindOfId(handle) == F5K_CERTIFICATE; }

// 1 when the file exists, 0 when the card says it does not, else the failure.
int32_t fileExists(TokenContext* context, Format5PathId id) {
  CardFileInfo info{};
  const int32_t rc = cardfs_getInfo(context, format5Path(id), &info);
  if (rc == RC_OK) return 1;
  // A missing file is an answer and not an error; callers take a negative result as the failure
  // and hand it on.
  if (rc == RC_NOT_FOUND) return 0;
  return rc;
}

int32_t readBytes(TokenContext* context, Format5PathId id, int32_t offset, uint8_t* out, int32_t length) {
  return cardfs_read(context, format5Path(id), offset, out, length);
}

int32_t appendHandle(ToolListNode* list, uint32_t handle) {
  // The handle itself is stored as the node's pointer value, so nothing is allocated for it and it
  // must never be dereferenced. The list is a ring around its head, so inserting before the head
  // appends at the end.
  return listInsertValueBefore(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), list) == RC_OK
             ? CKR_OK
             : CKR_HOST_MEMORY;
}

bool hasText(const AttrNode* node) { return node != nullptr && node->value != nullptr && node->length > 0; }

// The container name of a kind-3 record into a 256-byte buffer.
int32_t containerName(TokenContext* context, uint16_t id, uint8_t* buffer, int32_t* length) {
  AttrNode node;
  attrInit(&node, KVCKA_CAPI_KEY_CONTAINER);
  node.value = buffer;
  // On the way in, length is the capacity of the buffer, so callers must pass at least 256 bytes;
  // after the read it is the length of the name.
  node.length = 256;
  const int32_t rc = format5ReadAttr(context, id, &node);
  if (rc != CKR_OK) return rc;
  // A read can return CKR_OK and still mark the single attribute as failed, so both results are
  // checked before the length is used.
  if (node.error != 0) return static_cast<int32_t>(node.error);
  *length = node.length;
  return CKR_OK;
}

// The kind-3 ids of the object directory, in listing order, in a new block (toolFree).
int32_t listRsaKeys(TokenContext* context, uint16_t** ids, int32_t* count) {
  *ids = nullptr;
  *count = 0;
  uint16_t* list = nullptr;
  int32_t n = 0;
  const int32_t rc = cardfs_listDir(context, format5Path(F5P_OBJECTS), &list, &n);
  // On failure *ids is still null and *count 0, so the caller has nothing to free.
  if (rc != RC_OK) return rc;
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The list is compacted in place: kept never passes i, so no id is overwritten before it has
    // been looked at. Ids from 0x8000 up are left out, as in format5ListRegularObj.
    if (list[i] < 0x8000 && format5KindOfId(list[i]) == F5K_RSA_PRIVATE) list[kept++] = list[i];
  }
  *ids = list;
  *count = kept;
  return RC_OK;
}

// Only the letters A to Z are folded ('A' 65 becomes 'a' 97); other bytes, such as those of UTF-8
// text, must match exactly.
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
}  // namespace

// ---- listing and finding ----

int32_t format5ListRegularObj(TokenContext* context, int32_t kind, ToolListNode* list) {
  TokenCall call("format5ListRegularObj", kToken);
  logNumber(call.log, "kind", static_cast<uint32_t>(kind));
  call.execute();
  uint16_t* ids = nullptr;
  int32_t count = 0;
  // The whole directory is read once and filtered here; a negative kind lets every kind through.
  // Handles already added stay in the list when a later step fails.
  int32_t rc = cardfs_listDir(context, format5Path(F5P_OBJECTS), &ids, &count);
  if (rc != RC_OK) return call.leave(rc);
  for (int32_t i = 0; i < count && rc == CKR_OK; ++i) {
    if (ids[i] >= 0x8000) continue;
    if (kind >= 0 && format5KindOfId(ids[i]) != kind) continue;
    // The record commits a DF object: a DF without it (a create or delete cut short) is no object.
    if (format5IsDfKind(format5KindOfId(ids[i]))) {
      CardPath record{};
      format5RecordPath(&record, ids[i]);
      CardFileInfo info{};
      rc = cardfs_getInfo(context, &record, &info);
      if (rc == RC_NOT_FOUND) {
        // The code must go back to CKR_OK before continuing, because the loop condition would
        // otherwise end the listing at the first incomplete object.
        rc = CKR_OK;
        continue;
      }
      // Breaking out, not returning, keeps the path through toolFree below, which releases the
      // directory listing.
      if (rc != RC_OK) break;
    }
    logNumberHex(call.log, "file", ids[i]);
    logOutput(call.log, "Regular object");
    rc = appendHandle(list, ids[i]);
  }
  toolFree(ids);
  return call.leave(rc);
}

uint32_t format5FindObjects(TokenContext* context, const AttrTemplate* find, ToolListNode* list) {
  TokenCall call("format5FindObjects", kToken);
  call.execute();
  if (context == nullptr || list == nullptr) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  // The default 0xFFFFFFFF stands for an absent attribute and matches none of the classes tested
  // below. Matching goes by class, key type and hardware feature type only; other attributes of
  // the template are not compared here.
  const uint32_t clazz = tmplGetUlong(find, CKA_CLASS, 0xFFFFFFFFU);
  const uint32_t keyType = tmplGetUlong(find, CKA_KEY_TYPE, 0xFFFFFFFFU);
  const bool anyKeyType = tFind(find, CKA_KEY_TYPE) == nullptr;
  int32_t rc = CKR_OK;
  // Without a class the search returns all regular objects but none of the pseudo-objects, which
  // are found only through CKO_HW_FEATURE.
  if (tFind(find, CKA_CLASS) == nullptr) {
    rc = format5ListRegularObj(context, -1, list);
  } else if (clazz == CKO_CERTIFICATE) {
    rc = format5ListRegularObj(context, F5K_CERTIFICATE, list);
  } else if (clazz == CKO_PRIVATE_KEY) {
    // Without a key type both lists are made, EC keys ahead of RSA keys. Any key type other than
    // these two gives an empty result with CKR_OK.
    if (anyKeyType || keyType == CKK_EC) rc = format5ListRegularObj(context, F5K_EC_PRIVATE, list);
    if (rc == CKR_OK && (anyKeyType || keyType == CKK_RSA)) rc = format5ListRegularObj(context, F5K_RSA_PRIVATE, list);
  } else if (clazz == CKO_HW_FEATURE) {
    const uint32_t feature = tmplGetUlong(find, CKA_HW_FEATURE_TYPE, 0);
    uint32_t handle = 0;
    int32_t present = 0;
    // Each case pairs a fixed handle with a presence value: 1 is listed, 0 gives an empty result,
    // a negative value is an error. An unknown feature keeps present at 0, so it simply finds
    // nothing.
    switch (feature) {
      case KVCKH_TOKEN_INFO: handle = F5H_TOKEN_INFO; present = 1; break;
      case KVCKH_PIN_POLICY: handle = F5H_PIN_POLICY; present = fileExists(context, F5P_PIN_POLICY); break;
      case KVCKH_PBA: handle = F5H_PBA; present = fileExists(context, F5P_SO_PIN_INFO); break;
      case KVCKH_PRV_CACHING: handle = F5H_PRIVATE_CACHING; present = format5AnyPinExists(context); break;
      case KVCKH_2NDAUTH: handle = F5H_SECOND_AUTH; present = format5AnyPinExists(context); break;
      case KVCKH_DEFAULT_CONTAINERS: handle = F5H_DEFAULT_KEYS; present = 1; break;
      case KVCKH_PARTITIONS: handle = F5H_PARTITIONS; present = kvjHasFeature(context, 14) ? 1 : 0; break;
      default: break;
    }
    if (present < 0) rc = present;
    else if (present == 1) rc = appendHandle(list, handle);
  }
  if (rc == CKR_OK) {
    // The list is circular, so the walk ends on coming back to the head and not on a null pointer.
    for (ToolListNode* n = list->next; n != list; n = n->next)
      logNumberHex(call.log, "list", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                                         reinterpret_cast<ToolValueNode*>(n)->value)));
  }
  return static_cast<uint32_t>(call.leave(rc));
}

// ---- objects by handle ----

uint32_t format5CreateObject(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle) {
  TokenCall call("format5CreateObject", kToken);
  call.execute();
  if (context == nullptr || handle == nullptr) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  *handle = 0;
  const uint32_t clazz = tmplGetUlong(tmpl, CKA_CLASS, 0xFFFFFFFFU);
  // The login comes before any create function runs, so a private object is refused early when the
  // user is not logged in. Class 8 asks for the login too, although no branch below creates it.
  if (tmplGetUlong(tmpl, CKA_PRIVATE, 0) != 0 || clazz == 8) {
    const int32_t rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  }
  // This is the answer for each class and key type without a branch below, for example a private
  // key that is neither RSA nor EC.
  int32_t rc = CKR_TEMPLATE_INCONSISTENT;
  const uint32_t keyType = tmplGetUlong(tmpl, CKA_KEY_TYPE, 0xFFFFFFFFU);
  if (clazz == CKO_CERTIFICATE) rc = format5CreateCert(context, tmpl, handle);
  else if (clazz == CKO_PRIVATE_KEY && keyType == CKK_RSA) rc = format5CreateRsaPrvKey(context, tmpl, handle);
  else if (clazz == CKO_PRIVATE_KEY && keyType == CKK_EC) rc = format5CreateEccPrvKey(context, tmpl, handle);
  // The handle is logged only on success, when the create function has filled it in.
  if (rc == CKR_OK) logNumberHex(call.log, "*handle", *handle);
  return static_cast<uint32_t>(call.leave(rc));
}

uint32_t format5ReadObjectAttrs(TokenContext* context, uint32_t handle, AttrTemplate* tmpl) {
  TokenCall call("format5ReadObjectAttrs", kToken);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  int32_t rc = CKR_OK;
  // The loop stops at the first failing return code. An attribute the object does not know is
  // instead marked in its own node by readers such as format5ReadPQAttr, which return CKR_OK so
  // that the remaining nodes are still filled.
  for (AttrNode* node = tmplFirst(tmpl); node != nullptr && rc == CKR_OK; node = tmplNext(tmpl, node)) {
    // Nodes already marked done keep their value and cost no card access.
    if (node->done) continue;
    if (node->type == CKA_TOKEN) {
      // Objects of this table live on the card, so CKA_TOKEN is true without asking any reader.
      attrSetUlong(node, 1);
      continue;
    }
    // The cut to 16 bits loses nothing where id is used: the branches that take it come after the
    // test that turns away handles from 0x10000 up.
    const uint16_t id = static_cast<uint16_t>(handle);
    if (handle == F5H_TOKEN_INFO) rc = format5ReadTokenObjAttr(context, node);
    else if (handle == F5H_PIN_POLICY) rc = format5ReadPQAttr(context, node);
    else if (handle == F5H_DEFAULT_KEYS) rc = format5ReadCapiAttr(context, node);
    else if (handle >= 0x10000) rc = CKR_OBJECT_HANDLE_INVALID;
    else if (isCertificate(handle)) rc = format5ReadCertAttr(context, id, node);
    else if (isRsaPrivate(handle)) rc = format5ReadRsaPrvKeyAttr(context, id, node);
    else if (isEcPrivate(handle)) rc = format5ReadEccPrvKeyAttr(context, id, node);
    else rc = CKR_OBJECT_HANDLE_INVALID;
  }
  return static_cast<uint32_t>(call.leave(rc));
}

uint32_t format5DestroyObject(TokenContext* context, uint32_t handle, const uint8_t* pin, int32_t pinLength) {
  TokenCall call("format5DestroyObject", kToken);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  // A PIN may come along only when an RSA private key is destroyed in CC mode. In any other case a
  // non-empty PIN is refused before the card is touched, so it is never silently ignored.
  if (pinLength > 0 && !(isRsaPrivate(handle) && format5IsCcMode(context)))
    return static_cast<uint32_t>(call.leave(CKR_FUNCTION_NOT_SUPPORTED));
  const uint16_t id = static_cast<uint16_t>(handle);
  int32_t rc;
  // The pseudo-objects named here cannot be destroyed and answer CKR_DEVICE_ERROR; other handles
  // from 0x10000 up are reported as invalid.
  switch (handle) {
    case F5H_TOKEN_INFO: case F5H_PIN_POLICY: case F5H_PBA: case F5H_PRIVATE_CACHING: case F5H_SECOND_AUTH:
    case F5H_DEFAULT_KEYS:
      rc = CKR_DEVICE_ERROR;
      break;
    default:
      if (handle >= 0x10000) rc = CKR_OBJECT_HANDLE_INVALID;
      else if (isCertificate(handle)) rc = format5DelCert(context, id);
      else if (isRsaPrivate(handle)) rc = format5DelRsaPrvKey(context, id, pin, pinLength);
      else if (isEcPrivate(handle)) rc = format5DelEccPrvKey(context, id);
      else rc = CKR_OBJECT_HANDLE_INVALID;
      break;
  }
  return static_cast<uint32_t>(call.leave(rc));
}

uint32_t format5GetObjectSize(TokenContext* context, uint32_t handle, int32_t* size) {
  TokenCall call("format5GetObjectSize", kToken);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  if (size == nullptr) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  *size = 0;
  const uint16_t id = static_cast<uint16_t>(handle);
  int32_t rc;
  // Pseudo-objects report size 0 with CKR_OK. They are recognised by range and by low 16 bits of
  // zero; 0x260000 lies inside the range but is excluded, so it falls to the next test and is
  // invalid.
  if (handle >= F5H_TOKEN_INFO && handle <= F5H_DEFAULT_KEYS && (handle & 0xFFFF) == 0 && handle != 0x260000)
    rc = CKR_OK;
  else if (handle >= 0x10000) rc = CKR_OBJECT_HANDLE_INVALID;
  else if (isCertificate(handle)) rc = format5GetSize_Cert(context, id, size);
  else if (isRsaPrivate(handle)) rc = format5GetSize_RsaPrvKey(context, id, size);
  else if (isEcPrivate(handle)) rc = format5GetSize_Regular(context, id, size);
  else rc = CKR_OBJECT_HANDLE_INVALID;
  // *size is logged on failure too; it is 0 then unless the size function had already changed it.
  logNumber(call.log, "*size", static_cast<uint32_t>(*size));
  return static_cast<uint32_t>(call.leave(rc));
}

uint32_t format5WriteObject(TokenContext* context, uint32_t handle, AttrTemplate* tmpl, PkcsObject*) {
  TokenCall call("format5WriteObject", kToken);
  logNumberHex(call.log, "handle", handle);
  call.execute();
  const uint16_t id = static_cast<uint16_t>(handle);
  int32_t rc;
  if (handle == F5H_TOKEN_INFO) {
    // The label is the only attribute of the token information that can be written; others in the
    // template are passed over. A label node without a value counts as length 0, which empties the
    // label.
    const AttrNode* label = tFind(tmpl, CKA_LABEL);
    if (label == nullptr) rc = CKR_TEMPLATE_INCOMPLETE;
    else rc = format5WriteLabel(context, static_cast<const uint8_t*>(label->value), label->value ? label->length : 0);
  } else if (handle == F5H_PIN_POLICY) {
    rc = format5WritePQ(context, tmpl);
  } else if (handle == F5H_DEFAULT_KEYS) {
    rc = format5WriteCapi(context, tmpl);
  } else if (handle >= 0x10000) {
    rc = CKR_OBJECT_HANDLE_INVALID;
  } else if (isCertificate(handle)) {
    rc = format5WriteCert(context, id, tmpl);
  } else if (isRsaPrivate(handle)) {
    rc = format5WriteRsaObject(context, id, tmpl);
  } else if (isEcPrivate(handle)) {
    rc = format5WriteRegular(context, id, tmpl);
  } else {
    rc = CKR_OBJECT_HANDLE_INVALID;
  }
  return static_cast<uint32_t>(call.leave(rc));
}

// ---- token object ----

int32_t format5ReadLabel(TokenContext* context, uint8_t out[32]) {
  CardFileInfo info{};
  // Any failure gives length 0, so a caller cannot tell an unreadable label from an empty one.
  if (cardfs_getInfo(context, format5Path(F5P_LABEL), &info) != RC_OK) return 0;
  const int32_t n = info.size < 32 ? info.size : 32;
  if (n == 0 || readBytes(context, F5P_LABEL, 0, out, n) != RC_OK) return 0;
  // The label ends at the first zero byte or at the end of what was read: a 5-byte file holding
  // 'A', 'B', 0, 0, 0 gives 2. No terminator is added, so callers must use the returned length.
  int32_t length = 0;
  while (length < n && out[length] != 0) ++length;
  return length;
}

int32_t format5WriteLabel(TokenContext* context, const uint8_t* label, int32_t length) {
  // Validated before anything is sent: at most 32 bytes, no zero byte.
  if (length < 0 || length > 32 || (length > 0 && label == nullptr)) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (int32_t i = 0; i < length; ++i) {
    if (label[i] == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Login follows the checks on the input, so a bad label is refused without a login being asked
  // for.
  int32_t rc = format5EnsureUserLogin(context);
  if (rc != CKR_OK) return rc;
  const CardPath* path = format5Path(F5P_LABEL);
  CardFileInfo info{};
  rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return rc;
  // One byte more than the longest label: a shrink writes length + 1 bytes, which is 33 when a
  // 32-byte label goes into a larger file. The zero fill supplies the end mark.
  uint8_t content[33] = {};
  if (length > 0) std::memcpy(content, label, static_cast<size_t>(length));
  // The file is never cut to nothing; an empty label is stored as one zero byte, which
  // format5ReadLabel reads as length 0.
  const int32_t size = length > 0 ? length : 1;
  if (size > info.size) {
    // Growth: the zeros after the old label end it, so the file reads as the old label until written.
    rc = cardfs_resizeEx(context, path, size, CARDFS_IN_PLACE);
    // The in-place resize is tried first and the plain one stands in when it is not supported. The
    // new text is written only after one of them has made room.
    if (rc == RC_NOT_SUPPORTED) rc = cardfs_resize(context, path, size);
    if (rc == RC_OK) rc = cardfs_write(context, path, 0, content, size);
    return rc;
  }
  // With equal sizes one write replaces the whole content, so no end mark or resize is needed.
  if (size == info.size) return cardfs_write(context, path, 0, content, size);
  // Shrink: the label and a zero byte end it first; the cut comes last.
  rc = cardfs_write(context, path, 0, content, length + 1);
  if (rc != RC_OK) return rc;
  rc = cardfs_resizeEx(context, path, size, CARDFS_IN_PLACE);
  // A cut that is not supported counts as success, since the zero byte has already ended the
  // label; the file just stays longer.
  return rc == RC_NOT_SUPPORTED ? RC_OK : rc;
}

uint16_t format5ReadPkiVersion(TokenContext* context) {
  uint8_t v[2];
  // The version sits low byte first at offset 4, so bytes 04 37 read as 0x3704. The same value is
  // the answer when the file cannot be read.
  if (readBytes(context, F5P_TOKEN_INFO, 4, v, 2) != RC_OK) return 0x3704;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

bool format5IsCcMode(TokenContext* context) { return kvjIsCcMode(context); }

int32_t format5ReadTokenObjAttr(TokenContext* context, AttrNode* node) {
  TokenCall call("format5ReadTokenObjAttr", kToken);
  logNumberHex(call.log, "a", node->type);
  call.execute();
  int32_t rc = CKR_OK;
  switch (node->type) {
    case CKA_LABEL: {
      uint8_t label[32];
      const int32_t n = format5ReadLabel(context, label);
      attrSetBytes(node, label, n);
      break;
    }
    // The third argument of format5GetRetry selects the current count (0) or the maximum (1); the
    // second selects the user (0) or the administrator (1).
    case KVCKA_RETRY_USER: attrSetUlong(node, static_cast<uint32_t>(format5GetRetry(context, 0, 0))); break;
    case KVCKA_RETRY_SO: attrSetUlong(node, static_cast<uint32_t>(format5GetRetry(context, 1, 0))); break;
    case KVCKA_RETRY_USER_MAX: attrSetUlong(node, static_cast<uint32_t>(format5GetRetry(context, 0, 1))); break;
    case KVCKA_RETRY_SO_MAX: attrSetUlong(node, static_cast<uint32_t>(format5GetRetry(context, 1, 1))); break;
    case KVCKA_HAS_SO: {
      const int32_t so = format5SoPinExists(context);
      // A negative result is a card failure and becomes the return code; the node then stays
      // unset.
      if (so < 0) rc = so;
      else attrSetUlong(node, static_cast<uint32_t>(so));
      break;
    }
    case KVCKA_FIPS: {
      uint8_t info[8] = {};
      const bool readable = readBytes(context, F5P_TOKEN_INFO, 0, info, 8) == RC_OK;
      // All conditions must hold: the token information is readable, byte 1 is set, the token
      // supports FIPS, and bytes 6 and 7 are zero. A failed read therefore gives 0 and not an
      // error.
      attrSetUlong(node, readable && info[1] != 0 && kvjIsFipsSupported(context) && info[6] == 0 && info[7] == 0);
      break;
    }
    case KVCKA_INIT_PIN_REQ: case KVCKA_RSA_AREA_SIZE: case KVCKA_CARDMODULE_AREA_SIZE: case KVCKA_IS_IDENTRUS:
      attrSetUlong(node, 0);
      break;
    case KVCKA_RSA_2048: attrSetUlong(node, kvjIsRsa2048Supported(context) ? 1 : 0); break;
    case KVCKA_ONE_FACTOR: {
      const int32_t any = format5AnyPinExists(context);
      // One factor means that no PIN exists at all, so the answer is the reverse of
      // format5AnyPinExists, while a failure is passed on.
      if (any < 0) rc = any;
      else attrSetUlong(node, any == 0 ? 1 : 0);
      break;
    }
    case KVCKA_USER_PIN_AGE: attrSetUlong(node, static_cast<uint32_t>(format5GetUserPinAge(context))); break;
    case KVCKA_INIT_PKI_VERSION: {
      const uint16_t v = format5ReadPkiVersion(context);
      // The version goes out low byte first, the order it has in the file: 0x3704 becomes 04 37.
      const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      attrSetBytes(node, bytes, 2);
      break;
    }
    case KVCKA_USER_PIN_ITER: attrSetUlong(node, 999); break;
    case KVCKA_IDENTRUS_PIN_AGE: attrSetUlong(node, 0xFFFFFFFFU); break;
    // Attributes that do not depend on this format are left to the reader of the token layer,
    // whose result is returned as it is.
    default: rc = kvjReadTokenObjAttr(context, node); break;
  }
  return call.leave(rc);
}

// ---- PIN policy ----

void format5ParsePinPolicy(const uint8_t* b, int32_t length, Format5PinPolicy* p) {
  // The policy is cleared first, so input that is null or shorter than 9 bytes leaves all fields 0
  // and length 0.
  std::memset(p, 0, sizeof *p);
  if (b == nullptr || length < 9) return;
  // The three periods are stored high byte first: bytes 01 2C give 300.
  p->minAge = static_cast<uint16_t>(b[0] << 8 | b[1]);
  p->maxAge = static_cast<uint16_t>(b[2] << 8 | b[3]);
  p->warnPeriod = static_cast<uint16_t>(b[4] << 8 | b[5]);
  p->minLength = b[6];
  p->historySize = b[7];
  p->flags = b[8];
  // The length records which layout was found, 9 or 14 bytes, and later decides how much is
  // written back. Input of 10 to 13 bytes counts as the short layout, and its extra bytes are
  // ignored.
  p->length = 9;
  if (length >= 14) {
    p->maxRepeated = b[9];
    p->numbers = b[10];
    p->special = b[11];
    p->upperCase = b[12];
    p->lowerCase = b[13];
    p->length = 14;
  }
}

void format5SerializePinPolicy(const Format5PinPolicy* p, uint8_t out[14]) {
  const uint8_t bytes[14] = {static_cast<uint8_t>(p->minAge >> 8), static_cast<uint8_t>(p->minAge),
                             static_cast<uint8_t>(p->maxAge >> 8), static_cast<uint8_t>(p->maxAge),
                             static_cast<uint8_t>(p->warnPeriod >> 8), static_cast<uint8_t>(p->warnPeriod),
                             p->minLength, p->historySize, p->flags, p->maxRepeated, p->numbers, p->special,
                             p->upperCase, p->lowerCase};
  // With the short layout only 9 bytes are copied and out[9] to out[13] stay as the caller left
  // them, so a caller must not use them.
  std::memcpy(out, bytes, p->length >= 14 ? 14 : 9);
}

void format5ApplyPinPolicy(const AttrTemplate* tmpl, Format5PinPolicy* p) {
  // Only fields named in the template change, so this works both on a policy read from the card
  // and on fresh defaults. Nodes are applied in order, so the last of two equal types wins; values
  // are narrowed to the field, so 260 for an 8-bit field is kept as 4.
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    const uint32_t v = attrGetUlong(n);
    switch (n->type) {
      case KVCKA_PIN_MIN_AGE: p->minAge = static_cast<uint16_t>(v); break;
      case KVCKA_PIN_MAX_AGE: p->maxAge = static_cast<uint16_t>(v); break;
      case KVCKA_PIN_WARN_PERIOD: p->warnPeriod = static_cast<uint16_t>(v); break;
      case KVCKA_PIN_MIN_LEN: p->minLength = static_cast<uint8_t>(v); break;
      case KVCKA_PIN_HISTORY_SIZE: p->historySize = static_cast<uint8_t>(v); break;
      case KVCKA_PIN_MAX_REPEATED: p->maxRepeated = static_cast<uint8_t>(v); break;
      case KVCKA_PIN_NUMBERS: p->numbers = static_cast<uint8_t>(v); break;
      case KVCKA_PIN_SPECIAL: p->special = static_cast<uint8_t>(v); break;
      case KVCKA_PIN_UPPER_CASE: p->upperCase = static_cast<uint8_t>(v); break;
      case KVCKA_PIN_LOWER_CASE: p->lowerCase = static_cast<uint8_t>(v); break;
      // Bit 0 of the flags holds this setting and the other bits are kept: flags 2 with a nonzero
      // value become 3.
      case KVCKA_PIN_MIX_CHARS: p->flags = static_cast<uint8_t>(v ? p->flags | 1 : p->flags & ~1); break;
      // Bit 1 stands for level 2; any other level clears it and is read back as 3 by
      // format5ReadPQAttr.
      case KVCKA_PIN_MIX_LEVEL: p->flags = static_cast<uint8_t>(v == 2 ? p->flags | 2 : p->flags & ~2); break;
      default: break;
    }
  }
}

void format5BuildPinPolicy(const AttrTemplate* tmpl, uint8_t out[30]) {
  Format5PinPolicy p{};
  // The defaults are a minimum length of 4 and 0 elsewhere. The length of 14 selects the long
  // layout, without which the last five fields would not be serialized.
  p.minLength = 4;
  p.length = 14;
  format5ApplyPinPolicy(tmpl, &p);
  // Only the first 14 of the 30 bytes are filled by the serializer, so the rest must be cleared
  // here.
  std::memset(out, 0, 30);
  format5SerializePinPolicy(&p, out);
}

int32_t format5ReadPinPolicy(TokenContext* context, Format5PinPolicy* policy) {
  // Clearing first means that every failure before the parse leaves a policy of zeros, which
  // format5ReadPQAttr relies on.
  std::memset(policy, 0, sizeof *policy);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, format5Path(F5P_PIN_POLICY), &info);
  if (rc != RC_OK) return rc;
  // A file too short for the basic layout is an error, so it is not mistaken for a policy of
  // zeros.
  if (info.size < 9) return CKR_DEVICE_ERROR;
  uint8_t bytes[14];
  const int32_t n = info.size >= 14 ? 14 : 9;
  rc = readBytes(context, F5P_PIN_POLICY, 0, bytes, n);
  if (rc != RC_OK) return rc;
  format5ParsePinPolicy(bytes, n, policy);
  return CKR_OK;
}

int32_t format5WritePinPolicy(TokenContext* context, const Format5PinPolicy* policy) {
  uint8_t bytes[14];
  format5SerializePinPolicy(policy, bytes);
  // The size written follows the layout recorded at parsing, so a policy read from a 9-byte file
  // goes back as 9 bytes and does not run past its end.
  return cardfs_write(context, format5Path(F5P_PIN_POLICY), 0, bytes, policy->length >= 14 ? 14 : 9);
}

int32_t format5PinPolicyOwner(TokenContext* context, uint8_t* condition) {
  *condition = AC_NEVER;
  CardFileInfo info{};
  const int32_t rc = cardfs_getInfo(context, format5Path(F5P_PIN_POLICY), &info);
  // Without a policy file there is no one to own it: the condition stays AC_NEVER and the call
  // still succeeds.
  if (rc == RC_NOT_FOUND) return CKR_OK;
  if (rc != RC_OK) return rc;
  *condition = acGet(info.ac, AC_KIND_WRITE);
  return CKR_OK;
}

int32_t format5ReadPQAttr(TokenContext* context, AttrNode* node) {
  TokenCall call("format5ReadPQAttr", kFeatures);
  logNumberHex(call.log, "a", node->type);
  call.execute();
  Format5PinPolicy p{};
  const uint32_t type = node->type;
  // The range test relies on the policy attribute constants being contiguous. It keeps attributes
  // with fixed answers, KVCKA_PIN_PROXY among them, from causing a card read.
  const bool field = type >= KVCKA_PIN_MIN_LEN && type <= KVCKA_PIN_MIX_LEVEL && type != KVCKA_PIN_PROXY;
  if (field) (void)format5ReadPinPolicy(context, &p);  // a failed read leaves the fields 0
  uint8_t owner = AC_NEVER;
  // The owner is looked up only for the two attributes that need it; unlike a failed policy read,
  // a failure here ends the call.
  if (type == CKA_MODIFIABLE || type == KVCKA_OWNER) {
    const int32_t rc = format5PinPolicyOwner(context, &owner);
    if (rc != CKR_OK) return call.leave(rc);
  }
  switch (type) {
    case CKA_CLASS: attrSetUlong(node, CKO_HW_FEATURE); break;
    case CKA_PRIVATE: case KVCKA_PIN_PROXY: attrSetUlong(node, 0); break;
    // Modifiable when format5WritePQ can write it: owned by the user or the administrator.
    case CKA_MODIFIABLE: attrSetUlong(node, owner == AC_USER || owner == AC_ADMIN ? 1 : 0); break;
    case CKA_HW_FEATURE_TYPE: attrSetUlong(node, KVCKH_PIN_POLICY); break;
    case KVCKA_PIN_POLICY_TYPE: attrSetUlong(node, 1); break;
    case KVCKA_PIN_MIN_AGE: attrSetUlong(node, p.minAge); break;
    case KVCKA_PIN_MAX_AGE: attrSetUlong(node, p.maxAge); break;
    case KVCKA_PIN_WARN_PERIOD: attrSetUlong(node, p.warnPeriod); break;
    case KVCKA_PIN_MIN_LEN: attrSetUlong(node, p.minLength); break;
    case KVCKA_PIN_HISTORY_SIZE: attrSetUlong(node, p.historySize); break;
    case KVCKA_PIN_MIX_CHARS: attrSetUlong(node, p.flags & 1); break;
    case KVCKA_PIN_MIX_LEVEL: attrSetUlong(node, (p.flags & 2) != 0 ? 2 : 3); break;
    case KVCKA_PIN_MAX_REPEATED: attrSetUlong(node, p.maxRepeated); break;
    case KVCKA_PIN_NUMBERS: attrSetUlong(node, p.numbers); break;
    case KVCKA_PIN_SPECIAL: attrSetUlong(node, p.special); break;
    case KVCKA_PIN_UPPER_CASE: attrSetUlong(node, p.upperCase); break;
    case KVCKA_PIN_LOWER_CASE: attrSetUlong(node, p.lowerCase); break;
    case KVCKA_PIN_MAX_LEN: {
      int32_t v = propGetIntOrZero("pqMaxLen");
      // The maximum length comes from the pqMaxLen property, not from the card, and CC mode caps
      // it: 20 becomes 16, while 12 stays.
      if (format5IsCcMode(context) && v > 16) v = 16;
      attrSetUlong(node, static_cast<uint32_t>(v));
      break;
    }
    case KVCKA_OWNER: attrSetUlong(node, owner == AC_USER ? 1 : 0); break;
    // The error is put on the node and the call still returns CKR_OK, so one unknown attribute
    // does not stop the others in the same template.
    default: attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID); break;
  }
  return call.leave(CKR_OK);
}

int32_t format5WritePQ(TokenContext* context, const AttrTemplate* tmpl) {
  TokenCall call("format5WritePQ", kFeatures);
  call.execute();
  uint8_t owner = AC_NEVER;
  int32_t rc = format5PinPolicyOwner(context, &owner);
  if (rc != CKR_OK) return call.leave(rc);
  Format5PinPolicy p{};
  // The current policy is read before the template is applied, so fields the caller does not name
  // keep their values on the card.
  rc = format5ReadPinPolicy(context, &p);
  if (rc != CKR_OK) return call.leave(rc);
  format5ApplyPinPolicy(tmpl, &p);
  // The login asked for must match the one the file's write condition names. An owner other than
  // user or administrator cannot be satisfied, so the write is refused.
  if (owner == AC_USER) rc = format5EnsureUserLogin(context);
  else if (owner == AC_ADMIN) rc = format5EnsureSoLogin(context);
  else rc = CKR_DEVICE_ERROR;
  if (rc != CKR_OK) return call.leave(rc);
  return call.leave(format5WritePinPolicy(context, &p));
}

// ---- default key containers ----

int32_t getKeyContainer(TokenContext* context, uint16_t id, uint8_t* buffer, int32_t* length) {
  TokenCall call("getKeyContainer", kFeatures);
  logNumberHex(call.log, "handle", id);
  call.execute();
  *length = 0;
  // Id 0 marks an empty slot. It gives length 0 with CKR_OK, which callers turn into an empty
  // value and not an error.
  if (id == 0) return call.leave(CKR_OK);
  // Only an RSA private key of the directory has a container; a dead or other id names none.
  uint16_t* ids = nullptr;
  int32_t count = 0;
  int32_t rc = listRsaKeys(context, &ids, &count);
  if (rc != RC_OK) return call.leave(rc);
  bool found = false;
  for (int32_t i = 0; i < count && !found; ++i) found = ids[i] == id;
  toolFree(ids);
  // An id that is no longer in the directory is treated like an empty slot, so a stale default
  // does not make the read fail.
  if (!found) return call.leave(CKR_OK);
  rc = containerName(context, id, buffer, length);
  if (rc == CKR_OK) logHexBuffer(call.log, "kcName", buffer, *length);
  return call.leave(rc);
}

int32_t storeDefaultKeyContainer(TokenContext* context, int32_t offset, AttrNode* node) {
  TokenCall call("storeDefaultKeyContainer", kFeatures);
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  call.execute();
  uint8_t idBytes[2];
  int32_t rc = readBytes(context, F5P_DEFAULT_KEYS, offset, idBytes, 2);
  if (rc != RC_OK) return call.leave(rc);
  uint8_t name[256];
  int32_t length = 0;
  // Each slot is an object id of two bytes, high byte first: 30 05 names key 0x3005. The slots lie
  // at offsets 0, 2 and 4.
  rc = getKeyContainer(context, static_cast<uint16_t>(idBytes[0] << 8 | idBytes[1]), name, &length);
  if (rc != CKR_OK) return call.leave(rc);
  attrSetBytes(node, name, length);
  return call.leave(CKR_OK);
}

int32_t writeDefaultKeyContainer(TokenContext* context, int32_t offset, const uint8_t* name, int32_t length) {
  TokenCall call("format5WriteCapi", kFeatures);
  logNumber(call.log, "offset", static_cast<uint32_t>(offset));
  call.execute();
  // Zero means no key, and it is what gets written when the name is empty or matches nothing, so
  // both cases clear the slot.
  uint16_t chosen = 0;
  if (name != nullptr && length > 0) {
    uint16_t* ids = nullptr;
    int32_t count = 0;
    int32_t rc = listRsaKeys(context, &ids, &count);
    if (rc != RC_OK) return call.leave(rc);
    // The search stops at the first match in directory order; chosen doubles as the stop flag,
    // since a listed RSA key never has id 0.
    for (int32_t i = 0; i < count && chosen == 0; ++i) {
      uint8_t other[256];
      int32_t otherLength = 0;
      // A key whose name cannot be read is skipped so that it does not block the others. Comparing
      // lengths here also keeps the byte loop below inside both names.
      if (containerName(context, ids[i], other, &otherLength) != CKR_OK || otherLength != length) continue;
      bool same = true;
      for (int32_t k = 0; k < length && same; ++k) same = lower(other[k]) == lower(name[k]);
      if (same) chosen = ids[i];
    }
    toolFree(ids);
  }
  const uint8_t bytes[2] = {static_cast<uint8_t>(chosen >> 8), static_cast<uint8_t>(chosen)};
  return call.leave(cardfs_write(context, format5Path(F5P_DEFAULT_KEYS), offset, bytes, 2));
}

int32_t format5ClearDefaultKeyContainer(TokenContext* context, uint16_t id) {
  uint8_t slots[6];
  int32_t rc = readBytes(context, F5P_DEFAULT_KEYS, 0, slots, 6);
  // Without the file no default can point to the key, so there is nothing to clear.
  if (rc == RC_NOT_FOUND) return CKR_OK;
  if (rc != RC_OK) return rc;
  bool changed = false;
  for (int i = 0; i < 6; i += 2) {
    // The same id may sit in more than one slot, so all three are checked. The id != 0 test keeps
    // empty slots from counting as matches.
    if ((slots[i] << 8 | slots[i + 1]) == id && id != 0) {
      slots[i] = slots[i + 1] = 0;
      changed = true;
    }
  }
  // All slots go back in one write, and only when one has changed; otherwise the card is not
  // written.
  return changed ? cardfs_write(context, format5Path(F5P_DEFAULT_KEYS), 0, slots, 6) : CKR_OK;
}

int32_t format5ReadCapiAttr(TokenContext* context, AttrNode* node) {
  TokenCall call("format5ReadCapiAttr", kFeatures);
  logNumberHex(call.log, "a", node->type);
  call.execute();
  int32_t rc = CKR_OK;
  switch (node->type) {
    case CKA_CLASS: attrSetUlong(node, CKO_HW_FEATURE); break;
    case CKA_PRIVATE: attrSetUlong(node, 0); break;
    case CKA_MODIFIABLE: attrSetUlong(node, 1); break;
    case CKA_HW_FEATURE_TYPE: attrSetUlong(node, KVCKH_DEFAULT_CONTAINERS); break;
    case KVCKA_CAPI_DEFAULT_KC: rc = storeDefaultKeyContainer(context, 0, node); break;
    case KVCKA_CAPI_ENROLL_KC: rc = storeDefaultKeyContainer(context, 2, node); break;
    case KVCKA_CAPI_AUX_KC: rc = storeDefaultKeyContainer(context, 4, node); break;
    // This format keeps no slot for the CNG default, so its value is always empty.
    case KVCKA_CNG_DEFAULT_KC: attrSetBytes(node, nullptr, 0); break;
    default: attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID); break;
  }
  return call.leave(rc);
}

int32_t format5WriteCapi(TokenContext* context, const AttrTemplate* tmpl) {
  TokenCall call("format5WriteCapi", kFeatures);
  call.execute();
  // A failed login leaves rc set, so the loop below does not run and nothing is written.
  int32_t rc = format5EnsureUserLogin(context);
  // Each attribute is written on its own. When a later one fails or has an unknown type, the slots
  // written before it keep their new values.
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr && rc == CKR_OK; n = tmplNext(tmpl, n)) {
    // A node without text gives a null name and length 0, which clears the slot in
    // writeDefaultKeyContainer.
    const uint8_t* name = hasText(n) ? static_cast<const uint8_t*>(n->value) : nullptr;
    const int32_t length = hasText(n) ? n->length : 0;
    switch (n->type) {
      case KVCKA_CAPI_DEFAULT_KC: rc = writeDefaultKeyContainer(context, 0, name, length); break;
      case KVCKA_CAPI_ENROLL_KC: rc = writeDefaultKeyContainer(context, 2, name, length); break;
      case KVCKA_CAPI_AUX_KC: rc = writeDefaultKeyContainer(context, 4, name, length); break;
      default: rc = CKR_ATTRIBUTE_TYPE_INVALID; break;
    }
  }
  return call.leave(rc);
}

// ---- second authentication and flags ----

int32_t format5Get2ndAuthMode(TokenContext* context) {
  uint8_t mode = 0;
  if (readBytes(context, F5P_SECOND_AUTH, 0, &mode, 1) != RC_OK) return 0;
  // Only 1 to 4 are valid modes; another value, like a file that cannot be read, counts as mode 0.
  return mode >= 1 && mode <= 4 ? mode : 0;
}

bool format5Is2ndAuthMode(TokenContext* context) {
  const int32_t mode = format5Get2ndAuthMode(context);
  // Mode 4 is a valid mode for format5Get2ndAuthMode but does not count as second authentication
  // here.
  return mode >= 1 && mode <= 3;
}

uint32_t format5GetTokenFlag(TokenContext* context, uint32_t flag, uint32_t* value) {
  TokenCall call("format5GetTokenFlag", kToken);
  logNumberHex(call.log, "flag", flag);
  call.execute();
  if (context == nullptr || value == nullptr) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  int32_t answer = -1;  // -1: leave the value as passed
  int32_t rc = CKR_OK;
  // The existence checks return 1, 0 or a negative failure; this helper sends the failure to rc
  // and the rest to answer, so a failed check leaves the caller's value alone.
  auto exists = [&](int32_t e) {
    if (e < 0) rc = e;
    else answer = e;
  };
  // One flag is asked for per call; a combination of bits matches no case and is handled like an
  // unknown flag.
  switch (flag) {
    case kRng: answer = 1; break;
    case kLoginRequired: exists(format5AnyPinExists(context)); break;
    case kUserPinInitialized: exists(format5UserPinExists(context)); break;
    case kTokenInitialized: exists(fileExists(context, F5P_ROOT)); break;
    case kUserPinCountLow:
      // The maximum must be above 0, so a PIN without a retry counter is not reported as low. Two
      // tries left, one or none all count as low.
      answer = format5GetRetry(context, 0, 1) > 0 && format5GetRetry(context, 0, 0) <= 2;
      break;
    case kUserPinFinalTry: answer = format5GetRetry(context, 0, 0) == 1; break;
    case kUserPinLocked: answer = format5GetRetry(context, 0, 1) > 0 && format5GetRetry(context, 0, 0) == 0; break;
    case kUserPinToBeChanged: {
      uint8_t b = 0;
      const int32_t r = readBytes(context, F5P_MUST_CHANGE, 0, &b, 1);
      if (r == RC_OK) answer = b != 0;
      else if (r == RC_NOT_FOUND) answer = 0;
      else rc = r;
      break;
    }
    // The same limit as for the user PIN, written differently: fewer than 3 tries left means at
    // most 2.
    case kSoPinCountLow: answer = format5GetRetry(context, 1, 1) > 0 && format5GetRetry(context, 1, 0) < 3; break;
    case kSoPinFinalTry: answer = format5GetRetry(context, 1, 0) == 1; break;
    case kSoPinLocked: answer = format5GetRetry(context, 1, 1) > 0 && format5GetRetry(context, 1, 0) == 0; break;
    default: break;
  }
  // An unknown flag arrives here with answer -1, so the call returns CKR_OK and *value keeps what
  // the caller put in; callers should set it beforehand.
  if (rc == CKR_OK && answer >= 0) *value = static_cast<uint32_t>(answer);
  return static_cast<uint32_t>(call.leave(rc));
}
