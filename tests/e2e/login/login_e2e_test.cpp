// Logins, PIN changes, unblocking and RSA keys of the on-card format through the "pcsc" slot driver and a
// private pcscd (scripts/with-pcscd), on the tree builder's login states (login-plain, login-secure). The
// test starts kovra-vcard itself on slot kovra0, each run on a copy of the state with its own log and
// faults; the log tells which commands a step sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../integration/cardfs/refresh.h"
#include "../shared/pcsc_token.h"
#include "f5tree.h"
#include "fixture.h"
#include "format5/format5.h"
#include "login_oracle.h"
#include "login_tree.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "tool/protmem.h"
#include "tool/tool.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using logintree::kAdminPass;
using logintree::kRetries;
using logintree::kUserPin;
// The tree builder's login states: the administrator's 15 tries, the user's 5 (kRetries).
constexpr int kAdminTries = 15;

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One exchange line of the card's log: "N MS COMMAND RESPONSE".
struct Exchange {
  uint64_t n;
  std::string command, response;
};

std::vector<Exchange> readLog(const std::string& path) {
  std::vector<Exchange> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string n, ms, command, response;
    fields >> n >> ms >> command >> response;
    if (n.empty() || n == "-" || n == "E" || command.empty()) continue;
    out.push_back({std::stoull(n), command, response});
  }
  return out;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// kovra-vcard on slot kovra0, started and ended by the test.
