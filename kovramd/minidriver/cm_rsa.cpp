// RSA containers and key operations: creation by generation or import, removal, the public keys, decryption,
// signing and the key sizes. EC key specifications go to cm_ecc.cpp after the first checks.
#include <cstring>

#include <cstdint>
#include <vector>

#include "format5/format5.h"
#include "kovra/kvcrypto.h"
#include "minidriver/cm_internal.h"
#include "minidriver/cm_keyblob.h"
#include "minidriver/cm_pki_codec.h"
#include "pkcs11/capi.h"
#include "pkcs11/object.h"
#include "pkcs11/policy.h"
#include "pkcs11/schema.h"
#include "platform/facts.h"
#include "tool/tool.h"

// Reads the name into the caller's 256 bytes by lending that buffer to an attribute node. The
// length is set to 0 first and changes only on success. The name is not terminated, so the length
// must be used with it.
int32_t cmReadContainerName(PkcsObject* key, uint8_t buffer[256], int32_t* length) {
  *length = 0;
  AttrNode node;
  attrInit(&node, KVCKA_CAPI_KEY_CONTAINER);
  node.value = buffer;
  node.length = 256;
  int32_t rc = obGetOneAttribute(key, &node, KVCKA_CAPI_KEY_CONTAINER);
  // The call can succeed while the attribute itself carries an error, so both results have to be
  // checked.
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK && (node.length < 0 || node.length > 256)) rc = CKR_BUFFER_TOO_SMALL;
  if (rc == CKR_OK) *length = node.length;
  // The buffer belongs to the caller, so it is detached before the node is cleared.
  node.value = nullptr;
  attrClear(&node);
  return rc;
}

int32_t cmReadDefaultContainerName(PkcsToken* token, uint8_t buffer[256], int32_t* length) {
  *length = 0;
  PkcsObject* defaults = findPkcsFeatureObject(token, KVCKH_DEFAULT_CONTAINERS);
  // A token without this object is an error for reading, while cmSetDefaultContainer treats the
  // same case as nothing to do.
  if (defaults == nullptr) return RC_GENERAL;
  AttrTemplate t;
  tmplInit(&t);
  AttrNode* node = nullptr;
  int32_t rc = tmplAdd(&t, KVCKA_CAPI_DEFAULT_KC, &node);
  if (rc == CKR_OK) {
    node->value = buffer;
    node->length = 256;
    rc = capiReadAttributes(defaults, &t);
    if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
    if (rc == CKR_OK && (node->length < 0 || node->length > 256)) rc = CKR_BUFFER_TOO_SMALL;
    if (rc == CKR_OK) *length = node->length;
    // The borrowed buffer is taken out again before tmplFree, because the template must not keep
    // memory it does not own.
    node->value = nullptr;
    node->length = 0;
  }
  tmplFree(&t);
  return rc;
}

// Writes one name to the default, enrolment and auxiliary attributes together. A null key leaves
// the length at 0 and so empties all three.
int32_t cmSetDefaultContainer(PkcsToken* token, PkcsObject* key) {
  PkcsObject* defaults = findPkcsFeatureObject(token, KVCKH_DEFAULT_CONTAINERS);
  if (defaults == nullptr) return 0;
  uint8_t name[256];
  int32_t length = 0;
  if (key != nullptr) {
    int32_t rc = 0;
    // A key that is not RSA leaves the defaults as they are and returns 0; a failed read returns
    // its error through the same line.
    if (obReadUlong(key, CKA_KEY_TYPE, &rc) != CKK_RSA || rc != CKR_OK) return rc;
    rc = cmReadContainerName(key, name, &length);
    if (rc != 0) return rc;
  }
  AttrTemplate t;
  tmplInit(&t);
  int32_t rc = CKR_OK;
  // The template only references `name`, so the update has to happen while that array is in scope.
  // Once an add fails, the remaining ones are skipped.
  for (uint32_t type : {KVCKA_CAPI_DEFAULT_KC, KVCKA_CAPI_ENROLL_KC, KVCKA_CAPI_AUX_KC})
    if (rc == CKR_OK) rc = tmplAddBytesRef(&t, type, name, length, nullptr);
  if (rc == CKR_OK) rc = capiUpdateDefaultContainers(defaults, &t);
  tmplFree(&t);
  return rc;
}

// Turns 8 random bytes into the 16 characters of a key identifier. On failure `out` is not
// written. cmDropOrphanKeys later relies on this form to recognise keys made here.
int32_t cmMakeKeyId(char out[16]) {
  uint8_t random[8];
  const int32_t rc = kvCryptoRandomGenerate(nullptr, random, sizeof random);
  if (rc == 0) cmKeyIdFromBytes(random, out);
  return rc;
}

namespace {
constexpr const char* kModule = "cmRSA";
constexpr uint32_t kRsaExponent = 65537;
// The largest modulus the entries handle (bytes).
constexpr uint32_t kMaxModulusBytes = 512;
// NTE_BAD_LEN of the interface's own error space.
constexpr uint32_t kNteBadLen = 0x80090004U;

TokenContext* ctxOf(PkcsToken* token) { return &token->context; }

// Lets a function close its log frame and pass its result on in one expression. It does nothing by
// itself, so each exit has to call it.
struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

void reverseBytes(uint8_t* data, size_t length) {
  // For length 5 it swaps 0 with 4 and 1 with 3, then stops at the middle byte. Lengths 0 and 1
  // change nothing, and the form i + 1 < j avoids subtracting from an unsigned zero.
  for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
    const uint8_t t = data[i];
    data[i] = data[j - 1];
    data[j - 1] = t;
  }
}

// Used to change between little-endian host data and big-endian card data. The ranges must not
// overlap, since bytes would be overwritten before they are read.
void copyReversed(uint8_t* to, const uint8_t* from, size_t length) {
  for (size_t i = 0; i < length; ++i) to[i] = from[length - 1 - i];
}

