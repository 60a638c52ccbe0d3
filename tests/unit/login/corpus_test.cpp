// Replay of the PIN records fuzz target's corpus and regression inputs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/pin_records_walk.h"

namespace {
TEST(PinRecordsFuzzCorpus, Replays) {
  int replayed = 0;
  for (const char* dir : {"/tests/fuzz/pin_records_corpus", "/tests/fuzz/pin_records_regressions"}) {
    const std::string folder = std::string(KOVRA_SOURCE_DIR) + dir;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened is skipped, so one of the two may be absent.
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", which cannot be read as files, and hidden files with them.
      if (e->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
      const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      pinfuzz::runOne(input.data(), input.size());
      ++replayed;
    }
    closedir(d);
  }
  // Without this check the test would pass when neither folder held an input.
  EXPECT_GT(replayed, 0);
}
}  // namespace
