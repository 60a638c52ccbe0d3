// Companion applet: the host's opening of the secure channel (GET SM PUBLIC KEY, two DH
// exponentiations, OPEN SM) and a wrapped 2048-bit signature (chained GET RESPONSE and unwrapping),
// in-process against the simulator and, when KOVRA_BENCH_READER names a reader (run under
// scripts/with-pcscd with a kovra-vcard card started with --profile companion), through pcscd.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "applet/pcsc.h"
#include "companion.h"
#include "inproc.h"
#include "platform/winscard.h"
#include "tool/tool.h"

namespace {

// The 19 listed bytes are the SHA-256 DigestInfo prefix. The other 32 of the 51 are zero-filled by
// the language and take the place of the digest, whose value does not matter for timing.
const uint8_t kDigestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                                 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Pads with 0xFF to 16 bytes and cuts longer text, without a terminator: "123456" becomes 31 32 33
// 34 35 36 and ten FF bytes. Returning out lets a call fill the block inside an argument list.
uint8_t* block(const char* text, uint8_t out[16]) {
  std::memset(out, 0xFF, 16);
  std::memcpy(out, text, std::strlen(text) < 16 ? std::strlen(text) : 16);
  return out;
}

// The list is copied into a vector because an initializer_list gives only const access to its
// elements.
bool select(TokenContext* c, std::initializer_list<uint16_t> path) {
  std::vector<uint16_t> p(path);
  return mvk_SELECT_FILE(c, p.data(), int32_t(p.size()), nullptr) == RC_OK;
}

// The && chain fixes the order: the public key read into b is the input of OPEN SM, and a failing
// step stops the rest.
bool open(TokenContext* c) {
  uint8_t b[256];
  return select(c, {}) && mvk_GET_SM_PUBLIC_KEY(c, b) == RC_OK && mvk_OPEN_SM(c, b) == RC_OK;
}

// A minimal token: user PIN 0003 "123456", one 2048-bit key directory 00D1 holding a generated key.
bool prepare(TokenContext* c) {
  uint8_t admin[16], user[16];
  // Binding the reference to a member of the temporary keeps the whole configuration object alive
  // to the end of the function, so the copy below reads valid memory.
  const auto& factory = ksim::CompanionConfig().adminPin;
  std::memcpy(admin, factory.data(), 16);
  static const uint8_t userAc[14] = {0xFF, 0xFF, 0x40, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x40, 0x00};
  static const uint8_t logicalAc[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t dirAc[12] = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x04};
  static const uint8_t keyAc[14] = {0x00, 0x00, 0x40, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x04, 0xFF, 0xFF, 0xE0, 0x03};
  static const uint8_t rule4[12] = {0xE3, 0x0A, 0x89, 0x02, 0x00, 0x01, 0x89, 0x02, 0x00, 0x03, 0x88, 0x00};
  // Applet selection, the channel and the check of PIN 1 come before the commands that change the
  // card. The first failure returns false and leaves whatever was already created.
  if (mvk_SELECT_APPLET(c) != RC_OK || !open(c) || mvk_VERIFY(c, 1, admin) != RC_OK) return false;
  if (mvk_DELETE_DIR(c) != RC_OK) return false;
  if (mvk_CREATE_PIN(c, 0x0003, 0, 10, block("123456", user), userAc) != RC_OK) return false;
  if (mvk_CREATE_LOGICAL(c, 0x0004, rule4, 12, logicalAc) != RC_OK) return false;
  // The new directory is selected straight away because the key commands that follow name the key
  // only by index 0, not by directory.
  if (mvk_CREATE_DIR(c, 0x00D1, dirAc) != RC_OK || !select(c, {0x00D1})) return false;
  if (mvk_CREATE_RSA_KEY(c, 0, keyAc, 2048) != RC_OK) return false;
  return mvk_GENERATE_KEY_PAIR(c, 0, 2048, 65537) == RC_OK;
}

void openChannel(benchmark::State& state, TokenContext* c) {
  for (auto _ : state) {
    // Selecting the applet is part of the measured time, along with the whole channel opening.
    if (mvk_SELECT_APPLET(c) != RC_OK || !open(c)) {
      state.SkipWithError("channel opening failed");
      break;
    }
  }
}

void wrappedSignature(benchmark::State& state, TokenContext* c) {
  uint8_t user[16], sig[256];
  block("123456", user);
  for (auto _ : state) {
    // The time covers a new channel, the PIN check, the selection and the signature together. The
    // PIN block must match the one prepare gave to CREATE PIN, which is why both use
    // block("123456").
    if (!open(c) || mvk_VERIFY(c, 3, user) != RC_OK || !select(c, {0x00D1, 0x0005}) ||
        mvk_RSA_SIGN(c, sizeof kDigestInfo, kDigestInfo, sig) != RC_OK) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("signature failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
}

struct InProcess {
  SlotDriver* driver = nullptr;
  TokenContext ctx;
  bool ready = false;
  // An early return leaves ready false, which run() turns into a skipped row instead of a crash.
  InProcess() {
    std::memset(&ctx, 0, sizeof ctx);
    std::string error;
    driver = ksim::inprocOpen({{"--profile", "companion", "--companion-seed", "3"}}, &error);
    if (!driver || driver->init() != 0) return;
    // The driver must be in the context before prepare, whose commands take nothing but the
    // context.
    ctx.driver = driver;
    if (driver->initSlot(&ctx.slot) != 0) return;
    ready = prepare(&ctx);
  }
};

struct ThroughPcscd {
  SCARDCONTEXT pcsc = 0;
  SCARDHANDLE card = 0;
  TokenContext ctx;
  bool ready = false;
  ThroughPcscd() {
    std::memset(&ctx, 0, sizeof ctx);
    const char* reader = std::getenv("KOVRA_BENCH_READER");
    // Unset and empty both mean that no reader was chosen; ready stays false and the pcscd rows
    // are skipped.
    if (!reader || !*reader) return;
    DWORD protocol = 0;
    // The || connects to the card only once the context exists.
    if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc) != SCARD_S_SUCCESS ||
        win::SCardConnectA(pcsc, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS)
      return;
    // No initSlot call here: the slot receives the handles opened above directly.
    ctx.driver = &pcscSlotDriver;
    ctx.slot.hContext = pcsc;
    ctx.slot.hCard = card;
    ready = prepare(&ctx);
  }
};

InProcess* inProcess() {
  // Built on first use, so a filtered run does not touch the other card, and prepare runs once
  // even when the library calls a benchmark repeatedly. The object is never deleted and lives
  // until the process ends.
  static InProcess* p = new InProcess();
  return p;
}
ThroughPcscd* throughPcscd() {
  static ThroughPcscd* p = new ThroughPcscd();
  return p;
}

// Works for both card types because it needs just their ready and ctx members.
template <class T>
void run(benchmark::State& state, T* target, void (*body)(benchmark::State&, TokenContext*)) {
  if (!target->ready) {
    state.SkipWithError("the card is not available");
    return;
  }
  body(state, &target->ctx);
}

void BM_OpenChannelInProcess(benchmark::State& s) { run(s, inProcess(), openChannel); }
void BM_WrappedSignatureInProcess(benchmark::State& s) { run(s, inProcess(), wrappedSignature); }
void BM_OpenChannelPcscd(benchmark::State& s) { run(s, throughPcscd(), openChannel); }
void BM_WrappedSignaturePcscd(benchmark::State& s) { run(s, throughPcscd(), wrappedSignature); }

BENCHMARK(BM_OpenChannelInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrappedSignatureInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenChannelPcscd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrappedSignaturePcscd)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The cards are opened lazily inside the benchmarks, so attaching here comes before any library
  // call they make.
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
