// EC containers and agreements through the card module's entries on the in-process simulated token: the
// CNG blobs a host hands in, the entries' calls with their outputs copied out (host blocks freed), and
// OpenSSL's side of each answer (signature checks, ECDH, the derivations).
#pragma once
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "ossl.h"
#include "rsa_harness.h"

namespace ecctest {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes magic(const char text[5]) { return Bytes(text, text + 4); }

// One of the two curves of the containers, as the tests name it.
struct Curve {
  const char* name;  // OpenSSL's name
  size_t L;
  DWORD signSpec, exchangeSpec;
  const char* signPrivate;  // the private blobs' magic
  const char* exchangePrivate;
  const char* signPublic;  // the public blobs' magic
  const char* exchangePublic;
  DWORD bits;
};
inline const Curve kP256{"P-256", 32, AT_ECDSA_P256, AT_ECDHE_P256, "ECS2", "ECK2", "ECS1", "ECK1", 256};
inline const Curve kP384{"P-384", 48, AT_ECDSA_P384, AT_ECDHE_P384, "ECS4", "ECK4", "ECS3", "ECK3", 384};
inline const Curve& curveOfSpec(DWORD keySpec) { return keySpec == AT_ECDSA_P256 || keySpec == AT_ECDHE_P256 ? kP256 : kP384; }
inline bool isSignSpec(DWORD keySpec) { return keySpec == AT_ECDSA_P256 || keySpec == AT_ECDSA_P384; }

// A private key blob: magic, cbKey, X, Y, d.
inline Bytes privateBlob(const char* m, size_t L, const Bytes& xy, const Bytes& d) {
  return cat({magic(m), le32(static_cast<uint32_t>(L)), xy, d});
}
// A peer's public blob.
inline Bytes peerBlob(const char* m, size_t L, const Bytes& xy) {
  return cat({magic(m), le32(static_cast<uint32_t>(L)), xy});
}

// OpenSSL's derivations over a shared secret.
inline Bytes digest(const char* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr);
  out.resize(n);
  return out;
}
inline Bytes hmac(const char* md, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &n);
  out.resize(n);
  return out;
}
// The TLS 1.0 PRF (MD5 and SHA-1 halves), 48 bytes.
inline Bytes tls1Prf(const Bytes& secret, const Bytes& label, const Bytes& seed) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes labelSeed = cat({label, seed});
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(48);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The UTF-16 bytes of an ASCII text, with or without its terminator.
inline Bytes utf16(const std::string& text, bool terminated = true) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// A parameter list the tests build: buffers by type with their own bytes.
struct Params {
  std::vector<std::pair<ULONG, Bytes>> items;
  std::vector<BCryptBuffer> buffers;
  BCryptBufferDesc desc{};
  Params& add(ULONG type, const Bytes& bytes) {
    items.emplace_back(type, bytes);
    return *this;
  }
  BCryptBufferDesc* get() {
    buffers.clear();
    for (auto& [type, bytes] : items)
      buffers.push_back({static_cast<ULONG>(bytes.size()), type, bytes.empty() ? nullptr : bytes.data()});
    desc.ulVersion = BCRYPTBUFFER_VERSION;
    desc.cBuffers = static_cast<ULONG>(buffers.size());
    desc.pBuffers = buffers.empty() ? nullptr : buffers.data();
    return &desc;
  }
};

