// DER cursor, identifiers, times and certificate access against OpenSSL's d2i_X509 accessors; clean
// failure on damaged input; replay of the fuzz corpus and regression inputs.
#include <dirent.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "../../fuzz/der_walk.h"
#include "crypto/der.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// File names under x509 in the fixture folder, without the extension. Both certificate tests walk
// this list, so a new entry must be readable by OpenSSL and be long enough for a two-byte outer
// length, which the damage test asserts.
const char* kFixtures[] = {"rsa2048", "ec256", "ec384", "ec521", "eku", "critical", "generalized", "v1",
                           "ec256compressed"};

Bytes cert(const std::string& name) {
  Bytes b = readFile(fixture("x509/" + name + ".der"));
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

template <typename T, typename F>
Bytes i2d(T* obj, F fn) {
  // A null target makes the OpenSSL encoder allocate the buffer, so it has to go back through
  // OPENSSL_free. A failed encoding gives an empty result.
  unsigned char* out = nullptr;
  int n = fn(obj, &out);
  Bytes b(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return b;
}

int64_t asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(1, ASN1_TIME_to_tm(t, &tm));
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

TEST(CryptoX509, AccessorsEqualOpenSsl) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Bytes c = cert(name);
    // d2i_X509 moves the pointer it is given past the certificate, so it gets a copy and c stays
    // usable for the parser under test.
    const unsigned char* pp = c.data();
    X509* x = d2i_X509(nullptr, &pp, static_cast<long>(c.size()));
    ASSERT_NE(nullptr, x);
    X509View view;
    ASSERT_EQ(1, x509Parse(c.data(), c.size(), &view));
    // Both sides give the encoded number, which is one less than the usual name: 0 for v1 and 2
    // for v3.
    EXPECT_EQ(static_cast<uint32_t>(X509_get_version(x)), view.version);

    const uint8_t* p = nullptr;
    size_t n = 0;
    ASSERT_EQ(1, x509GetSerial(c.data(), c.size(), &p, &n));
    // i2d writes tag and length too, so the accessor has to return the whole INTEGER element and
    // not just its content. The same holds for the two names below.
    EXPECT_EQ(toHex(i2d(X509_get_serialNumber(x), i2d_ASN1_INTEGER)), toHex(p, n));
    ASSERT_EQ(1, x509GetIssuer(c.data(), c.size(), &p, &n));
    EXPECT_EQ(toHex(i2d(X509_get_issuer_name(x), i2d_X509_NAME)), toHex(p, n));
    ASSERT_EQ(1, x509GetSubject(c.data(), c.size(), &p, &n));
    EXPECT_EQ(toHex(i2d(X509_get_subject_name(x), i2d_X509_NAME)), toHex(p, n));
    int64_t t = 0;
    ASSERT_EQ(1, x509GetNotBefore(c.data(), c.size(), &t));
    EXPECT_EQ(asn1Time(X509_get0_notBefore(x)), t);
    ASSERT_EQ(1, x509GetNotAfter(c.data(), c.size(), &t));
    EXPECT_EQ(asn1Time(X509_get0_notAfter(x)), t);

    EVP_PKEY* key = X509_get0_pubkey(x);
    const char* curve = nullptr;
    const uint8_t* point = nullptr;
    if (EVP_PKEY_is_a(key, "RSA")) {
      BIGNUM* bn = nullptr;
      ASSERT_EQ(1, EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn));
      // BN_bn2bin writes no leading zeros. A 2048-bit modulus has its top bit set and carries a 00
      // sign byte in DER, so the accessor must leave that byte out to match 256 bytes here.
      Bytes mod(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, mod.data());
      BN_free(bn);
      ASSERT_EQ(1, x509GetRsaModulus(c.data(), c.size(), &p, &n));
      EXPECT_EQ(toHex(mod), toHex(p, n));
      EXPECT_EQ(0, x509GetEcPublicKey(c.data(), c.size(), &curve, &point));
    } else {
      EXPECT_EQ(0, x509GetRsaModulus(c.data(), c.size(), &p, &n));
      // The largest point here is uncompressed P-521: 1 + 2 * 66 = 133 bytes.
      uint8_t pub[200];
      size_t pl = 0;
      ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pl));
      if (std::strcmp(name, "ec256compressed") == 0) {
        // A compressed point gives no EC public key.
        EXPECT_EQ(0, x509GetEcPublicKey(c.data(), c.size(), &curve, &point));
      } else {
        ASSERT_EQ(1, x509GetEcPublicKey(c.data(), c.size(), &curve, &point));
        char gname[64];
        ASSERT_EQ(1, EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, gname, sizeof(gname), nullptr));
        // Names other than the first two count as P-521, so a fixture on another curve needs a new
        // case here.
        const char* expect = std::strcmp(gname, "prime256v1") == 0 ? kCurveP256
                             : std::strcmp(gname, "secp384r1") == 0 ? kCurveP384
                                                                     : kCurveP521;
        EXPECT_EQ(expect, curve);  // one of the three constants, by pointer
        // pub starts with the format byte 0x04, which the accessor does not return: point is X
        // followed directly by Y.
        EXPECT_EQ(toHex(pub + 1, pl - 1), toHex(point, pl - 1));
      }
    }

    // Extensions in order, with their critical flags and values.
    int count = X509_get_ext_count(x);
    // The position is handed back on each call: 0 starts the walk, and a returned 0 means there is
    // nothing more. That is why the loop refuses 0 and the call after it expects 0.
    size_t pos = 0;
    char text[OID_TEXT_MAX];
    int critical = -1;
    for (int i = 0; i < count; ++i) {
      X509_EXTENSION* e = X509_get_ext(x, i);
      pos = x509NextExtension(c.data(), c.size(), pos, text, &critical, &p, &n);
      ASSERT_NE(0u, pos) << i;
      char expect[128];
      // The last argument 1 asks for dotted numbers even where OpenSSL knows a name for the
      // object.
      OBJ_obj2txt(expect, sizeof(expect), X509_EXTENSION_get_object(e), 1);
      EXPECT_STREQ(expect, text);
      EXPECT_EQ(X509_EXTENSION_get_critical(e) ? 1 : 0, critical);
      // The expected bytes include the OCTET STRING header, so the walk returns the wrapped value
      // with its tag and length.
      EXPECT_EQ(toHex(i2d(X509_EXTENSION_get_data(e), i2d_ASN1_OCTET_STRING)), toHex(p, n));
    }
    EXPECT_EQ(0u, x509NextExtension(c.data(), c.size(), pos, text, &critical, &p, &n));

    // Extended key usage.
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    // Both sides must agree on whether the extension is there at all; when it is missing, the loop
    // and the end check below are skipped.
    EXPECT_EQ(eku != nullptr, x509FindEku(c.data(), c.size(), &p, &n) == 1);
    pos = 0;
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
      char expect[128];
      OBJ_obj2txt(expect, sizeof(expect), sk_ASN1_OBJECT_value(eku, i), 1);
      pos = x509NextEkuOid(c.data(), c.size(), pos, text);
      ASSERT_NE(0u, pos);
      EXPECT_STREQ(expect, text);
      EXPECT_EQ(1, x509HasEku(c.data(), c.size(), expect));
    }
    if (eku) {
      EXPECT_EQ(0u, x509NextEkuOid(c.data(), c.size(), pos, text));
    }
    EXPECT_EQ(0, x509HasEku(c.data(), c.size(), "1.3.6.1.5.5.7.3.1"));  // server authentication: nowhere
    EXTENDED_KEY_USAGE_free(eku);
    X509_free(x);
  }
}

