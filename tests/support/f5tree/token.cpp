// The tree builder: fixed files, login objects, records and raw files on the simulated main applet.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "f5tree.h"
#include "f5tree_keys.h"
#include "state.h"

#ifndef F5TREE_SOURCE_FIXTURES
#error "F5TREE_SOURCE_FIXTURES names the source tree's tests/fixtures"
#endif

namespace f5tree {

using kovrasim::FILE_CURVE;
using kovrasim::FILE_DF;
using kovrasim::FILE_EF;
using kovrasim::SimFile;
using kovrasim::SimObject;

namespace {

// Object class of the applet's secret-key objects in the card model (kind-7 DFs).
constexpr uint8_t kSecretKeyClass = 2;

Bytes u16be(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes u32be(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// With duplicate types the first one wins. The pointer refers into the caller's list, so it is
// valid only while that list lives unchanged.
const Attr* findAttr(const Attrs& attrs, uint32_t type) {
  for (const Attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

// A missing attribute gives the fallback. A number is true when nonzero, and a byte string is true
// when one of its bytes is nonzero, so an empty string is false.
bool boolOf(const Attrs& attrs, uint32_t type, bool fallback) {
  const Attr* a = findAttr(attrs, type);
  if (!a) return fallback;
  if (a->isNumber) return a->number != 0;
  return std::any_of(a->bytes.begin(), a->bytes.end(), [](uint8_t b) { return b != 0; });
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Pads with zeros on the left to a fixed width: 65537 at width 4 becomes 00 01 00 01. A number
// that does not fit throws instead of losing its high bytes.
Bytes bnBytes(const BIGNUM* b, size_t width) {
  const int n = BN_num_bytes(b);
  if (n < 0 || static_cast<size_t>(n) > width) throw Error("f5tree: number wider than its field");
  Bytes out(width);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(width)) < 0) throw Error("f5tree: BN_bn2binpad failed");
  return out;
}

// RSA components of a fixture key, each at the width the card keeps (n and d: bits / 8, halves: / 16).
kovrasim::RsaComponents rsaFixture(int bits) {
  const std::string path = std::string(F5TREE_SOURCE_FIXTURES) + "/rsa/rsa" + std::to_string(bits) + ".pem";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Error("f5tree: cannot open " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw Error("f5tree: cannot read " + path);
  // For 2048 bits l is 256 and h is 128; for 1024 bits they are 128 and 64.
  const size_t l = static_cast<size_t>(bits) / 8, h = l / 2;
  kovrasim::RsaComponents c;
  const struct {
    const char* name;
    Bytes* out;
    size_t width;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_N, &c.n, l},          {OSSL_PKEY_PARAM_RSA_D, &c.d, l},
               {OSSL_PKEY_PARAM_RSA_FACTOR1, &c.p, h},    {OSSL_PKEY_PARAM_RSA_FACTOR2, &c.q, h},
               {OSSL_PKEY_PARAM_RSA_EXPONENT1, &c.dp, h}, {OSSL_PKEY_PARAM_RSA_EXPONENT2, &c.dq, h},
               {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &c.qinv, h}};
  bool ok = true;
  for (const auto& part : parts) {
    // Has to be null on entry so that OpenSSL allocates a new number, which hold then frees at the
    // end of the pass.
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, part.name, &b) != 1) {
      ok = false;
      break;
    }
    Bn hold(b);
    *part.out = bnBytes(b, part.width);
  }
  BIGNUM* e = nullptr;
  if (ok && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
    Bn hold(e);
    // The public exponent has no fixed field, so it takes its own length: 65537 becomes the three
    // bytes 01 00 01.
    c.e = bnBytes(e, static_cast<size_t>(BN_num_bytes(e)));
  } else {
    ok = false;
  }
  EVP_PKEY_free(key);
  if (!ok) throw Error("f5tree: " + path + " is not a complete RSA key");
  return c;
}

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

// p, a, b, n, Gx, Gy of a named curve, L bytes each.
Bytes curveParameters(int nid, size_t l) {
  // The group must outlive the loop below, because EC_GROUP_get0_order hands out a pointer that
  // the group still owns.
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(nid));
  if (!group) throw Error("f5tree: no curve");
  Bn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  if (!p || !a || !b || !x || !y || EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(),
                                      nullptr) != 1)
    throw Error("f5tree: curve parameters");
  Bytes out;
  // The casts give the list one element type; without them the mix of BIGNUM* and const BIGNUM*
  // would not compile. Six values make 192 bytes for P-256 and 288 for P-384.
  for (const BIGNUM* v : {static_cast<const BIGNUM*>(p.get()), static_cast<const BIGNUM*>(a.get()),
                          static_cast<const BIGNUM*>(b.get()), EC_GROUP_get0_order(group.get()),
                          static_cast<const BIGNUM*>(x.get()), static_cast<const BIGNUM*>(y.get())}) {
    const Bytes part = bnBytes(v, l);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The P-256 key of kind-6 records: a fixed private value and its public point X ‖ Y.
void ecFixture(Bytes& d, Bytes& q) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  d.assign(32, 0);
  // Runs from 0x1F up to 0xF8 (0x1F + 7 * 31) without wrapping. The leading 0x1F keeps the value
  // below the order of P-256, so it is a valid private key.
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0x1F + 7 * i);
  Bn k(BN_bin2bn(d.data(), 32, nullptr)), x(BN_new()), y(BN_new());
  EC_POINT* point = group ? EC_POINT_new(group.get()) : nullptr;
  // The checks run left to right: a missing group leaves point null, which stops the chain before
  // the group is used. EC_POINT_mul with just k computes k times the generator.
  const bool ok = point && k && x && y && EC_POINT_mul(group.get(), point, k.get(), nullptr, nullptr, nullptr) == 1 &&
                  EC_POINT_get_affine_coordinates(group.get(), point, x.get(), y.get(), nullptr) == 1;
  // Freed before the check below so that the throwing path does not leak it; a null point is
  // accepted.
  EC_POINT_free(point);
  if (!ok) throw Error("f5tree: EC key");
  // Both coordinates are padded to 32 bytes, so q has 64 bytes and no leading format byte.
  q = bnBytes(x.get(), 32);
  const Bytes yb = bnBytes(y.get(), 32);
  q.insert(q.end(), yb.begin(), yb.end());
}

}  // namespace

