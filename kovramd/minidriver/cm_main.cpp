// The card module's door: CardAcquireContext, the entry frame every entry of the function table runs in,
// the one map from internal results to the interface's results, and the context entries.
#include <cstring>

#include "minidriver/cm_internal.h"
#include "pkcs11/main.h"
#include "pkcs11/policy.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {
constexpr const char* kSource = "MINIDRIVER\\cmMain";

// The PC/SC results that a host acts on (it reconnects or retries), kept as they are although the
// transport folds them into a communication failure.
bool passesThrough(int32_t systemError) {
  return systemError == SCARD_W_RESET_CARD || systemError == SCARD_E_TIMEOUT ||
         systemError == SCARD_E_SHARING_VIOLATION;
}

// Where the given version of the record ends.
size_t versionSize(DWORD version) {
  // Newer versions append fields, so a record ends where the first field of the next version
  // begins: version 5 ends at pfnCardGetChallengeEx, version 6 at pfnCspUnpadData.
  // CardAcquireContext uses the size to check how much of the host's record can be read.
  switch (version) {
    case 5: return offsetof(CARD_DATA, pfnCardGetChallengeEx);
    case 6: return offsetof(CARD_DATA, pfnCspUnpadData);
    case 7: return sizeof(CARD_DATA);
    default: return offsetof(CARD_DATA, pfnCardDeriveKey);
  }
}

// A wide string that ends within 261 units.
bool readableName(const WCHAR* name) {
  if (name == nullptr) return false;
  // Units 0 to 260 are looked at and the search stops at the first zero, so a name of 260
  // characters plus its zero passes, one of 261 characters fails, and nothing behind a terminator
  // is touched.
  for (int i = 0; i <= 260; ++i)
    if (name[i] == 0) return true;
  return false;
}

// Fills the slots according to the version of the host's record, because a write past its end
// would land in memory that belongs to something else. The first block is written without a test,
// so the caller must have refused versions below 4. When ec is false the key agreement slots are
// set to null.
void fillFunctionTable(CARD_DATA* card, bool ec) {
  card->pfnCardDeleteContext = CardDeleteContext;
  card->pfnCardQueryCapabilities = CardQueryCapabilities;
  card->pfnCardDeleteContainer = CardDeleteContainer;
  card->pfnCardCreateContainer = CardCreateContainer;
  card->pfnCardGetContainerInfo = CardGetContainerInfo;
  card->pfnCardAuthenticatePin = CardAuthenticatePin;
  card->pfnCardGetChallenge = CardGetChallenge;
  card->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
  card->pfnCardUnblockPin = CardUnblockPin;
  card->pfnCardChangeAuthenticator = CardChangeAuthenticator;
  card->pfnCardDeauthenticate = CardDeauthenticate;
  card->pfnCardCreateDirectory = CardCreateDirectory;
  card->pfnCardDeleteDirectory = CardDeleteDirectory;
  card->pvUnused3 = nullptr;
  card->pvUnused4 = nullptr;
  card->pfnCardCreateFile = CardCreateFile;
  card->pfnCardReadFile = CardReadFile;
  card->pfnCardWriteFile = CardWriteFile;
  card->pfnCardDeleteFile = CardDeleteFile;
  card->pfnCardEnumFiles = CardEnumFiles;
  card->pfnCardGetFileInfo = CardGetFileInfo;
  card->pfnCardQueryFreeSpace = CardQueryFreeSpace;
  card->pfnCardQueryKeySizes = CardQueryKeySizes;
  card->pfnCardSignData = CardSignData;
  card->pfnCardRSADecrypt = CardRSADecrypt;
  card->pfnCardConstructDHAgreement = ec ? CardConstructDHAgreement : nullptr;
  // A version 4 record ends just before pfnCardDeriveKey, so these two slots are left alone there;
  // pfnCardConstructDHAgreement above is already part of version 4.
  if (card->dwVersion >= 5) {
    card->pfnCardDeriveKey = ec ? CardDeriveKey : nullptr;
    card->pfnCardDestroyDHAgreement = ec ? CardDestroyDHAgreement : nullptr;
  }
  if (card->dwVersion >= 6) {
    card->pfnCardGetChallengeEx = CardGetChallengeEx;
    card->pfnCardAuthenticateEx = CardAuthenticateEx;
    card->pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
    card->pfnCardDeauthenticateEx = CardDeauthenticateEx;
    card->pfnCardGetContainerProperty = CardGetContainerProperty;
    card->pfnCardSetContainerProperty = CardSetContainerProperty;
    card->pfnCardGetProperty = CardGetProperty;
    card->pfnCardSetProperty = CardSetProperty;
  }
  if (card->dwVersion >= 7) {
    card->pfnCspUnpadData = nullptr;
    card->pfnMDImportSessionKey = MDImportSessionKey;
    card->pfnMDEncryptData = MDEncryptData;
    card->pfnCardImportSessionKey = CardImportSessionKey;
    card->pfnCardGetSharedKeyHandle = CardGetSharedKeyHandle;
    card->pfnCardGetAlgorithmProperty = CardGetAlgorithmProperty;
    card->pfnCardGetKeyProperty = CardGetKeyProperty;
    card->pfnCardSetKeyProperty = CardSetKeyProperty;
    card->pfnCardDestroyKey = CardDestroyKey;
    card->pfnCardProcessEncryptedData = CardProcessEncryptedData;
    card->pfnCardCreateContainerEx = CardCreateContainerEx;
    // A host that offers more, say 8, passes the tests above, receives the version 7 slots and
    // reads 7 back as the version in force.
    if (card->dwVersion > 7) card->dwVersion = 7;
  }
}
}  // namespace

