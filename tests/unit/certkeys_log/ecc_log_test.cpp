// EC private keys with the recording double bound: the private value of an imported key and the
// second-authentication PIN never reach an event in clear.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certkeys_table.h"
#include "crypto/der.h"
#include "format5/format5.h"
#include "inproc.h"
#include "nexolog_recorder.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"
#include "tool/log.h"

namespace {
using certkeys::Bytes;

// Slides the needle over the event one byte at a time, so a match at an odd offset counts too:
// with 20 bytes of event and a needle of 16, i runs from 0 to 4. Null data, an empty needle or an
// event shorter than the needle gives false. Without the empty check, memcmp over zero bytes would
// report a match in the first place tried.
bool holds(const uint8_t* hay, int32_t n, const Bytes& needle) {
  if (!hay || needle.empty() || n < static_cast<int32_t>(needle.size())) return false;
  for (int32_t i = 0; i + static_cast<int32_t>(needle.size()) <= n; ++i)
    if (std::memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

TEST(CertKeysLog, EcPrivateValueStaysOutOfTheLog) {
  // RTLD_NOLOAD gives a handle only if the module is already in the process, so the test fails
  // here instead of loading a recorder that logging is not bound to.
  void* recorder = dlopen(CERTKEYSLOG_RECORDER, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(recorder, nullptr);
  auto count = reinterpret_cast<NexoRecorderCountFn>(dlsym(recorder, "nexoRecorderCount"));
  auto get = reinterpret_cast<NexoRecorderGetFn>(dlsym(recorder, "nexoRecorderGet"));
  ASSERT_TRUE(count && get);
  ASSERT_EQ(logBind(), 2);
  // Events recorded before this point belong to earlier work in the same process. The scan at the
  // end starts here, and the mark is taken before the driver opens so that token set-up is covered
  // too.
  const int32_t first = count();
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

  Bytes scalar, xy;
  ASSERT_TRUE(ossl::ecGenerate("P-256", scalar, xy));
  const Bytes secondPin = {'E', 'c', 'S', 'e', 'c', 'o', 'n', 'd', '5'};
  uint8_t oid[80];
  const size_t oidLength = derOidFromText(kCurveP256, oid);
  certkeys::Template t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).ulong(CKA_PRIVATE, 1).ulong(CKA_SIGN, 1);
  t.ulong(CKA_DERIVE, 1).bytes(CKA_START_DATE, {}).bytes(CKA_END_DATE, {}).text(CKA_LABEL, "ec");
  t.bytes(CKA_SUBJECT, {}).bytes(CKA_ID, {1}).bytes(CKA_ALLOWED_MECHANISMS, {}).bytes(CKA_UNWRAP_TEMPLATE, {});
  t.ulong(KVCKA_ALWAYS_LOGIN_USER, 0).text(KVCKA_CAPI_KEY_CONTAINER, "ec");
  t.bytes(CKA_EC_PARAMS, Bytes(oid, oid + oidLength)).bytes(CKA_VALUE, scalar);
  t.ulong(CKA_ALWAYS_AUTHENTICATE, 1).bytes(KVCKA_2NDAUTH_PIN, secondPin);
  uint32_t handle = 0;
  ASSERT_EQ(format5CreateObject(&context, &t.t, &handle), 0u);
  // The key was created with CKA_ALWAYS_AUTHENTICATE, so its own PIN is presented before the
  // signature. This also sends that PIN through a second call besides the create template.
  ASSERT_EQ(format5Login2ndAuthPin(&context, handle, secondPin.data(), static_cast<int32_t>(secondPin.size())), 0u);
  uint8_t hash[32] = {7};
  uint8_t signature[64];
  int32_t length = sizeof signature;
  ASSERT_EQ(format5ExecECDSA(&context, handle, hash, sizeof hash, signature, &length), 0);
  ASSERT_EQ(format5DestroyObject(&context, handle, nullptr, 0), 0u);

  std::vector<Bytes> secrets = {secondPin};
  // The windows overlap by half: a 32-byte scalar gives them at 0, 8 and 16. A leaked run of 23
  // bytes or more therefore holds at least one whole window, wherever it starts.
  for (size_t at = 0; at + 16 <= scalar.size(); at += 8) secrets.emplace_back(scalar.begin() + at, scalar.begin() + at + 16);
  for (int32_t i = first; i < count(); ++i) {
    NexoRecorderEvent e{};
    ASSERT_EQ(get(i, &e), 1);
    for (size_t s = 0; s < secrets.size(); ++s)
      EXPECT_FALSE(holds(e.data, e.dataSize, secrets[s])) << "event " << i << " secret " << s;
  }
  kvjLogout(&context);
  cachetest::release(&context);
  driver->finalSlot(&context.slot);
  driver->final();
  ksim::inprocClose();
}

}  // namespace
