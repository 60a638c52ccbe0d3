// Logins of the on-card format: host time and APDUs by kind (GET CHALLENGE, EXTERNAL AUTHENTICATE, SET
// OBJECT DATA, UPDATE BINARY, wrapped) for the derivations, login, re-login from the cached secret, PIN
// changes, unblocking, a history check of ten entries, second authentication and an RSA-2048 signature, on a
// plain and a secure token. In process always; through pcscd and kovra-vcard too (rows ".../pcscd") when run
// as
//   scripts/with-pcscd --card kovra0= --card kovra1= -- <build>/bench/login_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet/kvj.h"
#include "applet/pcsc.h"
#include "platform/winscard.h"
#include "format5/format5.h"
#include "inproc.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/login_secret.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {

// Plain and secure in process, then plain and secure behind pcscd: one simulated token each.
TokenContext g_tokens[4];
// Token that the workloads and buildToken act on. setUpToken points it at the token being built
// and run() at the token of its row, so a workload takes no arguments.
TokenContext* g_cur = &g_tokens[0];
// Copies of the real drivers with only apdu replaced by countingApdu; g_inner keeps the originals
// to which it forwards.
SlotDriver g_counting[2];        // in process, pcscd
SlotDriver* g_inner[2] = {};
// Running totals over all tokens, not reset between rows; run() works with differences.
struct Counts {
  uint64_t all, challenge, auth, setData, update, wrapped;
} g_counts;

// The apdu callback gets no user data, so the transport number is compiled in as a template
// argument: 0 forwards to the in-process driver, 1 to pcscd.
template <int Transport>
uint32_t countingApdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint32_t* responseLength) {
  ++g_counts.all;
  // Class and instruction are read only when both bytes are there; a shorter command still counts
  // in `all`.
  if (length >= 2) {
    if (command[1] == 0x17) ++g_counts.challenge;
    if (command[1] == 0x11) ++g_counts.auth;
    if (command[1] == 0x0F) ++g_counts.setData;
    if (command[1] == 0x15) ++g_counts.update;
    // This tests a class bit, not the instruction, so one wrapped command can raise both `wrapped`
    // and a counter above.
    if (command[0] & 0x04) ++g_counts.wrapped;
  }
  return g_inner[Transport]->apdu(slot, command, length, response, responseLength);
}

const uint8_t kPin[] = {'1', '2', '3', '4'};
const uint8_t kOther[] = {'5', '6', '7', '8'};
const uint8_t kPass[] = {'a', 'd', 'm', 'i', 'n', ' ', 'p', 'h', 'r', 'a', 's', 'e'};
constexpr uint16_t kKey = 0x3001;

// Must match the token in g_cur, because the derivations pass it to format5LoginKeyInit.
// buildToken and run() set it.
bool g_secure = false;

