// A card-module context on the in-process simulated token opened from a copy of a card-module fixture
// state: the context record of the C host, the entries called directly, every APDU through the tap.
#pragma once
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../shared/sim_tap.h"
#include "cardmod_fixtures.h"
#include "inproc.h"
#include "main_applet.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "tool/protmem.h"
#include "test_env.h"
#include "token/token_ops.h"

namespace pkitest {

using Bytes = std::vector<uint8_t>;

inline std::string fixtureDir() { return std::string(KOVRA_BINARY_DIR) + "/tests/fixtures/cardmod"; }
inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline Bytes certDer(const std::string& name) { return readBytes(fixtureDir() + "/certs/" + name + ".der"); }
inline char* s(const char* text) { return const_cast<char*>(text); }

// The subjects' common names of the certificates of a PKCS#7 store, in order; "!" when it is no store.
inline std::vector<std::string> storeNames(const Bytes& der, int* crls = nullptr) {
  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (p7 == nullptr || p != der.data() + der.size() || !PKCS7_type_is_signed(p7)) {
    PKCS7_free(p7);
    return {"!"};
  }
  std::vector<std::string> names;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certs, i)), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
  }
  if (crls != nullptr) *crls = p7->d.sign->crl != nullptr ? sk_X509_CRL_num(p7->d.sign->crl) : 0;
  PKCS7_free(p7);
  return names;
}
// A store of DER certificates made by OpenSSL.
inline Bytes makeStore(const std::vector<Bytes>& certs) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const Bytes& c : certs) {
    const unsigned char* p = c.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.size()));
    PKCS7_add_certificate(p7, x);
    X509_free(x);
  }
  unsigned char* out = nullptr;
  const int n = i2d_PKCS7(p7, &out);
  Bytes bytes(out, out + n);
  OPENSSL_free(out);
  PKCS7_free(p7);
  return bytes;
}

class PkiCard : public ::testing::Test {
 public:
  PkcsToken* token = nullptr;
  CARD_DATA* card = nullptr;

 protected:
  void SetUp() override { Tap::log.clear(); }
  void TearDown() override { close(); }

