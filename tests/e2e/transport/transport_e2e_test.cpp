// The "pcsc" slot driver, the APDU builder and the WinSCard stand-in against kovra-vcard behind a real
// pcscd with vpcd readers. Runs under scripts/with-pcscd, which starts the cards named in CMakeLists.txt.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applet/apdu.h"
#include "applet/pcsc.h"
#include "fixture.h"
#include "inproc.h"
#include "platform/winscard.h"
#include "tool/tool.h"

// Drives kovra-vcard through pcscd with raw APDUs and checks the status words, data and driver
// error codes that come back. A `Connection` owns the PC/SC handles and lends them to a token
// context, `exchange` turns one command into a comparable `Answer`, and `waitFor` holds a test
// until the reader shows a card or its absence. The cards outlive a single test body and keep
// state: their selected applet, the stored blob, and the count of commands that fault tests rely
// on. The order of exchanges therefore matters, and an extra command before a fault test moves the
// fault to another step. The card is taken out with SIGUSR1 and put back with SIGUSR2, sent to the
// pid found in the environment.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr char kReader0[] = "Kovra VPCD 00 00";
constexpr char kReader1[] = "Kovra VPCD 00 01";
const Bytes kMainAid = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
const Bytes kLoopAid = {0xF0, 0x4B, 0x56, 0x4C, 0x4F, 0x4F, 0x50};
const Bytes kAtr2 = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61};
const Bytes kAtr4 = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0xDE, 0x2D, 0x8E, 0x74, 0x00, 0xF7};

// An unset variable becomes "" and not null, so `atoi(env(...))` gives 0 and the pid assertions
// below fail cleanly.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Waits with SCardGetStatusChange until the reader shows (or no longer shows) a card.
bool waitFor(const char* reader, bool present, int timeoutMs = 10000) {
  SCARDCONTEXT context = 0;
  if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATEA state;
  std::memset(&state, 0, sizeof state);
  state.szReader = reader;
  // UNAWARE makes the first call return at once with the present state, so a reader already in the
  // wanted state costs no waiting.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s is 2 *
    // 1000 - 800 = 1200 ms, which leaves 8800 of 10000.
    long left = timeoutMs - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
    if (left <= 0) break;
    LONG rv = win::SCardGetStatusChangeA(context, DWORD(left), &state, 1);
    if (rv != SCARD_S_SUCCESS) break;
    bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    // A reader pcscd does not know has no PRESENT bit either; without the UNKNOWN test it would
    // pass for an empty reader when `present` is false.
    if (has == present && !(state.dwEventState & SCARD_STATE_UNKNOWN)) {
      reached = true;
      break;
    }
    // Handing the seen state back makes the next call block until something changes; left at
    // UNAWARE the loop would spin.
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  win::SCardReleaseContext(context);
  return reached;
}

// One PC/SC connection lent to a token context, as the card module does per call.
class Connection {
 public:
  explicit Connection(const char* reader) {
    // Zeroed before anything can fail: when no context is established the constructor returns with
    // `driver` still null, so callers check `rv()` before they use `context()`.
    std::memset(&context_, 0, sizeof context_);
    rv_ = win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc_);
    if (rv_ != SCARD_S_SUCCESS) return;
    DWORD protocol = 0;
    rv_ = win::SCardConnectA(pcsc_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol);
    protocol_ = protocol;
    context_.driver = &pcscSlotDriver;
    context_.slot.hContext = pcsc_;
    context_.slot.hCard = card_;
  }
  ~Connection() {
    // The card handle belongs to the context, so it is given up first. SCARD_LEAVE_CARD does not
    // reset the card, so its state stays for the next connection.
    if (card_) win::SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (pcsc_) win::SCardReleaseContext(pcsc_);
  }
  LONG rv() const { return rv_; }
  DWORD protocol() const { return protocol_; }
  SCARDHANDLE card() const { return card_; }
  TokenContext* context() { return &context_; }

 private:
  SCARDCONTEXT pcsc_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
  LONG rv_ = SCARD_E_NO_SERVICE;
  TokenContext context_;
};

// The defaulted comparison covers all three fields, so one EXPECT_EQ checks transport result,
// status word and data together.
struct Answer {
  int32_t rc;
  uint16_t sw;
  Bytes data;
  bool operator==(const Answer&) const = default;
};

