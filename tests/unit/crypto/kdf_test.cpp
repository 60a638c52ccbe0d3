// Key derivation of ECDH secrets by CNG parameter lists, against EVP_Digest, HMAC and TLS1-PRF.
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

#include "crypto/der.h"
#include "crypto/ecc.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// Widens one byte to one UTF-16 unit, which is right for ASCII names. The terminator is not
// copied, so "SHA1" gives 4 units.
std::u16string wide(const char* s) {
  std::u16string w;
  while (*s) w += static_cast<char16_t>(*s++);
  return w;
}

// Builds a parameter list for kdfDerive. The pvBuffer pointers stay null while entries are added,
// because a growing vector may move its elements, and get() fills them in afterwards. buffers and
// store run in parallel by index, while names has its own count. The descriptor points into this
// object, so the List must outlive the call that uses it.
struct List {
  std::vector<BCryptBuffer> buffers;
  BCryptBufferDesc desc{0, 0, nullptr};
  std::vector<Bytes> store;
  std::vector<std::u16string> names;
  // Keeps its own copy of the bytes, so the caller's buffer may go away. The size is taken from
  // that copy.
  void add(ULONG type, const Bytes& b) {
    store.push_back(b);
    buffers.push_back({static_cast<ULONG>(store.back().size()), type, nullptr});
  }
  // The claimed length is independent of the text, so a row can count the terminator or leave it
  // out: "SHA1" is 8 bytes without it and 10 with it.
  void addName(const char* name, ULONG bytes) {
    names.push_back(wide(name));
    // Padding to 8 units backs claimed lengths of up to 16 bytes with real memory; "SHA256" with
    // 14 bytes reads 6 letters and one zero unit. A name over 8 letters would be cut.
    names.back().resize(8, u'\0');
    buffers.push_back({bytes, KDF_HASH_ALGORITHM, nullptr});
    store.push_back({});  // keeps indexes aligned
  }
  // Links every entry to its storage again on each call, so it may be called repeatedly, but an
  // add after it needs a new get(). ni counts only the hash-name entries, as names has no gaps for
  // the others.
  BCryptBufferDesc* get() {
    size_t ni = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (buffers[i].BufferType == KDF_HASH_ALGORITHM) {
        buffers[i].pvBuffer = names[ni++].data();
      } else {
        // A zero-length entry is passed as null with length 0, unlike the null buffer with length
        // 4 that ListAndKindRefusals expects to be refused.
        buffers[i].pvBuffer = store[i].empty() ? nullptr : store[i].data();
      }
    }
    desc.cBuffers = static_cast<ULONG>(buffers.size());
    desc.pBuffers = buffers.data();
    return &desc;
  }
};

struct NameRow {
  const char* name;  // null: no hash-name buffer
  ULONG bytes;       // cbBuffer of the name
  const char* md;    // oracle; null: refused
};
// A missing name falls back to SHA-1, but an empty name is refused. "SHA1X" and "SHA" show that
// the whole name must match, not just a prefix or a part.
const NameRow kNames[] = {
    {nullptr, 0, "SHA1"},     {"MD5", 8, "MD5"},       {"SHA1", 10, "SHA1"},     {"SHA1", 8, "SHA1"},
    {"SHA256", 14, "SHA256"}, {"SHA384", 14, "SHA384"}, {"SHA512", 14, "SHA512"}, {"SHA1X", 12, nullptr},
    {"SHA", 8, nullptr},      {"", 0, nullptr},
};


