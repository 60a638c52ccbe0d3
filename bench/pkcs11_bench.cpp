// Object layer: class-schema checks, dictionary lookups (a linear scan of 233 rows), object handles with
// many live ones (the registry hashes such keys into clusters), and key-size limits under a policy of 64
// rules.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "pkcs11/attr.h"
#include "pkcs11/handle.h"
#include "pkcs11/policy.h"
#include "pkcs11/schema.h"
#include "pkcs11/token.h"
#include "tool/tool.h"

namespace {

// Each round builds a new template, so none sees what an earlier check left in it; set-up and
// release are part of the time.
void BM_CheckTokenInformation(benchmark::State& state) {
  for (auto _ : state) {
    AttrTemplate t;
    tmplInit(&t);
    benchmark::DoNotOptimize(tmplCheckForClass(&t, CKO_HW_FEATURE, KVCKH_TOKEN_INFO, SA_C));
    tmplFree(&t);
  }
}
BENCHMARK(BM_CheckTokenInformation);

void BM_CheckRsaPrivateKey(benchmark::State& state) {
  static const uint8_t value[256] = {1};
  const uint32_t given[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                            CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  for (auto _ : state) {
    AttrTemplate t;
    tmplInit(&t);
    AttrNode* a;
    // All eight attributes share the same 128 bytes, so the values do not form a real key; adding
    // them is timed with the check.
    for (uint32_t type : given) tmplAddBytesRef(&t, type, value, 128, &a);
    benchmark::DoNotOptimize(tmplCheckForClass(&t, CKO_PRIVATE_KEY, CKK_RSA, SA_C));
    tmplFree(&t);
  }
}
BENCHMARK(BM_CheckRsaPrivateKey);

void BM_AttrInfoFindAll(benchmark::State& state) {
  int32_t count = 0;
  const AttrInfo* rows = attrInfoTable(&count);
  for (auto _ : state)
    for (int32_t i = 0; i < count; ++i) benchmark::DoNotOptimize(attrInfoFind(rows[i].type));
  // Counts lookups rather than sweeps. Finding each of 233 rows once by linear scan averages about
  // (233 + 1) / 2 = 117 comparisons.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AttrInfoFindAll);

void BM_HandleAllocateFree(benchmark::State& state) {
  pkcsHandleTableInit();
  std::vector<uint32_t> live;
  // These handles stay allocated during the timing. Each round frees the one it adds, so the table
  // holds range(0) of them at the start of every round.
  for (int64_t i = 0; i < state.range(0); ++i) live.push_back(pkcsHandleAllocate());
  for (auto _ : state) {
    uint32_t h = pkcsHandleAllocate();
    benchmark::DoNotOptimize(pkcsHandleLookup(h));
    pkcsHandleFree(h);
  }
  // Releases them so that the run with 100000 does not add to the 10000.
  for (uint32_t h : live) pkcsHandleFree(h);
}
BENCHMARK(BM_HandleAllocateFree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Replaces a card query, so only the policy work is measured. RSA gets the sizes 1024 and 2048;
// for other key types info is left as it was.
uint32_t fakeKeyInfo(TokenContext*, uint32_t, KeyInfo* info) {
  if (info->keyType == CKK_RSA) {
    info->minimum = 1024;
    info->step = 1024;
    info->maximum = 2048;
  }
  return 0;
}

void BM_KeySizeLimits64Rules(benchmark::State& state) {
  std::string text;
  // 63 ECC rules and one RSA rule make 64, with the only rule naming RSA at the end. Its 1500 lies
  // between the two sizes fakeKeyInfo offers, so it tells them apart.
  for (int i = 0; i < 63; ++i) text += "SIGN-SHA2-ECC, ";
  text += "RSA<1500";
  policyParse(text.c_str());
  static TokenOps ops{};
  ops.kind = 1;
  ops.getKeyInfo = fakeKeyInfo;
  PkcsToken* token = tokenCreate(nullptr, -1);
  token->ops = &ops;
  KeyInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(tokenGetKeySizeLimits(token, CKK_RSA, &info));
  // The table has only kind and getKeyInfo filled in, so it is detached before tokenDestroy could
  // call through an empty entry.
  token->ops = nullptr;
  tokenDestroy(token);
  // The policy outlives this function, so the 64 rules are replaced before anything else runs.
  policyParse("");
}
BENCHMARK(BM_KeySizeLimits64Rules);

}  // namespace

int main(int argc, char** argv) {
  kovratest::TempFolder folder("kovra-bench");
  std::string machine = folder.file("machine.reg");
  std::string user = folder.file("user.reg");
  std::string temp = folder.file("temp");
  // The hive below names this folder as TempDir, so it is created first.
  mkdir(temp.c_str(), 0700);
  kovratest::writeHiveBody(machine, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n"
                                    "\"TempDir\"=\"" + temp + "\"\r\n");
  kovratest::writeHiveBody(user, "");
  // Both variables must be set before DllMain attaches, so that start-up already finds these
  // hives. The folder object lives until main returns, after the detach.
  setenv("KOVRA_MACHINE_HIVE", machine.c_str(), 1);
  setenv("KOVRA_USER_HIVE", user.c_str(), 1);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
