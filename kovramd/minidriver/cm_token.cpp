// The card module's view of the token: which token serves a context, how the card's presence and identity
// are probed, and how login state and caches are brought up to date when the card may have changed.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "applet/pcsc.h"
#include "format5/format_init.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/dh_agreement.h"
#include "pkcs11/schema.h"
#include "token/cardfs.h"
#include "pkcs11/main.h"
#include "platform/sync.h"
#include "platform/winscard.h"
#include "token/kvj_token.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "cmToken";
// Lies outside the mask 0xFFFF0020 that cmProbeCardState applies to a successful reading, so a
// failed probe can never be mistaken for a real card state.
constexpr uint32_t kStateUnreadable = 0x10;
constexpr int64_t kRefreshIntervalMs = 1000;

// 0 before the object layer was started, 1 while one thread starts it, 2 once started.
std::atomic<int32_t> g_objectLayerStart{0};

// Recursive, so a thread already inside cmSimTokenLock can take it again; each lock needs its own
// unlock on the same thread.
std::recursive_mutex g_simTokenMutex;

// What the last update found about the token's object format.
enum Verdict : int32_t { VERDICT_UNKNOWN = 0, VERDICT_V5 = 1, VERDICT_NO_FORMAT = 2, VERDICT_OTHER = 3 };
std::mutex g_verdictMutex;
// Keyed by the token's address, not its content. An entry must go before its token is destroyed,
// or a later token allocated at the same address would inherit the verdict.
std::map<const PkcsToken*, int32_t> g_verdicts;

int32_t verdictOf(const PkcsToken* token) {
  std::lock_guard<std::mutex> lock(g_verdictMutex);
  auto it = g_verdicts.find(token);
  return it == g_verdicts.end() ? VERDICT_UNKNOWN : it->second;
}
void setVerdict(const PkcsToken* token, int32_t verdict) {
  std::lock_guard<std::mutex> lock(g_verdictMutex);
  // Unknown is stored as the absence of an entry, which is also what verdictOf reports for a token
  // it does not find.
  if (verdict == VERDICT_UNKNOWN) g_verdicts.erase(token);
  else g_verdicts[token] = verdict;
}

// Lets a return statement close the function's log entry and hand on the same code, as in "return
// leave(rc)".
struct Leave {
  void* log;
  int32_t operator()(int32_t rc) { return logLeaveFunction(log, rc); }
};

// Picks the first driver other than PC/SC that has at least one slot. Null means no simulator is
// available, and cmFindToken then treats every reader as a real one.
SlotDriver* simulatorDriver() {
  for (SlotDriver* d = slotDriverFirst(); d != nullptr; d = d->next)
    if (d != &pcscSlotDriver && d->slotCount > 0) return d;
  return nullptr;
}

void startObjectLayer() {
  int32_t expected = 0;
  // Only the thread that moves the value from 0 to 1 runs C_Initialize. The others poll until it
  // reads 2, and calls made after that pass straight through.
  if (g_objectLayerStart.compare_exchange_strong(expected, 1)) {
    (void)C_Initialize(nullptr);
    // Stored only after C_Initialize has returned, so no waiting thread goes on while the object
    // layer is still starting. Its result is dropped, so 2 means the attempt is over, not that it
    // succeeded.
    g_objectLayerStart.store(2);
    return;
  }
  while (g_objectLayerStart.load() != 2) win::Sleep(10);
}

// Clearing the caller's pointer makes a second call harmless and keeps the context from pointing
// at freed memory.
void freeSecret(ProtectedBuffer** secret) {
  if (*secret != nullptr) pbFree(*secret);
  *secret = nullptr;
}