// A failed step ends the process with status 1, so the code after each check can rely on the steps
// before it.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "login_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A token with both roles' PINs, an RSA-2048 key with a second-authentication PIN, and ten history entries.
void buildToken(bool secure) {
  g_secure = secure;
  uint8_t marker[16] = {};
  // The caches take the serial number here, so setUpToken has to fill it in before calling
  // buildToken.
  kvCacheInit(&g_cur->pubCache, 0, g_cur->serialNumber);
  kvCacheInit(&g_cur->prvCache, 0, g_cur->serialNumber);
  kvCacheBeginTransaction(&g_cur->pubCache, marker);
  kvCacheBeginTransaction(&g_cur->prvCache, marker);
  kvjInit(g_cur);
  // No PIN object exists until format5CreatePinObjects below, so everything up to there runs
  // without a login.
  const uint8_t open[8] = {};
  check(kvj_SELECT_FILE(g_cur, nullptr, 0, nullptr) == 0, "select MF");
  check(kvj_CREATE_FILE(g_cur, 1, 0x6666, 0, open, nullptr, nullptr, 0) == 0, "6666");
  // Paths list the file identifiers from the root down. Each new directory is selected before the
  // next create, so that the files land inside it: first {6666}, then {6666, 5000}.
  const uint16_t root[1] = {0x6666};
  check(kvj_SELECT_FILE(g_cur, root, 1, nullptr) == 0, "select 6666");
  check(kvj_CREATE_FILE(g_cur, 1, 0x5000, 0, open, nullptr, nullptr, 0) == 0, "5000");
  const uint16_t token[2] = {0x6666, 0x5000};
  check(kvj_SELECT_FILE(g_cur, token, 2, nullptr) == 0, "select 5000");
  const uint8_t info[8] = {5, static_cast<uint8_t>(secure ? 1 : 0), 0, 0, 0, 0, 0, 0};
  check(kvj_CREATE_FILE(g_cur, 2, 0x000A, 8, open, nullptr, info, 8) == 0, "000A");
  const uint8_t zeros[2] = {};
  check(kvj_CREATE_FILE(g_cur, 2, 0x0005, 2, open, nullptr, zeros, 2) == 0, "0005");
  check(kvj_CREATE_FILE(g_cur, 2, 0x0006, 1, open, nullptr, zeros, 1) == 0, "0006");
  check(kvj_CREATE_FILE(g_cur, 1, 0x0220, 0, open, nullptr, nullptr, 0) == 0, "0220");
  // No real path has length -1, so after the raw selects and creates above the recorded directory
  // matches nothing.
  g_cur->currentPath.length = -1;
  // deriveUser and deriveAdmin pass the same 999; keep the values equal so that they time the
  // derivation used here.
  check(format5CreatePinObjects(g_cur, secure, 0, 0, 1, 15, kPass, sizeof kPass, 999) == 0, "admin PIN");
  check(format5CreatePinObjects(g_cur, secure, 0, 0, 0, 15, kPin, sizeof kPin, 999) == 0, "user PIN");
  // The steps from here on run as the logged-in user. This login also comes before the first
  // Relogin row, which passes no PIN.
  check(format5LoginUser(g_cur, kPin, sizeof kPin) == 0, "login");
  CardPath df{};
  format5ObjectPath(&df, kKey);
  uint8_t ac[10] = {};
  check(kvjCreateKeyFile(g_cur, &df, ac, 0) == 0, "key DF");
  check(format5Create2ndAuthKey(g_cur, kKey, kOther, sizeof kOther) == 0, "second authentication");
  // kvjGenRsaKeyPair is given no path, so the key's directory must be the selected one.
  check(cardfs_ensureSelected(g_cur, &df) == 0, "select key DF");
  KvjRsaKeyInfo key{};
  key.bits = 2048;
  key.E = 0x10001;
  check(kvjGenRsaKeyPair(g_cur, 0x11, 0, &key) == 0, "RSA-2048");
  uint8_t entry[24] = {};
  uint8_t salt[20] = {};
  check(format5UpdateUserPinHistory(g_cur, salt, entry, 10) == 0, "history");
  // Nine more after the checked call make ten entries, the depth that history() asks for.
  for (int i = 0; i < 9; ++i) format5UpdateUserPinHistory(g_cur, salt, entry, 10);
}

// Derives and wipes the key without logging in, so the difference from the Login row shows what
// the rest of a login costs.
void deriveUser() {
  Format5LoginKey key;
  format5LoginKeyInit(&key, 0, 0, nullptr, g_secure, 0, g_cur);
  format5LoginKeyDerive(&key, kPin, sizeof kPin, 999);
  loginKeyWipe(&key);
}

// As deriveUser, but with role 1 and the admin passphrase.
void deriveAdmin() {
  Format5LoginKey key;
  format5LoginKeyInit(&key, 0, 1, nullptr, g_secure, 0, g_cur);
  format5LoginKeyDerive(&key, kPass, sizeof kPass, 999);
  loginKeyWipe(&key);
}

void login() { check(format5LoginUser(g_cur, kPin, sizeof kPin) == 0, "login"); }

// Both sides must forget the login: the card through the security reset, the host through
// userLoggedIn. format5EnsureUserLogin gets no PIN and depends on an earlier login. The reset is
// part of the timed work.
void relogin() {
  kvj_RESET_SECURITY(g_cur, 0x11);
  g_cur->userLoggedIn = 0;
  check(format5EnsureUserLogin(g_cur) == 0, "re-login");
}

