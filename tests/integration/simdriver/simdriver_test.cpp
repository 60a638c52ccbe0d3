// The simulator's slot drivers through apduTransmit: the in-process driver and the plug-in loaded from
// sim-stage give the same answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "applet/apdu.h"
#include "fixture.h"
#include "inproc.h"
#include "tool/tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The status word and data are filled in only when rc is 0; otherwise they stay 0 and empty. The
// defaulted comparison covers all three fields, so two tables are equal only when each byte of
// data agrees.
struct Answer {
  int32_t rc;
  uint16_t sw;
  Bytes data;
  bool operator==(const Answer&) const = default;
};

// Builds one command, sends it through the context's driver and copies the outcome out of the
// local KvjApdu. A transport failure ends up in rc, while a refusal by the card is still rc 0 with
// its status word in sw.
Answer exchange(TokenContext* context, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int32_t le,
                int ext = 0) {
  KvjApdu apdu;
  apduInit(&apdu, cla, ins, p1, p2, le);
  apdu.extended = ext;
  if (!data.empty()) apduAppend(&apdu, data.data(), static_cast<int32_t>(data.size()));
  Answer a{apduTransmit(context, &apdu), 0, {}};
  if (a.rc == 0) {
    a.sw = apdu.sw;
    // After the transmission le is read as the number of data bytes received, no longer as the
    // length asked for.
    a.data.assign(apdu.buffer, apdu.buffer + apdu.le);
  }
  return a;
}

const Bytes kMainAid = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
const Bytes kLoopAid = {0xF0, 0x4B, 0x56, 0x4C, 0x4F, 0x4F, 0x50};

// The answer table both drivers must give.
std::vector<Answer> runTable(TokenContext* context) {
  // The filler repeats every 256 bytes because the product is cut to eight bits: index 85 gives
  // 255 and index 86 gives 258, stored as 2.
  Bytes big(2039);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 3);
  std::vector<Answer> out;
  // The order matters, since a selected applet stays selected for the following commands. 80 E0 is
  // refused with 6D00 while the main applet is selected, but succeeds once kLoopAid is.
  out.push_back(exchange(context, 0x00, 0xA4, 0x04, 0x00, kMainAid, -1));
  out.push_back(exchange(context, 0x80, 0xE0, 0x00, 0x00, {1, 2}, -1));
  out.push_back(exchange(context, 0x00, 0xA4, 0x04, 0x00, {0xA0, 0x00, 0x00, 0x09, 0x99}, 0));
  out.push_back(exchange(context, 0x00, 0xA4, 0x04, 0x00, kLoopAid, -1));
  out.push_back(exchange(context, 0x80, 0xE0, 0x00, 0x00, big, -1));
  // Two sides of a length limit: 2046 bytes are answered in full here, while the last row asks for
  // 2047 and gets 6F00.
  out.push_back(exchange(context, 0x80, 0xE2, 0x00, 0x00, {}, 2046));
  out.push_back(exchange(context, 0x80, 0xE2, 0x00, 0x00, {}, 0xF0));
  // P1 and P2 come back as the status word: 6A and 82 give 6A82.
  out.push_back(exchange(context, 0x80, 0xE4, 0x6A, 0x82, {}, 0));
  out.push_back(exchange(context, 0x80, 0xE2, 0x00, 0x00, {}, 2047));
  return out;
}

class SimDriverIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(threadKeyInit(), RC_OK);
    // The context has no initialiser of its own, so it is cleared before a test fills in the
    // driver and slot.
    std::memset(&context_, 0, sizeof context_);
  }
  TokenContext context_;
};

// The driver calls have a fixed order: init, then initSlot, then the exchanges, and at the end
// finalSlot, final and inprocClose.
TEST_F(SimDriverIntegration, InProcessDriver) {
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({{"--test-applet"}}, &error);
  ASSERT_NE(driver, nullptr) << error;
  ASSERT_EQ(driver->init(), 0u);
  context_.driver = driver;
  ASSERT_EQ(driver->initSlot(&context_.slot), 0u);
  std::vector<Answer> answers = runTable(&context_);
  // Stops the test before the fixed indexes below could run past the end of a shorter table.
  ASSERT_EQ(answers.size(), 9u);
  EXPECT_EQ(answers[0], (Answer{0, 0x9000, {}}));
  EXPECT_EQ(answers[1], (Answer{0, 0x6D00, {}}));
  EXPECT_EQ(answers[2], (Answer{0, 0x6A82, {}}));
  EXPECT_EQ(answers[4].sw, 0x9000);
  // For the long answers only lengths are checked here; the plug-in test compares their contents
  // between the two drivers.
  EXPECT_EQ(answers[4].data.size(), 2039u);
  EXPECT_EQ(answers[5].data.size(), 2046u);
  EXPECT_EQ(answers[6].data.size(), 240u);
  EXPECT_EQ(answers[7], (Answer{0, 0x6A82, {}}));
  EXPECT_EQ(answers[8], (Answer{0, 0x6F00, {}}));
  // The value left by the last row of the table, so this must run before any further exchange.
  EXPECT_EQ(pkcsThreadData()->lastStatusWord, 0x6F00);

  // A removed card: the driver's code comes back unchanged.
  ASSERT_TRUE(ksim::inprocRemove(0));
  // The same command succeeded as the first row of the table, so the removal alone explains the
  // different result.
  EXPECT_EQ(exchange(&context_, 0x00, 0xA4, 0x04, 0x00, kMainAid, -1).rc, RC_CARD_REMOVED);
  EXPECT_EQ(context_.slot.lastError, RC_CARD_REMOVED);
  driver->finalSlot(&context_.slot);
  driver->final();
  ksim::inprocClose();
}

