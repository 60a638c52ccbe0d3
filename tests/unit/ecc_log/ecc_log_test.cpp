// EC containers and agreements with the recording double bound: an imported key's private value, the
// shared secret of an agreement and the keys derived from it never reach an event in clear.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ecc_harness.h"
#include "kovra/kvcrypto.h"
#include "nexolog_recorder.h"
#include "tool/log.h"



namespace {
using namespace ecctest;

// Loaded while the program starts, before the shared main's first logging call, so that the front end
// takes the double already in the process.
void* const g_recorder = dlopen(ECCLOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);

bool holds(const uint8_t* hay, int32_t n, const Bytes& needle) {
  if (!hay || needle.empty() || n < static_cast<int32_t>(needle.size())) return false;
  for (int32_t i = 0; i + static_cast<int32_t>(needle.size()) <= n; ++i)
    if (std::memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

// 16-byte windows of a secret, every 8 bytes.
void addWindows(std::vector<Bytes>* out, const Bytes& secret) {
  for (size_t at = 0; at + 16 <= secret.size(); at += 8) out->emplace_back(secret.begin() + at, secret.begin() + at + 16);
}

class EccLog : public EccCard {};

TEST_F(EccLog, PrivateValueSecretAndDerivedKeysStayOutOfTheLog) {
  ASSERT_NE(g_recorder, nullptr);
  auto count = reinterpret_cast<NexoRecorderCountFn>(dlsym(g_recorder, "nexoRecorderCount"));
  auto get = reinterpret_cast<NexoRecorderGetFn>(dlsym(g_recorder, "nexoRecorderGet"));
  ASSERT_TRUE(count && get);
  ASSERT_EQ(logBind(), 2);
  const int32_t first = count();

  open("f5");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  ASSERT_EQ(putRecord(0, "logged"), 0u);
  Bytes d, xy;
  ASSERT_TRUE(ossl::ecGenerate("P-384", d, xy));
  ASSERT_EQ(import(0, privateBlob("ECK4", 48, xy, d)), 0u);
  BYTE agreement = 0;
  Bytes z;
  ASSERT_TRUE(agreeWithPeer(0, kP384, &agreement, &z));
  std::vector<Bytes> secrets;
  addWindows(&secrets, d);
  addWindows(&secrets, z);
  Params hash;
  hash.add(KDF_HASH_ALGORITHM, utf16("SHA512"));
  Params prf;
  prf.add(KDF_TLS_PRF_LABEL, {'k'}).add(KDF_TLS_PRF_SEED, Bytes(32, 0x42));
  struct Row {
    const char16_t* kdf;
    DWORD flags;
    Params* params;
  } rows[] = {{u"HASH", 0, &hash}, {u"HMAC", 1, &hash}, {u"TLS_PRF", 0, &prf}};
  for (const Row& row : rows) {
    Bytes derived;
    ASSERT_EQ(derive(agreement, row.kdf, row.flags, row.params->get(), &derived), 0u);
    addWindows(&secrets, derived);
  }
  ASSERT_EQ(destroy(agreement), 0u);
  close();

  ASSERT_GT(count(), first);
  for (int32_t i = first; i < count(); ++i) {
    NexoRecorderEvent e{};
    ASSERT_EQ(get(i, &e), 1);
    for (size_t s = 0; s < secrets.size(); ++s)
      EXPECT_FALSE(holds(e.data, e.dataSize, secrets[s])) << "event " << i << " (" << (e.name ? e.name : "")
                                                          << ") secret " << s;
  }
}

}  // namespace
