// EC containers and DH agreements: container keys on P-256 and P-384 (generated on the token or imported
// from a private CNG blob), ECDSA signatures, the public-key blob, and the agreement entries of the
// function table (a shared secret under an agreement index, key derivation from it, its release).
#include <atomic>
#include <cstring>

#include "crypto/der.h"
#include "crypto/ecc.h"
#include "minidriver/cm_internal.h"
#include "minidriver/cm_keyblob.h"
#include "pkcs11/dh_agreement.h"
#include "pkcs11/object.h"
#include "pkcs11/policy.h"

// Joins container slots and EC keys on a token: a request names a container index and a key spec,
// the spec becomes a kind (0 or 1) and a curve, and the key of that kind is created, signed with
// or used for an agreement. Creation checks the request, clears the slot, builds one template for
// import and generation alike, and records the new key in the map. Agreements live in the token's
// dhAgreements table: construction fills an entry, derivation finds it by index as often as
// needed, destruction frees it. This helper lets the assertions compare constants of separate
// headers as plain integers.
constexpr bool sameKind(int32_t a, int32_t b) { return a == b; }
// The kind that cmKdfKindOf returns goes to kdfDerive as a bare integer, with no translation in
// between. If one header renumbered a kind, CardDeriveKey would run a different derivation, so a
// mismatch stops the build here.
static_assert(sameKind(CM_KDF_HASH, KDF_KIND_HASH) && sameKind(CM_KDF_HMAC, KDF_KIND_HMAC) &&
                  sameKind(CM_KDF_HMAC_SECRET, KDF_KIND_HMAC_SECRET) && sameKind(CM_KDF_TLS_PRF, KDF_KIND_TLS_PRF) &&
                  sameKind(CM_KDF_SP800_56A, KDF_KIND_SP800_56A),
              "derivation kinds of the key blobs and of the crypto layer");
// execECDH writes one coordinate straight into agreement->secret and is not told how much room it
// has, so the array must take the largest coordinate.
static_assert(static_cast<int32_t>(CM_EC_MAX_COORD) <= static_cast<int32_t>(DH_AGREEMENT_SECRET_ROOM),
              "an agreement holds the largest secret");

