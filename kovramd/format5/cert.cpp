// Certificate objects of the on-card format (kind 1): a DF of the object directory holding the DER value
// (0002) and the record (0001), and the trusted-certificate list (000E) that their trust lives in.
//
// The record commits the object: it is created last and deleted first, so a card pulled in between
// leaves a DF that no listing shows and the collector reclaims.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/der.h"
#include "format5/format5.h"
#include "format5/object_values.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/token_context.h"
#include "token/token_log.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "Format5Cert";
// Log module of the trusted-list calls; the certificate calls log under kModule.
constexpr const char* kTrustModule = "Format5SecretKey";
constexpr uint16_t kValueFile = 0x0002;

// A null node, a null value and a zero or negative length all count as no bytes, so callers may
// pass the result of tFind unchecked.
bool hasBytes(const AttrNode* node) { return node != nullptr && node->value != nullptr && node->length > 0; }

// Without an applet table the file types fall back to 1 for a DF and 2 for an elementary file.
uint8_t dfType(TokenContext* context) { return context->appletOps != nullptr ? context->appletOps->dfType : 1; }
uint8_t efType(TokenContext* context) { return context->appletOps != nullptr ? context->appletOps->efType : 2; }

// A block of the wiping allocator that frees itself.
struct Block {
  // Copying is deleted because two Blocks with the same pointer would free it twice. A Block that
  // was never filled holds null, and its destructor still runs on that.
  uint8_t* data = nullptr;
  int32_t length = 0;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { toolFree(data); }
};

// The whole file at `path` (none for an empty file); a file whose read condition is not "anyone" is read
// after the user login.
int32_t readWhole(TokenContext* context, const CardPath* path, uint8_t** out, int32_t* length) {
  *out = nullptr;
  *length = 0;
  CardFileInfo info{};
  // The file information comes first because it supplies both the size to allocate and the read
  // condition that decides on a login.
  int32_t rc = cardfs_getInfo(context, path, &info);
  if (rc != RC_OK) return rc;
  // An empty file is a success with a null pointer and length 0, so callers must look at the
  // length and not only at the return code.
  if (info.size == 0) return RC_OK;
  if (acGet(info.ac, AC_KIND_READ) != AC_ANYONE) {
    rc = format5EnsureUserLogin(context);
    if (rc != CKR_OK) return rc;
  }
  auto* data = static_cast<uint8_t*>(toolAlloc(info.size));
  if (data == nullptr) return CKR_HOST_MEMORY;
  rc = cardfs_read(context, path, 0, data, info.size);
  // The outputs are set only after a complete read. On failure the buffer is freed here and the
  // caller has nothing to release.
  if (rc != RC_OK) {
    toolFree(data);
    return rc;
  }
  *out = data;
  *length = info.size;
  return RC_OK;
}

// The CK_DATE of the certificate's validity start or end: 8 zero bytes when the value does not parse or
// the time does not convert.
void answerDate(AttrNode* node, const uint8_t* value, int32_t length, bool end) {
  char date[8];
  std::memset(date, 0, sizeof date);
  int64_t seconds = 0;
  const int ok = end ? x509GetNotAfter(value, static_cast<size_t>(length), &seconds)
                     : x509GetNotBefore(value, static_cast<size_t>(length), &seconds);
  // The conversion goes into a scratch buffer, so whatever a failed conversion leaves there never
  // reaches the answer and the zeros stay.
  char converted[8];
  if (ok && dateFromTime(converted, seconds)) std::memcpy(date, converted, sizeof date);
  attrSetBytes(node, date, 8);
}

// Deletes the value file and the DF of a certificate whose record is gone (or was never made).
int32_t deleteBody(TokenContext* context, uint16_t id) {
  CardPath value{};
  format5CertFilePath(&value, id);
  int32_t rc = cardfs_remove(context, &value);
  // A value file that is already gone does not stop the removal, so a deletion that broke off
  // halfway can be run again. Any other failure returns before the DF is touched.
  if (rc != RC_OK && rc != RC_NOT_FOUND) return rc;
  CardPath df{};
  format5ObjectPath(&df, id);
  rc = cardfs_remove(context, &df);
  // The cached answers go even when removing the DF failed, since the value file under it no
  // longer exists.
  format5ForgetObjectCache(context, id);
  return rc == RC_NOT_FOUND ? RC_OK : rc;
}
}  // namespace

void format5CertFilePath(CardPath* path, uint16_t id) {
  format5ObjectPath(path, id);
  cardPathAppend(path, kValueFile);
}

