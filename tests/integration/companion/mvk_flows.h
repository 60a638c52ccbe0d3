// The token layer's command sequences for the companion applet, written with the host's mvk_* routines
// (the acceptance flows of the simulated card). Each step's result is checked by the caller's gtest
// assertions; the routines return the first failure.
#pragma once
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "companion_fixtures.h"
#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "crypto/rsa.h"

namespace mvkflow {

using mvktest::Bytes;
using mvktest::cat;
using mvktest::hex;

using mvkfix::Access;
using mvkfix::block16;

// What a format starts from and what it should leave. PINs are 16-byte blocks as block16 makes
// them, and `defaultAdmin` has to be filled in by the caller before formatToken runs.
struct Format {
  Bytes defaultAdmin;  // the simulator's factory block of PIN 0001
  Bytes currentAdmin;  // empty: the default
  Bytes newAdmin;      // empty: the default
  Bytes userPin = block16("123456");
  Bytes puk = block16("PUK-0042");
  Bytes importPin = block16("import-7");
  // False limits formatToken to changing the administration PIN; the fields below and the PUK,
  // user and import PINs are then not used.
  bool cc = true;
  // Zero or less falls back to 3 in formatToken, whereas `dirs1024` at 0 means none.
  int dirs2048 = 3;
  int dirs1024 = 0;
  bool secondAuth = false;
};

// Evaluates the expression once and returns its error from the enclosing function, skipping any
// cleanup that follows. The do/while makes it a single statement, so it can be the body of an `if`
// or `for` without braces.
#define MVK_TRY(expr)                  \
  do {                                 \
    int32_t rc_ = (expr);              \
    if (rc_ != RC_OK) return rc_;      \
  } while (0)

// An empty path selects the root. `currentPath` is updated on success alone, so after a failed
// select this function leaves the earlier path recorded.
inline int32_t selectPath(TokenContext* c, std::initializer_list<uint16_t> path, MvkFileInfo* info = nullptr) {
  std::vector<uint16_t> p(path);
  int32_t rc = mvk_SELECT_FILE(c, p.data(), int32_t(p.size()), info);
  if (rc == RC_OK) {
    c->currentPath.length = int32_t(p.size());
    for (size_t i = 0; i < p.size(); ++i) c->currentPath.items[i] = p[i];
  }
  return rc;
}

// Opening the channel when needed: select the root, then GET SM PUBLIC KEY and OPEN SM.
inline int32_t openChannel(TokenContext* c) {
  // The root is selected even if the channel is open already, so callers that work in a directory
  // must select it again afterwards.
  MVK_TRY(selectPath(c, {}));
  if (c->mvkSmOpen) return RC_OK;
  uint8_t b[256];
  MVK_TRY(mvk_GET_SM_PUBLIC_KEY(c, b));
  return mvk_OPEN_SM(c, b);
}

// Builds a directory with its key and, if asked, its second-authentication PIN, then deactivates
// it. Deactivation comes last because it marks the finished directory as free for findFreeDir.
inline int32_t createKeyDir(TokenContext* c, uint16_t id, int bits, bool secondAuth, const Access& ac) {
  MVK_TRY(selectPath(c, {}));
  MVK_TRY(mvk_CREATE_DIR(c, id, ac.dir.data()));
  MVK_TRY(selectPath(c, {id}));
  MVK_TRY(mvk_CREATE_RSA_KEY(c, 0, (secondAuth ? ac.key2nd : ac.key).data(), bits));
  if (secondAuth) {
    Bytes empty(16, 0xFF);
    MVK_TRY(mvk_CREATE_PIN(c, 0x0021, 0, 3, empty.data(), ac.pin2nd.data()));
  }
  // DEACTIVATE FILE names no file and acts on the current selection, so the directory itself is
  // selected again after the objects inside it were made.
  MVK_TRY(selectPath(c, {id}));
  return mvk_DEACTIVATE_FILE(c);
}

// Format steps 2 to 10.
inline int32_t formatToken(TokenContext* c, const Format& f) {
  Bytes current = f.currentAdmin.empty() ? f.defaultAdmin : f.currentAdmin;
  Bytes next = f.newAdmin.empty() ? f.defaultAdmin : f.newAdmin;
  // The blocks are compared, so passing the default PIN explicitly as `newAdmin` closes the
  // administrator's pairs just as leaving it empty does.
  Access ac(next != f.defaultAdmin);
  MVK_TRY(mvk_SELECT_APPLET(c));
  MVK_TRY(selectPath(c, {}));
  MVK_TRY(mvk_CLOSE_SM(c));
  uint8_t b[256];
  MVK_TRY(mvk_GET_SM_PUBLIC_KEY(c, b));
  MVK_TRY(mvk_OPEN_SM(c, b));
  MVK_TRY(mvk_VERIFY(c, 1, current.data()));
  if (f.cc) {
    MVK_TRY(mvk_DELETE_DIR(c));
    MVK_TRY(mvk_VERIFY(c, 1, current.data()));
    // A new card key makes the public value in `b` out of date, so the channel is closed, the
    // value read again and a new channel opened.
    MVK_TRY(mvk_GENERATE_SM_KEY(c));
    MVK_TRY(mvk_CLOSE_SM(c));
    MVK_TRY(mvk_GET_SM_PUBLIC_KEY(c, b));
    MVK_TRY(mvk_OPEN_SM(c, b));
  }
  if (next != current) {
    MVK_TRY(mvk_CHANGE_PIN(c, 1, next.data()));
    MVK_TRY(mvk_VERIFY(c, 1, next.data()));
  }
  // Without `cc` the existing tree stays as it is, and this path returns without closing the
  // channel.
  if (!f.cc) return RC_OK;
  MVK_TRY(mvk_CREATE_PIN(c, 0x0002, 0, 0, f.puk.data(), ac.puk.data()));
  // The 10 appears as 0A in the counters reported for the user PIN, and each unblock by PUK takes
  // one off.
  MVK_TRY(mvk_CREATE_PIN(c, 0x0003, 0, 10, f.userPin.data(), ac.user.data()));
  MVK_TRY(mvk_CREATE_PIN(c, 0x0006, 0, 0, f.importPin.data(), ac.puk.data()));
  // Each 89 02 entry names a PIN by id: 0001 administration, 0002 PUK, 0003 user, 0006 import. The
  // byte after E3 is the length of the rest: 0A is 4 + 4 + 2, and 10 hex is three entries of 4
  // plus 2 + 2.
  Bytes r4 = hex("E30A 89020001 89020003 8800"), r7 = hex("E310 89020006 89020001 89020003 8800 8700"),
        r10 = hex("E30A 89020002 89020003 8800");
  MVK_TRY(mvk_CREATE_LOGICAL(c, 0x0004, r4.data(), int32_t(r4.size()), ac.logical.data()));
  MVK_TRY(mvk_CREATE_LOGICAL(c, 0x0007, r7.data(), int32_t(r7.size()), ac.logical.data()));
  MVK_TRY(mvk_CREATE_LOGICAL(c, 0x0010, r10.data(), int32_t(r10.size()), ac.logical.data()));
  // The key directories are created outside the channel.
  MVK_TRY(mvk_CLOSE_SM(c));
  // The default of 3 gives 00D1, 00D2 and 00D3. The ids must be consecutive, since findFreeDir
  // stops at the first one that can't be selected.
  for (int i = 0; i < (f.dirs2048 > 0 ? f.dirs2048 : 3); ++i)
    MVK_TRY(createKeyDir(c, uint16_t(0x00D1 + i), 2048, f.secondAuth, ac));
  for (int i = 0; i < f.dirs1024; ++i) MVK_TRY(createKeyDir(c, uint16_t(0x01D1 + i), 1024, f.secondAuth, ac));
  return selectPath(c, {});
}

// User login: the user PIN's information, the channel, VERIFY 0003.
inline int32_t loginUser(TokenContext* c, const Bytes& block, MvkFileInfo* info = nullptr) {
  MvkFileInfo local;
  // Read before VERIFY, so `info` holds the counters as they were before this attempt.
  MVK_TRY(selectPath(c, {0x0003}, info ? info : &local));
  MVK_TRY(openChannel(c));
  int32_t rc = mvk_VERIFY(c, 3, block.data());
  c->mvkUserVerified = rc == RC_OK;
  // On success the channel stays open for the commands that need the login. On failure it is
  // closed, unless the failure itself has already closed it.
  if (rc != RC_OK && c->mvkSmOpen) mvk_CLOSE_SM(c);
  return rc;
}

// Relies on the flag in the context and sends nothing while it is set. Code that spends the login
// must therefore clear the flag, as sign does.
inline int32_t ensureLogin(TokenContext* c, const Bytes& block) {
  if (c->mvkUserVerified) return RC_OK;
  if (!c->mvkSelected) MVK_TRY(mvk_SELECT_APPLET(c));
  return loginUser(c, block);
}

// The first deactivated directory from 00D1 (2048) or 01D1.
inline int32_t findFreeDir(TokenContext* c, int bits, uint16_t* dir) {
  // The loop ends at a deactivated directory or at a failed select, so when all are in use the
  // caller gets the error for the id after the last one. If 00D1 is active and 00D2 is not, the
  // result is 00D2, which is left selected.
  for (uint16_t id = bits == 2048 ? 0x00D1 : 0x01D1;; ++id) {
    MvkFileInfo info;
    MVK_TRY(selectPath(c, {id}, &info));
    if (info.deactivated) {
      *dir = id;
      return RC_OK;
    }
  }
}

// An RSA key made with OpenSSL, as a KvRsaKey and for checking signatures.
struct OsslKey {
  // Owned by this object and freed in the destructor, so a key is used in place and not copied.
  EVP_PKEY* pkey = nullptr;
  KvRsaKey record;
  explicit OsslKey(int bits) {
    pkey = EVP_RSA_gen(unsigned(bits));
    std::memset(&record, 0, sizeof record);
    uint8_t *n, *e, *d, *p, *q, *dp, *dq, *qi;
    // Yields pointers into `record`, which the calls below fill. For 2048 bits the modulus and
    // private exponent take 256 bytes and each of the five prime-related values 128.
    rsaKeyFields(&record, bits, &n, &e, &d, &p, &q, &dp, &dq, &qi, nullptr);
    put("n", n, bits / 8);
    put("e", e, 4);
    put("d", d, bits / 8);
    put("rsa-factor1", p, bits / 16);
    put("rsa-factor2", q, bits / 16);
    put("rsa-exponent1", dp, bits / 16);
    put("rsa-exponent2", dq, bits / 16);
    put("rsa-coefficient1", qi, bits / 16);
  }
  ~OsslKey() {
    EVP_PKEY_free(pkey);
    // The record holds the private key, so it is wiped in a way the compiler can't drop.
    OPENSSL_cleanse(&record, sizeof record);
  }
  void put(const char* name, uint8_t* at, int width) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &b);
    // Pads with leading zeros to the full field width: 65537 in four bytes is 00 01 00 01.
    BN_bn2binpad(b, at, width);
    BN_clear_free(b);
  }
  Bytes modulus() const {
    Bytes n(record.bits / 8);
    // The modulus sits at the right end of its field, so a key shorter than the field is read from
    // the last `bits / 8` bytes.
    std::memcpy(n.data(), record.modulus + sizeof record.modulus - n.size(), n.size());
    return n;
  }
  // Recovers the signed block and compares it with the input. No digest is set on the context, so
  // what comes back is the whole content after the padding, DigestInfo header included.
  bool verifies(const Bytes& input, const uint8_t* sig, size_t sigLength) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(sigLength);
    size_t len = out.size();
    bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, sig, sigLength) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return ok && out == input;
  }
};