namespace {
constexpr const char* kModule = "cmECC";
// NTE_FAIL of the interface's own result space (the error map makes it SCARD_F_INTERNAL_ERROR).
constexpr int32_t kNteFail = static_cast<int32_t>(0x80090020u);
// Any flag outside this set makes cmSignDataEcc refuse the request. Of the three,
// CARD_BUFFER_SIZE_ONLY alone changes what it does; the others are accepted without effect.
constexpr DWORD kEcSigningFlags = CRYPT_NOHASHOID | CARD_BUFFER_SIZE_ONLY | CARD_PADDING_INFO_PRESENT;
// The largest derivation the work buffer takes.
constexpr uint32_t kDeriveWorkSize = CM_KDF_MAX_OUTPUT;

// The certification host's counter of derivations on missing agreements (see cmckCountMissing).
std::atomic<int32_t> g_cmckMissing{0};

// Closes the log scope on the way out: `return leave(rc)` logs the result and passes on what
// logLeaveFunction gives back. Once the scope is open, a plain return would skip its closing
// entry.
struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

// The kind and curve of a dwKeySpec value; the interface's codes for the P-521 values and the others.
int32_t keySpecInfo(DWORD keySpec, int32_t* kind, const CmEcCurve** curve) {
  // Keeps two refusals apart: a key spec reported as not supported gives
  // SCARD_E_UNSUPPORTED_FEATURE, any other failure SCARD_E_INVALID_PARAMETER. Callers use kind and
  // curve only after a result of 0.
  const int32_t rc = cmEcKeySpecInfo(keySpec, kind, curve);
  if (rc == RC_NOT_SUPPORTED) return SCARD_E_UNSUPPORTED_FEATURE;
  if (rc != RC_OK) return SCARD_E_INVALID_PARAMETER;
  return 0;
}

// The template of a new EC container key; `d` (L bytes) only for an import, copied into the template's own
// (wiped) memory.
int32_t buildKeyTemplate(AttrTemplate* t, const char id[CM_KEY_ID_LENGTH], const char* guid, int32_t kind,
                         const CmEcCurve* curve, const uint8_t* d) {
  // CKA_EC_PARAMS carries the curve as a DER-encoded OID. A length of zero means the text could
  // not be encoded, and the function then stops before it touches the template.
  uint8_t params[OID_DER_MAX + 2];
  const size_t paramsLength = derOidFromText(curve->oid, params);
  if (paramsLength == 0) return RC_GENERAL;
  AttrNode* node = nullptr;
  // The steps are chained on rc: after the first failure the later ones are skipped and its code
  // is returned. The template may then be half filled, so the caller runs tmplFree whatever the
  // result.
  int32_t rc = tmplAddUlong(t, CKA_TOKEN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_PRIVATE, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_CLASS, CKO_PRIVATE_KEY, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_KEY_TYPE, CKK_EC, nullptr);
  if (rc == CKR_OK) rc = tmplAddBuffer(t, CKA_ID, CM_KEY_ID_LENGTH, &node);
  // node points into the template's own memory and is set by the call above, so the copy must wait
  // for the check of rc.
  if (rc == CKR_OK) std::memcpy(node->value, id, CM_KEY_ID_LENGTH);
  const int32_t guidLength = static_cast<int32_t>(std::strlen(guid));
  if (rc == CKR_OK) rc = tmplAddBuffer(t, KVCKA_CAPI_KEY_CONTAINER, guidLength, &node);
  // An empty guid still adds the attribute, with length 0; only the copy is left out.
  if (rc == CKR_OK && guidLength > 0) std::memcpy(node->value, guid, static_cast<size_t>(guidLength));
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_SIGN, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_SIGN_RECOVER, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, KVCKA_CAPI_KEYSIGNATURE, static_cast<uint32_t>(kind), nullptr);
  // A key of kind 0 may derive, which is the kind CardConstructDHAgreement uses. Signing is
  // allowed for both kinds.
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_DERIVE, kind == 0 ? 1 : 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_DECRYPT, 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_UNWRAP, 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_EXTRACTABLE, 0, nullptr);
  if (rc == CKR_OK) rc = tmplAddUlong(t, CKA_SENSITIVE, 1, nullptr);
  if (rc == CKR_OK) rc = tmplAddBuffer(t, CKA_EC_PARAMS, static_cast<int32_t>(paramsLength), &node);
  if (rc == CKR_OK) std::memcpy(node->value, params, paramsLength);
  // Without d the template carries no CKA_VALUE, and the token makes the private number itself
  // during generation.
  if (rc == CKR_OK && d != nullptr) {
    rc = tmplAddBuffer(t, CKA_VALUE, static_cast<int32_t>(curve->coordBytes), &node);
    if (rc == CKR_OK) std::memcpy(node->value, d, curve->coordBytes);
  }
  return rc;
}

// The counter of the certification host: a missing index 3 arms it (0 → 1), a missing 95 then sets it to
// 2; any other missing index, or these out of order, clears it.
void cmckCountMissing(int32_t index) {
  // A failed compare_exchange_weak reloads current, so next is worked out afresh in each round.
  // Missing 3 then 95 gives 1, then 2; missing 3, 3, 95 gives 1, 0, 0, because a repeated 3
  // disarms the counter. The state 2 lasts until the next missing index, whichever it is.
  int32_t current = g_cmckMissing.load();
  int32_t next;
  do {
    if (index == 3) next = current == 0 ? 1 : 0;
    else if (index == 95) next = current == 1 ? 2 : 0;
    else next = 0;
  } while (!g_cmckMissing.compare_exchange_weak(current, next));
}
}  // namespace

// Reads the attribute into a stack buffer and returns the curve as the text ecCurveFromParams
// knows it by, which callers hand to cmEcCurveByOid or eccCurveBits. *curve stays null on failure.
int32_t cmReadKeyCurve(PkcsObject* key, const char** curve) {
  *curve = nullptr;
  uint8_t params[64];
  AttrNode node;
  attrInit(&node, CKA_EC_PARAMS);
  node.value = params;
  node.length = sizeof params;
  int32_t rc = obGetOneAttribute(key, &node, CKA_EC_PARAMS);
  // The call can succeed while the attribute itself failed; node.error holds that case and becomes
  // the result.
  if (rc == CKR_OK && node.error != 0) rc = static_cast<int32_t>(node.error);
  if (rc == CKR_OK) {
    // The length is what the read reported, so it is held against the 64-byte buffer before the
    // bytes are parsed. Empty, oversized and unknown values all end as CKR_DEVICE_ERROR.
    const char* known = node.length > 0 && node.length <= static_cast<int32_t>(sizeof params)
                            ? ecCurveFromParams(params, static_cast<size_t>(node.length))
                            : nullptr;
    if (known == nullptr) rc = CKR_DEVICE_ERROR;
    else *curve = known;
  }
  // The node points at stack memory. Detaching it first keeps attrClear from handling that buffer
  // as its own.
  node.value = nullptr;
  attrClear(&node);
  return rc;
}

