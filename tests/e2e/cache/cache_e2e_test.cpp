// The cache marker protocol across processes: peers, each a per-context "pcsc" token with its own
// connection to one simulated card behind a real pcscd, share one cache folder. The card's log (kovra-vcard
// --log) is read between the steps to see which commands each step sent.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../../integration/shared/sim_tap.h"
#include "../shared/pcsc_token.h"
#include "fixture.h"
#include "refresh.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr char kCacheName[] = "00010a0b0c0d.cache";
std::string g_tempDir;

std::string hexOf(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

Bytes fromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

CardPath parsePath(const std::string& text) {
  CardPath p{};
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty()) cardPathAppend(&p, static_cast<uint16_t>(std::stoul(part, nullptr, 16)));
  return p;
}

// ---- the peer: one token, commands on stdin, one answer line each on stdout ----
int peerMain() {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  auto* token = new Token;
  if (!token->connected()) return 3;
  auto* context = static_cast<TokenContext*>(calloc(1, sizeof(TokenContext)));
  context->driver = Tap::wrap(&pcscSlotDriver);
  context->slot.hContext = token->context()->slot.hContext;
  context->slot.hCard = token->context()->slot.hCard;
  context->currentPath.length = -1;
  // A removal: kovra-vcard takes the card out (SIGUSR1); the command goes out once the reader is empty.
  Tap::onRemove = [] {
    const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
    if (pid == nullptr || kill(static_cast<pid_t>(std::atoi(pid)), SIGUSR1) != 0) return;
    for (int i = 0; i < 200; ++i) {
      Token probe(1);
      if (!probe.connected()) return;
      usleep(20 * 1000);
    }
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream in(line);
    std::string verb, path, offset, arg;
    in >> verb >> path >> offset >> arg;
    std::string answer;
    if (verb == "refresh") {
      answer = std::to_string(cachetest::refresh(context));
    } else if (verb == "end") {
      answer = std::to_string(cachetest::endCall(context));
    } else if (verb == "read") {
      const CardPath p = parsePath(path);
      CardFileInfo info{};
      int32_t rc = cardfs_getInfo(context, &p, &info);
      Bytes out(info.size);
      if (rc == 0) rc = cardfs_read(context, &p, 0, out.data(), info.size);
      answer = std::to_string(rc) + " " + hexOf(out);
    } else if (verb == "write") {
      const CardPath p = parsePath(path);
      const Bytes data = fromHex(arg);
      answer = std::to_string(
          cardfs_write(context, &p, std::stoi(offset), data.data(), static_cast<int32_t>(data.size())));
    } else if (verb == "tearwrite") {
      // The card goes before the second UPDATE BINARY of this write.
      Tap::faults.push_back({{0x80, 0x15}, 2, 0, true});
      const CardPath p = parsePath(path);
      const Bytes data = fromHex(arg);
      answer = std::to_string(
          cardfs_write(context, &p, std::stoi(offset), data.data(), static_cast<int32_t>(data.size())));
      Tap::faults.clear();
    } else if (verb == "reconnect") {
      // A new connection for the same token: its caches stay, the next refresh decides about them.
      delete token;
      token = new Token;
      context->slot.hContext = token->context()->slot.hContext;
      context->slot.hCard = token->context()->slot.hCard;
      answer = token->connected() ? "0" : "no card";
    } else if (verb == "quit") {
      break;
    } else {
      answer = "?";
    }
    std::cout << answer << std::endl;
  }
  cachetest::release(context);
  free(context);
  delete token;
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return 0;
}

