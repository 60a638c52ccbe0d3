// No PIN byte reaches the log: the PKCS#12 derivation runs with logging switched off for its record.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "nexolog_recorder.h"
#include "tool/log.h"
#include "tool/tool.h"

namespace {

void* g_recorder = nullptr;

template <typename F>
F entry(const char* name) {
  return reinterpret_cast<F>(dlsym(g_recorder, name));
}

bool contains(const uint8_t* hay, int32_t n, const std::string& needle) {
  if (!hay || needle.empty() || n < static_cast<int32_t>(needle.size())) return false;
  for (int32_t i = 0; i + static_cast<int32_t>(needle.size()) <= n; ++i) {
    if (std::memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

TEST(CryptoLog, PinDerivationIsBracketedAndLeavesNoPinByte) {
  ASSERT_NE(nullptr, g_recorder);
  auto count = entry<NexoRecorderCountFn>("nexoRecorderCount");
  auto get = entry<NexoRecorderGetFn>("nexoRecorderGet");
  auto clear = entry<NexoRecorderClearFn>("nexoRecorderClear");
  ASSERT_TRUE(count && get && clear);
  ASSERT_EQ(2, logBind());  // the double is bound
  clear();
  const std::string pin = "Q7#pinSecret";
  uint8_t salt[20] = {1, 2, 3}, out[24];
  void* log = logEnterFunction("Test", "caller", 0);
  logEnterFunctionExecute(log);
  ASSERT_EQ(0, pkcs12DeriveKeyFromPin(0, reinterpret_cast<const uint8_t*>(pin.data()),
                                      static_cast<int32_t>(pin.size()), salt, 0, 10, 1, out));
  logLeaveFunction(log, 0);
  std::vector<int64_t> enables;
  std::string hex;
  for (unsigned char ch : pin) {
    static const char* d = "0123456789abcdef";
    hex += d[ch >> 4];
    hex += d[ch & 15];
  }
  for (int32_t i = 0; i < count(); ++i) {
    NexoRecorderEvent e{};
    ASSERT_EQ(1, get(i, &e));
    if (e.kind == NEXOREC_ENABLE) enables.push_back(static_cast<int64_t>(e.value));
    EXPECT_FALSE(contains(e.data, e.dataSize, pin)) << "event " << i;
    EXPECT_FALSE(contains(e.data, e.dataSize, hex)) << "event " << i;
  }
  // Off for the derivation, then back to the state before.
  ASSERT_EQ(2u, enables.size());
  EXPECT_EQ(0, enables[0]);
  EXPECT_EQ(1, enables[1]);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Loaded before any logging call, so that the front end takes the module already in the process.
  g_recorder = dlopen(CRYPTOLOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);
  toolSetNotYetAttached(false);
  cryptoInitDefaultRng();
  return RUN_ALL_TESTS();
}
