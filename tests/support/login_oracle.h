// Login keys computed test-side with OpenSSL, as the card's login objects hold them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <vector>

namespace loginoracle {

using Bytes = std::vector<uint8_t>;

// PKCS#12 key derivation over the PIN as a BMPString (each byte zero-extended, two zero bytes at the end).
inline Bytes pkcs12Key(const Bytes& pin, const Bytes& salt, int iterations, int id) {
  Bytes bmp;
  for (uint8_t c : pin) {
    bmp.push_back(0);
    bmp.push_back(c);
  }
  bmp.push_back(0);
  bmp.push_back(0);
  Bytes out(24);
  EXPECT_EQ(PKCS12_key_gen_uni(bmp.data(), static_cast<int>(bmp.size()), const_cast<uint8_t*>(salt.data()),
                               static_cast<int>(salt.size()), id, iterations, 24, out.data(), EVP_sha1()),
            1);
  return out;
}

inline Bytes md5(const Bytes& data) {
  Bytes out(16);
  unsigned int n = 16;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr), 1);
  return out;
}

// The administrator key: MD5(00 ‖ p) ‖ MD5(01 ‖ p) read as a bit stream, seven bits per output byte.
inline Bytes adminKey(const Bytes& passphrase) {
  Bytes a = {0x00}, b = {0x01};
  a.insert(a.end(), passphrase.begin(), passphrase.end());
  b.insert(b.end(), passphrase.begin(), passphrase.end());
  Bytes s = md5(a);
  const Bytes h1 = md5(b);
  s.insert(s.end(), h1.begin(), h1.end());
  Bytes out(24, 0);
  for (int k = 0; k < 24; ++k)
    for (int j = 0; j < 7; ++j) {
      const int bit = k * 7 + j;
      if (s[bit / 8] & (1 << (bit % 8))) out[k] |= static_cast<uint8_t>(1 << j);
    }
  return out;
}

}  // namespace loginoracle
