// Login keys computed test-side with OpenSSL, as the card's login objects hold them: PKCS#12 key
// generation over the PIN as a BMPString, and the administrator key packed from two MD5 digests.
// Header-only; failures throw std::runtime_error. tests/support/login_oracle.h wraps these for tests.
#pragma once
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace f5keys {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// PKCS#12 key generation (SHA-1, 24 bytes) over the PIN as a BMPString: each byte zero-extended to a
// big-endian 16-bit character, two zero bytes at the end.
inline Bytes pkcs12Key(const Bytes& pin, const Bytes& salt, int iterations, int id) {
  Bytes bmp;
  for (uint8_t c : pin) {
    bmp.push_back(0);
    bmp.push_back(c);
  }
  bmp.push_back(0);
  bmp.push_back(0);
  Bytes out(24);
  if (PKCS12_key_gen_uni(bmp.data(), static_cast<int>(bmp.size()), const_cast<uint8_t*>(salt.data()),
                         static_cast<int>(salt.size()), id, iterations, 24, out.data(), EVP_sha1()) != 1)
    throw std::runtime_error("PKCS12_key_gen_uni failed");
  return out;
}

inline Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = static_cast<unsigned int>(out.size());
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) throw std::runtime_error("EVP_Digest failed");
  out.resize(n);
  return out;
}

inline Bytes md5(const Bytes& data) { return digest(EVP_md5(), data); }
inline Bytes sha1(const Bytes& data) { return digest(EVP_sha1(), data); }

// The administrator key: MD5(00 ‖ p) ‖ MD5(01 ‖ p) read as a bit stream (each byte from its least
// significant bit), seven bits per output byte, bit 7 clear.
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
      if (s[static_cast<size_t>(bit / 8)] & (1 << (bit % 8))) out[static_cast<size_t>(k)] |= static_cast<uint8_t>(1 << j);
    }
  return out;
}

// PKCS#12 identifiers of a role's five keys, by object offset 0x11-0x15: the login key (user: 0 on
// secure tokens, 3 otherwise; the administrator's comes from adminKey), then 0x12 <- 1, 0x13 <- 3,
// 0x14 <- 2, 0x15 <- 4.
inline int pkcs12IdOfOffset(int offset, bool secure) {
  static const int kIds[5] = {0, 1, 3, 2, 4};
  if (offset == 0x11) return secure ? 0 : 3;
  return kIds[offset - 0x11];
}

// The five keys (offsets 0x11-0x15) of a role's key set; `iterations` is the user's count (the
// administrator's further keys use 999). On tokens that are not secure only the login key counts.
inline std::vector<Bytes> roleKeys(bool admin, bool secure, const Bytes& pin, const Bytes& salt, int iterations) {
  std::vector<Bytes> keys;
  for (int offset = 0x11; offset <= 0x15; ++offset) {
    if (offset == 0x11 && admin)
      keys.push_back(adminKey(pin));
    else
      keys.push_back(pkcs12Key(pin, salt, admin ? 999 : iterations, pkcs12IdOfOffset(offset, secure)));
  }
  return keys;
}

// History key (1024 iterations, identifier 3) and a history entry: salt ‖ SHA-1(key).
inline Bytes historyKey(const Bytes& pin, const Bytes& salt) { return pkcs12Key(pin, salt, 1024, 3); }
inline Bytes historyEntry(const Bytes& pin, const Bytes& salt) {
  Bytes entry = salt;
  const Bytes d = sha1(historyKey(pin, salt));
  entry.insert(entry.end(), d.begin(), d.end());
  return entry;
}

// Second-authentication key of a key object (999 iterations, identifier 3, the salt of its 000F).
inline Bytes secondAuthKey(const Bytes& pin, const Bytes& salt) { return pkcs12Key(pin, salt, 999, 3); }

}  // namespace f5keys