// A library buffer that is wiped and freed when it goes.
struct WorkBuffer {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  // The allocation can fail without any signal from the constructor, so each user must test
  // `bytes` before use. Copying is deleted because two owners would free the same memory.
  explicit WorkBuffer(size_t n) : bytes(static_cast<uint8_t*>(toolAlloc(static_cast<int>(n)))), size(n) {}
  ~WorkBuffer() { toolFree(bytes); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
};

// The template of a new container key (cmBuildKeyTemplate); the identifier and name are referenced.
int32_t buildKeyTemplate(AttrTemplate* t, const char id[CM_KEY_ID_LENGTH], const char* name, int32_t nameLength,
                         int32_t kind) {
  // Only an exchange key (kind 0) may decrypt and unwrap. Both kinds may sign.
  const uint32_t exchange = kind == 0 ? 1 : 0;
  int32_t rc = tmplAddUlong(t, CKA_TOKEN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_PRIVATE, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_CLASS, CKO_PRIVATE_KEY, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_KEY_TYPE, CKK_RSA, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_LABEL, nullptr, 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_SUBJECT, nullptr, 0, nullptr);
  // `id` and `name` are not copied into the template by this function, so both must stay alive
  // until the key has been created.
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_ID, id, CM_KEY_ID_LENGTH, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, KVCKA_CAPI_KEY_CONTAINER, name, nameLength, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_SIGN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_SIGN_RECOVER, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, KVCKA_CAPI_KEYSIGNATURE, static_cast<uint32_t>(kind), nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_DECRYPT, exchange, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_UNWRAP, exchange, nullptr);
  // These four values describe a key born on the card and never extractable; importRsaKey corrects
  // the two that do not hold for an imported key.
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_EXTRACTABLE, 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_ALWAYS_SENSITIVE, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_NEVER_EXTRACTABLE, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_SENSITIVE, 1, nullptr);
  return rc;
}

// cmImportRsaKey: the blob's components as big-endian copies (wiped afterwards) in the template, TokenOps
// slot 41.
int32_t importRsaKey(PkcsToken* token, const BYTE* blob, const CmRsaBlobHeader& header, AttrTemplate* t,
                     uint32_t* handle) {
  // The components take the space of the blob without its header.
  const size_t workSize = cmRsaPrivateBlobSize(header.bitLen) - CM_RSA_BLOB_HEADER;
  WorkBuffer work(workSize);
  if (work.bytes == nullptr) return RC_NO_MEMORY;
  CmRsaComponents c{};
  int32_t rc = cmRsaPrivateBlobComponents(blob, header, work.bytes, workSize, &c);
  // Whatever the decoder disliked, the host sees an invalid parameter, because the blob came from
  // it.
  if (rc != 0) return SCARD_E_INVALID_PARAMETER;
  uint8_t e[4];
  const size_t eLength = cmUintToMinimalBigEndian(header.pubExp, e);
  // The modulus and private exponent have the full length; the primes, the exponents derived from
  // them and the coefficient have the prime length.
  const auto n8 = static_cast<int32_t>(c.modulusBytes), n16 = static_cast<int32_t>(c.primeBytes);
  rc = tmplAddBytesRef(t, CKA_PUBLIC_EXPONENT, e, static_cast<int32_t>(eLength), nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_MODULUS, c.modulus, n8, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_PRIVATE_EXPONENT, c.privateExponent, n8, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_PRIME_1, c.prime1, n16, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_PRIME_2, c.prime2, n16, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_EXPONENT_1, c.exponent1, n16, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_EXPONENT_2, c.exponent2, n16, nullptr);
  if (rc == CKR_OK) rc = tmplAddBytesRef(t, CKA_COEFFICIENT, c.coefficient, n16, nullptr);
  if (rc == CKR_OK) {
    // In PKCS#11 these two attributes say that a key was never outside or extractable. An imported
    // key existed in the clear before, so both become 0 before the schema check.
    tmplSetUlong(t, CKA_ALWAYS_SENSITIVE, 0);
    tmplSetUlong(t, CKA_NEVER_EXTRACTABLE, 0);
    rc = tmplCheckForClass(t, CKO_PRIVATE_KEY, CKK_RSA, SCHEMA_MASK_CREATE);
  }
  if (rc == CKR_OK) {
    // Not every token offers every operation, so the table and the slot are checked before the
    // call.
    if (token->ops == nullptr || token->ops->createObject == nullptr) rc = CKR_FUNCTION_NOT_SUPPORTED;
    else rc = static_cast<int32_t>(token->ops->createObject(ctxOf(token), t, handle));
  }
  // The template only references the work area, which goes (wiped) with this frame; the caller frees the
  // template without reading it again.
  return rc;
}

// cmGenerateRsaKey: TokenOps slot 43 with the public exponent 65537.
int32_t generateRsaKey(PkcsToken* token, uint32_t bits, AttrTemplate* t, uint32_t* handle) {
  // The template is checked before the token is asked, so a bad one fails without starting a
  // generation. The check uses the generation mask, while importRsaKey uses the creation mask.
  int32_t rc = tmplCheckForClass(t, CKO_PRIVATE_KEY, CKK_RSA, SCHEMA_MASK_GENERATE);
  if (rc != CKR_OK) return rc;
  if (token->ops == nullptr || token->ops->genRsaKeyPair == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return static_cast<int32_t>(
      token->ops->genRsaKeyPair(ctxOf(token), static_cast<int32_t>(bits), t, kRsaExponent, handle));
}

}  // namespace

