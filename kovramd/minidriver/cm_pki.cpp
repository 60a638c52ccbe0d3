// Container map and the synchronisation of the card's files with the key-container and certificate
// objects. Until the object-side map is built these answer as for a token without containers or
// certificates: nothing to synchronise, nothing recorded.
#include "minidriver/cm_internal.h"

int32_t cmPkiUpdate(PkcsToken*) { return 0; }
int32_t cmPkiAcceptCmapfileUpdates(PkcsToken*, int32_t) { return 0; }
int32_t cmFindContainerCert(PkcsToken*, int32_t, int32_t, PkcsObject** object) {
  if (object != nullptr) *object = nullptr;
  return RC_NOT_FOUND;
}
int32_t cmFindContainerKey(PkcsToken*, int32_t, int32_t, PkcsObject** object) {
  if (object != nullptr) *object = nullptr;
  return SCARD_E_NO_KEY_CONTAINER;
}
int32_t cmMapRecordCount(PkcsToken*) { return 0; }