// ---- frame -------------------------------------------------------------------------------------------

CmCall::CmCall(CARD_DATA* card, const char* entry, const char* module, const char* logName)
    : log(logEnterFunctionPlain(module, logName != nullptr ? logName : entry)), card_(card), entry_(entry) {}

// Covers a call that is left without a result: the token is still unbound and the log entry
// closed, with SCARD_F_INTERNAL_ERROR. After a normal finish this does nothing.
CmCall::~CmCall() {
  if (!finished_) finish(SCARD_F_INTERNAL_ERROR);
}

// Entries log their arguments between the constructor and this call; from here on the call is
// bound to the token, if the card already has one.
void CmCall::execute() {
  logEnterFunctionExecute(log);
  begin();
}

// For CardAcquireContext, whose execute finds no token yet. A call that is already bound must not
// run begin again: the saved outer values would be overwritten with this call's own, and end would
// restore the wrong ones.
void CmCall::bind() {
  if (!bound_) begin();
}

// Needed before a token is released inside a body, because end writes into the token. The end that
// finish runs later then finds nothing bound.
void CmCall::unbind() { end(); }

// Binds the call to the card's token: saves what an outer call on the same token had set, then
// puts this call's card record and handle in place. Whatever is changed here has its counterpart
// in end.
void CmCall::begin() {
  // finish reads this field after a communication failure; a value left by an earlier call on the
  // thread would be reported as this call's result.
  if (ThreadRecord* thread = pkcsThreadDataPeek()) thread->lastSystemError = 0;
  token_ = cmTokenOf(card_);
  // A null card or one without a token is no failure here. The call stays unbound, end has nothing
  // to undo, and the body decides on the result.
  if (token_ == nullptr) return;
  // The lock comes before the first access to the context, and simLocked_ records that end has to
  // give it back.
  if (cmIsSimulatorToken(token_)) {
    cmSimTokenLock();
    simLocked_ = true;
  }
  TokenContext* ctx = &token_->context;
  outerHCard_ = ctx->slot.hCard;
  outerInCall_ = ctx->slot.inCall;
  outerCard_ = token_->card;
  ctx->savedCard = ctx->slot.hCard;
  ctx->slot.inCall = 1;
  token_->card = card_;
  // The handle is taken from the host's record on each call, so a handle that the host has
  // replaced since the last call is picked up.
  ctx->slot.hCard = static_cast<uint64_t>(card_->hScard);
  // Another process may have selected another file since the last call: select again.
  ctx->currentPath.length = -1;
  bound_ = true;
}

