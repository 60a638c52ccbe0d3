/*
 * Simulates a smart-card applet in memory: a tree of files and key, PIN and curve objects driven
 * by command APDUs. apdu hands the bytes to process, which checks class and instruction and calls
 * dispatch, directly or through runSecure, which unwraps a protected command, dispatches the inner
 * one and wraps its answer. Handlers look objects up from current_ towards the root and ask acMet
 * whether the logins recorded in verifications_ satisfy an access condition. External
 * authentication and administration commands need a challenge fetched beforehand, and an attempt
 * uses it up. Verifications hold raw file pointers, so code that deletes a file must drop them
 * too.
 */
#include "main_applet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "sim_tlv.h"

namespace kovrasim {

namespace {

// smGroup and checkAdminMac hand these values back as an int in which 0 means no error, so no
// status word here may be 0.
enum : uint16_t {
  SW_OK = 0x9000,
  SW_WRONG_KEY = 0x6300,
  SW_DF_NOT_EMPTY = 0x6701,
  SW_WRONG_LENGTH = 0x6700,
  SW_BAD_PADDING = 0x6725,
  SW_DENIED = 0x6982,
  SW_BLOCKED = 0x6983,
  SW_CONDITIONS = 0x6985,
  SW_NOT_EF = 0x6986,
  SW_SM_REJECTED = 0x6988,
  SW_BAD_DATA = 0x6A80,
  SW_FILE_NOT_FOUND = 0x6A82,
  SW_NO_ROOM = 0x6A84,
  SW_BAD_P1P2 = 0x6A86,
  SW_NOT_FOUND = 0x6A88,
  SW_EXISTS = 0x6A89,
  SW_BAD_INS = 0x6D00,
  SW_BAD_CLA = 0x6E00,
};

// An inner Le of this value does not mean 318 bytes: runSecure turns it into 65536, the largest
// expected length.
constexpr uint16_t kSmAllLength = 0x013E;

// High byte first: 0x6982 becomes 69 82.
Bytes status(uint16_t sw) { return Bytes{(uint8_t)(sw >> 8), (uint8_t)sw}; }

// Big-endian: 01 3E gives 0x013E. It reads two bytes unchecked, so callers test the length first.
uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Copies at most N bytes and leaves pad in the rest; a null tlv gives pad throughout. Access
// conditions use pad FF, so a two-byte list 00 34 becomes 00 34 FF FF FF FF FF FF and the
// conditions that were not given can never be met. Key id lists use pad 00, which smGroup reads as
// no key.
template <size_t N>
void fillList(std::array<uint8_t, N>& out, const Tlv* tlv, uint8_t pad) {
  out.fill(pad);
  if (tlv) std::memcpy(out.data(), tlv->value, std::min(tlv->length, N));
}

// Strips leading zeros but keeps the last byte: 00 01 00 01 becomes 01 00 01, and 00 00 becomes
// 00. An empty input stays empty, because i + 1 < 0 is false at once.
Bytes minimalBytes(const Bytes& v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  return Bytes(v.begin() + (long)i, v.end());
}

// 65537, used where a command gives no exponent of its own.
const Bytes kDefaultExponent = {0x01, 0x00, 0x01};

}  // namespace

// ---- records -----------------------------------------------------------------------------------

std::array<uint8_t, 48> MainAppletProfile::defaultAppletKey() {
  std::array<uint8_t, 48> key{};
  for (int i = 0; i < 24; ++i) key[i] = (uint8_t)(0x40 + i);       // MAC key 40 41 ... 57
  for (int i = 0; i < 24; ++i) key[24 + i] = (uint8_t)(0x60 + i);  // encryption key 60 61 ... 77
  return key;
}

// Key parts arrive one per command, so a key object can exist for a while without being usable;
// cmdKeyOperation asks this first. For 2048 bits n must have 256 bytes and the five other parts
// 128 each, and the primes must match the modulus. d is not asked for, since no command loads it.
bool SimObject::rsaComplete() const {
  size_t l = (size_t)rsaBits() / 8, h = l / 2;
  return isRsa() && rsa.n.size() == l && rsa.p.size() == h && rsa.q.size() == h && rsa.dp.size() == h &&
         rsa.dq.size() == h && rsa.qinv.size() == h && !rsa.e.empty() && rsaPrimesMatch(rsa);
}

// Clears the secret contents but leaves the object in its DF; removing it from the list is the
// caller's job.
void SimObject::wipe() {
  simWipe(value);
  for (Bytes* b : {&rsa.n, &rsa.e, &rsa.d, &rsa.p, &rsa.q, &rsa.dp, &rsa.dq, &rsa.qinv, &hashData}) simWipe(*b);
}

// Looks at direct children, not at deeper levels. An id is unique within its DF because
// cmdCreateFile and preloadFile refuse a second one.
SimFile* SimFile::child(uint16_t fid) const {
  for (const auto& c : children)
    if (c->id == fid) return c.get();
  return nullptr;
}

// One command on its way through the handlers. wrapped is set by runSecure on the inner command
// and tells a handler that the secure messaging rules have been met. tlv finds nothing until
// parseData has filled the list, and handlers that take raw data, such as cmdVerify, never call
// it.
struct MainApplet::Command {
  ParsedApdu a;
  bool wrapped = false;
  std::vector<Tlv> tlvs;
  bool parseData() { return parseTlvs(a.data.data(), a.data.size(), tlvs); }
  const Tlv* tlv(uint8_t tag) const { return findTlv(tlvs, tag); }
};

// ---- life cycle --------------------------------------------------------------------------------

MainApplet::MainApplet(const MainAppletProfile& profile) : profile_(profile) {
  // A page of 120 ids makes 240 data bytes, which with the tags and the continuation flag still
  // fits a 256-byte answer. A minimum of 1 keeps a host that pages through a directory moving
  // forward.
  profile_.directoryPageSize = std::clamp(profile_.directoryPageSize, 1, 120);
  buildFactory();
}

MainApplet::~MainApplet() {
  // A std::function rather than a plain lambda, because it has to call itself for the
  // subdirectories.
  std::function<void(SimFile&)> wipeTree = [&](SimFile& f) {
    for (auto& o : f.objects) o->wipe();
    for (auto& c : f.children) wipeTree(*c);
  };
  if (mf_) wipeTree(*mf_);
  simWipe(key_.data(), key_.size());
}

// Builds the card's first state from the profile: the root DF 3F00, the applet key, the serial,
// and optional contents. It must end in transientReset, which points current_ at the new root.
void MainApplet::buildFactory() {
  mf_ = std::make_unique<SimFile>();
  mf_->type = FILE_DF;
  mf_->id = 0x3F00;
  mf_->ac = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  key_ = profile_.appletKey;
  // Random until cmdPutVolatile replaces it; transientReset leaves it alone, so it outlives a
  // select or a reset.
  volatile_ = simRandom(16);
  // Without a serial in the profile, each simulated card draws its own random one.
  if (profile_.serial) {
    serial_ = *profile_.serial;
  } else {
    Bytes s = simRandom(4);
    serial_ = (uint32_t)s[0] << 24 | (uint32_t)s[1] << 16 | (uint32_t)s[2] << 8 | s[3];
  }
  if (profile_.companion) {
    SimObject pin;
    pin.id = 0x34;
    pin.cls = OBJ_TEST;
    pin.value.assign(profile_.clearingPin.begin(), profile_.clearingPin.end());
    // The low five bits of the second descriptor byte carry the PIN length, the same rule
    // cmdCreateObject enforces when a host creates this PIN.
    pin.desc = {0x00, (uint8_t)(pin.value.size() & 0x1F), 0x00};
    pin.retry = 0x0F;
    pin.tries = 15;
    pin.ac = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    mf_->objects.push_back(std::make_unique<SimObject>(pin));
    // cmdEraseFiles checks AC 1 of the root, so from here on it needs a login with PIN 34 as well
    // as its MAC. Without a companion that condition stays 00 and the MAC alone decides.
    mf_->ac[1] = 0x34;
  }
  if (profile_.deviceKeys) {
    auto dev = std::make_unique<SimFile>();
    dev->type = FILE_DF;
    dev->id = 0x666A;
    dev->parent = mf_.get();
    // With FF in all places no host command can add to this DF, delete it or wipe it; it goes when
    // eraseAll clears the tree. The key inside is still usable, since its own AC 0 is 00.
    dev->ac.fill(0xFF);
    auto key = std::make_unique<SimObject>();
    key->id = 0x31;
    key->cls = OBJ_KEY;
    key->desc = {0x05, 0x07, 0x00};
    key->ac = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!rsaGenerate(2048, kDefaultExponent, key->rsa)) std::fprintf(stderr, "simulator: device key failed\n");
    dev->objects.push_back(std::move(key));
    auto root = std::make_unique<SimFile>();
    root->type = FILE_DF;
    root->id = 0x6666;
    root->parent = mf_.get();
    // AC 0 and AC 7 are open: anyone may create files in this DF, and cmdWipe may remove it with
    // all it holds. cmdDeleteFile looks at AC 1, which is FF, and is refused.
    root->ac = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    mf_->children.push_back(std::move(dev));
    mf_->children.push_back(std::move(root));
  }
  transientReset();
}

// Forgets what belongs to one session: position, logins, both challenges and hashes in progress.
// Files, objects, try counters and usage counters stay. It needs mf_ to be set, and code that
// replaces or empties the tree has to bring current_ back to a living file.
void MainApplet::transientReset() {
  current_ = mf_.get();
  verifications_.clear();
  pending_.reset();
  smChallenge_.reset();
  std::function<void(SimFile&)> clearHashes = [&](SimFile& f) {
    for (auto& o : f.objects) {
      // -1 means no hash has been started, and operations 0B and 0C of cmdKeyOperation refuse to
      // run on it.
      o->hashAlg = -1;
      simWipe(o->hashData);
    }
    for (auto& c : f.children) clearHashes(*c);
  };
  clearHashes(*mf_);
}

void MainApplet::select() {
  transientReset();
  selected_ = true;
}
// Afterwards process answers 6D00 to everything except a select by AID.
void MainApplet::deselect() {
  transientReset();
  selected_ = false;
}
// Unlike deselect it leaves the applet selected, so commands work after a reset without a new
// select by AID.
void MainApplet::reset() {
  transientReset();
  selected_ = true;
}

// Empties the root but keeps the root itself with its access conditions; cmdFormat sets new ones
// afterwards. Login records and current_ may point into the destroyed files, so both are reset
// here and nothing may use the old pointers after the call.
void MainApplet::eraseAll() {
  for (auto& o : mf_->objects) o->wipe();
  mf_->objects.clear();
  std::function<void(SimFile&)> wipeTree = [&](SimFile& f) {
    for (auto& o : f.objects) o->wipe();
    for (auto& c : f.children) wipeTree(*c);
  };
  for (auto& c : mf_->children) wipeTree(*c);
  mf_->children.clear();
  verifications_.clear();
  current_ = mf_.get();
}

// ---- lookup and access -------------------------------------------------------------------------

SimFile* MainApplet::currentDf() const { return current_->isDf() ? current_ : current_->parent; }

