// Logins and PIN changes with the recording double bound: PINs reach the log only as sensitive texts
// named "pin", "oldPin" and "newPin"; no PIN, derived key or cached secret appears anywhere else, nor in
// the raw payload of the closed buffers that keep the secrets.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "inproc.h"
#include "nexolog_recorder.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "tool/log.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Set by main before the tests run. It stays null when the recorder cannot be loaded, which the
// test's first assertion catches.
void* g_recorder = nullptr;

// F must be the function pointer type of the named symbol, as dlsym carries no type. An unknown
// name gives null, so callers check the result.
template <typename F>
F entry(const char* name) {
  return reinterpret_cast<F>(dlsym(g_recorder, name));
}

// Plain byte search. Null data, or fewer bytes than the needle, counts as not found. The bound is
// inclusive, so a match at the very end is seen: 10 bytes and a needle of 7 give the starts 0 to
// 3.
bool contains(const uint8_t* hay, int32_t n, const Bytes& needle) {
  if (!hay || n < static_cast<int32_t>(needle.size())) return false;
  for (int32_t i = 0; i + static_cast<int32_t>(needle.size()) <= n; ++i)
    if (std::memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

TEST(LoginLog, PinsOnlyAsSensitiveTexts) {
  ASSERT_NE(g_recorder, nullptr);
  auto count = entry<NexoRecorderCountFn>("nexoRecorderCount");
  auto get = entry<NexoRecorderGetFn>("nexoRecorderGet");
  ASSERT_TRUE(count && get);
  // Stops here unless the binding gives the expected result, because with no recorder bound the
  // search for secrets would have no events to look through.
  ASSERT_EQ(logBind(), 2);
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({{}}, &error);
  ASSERT_NE(driver, nullptr) << error;
  ASSERT_EQ(driver->init(), 0u);
  TokenContext context;
  std::memset(&context, 0, sizeof context);
  context.driver = driver;
  ASSERT_EQ(driver->initSlot(&context.slot), 0u);
  context.appletOps = &kvjAppletOps;
  // Twelve digits and four spaces fill the 16 bytes; the terminating zero is not copied. Both
  // caches below are set up with this serial number, so it has to come first.
  std::memcpy(context.serialNumber, "123401020304    ", 16);
  uint8_t marker[16] = {};
  ASSERT_EQ(kvCacheInit(&context.pubCache, 0, context.serialNumber), 0);
  ASSERT_EQ(kvCacheInit(&context.prvCache, 0, context.serialNumber), 0);
  ASSERT_EQ(kvCacheBeginTransaction(&context.pubCache, marker), 0);
  ASSERT_EQ(kvCacheBeginTransaction(&context.prvCache, marker), 0);
  ASSERT_EQ(kvjInit(&context), 0u);
  const uint8_t open[8] = {};
  // Builds the tree that the PIN functions work in. Each folder is selected before the next object
  // is created below it, which gives 0x6666/0x5000 with file 0x000A inside.
  ASSERT_EQ(kvj_SELECT_FILE(&context, nullptr, 0, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t root[1] = {0x6666};
  ASSERT_EQ(kvj_SELECT_FILE(&context, root, 1, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(&context, 1, 0x5000, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t token[2] = {0x6666, 0x5000};
  ASSERT_EQ(kvj_SELECT_FILE(&context, token, 2, nullptr), 0);
  const uint8_t info[8] = {5, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(&context, 2, 0x000A, 8, open, nullptr, info, 8), 0);
  // Drops the remembered selection left by the setup, so that the calls under test do not start
  // from it.
  context.currentPath.length = -1;

  // The three texts differ from each other. Their lengths are written out as 7, 7 and 9 in the
  // calls below and must change with them.
  const Bytes pin = {'Q', 'u', '7', 'x', 'P', 'i', 'n'}, next = {'N', '3', 'w', 'S', 'e', 'c', 'r'};
  const Bytes pass = {'a', 'd', 'm', 'P', 'h', 'r', 'a', 's', 'e'};
  // The PIN objects must exist before the logins. The user login, the PIN change and the
  // administrator login then leave both cached secrets that the loops below read.
  ASSERT_EQ(format5CreatePinObjects(&context, 1, 0, 0, 1, 5, pass.data(), 9, 999), 0);
  ASSERT_EQ(format5CreatePinObjects(&context, 1, 0, 0, 0, 5, pin.data(), 7, 999), 0);
  ASSERT_EQ(format5LoginUser(&context, pin.data(), 7), 0u);
  ASSERT_EQ(format5SetUserPin(&context, pin.data(), 7, next.data(), 7, 2), 0u);
  ASSERT_EQ(format5LoginSo(&context, pass.data(), 9), 0u);
  // The secrets: the PINs, and the keys that the cached secrets hold.
  std::vector<Bytes> secrets = {pin, next, pass};
  for (ProtectedBuffer* secret : {context.userSecret, context.adminSecret}) {
    ASSERT_NE(secret, nullptr);
    uint8_t plain[400];
    int32_t length = sizeof plain;
    ASSERT_EQ(pbRead(secret, plain, &length), 0);
    // Cuts out the five 24-byte keys at 0, 24, 48, 72 and 96. Bytes from 120 on are not keys and
    // are left out, and a shorter secret gives only its whole keys.
    for (int32_t at = 0; at + 24 <= length && at < 120; at += 24) secrets.emplace_back(plain + at, plain + at + 24);
  }
  // Closed, the buffers keep their secrets encrypted: no PIN or derived key in the raw payload.
  for (ProtectedBuffer* secret : {context.userSecret, context.adminSecret}) {
    EXPECT_NE(secret->flags & PB_FLAG_ENCRYPTED, 0);
    EXPECT_EQ(secret->flags & PB_FLAG_OPEN, 0);
    // Searches the full capacity and not just the used length, so a plain copy left behind the
    // content would be found too.
    for (const Bytes& value : secrets) EXPECT_FALSE(contains(pbData(secret), secret->capacity, value));
  }
  int sensitive = 0;
  for (int32_t i = 0; i < count(); ++i) {
    NexoRecorderEvent e{};
    ASSERT_EQ(get(i, &e), 1);
    if (e.kind == NEXOREC_BUFFER && e.name &&
        (!std::strcmp(e.name, "pin") || !std::strcmp(e.name, "oldPin") || !std::strcmp(e.name, "newPin"))) {
      EXPECT_EQ(e.type, 0x80000008u) << e.name;
      // A sensitive text is recorded by name and type only, with no bytes attached.
      EXPECT_EQ(e.data, nullptr);
      ++sensitive;
    }
    // Runs for every event, including those named as PINs, so a secret in an unexpected place
    // fails as well.
    for (const Bytes& secret : secrets) EXPECT_FALSE(contains(e.data, e.dataSize, secret)) << "event " << i;
  }
  // Shows that PIN events were really recorded; without them the checks inside the loop would
  // never have run.
  EXPECT_GE(sensitive, 5);
  // Teardown goes against the setup order: logout and the caches while the driver still exists,
  // then the slot, the driver and the in-process card.
  kvjLogout(&context);
  kvCacheFree(&context.pubCache);
  kvCacheFree(&context.prvCache);
  driver->finalSlot(&context.slot);
  driver->final();
  ksim::inprocClose();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Loaded before any logging call, so that the front end takes the module already in the process.
  g_recorder = dlopen(LOGINLOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);
  // The entry point is called by hand, attach before the tests and detach after them. The test
  // result is kept in rc so that the detach cannot change it.
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  const int rc = RUN_ALL_TESTS();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return rc;
}
