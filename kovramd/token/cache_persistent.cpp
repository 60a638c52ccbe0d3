// Persistent cache files.
#include "token/cache_persistent.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/win.h"
#include "token/cache_records.h"
#include "tool/log.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {
#define CACHE_FILE_MODULE "Cache_file"

void* enterFile(const char* function) { return logEnterFunction(CACHE_FILE_MODULE, function, LOG_CAT_CACHE); }

// The folder and the file name of a token's cache; false when there is none.
bool folderAndName(const uint8_t sn[16], char folder[MAX_PATH], char name[MAX_PATH]) {
  // The name is built before the folder path, so a serial that cannot name a file stops here. Both
  // outputs mean something only when the function returns true.
  if (sn == nullptr || !cacheSerialToName(sn, name) || !cachePersistentFolder(folder)) return false;
  // The 1 stands for the slash, and the strict comparison leaves room for the terminating zero: a
  // folder of 200 bytes with a name of 58 makes 259 and passes, while a name of 59 makes 260 and
  // is refused.
  return strlen(folder) + 1 + strlen(name) < MAX_PATH;
}

// Takes errno as its first act, before the log calls can change it, and gives RC_IO for any failed
// file call so that callers can return the result directly.
int32_t ioFailure(void* h, const char* what) {
  logNumber(h, "std_errno()", static_cast<uint32_t>(errno));
  logOutput(h, what);
  return RC_IO;
}

// Seek from the start, then exactly n bytes each way.
int32_t readAt(void* h, HANDLE file, int32_t offset, void* buffer, int32_t n) {
  if (fileSeek(file, offset) != 0) return ioFailure(h, "std_seek");
  // A short read is a failure too: the 20-byte MAC at offset 4 of a file cut to 20 bytes yields 16
  // bytes and so RC_IO.
  if (fileRead(file, buffer, n) != n) return ioFailure(h, "std_read");
  return RC_OK;
}

int32_t writeAt(void* h, HANDLE file, int32_t offset, const void* data, int32_t n) {
  if (fileSeek(file, offset) != 0) return ioFailure(h, "std_seek");
  // A short write counts as a failure, but nothing here undoes the bytes that did reach the file.
  if (fileWrite(file, data, n) != n) return ioFailure(h, "std_write");
  return RC_OK;
}

// Opens the file as one of ours: created exclusively for a writer, else an existing private file. A
// file of ours that fails the checks (a second link, other mode bits) is removed so that a writer makes it
// afresh; anyone else's file, a link, a FIFO or a folder is left as it is.
int openOwnFile(const char* folder, const char* name, bool forWriting, bool* created) {
  *created = false;
  // A folder that the shared-folder check refuses holds no cache file: the caches stay in memory.
  if (!win::ensureSharedFolder(folder)) return -1;
  if (forWriting) {
    // Exclusive creation tells whether this very call made the file. cachePersistentOpen relies on
    // that answer to choose between writing the version word and checking it.
    int fd = win::openPrivateFile(folder, name, win::PrivateOpen::CreateExclusive);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    // Just the "already exists" error leads on to the existing file; after another error the last
    // error is left as it is for the caller's log.
    if (win::GetLastError() != ERROR_FILE_EXISTS) return -1;
  }
  int fd = win::openPrivateFile(folder, name, win::PrivateOpen::Existing);
  if (fd >= 0 || win::GetLastError() != ERROR_ACCESS_DENIED) return fd;
  // The deletion may change the last error, and cachePersistentOpen logs it, so the reason for the
  // refusal is kept and put back.
  const DWORD refused = win::GetLastError();
  // The deletion stands first in the condition, so it is also tried for a reader. The reader still
  // gets -1, since a file made afresh would hold nothing to read.
  if (!win::deletePrivateFile(folder, name) || !forWriting) {
    win::SetLastError(refused);
    return -1;
  }
  // Exclusive again: if another process has taken the name since the deletion, this open fails
  // instead of treating that file as new.
  fd = win::openPrivateFile(folder, name, win::PrivateOpen::CreateExclusive);
  *created = fd >= 0;
  return fd;
}
}  // namespace

