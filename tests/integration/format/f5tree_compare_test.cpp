// The tree the library's format writes against the test-side tree builder's tree of the same mode (plain,
// one factor, FIPS, RSM): every file and object of 6666 with its size, conditions and tries equal (salts
// and keys are not compared).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "f5tree.h"
#include "format_rig.h"
#include "tool/tool.h"

namespace {

// The 6666 subtree of a dump as "path: description" lines (creation order aside).
std::map<std::string, std::vector<std::string>> subtree(const std::string& dump) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string> stack;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    const size_t depth = text / 2;
    const std::string body = line.substr(text);
    if (body.compare(0, 6, "object") == 0) {
      if (stack.size() >= 2 && stack[1] == "6666") {
        std::string path;
        for (const std::string& id : stack) path += "/" + id;
        out[path].push_back(body);
      }
      continue;
    }
    stack.resize(depth);
    stack.push_back(body.substr(0, 4));
    if (stack.size() >= 2 && stack[1] == "6666") {
      std::string path;
      for (const std::string& id : stack) path += "/" + id;
      out[path].push_back(body);
    }
  }
  return out;
}

class FormatAgainstBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    formattest::useFactoryValues();
    toolSetDayNumberForTest(20000);
  }
  void TearDown() override {
    toolSetDayNumberForTest(-1);
    formattest::dropFactoryValues();
  }
};

TEST_F(FormatAgainstBuilder, TreesOfEachModeAgree) {
  struct Row {
    const char* preset;
    f5tree::Mode mode;
    bool rsm;
  };
  for (const Row& row : {Row{"plain", f5tree::Mode::Plain, false}, Row{"one-factor", f5tree::Mode::OneFactor, false},
                         Row{"fips", f5tree::Mode::Secure, false}, Row{"rsm", f5tree::Mode::Secure, true}}) {
    SCOPED_TRACE(row.preset);
    std::string formatted;
    {
      formattest::Card card(kformat::findPreset(row.preset)->simOptions);
      ASSERT_TRUE(card.ok());
      ASSERT_EQ(card.format(row.preset), 0u);
      formatted = card.dump();
    }
    f5tree::Config config;
    config.mode = row.mode;
    config.rsm = row.rsm;
    config.label = row.preset;
    config.lastChangeDay = 20000;
    config.containersCounter = 0;
    config.filesCounter = 0;
    config.policy = {0, 0, 0, 0, 0, 0, 6, 3, 0, 0, 0, 0, 0, 0};
    config.policyOwner = f5tree::kAdmin;
    // The presets give no private-caching and no second-authentication template: not modifiable.
    config.cacheOwner = f5tree::kNever;
    config.secondAuthOwner = f5tree::kNever;
    if (row.mode != f5tree::Mode::OneFactor) {
      config.userPin = "246810";
      config.adminPin = "plain administrator phrase";
      config.userRetry = 5;
      config.adminRetry = 10;
    } else {
      config.user = false;
      config.admin = false;
    }
    auto tree = subtree(formatted);
    if (std::string(row.preset) == "fips") {
      // The FIPS preset's token is a vendor-OTP applet (--identity v18): the iteration count is 500, kept in
      // 000D, and the format adds the applet's C000, which the builder does not make.
      config.iterations = 500;
      const auto c000 = tree.find("/3F00/6666/5000/C000");
      ASSERT_NE(c000, tree.end());
      EXPECT_EQ(c000->second, std::vector<std::string>{"C000 type 1 size 0 ac 00FF0000FFFFFFFF"});
      tree.erase(c000);
    }
    f5tree::Token built(config);
    EXPECT_EQ(tree, subtree(built.applet().dump())) << formatted << "\n" << built.applet().dump();
  }
}

}  // namespace
