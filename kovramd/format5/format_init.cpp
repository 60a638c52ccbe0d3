// Token format and initialisation (TokenOps slots 24 and 25): the request and its rules, the capability
// record, the start-key expansion, and the format itself as a dry run that counts the bytes and a real
// pass that reports progress against that count.
//
// The real pass runs its steps in an order that no tear can turn into a token that looks formatted: the
// administration keys first (companion PIN 0001 verified before the main key changes, changed after
// it), then the wipe, the Format5 tree, the companion applet's objects, and the token-information file
// 000A last: a token without 000A is refused by the card module and formatted again.
#include <cstring>

#include "applet/kvj.h"
#include "applet/mvk_iso.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "kovra/kvcrypto.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "token/token_log.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {

// Turns a caller's format template into card commands. formatRequestInit copies the template into
// a FormatRequest, kvjCheckFormatRules fills in defaults and refuses combinations that cannot
// work, and kvjInitTokenEx asks the card what it holds to fill FormatOptions. kvjFormatToken then
// runs twice over the same request and options, first with the probe flag set to count, then for
// real. The TokenContext carries counters, progress callback and login state between these steps.
// The rules must run before the passes, which rely on the checked lengths and on keyChange.
constexpr const char* kModule = "JavaAppletToken";
constexpr int32_t kCkrAttributeValueInvalid = 0x13;
constexpr int32_t kCkrDeviceError = 0x30;
constexpr int32_t kCkrFunctionNotSupported = 0x54;
constexpr int32_t kCkrTemplateInconsistent = 0xD1;
constexpr int32_t kCkrTemplateIncomplete = 0xD0;
constexpr int32_t kStatusKeyMismatch = static_cast<int32_t>(0xFF00001D);

// Copies the caller's nodes (mark set) of a template.
int32_t copyCallerNodes(AttrTemplate* destination, const AttrTemplate* source) {
  // The destination is initialised before anything can fail, so an early return leaves a list that
  // formatRequestFree can release, with the nodes copied so far still in it.
  tmplInit(destination);
  for (AttrNode* s = tmplFirst(source); s; s = tmplNext(source, s)) {
    if (!s->mark) continue;
    AttrNode* d = nullptr;
    int32_t rc = tmplAdd(destination, s->type, &d);
    if (rc) return rc;
    // A node without data is kept without an allocation: a negative length becomes -1 and a null
    // value becomes length 0, and formatGiven later reports both as not given.
    if (s->length < 0 || !s->value) {
      attrClear(d);
      d->length = s->length < 0 ? -1 : 0;
      continue;
    }
    rc = attrAllocValue(d, s->length);
    if (rc) return rc;
    if (s->length) std::memcpy(d->value, s->value, static_cast<size_t>(s->length));
  }
  return 0;
}

// Overwrites the node when the type is already there and adds one otherwise, so the template does
// not collect two nodes of one type.
void setUlong(AttrTemplate* tmpl, uint32_t type, uint32_t value) {
  if (tFind(tmpl, type)) tmplSetUlong(tmpl, type, value);
  else (void)tmplAddUlong(tmpl, type, value, nullptr);
}

// The value of a 16-byte key or PIN node: 1 with it, 0 when not given, -1 when given with another length.
int32_t value16(const AttrTemplate* tmpl, uint32_t type, uint8_t out[16]) {
  // The length is tested before the copy, so out is written only when the result is 1. Callers
  // pass a null out to test presence and length alone. A 15-byte value gives -1, an empty one 0.
  const AttrNode* node = tFind(tmpl, type);
  if (!node || !node->value || node->length <= 0) return 0;
  if (node->length != 16) return -1;
  if (out) std::memcpy(out, node->value, 16);
  return 1;
}

// A missing node passes, and the limit is inclusive: with a maximum of 32, a label of 32 bytes
// passes and one of 33 does not.
bool within(const AttrTemplate* tmpl, uint32_t type, int32_t maximum) {
  const AttrNode* node = tFind(tmpl, type);
  return !node || node->length <= maximum;
}

// One rule that refuses: its text logged, the thread status set where it has one.
int32_t refuse(void* log, const char* text, int32_t status, int32_t rc) {
  logOutput(log, text);
  if (status) threadSetLastError(ERR_KIND_STATUS, status);
  return rc;
}

// The caller's progress callback behind one that keeps its first refusal: a refused command ends the
// format, and every later command (a clean-up whose failure a step may pass over) gets the same answer.
struct ProgressGate {
  KvjProgressCallback callback;
  void* context;
  int32_t answer;
};

// Once answer is non-zero the caller's callback is not called again and the stored value goes back
// for each later command. kvjInitTokenEx reads it after the pass and lets it replace the pass's
// own result.
int32_t gatedProgress(void* context, int32_t percent, const KvjApdu* apdu) {
  auto* gate = static_cast<ProgressGate*>(context);
  if (gate->answer == 0) gate->answer = gate->callback(gate->context, percent, apdu);
  return gate->answer;
}

// Takes the address of the context's pointer so that it can be nulled after the free; a secret
// that is already null is accepted.
void freeSecret(ProtectedBuffer** secret) {
  if (*secret) pbFree(*secret);
  *secret = nullptr;
}

}  // namespace

// ---- the request --------------------------------------------------------------------------------------

bool formatGiven(const AttrTemplate* tmpl, uint32_t type) {
  // Given means a value of at least one byte. A null template, a null value and a length of 0 or
  // -1 count as not given, so defaults apply to them.
  const AttrNode* node = tmpl ? tFind(tmpl, type) : nullptr;
  return node && node->value && node->length > 0;
}