// A key made by a creation that then failed: the map entry that may name it is cleared with the key, else the
// key goes through its proxy, or by its engine handle when it has none. Failures are logged only.
void cmDropNewKey(PkcsToken* token, int32_t index, int32_t kind, uint32_t engineHandle, void* log) {
  PkcsObject* named = nullptr;
  // The entry may name another key, for instance when the failure came before the map was written.
  // Comparing engine handles keeps that key from being removed.
  if (cmFindContainerKey(token, index, kind, &named) == 0 && named->engineHandle == engineHandle) {
    const int32_t rc = cmRemoveContainerKey(token, index, kind);
    if (rc == 0) return;
    // A failed removal is not the end: the function goes on and tries to delete the object
    // directly.
    logNumberHex(log, "remove failed", static_cast<uint32_t>(rc));
  }
  PkcsObject* proxy = obFindByEngineHandle(token, engineHandle);
  int32_t rc = 0;
  // With a proxy the deletion goes through the object layer; the raw engine call serves only a key
  // for which no proxy was found, such as after a failed obCreate.
  if (proxy != nullptr) rc = cmDeleteObject(proxy);
  else if (token->ops != nullptr && token->ops->destroyObject != nullptr)
    rc = static_cast<int32_t>(token->ops->destroyObject(ctxOf(token), engineHandle, nullptr, 0));
  if (rc != 0) logNumberHex(log, "destroy failed", static_cast<uint32_t>(rc));
}

namespace {

// Whether a size lies within the limits: minimum + k * step up to the maximum (step 0: the minimum only).
bool sizeAllowed(const KeyInfo& limits, uint32_t bits) {
  // With limits 1024 to 4096 and step 1024, 2048 passes because 1024 % 1024 is 0, while 1536
  // leaves 512 and fails.
  if (bits < limits.minimum || bits > limits.maximum) return false;
  // This also keeps a step of 0 from reaching the remainder below, where it would divide by zero.
  if (limits.step == 0) return bits == limits.minimum;
  return (bits - limits.minimum) % limits.step == 0;
}

// Creates the RSA key of one container, by generation or from a blob. All refusals that depend
// only on the request and the token's limits come first. Then the old key goes, the new one is
// made, and it is entered in the map and, if needed, in the defaults.
int32_t createRsaContainer(PkcsToken* token, int32_t index, DWORD flags, DWORD keySpec, DWORD keySize,
                           const BYTE* keyData, void* log) {
  TokenContext* ctx = ctxOf(token);
  int32_t rc = cmRefreshTokenState(token);
  if (rc != 0) return rc;
  if (!cmIsUserLoggedIn(ctx)) return SCARD_W_SECURITY_VIOLATION;
  CmRsaBlobHeader header{};
  if (flags == CARD_CREATE_CONTAINER_KEY_IMPORT) {
    // The blob is read only as far as its checked header allows.
    if (keyData == nullptr || cmRsaPrivateBlobHeader(keyData, SIZE_MAX, &header) != 0)
      return SCARD_E_INVALID_PARAMETER;
    if (header.algId != CALG_RSA_SIGN && header.algId != CALG_RSA_KEYX) return SCARD_E_UNSUPPORTED_FEATURE;
    // For an import the blob decides: its bit length and algorithm replace the caller's size and
    // key specification, so the checks below apply to the key that is really written.
    keySize = header.bitLen;
    keySpec = header.algId == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    logNumber(log, "dwKeySize", keySize);
    logOutput(log, "RSA key size");
  }
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return SCARD_E_INVALID_PARAMETER;
  KeyInfo limits{};
  rc = tokenGetKeySizeLimits(token, CKK_RSA, &limits);
  if (rc != 0) return rc;
  // This must precede the removal below, so that an unsupported size does not cost the container
  // its present key.
  if (!sizeAllowed(limits, keySize)) return SCARD_E_UNSUPPORTED_FEATURE;
  // Components are taken only for a size the token accepts; a size the blob's bit length cannot give
  // whole components for is refused.
  if (flags == CARD_CREATE_CONTAINER_KEY_IMPORT && (keySize % 16 != 0 || keySize > CM_RSA_MAX_BITS))
    return SCARD_E_INVALID_PARAMETER;

  // From here on the card is changed. The old key of the same kind goes first and then the keys no
  // map entry names; the container's other kind is not touched.
  const int32_t kind = cmIsAtSignature(keySpec) ? 1 : 0;
  rc = cmRemoveContainerKey(token, index, kind);
  if (rc != 0) return rc;
  cmDropOrphanKeys(token, index, kind);

  char id[CM_KEY_ID_LENGTH];
  rc = cmMakeKeyId(id);
  if (rc != 0) return rc;
  char name[256];
  int32_t isDefault = 0;
  // A container without a readable record still gets its key, with an empty name and without
  // becoming the default.
  if (cmReadCmapRecord(token, index, name, &isDefault) != 0) {
    name[0] = '\0';
    isDefault = 0;
  }
  const auto nameLength = static_cast<int32_t>(std::strlen(name));

  AttrTemplate t;
  tmplInit(&t);
  uint32_t handle = 0;
  rc = buildKeyTemplate(&t, id, name, nameLength, kind);
  if (rc == CKR_OK)
    rc = flags == CARD_CREATE_CONTAINER_KEY_IMPORT ? importRsaKey(token, keyData, header, &t, &handle)
                                                   : generateRsaKey(token, keySize, &t, &handle);
  // The template is freed on success and failure alike. It refers to `id` and `name`, which live
  // in this frame.
  tmplFree(&t);
  if (rc != 0) return rc;
  logNumberHex(log, "handle", handle);

  // From here on the new key exists: any failure takes it away again.
  PkcsObject* key = obCreate(token, handle);
  // A missing proxy is treated like a failed map write: both reach the cleanup below with the
  // engine handle, which is enough to delete the key.
  rc = key == nullptr ? CKR_HOST_MEMORY : cmSetMapKey(token, index, kind, key);
  // The default names are updated only after the map names the key. A failure here still removes
  // the key and its map entry.
  if (rc == 0 && isDefault) rc = cmSetDefaultContainer(token, key);
  if (rc != 0) cmDropNewKey(token, index, kind, handle, log);
  return rc;
}

// The module's key identifiers: 16 lower-case hex characters.
bool hasModuleKeyId(PkcsObject* key) {
  uint8_t* id = nullptr;
  int32_t length = 0;
  // An unreadable identifier counts as not ours, so cmDropOrphanKeys keeps such a key.
  const bool ours = cmReadObjectIdAlloc(key, &id, &length) == 0 && cmIsKeyIdText(id, static_cast<size_t>(length));
  toolFree(id);
  return ours;
}
}  // namespace

