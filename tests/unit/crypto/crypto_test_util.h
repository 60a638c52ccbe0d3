// Helpers of the crypto tests: hex, seeded random data, fixture files and OpenSSL as the oracle
// (called directly, never through the CNG stand-in).
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped, so vectors may hold spaces. The pending high
// digit survives a skip: "3 0" gives the single byte 0x30. An odd digit left at the end is
// dropped.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Deterministic data; the seed goes into the failure message.
struct Seeded {
  uint32_t seed;
  std::mt19937 rng;
  explicit Seeded(uint32_t s) : seed(s), rng(s) {}
  // Draws from the same generator as below(), so a test's data depends on the order of its calls
  // as well as on the seed.
  Bytes bytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
  // A range of 0 gives 0 without a division by zero and without advancing the generator.
  uint32_t below(uint32_t n) { return n ? rng() % n : 0; }
  std::string trace() const { return "seed " + std::to_string(seed); }
};

// A file that cannot be opened gives an empty vector and no error, so callers have to check for
// that themselves.
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline std::string fixture(const std::string& rel) { return std::string(KOVRA_FIXTURE_DIR) + "/" + rel; }

// A context on the caller's stack, released at the end of the scope.
struct Ctx {
  KvCryptoCtx c{};
  ~Ctx() { kvCryptoFree(&c); }
  // Lets a test write &ctx where a KvCryptoCtx* is wanted; the address of the wrapper itself would
  // need std::addressof.
  KvCryptoCtx* operator&() { return &c; }
  KvCryptoCtx* get() { return &c; }
};

// One-shot OpenSSL cipher (padding off) in the default library context.
inline Bytes evpCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  // Each step runs only if the ones before it succeeded, while both frees below run either way and
  // accept null. An empty iv is passed as null, for modes that take none.
  bool ok = c && ctx && EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                                           nullptr) == 1;
  // Without padding, a block mode needs input in whole blocks; otherwise the final step fails and
  // the expectation below reports it.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  EXPECT_TRUE(ok) << name;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

inline Bytes evpDigest(const char* name, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr)) << name;
  EVP_MD_free(md);
  // The buffer had room for the longest digest; n cuts it to the real length, such as 32 for
  // SHA-256.
  out.resize(n);
  return out;
}

inline Bytes hmacOracle(const char* md, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

}  // namespace cryptotest
