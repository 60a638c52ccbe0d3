// Secrets read from hive files are wiped before their heap blocks are released.
//
// Every block is looked at while it is still allocated, so the check holds under ASan as well: the
// wiping release path reports each block to its observer before wiping it, and this program replaces
// the global operator new/delete (plain malloc/free; this is why it is a program of its own) so that every other released block is scanned too.
// While armed, a secret must turn up in wiped blocks and in no block released without wiping.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "fixture.h"
#include "platform/registry.h"
#include "platform/secure_buffer.h"

namespace {
// The 24-byte key and a password shorter than a std::string keeps inside the object.
constexpr std::array<uint8_t, 24> kAdminKey = {0x5e, 0xc7, 0x3a, 0x91, 0x0d, 0xb2, 0x44, 0xf8,
                                               0x6b, 0x1e, 0xa9, 0x73, 0xc0, 0x28, 0xe5, 0x9f,
                                               0x37, 0xd4, 0x82, 0x1b, 0xf6, 0x4a, 0xbd, 0x60};
constexpr char kPassword[] = "Pw-7f3Qz!kL9xR";
constexpr char16_t kPasswordWide[] = u"Pw-7f3Qz!kL9xR";
// The key as the file writes it, on two lines: the first half, and the middle that only a line joined
// from the continuation holds.
constexpr char kKeyFirstLine[] = "5e,c7,3a,91,0d,b2,44,f8,6b,1e,a9,73";
constexpr char kKeyJoinedMiddle[] = "a9,73,c0,28,e5";

struct Pattern {
  const char* what;
  const void* bytes;
  size_t size;
};
constexpr size_t kPatterns = 5;
const Pattern kPattern[kPatterns] = {
    {"key bytes", kAdminKey.data(), kAdminKey.size()},
    {"key text", kKeyFirstLine, sizeof kKeyFirstLine - 1},
    {"joined key text", kKeyJoinedMiddle, sizeof kKeyJoinedMiddle - 1},
    {"password", kPassword, sizeof kPassword - 1},
    {"password UTF-16", kPasswordWide, sizeof kPasswordWide - sizeof(char16_t)},
};

std::atomic<bool> g_armed{false};
int g_wiped[kPatterns];    // blocks holding the pattern that went through the wiping release
int g_unwiped[kPatterns];  // blocks holding the pattern released without wiping

void count(const void* block, size_t bytes, int* hits) {
  for (size_t i = 0; i < kPatterns; ++i) {
    if (memmem(block, bytes, kPattern[i].bytes, kPattern[i].size) != nullptr) ++hits[i];
  }
}

void seenBeforeWipe(const void* block, size_t bytes) {
  if (g_armed.load()) count(block, bytes, g_wiped);
}

void* allocate(size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_armed.load()) count(p, malloc_usable_size(p), g_unwiped);
  std::free(p);
}

// Counts from here on, until disarmed.
class Armed {
 public:
  Armed() {
    for (size_t i = 0; i < kPatterns; ++i) g_wiped[i] = g_unwiped[i] = 0;
    win::setSecureReleaseObserver(seenBeforeWipe);
    g_armed = true;
  }
  ~Armed() { disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  void disarm() {
    g_armed = false;
    win::setSecureReleaseObserver(nullptr);
  }
};
}  // namespace

