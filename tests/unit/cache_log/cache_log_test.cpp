// A file that needs a login to read: its content never reaches the cache file, any other file of the
// temporary folder, or a non-sensitive log event; a free file's content does reach the cache file.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fake_applet.h"
#include "fixture.h"
#include "nexolog_recorder.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/token_context.h"
#include "tool/log.h"
#include "tool/tool.h"

using namespace fakecard;

namespace {
// Puts a random secret on a fake card, reads it through the cached file system, and then searches
// the files on disk and the recorded log events for it. main sets up the surroundings first: a
// temporary folder, a settings hive naming it, the recorder module, and the library's attach call.
// The fixture then builds a card and two caches for each test, and readAndEnd drives the read, the
// flush and the end of both transactions. One test expects no trace of the secret, while its
// control frees the file and expects to find it.
void* g_recorder = nullptr;
std::string g_tempDir;

const uint8_t kSerial[16] = {'L', 'O', 'G', 'G', 'E', 'D', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kFree[10] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Byte 0 governs reading and byte 4 administration. With 0x11 in both, the user login is needed to
// read the file and also to change these conditions.
const uint8_t kUserRead[10] = {0x11, 0, 0, 0x11, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::string hexOf(const Bytes& b, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* higher = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += (upper ? higher : lower)[v >> 4];
    s += (upper ? higher : lower)[v & 15];
  }
  return s;
}

// Looks for bytes 20 to 31 of the secret, raw or as 24 hex digits in either case, so the secret
// must have at least 32 bytes. The strings carry their lengths, so zero bytes in the data do not
// end the search.
bool holds(const std::string& hay, const Bytes& secret) {
  const std::string raw(secret.begin(), secret.end());
  // Any 12 bytes of it, raw or as hex text, count as a leak.
  const std::string piece(raw.substr(20, 12));
  const Bytes pieceBytes(secret.begin() + 20, secret.begin() + 32);
  return hay.find(piece) != std::string::npos || hay.find(hexOf(pieceBytes, false)) != std::string::npos ||
         hay.find(hexOf(pieceBytes, true)) != std::string::npos;
}

// Every regular file below `folder`, whole.
void filesBelow(const std::string& folder, std::vector<std::pair<std::string, std::string>>* out) {
  DIR* dir = opendir(folder.c_str());
  // A missing folder adds nothing to the list, so callers must check separately that they saw the
  // file they expected.
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link counts neither as a folder nor as a file.
    // The walk therefore stays below the starting folder and cannot loop.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      filesBelow(path, out);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      out->emplace_back(path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  closedir(dir);
}

// Holds the fake card and the context that points into it through appletOps. Every transaction
// call uses context.cacheMarker, so begin, flush and end agree on the marker.
class CacheLog : public ::testing::Test {
 protected:
  Fake card;
  TokenContext context{};
  const CardPath y = path({0x6666, 0x0002});
  Bytes secret = Bytes(64);
  NexoRecorderCountFn count = nullptr;
  NexoRecorderGetFn get = nullptr;

  void SetUp() override {
    ASSERT_NE(g_recorder, nullptr);
    count = reinterpret_cast<NexoRecorderCountFn>(dlsym(g_recorder, "nexoRecorderCount"));
    get = reinterpret_cast<NexoRecorderGetFn>(dlsym(g_recorder, "nexoRecorderGet"));
    ASSERT_TRUE(count && get);
    ASSERT_EQ(logBind(), 2);
    // Fresh random bytes for each test, so a match in a file or an event cannot come from fixed
    // content or an earlier test.
    ASSERT_EQ(RAND_bytes(secret.data(), static_cast<int>(secret.size())), 1);
    install(&card);
    card.addDf({0x6666});
    card.addFile({0x6666, 0x0001}, Bytes(32, 0x5A), kFree);
    card.addFile({0x6666, 0x0002}, secret, kUserRead);
    context.appletOps = &card.ops;
    // A length of -1 means that nothing is selected on the card yet, which differs from the root
    // path.
    context.currentPath.length = -1;
    kvCacheInit(&context.pubCache, 1, kSerial);
    kvCacheInit(&context.prvCache, 0, kSerial);
    // The result is not checked, because a public cache without a file answers RC_IO and is in the
    // transaction all the same.
    kvCacheBeginTransaction(&context.pubCache, context.cacheMarker);
    kvCacheBeginTransaction(&context.prvCache, context.cacheMarker);
  }
  void TearDown() override {
    kvCacheFree(&context.pubCache);
    kvCacheFree(&context.prvCache);
  }
  // Read logged in, flush, end both transactions.
  void readAndEnd() {
    context.userLoggedIn = 1;
    Bytes out(64);
    ASSERT_EQ(cardfs_read(&context, &y, 0, out.data(), 64), RC_OK);
    ASSERT_EQ(out, secret);
    ASSERT_EQ(cardfs_read(&context, &y, 0, out.data(), 64), RC_OK);  // from the private cache
    // The flush has to come before the end of the transaction, as it gives RC_BAD_STATE outside
    // one.
    ASSERT_EQ(kvCacheFlushPersistentData(&context.pubCache, context.cacheMarker), RC_OK);
    ASSERT_EQ(kvCacheEndTransaction(&context.pubCache, context.cacheMarker), RC_OK);
    ASSERT_EQ(kvCacheEndTransaction(&context.prvCache, context.cacheMarker), RC_OK);
  }
};

TEST_F(CacheLog, PrivateContentReachesNoFileAndNoPlainLogEvent) {
  readAndEnd();
  std::vector<std::pair<std::string, std::string>> files;
  filesBelow(g_tempDir, &files);
  bool sawCacheFile = false;
  for (const auto& [path, content] : files) {
    EXPECT_FALSE(holds(content, secret)) << path;
    if (path.find("LOGGED.cache") != std::string::npos) sawCacheFile = true;
  }
  // Without this check the test would also pass if no cache file had been written or the search
  // had looked in the wrong place.
  EXPECT_TRUE(sawCacheFile);
  const int32_t n = count();
  // An empty recording would prove nothing, so at least one event is required.
  ASSERT_GT(n, 0);
  for (int32_t i = 0; i < n; ++i) {
    NexoRecorderEvent e{};
    ASSERT_EQ(get(i, &e), 1);
    if (e.data != nullptr && e.dataSize > 0) {
      EXPECT_FALSE(holds(std::string(reinterpret_cast<const char*>(e.data), static_cast<size_t>(e.dataSize)), secret))
          << "event " << i << " " << (e.name ? e.name : "");
    }
  }
}

// Shows that the search can find the secret when it is there, which gives the test above its
// meaning. The login comes before cardfs_setAC because changing the conditions needs it, and the
// change must precede the read so that the content goes to the public cache.
TEST_F(CacheLog, ControlAFreeFileReachesTheCacheFile) {
  context.userLoggedIn = 1;
  ASSERT_EQ(cardfs_setAC(&context, &y, kFree), RC_OK);
  readAndEnd();
  std::vector<std::pair<std::string, std::string>> files;
  filesBelow(g_tempDir + "/Kovra.cache", &files);
  bool found = false;
  for (const auto& [path, content] : files) found = found || holds(content, secret);
  EXPECT_TRUE(found);
}
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kovratest::TempFolder folder("kovra-cache-log");
  g_tempDir = folder.path() + "/temp";
  mkdir(g_tempDir.c_str(), 0700);
  const std::string hive = folder.path() + "/machine.reg";
  // The backslashes are doubled for C++ only, and each line of the hive body ends in CR LF.
  kovratest::writeHiveBody(hive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" +
                                     g_tempDir + "\"\r\n\r\n");
  // Both variables are set before DllMain and the tests run, so settings looked up from then on
  // come from this folder.
  setenv("KOVRA_MACHINE_HIVE", hive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", (folder.path() + "/user.reg").c_str(), 1);
  // Loaded before any logging call, so that the front end takes the module already in the process.
  g_recorder = dlopen(CACHELOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  const int rc = RUN_ALL_TESTS();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return rc;
}