// One round is two PIN changes, so halve the figures for a single one. Changing back leaves kPin
// valid for the next round and the later rows.
void change() {
  check(format5SetUserPin(g_cur, kPin, sizeof kPin, kOther, sizeof kOther, 0) == 0, "change");
  check(format5SetUserPin(g_cur, kOther, sizeof kOther, kPin, sizeof kPin, 0) == 0, "change back");
}

// Challenge and response: the card's 8 bytes are encrypted with the 24-byte Triple DES key made
// from the admin passphrase. The new PIN is kPin again, so other rows can still log in; the
// closing login is part of this row's figures.
void unblock() {
  uint8_t challenge[8];
  int32_t length = 8;
  check(format5UnlockGetChallenge(g_cur, challenge, &length) == 0, "challenge");
  uint8_t adminKey[24], response[8];
  format5SoKeyFromPassphrase(kPass, sizeof kPass, adminKey);
  format5Des3Encrypt8(adminKey, challenge, response);
  check(format5UnlockComplete(g_cur, response, 8, kPin, sizeof kPin, 15, 0) == 0, "unblock");
  check(format5LoginUser(g_cur, kPin, sizeof kPin) == 0, "login after unblock");
}

// The result is not examined; only the cost of comparing kOther with up to ten entries matters.
void history() { format5CheckPinHistory(g_cur, kOther, sizeof kOther, 10); }

void secondAuth() { check(format5Login2ndAuthPin(g_cur, kKey, kOther, sizeof kOther) == 0, "second authentication"); }

void sign() {
  // 0x30 0x21 opens a DER SEQUENCE of 33 bytes, and 2 + 33 = 35 is the size of a SHA-1 DigestInfo.
  // The other bytes stay zero.
  uint8_t in[35] = {0x30, 0x21};
  uint8_t out[256];
  // Passed by address with the buffer's capacity: a 2048-bit signature takes 2048 / 8 = 256 bytes.
  int32_t length = sizeof out;
  check(kvjExecRsaPkcs1Sign(g_cur, kKey, in, sizeof in, out, &length) == 0, "signature");
}

template <void (*Work)()>
void run(benchmark::State& state, int token) {
  g_cur = &g_tokens[token];
  // Odd indexes are the secure tokens: 1 in process, 3 behind pcscd.
  g_secure = token % 2 == 1;
  // The library may call this function several times with different iteration counts, so each call
  // takes its own snapshot. With `all` at 500 before and 700 after 40 rounds, it reports 5 APDUs a
  // round.
  Counts before = g_counts;
  uint64_t rounds = 0;
  for (auto _ : state) {
    Work();
    ++rounds;
  }
  // Avoids a division by zero when the loop ran no round.
  const double n = rounds ? double(rounds) : 1;
  state.counters["apdus"] = double(g_counts.all - before.all) / n;
  state.counters["challenge"] = double(g_counts.challenge - before.challenge) / n;
  state.counters["extauth"] = double(g_counts.auth - before.auth) / n;
  state.counters["setdata"] = double(g_counts.setData - before.setData) / n;
  state.counters["update"] = double(g_counts.update - before.update) / n;
  state.counters["wrapped"] = double(g_counts.wrapped - before.wrapped) / n;
}

struct Row {
  const char* name;
  void (*work)(benchmark::State&, int);
};
// SecondAuth stands before Sign2048, which uses the same key and presents no second PIN itself.
const Row kRows[] = {
    {"DeriveUser", run<deriveUser>}, {"DeriveAdmin", run<deriveAdmin>}, {"Login", run<login>},
    {"Relogin", run<relogin>},       {"Change", run<change>},           {"Unblock", run<unblock>},
    {"History10", run<history>},     {"SecondAuth", run<secondAuth>},   {"Sign2048", run<sign>},
};

// Rows for the tokens from `first` (in process 0, pcscd 2), named "<row>/plain|secure[<suffix>]".
void registerRows(int first, const char* suffix) {
  // With first = 2, secure = 1 and suffix "/pcscd", the Login row becomes "Login/secure/pcscd" and
  // run() receives token 3.
  for (const Row& row : kRows)
    for (int secure = 0; secure < 2; ++secure)
      benchmark::RegisterBenchmark((std::string(row.name) + (secure ? "/secure" : "/plain") + suffix).c_str(), row.work,
                                   first + secure)
          ->Unit(benchmark::kMillisecond);
}