// The operation tables for the card's ATR (the simulator's virtual card is matched by the token's own ATR).
int32_t cmSelectTokenOps(CARD_DATA* card, PkcsToken* token, const TokenOps** ops) {
  void* log = logEnterFunctionPlain(kModule, "cmSelectTokenOps");
  logEnterFunctionExecute(log);
  if (card == nullptr) return logLeaveFunction(log, SCARD_E_INVALID_PARAMETER);
  const uint8_t* atr = card->pbAtr;
  int32_t length = static_cast<int32_t>(card->cbAtr);
  // The virtual ATR only says that the card is simulated. The ATR that decides the tables is then
  // the one stored in the token's slot.
  if (length == SIM_VIRTUAL_ATR_LENGTH && atr != nullptr && std::memcmp(atr, kSimVirtualAtr, length) == 0) {
    atr = token->context.slot.atr;
    length = token->context.slot.atrLength;
    // An impossible slot length becomes 0, which the next test rejects, so matchAtr never reads
    // past the slot's array.
    if (length < 0 || length > static_cast<int32_t>(sizeof token->context.slot.atr)) length = 0;
  }
  // matchAtr returns 0 for a match. On a mismatch, a null pointer or a length outside 1 to 36,
  // *ops is left unwritten.
  if (atr == nullptr || length <= 0 || length > 36 || kvjTokenOps.matchAtr(atr, length) != 0)
    return logLeaveFunction(log, SCARD_E_UNKNOWN_CARD);
  *ops = &kvjTokenOps;
  return logLeaveFunction(log, 0);
}

// Returns a value that cmUpdateTransaction compares with the one from its last run; a difference
// means the card may have changed. A simulated token yields a constant, so no reader is queried
// for it.
uint32_t cmProbeCardState(PkcsToken* token, uint32_t oldState) {
  if (cmIsSimulatorToken(token)) return static_cast<uint32_t>(RC_SIMULATED_READER);
  void* log = logEnterFunctionPlain(kModule, "cmProbeCardState");
  logEnterFunctionExecute(log);
  // The card's own resource manager context is borrowed when there is one. Otherwise a temporary
  // one is opened, and only that one is released below.
  SCARDCONTEXT context = token->card != nullptr ? token->card->hSCardCtx : 0;
  bool own = false;
  if (context == 0) {
    if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
      logLeaveFunction(log, static_cast<int32_t>(kStateUnreadable));
      return kStateUnreadable;
    }
    own = true;
  }
  SCARD_READERSTATEA state;
  std::memset(&state, 0, sizeof state);
  state.szReader = token->context.slot.name;
  state.dwCurrentState = oldState;
  // Waits at most 1 ms. A timeout means the reader reports nothing different from oldState, so
  // oldState is returned as the current state.
  LONG rv = win::SCardGetStatusChangeA(context, 1, &state, 1);
  if (own) win::SCardReleaseContext(context);
  uint32_t result;
  if (rv == SCARD_E_TIMEOUT) {
    result = oldState;
  } else if (rv != SCARD_S_SUCCESS) {
    logString(log, "rs.szReader", token->context.slot.name);
    logNumberHex(log, "rv", static_cast<uint32_t>(rv));
    logOutput(log, "SCardGetStatusChange failed");
    result = kStateUnreadable;
  } else {
    // Keeps the card-present bit 0x20 and the high word, where PC/SC counts insertions and
    // removals. With a count of 3, 0x00030122 becomes 0x00030020; after the card is pulled and put
    // back, 0x00050122 gives 0x00050020, so a swap shows although a card is present both times.
    // Bits such as "in use" are dropped because they change without the card changing.
    result = state.dwEventState & 0xFFFF0020u;
  }
  logLeaveFunction(log, static_cast<int32_t>(result));
  return result;
}

// An operation missing from the table becomes an ordinary error code instead of a call through a
// null pointer.
uint32_t opOrUnsupported(uint32_t (*op)(TokenContext*), TokenContext* ctx) {
  return op != nullptr ? op(ctx) : static_cast<uint32_t>(RC_NOT_SUPPORTED);
}

// The format verdict: version 5, no format, or another version.
int32_t takeVerdict(PkcsToken* token) {
  TokenContext* ctx = &token->context;
  if (!kvjIsFormatted(ctx)) return VERDICT_NO_FORMAT;
  // Any failure counts as another version, including a table without checkValidFormat.
  uint32_t rc = opOrUnsupported(token->ops->checkValidFormat, ctx);
  return rc == 0 ? VERDICT_V5 : VERDICT_OTHER;
}
}  // namespace

// False for a null token and for one with no driver set, so cmReleaseToken destroys a driverless
// token like a real one.
bool cmIsSimulatorToken(const PkcsToken* token) {
  return token != nullptr && token->context.driver != nullptr && token->context.driver != &pcscSlotDriver;
}

