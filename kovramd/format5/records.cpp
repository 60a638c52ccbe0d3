// Object records on the card: creating, reading, rewriting, deleting and collecting the record files of
// the object directory. The byte level is record_codec; this file adds the card (through cardfs), the
// access conditions and the logins.
//
// Every change is ordered so that a card pulled between two commands leaves a file that reads as the old
// record, the new one, or (while a guard stands) as a record that does not expand and is collected.
#include <cstring>

#include "format5/format5.h"
#include "format5/record_codec.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_context.h"
#include "token/token_log.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace {
// Turns attribute templates into record files and back, with the object's id alone deciding its
// kind and so its layout. On the way in, ValuesView flattens the template and the codec builds the
// whole record in memory before createRecordFile or runPlan changes the card. On the way out,
// readExpanded brings the file to the current layout and the codec picks one attribute, while
// private, modifiable and destroyable are answered from access conditions. The collector walks the
// object directory, hands each id to the routine for its kind and adds up the bytes. Nothing is
// kept here between calls: logins and caches are reached through the TokenContext.
constexpr const char* kModule = "Format5Regular";

// The template as the codec sees it, in lookup order (newest node first, as tFind finds).
struct ValuesView {
  // Owned array; `view` is only a window on it. The entries point at the template's own value
  // bytes, so the template must outlive this object and must not have its values replaced
  // meanwhile.
  Format5Value* items = nullptr;
  Format5Values view{nullptr, 0};
  ValuesView() = default;
  ValuesView(const ValuesView&) = delete;
  ValuesView& operator=(const ValuesView&) = delete;
  ~ValuesView() { toolFree(items); }
  int32_t build(const AttrTemplate* tmpl) {
    const int32_t count = tmpl == nullptr ? 0 : tmplCount(tmpl);
    if (count == 0) return CKR_OK;
    items = static_cast<Format5Value*>(toolAlloc(static_cast<int32_t>(sizeof(Format5Value)) * count));
    if (items == nullptr) return CKR_HOST_MEMORY;
    int32_t n = 0;
    // The bound on n protects the allocation if the walk yields more nodes than were counted, and
    // n rather than count becomes the length of the view, so a shorter walk exposes no unfilled
    // entry.
    for (AttrNode* node = tmplFirst(tmpl); node != nullptr && n < count; node = tmplNext(tmpl, node)) {
      // An attribute that is present but empty still gets an entry, as null with length 0, so the
      // codec can tell it from one the template does not name.
      const bool has = node->value != nullptr && node->length > 0;
      items[n++] = {node->type, has ? static_cast<const uint8_t*>(node->value) : nullptr, has ? node->length : 0};
    }
    view = {items, n};
    return CKR_OK;
  }
};

// A block of the wiping allocator that frees itself.
struct Block {
  // Null or a block from toolAlloc. Code that swaps the pointer, as format5ExpandRecord does
  // through &data, must free the old block and leave one that toolFree accepts.
  uint8_t* data = nullptr;
  int32_t length = 0;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { toolFree(data); }
};

uint8_t efType(TokenContext* context) {
  return context->appletOps != nullptr ? context->appletOps->efType : 2;
}

// Needs no card command, which lets format5ReadAttr answer fixed attributes before it touches the
// card.
int32_t kindOf(uint16_t id) { return format5KindOfId(id); }

// The whole record file and its information.
int32_t readRecordFile(TokenContext* context, uint16_t id, CardFileInfo* info, Block* out) {
  CardPath path{};
  format5RecordPath(&path, id);
  int32_t rc = cardfs_getInfo(context, &path, info);
  if (rc != RC_OK) return rc;
  // An empty file is a success that leaves `out` null with length 0, so callers must accept a null
  // record.
  if (info->size == 0) return RC_OK;
  out->data = static_cast<uint8_t*>(toolAlloc(info->size));
  if (out->data == nullptr) return CKR_HOST_MEMORY;
  out->length = info->size;
  return cardfs_read(context, &path, 0, out->data, info->size);
}

// Read and expand: the record as the current layout has it.
int32_t readExpanded(TokenContext* context, uint16_t id, CardFileInfo* info, Block* out, int32_t* fileLength) {
  int32_t rc = readRecordFile(context, id, info, out);
  if (rc != RC_OK) return rc;
  // Taken before the expansion, which overwrites out->length with the length of the current
  // layout.
  if (fileLength) *fileLength = out->length;
  return format5ExpandRecord(kindOf(id), &out->data, &out->length);
}

