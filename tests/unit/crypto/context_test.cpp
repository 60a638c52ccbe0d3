// Context life cycle, the provider set-up, the not-yet-attached refusal, random bytes and the wipe.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "platform/bcrypt.h"
#include "tool/tool.h"

using namespace cryptotest;

namespace {

// Looks at raw bytes, so padding and unused space between fields count as well. A length of 0
// gives true.
bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i]) return false;
  }
  return true;
}

TEST(CryptoContext, LayoutAndFreeLeaveTheWholeBlockZero) {
  // Size and alignment are pinned because contexts are placed in separately declared storage, as
  // below. A field added to the context shows up here first.
  EXPECT_EQ(1232u, sizeof(KvCryptoCtx));
  EXPECT_EQ(8u, alignof(KvCryptoCtx));
  // Plain storage, zeroed to begin with, stays readable after the free, so the test can inspect
  // the whole block and not only the fields it knows.
  KvCryptoCtxStorage s{};
  KvCryptoCtx* c = reinterpret_cast<KvCryptoCtx*>(&s);
  Bytes key(24, 3);
  ASSERT_EQ(0, kvCryptoCbcInit(c, kvCryptoAlgDES3, 0, key.data(), 24, nullptr, 0));
  // 20 bytes are no whole number of 8-byte blocks, so the final call has to pad them to 24. The
  // output buffer has room for that.
  Bytes data(20, 9), out(32);
  int32_t n = 0;
  ASSERT_EQ(0, kvCryptoCbcFinal(c, data.data(), 20, 1, out.data(), &n));
  // Makes the check after the free mean something: the context must hold state now, or finding
  // zeros later would prove nothing.
  EXPECT_FALSE(allZero(&s, sizeof(s)));
  ASSERT_EQ(0, kvCryptoFree(c));
  EXPECT_TRUE(allZero(&s, sizeof(s)));
  // Reusable afterwards.
  ASSERT_EQ(0, kvCryptoHashInit(c, kvCryptoAlgSHA1));
  ASSERT_EQ(0, kvCryptoFree(c));
  EXPECT_TRUE(allZero(&s, sizeof(s)));
  EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoFree(nullptr));
}

