// Curve table, the libcrypto bridge and the CNG ECC blobs, with OpenSSL EVP as the oracle.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>

#include "crypto/der.h"
#include "crypto/ecc.h"
#include "crypto_test_util.h"
#include "platform/bcrypt.h"

using namespace cryptotest;

namespace {

// One supported curve. oid is the address of the constant, so its value is read only when a test
// runs and the table does not depend on initialisation order. L is the size of a coordinate or
// scalar in bytes, rounded up: 521 bits take 66.
struct CurveRow {
  const char* const* oid;
  const char* group;
  int nid;
  size_t L;
};
const CurveRow kCurves[] = {{&kCurveP256, "prime256v1", NID_X9_62_prime256v1, 32},
                            {&kCurveP384, "secp384r1", NID_secp384r1, 48},
                            {&kCurveP521, "secp521r1", NID_secp521r1, 66}};

Bytes bn(const BIGNUM* b, size_t L) {
  Bytes o(L);
  // Pads with zeros on the left, so a number with leading zero bytes still fills all L bytes and
  // compares equal to the fixed-size fields.
  BN_bn2binpad(b, o.data(), static_cast<int>(L));
  return o;
}

// An EVP key from a raw point (and scalar), for OpenSSL's side.
EVP_PKEY* evpKey(const CurveRow& c, const Bytes& xy, const Bytes* d) {
  Bytes pub = {0x04};
  pub.insert(pub.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  // Without a scalar the key is public only, and the selection passed to EVP_PKEY_fromdata below
  // has to match that.
  BIGNUM* priv = d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr;
  if (priv) OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  // The builder only refers to the pushed strings and number until this call, so pub and priv must
  // live at least this long.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
  EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params));
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_clear_free(priv);
  // The caller owns the key and frees it with EVP_PKEY_free.
  return key;
}

TEST(CryptoEcc, CurveConstantsEqualOpenSsl) {
  for (const CurveRow& c : kCurves) {
    SCOPED_TRACE(c.group);
    const EccCurveInfo* info = eccCurveFind(*c.oid);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(c.nid, info->nid);
    EXPECT_EQ(static_cast<int32_t>(c.L), kvEccGetByteSize(*c.oid));
    EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(1, EC_GROUP_get_curve(g, p, a, b, nullptr));
    // The affine coordinates of OpenSSL's generator, to be compared with gx and gy in the table.
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr));
    EXPECT_EQ(toHex(bn(p, c.L)), toHex(info->p, c.L));
    EXPECT_EQ(toHex(bn(a, c.L)), toHex(info->a, c.L));
    EXPECT_EQ(toHex(bn(b, c.L)), toHex(info->b, c.L));
    EXPECT_EQ(toHex(bn(EC_GROUP_get0_order(g), c.L)), toHex(info->n, c.L));
    EXPECT_EQ(toHex(bn(x, c.L)), toHex(info->gx, c.L));
    EXPECT_EQ(toHex(bn(y, c.L)), toHex(info->gy, c.L));
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(g);
    // eccPointOnCurve takes X and Y back to back without a format byte. The generator is a known
    // good point for it.
    Bytes gxy(info->gx, info->gx + c.L);
    gxy.insert(gxy.end(), info->gy, info->gy + c.L);
    EXPECT_TRUE(eccPointOnCurve(info, gxy.data()));
  }
  EXPECT_EQ(0, kvEccGetByteSize("1.3.132.0.10"));
  EXPECT_EQ(0, kvEccGetByteSize(nullptr));
  // A trailing space is enough to make the identifier unknown, and an unknown curve gives 0.
  EXPECT_EQ(0, eccCurveBits("1.2.840.10045.3.1.7 "));
  EXPECT_EQ(521, eccCurveBits(kCurveP521));
}