// One byte is taken as the number itself, so a boolean attribute of value 1 reads as 1; four or
// more bytes go through attrGetUlong. Lengths 2 and 3 give the fallback, as an absent or empty
// value does.
uint32_t formatUlong(const AttrTemplate* tmpl, uint32_t type, uint32_t fallback) {
  const AttrNode* node = tmpl ? tFind(tmpl, type) : nullptr;
  if (!node || !node->value || node->length <= 0) return fallback;
  if (node->length == 1) return *static_cast<const uint8_t*>(node->value);
  if (node->length < 4) return fallback;
  return attrGetUlong(node);
}

// CKA_MODIFIABLE decides first: absent or zero gives AC_NEVER whatever KVCKA_OWNER holds. With it
// set, a non-zero owner gives AC_USER, and an absent or zero one AC_ADMIN.
uint8_t formatOwnerRule(const AttrTemplate* tmpl) {
  if (!formatUlong(tmpl, CKA_MODIFIABLE, 0)) return AC_NEVER;
  return formatUlong(tmpl, KVCKA_OWNER, 0) ? AC_USER : AC_ADMIN;
}

int32_t formatRequestInit(FormatRequest* request, const FormatTemplate* format) {
  std::memset(request, 0, sizeof *request);
  FormatTemplate& t = request->t;
  // The templates are initialised before the null check and before the first copy can fail, so
  // formatRequestFree can walk them after either outcome. The lists mine and theirs must keep the
  // same order, since the copy below pairs them by index.
  AttrTemplate* mine[] = {&t.tokenObject, &t.reserved, &t.pinPolicy, &t.secondAuth,
                          &t.privateCaching, &t.currentKey, &t.newKey, &t.deviceKey};
  for (AttrTemplate* tmpl : mine) tmplInit(tmpl);
  if (!format) return CKR_ARGUMENTS_BAD;
  const AttrTemplate* theirs[] = {&format->tokenObject, &format->reserved, &format->pinPolicy,
                                  &format->secondAuth, &format->privateCaching, &format->currentKey,
                                  &format->newKey, &format->deviceKey};
  for (size_t i = 0; i < sizeof mine / sizeof mine[0]; ++i) {
    const int32_t rc = copyCallerNodes(mine[i], theirs[i]);
    if (rc) return rc;
  }
  t.inheritSettings = format->inheritSettings;
  t.rsmOff = format->rsmOff;
  t.userMustChange = format->userMustChange;
  // The PINs are borrowed pointers, not copies, so the caller's buffers must stay valid until the
  // format ends. A length that comes without a pointer is stored as 0.
  t.userPin = format->userPin;
  t.userPinLength = format->userPin ? format->userPinLength : 0;
  t.userRetry = format->userRetry;
  t.soPin = format->soPin;
  t.soPinLength = format->soPin ? format->soPinLength : 0;
  t.soRetry = format->soRetry;
  t.progressCallback = format->progressCallback;
  t.progressContext = format->progressContext;
  request->soGiven = t.soPin && t.soPinLength > 0;
  request->userGiven = t.userPin && t.userPinLength > 0;
  return 0;
}

// Releases the copied nodes, then zeroes the request. The zeroing also clears list.next, so a
// second call finds nothing to free. Of the PINs only the borrowed pointers are cleared; the
// caller's buffers are left as they were.
void formatRequestFree(FormatRequest* request) {
  if (!request) return;
  FormatTemplate& t = request->t;
  for (AttrTemplate* tmpl : {&t.tokenObject, &t.reserved, &t.pinPolicy, &t.secondAuth, &t.privateCaching,
                             &t.currentKey, &t.newKey, &t.deviceKey})
    if (tmpl->list.next) tmplFree(tmpl);
  kvZeroMemory(request, sizeof *request);
}

// ---- rules --------------------------------------------------------------------------------------------

