// The companion applet of the simulated token: a file tree with PIN, logical and RSA key objects under
// access rules, a Diffie-Hellman-opened secure channel (RFC 3526 group 14, two-key 3DES, retail MAC),
// command chaining and GET RESPONSE. Written from what the host sends and expects; sim/README.md
// ("Companion applet") lists the behaviour it chooses where the host leaves it open.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "applet.h"

namespace ksim {

// Simulator configuration (never host code).
struct CompanionConfig {
  // Factory block of PIN 0001 (16 bytes) and its tries.
  std::array<uint8_t, 16> adminPin = {'8', '3', '1', '6', '0', '2', '7', '4',
                                      '9', '5', '3', '8', '1', '6', '2', '4'};
  uint8_t adminTries = 3;
  // Bytes the tree may use; a CREATE beyond it answers 6501.
  size_t capacity = 65536;
  // 0: the system's random generator; otherwise a deterministic stream (DH private values, R, the
  // random parts of the applet's answers). RSA key generation always uses the system's generator.
  uint64_t rngSeed = 0;
  // Framing of a long answer to a wrapped command. false (the default): every piece is wrapped on its
  // own (its own counter step and MAC; 99 carries 61xx announcing the next wrapped piece, or the final
  // status word). true: the whole answer is wrapped once and split raw across the pieces.
  bool joinedSm = false;
};

// Test hooks that spoil what the applet answers (tamper tables of the host's checks).
struct CompanionTamper {
  enum class Answer {
    None,
    FlipMac,        // one bit of the response MAC flipped
    Plain9000,      // a plain 9000 without secure-messaging objects
    Drop99,         // no 99 object (MAC over what is left)
    Alter99,        // 99 carries another status word than the outer one (MAC valid)
    BadPadding,     // the cryptogram's plaintext ends without 80 00.. (MAC valid)
    BadIndicator,   // padding indicator 02 (MAC valid)
    TrailingBytes,  // two bytes after the 8E object
    Oversize,       // a response of 2100 bytes (first piece only; then delivered raw in pieces)
    Bare,           // the piece's plaintext without secure-messaging objects, with its status word
  };
  Answer nextWrapped = Answer::None;  // applied to the next wrapped answer, then cleared
  size_t piece = 0;                   // per-piece framing: the piece (0 the first) that nextWrapped spoils
  size_t pieceSize = 0;               // non-zero: every response piece holds at most this many bytes
  std::vector<uint8_t> publicValue;   // non-empty: GET SM PUBLIC KEY answers this in place of B
  size_t openSmAnswerLength = 32;     // bytes of R answered by OPEN SM
};

class CompanionApplet : public Applet {
 public:
  explicit CompanionApplet(const CompanionConfig& config = CompanionConfig());
  ~CompanionApplet() override;
  CompanionApplet(const CompanionApplet&) = delete;
  CompanionApplet& operator=(const CompanionApplet&) = delete;

  const std::vector<uint8_t>& aid() const override;
  Response select(const Command& command) override;
  Response process(const Command& command) override;
  void resetTransient() override;
  std::vector<uint8_t> save() const override;
  bool load(const std::vector<uint8_t>& blob) override;

  // ---- inspection for tests ----
  // The tree, one object per line (no secrets): id, kind, life cycle, access bytes, tag-85 bytes,
  // sizes, counters, key presence.
  std::string dumpTree() const;
  bool channelOpen() const;
  std::array<uint8_t, 16> encKey() const;
  std::array<uint8_t, 16> macKey() const;
  std::array<uint8_t, 8> ssc() const;
  std::vector<uint8_t> dhPrivate() const;  // b, 64 bytes
  std::vector<uint8_t> dhPublic() const;   // B, 256 bytes
  // The modulus and public exponent of key object `keyId` in directory `dirId` (empty when none).
  std::vector<uint8_t> keyModulus(uint16_t dirId, uint16_t keyId) const;
  std::vector<uint8_t> keyExponent(uint16_t dirId, uint16_t keyId) const;
  CompanionTamper& tamper();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Applet> makeCompanionApplet(const CompanionConfig& config = CompanionConfig());

}  // namespace ksim
