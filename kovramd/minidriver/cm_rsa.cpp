// Containers and keys: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/cm_internal.h"

DWORD WINAPI CardDeleteContainer(PCARD_DATA card, BYTE, DWORD) {
  return cmPendingEntry(card, "CardDeleteContainer", "cmRsa");
}
DWORD WINAPI CardCreateContainer(PCARD_DATA card, BYTE, DWORD, DWORD, DWORD, PBYTE) {
  return cmPendingEntry(card, "CardCreateContainer", "cmRsa");
}
DWORD WINAPI CardCreateContainerEx(PCARD_DATA card, BYTE, DWORD, DWORD, DWORD, PBYTE, PIN_ID) {
  return cmPendingEntry(card, "CardCreateContainerEx", "cmRsa");
}
DWORD WINAPI CardGetContainerInfo(PCARD_DATA card, BYTE, DWORD, PCONTAINER_INFO) {
  return cmPendingEntry(card, "CardGetContainerInfo", "cmRsa");
}
DWORD WINAPI CardQueryKeySizes(PCARD_DATA card, DWORD, DWORD, PCARD_KEY_SIZES) {
  return cmPendingEntry(card, "CardQueryKeySizes", "cmRsa");
}
DWORD WINAPI CardSignData(PCARD_DATA card, PCARD_SIGNING_INFO) {
  return cmPendingEntry(card, "CardSignData", "cmRsa");
}
DWORD WINAPI CardRSADecrypt(PCARD_DATA card, PCARD_RSA_DECRYPT_INFO) {
  return cmPendingEntry(card, "CardRSADecrypt", "cmRsa");
}