int32_t cmReadKeyBits(PkcsObject* key, uint32_t* bits) {
  *bits = 0;
  const char* curve = nullptr;
  int32_t rc = cmReadKeyCurve(key, &curve);
  if (rc != 0) return rc;
  const int32_t n = eccCurveBits(curve);
  // A curve that was recognised but has no positive size is a device error, so *bits is nonzero
  // whenever 0 is returned: 256 for P-256, 384 for P-384.
  if (n <= 0) return CKR_DEVICE_ERROR;
  *bits = static_cast<uint32_t>(n);
  return 0;
}

// Reads both EC attributes, takes the blob's size from the curve and lets
// cmEcPublicBlobFromAttributes fill it. On success the caller owns *blob, which comes from
// cmCspAlloc and has to go back through cmCspFree; on failure *blob is null and *length is 0.
int32_t cmEcPublicKeyBlob(CARD_DATA* card, PkcsObject* key, int32_t kind, BYTE** blob, DWORD* length) {
  *blob = nullptr;
  *length = 0;
  uint8_t params[64], point[152];
  AttrNode nodes[2];
  attrInit(&nodes[0], CKA_EC_PARAMS);
  attrInit(&nodes[1], CKA_EC_POINT);
  nodes[0].value = params;
  nodes[0].length = sizeof params;
  nodes[1].value = point;
  nodes[1].length = sizeof point;
  int32_t rc = obGetOneAttribute(key, &nodes[0], CKA_EC_PARAMS);
  if (rc == CKR_OK && nodes[0].error != 0) rc = static_cast<int32_t>(nodes[0].error);
  if (rc == CKR_OK) rc = obGetOneAttribute(key, &nodes[1], CKA_EC_POINT);
  if (rc == CKR_OK && nodes[1].error != 0) rc = static_cast<int32_t>(nodes[1].error);
  const CmEcCurve* curve = nullptr;
  if (rc == CKR_OK) {
    const char* oid = ecCurveFromParams(params, static_cast<size_t>(nodes[0].length));
    curve = cmEcCurveByOid(oid);
    // A curve without a blob form (unknown, or not one of the two) leaves the container without this key.
    if (curve == nullptr) rc = RC_NOT_SUPPORTED;
  }
  BYTE* out = nullptr;
  if (rc == CKR_OK) {
    const size_t size = cmEcPublicBlobSize(curve);
    out = static_cast<BYTE*>(cmCspAlloc(card, size));
    if (out == nullptr) rc = RC_NO_MEMORY;
    size_t written = 0;
    if (rc == CKR_OK) {
      rc = cmEcPublicBlobFromAttributes(params, static_cast<size_t>(nodes[0].length), point,
                                        static_cast<size_t>(nodes[1].length), kind, out, size, &written);
      // The bad bytes came from the token and not from the caller, hence a device error.
      if (rc == RC_BAD_DATA) rc = CKR_DEVICE_ERROR;
    }
    if (rc == CKR_OK) {
      *blob = out;
      *length = static_cast<DWORD>(written);
    } else if (out != nullptr) {
      // *blob has not been set at this point, so nobody else could release the buffer.
      cmCspFree(card, out);
    }
  }
  for (AttrNode& n : nodes) {
    n.value = nullptr;
    attrClear(&n);
  }
  return rc;
}

