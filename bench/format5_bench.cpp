// Host time of the object-record codec per kind (encode of a complete template, expansion, decoding of
// every item) and of the write plan of a guarded rewrite; and, on the in-process simulated token with trees
// from the tree builder (the `objects` tree filled to 50 and 200 objects), host time and APDUs (all,
// SELECT FILE, READ BINARY, UPDATE BINARY per operation) of the listing, a label read, creates of 100 and
// 400 bytes, 1-byte and guarded rewrites, a collection over 200 objects and a new id at 255 entries, cold
// (caches dropped before each operation) and warm, with the object layer's search of the key containers
// and by CKA_ID; and the host time of a 16-character PIN's quality check. In process always; the card rows
// through pcscd and kovra-vcard too (rows ".../pcscd", the card restarted from a copy of each tree) when
// run as
//   scripts/with-pcscd --card kovra0= -- <build>/bench/format5_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/e2e/shared/card_restart.h"
#include "apdu_count.h"
#include "applet/pcsc.h"
#include "f5tree.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "inproc.h"
#include "login.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"
#include "refresh.h"
#include "token/cardfs.h"
#include "token/token_ops.h"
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

// A front end: the in-process simulated token, or kovra-vcard behind a private pcscd (restarted by this
// program from a fresh copy of each tree).
struct FrontEnd {
  FrontEnd(const char* name, bool throughPcscd) : suffix(name), pcscd(throughPcscd) {}
  const char* suffix;
  bool pcscd;
  PkcsToken* token = nullptr;  // its context is the rows' token context
  SlotDriver* inner = nullptr;
  std::string open;  // the copy of the tree the card holds now
  pid_t card = 0;    // the kovra-vcard this program started
  std::unique_ptr<Token> connection;
};
FrontEnd g_ends[2] = {{"", false}, {"/pcscd", true}};
FrontEnd* g_end = &g_ends[0];

TokenContext* ctx() { return &g_end->token->context; }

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

// The object layer's proxies of the token, dropped.
void dropProxies(PkcsToken* token) {
  while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
}

void closeCard(FrontEnd& end) {
  if (end.open.empty()) return;
  PkcsToken* token = end.token;
  dropProxies(token);
  cachetest::release(&token->context);
  if (end.pcscd) {
    end.connection.reset();
  } else {
    token->context.driver->finalSlot(&token->context.slot);
    end.inner->final();
    ksim::inprocClose();
  }
  end.open.clear();
}

// A fresh copy of the tree on the front end's card, refreshed, the user logged in with the builder's key.
void openTree(int entries) {
  FrontEnd& end = *g_end;
  const std::string source = treeOf(entries);
  const std::string copy = source + (end.pcscd ? ".pcscd" : ".card");
  if (end.open == copy) return;
  closeCard(end);
  std::FILE* in = std::fopen(source.c_str(), "rb");
  std::FILE* out = std::fopen(copy.c_str(), "wb");
  if (!in || !out) fail("copying the tree");
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) std::fwrite(buffer, 1, n, out);
  std::fclose(in);
  std::fclose(out);
  if (!end.token) end.token = tokenCreate(nullptr, -1);
  if (!end.token) fail("token");
  end.token->ops = &kvjTokenOps;
  TokenContext* context = &end.token->context;
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->currentPath.length = -1;
  if (end.pcscd) {
    end.card = restartCard(end.card ? end.card : runningCard(), {"--state", copy});
    if (end.card <= 0) fail("starting kovra-vcard");
    end.connection = std::make_unique<Token>();
    if (!end.connection->connected()) fail("connecting to the card");
    end.inner = &pcscSlotDriver;
    context->driver = benchcount::wrap<1>(end.inner);
    context->slot = end.connection->context()->slot;
  } else {
    std::string error;
    end.inner = ksim::inprocOpen({{"--state", copy}}, &error);
    if (!end.inner) fail(error.c_str());
    if (end.inner->init() != 0) fail("driver");
    context->driver = benchcount::wrap<0>(end.inner);
    if (context->driver->initSlot(&context->slot) != 0) fail("slot");
  }
  if (cachetest::refresh(context) != 0) fail("refresh");
  if (logintest::loginWithKey(context, false, f5tree::Config{}.userKey) != 0) fail("login");
  end.open = copy;
}

// Caches dropped: the card file system's, the current selection and the object layer's proxies.
void cold() {
  dropProxies(g_end->token);
  cardfs_invalidateCache(ctx());
  ctx()->currentPath.length = -1;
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
  const benchcount::Counts before = benchcount::g_counts;
  for (auto _ : state) {
    if (isCold) benchcount::untimed(state, cold);
    if (op() != 0) fail("operation");
    benchcount::untimed(state, undo);
  }
  benchcount::report(state, before,
                     {{"apdus", {}}, {"select_file", {0xA4}}, {"read_binary", {0x18}}, {"update_binary", {0x15}}});
}

void nothing() {}

void BM_FindObjects(benchmark::State& state) {
  onCard(state, static_cast<int>(state.range(0)), [] {
    AttrTemplate none;
    tmplInit(&none);
    ToolListNode list;
    listInit(&list);
    const uint32_t rc = format5FindObjects(ctx(), &none, &list);
    listFreeAll(&list);
    tmplFree(&none);
    return rc;
  }, nothing);
}

