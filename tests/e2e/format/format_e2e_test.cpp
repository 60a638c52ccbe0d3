// kovra-format through a private pcscd: the readers' tokens formatted with the presets, their states
// compared with the in-process format of the same presets, and a format torn inside the layout
// recovered by a second run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixture.h"
#include "format_rig.h"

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
