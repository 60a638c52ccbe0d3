// One host context of the card module linked in, on the simulated card in slot kovra0 behind a private
// pcscd: each entry inside a PC/SC transaction, with the records filled in as a host fills them and the
// host's blocks taken back; the card taken out and put back through kovra-vcard's signals.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cardmod_fixtures.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "ossl.h"

namespace linkedhost {

using Bytes = std::vector<uint8_t>;
inline constexpr const char* kReader = "Kovra VPCD 00 00";

inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes blob(const char* magic, size_t L, std::initializer_list<Bytes> parts) {
  Bytes out(magic, magic + 4);
  const Bytes cb = le32(static_cast<uint32_t>(L));
  out.insert(out.end(), cb.begin(), cb.end());
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}
inline Bytes sha256(const Bytes& data) { return digestOf(EVP_sha256(), data); }
inline Bytes sha1(const Bytes& data) { return digestOf(EVP_sha1(), data); }

// One context of the host on kovra0; each entry inside a PC/SC transaction.
struct Host {
  MdPcsc pcsc{};
  CARD_DATA* card = nullptr;
  DWORD acquired = 0xFFFFFFFF;
  Host() {
    if (mdPcscConnect(&pcsc, kReader) != 0) return;
    card = static_cast<CARD_DATA*>(mdCardDataNew(7, pcsc.atr, pcsc.atrLength, "Kovra", pcsc.context, pcsc.card));
    acquired = call([&] { return CardAcquireContext(card, 0); });
  }
  ~Host() {
    if (card != nullptr && card->pvVendorSpecific != nullptr) call([&] { return CardDeleteContext(card); });
    mdCardDataFree(card);
    if (card != nullptr) mdPcscDisconnect(&pcsc);
  }
  DWORD call(const std::function<DWORD()>& f) {
    mdPcscBegin(&pcsc);
    const DWORD rc = f();
    mdPcscEnd(&pcsc);
    return rc;
  }
  DWORD login() {
    std::string pin = cardmodfx::kF5UserPin;
    return call([&] {
      return CardAuthenticatePin(card, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                 static_cast<DWORD>(pin.size()), nullptr);
    });
  }
  DWORD create(BYTE index, DWORD flags, DWORD keySpec, Bytes key = {}, DWORD bits = 0) {
    return call([&] {
      return CardCreateContainerEx(card, index, flags, keySpec, bits, key.empty() ? nullptr : key.data(), ROLE_USER);
    });
  }
  // X ‖ Y of a container's key of the kind (kind 1: signature).
  Bytes point(BYTE index, int kind) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (call([&] { return CardGetContainerInfo(card, index, 0, &info); }) != 0) return {};
    Bytes out;
    const BYTE* b = kind == 1 ? info.pbSigPublicKey : info.pbKeyExPublicKey;
    const DWORD n = kind == 1 ? info.cbSigPublicKey : info.cbKeyExPublicKey;
    if (n > 8) out.assign(b + 8, b + n);
    mdFreeBlock(info.pbKeyExPublicKey);
    mdFreeBlock(info.pbSigPublicKey);
    return out;
  }
  DWORD agree(BYTE index, Bytes peer, BYTE* agreement) {
    CARD_DH_AGREEMENT_INFO info{};
    info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
    info.bContainerIndex = index;
    info.dwPublicKey = static_cast<DWORD>(peer.size());
    info.pbPublicKey = peer.data();
    const DWORD rc = call([&] { return CardConstructDHAgreement(card, &info); });
    *agreement = info.bSecretAgreementIndex;
    return rc;
  }
  DWORD derive(BYTE agreement, const char16_t* kdf, BCryptBufferDesc* list, Bytes* out) {
    CARD_DERIVE_KEY info{};
    info.dwVersion = CARD_DERIVE_KEY_VERSION;
    info.pwszKDF = const_cast<LPWSTR>(kdf);
    info.bSecretAgreementIndex = agreement;
    info.pParameterList = list;
    const DWORD rc = call([&] { return CardDeriveKey(card, &info); });
    out->clear();
    if (rc == 0) {
      out->assign(info.pbDerivedKey, info.pbDerivedKey + info.cbDerivedKey);
      mdFreeBlock(info.pbDerivedKey);
    }
    return rc;
  }
  // The modulus (big-endian) of the container's RSA key of the kind; empty when it has none.
  Bytes modulus(BYTE index, int kind) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (call([&] { return CardGetContainerInfo(card, index, 0, &info); }) != 0) return {};
    const BYTE* b = kind == 1 ? info.pbSigPublicKey : info.pbKeyExPublicKey;
    const DWORD n = kind == 1 ? info.cbSigPublicKey : info.cbKeyExPublicKey;
    Bytes out;
    if (n > 20) out.assign(std::reverse_iterator<const BYTE*>(b + n), std::reverse_iterator<const BYTE*>(b + 20));
    mdFreeBlock(info.pbKeyExPublicKey);
    mdFreeBlock(info.pbSigPublicKey);
    return out;
  }
  // A PKCS#1 SHA-256 signature by the container's RSA key of the kind; `verified` when OpenSSL accepts it
  // with the modulus n.
  DWORD signRsa(BYTE index, DWORD keySpec, const Bytes& n, bool* verified) {
    Bytes digest = sha256({'r', 's', 'a'});
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = index;
    info.dwKeySpec = keySpec;
    info.aiHashAlg = CALG_SHA_256;
    info.pbData = digest.data();
    info.cbData = 32;
    const DWORD rc = call([&] { return CardSignData(card, &info); });
    *verified = false;
    if (rc == 0) {
      const Bytes sig(std::reverse_iterator<BYTE*>(info.pbSignedData + info.cbSignedData),
                      std::reverse_iterator<BYTE*>(info.pbSignedData));
      mdFreeBlock(info.pbSignedData);
      *verified = ossl::rsaVerifyPkcs1(n, 65537, "SHA256", digest, sig);
    }
    return rc;
  }
  // An ECDSA signature (r ‖ s) over `digest` by the container's P-256 signature key; `verified` when
  // OpenSSL accepts it with the public point X ‖ Y.
  DWORD signP256(BYTE index, Bytes digest, const Bytes& xy, bool* verified) {
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = index;
    info.dwKeySpec = AT_ECDSA_P256;
    info.pbData = digest.data();
    info.cbData = static_cast<DWORD>(digest.size());
    const DWORD rc = call([&] { return CardSignData(card, &info); });
    *verified = false;
    if (rc == 0) {
      const Bytes rs(info.pbSignedData, info.pbSignedData + info.cbSignedData);
      mdFreeBlock(info.pbSignedData);
      *verified = ossl::ecdsaVerify("P-256", xy, digest, rs);
    }
    return rc;
  }
  // Decrypts OpenSSL's PKCS#1 ciphertext for the modulus n; `same` when the plaintext comes back.
  DWORD decryptRsa(BYTE index, const Bytes& n, bool* same) {
    const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
    const Bytes cipher = ossl::rsaEncryptPkcs1(n, 65537, message);
    Bytes data(cipher.rbegin(), cipher.rend());
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = 2;
    info.bContainerIndex = index;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.dwPaddingType = CARD_PADDING_PKCS1;
    const DWORD rc = call([&] { return CardRSADecrypt(card, &info); });
    *same = rc == 0 && Bytes(data.rend() - info.cbData, data.rend()) == message;
    return rc;
  }
};

// Waits until a fresh connection to the reader succeeds (card present) or fails (card out).
inline bool waitPresence(bool present) {
  for (int i = 0; i < 100; ++i) {
    MdPcsc probe{};
    const bool connected = mdPcscConnect(&probe, kReader) == 0;
    if (connected) mdPcscDisconnect(&probe);
    if (connected == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The kovra-vcard of kovra0 (scripts/with-pcscd), 0 when unknown.
inline pid_t cardPid() {
  const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

// The card put back (SIGUSR2) and the host's handle reconnected to it.
inline bool insertAndReconnect(Host& host) {
  if (kill(cardPid(), SIGUSR2) != 0 || !waitPresence(true)) return false;
  uint32_t rv = 1;
  for (int i = 0; i < 50 && rv != 0; ++i) {
    rv = mdPcscReconnect(&host.pcsc);
    if (rv != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return rv == 0;
}

}  // namespace linkedhost