// The object layer's search: the key containers (class 0x80005001), or CKA_ID 01 (a certificate and both
// RSA halves of the tree).
void BM_ObFind(benchmark::State& state, bool byId) {
  onCard(state, static_cast<int>(state.range(0)), [byId] {
    AttrTemplate search;
    tmplInit(&search);
    if (byId) {
      AttrNode* n = nullptr;
      tmplAddBuffer(&search, CKA_ID, 1, &n);
      static_cast<uint8_t*>(n->value)[0] = 0x01;
    } else {
      tmplAddUlong(&search, CKA_CLASS, 0x80005001U, nullptr);
    }
    ToolListNode found;
    listInit(&found);
    const int32_t rc = obFind(g_end->token, &search, &found);
    const bool none = found.next == &found;
    listFreeAll(&found);
    tmplFree(&search);
    return rc != 0 ? static_cast<uint32_t>(rc) : none ? 1u : 0u;
  }, nothing);
}

void BM_LabelRead(benchmark::State& state) {
  onCard(state, static_cast<int>(state.range(0)), [] {
    AttrNode n;
    attrInit(&n, CKA_LABEL);
    uint8_t buffer[64];
    n.value = buffer;
    n.length = sizeof buffer;
    return static_cast<uint32_t>(format5ReadAttr(ctx(), 0x0001, &n));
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
    const uint32_t rc = static_cast<uint32_t>(format5CreateRegularFile(ctx(), 0x0F00, &t));
    tmplFree(&t);
    return rc;
  }, [] {
    const int32_t rc = format5DelRegular(ctx(), 0x0F00);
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
  onCard(state, 50, [guarded] {
    flip = !flip;
    AttrTemplate t;
    tmplInit(&t);
    AttrNode* n = nullptr;
    tmplAddBuffer(&t, CKA_VALUE, 300, &n);
    std::memset(n->value, 0x41, 300);
    if (guarded) std::memset(n->value, flip ? 0x42 : 0x43, 300);
    else static_cast<uint8_t*>(n->value)[150] = flip ? 0x42 : 0x43;
    const uint32_t rc = static_cast<uint32_t>(format5WriteRegular(ctx(), 0x0001, &t));
    tmplFree(&t);
    return rc;
  }, nothing);
}

void BM_Collection(benchmark::State& state) {
  onCard(state, static_cast<int>(state.range(0)), [] {
    int32_t bytes = 0;
    return format5GarbageCollection(ctx(), 0, &bytes);
  }, nothing);
}

void BM_NewObjectId(benchmark::State& state) {
  onCard(state, 255, [] {
    uint16_t id = 0;
    return static_cast<uint32_t>(format5NewObjectId(ctx(), 0, &id));
  }, nothing);
}

// Host time only: a 16-character PIN against every quality rule, the policy answers warm.
void BM_PinCheckQuality(benchmark::State& state) {
  openTree(50);
  const uint8_t pin[16] = {'K', 'o', 'v', 'r', 'a', '-', '2', '0', '2', '6', 'p', 'i', 'n', '!', 'x', 'Y'};
  const uint32_t every = KVCKF_PIN_MIN_LEN | KVCKF_PIN_MAX_LEN | KVCKF_PIN_MIX_CHARS | KVCKF_PIN_EXPIRED |
                         KVCKF_PIN_MIN_AGE | KVCKF_PIN_MUST_CHANGE;
  pinCheckQuality(g_end->token, pin, sizeof pin, every);
  for (auto _ : state) benchmark::DoNotOptimize(pinCheckQuality(g_end->token, pin, sizeof pin, every));
}

// The card rows of a front end, named "<row>[/pcscd]/<arguments>", grouped by tree so that each tree is
// copied to the card once.
void registerCardRows(FrontEnd* end) {
  using Body = void (*)(benchmark::State&);
  auto add = [end](const char* name, Body body, const char* what, std::initializer_list<int64_t> values) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark((std::string(name) + end->suffix).c_str(), [end, body](benchmark::State& s) {
          g_end = end;
          body(s);
        });
    for (int64_t v : values) b->Args({v, 1})->Args({v, 0});
    b->ArgNames({what, "cold"});
  };
  const Body containers = [](benchmark::State& s) { BM_ObFind(s, false); };
  const Body byId = [](benchmark::State& s) { BM_ObFind(s, true); };
  for (int64_t entries : {50, 200}) {
    add("BM_FindObjects", BM_FindObjects, "objects", {entries});
    add("BM_ObFindContainers", containers, "objects", {entries});
    add("BM_ObFindById", byId, "objects", {entries});
    add("BM_LabelRead", BM_LabelRead, "objects", {entries});
    if (entries == 50) {
      add("BM_Create", BM_Create, "bytes", {100, 400});
      add("BM_Rewrite", BM_Rewrite, "guarded", {0, 1});
    }
  }
  add("BM_Collection", BM_Collection, "objects", {200});
  add("BM_NewObjectId", BM_NewObjectId, "entries", {255});
}

}  // namespace

BENCHMARK(BM_Encode)->DenseRange(0, 7);
BENCHMARK(BM_ExpandAndDecode)->DenseRange(0, 7);
BENCHMARK(BM_GuardedRewritePlan);

int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  pkcsHandleTableInit();
  registerCardRows(&g_ends[0]);
  benchmark::RegisterBenchmark("BM_PinCheckQuality", [](benchmark::State& s) {
    g_end = &g_ends[0];
    BM_PinCheckQuality(s);
  });
  if (std::getenv("KOVRA_PCSC_RUN")) registerCardRows(&g_ends[1]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (FrontEnd& end : g_ends) {
    closeCard(end);
    if (end.token) tokenDestroy(end.token);
    if (end.card > 0) {
      kill(end.card, SIGTERM);
      waitpid(end.card, nullptr, 0);
    }
  }
  for (const auto& [entries, path] : g_trees) {
    for (const char* suffix : {"", ".card", ".card.lock", ".pcscd", ".pcscd.lock"})
      std::remove((path + suffix).c_str());
  }
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}