void cmSimTokenLock() { g_simTokenMutex.lock(); }
void cmSimTokenUnlock() { g_simTokenMutex.unlock(); }

// Finds the token for the card behind card->hScard. A simulated reader shares the token already in
// the global list, while a real reader gets a new one that the caller gives back through
// cmReleaseToken. *out is written only on success.
int32_t cmFindToken(CARD_DATA* card, PkcsToken** out) {
  void* log = logEnterFunctionPlain(kModule, "cmFindToken");
  logEnterFunctionExecute(log);
  Leave leave{log};
  char reader[261];
  std::memset(reader, 0, sizeof reader);
  // One byte less than the buffer, so the terminator written at index 260 never overwrites part of
  // the name.
  DWORD readerLength = 260;
  DWORD state = 0;
  DWORD protocol = 0;
  BYTE atr[36];
  DWORD atrLength = sizeof atr;
  LONG rv = win::SCardStatusA(card->hScard, reader, &readerLength, &state, &protocol, atr, &atrLength);
  if (rv != SCARD_S_SUCCESS) {
    logNumberHex(log, "rv", static_cast<uint32_t>(rv));
    logOutput(log, "SCardStatus failed");
    return leave(mapSCardError(rv));
  }
  reader[260] = '\0';
  if (atrLength > sizeof atr) atrLength = sizeof atr;
  logString(log, "readerName", reader);
  logNumberHex(log, "state", state);
  logHexBuffer(log, "atr", atr, static_cast<int32_t>(atrLength));
  logOutput(log, "SCardStatus");
  // The handle must show the same ATR as the caller's card data; otherwise the two describe
  // different cards and no token is handed out.
  if (atrLength != card->cbAtr || card->pbAtr == nullptr || std::memcmp(atr, card->pbAtr, atrLength) != 0)
    return leave(SCARD_E_UNKNOWN_CARD);

  startObjectLayer();

  PkcsToken* token = nullptr;
  int32_t rc = 0;
  // Held across the list walk, the creation and the pkiInUse test, so the choice of token and the
  // test see one consistent state.
  globalLock();
  SlotDriver* sim = simulatorDriver();
  if (sim != nullptr && strcasecmp(reader, win::kSimReaderName) == 0) {
    ToolListNode* list = tokenList();
    for (ToolListNode* n = list->next; n != list; n = n->next) {
      // The cast relies on the list node being at the very start of PkcsToken.
      PkcsToken* t = reinterpret_cast<PkcsToken*>(n);
      if (t->context.driver == sim) {
        token = t;
        break;
      }
    }
    if (token == nullptr) rc = SCARD_E_UNKNOWN_CARD;
  } else {
    token = tokenCreate(nullptr, -1);
    if (token == nullptr) {
      rc = RC_NO_MEMORY;
    } else {
      token->context.driver = &pcscSlotDriver;
      if (pcscSlotDriver.initSlot != nullptr) pcscSlotDriver.initSlot(&token->context.slot);
      // Copied after initSlot so that the slot's setup cannot overwrite the name. cmProbeCardState
      // later passes this name to PC/SC, hence the forced terminator.
      std::memcpy(token->context.slot.name, reader, sizeof token->context.slot.name - 1);
      token->context.slot.name[sizeof token->context.slot.name - 1] = '\0';
      setVerdict(token, VERDICT_UNKNOWN);
    }
  }
  if (rc == 0 && token->pkiInUse) {
    logOutput(log, "Can't work minidriver/PKI together");
    // Only a token created just above is destroyed; a simulated one belongs to the shared list and
    // stays there.
    if (!cmIsSimulatorToken(token)) tokenDestroy(token);
    token = nullptr;
    rc = SCARD_E_UNKNOWN_CARD;
  }
  globalUnlock();
  if (rc == 0) *out = token;
  return leave(rc);
}

// Simulated tokens are left alone because cmFindToken took them from the shared list. For the
// others the verdict is erased first, while the address still belongs to this token.
void cmReleaseToken(PkcsToken* token) {
  if (token == nullptr || cmIsSimulatorToken(token)) return;
  setVerdict(token, VERDICT_UNKNOWN);
  tokenDestroy(token);
}