// Holds the loaded library for the length of a test. The driver's functions live in that library,
// so the driver must not be used after this object is gone.
class Plugin {
 public:
  Plugin() {
    std::string path = std::string(KOVRA_BINARY_DIR) + "/sim-stage/libNexoTokenSimulatorMD.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load leaves all three members null, which the tests detect through driver().
    if (!handle_) return;
    // Only the symbol's address is kept, to show that the export exists; what it points to is not
    // read.
    version_ = dlsym(handle_, "NEXO_VERSION_9_0");
    auto get = reinterpret_cast<SlotSimGetInterface>(dlsym(handle_, "getInterface"));
    if (get) driver_ = *get();
  }
  ~Plugin() {
    if (handle_) dlclose(handle_);
  }
  SlotDriver* driver() const { return driver_; }
  const void* version() const { return version_; }

 private:
  void* handle_ = nullptr;
  const void* version_ = nullptr;
  SlotDriver* driver_ = nullptr;
};

TEST_F(SimDriverIntegration, PluginFromSimStageAnswersLikeTheInProcessDriver) {
  // Declared before the plug-in so that the options are set ahead of its loading and init, and
  // restored only after it is closed.
  kovratest::ScopedEnv options("KOVRA_SIM_OPTIONS", "--test-applet");
  Plugin plugin;
  ASSERT_NE(plugin.driver(), nullptr) << dlerror();
  ASSERT_NE(plugin.version(), nullptr);
  SlotDriver* driver = plugin.driver();
  EXPECT_STREQ(driver->name, "sim");
  EXPECT_EQ(driver->slotCount, 0);  // nothing happens at load
  ASSERT_EQ(driver->init(), 0u);
  EXPECT_EQ(driver->slotCount, 1);
  context_.driver = driver;
  ASSERT_EQ(driver->initSlot(&context_.slot), 0u);
  const uint8_t atr2[] = {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x7D, 0x9D, 0xAB, 0x46, 0x39, 0xD6, 0x61};
  // The length is asserted first because the comparison below reads all 14 bytes of atr2.
  ASSERT_EQ(context_.slot.atrLength, 14);
  EXPECT_EQ(0, std::memcmp(context_.slot.atr, atr2, sizeof atr2));
  EXPECT_STREQ(context_.slot.name, "ZUL VR 00 00");
  EXPECT_EQ(context_.slot.readerSlot, 1);
  // The answers are copies, so they stay valid after this driver is shut down and the other one
  // opened.
  std::vector<Answer> fromPlugin = runTable(&context_);
  driver->finalSlot(&context_.slot);
  EXPECT_EQ(driver->final(), 0u);

  std::string error;
  SlotDriver* inproc = ksim::inprocOpen({{"--test-applet"}}, &error);
  ASSERT_NE(inproc, nullptr) << error;
  inproc->init();
  TokenContext other;
  // A second, cleared context keeps the plug-in's slot state out of the in-process run.
  std::memset(&other, 0, sizeof other);
  other.driver = inproc;
  inproc->initSlot(&other.slot);
  // Compares result code, status word and data for all nine rows.
  EXPECT_EQ(runTable(&other), fromPlugin);
  inproc->final();
  ksim::inprocClose();
}

TEST(SimPlugin, ExportsOnlyItsTwoNames) {
  // nm prints address, type and name for a defined symbol, so the third column is the name.
  std::string command = "nm -D --defined-only '" + std::string(KOVRA_BINARY_DIR) +
                        "/sim-stage/libNexoTokenSimulatorMD.so' | awk '{print $3}' | sort";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[256];
  while (fgets(line, sizeof line, p)) out += line;
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "NEXO_VERSION_9_0\ngetInterface\n");
}

TEST_F(SimDriverIntegration, PluginInitTwiceKeepsOneCardOnItsStateFile) {
  // Declared first and therefore destroyed last: the folder with the state file outlives the
  // plug-in that uses it.
  kovratest::TempFolder folder;
  std::string options = "--test-applet --state " + folder.file("plugin.state");
  kovratest::ScopedEnv env("KOVRA_SIM_OPTIONS", options.c_str());
  Plugin plugin;
  ASSERT_NE(plugin.driver(), nullptr);
  ASSERT_EQ(plugin.driver()->init(), 0u);
  // A second init without a final in between must succeed and still leave one slot, not add
  // another.
  ASSERT_EQ(plugin.driver()->init(), 0u);
  EXPECT_EQ(plugin.driver()->slotCount, 1);
  plugin.driver()->final();
}

TEST_F(SimDriverIntegration, PluginRefusesBadOptions) {
  kovratest::ScopedEnv options("KOVRA_SIM_OPTIONS", "--atr 42");
  Plugin plugin;
  ASSERT_NE(plugin.driver(), nullptr);
  // Bad options show up at init, not at load: the driver is there, init returns non-zero and the
  // slot count stays 0.
  EXPECT_NE(plugin.driver()->init(), 0u);
  EXPECT_EQ(plugin.driver()->slotCount, 0);
}

}  // namespace
