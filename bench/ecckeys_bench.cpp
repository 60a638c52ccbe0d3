// EC keys of the on-card format on the in-process simulated token: host time and APDUs by
// header (counting slot driver) per operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apdu_count.h"
#include "applet/kvj.h"
#include "crypto/der.h"
#include "crypto/ecc.h"
#include "format5/format5.h"
#include "inproc.h"
#include "main_applet.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {

// Four benchmark bodies share one simulated token, held in g_token. The first body to run builds
// it through openToken: driver, file tree, two PINs and a user login, after which the session
// stays open. Each body then copies benchcount::g_counts, loops over its operation and hands the
// copy to report, so only what was counted after the copy enters its figures. Work a loop needs
// but must not measure goes through benchcount::untimed. Bodies delete the keys they generate,
// because the next one finds the card as they left it.
TokenContext g_token;
SlotDriver* g_inner = nullptr;

// Ends the process with status 1, also from inside a measuring loop, so a failed operation never
// ends up in the results.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ecckeys_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Neither array has a terminating zero, so sizeof gives the exact lengths passed on: 4 and 12.
const uint8_t kPin[] = {'1', '2', '3', '4'};
const uint8_t kPass[] = {'a', 'd', 'm', 'i', 'n', ' ', 'p', 'h', 'r', 'a', 's', 'e'};