TEST(CryptoEcc, GenerateSignAndAgreeWithOpenSsl) {
  ASSERT_EQ(1, eccSupported_openssl());
  for (const CurveRow& c : kCurves) {
    SCOPED_TRACE(c.group);
    size_t L = c.L;
    Bytes d(L), xy(2 * L), xy2(2 * L);
    ASSERT_EQ(0, eccGenerate_openssl(*c.oid, d.data(), xy.data()));
    // Deriving the public point again from the scalar has to give what generation returned, and
    // the CNG route below has to agree with both.
    ASSERT_EQ(0, eccGetPubKey_openssl(*c.oid, d.data(), xy2.data()));
    EXPECT_EQ(toHex(xy), toHex(xy2));
    Bytes cng(2 * L);
    ASSERT_EQ(0, cngEccPublicFromPrivate(*c.oid, d.data(), cng.data()));
    EXPECT_EQ(toHex(xy), toHex(cng));
    EVP_PKEY* mine = evpKey(c, xy, &d);  // OpenSSL checks that the point belongs to the scalar
    ASSERT_NE(nullptr, mine);

    // Digests shorter than, equal to and longer than the curve size.
    for (size_t dl : {L - 12, L, L + 17}) {
      Seeded r(static_cast<uint32_t>(dl));
      SCOPED_TRACE("digest " + std::to_string(dl) + " " + r.trace());
      Bytes digest = r.bytes(dl), sig(2 * L);
      ASSERT_EQ(0, eccSign_openssl(*c.oid, d.data(), digest.data(), static_cast<int32_t>(dl), sig.data()));
      ECDSA_SIG* s = ECDSA_SIG_new();
      // The raw signature is r and s with L bytes each. ECDSA_SIG_set0 takes over both numbers, so
      // freeing s below releases them as well.
      ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), static_cast<int>(L), nullptr),
                     BN_bin2bn(sig.data() + L, static_cast<int>(L), nullptr));
      unsigned char* der = nullptr;
      // EVP_PKEY_verify wants the signature as DER, so the raw form is converted first; the null
      // der makes OpenSSL allocate the buffer.
      int derLen = i2d_ECDSA_SIG(s, &der);
      ECDSA_SIG_free(s);
      EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(mine, nullptr);
      ASSERT_EQ(1, EVP_PKEY_verify_init(v));
      EXPECT_EQ(1, EVP_PKEY_verify(v, der, static_cast<size_t>(derLen), digest.data(), digest.size()));
      EVP_PKEY_CTX_free(v);
      OPENSSL_free(der);
    }

    // ECDH is symmetric and equals EVP_PKEY_derive.
    Bytes d2(L), peer(2 * L), s1(L), s2(L), s3(L);
    ASSERT_EQ(0, eccGenerate_openssl(*c.oid, d2.data(), peer.data()));
    ASSERT_EQ(0, ecdh_openssl(*c.oid, d.data(), peer.data(), s1.data()));
    // Swaps the roles: the second scalar with the first public point has to reach the same secret.
    ASSERT_EQ(0, ecdh_openssl(*c.oid, d2.data(), xy.data(), s2.data()));
    EXPECT_EQ(toHex(s1), toHex(s2));
    EVP_PKEY* other = evpKey(c, peer, nullptr);
    EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(mine, nullptr);
    ASSERT_EQ(1, EVP_PKEY_derive_init(dc));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer(dc, other));
    // Holds the buffer size on the way in and the secret's length on the way out.
    size_t sl = L;
    ASSERT_EQ(1, EVP_PKEY_derive(dc, s3.data(), &sl));
    EXPECT_EQ(L, sl);
    EXPECT_EQ(toHex(s3), toHex(s1));
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(other);
    EVP_PKEY_free(mine);
  }
}

