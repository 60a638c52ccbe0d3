// Files, byte-range locks (open-file-description locks) and folders.
//
// A file HANDLE wraps a file descriptor (see handleFromFd/fdFromHandle); INVALID_HANDLE_VALUE marks a
// failed open. Every failing call sets the last error from errno (win32FromErrno in platform/win.h).
#pragma once
#include <cstddef>

#include "kovra/win32.h"

namespace win {
// Open or create a file. `access`: GENERIC_READ and/or GENERIC_WRITE. `disposition`: CREATE_NEW
// (fails with ERROR_FILE_EXISTS 80 if present), CREATE_ALWAYS (truncates; 183 as last error when it
// existed), OPEN_EXISTING (2 when missing), OPEN_ALWAYS (183 as last error when it existed),
// TRUNCATE_EXISTING. New files get mode 0600. The last path component is never followed when it is a
// symbolic link (the open then fails, ELOOP giving 31). An existing file is used only when it is a
// regular file with one link owned by the effective uid (as openPrivateFile checks); any other gives
// ERROR_ACCESS_DENIED (5) with nothing read, written or truncated. `shareMode`, `security`, attributes and
// `templateFile` are ignored. INVALID_HANDLE_VALUE on failure; 87 for a null name, no access or an
// unknown disposition.
HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Read up to `toRead` bytes (less only at end of file). TRUE and *read set; FALSE on error or a bad
// handle (6). `overlapped` must be null (87 otherwise).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// Write all `toWrite` bytes. TRUE and *written set; FALSE on error.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
// Move the file pointer (FILE_BEGIN, FILE_CURRENT, FILE_END); `distanceHigh` (if not null) holds the
// high 32 bits in and out. The low 32 bits of the new position, or INVALID_SET_FILE_POINTER with the
// last error (ERROR_NEGATIVE_SEEK 131, 87, 6); on success the last error is 0.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
// The size's low 32 bits (high bits through `sizeHigh` when not null); INVALID_FILE_SIZE and the last
// error on failure (the last error is 0 on success).
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// Cut or extend the file at the current pointer. / Write the file's data to disk (fsync).
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
// Close a handle; FALSE and 6 for null, INVALID_HANDLE_VALUE or a closed descriptor.
BOOL CloseHandle(HANDLE handle);
// Remove a file (never a folder). FALSE and the last error on failure.
BOOL DeleteFileA(LPCSTR fileName);
BOOL DeleteFileW(LPCWSTR fileName);

// Lock bytes [offset, offset + length) where offset comes from `overlapped` (null: 0) and length is
// lengthLow + lengthHigh * 2^32. An open-file-description lock (F_OFD_SETLKW): two handles from two
// opens exclude each other even within one process, and a fork's child holds the lock with the parent
// only through an inherited handle. LOCKFILE_EXCLUSIVE_LOCK asks a write lock (else a shared one);
// LOCKFILE_FAIL_IMMEDIATELY does not wait and fails with ERROR_LOCK_VIOLATION (33). `reserved` must be 0.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);

// Make one folder (mode 0777 less the umask; `security` ignored). FALSE and ERROR_ALREADY_EXISTS (183)
// when the name exists, 2 when the parent is missing, else from errno.
BOOL CreateDirectoryA(LPCSTR pathName, void* security);
// FILE_ATTRIBUTE_DIRECTORY for a folder, else FILE_ATTRIBUTE_NORMAL (FILE_ATTRIBUTE_READONLY added when
// the effective user cannot write it). INVALID_FILE_ATTRIBUTES and the last error when it is missing.
DWORD GetFileAttributesA(LPCSTR fileName);

// The HANDLE of a file descriptor (INVALID_HANDLE_VALUE for fd < 0) and back (-1 for a non-file handle).
// The handle owns the descriptor: CloseHandle closes it.
HANDLE handleFromFd(int fd);
int fdFromHandle(HANDLE handle);

// ---- folders and private files of reports, logs and caches ----

// The temporary folder: the machine value "TempDir" (REG_SZ under
// HKEY_LOCAL_MACHINE\SOFTWARE\Orvanta\Authentication\Nexo\General) when it is absolute and under 260
// bytes, else "/var/tmp". Copied with its NUL; false only when it does not fit `capacity`. Uncached.
bool tempFolder(char* out, size_t capacity);
// The same rule for a given value (null or unsuitable: "/var/tmp").
bool tempFolderFrom(const char* configured, char* out, size_t capacity);

// Make sure a shared folder exists: when nothing is at `path`, make it (last component only; the
// parent must exist) and chmod it 01777 through a descriptor opened O_DIRECTORY|O_NOFOLLOW. An existing
// entry is kept as it is, and used only when it is a real folder owned by root or the effective uid that
// is sticky or not writable by group and others. true when `path` is (now) such a folder; false when it is
// missing, not a folder or a symbolic link (never followed; ERROR_ALREADY_EXISTS 183), or a folder that
// fails the owner and mode rule (ERROR_ACCESS_DENIED 5): the folder is then unavailable.
bool ensureSharedFolder(const char* path);

// How openPrivateFile treats the name.
enum class PrivateOpen {
  Truncate,         // open or create, then cut to 0 bytes and fchmod 0600 (reports, logs)
  Existing,         // open an existing file as it stands; it must also have mode 0600 exactly
  CreateExclusive,  // create a new file (fails with ERROR_FILE_EXISTS 80 when the name exists), fchmod 0600
};

// Open a private file `name` (one path component) in `folder` for reading and writing: the folder is
// opened O_DIRECTORY|O_NOFOLLOW, the file with openat(O_RDWR|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC,
// plus O_CREAT 0600, or O_CREAT|O_EXCL for CreateExclusive); it must be a regular file with one link owned
// by the effective uid. Truncate then cuts it and fchmods it 0600; Existing also needs mode 0600 and never
// changes the file. The descriptor (blocking), or -1 (nothing is changed in a file that fails the checks;
// last error set: ERROR_ACCESS_DENIED for a file that fails them). Only async-signal-safe calls: usable
// from a fault handler.
int openPrivateFile(const char* folder, const char* name, PrivateOpen mode = PrivateOpen::Truncate);

// Delete `name` (one path component) in `folder` through the folder's descriptor, and only when
// fstatat(AT_SYMLINK_NOFOLLOW) shows a regular file owned by the effective uid: a link, a folder, a FIFO or
// another user's file is left alone. true when it was removed; false with the last error otherwise
// (ERROR_ACCESS_DENIED for an entry that is not ours to remove, 2 when it is missing).
bool deletePrivateFile(const char* folder, const char* name);
}  // namespace win
