// Runtime core, settings and protected-memory benchmarks.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/registry.h"
#include "property/property.h"
#include "tool/log.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {
// Both paths are set in main before any benchmark runs; the functions that write the user hive
// depend on that.
std::string g_machineHive;
std::string g_userHive;

// Replaces the whole user hive with this one value; 3 is written as dword:00000003.
void writeUserValue(int value) {
  char body[256];
  std::snprintf(body, sizeof body,
                "[HKEY_CURRENT_USER\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL]\r\n\"PcscSlots\"=dword:%08x\r\n",
                static_cast<unsigned>(value));
  kovratest::writeHiveBody(g_userHive, body);
}

void BM_HashTablePutGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  // Keys as the handle registry writes them.
  char key[64];
  for (int i = 0; i < n; ++i) {
    // For i = 1 the sum is 0x270002, giving "PkcsHandle_00270002". Large i wraps at 32 bits, but
    // 0x10001 is odd, so the keys stay distinct.
    std::snprintf(key, sizeof key, "PkcsHandle_%08lx", static_cast<unsigned long>(0x260001u + 0x10001u * i));
    keys.push_back(key);
  }
  for (auto _ : state) {
    // Starting from an empty table each time puts growth and the final free into the measured
    // time.
    ToolHashTable t = {nullptr, 0, 0};
    // The table's address is just a convenient pointer to store; nothing here reads through it.
    for (const std::string& k : keys) htPut(&t, k.c_str(), &t);
    for (const std::string& k : keys) benchmark::DoNotOptimize(htGet(&t, k.c_str()));
    htFree(&t);
  }
  // One put and one get per key, hence n * 2.
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_HashTablePutGet)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

void BM_PropGetIntUnchangedHive(benchmark::State& state) {
  // Written once before the loop, so the reads meet a file that does not change.
  writeUserValue(3);
  int v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kvPropGetInt("PcscSlots", &v));
}
BENCHMARK(BM_PropGetIntUnchangedHive);

void BM_PropGetIntChangedHive(benchmark::State& state) {
  int v = 0, i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The counter gives the file new content each time, and the pause keeps the writing out of the
    // result.
    writeUserValue(++i);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kvPropGetInt("PcscSlots", &v));
  }
}
BENCHMARK(BM_PropGetIntChangedHive);

void BM_LoggedCallWithLoggingAbsent(benchmark::State& state) {
  for (auto _ : state) {
    // The handle from entering is passed on to the later calls and closed by leaving. The hives
    // main writes hold no logging setting, only TempDir.
    void* h = logEnterFunction("Bench", "call", LOG_CAT_DEFAULT);
    logNumber(h, "value", 1);
    logEnterFunctionExecute(h);
    benchmark::DoNotOptimize(logLeaveFunction(h, 0));
  }
}
BENCHMARK(BM_LoggedCallWithLoggingAbsent);

void BM_ProtectedBufferOpenClose(benchmark::State& state) {
  std::vector<uint8_t> secret(static_cast<size_t>(state.range(0)), 0x42);
  ProtectedBuffer* pb = nullptr;
  if (pbCreateFrom(secret.data(), static_cast<int32_t>(secret.size()), &pb) != RC_OK) {
    state.SkipWithError("pbCreateFrom failed");
    return;
  }
  uint8_t* plain = nullptr;
  for (auto _ : state) {
    // The plain pointer is used only between open and close, which must stay paired.
    pbOpen(pb, &plain);
    benchmark::DoNotOptimize(plain);
    pbClose(pb);
  }
  pbFree(pb);
}
BENCHMARK(BM_ProtectedBufferOpenClose)->Arg(16)->Arg(256)->Arg(4096);

// Reading a changed hive of a hostile shape: 0, a section nested 1,000,000 keys deep (skipped); 1, a hex value
// continued over 1,000,000 lines under a name of 1,000,000 characters.
void BM_HiveHostileShape(benchmark::State& state) {
  std::string body;
  if (state.range(0) == 0) {
    body = "[HKEY_CURRENT_USER";
    for (int i = 0; i < 1000000; ++i) body += "\\a";
    body += "]\r\n\"v\"=dword:1\r\n";
  } else {
    body = "[HKEY_CURRENT_USER\\Big]\r\n\"" + std::string(1000000, 'n') + "\"=hex:00,\\\n";
    // With the 00 on the first line, this adds 999,999 bytes to make 1,000,000; the last one has
    // no backslash and so ends the value.
    for (int i = 1; i < 1000000; ++i) body += i + 1 < 1000000 ? " 5a,\\\n" : " 5a\n";
  }
  // Silences registry notices while the odd files are read; the old sink is put back at the end.
  win::RegistryNoticeSink old = win::setRegistryNoticeSink([](const char*, const char*) {});
  for (auto _ : state) {
    state.PauseTiming();
    // Rewritten before each open so that the timed call finds a changed file.
    kovratest::writeHiveBody(g_userHive, body);
    state.ResumeTiming();
    HKEY key = nullptr;
    // Shape 0 has no key named Big, so the open fails there and no handle needs closing.
    if (win::RegOpenKeyExA(HKEY_CURRENT_USER, "Big", 0, KEY_READ, &key) == ERROR_SUCCESS) win::RegCloseKey(key);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  // Empties the hive so that later benchmarks do not read the huge body.
  kovratest::writeHiveBody(g_userHive, "");
  win::setRegistryNoticeSink(old);
}
BENCHMARK(BM_HiveHostileShape)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  // Declared first, so the folder outlives the library's detach at the end of main.
  kovratest::TempFolder folder("kovra-bench");
  g_machineHive = folder.file("machine.reg");
  g_userHive = folder.file("user.reg");
  std::string temp = folder.file("temp");
  mkdir(temp.c_str(), 0700);
  kovratest::writeHiveBody(g_machineHive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n"
                                          "\"TempDir\"=\"" + temp + "\"\r\n");
  kovratest::writeHiveBody(g_userHive, "");
  // Both hive files and these variables must be in place before the attach below, so that the
  // library finds them from its first read.
  setenv("KOVRA_MACHINE_HIVE", g_machineHive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", g_userHive.c_str(), 1);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
