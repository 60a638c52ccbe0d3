// The trusted-list scan, and the test certificate factory as the certificate attributes read its
// certificates (dates before 1970 and in GeneralizedTime, serials, EKU lists, names as OpenSSL encodes them).
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/der.h"
#include "format5/object_values.h"
#include "ossl.h"
#include "pkcs11/attr.h"

namespace {
using Bytes = ossl::Bytes;

// Checks format5TrustedScan against lists of 20-byte entries, then checks the x509 readers against
// certificates from the ossl factory. The scan tests build their lists with entry and join and
// expect byte offsets back, with -1 for nothing found. The certificate tests fill a CertSpec,
// encode it with ossl::makeCert and compare what the x509 functions read with the spec or with the
// ossl helpers' own reading of the same DER.
Bytes entry(uint8_t fill) { return Bytes(20, fill); }
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TrustedScan, Table) {
  const Bytes d = entry(0xAB), zero = entry(0), other = entry(0x11);
  struct Row {
    const char* name;
    Bytes list;
    Bytes digest;
    int32_t rc, found, freeEntry;
  } rows[] = {
      {"empty list", {}, d, 0, -1, -1},
      {"only the digest", d, d, 0, 0, -1},
      {"free entry before it", join({zero, other, d}), d, 0, 40, 0},
      {"absent, a free entry", join({other, zero, zero}), d, 0, -1, 20},
      {"absent, full", join({other, other}), d, 0, -1, -1},
      {"twice: the first", join({d, d}), d, 0, 0, -1},
      {"a zero digest is never found", join({zero}), zero, 0, -1, 0},
      {"41 bytes", join({d, d, Bytes{0}}), d, F5_TRUSTED_BAD_LENGTH, -1, -1},
      {"19 bytes", Bytes(19, 0xAB), d, F5_TRUSTED_BAD_LENGTH, -1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // -7 is a value no row expects, so an output the scan left unwritten would show up, even on
    // the bad-length rows.
    int32_t found = -7, freeEntry = -7;
    // An empty list goes in as null with length 0, which is valid. Null with length 20 is refused
    // below.
    EXPECT_EQ(format5TrustedScan(row.list.empty() ? nullptr : row.list.data(), static_cast<int32_t>(row.list.size()),
                                 row.digest.data(), &found, &freeEntry),
              row.rc);
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(freeEntry, row.freeEntry);
  }
  int32_t found = 0, freeEntry = 0;
  // -20 divides evenly by 20, so a remainder check alone would let it through.
  EXPECT_EQ(format5TrustedScan(d.data(), -20, d.data(), &found, &freeEntry), F5_TRUSTED_BAD_LENGTH);
  EXPECT_EQ(format5TrustedScan(nullptr, 20, d.data(), &found, &freeEntry), F5_TRUSTED_BAD_LENGTH);
}

// Gives the eight characters YYYYMMDD. A failed conversion returns eight zero bytes, which cannot
// equal the digits a row expects.
Bytes date(int64_t t) {
  char text[8];
  if (!dateFromTime(text, t)) return Bytes(8, 0);
  return Bytes(text, text + 8);
}

TEST(CertificateFactory, ValidityAsTheAttributesReadIt) {
  const ossl::RsaKey key = ossl::rsaGenerate(1024);
  struct Row {
    const char* name;
    int64_t notBefore, notAfter;
    bool generalized;
    const char* start;
    const char* end;
  } rows[] = {
      {"UTCTime", 1700000000, 1900000000, false, "20231114", "20300317"},
      {"before 1970", -86400 * 365, 86400, false, "19690101", "19700102"},
      {"GeneralizedTime forced", 1700000000, 1900000000, true, "20231114", "20300317"},
      {"past 2049 (GeneralizedTime)", 1700000000, 2556143999, false, "20231114", "20501231"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ossl::CertSpec spec;
    spec.n = key.n;
    spec.notBefore = row.notBefore;
    spec.notAfter = row.notAfter;
    spec.generalized = row.generalized;
    const Bytes der = ossl::makeCert(spec);
    ASSERT_FALSE(der.empty());
    int64_t a = 0, b = 0;
    // Confirms first that the factory wrote the requested times, so a mismatch further down points
    // to the x509 readers.
    ASSERT_TRUE(ossl::certValidity(der, a, b));
    EXPECT_EQ(a, row.notBefore);
    EXPECT_EQ(b, row.notAfter);
    int64_t t = 0;
    ASSERT_TRUE(x509GetNotBefore(der.data(), der.size(), &t));
    EXPECT_EQ(date(t), Bytes(row.start, row.start + 8));
    ASSERT_TRUE(x509GetNotAfter(der.data(), der.size(), &t));
    EXPECT_EQ(date(t), Bytes(row.end, row.end + 8));
  }
}

TEST(CertificateFactory, SerialNamesAndUsage) {
  Bytes scalar, xy;
  ASSERT_TRUE(ossl::ecGenerate("P-384", scalar, xy));
  ASSERT_EQ(xy.size(), 96u);
  ossl::CertSpec spec;
  spec.curve = "P-384";
  spec.point = xy;
  // 0x9F has its top bit set, so the leading zero keeps the DER INTEGER positive. The serial is
  // compared with its tag and length: 02 03, then these three bytes.
  spec.serial = {0x00, 0x9F, 0x01};
  spec.eku = ossl::CertSpec::Eku::List;
  spec.ekus = {"1.3.6.1.4.1.311.20.2.2", "1.3.6.1.5.5.7.3.2"};
  const Bytes der = ossl::makeCert(spec);
  ASSERT_FALSE(der.empty());
  const uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(x509GetSerial(der.data(), der.size(), &p, &n));
  EXPECT_EQ(Bytes(p, p + n), ossl::certSerial(der));
  EXPECT_EQ(ossl::certSerial(der), Bytes({0x02, 0x03, 0x00, 0x9F, 0x01}));
  ASSERT_TRUE(x509GetSubject(der.data(), der.size(), &p, &n));
  EXPECT_EQ(Bytes(p, p + n), ossl::certSubject(der));
  ASSERT_TRUE(x509GetIssuer(der.data(), der.size(), &p, &n));
  EXPECT_EQ(Bytes(p, p + n), ossl::certIssuer(der));
  // The issuer is the factory's CA, so issuer and subject come from different certificates.
  EXPECT_EQ(ossl::certIssuer(der), ossl::certSubject(ossl::caCert()));
  EXPECT_TRUE(x509HasEku(der.data(), der.size(), "1.3.6.1.4.1.311.20.2.2"));
  EXPECT_TRUE(x509HasEku(der.data(), der.size(), "1.3.6.1.5.5.7.3.2"));
  const char* curve = nullptr;
  const uint8_t* point = nullptr;
  ASSERT_TRUE(x509GetEcPublicKey(der.data(), der.size(), &curve, &point));
  EXPECT_STREQ(curve, kCurveP384);

  // Only the mode changes. The two OIDs are still in spec.ekus, yet the encoded list must be
  // empty.
  spec.eku = ossl::CertSpec::Eku::Empty;
  const Bytes empty = ossl::makeCert(spec);
  const uint8_t* v = nullptr;
  size_t vl = 0;
  ASSERT_TRUE(x509FindEku(empty.data(), empty.size(), &v, &vl));
  EXPECT_EQ(Bytes(v, v + vl), Bytes({0x04, 0x02, 0x30, 0x00}));  // the extension value: an empty list
  spec.eku = ossl::CertSpec::Eku::None;
  const Bytes none = ossl::makeCert(spec);
  // Without the extension the lookup itself fails, which is how a caller tells this case from an
  // empty list.
  EXPECT_FALSE(x509FindEku(none.data(), none.size(), &v, &vl));
}
}  // namespace