// Deletes keys that belong to this container and kind but that no map entry names. A key must pass
// every test: absent from the map, same kind, same container name and a module-made identifier.
// Any doubt, such as an unreadable attribute, keeps the key. Callers get no result; it goes to the
// log.
void cmDropOrphanKeys(PkcsToken* token, int32_t index, int32_t kind) {
  void* log = logEnterFunctionPlain(kModule, "cmDropOrphanKeys");
  logNumber(log, "index", static_cast<uint32_t>(index));
  logNumber(log, "kind", static_cast<uint32_t>(kind));
  logEnterFunctionExecute(log);
  Leave leave{log};
  char guid[256];
  int32_t isDefault = 0;
  // Without a GUID no key can be matched to the container, and an empty one would match every key
  // without a name.
  if (cmReadCmapRecord(token, index, guid, &isDefault) != 0 || guid[0] == '\0') {
    leave(0);
    return;
  }
  const auto guidLength = static_cast<int32_t>(std::strlen(guid));
  uint8_t* map = nullptr;
  int32_t records = 0;
  int32_t rc = cmReadPkiMap(ctxOf(token), &map, &records);
  // No map file: no entry names any key. A map whose creation was interrupted is left to its completion.
  if (rc == RC_NOT_FOUND || rc == SCARD_E_FILE_NOT_FOUND) rc = 0;
  // Such a map does not yet say which keys are in use, so every key could look like an orphan.
  if (rc == 0 && cmMapIsPlaceholder(map, records)) {
    toolFree(map);
    leave(0);
    return;
  }
  std::vector<PkcsObject*> keys;
  if (rc == 0) rc = cmListKeyContainers(token, &keys);
  std::vector<PkcsObject*> orphans;
  // The loop only collects. Deletion starts after the whole list has been examined, so `keys` is
  // not walked while objects disappear.
  for (size_t i = 0; rc == 0 && i < keys.size(); ++i) {
    PkcsObject* key = keys[i];
    // Map entries have 16 bits, so the handle is cut to the same width before the comparison.
    const auto id = static_cast<uint16_t>(key->engineHandle);
    bool named = false;
    // The whole map is searched, both kinds of every record, because a key named by another
    // container is no orphan either. With no map file `records` is 0 and nothing counts as named.
    for (int32_t r = 0; r < records && !named; ++r)
      for (int32_t k = 0; k <= 1 && !named; ++k) named = cmMapGet(map, records, r, k, CM_FIELD_KEY) == id;
    if (named) continue;
    int32_t r = 0;
    const uint32_t signature = obReadUlong(key, KVCKA_CAPI_KEYSIGNATURE, &r);
    // A stored value other than 0 counts as the signature kind. If the attribute cannot be read,
    // the key is left alone.
    if (r != 0 || (signature != 0 ? 1 : 0) != kind) continue;
    uint8_t name[256];
    int32_t nameLength = 0;
    if (cmReadContainerName(key, name, &nameLength) != 0 ||
        !cmNamesEqual(name, nameLength, reinterpret_cast<const uint8_t*>(guid), guidLength))
      continue;
    // Keys with the right name but another form of identifier may come from elsewhere and are
    // kept.
    if (hasModuleKeyId(key)) orphans.push_back(key);
  }
  toolFree(map);
  for (PkcsObject* key : orphans) {
    logNumberHex(log, "orphan", key->engineHandle);
    const int32_t r = cmDeleteObject(key);
    // One failed deletion does not stop the others; the first error is the one logged at the end.
    if (r != 0 && rc == 0) rc = r;
  }
  // A key left now is found by the next creation or removal.
  leave(rc);
}