int32_t kvjCheckFormatRules(TokenContext* context, FormatRequest* request, const FormatOptions* options) {
  TokenCall call("kvjCheckFormatRules", kModule);
  call.execute();
  if (!context || !request || !options) return call.leave(CKR_ARGUMENTS_BAD);
  FormatTemplate& t = request->t;
  AttrTemplate* token = &t.tokenObject;
  // Noted before defaults are written, because afterwards a node added here would look like one
  // the caller gave.
  const bool callerRsm = formatGiven(token, KVCKA_RSM);
  const bool callerHmac = formatGiven(token, KVCKA_HMAC_SHA1);
  const bool inheritOrOff = t.inheritSettings || t.rsmOff;
  // The token object now on the card is looked up only when settings are inherited or RSM is
  // turned off; otherwise handle 0 is passed on.
  const uint32_t handle = inheritOrOff ? cardFindTokenObject(context, &kvjTokenOps) : 0;
  // rsmOff wins even over an RSM value from the caller. Without it, a missing RSM value is
  // resolved only when an administrator PIN is given, since RSM without an administrator is
  // refused further down.
  if (t.rsmOff) {
    setUlong(token, KVCKA_RSM, 0);
  } else if (request->soGiven && !callerRsm) {
    (void)cardGetTemplateUlong(context, &kvjTokenOps, static_cast<int32_t>(t.inheritSettings),
                               static_cast<int32_t>(t.rsmOff), token, KVCKA_RSM, handle, "RSM", 0);
  }
  // HMAC-SHA1 is resolved only on a token with feature 2. On a token without it, the refusal below
  // can therefore come only from a value the caller gave.
  const bool feature2 = kvjHasFeature(context, 2);
  if (feature2 && !callerHmac)
    (void)cardGetTemplateUlong(context, &kvjTokenOps, static_cast<int32_t>(t.inheritSettings),
                               static_cast<int32_t>(t.rsmOff), token, KVCKA_HMAC_SHA1, handle, "HMAC-SHA1", 1);
  // Read after the defaults have gone into the template, so these fields hold the resolved values,
  // and the rules below test them instead of the nodes.
  request->oneFactor = formatUlong(token, KVCKA_ONE_FACTOR, 0) != 0;
  request->rsa2048 = formatUlong(token, KVCKA_RSA_2048, 0) != 0;
  request->fips = formatUlong(token, KVCKA_FIPS, 0) != 0;
  request->cc = formatUlong(token, KVCKA_CC, 0) != 0;
  request->rsm = formatUlong(token, KVCKA_RSM, 0) != 0;
  request->hmac = formatUlong(token, KVCKA_HMAC_SHA1, 0) != 0;
  request->secondAuth = static_cast<int32_t>(formatUlong(&t.secondAuth, KVCKA_2NDAUTH_CREATE, 0));
  const bool lockMode = formatUlong(token, KVCKA_CRYPTO_LOCK_MODE, 0) != 0;
  const bool deviceKey = formatGiven(&t.deviceKey, CKA_KEY_TYPE);
  const bool newKey = formatGiven(&t.newKey, CKA_VALUE);
  const bool admin = request->soGiven, user = request->userGiven;
  void* log = call.log;
  int32_t rc = 0;
  // The first rule that matches decides, so the order fixes which reason is reported. Example:
  // FIPS and CC asked together on a FIPS token without the companion applet ends with CC not
  // supported and its thread status, because that test comes before the one for the incompatible
  // pair. A rule whose status is 0 leaves the thread status alone.
  if (request->hmac && !feature2)
    rc = refuse(log, "OTP is not supported by this token", static_cast<int32_t>(0xFF00000F), kCkrTemplateInconsistent);
  else if (request->rsa2048 && !kvjIsRsa2048Supported(context))
    rc = refuse(log, "RSA 2048 is not supported by this token", static_cast<int32_t>(0xFF000008),
                kCkrTemplateInconsistent);
  else if (request->secondAuth && request->oneFactor)
    rc = refuse(log, "Incompatible modes - one factor token cannot support secondary authentication key mode",
                static_cast<int32_t>(0xFF000009), kCkrTemplateInconsistent);
  else if (request->fips && !kvjIsFipsSupported(context))
    rc = refuse(log, "FIPS is not supported by this token", static_cast<int32_t>(0xFF000010), kCkrTemplateInconsistent);
  else if (request->cc && !options->companionApplet)
    rc = refuse(log, "CC is not supported by this token", static_cast<int32_t>(0xFF000021), kCkrTemplateInconsistent);
  else if (request->fips && (request->cc || request->rsm))
    rc = refuse(log, "FIPS and CC are not compatible", 0, kCkrTemplateInconsistent);
  else if (request->cc && request->rsm)
    rc = refuse(log, "RSM and CC are not compatible", 0, kCkrTemplateInconsistent);
  else if (lockMode)
    rc = refuse(log, "Token cannot support formatting in lock mode", static_cast<int32_t>(0xFF00000B), kCkrDeviceError);
  else if (request->rsm && options->vendorOtpApplet)
    rc = refuse(log, "RSM and VASCO are not compatible", 0, kCkrTemplateInconsistent);
  else if (options->hidToken)
    rc = refuse(log, "KovraHID is not supported", 0, kCkrFunctionNotSupported);
  else if (request->rsm && request->oneFactor)
    rc = refuse(log, "One-factor with RSM", 0, kCkrTemplateInconsistent);
  else if (request->rsm && !admin)
    rc = refuse(log, "RSM without administrator", 0, kCkrTemplateInconsistent);
  else if (request->rsm && !user)
    rc = refuse(log, "RSM without user", 0, kCkrTemplateInconsistent);
  else if (request->cc && request->oneFactor)
    rc = refuse(log, "One-factor with CC", 0, kCkrTemplateInconsistent);
  else if (request->cc && !admin)
    rc = refuse(log, "CC without administrator", 0, kCkrTemplateInconsistent);
  else if (request->cc && !user)
    rc = refuse(log, "CC without user", 0, kCkrTemplateInconsistent);
  else if (deviceKey && !newKey)
    rc = refuse(log, "Create device certificate with default start key", 0, kCkrTemplateInconsistent);
  if (rc) return call.leave(rc);

  // Bounds of the values, before anything is sent.
  const uint32_t iterations = formatUlong(token, KVCKA_USER_PIN_ITER, 0);
  // A retry counter is checked only when its PIN is given, and must lie in 1 to 15. PINs may have
  // up to 256 bytes, but 16 for CC. An iteration count of 0 passes, as it stands for the default
  // chosen below; when the applet flags are set, 500 is the only other count accepted.
  if ((user && (t.userRetry < 1 || t.userRetry > 15)) || (admin && (t.soRetry < 1 || t.soRetry > 15)))
    rc = refuse(log, "Retry counter out of range", 0, kCkrAttributeValueInvalid);
  else if (t.userPinLength < 0 || t.userPinLength > 256 || t.soPinLength < 0 || t.soPinLength > 256)
    rc = refuse(log, "PIN too long", 0, kCkrAttributeValueInvalid);
  else if (request->cc && (t.userPinLength > 16 || t.soPinLength > 16))
    rc = refuse(log, "CC PIN longer than 16 bytes", 0, kCkrAttributeValueInvalid);
  else if (ctxAppletFlagsSet(context) && iterations != 0 && iterations != 500)
    rc = refuse(log, "Iteration count not supported by this applet", 0, kCkrAttributeValueInvalid);
  else if (iterations > 1000000)
    rc = refuse(log, "Iteration count out of range", 0, kCkrAttributeValueInvalid);
  else if (value16(&t.currentKey, CKA_VALUE, nullptr) < 0 || value16(&t.newKey, CKA_VALUE, nullptr) < 0)
    rc = refuse(log, "Key value not of 16 bytes", 0, kCkrAttributeValueInvalid);
  else if (!within(token, KVCKA_PUK, 16) || !within(token, KVCKA_IMPORT_PIN, 16))
    rc = refuse(log, "PIN value longer than 16 bytes", 0, kCkrAttributeValueInvalid);
  else if (formatUlong(token, KVCKA_RESERVED_RSA_KEYS_2048, 0) > 256 || formatUlong(token, KVCKA_RESERVED_RSA_KEYS_1024, 0) > 256)
    rc = refuse(log, "Too many reserved key directories", 0, kCkrAttributeValueInvalid);
  else if (!within(token, CKA_LABEL, 32))
    rc = refuse(log, "Label longer than 32 bytes", 0, kCkrAttributeValueInvalid);
  if (rc) return call.leave(rc);
  // Without a count from the caller the default is 500 or 999. kvjInitTokenEx sets vendorOtpApplet
  // from the same applet flags that limit the count above to 500, so the default fits that limit.
  request->iterations = iterations ? static_cast<int32_t>(iterations) : (options->vendorOtpApplet ? 500 : 999);
  uint8_t current[16], next[16];
  const int32_t hasCurrent = value16(&t.currentKey, CKA_VALUE, current);
  const int32_t hasNew = value16(&t.newKey, CKA_VALUE, next);
  // One start key alone counts as a change, since the other side is then the configured key. Two
  // given keys count as a change only if their 16 bytes differ. The -1 of value16 cannot occur
  // here, because wrong lengths were refused above.
  request->keyChange = (hasCurrent || hasNew) && !(hasCurrent && hasNew && std::memcmp(current, next, 16) == 0);
  kvZeroMemory(current, sizeof current);
  kvZeroMemory(next, sizeof next);
  return call.leave(0);
}

