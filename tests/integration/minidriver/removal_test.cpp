// Key operations with the card pulled at each of their commands (before the command, or after it with its
// answer lost), in process on a copy of "f5-pki": RSA and ECDSA signatures, RSA decryption, an ECDH
// agreement and a derivation. Each attempt answers SCARD_W_REMOVED_CARD with nothing left with the host;
// after the card is back, a new context and a login, the operation works and every container shows the
// keys it had.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ecc_harness.h"

namespace {

using ecctest::Bytes;

// N (container 0): the fixture's RSA-2048 keys; E (container 2): its P-256 exchange key; container 3 gets
// a P-256 signature key.
constexpr int kRsa = 0, kEcdh = 2, kEcdsa = 3;

class Removal : public ecctest::EccCard {
 protected:
  struct Shown {
    Bytes kx, sig;
    bool operator==(const Shown& o) const { return kx == o.kx && sig == o.sig; }
  };
  Shown shown(int index) {
    Shown s;
    EXPECT_EQ(publicKeys(index, &s.kx, &s.sig), 0u) << "container " << index;
    return s;
  }
  std::vector<Shown> containers() { return {shown(kRsa), shown(kEcdh), shown(kEcdsa)}; }

  void prepare() {
    open("f5-pki");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(login(), 0u);
    ASSERT_EQ(generate(kEcdsa, AT_ECDSA_P256), 0u);
    sigKey = publicKey(kRsa, 1);
    kxKey = publicKey(kRsa, 0);
    ASSERT_EQ(sigKey.n.size(), 256u);
    ecdsaXY = point(kEcdsa, AT_ECDSA_P256);
    ecdhXY = point(kEcdh, AT_ECDHE_P256);
    ASSERT_EQ(ecdhXY.size(), 64u);
    ASSERT_TRUE(ossl::ecdhPeer("P-256", ecdhXY, peerXY, z));
  }
  Bytes peer() const { return ecctest::peerBlob("ECK1", 32, peerXY); }

  // One key operation: `run` is the entry the card is pulled in; `right`, after its success, checks what
  // it gave (sending nothing the sweep counts as the entry's).
  struct Operation {
    const char* name;
    std::function<DWORD()> run;
    std::function<bool()> right;
  };

  // For each command of the operation, on a fresh copy of the card (cold), after the operation ran there
  // once (warm) and so with the token's state refresh due, and both ways of pulling: the attempt fails as
  // the card's absence with nothing left with the host; after re-insertion the context's next refreshing
  // entry finds the login gone, and in a new context with a login the operation works and the containers
  // are as they were. `before` readies each context.
  void sweep(const Operation& op, const std::function<void()>& before = nullptr,
             const std::vector<const char*>& phases = {"cold", "warm", "refresh due"}) {
    for (const char* phase : phases) {
      const bool warm = phase[0] != 'c';
      for (bool after : {false, true}) {
        for (int k = 1; k <= 64; ++k) {
          SCOPED_TRACE(std::string(op.name) + " (" + phase + ")" + (after ? ": pulled after command " : ": pulled at command ") +
                       std::to_string(k));
          recovered = false;
          close();
          prepare();
          ASSERT_FALSE(HasFatalFailure());
          const std::vector<Shown> keys = containers();
          if (before) before();
          if (warm) {
            ASSERT_EQ(op.run(), 0u);
            ASSERT_TRUE(op.right());
          }
          if (phase[0] == 'r') token->lastUpdateMs = 0;
          Tap::faults.push_back({{}, k, 0, true, after});
          const DWORD rc = op.run();
          if (!Tap::faults.empty()) {
            // Past the operation's last command: it ran as without a fault.
            Tap::faults.clear();
            EXPECT_EQ(rc, 0u);
            EXPECT_TRUE(rc == 0 && op.right());
            break;
          }
          EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_REMOVED_CARD)) << std::hex << rc;
          EXPECT_EQ(mdAllocOutstanding(), 0);
          ksim::inprocInsert(0);
          // The next refreshing entry of this context finds the login gone with the card. (The simulator's
          // reader shows no card change, so its token keeps the agreements; through pcscd they go too.)
          token->lastUpdateMs = 0;
          EXPECT_TRUE(shown(kRsa) == keys[0]);
          EXPECT_EQ(RsaCard::sign(kRsa, SignRequest{}, digest, nullptr), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
          reattach();
          ASSERT_EQ(login(), 0u);
          if (before) before();
          recovered = true;
          const DWORD again = op.run();
          EXPECT_EQ(again, 0u);
          EXPECT_TRUE(again == 0 && op.right());
          EXPECT_TRUE(containers() == keys) << "a container changed";
          if (HasFailure()) return;
        }
      }
    }
  }

