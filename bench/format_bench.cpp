// Token format on the in-process simulated token: host time and commands and bytes per applet for a dry
// run alone and for the plain, device-keys and Common Criteria formats (the same token formatted again
// each iteration).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format5/format_init.h"
#include "format_presets.h"
#include "inproc.h"
#include "tool/tool.h"

extern "C" BOOL DllMain(HMODULE module, DWORD reason, void* reserved);

namespace {

SlotDriver* g_inner = nullptr;
SlotDriver g_counting;
struct Counts {
  uint64_t commands[2];
  uint64_t bytes[2];
  int applet;
} g_counts;

uint32_t countingApdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint32_t* responseLength) {
  if (length >= 12 && command[1] == 0xA4 && command[2] == 0x04) g_counts.applet = command[9] == 0x64 ? 1 : 0;
  const uint32_t rc = g_inner->apdu(slot, command, length, response, responseLength);
  g_counts.commands[g_counts.applet]++;
  g_counts.bytes[g_counts.applet] += length + (rc == 0 ? *responseLength : 0);
  return rc;
}

void formatRow(benchmark::State& state, const std::string& preset, uint32_t flags) {
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({kformat::findPreset(preset)->simOptions}, &error);
  TokenSlot slot{};
  if (!driver || driver->init() != 0 || driver->initSlot(&slot) != 0) {
    state.SkipWithError(("simulator: " + error).c_str());
    return;
  }
  g_inner = driver;
  g_counting = *driver;
  g_counting.apdu = countingApdu;
  kformat::Rig rig;
  if (kformat::rigOpen(rig, &g_counting, &slot) != 0) {
    state.SkipWithError("token context");
  } else {
    g_counts = Counts{};
    uint64_t runs = 0;
    for (auto _ : state) {
      kformat::Request request;
      kformat::fillPreset(preset, request);
      if (kvjInitTokenEx(&rig.context, request.get(), flags) != 0) {
        state.SkipWithError("format failed");
        break;
      }
      ++runs;
    }
    if (runs) {
      state.counters["main_cmds"] = static_cast<double>(g_counts.commands[0]) / static_cast<double>(runs);
      state.counters["main_bytes"] = static_cast<double>(g_counts.bytes[0]) / static_cast<double>(runs);
      state.counters["companion_cmds"] = static_cast<double>(g_counts.commands[1]) / static_cast<double>(runs);
      state.counters["companion_bytes"] = static_cast<double>(g_counts.bytes[1]) / static_cast<double>(runs);
      state.counters["dry_run_bytes"] = rig.context.probeTotal ? rig.context.probeTotal : rig.context.probeBytes;
    }
  }
  kformat::rigClose(rig);
  driver->finalSlot(&slot);
  driver->final();
  ksim::inprocClose();
}

void BM_DryRun(benchmark::State& state) { formatRow(state, "plain", KVJ_FORMAT_DRY_RUN_ONLY); }
void BM_FormatPlain(benchmark::State& state) { formatRow(state, "plain", 0); }
void BM_FormatDeviceKeys(benchmark::State& state) { formatRow(state, "device-keys", 0); }
void BM_FormatCc(benchmark::State& state) { formatRow(state, "cc", 0); }

BENCHMARK(BM_DryRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatDeviceKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatCc)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The simulated token's factory values, unless the caller names a machine hive.
  setenv("KOVRA_MACHINE_HIVE", KOVRA_FACTORY_HIVE, 0);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