SimObject* MainApplet::lookupIn(SimFile* df, uint8_t id) const {
  for (auto& o : df->objects)
    if (o->id == id) return o.get();
  return nullptr;
}

// Searches the current DF first and then its parents up to the root, so the nearest object with an
// id hides the ones above. If both 3F00 and the current DF hold object 10, the one in the current
// DF is found. owner receives the DF of the match and is left untouched when nothing is found.
SimObject* MainApplet::lookup(uint8_t id, SimFile** owner) const {
  for (SimFile* df = currentDf(); df; df = df->parent) {
    if (SimObject* o = lookupIn(df, id)) {
      if (owner) *owner = df;
      return o;
    }
  }
  return nullptr;
}

// The DF is compared as well as the id, because different DFs may use the same id for different
// objects.
bool MainApplet::isVerified(const SimFile* df, uint8_t id) const {
  for (const auto& v : verifications_)
    if (v.df == df && v.id == id) return true;
  return false;
}

// Tells whether a login for this object counts at the current position. An object hidden by a
// nearer one with the same id is reported as not verified, since access checks would find the
// other one.
bool MainApplet::objectVerified(const SimObject* object) const {
  SimFile* owner = nullptr;
  SimObject* found = lookup(object->id, &owner);
  if (found != object) return false;
  if (object->isLogical()) {
    // A logical object is met when any one of the ids it lists is verified. FF marks an unused
    // place. Logins are recorded for PINs and MAC keys, never for a logical object, so a list that
    // names another logical object gets nothing from it.
    for (uint8_t id : object->value) {
      if (id == 0xFF) continue;
      SimFile* o2 = nullptr;
      if (lookup(id, &o2) && isVerified(o2, id)) return true;
    }
    return false;
  }
  return isVerified(owner, object->id);
}

// Decides one access condition byte: 00 is open, FF is never met, and any other value is the id of
// an object that must be verified, searched from the current DF. An id that is not found counts as
// not met. use receives the login record that satisfied the check, or null if none was needed; it
// points into verifications_ and is valid only until that list changes.
bool MainApplet::acMet(uint8_t ac, Verification** use) {
  if (use) *use = nullptr;
  if (ac == 0x00) return true;
  if (ac == 0xFF) return false;
  SimFile* owner = nullptr;
  SimObject* x = lookup(ac, &owner);
  if (!x) return false;
  auto held = [&](SimFile* df, uint8_t id) -> bool {
    for (auto& v : verifications_) {
      if (v.df == df && v.id == id) {
        if (use) *use = &v;
        return true;
      }
    }
    return false;
  };
  if (x->isLogical()) {
    for (uint8_t id : x->value) {
      if (id == 0xFF) continue;
      SimFile* o2 = nullptr;
      if (lookup(id, &o2) && held(o2, id)) return true;
    }
    return false;
  }
  return held(owner, x->id);
}

// Takes one use off a login that has a limited number of them; a negative count means no limit.
// With 3 uses the count goes 2, 1, 0, and the login disappears with the third use. Since
// cmdKeyOperation is the one caller, other commands spend nothing.
void MainApplet::consumeUse(Verification* use) {
  if (!use || use->usesLeft < 0) return;
  if (--use->usesLeft > 0) return;
  // use points into the list that is about to be changed, so df and id are copied first; the
  // predicate must not read through it.
  SimFile* df = use->df;
  uint8_t id = use->id;
  verifications_.erase(std::remove_if(verifications_.begin(), verifications_.end(),
                                      [&](const Verification& v) { return v.df == df && v.id == id; }),
                       verifications_.end());
}

// Walks the parent links up to the root, whose parent is null. A file counts as its own ancestor.
static bool isAncestorOrSelf(const SimFile* ancestor, const SimFile* f) {
  for (; f; f = f->parent)
    if (f == ancestor) return true;
  return false;
}

// Keeps the logins made in df or in a DF above it. Moving from 3F00/5000/5001 to 3F00/5000 keeps
// those of 3F00 and 5000 and drops those of 5001; moving to a sibling of 5000 keeps those of 3F00
// alone.
void MainApplet::dropVerificationsOutside(SimFile* df) {
  verifications_.erase(std::remove_if(verifications_.begin(), verifications_.end(),
                                      [&](const Verification& v) { return !isAncestorOrSelf(v.df, df); }),
                       verifications_.end());
}

// The opposite direction: drops the logins made in df or below it. It has to run before df is
// destroyed, because the test follows the parent links of each recorded DF, and a record left
// behind would hold a dangling pointer.
void MainApplet::dropVerificationsUnder(SimFile* df) {
  verifications_.erase(std::remove_if(verifications_.begin(), verifications_.end(),
                                      [&](const Verification& v) { return isAncestorOrSelf(df, v.df); }),
                       verifications_.end());
}

// Finds the owning DF by comparing pointers, not ids, so a hidden object is not mistaken for the
// one that hides it. If the object is not on the current path, owner stays null and no login
// matches. Call it before the object is deleted, since the id is read from it.
void MainApplet::forgetObject(SimObject* object) {
  SimFile* owner = nullptr;
  for (SimFile* df = currentDf(); df && !owner; df = df->parent)
    for (auto& o : df->objects)
      if (o.get() == object) owner = df;
  verifications_.erase(std::remove_if(verifications_.begin(), verifications_.end(),
                                      [&](const Verification& v) { return v.df == owner && v.id == object->id; }),
                       verifications_.end());
}

// An empty path gives the root. A step below an EF or to an unknown id gives null.
SimFile* MainApplet::resolvePath(const std::vector<uint16_t>& path) const {
  SimFile* f = mf_.get();
  for (size_t i = 0; i < path.size(); ++i) {
    if (!f->isDf()) return nullptr;
    f = f->child(path[i]);
    if (!f) return nullptr;
  }
  return f;
}

// Memory is an accounting model, not real allocation: a fixed cost per file or object plus a share
// for its contents.
uint32_t MainApplet::costOf(const SimFile& file) const { return kCostFile + (uint32_t)file.content.size(); }

uint32_t MainApplet::costOf(const SimObject& o) const {
  // RSA is charged by key size, not by the parts present, so a key created empty already pays for
  // the parts that cmdSetObjectData adds later. It also lets cmdGenKeyPair check the room before
  // the slow generation.
  if (o.isRsa()) return kCostObject + (uint32_t)o.rsaBits() / kCostRsaPerBit;
  // ecQ holds two coordinates, so half its size is one of them. The public point must be known
  // before the cost is asked, or the key would be charged the fixed part alone.
  if (o.isEc()) return kCostObject + kCostEcPerByte * (uint32_t)(o.ecQ.size() / 2);
  return kCostObject + (uint32_t)o.value.size();
}

// Counts the contents of df but not df itself, so the root costs nothing and a new card without
// options uses 0.
uint32_t MainApplet::usedMemory(const SimFile& df) const {
  uint32_t used = 0;
  for (const auto& o : df.objects) used += costOf(*o);
  for (const auto& c : df.children) used += costOf(*c) + usedMemory(*c);
  return used;
}

uint32_t MainApplet::freeMemory() const {
  uint32_t used = usedMemory(*mf_);
  // The preload hooks do not check the budget, so used may exceed the total; without this test the
  // unsigned subtraction would wrap to a huge value.
  return used >= profile_.totalMemory ? 0 : profile_.totalMemory - used;
}

// Lists each id once even if it is verified in several DFs; the answer does not tell which DF is
// meant.
std::vector<uint8_t> MainApplet::verifiedIds() const {
  std::vector<uint8_t> ids;
  for (const auto& v : verifications_)
    if (std::find(ids.begin(), ids.end(), v.id) == ids.end()) ids.push_back(v.id);
  return ids;
}

// Reads the curve file each time it is needed, not once at key creation. If that file is deleted
// later, a key operation finds nothing here and ends in 6985. The content must be a nonempty
// multiple of six bytes.
bool MainApplet::loadCurve(const std::vector<uint16_t>& path, SimCurve& curve) const {
  if (path.empty()) return false;
  SimFile* f = resolvePath(path);
  if (!f || f->type != FILE_CURVE || f->content.empty() || f->content.size() % 6) return false;
  return curve.load(f->content.data(), f->content.size());
}

// ---- APDU entry --------------------------------------------------------------------------------

Bytes MainApplet::apdu(const uint8_t* command, size_t length) {
  Bytes out = process(command, length);
  // One-shot test hook: flips the lowest bit of the last data byte, or of the last status byte if
  // there is no data, so 90 00 becomes 90 01. The flag stays set if an answer is too short to
  // change.
  if (corruptNext_ && out.size() >= 2) {
    corruptNext_ = false;
    out[out.size() > 2 ? out.size() - 3 : out.size() - 1] ^= 0x01;
  }
  return out;
}

// The checks run in a fixed order: form of the APDU, select by AID, applet selected, known
// instruction, class. The first one that fails decides the status word, so an unknown instruction
// gives 6D00 whatever its class is.
Bytes MainApplet::process(const uint8_t* command, size_t length) {
  Command c;
  if (!parseApdu(command, length, c.a)) return status(SW_WRONG_LENGTH);
  // Select by AID has to come before the selected_ test, or a deselected applet could never be
  // reached again. A4 with another P1 selects a file and goes through the table.
  if (c.a.ins == 0xA4 && c.a.p1 == 0x04) {
    if ((c.a.cla & ~0x04) != 0x00) return status(SW_BAD_CLA);
    if (c.a.data.size() != sizeof kMainAppletAid || std::memcmp(c.a.data.data(), kMainAppletAid, 7) != 0)
      return status(SW_FILE_NOT_FOUND);
    select();
    return status(SW_OK);
  }
  if (!selected_) return status(SW_BAD_INS);
  // Base class byte per instruction; SM-able instructions may come with bit 0x04.
  struct Entry {
    uint8_t ins, cla;
    bool sm;
  };
  // A new instruction needs an entry here and a case in dispatch; with sm set it also needs a
  // group in smGroup, which otherwise reports it as plain only. The four entries marked true are
  // the four that smGroup knows.
  static const Entry table[] = {
      {0xA4, 0x00, false}, {0xCA, 0x00, false}, {0x1C, 0x80, false}, {0x1B, 0x80, false}, {0x17, 0x80, false},
      {0x11, 0x80, false}, {0x20, 0x00, false}, {0x09, 0x80, false}, {0x13, 0x80, false}, {0x0F, 0x80, true},
      {0x07, 0x80, false}, {0x06, 0x80, true},  {0x19, 0x80, true},  {0x0B, 0x80, false}, {0x0E, 0x80, false},
      {0x12, 0x80, false}, {0x16, 0x80, false}, {0xE4, 0x00, false}, {0x04, 0x80, false}, {0x18, 0x80, false},
      {0x15, 0x80, false}, {0x1A, 0x80, false}, {0x01, 0x80, false}, {0x0A, 0x80, false}, {0x0C, 0x80, true},
      {0x08, 0x80, false}, {0x10, 0x80, false}, {0x02, 0x80, false}, {0x05, 0x80, false},
  };
  const Entry* e = nullptr;
  for (const Entry& t : table)
    if (t.ins == c.a.ins) e = &t;
  if (!e) return status(SW_BAD_INS);
  // Bit 04 is masked out before comparing, so 80 and 84 both match an entry of class 80. The bit
  // itself then decides between dispatch and runSecure, and is refused where the entry does not
  // allow it.
  if ((c.a.cla & ~0x04) != e->cla) return status(SW_BAD_CLA);
  if (c.a.cla & 0x04) {
    if (!e->sm) return status(SW_BAD_CLA);
    return runSecure(c);
  }
  return dispatch(c);
}

