// The simulated token's main applet: file tree with access conditions, objects (PINs, challenge-response
// test objects, secure-messaging keys, RSA and EC keys), GET DATA profile, volatile data, secure messaging
// and the administration MAC. The card shell routes APDUs to it by AID; its persistent part is a blob that
// the shell keeps in its state file.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_crypto.h"

namespace kovrasim {

inline constexpr uint8_t kMainAppletAid[7] = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};

// Factory profile of a fresh token state.
struct MainAppletProfile {
  bool companion = false;    // item 0x11 = 01, PIN 0x34 "plonk" in the MF, MF byte 1 = 0x34
  bool deviceKeys = false;   // 666A with RSA-2048 key 0x31, 6666 with AC 00 FF FF FF FF FF FF 00
  bool eraseFirst = false;   // GET DATA 16 = 01
  std::array<uint8_t, 48> appletKey = defaultAppletKey();
  std::string clearingPin = "plonk";
  std::optional<uint32_t> serial;  // random when unset
  uint32_t totalMemory = 80000;
  int directoryPageSize = 100;     // 1-120
  // Identity (GET DATA answers), never stored: a named set of answers and overrides on top of it.
  enum class Identity { Current, Legacy, V18 } identity = Identity::Current;
  std::map<uint8_t, std::optional<Bytes>> getData;   // mode -> value; nullopt answers 6A88
  std::map<uint8_t, std::optional<Bytes>> cfgItems;  // tag -> value; nullopt removes the item
  static std::array<uint8_t, 48> defaultAppletKey();
};

// Memory cost model of GET DATA 14 (free = total minus these).
inline constexpr uint32_t kCostFile = 32;       // + content size
inline constexpr uint32_t kCostObject = 24;     // + value bytes
inline constexpr uint32_t kCostRsaPerBit = 2;   // RSA key: 24 + bits / 2 (n + five halves + e)
inline constexpr uint32_t kCostEcPerByte = 3;   // EC key: 24 + 3·L (d and Q)

enum : uint8_t { FILE_DF = 1, FILE_EF = 2, FILE_CURVE = 3 };
enum : uint8_t { OBJ_TEST = 0, OBJ_SM = 1, OBJ_KEY = 3 };

struct SimObject {
  uint8_t id = 0;
  uint8_t cls = 0;                     // TLV 18
  std::array<uint8_t, 3> desc{};       // TLV 1A
  uint8_t retry = 0;                   // TLV 06 as created
  uint8_t tries = 0;
  std::array<uint8_t, 8> ac{};         // padded FF
  std::array<uint8_t, 16> sm{};        // padded 00
  Bytes value;                         // PIN, 24-byte key, logical ids, EC private value
  uint16_t ara = 0;                    // TLV 1D, 0 none
  bool hasUsage = false;               // TLV 1C given
  uint16_t usage = 0;
  bool usageOn = false;                // TLV 26 00 01
  RsaComponents rsa;                   // RSA key parts as set so far
  std::vector<uint16_t> curvePath;     // EC curve file path from the MF
  Bytes ecQ;                           // EC public point X ‖ Y
  // transient hash state of SIGN INIT/UPDATE
  int hashAlg = -1;
  Bytes hashData;

  int maxTries() const { return retry & 0x0F; }
  bool isPin() const { return cls == OBJ_TEST && desc[0] == 0x00; }
  bool isMac3() const { return cls == OBJ_TEST && desc[0] == 0x03; }
  bool isLogical() const { return cls == OBJ_TEST && desc[0] == 0x02; }
  bool isRsa() const { return cls == OBJ_KEY && (desc[0] == 0x05 || desc[0] == 0x09); }
  bool isEc() const { return cls == OBJ_KEY && desc[0] == 0x0B; }
  int rsaBits() const { return (desc[1] & 0x04) ? 2048 : 1024; }
  bool rsaComplete() const;
  void wipe();
};

struct SimFile {
  uint8_t type = FILE_DF;
  uint16_t id = 0x3F00;
  Bytes content;
  std::array<uint8_t, 8> ac{};
  std::array<uint8_t, 16> sm{};
  SimFile* parent = nullptr;
  std::vector<std::unique_ptr<SimFile>> children;
  std::vector<std::unique_ptr<SimObject>> objects;
  bool isDf() const { return type == FILE_DF; }
  SimFile* child(uint16_t fid) const;
};

class MainApplet {
 public:
  explicit MainApplet(const MainAppletProfile& profile = {});
  ~MainApplet();
  MainApplet(const MainApplet&) = delete;
  MainApplet& operator=(const MainApplet&) = delete;

  // One command APDU in, response data and status word out.
  Bytes apdu(const uint8_t* command, size_t length);
  Bytes apdu(const Bytes& command) { return apdu(command.data(), command.size()); }

  // The shell selected this applet (SELECT by AID), or another one, or reset / powered the card.
  void select();
  void deselect();
  void reset();
  bool selected() const { return selected_; }

  // Persistent state as a blob for the shell's state file, and back (false on a malformed blob; the
  // state is then unchanged).
  Bytes save() const;
  bool load(const uint8_t* data, size_t length);

