// Reads of a free 4096-byte file through the cached card file system, timed per read, with the commands
// each read sends (SELECT FILE, READ BINARY, all): cold (empty cache, no cache file), warm in memory (a
// second read in one refresh window) and warm from the file (each read after a refresh, which takes the
// public cache from its file). In process always; through pcscd and kovra-vcard too when run as
//   scripts/with-pcscd --card kovra0= -- <build>/bench/cache_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/integration/cardfs/refresh.h"
#include "applet/pcsc.h"
#include "fixture.h"
#include "inproc.h"
#include "platform/winscard.h"
#include "token/cache_persistent.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {
// Size of the test file and of each read; the read buffer and the bytes-processed rate depend on
// it too.
constexpr int32_t kSize = 4096;

// Counts the commands on their way to the card.
struct Counting {
  // Slot N of both arrays belongs to one front end: 0 in process, 1 through pcscd. The three
  // counters are shared by both, so a run has to reset them before it counts.
  static inline SlotDriver* inner[2] = {};
  static inline SlotDriver outer[2];
  static inline int64_t selects = 0, reads = 0, all = 0;
  template <int N>
  static uint32_t apdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                       uint32_t* responseLength) {
    ++all;
    // Only a select with P1 0x08, by path from the master file, counts here; a select with another
    // P1 raises just `all`. The length test comes first so that no byte past a short command is
    // read.
    if (length >= 4 && command[0] == 0x00 && command[1] == 0xA4 && command[2] == 0x08) ++selects;
    if (length >= 2 && command[0] == 0x80 && command[1] == 0x18) ++reads;
    return inner[N]->apdu(slot, command, length, response, responseLength);
  }
  template <int N>
  static SlotDriver* wrap(SlotDriver* driver) {
    inner[N] = driver;
    // The whole driver table is copied and only `apdu` replaced, so the other entries go straight
    // to the real driver. `inner` keeps the original for forwarding.
    outer[N] = *driver;
    outer[N].apdu = &Counting::apdu<N>;
    return &outer[N];
  }
  static void reset() { selects = reads = all = 0; }
};

CardPath filePath() {
  CardPath p{};
  cardPathAppend(&p, 0x6666);
  cardPathAppend(&p, 0x0001);
  return p;
}