TEST(CryptoX509, DamagedCertificatesFailCleanly) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Bytes c = cert(name);
    X509View view;
    // Every prefix, in an exactly sized buffer.
    for (size_t len = 0; len < c.size(); ++len) {
      Bytes prefix(c.begin(), c.begin() + static_cast<long>(len));
      ASSERT_EQ(0, x509Parse(prefix.data(), prefix.size(), &view)) << len;
      derfuzz::runOne(prefix.data(), prefix.size());
    }
    // Each byte flipped: never a crash, never a read outside the buffer.
    for (size_t i = 0; i < c.size(); ++i) {
      Bytes m = c;
      m[i] ^= 0xFF;
      derfuzz::runOne(m.data(), m.size());
    }
    // Trailing bytes after the certificate, and inside the outer SEQUENCE after the signature.
    Bytes trailing = c;
    trailing.push_back(0);
    EXPECT_EQ(0, x509Parse(trailing.data(), trailing.size(), &view));
    // 0x82 says that two length bytes follow, in c[2] and c[3], so the content starts at offset 4.
    // The edits below rely on this layout.
    ASSERT_EQ(0x82, c[1]);
    Bytes inner = c;
    // The outer length grows by the two bytes of the NULL appended below, with the carry kept:
    // 0x02fe becomes 0x0300. The header is therefore correct, and the extra element is the only
    // reason to refuse.
    size_t len = (static_cast<size_t>(c[2]) << 8 | c[3]) + 2;
    inner[2] = static_cast<uint8_t>(len >> 8);
    inner[3] = static_cast<uint8_t>(len);
    inner.push_back(0x05);
    inner.push_back(0x00);
    EXPECT_EQ(0, x509Parse(inner.data(), inner.size(), &view));
    // Indefinite lengths at the top and nested.
    Bytes top = c;
    // The length byte becomes the indefinite mark, the two old length bytes go, and 00 00 closes
    // the element. This is consistent BER, but DER allows only definite lengths.
    top[1] = 0x80;
    top.erase(top.begin() + 2, top.begin() + 4);
    top.push_back(0);
    top.push_back(0);
    EXPECT_EQ(0, x509Parse(top.data(), top.size(), &view));
    derfuzz::runOne(top.data(), top.size());
    Bytes nested = c;
    ASSERT_EQ(0x30, nested[4]);
    // Only the first length byte of the inner SEQUENCE changes. Its old length bytes stay and are
    // now read as content, and no end-of-contents mark is added.
    nested[5] = 0x80;
    derfuzz::runOne(nested.data(), nested.size());
    EXPECT_EQ(0, x509Parse(nested.data(), nested.size(), &view));
  }
  X509View view;
  EXPECT_EQ(0, x509Parse(nullptr, 0, &view));
  EXPECT_EQ(0, x509Parse(nullptr, 100, &view));
}