// Undoes begin in an order that matters: the cache is flushed while the call's own handle is still
// in place, then the outer values return, and the simulator lock goes last, when the token is no
// longer touched. Clearing bound_ first makes a second end harmless.
void CmCall::end() {
  if (!bound_) return;
  bound_ = false;
  TokenContext* ctx = &token_->context;
  if (ctx->pubCache.dirty) kvCacheFlushPersistentData(&ctx->pubCache, ctx->cacheMarker);
  ctx->slot.inCall = outerInCall_;
  // The challenge entries in cm_pin.cpp recognise their predecessor by this name. It is written at
  // the end, so a running body still sees the entry before it, and any bound call in between
  // breaks the pairing. The pointer itself is kept, so the name must outlive the call, as a string
  // literal does.
  token_->lastEntry = entry_;
  ctx->lastCard = ctx->slot.hCard;
  ctx->slot.hCard = outerHCard_;
  token_->card = outerCard_;
  if (simLocked_) {
    simLocked_ = false;
    cmSimTokenUnlock();
  }
}

// Marks the call as finished before anything else so that the destructor does not finish it again,
// then unbinds, maps the result and closes the log entry with the value that the host receives.
DWORD CmCall::finish(int32_t rc) {
  finished_ = true;
  end();
  DWORD result = cmMapError(rc);
  // RC_COMM_ERROR alone hides the cause. If the thread's last PC/SC result was SCARD_W_RESET_CARD,
  // for example, the host gets that code and can reconnect; with a result that passesThrough
  // rejects, the mapped one stands.
  if (rc == RC_COMM_ERROR) {
    ThreadRecord* thread = pkcsThreadDataPeek();
    if (thread != nullptr && passesThrough(thread->lastSystemError))
      result = static_cast<DWORD>(thread->lastSystemError);
  }
  logLeaveFunction(log, static_cast<int32_t>(result));
  return result;
}

// No fault details are at hand here, so the filter gets a zeroed record and the name of the entry.
void CmCall::exceptionInBody() {
  win::FaultInfo info;
  std::memset(&info, 0, sizeof info);
  toolExceptionFilter(&info, entry_);
}

PkcsToken* cmTokenOf(const CARD_DATA* card) {
  // Version 4 is the lowest that CardAcquireContext accepts, so in an older record the pointer was
  // not set by this module and must not be taken for a token.
  if (card == nullptr || card->dwVersion <= 3) return nullptr;
  return static_cast<PkcsToken*>(card->pvVendorSpecific);
}

// Memory that the host will free has to come from the host's own allocator. A size of 0 returns
// null without asking it, so a null result is a failure only when the size was not 0.
void* cmCspAlloc(CARD_DATA* card, size_t size) {
  if (size == 0) return nullptr;
  if (card == nullptr) toolAssertFail(kSource, __LINE__, "card");
  if (card->pfnCspAlloc == nullptr) toolAssertFail(kSource, __LINE__, "card->pfnCspAlloc");
  return card->pfnCspAlloc(size);
}

void cmCspFree(CARD_DATA* card, void* block) {
  if (block == nullptr || card == nullptr) return;
  if (card->pfnCspFree == nullptr) toolAssertFail(kSource, __LINE__, "card->pfnCspFree");
  card->pfnCspFree(block);
}