TEST(CryptoContext, EdgeTable) {
  Bytes key(16, 1), data(16, 2), out(64);
  int32_t n = 0;
  // Each row is a lambda without captures, as a plain function pointer requires, so the buffers
  // come in as arguments. Each row that needs a context makes its own, and no state passes from
  // one row to the next through it.
  struct Row {
    const char* label;
    int32_t (*run)(Bytes& key, Bytes& data, Bytes& out, int32_t* n);
    int32_t rc;
  } rows[] = {
      {"second final continues the chain",
       [](Bytes& k, Bytes& d, Bytes& o, int32_t* len) {
         Ctx c;
         kvCryptoCbcInit(&c, kvCryptoAlgAES, 0, k.data(), 16, nullptr, 0);
         int32_t rc = kvCryptoCbcFinal(&c, d.data(), 16, 1, o.data(), len);
         // The first error wins, so the expected 0 means that both final calls succeeded on the
         // one context.
         return rc ? rc : kvCryptoCbcFinal(&c, d.data(), 16, 1, o.data(), len);
       },
       0},
      {"decrypt of empty input",
       [](Bytes& k, Bytes&, Bytes& o, int32_t* len) {
         Ctx c;
         kvCryptoCbcInit(&c, kvCryptoAlgAES, 1, k.data(), 16, nullptr, 0);
         // Padded ciphertext holds at least one block, so an empty input is a length error and not
         // an empty message.
         return kvCryptoCbcFinal(&c, nullptr, 0, 1, o.data(), len);
       },
       RC_BAD_LENGTH},
      {"decrypt with padding 3",
       [](Bytes& k, Bytes& d, Bytes& o, int32_t* len) {
         Ctx c;
         kvCryptoCbcInit(&c, kvCryptoAlgAES, 1, k.data(), 16, nullptr, 0);
         // The input is one whole AES block, so its length is fine and the refusal is due to the
         // padding number.
         return kvCryptoCbcFinal(&c, d.data(), 16, 3, o.data(), len);
       },
       RC_BAD_ARGUMENT},
      {"raw on an empty context",
       [](Bytes&, Bytes& d, Bytes& o, int32_t*) {
         Ctx c;
         return kvCryptoCbcRaw(&c, d.data(), 16, o.data());
       },
       RC_BAD_ARGUMENT},
      {"hash update on a finished hash",
       [](Bytes&, Bytes& d, Bytes& o, int32_t* len) {
         Ctx c;
         kvCryptoHashInit(&c, kvCryptoAlgSHA1);
         kvCryptoHashResult(&c, o.data(), len);
         return kvCryptoHashUpdate(&c, d.data(), 16);
       },
       RC_BAD_ARGUMENT},
      {"hash result without length pointer",
       [](Bytes&, Bytes&, Bytes&, int32_t*) {
         Ctx c;
         kvCryptoHashInit(&c, kvCryptoAlgSHA1);
         return kvCryptoHashResult(&c, nullptr, nullptr);
       },
       RC_BAD_ARGUMENT},
      {"random of length 0",
       [](Bytes&, Bytes&, Bytes& o, int32_t*) { return kvCryptoRandomGenerate(nullptr, o.data(), 0); },
       RC_BAD_ARGUMENT},
      {"random into null", [](Bytes&, Bytes&, Bytes&, int32_t*) { return kvCryptoRandomGenerate(nullptr, nullptr, 4); },
       RC_BAD_ARGUMENT},
      {"zero (null, 0)", [](Bytes&, Bytes&, Bytes&, int32_t*) { return kvZeroMemory(nullptr, 0); }, 0},
      {"zero (null, 4)", [](Bytes&, Bytes&, Bytes&, int32_t*) { return kvZeroMemory(nullptr, 4); }, RC_BAD_ARGUMENT},
      {"zero negative", [](Bytes&, Bytes&, Bytes& o, int32_t*) { return kvZeroMemory(o.data(), -1); }, RC_BAD_ARGUMENT},
  };
  for (const Row& row : rows) EXPECT_EQ(row.rc, row.run(key, data, out, &n)) << row.label;
  // Filled with 0xFF so that a byte the wipe missed would show.
  Bytes buf(10, 0xFF);
  ASSERT_EQ(0, kvZeroMemory(buf.data(), 10));
  EXPECT_TRUE(allZero(buf.data(), 10));
}

TEST(CryptoContext, RandomBytesFromDefaultAndOwnGenerator) {
  Bytes a(64), b(64);
  ASSERT_EQ(0, kvCryptoRandomGenerate(nullptr, a.data(), 64));
  ASSERT_EQ(0, kvCryptoRandomGenerate(cryptoDefaultRng(), b.data(), 64));
  EXPECT_NE(toHex(a), toHex(b));
  // A seed is accepted and ignored; an empty seed is refused.
  KvCryptoCtx* g = cryptoDefaultRng();
  int32_t n = 4;
  EXPECT_EQ(0, g->block(g, a.data(), 4, nullptr, nullptr));
  EXPECT_EQ(RC_BAD_ARGUMENT, g->block(g, a.data(), 0, nullptr, nullptr));
  // Through block, the first pointer and length are the seed and the last two the output. With no
  // seed and an output of n = 4 bytes the same function generates, so a length of 0 is refused
  // above only when a seed pointer comes with it.
  EXPECT_EQ(0, g->block(g, nullptr, 0, b.data(), &n));
  // A hash or cipher context is no generator: refused, and not one byte of the output written
  // (a SHA-256 context would otherwise finish its 32 bytes into the 4 asked for).
  Bytes key(16, 5);
  struct {
    const char* label;
    int32_t (*setUp)(KvCryptoCtx*, const Bytes&);
  } others[] = {
      {"SHA-256", [](KvCryptoCtx* c, const Bytes&) { return kvCryptoHashInit(c, kvCryptoAlgSHA256); }},
      {"AES", [](KvCryptoCtx* c, const Bytes& k) { return kvCryptoCbcInit(c, kvCryptoAlgAES, 0, k.data(), 16, nullptr, 0); }},
      {"empty", [](KvCryptoCtx*, const Bytes&) { return 0; }},
  };
  for (const auto& other : others) {
    Ctx c;
    ASSERT_EQ(0, other.setUp(&c, key)) << other.label;
    // The fill pattern reveals a write: the refusal has to come before the first output byte, not
    // after a partial result.
    Bytes small(4, 0xA5);
    EXPECT_EQ(RC_BAD_ARGUMENT, kvCryptoRandomGenerate(&c, small.data(), 4)) << other.label;
    EXPECT_EQ("a5a5a5a5", toHex(small)) << other.label;
    Bytes block(16, 0xA5);
    // The RSA padding takes its random bytes from the context passed last, so a wrong kind of
    // context must be refused on this path as well.
    EXPECT_EQ(RC_BAD_ARGUMENT, kvRsaPadForEncrypt(key.data(), 1, block.data(), 16, 0, &c)) << other.label;
  }
  // A failing platform generator gives 6.
  win::bcryptTestFailRandom(true);
  EXPECT_EQ(6, kvCryptoRandomGenerate(nullptr, a.data(), 8));
  // The switch acts on the whole process. Left on, it would make later users of random bytes fail
  // too.
  win::bcryptTestFailRandom(false);
  EXPECT_EQ(0, kvCryptoRandomGenerate(nullptr, a.data(), 8));
}

