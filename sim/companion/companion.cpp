/*
 * Simulates a card applet holding a tree of files, PINs, access rules and RSA keys, with access
 * bytes guarding operations on them. A command passes through Impl::process, which checks the
 * class, removes secure messaging, joins chained data, calls execute and frames the answer,
 * keeping what does not fit for GET RESPONSE. Current file, verified PINs and channel keys are
 * transient and shared by the handlers; resetTransient clears them. The tree and the
 * Diffie-Hellman pair persist through save and load. Handlers raise dirty on persistent changes,
 * which the outer process reports as changed.
 */
#include "companion.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace ksim {

namespace {

// ---- wiped byte strings -------------------------------------------------------------------------
template <class T>
struct WipingAllocator {
  using value_type = T;
  // The allocator has no state, so the constructors do nothing and two instances compare equal;
  // memory from one may be freed by another.
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    // n is the full capacity handed back by the container, so bytes left over after a clear or a
    // shrinking resize are wiped too, as is the old buffer when a vector grows.
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};
using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

Bytes toBytes(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }
std::vector<uint8_t> toVector(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }
void append(Bytes& out, const uint8_t* data, size_t n) { out.insert(out.end(), data, data + n); }
void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// ---- status words -------------------------------------------------------------------------------
enum : uint16_t {
  // 61xx and 63Cx are absent because they carry a count and are built where they are returned;
  // 6F00 is written out at its uses.
  SW_OK = 0x9000,
  SW_DEACTIVATED = 0x6283,
  SW_MEMORY = 0x6501,
  SW_WRONG_LENGTH = 0x6700,
  SW_ACCESS = 0x6982,
  SW_BLOCKED = 0x6983,
  SW_STATE = 0x6985,
  SW_NO_CURRENT = 0x6986,
  SW_SM = 0x6988,
  SW_BAD_DATA = 0x6A80,
  SW_NOT_FOUND = 0x6A82,
  SW_FILE_FULL = 0x6A84,
  SW_BAD_P1P2 = 0x6A86,
  SW_NO_DATA = 0x6A88,
  SW_EXISTS = 0x6A89,
  SW_BAD_OFFSET = 0x6B00,
  SW_BAD_INS = 0x6D00,
  SW_BAD_CLA = 0x6E00,
};

// Limit for the data joined over a command chain, counted after secure messaging has been removed.
constexpr size_t kMaxJoined = 2048;

// ---- BER ------------------------------------------------------------------------------------------
void berLength(Bytes& out, size_t n) {
  // Picks the shortest form: 0x7F gives 7F, 0xC8 gives 81 C8 and 0x100 gives 82 01 00. n must be
  // below 0x10000, as two bytes are the longest form written.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x82);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  }
}

void berTlv(Bytes& out, uint16_t tag, const uint8_t* value, size_t n) {
  // A tag above 0xFF is written as two bytes, so 0x7F49 becomes 7F 49.
  if (tag > 0xFF) out.push_back(uint8_t(tag >> 8));
  out.push_back(uint8_t(tag));
  berLength(out, n);
  append(out, value, n);
}
void berTlv(Bytes& out, uint16_t tag, const Bytes& value) { berTlv(out, tag, value.data(), value.size()); }

// Offsets count from the pointer given to the reader, so an entry is meaningful only together with
// that same base pointer.
struct Tlv {
  uint16_t tag = 0;
  size_t offset = 0;  // of the tag
  size_t valueOffset = 0;
  size_t length = 0;
};

// One TLV at `pos`: tags of one byte or two (low five bits all set), lengths of one to three bytes.
bool berRead(const uint8_t* d, size_t n, size_t pos, Tlv& out) {
  // out may be partly filled when the result is false. For 7F 49 81 90 at position 0 the result is
  // tag 0x7F49, length 0x90 and value offset 4, provided the 0x90 bytes are there.
  if (pos >= n) return false;
  out.offset = pos;
  uint16_t tag = d[pos++];
  if ((tag & 0x1F) == 0x1F) {
    if (pos >= n) return false;
    tag = uint16_t(tag << 8 | d[pos++]);
  }
  if (pos >= n) return false;
  size_t len = d[pos++];
  if (len == 0x81) {
    if (pos >= n) return false;
    len = d[pos++];
  } else if (len == 0x82) {
    if (pos + 1 >= n) return false;
    len = size_t(d[pos]) << 8 | d[pos + 1];
    pos += 2;
  } else if (len > 0x80) {
    return false;
  }
  // Compares with what remains instead of adding, and guarantees that callers may read the whole
  // value without another bounds check.
  if (len > n - pos) return false;
  out.tag = tag;
  out.valueOffset = pos;
  out.length = len;
  return true;
}

// A whole sequence of TLVs with distinct tags; false on any overrun or repeated tag.
bool berList(const uint8_t* d, size_t n, std::vector<Tlv>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < n) {
    Tlv t;
    if (!berRead(d, n, pos, t)) return false;
    // Refusing repeats means that berFind's first match is the only one, so an object cannot carry
    // two conflicting values.
    for (const Tlv& seen : out)
      if (seen.tag == t.tag) return false;
    out.push_back(t);
    pos = t.valueOffset + t.length;
  }
  return true;
}

// The pointer leads into list and is valid only while that vector is unchanged.
const Tlv* berFind(const std::vector<Tlv>& list, uint16_t tag) {
  for (const Tlv& t : list)
    if (t.tag == tag) return &t;
  return nullptr;
}

// ---- crypto -------------------------------------------------------------------------------------
struct CipherCtx {
  // May be null if the allocation fails; des3 tests for it.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// Triple-DES EDE under the 24-byte key, ECB or CBC with a zero IV, no padding; n a multiple of 8.
bool des3(const uint8_t key24[24], bool cbc, bool encrypt, const uint8_t* in, uint8_t* out, size_t n) {
  CipherCtx ctx;
  uint8_t iv[8] = {};
  int len = 0, fin = 0;
  if (!ctx.c) return false;
  const EVP_CIPHER* cipher = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
  if (EVP_CipherInit_ex2(ctx.c, cipher, key24, cbc ? iv : nullptr, encrypt ? 1 : 0, nullptr) != 1) return false;
  // Without padding the output is as long as the input, and a length that is not a multiple of 8
  // makes the final call fail. in and out may be the same buffer, as retailMac does with h.
  EVP_CIPHER_CTX_set_padding(ctx.c, 0);
  if (n && EVP_CipherUpdate(ctx.c, out, &len, in, int(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.c, out + len, &fin) != 1) return false;
  return size_t(len + fin) == n;
}

// Expands a two-key value K1 K2 to K1 K2 K1, the 24 bytes that the cipher takes.
void keyTwo(const uint8_t key16[16], uint8_t key24[24]) {
  std::memcpy(key24, key16, 16);
  std::memcpy(key24 + 16, key16, 8);
}
// With three equal keys the encrypt-decrypt-encrypt sequence collapses to single DES, so des3
// serves for that as well.
void keyOne(const uint8_t key8[8], uint8_t key24[24]) {
  for (int i = 0; i < 3; ++i) std::memcpy(key24 + 8 * i, key8, 8);
}

// Adds between 1 and 8 bytes: 5 bytes grow to 8, and 8 bytes grow to 16. An empty string becomes
// one full block, so encrypted data has at least 8 bytes.
void pad2(Bytes& b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0x00);
}

// Undoes pad2. The 80 marker must lie in the last block, followed only by zeros: 41 42 80 00 00 00
// 00 00 shrinks to 41 42, while a last block of zeros is refused.
bool unpad2(Bytes& b) {
  if (b.size() < 8 || b.size() % 8) return false;
  size_t i = b.size();
  size_t blockStart = b.size() - 8;
  while (i > blockStart && b[i - 1] == 0x00) --i;
  if (i == blockStart || b[i - 1] != 0x80) return false;
  b.resize(i - 1);
  return true;
}

// The input length must be a multiple of 8, which pad2 provides on encryption. The IV is zero for
// each call, so no cipher state passes from one message to the next.
bool cbcTwoKey(const uint8_t key16[16], bool encrypt, const Bytes& in, Bytes& out) {
  uint8_t k[24];
  keyTwo(key16, k);
  out.assign(in.size(), 0);
  bool ok = des3(k, true, encrypt, in.data(), out.data(), in.size());
  OPENSSL_cleanse(k, sizeof k);
  return ok;
}

// ISO/IEC 9797-1 MAC algorithm 3 over data already padded: single-DES CBC under K1, then decrypt
// under K2 and encrypt under K1.
bool retailMac(const uint8_t key16[16], const Bytes& padded, uint8_t mac[8]) {
  uint8_t k[24];
  Bytes chain(padded.size());
  keyOne(key16, k);
  bool ok = des3(k, true, true, padded.data(), chain.data(), padded.size());
  uint8_t h[8];
  // Only the last CBC block goes on to the K2 and K1 steps. Reading it needs at least 8 bytes of
  // input, which callers ensure by running pad2 first.
  std::memcpy(h, chain.data() + chain.size() - 8, 8);
  keyOne(key16 + 8, k);
  ok = ok && des3(k, false, false, h, h, 8);
  keyOne(key16, k);
  ok = ok && des3(k, false, true, h, mac, 8);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(h, sizeof h);
  return ok;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn bnFrom(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }
// With width 0 the result is the shortest form, and empty for the number zero. Otherwise it is
// padded on the left: 0x0102 with width 4 gives 00 00 01 02. A number too big for the width gives
// an empty result.
Bytes bnBytes(const BIGNUM* x, size_t width = 0) {
  size_t n = width ? width : size_t(BN_num_bytes(x));
  Bytes out(n);
  if (BN_bn2binpad(x, out.data(), int(n)) < 0) out.clear();
  return out;
}

Bn groupPrime() { return Bn(BN_get_rfc3526_prime_2048(nullptr)); }

// base^exponent mod p with a secret exponent.
Bytes modExpSecret(const BIGNUM* base, const Bytes& exponent) {
  Bn p = groupPrime();
  Bn e = bnFrom(exponent);
  Bn r(BN_new());
  BnCtx ctx(BN_CTX_new());
  if (!p || !e || !r || !ctx) return {};
  // Marks the exponent as secret for BIGNUM; it goes with the constant-time exponentiation below.
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(r.get(), base, e.get(), p.get(), ctx.get(), nullptr) != 1) return {};
  // The fixed 256 bytes let callers index the result directly. Failure gives an empty result, so
  // they compare the size with 256.
  return bnBytes(r.get(), 256);
}

// ---- random -------------------------------------------------------------------------------------
class Rng {
 public:
  // Seed 0 selects OpenSSL's random source. Another seed gives a repeatable stream: SHA-256 over
  // the seed and a block counter, both as 8 big-endian bytes.
  explicit Rng(uint64_t seed) : seed_(seed) {}
  void fill(uint8_t* out, size_t n) {
    if (!seed_) {
      if (RAND_bytes(out, int(n)) != 1) std::memset(out, 0x5A, n);
      return;
    }
    while (n) {
      uint8_t in[16], md[32];
      for (int i = 0; i < 8; ++i) {
        in[i] = uint8_t(seed_ >> (56 - 8 * i));
        in[8 + i] = uint8_t(counter_ >> (56 - 8 * i));
      }
      ++counter_;
      unsigned mdLen = 0;
      EVP_Digest(in, sizeof in, md, &mdLen, EVP_sha256(), nullptr);
      // A call starts on a new block and drops what it does not use: 40 bytes take one whole
      // digest and 8 bytes of the next. The stream therefore depends on the sizes and order of the
      // requests.
      size_t take = std::min<size_t>(n, 32);
      std::memcpy(out, md, take);
      OPENSSL_cleanse(md, sizeof md);
      out += take;
      n -= take;
    }
  }
  Bytes bytes(size_t n) {
    Bytes b(n);
    fill(b.data(), n);
    return b;
  }