bool cachePersistentFolder(char path[MAX_PATH]) { return toolTempSubfolder(path, CACHE_FOLDER_NAME); }

int32_t cachePersistentCreateFolder() {
  void* h = logEnterFunction("Cache", "cachePersistentCreateFolder", LOG_CAT_CACHE);
  logEnterFunctionExecute(h);
  char path[MAX_PATH];
  int32_t rc = RC_OK;
  // A path that does not fit gives RC_BAD_LENGTH, which keeps it apart from the RC_IO of a folder
  // that cannot be made.
  if (!cachePersistentFolder(path)) {
    rc = RC_BAD_LENGTH;
  } else {
    logString(h, "path", path);
    if (!win::ensureSharedFolder(path)) rc = RC_IO;
  }
  return logLeaveFunction(h, rc);
}

bool cacheSerialToName(const uint8_t sn[16], char name[MAX_PATH]) {
  if (sn == nullptr || name == nullptr) return false;
  // n becomes the length of the serial without its padding. The signed comparison takes bytes from
  // 0x80 up as negative, so "KV01" followed by twelve spaces or twelve 0xFF bytes gives
  // "KV01.cache" either way.
  int n = 16;
  while (n > 0 && static_cast<int8_t>(sn[n - 1]) <= 0x20) --n;
  for (int i = 0; i < n; ++i) {
    // Checks what is left after trimming, so a space inside the serial refuses it while one at the
    // end does not. Keeping "/" out holds the name inside the cache folder.
    if (sn[i] < 0x21 || sn[i] > 0x7E || sn[i] == '/') return false;
  }
  memcpy(name, sn, static_cast<size_t>(n));
  // sizeof counts the suffix's terminating zero, which ends the name; the longest result takes 16
  // + 6 + 1 = 23 bytes.
  memcpy(name + n, CACHE_FILE_SUFFIX, sizeof CACHE_FILE_SUFFIX);
  return true;
}

bool cachePersistentGetPath(const uint8_t sn[16], char path[MAX_PATH]) {
  char folder[MAX_PATH];
  char name[MAX_PATH];
  if (path == nullptr || !folderAndName(sn, folder, name)) return false;
  return toolFormat(path, MAX_PATH, "%s/%s", folder, name) < MAX_PATH;
}

// Works in a fixed order: build the name, open or create the file, lock it, then write or check
// the version word. The caller owns the returned handle and hands it to cachePersistentClose; each
// failure looks the same to it, null, and the cause goes to the log.
HANDLE cachePersistentOpen(const uint8_t sn[16], bool forWriting) {
  void* h = enterFile("cachePersistentOpen");
  logNumber(h, "forWriting", forWriting ? 1u : 0u);
  logEnterFunctionExecute(h);
  char folder[MAX_PATH];
  char name[MAX_PATH];
  if (!folderAndName(sn, folder, name)) {
    logLeaveFunction(h, RC_BAD_ARGUMENT);
    return nullptr;
  }
  char path[MAX_PATH];
  toolFormat(path, MAX_PATH, "%s/%s", folder, name);
  logString(h, "path", path);
  bool created = false;
  const int fd = openOwnFile(folder, name, forWriting, &created);
  if (fd < 0) {
    logNumber(h, "GetLastError()", win::GetLastError());
    logOutput(h, "CreateFile");
    logLeaveFunction(h, RC_IO);
    return nullptr;
  }
  HANDLE file = win::handleFromFd(fd);
  // The lock comes first, so that the version word is read only once its writer has let go.
  int32_t rc = fileLock(file) == 0 ? RC_OK : ioFailure(h, "fileLock");
  uint8_t version[4];
  // A new file holds just these 4 bytes until the MAC and the data are written. Until then
  // cachePersistentGetDataSize refuses it, because 4 is below 24.
  if (rc == RC_OK && created) {
    cacheStoreI32(version, static_cast<int32_t>(CACHE_FILE_VERSION));
    rc = writeAt(h, file, 0, version, 4);
  } else if (rc == RC_OK) {
    rc = readAt(h, file, 0, version, 4);
    if (rc == RC_OK && static_cast<uint32_t>(cacheLoadI32(version)) != CACHE_FILE_VERSION) {
      logOutput(h, "verBuf!=ver0");
      rc = RC_IO;
    }
  }
  // A failed lock, a failed transfer and a wrong version word all end here. The handle is closed,
  // but the file stays in the folder.
  if (rc != RC_OK) {
    fileClose(file);
    logLeaveFunction(h, rc);
    return nullptr;
  }
  logLeaveFunction(h, RC_OK);
  return file;
}