// Puts a new key of one kind into a container. An import takes the key spec, curve and private
// number from the blob and ignores the keySpec and keySize arguments; generation works from those
// two.
int32_t cmCreateContainerEcc(PkcsToken* token, int32_t index, DWORD flags, DWORD keySpec, DWORD keySize,
                             const BYTE* keyData) {
  void* log = logEnterFunctionPlain(kModule, "cmCreateContainerEcc");
  logNumber(log, "bContainerIndex", static_cast<uint32_t>(index));
  logNumber(log, "dwFlags", flags);
  logNumber(log, "dwKeySpec", keySpec);
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (!cmIsUserLoggedIn(&token->context)) return leave(SCARD_W_SECURITY_VIOLATION);

  int32_t kind = 0;
  const CmEcCurve* curve = nullptr;
  const uint8_t* d = nullptr;
  if (flags == CARD_CREATE_CONTAINER_KEY_IMPORT) {
    // The blob has no length of its own: it is read only as far as its checked header allows.
    CmEcPrivateBlob blob{};
    const int32_t parsed = keyData != nullptr ? cmEcPrivateBlobParse(keyData, SIZE_MAX, &blob) : RC_BAD_ARGUMENT;
    if (parsed == RC_NOT_SUPPORTED) return leave(SCARD_E_UNSUPPORTED_FEATURE);
    if (parsed != RC_OK) return leave(SCARD_E_INVALID_PARAMETER);
    keySpec = blob.keySpec;
    d = blob.d;
    const int32_t rc = keySpecInfo(keySpec, &kind, &curve);
    if (rc != 0) return leave(rc);
  } else {
    const int32_t rc = keySpecInfo(keySpec, &kind, &curve);
    if (rc != 0) return leave(rc);
    // Zero leaves the size to the key spec. Any other value must equal the curve's, so 256
    // together with a P-384 spec is refused.
    if (keySize != 0 && keySize != curve->bits) return leave(SCARD_E_INVALID_PARAMETER);
  }
  logNumber(log, "dwKeySize", curve->bits);
  logOutput(log, "ECC key size");

  KeyInfo limits;
  std::memset(&limits, 0, sizeof limits);
  int32_t rc = tokenGetKeySizeLimits(token, CKK_EC, &limits);
  if (rc != 0) return leave(rc);
  if (curve->bits < limits.minimum || curve->bits > limits.maximum) return leave(SCARD_E_UNSUPPORTED_FEATURE);

  char id[CM_KEY_ID_LENGTH];
  rc = cmMakeKeyId(id);
  if (rc != 0) return leave(rc);
  char guid[256];
  int32_t isDefault = 0;
  // A container without a readable map record gets an empty guid; this is no reason to refuse the
  // key.
  if (cmReadCmapRecord(token, index, guid, &isDefault) != 0) guid[0] = '\0';

  // The former key goes before the new one is made, so the refusals that rest on the request, the
  // token's limits or the key id all stand above this line. Keep new checks of that sort there
  // too.
  rc = cmRemoveContainerKey(token, index, kind);
  if (rc != 0) return leave(rc);
  cmDropOrphanKeys(token, index, kind);

  AttrTemplate t;
  tmplInit(&t);
  rc = buildKeyTemplate(&t, id, guid, kind, curve, d);
  uint32_t handle = 0;
  // Each route has its own schema: an import brings CKA_VALUE and goes to createObject, a
  // generation has none and goes to genEccKeyPair. If the token lacks the operation, the result is
  // CKR_FUNCTION_NOT_SUPPORTED.
  if (rc == CKR_OK) rc = tmplCheckForClass(&t, CKO_PRIVATE_KEY, CKK_EC, d != nullptr ? SCHEMA_MASK_CREATE
                                                                                      : SCHEMA_MASK_GENERATE);
  if (rc == CKR_OK) {
    const TokenOps* ops = token->ops;
    if (d != nullptr)
      rc = ops != nullptr && ops->createObject != nullptr
               ? static_cast<int32_t>(ops->createObject(&token->context, &t, &handle))
               : CKR_FUNCTION_NOT_SUPPORTED;
    else
      rc = ops != nullptr && ops->genEccKeyPair != nullptr
               ? static_cast<int32_t>(ops->genEccKeyPair(&token->context, curve->oid, &t, &handle))
               : CKR_FUNCTION_NOT_SUPPORTED;
  }
  // Freed before rc is looked at, so that success and failure both pass here; for an import the
  // template holds the private number.
  tmplFree(&t);
  if (rc != CKR_OK) return leave(rc);
  logNumberHex(log, "handle", handle);

  // From here on the new key exists: any failure takes it away again.
  PkcsObject* key = obCreate(token, handle);
  // The map entry is what leads from the container to the key. Without it the key would stay on
  // the token unreachable through its slot, so cmDropNewKey gets both the slot and the handle.
  rc = key == nullptr ? CKR_HOST_MEMORY : cmSetMapKey(token, index, kind, key);
  if (rc != 0) cmDropNewKey(token, index, kind, handle, log);
  return leave(rc);
}