// Accepts the PKCS #11 style codes, the internal RC_ codes and PC/SC codes alike, and turns an
// unlisted value into SCARD_F_INTERNAL_ERROR. A new internal code therefore needs a case here
// before a host can tell it apart.
DWORD cmMapError(int32_t code) {
  const uint32_t c = static_cast<uint32_t>(code);
  if (c == 0) return 0;
  // PC/SC codes go out unchanged: 0x80100004 masked with 0xFFFF0000 gives 0x80100000. Win32 ERROR_
  // values have no such passage, so a body returns the RC_ code that maps to them, such as
  // RC_REVISION_MISMATCH.
  if ((c & 0xFFFF0000u) == 0x80100000u) return c;
  switch (code) {
    case 0x02: case RC_NO_MEMORY: return ERROR_OUTOFMEMORY;
    case 0x07: case RC_BAD_ARGUMENT: return SCARD_E_INVALID_PARAMETER;
    case 0x20: case 0xC0: case RC_BAD_DATA: return ERROR_INVALID_DATA;
    case 0x21: case RC_BAD_LENGTH: return ERROR_BAD_LENGTH;
    case 0x31: case RC_CARD_MEMORY: return SCARD_E_NO_MEMORY;
    case 0x32: case 0xB0: case 0xB3: case RC_CARD_REMOVED: return SCARD_W_REMOVED_CARD;
    case 0x50: case RC_CANCELLED: return SCARD_E_CANCELLED;
    case 0x70: return SCARD_E_UNSUPPORTED_FEATURE;
    case 0xA0: case RC_WRONG_PIN: return SCARD_W_WRONG_CHV;
    case 0xA1: case 0xA2: return ERROR_PASSWORD_RESTRICTION;
    case 0xA3: case RC_PIN_EXPIRED: return ERROR_PASSWORD_EXPIRED;
    case 0xA4: case RC_PIN_BLOCKED: return SCARD_W_CHV_BLOCKED;
    case 0xE0: case RC_NO_CARD: return SCARD_E_NO_SMARTCARD;
    case 0xE1: case RC_UNKNOWN_CARD: return SCARD_E_UNKNOWN_CARD;
    case 0x101: case RC_ACCESS_DENIED: return SCARD_W_SECURITY_VIOLATION;
    case 0x150: return ERROR_INSUFFICIENT_BUFFER;
    case RC_NOT_FOUND: return SCARD_E_FILE_NOT_FOUND;
    case RC_EXISTS: return ERROR_FILE_EXISTS;
    case RC_REVISION_MISMATCH: return ERROR_REVISION_MISMATCH;
    case RC_DIR_NOT_EMPTY: return ERROR_DIR_NOT_EMPTY;
    case RC_BUSY: return ERROR_BUSY;
    default: return SCARD_F_INTERNAL_ERROR;
  }
}

// ---- CardAcquireContext ------------------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) DWORD WINAPI CardAcquireContext(PCARD_DATA card, DWORD flags) {
  // The steps build on each other: check the host's record, find the token, bind it, bring it up
  // to date, and only then fill the function table. A refusal on the way leaves the table as the
  // host passed it.
  CmCall call(card, "CardAcquireContext");
  logPointer(call.log, "card", card);
  logNumberHex(call.log, "flags", flags);
  logModuleVersion();
  // The host's record may hold any value here. It must be cleared before execute, which would take
  // it for a token, and before the cleanup below, which would release it.
  if (card != nullptr) card->pvVendorSpecific = nullptr;
  call.execute();
  DWORD result = call.run([&]() -> int32_t {
    if (flags != 0 || card == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (!cmReadable(card, versionSize(card->dwVersion))) return SCARD_E_INVALID_PARAMETER;
    if (!cmReadable(card->pbAtr, card->cbAtr)) return SCARD_E_INVALID_PARAMETER;
    if (!readableName(card->pwszCardName)) return SCARD_E_INVALID_PARAMETER;
    if (card->pfnCspAlloc == nullptr || card->pfnCspReAlloc == nullptr || card->pfnCspFree == nullptr)
      return SCARD_E_INVALID_PARAMETER;
    if (card->hScard == 0) return SCARD_E_INVALID_HANDLE;
    if (card->dwVersion < 4) return RC_REVISION_MISMATCH;
    logNumber(call.log, "card->dwVersion", card->dwVersion);

    PkcsToken* token = nullptr;
    int32_t rc = cmFindToken(card, &token);
    if (rc != 0) return rc;
    // bind looks the token up through this pointer, so it has to be stored first. The cleanup
    // after the body finds the token here too.
    card->pvVendorSpecific = token;
    call.bind();
    // The update refuses a token whose object format is another version than 5 (0xE1) and lets a token
    // without the format through, so that it can be formatted.
    rc = cmUpdateTransaction(token);
    if (rc != 0) return rc;

    KeyInfo keyInfo;
    std::memset(&keyInfo, 0, sizeof keyInfo);
    // A failed query counts as no elliptic-curve support and does not refuse the context; the key
    // agreement slots are then null.
    const bool ec = tokenGetKeySizeLimits(token, 3, &keyInfo) == 0 && keyInfo.minimum > 0;
    logNumber(call.log, "ecc", ec ? 1 : 0);
    fillFunctionTable(card, ec);
    return 0;
  });
  // A refused context is never deleted by its host: its own token goes now.
  if (result != 0 && card != nullptr && card->pvVendorSpecific != nullptr) {
    cmReleaseToken(static_cast<PkcsToken*>(card->pvVendorSpecific));
    // The record stays with the host and must not keep a pointer to a released token.
    card->pvVendorSpecific = nullptr;
  }
  return result;
}

