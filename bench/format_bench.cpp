// Token format: host time, commands and bytes per applet and commands by header for a dry run alone and
// for the plain, device-keys and Common Criteria formats (the same token formatted again each iteration);
// and on the Common Criteria token once formatted, the companion applet's rows: a user login, a 2048-bit
// import (deleted again, untimed) and signature, and the free-directory search cold and warm. In process
// always; through pcscd and kovra-vcard too (rows ".../pcscd", the card restarted when a preset needs other
// simulator options) when run as
//   scripts/with-pcscd --card kovra0= -- <build>/bench/format_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/e2e/shared/card_restart.h"
#include "../tests/integration/companion/mvk_flows.h"
#include "apdu_count.h"
#include "applet/pcsc.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "format_presets.h"
#include "inproc.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "tool/protmem.h"
#include "tool/tool.h"

extern "C" BOOL DllMain(HMODULE module, DWORD reason, void* reserved);

namespace {

// Commands and bytes per applet (0 main, 1 companion), the applet told by the last SELECT by name; one
// counting driver per front end (N: 0 in process, 1 through pcscd).
struct Counts {
  uint64_t commands[2];
  uint64_t bytes[2];
  int applet;
} g_counts;

template <int N>
struct PerApplet {
  static inline SlotDriver* inner = nullptr;
  static uint32_t apdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                       uint32_t* responseLength) {
    if (length >= 12 && command[1] == 0xA4 && command[2] == 0x04) g_counts.applet = command[9] == 0x64 ? 1 : 0;
    const uint32_t rc = inner->apdu(slot, command, length, response, responseLength);
    if (!benchcount::g_paused) {
      g_counts.commands[g_counts.applet]++;
      g_counts.bytes[g_counts.applet] += length + (rc == 0 ? *responseLength : 0);
    }
    return rc;
  }
};

// The card of a row: the in-process simulator, or kovra-vcard behind pcscd started with the options.
struct Card {
  bool pcscd = false;
  SlotDriver* driver = nullptr;  // the card's driver, commands counted by header
  SlotDriver counting{};         // and per applet: the token context's driver
  TokenSlot slot{};
  std::unique_ptr<Token> connection;
  bool ready = false;
};
pid_t g_vcard = 0;  // the kovra-vcard this program started last
// The options of the card behind pcscd: scripts/with-pcscd's card has none; it is restarted only for others.
std::vector<std::string> g_vcardOptions;

bool openCard(Card& card, bool pcscd, const std::vector<std::string>& options, std::string* error) {
  card.pcscd = pcscd;
  if (pcscd) {
    if (options != g_vcardOptions) {
      g_vcard = restartCard(g_vcard ? g_vcard : runningCard(), options);
      if (g_vcard <= 0) {
        *error = "kovra-vcard does not start";
        return false;
      }
      g_vcardOptions = options;
    }
    card.connection = std::make_unique<Token>();
    if (!card.connection->connected()) {
      *error = "no card behind pcscd";
      return false;
    }
    card.driver = benchcount::wrap<1>(&pcscSlotDriver);
    card.slot = card.connection->context()->slot;
    PerApplet<1>::inner = card.driver;
  } else {
    SlotDriver* driver = ksim::inprocOpen({options}, error);
    if (!driver || driver->init() != 0) return false;
    card.driver = benchcount::wrap<0>(driver);
    if (card.driver->initSlot(&card.slot) != 0) {
      *error = "slot";
      driver->final();
      ksim::inprocClose();
      return false;
    }
    PerApplet<0>::inner = card.driver;
  }
  g_counts.applet = 0;  // a card comes up with the main applet selected
  card.counting = *card.driver;
  card.counting.apdu = pcscd ? &PerApplet<1>::apdu : &PerApplet<0>::apdu;
  card.ready = true;
  return true;
}

void closeCard(Card& card) {
  if (!card.ready) return;
  if (card.pcscd) {
    card.connection.reset();
  } else {
    card.driver->finalSlot(&card.slot);
    card.driver->final();
    ksim::inprocClose();
  }
  card.ready = false;
}

