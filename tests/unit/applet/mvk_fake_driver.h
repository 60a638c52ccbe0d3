// A recording slot driver with scripted answers for the companion applet's host tests.
#pragma once
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "applet/mvk_iso.h"
#include "mvk_sm_oracle.h"

namespace mvktest {

class FakeCard {
 public:
  FakeCard() {
    std::memset(&driver_, 0, sizeof driver_);
    driver_.name = "fake-companion";
    driver_.apdu = &FakeCard::apdu;
    std::memset(&context, 0, sizeof context);
    context.driver = &driver_;
    context.currentPath.length = 3;
    current() = this;
  }
  ~FakeCard() { current() = nullptr; }
  FakeCard(const FakeCard&) = delete;
  FakeCard& operator=(const FakeCard&) = delete;

  // Opens the channel in the context and in `keys` with the same fixed keys and a zero counter.
  void openChannel() {
    for (int i = 0; i < 16; ++i) {
      keys.enc[i] = uint8_t(0x10 + i);
      keys.mac[i] = uint8_t(0xA0 + i);
    }
    std::memset(keys.ssc, 0, 8);
    std::memcpy(context.mvkSmEncKey, keys.enc, 16);
    std::memcpy(context.mvkSmMacKey, keys.mac, 16);
    std::memset(context.mvkSmSsc, 0, 8);
    context.mvkSmOpen = 1;
  }
  // Answers given in order (data followed by the status word); 9000 when none is left.
  void answer(const Bytes& a) { answers.push_back(a); }
  void answerSw(uint16_t sw) { answers.push_back(Bytes{uint8_t(sw >> 8), uint8_t(sw)}); }

  TokenContext context;
  SmKeys keys;
  std::vector<Bytes> sent;
  std::deque<Bytes> answers;
  std::function<Bytes(const Bytes&)> responder;  // used instead of `answers` when set

 private:
  static FakeCard*& current() {
    static FakeCard* card = nullptr;
    return card;
  }
  static uint32_t apdu(TokenSlot*, const uint8_t* command, uint32_t length, uint8_t* response,
                       uint32_t* responseLength) {
    FakeCard* self = current();
    Bytes cmd(command, command + length);
    self->sent.push_back(cmd);
    Bytes a;
    if (self->responder) {
      a = self->responder(cmd);
    } else if (!self->answers.empty()) {
      a = self->answers.front();
      self->answers.pop_front();
    } else {
      a = {0x90, 0x00};
    }
    if (a.size() > *responseLength) return 0xFFFF0006u;
    std::memcpy(response, a.data(), a.size());
    *responseLength = uint32_t(a.size());
    return 0;
  }
  SlotDriver driver_;
};

}  // namespace mvktest