// PKCS#1 v1.5 type-1 check of a signature with the public key alone.
inline bool verifyPublic(const Bytes& n, uint32_t e, const Bytes& input, const uint8_t* sig) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bn = BN_bin2bn(n.data(), int(n.size()), nullptr), *s = BN_bin2bn(sig, int(n.size()), nullptr),
         *be = BN_new(), *m = BN_new();
  BN_set_word(be, e);
  BN_mod_exp(m, s, be, bn, ctx);
  Bytes block(n.size());
  BN_bn2binpad(m, block.data(), int(block.size()));
  BN_free(bn);
  BN_free(s);
  BN_free(be);
  BN_free(m);
  BN_CTX_free(ctx);
  Bytes expected = {0x00, 0x01};
  // For 256 bytes and a 51-byte input this gives 204 bytes: 00 01 and 202 of FF. The closing 00
  // and the input bring it to 256.
  expected.resize(n.size() - input.size() - 1, 0xFF);
  expected.push_back(0x00);
  return block == cat(expected, input);
}

// Key import into the first free 2048-bit directory.
inline int32_t importKey(TokenContext* c, const Bytes& user, const Bytes& importPin, KvRsaKey* key, uint16_t* dir) {
  MVK_TRY(ensureLogin(c, user));
  MVK_TRY(selectPath(c, {}));
  // Checked before a directory is searched or activated, so a wrong import PIN leaves the
  // directories as they were.
  MVK_TRY(mvk_VERIFY(c, 6, importPin.data()));
  MVK_TRY(findFreeDir(c, rsaKeyBits(key), dir));
  MVK_TRY(selectPath(c, {*dir}));
  MVK_TRY(mvk_ACTIVATE_FILE(c));
  int32_t rc = mvk_CHANGE_RSA_KEY(c, 0, key);
  // Puts the directory back among the free ones. The result of this call is ignored so that the
  // caller sees the error of the import itself.
  if (rc != RC_OK) mvk_DEACTIVATE_FILE(c);
  return rc;
}

