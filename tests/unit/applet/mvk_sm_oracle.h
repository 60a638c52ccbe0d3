// Independent computation of the companion applet's secure messaging and Diffie-Hellman step with
// OpenSSL, for tests: expected command bytes, response checks and channel keys.
#pragma once
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mvktest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes des3(const uint8_t key24[24], bool cbc, bool encrypt, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[8] = {};
  Bytes out(in.size() + 8);
  int len = 0, fin = 0;
  EVP_CipherInit_ex2(ctx, cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), key24, cbc ? iv : nullptr, encrypt, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(len + fin));
  return out;
}

// Two-key triple-DES CBC, zero IV, no padding.
inline Bytes cbc2(const uint8_t key16[16], bool encrypt, const Bytes& in) {
  uint8_t k[24];
  std::memcpy(k, key16, 16);
  std::memcpy(k + 16, key16, 8);
  return des3(k, true, encrypt, in);
}

inline void pad2(Bytes& b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0);
}
inline bool unpad2(Bytes& b) {
  if (b.size() < 8 || b.size() % 8) return false;
  size_t i = b.size(), start = b.size() - 8;
  while (i > start && b[i - 1] == 0) --i;
  if (i == start || b[i - 1] != 0x80) return false;
  b.resize(i - 1);
  return true;
}

// ISO/IEC 9797-1 algorithm 3 over `data` padded by method 2.
inline Bytes retailMac(const uint8_t key16[16], Bytes data) {
  pad2(data);
  uint8_t k1[24], k2[24];
  for (int i = 0; i < 3; ++i) {
    std::memcpy(k1 + 8 * i, key16, 8);
    std::memcpy(k2 + 8 * i, key16 + 8, 8);
  }
  Bytes chain = des3(k1, true, true, data);
  Bytes h(chain.end() - 8, chain.end());
  h = des3(k2, false, false, h);
  return des3(k1, false, true, h);
}

inline void incSsc(uint8_t ssc[8]) {
  for (int i = 7; i >= 0; --i)
    if (++ssc[i]) break;
}

// Tag, length and value; the length in its minimal BER form, or with `hostForm` in the host's form
// (one byte below 128, else 82 HH LL).
inline Bytes tlv(uint8_t tag, const Bytes& v, bool hostForm = false) {
  Bytes out{tag};
  if (v.size() < 128) {
    out.push_back(uint8_t(v.size()));
  } else if (v.size() < 256 && !hostForm) {
    out.push_back(0x81);
    out.push_back(uint8_t(v.size()));
  } else {
    out.push_back(0x82);
    out.push_back(uint8_t(v.size() >> 8));
    out.push_back(uint8_t(v.size()));
  }
  return cat(out, v);
}

struct SmKeys {
  uint8_t enc[16] = {};
  uint8_t mac[16] = {};
  uint8_t ssc[8] = {};
};

// The wrapped APDU (CLA | 0C) for the given plain command; le < 0: none. Advances the counter.
inline Bytes wrapCommand(SmKeys& k, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le) {
  cla |= 0x0C;
  Bytes p = data;
  pad2(p);
  Bytes body = tlv(0x87, cat(Bytes{0x01}, cbc2(k.enc, true, p)), true);
  if (le >= 0) body = cat(body, Bytes{0x97, 0x01, uint8_t(le)});
  incSsc(k.ssc);
  Bytes macIn(k.ssc, k.ssc + 8);
  macIn = cat(macIn, Bytes{cla, ins, p1, p2, 0x80, 0, 0, 0});
  macIn = cat(macIn, body);
  body = cat(body, cat(Bytes{0x8E, 0x08}, retailMac(k.mac, macIn)));
  Bytes apdu{cla, ins, p1, p2, uint8_t(body.size())};
  apdu = cat(apdu, body);
  if (le >= 0) apdu.push_back(uint8_t(le));
  return apdu;
}

