// EC containers and agreements with the recording double bound: an imported key's private value, the
// shared secret of an agreement and the keys derived from it never reach an event in clear. The same for
// RSA containers: an imported key's private components, the padded blocks of signatures, and decrypted
// blocks and plaintexts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ecc_harness.h"
#include "kovra/kvcrypto.h"
#include "nexolog_recorder.h"
#include "rsa_harness.h"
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

class RsaLog : public rsatest::RsaCard {};

TEST_F(RsaLog, PrivateComponentsPaddedBlocksAndPlaintextsStayOutOfTheLog) {
  ASSERT_NE(g_recorder, nullptr);
  auto count = reinterpret_cast<NexoRecorderCountFn>(dlsym(g_recorder, "nexoRecorderCount"));
  auto get = reinterpret_cast<NexoRecorderGetFn>(dlsym(g_recorder, "nexoRecorderGet"));
  ASSERT_TRUE(count && get);
  ASSERT_EQ(logBind(), 2);
  const int32_t first = count();

  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  const ossl::RsaKey k = ossl::rsaGenerate(1024);
  const Bytes blob = ossl::rsaPrivateKeyBlob(k, CALG_RSA_KEYX);
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 0, &blob), 0u);
  std::vector<Bytes> secrets;
  for (const Bytes* part : {&k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
    addWindows(&secrets, *part);
    addWindows(&secrets, rsatest::reversed(*part));
  }
  // Signatures through the host's pad (PKCS#1 and PSS) and the entry's own pad.
  const Bytes digest = ossl::sha(256, Bytes{'l', 'o', 'g'});
  BCRYPT_PSS_PADDING_INFO pss{reinterpret_cast<LPCWSTR>(u"SHA256"), 20};
  SignRequest plain, withPss;
  plain.keySpec = withPss.keySpec = AT_KEYEXCHANGE;
  withPss.flags = CARD_PADDING_INFO_PRESENT;
  withPss.padding = &pss;
  withPss.paddingType = CARD_PADDING_PSS;
  for (const SignRequest* r : {&plain, &withPss}) {
    Bytes sig;
    ASSERT_EQ(sign(0, *r, digest, &sig), 0u);
    const MdPadRecord* last = mdPadLast();
    ASSERT_TRUE(last->produced);
    const Bytes block(last->block, last->block + last->width);
    addWindows(&secrets, Bytes(block.begin() + 2, block.end()));
    addWindows(&secrets, rsatest::reversed(Bytes(block.begin() + 2, block.end())));
  }
  // Decryptions: the plaintext and the padded block that the raw operation gives.
  const Bytes message = ossl::random(48);
  const Bytes cipher = ossl::rsaEncryptPkcs1(k.n, k.e, message);
  Bytes out, raw;
  ASSERT_EQ(decrypt(0, cipher, 2, CARD_PADDING_PKCS1, &out), 0u);
  ASSERT_EQ(out, message);
  ASSERT_EQ(decrypt(0, cipher, 2, CARD_PADDING_NONE, &raw), 0u);
  addWindows(&secrets, message);
  addWindows(&secrets, rsatest::reversed(message));
  addWindows(&secrets, raw);
  addWindows(&secrets, rsatest::reversed(raw));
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

// A container creation enters the log as "CardCreateContainer" of "cmRSA" with its seven arguments, from
// either entry.
TEST_F(RsaLog, CreationEntersUnderTheCommonName) {
  ASSERT_NE(g_recorder, nullptr);
  auto count = reinterpret_cast<NexoRecorderCountFn>(dlsym(g_recorder, "nexoRecorderCount"));
  auto get = reinterpret_cast<NexoRecorderGetFn>(dlsym(g_recorder, "nexoRecorderGet"));
  ASSERT_TRUE(count && get);
  ASSERT_EQ(logBind(), 2);
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    const int32_t first = count();
    // Refused at its first check (no key specification of that kind): the frame and its log only.
    const DWORD rc = extended ? CardCreateContainerEx(card, 0, 7, AT_SIGNATURE, 1024, nullptr, ROLE_USER)
                              : CardCreateContainer(card, 0, 7, AT_SIGNATURE, 1024, nullptr);
    EXPECT_EQ(rc, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    const void* handle = nullptr;
    std::vector<std::string> arguments;
    for (int32_t i = first; i < count(); ++i) {
      NexoRecorderEvent e{};
      ASSERT_EQ(get(i, &e), 1);
      if (e.kind == NEXOREC_PREPARE && handle == nullptr) {
        EXPECT_STREQ(e.module, "cmRSA");
        EXPECT_STREQ(e.name, "CardCreateContainer");
        handle = e.handle;
      } else if (handle != nullptr && e.handle == handle && (e.kind == NEXOREC_NUMBER || e.kind == NEXOREC_NUMBER64)) {
        arguments.emplace_back(e.name != nullptr ? e.name : "");
      }
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(arguments, (std::vector<std::string>{"card", "pbKeyData", "bContainerIndex", "dwKeySpec", "dwFlags",
                                                   "dwKeySize", "PinId"}));
  }
  close();
}