TEST(CryptoDer, ObjectIdentifierTable) {
  // The first two arcs share one number, 40 * first + second: 1.2 gives 42, 0x2a. Numbers are
  // written in groups of seven bits, with the high bit set on all but the last byte: 840 = 6 * 128
  // + 72 gives 86 48, and 2.999 gives 80 + 999 = 1079 = 8 * 128 + 55, so 88 37. The largest
  // accepted arc is 2^64 - 1.
  struct Row {
    const char* text;
    const char* der;  // null: refused
  } rows[] = {
      {"1.2.840.10045.3.1.7", "2a8648ce3d030107"},
      {"1 2 840", "2a8648"},
      {"2.999", "8837"},
      {"2.5", "55"},
      {"2.5.29.37", "551d25"},
      {"1.3.132.0.35", "2b81040023"},
      {"2.25.18446744073709551615", "6981ffffffffffffffff7f"},
      {"1", nullptr},
      {"1..2", nullptr},
      {".1.2", nullptr},
      {"1.2.", nullptr},
      {"1.2a", nullptr},
      {"", nullptr},
      {"3.1", nullptr},
      {"1.40", nullptr},
      {"2.25.340282366920938463463374607431768211455", nullptr},  // a 128-bit arc
      {"2.25.18446744073709551616", nullptr},                     // 2^64
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    uint8_t out[OID_DER_MAX];
    // A marker value, so that the refused rows can show that the length was not written.
    size_t n = 99;
    int ok = oidFromText(row.text, out, &n);
    if (!row.der) {
      EXPECT_EQ(0, ok);
      EXPECT_EQ(99u, n);  // outputs untouched
      continue;
    }
    ASSERT_EQ(1, ok);
    EXPECT_EQ(row.der, toHex(out, n));
    char text[OID_TEXT_MAX];
    ASSERT_EQ(1, oidToText(out, n, text));
    std::string dotted = row.text;
    // Spaces are accepted as separators on input, but the way back always writes dots, so the
    // expected text is normalised first.
    for (char& ch : dotted) {
      if (ch == ' ') ch = '.';
    }
    EXPECT_EQ(dotted, text);
  }
  // Content to text.
  struct Back {
    // The first number splits at 40 and 80: 0x28 is 1.0, 0x4f is 1.39 and 0x55 is 2.5. The refused
    // rows are an arc that is too large, empty content, and content whose last byte still has its
    // high bit set, which promises another byte.
    const char* der;
    const char* text;
  } back[] = {{"8837", "2.999"}, {"55", "2.5"}, {"00", "0.0"}, {"28", "1.0"}, {"4f", "1.39"},
              {"6983808080808080808080808000", nullptr},  // 2.25.<more than 64 bits>
              {"", nullptr}, {"2a86", nullptr}, {"2a8086", nullptr}};
  for (const Back& b : back) {
    Bytes d = hex(b.der);
    char text[OID_TEXT_MAX] = "untouched";
    // Empty content is passed with a valid pointer, so it is the zero length that gets refused and
    // not a null pointer.
    int ok = oidToText(d.empty() ? reinterpret_cast<const uint8_t*>("") : d.data(), d.size(), text);
    if (b.text) {
      EXPECT_EQ(1, ok) << b.der;
      EXPECT_STREQ(b.text, text);
    } else {
      EXPECT_EQ(0, ok) << b.der;
      EXPECT_STREQ("untouched", text);
    }
  }
  // Texts longer than 254 characters are refused.
  Bytes many;
  many.push_back(0x2a);
  // Each group of four bytes is the arc 128^3 + 1 = 2097153, which takes eight characters with its
  // dot. Sixty of them after "1.2" make 483 characters.
  for (int i = 0; i < 60; ++i) many.insert(many.end(), {0x81, 0x80, 0x80, 0x01});
  char text[OID_TEXT_MAX];
  EXPECT_EQ(0, oidToText(many.data(), many.size(), text));
  // With tag and length.
  uint8_t der[80];
  size_t total = derOidFromText(kCurveP384, der);
  EXPECT_EQ("06052b81040022", toHex(der, total));
  // With a null target the function only reports the size, here 2 header bytes and 5 content
  // bytes, so callers can measure first.
  EXPECT_EQ(total, derOidFromText(kCurveP384, nullptr));
  EXPECT_EQ(kCurveP384, ecCurveFromParams(der, total));
  // One byte less cuts the content short of its stated length, so the element no longer fits.
  EXPECT_EQ(nullptr, ecCurveFromParams(der, total - 1));
  // A well-formed identifier that is not one of the three supported curves.
  size_t other = derOidFromText("1.3.132.0.10", der);
  EXPECT_EQ(nullptr, ecCurveFromParams(der, other));
}

