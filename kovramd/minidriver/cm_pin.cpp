// PINs at the card module interface: user and administrator authentication, the administrator's
// challenge, unblocking and changing the user PIN, changing the administrator PIN and key, logging out,
// and the answers about PIN policy that the object layer asks the card module for.
#include <cstring>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/object.h"
#include "property/property.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace {
constexpr const char* kModule = "cmPIN";
// Asked at login without a PIN, so these concern the state of the current PIN.
constexpr uint32_t kQualityLogin = KVCKF_PIN_MUST_CHANGE | KVCKF_PIN_EXPIRED;                 // 0x44
// Asked of a new PIN before the card sees it.
constexpr uint32_t kQualityNewPin = KVCKF_PIN_MAX_LEN | KVCKF_PIN_MIN_LEN | KVCKF_PIN_MIX_CHARS;  // 0x20003
constexpr int32_t kNameUnits = 260;

// ---- arguments ----

enum UserName { NAME_UNREADABLE, NAME_USER, NAME_ADMIN, NAME_OTHER };

// Stops at the first difference or at the common zero, so it does not read past the end of either
// string. For "users" against "user" the fifth unit differs from the zero and the names are
// unequal.
bool sameName(const WCHAR* name, const char16_t* expected) {
  for (int32_t i = 0; i < kNameUnits; ++i) {
    if (name[i] != expected[i]) return false;
    if (name[i] == 0) return true;
  }
  return false;
}

// The user name as the interface gives it: compared exactly, within the first 260 units.
UserName userName(const WCHAR* name) {
  // A null name is kept apart from an unknown one. The comparison is exact, so "User" gives
  // NAME_OTHER.
  if (name == nullptr) return NAME_UNREADABLE;
  if (sameName(name, u"user")) return NAME_USER;
  if (sameName(name, u"admin")) return NAME_ADMIN;
  return NAME_OTHER;
}

// CmCall::end stores the name when a call ends, so inside a body this is still the entry before
// the current one. Before the first bound call there may be none.
bool lastEntryIs(const PkcsToken* token, const char* name) {
  return token->lastEntry != nullptr && std::strcmp(token->lastEntry, name) == 0;
}
// The response follows CardGetChallenge, or for the version-6 entries also CardGetChallengeEx.
bool pairedWithChallenge(const PkcsToken* token, bool version6) {
  // The names must match the strings that the two entries hand to CmCall; renaming one there
  // without changing it here would refuse each response that follows it.
  return lastEntryIs(token, "CardGetChallenge") || (version6 && lastEntryIs(token, "CardGetChallengeEx"));
}

bool cardPresent(CARD_DATA* card) { return card != nullptr && cmTokenOf(card) != nullptr; }

// ---- token operations ----

TokenContext* contextOf(PkcsToken* token) { return &token->context; }

// The bits stay the same: a PC/SC code such as 0x80100004 becomes negative here, and cmMapError
// turns it back into unsigned before it compares.
int32_t opResult(uint32_t rc) { return static_cast<int32_t>(rc); }

// A caller's length as the token operations take it; beyond their range it stays too long, never negative.
int32_t len32(DWORD length) { return length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(length); }


// Whether the token has an administrator; a token information that cannot be read (a pulled card) is
// that failure, never "no administrator".
int32_t hasAdministrator(PkcsToken* token, bool* has) {
  uint32_t value = 0;
  const int32_t rc = tokenInfoReadUlong(token, KVCKA_HAS_SO, &value);
  *has = rc == 0 && value != 0;
  return rc;
}

// Reports the outcome of a verification that has just run: 0xFFFFFFFF after a success, otherwise
// the role's retry counter as the token information gives it. It must follow the attempt directly,
// and the host may pass null if it does not want the number.
void setAttempts(void* log, PkcsToken* token, PDWORD attempts, bool admin, int32_t rc) {
  if (attempts == nullptr) return;
  *attempts = rc == 0 ? 0xFFFFFFFFu : tokenInfoGetUlong(token, admin ? KVCKA_RETRY_SO : KVCKA_RETRY_USER);
  logNumber(log, "*pcAttemptsRemaining", *attempts);
  logOutput(log, "remain");
}

// 0 when the token has an administrator; without one the counter is 0 and the role is blocked.
int32_t requireAdministrator(void* log, PkcsToken* token, PDWORD attempts) {
  bool has = false;
  // When the information cannot be read, that failure goes back and the counter is left untouched,
  // so a pulled card does not look like a blocked role.
  if (const int32_t rc = hasAdministrator(token, &has); rc != 0) return rc;
  if (has) return 0;
  if (attempts != nullptr) {
    *attempts = 0;
    logNumber(log, "*pcAttemptsRemaining", 0);
    logOutput(log, "remain");
  }
  return SCARD_W_CHV_BLOCKED;
}