// ---- capabilities -------------------------------------------------------------------------------------

uint32_t kvjGetFormatCaps(TokenContext* context, const uint8_t* request, uint8_t* caps) {
  TokenCall call("kvjGetFormatCaps", kModule);
  if (request) logHexBuffer(call.log, "request", request, FCAP_COUNT);
  call.execute();
  if (!context || !request || !caps) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  // The record is built in a local array and copied out at the end, so caps is not touched on bad
  // arguments and may even be the same buffer as request.
  uint8_t c[FCAP_COUNT] = {};
  const bool hid = kvjHasFeature(context, 14);
  const bool applet18 = kvjIsApplet18(context);
  c[FCAP_20] = 1;
  c[FCAP_11] = 1;
  c[FCAP_FORMAT] = hid ? 0 : 1;
  if (kvjHasFeature(context, 2)) c[FCAP_HMAC_SHA1] = 2;
  if (kvjIsRsa2048Supported(context)) c[FCAP_RSA_2048] = 2;
  // The first two request bytes decide how much is answered. With request[0] non-zero, only the
  // entries set above are reported. With request[0] zero and request[1] non-zero, FCAP_1 is added
  // and FCAP_FORMAT is taken back to 0.
  if (request[0] == 0) {
    c[FCAP_1] = applet18 ? 0 : 1;
    if (request[1] == 0) {
      c[FCAP_ADMIN_PIN] = c[FCAP_USER_PIN] = 1;
      c[FCAP_12] = c[FCAP_13] = 1;
      c[FCAP_14] = 1;
      c[FCAP_FIPS] = kvjIsFipsSupported(context) ? (applet18 ? 2 : 1) : 0;
      c[FCAP_CC] = kvjHasCompanion(context) ? 1 : 0;
      c[FCAP_17] = 1;
      c[FCAP_RSM] = ctxAppletFlagsSet(context) ? 0 : 1;
      // Looks at the record as it stands now, so an entry cleared by an earlier step no longer
      // counts as asked. If FIPS and CC are both requested and both available, the FIPS step sets
      // the CC entry to 0, the CC step is skipped, and FIPS stays. The order of the steps is thus
      // the priority: FIPS, CC, RSM.
      auto asked = [&](int32_t byte) { return request[byte] != 0 && c[byte] != 0; };
      if (asked(FCAP_FIPS)) {
        c[FCAP_CC] = c[FCAP_RSM] = 0;
        if (hid) c[FCAP_ADMIN_PIN] = 2;
      }
      if (asked(FCAP_CC)) c[FCAP_FIPS] = c[FCAP_RSM] = 0;
      if (asked(FCAP_RSM)) c[FCAP_FIPS] = c[FCAP_CC] = 0;
      if (asked(FCAP_FIPS)) {
        c[FCAP_USER_PIN] = 2;
        c[FCAP_ADMIN_PIN] = hid ? 2 : 1;
      }
      if (asked(FCAP_CC) || asked(FCAP_RSM)) c[FCAP_ADMIN_PIN] = c[FCAP_USER_PIN] = 2;
      // Comes last so that it holds over the values set above: a request without the administrator
      // PIN entry gets 2 for the user PIN whichever mode was asked.
      if (request[FCAP_ADMIN_PIN] == 0) c[FCAP_USER_PIN] = 2;
    } else {
      c[FCAP_FORMAT] = 0;
    }
  }
  std::memcpy(caps, c, FCAP_COUNT);
  logHexBuffer(call.log, "caps", caps, FCAP_COUNT);
  return static_cast<uint32_t>(call.leave(0));
}

