// Certificate and RSA key objects of the on-card format on the in-process simulated token (plain token):
// host time and APDUs per operation, split by header (CREATE FILE, DELETE FILE, READ/UPDATE BINARY, and the
// key-object commands: CREATE, ADMIN, SET DATA, DELETE OBJECT, GENERATE, key operations). Rows: certificate create (200 and 2000 bytes) and delete, CKA_VALUE cold and warm, RSA
// import 2048 and generation 1024/2048, raw RSA 2048, key delete, a collection over 20 objects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apdu_count.h"
#include "certkeys_table.h"
#include "format5/format5.h"
#include "inproc.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace {

// One context serves the whole run, so a benchmark has to delete the objects it makes; leftovers
// would change what later rows measure, above all the collection over 20 objects.
TokenContext g_token;
TokenContext* const c = &g_token;
// Kept apart from g_token.driver, which holds the counting wrapper. It stays null until setUp
// runs, and main reads it to decide whether there is anything to tear down.
SlotDriver* g_inner = nullptr;

// Unlike assert, the condition is evaluated in release builds too, which matters because callers
// put the card operation itself inside it. A failure exits at once and skips the teardown in main.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "certkeys_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The benchmark library may call one benchmark function several times while it looks for an
// iteration count, so the static flag makes later calls return at once. Setting the flag before
// the work is enough, since a failing step ends the process.
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string error;
  g_inner = ksim::inprocOpen({{}}, &error);
  check(g_inner != nullptr && g_inner->init() == 0, "simulator");
  // Has to come before the driver and slot are filled in, as it clears the whole context.
  std::memset(&g_token, 0, sizeof g_token);
  // The inner driver is initialised directly; initSlot and the later token calls go through the
  // wrapper.
  g_token.driver = benchcount::wrap<0>(g_inner);
  check(g_token.driver->initSlot(&g_token.slot) == 0, "slot");
  check(cachetest::refresh(c) == 0, "refresh");
  certkeys::buildToken(c, false);
}

// Generated on the first call and reused after that, so certificates and imported keys share one
// modulus.
const ossl::RsaKey& key2048() {
  static const ossl::RsaKey key = ossl::rsaGenerate(2048);
  return key;
}

// Size is a lower bound, not an exact length: the certificate is rebuilt with one more key-usage
// OID until it is long enough. That OID takes 10 bytes in DER (tag, length and 8 content bytes),
// which sets how finely the size can be steered.
certkeys::Bytes certificate(size_t size) {
  ossl::CertSpec spec;
  spec.n = key2048().n;
  spec.subjectCn = std::string(size > 700 ? 64 : 8, 'b');
  spec.eku = ossl::CertSpec::Eku::List;
  while (ossl::makeCert(spec).size() < size) spec.ekus.push_back("1.3.6.1.5.5.7.3.2");
  return ossl::makeCert(spec);
}

uint32_t createCert(const certkeys::Bytes& value) {
  certkeys::Template t;
  certkeys::certTemplate(t, value, true);
  uint32_t h = 0;
  check(format5CreateObject(c, &t.t, &h) == 0, "certificate create");
  return h;
}

// The caller owns the returned handle and must destroy the key.
uint32_t importKey() {
  certkeys::Template t;
  certkeys::rsaKeyTemplate(t, true);
  certkeys::rsaComponents(t, key2048(), key2048().p);
  uint32_t h = 0;
  check(format5CreateObject(c, &t.t, &h) == 0, "import");
  return h;
}

using benchcount::untimed;

// Returns a copy, so traffic after this point does not alter the starting values. Call it after
// any preparation on the card, or those commands would land in the row.
benchcount::Counts start() { return benchcount::g_counts; }

// Commands per operation: all, CREATE FILE, DELETE FILE, READ/UPDATE BINARY and the key-object commands.
void report(benchmark::State& state, const benchcount::Counts& started) {
  benchcount::report(state, started,
                     {{"apdus", {}},
                      {"create", {0x16}},
                      {"delete", {0xE4}},
                      {"read", {0x18}},
                      {"update", {0x15}},
                      {"key", {0x06, 0x0B, 0x0C, 0x0F, 0x12, 0x19}}});
}