 private:
  uint64_t seed_;
  // Not part of the saved state, so a seeded stream begins again with each new applet object.
  uint64_t counter_ = 0;
};

// ---- RSA ----------------------------------------------------------------------------------------
struct RsaParts {
  // Big-endian numbers without leading zeros, as left by generateKey or completeKey. They stay
  // empty in a key object that has been created but not yet filled, and present() goes by the
  // modulus alone.
  Bytes n, e, d, p, q, dp, dq, qinv;
  bool present() const { return !n.empty(); }
  void clear() { *this = RsaParts(); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds an OpenSSL key from the eight parts; null if a step fails. The builder is freed on either
// path after its creation.
Pkey buildKey(const RsaParts& k) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  Bn n = bnFrom(k.n), e = bnFrom(k.e), d = bnFrom(k.d), p = bnFrom(k.p), q = bnFrom(k.q), dp = bnFrom(k.dp),
     dq = bnFrom(k.dq), qi = bnFrom(k.qinv);
  Pkey key;
  if (n && e && d && p && q && dp && dq && qi && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get())) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* out = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params) == 1)
      key.reset(out);
    if (params) {
      // The parameter array holds its own copies of the private parts, so they are overwritten
      // before it is freed. The entry with a null key ends the array.
      for (OSSL_PARAM* q = params; q->key; ++q)
        if (q->data) OPENSSL_cleanse(q->data, q->data_size);
      OSSL_PARAM_free(params);
    }
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// OpenSSL allocates b for the caller, so it is cleared and freed here once it has been copied.
bool getPart(EVP_PKEY* key, const char* name, Bytes& out) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return false;
  out = bnBytes(b);
  BN_clear_free(b);
  return !out.empty();
}

// The randomness comes from OpenSSL and not from Rng, so even a seeded applet gets a different key
// pair each time. out is assigned only after the eight parts have been read, so a failure leaves
// the old key.
bool generateKey(int bits, const Bytes& exponent, RsaParts& out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bn e = bnFrom(exponent);
  EVP_PKEY* raw = nullptr;
  if (!ctx || !e || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1)
    return false;
  Pkey key(raw);
  RsaParts k;
  if (!getPart(raw, OSSL_PKEY_PARAM_RSA_N, k.n) || !getPart(raw, OSSL_PKEY_PARAM_RSA_E, k.e) ||
      !getPart(raw, OSSL_PKEY_PARAM_RSA_D, k.d) || !getPart(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, k.p) ||
      !getPart(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, k.q) || !getPart(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp) ||
      !getPart(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq) || !getPart(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv))
    return false;
  out = std::move(k);
  return true;
}

// The parts must form one key of `bits` bits: n = p q, dP = e^-1 mod p-1, dQ = e^-1 mod q-1,
// qInv = q^-1 mod p. Fills d (e^-1 mod lcm(p-1, q-1)).
bool completeKey(int bits, RsaParts& k) {
  BnCtx ctx(BN_CTX_new());
  Bn n = bnFrom(k.n), e = bnFrom(k.e), p = bnFrom(k.p), q = bnFrom(k.q), dp = bnFrom(k.dp), dq = bnFrom(k.dq),
     qi = bnFrom(k.qinv);
  Bn t(BN_new()), p1(BN_new()), q1(BN_new()), g(BN_new()), l(BN_new()), d(BN_new());
  if (!ctx || !n || !e || !p || !q || !dp || !dq || !qi || !t || !p1 || !q1 || !g || !l || !d) return false;
  // The modulus must have exactly the requested bit length; one with its top bit clear is refused.
  if (BN_num_bits(n.get()) != bits || BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) ||
      BN_is_one(q.get()) || !BN_is_odd(e.get()) || BN_is_one(e.get()))
    return false;
  // Small numbers show the checks: with p = 11, q = 5 and e = 3, n must be 55, dP 7 (21 mod 10 is
  // 1), dQ 3 (9 mod 4 is 1) and qInv 9 (45 mod 11 is 1).
  if (!BN_mul(t.get(), p.get(), q.get(), ctx.get()) || BN_cmp(t.get(), n.get()) != 0) return false;
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one())) return false;
  BN_set_flags(p1.get(), BN_FLG_CONSTTIME);
  BN_set_flags(q1.get(), BN_FLG_CONSTTIME);
  // The inverse does not exist when e shares a factor with p - 1, so such a key fails here as
  // well.
  if (!BN_mod_inverse(t.get(), e.get(), p1.get(), ctx.get()) || BN_cmp(t.get(), dp.get()) != 0) return false;
  if (!BN_mod_inverse(t.get(), e.get(), q1.get(), ctx.get()) || BN_cmp(t.get(), dq.get()) != 0) return false;
  if (!BN_mod_inverse(t.get(), q.get(), p.get(), ctx.get()) || BN_cmp(t.get(), qi.get()) != 0) return false;
  // Computes the lcm as product over gcd. In the small example gcd(10, 4) = 2, 40 / 2 = 20, and d
  // = 7 because 21 mod 20 is 1.
  if (!BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) || !BN_mul(t.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(l.get(), nullptr, t.get(), g.get(), ctx.get()) || !BN_mod_inverse(d.get(), e.get(), l.get(), ctx.get()))
    return false;
  k.d = bnBytes(d.get());
  // Keep every part in its shortest form.
  k.n = bnBytes(n.get());
  k.e = bnBytes(e.get());
  k.p = bnBytes(p.get());
  k.q = bnBytes(q.get());
  k.dp = bnBytes(dp.get());
  k.dq = bnBytes(dq.get());
  k.qinv = bnBytes(qi.get());
  return !k.d.empty();
}

// Rebuilds the OpenSSL key for each signature. No digest is set, so the input is padded as it
// stands, and the sender of the command must supply any DigestInfo wrapper itself.
bool rsaSign(const RsaParts& k, const Bytes& input, Bytes& out) {
  Pkey key = buildKey(k);
  if (!key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) != 1)
    return false;
  // The first sign call only asked for the size; the second writes the signature and sets the
  // final length.
  out.assign(len, 0);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, input.data(), input.size()) != 1) return false;
  out.resize(len);
  return true;
}

// ---- the tree -----------------------------------------------------------------------------------
enum class Kind : uint8_t { MF = 0, DF = 1, EF = 2, PIN = 3, LOGICAL = 4, KEY = 5 };

// One type serves for the whole tree, and kind decides which fields mean something. A node owns
// its children through unique_ptr, so its address stays fixed while the lists change. curFile,
// curDf and verified hold such addresses, so they must be moved off a node before it is destroyed.
struct Node {
  Kind kind = Kind::EF;
  uint16_t id = 0;
  // The node's own flag only; inactive() also takes the directories above it into account.
  bool active = true;
  // Pairs of flag byte and object id, one pair per access position; access() explains how they are
  // read.
  Bytes ac;    // 8 (EF), 12 (MF, DF) or 14 (PIN, logical, key) access bytes
  Bytes c85;   // creation bytes of tag 85: 5 for a PIN, 4 for a logical object or a key
  Bytes data;  // EF content, PIN block, logical rule
  // The left values do not exceed the allowed ones. An unlocksAllowed of 0 means that unlock()
  // does not count.
  uint8_t triesAllowed = 0, triesLeft = 0, unlocksAllowed = 0, unlocksLeft = 0;
  uint16_t keyBits = 0;
  RsaParts key;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  bool isDir() const { return kind == Kind::MF || kind == Kind::DF; }
  Node* child(uint16_t childId) const {
    for (const auto& c : children)
      if (c->id == childId) return c.get();
    return nullptr;
  }
  // Bytes charged against the capacity: 32 per node plus a payload, summed over the subtree. A PIN
  // costs 48, a 100-byte EF 132, and the factory tree 32 + 48 = 80. A key is charged keyBits / 2
  // from its creation, filled or not, so 1024 bits cost 544.
  size_t cost() const {
    size_t payload = 0;
    switch (kind) {
      case Kind::EF:
      case Kind::LOGICAL:
        payload = data.size();
        break;
      case Kind::PIN:
        payload = 16;
        break;
      case Kind::KEY:
        payload = keyBits / 2;
        break;
      default:
        break;
    }
    size_t total = 32 + payload;
    for (const auto& c : children) total += c->cost();
    return total;
  }
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::MF:
      return "MF";
    case Kind::DF:
      return "DF";
    case Kind::EF:
      return "EF";
    case Kind::PIN:
      return "PIN";
    case Kind::LOGICAL:
      return "LOGICAL";
    case Kind::KEY:
      return "KEY";
  }
  return "?";
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 15]);
  }
  return s;
}