void readSingleLogon(void* log) {
  // Reads the setting for the log only; the login result does not depend on it.
  logNumber(log, "SingleLogon", static_cast<uint32_t>(propGetIntOrZero("SingleLogon")));
}

// Another process may have used the card: a token of the main applet answers its configuration block,
// else the state is brought up to date.
int32_t probeState(PkcsToken* token) {
  TokenContext* ctx = contextOf(token);
  // Tokens with other applet operations are not probed and count as current. Comparing with
  // kvjAppletOps first also keeps a null appletOps from being followed.
  if (ctx->appletOps != &kvjAppletOps || ctx->appletOps->opGetData == nullptr) return 0;
  uint8_t block[256];
  int32_t length = sizeof block;
  // Only the success of the read counts; the data is dropped. If the read fails, the update below
  // decides whether the call can go on.
  if (ctx->appletOps->opGetData(ctx, 7, block, &length) == 0) return 0;
  return cmUpdateTransaction(token);
}

// Hands out an 8-byte challenge in memory from the host's allocator, which the host then owns. The
// outputs are written only on success, so after a failure the host has nothing to free.
int32_t challenge(CARD_DATA* card, PkcsToken* token, PBYTE* out, PDWORD outLength) {
  int32_t rc = probeState(token);
  if (rc != 0) return rc;
  auto* buffer = static_cast<uint8_t*>(cmCspAlloc(card, 8));
  if (buffer == nullptr) return RC_NO_MEMORY;
  TokenContext* ctx = contextOf(token);
  rc = ctx->appletOps != nullptr && ctx->appletOps->opGetChallenge != nullptr
           ? ctx->appletOps->opGetChallenge(ctx, buffer, 8)
           : RC_NOT_SUPPORTED;
  if (rc != 0) {
    // The host never learns of this buffer when the card gives no challenge, so it is given back
    // here.
    cmCspFree(card, buffer);
    return rc;
  }
  *out = buffer;
  *outLength = 8;
  return 0;
}

// Common to CardAuthenticatePin and CardAuthenticateEx, which check the arguments and refresh the
// token state first. The retry counter is reported only when the login operation was reached or is
// missing, not after the earlier refusals.
int32_t userLogin(void* log, PkcsToken* token, const uint8_t* pin, DWORD length, PDWORD attempts) {
  if (cmIsCmckHost()) {
    int32_t rc = probeState(token);
    if (rc != 0) return rc;
  }
  // A PIN that has expired or must be changed is refused before it is presented to the card. The
  // host receives ERROR_PASSWORD_EXPIRED and can lead the user to a PIN change, which does not
  // pass through this check.
  if (pinCheckQuality(token, nullptr, 0, kQualityLogin) != 0) return RC_PIN_EXPIRED;
  const TokenOps* ops = token->ops;
  const int32_t rc = ops != nullptr && ops->loginUser != nullptr
                         ? opResult(ops->loginUser(contextOf(token), pin, len32(length)))
                         : RC_NOT_SUPPORTED;
  setAttempts(log, token, attempts, false, rc);
  if (rc == 0) readSingleLogon(log);
  return rc;
}

// The response carries no length: loginSoKey gets a bare pointer, so callers must have checked for
// 8 bytes and for the challenge that belongs to it.
int32_t adminResponse(void* log, PkcsToken* token, const uint8_t* response, PDWORD attempts) {
  if (const int32_t rc = requireAdministrator(log, token, attempts); rc != 0) return rc;
  const TokenOps* ops = token->ops;
  const int32_t rc = ops != nullptr && ops->loginSoKey != nullptr ? opResult(ops->loginSoKey(contextOf(token), response))
                                                                  : RC_NOT_SUPPORTED;
  setAttempts(log, token, attempts, true, rc);
  return rc;
}

// Sets a new user PIN on the strength of the administrator's response. Callers must have checked
// that the response is 8 bytes long and follows a challenge.
int32_t unblock(void* log, PkcsToken* token, const uint8_t* response, const uint8_t* pin, DWORD length,
                PDWORD attempts) {
  if (const int32_t rc = requireAdministrator(log, token, attempts); rc != 0) return rc;
  // Checked before the response is used, so an unsuitable PIN costs no attempt of the
  // administrator. CKR_PIN_INVALID is 0xA1 in PKCS #11, which cmMapError turns into
  // ERROR_PASSWORD_RESTRICTION.
  if (pinCheckQuality(token, pin, len32(length), kQualityNewPin) != 0) return CKR_PIN_INVALID;
  const TokenOps* ops = token->ops;
  // The token's own maximum for the user PIN is handed on as the retry count; the host has no say
  // in it, since the entries accept only a count of 0.
  const int32_t retry = static_cast<int32_t>(tokenInfoGetUlong(token, KVCKA_RETRY_USER_MAX));
  const int32_t rc = ops != nullptr && ops->unlockComplete != nullptr
                         ? opResult(ops->unlockComplete(contextOf(token), response, 8, pin,
                                                        len32(length), retry, 0))
                         : RC_NOT_SUPPORTED;
  // The response is the administrator's, so it is that role's counter that is reported, not the
  // one of the PIN being unblocked.
  setAttempts(log, token, attempts, true, rc);
  return rc;
}

