// A small independent host for the simulated companion applet: raw APDUs, chaining, GET RESPONSE,
// secure messaging computed with OpenSSL, and the format sequence of the token layer.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "companion_fixtures.h"
#include "companion.h"

namespace simtest {

using mvktest::Bytes;
using mvktest::cat;
using mvktest::hex;

// raw() compares the data of a SELECT by name with this value in full, and a different or
// shortened name is answered 6A82.
inline const Bytes kAid = hex("A000000164 4D6F7276656B 01");
// The simulator's factory block of PIN 0001.
inline const Bytes kDefaultAdmin = [] {
  // Binding the reference to a member of the temporary keeps the whole configuration object alive
  // until the lambda returns, so the copy below reads valid memory.
  const auto& pin = ksim::CompanionConfig().adminPin;
  return Bytes(pin.begin(), pin.end());
}();

using mvkfix::block16;
using FormatAccess = mvkfix::Access;

// Keeps a reference to the applet, which must outlive the client. State on the host side is
// limited to the session keys with their counter, the failure flag and the command count.
class Client {
 public:
  // `joinedSm`: the applet wraps a long answer once and splits it raw (--companion-joined-sm), else every
  // piece comes wrapped on its own.
  explicit Client(ksim::CompanionApplet& applet, bool joinedSm = false) : applet_(applet), joinedSm_(joinedSm) {}

  // One APDU as the card shell routes it. Returns the status word; data into *out.
  uint16_t raw(const Bytes& apdu, Bytes* out = nullptr) {
    ksim::Command c;
    ksim::Response r;
    if (!ksim::parseCommand(apdu.data(), apdu.size(), c)) {
      r = ksim::Response::status(0x6700);
    } else if (c.cla == 0 && c.ins == 0xA4 && c.p1 == 4 && c.p2 == 0) {
      r = c.data == kAid ? applet_.select(c) : ksim::Response::status(0x6A82);
    } else {
      r = applet_.process(c);
    }
    if (!r.beyondNe && r.data.size() > c.ne) ADD_FAILURE() << "answer beyond Ne without the flag";
    if (out) *out = r.data;
    ++commands;
    return r.sw;
  }

  // Lc is a single byte, so data may hold at most 255 bytes, and empty data leaves Lc out. A
  // negative le omits Le, while 0 is sent as 00 and asks for 256 bytes.
  static Bytes apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le) {
    Bytes a{cla, ins, p1, p2};
    if (!data.empty()) {
      a.push_back(uint8_t(data.size()));
      a = cat(a, data);
    }
    if (le >= 0) a.push_back(uint8_t(le));
    return a;
  }

  // Follows 61xx with GET RESPONSE, joining the pieces.
  uint16_t collect(uint16_t sw, Bytes& data) {
    while ((sw & 0xFF00) == 0x6100) {
      Bytes more;
      sw = raw(Bytes{0x00, 0xC0, 0x00, 0x00, uint8_t(sw & 0xFF)}, &more);
      data = cat(data, more);
    }
    return sw;
  }

  // The answer to a wrapped command (its first piece in `r`, sent with `sw`), checked and decrypted:
  // piece by piece, each with its own counter step, or once joined. False for any defect.
  bool unwrapAnswer(uint16_t& sw, Bytes& r, Bytes& plainAnswer) {
    plainAnswer.clear();
    if (joinedSm_) {
      sw = collect(sw, r);
      return mvktest::unwrapResponse(keys, r, sw, plainAnswer);
    }
    for (;;) {
      Bytes piece;
      // The status is part of what is checked, so each piece is unwrapped with the status it
      // arrived with, before the next request overwrites both. Swapping the steps would also upset
      // the counter order.
      if (!mvktest::unwrapResponse(keys, r, sw, piece)) return false;
      plainAnswer = cat(plainAnswer, piece);
      if ((sw & 0xFF00) != 0x6100) return true;
      sw = raw(Bytes{0x00, 0xC0, 0x00, 0x00, uint8_t(sw & 0xFF)}, &r);
    }
  }

  // A plain command in pieces of 255 bytes.
  uint16_t plain(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, int le = -1,
                 Bytes* out = nullptr) {
    size_t pos = 0;
    // Strictly greater, so data of exactly 255 bytes goes out as one unchained command, and 260
    // bytes become 255 with the chaining bit 0x10 plus a final 5. A refused piece ends the
    // transfer and leaves *out untouched.
    while (data.size() - pos > 255) {
      Bytes piece(data.begin() + long(pos), data.begin() + long(pos + 255));
      uint16_t sw = raw(apdu(cla | 0x10, ins, p1, p2, piece, -1));
      if (sw != 0x9000) return sw;
      pos += 255;
    }
    Bytes r;
    uint16_t sw = raw(apdu(cla, ins, p1, p2, Bytes(data.begin() + long(pos), data.end()), le), &r);
    sw = collect(sw, r);
    if (out) *out = r;
    return sw;
  }