// Checks a wrapped answer `[87 L 01 C] 99 02 SW 8E 08 M` against the outer status word. Advances the
// counter. False for any defect.
inline bool unwrapResponse(SmKeys& k, const Bytes& r, uint16_t sw, Bytes& plain) {
  plain.clear();
  incSsc(k.ssc);
  size_t pos = 0;
  Bytes cryptogram;
  if (pos < r.size() && r[pos] == 0x87) {
    if (pos + 2 > r.size()) return false;
    size_t len = r[pos + 1], hdr = 2;
    if (len == 0x81) {
      len = r[pos + 2];
      hdr = 3;
    } else if (len == 0x82) {
      len = size_t(r[pos + 2]) << 8 | r[pos + 3];
      hdr = 4;
    }
    if (pos + hdr + len > r.size() || len < 9 || r[pos + hdr] != 0x01) return false;
    cryptogram.assign(r.begin() + long(pos + hdr + 1), r.begin() + long(pos + hdr + len));
    pos += hdr + len;
  }
  if (pos + 4 > r.size() || r[pos] != 0x99 || r[pos + 1] != 2) return false;
  if (uint16_t(r[pos + 2] << 8 | r[pos + 3]) != sw) return false;
  pos += 4;
  if (pos + 10 != r.size() || r[pos] != 0x8E || r[pos + 1] != 8) return false;
  Bytes macIn(k.ssc, k.ssc + 8);
  macIn.insert(macIn.end(), r.begin(), r.begin() + long(pos));
  Bytes m = retailMac(k.mac, macIn);
  if (CRYPTO_memcmp(m.data(), r.data() + pos + 2, 8) != 0) return false;
  if (!cryptogram.empty()) {
    plain = cbc2(k.enc, false, cryptogram);
    if (!unpad2(plain)) return false;
  }
  return true;
}

// The card's answer to a wrapped command: [87 L 01 C] 99 02 SW 8E 08 MAC, then the status word.
// Advances the counter.
inline Bytes wrapResponse(SmKeys& k, const Bytes& data, uint16_t sw) {
  Bytes body;
  if (!data.empty()) {
    Bytes p = data;
    pad2(p);
    body = tlv(0x87, cat(Bytes{0x01}, cbc2(k.enc, true, p)));
  }
  body = cat(body, Bytes{0x99, 0x02, uint8_t(sw >> 8), uint8_t(sw)});
  incSsc(k.ssc);
  Bytes macIn(k.ssc, k.ssc + 8);
  body = cat(body, cat(Bytes{0x8E, 0x08}, retailMac(k.mac, cat(macIn, body))));
  return cat(body, Bytes{uint8_t(sw >> 8), uint8_t(sw)});
}

inline Bytes groupPrime() {
  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  Bytes out(256);
  BN_bn2binpad(p, out.data(), 256);
  BN_free(p);
  return out;
}

// Public values outside [2, p-2]: 0, 1, p-1, p and 2^2048-1 (256 bytes each).
inline std::vector<Bytes> outOfRangeValues() {
  Bytes p = groupPrime(), pm1 = p, zero(256, 0), one(256, 0), all(256, 0xFF);
  pm1[255] = uint8_t(pm1[255] - 1);
  one[255] = 1;
  return {zero, one, pm1, p, all};
}

// base ^ e mod the group prime, 256 bytes.
inline Bytes dhModExp(const Bytes& base, const Bytes& e) {
  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  BIGNUM* b = BN_bin2bn(base.data(), int(base.size()), nullptr);
  BIGNUM* x = BN_bin2bn(e.data(), int(e.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r, b, x, p, ctx);
  Bytes out(256);
  BN_bn2binpad(r, out.data(), 256);
  BN_CTX_free(ctx);
  BN_free(p);
  BN_free(b);
  BN_clear_free(x);
  BN_free(r);
  return out;
}

// Channel keys from the shared value Z and the card's 32 bytes R.
inline void deriveKeys(const Bytes& z, const Bytes& r, SmKeys& k) {
  for (int i = 0; i < 16; ++i) {
    k.enc[i] = uint8_t(z[size_t(i)] ^ r[size_t(i)]);
    k.mac[i] = uint8_t(z[size_t(24 + i)] ^ r[size_t(16 + i)]);
  }
  std::memset(k.ssc, 0, 8);
}

}  // namespace mvktest
