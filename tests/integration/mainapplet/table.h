// The main applet end to end: one table of host calls with their results and the token's state, run
// against a fresh factory token (default profile) through any slot driver.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "ossl.h"

namespace kvjtable {

using Bytes = std::vector<uint8_t>;

// The simulator's documented default applet key: MAC key 40..57, encryption key 60..77.
Bytes defaultAppletKey();

struct Step {
  const char* group;
  const char* name;
  std::function<void(TokenContext*)> run;
};
// The steps in order; each uses gtest assertions and builds on the ones before.
std::vector<Step> mainAppletTable(bool with2048);

// Helpers shared with the integration tests.
int32_t selectPath(TokenContext* c, std::initializer_list<uint16_t> path, KvjFileInfo* info = nullptr);
int32_t login(TokenContext* c, uint8_t id, const Bytes& key, bool right = true);
Bytes verifiedIds(TokenContext* c);
KvjSmKeys smKeys(bool enc, bool dec, bool macC, bool macR);
// Creates the user's SM key objects 0x12-0x15 (in the current DF) with the keys of smKeys().
void createSmObjects(TokenContext* c);
extern const Bytes kUserKey;
extern const Bytes kAdminKey;

}  // namespace kvjtable
