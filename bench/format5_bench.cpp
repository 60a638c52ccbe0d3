// Host time of the object-record codec per kind (encode of a complete template, expansion, decoding of
// every item) and of the write plan of a guarded rewrite; and, on the in-process simulated token with trees
// from the tree builder (the `objects` tree filled to 50 and 200 objects), host time and APDUs (all,
// SELECT FILE, READ BINARY, UPDATE BINARY per operation) of the listing, a label read, creates of 100 and
// 400 bytes, 1-byte and guarded rewrites, a collection over 200 objects and a new id at 255 entries, cold
// (caches dropped before each operation) and warm.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "f5tree.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "inproc.h"
#include "login.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {
struct Record {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<Format5Value> values;
  std::vector<uint8_t> bytes;
};

Record makeRecord(int32_t kind, size_t variableLength) {
  Record r;
  for (const Format5LayoutItem* it = format5KindLayout(kind); it->size != 0; ++it) {
    if (it->type == FORMAT5_FLAG_WORD) continue;
    std::vector<uint8_t> v;
    if (it->size < 0) v.assign(variableLength - variableLength % 4, 0x41);
    else if (it->type == 0x110 || it->type == 0x111) v = {'2', '0', '2', '6', '0', '1', '3', '1'};
    else v = {1};
    r.storage.push_back(v);
  }
  size_t i = 0;
  for (const Format5LayoutItem* it = format5KindLayout(kind); it->size != 0; ++it) {
    if (it->type == FORMAT5_FLAG_WORD) continue;
    r.values.push_back({it->type, r.storage[i].data(), static_cast<int32_t>(r.storage[i].size())});
    ++i;
  }
  Format5Values view{r.values.data(), static_cast<int32_t>(r.values.size())};
  int32_t size = 0;
  format5RecordSize(kind, nullptr, 0, &view, &size);
  r.bytes.resize(static_cast<size_t>(size));
  format5EncodeRecord(kind, nullptr, 0, &view, r.bytes.data(), &size);
  return r;
}

void BM_Encode(benchmark::State& state) {
  const int32_t kind = static_cast<int32_t>(state.range(0));
  Record r = makeRecord(kind, 40);
  Format5Values view{r.values.data(), static_cast<int32_t>(r.values.size())};
  std::vector<uint8_t> out(r.bytes.size());
  for (auto _ : state) {
    int32_t n = 0;
    benchmark::DoNotOptimize(format5EncodeRecord(kind, nullptr, 0, &view, out.data(), &n));
  }
}

void BM_ExpandAndDecode(benchmark::State& state) {
  const int32_t kind = static_cast<int32_t>(state.range(0));
  Record r = makeRecord(kind, 40);
  const Format5LayoutItem* layout = format5KindLayout(kind);
  for (auto _ : state) {
    int32_t n = 0;
    benchmark::DoNotOptimize(format5ExpandedSize(layout, r.bytes.data(), static_cast<int32_t>(r.bytes.size()), &n));
    for (const Format5Value& v : r.values) {
      Format5Answer a{};
      benchmark::DoNotOptimize(format5DecodeAttr(kind, r.bytes.data(), n, v.type, &a));
    }
  }
}

void BM_GuardedRewritePlan(benchmark::State& state) {
  Record a = makeRecord(2, 300);
  Record b = makeRecord(2, 300);
  b.bytes[b.bytes.size() - 1] ^= 1;
  b.bytes[10] ^= 1;
  Format5Step steps[FORMAT5_PLAN_MAX];
  for (auto _ : state) {
    benchmark::DoNotOptimize(format5PlanRewrite(2, a.bytes.data(), static_cast<int32_t>(a.bytes.size()),
                                                b.bytes.data(), static_cast<int32_t>(b.bytes.size()), steps));
  }
}
// ---- on the card ----

struct Counts {
  uint64_t all, select, read, update;
} g_counts;
SlotDriver g_counting;
SlotDriver* g_inner = nullptr;
TokenContext g_context;
std::string g_open;  // the tree the card holds now

uint32_t countingApdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint32_t* responseLength) {
  ++g_counts.all;
  if (length >= 2) {
    if (command[1] == 0xA4) ++g_counts.select;
    if (command[1] == 0x18) ++g_counts.read;
    if (command[1] == 0x15) ++g_counts.update;
  }
  return g_inner->apdu(slot, command, length, response, responseLength);
}

