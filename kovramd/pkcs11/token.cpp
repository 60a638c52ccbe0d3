// Token records, the token list, slot-driver registration and the token-level queries.
#include "pkcs11/token.h"

#include <cstddef>
#include <cstring>

#include "applet/pcsc.h"
#include "crypto/crypto.h"
#include "pkcs11/dh_agreement.h"
#include "pkcs11/main.h"
#include "pkcs11/object.h"
#include "platform/module.h"
#include "property/property.h"
#include "tool/log.h"
#include "tool/protmem.h"
#include "tool/services.h"

namespace {

constexpr const char* kModule = "PKCS11.token";
constexpr const char* kTokenCategory = "PkcsToken";

// Process-wide state; changed only under pkcsLock (the start) or globalLock (the card module).
ToolListNode g_tokens = {&g_tokens, &g_tokens};
// The token without a driver. It is not in g_tokens and has no handle, so it has to be destroyed
// separately.
PkcsToken* g_slotless = nullptr;
// Singly linked through SlotDriver::next, in the order of registration.
SlotDriver* g_drivers = nullptr;
// Serves as both slot id and handle number of the next token; tokensFinalize sets it back to 0.
int32_t g_nextId = 0;
// The plug-in's "getInterface", looked up once per process.
bool g_interfaceLooked = false;
SlotSimGetInterface g_getInterface = nullptr;
// Kept across tokensFinalize together with the lookup flag, so a later start uses the same module
// again and a failed load is not retried.
HMODULE g_simModule = nullptr;

// The cast is valid only while link is the first member of PkcsToken.
PkcsToken* tokenOf(ToolListNode* link) { return reinterpret_cast<PkcsToken*>(link); }

// ---- login-state routines for slot drivers ----
void setLoginSeen(TokenContext* context, int32_t value) { context->loginSeen = value; }
int32_t getLoginSeen(TokenContext* context) { return context->loginSeen; }
// Login also marks the context as seen, but a logout leaves that mark set; it has to be cleared
// through setLoginSeen.
void setUserLoggedIn(TokenContext* context, int32_t value) {
  context->userLoggedIn = value;
  if (value == 1) setLoginSeen(context, 1);
}
int32_t getUserLoginSeen(TokenContext* context) { return getLoginSeen(context); }
void setAdminLoggedIn(TokenContext* context, int32_t value) {
  context->adminLoggedIn = value;
  if (value == 1) setLoginSeen(context, 1);
}
// Needs both flags: once loginSeen is cleared, the administrator counts as logged out even if
// adminLoggedIn is still 1.
int32_t isAdminLoggedIn(TokenContext* context) { return context->adminLoggedIn && context->loginSeen ? 1 : 0; }

void freeSecret(ProtectedBuffer** secret) {
  if (*secret != nullptr) pbFree(*secret);
  *secret = nullptr;
}

// The plug-in's driver, or null when there is none (a missing module, export or descriptor is logged).
SlotDriver* simulatorDriver(void* log) {
  if (!g_interfaceLooked) {
    // Set before the load is tried, so that a failure counts as looked up too.
    g_interfaceLooked = true;
    g_simModule = toolLoadTokenSimulator();
    if (g_simModule != nullptr)
      g_getInterface = reinterpret_cast<SlotSimGetInterface>(
          reinterpret_cast<void*>(win::GetProcAddress(g_simModule, SLOT_SIM_INTERFACE_EXPORT)));
  }
  if (g_simModule == nullptr) return nullptr;
  if (g_getInterface == nullptr) {
    logOutput(log, "Token simulator has no getInterface");
    return nullptr;
  }
  // The plug-in is asked for its descriptor on each call, and the answer is a pointer to a
  // pointer, so both levels are checked.
  SlotDriver** slot = g_getInterface();
  if (slot == nullptr || *slot == nullptr) {
    logOutput(log, "Token simulator has no slot driver");
    return nullptr;
  }
  (*slot)->module = g_simModule;
  return *slot;
}

}  // namespace

// ---- records --------------------------------------------------------------------------------------