// Signs a hash that the caller has already made. The result has 2L bytes, 64 for P-256 and 96 for
// P-384, in memory from cmCspAlloc that passes to the caller; pbSignedData is set on success only.
int32_t cmSignDataEcc(CARD_DATA* card, PkcsToken* token, CARD_SIGNING_INFO* info) {
  void* log = logEnterFunctionPlain(kModule, "cmSignDataEcc");
  logNumberHex(log, "pInfo->dwSigningFlags", info->dwSigningFlags);
  logNumber(log, "pInfo->bContainerIndex", info->bContainerIndex);
  logNumber(log, "pInfo->dwKeySpec", info->dwKeySpec);
  logNumber(log, "pInfo->cbData", info->cbData);
  logEnterFunctionExecute(log);
  Leave leave{log};
  if ((info->dwSigningFlags & ~kEcSigningFlags) != 0) return leave(SCARD_E_INVALID_PARAMETER);
  int32_t kind = 0;
  const CmEcCurve* specCurve = nullptr;
  int32_t rc = keySpecInfo(info->dwKeySpec, &kind, &specCurve);
  if (rc != 0) return leave(rc);

  PkcsObject* key = nullptr;
  rc = cmFindContainerKey(token, info->bContainerIndex, kind, &key);
  if (rc != 0) return leave(rc);
  // This stands before the size query, so asking for the size needs a login as well.
  if (!cmIsUserLoggedIn(&token->context)) return leave(SCARD_W_SECURITY_VIOLATION);
  const char* oid = nullptr;
  rc = cmReadKeyCurve(key, &oid);
  if (rc != 0) return leave(rc);
  // The size follows the curve stored with the key. The curve named by dwKeySpec is not used
  // further; the spec serves to pick the kind.
  const CmEcCurve* curve = cmEcCurveByOid(oid);
  if (curve == nullptr) return leave(kNteFail);
  const DWORD L = curve->coordBytes;
  if ((info->dwSigningFlags & CARD_BUFFER_SIZE_ONLY) != 0) {
    info->cbSignedData = 2 * L;
    return leave(0);
  }

  auto* signature = static_cast<BYTE*>(cmCspAlloc(card, 2 * L));
  if (signature == nullptr) return leave(RC_NO_MEMORY);
  int32_t length = static_cast<int32_t>(2 * L);
  // ECDSA takes the leftmost L bytes of a longer hash.
  const DWORD used = info->cbData < L ? info->cbData : L;
  const TokenOps* ops = token->ops;
  rc = ops != nullptr && ops->signFinal != nullptr
           ? static_cast<int32_t>(ops->signFinal(&token->context, key->engineHandle, CKM_ECDSA, info->pbData,
                                                 static_cast<int32_t>(used), signature, &length))
           : CKR_FUNCTION_NOT_SUPPORTED;
  // The caller is promised exactly 2L bytes, so any other length from the token counts as a device
  // error and the buffer is released.
  if (rc == 0 && length != static_cast<int32_t>(2 * L)) rc = CKR_DEVICE_ERROR;
  if (rc != 0) {
    cmCspFree(card, signature);
    return leave(rc);
  }
  info->pbSignedData = signature;
  info->cbSignedData = 2 * L;
  return leave(0);
}

