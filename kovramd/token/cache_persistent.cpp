// Persistent cache files.
#include "token/cache_persistent.h"

#include "platform/file.h"
#include "tool/log.h"
#include "tool/services.h"
#include "tool/tool.h"

bool cachePersistentFolder(char path[MAX_PATH]) { return toolTempSubfolder(path, CACHE_FOLDER_NAME); }

int32_t cachePersistentCreateFolder() {
  void* h = logEnterFunction("Cache", "cachePersistentCreateFolder", LOG_CAT_CACHE);
  logEnterFunctionExecute(h);
  char path[MAX_PATH];
  int32_t rc = RC_OK;
  if (!cachePersistentFolder(path)) {
    rc = RC_BAD_LENGTH;
  } else {
    logString(h, "path", path);
    if (!win::ensureSharedFolder(path)) rc = RC_IO;
  }
  return logLeaveFunction(h, rc);
}