TEST(CryptoDer, TimeTable) {
  // Tag 23 is UTCTime with a two-digit year, where 49 means 2049 and 50 means 1950; tag 24 is
  // GeneralizedTime with four digits. An offset is subtracted to reach UTC: 12:00+0100 is 11:00,
  // 3600 seconds before 1199188800. Accepted rows may lack the seconds or the zone. Refused ones
  // have a fraction, an impossible date, no minutes, a broken zone or the wrong year form for
  // their tag.
  struct Row {
    uint8_t tag;
    const char* text;
    int64_t seconds;  // -2: refused
  } rows[] = {
      {23, "491231235959Z", 2524607999},
      {23, "500101000000Z", -631152000},
      {23, "0801011200+0100", 1199185200},
      {23, "0801011200-0130", 1199194200},
      {23, "080101120000", 1199188800},
      {24, "20080101120000Z", 1199188800},
      {24, "21360625032302Z", 5253650582},
      {24, "20080101120000.5Z", -2},
      {23, "0802301200Z", -2},
      {23, "08010112Z", -2},
      {23, "0801011200+01", -2},
      {23, "0801011200ZZ", -2},
      {23, "0813011200Z", -2},
      {24, "0801011200Z", -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Bytes der;
    der.push_back(row.tag);
    // One length byte is enough because every text is shorter than 128 characters.
    der.push_back(static_cast<uint8_t>(std::strlen(row.text)));
    der.insert(der.end(), row.text, row.text + std::strlen(row.text));
    DerCursor c;
    // Tag 0 accepts any tag, which lets one call open both time types.
    ASSERT_EQ(1, derOpen(0, &c, der.data(), der.size()));
    int64_t t = -2;
    int ok = derTime(&c, &t);
    EXPECT_EQ(row.seconds != -2 ? 1 : 0, ok);
    // t starts at -2, so for refused rows this also shows that the output was left alone.
    EXPECT_EQ(row.seconds, t);
  }
}

TEST(CryptoDer, CursorLimitsAndIndefiniteLengths) {
  // SEQUENCE (indefinite) { INTEGER 1, SEQUENCE (indefinite) { NULL } EOC } EOC, then a BOOLEAN.
  Bytes d = hex("3080 020101 3080 0500 0000 0000 0101ff");
  DerCursor top, a, inner, nul, after;
  // Offsets: INTEGER at 2, inner SEQUENCE at 5, NULL at 7, the inner end mark at 9, the outer one
  // at 11 and the BOOLEAN at 13. The limit of 14 lies inside the BOOLEAN, which must not matter,
  // since the sequence ends before it.
  ASSERT_EQ(1, derReadTlv(0x30, &top, d.data(), d.data() + 14));
  // The end of an indefinite element is unknown until its 00 00 has been reached, and null stands
  // for that.
  EXPECT_EQ(nullptr, top.end);
  ASSERT_EQ(1, derNext(0x02, &a, &top));
  ASSERT_EQ(1, derNext(0x30, &inner, &top));
  EXPECT_EQ(nullptr, top.next);  // the open indefinite child
  // The parent cannot know where its next child starts until the open one has been read to its
  // end, so it refuses to advance.
  EXPECT_EQ(0, derNext(0, &after, &top));
  ASSERT_EQ(1, derNext(0x05, &nul, &inner));
  EXPECT_EQ(0, derAtEnd(&top));
  // Finding the end mark of the child also moves the parent on: its next element starts at offset
  // 11, right behind the inner 00 00. The order matters, because the same question put to the
  // parent one line earlier still gives 0.
  ASSERT_EQ(1, derAtEnd(&inner));
  EXPECT_EQ(d.data() + 11, top.next);
  ASSERT_EQ(1, derAtEnd(&top));
  EXPECT_EQ(d.data() + 13, top.end);
  // The end-of-contents search stays within the limit.
  ASSERT_EQ(1, derReadTlv(0x30, &top, d.data(), d.data() + 12));
  DerCursor x;
  derNext(0, &x, &top);
  derNext(0, &inner, &top);
  derNext(0, &x, &inner);
  ASSERT_EQ(1, derAtEnd(&inner));
  EXPECT_EQ(0, derAtEnd(&top));  // 00 00 lies past the limit
  // A null limit is refused; lengths never pass the limit, even huge ones.
  EXPECT_EQ(0, derReadTlv(0, &top, d.data(), nullptr));
  // Claims 4294967295 content bytes where only one follows.
  Bytes huge = hex("3084ffffffff00");
  EXPECT_EQ(0, derOpen(0, &top, huge.data(), huge.size()));
  // Five length bytes that spell 1, which would fit in the buffer; the number of length bytes
  // alone gets it refused.
  Bytes fiveBytes = hex("308500000000010000");
  EXPECT_EQ(0, derOpen(0, &top, fiveBytes.data(), fiveBytes.size()));
  // An OCTET STRING with tag 04 is primitive, and only constructed elements may have an indefinite
  // length.
  Bytes primitiveIndefinite = hex("0480000000");
  EXPECT_EQ(0, derOpen(0, &top, primitiveIndefinite.data(), primitiveIndefinite.size()));
  // A child that runs past its parent.
  Bytes over = hex("3003 0205 01020304");
  // The parent holds the three bytes 02 05 01, while its child claims five bytes of content.
  // Opening the parent still works, so bytes behind an opened element are allowed.
  ASSERT_EQ(1, derOpen(0x30, &top, over.data(), over.size()));
  EXPECT_EQ(0, derNext(0, &a, &top));
  // A failed step clears the child cursor, so a loop that runs until derAtEnd stops instead of
  // reading stale pointers.
  EXPECT_EQ(nullptr, a.start);
  EXPECT_EQ(1, derAtEnd(&a));  // an empty cursor counts as read
  EXPECT_EQ(0x01020304u, beToUint(over.data() + 4, 4));
}

TEST(CryptoDer, EcPoints) {
  for (size_t L : {32u, 48u, 66u}) {
    int bits = L == 32 ? 256 : L == 48 ? 384 : 521;
    Bytes xy(2 * L, 0x5A);
    uint8_t out[200];
    // The point is wrapped in an OCTET STRING, so out[0] is that tag and not the format byte,
    // although both are 0x04. P-256 gives 04 41 and 65 content bytes, 67 in all; P-521 has 133
    // content bytes and needs the longer header 04 81 85.
    size_t n = derEcPoint(bits, xy.data(), out);
    EXPECT_EQ(n, derEcPoint(bits, xy.data(), nullptr));
    EXPECT_EQ(0x04, out[0]);
    const uint8_t* x = ecPointRaw(out, n, L);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(0, std::memcmp(x, xy.data(), 2 * L));
    // Wrong curve size, short, long and compressed points are refused.
    EXPECT_EQ(nullptr, ecPointRaw(out, n, L == 32 ? 48 : 32));
    // The header states 2 * L content bytes, one fewer than the format byte and two coordinates
    // need.
    Bytes shortPt = {0x04, static_cast<uint8_t>(2 * L), 0x04};
    shortPt.insert(shortPt.end(), 2 * L - 1, 1);
    EXPECT_EQ(nullptr, ecPointRaw(shortPt.data(), shortPt.size(), L));
    Bytes compressed(out, out + n);
    // Counting from the end finds the format byte in front of X whatever the header length is.
    compressed[n - 2 * L - 1] = 0x02;
    EXPECT_EQ(nullptr, ecPointRaw(compressed.data(), compressed.size(), L));
    Bytes longer(out, out + n);
    longer.push_back(0);
    EXPECT_EQ(nullptr, ecPointRaw(longer.data(), longer.size(), L));
  }
  EXPECT_EQ("81", toHex(std::vector<uint8_t>{0x81}));
  uint8_t len[8];
  // Lengths from 128 up need a count byte first: 133 is 81 85, and 300 = 0x012c is 82 01 2c.
  EXPECT_EQ(2u, derPutLength(len, 133));
  EXPECT_EQ("8185", toHex(len, 2));
  EXPECT_EQ(3u, derPutLength(len, 300));
  EXPECT_EQ("82012c", toHex(len, 3));
}

TEST(CryptoDer, FuzzCorpusAndRegressionsReplay) {
  int replayed = 0;
  for (const char* dir : {"/tests/fuzz/der_corpus", "/tests/fuzz/regressions/der", "/tests/fixtures/x509"}) {
    std::string path = std::string(KOVRA_SOURCE_DIR) + dir;
    DIR* d = opendir(path.c_str());
    // A folder that does not exist is skipped, so the count at the end is what keeps the test from
    // passing without any input.
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      // Leaves out the folder's own "." and ".." entries, hidden files and names that contain
      // ".sh".
      if (e->d_name[0] == '.' || std::strstr(e->d_name, ".sh")) continue;
      Bytes input = readFile(path + "/" + e->d_name);
      derfuzz::runOne(input.data(), input.size());
      ++replayed;
    }
    closedir(d);
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
