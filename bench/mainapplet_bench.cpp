// Main applet round trips on the in-process simulated token: plain and under secure messaging, and an
// RSA-2048 signature made by the simulator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "applet/kvj.h"
#include "inproc.h"
#include "tool/tool.h"

namespace {

TokenContext g_token;

// Host copy of the keys that prepare() stores on the card. Both sides take them from here, so that
// the wrapped row's keys match the card's objects.
KvjSmKeys benchKeys() {
  KvjSmKeys k{};
  std::memset(k.encKey, 0x12, sizeof k.encKey);
  std::memset(k.cmdMacKey, 0x13, sizeof k.cmdMacKey);
  std::memset(k.decKey, 0x14, sizeof k.decKey);
  std::memset(k.respMacKey, 0x15, sizeof k.respMacKey);
  k.encryptCommand = k.decryptResponse = k.macCommand = k.macResponse = 1;
  return k;
}

// 5000 with SM keys 0x12-0x15 open to anyone; 7001 (plain) and 7002 (all four switches) each hold a key.
bool prepare() {
  const uint8_t open[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  KvjSmKeys k = benchKeys();
  const uint16_t root[1] = {0x5000};
  // The calls return nonzero on failure, so the chain stops at the first one that fails. The key
  // objects follow the creation of 5000 without a select: a new directory becomes the current one.
  if (kvj_CREATE_FILE(&g_token, 1, 0x5000, 0, open, nullptr, nullptr, 0) ||
      kvj_CREATE_SM_OBJECT(&g_token, 0x12, 4, 1, open, nullptr, k.encKey) ||
      kvj_CREATE_SM_OBJECT(&g_token, 0x13, 3, 1, open, nullptr, k.cmdMacKey) ||
      kvj_CREATE_SM_OBJECT(&g_token, 0x14, 4, 0, open, nullptr, k.decKey) ||
      kvj_CREATE_SM_OBJECT(&g_token, 0x15, 3, 0, open, nullptr, k.respMacKey))
    return false;
  KvjRsaKeyInfo info{};
  info.bits = 2048;
  uint8_t sm[16] = {};
  // Names the key object for each use: 7 and 8 hold the command and response MAC keys, 9 and 10
  // the command encryption and response decryption keys.
  sm[7] = 0x13, sm[8] = 0x15, sm[9] = 0x12, sm[10] = 0x14;
  if (kvj_CREATE_FILE(&g_token, 1, 0x7001, 0, open, nullptr, nullptr, 0) ||
      kvj_GEN_RSA_KEY_PAIR(&g_token, nullptr, open, nullptr, &info))
    return false;
  // The current directory is now 7001, so 5000 is selected again to make 7002 its sibling.
  if (kvj_SELECT_FILE(&g_token, root, 1, nullptr) || kvj_CREATE_FILE(&g_token, 1, 0x7002, 0, open, nullptr, nullptr, 0))
    return false;
  // A smaller key is enough here: the wrapped row only sends SIGN INIT and makes no signature with
  // it.
  info.bits = 1024;
  return kvj_GEN_RSA_KEY_PAIR(&g_token, nullptr, open, sm, &info) == 0;
}

void selectKey(uint16_t fid) {
  const uint16_t path[2] = {0x5000, fid};
  kvj_SELECT_FILE(&g_token, path, 2, nullptr);
}

void BM_PlainRoundTrip(benchmark::State& state) {
  uint8_t data[16];
  for (auto _ : state) {
    // Passed by address, so it is set to the buffer size anew in each round.
    int32_t length = 16;
    if (kvj_GET_VOLATILE_DATA(&g_token, data, &length)) state.SkipWithError("GET VOLATILE DATA failed");
  }
}
BENCHMARK(BM_PlainRoundTrip);

// The select and the key set-up stay outside the loop, leaving one wrapped command per round to be
// timed.
void BM_WrappedRoundTrip(benchmark::State& state) {
  selectKey(0x7002);
  KvjSmKeys k = benchKeys();
  for (auto _ : state)
    if (kvj_RSA_SIGN_INIT(&g_token, &k, 1)) state.SkipWithError("wrapped SIGN INIT failed");
}
BENCHMARK(BM_WrappedRoundTrip);

void BM_Rsa2048Signature(benchmark::State& state) {
  selectKey(0x7001);
  // 51 bytes is the size of a SHA-256 DigestInfo, a 19-byte prefix and a 32-byte digest. The
  // content is all zeros, and the signature takes 2048 / 8 = 256 bytes.
  uint8_t in[51] = {}, sig[256];
  for (auto _ : state)
    if (kvj_RSA_EXEC_PKCS1_SIGN(&g_token, nullptr, 256, in, sizeof in, sig)) state.SkipWithError("signature failed");
}
BENCHMARK(BM_Rsa2048Signature)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({{}}, &error);
  if (!driver) {
    std::fprintf(stderr, "mainapplet_bench: %s\n", error.c_str());
    return 1;
  }
  driver->init();
  // Clearing comes first, since it would wipe the driver pointer and the slot state set next.
  std::memset(&g_token, 0, sizeof g_token);
  g_token.driver = driver;
  driver->initSlot(&g_token.slot);
  // The benchmarks select 7001 and 7002 without creating them, so this must succeed before they
  // run.
  if (!prepare()) {
    std::fprintf(stderr, "mainapplet_bench: the token could not be prepared\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  driver->finalSlot(&g_token.slot);
  ksim::inprocClose();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
