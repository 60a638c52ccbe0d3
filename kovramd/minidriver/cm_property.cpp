// Card, container, algorithm and key properties: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/cm_internal.h"

bool cmIsUserLoggedIn(TokenContext* context) { return context != nullptr && context->userLoggedIn != 0; }
bool cmIsAdminLoggedIn(TokenContext* context) { return context != nullptr && context->adminLoggedIn != 0; }

DWORD WINAPI CardGetContainerProperty(PCARD_DATA card, BYTE, LPCWSTR, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetContainerProperty", "cmProperty");
}
DWORD WINAPI CardSetContainerProperty(PCARD_DATA card, BYTE, LPCWSTR, PBYTE, DWORD, DWORD) {
  return cmPendingEntry(card, "CardSetContainerProperty", "cmProperty");
}
DWORD WINAPI CardGetProperty(PCARD_DATA card, LPCWSTR, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetProperty", "cmProperty");
}
DWORD WINAPI CardSetProperty(PCARD_DATA card, LPCWSTR, PBYTE, DWORD, DWORD) {
  return cmPendingEntry(card, "CardSetProperty", "cmProperty");
}
DWORD WINAPI CardGetAlgorithmProperty(PCARD_DATA card, LPCWSTR, LPCWSTR, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetAlgorithmProperty", "cmProperty");
}
DWORD WINAPI CardGetKeyProperty(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardGetKeyProperty", "cmProperty");
}
DWORD WINAPI CardSetKeyProperty(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) {
  return cmPendingEntry(card, "CardSetKeyProperty", "cmProperty");
}
DWORD WINAPI CardDestroyKey(PCARD_DATA card, CARD_KEY_HANDLE) {
  return cmPendingEntry(card, "CardDestroyKey", "cmProperty");
}
DWORD WINAPI CardProcessEncryptedData(PCARD_DATA card, CARD_KEY_HANDLE, LPCWSTR, PCARD_ENCRYPTED_DATA, DWORD, PBYTE, DWORD, PDWORD, DWORD) {
  return cmPendingEntry(card, "CardProcessEncryptedData", "cmProperty");
}