Bytes MainApplet::dispatch(Command& c) {
  Bytes out;
  switch (c.a.ins) {
    case 0xA4: out = cmdSelect(c); break;
    case 0xCA: out = cmdGetData(c); break;
    case 0x1C: out = cmdGetVolatile(c); break;
    case 0x1B: out = cmdPutVolatile(c); break;
    case 0x17: out = cmdGetChallenge(c); break;
    case 0x11: out = cmdExternalAuth(c); break;
    case 0x20: out = cmdVerify(c); break;
    case 0x09: out = cmdResetSecurity(c); break;
    case 0x13: out = cmdUnblock(c); break;
    case 0x0F: out = cmdSetObjectData(c); break;
    case 0x07: out = cmdGetObjectInfo(c); break;
    case 0x06: out = cmdCreateObject(c); break;
    case 0x19: out = cmdGenKeyPair(c); break;
    case 0x0B: out = cmdAdminObject(c); break;
    case 0x0E: out = cmdSetUsage(c); break;
    case 0x12: out = cmdDeleteObject(c); break;
    case 0x16: out = cmdCreateFile(c); break;
    case 0xE4: out = cmdDeleteFile(c); break;
    case 0x04: out = cmdWipe(c); break;
    case 0x18: out = cmdReadBinary(c); break;
    case 0x15: out = cmdUpdateBinary(c); break;
    case 0x1A: out = cmdResize(c); break;
    case 0x01: out = cmdDirectory(c); break;
    case 0x0A: out = cmdAdminFile(c); break;
    case 0x0C: out = cmdKeyOperation(c); break;
    case 0x08: out = cmdExport(c); break;
    case 0x10: out = cmdChangeKey(c); break;
    case 0x02: out = cmdFormat(c); break;
    case 0x05: out = cmdEraseFiles(c); break;
    default: return status(SW_BAD_INS);
  }
  // Every answer fits Ne or gives 6700 (never cut: the host has no GET RESPONSE).
  if (out.size() > 2) {
    // This check comes after the handler has run. A command that changed something, such as a key
    // operation that spent a use, keeps its effect even if its answer is replaced by 6700.
    size_t dataLength = out.size() - 2;
    if (!c.a.hasLe || dataLength > c.a.ne) {
      simWipe(out);
      return status(SW_WRONG_LENGTH);
    }
  }
  return out;
}

