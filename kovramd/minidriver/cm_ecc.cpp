// EC keys and agreements: the interface's entries, each in the frame under its own name. Their bodies come with the
// token operations they need; until then each answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/cm_internal.h"

DWORD WINAPI CardConstructDHAgreement(PCARD_DATA card, PCARD_DH_AGREEMENT_INFO) {
  return cmPendingEntry(card, "CardConstructDHAgreement", "cmEcc");
}
DWORD WINAPI CardDeriveKey(PCARD_DATA card, PCARD_DERIVE_KEY) {
  return cmPendingEntry(card, "CardDeriveKey", "cmEcc");
}
DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA card, BYTE, DWORD) {
  return cmPendingEntry(card, "CardDestroyDHAgreement", "cmEcc");
}
