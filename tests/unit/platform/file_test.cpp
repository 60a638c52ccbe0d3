// File stand-ins: dispositions, reads and writes, OFD locks, folders, shared folders and private files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "fixture.h"
#include "platform/file.h"
#include "platform/win.h"

using kovratest::readFile;
using kovratest::ScopedEnv;
using kovratest::TempFolder;
using kovratest::writeFile;

namespace {
// Gives each test its own temporary folder and a short way to open files in it through the
// Win32-style calls. GoogleTest builds a new fixture object for each test, so names such as "f" or
// "lock" can be used again without meeting files from another test. The derived fixtures below
// inherit both.
class Files : public ::testing::Test {
 protected:
  TempFolder tmp{"kovra-file"};

  // Only the disposition and access vary; the share mode and the other arguments are fixed. The
  // raw handle goes back to the caller, who compares it with INVALID_HANDLE_VALUE and closes it,
  // since nothing in the fixture does. Read GetLastError before the next win call, which may
  // replace it.
  HANDLE open(const std::string& path, DWORD disposition, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return win::CreateFileA(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

// Each row is checked twice: as a plain mapping, and through the thread's last error. EEXIST is
// the one error listed with both values of the folder flag: 80 for a file, 183 for a folder. EIO
// and ENOSPC share code 31, and errno 0 stays 0.
TEST(LastError, ErrnoMap) {
  struct {
    int error;
    bool folder;
    DWORD code;
  } cases[] = {{ENOENT, false, 2},  {EACCES, false, 5},  {EPERM, false, 5}, {EEXIST, false, 80},
               {EEXIST, true, 183}, {EIO, false, 31},    {ENOSPC, false, 31}, {0, false, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(win::win32FromErrno(c.error, c.folder), c.code) << c.error;
    win::setLastErrorFromErrno(c.error, c.folder);
    EXPECT_EQ(win::GetLastError(), c.code);
  }
}

// The new thread must start at 0 although its parent has just set 5, and its own 87 must not leak
// back. The join comes before the last check, so a value shared by the whole process would show up
// there as 87.
TEST(LastError, IsPerThread) {
  win::SetLastError(5);
  std::thread([] {
    EXPECT_EQ(win::GetLastError(), 0u);
    win::SetLastError(87);
  }).join();
  EXPECT_EQ(win::GetLastError(), 5u);
}

// Follows one path from missing to created, reopened and cut. The steps depend on each other: the
// 5 bytes written here are the size that OPEN_ALWAYS must keep and CREATE_ALWAYS must bring down
// to 0.
TEST_F(Files, Dispositions) {
  const std::string path = tmp.file("f");
  EXPECT_EQ(open(path, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE h = open(path, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The failed open above left ERROR_FILE_NOT_FOUND behind, so 0 here shows that a successful
  // creation resets the last error rather than leaving it alone.
  EXPECT_EQ(win::GetLastError(), 0u);
  DWORD n = 0;
  EXPECT_TRUE(win::WriteFile(h, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(win::CloseHandle(h));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. A new file is readable and writable by its owner and closed
  // to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(open(path, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  // Opening an existing file succeeds and still sets ERROR_ALREADY_EXISTS. That is how a caller
  // tells an opened file from one just created, so the last error matters here even with a valid
  // handle.
  h = open(path, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(win::GetFileSize(h, nullptr), 5u);
  win::CloseHandle(h);

  h = open(path, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(win::GetFileSize(h, nullptr), 0u);
  win::CloseHandle(h);

  // 99 matches no disposition and is refused as a bad parameter, although the path itself could be
  // opened.
  EXPECT_EQ(open(path, 99), INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An access of 0 asks for neither reading nor writing, and is refused even though the file
  // exists.
  EXPECT_EQ(open(path, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(tmp.path(), OPEN_EXISTING, GENERIC_READ), INVALID_HANDLE_VALUE);  // a folder
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, ReadWriteSeekTruncate) {
  HANDLE h = open(tmp.file("f"), CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(win::WriteFile(h, "0123456789", 10, &n, nullptr));
  // The write left the position at 10, so a read without this seek would return nothing. From
  // offset 4, 6 of the 10 bytes remain.
  EXPECT_EQ(win::SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  char buffer[16] = {};
  ASSERT_TRUE(win::ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 6u);  // short only at the end of the file
  EXPECT_STREQ(buffer, "456789");
  // At the end of the file a read succeeds with a count of 0. Callers must look at the count, not
  // the result, to notice the end.
  ASSERT_TRUE(win::ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // Counted from the end, 10 - 3 gives 7; counted from there, 7 - 1 gives 6. SetEndOfFile cuts at
  // the current position, so these two moves decide the final size of 6.
  EXPECT_EQ(win::SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  EXPECT_EQ(win::SetFilePointer(h, -1, nullptr, FILE_CURRENT), 6u);
  EXPECT_TRUE(win::SetEndOfFile(h));
  EXPECT_EQ(win::GetFileSize(h, nullptr), 6u);
  EXPECT_EQ(win::SetFilePointer(h, -100, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // The high half of the offset goes in through this variable and comes back the same way, while
  // the return value is only the low half. Moving past the end does not make the file longer: its
  // content is still the 6 bytes "012345" after closing.
  LONG high = 1;
  EXPECT_EQ(win::SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);  // 4 GiB + 2 is allowed on a sparse file
  EXPECT_EQ(high, 1);
  EXPECT_TRUE(win::FlushFileBuffers(h));
  EXPECT_TRUE(win::CloseHandle(h));
  EXPECT_EQ(readFile(tmp.file("f")), "012345");
  // A closed or invented handle.
  EXPECT_FALSE(win::ReadFile(h, buffer, 1, &n, nullptr));
  EXPECT_FALSE(win::CloseHandle(nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(win::CloseHandle(INVALID_HANDLE_VALUE));
}

TEST_F(Files, LastComponentLinkIsNotFollowed) {
  const std::string target = tmp.file("target");
  ASSERT_TRUE(writeFile(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), tmp.file("link").c_str()), 0);
  // CREATE_ALWAYS would empty the target if the link were followed, which is why the target's
  // content is read again at the end.
  EXPECT_EQ(open(tmp.file("link"), CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(tmp.file("link"), OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(readFile(target), "keep");
}

TEST_F(Files, DeleteAndAttributes) {
  const std::string path = tmp.file("f");
  ASSERT_TRUE(writeFile(path, "x"));
  EXPECT_EQ(win::GetFileAttributesA(path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(win::GetFileAttributesA(tmp.path().c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // Widening the path one char at a time gives correct UTF-16 only for ASCII, so this relies on
  // the temporary path being ASCII. The temporary string lives until the call returns, which keeps
  // the pointer valid.
  EXPECT_TRUE(win::DeleteFileW(std::u16string(path.begin(), path.end()).c_str()));
  EXPECT_EQ(win::GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(win::DeleteFileA(path.c_str()));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(win::DeleteFileA(tmp.path().c_str()));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_TRUE(win::CreateDirectoryA(tmp.file("d").c_str(), nullptr));
  EXPECT_FALSE(win::CreateDirectoryA(tmp.file("d").c_str(), nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // A missing parent is reported as ERROR_FILE_NOT_FOUND, the code ENOENT maps to, whereas a
  // folder that already exists gives 183, the folder form of EEXIST.
  EXPECT_FALSE(win::CreateDirectoryA(tmp.file("no/d").c_str(), nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Each open creates its own open file description, and OFD locks belong to the description. So a
// and b exclude each other inside one process, where classic per-process fcntl locks would let
// both through.
TEST_F(Files, LockExcludesASecondOpenInTheSameProcess) {
  const std::string path = tmp.file("lock");
  HANDLE a = open(path, OPEN_ALWAYS);
  HANDLE b = open(path, OPEN_ALWAYS);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(win::LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, nullptr));
  // LOCKFILE_FAIL_IMMEDIATELY turns the conflict into an error. Without it this thread would wait
  // for a lock that it holds itself through a.
  EXPECT_FALSE(win::LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, nullptr));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  // Another byte is free.
  OVERLAPPED other{};
  // The start of the range comes from OVERLAPPED and its length from the arguments, so this asks
  // for byte 1 alone while a holds byte 0. The unlock has to name the same range.
  other.Offset = 1;
  EXPECT_TRUE(win::LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &other));
  EXPECT_TRUE(win::UnlockFileEx(b, 0, 1, 0, &other));

  // A waiting lock gets the byte once the owner lets go.
  std::atomic<bool> locked{false};
  // The blocking request needs its own thread, because this one must stay free to release a.
  std::thread waiter([&] {
    EXPECT_TRUE(win::LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, nullptr));
    locked = true;
  });
  // The pause gives the waiter time to reach the lock. A slow start cannot fail the next check,
  // since the flag then simply stays false; it only makes the check prove less.
  usleep(50 * 1000);
  EXPECT_FALSE(locked.load());
  EXPECT_TRUE(win::UnlockFileEx(a, 0, 1, 0, nullptr));
  // Joining first makes the flag final. From here b owns the byte, so the same request through a
  // must now be refused.
  waiter.join();
  EXPECT_TRUE(locked.load());
  EXPECT_FALSE(win::LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, nullptr));
  EXPECT_TRUE(win::UnlockFileEx(b, 0, 1, 0, nullptr));
  // For fcntl a length of 0 means everything up to the end of the file, so passing it on would
  // lock far more than was asked. It is rejected as a bad parameter instead.
  EXPECT_FALSE(win::LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, 0, 0, nullptr));  // no bytes
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  win::CloseHandle(a);
  win::CloseHandle(b);
}

TEST_F(Files, LockExcludesAnotherProcess) {
  const std::string path = tmp.file("lock");
  HANDLE mine = open(path, OPEN_ALWAYS);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(win::LockFileEx(mine, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, nullptr));
  // The child sends one byte after its first attempt has been refused. The parent keeps the lock
  // until that byte arrives, so the refusal cannot be missed by releasing too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens the path itself, because the inherited handle shares the parent's open file
  // description and would not conflict with it. It reports through exit codes, 10 to 14 naming the
  // step that failed, and leaves with _exit so that it never runs the rest of the test program.
  if (child == 0) {
    HANDLE theirs = open(path, OPEN_EXISTING);
    if (theirs == INVALID_HANDLE_VALUE) _exit(10);
    if (win::LockFileEx(theirs, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, nullptr)) _exit(11);
    if (win::GetLastError() != static_cast<DWORD>(ERROR_LOCK_VIOLATION)) _exit(12);
    if (write(ready[1], "x", 1) != 1) _exit(13);
    // Waits until the parent lets go, then holds it until exit.
    if (!win::LockFileEx(theirs, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, nullptr)) _exit(14);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // An explicit unlock is needed here. The child inherited a copy of this descriptor, so closing
  // the parent's handle alone would leave the description, and its lock, alive while the child
  // waits.
  EXPECT_TRUE(win::UnlockFileEx(mine, 0, 1, 0, nullptr));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's lock went with its process.
  EXPECT_TRUE(win::LockFileEx(mine, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, nullptr));
  win::CloseHandle(mine);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(Files, SecondNameOfAFileIsRefused) {
  const std::string target = tmp.file("victim");
  ASSERT_TRUE(writeFile(target, "precious"));
  ASSERT_EQ(link(target.c_str(), tmp.file("cache").c_str()), 0);
  // A hard link looks like an ordinary file and differs only in its link count. The refusal has to
  // come before any cut, as two of these dispositions would otherwise empty the file under its
  // other name too.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(open(tmp.file("cache"), disposition), INVALID_HANDLE_VALUE) << disposition;
    EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << disposition;
  }
  EXPECT_EQ(readFile(target), "precious");
}

TEST_F(Files, ReadOnlyCreateAlwaysStillCutsTheFile) {
  ASSERT_TRUE(writeFile(tmp.file("f"), "old"));
  // The cut from 3 bytes to 0 belongs to the disposition, not to the access requested, so it
  // happens even though the handle cannot write.
  HANDLE h = open(tmp.file("f"), CREATE_ALWAYS, GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(win::GetFileSize(h, nullptr), 0u);
  DWORD n = 0;
  EXPECT_FALSE(win::WriteFile(h, "x", 1, &n, nullptr));  // the handle only reads
  win::CloseHandle(h);
}

// Files and folders another local user planted under the names the library uses, in a folder open to
// all as the shared folders are. Runs as root, and as a third user in a forked child.
class Planted : public Files {
 protected:
  // Plain numeric ids are enough for chown and setresuid, so no such accounts have to exist. The
  // two must differ from each other and from 0, so that the third user is neither the owner nor
  // root.
  static constexpr uid_t kTheirs = 65534;
  static constexpr uid_t kOther = 65533;

  // A skip in SetUp also keeps the test body from running. The folder is opened up so that user
  // kOther can create files in it, while the sticky bit stops users from removing each other's
  // entries.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
  }

  // A file of another user, readable and writable by all.
  std::string plantFile(const char* name) {
    const std::string path = tmp.file(name);
    EXPECT_TRUE(writeFile(path, "their data"));
    EXPECT_EQ(chown(path.c_str(), kTheirs, kTheirs), 0);
    // The permission bits now let everyone read and write, so they are not the reason when a test
    // sees this file refused. Setting them with chmod keeps the umask out of it.
    EXPECT_EQ(chmod(path.c_str(), 0666), 0);
    return path;
  }

  // The folder starts as 0700 and gets its real mode last through chmod, because the umask would
  // take bits away from a mode given to mkdir. For example, 0777 under a umask of 022 would become
  // 0755.
  std::string plantFolder(const char* name, uid_t owner, mode_t mode) {
    const std::string path = tmp.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Runs `body` on the test folder in a child as user kOther; the child's exit code (0: all checks held).
  int asOtherUser(int (*body)(const TempFolder&)) const {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      // The group has to change first, since the process loses the right to change it once it has
      // given up root. Setting the real, effective and saved ids leaves no way back to root. Exit
      // code 100 lies outside the codes the bodies return.
      if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(100);
      _exit(body(tmp));
    }
    int status = 0;
    // A failed wait or a child killed by a signal gives -1, which no exit code can equal, as those
    // run from 0 to 255.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Compares the file with a snapshot taken after planting. The inode reveals a replacement, and
  // the modification time reveals a write or cut even if the same text were put back. lstat is
  // used so that a link put in its place would be seen as a link.
  static void expectUntouched(const std::string& path, const struct stat& before) {
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), "their data");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }

  // CREATE_NEW is left out because it fails on an existing file anyway, with ERROR_FILE_EXISTS.
  // Being static, the list can also be used in lambdas that capture nothing.
  static constexpr DWORD kExistingDispositions[] = {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING};
};

TEST_F(Planted, AnotherUsersFileIsRefusedAndLeftAsItIs) {
  const std::string path = plantFile("Kovra.cache");
  struct stat before {};
  ASSERT_EQ(lstat(path.c_str(), &before), 0);
  // The test runs as root, which file permissions do not hold back, so the refusals have to rest
  // on who owns the file.
  for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{GENERIC_READ | GENERIC_WRITE}}) {
    for (DWORD disposition : kExistingDispositions) {
      // TRUNCATE_EXISTING requires write access, so with reading alone a refusal would say nothing
      // about ownership. That leaves 11 of the 12 combinations.
      if (disposition == TRUNCATE_EXISTING && access == GENERIC_READ) continue;
      EXPECT_EQ(open(path, disposition, access), INVALID_HANDLE_VALUE) << disposition << " " << access;
      EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << disposition << " " << access;
    }
  }
  expectUntouched(path, before);
}

TEST_F(Planted, AnotherUsersFileIsRefusedToAThirdUser) {
  const std::string path = plantFile("Kovra.cache");
  struct stat before {};
  ASSERT_EQ(lstat(path.c_str(), &before), 0);
  const int rc = asOtherUser(
      [](const TempFolder& folder) {
        const std::string planted = folder.file("Kovra.cache");
        // The exit code names the failing disposition: 1 to 4 if the file was opened, 11 to 14 if
        // it was refused with another error. For example, 12 means OPEN_ALWAYS failed with the
        // wrong code.
        int code = 1;
        for (DWORD disposition : kExistingDispositions) {
          HANDLE h = win::CreateFileA(planted.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0,
                                      nullptr);
          if (h != INVALID_HANDLE_VALUE) return code;
          if (win::GetLastError() != ERROR_ACCESS_DENIED) return code + 10;
          ++code;
        }
        // Its own new file in the same folder is fine, and so is opening it again.
        const std::string mine = folder.file("mine");
        HANDLE h = win::CreateFileA(mine.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 30;
        win::CloseHandle(h);
        h = win::CreateFileA(mine.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 31;
        win::CloseHandle(h);
        return 0;
      });
  EXPECT_EQ(rc, 0);
  expectUntouched(path, before);
}

TEST_F(Planted, SharedFolderOwnerAndModeRule) {
  // A folder is usable when root or the caller owns it and, if group or others can write to it, it
  // is also sticky. So root's 0775 is refused and root's 01777 accepted. A third user's 0755 is
  // refused as well, since that owner can still change what is inside.
  struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"theirs-open", kTheirs, 0777, false},  {"theirs-sticky", kTheirs, 01777, false},
      {"theirs-closed", kTheirs, 0755, false}, {"root-open", 0, 0777, false},
      {"root-group", 0, 0775, false},          {"root-sticky", 0, 01777, true},
      {"root-closed", 0, 0755, true},          {"mine-open", kOther, 0777, false},
      {"mine-sticky", kOther, 01777, true},    {"mine-private", kOther, 0700, true},
  };
  for (const auto& c : cases) plantFolder(c.name, c.owner, c.mode);
  // The body must convert to a plain function pointer and so cannot capture the table. A static
  // pointer needs no capture, and after the fork the child finds its copy of the table at the same
  // address.
  static decltype(cases)* table;
  table = &cases;
  const int rc = asOtherUser(
      [](const TempFolder& folder) {
        int code = 1;
        for (const auto& c : *table) {
          const bool usable = win::ensureSharedFolder(folder.file(c.name).c_str());
          if (usable != c.usable) return code;
          // Codes 1 to 10 mean a wrong verdict and 21 to 30 a wrong error. The message below names
          // only the first kind: 3 gives cases[2], "theirs-closed", while 23 prints "-".
          if (!usable && win::GetLastError() != ERROR_ACCESS_DENIED) return code + 20;
          ++code;
        }
        return 0;
      });
  EXPECT_EQ(rc, 0) << "first failing case: " << (rc > 0 && rc <= 10 ? cases[rc - 1].name : "-");
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(lstat(tmp.file(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;  // never changed
  }
}

TEST(TempFolder, Rule) {
  // The longest accepted path has 259 characters, which with the closing NUL fill 260 bytes.
  // longPath swaps the first letter for a slash and keeps that length; tooLong has one character
  // more and falls back to the default.
  const std::string max(259, 'a');
  const std::string longPath = "/" + max.substr(1);
  const std::string tooLong = longPath + "b";
  // A configured value is used only if it is absolute and fits. Null, empty, relative and overlong
  // values give /var/tmp and still count as success.
  struct {
    const char* configured;
    const char* expected;
  } cases[] = {{nullptr, "/var/tmp"},       {"", "/var/tmp"}, {"relative/tmp", "/var/tmp"},
               {"/srv/tmp", "/srv/tmp"},    {longPath.c_str(), longPath.c_str()},
               {tooLong.c_str(), "/var/tmp"}};
  for (const auto& c : cases) {
    char out[MAX_PATH];
    ASSERT_TRUE(win::tempFolderFrom(c.configured, out, sizeof out));
    EXPECT_STREQ(out, c.expected);
  }
  // The default needs 9 bytes with its NUL. With only 4 the call fails instead of handing back a
  // shortened path.
  char tiny[4];
  EXPECT_FALSE(win::tempFolderFrom(nullptr, tiny, sizeof tiny));
}

TEST(TempFolder, ReadsTheMachineValue) {
  TempFolder tmp("kovra-temp");
  const std::string hive = tmp.file("machine.reg");
  // Must stay alive across both lookups, as it points them at this hive. The file is rewritten in
  // between, so the second lookup also shows that the first value is not remembered.
  ScopedEnv env("KOVRA_MACHINE_HIVE", hive.c_str());
  char out[MAX_PATH];
  ASSERT_TRUE(kovratest::writeHiveBody(hive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\General]\r\n"
                                             "\"TempDir\"=\"/srv/kovra-tmp\"\r\n"));
  ASSERT_TRUE(win::tempFolder(out, sizeof out));
  EXPECT_STREQ(out, "/srv/kovra-tmp");
  ASSERT_TRUE(kovratest::writeHiveBody(hive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\General]\r\n"
                                             "\"TempDir\"=dword:1\r\n"));
  // The value is now a number instead of a string. It is treated like a missing setting, so the
  // call succeeds with the default folder.
  ASSERT_TRUE(win::tempFolder(out, sizeof out));
  EXPECT_STREQ(out, "/var/tmp");
}

class SharedFolders : public Files {};

TEST_F(SharedFolders, MissingFolderIsMadeSticky) {
  const std::string path = tmp.file("Kovra.log");
  ASSERT_TRUE(win::ensureSharedFolder(path.c_str()));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The exact match matters: under a umask of 022, the mode given to mkdir alone would end up
  // without write access for group and others.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_TRUE(win::ensureSharedFolder(path.c_str()));  // again: kept
}

TEST_F(SharedFolders, ExistingFolderIsKeptAsItIs) {
  const std::string path = tmp.file("mine");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_TRUE(win::ensureSharedFolder(path.c_str()));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The caller's own closed folder is good enough and is not widened to 01777.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SharedFolders, LinkOrFileOrMissingParentIsRefused) {
  const std::string target = tmp.file("elsewhere");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), tmp.file("Kovra.log").c_str()), 0);
  // The link leads to a folder that would be accepted under its own name, so the link itself is
  // the reason for the refusal.
  EXPECT_FALSE(win::ensureSharedFolder(tmp.file("Kovra.log").c_str()));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // untouched
  ASSERT_TRUE(writeFile(tmp.file("file"), ""));
  EXPECT_FALSE(win::ensureSharedFolder(tmp.file("file").c_str()));
  EXPECT_FALSE(win::ensureSharedFolder(tmp.file("no/such").c_str()));
  EXPECT_FALSE(win::ensureSharedFolder(nullptr));
}

class PrivateFiles : public Files {};

TEST_F(PrivateFiles, NewAndExistingFiles) {
  int fd = win::openPrivateFile(tmp.path().c_str(), "report.txt");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old content", 11), 11);
  close(fd);
  // Widens the mode so that the second open has something to correct: it must bring 0644 back to
  // 0600 as well as cut the 11 bytes.
  ASSERT_EQ(chmod(tmp.file("report.txt").c_str(), 0644), 0);
  fd = win::openPrivateFile(tmp.path().c_str(), "report.txt");
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);  // truncated
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The descriptor must not pass to programs started with exec, and it must come back in ordinary
  // blocking mode.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
}

TEST_F(PrivateFiles, PlantedLinkIsLeftAlone) {
  const std::string target = tmp.file("victim");
  ASSERT_TRUE(writeFile(target, "precious"));
  ASSERT_EQ(symlink(target.c_str(), tmp.file("nexo.dmp").c_str()), 0);
  // This mode cuts existing files, so following the link would have left the victim empty.
  EXPECT_EQ(win::openPrivateFile(tmp.path().c_str(), "nexo.dmp"), -1);
  EXPECT_EQ(readFile(target), "precious");
}

TEST_F(PrivateFiles, HardLinkedFileIsLeftAlone) {
  const std::string target = tmp.file("victim");
  ASSERT_TRUE(writeFile(target, "precious"));
  ASSERT_EQ(link(target.c_str(), tmp.file("nexo.dmp").c_str()), 0);
  EXPECT_EQ(win::openPrivateFile(tmp.path().c_str(), "nexo.dmp"), -1);
  EXPECT_EQ(readFile(target), "precious");
}

TEST_F(PrivateFiles, AnotherUsersFileIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = tmp.file("nexo_assert.txt");
  ASSERT_TRUE(writeFile(path, "theirs"));
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // The file is open to all, so ownership decides. The mode check at the end shows that the file
  // was not narrowed to 0600 before being refused.
  EXPECT_EQ(win::openPrivateFile(tmp.path().c_str(), "nexo_assert.txt"), -1);
  EXPECT_EQ(readFile(path), "theirs");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(PrivateFiles, LinkedFolderFifoAndBadNamesAreRefused) {
  const std::string real = tmp.file("real");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), tmp.file("Kovra.log").c_str()), 0);
  // Here the folder is the link, not the file. The access check then confirms that nothing was
  // created in the real folder behind it.
  EXPECT_EQ(win::openPrivateFile(tmp.file("Kovra.log").c_str(), "log.txt"), -1);
  EXPECT_NE(access((real + "/log.txt").c_str(), F_OK), 0);
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, and there is none, so this call must
  // return -1 rather than hang.
  EXPECT_EQ(win::openPrivateFile(tmp.path().c_str(), "fifo"), -1);
  // A name has to be a single real component. Anything empty, dotted or containing a slash could
  // lead to the folder itself or out of it.
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(win::openPrivateFile(tmp.path().c_str(), name), -1) << name;
  }
  EXPECT_EQ(win::openPrivateFile(nullptr, "x"), -1);
  EXPECT_EQ(win::openPrivateFile(tmp.file("missing").c_str(), "x"), -1);
}

TEST_F(PrivateFiles, ExistingAndExclusiveModes) {
  using win::PrivateOpen;
  const std::string dir = tmp.path();
  // Existing: a missing name is not made.
  EXPECT_EQ(win::openPrivateFile(dir.c_str(), "c.cache", PrivateOpen::Existing), -1);
  EXPECT_EQ(win::GetLastError(), 2u);
  EXPECT_NE(access(tmp.file("c.cache").c_str(), F_OK), 0);
  // CreateExclusive makes a fresh 0600 file whatever the umask allows.
  const mode_t old = umask(0277);
  // With the umask at 0277, a requested 0600 would come out as 0400, so the expected 0600 can only
  // result from setting the mode separately.
  int fd = win::openPrivateFile(dir.c_str(), "c.cache", PrivateOpen::CreateExclusive);
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test and pass it on to later ones.
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "kept", 4), 4);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  // The file just made now blocks a second exclusive creation, with 80, the code for an existing
  // file.
  EXPECT_EQ(win::openPrivateFile(dir.c_str(), "c.cache", PrivateOpen::CreateExclusive), -1);
  EXPECT_EQ(win::GetLastError(), 80u);
  // Existing opens without cutting; any mode other than 0600 is refused and left as it is.
  fd = win::openPrivateFile(dir.c_str(), "c.cache", PrivateOpen::Existing);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  close(fd);
  ASSERT_EQ(chmod(tmp.file("c.cache").c_str(), 0644), 0);
  // Unlike the default mode, which resets 0644 to 0600, Existing refuses such a file and changes
  // neither its mode nor its content.
  EXPECT_EQ(win::openPrivateFile(dir.c_str(), "c.cache", PrivateOpen::Existing), -1);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(stat(tmp.file("c.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(tmp.file("c.cache")), "kept");
  // A FIFO neither blocks nor passes.
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(win::openPrivateFile(dir.c_str(), "fifo", PrivateOpen::Existing), -1);
}

TEST_F(PrivateFiles, CheckedDelete) {
  const std::string dir = tmp.path();
  ASSERT_TRUE(writeFile(tmp.file("ours"), "x"));
  EXPECT_TRUE(win::deletePrivateFile(dir.c_str(), "ours"));
  EXPECT_NE(access(tmp.file("ours").c_str(), F_OK), 0);
  EXPECT_FALSE(win::deletePrivateFile(dir.c_str(), "ours"));
  EXPECT_EQ(win::GetLastError(), 2u);
  // A link is not followed and not removed; neither are a FIFO and a folder.
  ASSERT_TRUE(writeFile(tmp.file("victim"), "precious"));
  ASSERT_EQ(symlink(tmp.file("victim").c_str(), tmp.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.file("sub").c_str(), 0700), 0);
  for (const char* name : {"link", "fifo", "sub"}) {
    EXPECT_FALSE(win::deletePrivateFile(dir.c_str(), name)) << name;
    EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    struct stat st {};
    // lstat looks at the entry itself, so for "link" it proves that the link is still there and
    // not merely its target.
    EXPECT_EQ(lstat(tmp.file(name).c_str(), &st), 0) << name;
  }
  EXPECT_EQ(readFile(tmp.file("victim")), "precious");
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(win::deletePrivateFile(dir.c_str(), name)) << name;
  // Only this part needs root, to give the file away, so it is made conditional instead of
  // skipping the whole test. Root could remove the file, which leaves its owner as the reason for
  // the refusal.
  if (geteuid() == 0) {
    ASSERT_TRUE(writeFile(tmp.file("theirs"), "theirs"));
    ASSERT_EQ(chown(tmp.file("theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(win::deletePrivateFile(dir.c_str(), "theirs"));
    EXPECT_EQ(readFile(tmp.file("theirs")), "theirs");
  }
}
}  // namespace
