// Transport exchanges, timed per exchange: a 4-byte command, a 240-byte read and a 2046-byte extended
// response through apduTransmit. In process always; through pcscd and kovra-vcard too when run as
//   scripts/with-pcscd --card kovra0="--test-applet" -- <build>/bench/transport_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "applet/apdu.h"
#include "applet/pcsc.h"
#include "inproc.h"
#include "platform/winscard.h"
#include "tool/tool.h"

namespace {

// The same bytes go out unchanged as the data of the select command, so the applet opened by
// --test-applet has to answer to exactly this identifier.
const uint8_t kLoopAid[] = {0xF0, 0x4B, 0x56, 0x4C, 0x4F, 0x4F, 0x50};

// True needs both halves: a zero return from the transport and status word 0x9000 from the card. A
// delivered command that the card refuses still counts as failure.
bool selectLoopback(TokenContext* context) {
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xA4, 0x04, 0x00, -1);
  apduAppend(&apdu, kLoopAid, sizeof kLoopAid);
  return apduTransmit(context, &apdu) == 0 && apdu.sw == 0x9000;
}

// One exchange per iteration: `le` 0 sends the 4-byte 80 E4 90 00, otherwise 80 E2 with that Le.
void exchange(benchmark::State& state, TokenContext* context, int32_t le) {
  // Selecting happens before the loop, so its exchange stays out of the measured time and later
  // commands reach the loopback applet.
  if (!selectLoopback(context)) {
    state.SkipWithError("the loopback applet does not answer");
    return;
  }
  KvjApdu apdu;
  // The same record is initialised again on each pass, because the exchange changes its fields.
  // That small cost is part of the measured time.
  for (auto _ : state) {
    if (le == 0)
      apduInit(&apdu, 0x80, 0xE4, 0x90, 0x00, 0);
    else
      apduInit(&apdu, 0x80, 0xE2, 0x00, 0x00, le);
    // After the call apdu.le is compared with the requested count, so an answer of 239 bytes to a
    // 240-byte read ends the run instead of giving a flattering figure.
    if (apduTransmit(context, &apdu) != 0 || apdu.sw != 0x9000 || apdu.le != le) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts what comes back: le data bytes and the two status bytes, so 242 for the 240-byte read
  // and 2 for the bare command.
  state.SetBytesProcessed(state.iterations() * (le + 2));
}

// Static storage matters: the registered lambdas keep pointers to these contexts and use them
// later, when main runs the benchmarks.
TokenContext g_inproc;
TokenContext g_pcsc;

void registerAll(const char* prefix, TokenContext* context) {
  struct Case {
    const char* name;
    int32_t le;
  };
  // The loop variable is gone by the time a benchmark runs, so the lambda takes le by value. Names
  // come out as prefix plus case, for example inproc/read240.
  for (const Case c : {Case{"/command4", 0}, Case{"/read240", 240}, Case{"/response2046", 2046}})
    benchmark::RegisterBenchmark((std::string(prefix) + c.name).c_str(),
                                 [context, le = c.le](benchmark::State& s) { exchange(s, context, le); });
}

}  // namespace

int main(int argc, char** argv) {
  threadKeyInit();
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({{"--test-applet"}}, &error);
  if (!driver) {
    std::fprintf(stderr, "transport_bench: %s\n", error.c_str());
    return 1;
  }
  driver->init();
  std::memset(&g_inproc, 0, sizeof g_inproc);
  g_inproc.driver = driver;
  driver->initSlot(&g_inproc.slot);
  registerAll("inproc", &g_inproc);

  SCARDCONTEXT pcsc = 0;
  SCARDHANDLE card = 0;
  // Without this environment variable both handles stay 0 and just the in-process set is
  // registered.
  if (std::getenv("KOVRA_PCSC_RUN")) {
    DWORD protocol = 0;
    if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc) != SCARD_S_SUCCESS ||
        win::SCardConnectA(pcsc, "Kovra VPCD 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
      std::fprintf(stderr, "transport_bench: cannot connect to \"Kovra VPCD 00 00\"\n");
      return 1;
    }
    std::memset(&g_pcsc, 0, sizeof g_pcsc);
    g_pcsc.driver = &pcscSlotDriver;
    // The connected card handle goes straight into the slot, in place of the initSlot call that
    // the in-process context gets.
    g_pcsc.slot.hCard = card;
    registerAll("pcscd", &g_pcsc);
  }

  // Registration has to be finished here, since the run covers what is registered at that moment.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The card handle belongs to the context, so it is given up first. Zero means it was not opened,
  // and the card is left without a reset.
  if (card) win::SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (pcsc) win::SCardReleaseContext(pcsc);
  driver->final();
  ksim::inprocClose();
  return 0;
}
