// Replay of the cache fuzz target's corpus and regression inputs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/cache_walk.h"

namespace {
// Reads each input file whole, as raw bytes, and hands it to cachefuzz::runOne. A folder that
// cannot be opened is passed over, as are names that start with a dot, so the final count fails a
// run that found no input at all.
TEST(CacheFuzzCorpus, Replays) {
  int replayed = 0;
  for (const char* dir : {"/tests/fuzz/cache_corpus", "/tests/fuzz/regressions/cache"}) {
    const std::string folder = std::string(KOVRA_SOURCE_DIR) + dir;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
      const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      cachefuzz::runOne(input.data(), input.size());
      ++replayed;
    }
    closedir(d);
  }
  EXPECT_GT(replayed, 0);
}
}  // namespace