class VCard {
 public:
  explicit VCard(const std::vector<std::string>& options) {
    const std::string program = std::string(KOVRA_BINARY_DIR) + "/bin/kovra-vcard";
    std::vector<std::string> args = {program, "--slot", "kovra0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~VCard() { stop(); }
  VCard(const VCard&) = delete;
  VCard& operator=(const VCard&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    waitCard(false);
  }
  void insert() { kill(pid_, SIGUSR2); }
  // Waits until the reader shows (or no longer shows) the card.
  static bool waitCard(bool present) {
    for (int i = 0; i < 200; ++i) {
      Token probe(1);
      if (probe.connected() == present) return true;
      usleep(50 * 1000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A token context on its own PC/SC connection, refreshed as the card module does before its entries.
class Session {
 public:
  Session() {
    if (!token_.connected()) return;
    context_ = token_.context();
    context_->appletOps = &kvjAppletOps;
    ok_ = kvjInit(context_) == 0 && cachetest::refresh(context_) == 0;
  }
  ~Session() {
    if (!context_) return;
    cachetest::release(context_);
    for (ProtectedBuffer** secret : {&context_->userSecret, &context_->adminSecret, &context_->secondAuthSecret}) {
      if (*secret) pbFree(*secret);
      *secret = nullptr;
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return ok_; }
  TokenContext* context() { return context_; }
  uint32_t login(bool admin, const Bytes& pin) {
    return admin ? format5LoginSo(context_, pin.data(), static_cast<int32_t>(pin.size()))
                 : format5LoginUser(context_, pin.data(), static_cast<int32_t>(pin.size()));
  }
  int32_t loggedIn(bool admin) const { return admin ? context_->adminLoggedIn : context_->userLoggedIn; }
  ProtectedBuffer* secret(bool admin) const { return admin ? context_->adminSecret : context_->userSecret; }
  // Byte 40 of the role's PIN information: a pending change; -1 when unread.
  int changing(bool admin) {
    uint8_t byte = 0;
    if (cardfs_read(context_, format5Path(admin ? F5P_SO_PIN_INFO : F5P_USER_PIN_INFO), 40, &byte, 1) != 0) return -1;
    return byte;
  }

 private:
  Token token_;
  TokenContext* context_ = nullptr;
  bool ok_ = false;
};

class LoginPcsc : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<kovratest::TempFolder>("kovra-login-e2e");
    base_ = folder_->file("base.state");
    run_ = folder_->file("run.state");
    log_ = folder_->file("card.log");
    // The tree builder's login state: both roles with PINs, written by the test side's own encoder.
    ASSERT_TRUE(kovratest::writeFile(base_, kovratest::readFile(f5tree::statePath(GetParam() ? "login-secure" : "login-plain"))));
    VCard card({"--state", base_});
    Session s;
    ASSERT_TRUE(s.ok());
    // A file only the user may write, for the protected writes below.
    const uint8_t userWrite[8] = {0, 0, 0x11, 0, 0, 0, 0, 0};
    TokenContext* c = s.context();
    const uint16_t token[2] = {0x6666, 0x5000};
    ASSERT_EQ(kvj_SELECT_FILE(c, token, 2, nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0101, 16, userWrite, nullptr, nullptr, 0), 0);
    c->currentPath.length = -1;
  }
  void fresh(const std::string& state) {
    ASSERT_TRUE(kovratest::writeFile(state, kovratest::readFile(base_)));
    std::remove(log_.c_str());
  }
  void copy(const std::string& from, const std::string& to) {
    ASSERT_TRUE(kovratest::writeFile(to, kovratest::readFile(from)));
  }
  std::vector<std::string> options(const std::string& state, std::vector<std::string> more = {}) {
    std::vector<std::string> out = {"--state", state, "--log", log_};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  // The number of the first command after `after` whose text starts with `prefix` (and holds `part`).
  uint64_t find(const char* prefix, uint64_t after = 0, const std::string& part = "") {
    for (const Exchange& e : readLog(log_))
      if (e.n > after && startsWith(e.command, prefix) && e.command.find(part) != std::string::npos) return e.n;
    return 0;
  }
  int count(const char* prefix, uint64_t after) {
    int n = 0;
    for (const Exchange& e : readLog(log_))
      if (e.n > after && startsWith(e.command, prefix)) ++n;
    return n;
  }
  uint64_t last() {
    const auto all = readLog(log_);
    return all.empty() ? 0 : all.back().n;
  }

  std::unique_ptr<kovratest::TempFolder> folder_;
  std::string base_, run_, log_;
};

constexpr const char* kExternalAuth = "8011";
constexpr const char* kGetChallenge = "80170000";
constexpr const char* kPutVolatile = "801B";
constexpr const char* kGetObjectInfo = "8007";
constexpr const char* kUpdateBinary = "8015";

// The login table: {user, administrator} x {right, wrong, wrong at one try left, blocked, removed at
// EXTERNAL AUTHENTICATE, 6982 there}.
TEST_P(LoginPcsc, LoginTable) {
  for (bool admin : {false, true}) {
    const Bytes& pin = admin ? kAdminPass : kUserPin;
    const int max = admin ? kAdminTries : kRetries;
    const Bytes wrong = str("not the pin");
    uint64_t externalAuth = 0;
    for (const logintree::LoginRow& row : logintree::kLoginRows) {
      SCOPED_TRACE(std::string(admin ? "administrator, " : "user, ") + row.name);
      fresh(run_);
      std::vector<std::string> faults;
      if (row.kind == logintree::kRemoved) faults = {"--remove-at", std::to_string(externalAuth)};
      if (row.kind == logintree::kRefused) faults = {"--sw", std::to_string(externalAuth) + ":6982"};
      ASSERT_TRUE(row.kind == logintree::kRight || externalAuth > 0);
      VCard card(options(run_, faults));
      {
        Session s;
        ASSERT_TRUE(s.ok());
        const int before = logintree::wrongBefore(row, max);
        for (int i = 0; i < before; ++i) {
          ASSERT_EQ(s.login(admin, wrong),
                    static_cast<uint32_t>(i + 1 < max ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED));
        }
        // The login as the card module's entry runs it: after the token's refresh.
        ASSERT_EQ(cachetest::refresh(s.context()), 0);
        const uint64_t mark = last();
        const Bytes& given = row.kind == logintree::kWrong || row.kind == logintree::kLastTry ? wrong : pin;
        const uint32_t rc = s.login(admin, given);
        if (row.kind == logintree::kRemoved) {
          // The card went with the command: the transport's failure comes back as it is.
          EXPECT_NE(rc, 0u);
          EXPECT_TRUE(rc == static_cast<uint32_t>(RC_CARD_REMOVED) || (rc & 0xFFFF0000u) == 0x80100000u) << std::hex << rc;
        } else {
          EXPECT_EQ(rc, row.want) << std::hex << rc;
        }
        EXPECT_EQ(s.loggedIn(admin), rc == 0 ? 1 : 0);
        EXPECT_EQ(s.secret(admin) != nullptr, rc == 0);
        if (row.kind == logintree::kRight) {
          externalAuth = find(kExternalAuth, mark);
          EXPECT_GT(externalAuth, 0u);
        }
        if (row.kind == logintree::kWrong || row.kind == logintree::kLastTry) {
          // After a refused try the marker is renewed, then the object read again: other processes see it.
          const uint64_t refused = find(kExternalAuth, mark);
          const uint64_t put = find(kPutVolatile, refused);
          EXPECT_GT(refused, 0u);
          EXPECT_GT(put, 0u);
          EXPECT_GT(find(kGetObjectInfo, put), 0u);
        }
      }
      if (row.kind == logintree::kRemoved) {
        ASSERT_TRUE(VCard::waitCard(false));
        card.insert();
        ASSERT_TRUE(VCard::waitCard(true));
      }
      Session again;
      ASSERT_TRUE(again.ok());
      const int left = logintree::triesAfter(row, max);
      EXPECT_EQ(format5GetRetry(again.context(), admin, 0), left);
      EXPECT_EQ(format5GetRetry(again.context(), admin, 1), max);
      EXPECT_EQ(again.login(admin, pin), left ? 0u : static_cast<uint32_t>(CKR_PIN_LOCKED));
    }
  }
}

// Process A logs in, process B resets the card's security state; after its refresh A's next protected
// write logs in again from the kept secret: one GET CHALLENGE and one EXTERNAL AUTHENTICATE, no PIN.
TEST_P(LoginPcsc, ReloginAcrossProcesses) {
  fresh(run_);
  VCard card(options(run_));
  Session a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(false, kUserPin), 0u);
  {
    const char* self = "/proc/self/exe";
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ResetPeer.DISABLED_ResetSecurity"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t peer = 0;
    ASSERT_EQ(posix_spawn(&peer, self, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  CardPath file{};
  for (uint16_t id : {0x6666, 0x5000, 0x0101}) cardPathAppend(&file, id);
  // The reset took: a write without a login is refused.
  const uint16_t ids[3] = {0x6666, 0x5000, 0x0101};
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(kvj_SELECT_FILE(a.context(), ids, 3, nullptr), 0);
  EXPECT_NE(kvj_UPDATE_BINARY(a.context(), 0, data, 4), 0);
  a.context()->currentPath.length = -1;
  ASSERT_EQ(cachetest::refresh(a.context()), 0);
  EXPECT_EQ(a.context()->userLoggedIn, 0);
  const uint64_t mark = last();
  ASSERT_EQ(format5EnsureUserLogin(a.context()), 0);
  EXPECT_EQ(cardfs_write(a.context(), &file, 0, data, 4), 0);
  EXPECT_EQ(count(kGetChallenge, mark), 1);
  EXPECT_EQ(count(kExternalAuth, mark), 1);
  EXPECT_EQ(count(kUpdateBinary, mark), 1);
  // Already logged in: nothing more goes out.
  const uint64_t after = last();
  EXPECT_EQ(format5EnsureUserLogin(a.context()), 0);
  EXPECT_EQ(last(), after);
}

// A secure token's user change torn with --remove-after at its commit (byte 40 = 1) and at the command
// before it: on the card left behind exactly one of the two PINs logs in, the new one exactly when the
// commit ran, and no change stays pending.
TEST_P(LoginPcsc, TornChangeLeavesExactlyOnePin) {
  const bool secure = GetParam();
  const Bytes next = str("97531");
  auto change = [&](Session& s) {
    return format5SetUserPin(s.context(), kUserPin.data(), static_cast<int32_t>(kUserPin.size()), next.data(),
                             static_cast<int32_t>(next.size()), 0);
  };
  fresh(run_);
  uint64_t commit = 0;
  {
    VCard card(options(run_));
    Session s;
    ASSERT_TRUE(s.ok());
    const uint64_t mark = last();
    ASSERT_EQ(change(s), 0u);
    // Secure: UPDATE BINARY of byte 40 with 01; plain: the one SET OBJECT DATA of the login key.
    commit = secure ? find(kUpdateBinary, mark, "0E0200281001") : find("800F", mark);
    ASSERT_GT(commit, 1u);
  }
  const std::string a = folder_->file("a.state"), b = folder_->file("b.state");
  for (uint64_t k : {commit - 1, commit}) {
    SCOPED_TRACE("--remove-after " + std::to_string(k) + (k == commit ? " (the commit)" : " (before it)"));
    fresh(run_);
    {
      VCard card(options(run_, {"--remove-after", std::to_string(k)}));
      {
        Session s;
        ASSERT_TRUE(s.ok());
        EXPECT_NE(change(s), 0u);
      }
      ASSERT_TRUE(VCard::waitCard(false));
      card.insert();
      ASSERT_TRUE(VCard::waitCard(true));
    }
    copy(run_, a);
    copy(run_, b);
    uint32_t oldRc = 1, newRc = 1;
    int changingOld = -1, changingNew = -1;
    for (auto [state, pin, rc, changing] :
         {std::tuple{&a, &kUserPin, &oldRc, &changingOld}, std::tuple{&b, &next, &newRc, &changingNew}}) {
      VCard card(options(*state));
      Session s;
      ASSERT_TRUE(s.ok());
      *rc = s.login(false, *pin);
      if (*rc == 0) {
        *changing = s.changing(false);
        EXPECT_EQ(format5GetRetry(s.context(), 0, 0), kRetries);
      }
    }
    EXPECT_EQ(oldRc == 0, k != commit) << std::hex << oldRc;
    EXPECT_EQ(newRc == 0, k == commit) << std::hex << newRc;
    if (secure) {
      EXPECT_EQ(k == commit ? changingNew : changingOld, 0);
    }
  }
}

// A blocked user PIN unblocked by the administrator's response to the card's challenge.
TEST_P(LoginPcsc, UnblockByResponse) {
  fresh(run_);
  VCard card(options(run_));
  const Bytes next = str("246802");
  {
    Session s;
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < kRetries; ++i) s.login(false, str("0000"));
    ASSERT_EQ(s.login(false, kUserPin), static_cast<uint32_t>(CKR_PIN_LOCKED));
    uint8_t challenge[8];
    int32_t length = 8;
    ASSERT_EQ(format5UnlockGetChallenge(s.context(), challenge, &length), 0u);
    const Bytes response = ossl::des3Ecb(loginoracle::adminKey(kAdminPass), Bytes(challenge, challenge + 8));
    ASSERT_EQ(format5UnlockComplete(s.context(), response.data(), 8, next.data(), static_cast<int32_t>(next.size()),
                                    kRetries, 1),
              0u);
  }
  Session s;
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.login(false, kUserPin), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  EXPECT_EQ(s.login(false, next), 0u);
  EXPECT_EQ(format5GetRetry(s.context(), 0, 0), kRetries);
  EXPECT_TRUE(format5MustChangePin(s.context()));
}

// An RSA-2048 key generated on the card signs; OpenSSL verifies with the modulus the card reports.
TEST_P(LoginPcsc, Rsa2048GenerationAndSignature) {
  fresh(run_);
  VCard card(options(run_));
  Session s;
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.login(false, kUserPin), 0u);
  logintree::makeRsaKey(s.context(), logintree::kKeyId, 2048, 0);
  if (HasFatalFailure()) return;
  const Bytes data = str("a DigestInfo to be signed");
  uint8_t sig[256];
  int32_t length = sizeof sig;
  ASSERT_EQ(kvjExecRsaPkcs1Sign(s.context(), logintree::kKeyId, data.data(), static_cast<int32_t>(data.size()), sig,
                                &length),
            0);
  ASSERT_EQ(length, 256);
  EXPECT_TRUE(logintree::verifiesPkcs1(s.context(), logintree::kKeyId, data, Bytes(sig, sig + length)));
}

INSTANTIATE_TEST_SUITE_P(Tokens, LoginPcsc, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

// Run by ReloginAcrossProcesses in a process of its own: the card's security state reset.
TEST(ResetPeer, DISABLED_ResetSecurity) {
  Session s;
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(kvj_RESET_SECURITY(s.context(), 0x11), 0);
}

}  // namespace
