// A token context on a fresh PC/SC connection to the simulated card's reader behind a private pcscd
// (scripts/with-pcscd), through the "pcsc" slot driver; retried while the card comes up.
#pragma once
#include <unistd.h>

#include <cstring>

#include "applet/pcsc.h"
#include "platform/winscard.h"
#include "token/token_context.h"

class Token {
 public:
  static constexpr const char* kReader = "Kovra VPCD 00 00";
  explicit Token(int attempts = 100, const char* reader = kReader) {
    std::memset(static_cast<void*>(&context_), 0, sizeof context_);
    for (int i = 0; i < attempts; ++i) {
      if (!pcsc_ && win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc_) != SCARD_S_SUCCESS) pcsc_ = 0;
      DWORD protocol = 0;
      if (pcsc_ && win::SCardConnectA(pcsc_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol) ==
                       SCARD_S_SUCCESS)
        break;
      card_ = 0;
      usleep(100 * 1000);
    }
    context_.driver = &pcscSlotDriver;
    context_.slot.hContext = pcsc_;
    context_.slot.hCard = card_;
    context_.currentPath.length = -1;
  }
  ~Token() {
    if (card_) win::SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (pcsc_) win::SCardReleaseContext(pcsc_);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  bool connected() const { return card_ != 0; }
  TokenContext* context() { return &context_; }

 private:
  SCARDCONTEXT pcsc_ = 0;
  SCARDHANDLE card_ = 0;
  TokenContext context_;
};