// The answer of the codec into a query node.
void answerNode(AttrNode* node, const Format5Answer& a) {
  switch (a.kind) {
    case FORMAT5_ANSWER_ULONG:
    case FORMAT5_ANSWER_BOOL: attrSetUlong(node, a.ulong); return;
    case FORMAT5_ANSWER_MECHANISMS: {
      // Stored u32 little-endian; the host's numbers are 4-byte values in host order.
      uint8_t* host = a.length > 0 ? static_cast<uint8_t*>(toolAlloc(a.length)) : nullptr;
      if (a.length > 0 && host == nullptr) {
        attrSetError(node, CKR_HOST_MEMORY);
        return;
      }
      for (int32_t i = 0; i + 4 <= a.length; i += 4) {
        // Assembled by shifts so that the result does not depend on the host's byte order: the
        // bytes 01 10 00 00 become 0x1001.
        const uint32_t m = static_cast<uint32_t>(a.bytes[i]) | static_cast<uint32_t>(a.bytes[i + 1]) << 8 |
                           static_cast<uint32_t>(a.bytes[i + 2]) << 16 | static_cast<uint32_t>(a.bytes[i + 3]) << 24;
        std::memcpy(host + i, &m, 4);
      }
      attrSetBytes(node, host, a.length);
      toolFree(host);
      return;
    }
    default: attrSetBytes(node, a.bytes, a.length); return;
  }
}

