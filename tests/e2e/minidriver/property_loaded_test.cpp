// The property tables (tests/integration/minidriver/property_table.h) with the card module loaded as a
// host loads it (dlopen, CardAcquireContext, the function table) on a copy of "f5-pki" behind a private
// pcscd: KOVRA_MD_LIB the library, KOVRA_MD_READER the reader, KOVRA_MD_CARD_LOG the card's APDU log. Built
// twice: once more under the certification tool's name ("cmck").
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../shared/loaded_host.h"
#include "cardmod_fixtures.h"
#include "mdhost.h"
#include "property_table.h"

namespace {

using proptable::Bytes;
using proptable::Roles;

class LoadedProperties : public ::testing::Test, public proptable::Host {
 protected:
  void SetUp() override {
    ASSERT_NE(loaded::module(), nullptr);
    ASSERT_TRUE(host_.connected);
  }

  DWORD get(const char16_t* name, BYTE* data, DWORD capacity, DWORD* length, DWORD flags) override {
    return host_.call([&] { return host_.card->pfnCardGetProperty(host_.card, name, data, capacity, length, flags); });
  }
  DWORD set(const char16_t* name, BYTE* data, DWORD size, DWORD flags) override {
    return host_.call([&] { return host_.card->pfnCardSetProperty(host_.card, name, data, size, flags); });
  }
  DWORD getContainer(BYTE index, const char16_t* name, BYTE* data, DWORD capacity, DWORD* length,
                     DWORD flags) override {
    return host_.call([&] {
      return host_.card->pfnCardGetContainerProperty(host_.card, index, name, data, capacity, length, flags);
    });
  }
  DWORD setContainer(BYTE index, const char16_t* name, BYTE* data, DWORD size, DWORD flags) override {
    return host_.call(
        [&] { return host_.card->pfnCardSetContainerProperty(host_.card, index, name, data, size, flags); });
  }
  bool session(const Roles& roles) override {
    if (host_.acquire() != 0) return false;
    if (roles.user && host_.login(cardmodfx::kF5UserPin) != 0) return false;
    if (roles.admin && loginAdmin() != 0) return false;
    return true;
  }
  // The commands of the card's log written since the last call.
  std::optional<std::vector<Bytes>> commands() override {
    const std::vector<Bytes> all = loaded::loggedCommands();
    const std::vector<Bytes> sent(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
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
    const DWORD rc = host_.call([&] { return host_.card->pfnCardGetChallenge(host_.card, &challenge, &length); });
    if (rc != 0) return rc;
    Bytes response = proptable::adminResponse(challenge, length);
    mdFreeBlock(challenge);
    if (response.empty()) return SCARD_E_UNEXPECTED;
    return host_.call([&] {
      return host_.card->pfnCardAuthenticateChallenge(host_.card, response.data(), static_cast<DWORD>(response.size()),
                                                      nullptr);
    });
  }

  loaded::Host host_;
  size_t seen_ = 0;
};

TEST_F(LoadedProperties, CardGetTable) { proptable::runGetTable(*this); }

TEST_F(LoadedProperties, CardSetTable) { proptable::runSetTable(*this); }

TEST_F(LoadedProperties, ContainerTables) {
  proptable::runContainerGetTable(*this);
  proptable::runContainerSetTable(*this);
}

}  // namespace