void* operator new(size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {
using kovratest::ScopedEnv;
using kovratest::TempFolder;
using kovratest::writeHiveBody;

const std::string kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovra\\Quillet]\r\n";

// Both ways of seeing a block work in this build: a block with a secret released by an ordinary string
// counts as unwiped, one released by a wiping buffer as wiped.
TEST(RegistryWipe, DetectorSeesBothKindsOfRelease) {
  Armed armed;
  { std::string plain = std::string(kPassword) + std::string(40, '.'); }
  { win::SecureBytes secure(kAdminKey.begin(), kAdminKey.end()); }
  armed.disarm();
  EXPECT_EQ(g_unwiped[3], 1);
  EXPECT_EQ(g_wiped[0], 1);
  EXPECT_EQ(g_unwiped[0], 0);
  EXPECT_EQ(g_wiped[3], 0);
}

TEST(RegistryWipe, SecretsFromAHiveAreWipedWhenReleased) {
  TempFolder tmp("kovra-regwipe");
  const std::string machine = tmp.file("machine.reg");
  const std::string dropIns = tmp.file("machine.d");
  const std::string secretFile = dropIns + "/secret.reg";
  ScopedEnv machineEnv("KOVRA_MACHINE_HIVE", machine.c_str());
  ASSERT_TRUE(writeHiveBody(machine, kSection + "\"Mode\"=dword:1\r\n"));
  ASSERT_EQ(mkdir(dropIns.c_str(), 0700), 0);
  ASSERT_TRUE(writeHiveBody(secretFile, kSection + "\"AdminKey\"=hex:" + kKeyFirstLine + ",\\\r\n" +
                                            "  c0,28,e5,9f,37,d4,82,1b,f6,4a,bd,60\r\n" +
                                            "\"Password\"=\"" + kPassword + "\"\r\n"));
  ASSERT_EQ(chmod(secretFile.c_str(), 0600), 0);

  // The caller's buffers are on the stack: only the registry's own blocks are counted.
  std::array<uint8_t, 64> key{};
  std::array<char, 64> text{};
  std::array<char16_t, 32> wide{};
  DWORD keySize = key.size();
  DWORD textSize = text.size();
  DWORD wideSize = sizeof wide;
  LONG openRc = -1;
  LONG keyRc = -1;
  LONG textRc = -1;
  LONG wideRc = -1;
  LONG afterRc = -1;
  Armed armed;
  HKEY k = nullptr;
  openRc = win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra\\Quillet", 0, KEY_READ, &k);
  if (openRc == ERROR_SUCCESS) {
    keyRc = win::RegQueryValueExA(k, "AdminKey", nullptr, nullptr, key.data(), &keySize);
    textRc = win::RegQueryValueExA(k, "Password", nullptr, nullptr, reinterpret_cast<LPBYTE>(text.data()),
                                   &textSize);
    wideRc = win::RegQueryValueExW(k, u"Password", nullptr, nullptr, reinterpret_cast<LPBYTE>(wide.data()),
                                   &wideSize);
    win::RegCloseKey(k);
  }
  // A new drop-in without the secrets: the next lookup parses again and drops the old snapshot.
  const bool rewritten = writeHiveBody(secretFile, kSection + "\"Other\"=dword:2\r\n");
  DWORD size = 0;
  afterRc = win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovra\\Quillet", 0, KEY_READ, &k);
  if (afterRc == ERROR_SUCCESS) {
    afterRc = win::RegQueryValueExA(k, "AdminKey", nullptr, nullptr, nullptr, &size);
    win::RegCloseKey(k);
  }
  armed.disarm();

  ASSERT_EQ(openRc, ERROR_SUCCESS);
  ASSERT_EQ(keyRc, ERROR_SUCCESS);
  ASSERT_EQ(keySize, kAdminKey.size());
  EXPECT_EQ(memcmp(key.data(), kAdminKey.data(), kAdminKey.size()), 0);
  ASSERT_EQ(textRc, ERROR_SUCCESS);
  EXPECT_EQ(textSize, sizeof kPassword);
  EXPECT_STREQ(text.data(), kPassword);
  ASSERT_EQ(wideRc, ERROR_SUCCESS);
  EXPECT_EQ(wideSize, sizeof kPasswordWide);
  EXPECT_EQ(memcmp(wide.data(), kPasswordWide, sizeof kPasswordWide), 0);
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(afterRc, ERROR_FILE_NOT_FOUND);  // the new snapshot is in use

  for (size_t i = 0; i < kPatterns; ++i) {
    // The file text, the joined line, the stored value and the UTF-16 copy were each released wiped...
    EXPECT_GE(g_wiped[i], 1) << kPattern[i].what;
    // ...and no copy anywhere was released without wiping.
    EXPECT_EQ(g_unwiped[i], 0) << kPattern[i].what;
  }
  explicit_bzero(key.data(), key.size());
  explicit_bzero(text.data(), text.size());
  explicit_bzero(wide.data(), sizeof wide);
}
}  // namespace