// A rule: E3 L, then postfix items 89 02 id (push "id verified"), 88 00 (or), 87 00 (and), leaving
// one value. Calls `verified` for each named PIN when given.
template <class F>
bool walkRule(const Bytes& rule, F verified, bool* value) {
  if (rule.size() < 2 || rule[0] != 0xE3) return false;
  size_t pos = 1, len = rule[pos++];
  if (len == 0x81) {
    if (pos >= rule.size()) return false;
    len = rule[pos++];
  } else if (len > 0x80) {
    return false;
  }
  // The length must cover exactly the rest of the rule. E3 0A 89 02 00 01 89 02 00 02 88 00 has 10
  // bytes after the length; it pushes the states of PINs 0001 and 0002 and joins them with "or".
  if (len != rule.size() - pos || len == 0) return false;
  std::vector<bool> stack;
  while (pos < rule.size()) {
    uint8_t tag = rule[pos];
    if (tag == 0x89) {
      if (pos + 4 > rule.size() || rule[pos + 1] != 2) return false;
      uint16_t id = uint16_t(rule[pos + 2] << 8 | rule[pos + 3]);
      // Every item is evaluated, without short cuts, so a call with a constant function checks the
      // syntax alone; create() and readNode() use it that way.
      stack.push_back(verified(id));
      pos += 4;
    } else if (tag == 0x88 || tag == 0x87) {
      // Two operands must be on the stack, or back() would be called on an empty vector.
      if (pos + 2 > rule.size() || rule[pos + 1] != 0 || stack.size() < 2) return false;
      bool b = stack.back();
      stack.pop_back();
      bool a = stack.back();
      stack.back() = tag == 0x88 ? (a || b) : (a && b);
      pos += 2;
    } else {
      return false;
    }
  }
  // Operands left unjoined make the rule invalid.
  if (stack.size() != 1) return false;
  if (value) *value = stack.front();
  return true;
}

// ---- state file writer and reader ---------------------------------------------------------------
const uint8_t kMagic[6] = {'K', 'V', 'M', 'V', 'K', 1};
// Limits the recursion of readNode while a saved tree is being read.
constexpr int kMaxDepth = 16;

struct Writer {
  Bytes out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  // The length prefix has 16 bits, which covers the largest EF that create() accepts, 0x7FFF
  // bytes.
  void bytes(const Bytes& b) {
    u16(uint16_t(b.size()));
    append(out, b);
  }
};

struct Reader {
  const uint8_t* d;
  size_t n, pos = 0;
  // Once a read overruns, ok stays false and reads past the end yield zeros or empty strings, so a
  // caller can read a group of fields and test ok once.
  bool ok = true;
  uint8_t u8() {
    if (pos + 1 > n) {
      ok = false;
      return 0;
    }
    return d[pos++];
  }
  uint16_t u16() {
    // The high byte needs its own statement, because C++ does not fix which operand of | is
    // evaluated first.
    uint16_t hi = u8();
    return uint16_t(hi << 8 | u8());
  }
  Bytes bytes() {
    size_t len = u16();
    if (!ok || len > n - pos) {
      ok = false;
      return {};
    }
    Bytes b(d + pos, d + pos + len);
    pos += len;
    return b;
  }
};

// Two bytes per access position: 4 positions for an EF, 6 for a directory and 7 for a PIN, rule or
// key. create() and readNode() enforce these lengths.
size_t acLength(Kind k) {
  switch (k) {
    case Kind::EF:
      return 8;
    case Kind::MF:
    case Kind::DF:
      return 12;
    default:
      return 14;
  }
}

}  // namespace

// ---- the applet ---------------------------------------------------------------------------------
struct CompanionApplet::Impl {
  CompanionConfig config;
  Rng rng;
  std::unique_ptr<Node> mf;
  Bytes dhPriv, dhPub;
  // Set by handlers that changed something save() writes; CompanionApplet::process reads and
  // clears it after the command.
  bool dirty = false;

  // transient
  Node* curFile = nullptr;
  // Kept in step by setCurrent: curFile itself when that is a directory, otherwise its parent.
  Node* curDf = nullptr;
  // Addresses of PIN nodes in the tree; forget() must remove them before such a node is destroyed.
  std::set<const Node*> verified;
  bool smOpen = false;
  // Meaningful only while smOpen is true; closeChannel wipes them.
  uint8_t enc[16] = {}, mac[16] = {}, ssc[8] = {};
  struct Chain {
    bool active = false;
    uint8_t base = 0, ins = 0, p1 = 0, p2 = 0;
    bool wrapped = false;
    Bytes data;
  } chain;
  // What a long answer still holds back behind 61xx: raw bytes (plain answers and the joined framing),
  // or, under the per-piece framing, the plaintext not yet wrapped.
  Bytes pending;
  // Tells getResponse whether pending is plaintext still to be wrapped piece by piece or raw bytes
  // ready to go out.
  bool pendingWrapped = false;
  // The status word of the finished command, shown with the last piece only.
  uint16_t pendingSw = SW_OK;
  size_t pieceIndex = 0;  // of the wrapped piece being answered
  CompanionTamper tamper;

  explicit Impl(const CompanionConfig& c) : config(c), rng(c.rngSeed) { factory(); }

  // Command under execution (plaintext).
  struct Cmd {
    uint8_t base, ins, p1, p2;
    Bytes data;
    uint32_t ne;
    bool wrapped;
  };
  struct Result {
    Bytes data;
    uint16_t sw = SW_OK;
  };
  static Result status(uint16_t sw) {
    Result r;
    r.sw = sw;
    return r;
  }