// Goes from the checks that need no login to the ones that do: quality and age first, then the old
// PIN, then the history, and last the change. The attempts describe the login with the old PIN, so
// they stay at 0xFFFFFFFF when a later step refuses.
int32_t changeUserPin(void* log, PkcsToken* token, const uint8_t* oldPin, DWORD oldLength, const uint8_t* newPin,
                      DWORD newLength, PDWORD attempts) {
  const int32_t length = len32(newLength);
  if (pinCheckQuality(token, newPin, length, kQualityNewPin) != 0) return SCARD_E_INVALID_PARAMETER;
  // The minimum age holds only for a PIN that does not have to be changed. If a change is
  // demanded, the first check is not 0 and the age is not asked; otherwise the user could neither
  // log in nor change the PIN until the age was reached.
  if (pinCheckQuality(token, newPin, length, KVCKF_PIN_MUST_CHANGE) == 0 &&
      pinCheckQuality(token, newPin, length, KVCKF_PIN_MIN_AGE) != 0)
    return SCARD_E_INVALID_PARAMETER;
  const TokenOps* ops = token->ops;
  // All three operations are looked for before the old PIN is presented, so a token that lacks one
  // is refused without spending an attempt.
  if (ops == nullptr || ops->loginUser == nullptr || ops->checkPinHistory == nullptr || ops->setUserPin == nullptr)
    return RC_NOT_SUPPORTED;
  TokenContext* ctx = contextOf(token);
  int32_t rc = opResult(ops->loginUser(ctx, oldPin, len32(oldLength)));
  setAttempts(log, token, attempts, false, rc);
  if (rc != 0) return rc;
  const int32_t history = static_cast<int32_t>(cmGetPinPolicyValue(token, KVCKA_PIN_HISTORY_SIZE));
  rc = opResult(ops->checkPinHistory(ctx, newPin, length, history));
  // A PIN found in the history is reported like one that fails the quality check above; other
  // failures of the check keep their own code.
  if (rc == CKR_PIN_INVALID) return SCARD_E_INVALID_PARAMETER;
  if (rc != 0) return rc;
  // setUserPin takes the old PIN once more although the login has succeeded, and gets the history
  // size as well.
  rc = opResult(ops->setUserPin(ctx, oldPin, len32(oldLength), newPin, length, history));
  if (rc == 0) readSingleLogon(log);
  return rc;
}

// The administrator must exist, the old PIN must log in, and only then is the new one set. As in
// changeUserPin, the attempts belong to the login, not to the change that follows.
int32_t changeAdminPin(void* log, PkcsToken* token, const uint8_t* oldPin, DWORD oldLength, const uint8_t* newPin,
                       DWORD newLength, PDWORD attempts) {
  if (const int32_t rc = requireAdministrator(log, token, attempts); rc != 0) return rc;
  const TokenOps* ops = token->ops;
  if (ops == nullptr || ops->loginSo == nullptr || ops->setSoPin == nullptr) return RC_NOT_SUPPORTED;
  TokenContext* ctx = contextOf(token);
  int32_t rc = opResult(ops->loginSo(ctx, oldPin, len32(oldLength)));
  setAttempts(log, token, attempts, true, rc);
  if (rc != 0) return rc;
  return opResult(ops->setSoPin(ctx, oldPin, len32(oldLength), newPin, len32(newLength)));
}

// Replaces the administrator key after the response to a challenge has been accepted. Neither
// buffer comes with a length, so callers must have checked 8 bytes for the response and 24 for the
// key.
int32_t changeAdminKey(void* log, PkcsToken* token, const uint8_t* response, const uint8_t* key, PDWORD attempts) {
  if (const int32_t rc = requireAdministrator(log, token, attempts); rc != 0) return rc;
  const TokenOps* ops = token->ops;
  if (ops == nullptr || ops->loginSoKey == nullptr || ops->setSoKey == nullptr) return RC_NOT_SUPPORTED;
  TokenContext* ctx = contextOf(token);
  int32_t rc = opResult(ops->loginSoKey(ctx, response));
  setAttempts(log, token, attempts, true, rc);
  if (rc != 0) return rc;
  return opResult(ops->setSoKey(ctx, key));
}

// ---- logout ----