// ---- context entries ---------------------------------------------------------------------------------

DWORD WINAPI CardDeleteContext(PCARD_DATA card) {
  CmCall call(card, "CardDeleteContext");
  logPointer(call.log, "pCardData", card);
  call.execute();
  return call.run([&]() -> int32_t {
    if (card == nullptr) return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = cmTokenOf(card);
    // A context that was never acquired or is already deleted counts as deleted, so a second call
    // succeeds and does nothing.
    if (token == nullptr) return 0;
    call.unbind();
    // A simulator token is not released here, and the record keeps its pointer to it.
    if (!cmIsSimulatorToken(token)) {
      cmReleaseToken(token);
      card->pvVendorSpecific = nullptr;
    }
    return 0;
  });
}

DWORD WINAPI CardQueryCapabilities(PCARD_DATA card, PCARD_CAPABILITIES caps) {
  CmCall call(card, "CardQueryCapabilities");
  logPointer(call.log, "pCardCapabilities", caps);
  call.execute();
  return call.run([&]() -> int32_t {
    if (card == nullptr || !cmWritable(caps, sizeof *caps) || caps == nullptr) return SCARD_E_INVALID_PARAMETER;
    // Versions 0 and 1 are answered; the mismatch reaches the host as ERROR_REVISION_MISMATCH.
    if (caps->dwVersion >= 2) return RC_REVISION_MISMATCH;
    caps->fCertificateCompression = TRUE;
    caps->fKeyGen = TRUE;
    return 0;
  });
}

// Refuses through the normal frame, so the call is logged and becomes the token's last entry like
// any other. The name is kept in the token and must be a literal. A null card gets the same
// answer.
DWORD cmUnsupportedEntry(CARD_DATA* card, const char* name) {
  CmCall call(card, name);
  call.execute();
  return call.run([]() -> int32_t { return SCARD_E_UNSUPPORTED_FEATURE; });
}

// Unlike cmUnsupportedEntry, this tells a missing card or token apart as SCARD_E_INVALID_PARAMETER
// before it refuses the function itself.
DWORD cmPendingEntry(CARD_DATA* card, const char* name, const char* module) {
  CmCall call(card, name, module);
  call.execute();
  return call.run([&]() -> int32_t {
    if (card == nullptr || cmTokenOf(card) == nullptr) return SCARD_E_INVALID_PARAMETER;
    return SCARD_E_UNSUPPORTED_FEATURE;
  });
}

DWORD WINAPI CardImportSessionKey(PCARD_DATA card, BYTE, LPVOID, LPCWSTR, LPCWSTR, PCARD_KEY_HANDLE, PBYTE, DWORD,
                                  DWORD) {
  return cmUnsupportedEntry(card, "CardImportSessionKey");
}
DWORD WINAPI CardGetSharedKeyHandle(PCARD_DATA card, PBYTE, DWORD, PBYTE*, PDWORD, PCARD_KEY_HANDLE) {
  return cmUnsupportedEntry(card, "CardGetSharedKeyHandle");
}
DWORD WINAPI MDImportSessionKey(PCARD_DATA card, LPCWSTR, LPCWSTR, PCARD_KEY_HANDLE, PBYTE, DWORD) {
  return cmUnsupportedEntry(card, "MDImportSessionKey");
}
DWORD WINAPI MDEncryptData(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD, PCARD_ENCRYPTED_DATA*,
                           PDWORD) {
  return cmUnsupportedEntry(card, "MDEncryptData");
}