// Kind 1 hashes the material, kind 2 is HMAC under the KDF_HMAC_KEY buffer, and kind 3 is HMAC
// under the secret itself. Each is run with every name row and three output capacities.
TEST(CryptoKdf, HashAndHmacKindsTable) {
  Seeded r(56);
  for (const char* const* curve : {&kCurveP256, &kCurveP521}) {
    // kdfDerive takes no secret length, so the secret must have the byte size that belongs to the
    // curve.
    size_t L = static_cast<size_t>(kvEccGetByteSize(*curve));
    // The 70-byte HMAC key is longer than the 64-byte block of MD5, SHA-1 and SHA-256, so HMAC
    // hashes it first; for SHA-384 and SHA-512 it fits the 128-byte block.
    Bytes secret = r.bytes(L), pre1 = r.bytes(5), pre2 = r.bytes(9), app = r.bytes(7), hkey = r.bytes(70);
    for (int kind : {1, 2, 3}) {
      for (const NameRow& nr : kNames) {
        for (int capacity : {-1, 0, 1}) {  // digest - 1, exact, null output
          SCOPED_TRACE("kind " + std::to_string(kind) + " name " + (nr.name ? nr.name : "(none)") + "/" +
                       std::to_string(nr.bytes) + " capacity " + std::to_string(capacity) + " " + r.trace());
          List list;
          list.add(KDF_SECRET_PREPEND, pre1);
          if (nr.name) list.addName(nr.name, nr.bytes);
          list.add(KDF_SECRET_APPEND, app);
          // This prepend is added after the append on purpose: the type decides the side of the
          // secret, and list order counts only among buffers of one type. The material is pre1,
          // pre2, secret, app.
          list.add(KDF_SECRET_PREPEND, pre2);
          // Only kind 2 gets the key buffer, since kind 3 refuses a list that holds one.
          if (kind == 2) list.add(KDF_HMAC_KEY, hkey);
          Bytes out(80, 0xEE);
          uint32_t len = 0;
          Bytes material = pre1;
          material.insert(material.end(), pre2.begin(), pre2.end());
          material.insert(material.end(), secret.begin(), secret.end());
          material.insert(material.end(), app.begin(), app.end());
          if (!nr.md) {
            // 80 bytes hold the largest digest, 64, so the refusal must come from the name and not
            // from a short output.
            len = 80;
            EXPECT_EQ(RC_NOT_SUPPORTED, kdfDerive(*curve, kind, list.get(), secret.data(), out.data(), &len));
            continue;
          }
          Bytes expect = kind == 1   ? evpDigest(nr.md, material)
                         : kind == 2 ? hmacOracle(nr.md, hkey, material)
                                     : hmacOracle(nr.md, secret, material);
          uint32_t digest = static_cast<uint32_t>(expect.size());
          if (capacity == 1) {
            // With a null output the incoming length does not matter: 0 goes in and the digest
            // size comes back.
            len = 0;
            ASSERT_EQ(0, kdfDerive(*curve, kind, list.get(), secret.data(), nullptr, &len));
            EXPECT_EQ(digest, len);
          } else if (capacity == -1) {
            len = digest - 1;
            EXPECT_EQ(RC_BAD_LENGTH, kdfDerive(*curve, kind, list.get(), secret.data(), out.data(), &len));
            // The refusal still reports the size needed: for SHA-256, 31 goes in and 32 comes
            // back.
            EXPECT_EQ(digest, len);
          } else {
            len = digest;
            ASSERT_EQ(0, kdfDerive(*curve, kind, list.get(), secret.data(), out.data(), &len));
            EXPECT_EQ(digest, len);
            EXPECT_EQ(toHex(expect), toHex(out.data(), len));
          }
        }
      }
    }
  }
}