static Bytes reply(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

// ---- secure messaging --------------------------------------------------------------------------

// The command's group of key ids: 0 and a list (possibly empty), or a status word.
int MainApplet::smGroup(const Command& c, std::vector<uint8_t>& ids, bool& plainOnly) {
  ids.clear();
  plainOnly = false;
  const uint8_t* group = nullptr;
  size_t first = 0, count = 0;
  // Key and data commands take the ids from the object they address, while creating and generating
  // take them from the DF, because the object does not exist yet. 0F reads places 4 to 6 and 0C
  // places 7 to 10 of the object; 06 reads places 7 to 9 and 19 places 10 and 11 of the DF.
  switch (c.a.ins) {
    case 0x0F:
    case 0x0C: {
      SimObject* o = lookup(c.a.p2);
      if (!o) return SW_NOT_FOUND;
      group = o->sm.data();
      first = c.a.ins == 0x0F ? 4 : 7;
      count = c.a.ins == 0x0F ? 3 : 4;
      break;
    }
    case 0x06:
      group = currentDf()->sm.data();
      first = 7;
      count = 3;
      break;
    case 0x19:
      group = currentDf()->sm.data();
      first = 10;
      count = 2;
      break;
    default:
      plainOnly = true;
      return 0;
  }
  // A zero place means no key. An empty result lets the command through plain and makes a wrapped
  // one fail.
  for (size_t i = first; i < first + count; ++i)
    if (group[i]) ids.push_back(group[i]);
  return 0;
}

Bytes MainApplet::runSecure(Command& c) {
  Bytes& data = c.a.data;
  // A MAC'd command raises the card challenge first, whatever the outcome.
  bool macd = data.size() >= 10 && data[data.size() - 10] == 0x0D && data[data.size() - 9] == 0x08;
  // The test looks at the last ten bytes, before the TLVs are parsed, so that a command with
  // broken data moves the challenge too. The step adds one to the last challenge byte alone; the
  // host has to count along, since that value goes into the MAC below. A challenge must have been
  // fetched with P1 01.
  if (macd) {
    if (!smChallenge_) return status(SW_SM_REJECTED);
    (*smChallenge_)[7] = (uint8_t)((*smChallenge_)[7] + 1);
  }
  std::vector<Tlv> tlvs;
  if (!parseTlvs(data.data(), data.size(), tlvs)) return status(SW_SM_REJECTED);
  // Strict order: 32, [22], 34, [33], [0D].
  const Tlv *t32 = nullptr, *t22 = nullptr, *t34 = nullptr, *t33 = nullptr, *t0D = nullptr;
  size_t i = 0;
  // Each optional tag is taken only at its own place, so i advances past what was recognised. A
  // repeated, unknown or misplaced tag stops the chain and leaves i short of the end, which the
  // next test refuses.
  if (i < tlvs.size() && tlvs[i].tag == 0x32) t32 = &tlvs[i++];
  if (i < tlvs.size() && tlvs[i].tag == 0x22) t22 = &tlvs[i++];
  if (i < tlvs.size() && tlvs[i].tag == 0x34) t34 = &tlvs[i++];
  if (i < tlvs.size() && tlvs[i].tag == 0x33) t33 = &tlvs[i++];
  if (i < tlvs.size() && tlvs[i].tag == 0x0D) t0D = &tlvs[i++];
  if (i != tlvs.size() || !t32 || !t34 || t34->length != 2 || (t22 && t22->length != 8) ||
      (t33 && t33->length != 8) || (t0D && t0D->length != 8))
    return status(SW_SM_REJECTED);

  std::vector<uint8_t> ids;
  bool plainOnly = false;
  if (int sw = smGroup(c, ids, plainOnly)) return status((uint16_t)sw);
  if (plainOnly) return status(SW_BAD_CLA);
  if (ids.empty()) return status(SW_SM_REJECTED);
  const SimObject *cmdMac = nullptr, *respMac = nullptr, *cmdEnc = nullptr, *respEnc = nullptr;
  // Sorts the group's keys into four roles by descriptor: first byte 03 for MAC or 04 for
  // encryption, second byte 02 for the command or 01 for the answer. A missing role means that
  // this protection is not required. Each key must be found from the current DF, hold 24 bytes and
  // have its own AC 0 met; otherwise the whole command is refused.
  for (uint8_t id : ids) {
    SimObject* k = lookup(id);
    if (!k || k->cls != OBJ_SM || k->value.size() != 24) return status(SW_DENIED);
    if (!acMet(k->ac[0])) return status(SW_DENIED);
    uint8_t alg = k->desc[0], dir = k->desc[1];
    if (alg == 0x03 && dir == 0x02) cmdMac = k;
    else if (alg == 0x03 && dir == 0x01) respMac = k;
    else if (alg == 0x04 && dir == 0x02) cmdEnc = k;
    else if (alg == 0x04 && dir == 0x01) respEnc = k;
    else return status(SW_DENIED);
  }
  // The MAC covers the header as sent, with the secure class bit, then the length, the data up to
  // the MAC value, and last the challenge, which ties the MAC to this one command. It is checked
  // before anything is decrypted.
  if (cmdMac) {
    if (!t0D || !macd) return status(SW_SM_REJECTED);
    Bytes input;
    input.reserve(data.size() + 16);
    for (uint8_t b : {c.a.cla, c.a.ins, c.a.p1, c.a.p2}) input.push_back(b);
    // The length is written as in the APDU itself: one byte for a short command, 00 and two bytes
    // for an extended one. 300 data bytes give 00 01 2C.
    if (c.a.extended) {
      input.push_back(0x00);
      putU16(input, (uint16_t)data.size());
    } else {
      input.push_back((uint8_t)data.size());
    }
    input.insert(input.end(), data.begin(), data.begin() + (long)(t0D->offset + 2));
    input.insert(input.end(), smChallenge_->begin(), smChallenge_->end());
    uint8_t mac[8];
    des3CbcMac(cmdMac->value.data(), input.data(), input.size(), MacPadding::Iso2, mac);
    if (std::memcmp(mac, t0D->value, 8) != 0) return status(SW_SM_REJECTED);
  }
  // The answer's MAC includes the host's nonce from tag 33, so the host can tell that the answer
  // belongs to this command. Without a nonce there is nothing to tie it to.
  if (respMac && !t33) return status(SW_SM_REJECTED);
  Bytes inner;
  if (cmdEnc) {
    // Padding adds at least one byte, so even an empty inner command arrives as a full block of 8;
    // a zero or odd length cannot be right.
    if (!t22 || t32->length == 0 || t32->length % 8) return status(SW_SM_REJECTED);
    inner.resize(t32->length);
    if (!des3Cbc(cmdEnc->value.data(), t22->value, t32->value, t32->length, inner.data(), false) ||
        !unpadIso2(inner)) {
      simWipe(inner);
      return status(SW_SM_REJECTED);
    }
  } else {
    // An IV without an encryption key in the group means that host and card disagree about the
    // protection, so the data is not taken as plain text.
    if (t22) return status(SW_SM_REJECTED);
    inner.assign(t32->value, t32->value + t32->length);
  }
  std::array<uint8_t, 8> nonce{};
  if (t33) std::memcpy(nonce.data(), t33->value, 8);
  // Two lengths apply: tag 34 limits the inner answer, which dispatch checks, and the outer Le
  // limits the wrapped one, checked at the end. An inner value of 0 means that no data is
  // expected.
  uint16_t innerLe = u16(t34->value);
  size_t outerNe = c.a.hasLe ? c.a.ne : 0;

  Command in;
  // The secure bit is cleared and wrapped is set, so the handlers see an ordinary command but know
  // that the key group has been satisfied.
  in.a.cla = (uint8_t)(c.a.cla & ~0x04);
  in.a.ins = c.a.ins;
  in.a.p1 = c.a.p1;
  in.a.p2 = c.a.p2;
  in.a.data = std::move(inner);
  in.a.extended = c.a.extended;
  in.a.hasLe = innerLe != 0;
  in.a.ne = innerLe == kSmAllLength ? 65536 : innerLe;
  in.wrapped = true;
  Bytes result = dispatch(in);
  simWipe(in.a.data);
  // An error goes back as a bare status word, neither encrypted nor MAC'd.
  if (result.size() < 2 || result[result.size() - 2] != 0x90 || result[result.size() - 1] != 0x00) return result;
  Bytes r(result.begin(), result.end() - 2);
  simWipe(result);
  Bytes out;
  // A fresh random IV is used for each answer and sent along in tag 22. An empty result is not
  // encrypted: it becomes an empty 32 object in the other branch.
  if (respEnc && !r.empty()) {
    Bytes iv = simRandom(8);
    Bytes padded = padIso2(r.data(), r.size());
    Bytes enc(padded.size());
    des3Cbc(respEnc->value.data(), iv.data(), padded.data(), padded.size(), enc.data(), true);
    putTlv(out, 0x32, enc);
    putTlv(out, 0x22, iv);
    simWipe(padded);
  } else {
    putTlv(out, 0x32, r);
  }
  simWipe(r);
  // The MAC runs over the answer objects, then the nonce, the status 90 00 and the header 0D 08 of
  // the MAC itself. For an empty result that is 32 00, 8 nonce bytes and 4 more, 14 bytes before
  // padding. The host must rebuild the same order.
  if (respMac) {
    Bytes input = out;
    input.insert(input.end(), nonce.begin(), nonce.end());
    for (uint8_t b : {0x90, 0x00, 0x0D, 0x08}) input.push_back(b);
    uint8_t mac[8];
    des3CbcMac(respMac->value.data(), input.data(), input.size(), MacPadding::Iso2, mac);
    putTlv(out, 0x0D, mac, 8);
  }
  // Even an empty result carries a 32 object, so a wrapped command sent without an outer Le ends
  // here. The inner command has already taken effect by then.
  if (out.size() > outerNe) {
    simWipe(out);
    return status(SW_WRONG_LENGTH);
  }
  return reply(std::move(out));
}

// A command that secure messaging covers, sent plain while its group names keys: refused.
#define REQUIRE_PLAIN_ALLOWED(c)                             \
  do {                                                      \
    if (!(c).wrapped) {                                     \
      std::vector<uint8_t> ids_;                            \
      bool plainOnly_ = false;                              \
      if (int sw_ = smGroup((c), ids_, plainOnly_))         \
        return status((uint16_t)sw_);                       \
      if (!ids_.empty()) return status(SW_DENIED);          \
    }                                                       \
  } while (0)

// ---- selection, data, volatile data, challenges ------------------------------------------------

Bytes MainApplet::cmdSelect(Command& c) {
  // P2 04 asks for the file's description and 0C for the status alone. Both values of P1 are
  // handled alike: the path starts at the root.
  if ((c.a.p1 != 0x00 && c.a.p1 != 0x08) || (c.a.p2 != 0x04 && c.a.p2 != 0x0C)) return status(SW_BAD_P1P2);
  if (c.a.data.size() % 2) return status(SW_BAD_DATA);
  // Walks on a local pointer, so a path that fails halfway leaves the current file and the logins
  // as they were. Empty data selects the root.
  SimFile* f = mf_.get();
  for (size_t i = 0; i < c.a.data.size(); i += 2) {
    if (!f->isDf()) return status(SW_FILE_NOT_FOUND);
    f = f->child(u16(&c.a.data[i]));
    if (!f) return status(SW_FILE_NOT_FOUND);
  }
  current_ = f;
  // Must follow the change of current_, because currentDf reads it. Logins in the new DF and above
  // survive; those elsewhere are lost.
  dropVerificationsOutside(currentDf());
  if (c.a.p2 == 0x0C) return status(SW_OK);
  Bytes out;
  uint8_t type[1] = {f->type};
  putTlv(out, 0x01, type, 1);
  Bytes v;
  putU16(v, f->id);
  putTlv(out, 0x02, v);
  v.clear();
  putU16(v, f->isDf() ? 0 : (uint16_t)f->content.size());
  putTlv(out, 0x03, v);
  putTlv(out, 0x04, f->ac.data(), 8);
  return reply(out);
}

Bytes MainApplet::configBlock() const {
  using Identity = MainAppletProfile::Identity;
  // A map, so the block comes out in ascending tag order whatever the order of assignment, and an
  // item set twice keeps its last value.
  std::map<uint8_t, Bytes> items;
  items[0x01] = {(uint8_t)(serial_ >> 24), (uint8_t)(serial_ >> 16), (uint8_t)(serial_ >> 8), (uint8_t)serial_};
  auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
  switch (profile_.identity) {
    case Identity::Current:
      items[0x02] = {0x00, 0x01};
      items[0x03] = {0x01, 0x00, 0x00, 0x00};
      items[0x04] = {0x65, 0x00, 0x00, 0x00};
      items[0x05] = {0x00};
      items[0x07] = text("Kovra Simulated Token");
      items[0x0D] = {0x0C, 0x00};
      items[0x15] = {0x08, 0x00};
      break;
    case Identity::Legacy:
      items[0x02] = {0x00, 0x00};
      items[0x06] = {0x00, 0x07};
      items[0x0D] = {0x08, 0x01};
      break;
    case Identity::V18:
      items[0x02] = {0x12, 0x34};
      items[0x03] = {0x02, 0x01, 0x00, 0x00};
      items[0x04] = {0x5F, 0x5E, 0x10, 0x00};
      items[0x05] = {0x03};
      items[0x07] = text("Kovra Token v18");
      items[0x08] = {0x01};
      items[0x0D] = {0x07, 0x02};
      items[0x13] = text("FIPS 140-2 Level 3");
      items[0x14] = text("CC EAL5+");
      items[0x15] = {0x0C, 0x98};
      items[0x16] = {0x09};
      break;
  }
  items[0x11] = {(uint8_t)(profile_.companion ? 1 : 0)};
  // The profile has the last word: a value replaces or adds an item, and an entry without one
  // removes it. This is why it runs after the identity's own items.
  for (const auto& [tag, value] : profile_.cfgItems) {
    if (value) items[tag] = *value;
    else items.erase(tag);
  }
  Bytes block;
  for (const auto& [tag, value] : items) {
    block.push_back(tag);
    block.push_back((uint8_t)value.size());
    block.insert(block.end(), value.begin(), value.end());
  }
  return block;
}

// An override in the profile goes before any built-in answer, and an override without a value
// makes the mode unsupported, like an unknown one. Mode 14 is computed at the time of the call and
// so follows each create and delete.
std::optional<Bytes> MainApplet::getDataValue(uint8_t mode) const {
  using Identity = MainAppletProfile::Identity;
  auto over = profile_.getData.find(mode);
  if (over != profile_.getData.end()) return over->second;
  const Identity id = profile_.identity;
  Bytes v;
  switch (mode) {
    case 0x07: return configBlock();
    case 0x11:
      if (id == Identity::Legacy) return Bytes{0x01, 0x01, 0x00, 0x19};
      if (id == Identity::V18) return Bytes{0x01, 0x08, 0x00, 0x03};
      return Bytes{0x01, 0x09, 0x00, 0x00};
    case 0x12: return id == Identity::Legacy ? Bytes{0x05} : Bytes{0x05, 0x09};
    case 0x13: putU32(v, profile_.totalMemory); return v;
    case 0x14: putU32(v, freeMemory()); return v;
    case 0x16: return Bytes{(uint8_t)(profile_.eraseFirst ? 1 : 0)};
    case 0x17: return Bytes{(uint8_t)(id == Identity::Legacy ? 0 : 1)};
    case 0x20: return verifiedIds();
    case 0x35:
      if (id == Identity::Legacy) return std::nullopt;
      if (id == Identity::V18) return Bytes{0x03, 0x02, 0x00, 0x42, 0x05, 0x01, 0x03};
      return Bytes{0x04, 0x02, 0x00, 0x30, 0x05, 0x01, 0x00};
    default: return std::nullopt;
  }
}

Bytes MainApplet::cmdGetData(Command& c) {
  if (c.a.p1 != 0x01) return status(SW_BAD_P1P2);
  std::optional<Bytes> v = getDataValue(c.a.p2);
  // The answer has a single length byte, so a value over 255 bytes cannot be expressed and is
  // reported like a missing one.
  if (!v || v->size() > 255) return status(SW_NOT_FOUND);
  Bytes out = {c.a.p2, (uint8_t)v->size()};
  out.insert(out.end(), v->begin(), v->end());
  return reply(out);
}

Bytes MainApplet::cmdGetVolatile(Command&) {
  Bytes out;
  putTlv(out, 0x10, volatile_);
  return reply(out);
}

// Replaces all 16 bytes or none; the object must be the only one in the data.
Bytes MainApplet::cmdPutVolatile(Command& c) {
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x10);
  if (!t || t->length != 16 || c.tlvs.size() != 1) return status(SW_BAD_DATA);
  volatile_.assign(t->value, t->value + 16);
  return status(SW_OK);
}

// P1 00 gives the challenge for external authentication and administration, P1 01 the starting
// value for secure messaging. They are kept apart, so fetching one does not disturb the other.
Bytes MainApplet::cmdGetChallenge(Command& c) {
  if (c.a.p1 != 0x00 && c.a.p1 != 0x01) return status(SW_BAD_P1P2);
  size_t n = c.a.hasLe ? c.a.ne : 0;
  if (c.a.p1 == 0x00 && (n < 1 || n > 256)) return status(SW_WRONG_LENGTH);
  if (c.a.p1 == 0x01 && n != 8) return status(SW_WRONG_LENGTH);
  Bytes out = simRandom(n);
  std::array<uint8_t, 8> first{};
  if (n >= 8) std::memcpy(first.data(), out.data(), 8);
  if (c.a.p1 == 0x00) {
    // The first 8 bytes count, even if more were asked for. A request for fewer than 8 serves as
    // plain random data and also cancels a challenge fetched earlier.
    if (n >= 8) pending_ = first;
    else pending_.reset();
  } else {
    smChallenge_ = first;
  }
  return reply(out);
}

// ---- logins ------------------------------------------------------------------------------------

Bytes MainApplet::loginResult(SimObject* o, SimFile* owner, bool match) {
  int max = o->maxTries();
  auto drop = [&] {
    verifications_.erase(std::remove_if(verifications_.begin(), verifications_.end(),
                                        [&](const Verification& v) { return v.df == owner && v.id == o->id; }),
                         verifications_.end());
  };
  // Success refills the try counter and replaces an older record instead of adding one, so a login
  // has at most one record and its uses start afresh. ara gives the number of uses: 3 allows three
  // key operations, 0 becomes -1 for no limit.
  if (match) {
    o->tries = (uint8_t)max;
    drop();
    verifications_.push_back(Verification{owner, o->id, o->ara ? (int)o->ara : -1});
    return status(SW_OK);
  }
  // A wrong attempt also ends a login that was already in place.
  drop();
  // An object without a try limit is never counted down and never blocks.
  if (max == 0) return status(SW_WRONG_KEY);
  // The attempt that uses up the last try already reports 6983, not 6300: with one try left, tries
  // goes from 1 to 0 and the object is blocked.
  if (o->tries > 0) --o->tries;
  return status(o->tries == 0 ? SW_BLOCKED : SW_WRONG_KEY);
}