// Runs a plan over the file: writes through cardfs, resizes in place. A refused in-place shrink keeps
// the longer file (its tail is trailing bytes); a refused growth re-creates the file at the new size and
// writes the whole record, guarded as a rewrite of zeros would be.
int32_t runPlan(TokenContext* context, const CardPath* path, int32_t kind, const Format5Step* steps, int32_t count,
                const uint8_t* next, int32_t nextLength) {
  // The steps run strictly in the planner's order and stop at the first failure; that order is
  // what keeps an interrupted rewrite readable or guarded, so it must not be changed here.
  for (int32_t i = 0; i < count; ++i) {
    const Format5Step& s = steps[i];
    int32_t rc;
    if (s.op == FORMAT5_STEP_WRITE) {
      rc = cardfs_write(context, path, s.offset, s.data, s.length);
    } else {
      CardFileInfo info{};
      // Asked anew for each resize because earlier steps may have changed the size. With a file of
      // 120 bytes, a step to 100 is a shrink whose refusal is accepted, while a step to 200 falls
      // through to the re-creation.
      rc = cardfs_getInfo(context, path, &info);
      if (rc != RC_OK) return rc;
      const bool shrink = s.length < info.size;
      rc = cardfs_resizeEx(context, path, s.length, CARDFS_IN_PLACE);
      if (rc == RC_NOT_SUPPORTED && shrink) {
        rc = RC_OK;
      } else if (rc == RC_NOT_SUPPORTED) {
        rc = cardfs_resize(context, path, s.length);
        if (rc != RC_OK) return rc;
        Block zeros;
        zeros.data = static_cast<uint8_t*>(toolAlloc(s.length > 0 ? s.length : 1));
        if (zeros.data == nullptr) return CKR_HOST_MEMORY;
        std::memset(zeros.data, 0, static_cast<size_t>(s.length));
        Format5Step again[FORMAT5_PLAN_MAX];
        // The remaining steps were planned against bytes that the re-creation gave up, so they are
        // dropped and a fresh plan is made from zeros of the new length to the complete record.
        const int32_t n = format5PlanRewrite(kind, zeros.data, s.length, next, nextLength, again);
        if (n < 0) return CKR_DEVICE_ERROR;
        return runPlan(context, path, kind, again, n, next, nextLength);
      }
    }
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// Creates the record file. Up to 300 bytes: one CREATE FILE with its data. Longer: the guarded first 300
// bytes, an in-place resize, the rest, then the guard's bytes; a card that cannot resize in place gets
// the file through cardfs_create's steps instead. `ac` are the wanted conditions; a file that may not be
// written once created is made writable and administrable first and closed last.
int32_t createRecordFile(TokenContext* context, const CardPath* path, int32_t kind, const uint8_t* record,
                         int32_t size, const uint8_t ac[10]) {
  const uint8_t type = efType(context);
  // A record of exactly 300 bytes still takes this path, 301 takes the guarded one. As the data
  // travels with the creation, the final conditions can be set at once, even those that forbid
  // writing.
  if (size <= FORMAT5_CREATE_MAX) return cardfs_createFile(context, path, type, size, ac, nullptr, record);
  uint8_t first[10];
  std::memcpy(first, ac, 10);
  // Only the long path needs this: it writes twice after the creation, and cardfs_setAC must still
  // be allowed afterwards. The loosened conditions live in `first`, so `ac` keeps the wanted ones
  // for the last step.
  const bool closeLast = acGet(ac, AC_KIND_WRITE) == AC_NEVER;
  if (closeLast) {
    acSet(first, AC_KIND_ADMIN, AC_ANYONE);
    acSet(first, AC_KIND_WRITE, AC_ANYONE);
  }
  const int32_t g = format5GuardOffset(kind);
  uint8_t head[FORMAT5_CREATE_MAX];
  std::memcpy(head, record, sizeof head);
  // The guard replaces bytes in the copy only; `record` keeps the real ones, which the last write
  // puts back at the same offset.
  std::memcpy(head + g, kFormat5Guard, sizeof kFormat5Guard);
  int32_t rc = cardfs_createFile(context, path, type, FORMAT5_CREATE_MAX, first, nullptr, head);
  // The stack copy holds record bytes, so it is wiped right after its single use, before the
  // result is looked at, in a way the compiler may not drop.
  explicit_bzero(head, sizeof head);
  if (rc != RC_OK) return rc;
  rc = cardfs_resizeEx(context, path, size, CARDFS_IN_PLACE);
  if (rc == RC_NOT_SUPPORTED) {
    // The short guarded file has to go first because the new one takes the same path. The second
    // creation carries the whole record and the final conditions, so neither the guard nor the
    // late closing is needed.
    rc = cardfs_remove(context, path);
    if (rc != RC_OK) return rc;
    return cardfs_createFile(context, path, type, size, ac, nullptr, record);
  }
  // For a record of 420 bytes this writes the last 120 at offset 300. It must come before the
  // guard is lifted, or an interruption could leave a record that expands with an unwritten tail.
  if (rc == RC_OK) rc = cardfs_write(context, path, FORMAT5_CREATE_MAX, record + FORMAT5_CREATE_MAX,
                                     size - FORMAT5_CREATE_MAX);
  if (rc == RC_OK) rc = cardfs_write(context, path, g, record + g, 3);
  // Closing any earlier would make the card refuse the two writes above.
  if (rc == RC_OK && closeLast) rc = cardfs_setAC(context, path, ac);
  // The result of the removal is dropped so that the caller sees the failure that caused it. If
  // the removal fails too while the guard stands, the collector finds the file.
  if (rc != RC_OK) (void)cardfs_remove(context, path);
  return rc;
}
}  // namespace

uint8_t format5OwnerAccess(int32_t kind, uint8_t value) {
  // Widens deletion of these two kinds from the user to the user or the administrator;
  // format5DelRegular then accepts either login. Other kinds keep AC_USER, and AC_ANYONE passes
  // through unchanged.
  if (value == AC_USER && (kind == F5K_CERTIFICATE || kind == F5K_RSA_PRIVATE)) return AC_EITHER;
  return value;
}

void format5SetPrivateAccess(int32_t isPrivate, uint8_t ac[10]) {
  // Without a PIN the read condition is AC_ANYONE for private and public objects alike, so the
  // administration condition carries the difference. A side effect to keep in mind:
  // format5WriteRegular refuses to close a record marked private this way, since closing needs
  // that right.
  acSet(ac, AC_KIND_ADMIN, isPrivate ? AC_NEVER : AC_ANYONE);
}

bool format5IsPrivateAccess(const uint8_t ac[10]) { return acGet(ac, AC_KIND_ADMIN) != AC_ANYONE; }

int32_t format5ExpandRecord(int32_t kind, uint8_t** buffer, int32_t* length) {
  const Format5LayoutItem* layout = format5KindLayout(kind);
  if (layout == nullptr || buffer == nullptr || length == nullptr) return CKR_DEVICE_ERROR;
  int32_t expanded = 0;
  const int32_t rc = format5ExpandedSize(layout, *buffer, *length, &expanded);
  if (rc != FORMAT5_OK) return rc;
  // Equal sizes mean the record already has the current layout, so the caller's buffer stays as it
  // is. On every error path too, the buffer and the length are left untouched and still belong to
  // the caller.
  if (expanded == *length) return CKR_OK;
  auto* grown = static_cast<uint8_t*>(toolAlloc(expanded));
  if (grown == nullptr) return CKR_HOST_MEMORY;
  // The old block is the source of the expansion, so it may be freed only after this call.
  format5ExpandInto(layout, *buffer, *length, grown);
  toolFree(*buffer);
  *buffer = grown;
  *length = expanded;
  return CKR_OK;
}

int32_t format5CreateRegularFile(TokenContext* context, uint16_t id, const AttrTemplate* tmpl) {
  TokenCall call("format5CreateRegularFile", kModule);
  logNumberHex(call.log, "fileId", id);
  call.execute();
  // A missing class or key type becomes -1, not 0, because 0 is a real value for both in PKCS#11:
  // a data object and an RSA key.
  const int32_t clazz = static_cast<int32_t>(tmplGetUlong(tmpl, CKA_CLASS, 0xFFFFFFFFU));
  const int32_t keyType = static_cast<int32_t>(tmplGetUlong(tmpl, CKA_KEY_TYPE, 0xFFFFFFFFU));
  const int32_t kind = format5KindOf(clazz, keyType, 0);
  // The template must agree with the id, because later reads take the layout from the id and would
  // decode a mismatched record by the wrong one.
  if (kind < 0 || kind != kindOf(id)) return call.leave(CKR_TEMPLATE_INCONSISTENT);
  const bool isPrivate = tmplGetUlong(tmpl, CKA_PRIVATE, 0) != 0;
  const bool modifiable = tmplGetUlong(tmpl, CKA_MODIFIABLE, 1) != 0;
  const bool destroyable = tmplGetUlong(tmpl, KVCKA_DESTROYABLE, 1) != 0;
  const int32_t pin = format5AnyPinExists(context);
  if (pin < 0) return call.leave(pin);
  // The user condition needs both a private object and an existing PIN. A private object on a
  // token without a PIN gets AC_ANYONE here, and its privacy is recorded further down through
  // format5SetPrivateAccess.
  const uint8_t g = isPrivate && pin == 1 ? AC_USER : AC_ANYONE;
  uint8_t owner = format5OwnerAccess(kind, g);
  if (!destroyable) {
    bool keep = false;
    // On a token that is not in the secure format, a certificate's record keeps its normal delete
    // condition, because format5ReadAttr answers KVCKA_DESTROYABLE for it from the object
    // directory instead. In other cases the record itself gets AC_NEVER.
    if (kind == F5K_CERTIFICATE) keep = !format5IsSecureFormat(context);
    if (!keep) owner = AC_NEVER;
  }
  logNumberHex(call.log, "delOwner", owner);

  ValuesView values;
  int32_t rc = values.build(tmpl);
  if (rc != CKR_OK) return call.leave(rc);
  int32_t size = 0;
  rc = format5RecordSize(kind, nullptr, 0, &values.view, &size);
  if (rc != FORMAT5_OK) return call.leave(rc);
  Block record;
  record.data = static_cast<uint8_t*>(toolAlloc(size > 0 ? size : 1));
  if (record.data == nullptr) return call.leave(CKR_HOST_MEMORY);
  // Sizing and encoding finish before the first creating command, so a template the codec refuses
  // leaves nothing on the card. The null old record means there are no earlier values to start
  // from.
  rc = format5EncodeRecord(kind, nullptr, 0, &values.view, record.data, &record.length);
  if (rc != FORMAT5_OK) return call.leave(rc);

  uint8_t ac[10];
  acSetNone(ac);
  // Records of RSA and EC private keys stay readable without a login even when the key is private;
  // other kinds follow the use value.
  acSet(ac, AC_KIND_READ, kind == F5K_RSA_PRIVATE || kind == F5K_EC_PRIVATE ? static_cast<uint8_t>(AC_ANYONE) : g);
  if (modifiable) acSet(ac, AC_KIND_WRITE, g);
  acSet(ac, AC_KIND_DELETE, owner);
  acSet(ac, 5, g);
  if (pin == 0) format5SetPrivateAccess(isPrivate, ac);

  CardPath path{};
  format5RecordPath(&path, id);
  return call.leave(createRecordFile(context, &path, kind, record.data, record.length, ac));
}

// A dry run of the encoding in memory, without a token. The RSA import and generation call it
// before they create the key's directory, so that finishKey does not fail on the template after
// the key is already on the card.
int32_t format5CheckRecordTemplate(int32_t kind, const AttrTemplate* tmpl) {
  ValuesView values;
  int32_t rc = values.build(tmpl);
  if (rc != CKR_OK) return rc;
  int32_t size = 0;
  rc = format5RecordSize(kind, nullptr, 0, &values.view, &size);
  if (rc != FORMAT5_OK) return rc;
  Block record;
  record.data = static_cast<uint8_t*>(toolAlloc(size > 0 ? size : 1));
  if (record.data == nullptr) return CKR_HOST_MEMORY;
  rc = format5EncodeRecord(kind, nullptr, 0, &values.view, record.data, &record.length);
  return rc == FORMAT5_OK ? CKR_OK : rc;
}

// To be called once an object's directory is gone: ids are handed out again, and the next object
// must not be answered from what the caches held of the old one. The results are dropped, as the
// caller already has its own outcome to report.
void format5ForgetObjectCache(TokenContext* context, uint16_t id) {
  CardPath df{};
  format5ObjectPath(&df, id);
  (void)cardfs_cacheClearObjInfo(context, &df, 0x31);
  (void)cardfs_cacheClearObjInfo(context, &df, 0x32);
  (void)cardfs_cacheClearRsaInfo(context, &df, 0x31);
  (void)cardfs_cacheClearEccPubKey(context, &df);
  if (context->appletOps != nullptr) (void)cardfs_cacheClearData(context, context->appletOps->freeMemMode);
}

// The answer is the return value and a failure goes to *result, with 0 returned in both the public
// and the failed case, so a caller that must tell them apart has to pass `result`. A missing
// record counts as not private and is no failure.
int32_t format5IsPrivate(TokenContext* context, uint16_t id, int32_t* result) {
  if (result) *result = 0;
  CardPath path{};
  format5RecordPath(&path, id);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &path, &info);
  if (rc == RC_NOT_FOUND) return 0;
  if (rc != RC_OK) {
    if (result) *result = rc;
    return 0;
  }
  const int32_t pin = format5AnyPinExists(context);
  if (pin < 0) {
    if (result) *result = pin;
    return 0;
  }
  // With a PIN the read condition decides. Records of RSA and EC private keys are created readable
  // by anyone, so they give 0 here; format5ReadRsaPrvKeyAttr answers CKA_PRIVATE itself for that
  // reason.
  if (pin == 1) return acGet(info.ac, AC_KIND_READ) != AC_ANYONE ? 1 : 0;
  return format5IsPrivateAccess(info.ac) ? 1 : 0;
}

