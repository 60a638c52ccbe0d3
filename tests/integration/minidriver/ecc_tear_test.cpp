// EC container creations interrupted at every command: the card pulled before the command or after it
// (its answer lost), or the command answered 6581 or 6982. Afterwards a new context sees the container's
// old key, the new one or none of that kind; a key it shows signs; a refused command leaves no key the map
// does not name; and the next creation there works, after which (and a reclaiming collection) the token
// holds exactly the keys the map names, and the card's snapshot shows no key directory beyond them and the
// ones there before.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ecc_harness.h"
#include "pkcs11/object.h"

namespace {
using namespace ecctest;

// The card pulled before the command or after it (its answer lost), or the command answered `sw`.
struct Fault {
  const char* what;
  bool remove, after;
  uint16_t sw;
};

class EccTear : public EccCard {
 protected:
  // Key containers on the token that no map entry names.
  int unmappedKeys() {
    std::vector<PkcsObject*> keys;
    EXPECT_EQ(cmListKeyContainers(token, &keys), 0);
    std::set<PkcsObject*> named;
    const int32_t records = cmMapRecordCount(token);
    for (int32_t i = 0; i < records; ++i)
      for (int32_t kind = 0; kind <= 1; ++kind) {
        PkcsObject* key = nullptr;
        if (cmFindContainerKey(token, i, kind, &key) == 0) named.insert(key);
      }
    int unmapped = 0;
    for (PkcsObject* k : keys) unmapped += named.count(k) == 0 ? 1 : 0;
    return unmapped;
  }
  void collect() {
    int32_t bytes = 0;
    CmCall call(card, "garbageCollection");
    call.execute();
    EXPECT_EQ(call.run([&] { return static_cast<int32_t>(token->ops->garbageCollection(&token->context, 1, &bytes)); }),
              0u);
  }
  void verifies(DWORD keySpec, const Bytes& xy) {
    const Curve& c = curveOfSpec(keySpec);
    const Bytes hash = ossl::random(c.L);
    Bytes rs;
    ASSERT_EQ(sign(0, keySpec, hash, &rs), 0u);
    EXPECT_TRUE(ossl::ecdsaVerify(c.name, xy, hash, rs));
  }

  // `occupied`: container 0 already holds a key of the kind (made by the same creation) before the one
  // that is torn.
  void sweep(DWORD keySpec, const std::function<DWORD()>& create, bool occupied, const std::vector<Fault>& faults) {
    auto prepare = [&](Bytes* old) {
      ASSERT_EQ(login(), 0u);
      ASSERT_EQ(putRecord(0, "torn"), 0u);
      if (occupied) {
        ASSERT_EQ(create(), 0u);
        *old = point(0, keySpec);
        ASSERT_FALSE(old->empty());
      }
    };
    open("f5");
    ASSERT_FALSE(HasFatalFailure());
    Bytes old;
    prepare(&old);
    ASSERT_FALSE(HasFatalFailure());
    Tap::log.clear();
    ASSERT_EQ(create(), 0u);
    const int total = static_cast<int>(Tap::log.size());
    ASSERT_GT(total, 3);
    close();
    for (const Fault& fault : faults) {
      for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(std::string(fault.what) + " at command " + std::to_string(k));
        open("f5");
        ASSERT_FALSE(HasFatalFailure());
        prepare(&old);
        ASSERT_FALSE(HasFatalFailure());
        const std::set<uint16_t> directoriesBefore = keyDirectories(), mappedBefore = mappedKeyIds();
        Tap::faults.push_back({{}, k, fault.sw, fault.remove, fault.after});
        const DWORD rc = create();
        Tap::faults.clear();
        if (fault.remove) ksim::inprocInsert(0);
        reattach();
        ASSERT_EQ(login(), 0u);
        const Bytes now = point(0, keySpec);
        if (!now.empty()) {
          if (now != old) {
            EXPECT_EQ(now.size(), 2 * curveOfSpec(keySpec).L);
          }
          verifies(keySpec, now);
        }
        // A failure the card answered (the card stayed) destroys what the creation made.
        if (!fault.remove) {
          if (rc != 0) {
            EXPECT_TRUE(now.empty() || now == old) << std::hex << rc;
          }
          EXPECT_EQ(unmappedKeys(), 0);
        }
        // The next creation works and leaves only mapped keys.
        ASSERT_EQ(create(), 0u);
        const Bytes next = point(0, keySpec);
        ASSERT_FALSE(next.empty());
        verifies(keySpec, next);
        collect();
        reattach();
        ASSERT_EQ(login(), 0u);
        EXPECT_EQ(unmappedKeys(), 0);
        expectKeyDirectories(directoriesBefore, mappedBefore);
        EXPECT_EQ(point(0, keySpec), next);
        close();
        if (HasFailure()) return;
      }
    }
  }
};