PkcsToken* tokenCreate(SlotDriver* driver, int32_t index) {
  // With a driver, the token gets the next id, a handle and a place at the end of the list. With a
  // null driver it is returned early with slot id -1, unregistered, and the caller owns it.
  auto* token = static_cast<PkcsToken*>(toolAlloc(sizeof(PkcsToken)));
  if (token == nullptr) return nullptr;
  std::memset(token, 0, sizeof(*token));
  // The list heads must be linked to themselves; the zeros from memset are not an empty list.
  listInit(&token->link);
  listInit(&token->objects);
  listInit(&token->dhAgreements);
  token->setLoginSeen = setLoginSeen;
  token->getLoginSeen = getLoginSeen;
  token->setUserLoggedIn = setUserLoggedIn;
  token->getUserLoginSeen = getUserLoginSeen;
  token->setAdminLoggedIn = setAdminLoggedIn;
  token->isAdminLoggedIn = isAdminLoggedIn;
  token->slotId = -1;
  token->context.slot.slotId = -1;
  token->context.slot.index = -1;
  token->context.currentPath.length = -1;
  token->context.perfCallback = getPerformanceCounter();
  if (driver == nullptr) return token;

  int32_t id = g_nextId;
  // The id is used up only after registration succeeds, so a failure leaves no gap in the
  // numbering.
  if (handleRegister(kTokenCategory, static_cast<uint32_t>(id), token) != RC_OK) {
    toolFree(token);
    return nullptr;
  }
  ++g_nextId;
  token->slotId = id;
  token->context.driver = driver;
  token->context.slot.slotId = id;
  token->context.slot.index = index;
  listInsertBefore(&token->link, &g_tokens);
  // Called last, when slot id, index and driver are already in place for the driver to read.
  if (driver->initSlot != nullptr) driver->initSlot(&token->context.slot);
  return token;
}

// Brings a token back to its state without a card but keeps the record, its id and its place in
// the list, so the slot can be used again. tokenDestroy builds on it for the final removal.
void cleanToken(PkcsToken* token) {
  if (token == nullptr) return;
  void* log = logEnterFunction(kModule, "cleanToken", LOG_CAT_DEFAULT);
  logNumber(log, "token->slotId", static_cast<uint32_t>(token->slotId));
  logEnterFunctionExecute(log);
  TokenContext* ctx = &token->context;

  dhAgreementDropAll(&token->dhAgreements);
  int32_t freed = 0;
  // Each round frees the first object, so the loop ends only because obFree takes the object off
  // this list. This happens while token->ops is still set.
  while (token->objects.next != nullptr && token->objects.next != &token->objects) {
    obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
    ++freed;
  }
  logNumber(log, "objFree", static_cast<uint32_t>(freed));

  if (token->ops != nullptr) {
    // The engine finishes first, while secrets and caches still exist.
    if (token->ops->final != nullptr) token->ops->final(ctx);
    freeSecret(&ctx->secondAuthSecret);
    freeSecret(&ctx->userSecret);
    freeSecret(&ctx->adminSecret);
    // Only engines with a nonzero kind use the two caches; the unlock path makes the same
    // distinction.
    if (token->ops->kind != 0) {
      kvCacheFree(&ctx->pubCache);
      kvCacheFree(&ctx->prvCache);
    }
  }
  token->ops = nullptr;

  SlotDriver* driver = ctx->driver;
  if (driver != nullptr && driver->releaseSlot != nullptr) driver->releaseSlot(&ctx->slot);
  // Has to read lockOwner before it is cleared below.
  if (token->lockOwner != nullptr && driver != nullptr && driver->unlock != nullptr) driver->unlock(&ctx->slot, 1);

  if (token->trackSlotSerial) {
    // Counted up without overflow; a result of 0 or less (and the step past the largest value) is 1.
    int32_t serial = ctx->slot.serial;
    ctx->slot.serial = serial <= 0 || serial == INT32_MAX ? 1 : serial + 1;
    logNumber(log, "token->context.slot.serial", static_cast<uint32_t>(ctx->slot.serial));
    logOutput(log, "New slot serial");
  }

  token->engineLock = 0;
  token->lockOwner = nullptr;
  if (ctx->recordedApdu != nullptr) toolFree(ctx->recordedApdu);
  ctx->recordedApdu = nullptr;
  ctx->recordedApduLength = 0;
  logLeaveFunction(log, 0);
}

