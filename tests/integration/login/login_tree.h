// A small on-card format for the login tests, made with plain applet commands and the PIN-object routines:
// 6666, 6666/5000 with its token information (byte 1: secure), 0005 and 0006, then the administrator's and
// the user's PIN objects (5 tries, 999 iterations). Shared by the in-process and end-to-end login tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "ossl.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_context.h"

namespace logintree {

using Bytes = std::vector<uint8_t>;

inline const Bytes kUserPin = {'1', '2', '3', '4'};
inline const Bytes kAdminPass = {'a', 'd', 'm', 'i', 'n', 'i', 's', 't', 'r', 'a', 't', 'o', 'r', ' ',
                                 'p', 'h', 'r', 'a', 's', 'e'};
inline constexpr int kRetries = 5;

// The login table, in process and through pcscd: a role's login that is right, wrong, wrong at its last
// try, after the PIN was blocked, torn by a removal at its EXTERNAL AUTHENTICATE, or refused there (6982).
enum LoginKind { kRight, kWrong, kLastTry, kBlocked, kRemoved, kRefused };
struct LoginRow {
  const char* name;
  LoginKind kind;
  uint32_t want;
};
inline const LoginRow kLoginRows[] = {
    {"right", kRight, 0},
    {"wrong", kWrong, CKR_PIN_INCORRECT},
    {"wrong at one try left", kLastTry, CKR_PIN_LOCKED},
    {"blocked", kBlocked, CKR_PIN_LOCKED},
    {"removed at EXTERNAL AUTHENTICATE", kRemoved, static_cast<uint32_t>(RC_CARD_REMOVED)},
    {"6982 at EXTERNAL AUTHENTICATE", kRefused, CKR_DEVICE_ERROR},
};
// Wrong logins before the row's own (`tries` the role's maximum): all but one for the last try, all for a
// blocked PIN; and the tries left after the row.
inline int wrongBefore(const LoginRow& row, int tries) {
  return row.kind == kLastTry ? tries - 1 : row.kind == kBlocked ? tries : 0;
}
inline int triesAfter(const LoginRow& row, int tries) {
  return row.kind == kWrong ? tries - 1 : row.kind == kLastTry || row.kind == kBlocked ? 0 : tries;
}

// withUser false: the administrator's objects only (a token whose user PIN is to be initialised); rsm: a
// secure token in RSM mode (token information byte 7).
inline void buildTree(TokenContext* context, bool secure, bool withUser = true, bool rsm = false) {
  const uint8_t open[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvj_SELECT_FILE(context, nullptr, 0, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(context, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t root[1] = {0x6666};
  ASSERT_EQ(kvj_SELECT_FILE(context, root, 1, nullptr), 0);
  ASSERT_EQ(kvj_CREATE_FILE(context, 1, 0x5000, 0, open, nullptr, nullptr, 0), 0);
  const uint16_t token[2] = {0x6666, 0x5000};
  ASSERT_EQ(kvj_SELECT_FILE(context, token, 2, nullptr), 0);
  const uint8_t info[8] = {5, static_cast<uint8_t>(secure ? 1 : 0), 0, 0, 0, 0, 0, static_cast<uint8_t>(rsm ? 1 : 0)};
  ASSERT_EQ(kvj_CREATE_FILE(context, 2, 0x000A, 8, open, nullptr, info, 8), 0);
  const uint8_t zeros[2] = {0, 0};
  ASSERT_EQ(kvj_CREATE_FILE(context, 2, 0x0005, 2, open, nullptr, zeros, 2), 0);
  ASSERT_EQ(kvj_CREATE_FILE(context, 2, 0x0006, 1, open, nullptr, zeros, 1), 0);
  context->currentPath.length = -1;
  ASSERT_EQ(format5IsSecureFormat(context), secure);
  const int32_t fips = secure && !rsm ? 1 : 0;
  ASSERT_EQ(format5CreatePinObjects(context, fips, 0, rsm, 1, kRetries, kAdminPass.data(),
                                    static_cast<int32_t>(kAdminPass.size()), 999),
            0);
  if (!withUser) return;
  ASSERT_EQ(format5CreatePinObjects(context, fips, 0, rsm, 0, kRetries, kUserPin.data(),
                                    static_cast<int32_t>(kUserPin.size()), 999),
            0);
}

// An RSA key in its object DF 6666/5000/0220/<id>, generated on the card (the user logged in), with
// a second-authentication PIN when one is given.
inline constexpr uint16_t kKeyId = 0x3001;

// The key's object DF (0220 made when missing), its second-authentication PIN when one is given; the
// DF stays selected for the key's creation.
inline void makeKeyDf(TokenContext* context, uint16_t id, const Bytes& secondPin = {}) {
  const uint8_t open[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const uint16_t token[2] = {0x6666, 0x5000};
  ASSERT_EQ(kvj_SELECT_FILE(context, token, 2, nullptr), 0);
  const int32_t made = kvj_CREATE_FILE(context, 1, 0x0220, 0, open, nullptr, nullptr, 0);
  ASSERT_TRUE(made == 0 || made == RC_EXISTS);
  context->currentPath.length = -1;
  CardPath df{};
  format5ObjectPath(&df, id);
  uint8_t ac[10];
  acSetNone(ac);
  for (int32_t kind : {AC_KIND_DELETE, AC_KIND_ADMIN, AC_KIND_READ, AC_KIND_WRITE}) acSet(ac, kind, AC_ANYONE);
  ASSERT_EQ(kvjCreateKeyFile(context, &df, ac, 0), 0);
  if (!secondPin.empty()) {
    ASSERT_EQ(format5Create2ndAuthKey(context, id, secondPin.data(), static_cast<int32_t>(secondPin.size())), 0);
  }
  ASSERT_EQ(cardfs_ensureSelected(context, &df), 0);
}

inline void makeRsaKey(TokenContext* context, uint16_t id, int bits, int alwaysAuthenticate,
                       const Bytes& secondPin = {}) {
  makeKeyDf(context, id, secondPin);
  if (::testing::Test::HasFatalFailure()) return;
  KvjRsaKeyInfo info{};
  info.bits = static_cast<uint32_t>(bits);
  info.E = 0x10001;
  ASSERT_EQ(kvjGenRsaKeyPair(context, 0x11, alwaysAuthenticate, &info), 0);
}

// The key's modulus as the card reports it.
inline Bytes rsaModulus(TokenContext* context, uint16_t id) {
  KvjRsaKeyInfo info{};
  EXPECT_EQ(kvjReadRsaKeyInfo(context, id, &info), 0);
  return Bytes(info.N, info.N + info.bits / 8);
}

// Whether the signature is a PKCS#1 v1.5 type-1 block over `digestInfo` under the key's public half
// (e 65537), computed with OpenSSL.
inline bool verifiesPkcs1(TokenContext* context, uint16_t id, const Bytes& digestInfo, const Bytes& signature) {
  const Bytes n = rsaModulus(context, id);
  if (n.empty() || signature.size() != n.size() || digestInfo.size() + 11 > n.size()) return false;
  Bytes block = {0x00, 0x01};
  block.resize(n.size() - digestInfo.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), digestInfo.begin(), digestInfo.end());
  return ossl::rsaPublic(n, 0x10001, signature) == block;
}

}  // namespace logintree