// Ends the transaction left open by the previous update, probes the card, sets everything up again
// if it changed, then locks and refreshes serial number, caches, login flags and objects. On
// success it returns with the new lock still held; on failure the lock was never taken or has been
// released.
int32_t cmUpdateTransaction(PkcsToken* token) {
  void* log = logEnterFunctionPlain(kModule, "cmUpdateTransaction");
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (token == nullptr) return leave(RC_BAD_ARGUMENT);
  TokenContext* ctx = &token->context;

  // Kept because token->cardState is overwritten at once, while the simulator step further down
  // still needs to know whether this was the first state.
  const uint32_t oldState = token->cardState;
  const uint32_t newState = cmProbeCardState(token, oldState);
  token->cardState = newState;
  const int32_t oldUser = ctx->userLoggedIn;
  const int32_t oldAdmin = ctx->adminLoggedIn;
  // Must use the old table, since the lock was taken through it. Before the first successful setup
  // there is no table and nothing to unlock.
  if (token->ops != nullptr && token->ops->unlock != nullptr) token->ops->unlock(ctx);

  bool changed = false;
  // A state of 0 carries neither the present bit nor an event count, so it proves nothing about
  // the card being the same and is treated as a change even when it repeats.
  if (newState != oldState || newState == 0) {
    logNumberHex(log, "oldScardState", oldState);
    logNumberHex(log, "newScardState", newState);
    logOutput(log, "Changed smartcard state");
    if (token->ops != nullptr && token->ops->final != nullptr) token->ops->final(ctx);
    freeSecret(&ctx->secondAuthSecret);
    freeSecret(&ctx->userSecret);
    freeSecret(&ctx->adminSecret);
    // Agreements made with the card that was there go with its logins.
    dhAgreementDropAll(&token->dhAgreements);
    const TokenOps* ops = nullptr;
    int32_t rc = cmSelectTokenOps(token->card, token, &ops);
    if (rc != 0) return leave(rc);
    // init runs with the applet operations already in the context, but the table becomes the
    // token's own only after init has returned 0.
    ctx->appletOps = ops->appletOps;
    rc = static_cast<int32_t>(opOrUnsupported(ops->init, ctx));
    if (rc != 0) return leave(rc);
    token->ops = ops;
    changed = true;
  }
  const TokenOps* ops = token->ops;
  if (ops == nullptr) return leave(RC_GENERAL);
  auto endTransaction = [&]() {
    if (ops->unlock != nullptr) ops->unlock(ctx);
  };

  int32_t rc = static_cast<int32_t>(opOrUnsupported(ops->lock, ctx));
  if (rc != 0) return leave(rc);

  int32_t user = 0;
  int32_t admin = 0;
  if (changed) {
    // Blank-filled first, so bytes that getSN does not write stay spaces. This has to precede
    // kvCacheInit, which receives the serial number for both caches.
    std::memset(ctx->serialNumber, ' ', sizeof ctx->serialNumber);
    rc = ops->getSN != nullptr ? static_cast<int32_t>(ops->getSN(ctx, reinterpret_cast<char*>(ctx->serialNumber)))
                               : RC_NOT_SUPPORTED;
    if (rc != 0) {
      endTransaction();
      return leave(rc);
    }
  } else if (oldUser || oldAdmin) {
    int32_t userPresent = 0;
    int32_t adminPresent = 0;
    uint32_t presence = ops->getPinPresence != nullptr ? ops->getPinPresence(ctx, &userPresent, &adminPresent)
                                                       : static_cast<uint32_t>(RC_NOT_SUPPORTED);
    // A login survives only if it was set before and the card still reports it: oldUser 1 with
    // userPresent 0 gives 0. A failed presence query drops both roles, and after a card change
    // both stay 0. This step never creates a login.
    user = oldUser && presence == 0 && userPresent ? 1 : 0;
    admin = oldAdmin && presence == 0 && adminPresent ? 1 : 0;
  }

  kvCacheInit(&ctx->pubCache, 1, ctx->serialNumber);
  kvCacheInit(&ctx->prvCache, 0, ctx->serialNumber);

  // The marker is read from the card before either cache transaction begins, because both are
  // started with it.
  rc = ops->getVolatileData != nullptr ? static_cast<int32_t>(ops->getVolatileData(ctx, ctx->cacheMarker))
                                       : RC_NOT_SUPPORTED;
  if (rc != 0) {
    endTransaction();
    return leave(rc);
  }
  // The caches' own result does not decide the update.
  (void)kvCacheBeginTransaction(&ctx->pubCache, ctx->cacheMarker);
  (void)kvCacheBeginTransaction(&ctx->prvCache, ctx->cacheMarker);
  ctx->markerRenewed = 0;
  ctx->userLoggedIn = user;
  ctx->adminLoggedIn = admin;
  logNumber(log, "newAdminLogin", static_cast<uint32_t>(admin));
  logNumber(log, "newUserLogin", static_cast<uint32_t>(user));
  logOutput(log, "Login state");

  // Runs inside the transaction and before the verdict is taken, so a token formatted here is
  // already judged by its new format.
  if (oldState == 0 && cmIsSimulatorToken(token)) {
    rc = simulateFormat(token);
    if (rc != 0) {
      endTransaction();
      return leave(rc);
    }
  }

  // Only a token known to carry the object format of version 5 is synchronised. The verdict is taken
  // again after a change, and for a token without the format while nobody is logged in (the check
  // selects the applet, which would end a login); a login implies version 5.
  int32_t verdict = verdictOf(token);
  if (changed || verdict == VERDICT_UNKNOWN || (verdict == VERDICT_NO_FORMAT && !user && !admin)) {
    verdict = takeVerdict(token);
    setVerdict(token, verdict);
  }
  logNumber(log, "formatVerdict", static_cast<uint32_t>(verdict));
  // Leaves before lastUpdateMs is set, so the next cmRefreshTokenState is not held back by this
  // attempt. The stored verdict stays until a card change is seen.
  if (verdict == VERDICT_OTHER) {
    endTransaction();
    return leave(0xE1);
  }
  // A token without the format skips the synchronisation and still counts as a successful update,
  // with its transaction left open.
  if (verdict == VERDICT_V5) rc = cmPkiUpdate(token);
  token->lastUpdateMs = toolTickMs();
  if (rc != 0) endTransaction();
  return leave(rc);
}