int32_t setCachedMarker() {
  void* log = logEnterFunction(kModule, "setCachedMarker", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  return logLeaveFunction(log, RC_NOT_SUPPORTED);
}

// Ends the ownership of the token, then lets the engine unlock and closes the transaction on both
// caches with the current marker. It does not call the driver's own unlock.
void unlockTokenContext(PkcsToken* token) {
  if (token == nullptr) return;
  void* log = logEnterFunction(kModule, "unlockTokenContext", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  TokenContext* ctx = &token->context;
  token->lockOwner = nullptr;
  token->engineLock = 0;
  if (token->ops != nullptr) {
    bool cached = token->ops->kind != 0;
    // Only the private cache is dropped on unlock; the public one survives to the next
    // transaction.
    if (cached && token->dropPrivateCache == 1) kvCacheFree(&ctx->prvCache);
    if (token->ops->unlock != nullptr) token->ops->unlock(ctx);
    if (cached) {
      if (ctx->markerRenewed) {
        setCachedMarker();
        ctx->markerRenewed = 0;
      }
      kvCacheEndTransaction(&ctx->prvCache, ctx->cacheMarker);
      kvCacheEndTransaction(&ctx->pubCache, ctx->cacheMarker);
    }
  }
  logLeaveFunction(log, 0);
}

// Does not unlink the token, so the caller must take it off g_tokens first, as tokensFinalize
// does.
void tokenDestroy(PkcsToken* token) {
  if (token == nullptr) return;
  if (token->lockOwner != nullptr) unlockTokenContext(token);
  cleanToken(token);
  if (token != g_slotless) {
    SlotDriver* driver = token->context.driver;
    if (driver != nullptr && driver->finalSlot != nullptr) driver->finalSlot(&token->context.slot);
    // The handle is removed only if it still leads to this token, so an entry that belongs to
    // another record under the same number is left alone.
    if (token->slotId >= 0 && handleLookup(kTokenCategory, static_cast<uint32_t>(token->slotId)) == token)
      handleUnregister(kTokenCategory, static_cast<uint32_t>(token->slotId));
  }
  if (token->pinContextString != nullptr) toolFree(token->pinContextString);
  toolFree(token);
}

// ---- drivers and the token list -------------------------------------------------------------------

int32_t slotDriverRegister(SlotDriver* driver) {
  if (driver == nullptr) return CKR_ARGUMENTS_BAD;
  driver->next = nullptr;
  if (driver->init != nullptr && driver->init() != 0) return CKR_FUNCTION_FAILED;
  // Read after init, which may set the count. A driver without slots is not an error: it is
  // finalised at once and never linked.
  if (driver->slotCount <= 0) {
    if (driver->final != nullptr) driver->final();
    return CKR_OK;
  }
  // The driver is linked before its tokens are created. If one of them fails, tokensFinalize can
  // still find the driver and finalise it.
  SlotDriver** tail = &g_drivers;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = driver;
  driver->firstSlot = nullptr;
  TokenSlot* previous = nullptr;
  for (int32_t i = 0; i < driver->slotCount; ++i) {
    PkcsToken* token = tokenCreate(driver, i);
    if (token == nullptr) return CKR_HOST_MEMORY;
    // The slot chain points into the token records, so firstSlot and nextSlot are valid only as
    // long as those tokens exist.
    TokenSlot* slot = &token->context.slot;
    slot->nextSlot = nullptr;
    if (previous == nullptr) driver->firstSlot = slot;
    else previous->nextSlot = slot;
    previous = slot;
  }
  return CKR_OK;
}

int32_t tokensInitialize() {
  void* log = logEnterFunction(kModule, "tokensInitialize", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  // Registered first, so its slots get the lowest ids: with three slots here they are 0 to 2, and
  // the simulator's start at 3.
  int32_t rc = slotDriverRegister(&pcscSlotDriver);
  if (rc == CKR_OK) {
    SlotDriver* sim = simulatorDriver(log);
    // A missing simulator leaves rc at CKR_OK, but one that is present and fails to register fails
    // the whole start.
    if (sim != nullptr) rc = slotDriverRegister(sim);
  }
  if (rc == CKR_OK) {
    g_slotless = tokenCreate(nullptr, -1);
    if (g_slotless == nullptr) rc = CKR_HOST_MEMORY;
  }
  // Undoes a partial start; each step of tokensFinalize copes with lists that are empty or only
  // partly filled.
  if (rc != CKR_OK) tokensFinalize();
  return logLeaveFunction(log, rc);
}

void tokensFinalize() {
  void* log = logEnterFunction(kModule, "tokensFinalize", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  ToolListNode* link;
  while ((link = listPopFirst(&g_tokens)) != nullptr) {
    listInit(link);
    tokenDestroy(tokenOf(link));
  }
  if (g_slotless != nullptr) {
    PkcsToken* slotless = g_slotless;
    // g_slotless is cleared only afterwards, because tokenDestroy compares against it to skip the
    // driver and handle steps.
    tokenDestroy(slotless);
    g_slotless = nullptr;
  }
  // Drivers go after the tokens, since destroying a token still calls releaseSlot and finalSlot.
  // The next pointer is saved first because the loop clears it.
  for (SlotDriver* d = g_drivers; d != nullptr;) {
    SlotDriver* next = d->next;
    if (d->final != nullptr) d->final();
    d->next = nullptr;
    d = next;
  }
  g_drivers = nullptr;
  g_nextId = 0;
  logLeaveFunction(log, 0);
}

PkcsToken* tokenSlotless() { return g_slotless; }
ToolListNode* tokenList() { return &g_tokens; }
SlotDriver* slotDriverFirst() { return g_drivers; }
int32_t tokenNextId() { return g_nextId; }

// ---- queries --------------------------------------------------------------------------------------

PkcsToken* tokenFromContext(TokenContext* context) {
  if (context == nullptr) return nullptr;
  return reinterpret_cast<PkcsToken*>(reinterpret_cast<char*>(context) - offsetof(PkcsToken, context));
}

// The null test matters before the start, when g_slotless is null too and a null token would
// otherwise compare equal.
bool tokenIsSlotless(const PkcsToken* token) { return token != nullptr && token == g_slotless; }

uintptr_t tokenGetEngineKind(const PkcsToken* token) {
  if (token == nullptr || tokenIsSlotless(token) || token->ops == nullptr) return 0;
  return token->ops->kind;
}

bool tokenTracksSlotSerial(const PkcsToken* token) { return token != nullptr && token->trackSlotSerial != 0; }

PkcsObject* tokenFindInfoObject(PkcsToken* token) { return findPkcsFeatureObject(token, KVCKH_TOKEN_INFO); }

// Unlike tokenInfoGetUlong, this reports why a read failed, including an error stored on the
// attribute itself. The value is 0 on every failure, and the pointer must not be null.
int32_t tokenInfoReadUlong(PkcsToken* token, uint32_t attribute, uint32_t* value) {
  *value = 0;
  PkcsObject* object = nullptr;
  int32_t rc = obFindFeatureObject(token, KVCKH_TOKEN_INFO, &object);
  if (rc != CKR_OK) return rc;
  AttrTemplate tmpl;
  tmplInit(&tmpl);
  AttrNode* node = nullptr;
  rc = tmplAddBuffer(&tmpl, attribute, 4, &node);
  if (rc == CKR_OK) rc = tokenInfoReadAttributes(object, &tmpl);
  if (rc == CKR_OK && node->error != 0) rc = static_cast<int32_t>(node->error);
  if (rc == CKR_OK) *value = attrGetUlong(node);
  tmplFree(&tmpl);
  return rc;
}

// Folds every failure into 0, so the caller cannot tell it from an attribute whose value is 0.
uint32_t tokenInfoGetUlong(PkcsToken* token, uint32_t attribute) {
  PkcsObject* object = tokenFindInfoObject(token);
  if (object == nullptr) return 0;
  AttrTemplate tmpl;
  tmplInit(&tmpl);
  uint32_t value = 0;
  AttrNode* node;
  // BOOL attributes answer one byte.
  if (tmplAddBuffer(&tmpl, attribute, 4, &node) == CKR_OK && tokenInfoReadAttributes(object, &tmpl) == CKR_OK &&
      node->error == 0 && (node->length == 4 || node->length == 1))
    value = attrGetUlong(node);
  tmplFree(&tmpl);
  return value;
}

// Works in three steps on the same template: attributes answered here, then the engine's, then a
// correction of the PIN timeout. Errors of the first step are stored on the single attribute and
// do not stop the others.
int32_t tokenInfoReadAttributes(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || object->token == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  PkcsToken* token = object->token;
  for (AttrNode* a = tmplFirst(tmpl); a != nullptr; a = tmplNext(tmpl, a)) {
    if (a->type == KVCKA_USER_PIN) {
      // The PIN is not handed out from here; the request gets an error instead of a value.
      attrSetError(a, CKR_ATTRIBUTE_SENSITIVE);
    } else if (a->type == KVCKA_HASHVAL) {
      if (token->ops == nullptr) {
        attrSetError(a, CKR_ATTRIBUTE_TYPE_INVALID);
        continue;
      }
      uint8_t input[32];
      uint8_t digest[20];
      // The digest covers 16 bytes of serial number followed by the 16-byte cache marker, so it
      // changes when either does.
      std::memcpy(input, token->context.serialNumber, 16);
      std::memcpy(input + 16, token->context.cacheMarker, 16);
      if (cryptoSha1(input, sizeof(input), digest) != RC_OK) attrSetError(a, CKR_FUNCTION_FAILED);
      else attrSetBytes(a, digest, sizeof(digest));
    }
  }
  int32_t rc = obReadEngineAttributes(object, tmpl);
  if (rc == CKR_OK) {
    AttrNode* timeout = tFind(tmpl, KVCKA_PIN_TIMEOUT);
    if (timeout != nullptr && timeout->error == 0 && timeout->value != nullptr && timeout->length == 4 &&
        attrGetUlong(timeout) == 0xFFFFFFFFu) {
      // A timeout of all ones is replaced by the configured "PasswordTimeout". The tests before it
      // make sure that the engine's value exists and has the four bytes overwritten here.
      uint32_t value = static_cast<uint32_t>(propGetIntOrZero("PasswordTimeout"));
      std::memcpy(timeout->value, &value, 4);
    }
  }
  return rc;
}