// On success the caller owns the buffer and releases it with toolFree. A certificate readable only
// by the user makes readWhole log the user in, so even this read can end with a login error.
int32_t format5ReadCertValue(TokenContext* context, uint16_t id, uint8_t** out, int32_t* length) {
  if (context == nullptr || out == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  CardPath path{};
  format5CertFilePath(&path, id);
  return readWhole(context, &path, out, length);
}

// SHA-1 over the whole DER value. This digest, not the object id, identifies a certificate in the
// trusted list, so two objects holding the same DER value share one trust entry.
int32_t format5CertHash(TokenContext* context, uint16_t id, uint8_t out[20]) {
  Block value;
  int32_t rc = format5ReadCertValue(context, id, &value.data, &value.length);
  if (rc != RC_OK) return rc;
  return cryptoSha1(value.data, value.length, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

int32_t format5CreateCert(TokenContext* context, AttrTemplate* tmpl, uint32_t* handle) {
  TokenCall call("format5CreateCert", kModule);
  call.execute();
  if (context == nullptr || handle == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  *handle = 0;
  // All template checks come before the first file is created, so a refused template leaves the
  // card unchanged. The value may have 1 to 65535 bytes; 65536 is refused.
  const AttrNode* value = tFind(tmpl, CKA_VALUE);
  if (!hasBytes(value)) return call.leave(CKR_TEMPLATE_INCOMPLETE);
  if (value->length > 0xFFFF) return call.leave(CKR_ATTRIBUTE_VALUE_INVALID);
  int32_t rc = format5CheckRecordTemplate(F5K_CERTIFICATE, tmpl);
  if (rc != CKR_OK) return call.leave(rc);

  // The answer is 1 when a PIN exists; a negative one is a failure and is passed on as the return
  // code.
  const int32_t pin = format5AnyPinExists(context);
  if (pin < 0) return call.leave(pin);
  const bool isPrivate = tmplGetUlong(tmpl, CKA_PRIVATE, 0) != 0;
  const bool destroyable = tmplGetUlong(tmpl, KVCKA_DESTROYABLE, 1) != 0;
  // Reading needs the user only when the certificate is private and a PIN exists. With CKA_PRIVATE
  // 1 and no PIN, r is AC_ANYONE, and the same holds when CKA_PRIVATE is left out, because it then
  // counts as 0.
  const uint8_t r = isPrivate && pin == 1 ? AC_USER : AC_ANYONE;
  // This is the delete condition of both the DF and the value file. KVCKA_DESTROYABLE set to 0
  // makes it AC_NEVER; left out, it counts as 1 and the condition is derived from r.
  const uint8_t owner = destroyable ? format5OwnerAccess(F5K_CERTIFICATE, r) : static_cast<uint8_t>(AC_NEVER);

  uint16_t id = 0;
  rc = format5NewObjectId(context, F5K_CERTIFICATE, &id);
  if (rc != CKR_OK) return call.leave(rc);
  CardPath df{};
  format5ObjectPath(&df, id);
  uint8_t dfAc[10];
  acSetNone(dfAc);
  acSet(dfAc, 8, AC_ANYONE);
  acSet(dfAc, 7, AC_ANYONE);
  acSet(dfAc, AC_KIND_DELETE, owner);
  // The DF must exist before the value file can be created in it. A failure here returns without
  // cleanup because nothing has been made yet.
  rc = cardfs_createFile(context, &df, dfType(context), 0, dfAc, nullptr, nullptr);
  if (rc != RC_OK) return call.leave(rc);

  CardPath valuePath{};
  format5CertFilePath(&valuePath, id);
  uint8_t valueAc[10];
  acSetNone(valueAc);
  acSet(valueAc, AC_KIND_READ, r);
  acSet(valueAc, AC_KIND_DELETE, owner);
  // The value file is created with its content in the same call, and the record follows only if
  // that succeeded. A record therefore never refers to a value that was not written.
  rc = cardfs_createFile(context, &valuePath, efType(context), value->length, valueAc, nullptr,
                         static_cast<const uint8_t*>(value->value));
  if (rc == RC_OK) rc = format5CreateRegularFile(context, id, tmpl);
  if (rc != RC_OK) {
    (void)deleteBody(context, id);
    // The result of the cleanup is dropped, so the caller sees why the creation failed and not how
    // the cleanup went.
    return call.leave(rc);
  }
  *handle = id;
  logNumberHex(call.log, "*handle", id);
  return call.leave(CKR_OK);
}

// Attributes that follow from the DER value or the trusted list are answered here; the rest come
// from the record through format5ReadAttr. The node must not be null, as its type is read at once.
int32_t format5ReadCertAttr(TokenContext* context, uint16_t id, AttrNode* node) {
  switch (node->type) {
    // Type 0 is CKC_X_509 in PKCS#11.
    case CKA_CERTIFICATE_TYPE: attrSetUlong(node, 0); return CKR_OK;
    // These are answered as present but empty, with success, instead of as unknown attributes.
    case CKA_URL: case CKA_HASH_OF_SUBJECT_PUBLIC_KEY: case CKA_HASH_OF_ISSUER_PUBLIC_KEY: case CKA_CHECK_VALUE:
      attrSetBytes(node, nullptr, 0);
      return CKR_OK;
    // Each of the three reads the complete value from its file again, so asking for the start and
    // the end date in one template costs two reads.
    case CKA_VALUE: case CKA_START_DATE: case CKA_END_DATE: {
      Block value;
      const int32_t rc = format5ReadCertValue(context, id, &value.data, &value.length);
      if (rc != RC_OK) return rc;
      if (node->type == CKA_VALUE) attrSetBytes(node, value.data, value.length);
      else answerDate(node, value.data, value.length, node->type == CKA_END_DATE);
      return CKR_OK;
    }
    case CKA_TRUSTED: {
      uint8_t digest[20];
      int32_t rc = format5CertHash(context, id, digest);
      int32_t offset = -1;
      if (rc == CKR_OK) rc = format5FindTrusted(context, digest, &offset);
      if (rc != CKR_OK) return rc;
      // Offset 0 is a valid hit, the first entry of the list, so the test is for not negative. A
      // certificate absent from the list gives offset -1 and the answer 0.
      attrSetUlong(node, offset >= 0 ? 1 : 0);
      return CKR_OK;
    }
    default: return format5ReadAttr(context, id, node);
  }
}

int32_t format5WriteCert(TokenContext* context, uint16_t id, AttrTemplate* tmpl) {
  TokenCall call("format5WriteCert", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  const AttrNode* trusted = tFind(tmpl, CKA_TRUSTED);
  // Without CKA_TRUSTED this is an ordinary record update and the trusted list is not involved.
  if (trusted == nullptr) return call.leave(format5WriteRegular(context, id, tmpl));
  // A trust change writes the trusted list only; another attribute beside it would be dropped.
  if (tmplCount(tmpl) != 1) return call.leave(CKR_TEMPLATE_INCONSISTENT);
  uint8_t digest[20];
  int32_t rc = format5CertHash(context, id, digest);
  // Any nonzero value is turned into 1, as format5SetTrusted treats trust as yes or no.
  if (rc == CKR_OK) rc = format5SetTrusted(context, digest, attrGetUlong(trusted) != 0 ? 1 : 0);
  return call.leave(rc);
}

int32_t format5DelCert(TokenContext* context, uint16_t id) {
  TokenCall call("format5DelCert", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  // A certificate that may not be destroyed keeps every file: refused before anything is deleted.
  AttrNode destroyable;
  attrInit(&destroyable, KVCKA_DESTROYABLE);
  int32_t rc = format5ReadAttr(context, id, &destroyable);
  if (rc != CKR_OK) return call.leave(rc);
  // Only a value that was read without error and is 0 refuses the deletion. If the attribute
  // itself reports an error, the certificate counts as destroyable, matching the default of 1 used
  // at creation.
  if (destroyable.error == 0 && attrGetUlong(&destroyable) == 0) return call.leave(RC_ACCESS_DENIED);
  // The record goes first; once it is gone, the object no longer counts as one even if deleteBody
  // fails. If the record cannot be deleted, the value and the DF stay untouched.
  rc = format5DelRegular(context, id);
  if (rc != RC_OK) return call.leave(rc);
  return call.leave(deleteBody(context, id));
}

int32_t format5GetSize_Cert(TokenContext* context, uint16_t id, int32_t* size) {
  TokenCall call("format5GetSize_Cert", kModule);
  logNumberHex(call.log, "handle", id);
  call.execute();
  if (size == nullptr) return call.leave(RC_BAD_ARGUMENT);
  *size = 0;
  int32_t record = 0;
  int32_t rc = format5GetSize_Regular(context, id, &record);
  if (rc != CKR_OK) return call.leave(rc);
  CardPath value{};
  format5CertFilePath(&value, id);
  CardFileInfo info{};
  // Only the file information is needed, so the value is not read and a private certificate does
  // not cause a login for it. A record of 120 bytes and a value of 900 give 1020.
  rc = cardfs_getInfo(context, &value, &info);
  if (rc != RC_OK) return call.leave(rc);
  *size = record + info.size;
  logNumber(call.log, "*size", static_cast<uint32_t>(*size));
  return call.leave(CKR_OK);
}

// Judges one object and deletes it only if it is garbage and reclaim is nonzero; with reclaim 0 it
// just reports the size. Both files are examined before the first deletion, and bytes may be null.
int32_t format5GarbageCollection_Cert(TokenContext* context, uint16_t id, int32_t reclaim, int32_t* bytes) {
  TokenCall call("format5GarbageCollection_Cert", kModule);
  logNumberHex(call.log, "handle", id);
  logNumber(call.log, "reclaim", static_cast<uint32_t>(reclaim));
  call.execute();
  if (bytes) *bytes = 0;
  // Missing means "the card says it does not exist"; broken means read whole and refused by its check.
  // Any other failure ends the collection before anything is deleted.
  CardPath valuePath{};
  format5CertFilePath(&valuePath, id);
  CardFileInfo valueInfo{};
  int32_t rc = cardfs_getInfo(context, &valuePath, &valueInfo);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  bool garbage = rc == RC_NOT_FOUND || valueInfo.size == 0;
  // rc still holds the result of the information call, so a missing value file counts as 0 bytes.
  const int32_t valueSize = rc == RC_OK ? valueInfo.size : 0;
  if (!garbage) {
    Block value;
    rc = format5ReadCertValue(context, id, &value.data, &value.length);
    if (rc != RC_OK) return call.leave(rc);
    const uint8_t* serial = nullptr;
    size_t serialLength = 0;
    // A value whose serial number cannot be parsed is garbage. The serial itself is not used;
    // parsing it serves as the test that the bytes are a certificate.
    garbage = x509GetSerial(value.data, static_cast<size_t>(value.length), &serial, &serialLength) == 0;
  }
  CardPath recordPath{};
  format5RecordPath(&recordPath, id);
  CardFileInfo recordInfo{};
  // The record is looked up even when the value has already been judged garbage, because its size
  // belongs in the total and its presence decides whether it has to be deleted.
  rc = cardfs_getInfo(context, &recordPath, &recordInfo);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
  const bool hasRecord = rc == RC_OK;
  const int32_t recordSize = hasRecord ? recordInfo.size : 0;
  if (!garbage) {
    if (!hasRecord) {
      garbage = true;
    } else {
      const int32_t valid = format5RecordValid(context, id);
      // Anything other than 0 or 1 is a failure of the check and not a verdict, so it must not
      // lead to a deletion.
      if (valid != 0 && valid != 1) return call.leave(valid);
      garbage = valid == 0;
    }
  }
  if (garbage) {
    // A value of 900 bytes and a record of 120 give 900 + 8 + 120 = 1028. With both files missing
    // the total is still 8.
    if (bytes) *bytes = valueSize + 8 + recordSize;
    CardPath df{};
    format5ObjectPath(&df, id);
    logString(call.log, "sc_getPathStr(&path)", df.text);
    logOutput(call.log, "Grabage detected");
    if (reclaim) {
      // Same order as format5DelCert: record first, then value and DF. A record that disappeared
      // in the meantime is accepted.
      if (hasRecord) {
        rc = format5DelRegular(context, id);
        if (rc != RC_OK && rc != RC_NOT_FOUND) return call.leave(rc);
      }
      rc = deleteBody(context, id);
      if (rc != RC_OK) return call.leave(rc);
    }
  }
  if (bytes) logNumber(call.log, "*size", static_cast<uint32_t>(*bytes));
  return call.leave(CKR_OK);
}

// ---- trusted-certificate list ----

int32_t format5ReadTrustedList(TokenContext* context, uint8_t** list, int32_t* length) {
  if (context == nullptr || list == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  const int32_t rc = readWhole(context, format5Path(F5P_TRUSTED), list, length);
  // A token without the file has an empty list: success, null and length 0. The callers need no
  // special case for it.
  return rc == RC_NOT_FOUND ? RC_OK : rc;
}

// An unlisted digest is not an error: the call returns CKR_OK with *offset at -1, so callers must
// test the offset after checking the return code.
int32_t format5FindTrusted(TokenContext* context, const uint8_t digest[20], int32_t* offset) {
  TokenCall call("format5FindTrusted", kTrustModule);
  call.execute();
  if (offset == nullptr || digest == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  *offset = -1;
  Block list;
  int32_t rc = format5ReadTrustedList(context, &list.data, &list.length);
  if (rc != RC_OK) return call.leave(rc);
  int32_t freeEntry = -1;
  rc = format5TrustedScan(list.data, list.length, digest, offset, &freeEntry);
  if (rc != 0) return call.leave(CKR_DATA_INVALID);
  logNumber(call.log, "*offset", static_cast<uint32_t>(*offset));
  return call.leave(CKR_OK);
}

// One entry is F5_TRUSTED_ENTRY bytes taken from digest, so that constant must not exceed the 20
// bytes of the parameter.
int32_t format5SetTrusted(TokenContext* context, const uint8_t digest[20], int32_t trusted) {
  TokenCall call("format5SetTrusted", kTrustModule);
  logNumber(call.log, "trusted", static_cast<uint32_t>(trusted));
  call.execute();
  if (context == nullptr || digest == nullptr) return call.leave(CKR_ARGUMENTS_BAD);
  Block list;
  int32_t rc = format5ReadTrustedList(context, &list.data, &list.length);
  if (rc != RC_OK) return call.leave(rc);
  int32_t found = -1, freeEntry = -1;
  if (format5TrustedScan(list.data, list.length, digest, &found, &freeEntry) != 0) return call.leave(CKR_DATA_INVALID);
  // True when the list already agrees with the request: found and wanted, or not found and not
  // wanted. Returning here means a repeated request needs neither the SO login nor a write.
  if ((found >= 0) == (trusted != 0)) return call.leave(CKR_OK);
  rc = format5EnsureSoLogin(context);
  if (rc != CKR_OK) return call.leave(rc);
  const CardPath* path = format5Path(F5P_TRUSTED);
  if (!trusted) {
    // The entry is overwritten with zeros where it stands, so the file keeps its length and the
    // other entries keep their offsets. found cannot be -1 here, because removing an unlisted
    // digest has already returned.
    static const uint8_t kZero[F5_TRUSTED_ENTRY] = {};
    return call.leave(cardfs_write(context, path, found, kZero, F5_TRUSTED_ENTRY));
  }
  CardFileInfo info{};
  rc = cardfs_getInfo(context, path, &info);
  // The first trusted certificate creates the file with its digest as the whole content. Anyone
  // may read it, so checking trust needs no login, while writing and deleting need the
  // administrator.
  if (rc == RC_NOT_FOUND) {
    uint8_t ac[10];
    acSetNone(ac);
    acSet(ac, AC_KIND_READ, AC_ANYONE);
    acSet(ac, AC_KIND_WRITE, AC_ADMIN);
    acSet(ac, 5, AC_ADMIN);
    acSet(ac, AC_KIND_DELETE, AC_ADMIN);
    return call.leave(cardfs_createFile(context, path, efType(context), F5_TRUSTED_ENTRY, ac, nullptr, digest));
  }
  if (rc != RC_OK) return call.leave(rc);
  // A free entry is reused before the file grows.
  if (freeEntry >= 0) return call.leave(cardfs_write(context, path, freeEntry, digest, F5_TRUSTED_ENTRY));
  // Full: grow by one entry. In place the old entries stay and only the new one is written; a card that
  // cannot resize in place gets the file anew, old content and digest in one write.
  const int32_t grown = list.length + F5_TRUSTED_ENTRY;
  rc = cardfs_resizeEx(context, path, grown, CARDFS_IN_PLACE);
  // The new entry starts where the old list ended: with two entries present that is offset 2 *
  // F5_TRUSTED_ENTRY.
  if (rc == RC_OK) return call.leave(cardfs_write(context, path, list.length, digest, F5_TRUSTED_ENTRY));
  // Only a card that does not support the in-place resize goes on to the rewrite; for other
  // failures no second attempt is made.
  if (rc != RC_NOT_SUPPORTED) return call.leave(rc);
  Block content;
  content.data = static_cast<uint8_t*>(toolAlloc(grown));
  if (content.data == nullptr) return call.leave(CKR_HOST_MEMORY);
  // An existing but empty file leaves list.data null, which must not be passed to memcpy.
  if (list.length > 0) std::memcpy(content.data, list.data, static_cast<size_t>(list.length));
  std::memcpy(content.data + list.length, digest, F5_TRUSTED_ENTRY);
  // The full content was put together before this call because this resize, unlike the one in
  // place, is not relied on to keep the old entries.
  rc = cardfs_resize(context, path, grown);
  if (rc == RC_OK) rc = cardfs_write(context, path, 0, content.data, grown);
  return call.leave(rc);
}