int32_t format5ReadAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  const int32_t kind = kindOf(id);
  int32_t clazz = -1, keyType = -1, variant = 0;
  format5KindInfo(kind, &clazz, &keyType, &variant);
  const uint32_t type = node->type;
  // The answers from here to the first cardfs_getInfo are fixed by the kind, so they cost no
  // command and succeed even when the record file is absent.
  if (type == CKA_CLASS) {
    attrSetUlong(node, static_cast<uint32_t>(clazz));
    return CKR_OK;
  }
  // Classes 2 and 3 are public and private keys in PKCS#11; for the others this type goes on to
  // the codec.
  if (type == CKA_KEY_TYPE && (clazz == 2 || clazz == 3)) {
    attrSetUlong(node, static_cast<uint32_t>(keyType));
    return CKR_OK;
  }
  if (kind == F5K_RSA_PUBLIC || kind == F5K_RSA_PRIVATE) {
    if (type == KVCKA_IDENTRUS_IDENTITY_KEY || type == KVCKA_IDENTRUS_UTILITY_KEY ||
        type == KVCKA_CERTIFICATE_ARCHIVED) {
      attrSetUlong(node, 0);
      return CKR_OK;
    }
    if (type == KVCKA_CERTIFICATE_FNAME) {
      attrSetBytes(node, nullptr, 0);
      return CKR_OK;
    }
  }
  if (kind == F5K_SECRET2 && type == CKA_VALUE) {
    // A refusal that concerns one attribute goes into its node while the call succeeds. A nonzero
    // return is kept for failures of the reading itself, and callers have to check both.
    attrSetError(node, CKR_ATTRIBUTE_SENSITIVE);
    return CKR_OK;
  }
  if (type == CKA_KEY_GEN_MECHANISM && clazz >= 2 && clazz <= 4) {
    // All ones is the value PKCS#11 defines for information that is unavailable.
    attrSetUlong(node, 0xFFFFFFFFU);
    return CKR_OK;
  }
  if (type == KVCKA_CAPI_KEY_CONTAINER && (clazz == 1 || clazz == 2)) {
    attrSetBytes(node, nullptr, 0);
    return CKR_OK;
  }
  CardPath path{};
  format5RecordPath(&path, id);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &path, &info);
  if (rc != RC_OK) return rc;
  if (type == CKA_PRIVATE) {
    int32_t failure = 0;
    const int32_t p = format5IsPrivate(context, id, &failure);
    if (failure != 0) return failure;
    attrSetUlong(node, static_cast<uint32_t>(p));
    return CKR_OK;
  }
  if (type == CKA_MODIFIABLE) {
    attrSetUlong(node, acGet(info.ac, AC_KIND_WRITE) != AC_NEVER ? 1 : 0);
    return CKR_OK;
  }
  if (type == KVCKA_DESTROYABLE) {
    if (kind == F5K_CERTIFICATE && !format5IsSecureFormat(context)) {
      CardPath df{};
      format5ObjectPath(&df, id);
      CardFileInfo dfInfo{};
      rc = cardfs_getInfo(context, &df, &dfInfo);
      if (rc != RC_OK) return rc;
      attrSetUlong(node, acGet(dfInfo.ac, AC_KIND_DELETE) != AC_NEVER ? 1 : 0);
    } else {
      attrSetUlong(node, acGet(info.ac, AC_KIND_DELETE) != AC_NEVER ? 1 : 0);
    }
    return CKR_OK;
  }
  // A record open to anyone is answered without asking for a login; otherwise the login must come
  // before the read, or the card would refuse it.
  if (acGet(info.ac, AC_KIND_READ) != AC_ANYONE) {
    rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return rc;
  }
  Block record;
  rc = readExpanded(context, id, &info, &record, nullptr);
  if (rc != CKR_OK) return rc;
  Format5Answer answer{};
  rc = format5DecodeAttr(kind, record.data, record.length, type, &answer);
  if (rc == FORMAT5_TYPE_INVALID) {
    void* log = logEnterFunction(kModule, "format5DecodeAttr", LOG_CAT_TOKEN);
    logNumberHex(log, "a->type", type);
    logOutput(log, "Invalid attribute type");
    logLeaveFunction(log, CKR_ATTRIBUTE_TYPE_INVALID);
    attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID);
    return CKR_OK;
  }
  if (rc != FORMAT5_OK) return rc;
  answerNode(node, answer);
  return CKR_OK;
}