// Reads from the source tree's fixtures, not from the build directory that statePath() uses. An
// empty file gives empty bytes; a file that cannot be opened throws.
Bytes fixtureFile(const std::string& relative) {
  const std::string path = std::string(F5TREE_SOURCE_FIXTURES) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("f5tree: cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixed, so that the states are reproducible: entry 0 gets 0x30 to 0x43 and entry 1 gets 0x40 to
// 0x53.
Bytes Token::historySalt(int entry) {
  Bytes s(20);
  for (size_t i = 0; i < 20; ++i) s[i] = static_cast<uint8_t>(0x30 + 16 * entry + i);
  return s;
}

// Gives four distinct runs of 20 bytes, starting at 0x50 and 0x70 for the user's current and
// alternate sets and at 0xA0 and 0xC0 for the admin's. buildRole() both stores these salts and
// derives keys from them, so the two uses must agree.
Bytes Token::salt(bool admin, bool alternate) {
  Bytes s(20);
  for (size_t i = 0; i < 20; ++i)
    s[i] = static_cast<uint8_t>((admin ? 0xA0 : 0x50) + (alternate ? 0x20 : 0) + i);
  return s;
}

Token::Token(const Config& config) : config_(config) {
  // Works on a copy, so config_.profile keeps its own serial and config_.serial is the one the
  // applet sees.
  kovrasim::MainAppletProfile profile = config_.profile;
  profile.serial = config_.serial;
  applet_ = std::make_unique<kovrasim::MainApplet>(profile);
  buildBase();
}

Token::~Token() = default;

// An explicit file size takes precedence over the mode. 43 is the full layout: two salts of 20
// bytes, the pending flag and two retry bytes.
bool Token::securePins() const {
  if (config_.pinFileSize) return config_.pinFileSize >= 43;
  return config_.mode == Mode::Secure;
}

// File creation in this builder goes through here, so a missing parent DF or a taken id stops the
// build instead of leaving a partial tree unnoticed. The returned node belongs to the applet.
SimFile* Token::file(const Path& dfPath, uint8_t type, uint16_t id, const Bytes& content, const Ac& ac) {
  SimFile* f = applet_->preloadFile(dfPath, type, id, content, ac);
  if (!f) {
    char name[8];
    std::snprintf(name, sizeof name, "%04X", id);
    throw Error(std::string("f5tree: cannot create ") + name + " (missing DF or taken id)");
  }
  return f;
}

// The order matters, because a file can only be created in a DF that already exists: 0x6666 comes
// first, then the admin role in it, then 0x5001, and only after that the user role and the token
// files.
void Token::buildBase() {
  const bool oneFactor = config_.mode == Mode::OneFactor;
  const bool secure = config_.mode == Mode::Secure;
  // The master file as the format leaves it: create and delete free (byte 1 the clearing PIN in CC mode).
  applet_->mf().ac = conditions({{1, kFree}, {8, kFree}});
  if (config_.cc) applet_->mf().ac[1] = 0x34;
  // 6666: create free (the device-key byte 7 stays as the profile had it).
  file({}, FILE_DF, 0x6666, {}, conditions({{8, kFree}}));
  if (config_.admin && !oneFactor) buildRole(true);
  file(kRoot, FILE_DF, 0x5001, {}, conditions({}));
  file(kRoot, FILE_DF, 0x5000, {}, conditions({{8, kFree}}));
  // Replaces the conditions given at creation. Without an admin role the token DF keeps those from
  // the line that created it.
  if (config_.admin && !oneFactor) applet_->findFile(kTokenDf)->ac = conditions({{8, kFree}, {4, kAdmin}, {9, kAdmin}});
  if (config_.user && !oneFactor) buildRole(false);
  // The cache marker in the applet's volatile data.
  Bytes put = {0x80, 0x1B, 0x00, 0x00, 0x12, 0x10, 0x10};
  // The length byte 0x12 counts 18 bytes: the two bytes 10 10 and the marker, which therefore has
  // to be 16 bytes long.
  put.insert(put.end(), config_.cacheMarker.begin(), config_.cacheMarker.end());
  const Bytes sw = applet_->apdu(put);
  if (sw.size() != 2 || sw[0] != 0x90 || sw[1] != 0x00) throw Error("f5tree: PUT VOLATILE DATA refused");
  applet_->deselect();

  // With one factor there is no user PIN to present, so requiring it would close these files for
  // good.
  const uint8_t userWrite = oneFactor ? kFree : kUser;
  if (config_.label.size() > 32) throw Error("f5tree: label over 32 bytes");
  // An empty label is stored as a single zero byte, so the file always has content.
  const Bytes label = config_.label.empty() ? Bytes(1, 0) : Bytes(config_.label.begin(), config_.label.end());
  file(kTokenDf, FILE_EF, 0x0002, label, conditions({{3, kFree}, {4, userWrite}, {5, userWrite}}));
  if (!oneFactor) {
    buildPolicy();
    Bytes history;
    for (size_t i = 0; i < config_.history.size(); ++i) {
      // The salt depends on the position in the list, so the same PIN at another index gives a
      // different entry, and reordering the list changes the file.
      const Bytes entry = f5keys::historyEntry(f5keys::bytesOf(config_.history[i]), historySalt(static_cast<int>(i)));
      history.insert(history.end(), entry.begin(), entry.end());
    }
    file(kTokenDf, FILE_EF, 0x0004, history, conditions({{3, kUser}, {4, kUser}, {5, kUser}, {1, kUser}}));
    file(kTokenDf, FILE_EF, 0x0005, u16be(config_.lastChangeDay), conditions({{3, kFree}, {4, kUser}, {5, kUser}}));
    file(kTokenDf, FILE_EF, 0x0006, {static_cast<uint8_t>(config_.mustChange ? 1 : 0)},
         conditions({{3, kFree}, {4, kUser}, {5, kUser}}));
    file(kTokenDf, FILE_EF, 0x0007, {config_.cachePrivate},
         conditions({{3, kFree}, {4, config_.cacheOwner}, {5, config_.cacheOwner}}));
  }
  Bytes containers;
  for (uint16_t id : config_.keyContainers) {
    const Bytes b = u16be(id);
    // Two bytes per container, high byte first, so three containers make a 6-byte file.
    containers.insert(containers.end(), b.begin(), b.end());
  }
  const uint8_t either = oneFactor ? kFree : kEither;
  file(kTokenDf, FILE_EF, 0x0008, containers, conditions({{3, kFree}, {4, either}, {5, either}}));
  file(kTokenDf, FILE_EF, 0x0009, {config_.secondAuth},
       conditions({{3, kFree}, {4, config_.secondAuthOwner}, {5, config_.secondAuthOwner}}));
  file(kTokenDf, FILE_DF, 0xB000, {}, conditions({{8, kFree}}));
  // The counters are little-endian, unlike the u16be() values in the neighbouring files: 0x0102 is
  // stored as 02 01.
  Bytes cardcf = {0x00, 0x06, 'c', 'a', 'r', 'd', 'c', 'f', 0x00, 0x00, 0x00, 0x00,
                  static_cast<uint8_t>(config_.containersCounter), static_cast<uint8_t>(config_.containersCounter >> 8),
                  static_cast<uint8_t>(config_.filesCounter), static_cast<uint8_t>(config_.filesCounter >> 8)};
  file(child(kTokenDf, 0xB000), FILE_EF, 0x0002, cardcf, conditions({{3, kFree}, {4, kFree}, {5, kFree}}));
  if (config_.iterations)
    file(kTokenDf, FILE_EF, 0x000D, u32be(*config_.iterations), conditions({{3, kFree}}));
  file(kTokenDf, FILE_DF, 0x0220, {}, conditions({{8, kFree}}));
  // The second byte tells secure from not secure and nothing more, so one-factor and plain tokens
  // both store 0 there and differ through the other files.
  const Bytes info = {0x05,
                      static_cast<uint8_t>(secure ? 1 : 0),
                      config_.colour,
                      static_cast<uint8_t>(config_.hmac ? 1 : 0),
                      config_.versionMajor,
                      config_.versionMinor,
                      static_cast<uint8_t>(config_.cc ? 1 : 0),
                      static_cast<uint8_t>(config_.rsm ? 1 : 0),
                      0x57};
  file(kTokenDf, FILE_EF, 0x000A, info, conditions({{3, kFree}}));
}

void Token::buildPolicy() {
  if (config_.policyBytes == 0) return;
  if (config_.policyBytes != 9 && config_.policyBytes != 14) throw Error("f5tree: a policy has 0, 9 or 14 bytes");
  // The size check above has to come first, since it bounds how far this copy reads into the
  // policy.
  Bytes content(config_.policy.begin(), config_.policy.begin() + config_.policyBytes);
  // The longer form is padded with zeros to 30 bytes, while the 9-byte form is stored at its own
  // length.
  if (config_.policyBytes == 14) content.resize(30, 0);
  const uint8_t owner = config_.policyOwner;
  SimFile* f = file(kTokenDf, FILE_EF, 0x0003, content, conditions({{3, kFree}, {4, owner}, {5, owner}}));
  if (config_.rsm && owner == kAdmin) {
    // Created by the applet's create command: raw bytes 0 and 2 free, the descriptor's byte 8 0x23.
    f->ac = {kFree, kNever, kFree, kNever, kNever, kNever, kNever, kNever};
    f->sm.fill(0);
    f->sm[8] = 0x23;
  }
}

// The role's PIN-information file and login objects. With a PIN set the keys are derived and the whole
// object set of a format is created: the current set (login key base + 0x11, on secure tokens the four
// secure-messaging keys base + 0x12 to + 0x15), on secure tokens the alternate set (base + 9), and for the
// user the logical object 0x63. Without a PIN the login key is the given one and only it exists.
void Token::buildRole(bool admin) {
  // The admin's file and objects live one level above the user's, which is why record() looks for
  // a PIN-information file in both DFs.
  const Path& df = admin ? kRoot : kTokenDf;
  const bool secure = config_.mode == Mode::Secure;
  const std::optional<std::string>& pin = admin ? config_.adminPin : config_.userPin;
  // A pending change counts only for the role it names, and only on a secure token where that role
  // has a PIN.
  const bool pending = pin && secure && config_.pending && config_.pending->admin == admin;
  Bytes info = salt(admin, false);
  const Bytes alternate = salt(admin, true);
  info.insert(info.end(), alternate.begin(), alternate.end());
  const uint8_t retry = admin ? config_.adminRetry : config_.userRetry;
  info.push_back(pending ? 1 : 0);
  info.push_back(retry);
  info.push_back(retry);
  // Bytes 0-19 are the current salt, 20-39 the alternate salt, 40 the pending flag and 41-42 the
  // retry count twice. The short form keeps just the first salt.
  info.resize(securePins() ? 43 : 20);
  file(df, FILE_EF, 0x000F, info, conditions({{3, kFree}, {4, kFree}}));

  // The user's sets start from 0x00 and 0x09, the admin's from 0x10 and 0x19. Object ids are
  // therefore 0x11-0x15 and 0x1A-0x1E for the user, 0x21-0x25 and 0x2A-0x2E for the admin, with no
  // overlap.
  const uint8_t base = admin ? 0x10 : 0x00, alt = static_cast<uint8_t>(base + 9);
  const int iterations = static_cast<int>(config_.iterations.value_or(999));
  // Key values of a set: derived, random-like K, or the given login key.
  auto setKeys = [&](bool alternateSet) {
    std::vector<Bytes> keys;
    if (!pin) {
      const Key24& k = admin ? config_.adminKey : config_.userKey;
      keys.assign(5, Bytes(k.begin(), k.end()));
      return keys;
    }
    // With no change pending the alternate set has no PIN behind it, so it takes the configured
    // filler key.
    if (alternateSet && !pending) {
      keys.assign(5, Bytes(config_.alternateKey.begin(), config_.alternateKey.end()));
      return keys;
    }
    // While a change is pending the alternate set comes from the new PIN, and the current set
    // follows only when currentNew is set.
    const bool fromNew = pending && (alternateSet || config_.pending->currentNew);
    const std::string& from = fromNew ? config_.pending->newPin : *pin;
    // The salt must be the one written to the PIN-information file for the same set; otherwise the
    // PIN would not reproduce these keys.
    return f5keys::roleKeys(admin, secure, f5keys::bytesOf(from), alternateSet ? alternate : salt(admin, false), iterations);
  };
  const bool rsm = config_.rsm && !admin && secure;
  auto createSet = [&](uint8_t set, const std::vector<Bytes>& keys) {
    const uint8_t other = set == base ? alt : base;
    // In the order a format creates them: login key, then 0x12, 0x14, 0x13, 0x15.
    for (int offset : {0x11, 0x12, 0x14, 0x13, 0x15}) {
      // The login key heads the list, so leaving here gives plain tokens and roles without a PIN
      // exactly that one object.
      if (offset != 0x11 && !(secure && pin)) break;
      SimObject o;
      o.id = static_cast<uint8_t>(set + offset);
      o.ac.fill(kNever);
      // The login key may be used freely, while the messaging keys of a set need that set's login
      // key: 0x12 names 0x11.
      o.ac[0] = offset == 0x11 ? kFree : static_cast<uint8_t>(set + 0x11);
      // On a secure token with a PIN each set is governed by the other: objects of the user's
      // current set name 0x1A, those of the alternate set name 0x11. Otherwise the login key names
      // itself.
      o.ac[2] = static_cast<uint8_t>((secure && pin ? other : set) + 0x11);
      if (!admin) o.ac[5] = kAdmin;
      if (secure && pin) {
        // These also point to the opposite set. For the user's current set they are 0x1C, 0x1E and
        // 0x1B.
        o.sm[4] = static_cast<uint8_t>(other + 0x13);
        o.sm[5] = static_cast<uint8_t>(other + 0x15);
        o.sm[6] = static_cast<uint8_t>(other + 0x12);
      }
      if (rsm) {
        const bool first = set == base && offset == 0x11;
        // Has to follow the general assignment of byte 5 above, which it overrides. Only the login
        // key of the current set is left free.
        o.ac[5] = first ? kFree : kUser;
        o.sm[13] = first ? 0x23 : 0x00;
      }
      const Bytes& value = keys[static_cast<size_t>(offset - 0x11)];
      if (offset == 0x11) {
        o.cls = kovrasim::OBJ_TEST;
        o.desc = {0x03, 0x00, 0x00};
        // The low nibble holds the limit and the high nibble is 1, so a limit of 10 gives 0x1A.
        // The tries left start at the same limit, as if no wrong PIN had been entered.
        o.retry = static_cast<uint8_t>(0x10 | (retry & 0x0F));
        o.tries = retry & 0x0F;
      } else {
        o.cls = kovrasim::OBJ_SM;
        // 0x12 and 0x14 algorithm 4, 0x13 and 0x15 algorithm 3; 0x12, 0x13 inbound (commands), 0x14, 0x15 outbound.
        o.desc = {static_cast<uint8_t>(offset == 0x12 || offset == 0x14 ? 0x04 : 0x03),
                  static_cast<uint8_t>(offset == 0x12 || offset == 0x13 ? 0x02 : 0x01), 0x00};
        o.retry = 0x10;
      }
      o.value = value;
      if (!applet_->preloadObject(df, o)) throw Error("f5tree: PIN object exists");
    }
  };
  createSet(base, setKeys(false));
  if (secure && pin) createSet(alt, setKeys(true));
  if (admin) return;
  // Made for the user role with or without a PIN. The first two value bytes equal the login key
  // ids computed above for user and admin, so a change to either base has to be repeated here.
  SimObject logical;
  logical.id = 0x63;
  logical.cls = kovrasim::OBJ_TEST;
  logical.desc = {0x02, 0x00, 0x00};
  logical.retry = 0x10;
  logical.ac.fill(kNever);
  logical.value = {0x11, 0x21, 0xFF};
  if (!applet_->preloadObject(df, logical)) throw Error("f5tree: object 0x63 exists");
}


// Read from the tree on each call, so foreign ids placed by raw() and rawDf() are included. A
// missing object directory gives an empty list.
std::vector<uint16_t> Token::listing() const {
  std::vector<uint16_t> ids;
  SimFile* dir = applet_->findFile(kObjects);
  if (dir)
    for (const auto& c : dir->children) ids.push_back(c->id);
  return ids;
}

uint16_t Token::nextId(int kind) const {
  kindInfo(kind);
  const std::vector<uint16_t> ids = listing();
  // Starting at -1 makes the first candidate serial 0. For kind 0 that is 0x0000, which is
  // reserved, so the first data object becomes 0x0001.
  int serial = -1;
  for (uint16_t id : ids)
    if (id >> 12 == kind) serial = std::max(serial, id & 0x0FFF);
  // Goes one past the highest serial in use, so gaps are not reused before the wrap: with 0x3000
  // and 0x3005 present the next id is 0x3006.
  serial = (serial + 1) & 0x0FFF;
  auto taken = [&](uint16_t id) {
    return id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF ||
           std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // 0x1000 steps visit each serial of the kind once, so reaching the throw below means that none
  // is free.
  for (int tries = 0; tries < 0x1000; ++tries) {
    const uint16_t id = static_cast<uint16_t>(kind << 12 | serial);
    if (!taken(id)) return id;
    serial = (serial + 1) & 0x0FFF;  // deterministic instead of the format's random draw
  }
  throw Error("f5tree: no free id of kind " + std::to_string(kind));
}

void Token::ensureCurves() {
  // Makes repeated calls harmless: the curve files are created for the first kind-6 record and
  // found again by later ones.
  if (applet_->findFile(child(kCurves, 0x0001))) return;
  if (!applet_->findFile(kCurves)) file(kTokenDf, FILE_DF, 0x0ECC, {}, conditions({{8, kFree}, {9, kFree}}));
  file(kCurves, FILE_CURVE, 0x0001, curveParameters(NID_X9_62_prime256v1, 32), conditions({{3, kFree}}));
  file(kCurves, FILE_CURVE, 0x0002, curveParameters(NID_secp384r1, 48), conditions({{3, kFree}}));
}

uint16_t Token::record(int kind, uint16_t id, const Attrs& attrs) {
  const KindInfo info = kindInfo(kind);
  // 0 can stand for "choose one" because 0x0000 is not a valid id.
  if (id == 0) id = nextId(kind);
  // The top four bits of an id are its kind, so 0x3001 is accepted for kind 3 only. Ids outside
  // this scheme have to go through raw() or rawDf().
  if (id >> 12 != kind) throw Error("f5tree: id of another kind");
  if (listing().size() >= 256) throw Error("f5tree: object directory full");
  // Looks at the tree and not at the configuration, so the conditions below match the roles that
  // were really built.
  const bool pinFile = applet_->findFile(child(kRoot, 0x000F)) || applet_->findFile(child(kTokenDf, 0x000F));
  const bool isPrivate = boolOf(attrs, attr::kPrivate, false);
  const bool modifiable = boolOf(attrs, attr::kModifiable, true);
  const bool destroyable = boolOf(attrs, attr::kDestroyable, true);
  const bool secureFormat = config_.mode == Mode::Secure;
  // The user PIN is required only for a private object on a token that has a PIN; on a one-factor
  // token a private object is stored as freely accessible.
  const uint8_t g = isPrivate && pinFile ? kUser : kFree;
  uint8_t owner = g == kUser && (kind == 1 || kind == 3) ? kEither : g;
  // The exception is a certificate on a token that is not secure: its files keep the normal owner
  // and its DF is closed instead, further down.
  if (!destroyable && !(kind == 1 && !secureFormat)) owner = kNever;
  // Private-key records stay readable without a PIN even when the object is private, since they
  // hold attributes and the key itself sits in a separate object.
  Ac ac = conditions({{3, kind == 3 || kind == 6 ? kFree : g}, {1, owner}, {5, g}});
  if (modifiable) ac[static_cast<size_t>(kindPosition(4))] = g;
  // Without a PIN file nothing can protect a private object at this position, so it is closed
  // completely there.
  if (!pinFile) ac[static_cast<size_t>(kindPosition(2))] = isPrivate ? kNever : kFree;
  const Bytes content = encodeRecord(kind, attrs);
  if (!info.df) {
    file(kObjects, FILE_EF, id, content, ac);
    return id;
  }
  // The object's DF: create free, delete by the owner (a certificate's DF carries destroyability on
  // tokens that are not secure); key DFs also kind 2 = g (kinds 9 and 12 are closed once the key is in).
  uint8_t dfOwner = kind == 1 || kind == 7 ? owner : (g == kUser ? kEither : kFree);
  if (kind == 1 && !destroyable) dfOwner = kNever;
  if ((kind == 3 || kind == 6) && !destroyable) dfOwner = kNever;
  Ac dfAc = conditions({{8, kFree}, {1, dfOwner}});
  if (kind == 3 || kind == 6) dfAc[static_cast<size_t>(kindPosition(2))] = g;
  const Path dir = objectPath(id);
  file(kObjects, FILE_DF, id, {}, dfAc);
  file(dir, FILE_EF, 0x0001, content, ac);
  if (kind == 1) {
    // The certificate bytes get a file of their own next to the record, under the same conditions.
    // Without a value attribute that file is left out.
    if (const Attr* value = findAttr(attrs, attr::kValue)) file(dir, FILE_EF, 0x0002, value->bytes, ac);
  } else if (kind == 7) {
    // The applet's secret-key object (a 24-byte triple-DES key, algorithm byte 4).
    SimObject key;
    key.id = 0x31;
    key.cls = kSecretKeyClass;
    key.desc = {0x04, 0x00, 0x00};
    key.ac.fill(kNever);
    key.ac[0] = g;
    key.ac[1] = kEither;
    // Fixed filler of the length that goes with this descriptor; the record's own attributes are
    // not consulted for it.
    key.value.assign(24, 0x7A);
    if (!applet_->preloadObject(dir, key)) throw Error("f5tree: key object exists");
  } else if (kind == 3 || kind == 6) {
    SimObject key;
    key.id = 0x31;
    key.cls = kovrasim::OBJ_KEY;
    key.ac.fill(kNever);
    key.ac[0] = boolOf(attrs, attr::kAlwaysAuthenticate, false) ? 0x32 : g;
    key.ac[1] = kEither;
    if (kind == 3) {
      // Limits the size to the two that the descriptor byte below can express: 0x07 for 2048 and
      // 0x03 for 1024.
      if (config_.rsaBits != 1024 && config_.rsaBits != 2048) throw Error("f5tree: RSA keys are 1024 or 2048 bits");
      key.desc = {0x05, static_cast<uint8_t>(config_.rsaBits == 2048 ? 0x07 : 0x03), 0x00};
      key.rsa = rsaFixture(config_.rsaBits);
    } else {
      // Must run before the key is loaded, because curvePath refers to the P-256 file it creates.
      ensureCurves();
      key.desc = {0x0B, 0x03, 0x00};
      key.curvePath = child(kCurves, 0x0001);
      ecFixture(key.value, key.ecQ);
    }
    if (!applet_->preloadObject(dir, key)) throw Error("f5tree: key object exists");
  }
  return id;
}

// Replaces whatever is at the path, including a whole DF with its contents. The parent DF has to
// exist, and neither the id nor the bytes are checked against the record format.
void Token::raw(const Path& path, const Bytes& bytes, const Ac& ac) {
  if (path.empty()) throw Error("f5tree: raw() needs a path");
  remove(path);
  file(Path(path.begin(), path.end() - 1), FILE_EF, path.back(), bytes, ac);
}

void Token::rawDf(const Path& path, const Ac& ac) {
  if (path.empty()) throw Error("f5tree: rawDf() needs a path");
  remove(path);
  file(Path(path.begin(), path.end() - 1), FILE_DF, path.back(), {}, ac);
}

// Returns false for an empty path, a missing file or a node without a parent, so the master file
// cannot be removed. Children go with their DF, and pointers to removed nodes must not be used
// afterwards.
bool Token::remove(const Path& path) {
  SimFile* f = path.empty() ? nullptr : applet_->findFile(path);
  if (!f || !f->parent) return false;
  auto& siblings = f->parent->children;
  // Compares node addresses, so just the file found above is erased.
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [f](const auto& c) { return c.get() == f; }),
                 siblings.end());
  return true;
}

void Token::fill(int entries) {
  if (entries > 256) throw Error("f5tree: the object directory holds at most 256 entries");
  // Counts what is already there, so the total ends at the requested number and a fuller directory
  // is left alone. The label number is the position in the directory, not the id: "fill 000"
  // becomes 0x0001 on an empty token.
  for (int n = static_cast<int>(listing().size()); n < entries; ++n) {
    char label[32];
    std::snprintf(label, sizeof label, "fill %03d", n);
    record(0, 0, {text(attr::kLabel, label), text(attr::kApplication, "f5tree"), bin(attr::kValue, {0x01})});
  }
}

Bytes Token::encodeState() const {
  ksim::StateBlobs blobs;
  // The blob is filed under the first 7 bytes of the applet's AID, and whatever loads the state
  // has to look it up by the same 7 bytes.
  blobs[Bytes(kovrasim::kMainAppletAid, kovrasim::kMainAppletAid + 7)] = applet_->save();
  return ksim::encodeState(blobs);
}

void Token::save(const std::string& path) const {
  const Bytes bytes = encodeState();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One test covers opening and writing, because a stream that failed to open stays failed and
  // ignores the write.
  if (!out) throw Error("f5tree: cannot write " + path);
}

}  // namespace f5tree