// A card that left the reader or was reset holds no verification any more.
bool cardGone(int32_t rc) {
  switch (rc) {
    case RC_CARD_REMOVED: case RC_NO_CARD: case SCARD_W_REMOVED_CARD: case SCARD_E_NO_SMARTCARD:
    case SCARD_W_RESET_CARD: case SCARD_W_UNPOWERED_CARD:
      return true;
    default: break;
  }
  // A communication failure may or may not mean that the card is gone, so the PC/SC result behind
  // it decides. CmCall::begin clears that field, which ties it to the current call. Without a
  // thread record the card counts as present and the failure stands.
  if (rc != RC_COMM_ERROR) return false;
  const ThreadRecord* thread = pkcsThreadDataPeek();
  if (thread == nullptr) return false;
  const int32_t system = thread->lastSystemError;
  return system == SCARD_W_RESET_CARD || system == SCARD_W_REMOVED_CARD || system == SCARD_E_NO_SMARTCARD;
}

// Bits of this file's own role sets, not those of the interface's PIN_SET, where ROLE_USER is bit
// 1 and has the value 2.
enum : int32_t { ROLE_BIT_USER = 1, ROLE_BIT_ADMIN = 2 };

// The roles of `roles` that the card still reports verified, in *verified; 0 or the query's failure.
int32_t stillVerified(PkcsToken* token, int32_t roles, int32_t* verified, int32_t* adminOnCard) {
  // With both roles asked and only the user verified the result is 1; with only ROLE_BIT_USER
  // asked, a verified administrator does not show in *verified but does in *adminOnCard. After a
  // failure neither output is written.
  const TokenOps* ops = token->ops;
  if (ops == nullptr || ops->getPinPresence == nullptr) return RC_NOT_SUPPORTED;
  int32_t user = 0;
  int32_t admin = 0;
  const int32_t rc = opResult(ops->getPinPresence(contextOf(token), &user, &admin));
  if (rc != 0) return rc;
  *verified = ((roles & ROLE_BIT_USER) != 0 && user ? ROLE_BIT_USER : 0) |
              ((roles & ROLE_BIT_ADMIN) != 0 && admin ? ROLE_BIT_ADMIN : 0);
  if (adminOnCard != nullptr) *adminOnCard = admin;
  return 0;
}

// After a logout of `roles`: the card must no longer hold their verifications. Selecting the master
// file ends every verification below it; a role verified even then is the logout's failure.
int32_t confirmLogout(void* log, PkcsToken* token, int32_t roles) {
  // The card's own report decides about a logout, which is why callers may ignore the results of
  // their logout operations. The stronger step, selecting the master file, is taken only when a
  // verification is left, since it also ends roles that should have stayed.
  int32_t verified = 0;
  int32_t rc = stillVerified(token, roles, &verified, nullptr);
  if (rc == 0 && verified == 0) return 0;
  // A card that is gone has lost its verifications, so the logout has reached its goal; another
  // failure leaves the question open and is returned.
  if (rc != 0) return cardGone(rc) ? 0 : rc;
  logNumber(log, "stillVerified", static_cast<uint32_t>(verified));
  logOutput(log, "Logout left a verification on the card");
  TokenContext* ctx = contextOf(token);
  // A path of length 0 stands for the master file itself.
  CardPath mf{};
  mf.length = 0;
  rc = cardfs_select(ctx, &mf);
  if (rc != 0) return cardGone(rc) ? 0 : rc;
  int32_t admin = 0;
  // Asked again because a successful selection does not prove the logout. The administrator's
  // state is fetched whatever role was logged out, to bring the context's flag in line with the
  // card.
  rc = stillVerified(token, roles, &verified, &admin);
  if (rc != 0) return cardGone(rc) ? 0 : rc;
  // The selection also ended a role that was meant to stay.
  if (!admin) ctx->adminLoggedIn = 0;
  if (verified != 0) {
    logNumber(log, "stillVerified", static_cast<uint32_t>(verified));
    logOutput(log, "Verification survives the master file");
    return RC_GENERAL;
  }
  return 0;
}

int32_t logoutAll(void* log, PkcsToken* token) {
  const TokenOps* ops = token->ops;
  // The result is dropped on purpose of the check that follows: confirmLogout asks the card, and
  // it also serves a token that has no logout operation.
  if (ops != nullptr && ops->logout != nullptr) (void)ops->logout(contextOf(token));
  return confirmLogout(log, token, ROLE_BIT_USER | ROLE_BIT_ADMIN);
}

// ---- policy answers ----

uint32_t setting(const char* name) { return static_cast<uint32_t>(propGetIntOrZero(name)); }
}  // namespace

// ---- entries -----------------------------------------------------------------------------------------