int32_t format5WriteRegular(TokenContext* context, uint16_t id, const AttrTemplate* tmpl) {
  TokenCall call("format5WriteRegular", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  const int32_t kind = kindOf(id);
  CardPath path{};
  format5RecordPath(&path, id);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &path, &info);
  if (rc != RC_OK) return call.leave(rc);
  const AttrNode* modifiable = tFind(tmpl, CKA_MODIFIABLE);
  // Only an explicit 0 closes the file. An absent attribute or a 1 leaves the conditions alone, so
  // this call never reopens a closed record.
  const bool closing = modifiable != nullptr && attrGetUlong(modifiable) == 0;
  // Closing a file needs its administration right; without it the content must not land first.
  if (closing && acGet(info.ac, AC_KIND_ADMIN) == AC_NEVER) return call.leave(CKR_ATTRIBUTE_READ_ONLY);
  if (acGet(info.ac, AC_KIND_WRITE) != AC_ANYONE) {
    rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return call.leave(rc);
  }
  Block old;
  int32_t fileLength = 0;
  rc = readRecordFile(context, id, &info, &old);
  if (rc != RC_OK) return call.leave(rc);
  fileLength = old.length;
  Block file;  // the file's bytes as they stand, for the plan
  if (fileLength > 0) {
    file.data = static_cast<uint8_t*>(toolAlloc(fileLength));
    if (file.data == nullptr) return call.leave(CKR_HOST_MEMORY);
    // Two versions are needed: `old` is about to be expanded for the encoder, while the planner
    // must compare with what the card really holds. If 90 bytes expand to 96, the plan has to
    // start from 90, or it would take six bytes for present that were never written.
    std::memcpy(file.data, old.data, static_cast<size_t>(fileLength));
    file.length = fileLength;
  }
  rc = format5ExpandRecord(kind, &old.data, &old.length);
  if (rc != CKR_OK) return call.leave(rc);
  ValuesView values;
  rc = values.build(tmpl);
  if (rc != CKR_OK) return call.leave(rc);
  int32_t size = 0;
  // Where creation passes null, the expanded old record goes in, so the new record is built from
  // it and the template together.
  rc = format5RecordSize(kind, old.data, old.length, &values.view, &size);
  if (rc != FORMAT5_OK) return call.leave(rc);
  Block next;
  next.data = static_cast<uint8_t*>(toolAlloc(size > 0 ? size : 1));
  if (next.data == nullptr) return call.leave(CKR_HOST_MEMORY);
  rc = format5EncodeRecord(kind, old.data, old.length, &values.view, next.data, &next.length);
  if (rc != FORMAT5_OK) return call.leave(rc);
  Format5Step steps[FORMAT5_PLAN_MAX];
  const int32_t count = format5PlanRewrite(kind, file.data, file.length, next.data, next.length, steps);
  if (count < 0) return call.leave(CKR_DEVICE_ERROR);
  rc = runPlan(context, &path, kind, steps, count, next.data, next.length);
  if (rc != RC_OK) return call.leave(rc);
  if (closing) {
    // The information is read again because the plan may have resized or re-created the file. The
    // closing comes last, since the plan's writes would be refused after it.
    rc = cardfs_getInfo(context, &path, &info);
    if (rc != RC_OK) return call.leave(rc);
    acSet(info.ac, AC_KIND_WRITE, AC_NEVER);
    rc = cardfs_setAC(context, &path, info.ac);
  }
  return call.leave(rc);
}

