// The bootstrap of the container map interrupted at every command: the card pulled before the command,
// or the command answered 6581 (memory failure) or 6982; the next acquisition gives the records, the map
// and the listing of an untorn run, and the freshness counters have grown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

  void sweep(const char* fixture, int step) {
    open(fixture, false);
    ASSERT_FALSE(HasFatalFailure());
    Tap::log.clear();
    ASSERT_EQ(attach(), 0);
    const int total = static_cast<int>(Tap::log.size());
    const Outcome clean = outcome();
    close();
    ASSERT_GT(total, 10);
    struct Fault {
      const char* what;
      bool remove;
      uint16_t sw;
    };
    const Fault faults[] = {{"pulled", true, 0}, {"6581", false, 0x6581}, {"6982", false, 0x6982}};
    for (const Fault& fault : faults) {
      for (int k = 1; k <= total; k += step) {
        SCOPED_TRACE(std::string(fault.what) + " at command " + std::to_string(k));
        open(fixture, false);
        ASSERT_FALSE(HasFatalFailure());
        Tap::faults.push_back({{}, k, fault.sw, fault.remove});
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
