// Certificate usage, candidate ranking and key-to-certificate matching over DER made with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/der.h"
#include "pkcs11/capi.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
using Bytes = std::vector<uint8_t>;

// Builds throwaway certificates with OpenSSL and feeds their DER to the capi functions, so the
// expected flags, matches and indexes come from inputs the tests control. makeCert turns a key, an
// extended key usage list and a start time into DER, while rsaModulus and ecXY pull the raw public
// numbers out of the same keys to fill a CapiKey. A certificate and a CapiKey match only when both
// came from the same EVP_PKEY, which is why the RSA tests share the key held by rsaKey.
constexpr const char* kLogon = "1.3.6.1.4.1.311.20.2.2";
constexpr const char* kEnroll = "1.3.6.1.4.1.311.20.2.1";
constexpr const char* kAny = "2.5.29.37.0";
constexpr const char* kClientAuth = "1.3.6.1.5.5.7.3.2";

// Keeps a missing extension (present false) apart from an extension with an empty list (present
// true, no oids). The default is no extension, so passing {} to makeCert gives a certificate
// without one.
struct Eku {
  bool present = false;
  std::vector<std::string> oids;
};

// A self-signed certificate of `key` with the EKU given and notBefore `when` (seconds since 1970).
Bytes makeCert(EVP_PKEY* key, const Eku& eku, int64_t when) {
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // ASN1_TIME_set chooses the encoding from the year: UTCTime for 1950 to 2049, GeneralizedTime
  // outside it. The caller therefore picks the encoding through `when` alone.
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(when));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(when + 86400 * 365));
  // The name belongs to the certificate and is edited in place, so it is not freed here.
  // X509_set_issuer_name copies it, which makes issuer and subject equal.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("card user"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (eku.present) {
    EXTENDED_KEY_USAGE* list = sk_ASN1_OBJECT_new_null();
    // The 1 makes OBJ_txt2obj accept dotted numbers only. The list takes over each pushed object.
    for (const std::string& oid : eku.oids) sk_ASN1_OBJECT_push(list, OBJ_txt2obj(oid.c_str(), 1));
    X509_add1_ext_i2d(x, NID_ext_key_usage, list, 0, 0);
    // X509_add1_ext_i2d encodes the list into the certificate without taking it over, so the list
    // and its objects are still freed here.
    sk_ASN1_OBJECT_pop_free(list, ASN1_OBJECT_free);
  }
  // Signing comes after all fields are set, because the signature covers their encoding.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  // With der null, i2d_X509 allocates the buffer and returns its length. A failure gives a
  // negative n, which is turned into an empty result.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Generated on the first call and shared afterwards, so a certificate and a modulus taken in
// separate calls belong to the same key. Callers must not free it.
EVP_PKEY* rsaKey() {
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

// Makes a new key on each call, and the caller frees it. The assign call hands `ec` to the
// EVP_PKEY, so freeing the EVP_PKEY frees both.
EVP_PKEY* ecKey(int nid) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(nid);
  EC_KEY_generate_key(ec);
  EVP_PKEY* key = EVP_PKEY_new();
  EVP_PKEY_assign_EC_KEY(key, ec);
  return key;
}

// Gives the modulus big-endian with no leading zero byte, since BN_num_bytes counts only the bytes
// the number needs: 128 for a 1024-bit key.
Bytes rsaModulus(EVP_PKEY* key) {
  const BIGNUM* n = nullptr;
  RSA_get0_key(EVP_PKEY_get0_RSA(key), &n, nullptr, nullptr);
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

Bytes ecXY(EVP_PKEY* key) {
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
  unsigned char* buf = nullptr;
  const size_t n = EC_POINT_point2buf(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), POINT_CONVERSION_UNCOMPRESSED,
                                      &buf, nullptr);
  // The uncompressed form starts with one format byte, skipped here to leave X followed by Y. On
  // P-256, 65 bytes become 64.
  Bytes out(buf + 1, buf + n);
  OPENSSL_free(buf);
  return out;
}

CapiUsage usageOf(const Bytes& cert) {
  CapiUsage u{};
  capiCertUsage(cert.data(), static_cast<int32_t>(cert.size()), &u);
  return u;
}

