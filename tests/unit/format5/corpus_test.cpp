// Replay of the object-record fuzz target's corpus and regression inputs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/format5_walk.h"

// Hands each file of the two folders, names starting with a dot left out, to format5fuzz::runOne
// as one input and checks no result itself. A folder that cannot be opened is skipped, so the
// final count fails only when nothing was replayed.
TEST(Format5FuzzCorpus, Replays) {
  int replayed = 0;
  for (const char* dir : {"/tests/fuzz/format5_corpus", "/tests/fuzz/regressions/format5"}) {
    const std::string folder = std::string(KOVRA_SOURCE_DIR) + dir;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
      const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      format5fuzz::runOne(input.data(), input.size());
      ++replayed;
    }
    closedir(d);
  }
  EXPECT_GT(replayed, 0);
}