void fail(const char* what) {
  std::fprintf(stderr, "format5_bench: %s failed\n", what);
  std::exit(1);
}

// The `objects` tree filled to `entries` directory entries, written once per size.
std::map<int, std::string> g_trees;  // removed at the end with their card copies

std::string treeOf(int entries) {
  std::map<int, std::string>& paths = g_trees;
  auto it = paths.find(entries);
  if (it != paths.end()) return it->second;
  std::unique_ptr<f5tree::Token> t = f5tree::buildState("objects");
  t->fill(entries);
  char path[96];
  std::snprintf(path, sizeof path, "/tmp/format5_bench-%d-%d.state", static_cast<int>(getpid()), entries);
  t->save(path);
  return paths[entries] = path;
}

// A fresh copy of the tree on the in-process card, refreshed, the user logged in with the builder's key.
void openTree(int entries) {
  const std::string source = treeOf(entries);
  const std::string copy = source + ".card";
  if (g_open == copy) return;
  if (!g_open.empty()) {
    cachetest::release(&g_context);
    g_context.driver->finalSlot(&g_context.slot);
    g_context.driver->final();
    ksim::inprocClose();
  }
  std::FILE* in = std::fopen(source.c_str(), "rb");
  std::FILE* out = std::fopen(copy.c_str(), "wb");
  if (!in || !out) fail("copying the tree");
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) std::fwrite(buffer, 1, n, out);
  std::fclose(in);
  std::fclose(out);
  std::string error;
  g_inner = ksim::inprocOpen({{"--state", copy}}, &error);
  if (!g_inner) fail(error.c_str());
  if (g_inner->init() != 0) fail("driver");
  g_counting = *g_inner;
  g_counting.apdu = &countingApdu;
  std::memset(static_cast<void*>(&g_context), 0, sizeof g_context);
  g_context.driver = &g_counting;
  if (g_counting.initSlot(&g_context.slot) != 0) fail("slot");
  if (cachetest::refresh(&g_context) != 0) fail("refresh");
  if (logintest::loginWithKey(&g_context, false, f5tree::Config{}.userKey) != 0) fail("login");
  g_open = copy;
}

void cold() {
  cardfs_invalidateCache(&g_context);
  g_context.currentPath.length = -1;
}

void report(benchmark::State& state, const Counts& before) {
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["apdus"] = benchmark::Counter(static_cast<double>(g_counts.all - before.all), avg);
  state.counters["select_file"] = benchmark::Counter(static_cast<double>(g_counts.select - before.select), avg);
  state.counters["read_binary"] = benchmark::Counter(static_cast<double>(g_counts.read - before.read), avg);
  state.counters["update_binary"] = benchmark::Counter(static_cast<double>(g_counts.update - before.update), avg);
}

// Runs `op` per iteration on a tree of `entries`, cold (range 1) or warm; `undo` runs untimed and
// uncounted after each operation.
template <typename Op, typename Undo>
void onCard(benchmark::State& state, int entries, Op op, Undo undo) {
  openTree(entries);
  const bool isCold = state.range(1) != 0;
  if (const uint32_t rc = op(); rc != 0) {  // warms the caches
    std::fprintf(stderr, "format5_bench: first operation: %08X\n", rc);
    std::exit(1);
  }
  undo();
  Counts counted{};
  for (auto _ : state) {
    if (isCold) {
      state.PauseTiming();
      cold();
      state.ResumeTiming();
    }
    const Counts before = g_counts;
    if (op() != 0) fail("operation");
    counted.all += g_counts.all - before.all;
    counted.select += g_counts.select - before.select;
    counted.read += g_counts.read - before.read;
    counted.update += g_counts.update - before.update;
    state.PauseTiming();
    undo();
    state.ResumeTiming();
  }
  const Counts zero{};
  const Counts saved = g_counts;
  g_counts = counted;
  report(state, zero);
  g_counts = saved;
}

void nothing() {}

void BM_FindObjects(benchmark::State& state) {
  onCard(state, static_cast<int>(state.range(0)), [] {
    AttrTemplate none;
    tmplInit(&none);
    ToolListNode list;
    listInit(&list);
    const uint32_t rc = format5FindObjects(&g_context, &none, &list);
    listFreeAll(&list);
    tmplFree(&none);
    return rc;
  }, nothing);
}

