// OpenSSL counterparts of the token's operations, for checking its answers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ossl {

using Bytes = std::vector<uint8_t>;

Bytes des3Ecb(const Bytes& key, const Bytes& in);
Bytes des3Cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt);
// 3DES CBC-MAC, zero IV: padding 2 (80 00..) or 3 (zeros for a partial block).
Bytes cbcMac(const Bytes& key, Bytes data, int padding);
Bytes random(size_t n);
Bytes sha(int bits, const Bytes& data);

// RSA public operations with n and e.
bool rsaVerifyPkcs1(const Bytes& n, uint32_t e, const std::string& md, const Bytes& digest, const Bytes& sig);
// sig^e mod n, of the modulus length.
Bytes rsaPublic(const Bytes& n, uint32_t e, const Bytes& in);
Bytes rsaEncryptPkcs1(const Bytes& n, uint32_t e, const Bytes& message);

// A named prime curve ("P-256", "P-384"): p, a, b, n, Gx, Gy of L bytes each.
Bytes curveFile(const std::string& name);
bool ecdsaVerify(const std::string& name, const Bytes& xy, const Bytes& hash, const Bytes& rs);
// A fresh peer key: its X ‖ Y and the shared X with the given public point.
bool ecdhPeer(const std::string& name, const Bytes& cardXY, Bytes& peerXY, Bytes& shared);

}  // namespace ossl

namespace ossl {
struct RsaKey {
  Bytes n, p, q, dp, dq, qinv;
  uint32_t e = 65537;
};
RsaKey rsaGenerate(int bits);
}  // namespace ossl
