// Container map and PKI synchronisation: the PKI map (6666/5000/000B) that ties container indexes to
// key-container and certificate objects, the one-time Base-CSP structure and "cmapfile" built from the
// objects of a token without a map, and the step that carries a written "cmapfile" back into the
// objects.
#include <cstring>
#include <new>
#include <vector>

#include "crypto/der.h"
#include "format5/format5.h"
#include "minidriver/cm_internal.h"
#include "minidriver/cm_pki_codec.h"
#include "pkcs11/capi.h"
#include "pkcs11/object.h"
#include "pkcs11/schema.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "cmPKI";
// The high bit puts this class in the range PKCS#11 reserves for vendor-defined values.
// cmListKeyContainers searches with it as CKA_CLASS.
constexpr uint32_t kKeyContainerClass = 0x80005001U;
// Creation of a map up to this size is one CREATE FILE with its data.
constexpr int32_t kOneCommandCreate = 300;

// Closes the log entry that the enclosing function opened and passes the result through, so
// `return leave(rc)` logs and returns in one step. A plain return after the entry is opened would
// leave it unclosed.
struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

TokenContext* ctxOf(PkcsToken* token) { return &token->context; }

// Absence is reported in the module's own code or in one of two smart card codes, depending on the
// layer that noticed it. Callers treat the three alike.
bool notFound(int32_t rc) {
  return rc == RC_NOT_FOUND || rc == SCARD_E_FILE_NOT_FOUND || rc == SCARD_E_DIR_NOT_FOUND;
}

// Failures that end a synchronisation: the card went away or was reset, the transport broke, access was
// refused, the card has no room. Anything else is a property of one object, which is passed over.
bool endsSync(int32_t rc) {
  switch (rc) {
    case RC_CARD_REMOVED: case RC_NO_CARD: case RC_COMM_ERROR: case RC_READER_UNAVAILABLE: case RC_IO:
    case RC_ACCESS_DENIED: case RC_CARD_MEMORY: case RC_NO_MEMORY: case RC_CANCELLED:
    case CKR_DEVICE_REMOVED: case CKR_TOKEN_NOT_PRESENT: case CKR_DEVICE_MEMORY: case CKR_HOST_MEMORY:
    case CKR_USER_NOT_LOGGED_IN: case CKR_PIN_INCORRECT:
      return true;
    default:
      // Compares the upper half only: 0x80100069 (card removed) masks to 0x80100000 and ends the
      // run. The range also holds SCARD_E_FILE_NOT_FOUND (0x80100024), so a caller for whom
      // absence is normal has to ask notFound first.
      return (static_cast<uint32_t>(rc) & 0xFFFF0000U) == 0x80100000U;  // PC/SC results
  }
}

// The map stores 16-bit ids, so only the low half of the engine handle is kept: 0x00120005 becomes
// 0x0005. A null object gives 0, the value the map uses for an empty entry, which is how the
// setters clear one.
uint16_t idOf(const PkcsObject* object) { return object != nullptr ? static_cast<uint16_t>(object->engineHandle) : 0; }

// The objects a search finds, as proxies, in the object layer's order.
int32_t findProxies(PkcsToken* token, AttrTemplate* search, std::vector<PkcsObject*>* out) {
  ToolListNode found;
  listInit(&found);
  int32_t rc = obFind(token, search, &found);
  // push_back may throw, and the search list still has to be released below, so the exception is
  // turned into a result code here. After a failure `out` may already hold some of the objects.
  try {
    for (ToolListNode* n = found.next; rc == CKR_OK && n != &found; n = n->next) {
      // The list node carries the handle in the pointer value itself; nothing is dereferenced.
      const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value));
      PkcsObject* object = obFindByHandle(token, handle);
      // A handle for which no proxy is found is dropped without an error, so the result can be
      // shorter than the search list.
      if (object != nullptr) out->push_back(object);
    }
  } catch (const std::bad_alloc&) {
    rc = RC_NO_MEMORY;
  }
  listFreeAll(&found);
  return rc;
}

// The category separates the two groups of certificates: callers pass 0 (unspecified) for those
// belonging to containers and 2 (authority) for CA certificates. tmplAddUlong steps are chained on
// `rc`, so the first failure skips the rest but the template is still freed.
int32_t findCertificates(PkcsToken* token, uint32_t category, std::vector<PkcsObject*>* out) {
  AttrTemplate search;
  tmplInit(&search);
  int32_t rc = tmplAddUlong(&search, CKA_TOKEN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CLASS, CKO_CERTIFICATE, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CERTIFICATE_TYPE, CKC_X_509, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CERTIFICATE_CATEGORY, category, nullptr);
  if (rc == CKR_OK) rc = findProxies(token, &search, out);
  tmplFree(&search);
  return rc;
}

PkcsObject* byId(const std::vector<PkcsObject*>& list, uint16_t id) {
  // Without this test an empty map entry could match an object whose handle has a zero low half.
  if (id == 0) return nullptr;
  for (PkcsObject* o : list)
    if (idOf(o) == id) return o;
  return nullptr;
}

// The map, or none (count 0) when the file is absent; a map left by an interrupted creation counts as
// none too.
struct Map {
  // Owned by the struct and released with toolFree. Copying is disabled because two copies would
  // free the same buffer.
  uint8_t* bytes = nullptr;
  // Counted in records, not bytes; multiply by CM_MAP_RECORD_SIZE for the file size.
  int32_t count = 0;
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() { toolFree(bytes); }
};