void openToken() {
  // Google Benchmark may call a body several times while it settles the iteration count, so the
  // setup must run once per process.
  static bool opened = false;
  if (opened) return;
  opened = true;
  std::string error;
  g_inner = ksim::inprocOpen({{}}, &error);
  check(g_inner != nullptr, "simulator");
  check(g_inner->init() == 0, "driver");
  // Commands sent through the context are counted from here on. The setup's own commands stay out
  // of the results because each body takes its snapshot after openToken.
  g_token.driver = benchcount::wrap<0>(g_inner);
  check(g_token.driver->initSlot(&g_token.slot) == 0, "slot");
  g_token.appletOps = &kvjAppletOps;
  // Twelve digits and four spaces fill the 16 bytes, and the literal's terminating zero is not
  // copied. The caches below are initialised with this serial, so it must be set first.
  std::memcpy(g_token.serialNumber, "123401020304    ", 16);
  uint8_t marker[16] = {};
  kvCacheInit(&g_token.pubCache, 0, g_token.serialNumber);
  kvCacheInit(&g_token.prvCache, 0, g_token.serialNumber);
  kvCacheBeginTransaction(&g_token.pubCache, marker);
  kvCacheBeginTransaction(&g_token.prvCache, marker);
  check(kvjInit(&g_token) == 0 && kvjLock(&g_token) == 0, "init");
  const uint8_t open[8] = {};
  // A new file goes into the selected directory, so each parent is selected before its children
  // are created: the MF for 6666, 6666 for 5000, and 5000 for the four files after it.
  check(kvj_SELECT_FILE(&g_token, nullptr, 0, nullptr) == 0, "select MF");
  check(kvj_CREATE_FILE(&g_token, 1, 0x6666, 0, open, nullptr, nullptr, 0) == 0, "6666");
  const uint16_t root[1] = {0x6666};
  check(kvj_SELECT_FILE(&g_token, root, 1, nullptr) == 0, "select 6666");
  check(kvj_CREATE_FILE(&g_token, 1, 0x5000, 0, open, nullptr, nullptr, 0) == 0, "5000");
  const uint16_t token[2] = {0x6666, 0x5000};
  check(kvj_SELECT_FILE(&g_token, token, 2, nullptr) == 0, "select 5000");
  const uint8_t info[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  check(kvj_CREATE_FILE(&g_token, 2, 0x000A, 8, open, nullptr, info, 8) == 0, "000A");
  const uint8_t zeros[2] = {};
  check(kvj_CREATE_FILE(&g_token, 2, 0x0005, 2, open, nullptr, zeros, 2) == 0, "0005");
  check(kvj_CREATE_FILE(&g_token, 2, 0x0006, 1, open, nullptr, zeros, 1) == 0, "0006");
  check(kvj_CREATE_FILE(&g_token, 1, 0x0220, 0, open, nullptr, nullptr, 0) == 0, "0220");
  // The commands above were sent directly to the applet layer. A length of -1 drops the recorded
  // selection, so the format5 calls do not rely on a stale path.
  g_token.currentPath.length = -1;
  check(format5CreatePinObjects(&g_token, 0, 0, 0, 1, 5, kPass, sizeof kPass, 999) == 0, "admin PIN");
  check(format5CreatePinObjects(&g_token, 0, 0, 0, 0, 5, kPin, sizeof kPin, 999) == 0, "user PIN");
  check(format5LoginUser(&g_token, kPin, sizeof kPin) == 0, "login");
}

void report(benchmark::State& state, const benchcount::Counts& before) { benchcount::reportHeaders(state, before); }

// ---- EC keys ----

const char* curveOf(int64_t arg) { return arg == 384 ? kCurveP384 : kCurveP256; }

// The record's attributes of an EC key, CKA_EC_PARAMS of `curve`.
struct EcTemplate {
  AttrTemplate t;
  // Kept beside the template because the CKA_EC_PARAMS node may point into it; the bytes must live
  // as long as the node.
  uint8_t oid[80];
  explicit EcTemplate(const char* curve) {
    tmplInit(&t);
    const size_t n = derOidFromText(curve, oid);
    tmplAddUlong(&t, CKA_CLASS, CKO_PRIVATE_KEY, nullptr);
    tmplAddUlong(&t, CKA_KEY_TYPE, CKK_EC, nullptr);
    tmplAddUlong(&t, CKA_PRIVATE, 1, nullptr);
    tmplAddUlong(&t, CKA_SIGN, 1, nullptr);
    tmplAddUlong(&t, CKA_DERIVE, 1, nullptr);
    // These attributes are present but empty: null value, length 0.
    for (uint32_t type : {CKA_START_DATE, CKA_END_DATE, CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_ALLOWED_MECHANISMS,
                          CKA_UNWRAP_TEMPLATE, KVCKA_CAPI_KEY_CONTAINER})
      tmplAddBytesRef(&t, type, nullptr, 0, nullptr);
    tmplAddUlong(&t, KVCKA_ALWAYS_LOGIN_USER, 0, nullptr);
    tmplAddBytesRef(&t, CKA_EC_PARAMS, oid, static_cast<int32_t>(n), nullptr);
  }
  ~EcTemplate() {
    // Values the nodes do not own, such as oid, are detached first, so tmplFree is left no pointer
    // to them. The nodes stay linked, so the walk can go on.
    for (AttrNode* n = tmplFirst(&t); n != nullptr; n = tmplNext(&t, n))
      if (!n->ownsValue) n->value = nullptr;
    tmplFree(&t);
  }
};

uint32_t generateEc(const char* curve) {
  EcTemplate t(curve);
  uint32_t handle = 0;
  check(format5GenEccKeyPair(&g_token, curve, &t.t, &handle) == 0, "EC generation");
  return handle;
}

// The curve files cannot be deleted through the applet (their delete condition is never): the bench
// takes them out of the simulated card and forgets the cached answers.
void removeCurveFiles() {
  // The card's current DF must not be the one taken out.
  (void)cardfs_select(&g_token, nullptr);
  check(cardfs_select(&g_token, format5Path(F5P_TOKEN_DF)) == 0, "select 5000");
  // Works on the card model directly, without an APDU. If the model or the directory is not found,
  // the card is left unchanged.
  ksim::inprocWithCard(0, [](ksim::Card& card) {
    kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
    kovrasim::SimFile* token = model != nullptr ? model->findFile({0x6666, 0x5000}) : nullptr;
    if (token == nullptr) return;
    auto& children = token->children;
    for (auto it = children.begin(); it != children.end(); ++it) {
      if ((*it)->id == 0x0ECC) {
        // Erasing invalidates the iterator, so the loop must stop here. With no 0ECC present,
        // nothing is erased.
        children.erase(it);
        break;
      }
    }
  });
  // Without this, cached answers could still report the removed files as present, and the next
  // generation would not be a first one.
  cardfs_invalidateCache(&g_token);
}

// Generation: the first key of a token (with the curve files) and the next one; each key deleted again.
void BM_EcGenerate(benchmark::State& state) {
  openToken();
  const char* curve = curveOf(state.range(0));
  const bool first = state.range(1) != 0;
  const benchcount::Counts before = benchcount::g_counts;
  for (auto _ : state) {
    if (first) benchcount::untimed(state, removeCurveFiles);
    const uint32_t handle = generateEc(curve);
    // Deleting each key keeps the token from filling up over the iterations; the curve files
    // remain.
    benchcount::untimed(state, [&] { check(format5DelEccPrvKey(&g_token, static_cast<uint16_t>(handle)) == 0, "EC delete"); });
  }
  report(state, before);
}
// Second argument 1 measures a first key, 0 a following one. The first-key row of each curve runs
// before the other and leaves the curve files that one expects.
BENCHMARK(BM_EcGenerate)->Args({256, 1})->Args({256, 0})->Args({384, 1})->Args({384, 0})->Unit(benchmark::kMillisecond);

void BM_EcDelete(benchmark::State& state) {
  openToken();
  const char* curve = curveOf(state.range(0));
  const benchcount::Counts before = benchcount::g_counts;
  for (auto _ : state) {
    uint32_t handle = 0;
    // Each deletion needs a fresh key, generated outside the measurement.
    benchcount::untimed(state, [&] { handle = generateEc(curve); });
    check(format5DelEccPrvKey(&g_token, static_cast<uint16_t>(handle)) == 0, "EC delete");
  }
  report(state, before);
}
BENCHMARK(BM_EcDelete)->Arg(256)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_Ecdsa(benchmark::State& state) {
  openToken();
  const char* curve = curveOf(state.range(0));
  const uint32_t handle = generateEc(curve);
  // Sized for the larger curve: P-384 uses 384 / 8 = 48 bytes, P-256 the first 32.
  uint8_t hash[48] = {1, 2, 3};
  uint8_t signature[132];
  const benchcount::Counts before = benchcount::g_counts;
  for (auto _ : state) {
    // Passed by pointer, so it is set back to the full capacity on each pass.
    int32_t length = sizeof signature;
    check(format5ExecECDSA(&g_token, handle, hash, eccCurveBits(curve) / 8, signature, &length) == 0, "ECDSA");
  }
  // Read before the key is deleted, so the deletion's commands are not counted.
  report(state, before);
  (void)format5DelEccPrvKey(&g_token, static_cast<uint16_t>(handle));
}
BENCHMARK(BM_Ecdsa)->Arg(256)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_Ecdh(benchmark::State& state) {
  openToken();
  const char* curve = curveOf(state.range(0));
  const uint32_t handle = generateEc(curve);
  // The peer: the curve's generator, a point of the curve.
  const EccCurveInfo* info = eccCurveFind(curve);
  // Bytes per coordinate: 32 for P-256, 48 for P-384. The peer is X followed by Y without a prefix
  // byte, so 2 * L is 64 or 96 and fits the buffer.
  const int32_t L = eccCurveSize(info);
  uint8_t peer[132];
  std::memcpy(peer, info->gx, static_cast<size_t>(L));
  std::memcpy(peer + L, info->gy, static_cast<size_t>(L));
  // The call takes no capacity, so the buffer must hold the longest result by itself; a P-384
  // coordinate takes 48 bytes.
  uint8_t secret[66];
  const benchcount::Counts before = benchcount::g_counts;
  for (auto _ : state) {
    check(format5ExecECDH(&g_token, handle, curve, peer, 2 * L, secret) == 0, "ECDH");
  }
  report(state, before);
  (void)format5DelEccPrvKey(&g_token, static_cast<uint16_t>(handle));
}
BENCHMARK(BM_Ecdh)->Arg(256)->Arg(384)->Unit(benchmark::kMillisecond);

}  // namespace

// The token is not opened here but by the first body that runs, so a filter that matches no
// benchmark touches no card.
int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