DWORD WINAPI CardDeleteContainer(PCARD_DATA card, BYTE index, DWORD reserved) {
  CmCall call(card, "CardDeleteContainer", kModule);
  logNumber(call.log, "bContainerIndex", index);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || reserved != 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    // Both kinds go, exchange first. If a removal fails the function stops, so orphans are
    // searched only once neither map entry names a key.
    if (rc == 0) rc = cmRemoveContainerKey(token, index, 0);
    if (rc == 0) rc = cmRemoveContainerKey(token, index, 1);
    if (rc != 0) return rc;
    cmDropOrphanKeys(token, index, 0);
    cmDropOrphanKeys(token, index, 1);
    return 0;
  });
}
DWORD WINAPI CardCreateContainer(PCARD_DATA card, BYTE index, DWORD flags, DWORD keySpec, DWORD keySize,
                                 PBYTE keyData) {
  // The older entry has no PIN parameter and stands for the user PIN, the only one the extended
  // entry accepts.
  return CardCreateContainerEx(card, index, flags, keySpec, keySize, keyData, ROLE_USER);
}
DWORD WINAPI CardCreateContainerEx(PCARD_DATA card, BYTE index, DWORD flags, DWORD keySpec, DWORD keySize,
                                   PBYTE keyData, PIN_ID pinId) {
  // Logged as "CardCreateContainer" (both entries come here); the frame is this entry's.
  CmCall call(card, "CardCreateContainerEx", kModule, "CardCreateContainer");
  logPointer(call.log, "card", card);
  logPointer(call.log, "pbKeyData", keyData);
  logNumber(call.log, "bContainerIndex", index);
  logNumber(call.log, "dwKeySpec", keySpec);
  logNumberHex(call.log, "dwFlags", flags);
  logNumber(call.log, "dwKeySize", keySize);
  logNumber(call.log, "PinId", pinId);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (flags != CARD_CREATE_CONTAINER_KEY_GEN && flags != CARD_CREATE_CONTAINER_KEY_IMPORT)
      return SCARD_E_INVALID_PARAMETER;
    // Tested before the EC branch, so P-521 is answered here and never reaches the EC code.
    if (keySpec == AT_ECDSA_P521 || keySpec == AT_ECDHE_P521) return SCARD_E_UNSUPPORTED_FEATURE;
    if (pinId != ROLE_USER) return SCARD_E_INVALID_PARAMETER;
    if (cmIsEcKeySpec(keySpec))
      return cmCreateContainerEcc(token, index, flags, keySpec, keySize, keyData);
    // Key specification 0 passes on purpose: an import takes its specification from the blob, and
    // a generation with 0 is refused in createRsaContainer.
    if (keySpec >= 3) return SCARD_E_INVALID_PARAMETER;
    return createRsaContainer(token, index, flags, keySpec, keySize, keyData, call.log);
  });
}
// Builds a CryptoAPI public key blob from the key's modulus and exponent. On success the caller
// owns the block and must release it with cmCspFree; on failure the outputs stay null and 0.
int32_t cmRsaPublicKeyBlob(CARD_DATA* card, PkcsObject* key, int32_t kind, BYTE** blob, DWORD* length) {
  *blob = nullptr;
  *length = 0;
  uint32_t bits = 0, exponent = 0;
  int32_t rc = cmReadModulusBits(key, &bits);
  if (rc != 0) return rc;
  // The bound keeps the modulus within the fixed array below. A size of 0 or above it is blamed on
  // the card, not on the caller.
  if (bits == 0 || bits > CM_RSA_MAX_BITS) return CKR_DEVICE_ERROR;
  const size_t size = cmRsaPublicBlobSize(bits);
  auto* out = static_cast<BYTE*>(cmCspAlloc(card, size));
  if (out == nullptr) return RC_NO_MEMORY;
  uint8_t modulus[CM_RSA_MAX_BITS / 8];
  // The length goes in as the expected size and comes back as the number of bytes read.
  int32_t modulusLength = static_cast<int32_t>(bits / 8);
  rc = cmReadModulus(key, modulus, &modulusLength);
  if (rc == 0) rc = cmReadPublicExponent(key, &exponent);
  if (rc == 0) {
    uint8_t e[4];
    const size_t eLength = cmUintToMinimalBigEndian(exponent, e);
    rc = cmRsaPublicBlob(kind == 1 ? CALG_RSA_SIGN : CALG_RSA_KEYX, bits, modulus,
                         static_cast<size_t>(modulusLength), e, eLength, out, size);
    // The blob's input came from the card, so bad data is reported as a device error.
    if (rc == RC_BAD_DATA) rc = CKR_DEVICE_ERROR;
  }
  if (rc != 0) {
    cmCspFree(card, out);
    return rc;
  }
  *blob = out;
  *length = static_cast<DWORD>(size);
  return 0;
}

int32_t cmContainerPublicKeyBlob(CARD_DATA* card, PkcsToken* token, int32_t kind, int32_t index, BYTE** blob,
                                 DWORD* length) {
  *blob = nullptr;
  *length = 0;
  PkcsObject* key = nullptr;
  // A missing key ends here with its own code, which cmGetContainerPublicKeys takes as "absent"
  // and not as a failure.
  int32_t rc = cmFindContainerKey(token, index, kind, &key);
  if (rc != 0) return rc;
  int32_t typeRc = 0;
  const uint32_t type = obReadUlong(key, CKA_KEY_TYPE, &typeRc);
  if (typeRc != CKR_OK) return typeRc;
  // Every type other than EC is treated as RSA.
  return type == CKK_EC ? cmEcPublicKeyBlob(card, key, kind, blob, length)
                        : cmRsaPublicKeyBlob(card, key, kind, blob, length);
}

// Collects the blobs of both kinds. One missing kind is normal and leaves its pointer null; only
// when neither gives a blob is the container reported as empty. Any other error releases what was
// already built, so a failing call hands over no memory. The version field is left to the caller.
int32_t cmGetContainerPublicKeys(CARD_DATA* card, PkcsToken* token, int32_t index, CONTAINER_INFO* info) {
  info->cbKeyExPublicKey = info->cbSigPublicKey = 0;
  info->pbKeyExPublicKey = info->pbSigPublicKey = nullptr;
  // Absent: no key of the kind in the map, or a curve without a blob form; anything else ends the step.
  auto absent = [](int32_t rc) { return rc == SCARD_E_NO_KEY_CONTAINER || rc == RC_NOT_SUPPORTED; };
  int32_t rc = cmContainerPublicKeyBlob(card, token, 0, index, &info->pbKeyExPublicKey, &info->cbKeyExPublicKey);
  // An absent exchange key must not end the search, since a container may hold only a signature
  // key.
  if (rc == 0 || absent(rc))
    rc = [&] {
      const int32_t sig = cmContainerPublicKeyBlob(card, token, 1, index, &info->pbSigPublicKey,
                                                   &info->cbSigPublicKey);
      return absent(sig) ? 0 : sig;
    }();
  if (rc == 0 && info->pbKeyExPublicKey == nullptr && info->pbSigPublicKey == nullptr)
    rc = SCARD_E_NO_KEY_CONTAINER;
  if (rc != 0) cmFreeContainerPublicKeys(card, info);
  return rc;
}

void cmFreeContainerPublicKeys(CARD_DATA* card, CONTAINER_INFO* info) {
  if (info->pbKeyExPublicKey != nullptr) cmCspFree(card, info->pbKeyExPublicKey);
  if (info->pbSigPublicKey != nullptr) cmCspFree(card, info->pbSigPublicKey);
  // The fields are reset after the release, so a second call on the same record does nothing.
  info->cbKeyExPublicKey = info->cbSigPublicKey = 0;
  info->pbKeyExPublicKey = info->pbSigPublicKey = nullptr;
}