// On the RSA harness, so that one card can use keys of both kinds.
class EccCard : public rsatest::RsaCard {
 protected:
  // A valid cmapfile record at `index` (the file grown with empty records), as a host writes it before it
  // creates the container.
  DWORD putRecord(int index, const std::string& guid, uint8_t flags = 0x01) {
    Bytes cmap;
    DWORD rc = read("mscp", "cmapfile", &cmap);
    if (rc != 0) return rc;
    if (cmap.size() < static_cast<size_t>(index + 1) * 86) cmap.resize(static_cast<size_t>(index + 1) * 86, 0);
    Bytes record = utf16(guid);
    record.resize(80, 0);
    record.push_back(flags);
    record.resize(86, 0);
    std::copy(record.begin(), record.end(), cmap.begin() + index * 86);
    return write("mscp", "cmapfile", cmap);
  }
  DWORD generate(int index, DWORD keySpec, DWORD bits = 0) {
    return CardCreateContainerEx(card, static_cast<BYTE>(index), CARD_CREATE_CONTAINER_KEY_GEN, keySpec, bits, nullptr,
                                 ROLE_USER);
  }
  DWORD import(int index, Bytes blob, DWORD keySpec = AT_ECDSA_P256) {
    return CardCreateContainerEx(card, static_cast<BYTE>(index), CARD_CREATE_CONTAINER_KEY_IMPORT, keySpec, 0,
                                 blob.data(), ROLE_USER);
  }
  // Both public-key blobs of a container (empty when absent).
  DWORD publicKeys(int index, Bytes* exchange, Bytes* signature) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    const DWORD rc = CardGetContainerInfo(card, static_cast<BYTE>(index), 0, &info);
    exchange->assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    signature->assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
    if (info.pbKeyExPublicKey != nullptr) mdFreeBlock(info.pbKeyExPublicKey);
    if (info.pbSigPublicKey != nullptr) mdFreeBlock(info.pbSigPublicKey);
    return rc;
  }
  // X ‖ Y of the container's key of that specification; empty when it has none.
  Bytes point(int index, DWORD keySpec) {
    Bytes exchange, signature;
    if (publicKeys(index, &exchange, &signature) != 0) return {};
    const Bytes& blob = isSignSpec(keySpec) ? signature : exchange;
    return blob.size() > 8 ? Bytes(blob.begin() + 8, blob.end()) : Bytes();
  }
  DWORD sign(int index, DWORD keySpec, Bytes data, Bytes* rs, DWORD flags = 0, DWORD* size = nullptr) {
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = static_cast<BYTE>(index);
    info.dwKeySpec = keySpec;
    info.dwSigningFlags = flags;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    const DWORD rc = CardSignData(card, &info);
    if (size != nullptr) *size = info.cbSignedData;
    if (rs != nullptr) rs->clear();
    if (rc == 0 && info.pbSignedData != nullptr) {
      if (rs != nullptr) rs->assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
      mdFreeBlock(info.pbSignedData);
    }
    return rc;
  }
  DWORD agree(int index, Bytes blob, BYTE* agreement, DWORD length = 0xFFFFFFFF) {
    CARD_DH_AGREEMENT_INFO info{};
    info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
    info.bContainerIndex = static_cast<BYTE>(index);
    info.dwPublicKey = length == 0xFFFFFFFF ? static_cast<DWORD>(blob.size()) : length;
    info.pbPublicKey = blob.data();
    info.bSecretAgreementIndex = 0xEE;
    const DWORD rc = CardConstructDHAgreement(card, &info);
    if (agreement != nullptr) *agreement = info.bSecretAgreementIndex;
    return rc;
  }
  // A derivation into `out`; `sizeOnly` asks for the length alone (in *size).
  DWORD derive(BYTE agreement, const char16_t* kdf, DWORD flags, BCryptBufferDesc* params, Bytes* out,
               bool sizeOnly = false, DWORD* size = nullptr) {
    CARD_DERIVE_KEY info{};
    info.dwVersion = CARD_DERIVE_KEY_VERSION;
    info.dwFlags = flags | (sizeOnly ? CARD_BUFFER_SIZE_ONLY : 0);
    info.pwszKDF = const_cast<LPWSTR>(kdf);
    info.bSecretAgreementIndex = agreement;
    info.pParameterList = params;
    const DWORD rc = CardDeriveKey(card, &info);
    if (size != nullptr) *size = info.cbDerivedKey;
    if (out != nullptr) out->clear();
    if (rc == 0 && info.pbDerivedKey != nullptr) {
      if (out != nullptr) out->assign(info.pbDerivedKey, info.pbDerivedKey + info.cbDerivedKey);
      mdFreeBlock(info.pbDerivedKey);
    }
    EXPECT_EQ(info.dwFlags & CARD_BUFFER_SIZE_ONLY, 0u);
    return rc;
  }
  DWORD destroy(BYTE agreement) { return CardDestroyDHAgreement(card, agreement, 0); }

  // An exchange key of the curve at `index` (record written first); false when any step failed.
  bool exchangeKey(int index, const Curve& c) {
    return putRecord(index, "ecdh-" + std::to_string(index)) == 0 && generate(index, c.exchangeSpec) == 0;
  }
  // An agreement with a fresh OpenSSL peer on the container's curve: its index and the shared secret.
  bool agreeWithPeer(int index, const Curve& c, BYTE* agreement, Bytes* z) {
    const Bytes xy = point(index, c.exchangeSpec);
    Bytes peerXY;
    if (xy.size() != 2 * c.L || !ossl::ecdhPeer(c.name, xy, peerXY, *z)) return false;
    return agree(index, peerBlob(c.exchangePublic, c.L, peerXY), agreement) == 0;
  }
  // ECDSA (0x80 0x0C 0x12) and ECDH (0x80 0x0C 0x14) commands in the tap's log.
  int ecdsaCommands() { return Tap::count({0x80, 0x0C, 0x12}); }
  int ecdhCommands() { return Tap::count({0x80, 0x0C, 0x14}); }
};

}  // namespace ecctest
