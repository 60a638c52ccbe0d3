// Library entry: process and thread attach and detach.
#include "crypto/crypto_init.h"
#include "format5/paths.h"
#include "property/property.h"
#include "token/cache_persistent.h"
#include "token/paths.h"
#include "tool/protmem.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {
void processAttach(HMODULE module) {
  toolSetModuleHandle(module);
  handleRegistryInit();
  (void)threadKeyInit();
  globalLockInit();
  toolInstallFaultHandling();
  (void)cryptoInitDefaultRng();
  pbLockInit();
  (void)prop_Init();
  kvjInitPaths();
  mvkInitPaths();
  format5InitPaths();
  (void)cachePersistentCreateFolder();
  if (toolIsVistaOrLater() && propGetIntOrZero("CancelScardWait") != 0) toolSetCancelAtDetach(true);
  toolSetNotYetAttached(false);
}

void processDetach(bool processEnding) {
  toolSetProcessDetaching();
  // With the cancel-at-detach flag a shared resource-manager context would be cancelled here; the
  // library keeps no such context, so there is nothing to cancel.
  if (processEnding) return;
  propFinal();
  pbLockFinal();
  globalLockFinal();
  handleRegistryFinal();
  threadKeyFinal();
  toolRestoreFaultHandling();
}
}  // namespace

extern "C" BOOL DllMain(HMODULE module, DWORD reason, void* reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      processAttach(module);
      break;
    case DLL_THREAD_DETACH:
      threadDetach();
      break;
    case DLL_PROCESS_DETACH:
      processDetach(reserved != nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