DWORD WINAPI CardGetContainerInfo(PCARD_DATA card, BYTE index, DWORD flags, PCONTAINER_INFO info) {
  CmCall call(card, "CardGetContainerInfo", "cmRSA");
  logNumber(call.log, "bContainerIndex", index);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || flags != 0 || info == nullptr || !cmWritable(info, sizeof *info))
      return SCARD_E_INVALID_PARAMETER;
    // Versions 0 and 1 are accepted. The check comes before the refresh, so a mismatch costs no
    // card access.
    if (info->dwVersion >= 2) return RC_REVISION_MISMATCH;
    logNumber(call.log, "pContainerInfo->dwVersion", info->dwVersion);
    int32_t rc = cmRefreshTokenState(token);
    // On success the blobs are allocated for the host, which has to free them.
    if (rc == 0) rc = cmGetContainerPublicKeys(card, token, index, info);
    if (rc != 0) return rc;
    logNumber(call.log, "pContainerInfo->cbSigPublicKey", info->cbSigPublicKey);
    logNumber(call.log, "pContainerInfo->cbKeyExPublicKey", info->cbKeyExPublicKey);
    return 0;
  });
}
DWORD WINAPI CardQueryKeySizes(PCARD_DATA card, DWORD keySpec, DWORD flags, PCARD_KEY_SIZES sizes) {
  CmCall call(card, "CardQueryKeySizes", kModule);
  logPointer(call.log, "card", card);
  logNumber(call.log, "dwKeySpec", keySpec);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || flags != 0 || sizes == nullptr || !cmWritable(sizes, sizeof *sizes))
      return SCARD_E_INVALID_PARAMETER;
    if (sizes->dwVersion >= 2) return RC_REVISION_MISMATCH;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    KeyInfo limits{};
    DWORD minimum = 0, byDefault = 0, maximum = 0, step = 0;
    if (keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE) {
      rc = tokenGetKeySizeLimits(token, CKK_RSA, &limits);
      if (rc != 0) return rc;
      minimum = limits.minimum;
      byDefault = maximum = limits.maximum;
      step = limits.step;
    } else if (cmIsEcKeySpec(keySpec)) {
      const DWORD bits = keySpec == AT_ECDSA_P256 || keySpec == AT_ECDHE_P256 ? 256 : 384;
      // Token limits decide even for a known curve: with an EC maximum of 256, P-384 is refused.
      if (tokenGetKeySizeLimits(token, CKK_EC, &limits) != 0 || bits < limits.minimum || bits > limits.maximum)
        return SCARD_E_UNSUPPORTED_FEATURE;
      minimum = byDefault = maximum = bits;
      step = 1;
    } else if (keySpec == AT_ECDSA_P521 || keySpec == AT_ECDHE_P521) {
      return SCARD_E_UNSUPPORTED_FEATURE;
    } else {
      return SCARD_E_INVALID_PARAMETER;
    }
    // The caller's record is written only after every check has passed, so a failed query leaves
    // it as it was.
    sizes->dwMinimumBitlen = minimum;
    sizes->dwDefaultBitlen = byDefault;
    sizes->dwMaximumBitlen = maximum;
    sizes->dwIncrementalBitlen = step;
    logNumber(call.log, "pKeySizes->dwMinimumBitlen", minimum);
    logNumber(call.log, "pKeySizes->dwDefaultBitlen", byDefault);
    logNumber(call.log, "pKeySizes->dwIncrementalBitlen", step);
    logNumber(call.log, "pKeySizes->dwMaximumBitlen", maximum);
    return 0;
  });
}

