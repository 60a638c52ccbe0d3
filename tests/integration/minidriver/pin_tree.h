// The Format5 tree of a PIN-initialised token, made on a card through a token context with the format's
// own host routines: 6666, 6666/5000 with its token information, 0005, 0006, 0003 (the PIN policy), 0220,
// 0008 and the card module's root B000 with "cardcf", then the administrator's and the user's PIN objects.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "token/cardfs.h"
#include "token/token_context.h"

namespace pintest {

using Bytes = std::vector<uint8_t>;

inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline const Bytes kUserPin = str("246810");
inline const Bytes kAdminPass = str("administrator pass phrase");
inline constexpr int kRetry = 5;

// How the tree is made.
struct TreeSpec {
  bool secure = false;       // token information byte 1
  bool admin = true;         // 6666/000F and the administrator's objects
  bool policy = true;        // 0003
  uint8_t minLength = 6;     // 0003 byte 6
  uint8_t history = 10;      // 0003 byte 7
  bool mustChange = false;   // 0006 = 01
};

// Fatal gtest failures on any refusal.
inline void buildTree(TokenContext* c, const TreeSpec& spec, const Bytes& adminPass) {
  const uint8_t open[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_SELECT_FILE(c, nullptr, 0, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t root[1] = {0x6666};
  ASSERT_EQ(kvj_SELECT_FILE(c, root, 1, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x5000, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t tokenDf[2] = {0x6666, 0x5000};
  ASSERT_EQ(kvj_SELECT_FILE(c, tokenDf, 2, nullptr), 0);
  const uint8_t info[8] = {5, static_cast<uint8_t>(spec.secure ? 1 : 0), 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x000A, 8, open, nullptr, info, 8), 0);
  const uint8_t zeros[2] = {0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0005, 2, open, nullptr, zeros, 2), 0);
  const uint8_t must[1] = {0};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0006, 1, open, nullptr, must, 1), 0);
  if (spec.policy) {
    const uint8_t policy[14] = {0, 0, 0, 0, 0, 0, spec.minLength, spec.history, 0, 3, 0, 0, 0, 0};
    ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0003, 14, open, nullptr, policy, 14), 0);
  }
  ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x0220, 0, open, nullptr, nullptr, 0), 0);
  ASSERT_EQ(kvj_SELECT_FILE(c, tokenDf, 2, nullptr), 0);
  const uint8_t noDefaults[6] = {0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0008, 6, open, nullptr, noDefaults, 6), 0);
  // The card module's root with its cache counters.
  ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0xB000, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t cardmodRoot[3] = {0x6666, 0x5000, 0xB000};
  ASSERT_EQ(kvj_SELECT_FILE(c, cardmodRoot, 3, nullptr), 0);
  const uint8_t counters[6] = {0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0002, 6, open, nullptr, counters, 6), 0);
  // The files above were made past the cached file system: it forgets what it knew.
  c->currentPath.length = -1;
  cardfs_invalidateCache(c);
  if (spec.admin) {
    ASSERT_EQ(format5CreatePinObjects(c, spec.secure, 0, 0, 1, kRetry, adminPass.data(),
                                      static_cast<int32_t>(adminPass.size()), 999),
              0);
  }
  ASSERT_EQ(format5CreatePinObjects(c, spec.secure, 0, 0, 0, kRetry, kUserPin.data(),
                                    static_cast<int32_t>(kUserPin.size()), 999),
            0);
  if (spec.mustChange) {
    const uint16_t flag[3] = {0x6666, 0x5000, 0x0006};
    ASSERT_EQ(kvj_SELECT_FILE(c, flag, 3, nullptr), 0);
    const uint8_t one[1] = {1};
    ASSERT_EQ(kvj_WRITE(c, 0, one, 1), 0);
  }
}

}  // namespace pintest
