// Files over file descriptors, open-file-description locks, folders and private files.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace win {
namespace {
// Serves Windows file calls with Linux descriptors: a HANDLE is a descriptor number in disguise,
// and each call on an open file turns it back through fdOrFail before making the system call.
// Failures are reported through the last-error value, mostly translated from errno. Files that are
// opened by name are checked after opening, on the descriptor itself, and only then cut or handed
// out. The later part picks the temp folder, prepares shared folders, and opens or deletes the
// process's own files inside a folder.
bool isFileHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && fdFromHandle(h) >= 0; }

// The descriptor of a handle, or -1 with ERROR_INVALID_HANDLE.
int fdOrFail(HANDLE h) {
  if (!isFileHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return fdFromHandle(h);
}

// Must directly follow the failed system call, since another call in between could change errno.
BOOL failFromErrno() {
  setLastErrorFromErrno(errno);
  return FALSE;
}
}  // namespace

// The shift by one keeps descriptor 0 apart from a null handle: descriptor 0 becomes 1, descriptor
// 5 becomes 6.
HANDLE handleFromFd(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

int fdFromHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  // Undoes the shift of handleFromFd; values that cannot be an int descriptor are refused rather
  // than cut down.
  const intptr_t value = reinterpret_cast<intptr_t>(handle) - 1;
  if (value < 0 || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

namespace {
// A file the process may use as its own: a regular file with one link, owned by the effective uid. Another
// user's file planted under an expected name in a shared folder, or a second name of someone's file, is not.
bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// Cut an opened existing file to 0 bytes. A read-only descriptor cannot do it: a writing descriptor of the
// same file (same device and inode, checked) does.
bool truncateOpened(int fd, const char* fileName, const struct stat& st, bool writable) {
  if (writable) return ftruncate(fd, 0) == 0;
  // The name is opened a second time, so it may by now lead to another file; the device and inode
  // comparison below must pass before anything is cut.
  const int w = open(fileName, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (w < 0) return false;
  struct stat again {};
  const bool ok = fstat(w, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
                  ftruncate(w, 0) == 0;
  // close may change errno, so it is kept first. A mismatch of the two files sets no errno itself,
  // hence EACCES when there is none to report.
  const int error = errno;
  close(w);
  errno = ok ? 0 : (error != 0 ? error : EACCES);
  return ok;
}
}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD /*shareMode*/, void* /*security*/, DWORD disposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  const bool wantRead = (access & GENERIC_READ) != 0;
  const bool wantWrite = (access & GENERIC_WRITE) != 0;
  // The range test relies on the dispositions being consecutive, from CREATE_NEW (1) to
  // TRUNCATE_EXISTING (5).
  if (fileName == nullptr || *fileName == '\0' || (!wantRead && !wantWrite) ||
      disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !wantWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK keeps the open from hanging on a pipe without a partner, before fstat can reject
  // it. O_NOFOLLOW refuses a symbolic link as the last part of the path.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  flags |= wantRead && wantWrite ? O_RDWR : (wantWrite ? O_WRONLY : O_RDONLY);
  // A file made here is ours; an existing one is opened without O_TRUNC, checked, and only then cut.
  const bool mustExist = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
  bool existed = mustExist;
  int fd = -1;
  if (existed) {
    fd = open(fileName, flags);
  } else {
    // O_EXCL tells reliably whether this call made the file. With OPEN_ALWAYS or CREATE_ALWAYS,
    // EEXIST leads to a plain open, and existed then turns on the ownership check and, for
    // CREATE_ALWAYS, the cut.
    fd = open(fileName, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST && disposition != CREATE_NEW) {
      existed = true;
      fd = open(fileName, flags);
    }
  }
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // A folder, device or pipe is not a file for these routines; an existing file must be our own.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (existed && !ownRegularFile(st))) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
      !truncateOpened(fd, fileName, st, wantWrite)) {
    // Translate errno before close can overwrite it.
    setLastErrorFromErrno(errno);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  // The flag was needed only for the open; callers get a blocking descriptor.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A successful OPEN_ALWAYS or CREATE_ALWAYS on a file that was already there reports
  // ERROR_ALREADY_EXISTS, so callers must judge success by the handle, not by the last error.
  SetLastError(existed && !mustExist ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handleFromFd(fd);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  const int fd = fdOrFail(file);
  if (fd < 0) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* out = static_cast<char*>(buffer);
  DWORD done = 0;
  // One read may return less than asked, so the loop goes on until the count is met or the file
  // ends. With 100 bytes asked and 40 left, it reads 40, then 0, and returns TRUE with a count of
  // 40.
  while (done < toRead) {
    const ssize_t n = ::read(fd, out + done, toRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes that arrived before the error are still counted, as the file position has moved past
      // them.
      if (read != nullptr) *read = done;
      return failFromErrno();
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read != nullptr) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  const int fd = fdOrFail(file);
  if (fd < 0) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* in = static_cast<const char*>(buffer);
  DWORD done = 0;
  // A short write is continued from where it stopped; after an error, the count tells how much had
  // already been written.
  while (done < toWrite) {
    const ssize_t n = ::write(fd, in + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = done;
      return failFromErrno();
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  const int fd = fdOrFail(file);
  if (fd < 0) return INVALID_SET_FILE_POINTER;
  // With a high part, both halves form one signed 64-bit offset: high 1 and low 0 give 4294967296,
  // high -1 and low -16 give -16. The low half goes through uint32_t so that its sign does not
  // spill into the high half. Without a high part, distance is itself signed.
  int64_t offset = distanceHigh != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
  int whence;
  switch (moveMethod) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
  }
  const off_t result = lseek(fd, static_cast<off_t>(offset), whence);
  if (result < 0) {
    // lseek gives EINVAL for a position before the start of the file.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : win32FromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  const auto position = static_cast<uint64_t>(result);
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<LONG>(position >> 32);
  } else if (position > 0xFFFFFFFEull) {
    // The position does not fit the low part alone.
    SetLastError(ERROR_INVALID_PARAMETER);
    // The limit is 0xFFFFFFFE because 0xFFFFFFFF is the failure value itself.
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part, a low half of 0xFFFFFFFF can be a real position; the cleared last error lets
  // the caller tell it from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  const int fd = fdOrFail(file);
  if (fd < 0) return INVALID_FILE_SIZE;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    setLastErrorFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  // The low half of a valid size can equal INVALID_FILE_SIZE, so success is marked here. A size of
  // 5368709120 gives high 1 and low 1073741824.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = fdOrFail(file);
  if (fd < 0) return FALSE;
  // The current position becomes the file's length, so callers move there with SetFilePointer
  // first. A position beyond the end extends the file with zero bytes.
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0 || ftruncate(fd, here) != 0) return failFromErrno();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  const int fd = fdOrFail(file);
  if (fd < 0) return FALSE;
  if (fsync(fd) != 0) return failFromErrno();
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  const int fd = fdOrFail(handle);
  if (fd < 0) return FALSE;
  // Only EBADF counts as failure: on Linux the descriptor is released even when close reports
  // another error, and a second close could hit a descriptor opened since.
  if (close(fd) != 0 && errno == EBADF) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (unlink(fileName) != 0) {
    // Linux reports EISDIR when unlink is used on a folder.
    SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : win32FromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  std::string name;
  // A name that cannot be converted within PATH_MAX cannot name a file here, so it is reported as
  // not found; only null is a parameter error.
  if (!utf16ToUtf8(fileName, &name, PATH_MAX)) {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return DeleteFileA(name.c_str());
}

namespace {
// Shared by locking and unlocking. These locks belong to the open file description, not to the
// process: two separate opens of a file conflict even within one process, and closing one leaves
// the locks of the other in place. Length and offset are each joined from two 32-bit halves; a
// null overlapped means offset 0. The length is compared with INT64_MAX first, so that the
// subtraction in the offset test cannot wrap.
BOOL ofdLock(HANDLE file, short type, bool wait, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped) {
  const int fd = fdOrFail(file);
  if (fd < 0) return FALSE;
  const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  const uint64_t offset =
      overlapped == nullptr ? 0 : (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  // POSIX reads length 0 as "to the end of the file"; a Windows lock always has bytes.
  if (length == 0 || length > static_cast<uint64_t>(INT64_MAX) || offset > static_cast<uint64_t>(INT64_MAX) - length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // The kernel rejects open-file-description lock requests with a nonzero l_pid.
  lock.l_pid = 0;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return TRUE;
    if (errno == EINTR) continue;
    // Another holder's lock shows up as either code, and only in the non-waiting form.
    if (!wait && (errno == EAGAIN || errno == EACCES)) {
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
    return failFromErrno();
  }
}
}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                LPOVERLAPPED overlapped) {
  if (reserved != 0 || (flags & ~static_cast<DWORD>(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // fcntl needs a descriptor open for writing for F_WRLCK and one open for reading for F_RDLCK.
  const short type = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? F_WRLCK : F_RDLCK;
  return ofdLock(file, type, (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0, lengthLow, lengthHigh, overlapped);
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped) {
  if (reserved != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Releasing does not wait for other holders, so the non-waiting form is enough.
  return ofdLock(file, F_UNLCK, false, lengthLow, lengthHigh, overlapped);
}

BOOL CreateDirectoryA(LPCSTR pathName, void* /*security*/) {
  if (pathName == nullptr || *pathName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The umask of the process takes its bits off 0777: with umask 022 the folder gets 0755.
  if (mkdir(pathName, 0777) != 0) {
    setLastErrorFromErrno(errno, true);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (stat(fileName, &st) != 0) {
    setLastErrorFromErrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  // Asks for the effective user, as open would, and so also notices a read-only file system.
  if (faccessat(AT_FDCWD, fileName, W_OK, AT_EACCESS) != 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

// ---- folders and private files ----

bool tempFolderFrom(const char* configured, char* out, size_t capacity) {
  // Fallback when the configured folder is null, relative or too long: "tmp/x" gives "/var/tmp".
  // That needs a capacity of at least 9, for 8 characters and the terminator; with less, out stays
  // untouched.
  const char* chosen = "/var/tmp";
  if (configured != nullptr && configured[0] == '/' && strlen(configured) < MAX_PATH) chosen = configured;
  const size_t n = strlen(chosen);
  if (out == nullptr || n >= capacity) return false;
  memcpy(out, chosen, n + 1);
  return true;
}

bool tempFolder(char* out, size_t capacity) {
  char value[MAX_PATH + 1] = {};
  bool found = false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvanta\\Authentication\\Nexo\\General", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    // One byte less than the buffer, because a registry string may be stored without its
    // terminator; the zeroed buffer ends a shorter value.
    DWORD size = MAX_PATH;
    if (RegQueryValueExA(key, "TempDir", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      value[MAX_PATH] = '\0';
      found = true;
    }
    RegCloseKey(key);
  }
  return tempFolderFrom(found ? value : nullptr, out, capacity);
}

namespace {
// An existing shared folder is used only when nobody else can have swapped what is in it: owned by root
// or the effective uid, and sticky or closed to writing by group and others.
bool trustedSharedFolder(const struct stat& st) {
  // For example, a root-owned folder passes with mode 1777 or 0755 but fails with 0775, where the
  // group may write and no sticky bit stops it from renaming or deleting others' entries.
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

bool existingSharedFolder(const struct stat& st) {
  if (trustedSharedFolder(st)) return true;
  SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
  return false;
}
}  // namespace

bool ensureSharedFolder(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at this path is refused even when it leads to
  // a suitable folder.
  if (lstat(path, &st) == 0) return existingSharedFolder(st);
  if (errno != ENOENT) {
    setLastErrorFromErrno(errno, true);
    return false;
  }
  // Made private first, opened without following links, then opened up with the sticky bit.
  if (mkdir(path, 0700) != 0) {
    // Another process may have made the folder since the lstat above; its folder must pass the
    // same check as any existing one.
    if (errno == EEXIST && lstat(path, &st) == 0) return existingSharedFolder(st);
    setLastErrorFromErrno(errno, true);
    return false;
  }
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    setLastErrorFromErrno(errno, true);
    return false;
  }
  // fchmod acts on the folder that was opened and checked, whatever the path names by now, and
  // ignores the umask, which would have cut the mode given to mkdir.
  const bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && fchmod(fd, 01777) == 0;
  if (!ok) setLastErrorFromErrno(errno != 0 ? errno : EACCES, true);
  close(fd);
  return ok;
}

namespace {
// The name must be a single path component, so that it cannot lead out of the folder.
bool privateNameOk(const char* folder, const char* name) {
  return folder != nullptr && *folder != '\0' && name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}
}  // namespace

int openPrivateFile(const char* folder, const char* name, PrivateOpen mode) {
  if (!privateNameOk(folder, name) ||
      (mode != PrivateOpen::Truncate && mode != PrivateOpen::Existing && mode != PrivateOpen::CreateExclusive)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    setLastErrorFromErrno(errno);
    return -1;
  }
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (mode == PrivateOpen::Truncate) flags |= O_CREAT;
  if (mode == PrivateOpen::CreateExclusive) flags |= O_CREAT | O_EXCL;
  // Resolved against the opened folder, so replacing the folder's path in the meantime does not
  // redirect the open.
  const int fd = openat(dir, name, flags, 0600);
  // Kept because the close of the folder may change errno.
  const int openError = errno;
  close(dir);
  if (fd < 0) {
    setLastErrorFromErrno(openError);
    return -1;
  }
  struct stat st {};
  // Existing demands a mode of exactly 0600: a file with 0640 is refused, not repaired. The other
  // two modes set 0600 themselves below.
  if (fstat(fd, &st) != 0 || !ownRegularFile(st) ||
      (mode == PrivateOpen::Existing && (st.st_mode & 07777) != 0600)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  // Comes after the ownership check, so a file that fails it is neither cut nor given a new mode.
  // fchmod also corrects a reused file with a wider mode and bits removed by the umask.
  if ((mode == PrivateOpen::Truncate && ftruncate(fd, 0) != 0) ||
      (mode != PrivateOpen::Existing && fchmod(fd, 0600) != 0)) {
    setLastErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  const int fileFlags = fcntl(fd, F_GETFL);
  if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  return fd;
}

bool deletePrivateFile(const char* folder, const char* name) {
  if (!privateNameOk(folder, name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  bool removed = false;
  // Looks at the entry itself, not at a link's target, so a symbolic link is refused as not
  // regular. Unlike openPrivateFile, it does not ask for a single link; a file with a second name
  // loses only this one.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    setLastErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (unlinkat(dir, name, 0) != 0) {
    setLastErrorFromErrno(errno);
  } else {
    removed = true;
  }
  close(dir);
  return removed;
}
}  // namespace win