void reportApplets(benchmark::State& state, const Counts& before) {
  auto per = [](uint64_t now, uint64_t then) { return benchcount::perIteration(now - then); };
  state.counters["main_cmds"] = per(g_counts.commands[0], before.commands[0]);
  state.counters["main_bytes"] = per(g_counts.bytes[0], before.bytes[0]);
  state.counters["companion_cmds"] = per(g_counts.commands[1], before.commands[1]);
  state.counters["companion_bytes"] = per(g_counts.bytes[1], before.bytes[1]);
}

void formatRow(benchmark::State& state, bool pcscd, const std::string& preset, uint32_t flags) {
  Card card;
  std::string error;
  if (!openCard(card, pcscd, kformat::findPreset(preset)->simOptions, &error)) {
    state.SkipWithError(("simulator: " + error).c_str());
    closeCard(card);
    return;
  }
  kformat::Rig rig;
  if (kformat::rigOpen(rig, &card.counting, &card.slot) != 0) {
    state.SkipWithError("token context");
  } else {
    const Counts before = g_counts;
    const benchcount::Counts headers = benchcount::g_counts;
    for (auto _ : state) {
      kformat::Request request;
      kformat::fillPreset(preset, request);
      if (kvjInitTokenEx(&rig.context, request.get(), flags) != 0) {
        state.SkipWithError("format failed");
        break;
      }
    }
    reportApplets(state, before);
    benchcount::reportHeaders(state, headers);
    state.counters["dry_run_bytes"] = rig.context.probeTotal ? rig.context.probeTotal : rig.context.probeBytes;
  }
  kformat::rigClose(rig);
  closeCard(card);
}

// ---- the companion applet on a Common Criteria token ----

const char kUserPin[] = "246810";       // the cc preset's user PIN
const char kImportPin[] = "13572468";   // and its import PIN

// A Common Criteria token formatted once, the user logged in, a 2048-bit key imported for the signatures.
struct CcToken {
  Card card;
  kformat::Rig rig;
  uint16_t signingDir = 0;
  std::unique_ptr<mvkflow::OsslKey> key;
  bool ready = false;
  std::string error;
};
CcToken g_cc[2];

CcToken* ccToken(benchmark::State& state, bool pcscd) {
  CcToken& t = g_cc[pcscd ? 1 : 0];
  if (!t.ready && t.error.empty()) {
    kformat::Request request;
    if (!openCard(t.card, pcscd, kformat::findPreset("cc")->simOptions, &t.error)) {
    } else if (kformat::rigOpen(t.rig, &t.card.counting, &t.card.slot) != 0 || !kformat::fillPreset("cc", request) ||
               kvjInitTokenEx(&t.rig.context, request.get(), 0) != 0) {
      t.error = "the cc format";
    } else if (format5LoginUser(&t.rig.context, reinterpret_cast<const uint8_t*>(kUserPin), 6) != 0) {
      t.error = "the user login";
    } else {
      t.key = std::make_unique<mvkflow::OsslKey>(2048);
      if (mvkCreatePrvKey(&t.rig.context, &t.key->record, reinterpret_cast<const uint8_t*>(kImportPin), 8,
                          &t.signingDir) != 0)
        t.error = "the signing key's import";
      else
        t.ready = true;
    }
  }
  if (!t.ready) {
    state.SkipWithError(("companion token: " + t.error).c_str());
    return nullptr;
  }
  return &t;
}

