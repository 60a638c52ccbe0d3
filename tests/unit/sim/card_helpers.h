// Helpers shared by the card-shell tests: hex input and a card opened from command-line words.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const char* text) {
  bool ok = false;
  Bytes b = ksim::hexToBytes(text, &ok);
  EXPECT_TRUE(ok) << text;
  return b;
}

inline std::unique_ptr<ksim::Card> makeCard(const std::vector<std::string>& words) {
  ksim::CardOptions options;
  std::string error;
  EXPECT_TRUE(ksim::parseOptions(words, false, options, &error)) << error;
  auto card = ksim::Card::open(options, &error);
  EXPECT_NE(card, nullptr) << error;
  if (card) card->keepLogInMemory(true);
  return card;
}

}  // namespace simtest
