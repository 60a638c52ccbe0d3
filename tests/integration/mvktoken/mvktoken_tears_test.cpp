// Tears in every command of the companion operations on a Common Criteria token: for each flow, the card
// is pulled at each of its commands (before the command runs, and after it ran with its answer lost); after
// re-insertion a fresh context finds the old state or the new one, never a third, and the next operation
// completes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "mvktoken_fixture.h"

using namespace mvktok;

namespace {

namespace fs = std::filesystem;

struct Flow {
  const char* name;
  Layout layout;
  std::function<void(CcToken&)> prepare;    // once, on the saved base state
  std::function<void(CcToken&)> session;    // before the operation, in every run
  std::function<int32_t(CcToken&)> operation;
  std::function<void(CcToken&)> check;      // after re-insertion, with a fresh context
};

class Tears : public CcToken {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mvktears.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string base() const { return dir_ + "/base.state"; }
  std::string work() const { return dir_ + "/work.state"; }
  void fresh() {
    std::error_code ec;
    fs::remove(work(), ec);
    fs::copy_file(base(), work(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void run(const Flow& flow) {
    openCard({}, base());
    buildMain(flow.layout);
    buildCompanion(flow.layout);
    forget();
    if (flow.prepare) flow.prepare(*this);
    close();

    // The commands of the operation, counted from the card's start.
    fresh();
    openCard({}, work());
    if (flow.session) flow.session(*this);
    const uint64_t first = commands() + 1;
    ASSERT_EQ(flow.operation(*this), RC_OK) << flow.name;
    const uint64_t last = commands();
    close();
    ASSERT_GT(last, first);

    for (const char* fault : {"--remove-at", "--remove-after"}) {
      for (uint64_t k = first; k <= last; ++k) {
        SCOPED_TRACE(std::string(flow.name) + " " + fault + " " + std::to_string(k));
        fresh();
        openCard({fault, std::to_string(k)}, work());
        if (flow.session) flow.session(*this);
        ASSERT_EQ(commands() + 1, first);
        (void)flow.operation(*this);
        ASSERT_TRUE(ksim::inprocInsert(0));
        forget();
        flow.check(*this);
        close();
        if (HasFatalFailure()) return;
      }
    }
  }

  // Which of two user PINs the companion takes (a wrong try is made good by the right one).
  int companionPin(const std::string& a, const std::string& b) {
    const bool first = mvkSelectAppletOnce(&context) == RC_OK && mvkLoginUser(&context, mvkfix::block16(a).data()) == RC_OK;
    const bool second = mvkLoginUser(&context, mvkfix::block16(b).data()) == RC_OK;
    if (first) (void)mvkLoginUser(&context, mvkfix::block16(a).data());
    return (first ? 1 : 0) | (second ? 2 : 0);
  }
  // A directory holds a key (active, public key readable), or is free.
  bool holdsKey(uint16_t dir) {
    cardfs_invalidateCache(&context);
    CardPath d = dirPath(dir);
    CardFileInfo i{};
    if (cardfs_getInfo(&context, &d, &i) != RC_OK || i.deactivated) return false;
    KvjRsaKeyInfo key{};
    return cardfs_getRsaInfo(&context, &d, 0x05, &key) == RC_OK;
  }
  bool isFree(uint16_t dir) {
    cardfs_invalidateCache(&context);
    uint16_t found = 0;
    return mvkFindFreeRsaDir(&context, dir >= MVK_DIR_1024 ? 1024 : 2048, &found) == RC_OK && found == dir;
  }

  std::string dir_;
};

TEST_F(Tears, Import) {
  static mvkflow::OsslKey key(2048);
  Flow flow{"import", Layout(), nullptr, [](CcToken& t) { t.loginUser(); },
            [](CcToken& t) {
              uint16_t dir = 0;
              return mvkCreatePrvKey(&t.context, &key.record, kImportPin.data(), int32_t(kImportPin.size()), &dir);
            },
            nullptr};
  flow.check = [this](CcToken& t) {
    t.loginUser();
    const bool loaded = holdsKey(0x00D1);
    if (loaded) {
      EXPECT_EQ(modulusOf(0x00D1), key.modulus());
    }
    EXPECT_TRUE(loaded != isFree(0x00D1));
    uint16_t dir = 0;
    mvkflow::OsslKey next(2048);
    ASSERT_EQ(mvkCreatePrvKey(&t.context, &next.record, kImportPin.data(), int32_t(kImportPin.size()), &dir), RC_OK);
    EXPECT_EQ(dir, loaded ? 0x00D2 : 0x00D1);
    uint8_t sig[256];
    int32_t length = 0;
    ASSERT_EQ(t.sign(dir, sig, &length), RC_OK);
    EXPECT_TRUE(next.verifies(kDigestInfo, sig, size_t(length)));
    EXPECT_EQ(mvkGetRetryCount(&t.context, mvkPath(MVK_P_IMPORT_PIN), 0), 3);
  };
  run(flow);
}

TEST_F(Tears, Generation) {
  Flow flow{"generation", Layout(), nullptr, [](CcToken& t) { t.loginUser(); },
            [](CcToken& t) {
              uint16_t dir = 0;
              return mvkGenKeyPair(&t.context, 2048, 65537, &dir);
            },
            nullptr};
  flow.check = [this](CcToken& t) {
    t.loginUser();
    const bool loaded = holdsKey(0x00D1);
    EXPECT_TRUE(loaded != isFree(0x00D1));
    uint16_t dir = 0;
    ASSERT_EQ(mvkGenKeyPair(&t.context, 2048, 65537, &dir), RC_OK);
    EXPECT_EQ(dir, loaded ? 0x00D2 : 0x00D1);
    uint8_t sig[256];
    int32_t length = 0;
    ASSERT_EQ(t.sign(dir, sig, &length), RC_OK);
    EXPECT_TRUE(mvkflow::verifyPublic(modulusOf(dir), 65537, kDigestInfo, sig));
  };
  run(flow);
}

TEST_F(Tears, Deletion) {
  Flow flow{"deletion", Layout(),
            [](CcToken& t) {
              t.loginUser();
              uint16_t dir = 0;
              ASSERT_EQ(mvkGenKeyPair(&t.context, 2048, 65537, &dir), RC_OK);
              ASSERT_EQ(dir, 0x00D1);
            },
            [](CcToken& t) { t.loginUser(); },
            [](CcToken& t) { return mvkDelRsaPrvKey(&t.context, 0x00D1, nullptr, 0); }, nullptr};
  flow.check = [this](CcToken& t) {
    t.loginUser();
    const bool loaded = holdsKey(0x00D1);
    EXPECT_TRUE(loaded != isFree(0x00D1));
    ASSERT_EQ(mvkDelRsaPrvKey(&t.context, 0x00D1, nullptr, 0), RC_OK);
    EXPECT_TRUE(isFree(0x00D1));
  };
  run(flow);
}

TEST_F(Tears, UserPinChange) {
  Flow flow{"change", Layout(), nullptr, [](CcToken& t) { t.loginUser(); },
            [](CcToken& t) { return mvkSetUserPin(&t.context, kUserPin.data(), 4, str("5678").data(), 4); },
            nullptr};
  flow.check = [this](CcToken& t) {
    const int which = companionPin("1234", "5678");
    EXPECT_TRUE(which == 1 || which == 2) << which;
    ASSERT_EQ(mvkSetUserPin(&t.context, kUserPin.data(), 4, str("5678").data(), 4), RC_OK);
    EXPECT_EQ(companionPin("5678", "1234"), 1);
  };
  run(flow);
}

TEST_F(Tears, Unblock) {
  Flow flow{"unblock", Layout(),
            [](CcToken& t) {
              for (int i = 0; i < 3; ++i) (void)mvkLoginUser(&t.context, mvkfix::block16("0000").data());
            },
            nullptr,
            [](CcToken& t) {
              const Bytes puk = derivedPuk();
              return mvkUnlockUserPin(&t.context, puk.data(), 16, mvkfix::block16("5678").data());
            },
            nullptr};
  flow.check = [this](CcToken& t) {
    // Blocked still (neither PIN), or unblocked with its old PIN, or the new PIN set.
    const int which = companionPin("1234", "5678");
    EXPECT_TRUE(which == 0 || which == 1 || which == 2) << which;
    const Bytes puk = derivedPuk();
    ASSERT_EQ(mvkUnlockUserPin(&t.context, puk.data(), 16, mvkfix::block16("5678").data()), RC_OK);
    EXPECT_EQ(companionPin("5678", "1234"), 1);
    EXPECT_EQ(mvkGetRetryCount(&t.context, mvkPath(MVK_P_PUK), 0), 3);
  };
  run(flow);
}

// The administrator's unblock by response: the main applet's step, then the companion's. Torn anywhere, the
// new PIN works on both applets, or the same unblock (a new challenge) completes it.
TEST_F(Tears, UnblockByResponse) {
  const Bytes fresh = str("5678");
  Flow flow{"unblock by response", Layout(), [](CcToken& t) { t.blockUser(); }, nullptr,
            [fresh](CcToken& t) { return int32_t(t.unblockByResponse(derivedPuk(), fresh)); }, nullptr};
  flow.check = [this, fresh](CcToken& t) {
    const bool mainNew = format5LoginUser(&t.context, fresh.data(), 4) == 0;
    t.forget();
    const bool companionNew = companionPin("5678", "1234") == 1;
    t.forget();
    if (!mainNew || !companionNew) {
      ASSERT_EQ(t.unblockByResponse(derivedPuk(), fresh), 0u);
      t.forget();
    }
    EXPECT_EQ(format5LoginUser(&t.context, fresh.data(), 4), 0u);
    EXPECT_EQ(mvkEnsureUserLogin(&t.context), RC_OK);
    EXPECT_EQ(mvkGetRetryCount(&t.context, mvkPath(MVK_P_PUK), 0), 3);
  };
  run(flow);
}

TEST_F(Tears, PukFixup) {
  Layout layout;
  layout.customAdmin = true;
  layout.derived = false;
  Flow flow{"fix-up", layout, nullptr, [](CcToken& t) { t.loginSo(); },
            [](CcToken& t) { return mvkFixupPUK(&t.context, t.admin.data()); }, nullptr};
  flow.check = [this](CcToken& t) {
    t.loginSo();
    ASSERT_EQ(mvkFixupPUK(&t.context, t.admin.data()), RC_OK);
    ASSERT_EQ(mvkUnlockUserPin(&t.context, nullptr, 0, mvkfix::block16("5678").data()), RC_OK);
    EXPECT_EQ(companionPin("5678", "1234"), 1);
  };
  run(flow);
}

TEST_F(Tears, SecondAuthenticationPin) {
  Layout layout;
  layout.secondAuth = true;
  Flow flow{"second authentication", layout,
            [](CcToken& t) {
              t.loginUser();
              uint16_t dir = 0;
              ASSERT_EQ(mvkGenKeyPair(&t.context, 2048, 65537, &dir), RC_OK);
            },
            [](CcToken& t) { t.loginUser(); },
            [](CcToken& t) { return mvkCreate2ndAuthKey(&t.context, 0x00D1, str("second").data(), 6); }, nullptr};
  flow.check = [](CcToken& t) {
    t.loginUser();
    // Either the new PIN is set, or 0021 still holds the empty PIN and takes the new one now.
    if (mvkLogin2ndAuthPin(&t.context, 0x00D1, str("second").data(), 6) != RC_OK) {
      ASSERT_EQ(mvkCreate2ndAuthKey(&t.context, 0x00D1, str("second").data(), 6), RC_OK);
      ASSERT_EQ(mvkLogin2ndAuthPin(&t.context, 0x00D1, str("second").data(), 6), RC_OK);
    }
    uint8_t sig[256];
    int32_t length = 0;
    ASSERT_EQ(t.sign(0x00D1, sig, &length), RC_OK);
    EXPECT_TRUE(mvkflow::verifyPublic(t.modulusOf(0x00D1), 65537, kDigestInfo, sig));
  };
  run(flow);
}

}  // namespace