// Sends one command and copies the answer out of the APDU, whose `le` holds the answer's length
// after the transmit. When the transmit fails, `sw` stays 0 and `data` empty, so a check for
// 0x9000 fails as well. An `le` of -1 does not rule out answer data: the echo of 2039 bytes is
// sent with it.
Answer exchange(TokenContext* context, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int32_t le) {
  KvjApdu apdu;
  apduInit(&apdu, cla, ins, p1, p2, le);
  if (!data.empty()) apduAppend(&apdu, data.data(), static_cast<int32_t>(data.size()));
  Answer a{apduTransmit(context, &apdu), 0, {}};
  if (a.rc == 0) {
    a.sw = apdu.sw;
    a.data.assign(apdu.buffer, apdu.buffer + apdu.le);
  }
  return a;
}

// The braces evaluate their elements from left to right, so the exchanges reach the card in the
// order written. That order counts: entry 1 goes to the main applet, and entry 3 selects the
// loopback applet that entries 4 to 8 talk to. Callers refer to the entries by these indexes.
std::vector<Answer> answerTable(TokenContext* context) {
  Bytes big(2039);
  // Neighbouring bytes differ, and the pattern repeats only after 256 bytes (1, 6, 11, ... with 0
  // at index 51), so lost or shifted bytes show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 5 + 1);
  return {
      exchange(context, 0x00, 0xA4, 0x04, 0x00, kMainAid, -1),
      exchange(context, 0x80, 0xE0, 0x00, 0x00, {1, 2}, -1),
      exchange(context, 0x00, 0xA4, 0x04, 0x00, {0xA0, 0x00, 0x00, 0x09, 0x99}, 0),
      exchange(context, 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1),
      exchange(context, 0x80, 0xE0, 0x00, 0x00, big, -1),
      exchange(context, 0x80, 0xE2, 0x00, 0x00, {}, 2046),
      exchange(context, 0x80, 0xE2, 0x00, 0x00, {}, 0xF0),
      exchange(context, 0x80, 0xE4, 0x6A, 0x82, {}, 0),
      exchange(context, 0x80, 0xE2, 0x00, 0x00, {}, 2047),
  };
}

// The aliases below give groups of tests suite names of their own while they share this set-up. A
// failed assertion in SetUp keeps the test body from running.
class E2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(threadKeyInit(), RC_OK); }
};

// ---- kovra0 (ATR 2) and kovra1 (ATR 4), both with the loopback applet -----------------------------

using PcscE2e = E2e;

TEST_F(PcscE2e, SameAnswersAsInProcess) {
  Connection c(kReader0);
  ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
  EXPECT_EQ(c.protocol(), SCARD_PROTOCOL_T1);
  std::vector<Answer> throughPcscd = answerTable(c.context());
  // Two routes that failed alike would also compare equal, so sizes and status words are pinned
  // here before the tables are compared.
  ASSERT_EQ(throughPcscd[4].data.size(), 2039u);
  ASSERT_EQ(throughPcscd[5].data.size(), 2046u);
  EXPECT_EQ(throughPcscd[5].sw, 0x9000);
  EXPECT_EQ(throughPcscd[7].sw, 0x6A82);
  EXPECT_NE(c.context()->slot.lastActivity, 0u);

  std::string error;
  // The in-process card needs the loopback applet too, or the entries from index 3 on would differ
  // from those of kovra0.
  SlotDriver* driver = ksim::inprocOpen({{"--test-applet"}}, &error);
  ASSERT_NE(driver, nullptr) << error;
  driver->init();
  TokenContext local;
  std::memset(&local, 0, sizeof local);
  local.driver = driver;
  driver->initSlot(&local.slot);
  EXPECT_EQ(answerTable(&local), throughPcscd);
  driver->final();
  ksim::inprocClose();
}

