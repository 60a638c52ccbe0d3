// Persistent cache files.
#include "token/cache_persistent.h"

#include <cstring>

#include "platform/file.h"
#include "tool/log.h"
#include "tool/services.h"
#include "tool/tool.h"

bool cachePersistentFolder(char path[MAX_PATH]) {
  toolGetTempDir(path);
  size_t n = std::strlen(path);
  size_t extra = sizeof(CACHE_FOLDER_NAME);  // with its NUL
  if (n + 1 + extra > MAX_PATH) return false;
  path[n] = '/';
  std::memcpy(path + n + 1, CACHE_FOLDER_NAME, extra);
  return true;
}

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