DWORD WINAPI CardAuthenticatePin(PCARD_DATA card, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                 PDWORD pcAttemptsRemaining) {
  // The user name goes to the log, the PIN does not; the same holds for the PINs, responses and
  // keys in the entries below.
  CmCall call(card, "CardAuthenticatePin", kModule);
  logPointer(call.log, "card", card);
  if (pwszUserId != nullptr) logWideString(call.log, "pwszUserId", pwszUserId);
  call.execute();
  return call.run([&]() -> int32_t {
    if (!cardPresent(card) || cbPin == 0) return SCARD_E_INVALID_PARAMETER;
    if (userName(pwszUserId) != NAME_USER || !cmReadable(pbPin, cbPin) || pbPin == nullptr)
      return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    // The state is refreshed before userLogin, whose expiry check would otherwise judge the PIN by
    // what was known at an earlier call.
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    return userLogin(call.log, token, pbPin, cbPin, pcAttemptsRemaining);
  });
}

DWORD WINAPI CardGetChallenge(PCARD_DATA card, PBYTE* ppbChallengeData, PDWORD pcbChallengeData) {
  CmCall call(card, "CardGetChallenge", kModule);
  logPointer(call.log, "card", card);
  call.execute();
  return call.run([&]() -> int32_t {
    if (!cardPresent(card) || ppbChallengeData == nullptr || pcbChallengeData == nullptr)
      return SCARD_E_INVALID_PARAMETER;
    // Once this call ends, its name is the token's last entry, and that is what admits the
    // response in the next call.
    return challenge(card, call.token(), ppbChallengeData, pcbChallengeData);
  });
}

DWORD WINAPI CardGetChallengeEx(PCARD_DATA card, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                                DWORD dwFlags) {
  CmCall call(card, "CardGetChallengeEx", kModule);
  logPointer(call.log, "card", card);
  logNumber(call.log, "PinId", PinId);
  logNumberHex(call.log, "dwFlags", dwFlags);
  call.execute();
  return call.run([&]() -> int32_t {
    // Only the administrator authenticates by challenge here, so another PIN id is refused before
    // the card is asked.
    if (!cardPresent(card) || dwFlags != 0 || PinId != ROLE_ADMIN) return SCARD_E_INVALID_PARAMETER;
    if (ppbChallengeData == nullptr || pcbChallengeData == nullptr) return SCARD_E_INVALID_PARAMETER;
    return challenge(card, call.token(), ppbChallengeData, pcbChallengeData);
  });
}

DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA card, PBYTE pbResponseData, DWORD cbResponseData,
                                       PDWORD pcAttemptsRemaining) {
  CmCall call(card, "CardAuthenticateChallenge", kModule);
  logPointer(call.log, "card", card);
  call.execute();
  return call.run([&]() -> int32_t {
    if (!cardPresent(card) || cbResponseData != 8 || pbResponseData == nullptr) return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    // A response that does not directly follow CardGetChallenge is refused as wrong without asking
    // the card, and the attempts are left unwritten. CardGetChallengeEx does not count for this
    // entry.
    if (!pairedWithChallenge(token, false)) return SCARD_W_WRONG_CHV;
    return adminResponse(call.log, token, pbResponseData, pcAttemptsRemaining);
  });
}

DWORD WINAPI CardAuthenticateEx(PCARD_DATA card, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                                PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining) {
  (void)ppbSessionPin;
  (void)pcbSessionPin;
  CmCall call(card, "CardAuthenticateEx", kModule);
  logPointer(call.log, "card", card);
  logNumber(call.log, "PinId", PinId);
  logNumberHex(call.log, "dwFlags", dwFlags);
  call.execute();
  return call.run([&]() -> int32_t {
    // Session PINs are refused first, even for a card without a token. The test is for equality,
    // so one of these flags together with the silent flag falls to the next check and gives
    // SCARD_E_INVALID_PARAMETER.
    if (dwFlags == CARD_AUTHENTICATE_GENERATE_SESSION_PIN || dwFlags == CARD_AUTHENTICATE_SESSION_PIN)
      return SCARD_E_UNSUPPORTED_FEATURE;
    // The silent flag is masked out and has no further effect; any other bit left over is refused.
    if (!cardPresent(card) || (dwFlags & ~static_cast<DWORD>(CARD_PIN_SILENT_CONTEXT)) != 0)
      return SCARD_E_INVALID_PARAMETER;
    if (!cmReadable(pbPinData, cbPinData)) return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    if (PinId == ROLE_ADMIN) {
      // A wrong length counts as a wrong response here, while CardAuthenticateChallenge calls it
      // an invalid parameter. Both ways of fetching the challenge are accepted.
      if (cbPinData != 8 || !pairedWithChallenge(token, true)) return SCARD_W_WRONG_CHV;
      return adminResponse(call.log, token, pbPinData, pcAttemptsRemaining);
    }
    if (PinId != ROLE_USER || cbPinData == 0) return SCARD_E_INVALID_PARAMETER;
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    return userLogin(call.log, token, pbPinData, cbPinData, pcAttemptsRemaining);
  });
}