// Same sequence as importKey without the import PIN: the directory is activated before the key is
// made and deactivated again if that fails.
inline int32_t generateKey(TokenContext* c, const Bytes& user, int bits, uint16_t* dir) {
  MVK_TRY(ensureLogin(c, user));
  MVK_TRY(findFreeDir(c, bits, dir));
  MVK_TRY(selectPath(c, {*dir}));
  MVK_TRY(mvk_ACTIVATE_FILE(c));
  int32_t rc = mvk_GENERATE_KEY_PAIR(c, 0, bits, 65537);
  if (rc != RC_OK) mvk_DEACTIVATE_FILE(c);
  return rc;
}

// Signature with the key of a directory; `second` is the second-authentication block or empty.
inline int32_t sign(TokenContext* c, const Bytes& user, uint16_t dir, const Bytes& second, const Bytes& input,
                    uint8_t sig[256]) {
  MVK_TRY(ensureLogin(c, user));
  bool verified = false;
  // An empty vector means the key has no second PIN. A block of sixteen FF bytes is not empty and
  // is verified like any other.
  if (!second.empty()) {
    MVK_TRY(selectPath(c, {dir}));
    int32_t rc = mvk_VERIFY(c, 0x21, second.data());
    if (rc != RC_OK) return rc;
    verified = true;
  }
  MVK_TRY(selectPath(c, {dir, 0x0005}));
  int32_t rc = mvk_RSA_SIGN(c, int32_t(input.size()), input.data(), sig);
  if (rc == RC_OK) mvk_CLOSE_SM(c);
  // Verifying PIN 21 ends the user login even when the signature then fails, and a successful
  // signature always does, so the next operation logs in again.
  if (verified || rc == RC_OK) c->mvkUserVerified = 0;
  return rc;
}

