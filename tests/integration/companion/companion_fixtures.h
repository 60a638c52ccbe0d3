// Shared by the companion tests: PIN blocks, the access bytes a format writes, fixture files.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "../../unit/applet/mvk_sm_oracle.h"

namespace mvkfix {

using mvktest::Bytes;
using mvktest::cat;
using mvktest::hex;

// The PIN's bytes, then 0xFF to 16 bytes.
inline Bytes block16(const std::string& pin) {
  Bytes b(16, 0xFF);
  for (size_t i = 0; i < pin.size() && i < 16; ++i) b[i] = uint8_t(pin[i]);
  return b;
}

// Access bytes written by a format; `custom` when the new administration PIN is not the default (the
// pairs naming the administrator are FF FF otherwise).
struct Access {
  Bytes puk, user, logical, dir, key, key2nd, pin2nd;
  explicit Access(bool custom) {
    auto a = [&](const char* pair) { return custom ? hex(pair) : hex("FFFF"); };
    puk = cat(cat(cat(hex("FFFF"), a("4001")), cat(a("0001"), a("0001"))), cat(cat(hex("FFFF"), a("0001")), hex("4000")));
    user = cat(cat(hex("FFFF 4010"), cat(a("0001"), a("0001"))), hex("FFFF 0002 4000"));
    logical = cat(cat(hex("FFFF"), cat(a("0001"), a("0001"))), cat(a("0001"), hex("FFFF FFFF FFFF")));
    dir = cat(cat(hex("0001 0001"), cat(a("0001"), a("0001"))), hex("0004 0004"));
    key = cat(cat(hex("0000 4007"), cat(a("0001"), a("0001"))), hex("8004 FFFF E003"));
    key2nd = cat(cat(hex("0000 4007"), cat(a("0001"), a("0001"))), hex("8004 FFFF E121"));
    pin2nd = cat(cat(hex("FFFF 4121"), cat(a("0001"), a("0001"))), hex("FFFF FFFF 6003"));
  }
};

// A file of tests/fixtures/companion ("" when missing).
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVRA_FIXTURE_DIR) + "/companion/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace mvkfix
