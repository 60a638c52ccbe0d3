// Test-side builder of Format5 token trees on the simulated main applet.
//
// `f5tree::Token` lays out the on-card format (DF 6666, the token DF 6666/5000 with its fixed files, the
// object directory 6666/5000/0220 and the login objects) directly in a `kovrasim::MainApplet` through its
// preload hooks, and saves the result as a card state file. It has its own record encoder and
// kind-to-position table, so that the library's readers can be checked against an independent writer.
// Nothing here includes host-library code. Every failure throws `f5tree::Error`.
//
// tests/support/f5tree/README.md lists the named states and the switches.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "main_applet.h"

namespace f5tree {

using Bytes = std::vector<uint8_t>;
using Path = std::vector<uint16_t>;          // from the master file, without 3F00
using Ac = std::array<uint8_t, 8>;           // the card's access-condition bytes
using Key24 = std::array<uint8_t, 24>;

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- attribute numbers (PKCS#11 and the token's vendor range) ----
namespace attr {
inline constexpr uint32_t kClass = 0x000, kPrivate = 0x002, kLabel = 0x003, kApplication = 0x010, kValue = 0x011,
                          kObjectId = 0x012, kCertificateCategory = 0x087, kJavaMidp = 0x088, kKeyType = 0x100,
                          kSubject = 0x101, kId = 0x102, kSensitive = 0x103, kEncrypt = 0x104, kDecrypt = 0x105,
                          kWrap = 0x106, kUnwrap = 0x107, kSign = 0x108, kSignRecover = 0x109, kVerify = 0x10A,
                          kVerifyRecover = 0x10B, kDerive = 0x10C, kStartDate = 0x110, kEndDate = 0x111,
                          kModulus = 0x120, kPublicExponent = 0x122, kValueLen = 0x161, kExtractable = 0x162,
                          kLocal = 0x163, kNeverExtractable = 0x164, kAlwaysSensitive = 0x165, kModifiable = 0x170,
                          kEcParams = 0x180, kEcPoint = 0x181, kAlwaysAuthenticate = 0x202,
                          kWrapWithTrusted = 0x210, kWrapTemplate = 0x40000211, kUnwrapTemplate = 0x40000212,
                          kAllowedMechanisms = 0x40000600;
inline constexpr uint32_t kCertificateFname = 0x8000000C, kCertificateArchived = 0x8000000D,
                          kCapiKeyContainer = 0x80001301, kCapiKeySignature = 0x80001302, kKsp = 0x80001304,
                          kAlwaysLoginUser = 0x80001306, kDestroyable = 0x80001403, kMorvekId = 0xFFFF0001,
                          kDevkeyId = 0xFFFF0003;
// The flag word's place in a layout.
inline constexpr uint32_t kFlags = 0xFFFFFFFF;
}  // namespace attr

// One attribute of a record template: a number (fixed items, flags, booleans) or bytes (variable items;
// dates as the 8 characters YYYYMMDD). A mechanism list is given as numbers and stored little-endian.
struct Attr {
  uint32_t type = 0;
  bool isNumber = false;
  uint64_t number = 0;
  Bytes bytes;
};
using Attrs = std::vector<Attr>;
Attr num(uint32_t type, uint64_t value);
Attr flag(uint32_t type, bool value);
Attr bin(uint32_t type, const Bytes& value);
Attr text(uint32_t type, const std::string& value);
Attr mechanisms(uint32_t type, const std::vector<uint32_t>& list);

// ---- the format's tables ----
// Access position of an operation kind (1 delete, 2 private marker, 3 read, 4 write, 5 resize, 8 create
// in a DF, 9, 12, 13, 14); -1 for a kind the card has no byte for (7 among them).
int kindPosition(int kind);
// Conditions from (kind, value) pairs, every other byte 0xFF.
Ac conditions(std::initializer_list<std::pair<int, uint8_t>> kinds);
inline constexpr uint8_t kFree = 0x00, kUser = 0x11, kAdmin = 0x21, kEither = 0x63, kNever = 0xFF;

// A layout item: size (-1 variable) and attribute.
struct Item {
  int size;
  uint32_t type;
};
// The items of a kind 0-7 in order; empty for any other kind.
const std::vector<Item>& layout(int kind);
// Offset of the first length prefix of a kind's layout.
int firstPrefixOffset(int kind);
// Length prefix of a variable item.
Bytes lengthPrefix(size_t length);
// The record of a kind from a template: present attributes encoded, absent ones as defaults (empty value,
// zero bytes; CKA_VALUE_LEN from CKA_VALUE). `items` >= 0 stops after that many items (an older layout).
Bytes encodeRecord(int kind, const Attrs& attrs, int items = -1);
// Day number of an 8-character date, 0xFFFF when it is none.
uint16_t dayNumber(const Bytes& date);
// Class and key type of a kind (key type -1 for none).
struct KindInfo {
  uint32_t cls;
  int32_t keyType;
  bool df;  // the id is a DF holding the record file 0001
};
KindInfo kindInfo(int kind);

// Fixed paths.
extern const Path kRoot;      // 6666
extern const Path kTokenDf;   // 6666/5000
extern const Path kObjects;   // 6666/5000/0220
extern const Path kCurves;    // 6666/5000/0ECC
Path child(const Path& parent, uint16_t id);
Path objectPath(uint16_t id);
Path recordPath(uint16_t id);

// ---- the builder ----
enum class Mode { OneFactor, Plain, Secure };

struct Config {
  Mode mode = Mode::Plain;
  uint32_t serial = 0x4B56F500;
  kovrasim::MainAppletProfile profile;  // serial is taken from `serial`
  std::string label = "Format5 Token";   // 0002 (empty: one zero byte)
  uint8_t colour = 0;                    // 000A byte 2
  bool hmac = false;                     // 000A byte 3
  bool cc = false;                       // 000A byte 6 (secure mode)
  bool rsm = false;                      // 000A byte 7 (secure mode)
  uint8_t versionMajor = 4, versionMinor = 0x3A;  // 000A bytes 4-5
  std::optional<uint32_t> iterations;    // 000D (absent: the reader's 999)
  int policyBytes = 14;                  // 0003: 0 none, 9 (9-byte file) or 14 (30-byte file)
  std::array<uint8_t, 14> policy = {0, 0, 0, 90, 0, 14, 4, 3, 0, 0, 0, 0, 0, 0};
  uint8_t policyOwner = kAdmin;          // write condition of 0003: 0x11, 0x21 or 0xFF
  bool mustChange = false;               // 0006
  uint16_t lastChangeDay = 20000;        // 0005
  std::array<uint16_t, 3> keyContainers{};  // 0008
  uint8_t cachePrivate = 0, cacheOwner = kAdmin;       // 0007
  uint8_t secondAuth = 0, secondAuthOwner = kAdmin;    // 0009
  bool user = true;                      // the user's PIN-information file and login objects
  bool admin = true;                     // the administrator's
  int pinFileSize = 0;                   // 0: 43 in secure mode, 20 otherwise
  // Login keys: given 24-byte keys of 0x11 (6666/5000) and 0x21 (6666), unless a PIN is set (derived
  // keys and the whole object set of the role, see the login roles in the README).
  Key24 userKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                   0xDD, 0xEE, 0xF0, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  Key24 adminKey = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x10, 0x32, 0x54, 0x76,
                    0x98, 0xBA, 0xDC, 0xFE, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
  uint8_t userRetry = 5, adminRetry = 15;
  std::array<uint8_t, 16> cacheMarker = {0x01, 0xF5, 0x7E, 0xE0, 0x11, 0x22, 0x33, 0x44,
                                         0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  // cardcf freshness counters (B000/0002 bytes 12-13 and 14-15, little-endian).
  uint16_t containersCounter = 1, filesCounter = 1;
  int rsaBits = 2048;                    // key 0x31 of kind-3 records: 1024 or 2048

  // ---- login roles ----
  // A PIN (user) or pass phrase (administrator) set here replaces the given key: the keys are derived
  // from it test-side (f5tree_keys.h) and the role gets every PIN object of a format: the current set
  // (login key base + 0x11; on secure tokens also the secure-messaging keys base + 0x12 to + 0x15), on
  // secure tokens the alternate set (base + 9) holding `alternateKey`, and for the user 0x63.
  std::optional<std::string> userPin, adminPin;
  Key24 alternateKey = {0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B,
                        0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B};
  // Earlier user PINs, newest first: the entries of 0004 (salts from `Token::historySalt`).
  std::vector<std::string> history;
  // A pending change of a role with a PIN on a secure token: byte 40 = 1, the alternate set derived from
  // the new PIN with the alternate salt; the current set still from the old PIN, or (`currentNew`)
  // already from the new one.
  struct Pending {
    bool admin = false;
    std::string newPin;
    bool currentNew = false;
  };
  std::optional<Pending> pending;
};

// The PINs of the login states.
inline constexpr const char* kUserPin = "1234";
inline constexpr const char* kAdminPin = "administrator phrase";
inline constexpr const char* kNewUserPin = "5678";

class Token {
 public:
  explicit Token(const Config& config = {});
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  kovrasim::MainApplet& applet() { return *applet_; }
  const Config& config() const { return config_; }
  bool securePins() const;  // the PIN files are 43 bytes

  // A record of a kind 0-7 under `id` (0: the next id as the format draws it, serial = highest + 1).
  // CKA_PRIVATE, CKA_MODIFIABLE and KVCKA_DESTROYABLE of the template give the file's conditions as the
  // format sets them; DF kinds get their DF and record file 0001; kinds 3 and 6 a key object 0x31 (RSA
  // from tests/fixtures/rsa of `Config::rsaBits`; EC P-256 with
  // the curve file 0ECC/0001); kind 1 a value file 0002 with CKA_VALUE when the template has one.
  // Returns the id.
  uint16_t record(int kind, uint16_t id, const Attrs& attrs);
  // The id `record` would take for a kind.
  uint16_t nextId(int kind) const;
  // A file with exactly these bytes and conditions (replacing one at that path): old, torn or garbage
  // records, foreign ids, odd fixed files.
  void raw(const Path& path, const Bytes& bytes, const Ac& conditions);
  void rawDf(const Path& path, const Ac& conditions);
  // Removes a file or DF (with everything in it); false when there is none.
  bool remove(const Path& path);
  // Fills the object directory with data objects (kind 0, label "fill NNN") up to `entries` entries.
  void fill(int entries);
  // Object-directory ids in listing (creation) order.
  std::vector<uint16_t> listing() const;

  // The card state file's bytes (main applet only), and the file itself.
  Bytes encodeState() const;
  void save(const std::string& path) const;

  // Salts of the PIN-information files as written (20 bytes each: current, alternate), and of the
  // history entries (entry 0 the newest).
  static Bytes salt(bool admin, bool alternate);
  static Bytes historySalt(int entry);

 private:
  void buildBase();
  void buildRole(bool admin);
  void buildPolicy();
  kovrasim::SimFile* file(const Path& dfPath, uint8_t type, uint16_t id, const Bytes& content, const Ac& ac);
  void ensureCurves();

  Config config_;
  std::unique_ptr<kovrasim::MainApplet> applet_;
};

// A file of the source tree's tests/fixtures (e.g. "x509/rsa2048.der").
Bytes fixtureFile(const std::string& relative);

// ---- named states ----
// The names `f5tree-gen` writes into <build>/tests/fixtures/format5/<name>.state.
const std::vector<std::string>& stateNames();
// Builds a named state; throws Error for an unknown name.
std::unique_ptr<Token> buildState(const std::string& name);
// <build>/tests/fixtures/format5/<name>.state
std::string statePath(const std::string& name);

}  // namespace f5tree
