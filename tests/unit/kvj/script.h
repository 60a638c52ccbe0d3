// A scripted slot driver for the main applet's host routines: records every command and answers from a
// queue (9000 when it runs dry), or fails with a programmed result.
#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "applet/kvj.h"

namespace kvjtest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string d;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) d.push_back(c);
  for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 15]);
  }
  return s;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Script {
  static inline std::vector<Bytes> sent;
  static inline std::deque<Bytes> answers;
  static inline uint32_t failWith = 0;

  static uint32_t apdu(TokenSlot*, const uint8_t* command, uint32_t length, uint8_t* response, uint32_t* responseLength) {
    sent.emplace_back(command, command + length);
    if (failWith) return failWith;
    Bytes a = {0x90, 0x00};
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    if (a.size() > *responseLength) return 0xFFFF0006u;
    std::memcpy(response, a.data(), a.size());
    *responseLength = static_cast<uint32_t>(a.size());
    return 0;
  }
  static void reset() {
    sent.clear();
    answers.clear();
    failWith = 0;
  }
  static SlotDriver* driver() {
    static SlotDriver d = [] {
      SlotDriver x;
      std::memset(&x, 0, sizeof x);
      x.name = "script";
      x.apdu = &Script::apdu;
      return x;
    }();
    return &d;
  }
};

// A context on the scripted driver with the applet already selected.
inline void freshContext(TokenContext& context) {
  std::memset(&context, 0, sizeof context);
  context.driver = Script::driver();
  context.kvjSelected = 1;
  context.currentPath.length = 2;
}

}  // namespace kvjtest