class Peer {
 public:
  Peer() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      execl("/proc/self/exe", "e2e_cache", "--peer", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    out_ = fdopen(toChild[1], "w");
    in_ = fdopen(fromChild[0], "r");
  }
  ~Peer() {
    if (out_) {
      fputs("quit\n", out_);
      fclose(out_);
    }
    if (in_) fclose(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::string ask(const std::string& command) {
    if (!out_ || !in_) return "no peer";
    fprintf(out_, "%s\n", command.c_str());
    fflush(out_);
    char buffer[20000];
    if (!fgets(buffer, sizeof buffer, in_)) return "peer gone";
    std::string answer(buffer);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      fclose(out_);
      fclose(in_);
      out_ = nullptr;
      in_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
};

// The card's log: exchange lines "N MS COMMAND RESPONSE".
std::vector<std::string> commands() {
  std::vector<std::string> out;
  const char* path = std::getenv("KOVRA_CACHE_E2E_LOG");
  if (path == nullptr) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string n, ms, command;
    fields >> n >> ms >> command;
    if (n == "-" || command.empty()) continue;
    for (char& c : command) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    out.push_back(command);
  }
  return out;
}

// Commands sent since `mark` (a count of commands) whose text starts with `header`.
int since(size_t mark, const std::string& header) {
  const auto all = commands();
  int n = 0;
  for (size_t i = mark; i < all.size(); ++i)
    if (all[i].rfind(header, 0) == 0) ++n;
  return n;
}
size_t mark() { return commands().size(); }

std::string cacheFile() { return g_tempDir + "/Kovra.cache/" + kCacheName; }
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

const char kX[] = "6666/0001";
const char kW[] = "6666/0002";

class CacheMarker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The card's files, made with plain commands.
    Token token;
    ASSERT_TRUE(token.connected());
    TokenContext& c = *token.context();
    const uint8_t open[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(kvj_CREATE_FILE(&c, 1, 0x6666, 0, open, nullptr, nullptr, 0), 0);
    xContent = random(1536);
    ASSERT_EQ(kvj_CREATE_FILE(&c, 2, 0x0001, 1536, open, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvj_WRITE(&c, 0, xContent.data(), 1536), 0);
    const uint16_t df[1] = {0x6666};
    ASSERT_EQ(kvj_SELECT_FILE(&c, df, 1, nullptr), 0);
    ASSERT_EQ(kvj_CREATE_FILE(&c, 2, 0x0002, 100, open, nullptr, nullptr, 0), 0);
  }
  static Bytes random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
  }
  static inline Bytes xContent;
};

TEST_F(CacheMarker, ProcessesShareTheFileAndInvalidateEachOther) {
  Peer a, b;
  const std::string xHex = hexOf(xContent);
  // 1. A refreshes, reads X, ends: the token's file, private.
  ASSERT_EQ(a.ask("refresh"), "0");
  ASSERT_EQ(a.ask(std::string("read ") + kX), "0 " + xHex);
  ASSERT_EQ(a.ask("end"), "0");
  struct stat st {};
  ASSERT_EQ(lstat(cacheFile().c_str(), &st), 0) << cacheFile();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, geteuid());
  // 2. B refreshes and reads X from the file: nothing goes to the card.
  ASSERT_EQ(b.ask("refresh"), "0");
  size_t at = mark();
  ASSERT_EQ(b.ask(std::string("read ") + kX), "0 " + xHex);
  EXPECT_EQ(mark(), at);
  // 3. B writes X: one marker, before the first UPDATE BINARY; the file is gone until B ends.
  Bytes bytesB = random(1536);
  at = mark();
  ASSERT_EQ(b.ask(std::string("write ") + kX + " 0 " + hexOf(bytesB)), "0");
  EXPECT_EQ(since(at, "801B"), 1);
  {
    const auto all = commands();
    size_t put = 0, update = 0;
    for (size_t i = all.size(); i-- > at;) {
      if (all[i].rfind("801B", 0) == 0) put = i;
      if (all[i].rfind("8015", 0) == 0) update = i;
    }
    EXPECT_LT(put, update);
  }
  EXPECT_FALSE(exists(cacheFile()));
  ASSERT_EQ(b.ask("end"), "0");
  EXPECT_TRUE(exists(cacheFile()));
  // 4. A refreshes and reads B's bytes from B's file.
  ASSERT_EQ(a.ask("refresh"), "0");
  at = mark();
  ASSERT_EQ(a.ask(std::string("read ") + kX), "0 " + hexOf(bytesB));
  EXPECT_EQ(mark(), at);
  // 5. B writes again after a refresh and dies before its end: no file; C reads B's bytes from the card.
  Bytes bytesB2 = random(1536);
  ASSERT_EQ(b.ask("refresh"), "0");
  ASSERT_EQ(b.ask(std::string("write ") + kX + " 0 " + hexOf(bytesB2)), "0");
  b.kill();
  EXPECT_FALSE(exists(cacheFile()));
  Peer c;
  ASSERT_EQ(c.ask("refresh"), "0");
  at = mark();
  ASSERT_EQ(c.ask(std::string("read ") + kX), "0 " + hexOf(bytesB2));
  EXPECT_EQ(since(at, "8018"), 7);
  ASSERT_EQ(c.ask("end"), "0");
  // 6. A, still under the old marker, reads another file and ends: its file is sealed under that marker,
  // so C's next refresh deletes it and C reads X from the card.
  ASSERT_EQ(a.ask(std::string("read ") + kW).substr(0, 2), "0 ");
  ASSERT_EQ(a.ask("end"), "0");
  ASSERT_TRUE(exists(cacheFile()));
  ASSERT_EQ(c.ask("refresh"), "0");
  EXPECT_FALSE(exists(cacheFile()));
  at = mark();
  ASSERT_EQ(c.ask(std::string("read ") + kX), "0 " + hexOf(bytesB2));
  EXPECT_EQ(since(at, "8018"), 7);
  // 7. D rewrites every byte of X and loses the card before the second UPDATE BINARY: it fails. With the
  // card back, A and D read from the card the 240 new bytes, then the old ones; no file holds other bytes.
  Peer d;
  ASSERT_EQ(d.ask("refresh"), "0");
  Bytes bytesD = bytesB2;
  for (auto& v : bytesD) v ^= 0xFF;
  EXPECT_NE(d.ask(std::string("tearwrite ") + kX + " 0 " + hexOf(bytesD)), "0");
  ASSERT_EQ(d.ask("end"), "0");
  const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  ASSERT_NE(pid, nullptr);
  ASSERT_EQ(::kill(static_cast<pid_t>(std::atoi(pid)), SIGUSR2), 0);
  Bytes expected(bytesD.begin(), bytesD.begin() + 240);
  expected.insert(expected.end(), bytesB2.begin() + 240, bytesB2.end());
  for (Peer* peer : {&a, &d}) {
    ASSERT_EQ(peer->ask("reconnect"), "0");
    ASSERT_EQ(peer->ask("refresh"), "0");
  }
  for (Peer* peer : {&a, &d}) {
    at = mark();
    EXPECT_EQ(peer->ask(std::string("read ") + kX), "0 " + hexOf(expected));
    EXPECT_EQ(since(at, "8018"), 7);
  }
  for (Peer* peer : {&a, &d}) ASSERT_EQ(peer->ask("end"), "0");
  Bytes file;
  {
    std::ifstream in(cacheFile(), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string image(file.begin(), file.end());
  EXPECT_EQ(image.find(std::string(bytesD.begin() + 240, bytesD.begin() + 300)), std::string::npos);
  EXPECT_EQ(image.find(std::string(bytesB2.begin(), bytesB2.begin() + 60)), std::string::npos);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return peerMain();
  testing::InitGoogleTest(&argc, argv);
  signal(SIGPIPE, SIG_IGN);  // a peer that died answers "peer gone"
  kovratest::TempFolder folder("kovra-cache-e2e");
  g_tempDir = folder.path() + "/temp";
  mkdir(g_tempDir.c_str(), 0700);
  const std::string hive = folder.path() + "/machine.reg";
  kovratest::writeHiveBody(hive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" +
                                     g_tempDir + "\"\r\n\r\n");
  setenv("KOVRA_MACHINE_HIVE", hive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", (folder.path() + "/user.reg").c_str(), 1);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  const int rc = RUN_ALL_TESTS();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return rc;
}