// The any-purpose flag is expected for a missing extension, an empty list or the any-purpose OID
// alone, but not once logon stands beside that OID. Client authentication alone sets no flag.
TEST(CapiCertUsage, FlagsByExtendedKeyUsage) {
  const int64_t when = 1700000000;
  struct Row {
    const char* name;
    Eku eku;
    int logon, enroll, any;
  } rows[] = {
      {"no extension", {false, {}}, 0, 0, 1},
      {"extension listing nothing", {true, {}}, 0, 0, 1},
      {"logon", {true, {kLogon}}, 1, 0, 0},
      {"logon and any purpose", {true, {kAny, kLogon}}, 1, 0, 0},
      {"any purpose", {true, {kAny}}, 0, 0, 1},
      {"enrolment agent with logon", {true, {kEnroll, kLogon}}, 1, 1, 0},
      {"enrolment agent alone", {true, {kEnroll}}, 0, 1, 0},
      {"client authentication only", {true, {kClientAuth}}, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CapiUsage u = usageOf(makeCert(rsaKey(), r.eku, when));
    EXPECT_EQ(u.logon, r.logon);
    EXPECT_EQ(u.enrollAgent, r.enroll);
    EXPECT_EQ(u.anyPurpose, r.any);
    EXPECT_EQ(u.notBefore, when);
  }
}

TEST(CapiCertUsage, UnreadableCertificateIsAllZero) {
  Bytes cert = makeCert(rsaKey(), {true, {kLogon}}, 1700000000);
  // Half the bytes remain while the outer DER length still announces the whole certificate.
  cert.resize(cert.size() / 2);
  const CapiUsage u = usageOf(cert);
  EXPECT_EQ(u.logon, 0);
  EXPECT_EQ(u.anyPurpose, 0);
  EXPECT_EQ(u.notBefore, 0);
  capiCertUsage(nullptr, 0, nullptr);  // no crash without a record
}

TEST(CapiCertUsage, DatesBefore1970AndGeneralizedTime) {
  // Before 1970 and after 2049 (GeneralizedTime) both read as signed seconds.
  EXPECT_EQ(usageOf(makeCert(rsaKey(), {}, -86400)).notBefore, -86400);
  // 2600000000 falls in 2052 and is above the signed 32-bit maximum of 2147483647, so this also
  // needs a 64-bit notBefore.
  EXPECT_EQ(usageOf(makeCert(rsaKey(), {}, 2600000000LL)).notBefore, 2600000000LL);
}

TEST(CapiIsBetterCandidate, FirstDifferenceDecides) {
  struct Row {
    // The braces fill logon, enrollAgent, anyPurpose and notBefore in that order, which is also
    // the order of precedence. In the first row logon 1 wins although the other side leads in the
    // remaining three.
    CapiUsage candidate, best;
    bool better;
  } rows[] = {
      {{1, 0, 0, 10}, {0, 1, 1, 99}, true},   // logon beats everything else
      {{0, 1, 1, 99}, {1, 0, 0, 10}, false},
      {{0, 1, 0, 10}, {0, 0, 1, 99}, true},   // then the enrolment agent
      {{0, 0, 1, 10}, {0, 0, 0, 99}, true},   // then any purpose
      {{0, 0, 0, 99}, {0, 0, 1, 10}, false},
      {{0, 0, 1, 11}, {0, 0, 1, 10}, true},   // then the later notBefore
      {{0, 0, 1, 9}, {0, 0, 1, 10}, false},
      {{0, 0, 1, 10}, {0, 0, 1, 10}, true},   // equal: the later container wins
      {{0, 0, 0, 0}, {0, 0, 0, 0}, true},     // the first container against the empty start
  };
  for (const Row& r : rows) EXPECT_EQ(capiIsBetterCandidate(&r.candidate, &r.best), r.better);
}

TEST(CapiKeyMatch, RsaModulusAsNumber) {
  const Bytes cert = makeCert(rsaKey(), {}, 1700000000);
  Bytes n = rsaModulus(rsaKey());
  Bytes padded = n;
  // Two leading zero bytes make the modulus 130 bytes long without changing its value, so a plain
  // comparison of lengths and bytes would fail here.
  padded.insert(padded.begin(), {0, 0});
  CapiKey key{0, padded.data(), static_cast<int32_t>(padded.size()), nullptr, nullptr, 0};
  EXPECT_TRUE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &key));
  // An RSA modulus is odd, so flipping the lowest bit gives n - 1: the length stays the same and
  // only the last byte differs.
  n.back() ^= 1;
  key = {0, n.data(), static_cast<int32_t>(n.size()), nullptr, nullptr, 0};
  EXPECT_FALSE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &key));
}

