// RSA key objects with the recording double bound: the key's private components never reach the log, and
// the PINs (user, import, second authentication) appear only as sensitive texts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certkeys_table.h"
#include "format5/format5.h"
#include "inproc.h"
#include "nexolog_recorder.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/log.h"
#include "tool/tool.h"

namespace {

using certkeys::Bytes;
void* g_recorder = nullptr;

template <typename F>
F entry(const char* name) {
  return reinterpret_cast<F>(dlsym(g_recorder, name));
}

bool contains(const uint8_t* hay, int32_t n, const Bytes& needle) {
  if (!hay || needle.empty() || n < static_cast<int32_t>(needle.size())) return false;
  for (int32_t i = 0; i + static_cast<int32_t>(needle.size()) <= n; ++i)
    if (std::memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

TEST(CertKeysLog, KeyPartsAndPinsStayOutOfTheLog) {
  ASSERT_NE(g_recorder, nullptr);
  auto count = entry<NexoRecorderCountFn>("nexoRecorderCount");
  auto get = entry<NexoRecorderGetFn>("nexoRecorderGet");
  ASSERT_TRUE(count && get);
  ASSERT_EQ(logBind(), 2);
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({{}}, &error);
  ASSERT_NE(driver, nullptr) << error;
  ASSERT_EQ(driver->init(), 0u);
  TokenContext context;
  std::memset(&context, 0, sizeof context);
  context.driver = driver;
  ASSERT_EQ(driver->initSlot(&context.slot), 0u);
  ASSERT_EQ(cachetest::refresh(&context), 0);
  certkeys::buildToken(&context, true);

  const ossl::RsaKey key = ossl::rsaGenerate(1024);
  const Bytes importPin = {'I', 'm', 'p', 'o', 'r', 't', 'P', '9'};
  const Bytes secondPin = {'S', 'e', 'c', 'o', 'n', 'd', 'P', '7'};
  certkeys::Template t;
  certkeys::rsaKeyTemplate(t, true);
  certkeys::rsaComponents(t, key, key.p);
  t.without(KVCKA_IMPORT_PIN).bytes(KVCKA_IMPORT_PIN, importPin);
  t.ulong(CKA_ALWAYS_AUTHENTICATE, 1).bytes(KVCKA_2NDAUTH_PIN, secondPin);
  uint32_t handle = 0;
  ASSERT_EQ(format5CreateObject(&context, &t.t, &handle), 0u);
  ASSERT_EQ(format5Login2ndAuthPin(&context, handle, secondPin.data(), static_cast<int32_t>(secondPin.size())), 0u);
  Bytes raw = ossl::random(128), out(128);
  raw[0] = 0;
  int32_t length = 128;
  ASSERT_EQ(format5ExecRsaRaw(&context, handle, raw.data(), 128, out.data(), &length), 0);
  ASSERT_EQ(format5DestroyObject(&context, handle, nullptr, 0), 0u);

  // Windows of 16 bytes of each private part: no event may hold any of them.
  std::vector<Bytes> secrets = {certkeys::kUserPin, importPin, secondPin};
  for (const Bytes* part : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
    for (size_t at = 0; at + 16 <= part->size(); at += 16) secrets.emplace_back(part->begin() + at, part->begin() + at + 16);
  }
  int sensitive = 0;
  for (int32_t i = 0; i < count(); ++i) {
    NexoRecorderEvent e{};
    ASSERT_EQ(get(i, &e), 1);
    if (e.kind == NEXOREC_BUFFER && e.name && !std::strcmp(e.name, "pin")) {
      EXPECT_EQ(e.type, 0x80000008u);
      EXPECT_EQ(e.data, nullptr);
      ++sensitive;
    }
    for (size_t s = 0; s < secrets.size(); ++s) {
      // The 4-byte user PIN may occur by chance in large binary events; it is checked in text events only.
      if (s == 0 && e.kind == NEXOREC_BUFFER) continue;
      EXPECT_FALSE(contains(e.data, e.dataSize, secrets[s])) << "event " << i << " secret " << s;
    }
  }
  EXPECT_GE(sensitive, 2);
  kvjLogout(&context);
  cachetest::release(&context);
  driver->finalSlot(&context.slot);
  driver->final();
  ksim::inprocClose();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Loaded before any logging call, so that the front end takes the module already in the process.
  g_recorder = dlopen(CERTKEYSLOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  const int rc = RUN_ALL_TESTS();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return rc;
}