// ---- administration keys ------------------------------------------------------------------------------

int32_t kvjExpandStartKey(const uint8_t startKey[16], uint8_t out[48]) {
  // Each third of the result is one AES-CBC block under the start key with a zero IV, over 16
  // bytes filled with the index: 00 for bytes 0 to 15, 01 for 16 to 31, 02 for 32 to 47. The same
  // start key therefore gives the same 48 bytes in both passes and in a later format.
  if (!startKey || !out) return RC_BAD_ARGUMENT;
  int32_t rc = 0;
  for (uint8_t i = 0; i < 3 && rc == 0; ++i) {
    uint8_t block[16], iv[16] = {};
    std::memset(block, i, sizeof block);
    KvCryptoCtxStorage storage{};
    auto* ctx = reinterpret_cast<KvCryptoCtx*>(&storage);
    int32_t length = 16;
    rc = kvCryptoCbcInit(ctx, kvCryptoAlgAES, KV_CRYPTO_ENCRYPT, startKey, 16, iv, 16);
    if (rc == 0) rc = kvCryptoCbcFinal(ctx, block, 16, KV_PAD_NONE, out + 16 * i, &length);
    if (rc == 0 && length != 16) rc = RC_GENERAL;
    kvCryptoFree(ctx);
  }
  // A failure in the third block would leave 32 bytes of key material in out, so the whole buffer
  // is cleared before the error is returned.
  if (rc) kvZeroMemory(out, 48);
  return rc ? RC_GENERAL : 0;
}

namespace {

// The pass's two keys: the expansion of the given start keys, else the configured default key.
struct PassKeys {
  uint8_t oldKey[48];
  uint8_t newKey[48];
  // The destructor wipes both keys whichever way kvjFormatToken is left after building them.
  ~PassKeys() { kvZeroMemory(this, sizeof *this); }
};

int32_t passKeys(const FormatRequest* request, PassKeys* keys) {
  uint8_t start[16];
  const int32_t hasCurrent = value16(&request->t.currentKey, CKA_VALUE, nullptr);
  const int32_t hasNew = value16(&request->t.newKey, CKA_VALUE, nullptr);
  if (hasCurrent < 0 || hasNew < 0) return kCkrAttributeValueInvalid;
  int32_t rc = 0;
  // The configured key fills both slots first, and a given start key then replaces its own slot.
  // With only a new key given, oldKey stays the configured one; with neither, both slots are equal
  // and the pass sends no key change. With both given, the configuration is not read.
  if (!hasCurrent || !hasNew) {
    uint8_t value[256];
    int32_t length = 0;
    rc = formatConfigRead(FMT_DEFAULT_ADMIN_KEY, value, &length);
    if (rc == 0) {
      std::memcpy(keys->oldKey, value, 48);
      std::memcpy(keys->newKey, value, 48);
    }
    kvZeroMemory(value, sizeof value);
    if (rc) return kCkrTemplateIncomplete;
  }
  if (hasCurrent) {
    value16(&request->t.currentKey, CKA_VALUE, start);
    rc = kvjExpandStartKey(start, keys->oldKey);
  }
  if (rc == 0 && hasNew) {
    value16(&request->t.newKey, CKA_VALUE, start);
    rc = kvjExpandStartKey(start, keys->newKey);
  }
  kvZeroMemory(start, sizeof start);
  return rc;
}

// A blocked key is treated like a wrong one: both mean that the card did not accept the
// administration key.
bool keyMismatch(int32_t rc) { return rc == RC_WRONG_PIN || rc == RC_PIN_BLOCKED; }

int32_t changeAppletKey(TokenContext* context, const uint8_t* oldKey, const uint8_t* newKey) {
  // The challenge is fetched directly before the command that uses it, and a failure in either
  // preparation step skips the change. Passing one key as both old and new changes nothing but
  // shows whether the card holds it.
  uint8_t iv[8], challenge[8];
  int32_t rc = kvCryptoRandomGenerate(nullptr, iv, sizeof iv);
  if (rc == 0) rc = kvj_GET_CHALLENGE(context, 0, challenge, sizeof challenge);
  if (rc == 0) rc = kvj_CHANGE_APPLET_KEY(context, oldKey, newKey, iv, challenge);
  kvZeroMemory(iv, sizeof iv);
  kvZeroMemory(challenge, sizeof challenge);
  return rc;
}

// The clearing PIN of PIN object 0x34 (the 8-character value on HID tokens).
int32_t clearingPin(const FormatOptions* options, uint8_t out[256], int32_t* length) {
  return formatConfigRead(options->hidToken ? FMT_CLEARING_PIN_HID : FMT_CLEARING_PIN, out, length) ? kCkrTemplateIncomplete : 0;
}

}  // namespace