// Reloads the map, releasing what it held before, so one Map can be read into repeatedly. An
// absent file gives 0 with no records; `exists` is the way to tell that from a file that was read.
int32_t readMap(PkcsToken* token, Map* map, bool* exists = nullptr) {
  toolFree(map->bytes);
  map->bytes = nullptr;
  map->count = 0;
  int32_t rc = cmReadPkiMap(ctxOf(token), &map->bytes, &map->count);
  // Set before absence is turned into success below, otherwise an absent file would look like an
  // existing one.
  if (exists != nullptr) *exists = rc == 0;
  if (notFound(rc)) return 0;
  return rc;
}

// Grows the map to `count` records, new records zero.
bool growMap(Map* map, int32_t count) {
  // The map is never shrunk here; a smaller or equal count leaves it as it is.
  if (count <= map->count) return true;
  auto* bytes = static_cast<uint8_t*>(toolAlloc(count * CM_MAP_RECORD_SIZE));
  if (bytes == nullptr) return false;
  std::memset(bytes, 0, static_cast<size_t>(count) * CM_MAP_RECORD_SIZE);
  if (map->count > 0) std::memcpy(bytes, map->bytes, static_cast<size_t>(map->count) * CM_MAP_RECORD_SIZE);
  // The old buffer is released only after the new one is filled, so a failed allocation leaves the
  // map unchanged and usable.
  toolFree(map->bytes);
  map->bytes = bytes;
  map->count = count;
  return true;
}

// Records (index, kind, field) := v and writes the map; the Part's recording rules.
int32_t setMapEntry(PkcsToken* token, int32_t index, int32_t kind, int32_t field, uint16_t v) {
  // The file may not exceed 0xFFFF bytes, a limit pkiWrite enforces too. Checking the index first
  // keeps a huge one from causing a large allocation in growMap.
  if (index < 0 || index > 0xFFFF / CM_MAP_RECORD_SIZE) return RC_GENERAL;
  if (kind != 0 && kind != 1) return RC_GENERAL;
  Map map;
  int32_t rc = readMap(token, &map);
  if (rc != 0) return rc;
  // The contents of an unfinished map are not taken over. With the count at 0 the entry is treated
  // as lying past the end, and growMap replaces the bytes with zeroed records.
  if (cmMapIsPlaceholder(map.bytes, map.count)) map.count = 0;
  if (index < map.count) {
    if (cmMapGet(map.bytes, map.count, index, kind, field) == v) {
      bool duplicate = false;
      // An entry that already has the value needs no card write, unless the same id also stands in
      // another record or kind for this field. In that case the code goes on to cmMapAssign and
      // writes the map. Zero is exempt because many entries may be empty.
      for (int32_t i = 0; v != 0 && i < map.count; ++i)
        for (int32_t k = 0; k <= 1; ++k)
          if ((i != index || k != kind) && cmMapGet(map.bytes, map.count, i, k, field) == v) duplicate = true;
      if (!duplicate) return 0;
    }
  } else {
    // Clearing an entry past the end changes nothing, so the file is neither grown nor created for
    // it.
    if (v == 0) return 0;
    // Records in between come out empty: with 2 records and index 4 the map grows to 5, and
    // records 2 and 3 stay zero.
    if (!growMap(&map, index + 1)) return RC_NO_MEMORY;
  }
  cmMapAssign(map.bytes, map.count, index, kind, field, v);
  return pkiWrite(ctxOf(token), map.bytes, map.count);
}

// Final conditions of a map this module creates: anyone reads, the user or the administrator changes.
void mapConditions(uint8_t ac[10], bool open) {
  acSetNone(ac);
  acSet(ac, AC_KIND_READ, AC_ANYONE);
  // The open form widens write, entry 5 and admin for the stages of a large creation in pkiWrite.
  // Deletion is limited to AC_EITHER in both forms.
  const uint8_t change = open ? AC_ANYONE : AC_EITHER;
  acSet(ac, AC_KIND_WRITE, change);
  acSet(ac, 5, change);
  acSet(ac, AC_KIND_DELETE, AC_EITHER);
  if (open) acSet(ac, AC_KIND_ADMIN, AC_ANYONE);
}

// Gives 0 when the type or the size cannot be read, so a single unreadable key yields a record
// without a size instead of stopping rebuildCmapfile. Key types other than EC are measured by
// their modulus.
uint32_t keySizeOf(PkcsObject* key) {
  int32_t rc = 0;
  const uint32_t type = obReadUlong(key, CKA_KEY_TYPE, &rc);
  if (rc != 0) return 0;
  uint32_t bits = 0;
  if (type == CKK_EC) rc = cmReadKeyBits(key, &bits);
  else rc = cmReadModulusBits(key, &bits);
  return rc == 0 ? bits : 0;
}

// The card's own result of a step that may already have been done.
int32_t existsIsDone(int32_t rc) { return rc == RC_EXISTS ? 0 : rc; }
}  // namespace

// ---- object routines ---------------------------------------------------------------------------------

