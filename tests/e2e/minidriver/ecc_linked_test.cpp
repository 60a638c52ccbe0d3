// EC containers and agreements with the card module linked in, on a copy of "f5-pki" behind a private
// pcscd (kovra0): a generated ECDSA key signs for OpenSSL, an imported ECDH key agrees with an OpenSSL
// peer and derives what OpenSSL derives, and a card taken out and put back takes the agreements with it;
// the fixture's RSA keys sign and decrypt, and after the card was out the login must be given again.
#include "linked_host.h"

namespace {

using namespace linkedhost;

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
  bool verified = false;
  ASSERT_EQ(host.signP256(3, sha256({1, 2, 3}), xy, &verified), 0u);
  EXPECT_TRUE(verified);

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
  ASSERT_TRUE(insertAndReconnect(host));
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
  EXPECT_EQ(derived, sha1(z));
}

// N (container 0) holds the fixture's two RSA-2048 keys. With the card out, signing and decryption answer
// SCARD_W_REMOVED_CARD; once it is back the first refreshing entry drops the login, and after a new login
// both keys work as before.
class RsaLinked : public EccLinked {
 protected:
  Bytes modulus(BYTE index, int kind) { return host.modulus(index, kind); }
  DWORD sign(const Bytes& n, bool* verified) { return host.signRsa(0, AT_SIGNATURE, n, verified); }
  DWORD decrypt(const Bytes& n, bool* same) { return host.decryptRsa(0, n, same); }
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
  ASSERT_TRUE(insertAndReconnect(host));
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
