// Format requests of the test side: the presets of kovra-format (and of the fixture states made from
// them), the request template they fill, and a token context on a simulated or a PC/SC token.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "format5/format_init.h"
#include "kovra/slotdriver.h"
#include "token/token_context.h"

namespace kformat {

// A format request that owns its templates and PINs.
class Request {
 public:
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  FormatTemplate* get() { return &t_; }
  AttrTemplate& token() { return t_.tokenObject; }
  AttrTemplate& policy() { return t_.pinPolicy; }
  AttrTemplate& secondAuth() { return t_.secondAuth; }
  AttrTemplate& privateCaching() { return t_.privateCaching; }
  AttrTemplate& currentKey() { return t_.currentKey; }
  AttrTemplate& newKey() { return t_.newKey; }
  AttrTemplate& deviceKey() { return t_.deviceKey; }
  void setUser(const std::string& pin, int retry);
  void setSo(const std::string& passphrase, int retry);
  const std::string& userPin() const { return user_; }
  const std::string& soPin() const { return so_; }

 private:
  FormatTemplate t_;
  std::string user_, so_;
};

void addUlong(AttrTemplate& tmpl, uint32_t type, uint32_t value);
void addBytes(AttrTemplate& tmpl, uint32_t type, const void* bytes, int32_t length);
void addText(AttrTemplate& tmpl, uint32_t type, const std::string& text);

struct Preset {
  std::string name;
  std::vector<std::string> simOptions;  // the simulator options the preset's token needs
  std::string serial;                   // 4-byte serial (hex) of the fixture state
  std::string label;
};
// The presets by name: sim, plain, one-factor, fips, rsm, cc, cc-2ndauth, device-keys, erase-first.
const std::vector<Preset>& presets();
const Preset* findPreset(const std::string& name);
// Fills the request of a preset (false for an unknown name).
bool fillPreset(const std::string& name, Request& request);

// A token context on a slot: kvjInit, kvjLock, the serial number and both caches begun on the card's
// marker. Close ends the transactions and frees what the context holds (the slot stays the caller's).
struct Rig {
  TokenContext context{};
  bool open = false;
  bool refreshed = false;  // opened by the card module's state refresh (public cache file included)
};
int32_t rigOpen(Rig& rig, SlotDriver* driver, const TokenSlot* slot);
// The same through the state refresh the card module runs before its entries (tests/integration/cardfs/
// refresh.h): the public cache shared with other processes through its file, flushed at the close.
int32_t rigOpenRefreshed(Rig& rig, SlotDriver* driver, const TokenSlot* slot);
void rigClose(Rig& rig);

}  // namespace kformat