namespace {
// The modulus length of a container key in bytes; keys above 4096 bits are not handled.
int32_t modulusBytes(PkcsObject* key, uint32_t* n) {
  *n = 0;
  uint32_t bits = 0;
  const int32_t rc = cmReadModulusBits(key, &bits);
  if (rc != 0) return rc;
  if (bits == 0) return CKR_DEVICE_ERROR;
  // 4096 bits give 512 bytes, which is still accepted.
  if (bits / 8 > kMaxModulusBytes) return SCARD_E_UNSUPPORTED_FEATURE;
  *n = bits / 8;
  return 0;
}

// What a refusal of the host's pad answers, by the hash algorithm of the record.
int32_t padRefusal(ALG_ID hash) {
  // Hash 0x8004 has bit 0x8000 and answers "unsupported", as do 0 and 0x10000000; 0x6610 lacks the
  // bit and is an invalid parameter.
  return hash == 0 || (hash & 0x8000U) != 0 || hash == 0x10000000U ? SCARD_E_UNSUPPORTED_FEATURE
                                                                    : SCARD_E_INVALID_PARAMETER;
}

// A PKCS#1 v1.5 type 1 block (big-endian): 00 01, at least eight FF, 00, then T. The offset of T, or 0.
size_t pkcs1Type1Payload(const uint8_t* block, size_t n) {
  // The shortest block is 2 + 8 + 1 = 11 bytes, with nothing after the separator.
  if (n < 11 || block[0] != 0x00 || block[1] != 0x01) return 0;
  size_t i = 2;
  while (i < n && block[i] == 0xFF) ++i;
  // In a block of 256 bytes with a T of 51, the FF run covers 2 to 203, the zero is at 204 and the
  // result is 205. 0 is free as a refusal, because a real offset is at least 11.
  if (i - 2 < 8 || i >= n || block[i] != 0x00) return 0;
  return i + 1;
}

// The private-key operation on a padded block of n big-endian bytes into `out` (n bytes). Keys of the
// companion applet sign T of a PKCS#1 v1.5 type 1 block themselves; other blocks they cannot sign.
int32_t signBlock(PkcsToken* token, PkcsObject* key, const uint8_t* block, uint32_t n, uint8_t* out,
                  int32_t* outLength) {
  TokenContext* ctx = ctxOf(token);
  *outLength = static_cast<int32_t>(n);
  // The second applet adds the padding itself, so it must get T alone; handing it the padded block
  // would pad twice.
  if (format5RsaKeyOnSecondApplet(ctx, key->engineHandle)) {
    const size_t at = pkcs1Type1Payload(block, n);
    if (at == 0) return SCARD_E_UNSUPPORTED_FEATURE;
    if (token->ops == nullptr || token->ops->signFinal == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return static_cast<int32_t>(token->ops->signFinal(ctx, key->engineHandle, CKM_RSA_PKCS, block + at,
                                                      static_cast<int32_t>(n - at), out, outLength));
  }
  // Other keys get the whole block through the raw RSA operation, which adds no padding of its
  // own.
  if (token->ops == nullptr || token->ops->cryptFinal == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return static_cast<int32_t>(token->ops->cryptFinal(ctx, key->engineHandle, CKM_RSA_X_509, 0, block,
                                                     static_cast<int32_t>(n), out, outLength));
}

// Signs the host's data with a container key in four steps: check the record, obtain a padded
// block, run the card operation, and return the signature in little-endian order. The result is
// memory the host must free; the record's output fields are set only on success or for a size
// query.
int32_t signRsa(CARD_DATA* card, PkcsToken* token, CARD_SIGNING_INFO* info, void* log) {
  const DWORD keySpec = info->dwKeySpec;
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return SCARD_E_INVALID_PARAMETER;
  // Any bit outside 0x60000007 is refused.
  if ((info->dwSigningFlags & 0x9FFFFFF8U) != 0) return SCARD_E_INVALID_PARAMETER;
  // CardSignData tested only the first 56 bytes, so a version 2 record has to be checked in full
  // before its later fields can be used.
  if (info->dwVersion == 2 && !cmWritable(info, sizeof *info)) return SCARD_E_INVALID_PARAMETER;
  if (info->dwVersion >= 3) return RC_REVISION_MISMATCH;
  logNumberHex(log, "pInfo->dwSigningFlags", info->dwSigningFlags);
  logNumber(log, "pInfo->bContainerIndex", info->bContainerIndex);
  logNumber(log, "pInfo->dwKeySpec", keySpec);
  logNumber(log, "pInfo->cbData", info->cbData);
  logPointer(log, "pInfo", info);

  int32_t rc = cmRefreshTokenState(token);
  PkcsObject* key = nullptr;
  // The key is looked up before the login test, so an empty container is reported as such even to
  // a logged-out caller.
  if (rc == 0) rc = cmFindContainerKey(token, info->bContainerIndex, cmIsAtSignature(keySpec) ? 1 : 0, &key);
  if (rc != 0) return rc;
  if (!cmIsUserLoggedIn(ctxOf(token))) return SCARD_W_SECURITY_VIOLATION;
  uint32_t n = 0;
  rc = modulusBytes(key, &n);
  if (rc != 0) return rc;
  // A size query ends before any padding, allocation or private-key operation; for a 2048-bit key
  // it answers 256.
  if ((info->dwSigningFlags & CARD_BUFFER_SIZE_ONLY) != 0) {
    info->cbSignedData = n;
    return 0;
  }
  // Data longer than the modulus can never fit in a block. The check follows the size query, which
  // does not depend on the data.
  if (info->cbData > n) return static_cast<int32_t>(kNteBadLen);

  // The padded block: the entry's own on hosts before Vista for data without a hash identifier (big-endian),
  // else the host's (little-endian, exactly n bytes).
  PBYTE padded = nullptr;
  DWORD paddedLength = 0;
  bool bigEndian = false;
  if ((info->dwSigningFlags & CRYPT_NOHASHOID) != 0 && !win::facts().vistaOrLater) {
    padded = static_cast<PBYTE>(cmCspAlloc(card, n));
    if (padded == nullptr) return RC_NO_MEMORY;
    paddedLength = n;
    bigEndian = true;
    // A padding error is only recorded in `rc`, so the common cleanup at the end still releases
    // the block.
    rc = kvRsaPadForSign(info->pbData, static_cast<int32_t>(info->cbData), padded, static_cast<int32_t>(n), 0);
  } else {
    // Without the host's callback no block can be made, which is answered like a callback that
    // refuses.
    if (card->pfnCspPadData == nullptr) return padRefusal(info->aiHashAlg);
    const DWORD r = card->pfnCspPadData(info, n, &paddedLength, &padded);
    if (r != 0) {
      // A refusing pad that handed out a block anyway does not leave it with the host.
      if (padded != nullptr) cmCspFree(card, padded);
      return padRefusal(info->aiHashAlg);
    }
    // The block must be exactly as long as the modulus, because the copy below reads n bytes from
    // it.
    if (padded == nullptr || paddedLength != n) rc = SCARD_E_INVALID_PARAMETER;
  }
  PBYTE out = nullptr;
  if (rc == 0) {
    // The work copy is always big-endian, as the card expects, whichever way the block was made.
    // `out` comes from the host's allocator because it is handed over on success.
    WorkBuffer block(n);
    out = static_cast<PBYTE>(cmCspAlloc(card, n));
    if (block.bytes == nullptr || out == nullptr) {
      rc = RC_NO_MEMORY;
    } else {
      if (bigEndian) std::memcpy(block.bytes, padded, n);
      else copyReversed(block.bytes, padded, n);
      int32_t outLength = 0;
      rc = signBlock(token, key, block.bytes, n, out, &outLength);
      // The reported length is checked before it is used to reverse `out`, which holds only n
      // bytes.
      if (rc == 0 && (outLength <= 0 || static_cast<uint32_t>(outLength) > n)) rc = CKR_DEVICE_ERROR;
      if (rc == 0) {
        // The card answers in big-endian order, while CryptoAPI signatures are little-endian.
        reverseBytes(out, static_cast<size_t>(outLength));
        info->pbSignedData = out;
        info->cbSignedData = static_cast<DWORD>(outLength);
      }
    }
  }
  if (padded != nullptr) {
    // The padded block is cleared before it goes back to the host's allocator. The smaller of the
    // two lengths is used, since a block with an unexpected length also arrives here.
    kvZeroMemory(padded, static_cast<int32_t>(paddedLength < n ? paddedLength : n));
    cmCspFree(card, padded);
  }
  // On success `out` belongs to the host through pbSignedData, so it is freed only after an error.
  if (rc != 0 && out != nullptr) cmCspFree(card, out);
  return rc;
}
}  // namespace

DWORD WINAPI CardSignData(PCARD_DATA card, PCARD_SIGNING_INFO info) {
  CmCall call(card, "CardSignData", kModule);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || info == nullptr || !cmWritable(info, 56) ||
        !cmWritable(info->pbData, info->cbData))
      return SCARD_E_INVALID_PARAMETER;
    // EC specifications branch off here, so signRsa only has to accept the two RSA ones.
    if (cmIsEcKeySpec(info->dwKeySpec)) return cmSignDataEcc(card, token, info);
    return signRsa(card, token, info, call.log);
  });
}

