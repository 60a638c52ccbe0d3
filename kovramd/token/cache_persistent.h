// Persistent cache files: one file per token in the folder "Kovra.cache" of the temporary folder.
#pragma once
#include <cstdint>

#include "kovra/win32.h"

#define CACHE_FOLDER_NAME "Kovra.cache"

// The cache folder's path (the temporary folder plus "Kovra.cache") in a MAX_PATH buffer; false when it
// does not fit.
bool cachePersistentFolder(char path[MAX_PATH]);
// Make the cache folder (a shared sticky folder) when it is missing; an existing one is kept as it is.
// 0, or RC_IO when it cannot be made or is not a real folder.
int32_t cachePersistentCreateFolder();