void cachePersistentClose(HANDLE file) {
  // Null is accepted, so the result of a failed cachePersistentOpen may be passed on unchecked.
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return;
  fileUnlock(file);
  fileClose(file);
}

void cachePersistentClear(const uint8_t sn[16]) {
  void* h = enterFile("cachePersistentClear");
  logEnterFunctionExecute(h);
  char folder[MAX_PATH];
  char name[MAX_PATH];
  if (folderAndName(sn, folder, name)) {
    logString(h, "name", name);
    if (!win::deletePrivateFile(folder, name)) logNumber(h, "GetLastError()", win::GetLastError());
  }
  logLeaveFunction(h, RC_OK);
}

int32_t cachePersistentGetDataSize(HANDLE file, int32_t* size) {
  void* h = enterFile("cachePersistentGetDataSize");
  logEnterFunctionExecute(h);
  if (size == nullptr) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  *size = 0;
  const int32_t total = fileSize(file);
  // This also catches a negative size. A file of 24 bytes has an empty record area and passes with
  // 0, one of 100 bytes gives 76, and one of 23 is refused with *size left at 0.
  if (total < CACHE_FILE_DATA_OFFSET) {
    logNumber(h, "fileSize", static_cast<uint32_t>(total));
    return logLeaveFunction(h, RC_IO);
  }
  *size = total - CACHE_FILE_DATA_OFFSET;
  logNumber(h, "size", static_cast<uint32_t>(*size));
  return logLeaveFunction(h, RC_OK);
}

int32_t cachePersistentReadMac(HANDLE file, uint8_t mac[20]) {
  void* h = enterFile("cachePersistentReadMac");
  logEnterFunctionExecute(h);
  if (mac == nullptr) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  // The MAC is handed over as stored; comparing it with the record area is left to the caller.
  return logLeaveFunction(h, readAt(h, file, CACHE_FILE_MAC_OFFSET, mac, CACHE_FILE_MAC_SIZE));
}

int32_t cachePersistentReadData(HANDLE file, uint8_t* buffer, int32_t size) {
  void* h = enterFile("cachePersistentReadData");
  logNumber(h, "size", static_cast<uint32_t>(size));
  logEnterFunctionExecute(h);
  // A null buffer is allowed for an empty record area. A size beyond the end of the file fails
  // later, as a short read in readAt.
  if (size < 0 || (buffer == nullptr && size > 0)) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  return logLeaveFunction(h, readAt(h, file, CACHE_FILE_DATA_OFFSET, buffer, size));
}

int32_t cachePersistentWriteMac(HANDLE file, const uint8_t mac[20]) {
  void* h = enterFile("cachePersistentWriteMac");
  logEnterFunctionExecute(h);
  if (mac == nullptr) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  return logLeaveFunction(h, writeAt(h, file, CACHE_FILE_MAC_OFFSET, mac, CACHE_FILE_MAC_SIZE));
}

int32_t cachePersistentWriteData(HANDLE file, const uint8_t* data, int32_t size) {
  void* h = enterFile("cachePersistentWriteData");
  logNumber(h, "size", static_cast<uint32_t>(size));
  logEnterFunctionExecute(h);
  if (size < 0 || (data == nullptr && size > 0)) return logLeaveFunction(h, RC_BAD_ARGUMENT);
  int32_t rc = writeAt(h, file, CACHE_FILE_DATA_OFFSET, data, size);
  // The write leaves the file position at the end of the new data, and the cut is made there. When
  // 300 bytes replace an area of 500, the file must end at 324; otherwise the 200 old bytes would
  // count as part of the record area.
  if (rc == RC_OK && fileTruncate(file) != 0) rc = ioFailure(h, "std_write");
  return logLeaveFunction(h, rc);
}