TEST(CryptoEcc, BadScalarsAndPeerPointsLeaveOutputsUntouched) {
  for (const CurveRow& c : kCurves) {
    SCOPED_TRACE(c.group);
    size_t L = c.L;
    const EccCurveInfo* info = eccCurveFind(*c.oid);
    Bytes d(L), xy(2 * L);
    ASSERT_EQ(0, eccGenerate_openssl(*c.oid, d.data(), xy.data()));
    Bytes one11(2 * L, 0);
    // Builds X = 1 and Y = 1 as big-endian numbers, with the ones in the last byte of each half.
    // The point lies on none of the three curves.
    one11[L - 1] = 1;
    one11[2 * L - 1] = 1;
    Bytes yPlus = xy;
    // Adds 1 to the big-endian Y from its last byte forward. A byte that wraps from ff to 00
    // carries into the one before it, and the first byte that does not wrap ends the loop, so X is
    // never touched.
    for (size_t i = 2 * L; i-- > L;) {
      if (++yPlus[i] != 0) break;
    }
    Bytes xIsP = xy;
    // A coordinate must be below p. X = p has to be refused rather than reduced to 0.
    std::memcpy(xIsP.data(), info->p, L);
    // Valid scalars run from 1 to n - 1, so these are the two nearest values outside the range.
    Bytes zero(L, 0), order(info->n, info->n + L);
    struct Row {
      const char* label;
      const uint8_t* scalar;
      const uint8_t* peer;
    } rows[] = {{"peer (1,1)", d.data(), one11.data()}, {"peer Y+1", d.data(), yPlus.data()},
                {"peer X = p", d.data(), xIsP.data()},  {"scalar 0", zero.data(), xy.data()},
                {"scalar n", order.data(), xy.data()},  {"null scalar", nullptr, xy.data()},
                {"null peer", d.data(), nullptr}};
    for (const Row& row : rows) {
      // The fill pattern makes any write visible, including a partial result or a cleared buffer.
      Bytes out(L, 0xA5);
      EXPECT_EQ(RC_BAD_ARGUMENT, ecdh_openssl(*c.oid, row.scalar, row.peer, out.data())) << row.label;
      EXPECT_EQ(Bytes(L, 0xA5), out) << row.label;
    }
    Bytes sig(2 * L, 0xA5), pub(2 * L, 0xA5), digest(32, 1);
    EXPECT_EQ(RC_BAD_ARGUMENT, eccSign_openssl(*c.oid, zero.data(), digest.data(), 32, sig.data()));
    EXPECT_EQ(RC_BAD_ARGUMENT, eccSign_openssl(*c.oid, order.data(), digest.data(), 32, sig.data()));
    // An empty digest is refused even though its pointer is valid.
    EXPECT_EQ(RC_BAD_ARGUMENT, eccSign_openssl(*c.oid, d.data(), digest.data(), 0, sig.data()));
    EXPECT_EQ(RC_BAD_ARGUMENT, eccSign_openssl(*c.oid, d.data(), nullptr, 32, sig.data()));
    EXPECT_EQ(RC_BAD_ARGUMENT, eccGetPubKey_openssl(*c.oid, order.data(), pub.data()));
    EXPECT_EQ(RC_BAD_ARGUMENT, eccGenerate_openssl(*c.oid, nullptr, pub.data()));
    EXPECT_EQ(Bytes(2 * L, 0xA5), sig);
    EXPECT_EQ(Bytes(2 * L, 0xA5), pub);
    EXPECT_FALSE(eccPointOnCurve(info, one11.data()));
    EXPECT_FALSE(eccPointOnCurve(info, yPlus.data()));
    EXPECT_TRUE(eccPointOnCurve(info, xy.data()));
  }
  // 66 bytes are enough for a scalar or shared secret on the largest curve. An unknown or null
  // curve has its own code, RC_NOT_SUPPORTED, apart from the bad arguments above.
  Bytes buf(66);
  EXPECT_EQ(RC_NOT_SUPPORTED, eccGenerate_openssl("1.3.132.0.10", buf.data(), nullptr));
  EXPECT_EQ(RC_NOT_SUPPORTED, ecdh_openssl(nullptr, buf.data(), buf.data(), buf.data()));
}

TEST(CryptoEcc, MissingOrIncompleteLibraryIsNotSupportedUntilRestored) {
  // The bridge is process-wide; this runs in a process of its own under ctest.
  eccTestSetLibraryName("libkovra-absent-crypto.so.9");
  // A library that is already bound stays bound, so after another test has used it the new name
  // would have no effect and there would be nothing to check.
  if (eccSupported_openssl() == 1) GTEST_SKIP() << "libcrypto was bound earlier in this process";
  Bytes d(32), xy(64);
  EXPECT_EQ(RC_NOT_SUPPORTED, eccGenerate_openssl(kCurveP256, d.data(), xy.data()));
  // A library with only some of the names (found on the test's library path).
  eccTestSetLibraryName("libkovrastubcrypto.so");
  // Binding is all or nothing: a library that lacks some of the names counts as absent.
  EXPECT_EQ(0, eccSupported_openssl());
  EXPECT_EQ(RC_NOT_SUPPORTED, eccGenerate_openssl(kCurveP256, d.data(), xy.data()));
  // A name with a folder never reaches the loader's search.
  eccTestSetLibraryName("/usr/lib/x86_64-linux-gnu/libcrypto.so.3");
  EXPECT_EQ(0, eccSupported_openssl());
  // Null brings back the default name. The calls after it succeed, so the earlier failures are not
  // remembered.
  eccTestSetLibraryName(nullptr);
  EXPECT_EQ(1, eccSupported_openssl());
  EXPECT_EQ(0, eccGenerate_openssl(kCurveP256, d.data(), xy.data()));
}

