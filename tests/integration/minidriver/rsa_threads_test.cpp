// Threads with contexts of their own on one simulated token sign and decrypt with two shared RSA containers
// and agree with a shared P-256 container at once: every signature verifies, every plaintext is the one
// encrypted, every derivation is that of the thread's own peer, with nothing left with the host.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ecc_harness.h"
#include "rsa_harness.h"

namespace {
using rsatest::Bytes;
using rsatest::PublicKey;
using rsatest::reversed;

class RsaThreads : public rsatest::RsaCard {};

TEST_F(RsaThreads, SignDecryptAndAgreeOnSharedContainers) {
  openPreset("plain");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  putRecord(0, guidOf(0));
  putRecord(1, guidOf(1));
  ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
  ASSERT_EQ(create(1, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
  // Both public keys are read once on the main thread, before any worker starts. The workers then
  // only read them through the lambda's reference capture, so they need no lock.
  const PublicKey signer = publicKey(0, 1), decrypter = publicKey(1, 0);
  putRecord(2, guidOf(2));
  ASSERT_EQ(create(2, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, 256), 0u);
  Bytes kx, sig;
  ASSERT_EQ(blobs(2, &kx, &sig), 0u);
  ASSERT_EQ(kx.size(), 8u + 64);
  // The exchange blob is an 8-byte header followed by X and Y of 32 bytes each, 72 bytes in total,
  // so the bare point starts at offset 8.
  const Bytes ecPoint(kx.begin() + 8, kx.end());

  constexpr int kThreads = 8, kRounds = 8;
  std::vector<Context> contexts;
  for (int t = 0; t < kThreads; ++t) {
    int32_t rc = 0;
    // Contexts are acquired and logged in one after another here, so the concurrent part starts
    // with each thread already holding an authenticated card of its own.
    contexts.push_back(acquire(&rc));
    ASSERT_EQ(rc, 0);
    const std::string pin = userPin;
    ASSERT_EQ(CardAuthenticatePin(contexts.back().card, const_cast<LPWSTR>(u"user"),
                                  reinterpret_cast<PBYTE>(const_cast<char*>(pin.data())), static_cast<DWORD>(pin.size()),
                                  nullptr),
              0u);
  }
  // Workers count failures instead of asserting, because a fatal assertion inside the lambda would
  // only leave that lambda. The total is checked after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The card and t are copied because the loop moves on while the thread runs. The rest is
    // captured by reference and must outlive the join below.
    threads.emplace_back([&, c = contexts[static_cast<size_t>(t)].card, t] {
      for (int round = 0; round < kRounds; ++round) {
        Bytes digest(32);
        unsigned int n = 0;
        // Thread 3 in round 5 encrypts {3, 5}. No two rounds share a message, so a result handed
        // to the wrong thread shows up as a mismatch.
        const Bytes message = {uint8_t(t), uint8_t(round)};
        EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr);
        CARD_SIGNING_INFO info{};
        info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
        info.bContainerIndex = 0;
        info.dwKeySpec = AT_SIGNATURE;
        info.aiHashAlg = CALG_SHA_256;
        info.pbData = digest.data();
        info.cbData = 32;
        if (CardSignData(c, &info) != 0) {
          ++failures;
        } else {
          // The card module returns the signature least significant byte first, while OpenSSL
          // expects the opposite order. The bytes are copied out before the block is freed.
          const Bytes sig = reversed(Bytes(info.pbSignedData, info.pbSignedData + info.cbSignedData));
          mdFreeBlock(info.pbSignedData);
          if (!ossl::rsaVerifyPkcs1(signer.n, signer.e, "SHA256", digest, sig)) ++failures;
        }
        Bytes data = reversed(ossl::rsaEncryptPkcs1(decrypter.n, decrypter.e, message));
        CARD_RSA_DECRYPT_INFO d{};
        d.dwVersion = 2;
        d.bContainerIndex = 1;
        d.dwKeySpec = AT_KEYEXCHANGE;
        d.pbData = data.data();
        d.cbData = static_cast<DWORD>(data.size());
        d.dwPaddingType = CARD_PADDING_PKCS1;
        // Decryption happens in place: cbData goes in as the ciphertext length, 128 bytes for a
        // 1024-bit key, and comes back as the plaintext length, 2. The comparison runs only if the
        // call succeeded.
        if (CardRSADecrypt(c, &d) != 0 || reversed(Bytes(data.begin(), data.begin() + d.cbData)) != message) ++failures;

        Bytes peerXY, z;
        if (!ossl::ecdhPeer("P-256", ecPoint, peerXY, z)) {
          ++failures;
          continue;
        }
        Bytes peer = ecctest::peerBlob("ECK1", 32, peerXY);
        CARD_DH_AGREEMENT_INFO agreement{};
        agreement.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
        agreement.bContainerIndex = 2;
        agreement.dwPublicKey = static_cast<DWORD>(peer.size());
        agreement.pbPublicKey = peer.data();
        if (CardConstructDHAgreement(c, &agreement) != 0) {
          ++failures;
          continue;
        }
        ecctest::Params params;
        params.add(KDF_HASH_ALGORITHM, ecctest::utf16("SHA256"));
        CARD_DERIVE_KEY derive{};
        derive.dwVersion = CARD_DERIVE_KEY_VERSION;
        derive.pwszKDF = const_cast<LPWSTR>(u"HASH");
        derive.bSecretAgreementIndex = agreement.bSecretAgreementIndex;
        derive.pParameterList = params.get();
        if (CardDeriveKey(c, &derive) != 0) {
          ++failures;
        } else {
          // The HASH derivation with SHA256 must equal the digest of z, the secret computed on the
          // peer's side.
          if (Bytes(derive.pbDerivedKey, derive.pbDerivedKey + derive.cbDerivedKey) != ecctest::digest("SHA256", z)) ++failures;
          mdFreeBlock(derive.pbDerivedKey);
        }
        // This runs even when the derivation failed, so a failed round does not keep its
        // agreement.
        if (CardDestroyDHAgreement(c, agreement.bSecretAgreementIndex, 0) != 0) ++failures;
      }
    });
  }
  // All threads must finish before any context is released, since they use the cards until their
  // last round.
  for (std::thread& t : threads) t.join();
  for (Context& c : contexts) release(c);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

}  // namespace