  // A wrapped command in pieces of 220 bytes; every answer must pass the checks (else smFailed).
  uint16_t secure(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, int le = -1,
                  Bytes* out = nullptr) {
    smFailed = false;
    size_t pos = 0;
    while (data.size() - pos > 220) {
      Bytes piece(data.begin() + long(pos), data.begin() + long(pos + 220));
      Bytes r, plainAnswer;
      uint16_t sw = raw(mvktest::wrapCommand(keys, cla | 0x10, ins, p1, p2, piece, -1), &r);
      if (!unwrapAnswer(sw, r, plainAnswer)) {
        smFailed = true;
        return sw;
      }
      if (sw != 0x9000) return sw;
      pos += 220;
    }
    Bytes r, plainAnswer;
    uint16_t sw = raw(mvktest::wrapCommand(keys, cla, ins, p1, p2, Bytes(data.begin() + long(pos), data.end()), le), &r);
    if (!unwrapAnswer(sw, r, plainAnswer)) smFailed = true;
    if (out) *out = plainAnswer;
    return sw;
  }

  // GET SM PUBLIC KEY and OPEN SM with a fresh x; the keys follow from B^x.
  uint16_t openSm() {
    Bytes pub;
    uint16_t sw = plain(0x80, 0x48, 0x00, 0x80, {}, 0, &pub);
    if (sw != 0x9000 || pub.size() != 260) return sw ? sw : 0x6F00;
    // Drops the 4-byte head 82820100 and leaves the 256-byte value B.
    Bytes b(pub.begin() + 4, pub.end());
    Bytes x(64);
    // Random even when the applet is seeded, so the session keys differ from one channel to the
    // next.
    RAND_bytes(x.data(), 64);
    Bytes y = mvktest::dhModExp(Bytes{2}, x);
    Bytes r;
    sw = plain(0x80, 0x86, 0x00, 0x00, cat(hex("7C820100"), y), 0x20, &r);
    if (sw != 0x9000 || r.size() != 32) return sw;
    // Reached after a complete answer, so a refused OPEN SM leaves the previous keys in place. The
    // derivation takes the shared secret and the 32 answer bytes, and the new keys start with the
    // counter at zero.
    mvktest::deriveKeys(mvktest::dhModExp(b, x), r, keys);
    return sw;
  }

  uint16_t selectApplet() { return plain(0x00, 0xA4, 0x04, 0x00, kAid, 0); }
  // An empty path selects the MF. Otherwise the path is sent from 3F00 down: {0x00D1, 0x0005}
  // becomes 3F0000D10005.
  uint16_t select(std::initializer_list<uint16_t> path, Bytes* fcp = nullptr) {
    if (path.size() == 0) return plain(0x80, 0xA4, 0x00, 0x0C, {}, 0, fcp);
    Bytes data{0x3F, 0x00};
    for (uint16_t id : path) data = cat(data, Bytes{uint8_t(id >> 8), uint8_t(id)});
    return plain(0x80, 0xA4, 0x08, 0x0C, data, 0, fcp);
  }
  uint16_t verify(uint8_t id, const Bytes& block) { return secure(0x00, 0x20, 0x00, uint8_t(0x80 | id), block); }
  uint16_t changePin(uint8_t id, const Bytes& block) {
    // The length 0x12 stands for the two bytes 81 10 and a 16-byte block, so the block must be
    // exactly 16 bytes long.
    return secure(0x80, 0x24, 0x00, uint8_t(0x80 | id), cat(hex("62128110"), block));
  }

  // Wrapping a command and unwrapping its answer each advance the counter in here. Tests that wrap
  // by hand must use this object, or host and applet fall out of step.
  mvktest::SmKeys keys;
  // Describes the last secure() call alone, as each call clears it first.
  bool smFailed = false;
  int commands = 0;

 private:
  ksim::CompanionApplet& applet_;
  bool joinedSm_;
};

// n is the unlock limit and shares a byte with the limit of three tries, so it must stay below 16:
// n = 10 gives 3A. With 0 the unlocks are not limited.
inline Bytes createPin(uint16_t id, uint8_t n, const Bytes& block, const Bytes& ac) {
  Bytes inner = cat(cat(Bytes{0x83, 0x02, uint8_t(id >> 8), uint8_t(id)}, hex("80020010 8A0104")),
                    cat(Bytes{0x85, 0x05, 0x00, 0x01, 0x00, 0x00, uint8_t(0x30 | n)}, mvktest::tlv(0x86, ac)));
  inner = cat(inner, mvktest::tlv(0x81, block));
  return mvktest::tlv(0x62, inner);
}
inline Bytes createLogical(uint16_t id, const Bytes& rule, const Bytes& ac) {
  Bytes inner = cat(Bytes{0x83, 0x02, uint8_t(id >> 8), uint8_t(id)}, hex("8A0104 850400010F00"));
  inner = cat(cat(inner, mvktest::tlv(0x86, ac)), mvktest::tlv(0x81, rule));
  return mvktest::tlv(0x62, inner);
}
inline Bytes createDir(uint16_t id, const Bytes& ac) {
  return mvktest::tlv(0x62, cat(cat(Bytes{0x83, 0x02, uint8_t(id >> 8), uint8_t(id)}, hex("8A0104")), mvktest::tlv(0x86, ac)));
}
inline Bytes createKey(int bits, const Bytes& ac) {
  // The key size goes out in bytes, high byte first: 2048 bits give 01 00 and 1024 bits give 00
  // 80.
  Bytes inner = cat(hex("83020005"), Bytes{0x80, 0x02, uint8_t((bits / 8) >> 8), uint8_t(bits / 8)});
  inner = cat(cat(inner, hex("8A0104 850405042000")), cat(mvktest::tlv(0x86, ac), hex("8F00")));
  return mvktest::tlv(0x62, inner);
}

