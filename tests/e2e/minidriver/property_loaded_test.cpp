// The property tables (tests/integration/minidriver/property_table.h) with the card module loaded as a
// host loads it (dlopen, CardAcquireContext, the function table) on a copy of "f5-pki" behind a private
// pcscd: KOVRA_MD_LIB the library, KOVRA_MD_READER the reader, KOVRA_MD_CARD_LOG the card's APDU log. Built
// twice: once more under the certification tool's name ("cmck").
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "cardmod_fixtures.h"
#include "mdhost.h"
#include "property_table.h"

namespace {

using proptable::Bytes;
using proptable::Roles;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class LoadedProperties : public ::testing::Test, public proptable::Host {
 protected:
  void SetUp() override {
    acquire_ = mdLoadModule(env("KOVRA_MD_LIB"));
    ASSERT_NE(acquire_, nullptr);
    ASSERT_EQ(mdPcscConnect(&pcsc_, env("KOVRA_MD_READER")), 0u);
    connected_ = true;
  }
  void TearDown() override {
    release();
    if (connected_) mdPcscDisconnect(&pcsc_);
  }

  DWORD call(const std::function<DWORD()>& f) {
    mdPcscBegin(&pcsc_);
    const DWORD rc = f();
    mdPcscEnd(&pcsc_);
    return rc;
  }
  void release() {
    if (card_ != nullptr && card_->pvVendorSpecific != nullptr)
      call([&] { return card_->pfnCardDeleteContext(card_); });
    mdCardDataFree(card_);
    card_ = nullptr;
  }

  DWORD get(const char16_t* name, BYTE* data, DWORD capacity, DWORD* length, DWORD flags) override {
    return call([&] { return card_->pfnCardGetProperty(card_, name, data, capacity, length, flags); });
  }
  DWORD set(const char16_t* name, BYTE* data, DWORD size, DWORD flags) override {
    return call([&] { return card_->pfnCardSetProperty(card_, name, data, size, flags); });
  }
  DWORD getContainer(BYTE index, const char16_t* name, BYTE* data, DWORD capacity, DWORD* length,
                     DWORD flags) override {
    return call([&] { return card_->pfnCardGetContainerProperty(card_, index, name, data, capacity, length, flags); });
  }
  DWORD setContainer(BYTE index, const char16_t* name, BYTE* data, DWORD size, DWORD flags) override {
    return call([&] { return card_->pfnCardSetContainerProperty(card_, index, name, data, size, flags); });
  }
  bool session(const Roles& roles) override {
    release();
    card_ = mdCardDataNew(7, pcsc_.atr, pcsc_.atrLength, "Kovra", pcsc_.context, pcsc_.card);
    if (card_ == nullptr || call([&] { return acquire_(card_, 0); }) != 0) return false;
    if (roles.user) {
      std::string pin = cardmodfx::kF5UserPin;
      if (call([&] {
            return card_->pfnCardAuthenticatePin(card_, const_cast<LPWSTR>(u"user"),
                                                 reinterpret_cast<PBYTE>(pin.data()), static_cast<DWORD>(pin.size()),
                                                 nullptr);
          }) != 0)
        return false;
    }
    if (roles.admin && loginAdmin() != 0) return false;
    return true;
  }
  // The commands of the card's log lines ("n ms COMMAND RESPONSE") written since the last call.
  std::optional<std::vector<Bytes>> commands() override {
    std::ifstream in(env("KOVRA_MD_CARD_LOG"));
    std::vector<Bytes> sent;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
      if (++number <= linesSeen_) continue;
      if (line.empty() || line[0] < '0' || line[0] > '9') continue;
      const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b == std::string::npos) continue;
      const size_t end = line.find(' ', b + 1);
      const std::string text = line.substr(b + 1, end == std::string::npos ? std::string::npos : end - b - 1);
      Bytes command;
      for (size_t i = 0; i + 1 < text.size(); i += 2)
        command.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
      sent.push_back(command);
    }
    linesSeen_ = number;
    return sent;
  }
  bool cmck() const override { return std::strcmp(program_invocation_short_name, "cmck") == 0; }
  // f5-pki's serial and the configuration item 2 the card is started with (--cfg-item 2=ABCD).
  Bytes cardId() override {
    const uint32_t serial = cardmodfx::kSerialF5Pki;
    Bytes id = {uint8_t(serial >> 24), uint8_t(serial >> 16), uint8_t(serial >> 8), uint8_t(serial), 0xAB, 0xCD};
    id.resize(16, 0);
    return id;
  }
  // The module's window registry is the library's own: no handle a host registers is a window to it.
  std::optional<uint64_t> window() override { return std::nullopt; }

  DWORD loginAdmin() {
    PBYTE challenge = nullptr;
    DWORD length = 0;
    const DWORD rc = call([&] { return card_->pfnCardGetChallenge(card_, &challenge, &length); });
    if (rc != 0) return rc;
    Bytes response = proptable::adminResponse(challenge, length);
    mdFreeBlock(challenge);
    if (response.empty()) return SCARD_E_UNEXPECTED;
    return call([&] {
      return card_->pfnCardAuthenticateChallenge(card_, response.data(), static_cast<DWORD>(response.size()), nullptr);
    });
  }

  MdAcquire acquire_ = nullptr;
  MdPcsc pcsc_{};
  bool connected_ = false;
  CARD_DATA* card_ = nullptr;
  size_t linesSeen_ = 0;
};

TEST_F(LoadedProperties, CardGetTable) { proptable::runGetTable(*this); }

TEST_F(LoadedProperties, CardSetTable) { proptable::runSetTable(*this); }

TEST_F(LoadedProperties, ContainerTables) {
  proptable::runContainerGetTable(*this);
  proptable::runContainerSetTable(*this);
}

}  // namespace