// ---- one pass -----------------------------------------------------------------------------------------

int32_t kvjFormatToken(TokenContext* context, const FormatOptions* options, FormatRequest* request,
                       int32_t dryRun) {
  TokenCall call("kvjFormatToken", kModule);
  logNumber(call.log, "probe", static_cast<uint32_t>(dryRun));
  call.execute();
  if (!context || !options || !request) return call.leave(CKR_ARGUMENTS_BAD);
  // The flag tells the layers below to count instead of send. It is still set when a dry run
  // returns, so the caller has to restore it. The counters start from zero in both passes.
  context->probe = dryRun ? 1 : 0;
  context->probeBytes = 0;
  context->probeCommands = 0;
  // Nothing the dry run recorded, or an earlier command left, is a selection the card holds.
  (void)cardfs_select(context, nullptr);

  PassKeys keys;
  int32_t rc = passKeys(request, &keys);
  if (rc == 0 && !dryRun && !formatGiven(&request->t.newKey, CKA_VALUE))
    logOutput(call.log, options->companionApplet && request->cc
                            ? "warning: the token keeps the configured administration key and PIN 0001's default"
                            : "warning: the token keeps the configured administration key");
  // The companion applet takes part only when CC is asked for or a start key changes; otherwise a
  // companion on the token is left out of the key steps below.
  const bool companion = options->companionApplet && (request->cc || request->keyChange);
  MvkFormatState mvk;
  // Zeroed because mvkFormatEnd runs below even when mvkFormatBegin was not called.
  std::memset(&mvk, 0, sizeof mvk);
  if (rc == 0 && companion) rc = mvkFormatBegin(context, request, &mvk);

  if (rc == 0 && std::memcmp(keys.oldKey, keys.newKey, 48) != 0) {
    rc = changeAppletKey(context, keys.oldKey, keys.newKey);
    // Example of the recovery: an earlier format changed the main key from A to B and was torn.
    // Now A to B is refused, B to B succeeds, rc becomes 0 and the pass goes on. Without a
    // companion whose PIN was verified there is no such evidence, and the mismatch stands.
    if (keyMismatch(rc) && companion && mvk.adminVerified) {
      // 0001 still took its current value, so no format finished the change: a torn one may have
      // changed the main key already. The new key changing to itself shows it.
      const int32_t self = changeAppletKey(context, keys.newKey, keys.newKey);
      if (self == 0) {
        void* log = call.log;
        logOutput(log, "the applet key was changed by an earlier format");
        rc = 0;
      }
    }
    if (keyMismatch(rc)) threadSetLastError(ERR_KIND_STATUS, kStatusKeyMismatch);
  }
  if (rc == 0 && companion) rc = mvkFormatChangeAdmin(context, &mvk);

  // The device keys are kept by wiping instead of formatting, so this branch needs neither the
  // clearing PIN nor the new key. With rootAbsent set the wipe has already happened and nothing is
  // sent.
  if (rc == 0 && options->keepDeviceKeys) {
    CardPath root{};
    cardPathSet(&root, 0x6666, 0, 0, 0);
    root.length = 1;
    if (options->rootAbsent) {
      // Nothing left to wipe.
    } else if (options->openRootFirst) {
      // The access bytes of 6666 do not yet permit the wipe but can be changed. The bytes written
      // end in 00, at position 7, which is the byte kvjInitTokenEx tests to decide whether this
      // step is needed.
      const uint16_t id = 0x6666;
      static const uint8_t kOpen[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00};
      rc = kvj_SELECT_FILE(context, &id, 1, nullptr);
      if (rc == 0) rc = kvj_ADMIN_FILE(context, kOpen);
    }
    // The step above leaves 6666 selected, so the selection goes back to the top before the wipe.
    if (rc == 0 && !options->rootAbsent) rc = kvj_SELECT_FILE(context, nullptr, 0, nullptr);
    if (rc == 0 && !options->rootAbsent) rc = kvj_WIPE(context);
  } else if (rc == 0) {
    uint8_t challenge[8];
    uint8_t pin[256];
    int32_t pinLength = 0;
    // The clearing PIN is read once for two uses: the verification before the erase and the PIN
    // object created after FORMAT.
    const bool needPin = options->clearFirst || options->hidToken || options->companionApplet;
    if (needPin) rc = clearingPin(options, pin, &pinLength);
    if (rc == 0 && options->clearFirst) {
      KvjFileInfo mf;
      std::memset(&mf, 0, sizeof mf);
      // Prefilled with FF so that a select that fills in no access bytes is not mistaken for one
      // that names PIN object 0x34.
      std::memset(mf.ac, 0xFF, sizeof mf.ac);
      rc = kvj_SELECT_FILE(context, nullptr, 0, &mf);
      // The PIN is verified only when access byte 1 names object 0x34. A dry run has no real
      // access bytes to look at and counts the command regardless, so its total may be a little
      // higher than what the real pass sends.
      if (rc == 0 && (mf.ac[1] == 0x34 || context->probe)) rc = kvj_VERIFY_PIN(context, pin, pinLength);
      if (rc == 0) rc = kvj_GET_CHALLENGE(context, 0, challenge, sizeof challenge);
      // The new key authorises the erase and the FORMAT, because the key change has already run;
      // where it was skipped, both keys are equal. Each of the two commands gets a challenge of
      // its own.
      if (rc == 0) rc = kvj_ERASE_FILES(context, keys.newKey, challenge);
      if (keyMismatch(rc)) threadSetLastError(ERR_KIND_STATUS, kStatusKeyMismatch);
    }
    if (rc == 0) {
      static const uint8_t kFormatAc[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
      rc = kvj_GET_CHALLENGE(context, 0, challenge, sizeof challenge);
      if (rc == 0) rc = kvj_FORMAT(context, kFormatAc, keys.newKey, challenge);
      if (keyMismatch(rc)) threadSetLastError(ERR_KIND_STATUS, kStatusKeyMismatch);
    }
    // A token that is neither HID nor has a companion gets no PIN object here, even if clearFirst
    // made the pass read the PIN.
    if (rc == 0 && (options->hidToken || options->companionApplet)) {
      static const uint8_t kPinAc[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      rc = kvj_CREATE_PIN(context, kPinAc, pin, pinLength);
    }
    kvZeroMemory(challenge, sizeof challenge);
    kvZeroMemory(pin, sizeof pin);
  }

  // With no PIN given and no one-factor mode the pass ends at the cleared card: neither the file
  // tree nor 000A is written.
  const bool layout = request->soGiven || request->userGiven || request->oneFactor;
  if (rc == 0 && layout) {
    CardPath mf{};
    mf.length = 0;
    rc = cardfs_select(context, &mf);
    if (rc == 0) rc = format5CreateLayout(context, options, request);
  }
  if (rc == 0 && companion) rc = mvkFormatFinish(context, &mvk);
  // Runs on success and failure alike, so the companion state is closed before the pass can
  // return.
  mvkFormatEnd(&mvk);
  // The main applet is selected again after the companion steps, so that 000A is written through
  // it.
  if (rc == 0 && companion) rc = kvj_SELECT_APPLET(context);
  if (rc == 0 && layout) rc = format5CreateTokenInfo(context, request);
  return call.leave(rc);
}

// ---- initialisation -----------------------------------------------------------------------------------

uint32_t kvjInitToken(TokenContext* context, const FormatTemplate* format) {
  // Flags of 0 mean the dry run is followed by the real pass.
  return kvjInitTokenEx(context, format, 0);
}

uint32_t kvjInitTokenEx(TokenContext* context, const FormatTemplate* format, uint32_t flags) {
  TokenCall call("kvjInitToken", kModule);
  if (format) {
    const AttrNode* oneFactor = tFind(&format->tokenObject, KVCKA_ONE_FACTOR);
    logNumberHex(call.log, "tFind(&format->tokenObject, 0x80001128)", oneFactor ? 1u : 0u);
  }
  logNumberHex(call.log, "flags", flags);
  call.execute();
  if (!context || !format) return static_cast<uint32_t>(call.leave(CKR_ARGUMENTS_BAD));
  FormatRequest request;
  FormatOptions options;
  std::memset(&options, 0, sizeof options);
  int32_t rc = formatRequestInit(&request, format);
  bool sent = false;
  // On a card that is not a Java card these options stay 0, so the rules below refuse CC there for
  // want of a companion.
  if (rc == 0 && ctxIsJavaCard(context)) {
    options.hidToken = kvjHasFeature(context, 14) ? 1 : 0;
    options.companionApplet = kvjHasCompanion(context) ? 1 : 0;
    options.vendorOtpApplet = ctxAppletFlagsSet(context) ? 1 : 0;
  }
  if (rc == 0) rc = kvjCheckFormatRules(context, &request, &options);
  AttrTemplate* token = &request.t.tokenObject;
  if (rc == 0) {
    // The colour has to be fetched now, while the old token can still be read. A colour from the
    // caller wins, then tokenGetColor, then the token-information file; if both reads give a
    // negative value, 0 is used.
    if (!formatGiven(token, KVCKA_COLOR)) {
      int32_t colour = tokenGetColor(context);
      if (colour < 0) colour = format5GetColor(context);
      setUlong(token, KVCKA_COLOR, static_cast<uint32_t>(colour < 0 ? 0 : colour));
    }
    // FIPS is switched on for CC only after the rules have passed. They refuse FIPS together with
    // CC, so setting it earlier would turn away a valid CC request.
    if (request.cc) {
      setUlong(token, KVCKA_FIPS, 1);
      request.fips = 1;
    }
    uint8_t clear[8];
    int32_t length = sizeof clear;
    // The first byte must be 0 or 1 and becomes clearFirst, which makes kvjFormatToken erase the
    // files before FORMAT. A failed read, an empty answer or a larger value stops with a device
    // error before the card is changed.
    rc = cardfs_getData(context, 0x16, clear, &length);
    if (rc != 0 || length < 1 || clear[0] > 1) rc = kCkrDeviceError;
    else options.clearFirst = clear[0];
  }
  if (rc == 0) (void)cardReadInitCounters(context, options.counters);
  // Device keys are kept only when the caller gives neither start key. With one given,
  // keepDeviceKeys stays 0 and the pass takes the FORMAT branch.
  if (rc == 0 && !formatGiven(&request.t.currentKey, CKA_VALUE) && !formatGiven(&request.t.newKey, CKA_VALUE)) {
    const uint16_t root = 0x6666, keysDf = 0x666A;
    KvjFileInfo info;
    std::memset(&info, 0, sizeof info);
    std::memset(info.ac, 0xFF, sizeof info.ac);
    const int32_t found = kvj_SELECT_FILE(context, &root, 1, &info);
    if (found != 0 && found != RC_NOT_FOUND) {
      rc = found;
    } else {
      // Access byte 7 other than 00 rules out a direct wipe, while byte 4 at 00 lets the access
      // bytes be rewritten first. If neither holds, 666A is not looked for and the full FORMAT is
      // used.
      if (found == 0 && info.ac[7] != 0x00 && info.ac[4] == 0x00) options.openRootFirst = 1;
      // Without 6666 (a WIPE that was torn after it ran) the device keys are still there to keep: a
      // FORMAT would erase them.
      if (found != 0 || info.ac[7] == 0x00 || options.openRootFirst) {
        const int32_t device = kvj_SELECT_FILE(context, &keysDf, 1, nullptr);
        if (device != 0 && device != RC_NOT_FOUND) rc = device;
        options.keepDeviceKeys = device == 0 ? 1 : 0;
        // Set only when 666A is there but 6666 is not. The pass then skips the wipe and goes
        // straight on to the layout.
        options.rootAbsent = device == 0 && found != 0 ? 1 : 0;
      }
    }
  }
  // A factory value the pass needs and cannot have ends the format before anything changes.
  if (rc == 0) {
    uint8_t value[256];
    int32_t length = 0;
    // This mirrors passKeys: the configured key is needed as soon as one of the two start keys is
    // missing.
    const bool keyGiven = formatGiven(&request.t.currentKey, CKA_VALUE) && formatGiven(&request.t.newKey, CKA_VALUE);
    if (!keyGiven && formatConfigRead(FMT_DEFAULT_ADMIN_KEY, value, &length) != 0) rc = kCkrTemplateIncomplete;
    // The clearing PIN is checked under the same conditions as needPin in kvjFormatToken, and not
    // when device keys are kept, since that branch does not use it.
    if (rc == 0 && !options.keepDeviceKeys && (options.clearFirst || options.hidToken || options.companionApplet))
      rc = clearingPin(&options, value, &length);
    // The companion PIN is needed when the companion takes part and at least one start key is
    // missing. The value itself is dropped; only its presence matters here.
    if (rc == 0 && options.companionApplet && (request.cc || request.keyChange) &&
        !(value16(&request.t.currentKey, CKA_VALUE, nullptr) && value16(&request.t.newKey, CKA_VALUE, nullptr)) &&
        formatConfigRead(FMT_COMPANION_ADMIN_PIN, value, &length) != 0)
      rc = kCkrTemplateIncomplete;
    kvZeroMemory(value, sizeof value);
    if (rc) logOutput(call.log, "a factory value the format needs is not configured");
  }
  if (rc == 0) {
    (void)cardfs_select(context, nullptr);
    cardfs_invalidateCache(context);
    // Dry run: nothing goes to the card; the applet layers count what would.
    const int32_t saved = context->probe;
    (void)kvjFormatToken(context, &options, &request, 1);
    // kvjFormatToken leaves the flag at 1 after the dry run. Without this line the marker renewal
    // below would still run in counting mode.
    context->probe = saved;
    context->probeTotal = context->probeBytes;
    logNumber(call.log, "probeTotal", static_cast<uint32_t>(context->probeTotal));
    logNumber(call.log, "probeCommands", static_cast<uint32_t>(context->probeCommands));
    (void)cardfs_select(context, nullptr);
    // Leaves before sent is set, so a caller that only wants the count keeps its login and cached
    // secrets. probeTotal stays in the context for it to read.
    if (flags & KVJ_FORMAT_DRY_RUN_ONLY) {
      formatRequestFree(&request);
      kvZeroMemory(&options, sizeof options);
      return static_cast<uint32_t>(call.leave(0));
    }
    ProgressGate gate{request.t.progressCallback, request.t.progressContext, 0};
    // The gate is installed after the dry run, so the caller's callback hears only of the real
    // commands. Without a callback the context's own pointers are not replaced.
    if (gate.callback) {
      context->progressCallback = gatedProgress;
      context->progressContext = &gate;
    }
    // Set before the marker is renewed, so the logins and secrets are dropped even if that first
    // command fails.
    sent = true;
    // A fresh marker on the card before anything else changes: every other process drops what it
    // cached of the old token from here on.
    context->markerRenewed = 0;
    context->probeBytes = 0;
    rc = cardfs_renewMarker(context);
    if (rc == 0) rc = kvjFormatToken(context, &options, &request, 0);
    // A refusal by the caller takes precedence over the pass's result, including a success reached
    // because a step passed over the refused command.
    if (gate.answer) rc = gate.answer;
    // The gate lives on this block's stack, so the context must not keep a pointer to it once the
    // pass is over.
    context->progressCallback = nullptr;
    context->progressContext = nullptr;
    context->probeTotal = 0;
  }
  if (sent) {
    // Whatever the outcome, no login and no secret of the old token survives.
    context->userLoggedIn = 0;
    context->adminLoggedIn = 0;
    context->mvkUserVerified = 0;
    // The secrets are freed and their pointers nulled, so later code finds no PIN of the old token
    // in the context.
    freeSecret(&context->userSecret);
    freeSecret(&context->adminSecret);
    freeSecret(&context->secondAuthSecret);
    cardfs_dropPrivateCache(context);
  }
  // Reached on failure as well: formatRequestInit leaves the request in a state that can be freed
  // even when a copy failed halfway.
  formatRequestFree(&request);
  kvZeroMemory(&options, sizeof options);
  return static_cast<uint32_t>(call.leave(rc));
}