// With the defaults both administrator blocks are the factory one, so formatting changes no PIN
// and uses the rules for a default administrator.
struct FormatRequest {
  Bytes currentAdmin = kDefaultAdmin;
  Bytes newAdmin = kDefaultAdmin;
  Bytes userPin = block16("123456");
  Bytes puk = block16("PUK-0042");
  Bytes importPin = block16("import-7");
  int dirs2048 = 3;
  int dirs1024 = 0;
  bool secondAuth = false;
};

// The format sequence of the token layer (steps 2 to 10), each answer checked.
inline void formatCard(Client& c, const FormatRequest& q) {
  bool custom = q.newAdmin != kDefaultAdmin;
  FormatAccess ac(custom);
  ASSERT_EQ(c.selectApplet(), 0x9000);
  ASSERT_EQ(c.select({}), 0x9000);
  ASSERT_EQ(c.plain(0x80, 0x86, 0xFF, 0xFF), 0x9000);
  ASSERT_EQ(c.openSm(), 0x9000);
  ASSERT_EQ(c.verify(1, q.currentAdmin), 0x9000);
  ASSERT_FALSE(c.smFailed);
  ASSERT_EQ(c.plain(0x00, 0xE4, 0x01, 0x00), 0x9000);
  // The administrator PIN outlives the deletion with its current value. This verification also
  // carries over the closing of the channel below, since CHANGE PIN follows the new OPEN SM
  // directly.
  ASSERT_EQ(c.verify(1, q.currentAdmin), 0x9000);
  ASSERT_EQ(c.plain(0x80, 0x46, 0x00, 0x00), 0x9000);
  ASSERT_EQ(c.plain(0x80, 0x86, 0xFF, 0xFF), 0x9000);
  // The channel is opened again after GENERATE SM KEY so that openSm() reads and uses the new
  // public value.
  ASSERT_EQ(c.openSm(), 0x9000);
  if (q.newAdmin != q.currentAdmin) {
    ASSERT_EQ(c.changePin(1, q.newAdmin), 0x9000);
    // The creations that follow need the administrator verified, so the new block is presented
    // straight after the change.
    ASSERT_EQ(c.verify(1, q.newAdmin), 0x9000);
  }
  ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createPin(0x0002, 0, q.puk, ac.puk)), 0x9000);
  ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createPin(0x0003, 10, q.userPin, ac.user)), 0x9000);
  ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createPin(0x0006, 0, q.importPin, ac.puk)), 0x9000);
  ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createLogical(0x0004, hex("E30A 89020001 89020003 8800"), ac.logical)),
            0x9000);
  ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00,
                    createLogical(0x0007, hex("E310 89020006 89020001 89020003 8800 8700"), ac.logical)),
            0x9000);
  ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createLogical(0x0010, hex("E30A 89020002 89020003 8800"), ac.logical)),
            0x9000);
  ASSERT_EQ(c.plain(0x80, 0x86, 0xFF, 0xFF), 0x9000);
  auto makeDir = [&](uint16_t id, int bits) {
    ASSERT_EQ(c.select({}), 0x9000);
    ASSERT_EQ(c.plain(0x00, 0xE0, 0x38, 0x00, createDir(id, ac.dir)), 0x9000);
    ASSERT_EQ(c.select({id}), 0x9000);
    ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createKey(bits, q.secondAuth ? ac.key2nd : ac.key)), 0x9000);
    if (q.secondAuth) {
      ASSERT_EQ(c.plain(0x00, 0xE0, 0x08, 0x00, createPin(0x0021, 3, Bytes(16, 0xFF), ac.pin2nd)), 0x9000);
    }
    // DEACTIVATE carries no path and acts on the current selection, so the directory is selected
    // again after its contents are created. Deactivation comes last because a deactivated
    // directory refuses further creations.
    ASSERT_EQ(c.select({id}), 0x9000);
    ASSERT_EQ(c.plain(0x00, 0x04, 0x00, 0x00), 0x9000);
  };
  // At least one 2048-bit directory is made even when dirs2048 is 0. The default of 3 gives 00D1,
  // 00D2 and 00D3, and the 1024-bit ones count up from 01D1.
  for (int i = 0; i < std::max(q.dirs2048, 1); ++i) makeDir(uint16_t(0x00D1 + i), 2048);
  for (int i = 0; i < q.dirs1024; ++i) makeDir(uint16_t(0x01D1 + i), 1024);
  ASSERT_EQ(c.select({}), 0x9000);
}

}  // namespace simtest