TEST_F(PcscE2e, TwoCardsWithTheirAtrs) {
  Connection a(kReader0), b(kReader1);
  ASSERT_EQ(a.rv(), SCARD_S_SUCCESS);
  ASSERT_EQ(b.rv(), SCARD_S_SUCCESS);
  struct Case {
    Connection* c;
    const char* reader;
    const Bytes* atr;
  };
  // Both connections stay open throughout, so the two cards are in use side by side and a mix-up
  // of handles would show as the wrong name or ATR.
  for (const Case& k : {Case{&a, kReader0, &kAtr2}, Case{&b, kReader1, &kAtr4}}) {
    char name[260];
    DWORD nameLength = sizeof name;
    BYTE atr[36];
    DWORD atrLength = sizeof atr;
    DWORD state = 0, protocol = 0;
    ASSERT_EQ(win::SCardStatusA(k.c->card(), name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, k.reader);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(Bytes(atr, atr + atrLength), *k.atr);
    BYTE attr[32];
    DWORD attrLength = sizeof attr;
    ASSERT_EQ(win::SCardGetAttrib(k.c->card(), SCARD_ATTR_ATR_STRING, attr, &attrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(attr, attr + attrLength), *k.atr);
    // Leaves the loopback applet selected on this card, which the echoes after the loop depend on.
    EXPECT_EQ(exchange(k.c->context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1).sw, 0x9000);
  }
  // Each card keeps its own selection.
  EXPECT_EQ(exchange(a.context(), 0x80, 0xE0, 0, 0, {0xA1}, -1), (Answer{0, 0x9000, {0xA1}}));
  EXPECT_EQ(exchange(b.context(), 0x80, 0xE0, 0, 0, {0xB1}, -1), (Answer{0, 0x9000, {0xB1}}));
}

TEST_F(PcscE2e, ReaderEscapeIsNotAnsweredByVpcd) {
  Connection c(kReader0);
  ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
  uint8_t out[64];
  uint32_t length = sizeof out;
  EXPECT_EQ(pcscIoctl(&c.context()->slot, SLOT_IOCTL_READER_ESCAPE, nullptr, 0, out, &length),
            static_cast<uint32_t>(RC_NOT_SUPPORTED));
}

// ---- scriptor on kovra0 ---------------------------------------------------------------------------

std::string run(const std::string& command) {
  // Stays empty when the shell cannot be started. The exit status is dropped, so callers judge a
  // command by its text alone, which is why theirs ends in 2>&1.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  pclose(p);
  return out;
}

TEST(Scriptor, SelectsBothApplets) {
  // Fifth byte: length of the AID that follows, 07 for seven bytes and 0C for twelve. The closing
  // 00 is the expected length.
  for (const char* select : {"00 A4 04 00 07 A0 00 00 03 12 02 02 00",
                             "00 A4 04 00 0C A0 00 00 01 64 4D 6F 72 76 65 6B 01 00"}) {
    std::string out = run(std::string("echo \"") + select + "\" | scriptor -r \"" + kReader0 + "\" -p T=1 2>&1");
    EXPECT_NE(out.find("< 90 00 : Normal processing."), std::string::npos) << out;
  }
}

// ---- the virtual reader ---------------------------------------------------------------------------

using VirtualReader = E2e;

TEST_F(VirtualReader, FixedAtrNameAndCardDatabase) {
  kovratest::ScopedEnv hive("KOVRA_MACHINE_HIVE", KOVRA_FIXTURE_DIR "/carddb.reg");
  Connection c(win::kSimReaderName);
  ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
  char name[260];
  DWORD nameLength = sizeof name;
  BYTE atr[36];
  DWORD atrLength = sizeof atr;
  DWORD state = 0, protocol = 0;
  ASSERT_EQ(win::SCardStatusA(c.card(), name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
  EXPECT_STREQ(name, win::kSimReaderName);
  // Fatal on purpose: the comparison below reads 15 bytes, which must all have been filled in.
  ASSERT_EQ(atrLength, 15u);
  EXPECT_EQ(0, std::memcmp(atr, kSimVirtualAtr, 15));
  char cards[256];
  DWORD cardsLength = sizeof cards;
  // The lookup goes from ATR to card name. The result is a list of strings that each end in a
  // null, so the comparison below sees the first name only.
  ASSERT_EQ(win::SCardListCardsA(0, atr, nullptr, 0, cards, &cardsLength), SCARD_S_SUCCESS);
  EXPECT_STREQ(cards, "Kovra Simulated Token");
  // The second slot of the entry stays empty.
  EXPECT_TRUE(waitFor("ZUL VR 00 01", false, 2000));
}

// ---- removal after command 3 ----------------------------------------------------------------------

using Removal = E2e;

// The inner block closes the old connection before the card returns; its handle belongs to the
// removed card, so a new one is opened afterwards.
TEST_F(Removal, SequenceThenInsertion) {
  {
    Connection c(kReader0);
    ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
    EXPECT_EQ(exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1).sw, 0x9000);  // 1
    EXPECT_EQ(exchange(c.context(), 0x80, 0xE0, 0, 0, {1}, -1).sw, 0x9000);             // 2
    // 3: the card takes the command and drops the connection: an empty answer.
    EXPECT_EQ(exchange(c.context(), 0x80, 0xE0, 0, 0, {2}, -1).rc, SCARD_F_INTERNAL_ERROR);
    EXPECT_EQ(exchange(c.context(), 0x80, 0xE0, 0, 0, {3}, -1).rc, RC_IO);
    EXPECT_EQ(c.context()->slot.lastError, RC_IO);
    // The error code changes with what pcscd knows: the command right after the drop ends in
    // RC_IO, and RC_CARD_REMOVED is expected only once the reader is seen empty.
    ASSERT_TRUE(waitFor(kReader0, false));
    EXPECT_EQ(exchange(c.context(), 0x80, 0xE0, 0, 0, {4}, -1).rc, RC_CARD_REMOVED);
    EXPECT_EQ(c.context()->slot.lastError, RC_CARD_REMOVED);
  }
  pid_t vcard = static_cast<pid_t>(std::atoi(env("KOVRA_VCARD_PID_KOVRA0")));
  // Also guards the signal: `kill` with pid 0 would reach the whole process group of this test.
  ASSERT_GT(vcard, 0);
  ASSERT_EQ(kill(vcard, SIGUSR2), 0);
  ASSERT_TRUE(waitFor(kReader0, true));
  Connection again(kReader0);
  ASSERT_EQ(again.rv(), SCARD_S_SUCCESS);
  // Freshly powered: the main applet is selected again.
  EXPECT_EQ(exchange(again.context(), 0x80, 0xE0, 0, 0, {5}, -1), (Answer{0, 0x6D00, {}}));
  EXPECT_EQ(exchange(again.context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1).sw, 0x9000);
  EXPECT_EQ(exchange(again.context(), 0x80, 0xE0, 0, 0, {6}, -1), (Answer{0, 0x9000, {6}}));
}

// ---- removal after command 3 has run ---------------------------------------------------------------

using RemovalAfter = E2e;

// Command 3 stores the blob, its answer is lost with the card; the card comes back on SIGUSR2 holding it.
TEST_F(RemovalAfter, CommandRunsAnswerIsLostThenInsertion) {
  // Two different blobs, so the final read tells whether command 3 ran: {7, 8, 9} if it did, {1,
  // 2, 3} if it was lost.
  const Bytes before = {1, 2, 3}, stored = {7, 8, 9};
  {
    Connection c(kReader0);
    ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
    EXPECT_EQ(exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1).sw, 0x9000);  // 1
    EXPECT_EQ(exchange(c.context(), 0x80, 0xE6, 0, 0, before, -1).sw, 0x9000);          // 2
    // Only failure is required here, not a particular code.
    EXPECT_NE(exchange(c.context(), 0x80, 0xE6, 0, 0, stored, -1).rc, 0);               // 3: no answer
    ASSERT_TRUE(waitFor(kReader0, false));
    EXPECT_EQ(exchange(c.context(), 0x80, 0xE8, 0, 0, {}, -1).rc, RC_CARD_REMOVED);
  }
  // Without MS the card stays out until inserted.
  EXPECT_FALSE(waitFor(kReader0, true, 600));
  pid_t vcard = static_cast<pid_t>(std::atoi(env("KOVRA_VCARD_PID_KOVRA0")));
  ASSERT_GT(vcard, 0);
  ASSERT_EQ(kill(vcard, SIGUSR2), 0);
  ASSERT_TRUE(waitFor(kReader0, true));
  Connection again(kReader0);
  ASSERT_EQ(again.rv(), SCARD_S_SUCCESS);
  EXPECT_EQ(exchange(again.context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1).sw, 0x9000);
  EXPECT_EQ(exchange(again.context(), 0x80, 0xE8, 0, 0, {}, -1), (Answer{0, 0x9000, stored}));
}

// ---- status word on command 2 ---------------------------------------------------------------------

using StatusWordFault = E2e;

// The same command is sent three times, so only its position can explain the 6581. The exchange
// itself succeeds (rc 0): an error status word is an answer, not a transport failure.
TEST_F(StatusWordFault, SecondCommandGets6581) {
  Connection c(kReader0);
  ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
  EXPECT_EQ(exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kMainAid, -1), (Answer{0, 0x9000, {}}));
  EXPECT_EQ(exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kMainAid, -1), (Answer{0, 0x6581, {}}));
  // Checked before the third exchange, while 6581 is still the latest status word.
  EXPECT_EQ(pkcsThreadData()->lastStatusWord, 0x6581);
  EXPECT_EQ(exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kMainAid, -1), (Answer{0, 0x9000, {}}));
}

