// Card-side cryptography of the simulated main applet, over OpenSSL (EVP for the ciphers, BIGNUM and
// EC_POINT arithmetic for RSA completion and the EC operations). Independent of the host library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovrasim {

using Bytes = std::vector<uint8_t>;

// Overwrites a buffer in a way the compiler keeps.
void simWipe(void* data, size_t length);
void simWipe(Bytes& data);

// Cryptographically strong random bytes (aborts on an RNG failure: the simulator cannot go on without).
void simRandom(uint8_t* out, size_t length);
Bytes simRandom(size_t length);

// Three-key 3DES (24-byte key) in ECB or CBC mode without padding; the input is a whole number of blocks.
// false when the lengths are wrong.
bool des3Ecb(const uint8_t key[24], const uint8_t* in, size_t length, uint8_t* out, bool encrypt);
bool des3Cbc(const uint8_t key[24], const uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out,
             bool encrypt);

// ISO/IEC 9797-1 padding method 2 (0x80 then zeros, always added) and its removal (false when bad).
Bytes padIso2(const uint8_t* data, size_t length);
bool unpadIso2(Bytes& data);

// CBC-MAC with three-key 3DES on every block, zero IV, over data padded with method 2 (padding 2) or with
// zeros only when the last block is partial (padding 3).
enum class MacPadding { Iso2, ZerosIfPartial };
void des3CbcMac(const uint8_t key[24], const uint8_t* data, size_t length, MacPadding padding, uint8_t mac[8]);

// RSA private key by its CRT components (big-endian, unsigned). The card keeps n, e and the five CRT
// parts as they were set; `d` is never derived and stays empty (it is kept only so that state files of
// any age load).
struct RsaComponents {
  Bytes n, e, d, p, q, dp, dq, qinv;
};
// Generates a key of `bits` with public exponent `e` (big-endian): n, e and the five CRT parts. false on
// failure.
bool rsaGenerate(int bits, const Bytes& e, RsaComponents& out);
// Raw private operation from the CRT parts as stored (Garner): m1 = in^dP mod p, m2 = in^dQ mod q,
// h = qInv·(m1 − m2) mod p, out = m2 + h·q, left-padded to the modulus length. A misplaced or wrong part
// gives a wrong answer, as on a card. false when in >= n or a part is missing or zero.
bool rsaPrivateRaw(const RsaComponents& key, const uint8_t* in, size_t length, Bytes& out);
// p·q = n.
bool rsaPrimesMatch(const RsaComponents& key);
// in < n as unsigned big-endian numbers of the modulus length.
bool rsaBelowModulus(const RsaComponents& key, const uint8_t* in, size_t length);

// Digest of data: alg 0 SHA-1, 1 SHA-256.
Bytes simDigest(int alg, const uint8_t* data, size_t length);
// DigestInfo (DER prefix + digest) of a digest of alg 0 SHA-1 or 1 SHA-256.
Bytes digestInfo(int alg, const Bytes& digest);

// Prime-field curve from six big-endian numbers of L bytes: p, a, b, n, Gx, Gy.
class SimCurve {
 public:
  SimCurve() = default;
  ~SimCurve();
  SimCurve(const SimCurve&) = delete;
  SimCurve& operator=(const SimCurve&) = delete;
  // false when the parameters do not make a curve.
  bool load(const uint8_t* params, size_t length);
  size_t coordinateLength() const { return length_; }
  // 1 <= d < n.
  bool validPrivate(const Bytes& d) const;
  // Q = d·G as X ‖ Y (2L bytes).
  bool publicFromPrivate(const Bytes& d, Bytes& q) const;
  // X ‖ Y of 2L bytes with X, Y < p, on the curve, not the point at infinity.
  bool validPoint(const uint8_t* xy, size_t length) const;
  // X coordinate of d·Q (L bytes).
  bool sharedSecret(const Bytes& d, const uint8_t* xy, size_t length, Bytes& x) const;
  // ECDSA over the L-byte hash: r ‖ s (2L bytes).
  bool sign(const Bytes& d, const uint8_t* hash, size_t length, Bytes& rs) const;

 private:
  void* group_ = nullptr;  // EC_GROUP
  size_t length_ = 0;
};

}  // namespace kovrasim