void BM_LabelRead(benchmark::State& state) {
  onCard(state, static_cast<int>(state.range(0)), [] {
    AttrNode n;
    attrInit(&n, CKA_LABEL);
    uint8_t buffer[64];
    n.value = buffer;
    n.length = sizeof buffer;
    return static_cast<uint32_t>(format5ReadAttr(&g_context, 0x0001, &n));
  }, nothing);
}

void BM_Create(benchmark::State& state) {
  const size_t value = static_cast<size_t>(state.range(0));
  onCard(state, 50, [value] {
    AttrTemplate t;
    tmplInit(&t);
    tmplAddUlong(&t, CKA_CLASS, 0, nullptr);
    AttrNode* n = nullptr;
    tmplAddBuffer(&t, CKA_LABEL, 5, &n);
    std::memcpy(n->value, "bench", 5);
    tmplAddBuffer(&t, CKA_APPLICATION, 0, &n);
    tmplAddBuffer(&t, CKA_VALUE, static_cast<int32_t>(value), &n);
    std::memset(n->value, 0x5A, value);
    tmplAddBuffer(&t, CKA_OBJECT_ID, 0, &n);
    const uint32_t rc = static_cast<uint32_t>(format5CreateRegularFile(&g_context, 0x0F00, &t));
    tmplFree(&t);
    return rc;
  }, [] {
      const int32_t rc = format5DelRegular(&g_context, 0x0F00);
    if (rc != 0) {
      std::fprintf(stderr, "format5_bench: delete: %08X\n", static_cast<uint32_t>(rc));
      std::exit(1);
    }
  });
}

// Rewrites of 0001 between two values: one byte apart, or 300 bytes apart (a guarded span).
void BM_Rewrite(benchmark::State& state) {
  const bool guarded = state.range(0) != 0;
  static bool flip = false;
  openTree(50);
  onCard(state, 50, [guarded] {
    flip = !flip;
    AttrTemplate t;
    tmplInit(&t);
    AttrNode* n = nullptr;
    tmplAddBuffer(&t, CKA_VALUE, 300, &n);
    std::memset(n->value, 0x41, 300);
    if (guarded) std::memset(n->value, flip ? 0x42 : 0x43, 300);
    else static_cast<uint8_t*>(n->value)[150] = flip ? 0x42 : 0x43;
    const uint32_t rc = static_cast<uint32_t>(format5WriteRegular(&g_context, 0x0001, &t));
    tmplFree(&t);
    return rc;
  }, nothing);
}

void BM_Collection(benchmark::State& state) {
  onCard(state, static_cast<int>(state.range(0)), [] {
    int32_t bytes = 0;
    return format5GarbageCollection(&g_context, 0, &bytes);
  }, nothing);
}

void BM_NewObjectId(benchmark::State& state) {
  onCard(state, 255, [] {
    uint16_t id = 0;
    return static_cast<uint32_t>(format5NewObjectId(&g_context, 0, &id));
  }, nothing);
}

}  // namespace

BENCHMARK(BM_FindObjects)->ArgsProduct({{50, 200}, {1, 0}})->ArgNames({"objects", "cold"});
BENCHMARK(BM_LabelRead)->ArgsProduct({{50, 200}, {1, 0}})->ArgNames({"objects", "cold"});
BENCHMARK(BM_Create)->ArgsProduct({{100, 400}, {1, 0}})->ArgNames({"bytes", "cold"});
BENCHMARK(BM_Rewrite)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"guarded", "cold"});
BENCHMARK(BM_Collection)->ArgsProduct({{200}, {1, 0}})->ArgNames({"objects", "cold"});
BENCHMARK(BM_NewObjectId)->ArgsProduct({{255}, {1, 0}})->ArgNames({"entries", "cold"});
BENCHMARK(BM_Encode)->DenseRange(0, 7);
BENCHMARK(BM_ExpandAndDecode)->DenseRange(0, 7);
BENCHMARK(BM_GuardedRewritePlan);

int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_open.empty()) {
    cachetest::release(&g_context);
    g_context.driver->finalSlot(&g_context.slot);
    g_context.driver->final();
    ksim::inprocClose();
  }
  for (const auto& [entries, path] : g_trees) {
    std::remove(path.c_str());
    std::remove((path + ".card").c_str());
    std::remove((path + ".card.lock").c_str());
  }
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
