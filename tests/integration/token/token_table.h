// The main applet's token layer against a simulated token with the identity `--identity v18 --serial
// 01020304`: one table of identity, capability, attribute and operation checks, run in process and through
// a private pcscd. Where the token's reader can be asked (in process), the escape rows give the default
// product data; through vpcd they give the answers of a token without product data.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "token/kvj_token.h"

namespace tokentable {

using Bytes = std::vector<uint8_t>;

struct Env {
  bool escape;  // the reader answers the escape (in process, readerSlot 1)
  // The commands sent since the last clear whose first bytes equal the hex text.
  std::function<int(const std::string& header)> count;
  std::function<void()> clear;
};

struct Step {
  const char* name;
  std::function<void(TokenContext*, const Env&)> run;
};

// Binds the context to the main applet's tables, gives it memory caches in a transaction and runs the
// token start (kvjInit, kvjLock) as a refresh does.
void startToken(TokenContext* context);
// Frees the caches and secrets.
void endToken(TokenContext* context);
std::vector<Step> v18Table();

Bytes hex(const std::string& text);
std::string toHex(const uint8_t* data, size_t length);

}  // namespace tokentable