  // ---- test hooks ----
  SimFile& mf() { return *mf_; }
  SimFile* findFile(const std::vector<uint16_t>& path);
  SimObject* findObject(const std::vector<uint16_t>& dfPath, uint8_t id);
  // Adds an object to a DF as CREATE would (no checks); returns it.
  SimObject* preloadObject(const std::vector<uint16_t>& dfPath, const SimObject& object);
  // Adds a file to a DF as CREATE FILE would (no checks, no memory cost); null when the DF is missing or
  // the identifier taken.
  SimFile* preloadFile(const std::vector<uint16_t>& dfPath, uint8_t type, uint16_t id, const Bytes& content,
                       const std::array<uint8_t, 8>& ac);
  bool setTries(const std::vector<uint16_t>& dfPath, uint8_t id, uint8_t tries);
  // File content regardless of access conditions.
  std::optional<Bytes> readPastAc(const std::vector<uint16_t>& path);
  // The next response's last data byte (or the status word when there is none) is flipped.
  void corruptNextResponse() { corruptNext_ = true; }
  std::string dump() const;
  // dump()'s lines with what they leave out: each file's conditions and descriptor and the SHA-256 of an
  // EF's content; each object's conditions, descriptor, ara and usage counter and the SHA-256 of its
  // value and key parts (never the bytes). Volatile data and transient state are not in it, so two
  // snapshots are equal exactly when the persistent card state is.
  std::string snapshot() const;
  const std::array<uint8_t, 48>& appletKey() const { return key_; }
  const Bytes& volatileData() const { return volatile_; }
  uint32_t serial() const { return serial_; }
  uint32_t freeMemory() const;
  std::vector<uint8_t> verifiedIds() const;
  // The configuration block (GET DATA 07) of the identity, items in ascending tag order.
  Bytes configBlock() const;
  // A GET DATA value; nullopt for a mode the identity does not answer (6A88).
  std::optional<Bytes> getDataValue(uint8_t mode) const;
  const MainAppletProfile& profile() const { return profile_; }

 private:
  struct Command;
  struct Verification {
    SimFile* df;
    uint8_t id;
    int usesLeft;  // -1 unlimited
  };
  struct SmContext;

  Bytes dispatch(Command& c);
  Bytes process(const uint8_t* command, size_t length);

  void transientReset();
  void buildFactory();
  void eraseAll();
  void dropVerificationsOutside(SimFile* df);
  void dropVerificationsUnder(SimFile* df);
  void forgetObject(SimObject* object);
  SimFile* currentDf() const;
  SimObject* lookup(uint8_t id, SimFile** owner = nullptr) const;
  SimObject* lookupIn(SimFile* df, uint8_t id) const;
  bool isVerified(const SimFile* df, uint8_t id) const;
  bool objectVerified(const SimObject* object) const;
  // AC byte met from D; when `use` is given it receives the verification that met it (for ara).
  bool acMet(uint8_t ac, Verification** use = nullptr);
  void consumeUse(Verification* use);
  SimFile* resolvePath(const std::vector<uint16_t>& path) const;
  uint32_t costOf(const SimFile& file) const;
  uint32_t costOf(const SimObject& object) const;
  uint32_t usedMemory(const SimFile& df) const;

  // commands
  Bytes cmdSelect(Command& c);
  Bytes cmdGetData(Command& c);
  Bytes cmdGetVolatile(Command& c);
  Bytes cmdPutVolatile(Command& c);
  Bytes cmdGetChallenge(Command& c);
  Bytes cmdExternalAuth(Command& c);
  Bytes cmdVerify(Command& c);
  Bytes cmdResetSecurity(Command& c);
  Bytes cmdUnblock(Command& c);
  Bytes cmdSetObjectData(Command& c);
  Bytes cmdGetObjectInfo(Command& c);
  Bytes cmdCreateObject(Command& c);
  Bytes cmdGenKeyPair(Command& c);
  Bytes cmdAdminObject(Command& c);
  Bytes cmdSetUsage(Command& c);
  Bytes cmdDeleteObject(Command& c);
  Bytes cmdCreateFile(Command& c);
  Bytes cmdDeleteFile(Command& c);
  Bytes cmdWipe(Command& c);
  Bytes cmdReadBinary(Command& c);
  Bytes cmdUpdateBinary(Command& c);
  Bytes cmdResize(Command& c);
  Bytes cmdDirectory(Command& c);
  Bytes cmdAdminFile(Command& c);
  Bytes cmdKeyOperation(Command& c);
  Bytes cmdExport(Command& c);
  Bytes cmdChangeKey(Command& c);
  Bytes cmdFormat(Command& c);
  Bytes cmdEraseFiles(Command& c);
  Bytes loginResult(SimObject* object, SimFile* owner, bool match);
  int checkAdminMac(Command& c);
  bool loadCurve(const std::vector<uint16_t>& path, SimCurve& curve) const;

  // secure messaging
  Bytes runSecure(Command& c);
  int smGroup(const Command& c, std::vector<uint8_t>& ids, bool& plainOnly);

  MainAppletProfile profile_;
  std::unique_ptr<SimFile> mf_;
  std::array<uint8_t, 48> key_{};
  Bytes volatile_;
  uint32_t serial_ = 0;
  // transient
  bool selected_ = true;
  SimFile* current_ = nullptr;
  std::vector<Verification> verifications_;
  std::optional<std::array<uint8_t, 8>> pending_;
  std::optional<std::array<uint8_t, 8>> smChallenge_;
  bool corruptNext_ = false;
};

}  // namespace kovrasim