  // Opens a fresh copy of the fixture state; `attachToo`: a context acquires at once. `options` go to the
  // card after its state (kovra-vcard's syntax).
  void open(const std::string& fixture, bool attachToo = true, const std::vector<std::string>& options = {}) {
    state_ = testing::TempDir() + "pki-" + fixture + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".state";
    const Bytes bytes = readBytes(fixtureDir() + "/" + fixture + ".state");
    ASSERT_FALSE(bytes.empty()) << fixture;
    std::ofstream(state_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string error;
    std::vector<std::string> card = {"--state", state_};
    card.insert(card.end(), options.begin(), options.end());
    SlotDriver* driver = ksim::inprocOpen({card}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    driver_ = Tap::wrap(driver);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    opened_ = true;
    if (attachToo) attach();
  }

  // A context of a new process: a token and a context record of its own, then the state update that
  // CardAcquireContext runs.
  int32_t attach(bool expectSuccess = true) {
    pkcsHandleTableInit();
    token = tokenCreate(driver_, 0);
    EXPECT_NE(token, nullptr);
    if (token == nullptr) return -1;
    card = static_cast<CARD_DATA*>(mdCardDataNew(7, reinterpret_cast<const uint8_t*>(token->context.slot.atr),
                                                 static_cast<uint32_t>(token->context.slot.atrLength), "Kovra", 0, 1));
    card->pvVendorSpecific = token;
    const int32_t rc = update();
    if (expectSuccess) {
      EXPECT_EQ(rc, 0);
    }
    return rc;
  }
  void detach() {
    if (token != nullptr) {
      if (token->ops != nullptr && token->ops->final != nullptr) token->ops->final(&token->context);
      for (ProtectedBuffer** p :
           {&token->context.userSecret, &token->context.adminSecret, &token->context.secondAuthSecret}) {
        if (*p) pbFree(*p);
        *p = nullptr;
      }
      listRemove(&token->link);
      listInit(&token->link);
      tokenDestroy(token);
      token = nullptr;
    }
    if (card != nullptr) mdCardDataFree(card);
    card = nullptr;
  }
  void reattach() {
    detach();
    attach();
  }
  void close() {
    if (!opened_) return;
    detach();
    EXPECT_EQ(mdAllocOutstanding(), 0);
    // The module never asks the host for one of its agreements.
    EXPECT_EQ(mdDhCalls(), 0);
    Tap::inner->final();
    ksim::inprocClose();
    Tap::onRemove = nullptr;
    Tap::faults.clear();
    opened_ = false;
    std::remove(state_.c_str());
  }
  int32_t update() {
    CmCall call(card, "cmUpdateTransaction");
    call.execute();
    return static_cast<int32_t>(call.run([&] { return cmUpdateTransaction(token); }));
  }

  // ---- entries ----
  DWORD login() {
    const std::string pin = cardmodfx::kF5UserPin;
    return CardAuthenticatePin(card, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(const_cast<char*>(pin.data())),
                               static_cast<DWORD>(pin.size()), nullptr);
  }
  DWORD read(const char* dir, const char* file, Bytes* out) {
    PBYTE data = nullptr;
    DWORD length = 0;
    const DWORD rc = CardReadFile(card, s(dir), s(file), 0, &data, &length);
    if (rc == 0) {
      out->assign(data, data + length);
      mdFreeBlock(data);
    }
    return rc;
  }
  DWORD write(const char* dir, const char* file, const Bytes& data) {
    Bytes copy = data;
    return CardWriteFile(card, s(dir), s(file), 0, copy.data(), static_cast<DWORD>(copy.size()));
  }
  DWORD remove(const char* dir, const char* file) { return CardDeleteFile(card, s(dir), s(file), 0); }
  DWORD info(const char* dir, const char* file, DWORD* size, int* access) {
    CARD_FILE_INFO fi{CARD_FILE_INFO_CURRENT_VERSION, 0, InvalidAc};
    const DWORD rc = CardGetFileInfo(card, s(dir), s(file), &fi);
    *size = fi.cbFileSize;
    *access = static_cast<int>(fi.AccessCondition);
    return rc;
  }
  std::vector<std::string> list(const char* dir) {
    LPSTR names = nullptr;
    DWORD length = 0;
    std::vector<std::string> out;
    if (CardEnumFiles(card, s(dir), &names, &length, 0) != 0) return {"!"};
    for (const char* n = names; n < names + length && *n != '\0'; n += std::strlen(n) + 1) out.emplace_back(n);
    mdFreeBlock(names);
    return out;
  }
  // The PKI map as the card holds it (6666/5000/000B), read beside the module.
  Bytes map() {
    Bytes out;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* m = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (m == nullptr) return;
      kovrasim::SimFile* f = m->findFile({0x6666, 0x5000, 0x000B});
      if (f != nullptr) out = f->content;
      else out = {0xEE};
    });
    return out;
  }
  // A file of the token DF as the card holds it.
  Bytes tokenFile(uint16_t id) {
    Bytes out;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* m = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (m == nullptr) return;
      kovrasim::SimFile* f = m->findFile({0x6666, 0x5000, id});
      if (f != nullptr) out = f->content;
    });
    return out;
  }
  // Commands whose class and instruction are these.
  int commandsWith(uint8_t cla, uint8_t ins) {
    int n = 0;
    for (const auto& [command, response] : Tap::log)
      if (command.size() >= 2 && command[0] == cla && command[1] == ins) ++n;
    return n;
  }
  // CREATE FILE, DELETE FILE, UPDATE BINARY, RESIZE, ADMIN FILE.
  int changingCommands() {
    return commandsWith(0x80, 0x16) + commandsWith(0x00, 0xE4) + commandsWith(0x80, 0x15) +
           commandsWith(0x80, 0x1A) + commandsWith(0x80, 0x0A);
  }

 private:
  SlotDriver* driver_ = nullptr;
  std::string state_;
  bool opened_ = false;
};

}  // namespace pkitest
