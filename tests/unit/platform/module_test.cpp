// Module stand-ins: absolute paths only, already-loaded checks, file names and own folder.
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/facts.h"
#include "platform/module.h"
#include "platform/win.h"

namespace {
// The file of the C library, as the dynamic linker names it (through an entry no sanitizer wraps).
Dl_info libcInfo() {
  // Zeroed first, so the fields are null if dladdr fails. The check is an EXPECT because ASSERT
  // macros need a function that returns void.
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
  return info;
}

// Resolves symbolic links and cuts the last component: "/usr/lib/x.so" gives "/usr/lib" if no link
// is involved. A path that cannot be resolved gives an empty string.
std::string folderOf(const std::string& file) {
  // With a null buffer realpath allocates the result, which has to be freed here.
  char* real = realpath(file.c_str(), nullptr);
  std::string path = real != nullptr ? real : "";
  free(real);
  return path.substr(0, path.rfind('/'));
}

TEST(Modules, RelativeOrMissingPathsAreRefused) {
  // The C library is already in the process and dlopen would take its bare name, so the refusal
  // comes from the path rule. The last entry is absolute but does not exist.
  for (const char* name : {"libc.so.6", "./libc.so.6", "lib/libc.so.6", "", "/no/such/libx.so"}) {
    // Clears the code left by the previous round, so each name must set the error itself.
    win::SetLastError(0);
    EXPECT_EQ(win::LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << name;
  }
  EXPECT_EQ(win::LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(win::LoadLibraryW(u"libc.so.6"), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Modules, LoadByAbsolutePathAndFindEntries) {
  const Dl_info libc = libcInfo();
  // LoadLibraryA takes absolute paths only, so the rest makes sense only if the linker reports
  // one.
  ASSERT_EQ(libc.dli_fname[0], '/');
  HMODULE h = win::LoadLibraryA(libc.dli_fname);
  ASSERT_NE(h, nullptr);
  // Loading a library that is already mapped gives the same copy, so the entry has the address the
  // program itself uses.
  EXPECT_EQ(reinterpret_cast<void*>(win::GetProcAddress(h, "gnu_get_libc_version")), reinterpret_cast<void*>(&gnu_get_libc_version));
  win::SetLastError(0);
  EXPECT_EQ(win::GetProcAddress(h, "NEXO_VERSION_9_0"), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(win::GetProcAddress(h, nullptr), nullptr);
  EXPECT_TRUE(win::FreeLibrary(h));
  const std::string path = libc.dli_fname;
  // Widens byte by byte, which is right only for an ASCII path.
  HMODULE w = win::LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(win::FreeLibrary(w));
  int local = 0;
  // A stack address stands for a handle that no load ever returned; it must give an error and not
  // a crash.
  EXPECT_FALSE(win::FreeLibrary(reinterpret_cast<HMODULE>(&local)));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(win::FreeLibrary(nullptr));
  EXPECT_EQ(win::GetProcAddress(reinterpret_cast<HMODULE>(&local), "gnu_get_libc_version"), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Modules, AlreadyLoadedCheckLoadsNothing) {
  // Bare names are accepted here, unlike in LoadLibraryA, because nothing gets loaded.
  EXPECT_NE(win::GetModuleHandleA("libc.so.6"), nullptr);
  EXPECT_NE(win::GetModuleHandleA(nullptr), nullptr);
  EXPECT_EQ(win::GetModuleHandleA("libNexoLog.so"), nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // A library on the search path that nobody loaded stays unloaded.
  EXPECT_EQ(win::GetModuleHandleA("libpcsclite.so.1"), dlopen("libpcsclite.so.1", RTLD_NOLOAD | RTLD_LAZY));
}

TEST(Modules, HandleFromAddressAndItsFileName) {
  const Dl_info libc = libcInfo();
  HMODULE byAddress = nullptr;
  // FROM_ADDRESS turns the name parameter into an address inside the module, hence the cast. With
  // UNCHANGED_REFCOUNT no reference is taken, so this handle is not freed.
  ASSERT_TRUE(win::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                      reinterpret_cast<LPCSTR>(&gnu_get_libc_version), &byAddress));
  EXPECT_EQ(byAddress, win::GetModuleHandleA("libc.so.6"));
  char name[PATH_MAX];
  ASSERT_GT(win::GetModuleFileNameA(byAddress, name, sizeof name), 0u);
  EXPECT_STREQ(name, libc.dli_fname);
  // The load base (what DllMain receives) names the same module.
  ASSERT_GT(win::GetModuleFileNameA(static_cast<HMODULE>(libc.dli_fbase), name, sizeof name), 0u);
  EXPECT_STREQ(name, libc.dli_fname);
  // The load base works as a handle for entry lookup too, not only for the file name.
  EXPECT_EQ(reinterpret_cast<void*>(win::GetProcAddress(static_cast<HMODULE>(libc.dli_fbase), "gnu_get_libc_version")),
            reinterpret_cast<void*>(&gnu_get_libc_version));
  // With a reference and pinned.
  HMODULE counted = nullptr;
  ASSERT_TRUE(win::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&gnu_get_libc_version),
                                      &counted));
  // Without UNCHANGED_REFCOUNT the call took a reference, which is given back here.
  EXPECT_TRUE(win::FreeLibrary(counted));
  HMODULE pinned = nullptr;
  // A pinned module is meant to stay until the process ends, so no FreeLibrary follows.
  EXPECT_TRUE(win::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                      reinterpret_cast<LPCSTR>(&gnu_get_libc_version), &pinned));
  EXPECT_NE(pinned, nullptr);
  // Errors.
  HMODULE none = reinterpret_cast<HMODULE>(1);
  int onStack = 0;
  EXPECT_FALSE(win::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&onStack),
                                       &none));
  // The variable started as 1, so null shows that a failed call writes its output.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Pinning and leaving the count unchanged contradict each other, so the pair is refused.
  EXPECT_FALSE(win::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       nullptr, &none));
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(win::GetModuleHandleExA(0, "libc.so.6", nullptr));
}

