// Four threads with contexts of their own on one simulated token make, use and destroy agreements with the
// same exchange key: every derivation gives the secret's hash, and no agreement index is held twice.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ecc_harness.h"

namespace {
using namespace ecctest;

// Runs four host contexts against the fixture's one token and watches the agreement indexes from
// outside. The main thread prepares a key, a peer point and the expected hash, then each thread
// repeats construct, derive and destroy. A mutex guards the set of live indexes, two atomic
// counters collect what went wrong, and the main thread judges them after the joins.
class EccThreads : public EccCard {};

TEST_F(EccThreads, AgreementsOnASharedToken) {
  open("f5");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  ASSERT_TRUE(exchangeKey(0, kP256));
  const Bytes xy = point(0, AT_ECDHE_P256);
  Bytes peerXY, z;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", xy, peerXY, z));
  const Bytes peer = peerBlob("ECK1", 32, peerXY);
  const Bytes expected = digest("SHA256", z);

  constexpr int kThreads = 4, kRounds = 25;
  std::mutex lock;
  std::set<int> held;
  std::atomic<int> twice{0}, failures{0};
  std::vector<CARD_DATA*> cards;
  for (int t = 0; t < kThreads; ++t) {
    CARD_DATA* c = static_cast<CARD_DATA*>(mdCardDataNew(7, reinterpret_cast<const uint8_t*>(token->context.slot.atr),
                                                         static_cast<uint32_t>(token->context.slot.atrLength),
                                                         "Kovra", 0, 1));
    // All four records point at the fixture's token; freeing the records later leaves that token
    // in place for the last check.
    c->pvVendorSpecific = token;
    cards.push_back(c);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The init-capture copies the pointer now; read through the captured reference, t would change
    // or be gone while the thread runs.
    threads.emplace_back([&, c = cards[static_cast<size_t>(t)]] {
      for (int round = 0; round < kRounds; ++round) {
        Bytes blob = peer;
        CARD_DH_AGREEMENT_INFO info{};
        info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
        info.dwPublicKey = static_cast<DWORD>(blob.size());
        info.pbPublicKey = blob.data();
        if (CardConstructDHAgreement(c, &info) != 0) {
          ++failures;
          continue;
        }
        const int index = info.bSecretAgreementIndex;
        {
          std::lock_guard<std::mutex> guard(lock);
          // insert reports false when the index is already in the set, that is, when another live
          // agreement has it.
          if (!held.insert(index).second) ++twice;
        }
        Params params;
        params.add(KDF_HASH_ALGORITHM, utf16("SHA256"));
        CARD_DERIVE_KEY derive{};
        derive.dwVersion = CARD_DERIVE_KEY_VERSION;
        derive.pwszKDF = const_cast<LPWSTR>(u"HASH");
        derive.bSecretAgreementIndex = static_cast<BYTE>(index);
        derive.pParameterList = params.get();
        if (CardDeriveKey(c, &derive) != 0) {
          ++failures;
        } else {
          if (Bytes(derive.pbDerivedKey, derive.pbDerivedKey + derive.cbDerivedKey) != expected) ++failures;
          mdFreeBlock(derive.pbDerivedKey);
        }
        {
          // The index leaves the set before the destroy: once destroyed it may be given to another
          // thread, whose insert would then count a false duplicate.
          std::lock_guard<std::mutex> guard(lock);
          held.erase(index);
        }
        if (CardDestroyDHAgreement(c, static_cast<BYTE>(index), 0) != 0) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (CARD_DATA* c : cards) mdCardDataFree(c);
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // Every agreement was destroyed: the next one is 1 again.
  BYTE got = 0;
  ASSERT_EQ(agree(0, peer, &got), 0u);
  EXPECT_EQ(got, 1);
}

}  // namespace
