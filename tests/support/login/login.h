// Login helpers for tests of the on-card format, for every later test too: the user's and the
// administrator's login by PIN, a login with a raw 24-byte key (the tree builder's given keys), the
// administrator's response login (the unblock challenge answered under the administrator key, as the
// unblock-response tool computes it) and the second-authentication login of a key. The keys come from
// login_oracle.h; nothing here is a copy of library code.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "login_oracle.h"
#include "token/cardfs.h"
#include "token/token_context.h"

namespace logintest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Triple-DES (three 8-byte keys) of whole blocks, CBC with a zero IV: one block is its ECB.
inline Bytes des3(const Bytes& key, const Bytes& in) {
  if (key.size() != 24 || in.size() % 8) throw std::invalid_argument("des3: 24-byte key, whole blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  const uint8_t iv[8] = {};
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("des3 failed");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The user's login (format5LoginUser) and the administrator's (format5LoginSo) by PIN / pass phrase.
inline uint32_t loginUser(TokenContext* context, const std::string& pin) {
  return format5LoginUser(context, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<int32_t>(pin.size()));
}
inline uint32_t loginAdmin(TokenContext* context, const std::string& passphrase) {
  return format5LoginSo(context, reinterpret_cast<const uint8_t*>(passphrase.data()),
                        static_cast<int32_t>(passphrase.size()));
}

// A login with a raw key: the role's DF selected, GET CHALLENGE, EXTERNAL AUTHENTICATE of 0x11 or 0x21 with
// the challenge under the key, then the role's flag (no cached secret: a re-login needs the key again).
inline int32_t loginWithKey(TokenContext* context, bool admin, const Bytes& key) {
  if (key.size() != 24) return RC_BAD_ARGUMENT;
  int32_t rc = cardfs_ensureSelected(context, format5Path(admin ? F5P_ROOT : F5P_TOKEN_DF));
  uint8_t challenge[8];
  if (rc == 0) rc = kvj_GET_CHALLENGE(context, 0, challenge, 8);
  if (rc != 0) return rc;
  const Bytes response = des3(key, Bytes(challenge, challenge + 8));
  rc = kvj_EXTERNAL_AUTHENTICATE(context, admin ? 0x21 : 0x11, response.data(), 8);
  if (rc == 0) (admin ? context->adminLoggedIn : context->userLoggedIn) = 1;
  return rc;
}
template <size_t N>
inline int32_t loginWithKey(TokenContext* context, bool admin, const std::array<uint8_t, N>& key) {
  return loginWithKey(context, admin, Bytes(key.begin(), key.end()));
}

// The administrator's response to an unblock challenge: the 8 challenge bytes under the administrator
// key (from the pass phrase, or a key set directly).
inline Bytes adminResponse(const Bytes& adminKey, const uint8_t challenge[8]) {
  return des3(adminKey, Bytes(challenge, challenge + 8));
}

// The administrator's login by response (format5UnlockGetChallenge, then format5LoginSoKey).
inline uint32_t loginAdminByResponse(TokenContext* context, const Bytes& adminKey) {
  uint8_t challenge[8];
  int32_t length = 8;
  const uint32_t rc = format5UnlockGetChallenge(context, challenge, &length);
  if (rc != 0) return rc;
  const Bytes response = adminResponse(adminKey, challenge);
  return format5LoginSoKey(context, response.data());
}
inline uint32_t loginAdminByResponse(TokenContext* context, const std::string& passphrase) {
  return loginAdminByResponse(context, loginoracle::adminKey(bytesOf(passphrase)));
}

// The second-authentication login of a key object (format5Login2ndAuthPin), and its key computed
// test-side from the salt in the key's 000F.
inline uint32_t loginSecondAuth(TokenContext* context, uint32_t id, const std::string& pin) {
  return format5Login2ndAuthPin(context, id, reinterpret_cast<const uint8_t*>(pin.data()),
                                static_cast<int32_t>(pin.size()));
}
inline Bytes secondAuthKey(const std::string& pin, const Bytes& salt) {
  return f5keys::secondAuthKey(bytesOf(pin), salt);
}

}  // namespace logintest