// The caller must have opened the slot already, since buildToken sends commands at once.
void setUpToken(int index, int transport) {
  TokenContext* token = &g_tokens[index];
  token->driver = &g_counting[transport];
  token->appletOps = &kvjAppletOps;
  // Twelve digits and four spaces fill exactly 16 bytes; no terminator is copied. Tokens 0 and 2
  // share a serial number, as do 1 and 3.
  std::memcpy(token->serialNumber, index % 2 ? "123401020305    " : "123401020304    ", 16);
  g_cur = token;
  buildToken(index % 2 == 1);
}

// The two tokens behind pcscd: "Kovra VPCD 00 00" plain, "Kovra VPCD 00 01" secure.
SCARDCONTEXT g_pcsc = 0;
bool setUpPcscd() {
  static const char* const kReaders[2] = {"Kovra VPCD 00 00", "Kovra VPCD 00 01"};
  if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_pcsc) != SCARD_S_SUCCESS) return false;
  // Forwarding target and counting copy must be in place before setUpToken sends its first APDU.
  g_inner[1] = &pcscSlotDriver;
  g_counting[1] = pcscSlotDriver;
  g_counting[1].apdu = countingApdu<1>;
  for (int i = 0; i < 2; ++i) {
    TokenContext* token = &g_tokens[2 + i];
    std::memset(static_cast<void*>(token), 0, sizeof *token);
    DWORD protocol = 0;
    SCARDHANDLE card = 0;
    if (win::SCardConnectA(g_pcsc, kReaders[i], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
        SCARD_S_SUCCESS) {
      std::fprintf(stderr, "login_bench: cannot connect to \"%s\"\n", kReaders[i]);
      return false;
    }
    // The slot is filled by hand rather than by initSlot, which is why tearDown disconnects these
    // cards itself.
    token->slot.hContext = g_pcsc;
    token->slot.hCard = card;
    setUpToken(2 + i, 1);
  }
  return true;
}

int setUp() {
  std::string error;
  // Two empty option lists, one for each simulated token; slot.index below picks between them.
  g_inner[0] = ksim::inprocOpen({{}, {}}, &error);
  if (!g_inner[0]) {
    std::fprintf(stderr, "login_bench: %s\n", error.c_str());
    return 1;
  }
  g_inner[0]->init();
  g_counting[0] = *g_inner[0];
  g_counting[0].apdu = countingApdu<0>;
  for (int i = 0; i < 2; ++i) {
    std::memset(static_cast<void*>(&g_tokens[i]), 0, sizeof g_tokens[i]);
    // Set after the clearing, which would erase it, and before initSlot.
    g_tokens[i].slot.index = i;
    g_counting[0].initSlot(&g_tokens[i].slot);
    setUpToken(i, 0);
  }
  registerRows(0, "");
  if (std::getenv("KOVRA_PCSC_RUN")) {
    if (!setUpPcscd()) return 1;
    registerRows(2, "/pcscd");
  }
  return 0;
}

void tearDown() {
  for (int i = 0; i < 4; ++i) {
    TokenContext& token = g_tokens[i];
    // A null driver marks a token that was never set up, such as the pcscd pair in a run without
    // KOVRA_PCSC_RUN.
    if (!token.driver) continue;
    // Logging out needs the card, so it comes before the slot is closed; the PC/SC context goes
    // after both card handles.
    kvjLogout(&token);
    kvCacheFree(&token.pubCache);
    kvCacheFree(&token.prvCache);
    if (i < 2) g_counting[0].finalSlot(&token.slot);
    else if (token.slot.hCard) win::SCardDisconnect(token.slot.hCard, SCARD_LEAVE_CARD);
  }
  if (g_pcsc) win::SCardReleaseContext(g_pcsc);
  ksim::inprocClose();
}

}  // namespace

int main(int argc, char** argv) {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  // Builds the tokens and registers the rows, so it has to come before RunSpecifiedBenchmarks.
  const int rc = setUp();
  if (rc == 0) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDown();
  }
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return rc;
}