void CertificateCreate(benchmark::State& state) {
  setUp();
  // Built before the counters are read and the loop starts, so the host work of making the
  // certificate stays out of the row.
  const certkeys::Bytes value = certificate(static_cast<size_t>(state.range(0)));
  const benchcount::Counts before = start();
  for (auto _ : state) {
    const uint32_t h = createCert(value);
    // Deleting here gives the next iteration the same card contents to start from.
    untimed(state, [&] { check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete"); });
  }
  report(state, before);
}
BENCHMARK(CertificateCreate)->Arg(200)->Arg(2000);

void CertificateDelete(benchmark::State& state) {
  setUp();
  const certkeys::Bytes value = certificate(2000);
  const benchcount::Counts before = start();
  for (auto _ : state) {
    uint32_t h = 0;
    // The lambda writes h by reference, so the measured delete below gets the new handle.
    untimed(state, [&] { h = createCert(value); });
    check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete");
  }
  report(state, before);
}
BENCHMARK(CertificateDelete);

void CertificateValue(benchmark::State& state) {
  setUp();
  const bool cold = state.range(0) != 0;
  const uint32_t h = createCert(certificate(2000));
  const benchcount::Counts before = start();
  for (auto _ : state) {
    // Dropping the cache happens inside the timed loop, so its host cost belongs to the cold row.
    // The warm row leaves the cache as earlier iterations filled it.
    if (cold) cardfs_invalidateCache(c);
    benchmark::DoNotOptimize(certkeys::readAttr(c, h, CKA_VALUE));
  }
  report(state, before);
  // Comes after report, so the commands of this delete are not counted.
  check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete");
}
BENCHMARK(CertificateValue)->ArgName("cold")->Arg(1)->Arg(0);

void RsaImport2048(benchmark::State& state) {
  setUp();
  const benchcount::Counts before = start();
  for (auto _ : state) {
    const uint32_t h = importKey();
    untimed(state, [&] { check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete"); });
  }
  report(state, before);
}
// A fixed count stops the library from raising the iterations until its minimum time is reached.
BENCHMARK(RsaImport2048)->Iterations(5);

void RsaGenerate(benchmark::State& state) {
  setUp();
  const int bits = static_cast<int>(state.range(0));
  const benchcount::Counts before = start();
  for (auto _ : state) {
    certkeys::Template t;
    certkeys::rsaKeyTemplate(t, true);
    // Both entries go in empty because no key exists yet; the exponent is passed separately as
    // 65537.
    t.empty(CKA_MODULUS).empty(CKA_PUBLIC_EXPONENT);
    uint32_t h = 0;
    check(kvjTokenOps.genRsaKeyPair(c, bits, &t.t, 65537, &h) == 0, "generation");
    untimed(state, [&] { check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete"); });
  }
  report(state, before);
}
BENCHMARK(RsaGenerate)->Arg(1024)->Arg(2048)->Iterations(3);

void RsaRaw2048(benchmark::State& state) {
  setUp();
  const uint32_t h = importKey();
  certkeys::Bytes in = ossl::random(256), out(256);
  // A zero top byte keeps the input below 2^2040, while a 2048-bit modulus is at least 2^2047, so
  // the raw operation gets a number in range.
  in[0] = 0;
  const benchcount::Counts before = start();
  for (auto _ : state) {
    // Passed by address, so it is set to the full 256 bytes again before each call.
    int32_t length = 256;
    check(format5ExecRsaRaw(c, h, in.data(), 256, out.data(), &length) == 0, "raw");
  }
  report(state, before);
  check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete");
}
BENCHMARK(RsaRaw2048);

void RsaKeyDelete(benchmark::State& state) {
  setUp();
  const benchcount::Counts before = start();
  for (auto _ : state) {
    uint32_t h = 0;
    untimed(state, [&] { h = importKey(); });
    check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete");
  }
  report(state, before);
}
BENCHMARK(RsaKeyDelete)->Iterations(5);

void Collection20(benchmark::State& state) {
  setUp();
  std::vector<uint32_t> handles;
  const certkeys::Bytes value = certificate(400);
  // 18 certificates and the two keys below make the 20 objects.
  for (int i = 0; i < 18; ++i) handles.push_back(createCert(value));
  handles.push_back(importKey());
  handles.push_back(importKey());
  const benchcount::Counts before = start();
  for (auto _ : state) {
    cardfs_invalidateCache(c);
    int32_t bytes = 0;
    // All 20 objects are still live, so the pass must report zero bytes; this also means that
    // iterations do not change the card for one another.
    check(kvjTokenOps.garbageCollection(c, 0, &bytes) == 0 && bytes == 0, "collection");
  }
  report(state, before);
  for (uint32_t h : handles) check(format5DestroyObject(c, h, nullptr, 0) == 0, "delete");
}
BENCHMARK(Collection20);

}  // namespace

int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stays null when no benchmark ran, for example when a filter matched nothing. Otherwise the
  // order is the reverse of setUp: session state first, then the slot, the inner driver and the
  // simulator.
  if (g_inner != nullptr) {
    kvjLogout(c);
    cachetest::release(c);
    g_token.driver->finalSlot(&g_token.slot);
    g_inner->final();
    ksim::inprocClose();
  }
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