  void factory() {
    mf = std::make_unique<Node>();
    mf->kind = Kind::MF;
    mf->id = 0x3F00;
    // Six pairs: creating an EF, an object or a DF and deleting need PIN 0001 verified, while FF
    // FF rules out activation and deactivation of the MF.
    mf->ac = {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    auto pin = std::make_unique<Node>();
    pin->kind = Kind::PIN;
    pin->id = 0x0001;
    // Seven pairs: position 1 (change) needs a wrapped command and PIN 0001, position 6 (verify)
    // needs only a wrapped command, and the others are closed, so this PIN cannot be unlocked or
    // deleted.
    pin->ac = {0xFF, 0xFF, 0x40, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x00};
    // The try counter travels in a four-bit field, hence 1 to 15; 3 tries are stored as 30 in the
    // last byte of c85, whose low half gives 0 unlocks.
    uint8_t tries = uint8_t(std::clamp<int>(config.adminTries, 1, 15));
    pin->c85 = {0x00, 0x01, 0x00, 0x00, uint8_t(tries << 4)};
    pin->data.assign(config.adminPin.begin(), config.adminPin.end());
    pin->triesAllowed = pin->triesLeft = tries;
    pin->parent = mf.get();
    mf->children.push_back(std::move(pin));
    newDhPair();
    // Must come after mf is set, since it points the current file at the root.
    resetTransient();
  }

  void newDhPair() {
    Bytes b = rng.bytes(64);
    b[0] |= 0x01;  // never zero
    Bn two(BN_new());
    BN_set_word(two.get(), 2);
    Bytes pub = modExpSecret(two.get(), b);
    // Both halves are replaced together or not at all, so a failure keeps the previous matching
    // pair. A channel that is already open keeps the keys derived earlier.
    if (pub.size() == 256) {
      dhPriv = std::move(b);
      dhPub = std::move(pub);
    }
  }

  void closeChannel() {
    smOpen = false;
    OPENSSL_cleanse(enc, sizeof enc);
    OPENSSL_cleanse(mac, sizeof mac);
    OPENSSL_cleanse(ssc, sizeof ssc);
  }

  // Returns to the state after selection: MF current, no PIN verified, no channel, no chain and no
  // waiting answer. It does not reset the tamper settings.
  void resetTransient() {
    curFile = curDf = mf.get();
    verified.clear();
    closeChannel();
    chain = Chain();
    dropPending();
  }

  void dropPending() {
    // Clearing a vector keeps its buffer, so the allocator would not wipe it yet; the bytes are
    // overwritten here first.
    OPENSSL_cleanse(pending.data(), pending.size());
    pending.clear();
    pendingWrapped = false;
    pieceIndex = 0;
  }

  void incSsc() {
    // Big-endian increment: the carry goes on only while a byte wraps to 0, so 00 FF becomes 01
    // 00. unwrap steps it for a command and wrap for an answer piece, so both ends must count both
    // directions.
    for (int i = 7; i >= 0; --i)
      if (++ssc[i]) break;
  }

  // ---- current file and verification ----
  static bool within(const Node* node, const Node* dir) {
    for (const Node* n = node; n; n = n->parent)
      if (n == dir) return true;
    return false;
  }
  void setCurrent(Node* node) {
    // Selecting a file can end verifications: a PIN stays verified only while its directory is
    // curDf or lies above it. A PIN in one DF is lost on moving to a sibling DF, while a PIN in
    // the MF survives.
    curFile = node;
    curDf = node->isDir() ? node : node->parent;
    for (auto it = verified.begin(); it != verified.end();) {
      if (!within(curDf, (*it)->parent))
        it = verified.erase(it);
      else
        ++it;
    }
  }
  static bool inactive(const Node* node) {
    for (const Node* n = node; n; n = n->parent)
      if (!n->active) return true;
    return false;
  }
  // An object named by id: the current DF first, then the MF.
  Node* findById(uint16_t id) const {
    // An object in the current DF hides one with the same id in the MF.
    Node* n = curDf ? curDf->child(id) : nullptr;
    return n ? n : mf->child(id);
  }
  bool pinVerified(const Node* dir, uint16_t id) const {
    const Node* n = dir ? dir->child(id) : nullptr;
    // Falls back to the MF when the rule's own directory has no PIN of that id, even if another
    // kind of object uses the id there.
    if (!n || n->kind != Kind::PIN) n = mf->child(id);
    return n && n->kind == Kind::PIN && verified.count(n);
  }

  // Access position `pos` of `obj`. On success a pair with flag 0x20 names the PIN to un-verify.
  bool access(const Node& obj, int pos, bool wrapped, const Node** endPin) const {
    if (size_t(pos) * 2 + 1 >= obj.ac.size()) return false;
    // The pair is flags and id. Flag 0x40 demands a wrapped command, 0x01 looks the id up in the
    // current DF instead of the MF, and 0x20 ends the PIN's verification after use. So 40 01
    // means: wrapped, with PIN 0001 of the MF verified.
    uint8_t flags = obj.ac[pos * 2], id = obj.ac[pos * 2 + 1];
    // Tested before the flags are interpreted, because FF FF closes the operation for good.
    if (flags == 0xFF && id == 0xFF) return false;
    if ((flags & 0x40) && !wrapped) return false;
    // Id 0 names no PIN, so the wrapping test above was the only condition.
    if (id == 0) return true;
    const Node* dir = (flags & 0x01) ? curDf : mf.get();
    const Node* named = dir ? dir->child(id) : nullptr;
    if (!named) return false;
    bool met = false;
    if (named->kind == Kind::PIN) {
      met = verified.count(named) != 0;
    } else if (named->kind == Kind::LOGICAL) {
      const Node* home = named->parent;
      // PINs in a rule are looked up from the directory that holds the rule, not from the current
      // one. A rule that cannot be read counts as not met.
      if (!walkRule(named->data, [&](uint16_t pin) { return pinVerified(home, pin); }, &met)) met = false;
    }
    // Only reported, not ended here: callers call unverify after the operation has succeeded, so a
    // command refused later keeps the verification.
    if (met && (flags & 0x20) && named->kind == Kind::PIN && endPin) *endPin = named;
    return met;
  }

  void unverify(const Node* pin) {
    if (pin) verified.erase(pin);
  }

  // Removes a whole subtree from the verified set; it must run while the nodes still exist.
  void forget(const Node* node) {
    verified.erase(node);
    for (const auto& c : node->children) forget(c.get());
  }

  // ---- secure messaging ----
  // Checks and decrypts a wrapped command; false for any defect.
  bool unwrap(const Command& c, Bytes& plain, uint32_t& innerNe) {
    // Steps before the checks because the sender's MAC covers the counter after its step.
    incSsc();
    const uint8_t* d = c.data.data();
    size_t n = c.data.size();
    Tlv t87, t97, t8e;
    // The cryptogram is required even for a command without data, where it holds one block of
    // padding. Its length is the indicator byte 01 plus whole 8-byte blocks, so at least 9.
    if (!berRead(d, n, 0, t87) || t87.tag != 0x87 || t87.length < 9 || (t87.length - 1) % 8 ||
        d[t87.valueOffset] != 0x01)
      return false;
    size_t pos = t87.valueOffset + t87.length;
    // The MAC-protected copy of Le must be present exactly when the outer command has one; a value
    // of 0 means 256.
    bool hasLe = c.caseNo == 2 || c.caseNo == 4;
    innerNe = 0;
    if (hasLe) {
      if (!berRead(d, n, pos, t97) || t97.tag != 0x97 || t97.length != 1) return false;
      innerNe = d[t97.valueOffset] ? d[t97.valueOffset] : 256;
      pos = t97.valueOffset + 1;
    }
    size_t macEnd = pos;
    // The MAC object must end the data, so no bytes can follow that the MAC does not cover.
    if (!berRead(d, n, pos, t8e) || t8e.tag != 0x8E || t8e.length != 8 || t8e.valueOffset + 8 != n) return false;
    Bytes input(ssc, ssc + 8);
    // The four header bytes are padded to a block of their own, which ties the MAC to class,
    // instruction and parameters.
    const uint8_t header[8] = {c.cla, c.ins, c.p1, c.p2, 0x80, 0, 0, 0};
    append(input, header, 8);
    append(input, d, macEnd);
    pad2(input);
    uint8_t m[8];
    // The MAC is checked before anything is decrypted, and compared in constant time.
    if (!retailMac(mac, input, m) || CRYPTO_memcmp(m, d + t8e.valueOffset, 8) != 0) return false;
    Bytes cryptogram(d + t87.valueOffset + 1, d + t87.valueOffset + t87.length);
    if (!cbcTwoKey(enc, false, cryptogram, plain) || !unpad2(plain)) return false;
    return true;
  }

  // How a wrapped answer (or piece) goes out after the tamper hooks.
  enum class Form { Wrapped, Plain9000, Bare };

  // The SM form of an answer: [87 L 01 C] 99 02 SW 8E 08 MAC, or a tampered form.
  Bytes wrap(const Bytes& data, uint16_t sw, Form* form) {
    using A = CompanionTamper::Answer;
    A how = A::None;
    // A tamper setting fires once, on the piece whose index it names, and is then cleared.
    if (tamper.nextWrapped != A::None && pieceIndex == tamper.piece) {
      how = tamper.nextWrapped;
      tamper.nextWrapped = A::None;
    }
    *form = Form::Wrapped;
    // These two forms leave before the counter step, so such an answer does not advance the
    // counter.
    if (how == A::Plain9000 || how == A::Bare) {
      *form = how == A::Bare ? Form::Bare : Form::Plain9000;
      return {};
    }
    incSsc();
    Bytes body;
    // An answer without data has no 87 object, except for the two forms that need a block to
    // spoil.
    if (!data.empty() || how == A::BadPadding || how == A::BadIndicator) {
      Bytes p = data;
      if (how == A::BadPadding) {
        p.push_back(0x01);
        while (p.size() % 8) p.push_back(0x00);
      } else {
        pad2(p);
      }
      Bytes c;
      cbcTwoKey(enc, true, p, c);
      Bytes value;
      value.push_back(how == A::BadIndicator ? 0x02 : 0x01);
      append(value, c);
      berTlv(body, 0x87, value);
    }
    if (how != A::Drop99) {
      // The altered status word enters the MAC below, so the MAC still matches and only the
      // comparison with the outer status word shows the change.
      uint16_t shown = how == A::Alter99 ? (sw == SW_OK ? 0x63C1 : SW_OK) : sw;
      const uint8_t v[2] = {uint8_t(shown >> 8), uint8_t(shown)};
      berTlv(body, 0x99, v, 2);
    }
    // The MAC covers the counter and the objects written so far. Three data bytes with 9000 give
    // 11 bytes of 87, 4 of 99 and 10 of 8E, 25 in total.
    Bytes input(ssc, ssc + 8);
    append(input, body);
    pad2(input);
    uint8_t m[8] = {};
    retailMac(mac, input, m);
    if (how == A::FlipMac) m[0] ^= 0x01;
    berTlv(body, 0x8E, m, 8);
    if (how == A::TrailingBytes) {
      body.push_back(0x00);
      body.push_back(0x00);
    }
    if (how == A::Oversize) body.resize(2100, 0x00);
    return body;
  }

  // The most bytes one answer piece may hold for an expected length `ne` (0: none).
  size_t pieceLimit(uint32_t ne) const {
    // No expected length is treated like 256. The tamper setting can only lower the limit.
    size_t limit = ne == 0 ? 256 : std::min<size_t>(ne, 256);
    if (tamper.pieceSize) limit = std::min(limit, tamper.pieceSize);
    return limit;
  }

  // Hands out at most the piece limit; the rest waits behind 61xx for GET RESPONSE.
  Response deliver(const Bytes& all, uint16_t sw, uint32_t ne) {
    size_t limit = pieceLimit(ne);
    Response r;
    if (all.size() <= limit) {
      r.data.assign(all.begin(), all.end());
      r.sw = sw;
      dropPending();
    } else {
      r.data.assign(all.begin(), all.begin() + long(limit));
      // all must not be pending itself, since this overwrites pending while reading from all;
      // getResponse swaps the bytes out first.
      pending.assign(all.begin() + long(limit), all.end());
      pendingWrapped = false;
      pendingSw = sw;
      // The low byte announces what is left, with 00 for 256 or more. An answer of 300 bytes with
      // Ne 256 sends 256 and then 612C, as 44 remain.
      r.sw = uint16_t(0x6100 | (pending.size() >= 256 ? 0 : pending.size()));
    }
    // Also true for an answer with data to a command that expected none.
    r.beyondNe = r.data.size() > ne;
    return r;
  }

  // Per-piece framing: the size of a wrapped piece that carries `plain` bytes.
  static size_t wrappedPieceLength(size_t plain) {
    // 14 bytes are the 99 object (4) and the 8E object (10). The padded plaintext plus the
    // indicator is the value of 87: 200 bytes give 26 blocks, a value of 209, and 1 + 2 + 209 + 14
    // = 226.
    if (plain == 0) return 14;
    size_t value = (plain / 8 + 1) * 8 + 1;
    return 1 + (value < 0x80 ? 1 : value < 0x100 ? 2 : 3) + value + 14;
  }
  // The most plaintext a wrapped piece of at most `limit` bytes carries; at least one byte, so that a
  // piece limit below the smallest wrapped piece with data still moves on.
  static size_t piecePlain(size_t limit) {
    // Works because the wrapped length does not shrink as p grows. A limit of 256 gives 231 bytes
    // in a 250-byte piece; 232 would need another block and 258 bytes.
    size_t p = 1;
    while (wrappedPieceLength(p + 1) <= limit) ++p;
    return p;
  }

  // Per-piece framing: the next piece of `pending` (plaintext), wrapped on its own with its own
  // counter step; 99 carries the piece's own status word: 61xx announcing the next wrapped piece,
  // or the answer's status word on the last piece.
  Response nextWrappedPiece(uint32_t ne) {
    size_t take = std::min(piecePlain(pieceLimit(ne)), pending.size());
    Bytes chunk(pending.begin(), pending.begin() + long(take));
    Bytes rest(pending.begin() + long(take), pending.end());
    uint16_t sw = pendingSw;
    if (!rest.empty()) {
      // The next Ne is not known yet, so the announcement assumes the full limit. Of 300 bytes,
      // 231 go out first; the other 69 will take 89 bytes, hence 6159.
      size_t next = wrappedPieceLength(std::min(piecePlain(pieceLimit(0)), rest.size()));
      sw = uint16_t(0x6100 | (next >= 256 ? 0 : next));
    }
    Form form = Form::Wrapped;
    // The status word is settled first because wrap puts it inside the protected 99 object, and
    // the same value goes out as the outer one.
    Bytes body = wrap(chunk, sw, &form);
    Response r;
    if (form == Form::Plain9000) {
      // The plain 9000 form ends the answer: the pieces still waiting are thrown away.
      dropPending();
      r.sw = SW_OK;
      return r;
    }
    const Bytes& out = form == Form::Bare ? chunk : body;
    r.data.assign(out.begin(), out.end());
    r.sw = sw;
    r.beyondNe = r.data.size() > ne;
    OPENSSL_cleanse(pending.data(), pending.size());
    if (rest.empty()) {
      dropPending();
    } else {
      pending = std::move(rest);
      pendingWrapped = true;
      // Counts on only while pieces remain; dropPending sets it back to 0 after the last.
      ++pieceIndex;
    }
    return r;
  }

  // Chooses the framing: plain answers go out raw, wrapped ones are wrapped per piece or, with
  // joinedSm, once as a whole and then split. outerNe is the Ne of the outer command, because that
  // bounds what is transmitted.
  Response answer(bool wrapped, const Bytes& data, uint16_t sw, uint32_t outerNe) {
    if (!wrapped) return deliver(data, sw, outerNe);
    dropPending();
    // The oversize form is longer than one piece can be, so it takes the joined path, where
    // deliver splits it.
    bool oversize = tamper.nextWrapped == CompanionTamper::Answer::Oversize && tamper.piece == 0;
    if (!config.joinedSm && !oversize) {
      pending = data;
      pendingSw = sw;
      return nextWrappedPiece(outerNe);
    }
    // Joined framing: one wrapping of the whole answer, split raw across the pieces.
    Form form = Form::Wrapped;
    Bytes body = wrap(data, sw, &form);
    if (form == Form::Plain9000) return deliver({}, SW_OK, outerNe);
    if (form == Form::Bare) return deliver(data, sw, outerNe);
    return deliver(body, sw, outerNe);
  }

  Response getResponse(const Command& c) {
    if (c.cla != 0x00) {
      dropPending();
      return Response::status(SW_BAD_CLA);
    }
    if (c.p1 || c.p2) {
      dropPending();
      return Response::status(SW_BAD_P1P2);
    }
    // Nothing is waiting, either because the last answer was complete or because another command
    // has dropped the rest.
    if (pending.empty()) return Response::status(SW_STATE);
    if (pendingWrapped) return nextWrappedPiece(c.ne);
    Bytes rest;
    rest.swap(pending);
    return deliver(rest, pendingSw, c.ne);
  }

  // Class byte a command's INS takes (0x00 or 0x80); -1 unknown; -2 either (A4).
  static int insClass(uint8_t ins) {
    switch (ins) {
      case 0xA4:
        // A4 selects the applet under class 00 and a file under class 80; execute tells them apart
        // by the base class.
        return -2;
      case 0xB0:
      case 0xD6:
      case 0xE4:
      case 0x44:
      case 0x04:
      case 0xE0:
      case 0x20:
      case 0x47:
      case 0x2A:
      case 0xC0:
        return 0x00;
      case 0x46:
      case 0x48:
      case 0x86:
      case 0x2C:
      case 0x24:
        return 0x80;
      default:
        return -1;
    }
  }

  Response process(const Command& c) {
    if (c.ins == 0xC0) {
      // GET RESPONSE ends a chain but keeps the waiting answer; other instructions drop that
      // answer.
      chain = Chain();
      return getResponse(c);
    }
    dropPending();
    // Bits 0x0C carry the messaging level and 0x10 the chaining flag. Class 9C splits into base
    // 80, wrapped and chained. Of the messaging levels only 00 and 0C are accepted.
    uint8_t sec = c.cla & 0x0C;
    uint8_t base = c.cla & uint8_t(~0x1C);
    if (sec == 0x04 || sec == 0x08 || (base != 0x00 && base != 0x80)) {
      chain = Chain();
      return Response::status(SW_BAD_CLA);
    }
    int want = insClass(c.ins);
    if (want == -1) {
      chain = Chain();
      return Response::status(SW_BAD_INS);
    }
    if (want >= 0 && want != base) {
      chain = Chain();
      return Response::status(SW_BAD_CLA);
    }
    if (c.extended) {
      chain = Chain();
      return Response::status(SW_WRONG_LENGTH);
    }
    bool wrapped = sec == 0x0C;
    bool chained = (c.cla & 0x10) != 0;
    Bytes data = toBytes(c.data);
    uint32_t ne = c.ne;
    if (wrapped) {
      if (!smOpen) {
        chain = Chain();
        return Response::status(SW_SM);
      }
      Bytes plain;
      if (!unwrap(c, plain, ne)) {
        // One defect in a wrapped command ends the channel, so the keys and counter cannot be used
        // again, and the refusal goes out unwrapped.
        closeChannel();
        chain = Chain();
        return Response::status(SW_SM);
      }
      data = std::move(plain);
    }
    // A command with another header or messaging level abandons the chain and is then handled as a
    // command of its own.
    if (chain.active && (chain.base != base || chain.ins != c.ins || chain.p1 != c.p1 || chain.p2 != c.p2 ||
                         chain.wrapped != wrapped))
      chain = Chain();
    if (chained) {
      if (!chain.active) {
        chain.active = true;
        chain.base = base;
        chain.ins = c.ins;
        chain.p1 = c.p1;
        chain.p2 = c.p2;
        chain.wrapped = wrapped;
      }
      // Checked before the append, so the buffer does not grow past the limit. The refusal is
      // wrapped as usual, because the channel itself is still in order.
      if (chain.data.size() + data.size() > kMaxJoined) {
        chain = Chain();
        return answer(wrapped, {}, SW_BAD_DATA, c.ne);
      }
      append(chain.data, data);
      return answer(wrapped, {}, SW_OK, c.ne);
    }
    // The first command without the chaining flag is the last piece: its data completes what was
    // collected, and the whole runs as one command.
    if (chain.active) {
      if (chain.data.size() + data.size() > kMaxJoined) {
        chain = Chain();
        return answer(wrapped, {}, SW_BAD_DATA, c.ne);
      }
      Bytes joined = std::move(chain.data);
      append(joined, data);
      data = std::move(joined);
      chain = Chain();
    }
    // Carries the Ne that came inside the wrapping, which limits how much is read; the framing
    // below uses the outer one.
    Cmd cmd{base, c.ins, c.p1, c.p2, std::move(data), ne, wrapped};
    Result r = execute(cmd);
    return answer(wrapped, r.data, r.sw, c.ne);
  }

  Result execute(const Cmd& c) {
    switch (c.ins) {
      case 0xA4:
        if (c.base == 0x00) return selectApplet(c);
        return selectFile(c);
      case 0xB0:
        return readBinary(c);
      case 0xD6:
        return updateBinary(c);
      case 0xE4:
        return deleteObject(c);
      case 0x44:
      case 0x04:
        return lifeCycle(c, c.ins == 0x44);
      case 0xE0:
        return create(c);
      case 0x20:
        return verify(c);
      case 0x2C:
        return unlock(c);
      case 0x24:
        return change(c);
      case 0x47:
        return generateKeyPair(c);
      case 0x48:
        if (c.p1 != 0x00 || c.p2 < 0x80) return status(SW_BAD_P1P2);
        // P2 80 names no object and asks for the Diffie-Hellman value; 81 to FF name an RSA key by
        // id.
        if (c.p2 == 0x80) return getSmPublicKey();
        return getRsaPublicKey(c);
      case 0x2A:
        return sign(c);
      case 0x46:
        return generateSmKey(c);
      case 0x86:
        return channel(c);
      default:
        return status(SW_BAD_INS);
    }
  }

  Result selectApplet(const Cmd& c) {
    static const uint8_t aid[12] = {0xA0, 0x00, 0x00, 0x01, 0x64, 'M', 'o', 'r', 'v', 'e', 'k', 0x01};
    if (c.p1 != 0x04 || c.p2 != 0x00) return status(SW_BAD_P1P2);
    // The full 12-byte name is needed; a shortened one is not found and leaves the current state
    // alone.
    if (c.data.size() != sizeof aid || std::memcmp(c.data.data(), aid, sizeof aid) != 0) return status(SW_NOT_FOUND);
    resetTransient();
    return status(SW_OK);
  }

  Bytes fcp(const Node& n) const {
    Bytes inner;
    const uint8_t id[2] = {uint8_t(n.id >> 8), uint8_t(n.id)};
    berTlv(inner, 0x83, id, 2);
    // Stays -1 for directories and logical objects, which then get no 80 object.
    int size = -1;
    if (n.kind == Kind::EF) size = int(n.data.size());
    if (n.kind == Kind::PIN) size = 0x10;
    if (n.kind == Kind::KEY) size = n.keyBits / 8;
    if (size >= 0) {
      const uint8_t s[2] = {uint8_t(size >> 8), uint8_t(size)};
      berTlv(inner, 0x80, s, 2);
    }
    if (n.kind == Kind::PIN) {
      // The first four creation bytes are repeated, followed by the live counters: 2 of 3 tries
      // left shows as 23.
      Bytes v(n.c85.begin(), n.c85.begin() + 4);
      v.push_back(uint8_t(n.triesLeft << 4 | n.triesAllowed));
      v.push_back(uint8_t(n.unlocksLeft << 4 | n.unlocksAllowed));
      berTlv(inner, 0x85, v);
    } else if (n.kind == Kind::KEY || n.kind == Kind::LOGICAL) {
      berTlv(inner, 0x85, n.c85.data(), 4);
    }
    berTlv(inner, 0x86, n.ac);
    // A constant is enough because selectFile answers a deactivated target with 6283 before it
    // calls this.
    const uint8_t lcs = 0x04;
    berTlv(inner, 0x8A, &lcs, 1);
    Bytes out;
    berTlv(out, 0x62, inner);
    return out;
  }

  Result selectFile(const Cmd& c) {
    if (c.p2 != 0x0C && c.p2 != 0x00) return status(SW_BAD_P1P2);
    Node* target = mf.get();
    if (c.p1 == 0x00) {
      if (!c.data.empty() && !(c.data.size() == 2 && c.data[0] == 0x3F && c.data[1] == 0x00))
        return status(SW_BAD_DATA);
    } else if (c.p1 == 0x08) {
      // A path starts at the MF: 3F 00 50 00 50 01 goes to DF 5000 and then to its child 5001.
      if (c.data.size() < 2 || c.data.size() % 2 || c.data[0] != 0x3F || c.data[1] != 0x00)
        return status(SW_BAD_DATA);
      for (size_t i = 2; i < c.data.size(); i += 2) {
        uint16_t id = uint16_t(c.data[i] << 8 | c.data[i + 1]);
        Node* next = target->isDir() ? target->child(id) : nullptr;
        if (!next) return status(SW_NOT_FOUND);
        target = next;
      }
    } else {
      return status(SW_BAD_P1P2);
    }
    // Runs only once the whole path has been found, so a failed selection changes nothing. A
    // deactivated target still becomes current, which lets the activate command reach it.
    setCurrent(target);
    if (!target->active) return status(SW_DEACTIVATED);
    Result r;
    r.data = fcp(*target);
    return r;
  }

  Result readBinary(const Cmd& c) {
    // With the top bit of P1 refused the offset has 15 bits, matching the 0x7FFF limit on file
    // sizes.
    if (c.p1 & 0x80) return status(SW_BAD_P1P2);
    Node* ef = curFile;
    if (!ef || ef->kind != Kind::EF) return status(SW_NO_CURRENT);
    if (inactive(ef)) return status(SW_STATE);
    if (!access(*ef, 0, c.wrapped, nullptr)) return status(SW_ACCESS);
    size_t off = size_t(c.p1) << 8 | c.p2;
    if (off >= ef->data.size()) return status(SW_BAD_OFFSET);
    // A read stops at the end of the file without an error: offset 90 in a 100-byte file returns
    // 10 bytes for Ne 256. Starting at or past the end gives 6B00.
    size_t n = std::min<size_t>(c.ne ? c.ne : 256, ef->data.size() - off);
    Result r;
    r.data.assign(ef->data.begin() + long(off), ef->data.begin() + long(off + n));
    return r;
  }

  Result updateBinary(const Cmd& c) {
    if (c.p1 & 0x80) return status(SW_BAD_P1P2);
    Node* ef = curFile;
    if (!ef || ef->kind != Kind::EF) return status(SW_NO_CURRENT);
    if (inactive(ef)) return status(SW_STATE);
    if (!access(*ef, 1, c.wrapped, nullptr)) return status(SW_ACCESS);
    if (c.data.empty()) return status(SW_WRONG_LENGTH);
    size_t off = size_t(c.p1) << 8 | c.p2;
    // The size is fixed at creation, so a write reaching past the end is refused whole, with no
    // part written.
    if (off + c.data.size() > ef->data.size()) return status(SW_FILE_FULL);
    std::copy(c.data.begin(), c.data.end(), ef->data.begin() + long(off));
    dirty = true;
    return status(SW_OK);
  }

  void removeChild(Node* parent, const Node* child) {
    // Must come before the erase, which destroys the node and would leave its address in verified.
    forget(child);
    auto& list = parent->children;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == child; }), list.end());
  }

  Result deleteObject(const Cmd& c) {
    if (c.p2 != 0x00 || (c.p1 != 0x00 && c.p1 != 0x01)) return status(SW_BAD_P1P2);
    Node* target = curFile;
    if (!target) return status(SW_NO_CURRENT);
    const Node* endPin = nullptr;
    if (c.p1 == 0x00) {
      if (target->isDir()) return status(SW_NO_CURRENT);
      if (!access(*target, 3, c.wrapped, &endPin)) return status(SW_ACCESS);
      // The parent is fetched before the target is destroyed, and setCurrent then moves curFile
      // off the deleted node.
      Node* parent = target->parent;
      removeChild(parent, target);
      setCurrent(parent);
    } else {
      if (!target->isDir()) return status(SW_NO_CURRENT);
      if (!access(*target, 3, c.wrapped, &endPin)) return status(SW_ACCESS);
      if (target->kind == Kind::DF) {
        Node* parent = target->parent;
        removeChild(parent, target);
        setCurrent(parent);
      } else {
        // The MF keeps PIN 0001 with its counters and verification.
        auto& list = mf->children;
        for (auto& child : list)
          if (!(child->id == 0x0001 && child->kind == Kind::PIN)) forget(child.get());
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const auto& p) { return !(p->id == 0x0001 && p->kind == Kind::PIN); }),
                   list.end());
        setCurrent(mf.get());
      }
    }
    unverify(endPin);
    dirty = true;
    return status(SW_OK);
  }

  Result lifeCycle(const Cmd& c, bool activate) {
    if (c.p1 || c.p2) return status(SW_BAD_P1P2);
    Node* target = curFile;
    if (!target) return status(SW_NO_CURRENT);
    // Deactivation needs the object and its directories to be active; activation skips this test,
    // or nothing could be activated again.
    if (!activate && inactive(target)) return status(SW_STATE);
    // Directories have separate positions for the two directions; other objects use position 2 for
    // both.
    int pos = target->isDir() ? (activate ? 4 : 5) : 2;
    const Node* endPin = nullptr;
    if (!access(*target, pos, c.wrapped, &endPin)) return status(SW_ACCESS);
    if (target->active != activate) dirty = true;
    target->active = activate;
    unverify(endPin);
    return status(SW_OK);
  }

  // Parses `62 L {...}` into its inner objects, allowing only the tags listed.
  static bool parseTemplate(const Bytes& data, std::vector<Tlv>& inner, std::initializer_list<uint16_t> allowed,
                            size_t* innerOffset) {
    Tlv outer;
    if (!berRead(data.data(), data.size(), 0, outer) || outer.tag != 0x62 ||
        outer.valueOffset + outer.length != data.size())
      return false;
    // The offsets in inner count from the start of the template's value, so callers add
    // innerOffset to reach the bytes in data.
    if (!berList(data.data() + outer.valueOffset, outer.length, inner)) return false;
    for (const Tlv& t : inner)
      if (std::find(allowed.begin(), allowed.end(), t.tag) == allowed.end()) return false;
    *innerOffset = outer.valueOffset;
    return true;
  }

  Result create(const Cmd& c) {
    if (c.p2 != 0x00 || (c.p1 != 0x01 && c.p1 != 0x38 && c.p1 != 0x08)) return status(SW_BAD_P1P2);
    Node* df = curDf;
    if (!df) return status(SW_NO_CURRENT);
    if (inactive(df)) return status(SW_STATE);
    int pos = c.p1 == 0x01 ? 0 : c.p1 == 0x38 ? 2 : 1;
    const Node* endPin = nullptr;
    // Access is tested before the data is parsed, so without the rights the answer is 6982
    // whatever the template holds.
    if (!access(*df, pos, c.wrapped, &endPin)) return status(SW_ACCESS);

    std::vector<Tlv> inner;
    size_t base = 0;
    if (!parseTemplate(c.data, inner, {0x83, 0x80, 0x8A, 0x85, 0x86, 0x81, 0x8F}, &base)) return status(SW_BAD_DATA);
    const uint8_t* d = c.data.data() + base;
    auto value = [&](uint16_t tag, size_t* len) -> const uint8_t* {
      const Tlv* t = berFind(inner, tag);
      if (!t) return nullptr;
      *len = t->length;
      return d + t->valueOffset;
    };
    auto has = [&](uint16_t tag) { return berFind(inner, tag) != nullptr; };
    size_t len = 0;
    const uint8_t* v = value(0x83, &len);
    if (!v || len != 2) return status(SW_BAD_DATA);
    auto node = std::make_unique<Node>();
    node->id = uint16_t(v[0] << 8 | v[1]);
    if (node->id == 0x0000 || node->id == 0x3F00 || node->id == 0xFFFF) return status(SW_BAD_DATA);
    if ((v = value(0x8A, &len))) {
      if (len != 1 || (v[0] != 0x04 && v[0] != 0x05)) return status(SW_BAD_DATA);
      node->active = v[0] == 0x04;
    }
    // -1 marks an absent 80 object, which differs from a size of 0: an empty EF is allowed.
    int size = -1;
    if ((v = value(0x80, &len))) {
      if (len != 2) return status(SW_BAD_DATA);
      size = v[0] << 8 | v[1];
    }
    if (c.p1 == 0x01) {
      node->kind = Kind::EF;
      if (has(0x85) || has(0x81) || has(0x8F) || size < 0 || size > 0x7FFF) return status(SW_BAD_DATA);
      node->data.assign(size_t(size), 0x00);
    } else if (c.p1 == 0x38) {
      node->kind = Kind::DF;
      if (has(0x85) || has(0x81) || has(0x8F) || has(0x80)) return status(SW_BAD_DATA);
    } else {
      const uint8_t* c85 = value(0x85, &len);
      size_t c85Len = c85 ? len : 0;
      if (!c85) return status(SW_BAD_DATA);
      // An 8F object makes it a key; otherwise the length of 85 decides, 5 for a PIN and 4 for a
      // logical object. A size of 80 or 100 hex bytes means 1024 or 2048 bits.
      if (has(0x8F)) {
        node->kind = Kind::KEY;
        if (c85Len != 4 || has(0x81) || (size != 0x80 && size != 0x100)) return status(SW_BAD_DATA);
        if (value(0x8F, &len) && len != 0) return status(SW_BAD_DATA);
        node->keyBits = uint16_t(size * 8);
      } else if (c85Len == 5) {
        node->kind = Kind::PIN;
        const uint8_t* block = value(0x81, &len);
        if (!block || len != 16 || size != 0x10) return status(SW_BAD_DATA);
        // High half tries, low half unlocks: 35 allows 3 tries and 5 unlocks.
        uint8_t tries = c85[4] >> 4, unlocks = c85[4] & 0x0F;
        if (tries == 0) return status(SW_BAD_DATA);
        node->data.assign(block, block + 16);
        node->triesAllowed = node->triesLeft = tries;
        node->unlocksAllowed = node->unlocksLeft = unlocks;
      } else if (c85Len == 4) {
        node->kind = Kind::LOGICAL;
        const uint8_t* rule = value(0x81, &len);
        if (!rule || size >= 0) return status(SW_BAD_DATA);
        node->data.assign(rule, rule + len);
        // Only the syntax is checked; the PINs named in the rule need not exist yet.
        if (!walkRule(node->data, [](uint16_t) { return false; }, nullptr)) return status(SW_BAD_DATA);
      } else {
        return status(SW_BAD_DATA);
      }
      node->c85.assign(c85, c85 + c85Len);
    }
    const uint8_t* ac = value(0x86, &len);
    if (!ac || len != acLength(node->kind)) return status(SW_BAD_DATA);
    node->ac.assign(ac, ac + len);
    // Ids must be unique within one directory only. This and the capacity test come before the
    // node is linked, so a refusal leaves the tree unchanged.
    if (df->child(node->id)) return status(SW_EXISTS);
    if (mf->cost() + node->cost() > config.capacity) return status(SW_MEMORY);
    node->parent = df;
    df->children.push_back(std::move(node));
    unverify(endPin);
    dirty = true;
    return status(SW_OK);
  }

  // An object named by P2 = 80 | id, of the kinds accepted.
  Node* named(const Cmd& c, uint16_t* sw) const {
    // P2 81 to FF gives ids 0001 to 007F; 80 alone names nothing.
    if (c.p1 != 0x00 || !(c.p2 & 0x80) || (c.p2 & 0x7F) == 0) {
      *sw = SW_BAD_P1P2;
      return nullptr;
    }
    Node* n = findById(c.p2 & 0x7F);
    if (!n) *sw = SW_NO_DATA;
    return n;
  }

  // The object named by P2 when it is of `kind`, active and its access position `pos` is met; else null
  // with the status word in *sw.
  Node* namedFor(const Cmd& c, Kind kind, int pos, const Node** endPin, uint16_t* sw) const {
    Node* n = named(c, sw);
    if (!n) return nullptr;
    *sw = n->kind != kind ? SW_NO_DATA : inactive(n) ? SW_STATE : !access(*n, pos, c.wrapped, endPin) ? SW_ACCESS : SW_OK;
    return *sw == SW_OK ? n : nullptr;
  }

  Result verify(const Cmd& c) {
    uint16_t sw = SW_OK;
    const Node* endPin = nullptr;
    // Position 6 guards the attempt itself, so a refused or badly sized command costs no try.
    Node* pin = namedFor(c, Kind::PIN, 6, &endPin, &sw);
    if (!pin) return status(sw);
    if (c.data.size() != 16) return status(SW_WRONG_LENGTH);
    if (pin->triesLeft == 0) return status(SW_BLOCKED);
    if (CRYPTO_memcmp(pin->data.data(), c.data.data(), 16) == 0) {
      // A correct PIN with a full counter changes nothing that is saved, so no save is asked for.
      if (pin->triesLeft != pin->triesAllowed) dirty = true;
      pin->triesLeft = pin->triesAllowed;
      verified.insert(pin);
      // A PIN whose own access pair ends itself after use would otherwise lose the verification
      // just gained.
      if (endPin != pin) unverify(endPin);
      return status(SW_OK);
    }
    // With 3 tries, wrong PINs give 63C2, 63C1 and 63C0, and the next attempt gives 6983 even with
    // the right PIN. A wrong PIN also ends an earlier verification.
    pin->triesLeft--;
    verified.erase(pin);
    dirty = true;
    return status(uint16_t(0x63C0 | pin->triesLeft));
  }

  Result unlock(const Cmd& c) {
    uint16_t sw = SW_OK;
    const Node* endPin = nullptr;
    Node* pin = namedFor(c, Kind::PIN, 5, &endPin, &sw);
    if (!pin) return status(sw);
    // An allowance of 0 means unlimited unlocks; otherwise one is used up per call. The PIN block
    // stays the same and the PIN does not become verified.
    if (pin->unlocksAllowed) {
      if (pin->unlocksLeft == 0) return status(SW_BLOCKED);
      pin->unlocksLeft--;
    }
    pin->triesLeft = pin->triesAllowed;
    unverify(endPin);
    dirty = true;
    return status(SW_OK);
  }

  Result change(const Cmd& c) {
    uint16_t sw = SW_OK;
    Node* obj = named(c, &sw);
    if (!obj) return status(sw);
    // Two kinds are accepted here, so namedFor, which tests for one, does not fit; the same checks
    // follow in the same order.
    if (obj->kind != Kind::PIN && obj->kind != Kind::KEY) return status(SW_NO_DATA);
    if (inactive(obj)) return status(SW_STATE);
    const Node* endPin = nullptr;
    if (!access(*obj, 1, c.wrapped, &endPin)) return status(SW_ACCESS);
    if (obj->kind == Kind::PIN) {
      // Fixed layout: 62 12 81 10 and the new 16-byte block. The try counters are not touched.
      if (c.data.size() != 20 || c.data[0] != 0x62 || c.data[1] != 0x12 || c.data[2] != 0x81 || c.data[3] != 0x10)
        return status(SW_BAD_DATA);
      obj->data.assign(c.data.begin() + 4, c.data.end());
    } else {
      std::vector<Tlv> inner;
      size_t base = 0;
      if (!parseTemplate(c.data, inner, {0x90, 0x91, 0x93, 0x94}, &base) || inner.size() != 4)
        return status(SW_BAD_DATA);
      const uint8_t* d = c.data.data() + base;
      size_t k = obj->keyBits / 8, h = obj->keyBits / 16;
      const Tlv *e = berFind(inner, 0x90), *n = berFind(inner, 0x91), *pq = berFind(inner, 0x93),
                *crt = berFind(inner, 0x94);
      // 93 holds p and q, 94 holds dP, dQ and qInv, each half the modulus long. For 1024 bits the
      // lengths are 128 for the modulus, 128 for 93 and 192 for 94.
      if (e->length == 0 || e->length > 8 || n->length != k || pq->length != 2 * h || crt->length != 3 * h)
        return status(SW_BAD_DATA);
      RsaParts parts;
      parts.e.assign(d + e->valueOffset, d + e->valueOffset + e->length);
      parts.n.assign(d + n->valueOffset, d + n->valueOffset + k);
      parts.p.assign(d + pq->valueOffset, d + pq->valueOffset + h);
      parts.q.assign(d + pq->valueOffset + h, d + pq->valueOffset + 2 * h);
      parts.dp.assign(d + crt->valueOffset, d + crt->valueOffset + h);
      parts.dq.assign(d + crt->valueOffset + h, d + crt->valueOffset + 2 * h);
      parts.qinv.assign(d + crt->valueOffset + 2 * h, d + crt->valueOffset + 3 * h);
      // The parts go into a local copy first, so a key whose numbers do not belong together leaves
      // the stored one in place.
      if (!completeKey(obj->keyBits, parts)) return status(SW_BAD_DATA);
      obj->key = std::move(parts);
    }
    unverify(endPin);
    dirty = true;
    return status(SW_OK);
  }

  Result generateKeyPair(const Cmd& c) {
    uint16_t sw = SW_OK;
    const Node* endPin = nullptr;
    Node* key = namedFor(c, Kind::KEY, 4, &endPin, &sw);
    if (!key) return status(sw);
    Tlv t;
    if (!berRead(c.data.data(), c.data.size(), 0, t) || t.tag != 0x81 || t.valueOffset + t.length != c.data.size() ||
        t.length > 8)
      return status(SW_BAD_DATA);
    Bytes e(c.data.begin() + long(t.valueOffset), c.data.end());
    // An empty 81 object asks for the default exponent 65537, and it also makes back() below
    // valid.
    if (e.empty()) e = {0x01, 0x00, 0x01};
    while (e.size() > 1 && e[0] == 0) e.erase(e.begin());
    // After the leading zeros are gone, even exponents and 1 are refused.
    if (!(e.back() & 1) || (e.size() == 1 && e[0] < 3)) return status(SW_BAD_DATA);
    RsaParts parts;
    if (!generateKey(key->keyBits, e, parts)) return status(0x6F00);
    key->key = std::move(parts);
    unverify(endPin);
    dirty = true;
    return status(SW_OK);
  }

  Result getRsaPublicKey(const Cmd& c) {
    uint16_t sw = SW_OK;
    Node* key = namedFor(c, Kind::KEY, 0, nullptr, &sw);
    if (!key) return status(sw);
    if (!key->key.present()) return status(SW_NO_DATA);
    Bytes inner;
    berTlv(inner, 0x81, key->key.n);
    berTlv(inner, 0x82, key->key.e);
    Result r;
    // Modulus and exponent are in shortest form, so an exponent loaded as 00 01 00 01 is returned
    // as 01 00 01.
    berTlv(r.data, 0x7F49, inner);
    return r;
  }

  Result sign(const Cmd& c) {
    if (c.p1 != 0x9E || c.p2 != 0x8A) return status(SW_BAD_P1P2);
    // Signing uses the currently selected key, unlike the commands that name one in P2.
    Node* key = curFile;
    if (!key || key->kind != Kind::KEY) return status(SW_NO_CURRENT);
    if (inactive(key)) return status(SW_STATE);
    const Node* endPin = nullptr;
    if (!access(*key, 6, c.wrapped, &endPin)) return status(SW_ACCESS);
    if (!key->key.present()) return status(SW_NO_DATA);
    Tlv t;
    if (!berRead(c.data.data(), c.data.size(), 0, t) || t.tag != 0x80 || t.valueOffset + t.length != c.data.size())
      return status(SW_BAD_DATA);
    size_t k = key->keyBits / 8;
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 1024-bit key signs at most 128 - 11 =
    // 117.
    if (t.length > k - 11) return status(SW_BAD_DATA);
    Bytes input(c.data.begin() + long(t.valueOffset), c.data.end());
    Result r;
    if (!rsaSign(key->key, input, r.data)) return status(0x6F00);
    // Ended only after a signature was made; a failed attempt leaves the PIN verified.
    unverify(endPin);
    return r;
  }

  Result generateSmKey(const Cmd& c) {
    if (c.p1 || c.p2) return status(SW_BAD_P1P2);
    const Node* admin = mf->child(0x0001);
    // The right is tied to PIN 0001 of the MF directly, not to an access byte of some object.
    if (!admin || !verified.count(admin)) return status(SW_ACCESS);
    newDhPair();
    dirty = true;
    return status(SW_OK);
  }

  Result getSmPublicKey() {
    Result r;
    if (!tamper.publicValue.empty())
      berTlv(r.data, 0x82, tamper.publicValue.data(), tamper.publicValue.size());
    else
      berTlv(r.data, 0x82, dhPub);
    return r;
  }

  Result channel(const Cmd& c) {
    if (c.p1 == 0xFF && c.p2 == 0xFF) {
      if (c.wrapped) return status(SW_STATE);
      closeChannel();
      return status(SW_OK);
    }
    if (c.p1 || c.p2) return status(SW_BAD_P1P2);
    // Opening and closing are refused inside the channel they would replace; a new plain request
    // simply overwrites the keys and counter.
    if (c.wrapped) return status(SW_STATE);
    static const uint8_t head[4] = {0x7C, 0x82, 0x01, 0x00};
    if (c.data.size() != 260 || std::memcmp(c.data.data(), head, 4) != 0) return status(SW_BAD_DATA);
    Bytes y(c.data.begin() + 4, c.data.end());
    Bn p = groupPrime(), yn = bnFrom(y), pm2(BN_new());
    if (!p || !yn || !pm2 || !BN_sub(pm2.get(), p.get(), BN_value_one()) ||
        !BN_sub(pm2.get(), pm2.get(), BN_value_one()))
      return status(0x6F00);
    // Accepts 2 to p - 2. The values 0, 1 and p - 1 would force a shared secret that anyone could
    // predict.
    if (BN_cmp(yn.get(), BN_value_one()) <= 0 || BN_cmp(yn.get(), pm2.get()) > 0) return status(SW_BAD_DATA);
    Bytes z = modExpSecret(yn.get(), dhPriv);
    if (z.size() != 256) return status(0x6F00);
    Bytes r = rng.bytes(32);
    for (int i = 0; i < 16; ++i) {
      // Both keys mix the shared secret with the 32 random bytes: secret bytes 0 to 15 with the
      // first half for encryption, bytes 24 to 39 with the second half for the MAC.
      enc[i] = uint8_t(z[i] ^ r[i]);
      mac[i] = uint8_t(z[24 + i] ^ r[16 + i]);
    }
    // Both sides start at 0, so the first wrapped command is checked with counter 1 and its answer
    // uses 2.
    std::memset(ssc, 0, sizeof ssc);
    smOpen = true;
    Result out;
    // The keys above used the full 32 bytes, so a shortened answer keeps the other side from
    // deriving them.
    out.data.assign(r.begin(), r.begin() + long(std::min<size_t>(tamper.openSmAnswerLength, 32)));
    return out;
  }

  // ---- state ----
  void writeNode(Writer& w, const Node& n) const {
    // The order of fields must match readNode. The number of the kind is stored, so changing the
    // values in Kind would misread existing state.
    w.u8(uint8_t(n.kind));
    w.u16(n.id);
    w.u8(n.active ? 1 : 0);
    w.bytes(n.ac);
    w.bytes(n.c85);
    w.bytes(n.data);
    w.u8(n.triesAllowed);
    w.u8(n.triesLeft);
    w.u8(n.unlocksAllowed);
    w.u8(n.unlocksLeft);
    w.u16(n.keyBits);
    // Written for every node, as empty strings when there is no key, so the layout does not depend
    // on the kind.
    for (const Bytes* b : {&n.key.n, &n.key.e, &n.key.d, &n.key.p, &n.key.q, &n.key.dp, &n.key.dq, &n.key.qinv})
      w.bytes(*b);
    w.u16(uint16_t(n.children.size()));
    for (const auto& c : n.children) writeNode(w, *c);
  }

  static std::unique_ptr<Node> readNode(Reader& r, Node* parent, int depth) {
    if (depth > kMaxDepth) return nullptr;
    auto n = std::make_unique<Node>();
    uint8_t kind = r.u8();
    if (kind > uint8_t(Kind::KEY)) return nullptr;
    n->kind = Kind(kind);
    n->id = r.u16();
    n->active = r.u8() != 0;
    n->ac = r.bytes();
    n->c85 = r.bytes();
    n->data = r.bytes();
    n->triesAllowed = r.u8();
    n->triesLeft = r.u8();
    n->unlocksAllowed = r.u8();
    n->unlocksLeft = r.u8();
    n->keyBits = r.u16();
    for (Bytes* b : {&n->key.n, &n->key.e, &n->key.d, &n->key.p, &n->key.q, &n->key.dp, &n->key.dq, &n->key.qinv})
      *b = r.bytes();
    // Other code trusts these sizes: access() indexes ac, fcp() reads four bytes of c85 and
    // verify() compares 16 bytes of a PIN. Wrong sizes must therefore be refused on loading.
    if (!r.ok || n->ac.size() != acLength(n->kind)) return nullptr;
    // The MF is allowed as the root and nowhere else.
    if ((parent == nullptr) != (n->kind == Kind::MF)) return nullptr;
    if (n->kind == Kind::PIN && (n->c85.size() != 5 || n->data.size() != 16 || n->triesAllowed > 15 ||
                                 n->triesLeft > n->triesAllowed || n->unlocksAllowed > 15 ||
                                 n->unlocksLeft > n->unlocksAllowed))
      return nullptr;
    if ((n->kind == Kind::KEY || n->kind == Kind::LOGICAL) && n->c85.size() != 4) return nullptr;
    if (n->kind == Kind::KEY && n->keyBits != 1024 && n->keyBits != 2048) return nullptr;
    if (n->kind == Kind::LOGICAL && !walkRule(n->data, [](uint16_t) { return false; }, nullptr)) return nullptr;
    n->parent = parent;
    uint16_t count = r.u16();
    if (!r.ok || (count && !n->isDir())) return nullptr;
    for (uint16_t i = 0; i < count; ++i) {
      auto child = readNode(r, n.get(), depth + 1);
      // Two children with one id would make child() find only the first. Returning null also frees
      // the part of the tree built so far.
      if (!child || n->child(child->id)) return nullptr;
      n->children.push_back(std::move(child));
    }
    return n;
  }

  // One line per node, indented two spaces per level. PIN blocks, file contents and key numbers
  // are not printed, only sizes, counters and whether a key is present.
  void dump(std::string& out, const Node& n, int depth) const {
    char id[8];
    std::snprintf(id, sizeof id, "%04X", n.id);
    out.append(size_t(depth) * 2, ' ');
    out += id;
    out += ' ';
    out += kindName(n.kind);
    out += n.active ? " active" : " deactivated";
    out += " ac=" + hex(n.ac);
    if (!n.c85.empty()) out += " 85=" + hex(n.c85);
    if (n.kind == Kind::EF) out += " size=" + std::to_string(n.data.size());
    if (n.kind == Kind::PIN)
      out += " tries=" + std::to_string(n.triesLeft) + "/" + std::to_string(n.triesAllowed) +
             " unlocks=" + std::to_string(n.unlocksLeft) + "/" + std::to_string(n.unlocksAllowed);
    if (n.kind == Kind::LOGICAL) out += " rule=" + hex(n.data);
    if (n.kind == Kind::KEY)
      out += " bits=" + std::to_string(n.keyBits) + (n.key.present() ? " key=present" : " key=empty");
    out += '\n';
    for (const auto& c : n.children) dump(out, *c, depth + 1);
  }
};