template <typename Op>
void companionRow(benchmark::State& state, bool pcscd, Op op) {
  CcToken* t = ccToken(state, pcscd);
  if (!t) return;
  const Counts before = g_counts;
  const benchcount::Counts headers = benchcount::g_counts;
  for (auto _ : state) {
    if (!op(state, *t)) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  reportApplets(state, before);
  benchcount::reportHeaders(state, headers);
}

bool companionLogin(benchmark::State&, CcToken& t) {
  const mvkflow::Bytes block = mvkfix::block16(kUserPin);
  return mvkLoginUser(&t.rig.context, block.data()) == 0;
}

bool import2048(benchmark::State& state, CcToken& t) {
  TokenContext* c = &t.rig.context;
  uint16_t dir = 0;
  if (mvkCreatePrvKey(c, &t.key->record, reinterpret_cast<const uint8_t*>(kImportPin), 8, &dir) != 0) return false;
  bool deleted = false;
  benchcount::untimed(state, [&] { deleted = mvkDelRsaPrvKey(c, dir, nullptr, 0) == 0; });
  return deleted;
}

bool sign2048(benchmark::State&, CcToken& t) {
  static const mvkflow::Bytes digestInfo =
      mvkflow::cat(mvkflow::hex("3031300d060960864801650304020105000420"), mvkflow::Bytes(32, 0x5C));
  uint8_t signature[256];
  int32_t length = sizeof signature;
  const int32_t rc = mvkExecSign(&t.rig.context, t.signingDir, digestInfo.data(),
                                 static_cast<int32_t>(digestInfo.size()), signature, &length);
  return rc == 0 && length == 256;
}

bool freeDirectory(benchmark::State& state, CcToken& t, bool cold) {
  TokenContext* c = &t.rig.context;
  if (cold) benchcount::untimed(state, [c] { cardfs_invalidateCache(c); });
  uint16_t dir = 0;
  return mvkFindFreeRsaDir(c, 2048, &dir) == 0;
}

void registerRows(bool pcscd) {
  const std::string suffix = pcscd ? "/pcscd" : "";
  struct FormatRow {
    const char* name;
    const char* preset;
    uint32_t flags;
  };
  for (const FormatRow& r : {FormatRow{"BM_DryRun", "plain", KVJ_FORMAT_DRY_RUN_ONLY}, FormatRow{"BM_FormatPlain", "plain", 0},
                             FormatRow{"BM_FormatDeviceKeys", "device-keys", 0}, FormatRow{"BM_FormatCc", "cc", 0}})
    benchmark::RegisterBenchmark((r.name + suffix).c_str(),
                                 [pcscd, r](benchmark::State& s) { formatRow(s, pcscd, r.preset, r.flags); })
        ->Unit(benchmark::kMillisecond);
  using Op = bool (*)(benchmark::State&, CcToken&);
  struct CompanionRow {
    const char* name;
    Op op;
  };
  for (const CompanionRow& r :
       {CompanionRow{"BM_CompanionLogin", companionLogin}, CompanionRow{"BM_CompanionImport2048", import2048},
        CompanionRow{"BM_CompanionSign2048", sign2048},
        CompanionRow{"BM_FreeDirectory/cold", [](benchmark::State& s, CcToken& t) { return freeDirectory(s, t, true); }},
        CompanionRow{"BM_FreeDirectory/warm", [](benchmark::State& s, CcToken& t) { return freeDirectory(s, t, false); }}})
    benchmark::RegisterBenchmark((r.name + suffix).c_str(), [pcscd, r](benchmark::State& s) { companionRow(s, pcscd, r.op); })
        ->Unit(benchmark::kMillisecond);
}

void closeCompanionTokens() {
  for (CcToken& t : g_cc) {
    if (t.ready) {
      kvjLogout(&t.rig.context);
      for (ProtectedBuffer** secret :
           {&t.rig.context.userSecret, &t.rig.context.adminSecret, &t.rig.context.secondAuthSecret}) {
        if (*secret) pbFree(*secret);
        *secret = nullptr;
      }
    }
    kformat::rigClose(t.rig);
    closeCard(t.card);
    t.key.reset();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The simulated token's factory values, unless the caller names a machine hive.
  setenv("KOVRA_MACHINE_HIVE", KOVRA_FACTORY_HIVE, 0);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  registerRows(false);
  if (std::getenv("KOVRA_PCSC_RUN")) registerRows(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  closeCompanionTokens();
  if (g_vcard > 0) {
    kill(g_vcard, SIGTERM);
    waitpid(g_vcard, nullptr, 0);
  }
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
