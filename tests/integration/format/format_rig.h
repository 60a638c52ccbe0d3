// The in-process rig of the format tests: the simulator's factory values in the machine hive, one
// simulated card with options, a token context on it, and the card's views (dump, files, log).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format_presets.h"

namespace formattest {

using Bytes = std::vector<uint8_t>;

// The factory values (tests/fixtures/format/factory.reg) as the machine hive of the run.
void useFactoryValues();
void dropFactoryValues();

class Card {
 public:
  explicit Card(std::vector<std::string> options);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  bool ok() const { return ok_; }
  TokenContext* context() { return &rig_.context; }
  uint32_t format(kformat::Request& request, uint32_t flags = 0);
  uint32_t format(const std::string& preset);
  // The main applet's tree as the simulator prints it (no values).
  std::string dump();
  std::optional<Bytes> file(const std::vector<uint16_t>& path);
  bool exists(const std::vector<uint16_t>& path);
  std::array<uint8_t, 8> ac(const std::vector<uint16_t>& path);
  std::string companionTree();
  std::array<uint8_t, 48> appletKey();
  // The card's log lines from `from` on, commands only (hex).
  std::vector<std::string> commands(size_t from = 0);
  size_t logSize();
  int32_t lastStatus();

 private:
  bool ok_ = false;
  SlotDriver* driver_ = nullptr;
  TokenSlot slot_{};
  kformat::Rig rig_;
};

bool startsWith(const std::string& text, const std::string& prefix);

}  // namespace formattest