int32_t cmDeleteObject(PkcsObject* object) {
  if (object == nullptr || object->token == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  PkcsToken* token = object->token;
  if (token->ops == nullptr || token->ops->destroyObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  const int32_t rc = static_cast<int32_t>(token->ops->destroyObject(&token->context, object->engineHandle, nullptr, 0));
  // The proxy is released only once the token has destroyed the object. After success the caller's
  // pointer is dead; after a failure it remains usable, which cmRemoveContainerKey relies on to
  // restore its map entry.
  if (rc == 0) obFree(object);
  return rc;
}

// Returns a copy that the caller releases with toolFree. Passing a null `value` asks for the
// length alone. An empty value succeeds with a null pointer and length 0, so test the result code
// and not the pointer.
int32_t cmReadObjectValue(PkcsObject* object, uint8_t** value, int32_t* length) {
  if (value != nullptr) *value = nullptr;
  *length = 0;
  AttrNode node;
  attrInit(&node, CKA_VALUE);
  int32_t rc = obGetAttributeAlloc(object, &node, CKA_VALUE);
  // The call can succeed while the attribute itself carries an error, so both have to be looked
  // at. The other attribute readers here do the same.
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK && node.length < 0) rc = CKR_ATTRIBUTE_TYPE_INVALID;
  if (rc == CKR_OK) {
    *length = node.length;
    if (value != nullptr && node.length > 0) {
      *value = static_cast<uint8_t*>(toolAlloc(node.length));
      if (*value == nullptr) rc = RC_NO_MEMORY;
      else std::memcpy(*value, node.value, static_cast<size_t>(node.length));
    }
  }
  attrClear(&node);
  // The length was set before the allocation, so it is cleared again when that fails; a caller
  // never sees a length without data.
  if (rc != CKR_OK) *length = 0;
  return rc;
}

int32_t cmFindCaCertificates(PkcsToken* token, int32_t authority, std::vector<PkcsObject*>* out) {
  return findCertificates(token, authority ? 2 : 0, out);
}

int32_t cmCreateCertObject(PkcsToken* token, PkcsObject** out, const uint8_t* cert, int32_t length,
                           const char* label, const uint8_t* id, int32_t idLength, int32_t authority) {
  void* log = logEnterFunctionPlain(kModule, "cmCreateCertObject");
  logNumber(log, "length", static_cast<uint32_t>(length));
  logNumber(log, "authority", static_cast<uint32_t>(authority));
  logEnterFunctionExecute(log);
  Leave leave{log};
  *out = nullptr;
  const uint8_t* subject = nullptr;
  size_t subjectLength = 0;
  // The subject is located inside the certificate and stored as an attribute of its own, so data
  // without a readable subject is refused before anything is sent to the token.
  if (cert == nullptr || length <= 0 || !x509GetSubject(cert, static_cast<size_t>(length), &subject, &subjectLength))
    return leave(RC_GENERAL);
  AttrTemplate t;
  tmplInit(&t);
  int32_t rc = tmplAddUlong(&t, CKA_TOKEN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&t, CKA_PRIVATE, 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&t, CKA_CLASS, CKO_CERTIFICATE, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&t, CKA_CERTIFICATE_TYPE, CKC_X_509, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(&t, CKA_VALUE, cert, length, nullptr);
  // A null label becomes an empty attribute, and at most 256 bytes of a longer one are used.
  if (rc == CKR_OK)
    rc = tmplAddBytesRef(&t, CKA_LABEL, label, label != nullptr ? toolStrnlen(label, 256) : 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(&t, CKA_SUBJECT, subject, static_cast<int32_t>(subjectLength), nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(&t, CKA_ID, id, id != nullptr ? idLength : 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&t, CKA_CERTIFICATE_CATEGORY, authority ? 2 : 0, nullptr);
  // The finished template is checked against the creation rules for X.509 certificates before the
  // token sees it.
  if (rc == CKR_OK) rc = tmplCheckForClass(&t, CKO_CERTIFICATE, CKC_X_509, SCHEMA_MASK_CREATE);
  uint32_t handle = 0;
  if (rc == CKR_OK) {
    if (token->ops == nullptr || token->ops->createObject == nullptr) rc = CKR_FUNCTION_NOT_SUPPORTED;
    else rc = static_cast<int32_t>(token->ops->createObject(ctxOf(token), &t, &handle));
  }
  // Released before the result is examined, so success and failure share the one cleanup.
  tmplFree(&t);
  if (rc != CKR_OK) return leave(rc);
  PkcsObject* object = obCreate(token, handle);
  if (object == nullptr) return leave(CKR_HOST_MEMORY);
  logNumberHex(log, "*handle", handle);
  *out = object;
  return leave(0);
}

int32_t cmSetObjectId(PkcsObject* object, const uint8_t* id, int32_t length) {
  AttrTemplate t;
  tmplInit(&t);
  int32_t rc = tmplAddBytesRef(&t, CKA_ID, id, length, nullptr);
  if (rc == CKR_OK) rc = obWriteEngineObject(object, &t);
  tmplFree(&t);
  return rc;
}

// Follows the ownership of cmReadObjectValue: the copy is released with toolFree. An object with
// an empty id is a success with null and 0, so callers have to compare lengths before contents.
int32_t cmReadObjectIdAlloc(PkcsObject* object, uint8_t** value, int32_t* length) {
  *value = nullptr;
  *length = 0;
  AttrNode node;
  attrInit(&node, CKA_ID);
  int32_t rc = obGetAttributeAlloc(object, &node, CKA_ID);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK && node.length > 0) {
    *value = static_cast<uint8_t*>(toolAlloc(node.length));
    if (*value == nullptr) rc = RC_NO_MEMORY;
    else {
      std::memcpy(*value, node.value, static_cast<size_t>(node.length));
      *length = node.length;
    }
  }
  attrClear(&node);
  return rc;
}

int32_t cmListKeyContainers(PkcsToken* token, std::vector<PkcsObject*>* out) {
  AttrTemplate search;
  tmplInit(&search);
  int32_t rc = tmplAddUlong(&search, CKA_TOKEN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(&search, CKA_CLASS, kKeyContainerClass, nullptr);
  if (rc == CKR_OK) rc = findProxies(token, &search, out);
  tmplFree(&search);
  return rc;
}

// Decides which half of a map record a container belongs in: a nonzero attribute means the
// signature kind, zero the exchange kind.
bool cmIsSignatureContainer(PkcsObject* object) { return obGetAttributeUlong(object, KVCKA_CAPI_KEYSIGNATURE) != 0; }

int32_t cmSetContainerName(PkcsObject* object, const uint8_t* text, int32_t length) {
  AttrTemplate t;
  tmplInit(&t);
  int32_t rc = tmplAddBytesRef(&t, KVCKA_CAPI_KEY_CONTAINER, text, length, nullptr);
  if (rc == CKR_OK) rc = obWriteEngineObject(object, &t);
  tmplFree(&t);
  return rc;
}

// `length` carries the buffer's capacity in and the modulus length in bytes out; it is 0 after any
// failure.
int32_t cmReadModulus(PkcsObject* object, uint8_t* buffer, int32_t* length) {
  AttrNode node;
  attrInit(&node, CKA_MODULUS);
  node.value = buffer;
  node.length = *length;
  int32_t rc = obGetOneAttribute(object, &node, CKA_MODULUS);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  *length = rc == CKR_OK ? node.length : 0;
  // The node only borrowed the caller's buffer, so the pointer is taken out before attrClear,
  // which must not treat that memory as its own.
  node.value = nullptr;
  attrClear(&node);
  return rc;
}

// No buffer is supplied, so only the attribute's length is used: a modulus of 256 bytes gives 2048
// bits. The result is thus a multiple of 8.
int32_t cmReadModulusBits(PkcsObject* object, uint32_t* bits) {
  *bits = 0;
  AttrNode node;
  attrInit(&node, CKA_MODULUS);
  int32_t rc = obGetOneAttribute(object, &node, CKA_MODULUS);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK && node.length >= 0) *bits = static_cast<uint32_t>(node.length) * 8;
  attrClear(&node);
  return rc;
}

int32_t cmReadPublicExponent(PkcsObject* object, uint32_t* value) {
  *value = 0;
  uint8_t bytes[4] = {};
  AttrNode node;
  attrInit(&node, CKA_PUBLIC_EXPONENT);
  node.value = bytes;
  node.length = 4;
  int32_t rc = obGetOneAttribute(object, &node, CKA_PUBLIC_EXPONENT);
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  // Exponents of one to four bytes are accepted: 01 00 01 gives 65537. In other cases the value
  // stays 0, so callers should read 0 as "not available".
  if (rc == CKR_OK && node.length > 0 && node.length <= 4) *value = toolBytesToInt(bytes, node.length);
  node.value = nullptr;
  attrClear(&node);
  return rc;
}

// The values are CryptoAPI's CALG_RSA_SIGN and CALG_RSA_KEYX. cmAlgIdToAt is the reverse step and
// takes every algorithm other than 0x2400 as key exchange.
uint32_t cmKeySpecToAlgId(bool signature) { return signature ? 0x2400U : 0xA400U; }
uint32_t cmKeySpecToAt(bool signature) { return signature ? AT_SIGNATURE : AT_KEYEXCHANGE; }
bool cmIsAtSignature(uint32_t keySpec) { return keySpec == AT_SIGNATURE; }
uint32_t cmAlgIdToAt(uint32_t algorithm) { return algorithm == 0x2400U ? AT_SIGNATURE : AT_KEYEXCHANGE; }

// ---- the map ----------------------------------------------------------------------------------------

int32_t cmReadPkiMap(TokenContext* context, uint8_t** map, int32_t* count) {
  int32_t length = 0;
  *map = nullptr;
  *count = 0;
  int32_t rc = cardfs_readPkiMap(context, map, &length);
  if (rc != 0) {
    toolFree(*map);
    *map = nullptr;
    return rc;
  }
  *count = cmMapCount(length);
  return 0;
}

// Makes the file hold exactly these records: it is created if absent, otherwise resized and
// overwritten from the start. No merging happens, so a caller changing one entry must pass the
// whole map, as setMapEntry does.
int32_t pkiWrite(TokenContext* context, const uint8_t* records, int32_t count) {
  void* log = logEnterFunctionPlain(kModule, "pkiWrite");
  logNumber(log, "count", static_cast<uint32_t>(count));
  logEnterFunctionExecute(log);
  Leave leave{log};
  const CardPath* path = format5Path(F5P_PKI_MAP);
  const int32_t size = count * CM_MAP_RECORD_SIZE;
  if (count < 0 || size > 0xFFFF) return leave(RC_BAD_LENGTH);
  CardFileInfo info;
  int32_t rc = cardfs_getInfo(context, path, &info);
  const uint8_t ef = context->appletOps != nullptr ? context->appletOps->efType : 2;
  if (notFound(rc)) {
    uint8_t ac[10];
    // A small map reaches the card together with its file in a single command, so there is no
    // state in which the file exists but is unfinished.
    if (size <= kOneCommandCreate) {
      mapConditions(ac, false);
      return leave(cardfs_createFile(context, path, ef, size, ac, nullptr, records));
    }
    // Created open with record 0's first entry FFFF, which names no object and marks the map as
    // unfinished; the real entry goes last, then the final conditions.
    auto* image = static_cast<uint8_t*>(toolAlloc(size));
    if (image == nullptr) return leave(RC_NO_MEMORY);
    // The marker goes into a copy because `records` belongs to the caller and its true first entry
    // is needed again below.
    std::memcpy(image, records, static_cast<size_t>(size));
    image[0] = 0xFF;
    image[1] = 0xFF;
    mapConditions(ac, true);
    rc = cardfs_createFile(context, path, ef, size, ac, nullptr, image);
    toolFree(image);
    // Only the two marker bytes are replaced. Until this write succeeds the file still reads as a
    // placeholder and is treated as no map; doing it earlier would make a partly written map look
    // complete.
    if (rc == 0) rc = cardfs_write(context, path, 0, records, 2);
    mapConditions(ac, false);
    if (rc == 0) rc = cardfs_setAC(context, path, ac);
    return leave(rc);
  }
  if (rc != 0) return leave(rc);
  // The size is settled first so that the write below covers the file exactly and no old records
  // remain behind the new ones. An existing file keeps its access conditions.
  if (info.size != size) rc = cardfs_resize(context, path, size);
  if (rc == 0 && size > 0) rc = cardfs_write(context, path, 0, records, size);
  return leave(rc);
}

// A map that cannot be read also gives 0, so this count cannot distinguish an empty token from a
// failed read.
int32_t cmMapRecordCount(PkcsToken* token) {
  Map map;
  if (readMap(token, &map) != 0) return 0;
  return cmMapIsPlaceholder(map.bytes, map.count) ? 0 : map.count;
}

// Goes from index and kind to the id in the map, then to the key container with that id. Card and
// transport failures come back unchanged; an empty entry, an id no container has, or another
// search failure becomes SCARD_E_NO_KEY_CONTAINER.
int32_t cmFindContainerKey(PkcsToken* token, int32_t index, int32_t kind, PkcsObject** object) {
  *object = nullptr;
  if (index < 0) return SCARD_E_NO_KEY_CONTAINER;
  Map map;
  int32_t rc = readMap(token, &map);
  if (rc != 0) return rc;
  const uint16_t id = cmMapGet(map.bytes, map.count, index, kind, CM_FIELD_KEY);
  if (id == 0) return SCARD_E_NO_KEY_CONTAINER;
  std::vector<PkcsObject*> keys;
  rc = cmListKeyContainers(token, &keys);
  if (rc != 0) return endsSync(rc) ? rc : SCARD_E_NO_KEY_CONTAINER;
  *object = byId(keys, id);
  return *object != nullptr ? 0 : SCARD_E_NO_KEY_CONTAINER;
}

// The certificate counterpart of cmFindContainerKey, reporting RC_NOT_FOUND instead. Only
// certificates of category 0 are considered, so an entry naming a CA certificate is not resolved.
int32_t cmFindContainerCert(PkcsToken* token, int32_t index, int32_t kind, PkcsObject** object) {
  *object = nullptr;
  if (index < 0) return RC_NOT_FOUND;
  Map map;
  int32_t rc = readMap(token, &map);
  if (rc != 0) return rc;
  const uint16_t id = cmMapGet(map.bytes, map.count, index, kind, CM_FIELD_CERT);
  if (id == 0) return RC_NOT_FOUND;
  std::vector<PkcsObject*> certs;
  rc = findCertificates(token, 0, &certs);
  if (rc != 0) return endsSync(rc) ? rc : RC_NOT_FOUND;
  *object = byId(certs, id);
  return *object != nullptr ? 0 : RC_NOT_FOUND;
}

// Fills two bytes per record, at 2 * index + kind, so the caller must supply 2 * records bytes:
// record 3, kind 1 is byte 7. Records beyond the map stay 0. One search serves all of them,
// instead of one per container.
int32_t cmListContainerCerts(PkcsToken* token, int32_t records, uint8_t* present) {
  std::memset(present, 0, static_cast<size_t>(records) * 2);
  Map map;
  int32_t rc = readMap(token, &map);
  if (rc != 0) return rc;
  if (cmMapIsPlaceholder(map.bytes, map.count)) return 0;
  std::vector<PkcsObject*> certs;
  rc = findCertificates(token, 0, &certs);
  if (rc != 0) return endsSync(rc) ? rc : 0;
  for (int32_t i = 0; i < records && i < map.count; ++i)
    for (int32_t k = 0; k <= 1; ++k)
      present[2 * i + k] = byId(certs, cmMapGet(map.bytes, map.count, i, k, CM_FIELD_CERT)) != nullptr ? 1 : 0;
  return 0;
}

// A null object clears the entry, because its id is 0.
int32_t cmSetMapKey(PkcsToken* token, int32_t index, int32_t kind, PkcsObject* object) {
  void* log = logEnterFunctionPlain(kModule, "cmSetMapKey");
  logNumber(log, "index", static_cast<uint32_t>(index));
  logNumber(log, "kind", static_cast<uint32_t>(kind));
  logNumberHex(log, "id", idOf(object));
  logEnterFunctionExecute(log);
  return logLeaveFunction(log, setMapEntry(token, index, kind, CM_FIELD_KEY, idOf(object)));
}

int32_t cmSetMapCert(PkcsToken* token, int32_t index, int32_t kind, PkcsObject* object) {
  void* log = logEnterFunctionPlain(kModule, "cmSetMapCert");
  logNumber(log, "index", static_cast<uint32_t>(index));
  logNumber(log, "kind", static_cast<uint32_t>(kind));
  logNumberHex(log, "id", idOf(object));
  logEnterFunctionExecute(log);
  return logLeaveFunction(log, setMapEntry(token, index, kind, CM_FIELD_CERT, idOf(object)));
}

int32_t cmRemoveContainerKey(PkcsToken* token, int32_t index, int32_t kind) {
  void* log = logEnterFunctionPlain(kModule, "cmRemoveContainerKey");
  logNumber(log, "index", static_cast<uint32_t>(index));
  logNumber(log, "kind", static_cast<uint32_t>(kind));
  logEnterFunctionExecute(log);
  Leave leave{log};
  PkcsObject* key = nullptr;
  int32_t rc = cmFindContainerKey(token, index, kind, &key);
  // A container without a key is already in the wanted state, so repeating a removal succeeds.
  if (rc == SCARD_E_NO_KEY_CONTAINER) return leave(0);
  if (rc != 0) return leave(rc);
  // The entry goes first: the format gives a deleted object's id to the next object, which a stale
  // entry would then name. A refused destroy puts the entry back.
  rc = cmSetMapKey(token, index, kind, nullptr);
  if (rc != 0) return leave(rc);
  rc = cmDeleteObject(key);
  // The outcome of the restore is ignored so that the caller gets the reason the destroy failed.
  // `key` is still valid because cmDeleteObject releases it only on success.
  if (rc != 0) (void)cmSetMapKey(token, index, kind, key);
  return leave(rc);
}

// ---- the Base-CSP structure and cmapfile --------------------------------------------------------

int32_t cmEnsureBasicStructure(PkcsToken* token) {
  void* log = logEnterFunctionPlain(kModule, "cmEnsureBasicStructure");
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  // The card identifier file is created last below, so its presence means the earlier steps were
  // completed. If a run is interrupted before that, the next one goes through the steps again, and
  // existsIsDone accepts those already done.
  int32_t rc = cmFileExists(token, nullptr, szCARD_IDENTIFIER_FILE);
  // A structure whose "mscp" lost its cmapfile to an interrupted creation gets it back.
  if (rc == 0) return leave(cmRepairBaseCspDir(token));
  if (!notFound(rc)) return leave(rc);

  uint8_t ac[10];
  acSetNone(ac);
  acSet(ac, 7, AC_ANYONE);
  acSet(ac, 8, AC_ANYONE);
  const uint8_t df = ctx->appletOps != nullptr ? ctx->appletOps->dfType : 1;
  rc = existsIsDone(cardfs_createFile(ctx, format5Path(F5P_CARDMOD_ROOT), df, 0, ac, nullptr, nullptr));
  if (rc != 0) return leave(rc);

  rc = cmCheckRootWriteAccess(token);
  if (rc == 0) {
    const uint8_t zeros[CM_CARDCF_SIZE] = {};
    rc = existsIsDone(cmCreateFile(token, nullptr, szCACHE_FILE, CM_CARDCF_SIZE, UnknownAc, zeros, 0));
  }
  if (rc != 0) return leave(rc);

  rc = cmCheckRootWriteAccess(token);
  if (rc == 0) {
    rc = cmFileExists(token, szBASE_CSP_DIR, nullptr);
    if (rc == 0) rc = cmRepairBaseCspDir(token);  // "mscp" from an interrupted creation
    else if (notFound(rc)) rc = existsIsDone(cardCreateDir(token, szBASE_CSP_DIR, 0));
  }
  if (rc == 0) {
    // The application list holds one eight-byte name, "mscp" padded with zeros.
    const uint8_t apps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};
    rc = existsIsDone(cmCreateFile(token, nullptr, szCARD_APPS, 8, EveryoneReadUserWriteAc, apps, 0));
  }
  if (rc != 0) return leave(rc);

  rc = cmCheckRootWriteAccess(token);
  uint8_t id[16];
  // The identifier is built before its file is created, so a failure here does not leave behind
  // the file that marks the structure as complete.
  if (rc == 0) rc = cmBuildCardId(token, id);
  if (rc == 0)
    rc = existsIsDone(cmCreateFile(token, nullptr, szCARD_IDENTIFIER_FILE, 16, EveryoneReadAdminWriteAc, id, 0));
  return leave(rc);
}

namespace {
// Writes "cmapfile" from the map.
int32_t rebuildCmapfile(PkcsToken* token, const Map& map, const std::vector<PkcsObject*>& keys) {
  void* log = logEnterFunctionPlain(kModule, "rebuildCmapfile");
  logNumber(log, "count", static_cast<uint32_t>(map.count));
  logEnterFunctionExecute(log);
  Leave leave{log};
  uint8_t defaultName[CM_NAME_MAX];
  int32_t defaultLength = 0;
  int32_t rc = cmReadDefaultContainerName(token, defaultName, &defaultLength);
  if (rc != 0 && endsSync(rc)) return leave(rc);
  if (rc != 0) {
    // No default-containers answer: no record is the default.
    logNumberHex(log, "default", static_cast<uint32_t>(rc));
    // With an empty default name no named record can be flagged as the default, and the file is
    // still written.
    defaultLength = 0;
    rc = 0;
  }
  const int32_t size = map.count * CM_CMAP_RECORD_SIZE;
  // One byte is requested for an empty map so that a null result can only mean lack of memory.
  auto* file = static_cast<uint8_t*>(toolAlloc(size > 0 ? size : 1));
  if (file == nullptr) return leave(RC_NO_MEMORY);
  std::memset(file, 0, static_cast<size_t>(size > 0 ? size : 1));
  for (int32_t i = 0; i < map.count && rc == 0; ++i) {
    PkcsObject* kx = byId(keys, cmMapGet(map.bytes, map.count, i, CM_KIND_EXCHANGE, CM_FIELD_KEY));
    PkcsObject* sig = byId(keys, cmMapGet(map.bytes, map.count, i, CM_KIND_SIGNATURE, CM_FIELD_KEY));
    // The record stays all zero, and therefore not valid, but keeps its place: a record's position
    // in the file is the container index and has to agree with the map.
    if (kx == nullptr && sig == nullptr) continue;
    CmCmapRecord record;
    std::memset(&record, 0, sizeof record);
    // Both keys of a record share one name, so either can supply it; the exchange key is
    // preferred.
    int32_t r = cmReadContainerName(kx != nullptr ? kx : sig, record.name, &record.nameLength);
    if (r != 0) {
      // A card failure stops the loop through `rc`. Another failure affects this container only,
      // which is then listed without a name.
      if (endsSync(r)) rc = r;
      record.nameLength = 0;
    }
    if (kx != nullptr) record.kxBits = static_cast<uint16_t>(keySizeOf(kx));
    if (sig != nullptr) record.sigBits = static_cast<uint16_t>(keySizeOf(sig));
    record.flags = CM_CMAP_VALID;
    if (record.nameLength > 0 && cmNamesEqual(record.name, record.nameLength, defaultName, defaultLength))
      record.flags |= CM_CMAP_DEFAULT;
    if (rc == 0 && cmCmapEncode(&record, file + i * CM_CMAP_RECORD_SIZE) != 0) {
      // A name that is not UTF-8 gives an empty GUID.
      record.nameLength = 0;
      cmCmapEncode(&record, file + i * CM_CMAP_RECORD_SIZE);
    }
  }
  if (rc == 0) {
    // The file is created empty if it is absent and filled by the write below, so a new and an
    // existing file end up on the same path.
    rc = cmFileExists(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE);
    if (notFound(rc)) rc = existsIsDone(cmCreateFile(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE, 0, UnknownAc, nullptr, 0));
  }
  if (rc == 0) rc = cmWriteFile(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE, file, size);
  toolFree(file);
  return leave(rc);
}

// Reads, advances and writes back the cache file, by which Base CSP tells that data it has cached
// is out of date. Called after the container map file has changed, so that the new state is
// already on the card when it is announced.
int32_t bumpCardcf(PkcsToken* token) {
  uint8_t cf[CM_CARDCF_SIZE];
  int32_t rc = cmReadFile(token, nullptr, szCACHE_FILE, cf, CM_CARDCF_SIZE);
  if (rc != 0) return rc;
  cmCardcfBump(cf);
  return cmWriteFile(token, nullptr, szCACHE_FILE, cf, CM_CARDCF_SIZE);
}
}  // namespace

// Builds the map once, for a token that has none or an unfinished one. The map is written last on
// purpose: it is what marks the work as done, so an interruption before that point makes the next
// call start over. Writing it earlier would leave a stale "cmapfile" that is not rebuilt here.
int32_t cmPkiUpdate(PkcsToken* token) {
  void* log = logEnterFunctionPlain(kModule, "cmPkiUpdate");
  logEnterFunctionExecute(log);
  Leave leave{log};
  TokenContext* ctx = ctxOf(token);
  // A token without its token DF is not formatted: nothing to synchronise, nothing sent.
  CardFileInfo info;
  int32_t rc = cardfs_getInfo(ctx, format5Path(F5P_TOKEN_DF), &info);
  if (notFound(rc)) return leave(0);
  if (rc != 0) return leave(rc);
  Map map;
  bool exists = false;
  rc = readMap(token, &map, &exists);
  if (rc != 0) return leave(rc);
  if (exists && !cmMapIsPlaceholder(map.bytes, map.count)) return leave(0);
  rc = cmEnsureBasicStructure(token);
  if (rc != 0) return leave(rc);

  std::vector<PkcsObject*> keys;
  rc = cmListKeyContainers(token, &keys);
  if (rc != 0) return leave(rc);
  std::vector<PkcsObject*> certs;
  // Drops the bytes of an unfinished map, so that the records are built from nothing and growMap
  // has no old content to carry over.
  toolFree(map.bytes);
  map.bytes = nullptr;
  map.count = 0;
  // Names of the containers placed so far, by record and kind.
  struct Placed {
    uint8_t name[CM_NAME_MAX];
    int32_t length;
  };
  std::vector<Placed> names;
  try {
    for (PkcsObject* c : keys) {
      const int32_t kind = cmIsSignatureContainer(c) ? CM_KIND_SIGNATURE : CM_KIND_EXCHANGE;
      Placed p;
      rc = cmReadContainerName(c, p.name, &p.length);
      if (rc != 0) {
        if (endsSync(rc)) return leave(rc);
        rc = 0;
        // A container whose name cannot be read gets no record, since there is nothing to pair it
        // by. The others are still placed.
        logNumberHex(log, "skipped", idOf(c));
        continue;
      }
      // The first record whose other kind holds a container of that name, and whose own entry is free.
      int32_t index = -1;
      // Pairs an exchange and a signature container of the same name. Exchange "A", signature "A",
      // exchange "B" give record 0 with both "A" and record 1 with "B". A second exchange "A"
      // finds its entry in record 0 taken and gets a record of its own.
      for (int32_t i = 0; i < map.count && index < 0; ++i) {
        if (cmMapGet(map.bytes, map.count, i, 1 - kind, CM_FIELD_KEY) == 0) continue;
        if (cmMapGet(map.bytes, map.count, i, kind, CM_FIELD_KEY) != 0) continue;
        // Two names are kept per record, so the opposite kind of record 1 is at 2 + (1 - kind).
        // This depends on the kinds being 0 and 1.
        const Placed& q = names[static_cast<size_t>(2 * i + (1 - kind))];
        if (cmNamesEqual(q.name, q.length, p.name, p.length)) index = i;
      }
      if (index < 0) {
        index = map.count;
        if (!growMap(&map, map.count + 1)) return leave(RC_NO_MEMORY);
        // Has to grow together with the map, because the loop above indexes `names` by map record.
        names.resize(static_cast<size_t>(2 * map.count));
      }
      names[static_cast<size_t>(2 * index + kind)] = p;
      cmMapSet(map.bytes, map.count, index, kind, CM_FIELD_KEY, idOf(c));
      // A container without a matching certificate keeps a zero certificate entry.
      PkcsObject* cert = capiFindCertForKey(c);
      if (cert != nullptr) cmMapSet(map.bytes, map.count, index, kind, CM_FIELD_CERT, idOf(cert));
    }
  } catch (const std::bad_alloc&) {
    return leave(RC_NO_MEMORY);
  }
  // "cmapfile" comes first, then the cache counters that announce it, and the map as the last
  // step. Each failure returns before the map is written, so the whole build is repeated next
  // time.
  rc = rebuildCmapfile(token, map, keys);
  if (rc != 0) return leave(rc);
  rc = bumpCardcf(token);
  if (rc != 0) return leave(rc);
  return leave(pkiWrite(ctx, map.bytes, map.count));
}

// Carries names and the default choice from written "cmapfile" records into the objects. The map
// only serves to find the objects of each index and is not changed here.
int32_t cmPkiAcceptCmapfileUpdates(PkcsToken* token, const uint8_t* records, int32_t count) {
  void* log = logEnterFunctionPlain(kModule, "cmPkiAcceptCmapfileUpdates");
  logNumber(log, "count", static_cast<uint32_t>(count));
  logEnterFunctionExecute(log);
  Leave leave{log};
  Map map;
  int32_t rc = readMap(token, &map);
  if (rc != 0) return leave(rc);
  if (cmMapIsPlaceholder(map.bytes, map.count)) return leave(0);
  std::vector<PkcsObject*> keys, certs;
  rc = cmListKeyContainers(token, &keys);
  if (rc == 0) rc = findCertificates(token, 0, &certs);
  if (rc != 0) return leave(rc);
  // Stays null when no valid record has the default flag, and is passed on like that. The result
  // of setting the default is ignored, so it cannot turn an otherwise accepted update into a
  // failure.
  PkcsObject* chosen = nullptr;
  // Records beyond the map have no objects tied to them and are passed over.
  for (int32_t i = 0; i < count && i < map.count; ++i) {
    const uint8_t* r = records + i * CM_CMAP_RECORD_SIZE;
    CmCmapRecord record;
    rc = cmCmapDecode(r, &record);
    if (rc != 0) return leave(rc);
    // An invalid record changes nothing: the objects of its index keep their names and ids.
    if ((record.flags & CM_CMAP_VALID) == 0) continue;
    PkcsObject* pairKey[2], *pairCert[2];
    for (int32_t k = 0; k <= 1; ++k) {
      pairKey[k] = byId(keys, cmMapGet(map.bytes, map.count, i, k, CM_FIELD_KEY));
      pairCert[k] = byId(certs, cmMapGet(map.bytes, map.count, i, k, CM_FIELD_CERT));
    }
    for (int32_t k = 0; k <= 1; ++k) {
      PkcsObject* key = pairKey[k];
      if (key == nullptr) continue;
      uint8_t name[CM_NAME_MAX];
      int32_t nameLength = 0;
      rc = cmReadContainerName(key, name, &nameLength);
      // The name is written only if it differs, which spares the card a write for unchanged
      // containers.
      if (rc == 0 && !cmNamesEqual(name, nameLength, record.name, record.nameLength))
        rc = cmSetContainerName(key, record.name, record.nameLength);
      if (rc == 0 && pairCert[k] != nullptr) {
        uint8_t *keyId = nullptr, *certId = nullptr;
        int32_t keyIdLength = 0, certIdLength = 0;
        rc = cmReadObjectIdAlloc(key, &keyId, &keyIdLength);
        if (rc == 0) rc = cmReadObjectIdAlloc(pairCert[k], &certId, &certIdLength);
        // By PKCS#11 convention a certificate is matched to its key through an equal CKA_ID, so
        // the certificate takes over the key's. Lengths are compared first, and two empty ids
        // count as equal without a memcmp on null pointers.
        if (rc == 0 && (keyIdLength != certIdLength ||
                        (keyIdLength > 0 && std::memcmp(keyId, certId, static_cast<size_t>(keyIdLength)) != 0)))
          rc = cmSetObjectId(pairCert[k], keyId, keyIdLength);
        toolFree(keyId);
        toolFree(certId);
      }
      if (rc != 0) return leave(rc);
    }
    // The entry of kind 0 is preferred when a record has both keys. If several records carry the
    // flag, the last one wins.
    if ((record.flags & CM_CMAP_DEFAULT) != 0) chosen = pairKey[0] != nullptr ? pairKey[0] : pairKey[1];
  }
  (void)cmSetDefaultContainer(token, chosen);
  return leave(0);
}

int32_t cmReadCmapRecord(PkcsToken* token, int32_t index, char guid[256], int32_t* isDefault) {
  // The outputs are given defined values before the first step that can fail, so they hold an
  // empty name and "not default" after an error.
  guid[0] = '\0';
  *isDefault = 0;
  uint32_t size = 0;
  int32_t access = 0;
  int32_t rc = cmGetFileInfo(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE, &size, &access);
  if (rc != 0) return rc;
  // Division drops an incomplete record at the end, so the index check admits whole records only.
  // An empty file has none and is refused before the allocation.
  const int32_t records = static_cast<int32_t>(size) / CM_CMAP_RECORD_SIZE;
  if (index < 0 || index >= records) return RC_NOT_FOUND;
  uint8_t* file = static_cast<uint8_t*>(toolAlloc(static_cast<int>(size)));
  if (file == nullptr) return RC_NO_MEMORY;
  rc = cmReadFile(token, szBASE_CSP_DIR, szCONTAINER_MAP_FILE, file, static_cast<int32_t>(size));
  CmCmapRecord record;
  if (rc == 0) rc = cmCmapDecode(file + index * CM_CMAP_RECORD_SIZE, &record);
  toolFree(file);
  if (rc != 0) return rc;
  // An unused slot is reported like an index past the end; the caller need not tell the two apart.
  if ((record.flags & CM_CMAP_VALID) == 0) return RC_NOT_FOUND;
  std::memcpy(guid, record.name, static_cast<size_t>(record.nameLength));
  guid[record.nameLength] = '\0';
  *isDefault = (record.flags & CM_CMAP_DEFAULT) != 0 ? 1 : 0;
  return 0;
}
