// RSA container changes interrupted at every command: the card pulled before the command, pulled after
// it (its answer lost), or the command answered 6581 or 6982. Afterwards, in a new context: the container
// shows its old or its new key (or, once the old key went, none of that kind), every key shown signs and
// verifies, the caches agree with the card, the default-container record names an existing key or none,
// the next creation there succeeds, and then no key is left on the card that the map does not name: neither
// in the object layer's key list nor among the key directories of the card's own snapshot.
#include <openssl/evp.h>

#include <functional>
#include <set>

#include "../cardfs/consistency.h"
#include "minidriver/cm_pki_codec.h"
#include "rsa_harness.h"

namespace {

using rsatest::Bytes;
using rsatest::PublicKey;

class RsaTear : public rsatest::RsaCard {
 protected:
  // The public blobs of index 0 by kind (empty: absent).
  struct Shown {
    Bytes kx, sig;
  };
  Shown shown() {
    Shown s;
    const DWORD rc = blobs(0, &s.kx, &s.sig);
    EXPECT_TRUE(rc == 0 || rc == static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER)) << std::hex << rc;
    return s;
  }

  // Each blob shown signs a SHA-256 digest that OpenSSL verifies with it.
  void shownKeysSign(const Shown& s) {
    Bytes digest(32);
    unsigned int n = 0;
    EVP_Digest("tear", 4, digest.data(), &n, EVP_sha256(), nullptr);
    for (int kind = 0; kind <= 1; ++kind) {
      const Bytes& blob = kind == 0 ? s.kx : s.sig;
      if (blob.empty()) continue;
      PublicKey key;
      ASSERT_TRUE(rsatest::parsePublicBlob(blob, &key));
      SignRequest r;
      r.keySpec = kind == 0 ? AT_KEYEXCHANGE : AT_SIGNATURE;
      Bytes sig;
      ASSERT_EQ(sign(0, r, digest, &sig), 0u) << "kind " << kind;
      EXPECT_TRUE(ossl::rsaVerifyPkcs1(key.n, key.e, "SHA256", digest, sig)) << "kind " << kind;
    }
  }

  std::string consistent() {
    TokenContext checker;
    std::memset(&checker, 0, sizeof checker);
    checker.driver = token->context.driver;
    checker.slot = token->context.slot;
    return cachetest::consistency(&token->context, &token->context.pubCache, &checker) +
           cachetest::consistency(&token->context, &token->context.prvCache, &checker);
  }

  std::set<uint16_t> keysOnCard() {
    std::vector<PkcsObject*> keys;
    EXPECT_EQ(cmListKeyContainers(token, &keys), 0);
    std::set<uint16_t> ids;
    for (PkcsObject* k : keys) ids.insert(static_cast<uint16_t>(k->engineHandle));
    return ids;
  }
  // 6666/5000/0008: three key ids, each 0 or an existing key.
  void defaultsNameExistingKeys() {
    const Bytes d = tokenFile(0x0008);
    const std::set<uint16_t> keys = keysOnCard();
    for (size_t i = 0; i + 1 < d.size() && i < 6; i += 2) {
      const auto id = static_cast<uint16_t>(d[i] << 8 | d[i + 1]);
      EXPECT_TRUE(id == 0 || keys.count(id) == 1) << "0008 names " << id;
    }
  }

  struct Flow {
    const char* name;
    uint8_t flags;                    // the record's flags
    bool occupied;                    // index 0 holds a key of the kind (and one of the other) first
    std::function<DWORD()> change;    // the interrupted change
    std::function<void(const Shown& before, const Shown& after)> allowed;
    DWORD recoverSpec;                // the kind the next creation makes
    const char* preset = "plain";     // the format fixture the card starts from
  };