Bytes MainApplet::cmdExternalAuth(Command& c) {
  // The stored challenge is taken out before any check, so it serves one attempt whatever the
  // result, and the host must fetch a new one even after a malformed command.
  std::optional<std::array<uint8_t, 8>> challenge = pending_;
  pending_.reset();
  if (c.a.p1 != 0x00) return status(SW_BAD_P1P2);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x10);
  SimFile* owner = nullptr;
  SimObject* o = lookup(c.a.p2, &owner);
  if (!o) return status(SW_NOT_FOUND);
  if (!o->isMac3() || !t || t->length != 8) return status(SW_BAD_DATA);
  if (!acMet(o->ac[0])) return status(SW_DENIED);
  // These refusals come before the comparison, so a missing challenge or a blocked key costs no
  // try.
  if (!challenge) return status(SW_CONDITIONS);
  if (o->maxTries() != 0 && o->tries == 0) return status(SW_BLOCKED);
  uint8_t expected[8];
  // The host proves that it knows the 24-byte key by encrypting the 8-byte challenge with it.
  des3Ecb(o->value.data(), challenge->data(), 8, expected, true);
  bool match = std::memcmp(expected, t->value, 8) == 0;
  simWipe(expected, 8);
  return loginResult(o, owner, match);
}

Bytes MainApplet::cmdVerify(Command& c) {
  if (c.a.p1 != 0x00) return status(SW_BAD_P1P2);
  SimFile* owner = nullptr;
  SimObject* o = lookup(c.a.p2, &owner);
  if (!o) return status(SW_NOT_FOUND);
  // Empty data is an error, not a query for the login state, and it costs no try. The state can be
  // read through cmdGetObjectInfo.
  if (!o->isPin() || c.a.data.empty()) return status(SW_BAD_DATA);
  if (!acMet(o->ac[0])) return status(SW_DENIED);
  if (o->maxTries() != 0 && o->tries == 0) return status(SW_BLOCKED);
  bool match = c.a.data == o->value;
  return loginResult(o, owner, match);
}

// Logs out one object; it succeeds even if that object was not verified. Other logins stay.
Bytes MainApplet::cmdResetSecurity(Command& c) {
  if (c.a.p1 != 0x02) return status(SW_BAD_P1P2);
  SimFile* owner = nullptr;
  SimObject* o = lookup(c.a.p2, &owner);
  if (!o) return status(SW_NOT_FOUND);
  verifications_.erase(std::remove_if(verifications_.begin(), verifications_.end(),
                                      [&](const Verification& v) { return v.df == owner && v.id == o->id; }),
                       verifications_.end());
  return status(SW_OK);
}

Bytes MainApplet::cmdUnblock(Command& c) {
  SimFile* owner = nullptr;
  SimObject* o = lookup(c.a.p2, &owner);
  if (!o) return status(SW_NOT_FOUND);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x10);
  if (!t || t->length != 24 || !(o->isMac3() || o->cls == OBJ_SM)) return status(SW_BAD_DATA);
  // AC 5 decides who may replace the secret. Success also refills the try counter, which is what
  // lifts a block.
  if (!acMet(o->ac[5])) return status(SW_DENIED);
  simWipe(o->value);
  o->value.assign(t->value, t->value + 24);
  o->tries = (uint8_t)o->maxTries();
  // An unblock open to anyone on a remotely unblocked login key (descriptor byte 13 set) stands for the
  // remote unblock, which also logs the user in: the same host sequence then rewrites the user's SM keys.
  if (o->isMac3() && o->ac[5] == 0x00 && o->sm[13] != 0 && !isVerified(owner, o->id))
    verifications_.push_back(Verification{owner, o->id, o->ara ? (int)o->ara : -1});
  return status(SW_OK);
}

// ---- objects -----------------------------------------------------------------------------------

Bytes MainApplet::cmdSetObjectData(Command& c) {
  SimObject* o = lookup(c.a.p2);
  if (!o) return status(SW_NOT_FOUND);
  // Refuses a plain command when the object's key group names keys. It returns from the handler,
  // so it has to stand before the first change.
  REQUIRE_PLAIN_ALLOWED(c);
  if (!acMet(o->ac[2])) return status(SW_DENIED);
  if (!c.parseData() || c.tlvs.size() != 1) return status(SW_BAD_DATA);
  const Tlv& t = c.tlvs[0];
  Bytes value(t.value, t.value + t.length);
  if (t.tag == 0x10) {
    // The new value must have the length that the object's kind requires: 24 bytes for a MAC or
    // secure messaging key, 1 to 31 for a PIN, 3 for a logical object.
    bool fits = ((o->isMac3() || o->cls == OBJ_SM) && t.length == 24) ||
                (o->isPin() && t.length >= 1 && t.length <= 31) || (o->isLogical() && t.length == 3);
    if (!fits) return status(SW_BAD_DATA);
    simWipe(o->value);
    o->value = std::move(value);
    return status(SW_OK);
  }
  if (!o->isRsa()) return status(SW_BAD_DATA);
  // Key parts are loaded one per command. For 2048 bits l is 256 and h is 128, so the modulus
  // needs 256 bytes and the other parts 128 each. A want of 0 marks the exponent, which may have 1
  // to 4 bytes.
  size_t l = (size_t)o->rsaBits() / 8, h = l / 2;
  Bytes* target = nullptr;
  size_t want = h;
  switch (t.tag) {
    case 0x29: target = &o->rsa.n; want = l; break;
    case 0x2C: target = &o->rsa.p; break;
    case 0x2D: target = &o->rsa.q; break;
    case 0x2A: target = &o->rsa.dp; break;
    case 0x2B: target = &o->rsa.dq; break;
    case 0x2E: target = &o->rsa.qinv; break;
    case 0x28: target = &o->rsa.e; want = 0; break;
    default: return status(SW_BAD_DATA);
  }
  if (want ? t.length != want : (t.length < 1 || t.length > 4)) return status(SW_BAD_DATA);
  simWipe(*target);
  *target = t.tag == 0x28 ? minimalBytes(value) : std::move(value);
  // A preloaded object may come without an exponent; rsaComplete would refuse it for good if the
  // host loads every part but this one.
  if (o->rsa.e.empty()) o->rsa.e = kDefaultExponent;
  return status(SW_OK);
}

Bytes MainApplet::cmdGetObjectInfo(Command& c) {
  SimObject* o = lookup(c.a.p2);
  if (!o) return status(SW_NOT_FOUND);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* wanted = c.tlv(0x10);
  if (!wanted) return status(SW_BAD_DATA);
  Bytes out;
  // Answers in the order of the requested tags. Unknown tags, and tags that do not apply to the
  // object's class, are left out without an error, so the host must look at what came back.
  for (size_t i = 0; i < wanted->length; ++i) {
    uint8_t tag = wanted->value[i];
    switch (tag) {
      case 0x1A: putTlv(out, 0x1A, o->desc.data(), 3); break;
      case 0x24:
        if (o->cls == OBJ_KEY) {
          Bytes v;
          // FFFF stands for no usage counter.
          putU16(v, o->usageOn ? o->usage : 0xFFFF);
          putTlv(out, 0x24, v);
        }
        break;
      case 0x04: putTlv(out, 0x04, o->ac.data(), 8); break;
      case 0x20: {
        uint8_t v = objectVerified(o) ? 1 : 0;
        putTlv(out, 0x20, &v, 1);
        break;
      }
      case 0x23:
        if (o->cls != OBJ_KEY) putTlv(out, 0x23, &o->tries, 1);
        break;
      case 0x06:
        if (o->cls != OBJ_KEY) putTlv(out, 0x06, &o->retry, 1);
        break;
      default: break;
    }
  }
  return reply(out);
}

