// Host time of the object-record codec per kind (encode of a complete template, expansion, decoding of
// every item) and of the write plan of a guarded rewrite. No card is involved.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "format5/record_codec.h"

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
}  // namespace

BENCHMARK(BM_Encode)->DenseRange(0, 7);
BENCHMARK(BM_ExpandAndDecode)->DenseRange(0, 7);
BENCHMARK(BM_GuardedRewritePlan);
BENCHMARK_MAIN();