TEST(CryptoContext, EightThreadsRunTheSetUpOnce) {
  // Earlier tests may have opened the providers already. The reset makes the set-up run again
  // here, and the count is read after it so that only openings made by the threads are measured.
  cryptoTestResetProviders();
  int before = win::bcryptTestOpenCount();
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The threads spin until the main thread opens the gate, so that they reach the set-up as
      // nearly together as possible. Without the gate the first could finish it before the last
      // one started.
      while (!go.load()) {
      }
      Ctx c;
      Bytes key(16, 1);
      // Threads only count failures; the check is made once in the main thread after the joins.
      if (kvCryptoAlgAES(&c, 0, key.data(), 16) != 0) failures.fetch_add(1);
    });
  }
  go.store(1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // One set-up: the random generator and the fifteen algorithm providers.
  EXPECT_EQ(16, win::bcryptTestOpenCount() - before);
}

TEST(CryptoContext, EightThreadsAtOnceOnRsaCbcAndMacGetTheSameResults) {
  // Each thread its own contexts over the shared providers; one shared, read-only RSA record.
  KvRsaKey key;
  ASSERT_EQ(0, kvRsaGenerate(&key, 1024, 0));
  Bytes block(128, 0x5C), signature(128), desKey(24, 0x2D), aesKey(32, 0x6B), data(3000, 0x17);
  // A leading zero byte keeps the number below the 1024-bit modulus, whose top bit is set. The raw
  // RSA operation needs an input smaller than the modulus.
  block[0] = 0;
  ASSERT_EQ(0, kvRsaDecrypt(&key, block.data(), signature.data()));
  // Works on a context of its own and only reads the captured key and data, so the threads can
  // share this lambda. The chain of && stops at the first step that fails.
  auto mac = [&](Bytes& out) {
    Ctx c;
    int32_t n = 0;
    return kvCryptoMacInit(&c, kvCryptoAlgDES3, desKey.data(), 24) == 0 &&
           kvCryptoMacUpdate(&c, data.data(), static_cast<int32_t>(data.size())) == 0 &&
           kvCryptoMacResult(&c, 2, out.data(), &n) == 0;
  };
  Bytes expectMac(8);
  ASSERT_TRUE(mac(expectMac));
  std::atomic<int> go{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      Bytes sig(128), m(8), enc(data.size()), dec(data.size());
      // Both results depend only on their input, so each thread must reproduce exactly what the
      // single-threaded run gave. State leaking between threads would show as a difference.
      bool ok = kvRsaDecrypt(&key, block.data(), sig.data()) == 0 && sig == signature && mac(m) && m == expectMac;
      Ctx e, d;
      // 2992 is 187 blocks of 16, the most that fits into the 3000 bytes, as the raw call works on
      // whole blocks. The remaining 8 bytes are left out of the comparison too.
      ok = ok && kvCryptoCbcInit(&e, kvCryptoAlgAES, 0, aesKey.data(), 32, nullptr, 0) == 0 &&
           kvCryptoCbcRaw(&e, data.data(), 2992, enc.data()) == 0 &&
           kvCryptoCbcInit(&d, kvCryptoAlgAES, 1, aesKey.data(), 32, nullptr, 0) == 0 &&
           kvCryptoCbcRaw(&d, enc.data(), 2992, dec.data()) == 0 && std::equal(dec.begin(), dec.begin() + 2992, data.begin());
      if (!ok) failures.fetch_add(1);
    });
  }
  go.store(1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

TEST(CryptoContext, FailedProviderGivesNotSupportedAndLeavesTheContextZero) {
  // The providers are opened once and then kept, so the reset must come before the failure is
  // armed and used. Otherwise a SHA-256 provider opened by an earlier test would still serve.
  cryptoTestResetProviders();
  win::bcryptTestFailProvider(u"SHA256");
  win::bcryptTestFailProvider(u"SHA256");
  KvCryptoCtxStorage s{};
  KvCryptoCtx* c = reinterpret_cast<KvCryptoCtx*>(&s);
  EXPECT_EQ(RC_NOT_SUPPORTED, kvCryptoAlgSHA256(c, 0, nullptr, 0));
  EXPECT_TRUE(allZero(&s, sizeof(s)));
  EXPECT_EQ(RC_NOT_SUPPORTED, kvCryptoHashInit(c, kvCryptoAlgSHA256));
  EXPECT_EQ(RC_NOT_SUPPORTED, kvCryptoHmacInit(c, kvCryptoAlgSHA256, nullptr, 0));
  EXPECT_TRUE(allZero(&s, sizeof(s)));
  // One missing provider disables only its own algorithm. SHA-1 still starts, on the very context
  // that was refused just before.
  EXPECT_EQ(0, kvCryptoHashInit(c, kvCryptoAlgSHA1));
  kvCryptoFree(c);
  // Clearing the failure is not enough, since the outcome of the set-up is kept. The reset after
  // it makes the next use open the providers again.
  win::bcryptTestFailProvider(nullptr);
  cryptoTestResetProviders();
  // The cipher selectors and their init functions behave the same.
  win::bcryptTestFailProvider(u"AES");
  Bytes key(16, 1);
  EXPECT_EQ(RC_NOT_SUPPORTED, kvCryptoCbcInit(c, kvCryptoAlgAES, 0, key.data(), 16, nullptr, 0));
  EXPECT_EQ(RC_NOT_SUPPORTED, kvCryptoMacInit(c, kvCryptoAlgAES, key.data(), 16));
  EXPECT_TRUE(allZero(&s, sizeof(s)));
  win::bcryptTestFailProvider(nullptr);
  cryptoTestResetProviders();
  // The same call that was refused above now works, so neither the context nor the set-up keeps a
  // trace of the failure.
  EXPECT_EQ(0, kvCryptoCbcInit(c, kvCryptoAlgAES, 0, key.data(), 16, nullptr, 0));
  kvCryptoFree(c);
}

TEST(CryptoContext, NotYetAttachedRefusesProvidersButNotTheDefaultRngSetUp) {
  // Sets a process-wide state that is taken back below, so that later tests can use the providers.
  toolSetNotYetAttached(true);
  Ctx c;
  Bytes key(16, 1), out(8);
  EXPECT_EQ(RC_BAD_STATE, kvCryptoAlgAES(&c, 0, key.data(), 16));
  EXPECT_EQ(RC_BAD_STATE, kvCryptoHashInit(&c, kvCryptoAlgSHA1));
  EXPECT_EQ(RC_BAD_STATE, kvCryptoRandomGenerate(nullptr, out.data(), 8));
  // Setting up the default generator is allowed in this state, although drawing bytes from it was
  // refused just above. The last check shows that it delivers once the state is lifted.
  EXPECT_EQ(0, cryptoInitDefaultRng());
  toolSetNotYetAttached(false);
  EXPECT_EQ(0, kvCryptoRandomGenerate(nullptr, out.data(), 8));
}

}  // namespace