DWORD WINAPI CardRSADecrypt(PCARD_DATA card, PCARD_RSA_DECRYPT_INFO info) {
  CmCall call(card, "CardRSADecrypt", kModule);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    // Only exchange keys decrypt, so any other key specification is refused, and the lookup below
    // always uses kind 0.
    if (card == nullptr || token == nullptr || info == nullptr || !cmWritable(info, sizeof *info) ||
        !cmWritable(info->pbData, info->cbData) || info->dwKeySpec != AT_KEYEXCHANGE)
      return SCARD_E_INVALID_PARAMETER;
    if (info->dwVersion >= 3) return RC_REVISION_MISMATCH;
    // Only a version 2 record has a padding type; older ones mean raw decryption, and the host
    // gets the whole block back.
    DWORD padding = CARD_PADDING_NONE;
    if (info->dwVersion == 2) {
      padding = info->dwPaddingType;
      if (padding != CARD_PADDING_NONE && padding != CARD_PADDING_PKCS1 && padding != CARD_PADDING_OAEP)
        return SCARD_E_INVALID_PARAMETER;
    }
    logNumber(call.log, "pInfo->bContainerIndex", info->bContainerIndex);
    logNumber(call.log, "pInfo->dwKeySpec", info->dwKeySpec);
    logNumber(call.log, "pInfo->cbData", info->cbData);
    logNumber(call.log, "padding", padding);
    logPointer(call.log, "pInfo", info);

    PkcsObject* key = nullptr;
    int32_t rc = cmFindContainerKey(token, info->bContainerIndex, 0, &key);
    if (rc != 0) return rc;
    TokenContext* ctx = ctxOf(token);
    if (!cmIsUserLoggedIn(ctx)) return SCARD_W_SECURITY_VIOLATION;
    uint32_t n = 0;
    rc = modulusBytes(key, &n);
    if (rc != 0) return rc;
    // The ciphertext must fill the modulus. Of longer data, only the first n bytes are used.
    if (info->cbData < n) return SCARD_E_INSUFFICIENT_BUFFER;
    // OAEP is a valid request, so it passes the parameter check above and is refused as
    // unsupported only once key, login and length are in order.
    if (padding == CARD_PADDING_OAEP) return SCARD_E_UNSUPPORTED_FEATURE;
    if (token->ops == nullptr || token->ops->cryptFinal == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;

    // The host's data is little-endian: the card gets a big-endian copy, and the caller's buffer changes
    // only when the operation succeeded.
    WorkBuffer in(n), raw(n);
    if (in.bytes == nullptr || raw.bytes == nullptr) return RC_NO_MEMORY;
    copyReversed(in.bytes, info->pbData, n);
    auto length = static_cast<int32_t>(n);
    KeyInfo keyInfo{};
    // The card removes the padding only if PKCS#1 was asked for and the key reports the ability in
    // bit 0 of hwDecrypt. If the limits cannot be read, the padding is removed here.
    const bool cardUnpads = padding == CARD_PADDING_PKCS1 && objectGetKeySizeLimits(key, &keyInfo) == 0 &&
                            (keyInfo.hwDecrypt & 0x1U) != 0;
    // One card call is enough here: either the block goes back as it is, or the card has already
    // stripped it and `length` is the size of the message.
    if (padding == CARD_PADDING_NONE || cardUnpads) {
      rc = static_cast<int32_t>(token->ops->cryptFinal(ctx, key->engineHandle,
                                                       cardUnpads ? CKM_RSA_PKCS : CKM_RSA_X_509, 0, in.bytes,
                                                       static_cast<int32_t>(n), raw.bytes, &length));
      // The length drives the copy back into the caller's buffer, so a value outside 0 to n must
      // not get through.
      if (rc == 0 && (length < 0 || static_cast<uint32_t>(length) > n)) rc = CKR_DEVICE_ERROR;
    } else {
      // A third buffer keeps the padded block apart from the unpadded message in `raw`.
      WorkBuffer block(n);
      if (block.bytes == nullptr) return RC_NO_MEMORY;
      rc = static_cast<int32_t>(token->ops->cryptFinal(ctx, key->engineHandle, CKM_RSA_X_509, 0, in.bytes,
                                                       static_cast<int32_t>(n), block.bytes, &length));
      // A raw operation must return the whole block, since the padding is parsed from its first
      // byte.
      if (rc == 0 && length != static_cast<int32_t>(n)) rc = CKR_DEVICE_ERROR;
      if (rc == 0) rc = kvRsaUnpadDecrypted(block.bytes, length, raw.bytes, &length);
    }
    if (rc != 0) return rc;
    // Only the message bytes are written back, in little-endian order. With n = 256 and a message
    // of 32 bytes, the first 32 bytes change, cbData becomes 32 and the rest of the buffer keeps
    // the ciphertext.
    copyReversed(info->pbData, raw.bytes, static_cast<size_t>(length));
    info->cbData = static_cast<DWORD>(length);
    return 0;
  });
}