TEST(Modules, ProcessFileNameComesFromTheFacts) {
  char name[PATH_MAX];
  const DWORD n = win::GetModuleFileNameA(nullptr, name, sizeof name);
  // The returned length does not count the NUL.
  EXPECT_EQ(n, strlen(win::facts().processPath));
  EXPECT_STREQ(name, win::facts().processPath);
  EXPECT_EQ(win::GetModuleFileNameA(win::GetModuleHandleA(nullptr), name, sizeof name), n);
  char small[5];
  // A name that does not fit is cut: the result is the buffer size, 5, for four characters and a
  // NUL.
  EXPECT_EQ(win::GetModuleFileNameA(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Reading small as a C string also proves that the cut name is terminated.
  EXPECT_EQ(std::string(small), std::string(win::facts().processPath, 4));
  EXPECT_EQ(win::GetModuleFileNameA(nullptr, name, 0), 0u);
  int local = 0;
  EXPECT_EQ(win::GetModuleFileNameA(reinterpret_cast<HMODULE>(&local), name, sizeof name), 0u);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Modules, FolderOfAnAddress) {
  char folder[PATH_MAX];
  // folderOf is compiled into the test program, so its address must lead to the folder of the
  // executable.
  ASSERT_TRUE(win::moduleFolderOf(reinterpret_cast<const void*>(&folderOf), folder, sizeof folder));
  EXPECT_EQ(folder, folderOf("/proc/self/exe"));
  ASSERT_TRUE(win::moduleFolderOf(reinterpret_cast<const void*>(&gnu_get_libc_version), folder, sizeof folder));
  // The expected side has its symbolic links resolved, so the function must resolve them too.
  EXPECT_EQ(folder, folderOf(libcInfo().dli_fname));
  int onStack = 0;
  EXPECT_FALSE(win::moduleFolderOf(&onStack, folder, sizeof folder));
  EXPECT_FALSE(win::moduleFolderOf(nullptr, folder, sizeof folder));
  char tiny[2];
  // Two bytes hold one character and the NUL. A folder that does not fit is an error, not a cut
  // result as with GetModuleFileNameA.
  EXPECT_FALSE(win::moduleFolderOf(reinterpret_cast<const void*>(&gnu_get_libc_version), tiny, sizeof tiny));
}
}  // namespace