// Works in stages: permission, known tags, free id, common fields, then the rules of each kind.
// The object joins the DF at the very end, so a refusal at any stage leaves the card unchanged.
Bytes MainApplet::cmdCreateObject(Command& c) {
  SimFile* d = currentDf();
  if (!acMet(d->ac[2])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  for (const Tlv& t : c.tlvs) {
    static const uint8_t known[] = {0x18, 0x19, 0x1A, 0x06, 0x04, 0x05, 0x10, 0x1D, 0x1C, 0x26, 0x28, 0x30};
    if (std::find(std::begin(known), std::end(known), t.tag) == std::end(known)) return status(SW_BAD_DATA);
  }
  const Tlv *t18 = c.tlv(0x18), *t19 = c.tlv(0x19), *t1A = c.tlv(0x1A), *t06 = c.tlv(0x06), *t04 = c.tlv(0x04),
            *t05 = c.tlv(0x05), *t10 = c.tlv(0x10), *t1D = c.tlv(0x1D), *t1C = c.tlv(0x1C), *t26 = c.tlv(0x26),
            *t28 = c.tlv(0x28), *t30 = c.tlv(0x30);
  if (!t19 || t19->length != 1) return status(SW_BAD_DATA);
  uint8_t id = t19->value[0];
  // Only this DF is searched: an id that exists higher up may be used again here and then hides
  // the other one.
  if (lookupIn(d, id)) return status(SW_EXISTS);
  if (!t18 || t18->length != 1 || !t1A || t1A->length != 3 || !t04 || t04->length < 1 || t04->length > 8 ||
      (t05 && (t05->length < 1 || t05->length > 16)))
    return status(SW_BAD_DATA);
  auto o = std::make_unique<SimObject>();
  o->id = id;
  o->cls = t18->value[0];
  std::memcpy(o->desc.data(), t1A->value, 3);
  fillList(o->ac, t04, 0xFF);
  fillList(o->sm, t05, 0x00);
  // A missing or wrongly sized tag 06 gives 0, which no kind that needs a retry value accepts.
  uint8_t retry = t06 && t06->length == 1 ? t06->value[0] : 0;
  bool keyed = false;  // keys and MAC3 tests come under the DF's SM group
  auto bad = [] { return status(SW_BAD_DATA); };
  if (o->cls == OBJ_TEST && o->desc[0] == 0x00) {  // PIN 0x34
    if (id != 0x34 || !t06 || retry != 0x0F || !t10 || t10->length < 1 || t10->length > 31 ||
        o->desc[1] != (t10->length & 0x1F) || o->desc[2] != 0)
      return bad();
    o->value.assign(t10->value, t10->value + t10->length);
  } else if (o->cls == OBJ_TEST && o->desc[0] == 0x03) {  // MAC3 test
    if (o->desc[1] || o->desc[2] || !t06 || (retry & 0xF0) != 0x10 || !t10 || t10->length != 24 ||
        (t1D && t1D->length != 2))
      return bad();
    o->value.assign(t10->value, t10->value + 24);
    if (t1D) o->ara = u16(t1D->value);
    keyed = true;
  } else if (o->cls == OBJ_TEST && o->desc[0] == 0x02) {  // logical test
    if (id != 0x63 || o->desc[1] || o->desc[2] || !t06 || retry != 0x10 || !t10 || t10->length != 3) return bad();
    o->value.assign(t10->value, t10->value + 3);
  } else if (o->cls == OBJ_SM) {
    if ((o->desc[0] != 0x03 && o->desc[0] != 0x04) || (o->desc[1] != 0x01 && o->desc[1] != 0x02) ||
        o->desc[2] || !t06 || retry != 0x10 || !t10 || t10->length != 24)
      return bad();
    o->value.assign(t10->value, t10->value + 24);
  } else if (o->cls == OBJ_KEY && (o->desc[0] == 0x05 || o->desc[0] == 0x09)) {
    if (t10 || (t28 && (t28->length < 1 || t28->length > 4)) || (!t1C != !t26) ||
        (t1C && t1C->length != 2) || (t26 && (t26->length != 2 || u16(t26->value) != 1)))
      return bad();
    o->rsa.e = t28 ? minimalBytes(Bytes(t28->value, t28->value + t28->length)) : kDefaultExponent;
    if (t1C) {
      o->hasUsage = true;
      o->usage = u16(t1C->value);
      o->usageOn = true;
    }
    keyed = true;
  } else if (o->cls == OBJ_KEY && o->desc[0] == 0x0B) {
    if ((o->desc[1] != 0x03 && o->desc[1] != 0x01) || o->desc[2] || !t10 || !t28 || t28->length == 0 ||
        t28->length % 2)
      return bad();
    // The path to the curve file is stored as ids of two bytes each, read from the root. Eight
    // bytes therefore name a file four levels down.
    for (size_t i = 0; i < t28->length; i += 2) o->curvePath.push_back(u16(t28->value + i));
    SimCurve curve;
    if (!loadCurve(o->curvePath, curve)) return bad();
    Bytes dv(t10->value, t10->value + t10->length);
    Bytes q;
    // The public point is computed from the private value. Tag 30 is a cross-check by the host: if
    // it is present and differs, the key is refused.
    if (!curve.validPrivate(dv) || !curve.publicFromPrivate(dv, q)) {
      simWipe(dv);
      return bad();
    }
    if (t30 && (t30->length != q.size() || std::memcmp(t30->value, q.data(), q.size()) != 0)) {
      simWipe(dv);
      return bad();
    }
    o->value = std::move(dv);
    o->ecQ = std::move(q);
    keyed = true;
  } else {
    return bad();
  }
  // Keys have no try counter, so retry stays unset for them. It must be set before tries is filled
  // from maxTries.
  if (o->cls != OBJ_KEY) o->retry = retry;
  o->tries = (uint8_t)o->maxTries();
  // Which rule applies is known only once the kind is. Keys and MAC tests must come wrapped if the
  // DF names keys for it; the other kinds are accepted plain and refused when wrapped.
  if (keyed) {
    REQUIRE_PLAIN_ALLOWED(c);
  } else if (c.wrapped) {
    o->wipe();
    return status(SW_BAD_CLA);
  }
  // Checked once the object is complete, because the cost depends on its kind, value and public
  // point.
  if (costOf(*o) > freeMemory()) {
    o->wipe();
    return status(SW_NO_ROOM);
  }
  d->objects.push_back(std::move(o));
  return status(SW_OK);
}

Bytes MainApplet::cmdGenKeyPair(Command& c) {
  SimFile* d = currentDf();
  if (!acMet(d->ac[2])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv *t18 = c.tlv(0x18), *t19 = c.tlv(0x19), *t1A = c.tlv(0x1A), *t04 = c.tlv(0x04), *t05 = c.tlv(0x05),
            *t28 = c.tlv(0x28);
  if (!t19 || t19->length != 1) return status(SW_BAD_DATA);
  if (lookupIn(d, t19->value[0])) return status(SW_EXISTS);
  if (!t18 || t18->length != 1 || t18->value[0] != OBJ_KEY || !t1A || t1A->length != 3 || !t04 ||
      t04->length < 1 || t04->length > 8 || (t05 && (t05->length < 1 || t05->length > 16)))
    return status(SW_BAD_DATA);
  REQUIRE_PLAIN_ALLOWED(c);
  auto o = std::make_unique<SimObject>();
  o->id = t19->value[0];
  o->cls = OBJ_KEY;
  std::memcpy(o->desc.data(), t1A->value, 3);
  fillList(o->ac, t04, 0xFF);
  fillList(o->sm, t05, 0x00);
  if (o->isRsa()) {
    if (t28 && (t28->length < 1 || t28->length > 4)) return status(SW_BAD_DATA);
    Bytes e = t28 ? minimalBytes(Bytes(t28->value, t28->value + t28->length)) : kDefaultExponent;
    // The RSA cost follows from the descriptor alone, so a full card is noticed before time goes
    // into generating primes.
    if (costOf(*o) > freeMemory()) return status(SW_NO_ROOM);
    if (!rsaGenerate(o->rsaBits(), e, o->rsa)) return status(SW_BAD_DATA);
  } else if (o->isEc()) {
    if ((o->desc[1] != 0x03 && o->desc[1] != 0x01) || !t28 || t28->length == 0 || t28->length % 2)
      return status(SW_BAD_DATA);
    for (size_t i = 0; i < t28->length; i += 2) o->curvePath.push_back(u16(t28->value + i));
    SimCurve curve;
    if (!loadCurve(o->curvePath, curve)) return status(SW_BAD_DATA);
    Bytes dv;
    // Draws until the curve accepts the value as a private key; a random number of that length can
    // be zero or too large. Each rejected draw is wiped.
    do {
      simWipe(dv);
      dv = simRandom(curve.coordinateLength());
    } while (!curve.validPrivate(dv));
    if (!curve.publicFromPrivate(dv, o->ecQ)) return status(SW_BAD_DATA);
    o->value = std::move(dv);
    if (costOf(*o) > freeMemory()) {
      o->wipe();
      return status(SW_NO_ROOM);
    }
  } else {
    return status(SW_BAD_DATA);
  }
  d->objects.push_back(std::move(o));
  return status(SW_OK);
}

Bytes MainApplet::cmdAdminObject(Command& c) {
  SimObject* o = lookup(c.a.p2);
  if (!o) return status(SW_NOT_FOUND);
  if (!acMet(o->ac[4])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv *t04 = c.tlv(0x04), *t05 = c.tlv(0x05);
  if ((t04 && (t04->length < 1 || t04->length > 8)) || (t05 && (t05->length < 1 || t05->length > 16)))
    return status(SW_BAD_DATA);
  // A given list replaces the whole old one: places beyond its end become FF for access conditions
  // and 00 for key ids, not their former values. A tag that is absent leaves its list alone.
  if (t04) fillList(o->ac, t04, 0xFF);
  if (t05) fillList(o->sm, t05, 0x00);
  return status(SW_OK);
}

Bytes MainApplet::cmdSetUsage(Command& c) {
  SimObject* o = lookup(c.a.p2);
  if (!o) return status(SW_NOT_FOUND);
  if (!o->isRsa()) return status(SW_BAD_DATA);
  if (!acMet(o->ac[3])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x1C);
  if (!t || t->length != 2) return status(SW_BAD_DATA);
  o->hasUsage = true;
  o->usage = u16(t->value);
  // From now on the counter limits the key: cmdKeyOperation refuses it at 0, so setting 0 here
  // locks it until a new value is set.
  o->usageOn = true;
  return status(SW_OK);
}

Bytes MainApplet::cmdDeleteObject(Command& c) {
  SimFile* d = currentDf();
  // Looks in the current DF alone, not above it. The DF's AC 2, which also governs creation,
  // decides.
  SimObject* o = lookupIn(d, c.a.p2);
  if (!o) return status(SW_NOT_FOUND);
  if (!acMet(d->ac[2])) return status(SW_DENIED);
  // forgetObject needs the object still in its list to find the owner, so it must come before the
  // erase. A login left behind would count for a new object created under the same id.
  forgetObject(o);
  o->wipe();
  d->objects.erase(std::find_if(d->objects.begin(), d->objects.end(), [&](auto& p) { return p.get() == o; }));
  return status(SW_OK);
}

// ---- files -------------------------------------------------------------------------------------

Bytes MainApplet::cmdCreateFile(Command& c) {
  if (c.a.p1 != 0x01) return status(SW_BAD_P1P2);
  SimFile* d = currentDf();
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv *t01 = c.tlv(0x01), *t02 = c.tlv(0x02), *t03 = c.tlv(0x03), *t04 = c.tlv(0x04), *t05 = c.tlv(0x05),
            *t10 = c.tlv(0x10);
  if (!t01 || t01->length != 1 || !t02 || t02->length != 2 || !t03 || t03->length != 2 || !t04 ||
      t04->length < 1 || t04->length > 8 || (t05 && (t05->length < 1 || t05->length > 16)))
    return status(SW_BAD_DATA);
  // The DF's AC 0 governs creating files, while its AC 2 governs objects.
  if (!acMet(d->ac[0])) return status(SW_DENIED);
  uint16_t id = u16(t02->value), size = u16(t03->value);
  if (d->child(id)) return status(SW_EXISTS);
  uint8_t type = t01->value[0];
  // Refuses ids that cannot be used for a child, unknown types, and initial content that is larger
  // than the file or given for a DF.
  if (id == 0x3F00 || id == 0x3FFF || id == 0xFFFF || (type != FILE_DF && type != FILE_EF && type != FILE_CURVE) ||
      (t10 && (t10->length > size || type == FILE_DF)))
    return status(SW_BAD_DATA);
  auto f = std::make_unique<SimFile>();
  f->type = type;
  f->id = id;
  f->parent = d;
  if (type != FILE_DF) f->content.assign(size, 0);
  if (t10) std::memcpy(f->content.data(), t10->value, t10->length);
  fillList(f->ac, t04, 0xFF);
  fillList(f->sm, t05, 0x00);
  if (costOf(*f) > freeMemory()) return status(SW_NO_ROOM);
  // The new file becomes the current one, so a host can write to it or fill it without a select.
  // The pointer stays good after the move below, since the file itself does not move in memory.
  current_ = f.get();
  d->children.push_back(std::move(f));
  return status(SW_OK);
}

Bytes MainApplet::cmdDeleteFile(Command& c) {
  if (c.a.data.size() != 2) return status(SW_BAD_DATA);
  SimFile* d = currentDf();
  SimFile* f = d->child(u16(c.a.data.data()));
  if (!f) return status(SW_FILE_NOT_FOUND);
  if (!acMet(f->ac[1])) return status(SW_DENIED);
  // Objects do not count as contents here: a DF that holds only keys and PINs is deleted together
  // with them. cmdWipe is the command for a DF with files in it.
  if (f->isDf() && !f->children.empty()) return status(SW_DF_NOT_EMPTY);
  dropVerificationsUnder(f);
  // If the file being deleted is the current EF, its parent is d and current_ would dangle; it
  // moves to d.
  if (isAncestorOrSelf(f, current_)) current_ = d;
  for (auto& o : f->objects) o->wipe();
  d->children.erase(std::find_if(d->children.begin(), d->children.end(), [&](auto& p) { return p.get() == f; }));
  return status(SW_OK);
}

// Removes a child DF with its whole subtree. Permission comes from that DF's AC 7 alone; the
// conditions of the files inside are not asked.
Bytes MainApplet::cmdWipe(Command& c) {
  if (c.a.data.size() != 2) return status(SW_BAD_DATA);
  SimFile* d = currentDf();
  SimFile* f = d->child(u16(c.a.data.data()));
  if (!f || !f->isDf()) return status(SW_FILE_NOT_FOUND);
  if (!acMet(f->ac[7])) return status(SW_DENIED);
  dropVerificationsUnder(f);
  if (isAncestorOrSelf(f, current_)) current_ = d;
  std::function<void(SimFile&)> wipeTree = [&](SimFile& x) {
    for (auto& o : x.objects) o->wipe();
    for (auto& ch : x.children) wipeTree(*ch);
  };
  wipeTree(*f);
  d->children.erase(std::find_if(d->children.begin(), d->children.end(), [&](auto& p) { return p.get() == f; }));
  return status(SW_OK);
}

Bytes MainApplet::cmdReadBinary(Command& c) {
  SimFile* f = current_;
  if (f->isDf()) return status(SW_NOT_EF);
  if (!acMet(f->ac[0])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x0E);
  if (!t || t->length != 2) return status(SW_BAD_DATA);
  size_t offset = u16(t->value);
  if (offset > f->content.size()) return status(SW_BAD_DATA);
  // Gives what remains if less is left than asked for: 300 bytes, offset 256 and Ne 256 give 44
  // bytes. An offset equal to the size, or a command without Le, gives an empty success. The
  // result never exceeds Ne, so the length check in dispatch passes.
  size_t n = std::min(c.a.hasLe ? c.a.ne : 0, f->content.size() - offset);
  return reply(Bytes(f->content.begin() + (long)offset, f->content.begin() + (long)(offset + n)));
}

Bytes MainApplet::cmdUpdateBinary(Command& c) {
  SimFile* f = current_;
  if (f->isDf()) return status(SW_NOT_EF);
  if (!acMet(f->ac[2])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv *t0E = c.tlv(0x0E), *t10 = c.tlv(0x10);
  if (!t0E || t0E->length != 2 || !t10) return status(SW_BAD_DATA);
  size_t offset = u16(t0E->value);
  // Writing never enlarges the file; a range that passes the end is refused as a whole, with
  // nothing written. The offset has two bytes, so the sum cannot overflow.
  if (offset + t10->length > f->content.size()) return status(SW_BAD_DATA);
  if (t10->length) std::memcpy(f->content.data() + offset, t10->value, t10->length);
  return status(SW_OK);
}

Bytes MainApplet::cmdResize(Command& c) {
  if (c.a.p1 != 0x01) return status(SW_BAD_P1P2);
  SimFile* f = current_;
  if (f->isDf()) return status(SW_NOT_EF);
  if (!acMet(f->ac[3])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x03);
  if (!t || t->length != 2) return status(SW_BAD_DATA);
  size_t size = u16(t->value);
  // Only the growth is charged, since the present content already counts as used: going from 100
  // to 150 bytes needs 50 free.
  if (size > f->content.size() && size - f->content.size() > freeMemory()) return status(SW_NO_ROOM);
  // resize leaves the cut-off bytes in the buffer's spare memory, so they are wiped while they
  // still belong to the file.
  if (size < f->content.size()) simWipe(f->content.data() + size, f->content.size() - size);
  f->content.resize(size, 0);
  return status(SW_OK);
}

// Lists child files in pages, starting at an index that the host gives. With 5 files and pages of
// 2, the starts 0 and 2 give two ids and a flag of 1, and start 4 gives one id and a flag of 0. A
// start past the end gives an empty list and 0. The index is a position in the list, so a deletion
// between two pages shifts the rest.
Bytes MainApplet::cmdDirectory(Command& c) {
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x09);
  if (!t || t->length != 2) return status(SW_BAD_DATA);
  SimFile* d = currentDf();
  size_t start = u16(t->value), page = (size_t)profile_.directoryPageSize;
  Bytes ids;
  size_t i = start;
  for (; i < d->children.size() && i < start + page; ++i) putU16(ids, d->children[i]->id);
  Bytes out;
  putTlv(out, 0x0A, ids);
  uint8_t more = i < d->children.size() ? 1 : 0;
  putTlv(out, 0x0B, &more, 1);
  return reply(out);
}

// Applies to the current file itself, be it an EF or a DF, and the new list replaces all eight
// conditions.
Bytes MainApplet::cmdAdminFile(Command& c) {
  SimFile* f = current_;
  if (!acMet(f->ac[4])) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x04);
  if (!t || t->length < 1 || t->length > 8) return status(SW_BAD_DATA);
  fillList(f->ac, t, 0xFF);
  return status(SW_OK);
}

// ---- key operations ----------------------------------------------------------------------------

Bytes MainApplet::cmdKeyOperation(Command& c) {
  uint8_t op = c.a.p1;
  bool rsaOp = op == 0x03 || op == 0x10 || op == 0x11 || op == 0x0A || op == 0x0B || op == 0x0C;
  bool ecOp = op == 0x12 || op == 0x14;
  if (!rsaOp && !ecOp) return status(SW_BAD_P1P2);
  SimObject* o = lookup(c.a.p2);
  if (!o) return status(SW_NOT_FOUND);
  if (rsaOp ? !o->rsaComplete() : !o->isEc()) return status(SW_CONDITIONS);
  REQUIRE_PLAIN_ALLOWED(c);
  Verification* use = nullptr;
  // use stays valid until consumeUse at the end because nothing in between changes verifications_.
  // Code added here must keep it so.
  if (!acMet(o->ac[0], &use)) return status(SW_DENIED);
  if (o->desc[0] == 0x09 && op == 0x03 && !(o->desc[1] & 0x08)) return status(SW_DENIED);
  if (o->desc[0] == 0x09 && op == 0x11 && !(o->desc[1] & 0x40)) return status(SW_DENIED);
  if (op == 0x14 && o->desc[1] != 0x03) return status(SW_DENIED);
  // Starting and feeding a hash is free. The final step 0C is the one that signs, so a signature
  // over many pieces costs one use.
  bool counted = op != 0x0A && op != 0x0B;
  if (counted && o->usageOn && o->usage == 0) return status(SW_DENIED);
  if (!c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t = c.tlv(0x10);
  // 0 for an EC key; the RSA cases below may rely on a real length because rsaComplete has passed.
  size_t keyLen = o->rsa.n.size();
  Bytes out;
  auto privateRaw = [&](const Bytes& em, Bytes& result) { return rsaPrivateRaw(o->rsa, em.data(), em.size(), result); };
  switch (op) {
    case 0x03: {
      if (!t || t->length != keyLen || !rsaBelowModulus(o->rsa, t->value, t->length)) return status(SW_BAD_DATA);
      Bytes r;
      if (!rsaPrivateRaw(o->rsa, t->value, t->length, r)) return status(SW_BAD_DATA);
      putTlv(out, 0x10, r);
      simWipe(r);
      break;
    }
    case 0x10: {
      // The first byte names the padding and the rest is the data. At most keyLen - 11 bytes fit,
      // since the block needs 00 01, eight FF bytes and a 00 before them.
      if (!t || t->length < 1 || t->value[0] != 0x01 || t->length - 1 > keyLen - 11) return status(SW_BAD_DATA);
      Bytes em(keyLen, 0xFF);
      em[0] = 0x00;
      em[1] = 0x01;
      size_t n = t->length - 1;
      // With a 256-byte key and 51 data bytes, the zero lands at index 204 and the data fills 205
      // to 255. All that lies between the 01 and this zero stays FF.
      em[keyLen - n - 1] = 0x00;
      std::memcpy(em.data() + keyLen - n, t->value + 1, n);
      Bytes r;
      bool ok = privateRaw(em, r);
      simWipe(em);
      if (!ok) return status(SW_BAD_DATA);
      putTlv(out, 0x10, r);
      simWipe(r);
      break;
    }
    case 0x11: {
      if (!t || t->length != keyLen + 1 || t->value[0] != 0x02 ||
          !rsaBelowModulus(o->rsa, t->value + 1, keyLen))
        return status(SW_BAD_DATA);
      Bytes em;
      if (!rsaPrivateRaw(o->rsa, t->value + 1, keyLen, em)) return status(SW_BAD_DATA);
      // Skips the nonzero padding to find the zero that ends it. An i below 10 would mean fewer
      // than the eight padding bytes that PKCS#1 demands: they fill the indexes 2 to 9, so the
      // separator can stand at 10 at the earliest.
      size_t i = 2;
      while (i < em.size() && em[i] != 0) ++i;
      if (em[0] != 0x00 || em[1] != 0x02 || i >= em.size() || i < 10) {
        simWipe(em);
        return status(SW_BAD_PADDING);
      }
      putTlv(out, 0x10, em.data() + i + 1, em.size() - i - 1);
      simWipe(em);
      break;
    }
    case 0x0A:
      if (!t || t->length != 1 || t->value[0] > 1) return status(SW_BAD_DATA);
      o->hashAlg = t->value[0];
      // A new start throws away data from a hash that was never finished.
      simWipe(o->hashData);
      return status(SW_OK);
    case 0x0B:
      if (o->hashAlg < 0) return status(SW_CONDITIONS);
      if (!t) return status(SW_BAD_DATA);
      // Pieces are collected and hashed in one go at the final step, so the data stays in memory
      // until then or until transientReset clears it.
      o->hashData.insert(o->hashData.end(), t->value, t->value + t->length);
      return status(SW_OK);
    case 0x0C: {
      if (o->hashAlg < 0) return status(SW_CONDITIONS);
      Bytes info = digestInfo(o->hashAlg, simDigest(o->hashAlg, o->hashData.data(), o->hashData.size()));
      Bytes em(keyLen, 0xFF);
      em[0] = 0x00;
      em[1] = 0x01;
      em[keyLen - info.size() - 1] = 0x00;
      std::memcpy(em.data() + keyLen - info.size(), info.data(), info.size());
      Bytes r;
      bool ok = privateRaw(em, r);
      simWipe(em);
      // The hash ends here whether or not signing works, so the host must start again with 0A
      // after a failure.
      o->hashAlg = -1;
      simWipe(o->hashData);
      if (!ok) return status(SW_BAD_DATA);
      putTlv(out, 0x36, r);
      simWipe(r);
      break;
    }
    case 0x12:
    case 0x14: {
      SimCurve curve;
      if (!loadCurve(o->curvePath, curve)) return status(SW_CONDITIONS);
      size_t l = curve.coordinateLength();
      Bytes r;
      if (op == 0x12) {
        if (!t || t->length != l || !curve.sign(o->value, t->value, t->length, r)) return status(SW_BAD_DATA);
        putTlv(out, 0x36, r);
      } else {
        // The other side's point comes as two bare coordinates of l bytes each, so a 32-byte curve
        // takes 64 bytes with no prefix.
        if (!t || t->length != 2 * l || !curve.sharedSecret(o->value, t->value, t->length, r))
          return status(SW_BAD_DATA);
        putTlv(out, 0x10, r);
      }
      simWipe(r);
      break;
    }
  }
  // Reached only after success: the error returns above and the two hash steps leave the function
  // earlier and cost nothing.
  if (o->usageOn && o->usage > 0) --o->usage;
  consumeUse(use);
  return reply(std::move(out));
}

Bytes MainApplet::cmdExport(Command& c) {
  SimObject* o = lookup(c.a.p2);
  Bytes out;
  // Gives out public parts alone, so a key whose private parts are not loaded yet can be exported
  // once its modulus is there.
  if (o && o->isRsa() && !o->rsa.n.empty()) {
    putTlv(out, 0x29, o->rsa.n);
    putTlv(out, 0x28, minimalBytes(o->rsa.e.empty() ? kDefaultExponent : o->rsa.e));
  } else if (o && o->isEc() && !o->ecQ.empty()) {
    putTlv(out, 0x10, o->ecQ);
  } else {
    return status(SW_NOT_FOUND);
  }
  return reply(out);
}

// ---- administration ----------------------------------------------------------------------------

// 0, or the status word of a bad administration MAC; consumes the pending challenge.
int MainApplet::checkAdminMac(Command& c) {
  // Takes the challenge out first, so any administration attempt uses it up, even one with
  // malformed data.
  std::optional<std::array<uint8_t, 8>> challenge = pending_;
  pending_.reset();
  const Bytes& data = c.a.data;
  if (data.size() < 10 || data[data.size() - 10] != 0x0D || data[data.size() - 9] != 0x08) return SW_BAD_DATA;
  if (!challenge) return SW_CONDITIONS;
  Bytes input;
  input.reserve(data.size() + 16);
  // The MAC covers the header, the length byte, the data without the MAC value, and the challenge.
  // Changing the key has 50 bytes for tag 10, 10 for tag 22 and 10 for the MAC, 70 in all; the
  // input is then 5 + 62 + 8 = 75 bytes, so the rule for a partial last block matters.
  for (uint8_t b : {c.a.cla, c.a.ins, c.a.p1, c.a.p2, (uint8_t)data.size()}) input.push_back(b);
  input.insert(input.end(), data.begin(), data.end() - 8);
  input.insert(input.end(), challenge->begin(), challenge->end());
  uint8_t mac[8];
  // The first 24 bytes of key_ are the MAC key; cmdChangeKey decrypts with the other 24.
  des3CbcMac(key_.data(), input.data(), input.size(), MacPadding::ZerosIfPartial, mac);
  bool ok = std::memcmp(mac, data.data() + data.size() - 8, 8) == 0;
  simWipe(input);
  return ok ? 0 : SW_WRONG_KEY;
}

Bytes MainApplet::cmdChangeKey(Command& c) {
  int sw = checkAdminMac(c);
  // Errors of form are reported before the MAC result, so sw is held back until the tags have been
  // checked. Nothing on the card has changed up to that point.
  if (sw == SW_BAD_DATA || !c.parseData()) return status(SW_BAD_DATA);
  const Tlv *t10 = c.tlv(0x10), *t22 = c.tlv(0x22);
  if (!t10 || t10->length != 48 || !t22 || t22->length != 8) return status(SW_BAD_DATA);
  if (sw) return status((uint16_t)sw);
  std::array<uint8_t, 48> fresh{};
  // The new 48 bytes, both halves, arrive encrypted under the present encryption key. They are
  // decrypted into a separate buffer, so a failure leaves the old key whole.
  if (!des3Cbc(key_.data() + 24, t22->value, t10->value, 48, fresh.data(), false)) return status(SW_BAD_DATA);
  key_ = fresh;
  simWipe(fresh.data(), fresh.size());
  return status(SW_OK);
}

Bytes MainApplet::cmdFormat(Command& c) {
  int sw = checkAdminMac(c);
  if (sw == SW_BAD_DATA || !c.parseData()) return status(SW_BAD_DATA);
  const Tlv* t04 = c.tlv(0x04);
  if (!t04 || t04->length < 1 || t04->length > 8) return status(SW_BAD_DATA);
  if (sw) return status((uint16_t)sw);
  // Files go first, then the root gets its new conditions, then the session is cleared. The applet
  // key and the serial survive a format.
  eraseAll();
  fillList(mf_->ac, t04, 0xFF);
  transientReset();
  return status(SW_OK);
}

Bytes MainApplet::cmdEraseFiles(Command& c) {
  // The condition is read first, but the MAC check runs even if it fails, so the challenge is used
  // up either way.
  bool allowed = acMet(mf_->ac[1]);
  int sw = checkAdminMac(c);
  if (!allowed) return status(SW_DENIED);
  if (sw) return status((uint16_t)sw);
  // The root keeps its conditions. On a card with a companion, AC 1 still names PIN 34 after that
  // PIN is gone, so another erase is denied until such a PIN is created and verified again or a
  // format sets other conditions.
  eraseAll();
  return status(SW_OK);
}

// ---- test hooks ----------------------------------------------------------------------------------

SimFile* MainApplet::findFile(const std::vector<uint16_t>& path) { return resolvePath(path); }

SimObject* MainApplet::findObject(const std::vector<uint16_t>& dfPath, uint8_t id) {
  SimFile* df = resolvePath(dfPath);
  return df && df->isDf() ? lookupIn(df, id) : nullptr;
}

// Places a copy of the object without asking access conditions, free memory or the rules of its
// kind, so a test can set up states that no command would allow. Null means that the DF is missing
// or the id is taken. The DF owns the copy; the pointer lasts until the object is deleted.
SimObject* MainApplet::preloadObject(const std::vector<uint16_t>& dfPath, const SimObject& object) {
  SimFile* df = resolvePath(dfPath);
  if (!df || !df->isDf() || lookupIn(df, object.id)) return nullptr;
  df->objects.push_back(std::make_unique<SimObject>(object));
  return df->objects.back().get();
}

SimFile* MainApplet::preloadFile(const std::vector<uint16_t>& dfPath, uint8_t type, uint16_t id,
                                 const Bytes& content, const std::array<uint8_t, 8>& ac) {
  SimFile* df = resolvePath(dfPath);
  if (!df || !df->isDf() || df->child(id)) return nullptr;
  auto f = std::make_unique<SimFile>();
  f->type = type;
  f->id = id;
  f->parent = df;
  // content is ignored for a DF. Like preloadObject, this asks no permission and no memory, and
  // current_ does not move.
  if (type != FILE_DF) f->content = content;
  f->ac = ac;
  df->children.push_back(std::move(f));
  return df->children.back().get();
}

// Lets a test reach a blocked state without wrong logins. 0 blocks an object that has a try limit.
bool MainApplet::setTries(const std::vector<uint16_t>& dfPath, uint8_t id, uint8_t tries) {
  SimObject* o = findObject(dfPath, id);
  if (!o) return false;
  o->tries = tries;
  return true;
}

// Gives a copy, so later commands do not change what the test holds.
std::optional<Bytes> MainApplet::readPastAc(const std::vector<uint16_t>& path) {
  SimFile* f = resolvePath(path);
  if (!f || f->isDf()) return std::nullopt;
  return f->content;
}

std::string MainApplet::dump() const {
  std::string out;
  char line[160];
  // Visits each file before its children and indents by depth. All parts share one line buffer, so
  // each must be appended to out before the next one is formatted.
  std::function<void(const SimFile&, int)> walk = [&](const SimFile& f, int depth) {
    std::snprintf(line, sizeof line, "%*s%04X type %u size %zu ac %02X%02X%02X%02X%02X%02X%02X%02X\n", depth * 2,
                  "", f.id, f.type, f.content.size(), f.ac[0], f.ac[1], f.ac[2], f.ac[3], f.ac[4], f.ac[5],
                  f.ac[6], f.ac[7]);
    out += line;
    for (const auto& o : f.objects) {
      // Never a value: no PIN, key or key part.
      std::snprintf(line, sizeof line, "%*s  object %02X class %u desc %02X%02X%02X tries %u/%u ac ", depth * 2, "",
                    o->id, o->cls, o->desc[0], o->desc[1], o->desc[2], o->tries, o->maxTries());
      out += line;
      auto hex = [&](const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
          std::snprintf(line, sizeof line, "%02X", bytes[i]);
          out += line;
        }
      };
      hex(o->ac.data(), o->ac.size());
      out += " sm ";
      hex(o->sm.data(), o->sm.size());
      if (o->usageOn)
        std::snprintf(line, sizeof line, " ara %u usage %u\n", o->ara, o->usage);
      else
        std::snprintf(line, sizeof line, " ara %u usage none\n", o->ara);
      out += line;
    }
    for (const auto& ch : f.children) walk(*ch, depth + 1);
  };
  walk(*mf_, 0);
  return out;
}

// A text form for comparing two states of the card. Unlike dump it covers contents and secrets,
// but as digests. Session state such as logins, the current file, challenges and hashes in
// progress is not part of it, and neither is the applet key.
std::string MainApplet::snapshot() const {
  std::string out;
  auto hex = [](const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      s += digits[p[i] >> 4];
      s += digits[p[i] & 15];
    }
    return s;
  };
  // Each part length-prefixed, so that moving a byte from one part to the next changes the digest.
  auto digestOf = [&](std::initializer_list<const Bytes*> parts) {
    Bytes all;
    for (const Bytes* b : parts) {
      // Four length bytes go before each part. Without them the parts AB, nothing and nothing, AB
      // would give the same bytes.
      const uint32_t n = static_cast<uint32_t>(b->size());
      for (int shift = 24; shift >= 0; shift -= 8) all.push_back(static_cast<uint8_t>(n >> shift));
      all.insert(all.end(), b->begin(), b->end());
    }
    const Bytes d = simDigest(1, all.data(), all.size());
    simWipe(all);
    return hex(d.data(), d.size());
  };
  std::function<void(const SimFile&, int)> walk = [&](const SimFile& f, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const uint8_t id[2] = {static_cast<uint8_t>(f.id >> 8), static_cast<uint8_t>(f.id)};
    out += indent + hex(id, 2);
    out += " type " + std::to_string(f.type) + " size " + std::to_string(f.content.size()) + " ac " +
           hex(f.ac.data(), f.ac.size()) + " sm " + hex(f.sm.data(), f.sm.size());
    if (!f.isDf()) out += " sha256 " + digestOf({&f.content});
    out += "\n";
    for (const auto& o : f.objects) {
      Bytes curve;
      // Ids are written out high byte first, so the digest does not depend on the byte order of
      // the machine.
      for (uint16_t id : o->curvePath) {
        curve.push_back(static_cast<uint8_t>(id >> 8));
        curve.push_back(static_cast<uint8_t>(id));
      }
      const uint8_t counters[6] = {static_cast<uint8_t>(o->ara >> 8), static_cast<uint8_t>(o->ara),
                                   static_cast<uint8_t>(o->usage >> 8), static_cast<uint8_t>(o->usage),
                                   static_cast<uint8_t>(o->hasUsage), static_cast<uint8_t>(o->usageOn)};
      out += indent + "  object " + hex(&o->id, 1) + " class " + std::to_string(o->cls) + " desc " +
             hex(o->desc.data(), o->desc.size()) + " tries " + std::to_string(o->tries) + "/" +
             std::to_string(o->maxTries()) + " retry " + hex(&o->retry, 1) + " ac " + hex(o->ac.data(), o->ac.size()) +
             " sm " + hex(o->sm.data(), o->sm.size()) + " ara/usage " + hex(counters, sizeof counters) + " sha256 " +
             digestOf({&o->value, &o->rsa.n, &o->rsa.e, &o->rsa.p, &o->rsa.q, &o->rsa.dp, &o->rsa.dq, &o->rsa.qinv,
                       &curve, &o->ecQ}) +
             "\n";
    }
    for (const auto& ch : f.children) walk(*ch, depth + 1);
  };
  walk(*mf_, 0);
  return out;
}

}  // namespace kovrasim