DWORD WINAPI CardDeauthenticate(PCARD_DATA card, LPWSTR pwszUserId, DWORD dwFlags) {
  CmCall call(card, "CardDeauthenticate", kModule);
  logPointer(call.log, "card", card);
  if (pwszUserId != nullptr) logWideString(call.log, "pwszUserId", pwszUserId);
  logNumberHex(call.log, "dwFlags", dwFlags);
  call.execute();
  return call.run([&]() -> int32_t {
    // The user name plays no part beyond the log: both roles are logged out whatever it says.
    if (!cardPresent(card) || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
    return logoutAll(call.log, call.token());
  });
}

DWORD WINAPI CardDeauthenticateEx(PCARD_DATA card, PIN_SET PinSet, DWORD dwFlags) {
  CmCall call(card, "CardDeauthenticateEx", kModule);
  logPointer(call.log, "card", card);
  logNumberHex(call.log, "PinSet", PinSet);
  logNumberHex(call.log, "dwFlags", dwFlags);
  call.execute();
  return call.run([&]() -> int32_t {
    // The set has a bit for each PIN id: 0x02 is the user, 0x04 the administrator, 0x06 both. An
    // empty set and bits from 0x100 up are refused.
    if (!cardPresent(card) || dwFlags != 0 || PinSet == 0 || PinSet >= 0x100) return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    const bool user = IS_PIN_SET(PinSet, ROLE_USER);
    const bool admin = IS_PIN_SET(PinSet, ROLE_ADMIN);
    TokenContext* ctx = contextOf(token);
    // Must come before the single-role branches, which would log out only the first role that
    // matches.
    if (user && admin) return logoutAll(call.log, token);
    // Aims to end the user's verification and keep the administrator's. The results of the logout
    // steps are ignored because confirmLogout asks the card about this role alone.
    if (user) {
      // A user verified on the companion applet is logged out by selecting the main applet.
      if (ctx->mvkUserVerified) (void)kvj_SELECT_APPLET(ctx);
      (void)format5LogoutUserOnly(ctx);
      return confirmLogout(call.log, token, ROLE_BIT_USER);
    }
    if (admin) {
      (void)kvjLogoutAdminOnly(ctx);
      return confirmLogout(call.log, token, ROLE_BIT_ADMIN);
    }
    // A set that names neither role, such as 0x08, succeeds without touching the card's
    // verifications.
    return 0;
  });
}

DWORD WINAPI CardUnblockPin(PCARD_DATA card, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                            DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                            DWORD dwFlags) {
  CmCall call(card, "CardUnblockPin", kModule);
  logPointer(call.log, "card", card);
  if (pwszUserId != nullptr) logWideString(call.log, "pwszUserId", pwszUserId);
  logNumber(call.log, "cRetryCount", cRetryCount);
  logNumberHex(call.log, "dwFlags", dwFlags);
  call.execute();
  return call.run([&]() -> int32_t {
    // The retry count must be 0 because unblock takes the count from the token, and the
    // administrator can authorise only by a response, not by a PIN.
    if (!cardPresent(card) || cRetryCount != 0 || dwFlags != CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE)
      return SCARD_E_INVALID_PARAMETER;
    if (cbAuthenticationData != 8 || pbAuthenticationData == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (userName(pwszUserId) != NAME_USER || cbNewPinData == 0 || pbNewPinData == nullptr)
      return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    if (!pairedWithChallenge(token, false)) return SCARD_W_WRONG_CHV;
    // This entry has no output for the attempts, hence the null; CardChangeAuthenticatorEx reaches
    // the same operation and passes one.
    return unblock(call.log, token, pbAuthenticationData, pbNewPinData, cbNewPinData, nullptr);
  });
}

DWORD WINAPI CardChangeAuthenticator(PCARD_DATA card, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                                     DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator,
                                     DWORD cbNewAuthenticator, DWORD cRetryCount, DWORD dwFlags,
                                     PDWORD pcAttemptsRemaining) {
  CmCall call(card, "CardChangeAuthenticator", kModule);
  logPointer(call.log, "card", card);
  if (pwszUserId != nullptr) logWideString(call.log, "pwszUserId", pwszUserId);
  logNumber(call.log, "cRetryCount", cRetryCount);
  logNumberHex(call.log, "dwFlags", dwFlags);
  call.execute();
  return call.run([&]() -> int32_t {
    if (!cardPresent(card) || cRetryCount != 0) return SCARD_E_INVALID_PARAMETER;
    if (!cmReadable(pbCurrentAuthenticator, cbCurrentAuthenticator)) return SCARD_E_INVALID_PARAMETER;
    // The name selects the operation together with dwFlags. A null name is refused at once, while
    // an unknown one is turned away by the branches below, after the token state has been
    // refreshed.
    const UserName name = userName(pwszUserId);
    if (name == NAME_UNREADABLE) return SCARD_E_INVALID_PARAMETER;
    if (cbNewAuthenticator == 0 || pbNewAuthenticator == nullptr) return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    int32_t rc = cmRefreshTokenState(token);
    if (rc != 0) return rc;
    if (dwFlags == CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE) {
      // Tested before the lengths, so a token of this format answers that the key change is
      // unsupported even when the other arguments are wrong too.
      if (format5IsSecureFormat(contextOf(token))) return SCARD_E_UNSUPPORTED_FEATURE;
      // The sizes are fixed at 8 bytes of response and 24 of key because changeAdminKey passes
      // both on without a length.
      if (name != NAME_ADMIN || cbCurrentAuthenticator != 8 || cbNewAuthenticator != 24)
        return SCARD_E_INVALID_PARAMETER;
      return changeAdminKey(call.log, token, pbCurrentAuthenticator, pbNewAuthenticator, pcAttemptsRemaining);
    }
    if (dwFlags == CARD_AUTHENTICATE_PIN_PIN) {
      if (name == NAME_USER)
        return changeUserPin(call.log, token, pbCurrentAuthenticator, cbCurrentAuthenticator, pbNewAuthenticator,
                             cbNewAuthenticator, pcAttemptsRemaining);
      if (name == NAME_ADMIN)
        return changeAdminPin(call.log, token, pbCurrentAuthenticator, cbCurrentAuthenticator, pbNewAuthenticator,
                              cbNewAuthenticator, pcAttemptsRemaining);
    }
    // Reached by an unknown flag value, and by a PIN change for a name that is neither user nor
    // administrator.
    return SCARD_E_INVALID_PARAMETER;
  });
}

DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA card, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                       PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                       PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData,
                                       DWORD cRetryCount, PDWORD pcAttemptsRemaining) {
  CmCall call(card, "CardChangeAuthenticatorEx", kModule);
  logPointer(call.log, "card", card);
  logNumberHex(call.log, "dwFlags", dwFlags);
  logNumber(call.log, "PinId", dwAuthenticatingPinId);
  logNumber(call.log, "dwTargetPinId", dwTargetPinId);
  logNumber(call.log, "cRetryCount", cRetryCount);
  call.execute();
  return call.run([&]() -> int32_t {
    if (!cardPresent(card) || cRetryCount != 0) return SCARD_E_INVALID_PARAMETER;
    if (!cmReadable(pbAuthenticatingPinData, cbAuthenticatingPinData)) return SCARD_E_INVALID_PARAMETER;
    if (cbTargetData == 0 || pbTargetData == nullptr) return SCARD_E_INVALID_PARAMETER;
    PkcsToken* token = call.token();
    // Three combinations of flag, authenticating PIN and target PIN are served: the administrator
    // changes the own key, the user changes the own PIN, and the administrator unblocks the user
    // PIN. What the two buffers hold depends on the combination.
    if (dwFlags == PIN_CHANGE_FLAG_CHANGEPIN && dwAuthenticatingPinId == ROLE_ADMIN && dwTargetPinId == ROLE_ADMIN) {
      // A missing challenge or a response of the wrong length counts as a wrong response; only the
      // length of the new key is judged as a parameter.
      if (!pairedWithChallenge(token, true) || cbAuthenticatingPinData != 8) return SCARD_W_WRONG_CHV;
      if (cbTargetData != 24) return SCARD_E_INVALID_PARAMETER;
      return changeAdminKey(call.log, token, pbAuthenticatingPinData, pbTargetData, pcAttemptsRemaining);
    }
    if (dwFlags == PIN_CHANGE_FLAG_CHANGEPIN && dwAuthenticatingPinId == ROLE_USER && dwTargetPinId == ROLE_USER) {
      int32_t rc = cmRefreshTokenState(token);
      if (rc != 0) return rc;
      return changeUserPin(call.log, token, pbAuthenticatingPinData, cbAuthenticatingPinData, pbTargetData,
                           cbTargetData, pcAttemptsRemaining);
    }
    if (dwFlags == PIN_CHANGE_FLAG_UNBLOCK && dwAuthenticatingPinId == ROLE_ADMIN && dwTargetPinId == ROLE_USER) {
      // Here the first buffer is the administrator's response and the target data is the new user
      // PIN, whose length and quality unblock checks.
      if (!pairedWithChallenge(token, true) || cbAuthenticatingPinData != 8) return SCARD_W_WRONG_CHV;
      return unblock(call.log, token, pbAuthenticatingPinData, pbTargetData, cbTargetData, pcAttemptsRemaining);
    }
    return SCARD_E_INVALID_PARAMETER;
  });
}

// ---- PIN-policy answers for the object layer ---------------------------------------------------------

int32_t cmReadPinPolicyFromProps(PkcsObject*, AttrTemplate* tmpl) {
  // Answers the template from the configured properties, for a policy object that has no engine
  // behind it. The result is CKR_OK even when an attribute is unknown, because that error is set
  // on its own node and the walk goes on.
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    // A node that has been answered before keeps its value.
    if (n->done) continue;
    switch (n->type) {
      case CKA_CLASS: attrSetUlong(n, CKO_HW_FEATURE); break;
      case CKA_MODIFIABLE: attrSetUlong(n, 0); break;
      case CKA_HW_FEATURE_TYPE: attrSetUlong(n, KVCKH_PIN_POLICY); break;
      case KVCKA_PIN_POLICY_TYPE: case KVCKA_PIN_PROXY: attrSetUlong(n, 1); break;
      case KVCKA_PIN_MIN_LEN: {
        const uint32_t v = setting("pqMinLen");
        // The lowest minimum is 4: a setting of 0 gives 4, a setting of 6 stays 6.
        attrSetUlong(n, v < 4 ? 4 : v);
        break;
      }
      case KVCKA_PIN_MIX_CHARS: attrSetUlong(n, setting("pqMixChars")); break;
      case KVCKA_PIN_MAX_AGE: attrSetUlong(n, setting("pqMaxAge")); break;
      case KVCKA_PIN_MIN_AGE: attrSetUlong(n, setting("pqMinAge")); break;
      case KVCKA_PIN_WARN_PERIOD: attrSetUlong(n, setting("pqWarnPeriod")); break;
      case KVCKA_PIN_HISTORY_SIZE: attrSetUlong(n, setting("pqHistorySize")); break;
      case KVCKA_PIN_MAX_REPEATED: attrSetUlong(n, setting("pqMaxRepeated")); break;
      case KVCKA_PIN_NUMBERS: attrSetUlong(n, setting("pqNumbers")); break;
      case KVCKA_PIN_UPPER_CASE: attrSetUlong(n, setting("pqUpperCase")); break;
      case KVCKA_PIN_LOWER_CASE: attrSetUlong(n, setting("pqLowerCase")); break;
      case KVCKA_PIN_SPECIAL: attrSetUlong(n, setting("pqSpecial")); break;
      case KVCKA_PIN_MIX_LEVEL: attrSetUlong(n, setting("pqMixLevel")); break;
      case KVCKA_PIN_MAX_LEN: attrSetUlong(n, setting("pqMaxLen")); break;
      case KVCKA_PIN_SO_MAX_AGE: attrSetUlong(n, setting("pqAdminMaxAge")); break;
      case KVCKA_OWNER: attrSetUlong(n, 0xFFFFFFFFu); break;
      default: attrSetError(n, CKR_ATTRIBUTE_TYPE_INVALID); break;
    }
  }
  return CKR_OK;
}

