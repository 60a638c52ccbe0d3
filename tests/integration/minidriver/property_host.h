// The property tables' host linked in process: a PkiCard on a copy of "f5-pki", contexts of their own
// with real logins (the user's PIN; the administrator's challenge answered with the key of the fixture's
// pass phrase), every command seen through the tap.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "pki_harness.h"
#include "platform/window.h"
#include "property_table.h"

namespace proptable {

// Runs the table entries by calling the card module's functions directly in this process, on the
// inherited `card` context. Gets and sets pass their arguments through unchanged, so null buffers
// and odd sizes reach the module as the tables give them. session() swaps that context for a new
// one with the wanted logins, and commands() drains the tap's shared log.
class LinkedProperties : public pkitest::PkiCard, public Host {
 protected:
  void SetUp() override {
    PkiCard::SetUp();
    open("f5-pki", false);
  }
  void TearDown() override {
    win::unregisterWindow(reinterpret_cast<HWND>(kWindow));
    PkiCard::TearDown();
  }

  DWORD get(const char16_t* name, BYTE* data, DWORD capacity, DWORD* length, DWORD flags) override {
    return CardGetProperty(card, name, data, capacity, length, flags);
  }
  DWORD set(const char16_t* name, BYTE* data, DWORD size, DWORD flags) override {
    return CardSetProperty(card, name, data, size, flags);
  }
  DWORD getContainer(BYTE index, const char16_t* name, BYTE* data, DWORD capacity, DWORD* length,
                     DWORD flags) override {
    return CardGetContainerProperty(card, index, name, data, capacity, length, flags);
  }
  DWORD setContainer(BYTE index, const char16_t* name, BYTE* data, DWORD size, DWORD flags) override {
    return CardSetContainerProperty(card, index, name, data, size, flags);
  }
  // Detaches first so that logins of the previous context do not carry over. The final comparison
  // also fails when a role that was not asked for turns out to be logged in.
  bool session(const Roles& roles) override {
    if (token != nullptr) detach();
    if (attach(false) != 0 || token == nullptr) return false;
    if (roles.user && login() != 0) return false;
    if (roles.admin && loginAdmin() != 0) return false;
    return cmIsUserLoggedIn(&token->context) == roles.user && cmIsAdminLoggedIn(&token->context) == roles.admin;
  }
  std::optional<std::vector<Bytes>> commands() override {
    std::vector<Bytes> sent;
    for (const auto& [command, response] : Tap::log) sent.push_back(command);
    Tap::log.clear();
    return sent;
  }
  bool cmck() const override { return cmIsCmckHost(); }
  // Configuration items 1 (4 bytes) and 2 (2 bytes) of the card's GET DATA 07 block, then ten zeros.
  Bytes cardId() override {
    Bytes block;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* m = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (m != nullptr) block = m->configBlock();
    });
    Bytes id;
    // Entries are tag, length, value. Looping over the tags outside puts item 1 first whatever the
    // block's order: 02 02 AA BB 01 04 11 22 33 44 gives 11 22 33 44 AA BB.
    for (uint8_t tag : {1, 2})
      for (size_t at = 0; at + 2 <= block.size(); at += 2 + block[at + 1])
        if (block[at] == tag) id.insert(id.end(), block.begin() + at + 2, block.begin() + at + 2 + block[at + 1]);
    // Pads to 16 bytes; an empty block gives sixteen zeros.
    id.resize(16, 0);
    return id;
  }
  std::optional<uint64_t> window() override {
    // Registered before the handle is returned, because the set table expects this value to be
    // accepted as a window.
    win::registerWindow(reinterpret_cast<HWND>(kWindow));
    return kWindow;
  }

  DWORD loginAdmin() {
    PBYTE challenge = nullptr;
    DWORD length = 0;
    DWORD rc = CardGetChallenge(card, &challenge, &length);
    if (rc != 0) return rc;
    Bytes response = adminResponse(challenge, length);
    // The response is computed by now, so the block can go before either return below.
    mdFreeBlock(challenge);
    // adminResponse() gives nothing for a challenge under 8 bytes.
    if (response.empty()) return SCARD_E_UNEXPECTED;
    return CardAuthenticateChallenge(card, response.data(), static_cast<DWORD>(response.size()), nullptr);
  }

  // Has bits set above the low 32, so a handle cut to 32 bits would differ when read back.
  static constexpr uint64_t kWindow = 0x00005A5A00C0FFEEull;
};

}  // namespace proptable