// ---- persistence of the loopback blob -------------------------------------------------------------

using Persistence = E2e;

// Opens a connection of its own each time, so it works after pcscd or the card was replaced. A
// failed connect returns the PC/SC code in `rc`; a refused selection returns that answer, with
// `rc` 0 and its status word.
Answer readBlob() {
  Connection c(kReader0);
  if (c.rv() != SCARD_S_SUCCESS) return Answer{c.rv(), 0, {}};
  Answer select = exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1);
  if (select.sw != 0x9000) return select;
  return exchange(c.context(), 0x80, 0xE8, 0, 0, {}, -1);
}

// Waits for a process that is not our child to end (pidfd).
bool waitExit(pid_t pid, int timeoutMs) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended; any other failure does not.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. A timeout (0) and an error (-1) both read as
  // not ended.
  bool ended = poll(&p, 1, timeoutMs) == 1;
  close(fd);
  return ended;
}

TEST_F(Persistence, BlobSurvivesPcscdRestartRemovalAndCardRestart) {
  Bytes blob(16);
  // A fresh blob for each run, so one left in the state file by an earlier run does not pass for
  // this one.
  srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  for (auto& b : blob) b = static_cast<uint8_t>(rand());
  {
    Connection c(kReader0);
    ASSERT_EQ(c.rv(), SCARD_S_SUCCESS);
    ASSERT_EQ(exchange(c.context(), 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1).sw, 0x9000);
    ASSERT_EQ(exchange(c.context(), 0x80, 0xE6, 0, 0, blob, 0).sw, 0x9000);
  }
  const Answer expected{0, 0x9000, blob};

  // pcscd replaced: kovra-vcard reconnects to the new one.
  std::string restart = std::string(KOVRA_SOURCE_DIR) + "/scripts/with-pcscd --restart-pcscd";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  ASSERT_TRUE(waitFor(kReader0, true));
  EXPECT_EQ(readBlob(), expected);

  // Removed and inserted.
  pid_t vcard = static_cast<pid_t>(std::atoi(env("KOVRA_VCARD_PID_KOVRA0")));
  ASSERT_GT(vcard, 0);
  ASSERT_EQ(kill(vcard, SIGUSR1), 0);
  ASSERT_TRUE(waitFor(kReader0, false));
  EXPECT_NE(readBlob().rc, 0);
  ASSERT_EQ(kill(vcard, SIGUSR2), 0);
  ASSERT_TRUE(waitFor(kReader0, true));
  EXPECT_EQ(readBlob(), expected);

  // A new kovra-vcard on the same state file.
  ASSERT_EQ(kill(vcard, SIGTERM), 0);
  // The old card must be gone, and the reader seen empty, before the new one starts; otherwise the
  // later wait for a card could be met by the old one.
  ASSERT_TRUE(waitExit(vcard, 5000));
  ASSERT_TRUE(waitFor(kReader0, false));
  std::string program = std::string(KOVRA_BINARY_DIR) + "/bin/kovra-vcard";
  std::string state = env("KOVRA_E2E_STATE");
  ASSERT_FALSE(state.empty());
  std::vector<std::string> args = {program, "--slot", "kovra0", "--test-applet", "--state", state};
  // These pointers refer to the strings in `args`, which must not change until the spawn; the list
  // ends in null as `posix_spawn` requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t second = 0;
  ASSERT_EQ(posix_spawn(&second, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  bool back = waitFor(kReader0, true);
  // Nothing is asserted until the new card has been stopped and reaped: a fatal failure here would
  // leave the test with the process still running. The -1 stands in for a read that was not tried.
  Answer after = back ? readBlob() : Answer{-1, 0, {}};
  kill(second, SIGTERM);
  int status = 0;
  waitpid(second, &status, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(after, expected);
  // The card has to end by itself with status 0 on SIGTERM; death by the signal would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