inline int32_t unblockByPuk(TokenContext* c, const Bytes& puk, const Bytes& newUser) {
  MvkFileInfo info;
  MVK_TRY(selectPath(c, {0x0002}, &info));
  MVK_TRY(openChannel(c));
  int32_t rc = mvk_VERIFY(c, 2, puk.data());
  // Each step runs only if the one before succeeded, and `rc` keeps the first error, while the
  // cleanup below runs in every case. The tries are restored first, then the new PIN is set.
  if (rc == RC_OK) rc = mvk_UNLOCK(c, 3);
  if (rc == RC_OK) rc = mvk_CHANGE_PIN(c, 3, newUser.data());
  if (c->mvkSmOpen) mvk_CLOSE_SM(c);
  // Marks the selection as unknown for whatever uses the context next.
  c->currentPath.length = -1;
  return rc;
}

// Works like unblockByPuk one level up: the administration PIN unlocks and replaces the PUK. The
// card allows it if the format wrote access bytes naming the administrator, that is, with a PIN
// other than the default.
inline int32_t fixupPuk(TokenContext* c, const Bytes& admin, const Bytes& newPuk) {
  MVK_TRY(openChannel(c));
  int32_t rc = mvk_VERIFY(c, 1, admin.data());
  if (rc == RC_OK) rc = mvk_UNLOCK(c, 2);
  if (rc == RC_OK) rc = mvk_CHANGE_PIN(c, 2, newPuk.data());
  if (c->mvkSmOpen) mvk_CLOSE_SM(c);
  c->currentPath.length = -1;
  return rc;
}

}  // namespace mvkflow