// Fetches the policy, from the engine if the object has a handle there and from the properties
// otherwise, and then corrects values in place. The correction runs over both sources, so the
// caller sees the same limits either way.
int32_t cmFixPinPolicyTemplate(PkcsObject* object, AttrTemplate* tmpl) {
  if (object == nullptr || tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  const int32_t rc = object->engineHandle == 0 ? cmReadPinPolicyFromProps(object, tmpl)
                                               : obReadEngineAttributes(object, tmpl);
  if (rc != CKR_OK) return rc;
  for (AttrNode* n = tmplFirst(tmpl); n != nullptr; n = tmplNext(tmpl, n)) {
    // Leaves out nodes with an error, nodes without a buffer, as in a PKCS #11 query for the
    // length, and values that are not 4 bytes long, since the correction writes exactly 4 bytes.
    if (n->error != 0 || n->value == nullptr || n->length != 4) continue;
    const uint32_t value = attrGetUlong(n);
    uint32_t fixed = value;
    if (n->type == KVCKA_PIN_MIN_LEN && value < 4) {
      fixed = 4;
    } else if (n->type == KVCKA_PIN_MAX_LEN && value == 0) {
      // A maximum of 0 is replaced by the configured one, and by 16 if that is 0 as well.
      fixed = setting("pqMaxLen");
      if (fixed == 0) fixed = 16;
    } else if (n->type == KVCKA_PIN_MIX_LEVEL && value != 2) {
      fixed = 3;
    } else {
      continue;
    }
    // The answer's own 4 bytes carry the corrected value.
    if (fixed != value) std::memcpy(n->value, &fixed, 4);
  }
  return CKR_OK;
}
