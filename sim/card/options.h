// Options of the simulated card (kovra-vcard's command line; KOVRA_SIM_OPTIONS for the plug-in).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "escape.h"

namespace ksim {

struct CardOptions {
  int atrNumber = 2;               // --atr N (1..8)
  std::vector<uint8_t> atrHex;     // --atr-hex: replaces the numbered ATR
  bool virtualReader = false;      // --virtual-reader: present the virtual reader's fixed ATR
  bool noDefaultApplet = false;    // --no-default-applet
  bool testApplet = false;         // --test-applet
  std::string statePath;           // --state FILE
  std::string logPath;             // --log FILE
  std::map<uint64_t, uint16_t> swFaults;  // --sw N:SSSS
  uint64_t removeAt = 0;           // --remove-at N[:MS]; 0: none
  int64_t removeMs = -1;           //   -1: until inserted
  uint64_t removeAfter = 0;        // --remove-after N[:MS]: command N runs, its answer is lost; 0: none
  int64_t removeAfterMs = -1;      //   -1: until inserted
  uint64_t tearAfter = 0;          // --tear N[:MS]: command N+1 does not run; 0: none
  int64_t tearMs = 1000;           //   the card is back after MS ms (0: at once)
  // Factory profile of the main applet, used when the token state is created (--profile LIST:
  // companion, device-keys, erase-first; --applet-key HEX of 48 bytes; --serial HEX of 4 bytes).
  bool mainCompanion = false;
  bool mainDeviceKeys = false;
  bool mainEraseFirst = false;
  std::vector<uint8_t> appletKey;
  int64_t serial = -1;
  // Companion applet, installed with the profile `companion` (otherwise its AID answers 6A82)
  std::vector<uint8_t> companionAdminPin;    // --companion-admin-pin HEX: the 16-byte block of PIN 0001
  uint64_t companionCapacity = 0;            // --companion-capacity N: bytes of its tree (0: default)
  uint64_t companionSeed = 0;                // --companion-seed N: deterministic random stream (0: system)
  // Identity of the main applet, read at every start and never stored: --identity NAME (current, legacy,
  // v18), then the repeatable overrides --get-data MM=HEX|none and --cfg-item T=HEX|none (nullopt: none).
  std::string identity = "current";
  std::map<uint8_t, std::optional<std::vector<uint8_t>>> getDataOverrides;
  std::map<uint8_t, std::optional<std::vector<uint8_t>>> cfgItemOverrides;
  // The reader escape (--escape-*, --no-escape); never stored.
  EscapeOptions escape;
  bool companionJoinedSm = false;            // --companion-joined-sm: long wrapped answers wrapped once, split raw
  // kovra-vcard only
  int port = 0;                    // --port P or --slot NAME
  std::string slot;
};

// The eight ATRs of the token, by number 1..8.
const std::vector<uint8_t>& numberedAtr(int number);

// Parses the words; `frontEnd` allows --port and --slot. Returns false with a message on bad input.
bool parseOptions(const std::vector<std::string>& words, bool frontEnd, CardOptions& out, std::string* error);
// Splits a text at white space (KOVRA_SIM_OPTIONS).
std::vector<std::string> splitWords(const char* text);

// The vpcd port of a named slot: kovra0 40000, kovra1 40001, zul 40016; 0 when unknown.
int slotPort(const std::string& slot);

}  // namespace ksim