int32_t format5DelRegular(TokenContext* context, uint16_t id) {
  TokenCall call("format5DelRegular", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  CardPath path{};
  format5RecordPath(&path, id);
  CardFileInfo info{};
  int32_t rc = cardfs_getInfo(context, &path, &info);
  if (rc != RC_OK) return call.leave(rc);
  const uint8_t del = acGet(info.ac, AC_KIND_DELETE);
  // With AC_EITHER the administrator's login is preferred when its secret is held, else the user's
  // is tried. If no matching secret is held, or anyone may delete, no login is made and the card
  // decides on the removal.
  if ((del == AC_ADMIN || del == AC_EITHER) && context->adminSecret != nullptr) {
    rc = format5EnsureSoLogin(context);
  } else if ((del == AC_USER || del == AC_EITHER) && context->userSecret != nullptr) {
    rc = format5EnsureUserLogin(context);
  }
  if (rc != CKR_OK) return call.leave(rc);
  // Removes the record file only. Callers whose objects have more parts, such as deleteBody for
  // RSA keys, remove those afterwards.
  return call.leave(cardfs_remove(context, &path));
}

// Reports the size of the file on the card, not of the expanded record, so a tail kept after a
// refused shrink is counted.
int32_t format5GetSize_Regular(TokenContext* context, uint16_t id, int32_t* size) {
  TokenCall call("format5GetSize_Regular", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  if (size == nullptr) return call.leave(RC_BAD_ARGUMENT);
  *size = 0;
  CardPath path{};
  format5RecordPath(&path, id);
  CardFileInfo info{};
  const int32_t rc = cardfs_getInfo(context, &path, &info);
  if (rc != RC_OK) return call.leave(rc);
  *size = info.size;
  logNumber(call.log, "*size", static_cast<uint32_t>(*size));
  return call.leave(CKR_OK);
}

int32_t format5RecordLength(TokenContext* context, uint16_t id) {
  CardPath path{};
  format5RecordPath(&path, id);
  CardFileInfo info{};
  // Any failure reads as 0, so 0 does not prove that the file is empty or absent.
  return cardfs_getInfo(context, &path, &info) == RC_OK ? info.size : 0;
}

int32_t format5RecordValid(TokenContext* context, uint16_t id) {
  CardFileInfo info{};
  Block record;
  const int32_t rc = readRecordFile(context, id, &info, &record);
  // Here 1 means a valid record and 0 garbage, so a card error that happens to be 1 is turned into
  // RC_GENERAL, lest the collector take it for a valid record.
  if (rc != RC_OK) return rc == 1 ? RC_GENERAL : rc;
  if (format5RecordExpands(format5KindLayout(kindOf(id)), record.data, record.length)) return 1;
  CardPath path{};
  format5RecordPath(&path, id);
  void* log = logEnterFunction(kModule, "format5RecordValid", LOG_CAT_TOKEN);
  logString(log, "sc_getPathStr(&path)", path.text);
  logOutput(log, "Grabage detected");
  logLeaveFunction(log, 0);
  return 0;
}

int32_t format5GarbageCollection_Regular(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes) {
  TokenCall call("format5GarbageCollection_Regular", kModule);
  logNumberHex(call.log, "fileId", id);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  const int32_t valid = format5RecordValid(context, id);
  // Only a record read whole that does not expand is garbage; a failed read ends the collection.
  if (valid != 0 && valid != 1) return call.leave(valid);
  if (valid == 0) {
    // Measured before the deletion, since the size is gone with the file. A length of 0 is neither
    // deleted nor counted.
    const int32_t length = format5RecordLength(context, id);
    if (length > 0) {
      // A deletion that fails (a pulled card, a refusal) ends the collection with that failure: the record
      // is still there and nothing was reclaimed.
      const int32_t rc = reclaim ? format5DelRegular(context, id) : CKR_OK;
      if (rc != CKR_OK) return call.leave(rc);
      // Without `reclaim` this is reached with nothing deleted, so a dry run reports the same
      // figure that a reclaiming run would free.
      if (bytes) *bytes = length;
    }
  }
  if (bytes) logNumber(call.log, "*size", static_cast<uint32_t>(*bytes));
  return call.leave(CKR_OK);
}

uint32_t format5GarbageCollection(TokenContext* context, int32_t reclaim, int32_t* bytes) {
  TokenCall call("format5GarbageCollection", kModule);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  int32_t rc = format5EnsureUserLogin(context);
  if (rc != CKR_OK) return static_cast<uint32_t>(call.leave(rc));
  uint16_t* list = nullptr;
  int32_t count = 0;
  rc = cardfs_listDir(context, format5Path(F5P_OBJECTS), &list, &count);
  if (rc != RC_OK) return static_cast<uint32_t>(call.leave(rc));
  int32_t total = 0;
  // The first failure stops the walk, but the list is still freed below, since the loop is left
  // through its condition and not by a return.
  for (int32_t i = 0; i < count && rc == CKR_OK; ++i) {
    const uint16_t id = list[i];
    if (id >= 0x8000) continue;
    int32_t n = 0;
    switch (kindOf(id)) {
      case F5K_CERTIFICATE: rc = format5GarbageCollection_Cert(context, id, reclaim, &n); break;
      case F5K_RSA_PRIVATE: rc = format5GarbageCollection_RsaPrvKey(context, id, reclaim, &n); break;
      case F5K_EC_PRIVATE: rc = format5GarbageCollection_EccPrvKey(context, id, reclaim, &n); break;
      case F5K_SECRET2: rc = format5GarbageCollection_SecKeySensitive(context, id, reclaim, &n); break;
      default: rc = format5GarbageCollection_Regular(context, id, reclaim, &n); break;
    }
    if (rc == CKR_OK) total += n;
  }
  toolFree(list);
  // The companion's directories count on CC tokens only; a card that cannot tell ends the collection.
  bool cc = false;
  if (rc == CKR_OK) rc = kvjReadCcMode(context, &cc);
  if (rc == CKR_OK && cc) {
    int32_t n = 0;
    // Runs after the walk because it looks for directories that no key record names: a broken
    // record removed above may have been the last to name its companion key.
    rc = format5GarbageCollection_CompanionDirs(context, reclaim, &n);
    if (rc == CKR_OK) total += n;
  }
  // The total is handed out on failure as well and then holds what was counted before it, so the
  // return value must be checked first.
  if (bytes) {
    *bytes = total;
    logNumber(call.log, "*size", static_cast<uint32_t>(total));
  }
  return static_cast<uint32_t>(call.leave(rc));
}