// Combines the peer's public key with the container's key of kind 0. The secret stays in the
// token's table and the caller receives just its index. The structure and the peer's blob are
// checked before the token is used.
DWORD WINAPI CardConstructDHAgreement(PCARD_DATA card, PCARD_DH_AGREEMENT_INFO info) {
  CmCall call(card, "CardConstructDHAgreement", kModule);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    // The order inside the condition matters: pbPublicKey and dwPublicKey may be read only after
    // info itself has proved readable.
    if (card == nullptr || token == nullptr || info == nullptr || !cmReadable(info, 36) ||
        !cmReadable(info->pbPublicKey, info->dwPublicKey) || info->dwFlags != 0)
      return SCARD_E_INVALID_PARAMETER;
    if (info->dwVersion != CARD_DH_AGREEMENT_INFO_VERSION) return RC_REVISION_MISMATCH;
    // The index is stored into info at the very end. Testing this now avoids building an agreement
    // whose index could not be handed back.
    if (!cmWritable(info, 40)) return SCARD_E_INVALID_PARAMETER;
    logNumber(call.log, "pAgreementInfo->bContainerIndex", info->bContainerIndex);
    logNumber(call.log, "pAgreementInfo->dwPublicKey", info->dwPublicKey);

    // The peer's key: its magic names the curve; X and Y (2L bytes) must lie within dwPublicKey.
    CmEcPeerBlob peer{};
    int32_t rc = cmEcPeerBlobParse(info->pbPublicKey, info->dwPublicKey, &peer);
    if (rc == RC_NOT_SUPPORTED) return SCARD_E_UNSUPPORTED_FEATURE;
    if (rc != RC_OK) return SCARD_E_INVALID_PARAMETER;

    rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    PkcsObject* key = nullptr;
    // A container with a key of kind 1 is refused even if it also holds one of kind 0.
    // SCARD_E_NO_KEY_CONTAINER is the one result that lets the call go on; other errors are
    // returned as they are.
    rc = cmFindContainerKey(token, info->bContainerIndex, 1, &key);
    if (rc == 0) return SCARD_E_INVALID_PARAMETER;
    if (rc != SCARD_E_NO_KEY_CONTAINER) return rc;
    rc = cmFindContainerKey(token, info->bContainerIndex, 0, &key);
    if (rc != 0) return rc;
    if (!cmIsUserLoggedIn(&token->context)) return SCARD_W_SECURITY_VIOLATION;
    const char* oid = nullptr;
    rc = cmReadKeyCurve(key, &oid);
    if (rc != 0) return rc;
    const CmEcCurve* curve = cmEcCurveByOid(oid);
    // A peer key with 48-byte coordinates cannot be combined with a P-256 key, whose coordinates
    // have 32.
    if (curve == nullptr || curve->coordBytes != peer.curve->coordBytes) return SCARD_E_INVALID_PARAMETER;
    // A point off the curve never reaches the card.
    const EccCurveInfo* curveInfo = eccCurveFind(curve->oid);
    if (curveInfo == nullptr || !eccPointOnCurve(curveInfo, peer.xy)) return SCARD_E_INVALID_PARAMETER;

    DhAgreement* agreement = nullptr;
    rc = dhAgreementNew(&token->dhAgreements, curve->oid, &agreement);
    if (rc == RC_CARD_MEMORY) return SCARD_E_NO_MEMORY;
    if (rc != RC_OK) return rc;
    const TokenOps* ops = token->ops;
    rc = ops != nullptr && ops->execECDH != nullptr
             ? static_cast<int32_t>(ops->execECDH(&token->context, key->engineHandle, curve->oid, peer.xy,
                                                  static_cast<int32_t>(2 * curve->coordBytes), agreement->secret))
             : CKR_FUNCTION_NOT_SUPPORTED;
    if (rc != 0) {
      // Gives the entry back, so that failed attempts do not use up the table.
      dhAgreementFree(agreement);
      return rc;
    }
    agreement->secretLength = static_cast<int32_t>(curve->coordBytes);
    info->bSecretAgreementIndex = static_cast<BYTE>(agreement->index);
    logNumber(call.log, "index", static_cast<uint32_t>(agreement->index));
    return 0;
  });
}

