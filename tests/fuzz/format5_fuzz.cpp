// libFuzzer target over the object records: expansion, decoding, re-encoding and the write plan.
#include <cstddef>
#include <cstdint>

#include "format5_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format5fuzz::runOne(data, size);
  return 0;
}
