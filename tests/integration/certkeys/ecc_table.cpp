/*
 * Builds a table of test steps that take an EC private key on a token from creation to deletion,
 * for two curves, imported or generated, with and without a second PIN. Running a step hands its
 * captured case to one shared routine. That routine has the token sign and derive, then checks
 * both results with OpenSSL against the public point read from the token.
 */
#include "ecc_table.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/der.h"
#include "format5/format5.h"
#include "pkcs11/ckdefs.h"
#include "token/kvj_token.h"
#include "token/token_ops.h"

namespace certkeys {
namespace {

// Compares addresses, not text, so curve must be the kCurveP384 pointer itself; a copy of the same
// string would count as P-256.
const char* osslName(const char* curve) { return curve == kCurveP384 ? "P-384" : "P-256"; }
size_t sizeOf(const char* curve) { return curve == kCurveP384 ? 48 : 32; }

Bytes oidDer(const char* curve) {
  uint8_t der[80];
  return Bytes(der, der + derOidFromText(curve, der));
}

void ecTemplate(Template& t, const char* curve, bool alwaysAuthenticate) {
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).ulong(CKA_PRIVATE, 1).ulong(CKA_SIGN, 1);
  t.ulong(CKA_DERIVE, 1).bytes(CKA_START_DATE, {}).bytes(CKA_END_DATE, {}).text(CKA_LABEL, "ec key");
  t.bytes(CKA_SUBJECT, {}).bytes(CKA_ID, {0x0E, 0xCC}).bytes(CKA_ALLOWED_MECHANISMS, {});
  t.bytes(CKA_UNWRAP_TEMPLATE, {}).ulong(KVCKA_ALWAYS_LOGIN_USER, 0).text(KVCKA_CAPI_KEY_CONTAINER, "ec container");
  t.bytes(CKA_EC_PARAMS, oidDer(curve));
  // The PIN is the same six bytes that secondAuth presents later.
  if (alwaysAuthenticate) t.ulong(CKA_ALWAYS_AUTHENTICATE, 1).text(KVCKA_2NDAUTH_PIN, "second");
}

// One key through its life: create, find, attributes, ECDSA and ECDH checked by OpenSSL, delete.
void lifecycle(TokenContext* c, const std::function<std::string()>& snapshot, const char* curve, bool imported,
               bool alwaysAuthenticate) {
  // The curve file is made by the first key of a curve and stays: make it first, so that the snapshot
  // after the delete is the one before the create.
  ASSERT_EQ(ensureCurveFile(c, curve, 1), 0);
  const std::string before = snapshot();
  Bytes scalar, hostXY;
  Template t;
  ecTemplate(t, curve, alwaysAuthenticate);
  uint32_t handle = 0;
  if (imported) {
    ASSERT_TRUE(ossl::ecGenerate(osslName(curve), scalar, hostXY));
    Bytes value = scalar;
    value.insert(value.begin(), 0x00);  // a leading zero is dropped
    t.bytes(CKA_VALUE, value);
    ASSERT_EQ(format5CreateObject(c, &t.t, &handle), 0u);
  } else {
    ASSERT_EQ(kvjTokenOps.genEccKeyPair(c, curve, &t.t, &handle), 0u);
  }
  const std::vector<uint32_t> listed = find(c, CKO_PRIVATE_KEY, CKK_EC);
  // Exactly one match requires a token with no other EC private key at the start.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], handle);
  EXPECT_EQ(readUlong(c, handle, CKA_CLASS), CKO_PRIVATE_KEY);
  EXPECT_EQ(readUlong(c, handle, CKA_KEY_TYPE), CKK_EC);
  EXPECT_EQ(readAttr(c, handle, CKA_EC_PARAMS), oidDer(curve));
  const size_t L = sizeOf(curve);
  const Bytes point = readAttr(c, handle, CKA_EC_POINT);
  // The point is a DER octet string: tag 04, a length byte, then 04 for uncompressed, X and Y.
  // P-256 gives 67 bytes with length 65, P-384 gives 99 with length 97; both lengths are below
  // 128, so one byte holds them.
  ASSERT_EQ(point.size(), 2 * L + 3);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(point[1], 2 * L + 1);
  EXPECT_EQ(point[2], 0x04);
  const Bytes xy(point.begin() + 3, point.end());
  // The template carries no public point, so the token has to work it out from the private scalar.
  if (imported) {
    EXPECT_EQ(xy, hostXY);
  }
  uint32_t error = 0;
  (void)readAttr(c, handle, CKA_VALUE, &error);
  EXPECT_EQ(error, static_cast<uint32_t>(CKR_ATTRIBUTE_SENSITIVE));
  // ecTemplate sets neither attribute, so these values come from the token itself.
  EXPECT_EQ(readUlong(c, handle, CKA_SENSITIVE), 1u);
  EXPECT_EQ(readUlong(c, handle, CKA_EXTRACTABLE), 0u);
  int32_t size = 0;
  EXPECT_EQ(format5GetObjectSize(c, handle, &size), 0u);
  EXPECT_GT(size, 0);

  auto secondAuth = [&] {
    if (alwaysAuthenticate) {
      ASSERT_EQ(kvjTokenOps.login2ndAuthPin(c, handle, reinterpret_cast<const uint8_t*>("second"), 6), 0u);
    }
  };
  // ECDSA through slot 59, checked by OpenSSL.
  const Bytes hash = ossl::sha(256, Bytes{'m', 's', 'g'});
  // r and s take L bytes each: 64 in all for P-256, 96 for P-384.
  Bytes signature(2 * L);
  int32_t length = static_cast<int32_t>(signature.size());
  secondAuth();
  ASSERT_EQ(kvjTokenOps.signFinal(c, handle, CKM_ECDSA, hash.data(), static_cast<int32_t>(hash.size()),
                                  signature.data(), &length),
            0u);
  ASSERT_EQ(length, static_cast<int32_t>(2 * L));
  EXPECT_TRUE(ossl::ecdsaVerify(osslName(curve), xy, hash, signature));
  // One second login covers one signature, so repeating the call without a new login must be
  // refused. The length is set again because the call both reads and writes it.
  if (alwaysAuthenticate) {
    length = static_cast<int32_t>(signature.size());
    EXPECT_EQ(kvjTokenOps.signFinal(c, handle, CKM_ECDSA, hash.data(), static_cast<int32_t>(hash.size()),
                                    signature.data(), &length),
              static_cast<uint32_t>(CKR_USER_NOT_LOGGED_IN));
  }
  // ECDH through slot 47 against an OpenSSL peer.
  Bytes peer, shared, secret(L);
  ASSERT_TRUE(ossl::ecdhPeer(osslName(curve), xy, peer, shared));
  // The signature used up the earlier login, so the derivation needs its own.
  secondAuth();
  ASSERT_EQ(kvjTokenOps.execECDH(c, handle, curve, peer.data(), static_cast<int32_t>(peer.size()), secret.data()), 0u);
  EXPECT_EQ(secret, shared);

  ASSERT_EQ(format5DestroyObject(c, handle, nullptr, 0), 0u);
  EXPECT_TRUE(find(c, CKO_PRIVATE_KEY, CKK_EC).empty());
  EXPECT_EQ(snapshot(), before);
}

}  // namespace

std::vector<Step> ecLifecycleTable(bool) {
  std::vector<Step> steps;
  for (const char* curve : {kCurveP256, kCurveP384}) {
    const std::string name = osslName(curve);
    for (int imported = 0; imported < 2; ++imported) {
      for (int always = 0; always < 2; ++always) {
        // The lambda captures by value because the loop variables are gone when the step runs; the
        // copied curve pointer still compares equal in osslName and sizeOf.
        steps.push_back({"EC key", name + (imported ? " import" : " generation") + (always ? ", always authenticate" : ""),
                         [=](TokenContext* c, const std::function<std::string()>& snapshot) {
                           lifecycle(c, snapshot, curve, imported != 0, always != 0);
                         }});
      }
    }
  }
  return steps;
}

}  // namespace certkeys