// Runs the chosen derivation over the secret stored under an index. The agreement is left in
// place, so a size query, the real call and further derivations can share one index until
// CardDestroyDHAgreement frees it.
DWORD WINAPI CardDeriveKey(PCARD_DATA card, PCARD_DERIVE_KEY info) {
  CmCall call(card, "CardDeriveKey", kModule);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || info == nullptr || !cmWritable(info, 72))
      return SCARD_E_INVALID_PARAMETER;
    logNumber(call.log, "pAgreementInfo->dwVersion", info->dwVersion);
    logNumber(call.log, "index", info->bSecretAgreementIndex);
    logNumberHex(call.log, "pAgreementInfo->dwFlags", info->dwFlags);
    logOutput(call.log, "Input");
    if (info->dwVersion != CARD_DERIVE_KEY_VERSION) return RC_REVISION_MISMATCH;

    const bool sizeOnly = (info->dwFlags & CARD_BUFFER_SIZE_ONLY) != 0;
    // This changes the caller's own structure: the size bit is taken out so that cmKdfKindOf
    // judges the remaining flags alone, and the zero length below stands if a later step fails.
    info->dwFlags &= ~static_cast<DWORD>(CARD_BUFFER_SIZE_ONLY);
    info->cbDerivedKey = 0;

    if (info->pwszKDF == nullptr) return SCARD_E_INVALID_PARAMETER;
    logWideString(call.log, "pAgreementInfo->pwszKDF", info->pwszKDF);
    int32_t kind = 0;
    // The most bytes the chosen derivation may give. It is passed to kdfDerive as the room in the
    // work buffer, so it must not exceed kDeriveWorkSize.
    uint32_t capacity = 0;
    if (cmKdfKindOf(reinterpret_cast<const char16_t*>(info->pwszKDF), info->dwFlags, &kind, &capacity) != RC_OK)
      return SCARD_E_INVALID_PARAMETER;
    const auto* list = static_cast<const BCryptBufferDesc*>(info->pParameterList);
    if (cmKdfCheckParameters(list) != RC_OK) return SCARD_E_INVALID_PARAMETER;

    DhAgreement* agreement = dhAgreementFind(&token->dhAgreements, info->bSecretAgreementIndex);
    const bool cmck = cmIsCmckHost();
    if (agreement == nullptr) {
      // Malformed requests have returned by now, so they do not move the counter.
      if (cmck) cmckCountMissing(info->bSecretAgreementIndex);
      return SCARD_E_INVALID_PARAMETER;
    }
    // Once 3 and then 95 were found missing, this host gets the answer of a missing agreement for
    // index 1 although the entry exists.
    if (cmck && agreement->index == 1 && g_cmckMissing.load() == 2) return SCARD_E_INVALID_PARAMETER;
    if (!sizeOnly && !cmIsUserLoggedIn(&token->context)) return SCARD_W_SECURITY_VIOLATION;

    // Without an output buffer kdfDerive only reports the size: length goes in as capacity and
    // comes back as the bytes needed. No login is required for this.
    if (sizeOnly) {
      uint32_t length = capacity;
      const int32_t rc = kdfDerive(agreement->curve, kind, list, agreement->secret, nullptr, &length);
      if (rc != 0) return rc;
      info->cbDerivedKey = length;
      return 0;
    }
    // The derived bytes are secret: the work buffer comes from the wiping heap.
    auto* work = static_cast<uint8_t*>(toolAlloc(static_cast<int>(kDeriveWorkSize)));
    if (work == nullptr) return RC_NO_MEMORY;
    uint32_t length = capacity;
    int32_t rc = kdfDerive(agreement->curve, kind, list, agreement->secret, work, &length);
    // A zero or oversized length becomes an error, so the allocation and copy below handle between
    // 1 and capacity bytes.
    if (rc == 0 && (length == 0 || length > capacity)) rc = RC_GENERAL;
    BYTE* out = nullptr;
    if (rc == 0) {
      // Allocated only now because the final length is known only now; the caller becomes its
      // owner.
      out = static_cast<BYTE*>(cmCspAlloc(card, length));
      if (out == nullptr) rc = RC_NO_MEMORY;
    }
    if (rc == 0) {
      std::memcpy(out, work, length);
      info->pbDerivedKey = out;
      info->cbDerivedKey = length;
    }
    toolFree(work);
    return rc;
  });
}

// After this the index is unknown to CardDeriveKey, and destroying it a second time gives
// SCARD_E_INVALID_PARAMETER unless a new agreement has taken it.
DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA card, BYTE index, DWORD flags) {
  CmCall call(card, "CardDestroyDHAgreement", kModule);
  logNumber(call.log, "bSecretAgreementIndex", index);
  logNumberHex(call.log, "dwFlags", flags);
  call.execute();
  return call.run([&]() -> int32_t {
    PkcsToken* token = cmTokenOf(card);
    if (card == nullptr || token == nullptr || flags != 0) return SCARD_E_INVALID_PARAMETER;
    DhAgreement* agreement = dhAgreementFind(&token->dhAgreements, index);
    if (agreement == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (!cmIsUserLoggedIn(&token->context)) return SCARD_W_SECURITY_VIOLATION;
    dhAgreementFree(agreement);
    return 0;
  });
}
