// Sits between the host and a slot driver: records every exchange, can change one command or one
// response on its way, and injects faults at the k-th command of a header (a status word in place of the
// card's answer, or a removal of the card just before it) from outside the code under test.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "kovra/slotdriver.h"

struct Tap {
  using Bytes = std::vector<uint8_t>;
  struct Fault {
    Bytes header;      // the command's first bytes
    int countdown;     // the k-th such command from now (1: the next one)
    uint16_t sw;       // answered instead of the card, when not a removal
    bool remove;       // onRemove runs before the command goes to the card
    bool after = false;  // with remove: the command runs on the card, then onRemove; its answer is lost
  };

  static inline SlotDriver* inner = nullptr;
  static inline SlotDriver outer;
  static inline std::vector<std::pair<Bytes, Bytes>> log;
  static inline std::function<void(Bytes&)> onCommand;
  static inline std::function<void(Bytes&)> onResponse;
  static inline std::vector<Fault> faults;
  static inline std::function<void()> onRemove;

  static uint32_t apdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                       uint32_t* responseLength) {
    Bytes cmd(command, command + length);
    if (onCommand) {
      onCommand(cmd);
      onCommand = nullptr;
    }
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (cmd.size() < it->header.size() || !std::equal(it->header.begin(), it->header.end(), cmd.begin())) continue;
      if (--it->countdown > 0) continue;
      const Fault fault = *it;
      faults.erase(it);
      if (fault.remove && fault.after) {
        // The card runs the command; the answer is lost with the card, so the host sees what the driver
        // reports for a card that is gone.
        uint32_t ignored = *responseLength;
        inner->apdu(slot, cmd.data(), static_cast<uint32_t>(cmd.size()), response, &ignored);
        if (onRemove) onRemove();
        break;
      }
      if (fault.remove) {
        if (onRemove) onRemove();
        break;
      }
      if (*responseLength < 2) return 0xFFFF0006u;
      response[0] = static_cast<uint8_t>(fault.sw >> 8);
      response[1] = static_cast<uint8_t>(fault.sw);
      *responseLength = 2;
      log.emplace_back(cmd, Bytes(response, response + 2));
      return 0;
    }
    uint32_t capacity = *responseLength;
    uint32_t rc = inner->apdu(slot, cmd.data(), static_cast<uint32_t>(cmd.size()), response, responseLength);
    if (rc) {
      log.emplace_back(cmd, Bytes());
      return rc;
    }
    Bytes resp(response, response + *responseLength);
    if (onResponse) {
      onResponse(resp);
      onResponse = nullptr;
      if (resp.size() > capacity) return 0xFFFF0006u;
      std::memcpy(response, resp.data(), resp.size());
      *responseLength = static_cast<uint32_t>(resp.size());
    }
    log.emplace_back(cmd, resp);
    return 0;
  }
  static SlotDriver* wrap(SlotDriver* driver) {
    inner = driver;
    outer = *driver;
    outer.apdu = &Tap::apdu;
    log.clear();
    faults.clear();
    onCommand = nullptr;
    onResponse = nullptr;
    return &outer;
  }
  static int count(uint8_t cla, uint8_t ins, uint8_t p1) {
    int n = 0;
    for (auto& [c, r] : log)
      if (c.size() >= 4 && c[0] == cla && c[1] == ins && c[2] == p1) ++n;
    return n;
  }
  // Commands whose first bytes are `header`.
  static int count(const Bytes& header) {
    int n = 0;
    for (auto& [c, r] : log)
      if (c.size() >= header.size() && std::equal(header.begin(), header.end(), c.begin())) ++n;
    return n;
  }
};