  void prepare(const Flow& f) {
    ASSERT_EQ(login(), 0u);
    putRecord(0, guidOf(0), f.flags);
    ASSERT_FALSE(HasFatalFailure());
    if (f.occupied) {
      ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024), 0u);
      ASSERT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024), 0u);
    }
  }

  void sweep(const Flow& f) {
    openPreset(f.preset);
    ASSERT_FALSE(HasFatalFailure());
    prepare(f);
    ASSERT_FALSE(HasFatalFailure());
    Tap::log.clear();
    ASSERT_EQ(f.change(), 0u) << f.name;
    const int total = static_cast<int>(Tap::log.size());
    close();
    ASSERT_GT(total, 3);
    struct Fault {
      const char* what;
      bool remove, after;
      uint16_t sw;
    };
    const Fault faults[] = {{"pulled", true, false, 0},
                            {"pulled after", true, true, 0},
                            {"6581", false, false, 0x6581},
                            {"6982", false, false, 0x6982}};
    for (const Fault& fault : faults) {
      for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(std::string(f.name) + ": " + fault.what + " at command " + std::to_string(k));
        openPreset(f.preset);
        ASSERT_FALSE(HasFatalFailure());
        prepare(f);
        ASSERT_FALSE(HasFatalFailure());
        const Shown before = shown();
        const std::set<uint16_t> directoriesBefore = keyDirectories(), mappedBefore = mappedKeyIds();
        Tap::faults.push_back({{}, k, fault.sw, fault.remove, fault.after});
        (void)f.change();
        Tap::faults.clear();
        if (fault.remove) ksim::inprocInsert(0);
        reattach();
        ASSERT_EQ(login(), 0u);
        const Shown after = shown();
        f.allowed(before, after);
        shownKeysSign(after);
        defaultsNameExistingKeys();
        // The next change there succeeds, and then every key on the card is named by the map.
        if (f.recoverSpec == 0) {
          EXPECT_EQ(CardDeleteContainer(card, 0, 0), 0u);
        }
        EXPECT_EQ(create(0, CARD_CREATE_CONTAINER_KEY_GEN, f.recoverSpec == 0 ? AT_SIGNATURE : f.recoverSpec, 1024), 0u);
        int32_t bytes = 0;
        EXPECT_EQ(token->ops->garbageCollection(&token->context, 1, &bytes), 0u);
        // Nothing is left to reclaim (on a companion token also no companion key directory named by nothing).
        EXPECT_EQ(token->ops->garbageCollection(&token->context, 0, &bytes), 0u);
        EXPECT_EQ(bytes, 0) << "the collection left something to reclaim";
        const std::set<uint16_t> keys = keysOnCard(), names = mappedKeyIds();
        for (uint16_t id : keys) EXPECT_EQ(names.count(id), 1u) << "key " << id << " is named by nothing";
        // The card's side: no key directory beyond the mapped keys and those there before.
        expectKeyDirectories(directoriesBefore, mappedBefore);
        // Last: the checker's plain commands end the card's verification.
        EXPECT_EQ(consistent(), "");
        close();
        if (HasFailure()) return;
      }
    }
  }
};

TEST_F(RsaTear, Generation1024OnAnEmptyIndex) {
  sweep({"generation", CM_CMAP_VALID, false,
         [&] { return create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024); },
         [&](const Shown&, const Shown& after) { EXPECT_TRUE(after.sig.empty()); }, AT_KEYEXCHANGE});
}

TEST_F(RsaTear, Import2048OverAnOccupiedIndexAndKind) {
  const ossl::RsaKey k = ossl::rsaGenerate(2048);
  const Bytes blob = ossl::rsaPrivateKeyBlob(k, CALG_RSA_KEYX);
  const Bytes fresh = ossl::rsaPublicKeyBlob(k.n, k.e, CALG_RSA_KEYX);
  sweep({"import", CM_CMAP_VALID, true, [&] { return create(0, CARD_CREATE_CONTAINER_KEY_IMPORT, 0, 0, &blob); },
         [&](const Shown& before, const Shown& after) {
           EXPECT_TRUE(after.kx.empty() || after.kx == before.kx || after.kx == fresh) << "neither old nor new";
           EXPECT_EQ(after.sig, before.sig) << "the other kind changed";
         },
         AT_KEYEXCHANGE});
}

TEST_F(RsaTear, GenerationWithTheDefaultFlag) {
  sweep({"default generation", CM_CMAP_VALID | CM_CMAP_DEFAULT, true,
         [&] { return create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 1024); },
         [&](const Shown& before, const Shown& after) { EXPECT_EQ(after.kx, before.kx); }, AT_SIGNATURE});
}

TEST_F(RsaTear, DeleteContainer) {
  sweep({"deletion", CM_CMAP_VALID, true, [&] { return CardDeleteContainer(card, 0, 0); },
         [&](const Shown& before, const Shown& after) {
           // Exchange key first: both, only the signature key, or none.
           const bool both = after.kx == before.kx && after.sig == before.sig;
           const bool signatureOnly = after.kx.empty() && after.sig == before.sig;
           const bool none = after.kx.empty() && after.sig.empty();
           EXPECT_TRUE(both || signatureOnly || none);
         },
         0});
}

// On a token with the companion applet a 2048-bit signature key is generated there: a tear anywhere, on
// either applet, leaves no key or a key that signs, and the reclaiming collection leaves no companion key
// directory that no record names.
TEST_F(RsaTear, CompanionGeneration2048OnAnEmptyIndex) {
  sweep({"companion generation", CM_CMAP_VALID, false,
         [&] { return create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, 2048); },
         [&](const Shown&, const Shown& after) { EXPECT_TRUE(after.kx.empty()); }, AT_SIGNATURE, "cc"});
}

}  // namespace