TEST(CryptoEcc, CngBlobsOnTheStandIn) {
  const EccCurveInfo* info = eccCurveFind(kCurveP256);
  Bytes d(32), xy(64);
  ASSERT_EQ(0, eccGenerate_openssl(kCurveP256, d.data(), xy.data()));
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptOpenAlgorithmProvider(&alg, u"ECDSA_P256", nullptr, 0));
  BCRYPT_KEY_HANDLE key = nullptr;
  // A public blob of zero coordinates is no point.
  EXPECT_EQ(RC_GENERAL, cngImportEcc(kCurveP256, alg, &key, 0, nullptr));
  // Only the scalar is supplied. The export below still returns the matching point, so the import
  // works out the public half itself.
  ASSERT_EQ(0, cngImportEcc(kCurveP256, alg, &key, 0, d.data()));
  Bytes out(64);
  ASSERT_EQ(0, cngExportEccPublic(kCurveP256, key, out.data()));
  EXPECT_EQ(toHex(xy), toHex(out));
  win::BCryptDestroyKey(key);
  // A private blob whose point is not d*G, a wrong magic, a wrong size, an off-curve public point.
  auto blob = [&](uint32_t magic, uint32_t cb, const Bytes& pt, const Bytes* scalar) {
    // The blob starts with the magic and the coordinate size, 4 bytes each, followed by X, Y and,
    // for private blobs, the scalar. For P-256 that is 72 bytes, or 104 with the scalar.
    Bytes b(8);
    std::memcpy(b.data(), &magic, 4);
    std::memcpy(b.data() + 4, &cb, 4);
    b.insert(b.end(), pt.begin(), pt.end());
    if (scalar) b.insert(b.end(), scalar->begin(), scalar->end());
    return b;
  };
  Bytes wrongPoint = xy;
  wrongPoint[63] ^= 1;
  // Each row spoils one thing in an otherwise valid blob: the point, the ECDH magic on an ECDSA
  // provider, the stated size, the point again without a scalar, and a private magic in a public
  // blob.
  struct Row {
    const char16_t* type;
    Bytes b;
  } rows[] = {
      {u"ECCPRIVATEBLOB", blob(info->ecdsaPrivateMagic, 32, wrongPoint, &d)},
      {u"ECCPRIVATEBLOB", blob(info->ecdhPrivateMagic, 32, xy, &d)},
      {u"ECCPUBLICBLOB", blob(info->ecdsaPublicMagic, 48, xy, nullptr)},
      {u"ECCPUBLICBLOB", blob(info->ecdsaPublicMagic, 32, wrongPoint, nullptr)},
      {u"ECCPUBLICBLOB", blob(info->ecdsaPrivateMagic, 32, xy, nullptr)},
  };
  for (Row& row : rows) {
    EXPECT_EQ(STATUS_INVALID_PARAMETER, win::BCryptImportKeyPair(alg, nullptr, row.type, &key, row.b.data(),
                                                                 static_cast<ULONG>(row.b.size()), 0));
    // Before the first row key still holds the destroyed handle, so null here means that the
    // failed import cleared it.
    EXPECT_EQ(nullptr, key);
  }
  // The same helper with nothing spoiled. It shows that the rows above fail for their defect and
  // not for the layout.
  Bytes good = blob(info->ecdsaPublicMagic, 32, xy, nullptr);
  ASSERT_EQ(STATUS_SUCCESS, win::BCryptImportKeyPair(alg, nullptr, u"ECCPUBLICBLOB", &key, good.data(),
                                                     static_cast<ULONG>(good.size()), 0));
  win::BCryptDestroyKey(key);
  win::BCryptCloseAlgorithmProvider(alg, 0);
  // An output buffer despite its name; the null argument is the scalar in the next line.
  Bytes null(64);
  EXPECT_EQ(RC_BAD_ARGUMENT, cngEccPublicFromPrivate(kCurveP256, nullptr, null.data()));
  EXPECT_EQ(RC_NOT_SUPPORTED, cngEccPublicFromPrivate("1.2.3", d.data(), null.data()));
  EXPECT_TRUE(cngEccAvailable());
}

}  // namespace
