// libFuzzer target over the cache's record area: validation and look-up.
#include <cstddef>
#include <cstdint>

#include "cache_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cachefuzz::runOne(data, size);
  return 0;
}