TEST(CapiKeyMatch, EcEqualXOnTheSameCurve) {
  for (int nid : {NID_X9_62_prime256v1, NID_secp384r1}) {
    EVP_PKEY* pkey = ecKey(nid);
    const Bytes cert = makeCert(pkey, {}, 1700000000);
    const Bytes xy = ecXY(pkey);
    // X and Y have equal length, so L is 64 / 2 = 32 on P-256 and 96 / 2 = 48 on P-384.
    const int32_t L = static_cast<int32_t>(xy.size() / 2);
    const char* curve = nid == NID_secp384r1 ? kCurveP384 : kCurveP256;
    // The params and point as the key answers them.
    uint8_t oid[80];
    const size_t oidLength = derOidFromText(curve, oid);
    uint8_t point[200];
    const size_t pointLength = derEcPoint(8 * L, xy.data(), point);
    CapiKey key{};
    ASSERT_TRUE(capiEcKeyFromDer(oid, static_cast<int32_t>(oidLength), point, static_cast<int32_t>(pointLength), &key));
    EXPECT_EQ(key.size, L);
    EXPECT_TRUE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &key));
    // Only X counts.
    Bytes otherY = xy;
    // The last byte lies in Y, as X fills the first L bytes. The match must survive this change,
    // while the flip in byte 0 below alters X and must break it.
    otherY.back() ^= 1;
    key.xy = otherY.data();
    EXPECT_TRUE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &key));
    Bytes otherX = xy;
    otherX[0] ^= 1;
    key.xy = otherX.data();
    EXPECT_FALSE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &key));
    // Another curve never matches.
    key.xy = xy.data();
    key.curve = nid == NID_secp384r1 ? kCurveP256 : kCurveP384;
    EXPECT_FALSE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &key));
    // An RSA key does not match an EC certificate.
    const Bytes n = rsaModulus(rsaKey());
    const CapiKey rsa{0, n.data(), static_cast<int32_t>(n.size()), nullptr, nullptr, 0};
    EXPECT_FALSE(capiCertMatchesKey(cert.data(), static_cast<int32_t>(cert.size()), &rsa));
    EVP_PKEY_free(pkey);
  }
}

TEST(CapiKeyMatch, EcKeyFromDerRefusesOtherShapes) {
  uint8_t oid[80];
  const size_t oidLength = derOidFromText(kCurveP256, oid);
  // Filler rather than a computed point: the accepting call at the end shows that the shape is
  // checked, not whether the point lies on the curve.
  Bytes xy(64, 0x11);
  uint8_t point[200];
  const size_t pointLength = derEcPoint(256, xy.data(), point);
  CapiKey key{};
  // A P-384 point under P-256 parameters, a compressed point, unknown parameters.
  uint8_t p384[200];
  Bytes xy384(96, 0x22);
  const size_t p384Length = derEcPoint(384, xy384.data(), p384);
  EXPECT_FALSE(capiEcKeyFromDer(oid, static_cast<int32_t>(oidLength), p384, static_cast<int32_t>(p384Length), &key));
  Bytes compressed(point, point + pointLength);
  // Index 2 follows the tag and the one-byte length, so this changes the point's format byte and
  // leaves the total length alone.
  compressed[2] = 0x02;
  EXPECT_FALSE(capiEcKeyFromDer(oid, static_cast<int32_t>(oidLength), compressed.data(),
                                static_cast<int32_t>(compressed.size()), &key));
  const uint8_t unknown[] = {0x06, 0x03, 0x2A, 0x03, 0x04};
  EXPECT_FALSE(capiEcKeyFromDer(unknown, sizeof unknown, point, static_cast<int32_t>(pointLength), &key));
  // The unchanged inputs are accepted, so each refusal above comes from the one argument that was
  // swapped.
  EXPECT_TRUE(capiEcKeyFromDer(oid, static_cast<int32_t>(oidLength), point, static_cast<int32_t>(pointLength), &key));
}

TEST(CapiBestCertForKey, LatestNotBeforeTiesToTheFirstFound) {
  const Bytes n = rsaModulus(rsaKey());
  const CapiKey key{0, n.data(), static_cast<int32_t>(n.size()), nullptr, nullptr, 0};
  EVP_PKEY* other = EVP_RSA_gen(1024);
  const Bytes older = makeCert(rsaKey(), {true, {kLogon}}, 1600000000);
  const Bytes newer = makeCert(rsaKey(), {}, 1700000000);
  const Bytes newerTwin = makeCert(rsaKey(), {true, {kAny}}, 1700000000);
  const Bytes foreign = makeCert(other, {}, 1800000000);
  Bytes broken = newer;
  broken.resize(40);
  // Holds a pointer into the vector, so the certificates must outlive the array of views.
  auto view = [](const Bytes& b) { return CapiCertValue{b.data(), static_cast<int32_t>(b.size())}; };
  const CapiCertValue values[] = {view(older), view(foreign), view(newer), view(broken), view(newerTwin)};
  // Index 1 has the latest date but another key, and index 3 is cut short. Indexes 2 and 4 tie on
  // 1700000000, and the first is kept, unlike in capiIsBetterCandidate, where an equal candidate
  // wins. Index 0 loses despite its logon usage, so usage does not count here.
  EXPECT_EQ(capiBestCertForKey(values, 5, &key), 2);
  const CapiCertValue onlyOld[] = {view(foreign), view(older)};
  EXPECT_EQ(capiBestCertForKey(onlyOld, 2, &key), 1);
  const CapiCertValue none[] = {view(foreign), view(broken)};
  EXPECT_EQ(capiBestCertForKey(none, 2, &key), -1);
  EXPECT_EQ(capiBestCertForKey(nullptr, 0, &key), -1);
  EVP_PKEY_free(other);
}

}  // namespace