CompanionApplet::CompanionApplet(const CompanionConfig& config) : impl_(std::make_unique<Impl>(config)) {}
// The channel keys are plain arrays, which no allocator wipes, so they are cleared here.
CompanionApplet::~CompanionApplet() { impl_->closeChannel(); }

const std::vector<uint8_t>& CompanionApplet::aid() const {
  static const std::vector<uint8_t> aid = {0xA0, 0x00, 0x00, 0x01, 0x64, 'M', 'o', 'r', 'v', 'e', 'k', 0x01};
  return aid;
}

Response CompanionApplet::select(const Command&) {
  impl_->resetTransient();
  return Response::status(SW_OK);
}

Response CompanionApplet::process(const Command& command) {
  Response r = impl_->process(command);
  // changed is only raised here, not lowered, so several commands can pass before the owner looks
  // at it.
  if (impl_->dirty) {
    changed = true;
    impl_->dirty = false;
  }
  return r;
}

void CompanionApplet::resetTransient() { impl_->resetTransient(); }

std::vector<uint8_t> CompanionApplet::save() const {
  Writer w;
  append(w.out, kMagic, sizeof kMagic);
  w.bytes(impl_->dhPriv);
  w.bytes(impl_->dhPub);
  impl_->writeNode(w, *impl_->mf);
  return toVector(w.out);
}