int32_t cmRefreshTokenState(PkcsToken* token) {
  if (token == nullptr) return 0;
  // Limits the card traffic: 999 ms after the last stamp this returns 0 without touching the card,
  // at 1000 ms a full update runs.
  if (toolTickMs() - token->lastUpdateMs < kRefreshIntervalMs) return 0;
  return cmUpdateTransaction(token);
}

// A fresh simulated token (no 6666) or one whose format was torn (no 000A) is formatted with the
// simulator's default PIN for both roles; a formatted token (a state file kept across processes) is left
// as it is. Nothing here ends the refresh: a missing PIN or a failed format is logged, and the refresh
// goes on with the token as it stands.
int32_t simulateFormat(PkcsToken* token) {
  void* log = logEnterFunction(kModule, "simulateFormat", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  Leave leave{log};
  if (token == nullptr || token->ops == nullptr || token->ops->initToken == nullptr) return leave(0);
  TokenContext* ctx = &token->context;
  // Without the configured PIN nothing is formatted, and the card is not asked.
  uint8_t pin[256];
  int32_t length = 0;
  if (formatConfigRead(FMT_SIM_DEFAULT_PIN, pin, &length) != 0) {
    logOutput(log, "no \"SimDefaultPin\" configured; the simulated token is not formatted");
    return leave(0);
  }
  CardPath root{}, info{};
  cardPathSet(&root, 0x6666, 0, 0, 0);
  cardPathSet(&info, 0x6666, 0x5000, 0x000A, 0);
  CardFileInfo file{};
  const int32_t formatted = cardfs_getInfo(ctx, &root, &file);
  // Without the 6666 directory the second lookup is skipped and takes over the first one's code.
  const int32_t finished = formatted == 0 ? cardfs_getInfo(ctx, &info, &file) : formatted;
  // Formatting goes on in two cases only: 6666 is not found, or 6666 exists and 000A is not found.
  // Any other error stops here, because a token that cannot be read might still hold data that a
  // format would erase.
  if ((formatted == 0 && finished == 0) || (formatted != 0 && formatted != RC_NOT_FOUND) ||
      (finished != 0 && finished != RC_NOT_FOUND)) {
    if (formatted != 0 && formatted != RC_NOT_FOUND) logOutput(log, "the token's format cannot be read");
    kvZeroMemory(pin, sizeof pin);
    return leave(0);
  }
  FormatTemplate request;
  // Zeroed as a whole so that fields not set below are null or 0; the eight templates are then
  // initialised, and all eight are freed at the end.
  std::memset(static_cast<void*>(&request), 0, sizeof request);
  for (AttrTemplate* t : {&request.tokenObject, &request.reserved, &request.pinPolicy, &request.secondAuth,
                          &request.privateCaching, &request.currentKey, &request.newKey, &request.deviceKey})
    tmplInit(t);
  // Both roles point into the local pin buffer, so it may be wiped only after initToken has
  // returned.
  request.userPin = pin;
  request.userPinLength = length;
  request.userRetry = 15;
  request.soPin = pin;
  request.soPinLength = length;
  request.soRetry = 15;
  // From here the first error skips all remaining steps, initToken included, but control still
  // reaches the cleanup.
  int32_t rc = tmplAddUlong(&request.tokenObject, CKA_CLASS, CKO_HW_FEATURE, nullptr);
  if (rc == 0) rc = tmplAddUlong(&request.tokenObject, CKA_HW_FEATURE_TYPE, KVCKH_TOKEN_INFO, nullptr);
  if (rc == 0) rc = tmplAddUlong(&request.tokenObject, KVCKA_FIPS, 0, nullptr);
  static const char kLabel[] = "sim";
  // The length 3 leaves out the terminating zero, so the label is exactly "sim".
  if (rc == 0) rc = tmplAddBytesRef(&request.tokenObject, CKA_LABEL, kLabel, 3, nullptr);
  if (rc == 0) rc = tmplAddUlong(&request.pinPolicy, CKA_CLASS, CKO_HW_FEATURE, nullptr);
  if (rc == 0) rc = tmplAddUlong(&request.pinPolicy, CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY, nullptr);
  if (rc == 0) rc = tmplAddUlong(&request.pinPolicy, KVCKA_PIN_POLICY_TYPE, 1, nullptr);
  if (rc == 0) rc = tmplAddUlong(&request.pinPolicy, KVCKA_PIN_MIN_LEN, 4, nullptr);
  for (uint32_t type : {KVCKA_PIN_MIX_CHARS, KVCKA_PIN_MAX_AGE, KVCKA_PIN_MIN_AGE, KVCKA_PIN_WARN_PERIOD,
                        KVCKA_PIN_HISTORY_SIZE, KVCKA_PIN_PROXY})
    if (rc == 0) rc = tmplAddUlong(&request.pinPolicy, type, 0, nullptr);
  // Both templates are checked against their schema first, so a rejected one never reaches the
  // card.
  if (rc == 0) rc = schemaCheckTemplate(&request.tokenObject, schemaFind(CKO_HW_FEATURE, KVCKH_TOKEN_INFO), 0);
  if (rc == 0) rc = schemaCheckTemplate(&request.pinPolicy, schemaFind(CKO_HW_FEATURE, KVCKH_PIN_POLICY), 0);
  if (rc == 0) rc = static_cast<int32_t>(token->ops->initToken(ctx, &request));
  logNumberHex(log, "rc", static_cast<uint32_t>(rc));
  if (rc != 0) logOutput(log, "the simulated format failed; the token stays as it is");
  for (AttrTemplate* t : {&request.tokenObject, &request.reserved, &request.pinPolicy, &request.secondAuth,
                          &request.privateCaching, &request.currentKey, &request.newKey, &request.deviceKey})
    tmplFree(t);
  // The PIN is wiped whether or not the format succeeded, and the request only after its templates
  // have been freed, since wiping it first would lose their pointers.
  kvZeroMemory(pin, sizeof pin);
  kvZeroMemory(&request, sizeof request);
  return leave(0);
}
