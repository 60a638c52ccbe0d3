// The main applet's token layer on the in-process simulated token (`--identity v18`): the sweep of the
// token-information object's attributes and the key information, cold (fresh caches: every value from
// the card) and warm (from the caches), with the APDUs each sweep sends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "inproc.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "tool/tool.h"

namespace {

TokenContext g_token;
SlotDriver g_counting;
SlotDriver* g_inner = nullptr;
// Running total, not reset; run() adds up differences around each piece of work.
uint64_t g_apdus = 0;

uint32_t countingApdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint32_t* responseLength) {
  ++g_apdus;
  return g_inner->apdu(slot, command, length, response, responseLength);
}

const uint32_t kAttributes[] = {
    0x80001101, 0x80001102, 0x80001104, 0x80001106, 0x80001107, 0x80001108, 0x80001109, 0x8000110A, 0x8000110C,
    0x8000110E, 0x8000111B, 0x8000111F, 0x80001122, 0x80001123, 0x80001124, 0x80001125, 0x80001127, 0x8000112E,
    0x80001130, 0x80001137, 0x80001138, 0x80001139, 0x8000113B, 0x8000113E, 0x80001140, 0x80001141, 0x8000114A,
    0x8000114E, 0x8000114F, 0x80001150, 0x80001151, 0x80001152,
};

// Fresh caches in a transaction, as at a refresh whose marker changed.
void freshCaches() {
  // The old caches are released before being set up again. On the first call they are still the
  // zeroed ones from main. kvjInit comes last, when both caches have an open transaction.
  uint8_t marker[16] = {};
  kvCacheFree(&g_token.pubCache);
  kvCacheFree(&g_token.prvCache);
  kvCacheInit(&g_token.pubCache, 0, g_token.serialNumber);
  kvCacheInit(&g_token.prvCache, 0, g_token.serialNumber);
  kvCacheBeginTransaction(&g_token.pubCache, marker);
  kvCacheBeginTransaction(&g_token.prvCache, marker);
  kvjInit(&g_token);
}

void sweep() {
  uint8_t buffer[300];
  for (uint32_t type : kAttributes) {
    AttrNode node;
    attrInit(&node, type);
    // The node borrows the stack buffer, so nothing is freed. The length is set to the full 300
    // bytes for each attribute, whatever the previous read left.
    node.value = buffer;
    node.length = sizeof buffer;
    kvjReadTokenObjAttr(&g_token, &node);
  }
}

void keyInfo() {
  for (uint32_t keyType : {CKK_RSA, CKK_EC, CKK_GENERIC_SECRET}) {
    KeyInfo ki;
    // Cleared for each key type so that no value of the previous one remains.
    std::memset(&ki, 0, sizeof ki);
    ki.keyType = keyType;
    kvjGetKeyInfo(&g_token, 0, &ki);
  }
}

template <void (*Work)(), bool Cold>
void run(benchmark::State& state) {
  uint64_t apdus = 0, rounds = 0;
  // For the warm rows this is the only refresh, so their first round still fills the caches. If it
  // sent 40 APDUs and 999 later rounds none, the counter would show 40 / 1000 = 0.04.
  freshCaches();
  for (auto _ : state) {
    if (Cold) {
      state.PauseTiming();
      freshCaches();
      state.ResumeTiming();
    }
    // Taken after the refresh, so APDUs sent by kvjInit are left out of the counter just as its
    // time is left out of the timing.
    const uint64_t before = g_apdus;
    Work();
    apdus += g_apdus - before;
    ++rounds;
  }
  state.counters["apdus"] = rounds ? double(apdus) / double(rounds) : 0;
}

// Named wrappers keep the comma between the template arguments out of the BENCHMARK macro and give
// the rows readable names.
void BM_SweepCold(benchmark::State& s) { run<sweep, true>(s); }
void BM_SweepWarm(benchmark::State& s) { run<sweep, false>(s); }
void BM_KeyInfoCold(benchmark::State& s) { run<keyInfo, true>(s); }
void BM_KeyInfoWarm(benchmark::State& s) { run<keyInfo, false>(s); }
BENCHMARK(BM_SweepCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyInfoCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyInfoWarm)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  std::string error;
  g_inner = ksim::inprocOpen({{"--identity", "v18", "--serial", "01020304"}}, &error);
  if (!g_inner) {
    std::fprintf(stderr, "token_bench: %s\n", error.c_str());
    return 1;
  }
  g_inner->init();
  // Everything but apdu stays as in the inner driver, and the token is given this copy, so its
  // commands pass through the counter.
  g_counting = *g_inner;
  g_counting.apdu = countingApdu;
  std::memset(&g_token, 0, sizeof g_token);
  g_token.driver = &g_counting;
  g_counting.initSlot(&g_token.slot);
  g_token.appletOps = &kvjAppletOps;
  // Holds the simulator's --serial value 01020304 after "1234", padded with spaces to 16 bytes.
  // freshCaches passes it to both caches, so it is set before the benchmarks run.
  std::memcpy(g_token.serialNumber, "123401020304    ", 16);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kvCacheFree(&g_token.pubCache);
  kvCacheFree(&g_token.prvCache);
  g_counting.finalSlot(&g_token.slot);
  ksim::inprocClose();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