bool CompanionApplet::load(const std::vector<uint8_t>& blob) {
  if (blob.size() < sizeof kMagic || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) return false;
  Reader r{blob.data(), blob.size(), sizeof kMagic};
  Bytes priv = r.bytes(), pub = r.bytes();
  if (!r.ok || priv.size() != 64 || pub.size() != 256) return false;
  auto root = Impl::readNode(r, nullptr, 0);
  // Bytes left over after the root are refused, like a truncated blob.
  if (!root || !r.ok || r.pos != blob.size()) return false;
  // The new tree and key pair are complete before anything is replaced, so a false result leaves
  // the applet as it was.
  impl_->mf = std::move(root);
  impl_->dhPriv = std::move(priv);
  impl_->dhPub = std::move(pub);
  // Needed at once: the current file and the verified PINs still pointed into the tree just
  // replaced.
  impl_->resetTransient();
  return true;
}

std::string CompanionApplet::dumpTree() const {
  std::string out;
  impl_->dump(out, *impl_->mf, 0);
  return out;
}

bool CompanionApplet::channelOpen() const { return impl_->smOpen; }
template <size_t N>
static std::array<uint8_t, N> copyOut(const uint8_t* from) {
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), from, N);
  return out;
}
std::array<uint8_t, 16> CompanionApplet::encKey() const { return copyOut<16>(impl_->enc); }
std::array<uint8_t, 16> CompanionApplet::macKey() const { return copyOut<16>(impl_->mac); }
std::array<uint8_t, 8> CompanionApplet::ssc() const { return copyOut<8>(impl_->ssc); }
std::vector<uint8_t> CompanionApplet::dhPrivate() const { return toVector(impl_->dhPriv); }
std::vector<uint8_t> CompanionApplet::dhPublic() const { return toVector(impl_->dhPub); }