// Makes directory 6666 and file 0001 in it unless they exist. A file already there is accepted as
// it is, with neither size nor content checked, so a second run on the same card writes nothing.
bool makeFile(TokenContext* context) {
  const uint8_t open[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> content(kSize);
  // The cast keeps the low byte: i = 20 gives 260, stored as 4.
  for (int32_t i = 0; i < kSize; ++i) content[i] = static_cast<uint8_t>(i * 13);
  const uint16_t df[1] = {0x6666};
  if (kvj_SELECT_FILE(context, df, 1, nullptr) != 0 &&
      kvj_CREATE_FILE(context, 1, 0x6666, 0, open, nullptr, nullptr, 0) != 0)
    return false;
  const uint16_t file[2] = {0x6666, 0x0001};
  if (kvj_SELECT_FILE(context, file, 2, nullptr) == 0) return true;
  // The directory is selected again because the create below names only 0x0001, not its parent,
  // and the select just before it was for another path.
  if (kvj_SELECT_FILE(context, df, 1, nullptr) != 0) return false;
  return kvj_CREATE_FILE(context, 2, 0x0001, kSize, open, nullptr, nullptr, 0) == 0 &&
         kvj_WRITE(context, 0, content.data(), kSize) == 0;
}

// `out` must already hold kSize bytes; it is filled in place and never resized.
bool readFile(TokenContext* context, std::vector<uint8_t>& out) {
  const CardPath p = filePath();
  return cardfs_read(context, &p, 0, out.data(), kSize) == 0;
}

void counters(benchmark::State& state) {
  // Divides each total by the iterations: 300 commands in 100 iterations are shown as 3.
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["select_file"] = benchmark::Counter(static_cast<double>(Counting::selects), avg);
  state.counters["read_binary"] = benchmark::Counter(static_cast<double>(Counting::reads), avg);
  state.counters["apdus"] = benchmark::Counter(static_cast<double>(Counting::all), avg);
}

enum class Mode { Cold, WarmMemory, WarmFile };

void run(benchmark::State& state, TokenContext* context, Mode mode) {
  std::vector<uint8_t> out(kSize);
  // One full pass before the loop shows that the token answers; its time and its commands stay out
  // of the row.
  if (cachetest::refresh(context) != 0 || !readFile(context, out) || cachetest::endCall(context) != 0) {
    state.SkipWithError("the token does not answer");
    return;
  }
  // The library may call this function several times while it looks for an iteration count, and
  // the counters are static, so each call starts them from zero.
  Counting::reset();
  for (auto _ : state) {
    if (mode == Mode::Cold) {
      state.PauseTiming();
      // Cleared before the refresh, which could otherwise take the old content back from the
      // persistent cache.
      cachePersistentClear(context->serialNumber);
      const int64_t before[3] = {Counting::selects, Counting::reads, Counting::all};
      const bool ok = cachetest::refresh(context) == 0;
      // PauseTiming stops only the clock, not the counters. Putting the saved values back drops
      // the refresh's commands: with 5 selects before and 2 more in the refresh, the count returns
      // to 5.
      Counting::selects = before[0], Counting::reads = before[1], Counting::all = before[2];
      state.ResumeTiming();
      if (!ok || !readFile(context, out)) state.SkipWithError("read failed");
    } else if (mode == Mode::WarmFile) {
      state.PauseTiming();
      const int64_t before[3] = {Counting::selects, Counting::reads, Counting::all};
      kvjLock(context);
      // The marker is fetched here, untimed and uncounted, because both caches begin their
      // transactions with it below.
      kvjGetVolatileData(context, context->cacheMarker);
      Counting::selects = before[0], Counting::reads = before[1], Counting::all = before[2];
      // The clock runs again before the caches are set up, so loading the public cache from its
      // file is part of the measured time.
      state.ResumeTiming();
      // The caches set up anew take the public cache from its file.
      kvCacheInit(&context->pubCache, 1, context->serialNumber);
      kvCacheInit(&context->prvCache, 0, context->serialNumber);
      kvCacheBeginTransaction(&context->pubCache, context->cacheMarker);
      kvCacheBeginTransaction(&context->prvCache, context->cacheMarker);
      context->markerRenewed = 0;
      if (!readFile(context, out)) state.SkipWithError("read failed");
    } else {
      // No refresh between iterations, so the reads stay in one window and use what earlier ones
      // left in memory.
      if (!readFile(context, out)) state.SkipWithError("read failed");
    }
    // Keeps the compiler from treating the buffer as unused.
    benchmark::DoNotOptimize(out.data());
  }
  counters(state);
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Global because the registered benchmarks hold pointers to these contexts until they run.
TokenContext g_inproc;
TokenContext g_pcsc;

void registerAll(const char* prefix, TokenContext* context) {
  struct Case {
    const char* name;
    Mode mode;
  };
  // The lambda copies the mode and the context pointer, since `c` is gone when the benchmark runs.
  // Names come out as "inproc/cold".
  for (const Case c : {Case{"/cold", Mode::Cold}, Case{"/warm_memory", Mode::WarmMemory},
                       Case{"/warm_file", Mode::WarmFile}})
    benchmark::RegisterBenchmark((std::string(prefix) + c.name).c_str(),
                                 [context, mode = c.mode](benchmark::State& s) { run(s, context, mode); });
}
}  // namespace

int main(int argc, char** argv) {
  // A private temporary folder for the cache files.
  kovratest::TempFolder folder("kovra-cache-bench");
  const std::string temp = folder.path() + "/temp";
  mkdir(temp.c_str(), 0700);
  const std::string hive = folder.path() + "/machine.reg";
  kovratest::writeHiveBody(hive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" +
                                     temp + "\"\r\n\r\n");
  // Set before the attach call, so that settings read from then on name the private folder.
  setenv("KOVRA_MACHINE_HIVE", hive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", (folder.path() + "/user.reg").c_str(), 1);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);

  std::string error;
  SlotDriver* driver = ksim::inprocOpen({{}}, &error);
  if (!driver) {
    std::fprintf(stderr, "cache_bench: %s\n", error.c_str());
    return 1;
  }
  driver->init();
  std::memset(static_cast<void*>(&g_inproc), 0, sizeof g_inproc);
  g_inproc.driver = Counting::wrap<0>(driver);
  driver->initSlot(&g_inproc.slot);
  if (!makeFile(&g_inproc)) {
    std::fprintf(stderr, "cache_bench: cannot make the file on the simulated token\n");
    return 1;
  }
  registerAll("inproc", &g_inproc);

  SCARDCONTEXT pcsc = 0;
  SCARDHANDLE card = 0;
  // Without this variable both handles stay 0, and the end of the program skips their release.
  if (std::getenv("KOVRA_PCSC_RUN")) {
    DWORD protocol = 0;
    if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc) != SCARD_S_SUCCESS ||
        win::SCardConnectA(pcsc, "Kovra VPCD 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
      std::fprintf(stderr, "cache_bench: cannot connect to \"Kovra VPCD 00 00\"\n");
      return 1;
    }
    std::memset(static_cast<void*>(&g_pcsc), 0, sizeof g_pcsc);
    g_pcsc.driver = Counting::wrap<1>(&pcscSlotDriver);
    // The connection is opened above, so its handles go straight into the slot.
    g_pcsc.slot.hContext = pcsc;
    g_pcsc.slot.hCard = card;
    if (!makeFile(&g_pcsc)) {
      std::fprintf(stderr, "cache_bench: cannot make the file on the token behind pcscd\n");
      return 1;
    }
    registerAll("pcscd", &g_pcsc);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The contexts are released while the card connection and the simulator are still open; those
  // are closed afterwards.
  cachetest::release(&g_inproc);
  cachetest::release(&g_pcsc);
  if (card) win::SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (pcsc) win::SCardReleaseContext(pcsc);
  driver->final();
  ksim::inprocClose();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
