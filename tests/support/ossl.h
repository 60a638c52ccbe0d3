// OpenSSL counterparts of the token's operations, for checking its answers, and test certificates.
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
// An RSASSA-PSS signature over a digest, MGF1 with the same hash, the given salt length.
bool rsaVerifyPss(const Bytes& n, uint32_t e, const std::string& md, const Bytes& digest, const Bytes& sig,
                  int saltLength);

// A named prime curve ("P-256", "P-384"): p, a, b, n, Gx, Gy of L bytes each.
Bytes curveFile(const std::string& name);
bool ecdsaVerify(const std::string& name, const Bytes& xy, const Bytes& hash, const Bytes& rs);
// A fresh peer key: its X ‖ Y and the shared X with the given public point.
bool ecdhPeer(const std::string& name, const Bytes& cardXY, Bytes& peerXY, Bytes& shared);

}  // namespace ossl

namespace ossl {
struct RsaKey {
  Bytes n, p, q, dp, dq, qinv, d;
  uint32_t e = 65537;
};
// A fresh key of `bits` bits (big-endian values: n and d bits/8 bytes, the others bits/16).
RsaKey rsaGenerate(int bits, uint32_t e = 65537);
// The key as a CryptoAPI PRIVATEKEYBLOB (bType 7, version 2, "RSA2", little-endian components).
Bytes rsaPrivateKeyBlob(const RsaKey& key, uint32_t algId);
// RSA PUBLICKEYBLOB (20 + n bytes) of n and e.
Bytes rsaPublicKeyBlob(const Bytes& n, uint32_t e, uint32_t algId);
}  // namespace ossl

// Test certificates, signed by one test CA (an EC P-256 key made once per process).
namespace ossl {
struct CertSpec {
  // The subject key: RSA (n, e) when `curve` is empty, else EC on `curve` ("P-256", "P-384") with the
  // point X ‖ Y.
  Bytes n;
  uint32_t e = 65537;
  std::string curve;
  Bytes point;
  // Extended key usage: no extension, an extension listing no purpose, or the listed object identifiers
  // (dotted text).
  enum class Eku { None, Empty, List } eku = Eku::None;
  std::vector<std::string> ekus;
  // Validity, seconds since 1970 (negative before). UTCTime for years 1950-2049, GeneralizedTime outside
  // them or when `generalized` is set.
  int64_t notBefore = 1700000000;
  int64_t notAfter = 1900000000;
  bool generalized = false;
  // The serial's content bytes (big-endian, as the INTEGER holds them); empty gives 01.
  Bytes serial;
  std::string subjectCn = "Kovra test";
};
// The DER certificate; empty when OpenSSL refuses the spec.
Bytes makeCert(const CertSpec& spec);
// The test CA's certificate.
Bytes caCert();
// Parts of a DER certificate as OpenSSL encodes them: i2d_X509_NAME of the subject or issuer,
// i2d_ASN1_INTEGER of the serial; empty when it does not parse.
Bytes certSubject(const Bytes& cert);
Bytes certIssuer(const Bytes& cert);
Bytes certSerial(const Bytes& cert);
// notBefore / notAfter in seconds since 1970; false when it does not parse.
bool certValidity(const Bytes& cert, int64_t& notBefore, int64_t& notAfter);
// A PKCS#7 certificate store (signed data without signers) of the DER certificates, in order.
Bytes makeStore(const std::vector<Bytes>& certs);
// The subjects' common names of a store's certificates, in order; {"!"} when the bytes are not one whole
// store. `crls`: the number of CRLs it holds.
std::vector<std::string> storeNames(const Bytes& der, int* crls = nullptr);
// A fresh EC key on the curve: its private scalar (L bytes) and X ‖ Y.
bool ecGenerate(const std::string& curve, Bytes& scalar, Bytes& xy);
}  // namespace ossl