// Looks no deeper than one level: dirId is 3F00 for the MF itself or the id of one of its direct
// children.
static const Node* keyNode(const Node* mf, uint16_t dirId, uint16_t keyId) {
  const Node* dir = dirId == 0x3F00 ? mf : mf->child(dirId);
  const Node* key = dir ? dir->child(keyId) : nullptr;
  return key && key->kind == Kind::KEY ? key : nullptr;
}
std::vector<uint8_t> CompanionApplet::keyModulus(uint16_t dirId, uint16_t keyId) const {
  const Node* key = keyNode(impl_->mf.get(), dirId, keyId);
  // An empty result stands both for a missing key object and for one that holds no key yet.
  return key ? toVector(key->key.n) : std::vector<uint8_t>();
}
std::vector<uint8_t> CompanionApplet::keyExponent(uint16_t dirId, uint16_t keyId) const {
  const Node* key = keyNode(impl_->mf.get(), dirId, keyId);
  return key ? toVector(key->key.e) : std::vector<uint8_t>();
}
// A live reference: settings made through it affect the next commands and survive a selection or a
// reset of the transient state.
CompanionTamper& CompanionApplet::tamper() { return impl_->tamper; }

std::unique_ptr<Applet> makeCompanionApplet(const CompanionConfig& config) {
  return std::make_unique<CompanionApplet>(config);
}

}  // namespace ksim
