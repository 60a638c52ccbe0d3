// PINs: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/cm_internal.h"

DWORD WINAPI CardAuthenticatePin(PCARD_DATA card, LPWSTR, PBYTE, DWORD, PDWORD) {
  return cmPendingEntry(card, "CardAuthenticatePin", "cmPin");
}
DWORD WINAPI CardGetChallenge(PCARD_DATA card, PBYTE*, PDWORD) {
  return cmPendingEntry(card, "CardGetChallenge", "cmPin");
}
DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA card, PBYTE, DWORD, PDWORD) {
  return cmPendingEntry(card, "CardAuthenticateChallenge", "cmPin");
}
DWORD WINAPI CardUnblockPin(PCARD_DATA card, LPWSTR, PBYTE, DWORD, PBYTE, DWORD, DWORD, DWORD) {
  return cmPendingEntry(card, "CardUnblockPin", "cmPin");
}
DWORD WINAPI CardChangeAuthenticator(PCARD_DATA card, LPWSTR, PBYTE, DWORD, PBYTE, DWORD, DWORD, DWORD, PDWORD) {
  return cmPendingEntry(card, "CardChangeAuthenticator", "cmPin");
}
DWORD WINAPI CardDeauthenticate(PCARD_DATA card, LPWSTR, DWORD) {
  return cmPendingEntry(card, "CardDeauthenticate", "cmPin");
}
DWORD WINAPI CardGetChallengeEx(PCARD_DATA card, PIN_ID, PBYTE*, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetChallengeEx", "cmPin");
}
DWORD WINAPI CardAuthenticateEx(PCARD_DATA card, PIN_ID, DWORD, PBYTE, DWORD, PBYTE*, PDWORD, PDWORD) {
  return cmPendingEntry(card, "CardAuthenticateEx", "cmPin");
}
DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA card, DWORD, PIN_ID, PBYTE, DWORD, PIN_ID, PBYTE, DWORD, DWORD, PDWORD) {
  return cmPendingEntry(card, "CardChangeAuthenticatorEx", "cmPin");
}
DWORD WINAPI CardDeauthenticateEx(PCARD_DATA card, PIN_SET, DWORD) {
  return cmPendingEntry(card, "CardDeauthenticateEx", "cmPin");
}
