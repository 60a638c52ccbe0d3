// The bootstrap of the container map interrupted at every command: the card pulled before the command or
// just after it (the command done, its answer lost), or the command answered 6581 (memory failure) or
// 6982; the next acquisition gives the records, the map and the listing of an untorn run, and the
// freshness counters have grown. f5-40 (a map of more than 300 bytes) is interrupted at every 11th
// command and at every command next to a change of the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "minidriver/cm_pki_codec.h"
#include "pki_harness.h"

namespace {
using pkitest::Bytes;

struct Outcome {
  Bytes cmapfile, map;
  std::vector<std::string> root, mscp;
  uint16_t containers = 0, files = 0;
};

class PkiTear : public pkitest::PkiCard {
 protected:
  Outcome outcome() {
    Outcome o;
    EXPECT_EQ(read("mscp", "cmapfile", &o.cmapfile), 0u);
    o.map = map();
    o.root = list(nullptr);
    o.mscp = list("mscp");
    Bytes cf;
    EXPECT_EQ(read(nullptr, "cardcf", &cf), 0u);
    if (cf.size() == 6) {
      o.containers = static_cast<uint16_t>(cf[2] | cf[3] << 8);
      o.files = static_cast<uint16_t>(cf[4] | cf[5] << 8);
    }
    return o;
  }

  // Interrupts every `step`-th command, and every command next to one that changes the card.
  void sweep(const char* fixture, int step) {
    open(fixture, false);
    ASSERT_FALSE(HasFatalFailure());
    Tap::log.clear();
    ASSERT_EQ(attach(), 0);
    const int total = static_cast<int>(Tap::log.size());
    std::vector<bool> swept(static_cast<size_t>(total) + 2, false);
    for (int k = 1; k <= total; ++k) {
      if ((k - 1) % step == 0) swept[static_cast<size_t>(k)] = true;
      if (isChanging(Tap::log[static_cast<size_t>(k) - 1].first))
        for (int near = k - 1; near <= k + 1; ++near) swept[static_cast<size_t>(near)] = true;
    }
    const Outcome clean = outcome();
    close();
    ASSERT_GT(total, 10);
    struct Fault {
      const char* what;
      bool remove;
      uint16_t sw;
      bool after;
    };
    const Fault faults[] = {{"pulled", true, 0, false},
                            {"answer lost", true, 0, true},
                            {"6581", false, 0x6581, false},
                            {"6982", false, 0x6982, false}};
    for (const Fault& fault : faults) {
      for (int k = 1; k <= total; ++k) {
        if (!swept[static_cast<size_t>(k)]) continue;
        SCOPED_TRACE(std::string(fault.what) + " at command " + std::to_string(k));
        open(fixture, false);
        ASSERT_FALSE(HasFatalFailure());
        Tap::faults.push_back({{}, k, fault.sw, fault.remove, fault.after});
        const int32_t first = attach(false);
        Tap::faults.clear();
        if (fault.remove) ksim::inprocInsert(0);
        (void)first;
        // The next acquisition (another context) completes what the interrupted one left.
        reattach();
        const Outcome next = outcome();
        EXPECT_EQ(next.cmapfile, clean.cmapfile);
        EXPECT_EQ(next.map, clean.map);
        EXPECT_EQ(next.root, clean.root);
        EXPECT_EQ(next.mscp, clean.mscp);
        EXPECT_GE(next.containers, clean.containers);
        EXPECT_GE(next.files, clean.files);
        close();
        if (HasFailure()) return;
      }
    }
  }
};

TEST_F(PkiTear, BootstrapOfF5Pki) { sweep("f5-pki", 1); }
TEST_F(PkiTear, BootstrapOfF540) { sweep("f5-40", 11); }
}  // namespace

