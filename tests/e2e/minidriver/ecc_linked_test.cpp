// EC containers and agreements with the card module linked in, on a copy of "f5-pki" behind a private
// pcscd (kovra0): a generated ECDSA key signs for OpenSSL, an imported ECDH key agrees with an OpenSSL
// peer and derives what OpenSSL derives, and a card taken out and put back takes the agreements with it;
// the fixture's RSA keys sign and decrypt, and after the card was out the login must be given again.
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

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kReader = "Kovra VPCD 00 00";

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes blob(const char* magic, size_t L, std::initializer_list<Bytes> parts) {
  Bytes out(magic, magic + 4);
  const Bytes cb = le32(static_cast<uint32_t>(L));
  out.insert(out.end(), cb.begin(), cb.end());
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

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
  DWORD create(BYTE index, DWORD flags, DWORD spec, Bytes key = {}) {
    return call([&] {
      return CardCreateContainerEx(card, index, flags, spec, 0, key.empty() ? nullptr : key.data(), ROLE_USER);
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
};

// Waits until a fresh connection to the reader succeeds (card present) or fails (card out).
bool waitPresence(bool present) {
  for (int i = 0; i < 100; ++i) {
    MdPcsc probe{};
    const bool connected = mdPcscConnect(&probe, kReader) == 0;
    if (connected) mdPcscDisconnect(&probe);
    if (connected == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class EccLinked : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.acquired, 0u);
    ASSERT_EQ(host.login(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(mdAllocOutstanding(), 0);
    EXPECT_EQ(mdDhCalls(), 0);
  }
  Host host;
};

TEST_F(EccLinked, GeneratedKeySignsAndImportedKeyAgrees) {
  // Container 3 has no cmapfile record: the key's container name is empty.
  ASSERT_EQ(host.create(3, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256), 0u);
  const Bytes xy = host.point(3, 1);
  ASSERT_EQ(xy.size(), 64u);
  Bytes hash = sha256({1, 2, 3});
  CARD_SIGNING_INFO sign{};
  sign.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  sign.bContainerIndex = 3;
  sign.dwKeySpec = AT_ECDSA_P256;
  sign.pbData = hash.data();
  sign.cbData = 32;
  ASSERT_EQ(host.call([&] { return CardSignData(host.card, &sign); }), 0u);
  const Bytes rs(sign.pbSignedData, sign.pbSignedData + sign.cbSignedData);
  mdFreeBlock(sign.pbSignedData);
  EXPECT_TRUE(ossl::ecdsaVerify("P-256", xy, hash, rs));

  Bytes d, keyXY;
  ASSERT_TRUE(ossl::ecGenerate("P-384", d, keyXY));
  ASSERT_EQ(host.create(4, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDHE_P384, blob("ECK4", 48, {keyXY, d})), 0u);
  EXPECT_EQ(host.point(4, 0), keyXY);
  Bytes peerXY, z;
  ASSERT_TRUE(ossl::ecdhPeer("P-384", keyXY, peerXY, z));
  BYTE agreement = 0;
  ASSERT_EQ(host.agree(4, blob("ECK3", 48, {peerXY}), &agreement), 0u);
  Bytes name = {'S', 0, 'H', 0, 'A', 0, '2', 0, '5', 0, '6', 0, 0, 0};
  BCryptBuffer buffer{static_cast<ULONG>(name.size()), KDF_HASH_ALGORITHM, name.data()};
  BCryptBufferDesc list{BCRYPTBUFFER_VERSION, 1, &buffer};
  Bytes derived;
  ASSERT_EQ(host.derive(agreement, u"HASH", &list, &derived), 0u);
  EXPECT_EQ(derived, sha256(z));
}

// E (container 2) is the fixture's P-256 exchange key. Its agreements go when the card leaves: after the
// card is back, the first entry that brings the state up to date drops them with the login.
TEST_F(EccLinked, AgreementsGoWithTheCard) {
  const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  ASSERT_NE(pid, nullptr);
  const Bytes xy = host.point(2, 0);
  ASSERT_EQ(xy.size(), 64u);
  Bytes peerXY, z;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", xy, peerXY, z));
  const Bytes peer = blob("ECK1", 32, {peerXY});
  BYTE first = 0, second = 0;
  ASSERT_EQ(host.agree(2, peer, &first), 0u);
  ASSERT_EQ(host.agree(2, peer, &second), 0u);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  BCryptBufferDesc none{BCRYPTBUFFER_VERSION, 0, nullptr};
  Bytes derived;
  ASSERT_EQ(host.derive(second, u"HASH", &none, &derived), 0u);

  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(pid)), SIGUSR1), 0);
  ASSERT_TRUE(waitPresence(false));
  BYTE during = 0xEE;
  EXPECT_EQ(host.agree(2, peer, &during), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(pid)), SIGUSR2), 0);
  ASSERT_TRUE(waitPresence(true));
  uint32_t rv = 1;
  for (int i = 0; i < 50 && rv != 0; ++i) {
    rv = mdPcscReconnect(&host.pcsc);
    if (rv != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(rv, 0u);
  // Past the module's refresh interval, a refreshing entry sees the new card.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(host.point(2, 0), xy);
  EXPECT_EQ(host.derive(second, u"HASH", &none, &derived), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(host.derive(first, u"HASH", &none, &derived), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  // The login went too; after a new one the indexes start again at 1.
  BYTE again = 0;
  EXPECT_EQ(host.agree(2, peer, &again), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_EQ(host.login(), 0u);
  ASSERT_EQ(host.agree(2, peer, &again), 0u);
  EXPECT_EQ(again, 1);
  ASSERT_EQ(host.derive(again, u"HASH", &none, &derived), 0u);
  Bytes sha1(20);
  unsigned int n = 0;
  EVP_Digest(z.data(), z.size(), sha1.data(), &n, EVP_sha1(), nullptr);
  EXPECT_EQ(derived, sha1);
}

// N (container 0) holds the fixture's two RSA-2048 keys. With the card out, signing and decryption answer
// SCARD_W_REMOVED_CARD; once it is back the first refreshing entry drops the login, and after a new login
// both keys work as before.
class RsaLinked : public EccLinked {
 protected:
  // The modulus (big-endian) of the container's key of the kind.
  Bytes modulus(BYTE index, int kind) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (host.call([&] { return CardGetContainerInfo(host.card, index, 0, &info); }) != 0) return {};
    const BYTE* b = kind == 1 ? info.pbSigPublicKey : info.pbKeyExPublicKey;
    const DWORD n = kind == 1 ? info.cbSigPublicKey : info.cbKeyExPublicKey;
    Bytes out;
    if (n > 20) out.assign(std::reverse_iterator<const BYTE*>(b + n), std::reverse_iterator<const BYTE*>(b + 20));
    mdFreeBlock(info.pbKeyExPublicKey);
    mdFreeBlock(info.pbSigPublicKey);
    return out;
  }
  DWORD sign(const Bytes& n, bool* verified) {
    Bytes digest = sha256({'r', 's', 'a'});
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.dwKeySpec = AT_SIGNATURE;
    info.aiHashAlg = CALG_SHA_256;
    info.pbData = digest.data();
    info.cbData = 32;
    const DWORD rc = host.call([&] { return CardSignData(host.card, &info); });
    *verified = false;
    if (rc == 0) {
      const Bytes sig(std::reverse_iterator<BYTE*>(info.pbSignedData + info.cbSignedData),
                      std::reverse_iterator<BYTE*>(info.pbSignedData));
      mdFreeBlock(info.pbSignedData);
      *verified = ossl::rsaVerifyPkcs1(n, 65537, "SHA256", digest, sig);
    }
    return rc;
  }
  DWORD decrypt(const Bytes& n, bool* same) {
    const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
    const Bytes cipher = ossl::rsaEncryptPkcs1(n, 65537, message);
    Bytes data(cipher.rbegin(), cipher.rend());
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = 2;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.dwPaddingType = CARD_PADDING_PKCS1;
    const DWORD rc = host.call([&] { return CardRSADecrypt(host.card, &info); });
    *same = rc == 0 && Bytes(data.rend() - info.cbData, data.rend()) == message;
    return rc;
  }
};

TEST_F(RsaLinked, SigningAndDecryptionWhenTheCardLeaves) {
  const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  ASSERT_NE(pid, nullptr);
  const Bytes sigN = modulus(0, 1), kxN = modulus(0, 0);
  ASSERT_EQ(sigN.size(), 256u);
  ASSERT_EQ(kxN.size(), 256u);
  bool ok = false;
  ASSERT_EQ(sign(sigN, &ok), 0u);
  EXPECT_TRUE(ok);
  ASSERT_EQ(decrypt(kxN, &ok), 0u);
  EXPECT_TRUE(ok);

  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(pid)), SIGUSR1), 0);
  ASSERT_TRUE(waitPresence(false));
  EXPECT_EQ(sign(sigN, &ok), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(decrypt(kxN, &ok), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(pid)), SIGUSR2), 0);
  ASSERT_TRUE(waitPresence(true));
  uint32_t rv = 1;
  for (int i = 0; i < 50 && rv != 0; ++i) {
    rv = mdPcscReconnect(&host.pcsc);
    if (rv != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(rv, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(sign(sigN, &ok), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_EQ(decrypt(kxN, &ok), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  ASSERT_EQ(host.login(), 0u);
  EXPECT_EQ(modulus(0, 1), sigN);
  EXPECT_EQ(modulus(0, 0), kxN);
  ASSERT_EQ(sign(sigN, &ok), 0u);
  EXPECT_TRUE(ok);
  ASSERT_EQ(decrypt(kxN, &ok), 0u);
  EXPECT_TRUE(ok);
}

}  // namespace