// Kind 4 has a fixed 48-byte result from a label and a seed, compared with OpenSSL's TLS1-PRF over
// the same secret.
TEST(CryptoKdf, TlsPrfEqualsOpenSsl) {
  Seeded r(4);
  for (const char* const* curve : {&kCurveP256, &kCurveP384, &kCurveP521}) {
    size_t L = static_cast<size_t>(kvEccGetByteSize(*curve));
    Bytes secret = r.bytes(L), label = {'k', 'e', 'y', ' ', 'e', 'x'}, seed = r.bytes(64);
    List list;
    list.add(KDF_TLS_PRF_LABEL, label);
    list.add(KDF_TLS_PRF_SEED, seed);
    Bytes out(48);
    uint32_t len = 48;
    ASSERT_EQ(0, kdfDerive(*curve, 4, list.get(), secret.data(), out.data(), &len));
    EXPECT_EQ(48u, len);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kc = EVP_KDF_CTX_new(kdf);
    // The TLS PRF runs over label and seed joined, and OpenSSL takes them as one seed value, so
    // the order here must be label first.
    Bytes ls = label;
    ls.insert(ls.end(), seed.begin(), seed.end());
    // The parameters hold pointers only, so secret and ls must stay unchanged until the derive
    // call. MD5-SHA1 selects the PRF of TLS 1.0 and 1.1, which XORs an MD5 and a SHA-1 stream.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("MD5-SHA1"), 0),
        OSSL_PARAM_construct_octet_string("secret", secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string("seed", ls.data(), ls.size()), OSSL_PARAM_construct_end()};
    Bytes expect(48);
    ASSERT_EQ(1, EVP_KDF_derive(kc, expect.data(), 48, params));
    EVP_KDF_CTX_free(kc);
    EVP_KDF_free(kdf);
    EXPECT_EQ(toHex(expect), toHex(out));
    len = 47;
    EXPECT_EQ(RC_BAD_LENGTH, kdfDerive(*curve, 4, list.get(), secret.data(), out.data(), &len));
    EXPECT_EQ(48u, len);
    len = 0;
    EXPECT_EQ(0, kdfDerive(*curve, 4, list.get(), secret.data(), nullptr, &len));
    EXPECT_EQ(48u, len);
    // A label without a seed is an incomplete list.
    List noSeed;
    noSeed.add(KDF_TLS_PRF_LABEL, label);
    EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(*curve, 4, noSeed.get(), secret.data(), out.data(), &len));
  }
}

TEST(CryptoKdf, ListAndKindRefusals) {
  Bytes secret(32, 9), out(64), key(16, 1);
  uint32_t len = 64;
  // With no buffers, kind 1 is just the SHA-1 of the secret.
  List empty;
  EXPECT_EQ(0, kdfDerive(kCurveP256, 1, empty.get(), secret.data(), out.data(), &len));
  EXPECT_EQ(toHex(evpDigest("SHA1", secret)), toHex(out.data(), len));
  // The successful call lowered len to 20, so the capacity is restored before the refusals.
  len = 64;
  // Kind 5 answers with "not supported", while 0 and 6 are bad arguments, so the two codes must
  // stay distinct.
  EXPECT_EQ(RC_NOT_SUPPORTED, kdfDerive(kCurveP256, 5, empty.get(), secret.data(), out.data(), &len));
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 6, empty.get(), secret.data(), out.data(), &len));
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 0, empty.get(), secret.data(), out.data(), &len));
  // Kind 2 cannot run without a KDF_HMAC_KEY buffer.
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 2, empty.get(), secret.data(), out.data(), &len));
  List withKey;
  withKey.add(KDF_HMAC_KEY, key);
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 3, withKey.get(), secret.data(), out.data(), &len));
  EXPECT_EQ(RC_NOT_SUPPORTED, kdfDerive("1.2.3.4", 1, empty.get(), secret.data(), out.data(), &len));
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 1, nullptr, secret.data(), out.data(), &len));
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 1, empty.get(), nullptr, out.data(), &len));
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 1, empty.get(), secret.data(), out.data(), nullptr));
  // Version 1, a null buffer array with a count, a null buffer with a length.
  BCryptBufferDesc v1{1, 0, nullptr};
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 1, &v1, secret.data(), out.data(), &len));
  BCryptBufferDesc noArray{0, 2, nullptr};
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 1, &noArray, secret.data(), out.data(), &len));
  BCryptBuffer nullBuf{4, KDF_SECRET_APPEND, nullptr};
  BCryptBufferDesc withNull{0, 1, &nullBuf};
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfDerive(kCurveP256, 1, &withNull, secret.data(), out.data(), &len));
  KvCryptoSelector sel = nullptr;
  // The same null buffer is also refused when it goes straight to the name lookup.
  EXPECT_EQ(RC_BAD_ARGUMENT, kdfHashByName(&nullBuf, &sel));
  // The first hash-name buffer decides.
  List two;
  two.addName("SHA256", 14);
  two.addName("MD5", 8);
  len = 64;
  ASSERT_EQ(0, kdfDerive(kCurveP256, 1, two.get(), secret.data(), out.data(), &len));
  // 32 bytes is SHA-256; had the later MD5 entry won, the length would be 16.
  EXPECT_EQ(32u, len);
}

}  // namespace