namespace {
// A certificate rewrite and a removal, and an msroots write, interrupted at every command (the card pulled
// before it or with its answer lost, or 6581): a pulled card ends the change with SCARD_W_REMOVED_CARD; afterwards the file reads the old or the new certificate (old
// or absent for a removal), the map names only existing certificates, each root is whole or absent (a
// repeat completing the write), and the next context's caches agree with the card.
class PkiChangeTear : public pkitest::PkiCard {
 protected:
  // Every non-zero certificate entry of the map names a certificate that exists.
  void mapNamesExistingCertificates() {
    const Bytes m = map();
    const int32_t count = cmMapCount(static_cast<int32_t>(m.size()));
    for (int32_t i = 0; i < count; ++i)
      for (int32_t kind = 0; kind <= 1; ++kind) {
        if (cmMapGet(m.data(), count, i, kind, 1) == 0) continue;
        PkcsObject* object = nullptr;
        EXPECT_EQ(cmFindContainerCert(token, i, kind, &object), 0) << i << " " << kind;
      }
  }

  template <typename Change, typename Check>
  void sweep(Change change, Check check) {
    open("f5-pki");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(login(), 0u);
    Tap::log.clear();
    ASSERT_EQ(change(), 0u);
    const int total = static_cast<int>(Tap::log.size());
    close();
    enum Mode { kPulled, kAnswerLost, k6581 };
    for (Mode mode : {kPulled, kAnswerLost, k6581}) {
      const bool pull = mode != k6581;
      for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(std::string(mode == kPulled ? "pulled" : mode == kAnswerLost ? "answer lost" : "6581") +
                     " at command " + std::to_string(k));
        open("f5-pki");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(login(), 0u);
        Tap::faults.push_back({{}, k, 0x6581, pull, mode == kAnswerLost});
        const DWORD rc = change();
        EXPECT_TRUE(Tap::faults.empty());
        Tap::faults.clear();
        if (pull) {
          // The change ends with the removal, whatever it had done.
          EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_REMOVED_CARD));
          ksim::inprocInsert(0);
        }
        reattach();
        ASSERT_EQ(login(), 0u);
        check();
        mapNamesExistingCertificates();
        EXPECT_EQ(consistent(), "");
        close();
        if (HasFailure()) return;
      }
    }
  }
};

TEST_F(PkiChangeTear, CertificateRewrite) {
  const Bytes oldCert = pkitest::certDer("n-2022"), newCert = pkitest::certDer("r1");
  sweep([&] { return write("mscp", "kxc00", newCert); },
        [&] {
          Bytes data;
          ASSERT_EQ(read("mscp", "kxc00", &data), 0u);
          EXPECT_TRUE(data == oldCert || data == newCert);
        });
}

TEST_F(PkiChangeTear, CertificateRemoval) {
  const Bytes oldCert = pkitest::certDer("n-2022");
  sweep([&] { return remove("mscp", "kxc00"); },
        [&] {
          Bytes data;
          const DWORD rc = read("mscp", "kxc00", &data);
          EXPECT_TRUE((rc == 0 && data == oldCert) || rc == static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)) << rc;
        });
}

TEST_F(PkiChangeTear, MsrootsWrite) {
  const Bytes store = pkitest::makeStore({pkitest::certDer("n-2020"), pkitest::certDer("m"), pkitest::certDer("r2")});
  sweep([&] { return write("mscp", "msroots", store); },
        [&] {
          Bytes data;
          ASSERT_EQ(read("mscp", "msroots", &data), 0u);
          std::vector<std::string> names = pkitest::storeNames(data);
          EXPECT_NE(std::find(names.begin(), names.end(), "R1"), names.end());
          // A repeat completes the write.
          ASSERT_EQ(write("mscp", "msroots", store), 0u);
          ASSERT_EQ(read("mscp", "msroots", &data), 0u);
          names = pkitest::storeNames(data);
          std::sort(names.begin(), names.end());
          EXPECT_EQ(names, (std::vector<std::string>{"M", "N 2020", "R1", "R2"}));
        });
}
}  // namespace
