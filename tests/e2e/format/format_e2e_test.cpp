// kovra-format through a private pcscd: the readers' tokens formatted with the presets, their states
// compared with the in-process format of the same presets, and a format torn inside the layout
// recovered by a second run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>
#include <string>

#include "fixture.h"
#include "format_rig.h"
#include "../shared/pcsc_token.h"
#include "../../integration/companion/mvk_flows.h"
#include "format5/format5.h"
#include "refresh.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "tool/protmem.h"

namespace {

std::string stateDir() {
  const char* dir = std::getenv("KOVRA_FORMAT_E2E_DIR");
  return dir ? dir : "";
}

// kovra-format on a reader with the factory values; its exit status.
int formatReader(const std::string& reader, const std::string& preset) {
  const std::string command = std::string("KOVRA_MACHINE_HIVE='") + KOVRA_FIXTURE_DIR + "/format/factory.reg' '" +
                              KOVRA_BINARY_DIR + "/bin/kovra-format' --reader '" + reader + "' --preset " + preset +
                              " > /dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tree of a state file as the simulator holds it (a copy is opened: the card keeps the file locked).
std::string stateDump(const std::string& state, std::string* companion = nullptr) {
  kovratest::TempFolder folder;
  const std::string copy = folder.file("copy.state");
  kovratest::writeFile(copy, kovratest::readFile(state));
  std::vector<std::string> options = {"--state", copy};
  if (companion) options.insert(options.end(), {"--profile", "companion"});
  formattest::Card card(options);
  if (companion) *companion = card.companionTree();
  return card.dump();
}

std::string inProcessDump(const std::string& preset, std::string* companion = nullptr) {
  formattest::Card card(kformat::findPreset(preset)->simOptions);
  EXPECT_EQ(card.format(preset), 0u);
  if (companion) *companion = card.companionTree();
  return card.dump();
}

class FormatPcsc : public ::testing::Test {
 protected:
  void SetUp() override { formattest::useFactoryValues(); }
  void TearDown() override { formattest::dropFactoryValues(); }
};

TEST_F(FormatPcsc, Readers) {
  ASSERT_FALSE(stateDir().empty());
  ASSERT_EQ(formatReader("Kovra VPCD 00 00", "plain"), 0);
  ASSERT_EQ(formatReader("Kovra VPCD 00 01", "cc"), 0);
  EXPECT_EQ(stateDump(stateDir() + "/kovra0.state"), inProcessDump("plain"));
  std::string viaPcsc, inProcess;
  EXPECT_EQ(stateDump(stateDir() + "/kovra1.state", &viaPcsc), inProcessDump("cc", &inProcess));
  EXPECT_EQ(viaPcsc, inProcess);
  EXPECT_NE(viaPcsc.find("00D1 DF deactivated"), std::string::npos);

  // The formatted companion through pcscd: the user logs in, an OpenSSL key is imported into the first
  // reserved directory with the format's import PIN, and its signature checks out with OpenSSL.
  Token token(100, "Kovra VPCD 00 01");
  ASSERT_TRUE(token.connected());
  TokenContext* c = token.context();
  ASSERT_EQ(kvjInit(c), 0u);
  ASSERT_EQ(cachetest::refresh(c), 0);
  ASSERT_TRUE(format5IsCcMode(c));
  const std::string pin = "246810", importPin = "13572468";
  ASSERT_EQ(format5LoginUser(c, reinterpret_cast<const uint8_t*>(pin.data()), int32_t(pin.size())), 0u);
  mvkflow::OsslKey key(2048);
  uint16_t dir = 0;
  ASSERT_EQ(mvkCreatePrvKey(c, &key.record, reinterpret_cast<const uint8_t*>(importPin.data()),
                            int32_t(importPin.size()), &dir),
            RC_OK);
  EXPECT_EQ(dir, 0x00D1);
  const mvkflow::Bytes digestInfo = mvkflow::cat(mvkflow::hex("3031300d060960864801650304020105000420"),
                                                 mvkflow::Bytes(32, 0x3C));
  uint8_t sig[256];
  int32_t length = sizeof sig;
  ASSERT_EQ(mvkExecSign(c, dir, digestInfo.data(), int32_t(digestInfo.size()), sig, &length), RC_OK);
  EXPECT_TRUE(key.verifies(digestInfo, sig, size_t(length)));
  EXPECT_EQ(cachetest::endCall(c), 0);
  kvjLogout(c);
  isoSmClose(c);
  for (ProtectedBuffer** secret : {&c->userSecret, &c->adminSecret, &c->secondAuthSecret}) {
    if (*secret) pbFree(*secret);
    *secret = nullptr;
  }
  cachetest::release(c);
}

// kovra-mdhost (the card module loaded, a process of its own) on kovra0; its output.
std::string mdhost(const std::string& commands) {
  const std::string dir = stateDir();
  kovratest::writeFile(dir + "/mdhost-machine.reg",
                       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\"
                       "Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" + dir + "\"\r\n\r\n");
  const std::string command = "KOVRA_MACHINE_HIVE='" + dir + "/mdhost-machine.reg' KOVRA_USER_HIVE='" + dir +
                              "/mdhost-user.reg' '" + KOVRA_BINARY_DIR + "/bin/kovra-mdhost' --lib '" +
                              KOVRA_BINARY_DIR + "/lib/libkovramd.so' --reader 'Kovra VPCD 00 00' " + commands +
                              " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The hex line after "CardReadFile: 0x00000000" of `cat / cardcf`: the module's cache file.
std::vector<uint8_t> cardcfOf(const std::string& out) {
  const std::string mark = "CardReadFile: 0x00000000\n";
  const size_t at = out.find(mark);
  std::vector<uint8_t> bytes;
  if (at == std::string::npos) return bytes;
  const std::string hex = out.substr(at + mark.size(), out.find('\n', at + mark.size()) - at - mark.size());
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

uint32_t counter(const std::vector<uint8_t>& bytes, size_t offset) {
  return offset + 1 < bytes.size() ? uint32_t(bytes[offset] | bytes[offset + 1] << 8) : 0xFFFFFFFFu;
}

// The on-card record of the cache file (6666/5000/B000/0002) in the reader's state file, as the last
// command left it.
std::vector<uint8_t> cardcfRecord() {
  kovratest::TempFolder folder;
  const std::string copy = folder.file("copy.state");
  kovratest::writeFile(copy, kovratest::readFile(stateDir() + "/cardcf.state"));
  formattest::Card card({"--state", copy});
  const std::optional<formattest::Bytes> record = card.file({0x6666, 0x5000, 0xB000, 0x0002});
  return record && record->size() == 16 ? *record : std::vector<uint8_t>();
}

// The counters the format writes, read through the card module. The module's first acquisition of a
// freshly formatted token builds its structure and counts both counters up once; a second format writes
// the card's counters plus one; a change the module's host records (as the Base CSP does) is seen by the
// next process.
TEST_F(FormatPcsc, CardcfThroughTheModule) {
  ASSERT_FALSE(stateDir().empty());
  uint32_t containers = 0, files = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "second format" : "first format");
    ASSERT_EQ(formatReader("Kovra VPCD 00 00", "plain"), 0);
    const std::vector<uint8_t> record = cardcfRecord();
    ASSERT_EQ(record.size(), 16u);
    if (round) {
      EXPECT_EQ(counter(record, 12), (containers + 1) & 0xFFFF);
      EXPECT_EQ(counter(record, 14), (files + 1) & 0xFFFF);
    }
    const std::string out = mdhost("cat / cardcf");
    const std::vector<uint8_t> cardcf = cardcfOf(out);
    ASSERT_GE(cardcf.size(), 6u) << out;
    EXPECT_EQ(counter(cardcf, 2), (counter(record, 12) + 1) & 0xFFFF);
    EXPECT_EQ(counter(cardcf, 4), (counter(record, 14) + 1) & 0xFFFF);
    // The module's file is the card's record.
    const std::vector<uint8_t> after = cardcfRecord();
    EXPECT_EQ(counter(after, 12), counter(cardcf, 2));
    EXPECT_EQ(counter(after, 14), counter(cardcf, 4));
    containers = counter(cardcf, 2);
    files = counter(cardcf, 4);
  }
  const std::string bumped = mdhost("login user 246810 bump logout");
  EXPECT_NE(bumped.find("CardWriteFile: 0x00000000"), std::string::npos) << bumped;
  const std::vector<uint8_t> last = cardcfOf(mdhost("cat / cardcf"));
  ASSERT_GE(last.size(), 6u);
  EXPECT_EQ(counter(last, 2), (containers + 1) & 0xFFFF);
  EXPECT_EQ(counter(last, 4), (files + 1) & 0xFFFF);
}

TEST_F(FormatPcsc, TornLayout) {
  ASSERT_FALSE(stateDir().empty());
  // Command 30 runs inside the layout and its answer is lost: the token has no 000A.
  EXPECT_NE(formatReader("Kovra VPCD 00 00", "plain"), 0);
  const std::string torn = stateDump(stateDir() + "/torn.state");
  EXPECT_EQ(torn.find("000A type"), std::string::npos) << torn;
  usleep(500 * 1000);
  int status = -1;
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    status = formatReader("Kovra VPCD 00 00", "plain");
    if (status) usleep(250 * 1000);
  }
  ASSERT_EQ(status, 0);
  EXPECT_EQ(stateDump(stateDir() + "/torn.state"), inProcessDump("plain"));
}

}  // namespace
