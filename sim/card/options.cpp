/*
 * Turns command-line words into CardOptions, stopping at the first bad word. splitWords cuts one
 * text into such words; parseOptions then walks them and pulls an option's value from the word
 * that follows. Options are applied as they are met, so a later one replaces what an earlier one
 * put in the same field, and after a failure the fields set so far keep their new values. Values
 * are checked before they are stored, mostly through parseNumber and hexToBytes.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "apdu.h"

namespace ksim {

// Returns a reference to a static table entry, so it stays valid for the life of the program.
// Numbers count from 1; one outside 1 to 8 gives the static empty vector.
const std::vector<uint8_t>& numberedAtr(int number) {
  static const std::vector<uint8_t> atrs[8] = {
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0xA5},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0x33},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0xF7},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x83},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x68, 0xBF, 0x81, 0xAA, 0x45, 0x47},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x30},
      {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x80, 0x73, 0xC8, 0x21, 0x10, 0xF4},
  };
  static const std::vector<uint8_t> none;
  return number >= 1 && number <= 8 ? atrs[number - 1] : none;
}

// Port 0 doubles as the "unknown name" answer, which is how parseOptions validates --slot.
int slotPort(const std::string& slot) {
  if (slot == "kovra0") return 40000;
  if (slot == "kovra1") return 40001;
  if (slot == "zul") return 40016;
  return 0;
}

namespace {
// A decimal number in [min, max].
bool parseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t& out) {
  // Nineteen digits at most keep the value below 2^64, so strtoull cannot overflow and errno needs
  // no check. An empty text is refused here because strtoull would read it as 0.
  if (text.empty() || text.size() > 19) return false;
  // The digit check also refuses signs and leading spaces, which strtoull would accept. The cast
  // is needed because isdigit is undefined for negative char values.
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (v < min || v > max) return false;
  out = v;
  return true;
}
}  // namespace

bool parseOptions(const std::vector<std::string>& words, bool frontEnd, CardOptions& o, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    // w stays bound to the option word even after value() advances i, so the messages built from
    // it below name the option and not its value.
    const std::string& w = words[i];
    // Takes the next word whatever it looks like: in "--state --log" the file name is "--log". It
    // returns false when the option is the last word.
    auto value = [&](std::string& out) {
      if (i + 1 >= words.size()) return false;
      out = words[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    if (w == "--atr") {
      if (!value(v) || !parseNumber(v, 1, 8, n)) return fail("--atr takes a number from 1 to 8");
      o.atrNumber = int(n);
      // A non-empty atrHex wins over the number, so it is cleared to let a later --atr undo an
      // earlier --atr-hex.
      o.atrHex.clear();
    } else if (w == "--atr-hex") {
      bool ok = false;
      if (!value(v)) return fail("--atr-hex takes 2 to 33 bytes in hex");
      std::vector<uint8_t> atr = hexToBytes(v.c_str(), &ok);
      if (!ok || atr.size() < 2 || atr.size() > 33) return fail("--atr-hex takes 2 to 33 bytes in hex");
      o.atrHex = atr;
    } else if (w == "--virtual-reader") {
      o.virtualReader = true;
    } else if (w == "--no-default-applet") {
      o.noDefaultApplet = true;
    } else if (w == "--test-applet") {
      o.testApplet = true;
    } else if (w == "--state") {
      if (!value(v) || v.empty()) return fail("--state takes a file name");
      o.statePath = v;
    } else if (w == "--log") {
      if (!value(v) || v.empty()) return fail("--log takes a file name");
      o.logPath = v;
    } else if (w == "--sw") {
      size_t colon;
      uint64_t sw = 0;
      // The && and || order matters: colon is set only once value() has succeeded, and v is cut
      // only once a colon was found. For "3:6982" colon is 1 and 6 - 1 - 1 = 4 digits follow, so
      // swFaults[3] becomes 0x6982. Repeating a command number replaces its status word.
      if (!value(v) || (colon = v.find(':')) == std::string::npos || !parseNumber(v.substr(0, colon), 1, UINT32_MAX, n) ||
          v.size() - colon - 1 != 4)
        return fail("--sw takes N:SSSS (command number, status word in hex)");
      bool ok = false;
      std::vector<uint8_t> swBytes = hexToBytes(v.c_str() + colon + 1, &ok);
      if (!ok || swBytes.size() != 2) return fail("--sw takes N:SSSS (command number, status word in hex)");
      sw = (uint64_t(swBytes[0]) << 8) | swBytes[1];
      o.swFaults[n] = uint16_t(sw);
    } else if (w == "--remove-at") {
      if (!value(v)) return fail("--remove-at takes N[:MS]");
      size_t colon = v.find(':');
      uint64_t ms = 0;
      // Without a colon, substr(0, npos) is the whole text and ms is not parsed. The upper bound
      // of 86400000 ms is one day.
      if (!parseNumber(v.substr(0, colon), 1, UINT32_MAX, n) ||
          (colon != std::string::npos && !parseNumber(v.substr(colon + 1), 0, 86400000, ms)))
        return fail("--remove-at takes N[:MS]");
      o.removeAt = n;
      // "5" stores -1, while "5:0" stores 0, so an omitted time stays distinct from a time of
      // zero.
      o.removeMs = colon == std::string::npos ? -1 : int64_t(ms);
    } else if (w == "--remove-after") {
      if (!value(v)) return fail("--remove-after takes N[:MS]");
      size_t colon = v.find(':');
      uint64_t ms = 0;
      if (!parseNumber(v.substr(0, colon), 1, UINT32_MAX, n) ||
          (colon != std::string::npos && !parseNumber(v.substr(colon + 1), 0, 86400000, ms)))
        return fail("--remove-after takes N[:MS]");
      o.removeAfter = n;
      o.removeAfterMs = colon == std::string::npos ? -1 : int64_t(ms);
    } else if (w == "--companion-admin-pin") {
      bool ok = false;
      std::vector<uint8_t> pin;
      // When the value is missing, ok stays false and the size test below reports it with the same
      // message as bad hex.
      if (value(v)) pin = hexToBytes(v.c_str(), &ok);
      if (!ok || pin.size() != 16) return fail("--companion-admin-pin takes 16 bytes in hex");
      o.companionAdminPin = pin;
    } else if (w == "--companion-capacity") {
      // The lower bound of 256 keeps an explicit capacity apart from the 0 that stands for the
      // default.
      if (!value(v) || !parseNumber(v, 256, 1u << 24, n)) return fail("--companion-capacity takes 256 to 16777216 bytes");
      o.companionCapacity = n;
    } else if (w == "--companion-seed") {
      if (!value(v) || !parseNumber(v, 0, UINT64_MAX, n)) return fail("--companion-seed takes a number");
      o.companionSeed = n;
    } else if (w == "--companion-joined-sm") {
      o.companionJoinedSm = true;
    } else if (w == "--tear") {
      if (!value(v)) return fail("--tear takes N[:MS]");
      size_t colon = v.find(':');
      // Unlike the removal options, an omitted time here means 1000 ms and not "until inserted".
      uint64_t ms = 1000;
      if (!parseNumber(v.substr(0, colon), 1, UINT32_MAX, n) ||
          (colon != std::string::npos && !parseNumber(v.substr(colon + 1), 0, 86400000, ms)))
        return fail("--tear takes N[:MS]");
      o.tearAfter = n;
      o.tearMs = int64_t(ms);
    } else if (w == "--profile") {
      if (!value(v)) return fail("--profile takes companion, device-keys and erase-first, comma-separated");
      size_t start = 0;
      // The comparison is <= so that an empty item is seen and refused: "" fails at once, and
      // "companion," sets start to 10, the text's length, and fails on the empty item there. For
      // "companion,erase-first" the items start at 0 and 10.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Items only switch flags on, so several --profile options add up.
        if (item == "companion") o.mainCompanion = true;
        else if (item == "device-keys") o.mainDeviceKeys = true;
        else if (item == "erase-first") o.mainEraseFirst = true;
        else return fail("--profile takes companion, device-keys and erase-first, comma-separated");
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (w == "--applet-key") {
      bool ok = false;
      if (!value(v)) return fail("--applet-key takes 48 bytes in hex");
      std::vector<uint8_t> key = hexToBytes(v.c_str(), &ok);
      if (!ok || key.size() != 48) return fail("--applet-key takes 48 bytes in hex");
      o.appletKey = key;
    } else if (w == "--serial") {
      bool ok = false;
      if (!value(v)) return fail("--serial takes 4 bytes in hex");
      std::vector<uint8_t> s = hexToBytes(v.c_str(), &ok);
      if (!ok || s.size() != 4) return fail("--serial takes 4 bytes in hex");
      // The bytes are widened to 64 bits before shifting, so 80 00 00 01 becomes 2147483649 and
      // cannot be confused with the -1 that marks an unset serial.
      o.serial = int64_t(s[0]) << 24 | int64_t(s[1]) << 16 | int64_t(s[2]) << 8 | s[3];
    } else if (w == "--identity") {
      if (!value(v) || (v != "current" && v != "legacy" && v != "v18"))
        return fail("--identity takes current, legacy or v18");
      o.identity = v;
    } else if (w == "--get-data" || w == "--cfg-item") {
      const bool mode = w == "--get-data";
      const std::string usage = mode ? "--get-data takes MM=HEX or MM=none (MM a mode in hex)"
                                     : "--cfg-item takes T=HEX or T=none (T a tag from 1 to 255)";
      size_t eq;
      // Splits at the first equals sign; eq == 0 refuses an empty key.
      if (!value(v) || (eq = v.find('=')) == std::string::npos || eq == 0) return fail(usage);
      uint64_t key = 0;
      if (mode) {
        bool ok = false;
        std::vector<uint8_t> m = hexToBytes(v.substr(0, eq).c_str(), &ok);
        if (!ok || m.size() != 1) return fail(usage);
        key = m[0];
      } else if (!parseNumber(v.substr(0, eq), 1, 255, key)) {
        return fail(usage);
      }
      std::string text = v.substr(eq + 1);
      // Three outcomes are kept apart: "none" stores nullopt, nothing after the equals sign stores
      // a present but empty value, and hex stores its bytes. The key is inserted in each case, and
      // a repeated key replaces its earlier override.
      std::optional<std::vector<uint8_t>> item;
      if (text != "none") {
        bool ok = false;
        std::vector<uint8_t> bytes = text.empty() ? std::vector<uint8_t>{} : hexToBytes(text.c_str(), &ok);
        if (!text.empty() && !ok) return fail(usage);
        if (bytes.size() > 254) return fail(w + ": a value over 254 bytes is refused");
        item = bytes;
      }
      (mode ? o.getDataOverrides : o.cfgItemOverrides)[uint8_t(key)] = item;
    } else if (w == "--no-escape") {
      o.escape.enabled = false;
    } else if (w == "--escape-product") {
      const std::string usage = "--escape-product takes PPPP:MAJ.MIN (product id in hex, firmware version)";
      size_t colon, dot;
      uint64_t major = 0, minor = 0;
      bool ok = false;
      // The colon must be at index 4, which forces four product digits and also catches a missing
      // colon. In "0700:2.5" the dot is at 6, giving product 0x0700, major 2 and minor 5.
      if (!value(v) || (colon = v.find(':')) != 4 || (dot = v.find('.', colon)) == std::string::npos)
        return fail(usage);
      std::vector<uint8_t> id = hexToBytes(v.substr(0, 4).c_str(), &ok);
      if (!ok || id.size() != 2 || !parseNumber(v.substr(colon + 1, dot - colon - 1), 0, 255, major) ||
          !parseNumber(v.substr(dot + 1), 0, 255, minor))
        return fail(usage);
      // Stored only after the three parts have been checked, so a bad version does not leave a new
      // product id behind.
      o.escape.productId = uint16_t(id[0] << 8 | id[1]);
      o.escape.firmwareMajor = uint8_t(major);
      o.escape.firmwareMinor = uint8_t(minor);
    } else if (w == "--escape-build" || w == "--escape-config") {
      const bool build = w == "--escape-build";
      const size_t digits = build ? 8 : 4;
      bool ok = false;
      std::vector<uint8_t> b;
      // The text length is compared first, so leading zeros have to be written out: a build of
      // 1234 is given as 00001234.
      if (value(v) && v.size() == digits) b = hexToBytes(v.c_str(), &ok);
      if (!ok || b.size() != digits / 2) return fail(w + (build ? " takes 8 hex digits" : " takes 4 hex digits"));
      uint32_t x = 0;
      // Folds the bytes big-endian: 00 00 12 34 becomes 0x1234.
      for (uint8_t byte : b) x = x << 8 | byte;
      if (build) o.escape.build = x;
      else o.escape.configWord = uint16_t(x);
    } else if (w == "--escape-opaque") {
      bool ok = false;
      std::vector<uint8_t> b;
      if (value(v)) b = hexToBytes(v.c_str(), &ok);
      if (!ok || b.size() != 4) return fail("--escape-opaque takes 4 bytes in hex");
      o.escape.opaque = b;
    } else if (w == "--escape-fault") {
      if (!value(v) || (v != "short" && v != "status")) return fail("--escape-fault takes short or status");
      o.escape.fault = v == "short" ? EscapeOptions::Fault::Short : EscapeOptions::Fault::Status;
    } else if (frontEnd && w == "--port") {
      if (!value(v) || !parseNumber(v, 1, 65535, n)) return fail("--port takes a TCP port");
      o.port = int(n);
    } else if (frontEnd && w == "--slot") {
      if (!value(v) || slotPort(v) == 0) return fail("--slot takes kovra0, kovra1 or zul");
      o.slot = v;
      // The slot sets the port too, so of --port and --slot the later one decides the port, while
      // the slot name stays recorded.
      o.port = slotPort(v);
      if (v == "zul") o.virtualReader = true;
    } else {
      return fail("unknown option: " + w);
    }
  }
  return true;
}

// There is no quoting, so a value cannot contain white space. Runs of spaces give no empty words,
// and a null text gives an empty list.
std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string word;
  for (const char* p = text;; ++p) {
    // The terminator is handled like a space so that the last word is stored before the loop ends.
    if (!*p || std::isspace(static_cast<unsigned char>(*p))) {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (!*p) break;
    } else {
      word.push_back(*p);
    }
  }
  return out;
}

}  // namespace ksim