  rsatest::PublicKey sigKey, kxKey;
  Bytes ecdsaXY, ecdhXY, peerXY, z;
  Bytes digest = ecctest::digest("SHA256", {'r', 'm'});
  Bytes result;  // what the last run gave
  BYTE agreement = 0;
  bool recovered = false;  // the run after the card came back
};

TEST_F(Removal, RsaSignature) {
  sweep({"RSA signature", [&] { return RsaCard::sign(kRsa, SignRequest{}, digest, &result); },
         [&] { return ossl::rsaVerifyPkcs1(sigKey.n, sigKey.e, "SHA256", digest, result); }});
}

TEST_F(Removal, EcdsaSignature) {
  sweep({"ECDSA signature", [&] { return EccCard::sign(kEcdsa, AT_ECDSA_P256, digest, &result); },
         [&] { return ossl::ecdsaVerify("P-256", ecdsaXY, digest, result); }});
}

TEST_F(Removal, RsaDecryption) {
  const Bytes message = {'r', 'm'};
  sweep({"RSA decryption",
         [&] { return decrypt(kRsa, ossl::rsaEncryptPkcs1(kxKey.n, kxKey.e, message), 2, CARD_PADDING_PKCS1, &result); },
         [&] { return result == message; }});
}

// The agreement's secret is checked through a derivation, which sends nothing.
TEST_F(Removal, Agreement) {
  sweep({"agreement", [&] { return agree(kEcdh, peer(), &agreement); },
         [&] {
           Bytes derived;
           ecctest::Params none;
           // After the card came back (a new context) the attempt left no record.
           return (!recovered || agreement == 1) && derive(agreement, u"HASH", 0, none.get(), &derived) == 0 &&
                  derived == ecctest::digest("SHA1", z) && destroy(agreement) == 0;
         }});
}

// The derivation works on the secret the module keeps: where it sends no command there is nothing to pull.
TEST_F(Removal, Derivation) {
  sweep({"derivation",
         [&] {
           ecctest::Params list;
           list.add(KDF_HASH_ALGORITHM, ecctest::utf16("SHA256"));
           return derive(agreement, u"HASH", 0, list.get(), &result);
         },
         [&] { return result == ecctest::digest("SHA256", z); }},
        // Each context needs an agreement of its own.
        [&] { ASSERT_EQ(agree(kEcdh, peer(), &agreement), 0u); });
}

// The generation's state after a tear is rsa_tear_test's; here its answer, and a generation after it.
TEST_F(Removal, Rsa2048Generation) {
  sweep({"RSA-2048 generation", [&] { return create(5, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 2048); },
         [&] {
           Bytes kx, sig;
           rsatest::PublicKey key;
           Bytes signature;
           return blobs(5, &kx, &sig) == 0 && rsatest::parsePublicBlob(sig, &key) && key.bits == 2048 &&
                  RsaCard::sign(5, SignRequest{}, digest, &signature) == 0 &&
                  ossl::rsaVerifyPkcs1(key.n, key.e, "SHA256", digest, signature);
         }},
        nullptr, {"cold"});
}

}  // namespace