const std::vector<Fault> kRefused = {{"6581", false, false, 0x6581}, {"6982", false, false, 0x6982}};
const std::vector<Fault> kPulled = {{"pulled", true, false, 0}, {"answer lost", true, true, 0}};

TEST_F(EccTear, P256GenerationOnAnEmptyContainer) {
  sweep(AT_ECDSA_P256, [&] { return generate(0, AT_ECDSA_P256); }, false, kRefused);
}

TEST_F(EccTear, P256GenerationOverAKeyOfTheKind) {
  sweep(AT_ECDSA_P256, [&] { return generate(0, AT_ECDSA_P256); }, true, kRefused);
}

class EccImportTear : public EccTear {
 protected:
  void SetUp() override {
    EccTear::SetUp();
    ASSERT_TRUE(ossl::ecGenerate("P-384", scalar, xy));
  }
  DWORD importKey() { return import(0, privateBlob("ECS4", 48, xy, scalar), AT_ECDSA_P384); }
  Bytes scalar, xy;
};

TEST_F(EccImportTear, P384ImportOnAnEmptyContainer) {
  sweep(AT_ECDSA_P384, [&] { return importKey(); }, false, kRefused);
}

TEST_F(EccImportTear, P384ImportOverAKeyOfTheKind) {
  sweep(AT_ECDSA_P384, [&] { return importKey(); }, true, kRefused);
}

}  // namespace

namespace {
TEST_F(EccTear, P256GenerationOnAnEmptyContainerPulled) {
  sweep(AT_ECDSA_P256, [&] { return generate(0, AT_ECDSA_P256); }, false, kPulled);
}

TEST_F(EccTear, P256GenerationOverAKeyOfTheKindPulled) {
  sweep(AT_ECDSA_P256, [&] { return generate(0, AT_ECDSA_P256); }, true, kPulled);
}

TEST_F(EccImportTear, P384ImportOnAnEmptyContainerPulled) {
  sweep(AT_ECDSA_P384, [&] { return importKey(); }, false, kPulled);
}

TEST_F(EccImportTear, P384ImportOverAKeyOfTheKindPulled) {
  sweep(AT_ECDSA_P384, [&] { return importKey(); }, true, kPulled);
}
}  // namespace

namespace {
// The map write refused (6A84 on the RESIZE that grows it, 6982 on its UPDATE): the creation fails, the
// container shows no key, and after a reclaiming collection the card holds the key directories it held
// before.
TEST_F(EccImportTear, ARefusedMapWriteLeavesNoKeyDirectory) {
  const struct {
    Bytes header;
    uint16_t sw;
  } faults[] = {{{0x80, 0x1A}, 0x6A84}, {{0x80, 0x15}, 0x6982}};
  const std::function<DWORD(int)> creations[] = {
      [&](int index) { return generate(index, AT_ECDSA_P256); },
      [&](int index) { return import(index, privateBlob("ECS4", 48, xy, scalar), AT_ECDSA_P384); }};
  for (const auto& create : creations) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::to_string(f.sw));
      open("f5");
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(login(), 0u);
      // An index past the map's records: the map grows when the key is recorded.
      const int index = cmMapRecordCount(token) + 1;
      ASSERT_EQ(putRecord(index, "refused"), 0u);
      const std::set<uint16_t> before = keyDirectories(), mappedBefore = mappedKeyIds();
      Tap::faults.push_back({f.header, 1, f.sw, false});
      EXPECT_NE(create(index), 0u);
      EXPECT_TRUE(Tap::faults.empty()) << "the map was not written";
      Tap::faults.clear();
      Bytes exchange, signature;
      EXPECT_EQ(publicKeys(index, &exchange, &signature), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
      reattach();
      ASSERT_EQ(login(), 0u);
      EXPECT_EQ(unmappedKeys(), 0);
      collect();
      EXPECT_EQ(mappedKeyIds(), mappedBefore);
      EXPECT_EQ(keyDirectories(), before);
      close();
    }
  }
}
}  // namespace
